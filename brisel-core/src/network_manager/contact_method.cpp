/*
 * Turns contact methods and their results into text and statistics kinds, keeps the cache of
 * computed candidate lists, and sorts candidates by their last failure. The cache holds the same
 * keys twice: in slots_, sorted for lookup, and in order_, by last use, with an iterator in each
 * slot that ties the two together. Both must therefore change in the same step, as insert does
 * when it adds, replaces or evicts. Failure times are not part of the cache: order_by_failure asks
 * for them through its callback on a list of two or more.
 */
#include "brisel-core/src/network_manager/contact_method.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

namespace {

// Indexed by the numeric value of ContactMethodKind, so the order must follow the enum: Direct is
// 5 and reads the sixth name.
constexpr std::string_view kKindNames[] = {"NoRoutingDomain", "NoPeerInfo", "NoContactMethod", "Punished",
                                           "Existing",        "Direct",     "SignalReverse",   "SignalHolePunch",
                                           "InboundRelay",    "OutboundRelay"};

}  // namespace

// The short form. Existing carries no dial info and prints its bare name.
std::string contact_method_to_string(const ContactMethod& m) {
  struct Visitor {
    std::string operator()(const ContactMethodExisting&) const { return "Existing"; }
    std::string operator()(const ContactMethodDirect& d) const { return "Direct(" + dial_info_to_string(d.target_di) + ")"; }
    std::string operator()(const ContactMethodSignalReverse& d) const {
      return "SignalReverse(relay=" + dial_info_to_string(d.relay_di) + ")";
    }
    std::string operator()(const ContactMethodSignalHolePunch& d) const {
      return "SignalHolePunch(relay=" + dial_info_to_string(d.relay_di) +
             ", hole_punch=" + dial_info_to_string(d.hole_punch_di) +
             ", reverse_hole_punch=" + dial_info_to_string(d.reverse_hole_punch_di) + ")";
    }
    std::string operator()(const ContactMethodInboundRelay& d) const {
      return "InboundRelay(relay=" + dial_info_to_string(d.relay_di) + ")";
    }
    std::string operator()(const ContactMethodOutboundRelay& d) const {
      return "OutboundRelay(relay=" + dial_info_to_string(d.relay_di) + ")";
    }
  };
  // std::visit needs an overload for every alternative, so a method added to the variant does not
  // compile until it has its text here and in contact_method_debug.
  return std::visit(Visitor{}, m);
}

std::string contact_method_debug(const ContactMethod& m) {
  struct Visitor {
    std::string operator()(const ContactMethodExisting&) const { return "Existing"; }
    std::string operator()(const ContactMethodDirect& d) const {
      return "Direct { target_di: " + dial_info_to_string(d.target_di) + " }";
    }
    std::string operator()(const ContactMethodSignalReverse& d) const {
      return "SignalReverse { relay_di: " + dial_info_to_string(d.relay_di) + " }";
    }
    std::string operator()(const ContactMethodSignalHolePunch& d) const {
      return "SignalHolePunch { relay_di: " + dial_info_to_string(d.relay_di) +
             ", hole_punch_di: " + dial_info_to_string(d.hole_punch_di) +
             ", reverse_hole_punch_di: " + dial_info_to_string(d.reverse_hole_punch_di) + " }";
    }
    std::string operator()(const ContactMethodInboundRelay& d) const {
      return "InboundRelay { relay_di: " + dial_info_to_string(d.relay_di) + " }";
    }
    std::string operator()(const ContactMethodOutboundRelay& d) const {
      return "OutboundRelay { relay_di: " + dial_info_to_string(d.relay_di) + " }";
    }
  };
  return std::visit(Visitor{}, m);
}

std::string node_contact_method_result_debug(const NodeContactMethodResult& r) {
  // Both conditions are tested, so a Resolved result without a method prints its bare kind name
  // instead of dereferencing an empty optional.
  if (r.kind == NodeContactMethodResultKind::Resolved && r.method) {
    return "Resolved(" + contact_method_debug(*r.method) + ")";
  }
  return std::string(node_contact_method_result_name(r.kind));
}

