#include "brisel-core/src/routing_table/routing_domains/relay_management.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

bool relay_class_reachable(DialInfoClass c) {
  return c == DialInfoClass::Direct || c == DialInfoClass::Mapped || c == DialInfoClass::FullConeNAT;
}

std::vector<const EntrySnapshot*> sorted_relay_candidates(const EntrySnapshotSet& candidates,
                                                          const CandidateFilter& filter) {
  std::vector<const EntrySnapshot*> out;
  for (const auto& s : candidates) {
    if (filter(&s, s.taken_at)) out.push_back(&s);
  }
  std::stable_sort(out.begin(), out.end(), relay_candidate_before);
  return out;
}

}  // namespace

CandidateFilter relay_filter(const RelayCandidateContext& ctx) {
  // Without its own peer info the node cannot tell a candidate that relays through it, one that
  // lacks its envelope versions or one in its own address block: it takes no relay until then.
  if (!ctx.own_peer_info) return [](Candidate, Timestamp) { return false; };
  return relay_candidate_filter(ctx.own_peer_info, ctx.outbound_protocols, ctx.address_types, ctx.ipv6_prefix_size);
}

bool relay_node_filter(const RelayCandidateContext& ctx, const EntrySnapshot& s) {
  return relay_filter(ctx)(&s, s.taken_at);
}

bool relay_candidate_before(const EntrySnapshot* a, const EntrySnapshot* b) {
  if (a->state() != b->state()) return a->state() > b->state();
  if (a->latency.has_value() != b->latency.has_value()) return a->latency.has_value();
  if (!a->latency) return false;
  return a->latency->tm90 < b->latency->tm90;
}

std::optional<RelayRank> relay_relative_performance(const EntrySnapshotSet& candidates, const RelayCandidateContext& ctx,
                                                    const NodeId& relay_id) {
  const auto sorted = sorted_relay_candidates(candidates, relay_filter(ctx));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!typed_key_group_contains(sorted[i]->node_ids, relay_id)) continue;
    const float percent =
        100.0f - (static_cast<float>(i) * 100.0f) / static_cast<float>(sorted.size());
    return RelayRank{i, sorted.size(), percent};
  }
  return std::nullopt;
}

std::optional<NodeRef> select_relay_node(const RoutingTable& table, const EntrySnapshotSet& candidates,
                                         const std::set<NodeId>& excluded, const RelayCandidateContext& ctx,
                                         float percentile, const std::function<std::uint32_t()>& random) {
  CandidateFilter filter = [relay = relay_filter(ctx), &excluded](Candidate c, Timestamp ts) {
    if (std::any_of(c->node_ids.begin(), c->node_ids.end(), [&](const NodeId& id) { return excluded.contains(id); })) {
      return false;
    }
    return relay(c, ts);
  };
  return table.pick_fast_node(candidates, filter, percentile, random);
}

std::string latency_stats_text(const LatencyStats& s) {
  return fmt::format("{} slow | {} avg | {} fast | {} tm90 | {} tm75 | {} p90 | {} p75", format_duration(s.slowest),
                     format_duration(s.average), format_duration(s.fastest), format_duration(s.tm90),
                     format_duration(s.tm75), format_duration(s.p90), format_duration(s.p75));
}

// ---- the builder ----

RelayCompilationBuilder new_relay_compilation_state(std::shared_ptr<const RelayRequirements> requirements) {
  return RelayCompilationBuilder(std::move(requirements));
}

RelayCompilationBuilder::RelayCompilationBuilder(std::shared_ptr<const RelayRequirements> requirements)
    : requirements_(std::move(requirements)) {
  transports_left_ = requirements_->need_relay_transports;
  orderings_left_ = requirements_->need_relay_orderings;
  keepalives_left_.insert(requirements_->need_nat_keepalives.begin(), requirements_->need_nat_keepalives.end());
}

bool RelayCompilationBuilder::add_relay(RoutingDomainRelay relay) {
  const RoutingDomain domain = requirements_->routing_domain;
  PeerInfoPtr pi = relay.relay_node.node_ref.operate([&](const BucketEntryLiveState& st) { return st.peer_info(domain); });
  if (!pi) return false;
  relay.pings.clear();
  relay.dial_info_details.clear();
  auto details = pi->node_info.dial_info_detail_list;
  std::stable_sort(details.begin(), details.end(),
                   [](const DialInfoDetail& a, const DialInfoDetail& b) { return compare_dial_info_detail(a, b) < 0; });
  auto usable = [&](const DialInfoDetail& d) {
    return relay_class_reachable(d.class_) &&
           requirements_->outbound_protocols.contains(dial_info_protocol_type(d.dial_info)) &&
           requirements_->address_types.contains(dial_info_socket_address(d.dial_info).address.type);
  };
  if (std::none_of(details.begin(), details.end(), usable)) return false;

  bool useful = false;
  for (const auto& d : details) {
    if (!relay_class_reachable(d.class_)) continue;
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    const AddressType a = dial_info_socket_address(d.dial_info).address.type;
    if (transports_left_.erase({p, a}) == 0) continue;
    relay.dial_info_details.push_back(d);
    orderings_left_.erase({p != ProtocolType::UDP, a});
    useful = true;
  }
  bool unordered_pinged = false;
  bool ordered_pinged = false;
  for (const auto& d : details) {
    if (!usable(d)) continue;
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    const AddressType a = dial_info_socket_address(d.dial_info).address.type;
    bool removed_keepalive = false;
    auto port = requirements_->protocol_to_port.find({p, a});
    if (port != requirements_->protocol_to_port.end()) {
      removed_keepalive = keepalives_left_.erase(LowLevelPort{port->second.first, a, port->second.second}) > 0;
    }
    bool& first_of_ordering = p == ProtocolType::UDP ? unordered_pinged : ordered_pinged;
    const bool first = !first_of_ordering;
    first_of_ordering = true;
    if (first || removed_keepalive) relay.pings.push_back(RelayPing{relay.relay_node.node_ref, d.dial_info});
  }
  if (!useful) return false;
  relays_.push_back(std::move(relay));
  return true;
}