std::string_view contact_method_kind_name(ContactMethodKind k) {
  // The modulo keeps the index inside the table for a value outside the enum: 10 would read entry
  // 0.
  return kKindNames[static_cast<std::size_t>(k) % std::size(kKindNames)];
}

// Maps a result to the kind its outcome is counted under. Refusals map by name; a resolved result
// takes its kind from the method it holds.
ContactMethodKind contact_method_kind_of(const NodeContactMethodResult& r) {
  switch (r.kind) {
    case NodeContactMethodResultKind::NoRoutingDomain: return ContactMethodKind::NoRoutingDomain;
    case NodeContactMethodResultKind::NoPeerInfo: return ContactMethodKind::NoPeerInfo;
    case NodeContactMethodResultKind::NoContactMethod: return ContactMethodKind::NoContactMethod;
    case NodeContactMethodResultKind::Punished: return ContactMethodKind::Punished;
    case NodeContactMethodResultKind::Resolved: break;
  }
  // A Resolved result that holds no method is counted as NoContactMethod.
  if (!r.method) return ContactMethodKind::NoContactMethod;
  // In the order of the method variant's alternatives.
  static constexpr ContactMethodKind kResolvedKinds[] = {
      ContactMethodKind::Existing,        ContactMethodKind::Direct,       ContactMethodKind::SignalReverse,
      ContactMethodKind::SignalHolePunch, ContactMethodKind::InboundRelay, ContactMethodKind::OutboundRelay};
  // Checks the number of entries only. When the variant is reordered, the table above has to be
  // reordered by hand.
  static_assert(std::size(kResolvedKinds) == std::variant_size_v<ContactMethod>);
  // For example, a SignalHolePunch has variant index 3 and gives
  // ContactMethodKind::SignalHolePunch, whose own value is 7.
  return kResolvedKinds[r.method->index()];
}

std::string node_contact_method_cache_key_debug(const NodeContactMethodCacheKey& k) {
  std::string ids;
  for (const auto& id : k.node_ids) {
    if (!ids.empty()) ids += ", ";
    ids += typed_key_display(id);
  }
  // Doubled braces print as single ones. The three filter sets appear as hexadecimal bit masks, so
  // a value of 3 prints as 0x3, and sequencing appears as its number.
  return fmt::format(
      "NodeContactMethodCacheKey {{ node_ids: [{}], own_node_info_ts: {}, own_published_node_info_ts: {}, "
      "target_node_info_ts: {}, target_node_ref_filter: {{ domains: {:#x}, protocols: {:#x}, address_types: {:#x} }}, "
      "target_node_ref_sequencing: {} }}",
      ids, k.own_node_info_ts,
      k.own_published_node_info_ts ? fmt::format("Some({})", *k.own_published_node_info_ts) : std::string("None"),
      k.target_node_info_ts, k.target_routing_domain_set, k.target_protocol_type_set, k.target_address_type_set,
      static_cast<int>(k.target_node_ref_sequencing));
}

std::optional<std::vector<ContactMethod>> NodeContactMethodCache::lookup(const NodeContactMethodCacheKey& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    ++cache_stats_.miss;
    return std::nullopt;
  }
  ++cache_stats_.hit;
  // splice moves the list node without copying it or invalidating iterators, so the slot's stored
  // position stays right.
  order_.splice(order_.end(), order_, it->second.position);
  // The caller gets a copy, which stays usable when a later insert evicts the slot.
  return it->second.methods;
}