std::optional<RelayCompilation> RelayCompilationBuilder::finish() const {
  if (!orderings_left_.empty() || !keepalives_left_.empty()) return std::nullopt;
  return RelayCompilation{requirements_, relays_};
}

// ---- text forms ----

namespace {

std::string rm_protocols(ProtocolTypeSet set) {
  std::string out;
  for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    if (!set.contains(p)) continue;
    if (!out.empty()) out += " | ";
    out += protocol_type_name(p);
  }
  return out.empty() ? "None" : out;
}

std::string rm_address_types(AddressTypeSet set) {
  std::string out;
  for (auto a : {AddressType::IPV6, AddressType::IPV4}) {
    if (!set.contains(a)) continue;
    if (!out.empty()) out += " | ";
    out += address_type_name(a);
  }
  return out.empty() ? "None" : out;
}

std::string rm_port(const LowLevelPort& port) {
  return protocol_address_pair_text(port.low_level_protocol, port.address_type) + ":" + std::to_string(port.port);
}

std::string rm_numbered_or_none(const std::vector<std::string>& entries) {
  return entries.empty() ? std::string("None") : indent_text(numbered_entries_text(entries));
}

}  // namespace

std::string relay_requirements_text(const RelayRequirements& r, bool /*alternate*/) {
  const std::string ports = bracketed_list_text(r.ports, rm_port);
  const std::string mapping = bracketed_list_text(r.protocol_to_port, [](const auto& m) {
    return protocol_address_pair_text(m.first.first, m.first.second) + " -> " +
           std::string(protocol_type_name(m.second.first)) + ":" + std::to_string(m.second.second);
  });
  const std::string transports =
      bracketed_list_text(r.need_relay_transports, [](const auto& t) { return protocol_address_pair_text(t.first, t.second); });
  const std::string orderings = bracketed_list_text(r.need_relay_orderings, [](const auto& o) {
    return std::string(o.first ? "ordered" : "unordered") + "/" + std::string(address_type_name(o.second));
  });
  std::string out;
  out += "routing_domain: " + std::string(routing_domain_name(r.routing_domain)) + "\n";
  out += "low_level_port_info:\n" + indent_text("Ports: " + ports + "\nMapping: " + mapping) + "\n";
  out += "dial_info_filter: " + rm_protocols(r.outbound_protocols) + " / " + rm_address_types(r.address_types) + "\n";
  out += "need_relay_transports: " + transports + "\n";
  out += "need_relay_orderings: " + orderings + "\n";
  out += "need_nat_keepalives: " + bracketed_list_text(r.need_nat_keepalives, rm_port);
  return out;
}

std::string relay_text(const RoutingDomainRelay& relay, bool /*alternate*/) {
  std::vector<std::string> pings;
  for (const auto& p : relay.pings) pings.push_back(dial_info_to_string(p.dial_info));
  std::vector<std::string> details;
  for (const auto& d : relay.dial_info_details) details.push_back(dial_info_detail_text(d));
  std::string out;
  out += "relay_id: " + typed_key_display(relay.relay_id) + "\n";
  out += "relay_node: " + relay.relay_node.node_ref.to_string() + "\n";
  out += std::string("relay_kind: ") + (relay.relay_kind == RelayKind::Inbound ? "Inbound" : "Outbound") + "\n";
  out += "pings:\n" + rm_numbered_or_none(pings) + "\n";
  out += "dial_info_details:\n" + rm_numbered_or_none(details);
  return out;
}

std::string fmt_relay_compilation(const RelayCompilation& compilation, bool alternate) {
  const std::string requirements =
      compilation.requirements ? relay_requirements_text(*compilation.requirements, alternate) : std::string("None");
  std::vector<std::string> relays;
  for (const auto& relay : compilation.relays) relays.push_back(relay_text(relay, alternate));
  const std::string relays_text = relays.empty() ? std::string("None") : numbered_entries_text(relays);
  return "Requirements:\n" + indent_text(requirements) + "\nRelays:\n" + indent_text(relays_text);
}

std::string relay_manager_state_text(const RelayCompilation* compilation, bool alternate) {
  return "Relay Compilation:\n" +
         indent_text(compilation ? fmt_relay_compilation(*compilation, alternate) : std::string("None"));
}

}  // namespace brisel