void NodeContactMethodCache::insert(NodeContactMethodCacheKey key, std::vector<ContactMethod> methods) {
  // A known key keeps its slot and its list node; only the methods change. Returning here keeps
  // the key from entering order_ a second time, which would break the match between the two
  // containers.
  if (auto it = slots_.find(key); it != slots_.end()) {
    it->second.methods = std::move(methods);
    order_.splice(order_.end(), order_, it->second.position);
    return;
  }
  // A key names the target and both node infos by their timestamps: once either side signs a new
  // node info, the same target's entries under the older ones are never asked for again. They go
  // now, so the cache holds about one entry per live peer and filter instead of one per node info
  // ever seen. The target's entries are next to each other: the ids come first in the order.
  NodeContactMethodCacheKey first;
  // The remaining fields stay zero or empty, which puts this key at the front of the entries with
  // the same ids. The loop walks from there and stops at the first entry with other ids.
  first.node_ids = key.node_ids;
  first.target_node_ref_sequencing = Sequencing::PreferUnordered;
  for (auto it = slots_.lower_bound(first); it != slots_.end() && it->first.node_ids == key.node_ids;) {
    const NodeContactMethodCacheKey& k = it->first;
    // Only entries with the same filter and sequencing are replaced. One target asked for with two
    // protocol sets keeps an entry for each.
    if (k.target_routing_domain_set == key.target_routing_domain_set &&
        k.target_protocol_type_set == key.target_protocol_type_set &&
        k.target_address_type_set == key.target_address_type_set &&
        k.target_node_ref_sequencing == key.target_node_ref_sequencing) {
      // The list node goes first, because its position is stored in the slot that the next line
      // destroys.
      order_.erase(it->second.position);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  // The key is copied into the list before it is moved into the map, and the slot then takes the
  // position of that new last node.
  order_.push_back(key);
  slots_.emplace(std::move(key), Slot{std::move(methods), std::prev(order_.end())});
  // The capacity is at least 1 and the new entry is last, so it survives this loop. The map entry
  // is erased first, since its key is read from the list node that pop_front destroys.
  while (order_.size() > capacity_) {
    slots_.erase(order_.front());
    order_.pop_front();
  }
}

void NodeContactMethodCache::record_result(ContactMethodKind kind, bool succeeded) {
  // The first outcome of a kind creates its entry with both counts at zero.
  auto& s = contact_method_kind_stats_[kind];
  if (succeeded) {
    ++s.hit;
  } else {
    ++s.miss;
  }
}

HitMissStats NodeContactMethodCache::kind_stats(ContactMethodKind kind) const {
  // Uses find so that asking about a kind with no recorded outcome gives zeros and adds no entry.
  auto it = contact_method_kind_stats_.find(kind);
  return it == contact_method_kind_stats_.end() ? HitMissStats{} : it->second;
}

std::string NodeContactMethodCache::debug_string() const {
  std::string kinds;
  // Lists the kinds that have an outcome, in enum order.
  for (const auto& [k, s] : contact_method_kind_stats_) {
    if (!kinds.empty()) kinds += ", ";
    kinds += fmt::format("{}: HitMissStats {{ hit: {}, miss: {} }}", contact_method_kind_name(k), s.hit, s.miss);
  }
  return fmt::format("NodeContactMethodCache {{ cache_stats: HitMissStats {{ hit: {}, miss: {} }}, "
                     "contact_method_kind_stats: {{{}}} }}",
                     cache_stats_.hit, cache_stats_.miss, kinds);
}

std::vector<ContactMethod> order_by_failure(const std::vector<ContactMethod>& candidates,
                                            const std::function<Timestamp(const ContactMethod&)>& failure_ts) {
  // A lone candidate is first whatever its failures: its failure time is not looked up (every
  // message to a directly reachable peer comes here).
  if (candidates.size() <= 1) return candidates;
  std::vector<std::pair<Timestamp, std::size_t>> keyed;
  keyed.reserve(candidates.size());
  // Each failure time is read once, before sorting, so the comparison works on fixed values even
  // if the callback's answers change meanwhile.
  for (std::size_t i = 0; i < candidates.size(); ++i) keyed.emplace_back(failure_ts(candidates[i]), i);
  // Failure times 50, 0, 30 give the order second, third, first. Equal times keep the order of
  // `candidates`.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ContactMethod> out;
  out.reserve(candidates.size());
  for (const auto& [ts, i] : keyed) out.push_back(candidates[i]);
  return out;
}

}  // namespace brisel
