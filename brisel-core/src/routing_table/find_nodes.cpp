// Searches over a snapshot of the table: the closest-node forms and the node selection queries.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/routing_domains/entry_filters.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

constexpr std::string_view kFindNodesTarget = "rtab";
constexpr std::string_view kPingReasonTarget = "rtab::state::node";

bool valid_kind(const CryptoKind& k) {
  for (const auto& v : kValidCryptoKinds)
    if (v == k) return true;
  return false;
}

bool is_reliable(Candidate c) { return c && c->state() == BucketEntryState::Reliable; }

int ordering_to_int(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

CandidateFilter refuse_own_node() {
  return [](Candidate c, Timestamp) { return c != nullptr; };
}

}  // namespace

namespace {

EntrySnapshot snapshot_of(const BucketEntryLiveState& st, const BucketEntryStateReason& reason, Timestamp now_ts,
                          NodeRef node_ref) {
  return EntrySnapshot{st.node_ids,
                       st.local_network,
                       st.public_internet,
                       reason,
                       st.peer_stats.latency,
                       st.rpc_stats,
                       st.per_sequence_ordering_stats,
                       st.per_transport_stats,
                       st.protected_drop_span,
                       now_ts,
                       std::move(node_ref)};
}

}  // namespace

EntrySnapshotSetPtr RoutingTable::take_entry_snapshot(Timestamp now_ts, BucketEntryState minimum) const {
  auto spans = lookup_component_as<NetworkSpanSource>(registry());
  auto set = std::make_shared<EntrySnapshotSet>();
  std::shared_lock lock(inner_lock_);
  set->reserve(inner_.all_entries.size());
  for (const auto& [p, w] : inner_.all_entries) {
    auto e = w.lock();
    if (!e) continue;
    e->with([&](const BucketEntryLiveState& st) {
      auto reason = e->state_reason_with(st, now_ts, spans.get());
      if (reason.state < minimum) return;
      set->push_back(snapshot_of(st, reason, now_ts, NodeRef(registry(), e)));
    });
  }
  return set;
}

// ---- closest nodes ----

std::vector<NodeRef> RoutingTable::find_closest_nodes(std::size_t node_count, const HashCoordinate& target,
                                                      std::vector<CandidateFilter> filters) const {
  const Timestamp cur_ts = now();
  std::vector<NodeRef> out;
  // The own node has no bucket entry, so it never takes part, whatever the caller's filters say;
  // an entry without an id of the target's kind sits in none of that kind's buckets.
  if (node_count == 0 || !valid_kind(target.kind)) return out;
  auto spans = lookup_component_as<NetworkSpanSource>(registry());
  // Ranking the entries needs only their state and distance: the full snapshot, which copies the
  // entry's statistics, is taken of the best ones only, until enough pass the filters.
  struct Ranked {
    bool reliable = false;
    Bytes distance;
    BucketEntryPtr entry;
  };
  std::vector<Ranked> ranked;
  const ByteView key = target.value.view();
  {
    std::shared_lock lock(inner_lock_);
    auto kind_buckets = inner_.buckets.find(target.kind);
    if (kind_buckets != inner_.buckets.end()) {
      for (const auto& bucket : kind_buckets->second) {
        for (const auto& [id, e] : bucket.entries()) {
          BucketEntryState state = BucketEntryState::Dead;
          e->with([&](const BucketEntryLiveState& st) { state = e->state_reason_with(st, cur_ts, spans.get()).state; });
          if (state < BucketEntryState::Initial) continue;
          const ByteView idv = id.view();
          Bytes d(std::max(idv.size(), key.size()), 0);
          for (std::size_t i = 0; i < d.size(); ++i) {
            d[i] = static_cast<std::uint8_t>((i < idv.size() ? idv[i] : 0) ^ (i < key.size() ? key[i] : 0));
          }
          ranked.push_back(Ranked{state == BucketEntryState::Reliable, std::move(d), e});
        }
      }
    }
  }
  // A heap whose top is the best: reliable first, then the nearer.
  const auto worse = [](const Ranked& a, const Ranked& b) {
    if (a.reliable != b.reliable) return !a.reliable;
    return a.distance > b.distance;
  };
  std::make_heap(ranked.begin(), ranked.end(), worse);
  for (auto end = ranked.end(); out.size() < node_count && end != ranked.begin(); --end) {
    std::pop_heap(ranked.begin(), end, worse);
    const auto& best = *(end - 1);
    std::optional<EntrySnapshot> snapshot;
    best.entry->with([&](const BucketEntryLiveState& st) {
      snapshot.emplace(snapshot_of(st, best.entry->state_reason_with(st, cur_ts, spans.get()), cur_ts,
                                   NodeRef(registry(), best.entry)));
    });
    const bool passes = std::all_of(filters.begin(), filters.end(),
                                    [&](const CandidateFilter& f) { return f(&*snapshot, cur_ts); });
    if (passes) out.push_back(snapshot->node_ref);
  }
  BRISEL_TRACE_K(kFindNodesTarget, log_key(), ">> find_closest_nodes: node count = {}", out.size());
  return out;
}

namespace {

// A distance kept inline: node ids and keys are 32 bytes, and a search ranks every entry of the
// table, so a heap copy per entry and a call through a `std::function` per comparison would cost
// more than the whole selection. Longer values (none the node makes) keep their bytes apart.
class ClosestRankDistance {
 public:
  ClosestRankDistance(ByteView a, ByteView b) : size_(std::min(a.size(), b.size())) {
    std::uint8_t* out = inline_.data();
    if (size_ > inline_.size()) {
      rest_.resize(size_);
      out = rest_.data();
    }
    for (std::size_t i = 0; i < size_; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  }
  friend std::strong_ordering operator<=>(const ClosestRankDistance& x, const ClosestRankDistance& y) {
    return std::lexicographical_compare_three_way(x.data(), x.data() + x.size_, y.data(), y.data() + y.size_);
  }

 private:
  const std::uint8_t* data() const { return size_ > inline_.size() ? rest_.data() : inline_.data(); }
  std::size_t size_;
  std::array<std::uint8_t, 32> inline_{};
  Bytes rest_;
};

// One candidate of a closest-peer search: the closest order's keys (reliable first, the nearer
// first, then the position in the entry list, the own node last) and what the search hands out.
struct RankedPeer {
  bool reliable = false;
  ClosestRankDistance distance;
  std::size_t position = 0;
  PeerInfoPtr peer_info;
};

bool ranks_before(const RankedPeer& a, const RankedPeer& b) {
  if (a.reliable != b.reliable) return a.reliable;
  if (const auto c = a.distance <=> b.distance; c != 0) return c < 0;
  return a.position < b.position;
}

// The first `count` by the closest order, best first. The order is total (the position breaks
// every tie), so keeping the best `count` and sorting only those gives what a stable sort of the
// whole list would.
std::vector<PeerInfoPtr> best_ranked(std::vector<RankedPeer>& ranked, std::size_t count) {
  const std::size_t n = std::min(count, ranked.size());
  if (n < ranked.size()) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), ranks_before);
  }
  std::sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranks_before);
  std::vector<PeerInfoPtr> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(ranked[i].peer_info));
  return out;
}

// The closest-peer searches' candidates, in the order of the table's entry list (the order a
// snapshot of the table holds them in, which breaks ties): entries of state Initial or better
// (Reliable only, if asked) with an id of the target's kind and a peer info in `d`. The caller
// holds the table's read lock; each entry is read under its own.
template <class EntryList>
std::vector<RankedPeer> rank_peers(const EntryList& entries, const NetworkSpanSource* spans, RoutingDomain d,
                                   const HashCoordinate& target, Timestamp cur_ts, bool reliable_only) {
  const ByteView key = target.value.view();
  std::vector<RankedPeer> ranked;
  ranked.reserve(entries.size() + 1);
  std::size_t position = 0;
  for (const auto& [p, w] : entries) {
    auto e = w.lock();
    if (!e) continue;
    e->with([&](const BucketEntryLiveState& st) {
      const BucketEntryState state = e->state_reason_with(st, cur_ts, spans).state;
      if (state < BucketEntryState::Initial) return;
      const bool reliable = state == BucketEntryState::Reliable;
      if (reliable_only && !reliable) return;
      const NodeId* id = nullptr;
      for (const auto& item : st.node_ids.items) {
        if (item.kind == target.kind) {
          id = &item;
          break;
        }
      }
      if (!id) return;
      const PeerInfoPtr& pi = d == RoutingDomain::PublicInternet ? st.public_internet.peer_info : st.local_network.peer_info;
      if (!pi) return;
      ranked.push_back(RankedPeer{reliable, ClosestRankDistance(id->value.view(), key), position++, pi});
    });
  }
  return ranked;
}

// rank_peers over the table's entry list under its read lock, then only the peers whose node info
// has every capability (read from the immutable peer infos, outside the lock).
template <class EntryList>
std::vector<RankedPeer> rank_capable_peers(std::shared_mutex& table_lock, const EntryList& entries,
                                           const NetworkSpanSource* spans, RoutingDomain d,
                                           const HashCoordinate& target, Timestamp cur_ts, bool reliable_only,
                                           const std::vector<Capability>& capabilities) {
  std::vector<RankedPeer> ranked;
  {
    std::shared_lock lock(table_lock);
    ranked = rank_peers(entries, spans, d, target, cur_ts, reliable_only);
  }
  std::erase_if(ranked, [&](const RankedPeer& r) { return !node_info_has_capabilities(r.peer_info->node_info, capabilities); });
  return ranked;
}

}  // namespace

std::vector<PeerInfoPtr> RoutingTable::find_closest_peers(RoutingDomain d, const HashCoordinate& target,
                                                          const std::vector<Capability>& capabilities) const {
  const Timestamp cur_ts = now();
  if (!valid_kind(target.kind)) return {};
  auto own_pi = routing_domain_controller(d)->get_peer_info();
  auto spans = lookup_component_as<NetworkSpanSource>(registry());
  std::vector<RankedPeer> ranked =
      rank_capable_peers(inner_lock_, inner_.all_entries, spans.get(), d, target, cur_ts, false, capabilities);
  // The own node is never reliable and comes after every entry it ties with.
  if (own_pi && node_info_has_capabilities(own_pi->node_info, capabilities)) {
    const NodeId own = node_id(target.kind);
    ranked.push_back(RankedPeer{false, ClosestRankDistance(own.value.view(), target.value.view()),
                                std::numeric_limits<std::size_t>::max(), own_pi});
  }
  auto out = best_ranked(ranked, kMaxFindNodeCount);
  BRISEL_TRACE_K(kFindNodesTarget, log_key(), ">> find_closest_nodes: node count = {}", out.size());
  return out;
}

NetworkResult<std::vector<PeerInfoPtr>> RoutingTable::find_closer_peers(RoutingDomain d, const HashCoordinate& key,
                                                                        const std::vector<Capability>& capabilities) const {
  // A key of a kind this node has no id of comes from outside: refuse it, never stop.
  if (!valid_kind(key.kind)) {
    return NetworkResult<std::vector<PeerInfoPtr>>::invalid_message("unsupported cryptosystem in key");
  }
  const Timestamp cur_ts = now();
  const NodeId own = node_id(key.kind);
  const ClosestRankDistance own_distance(own.value.view(), key.value.view());
  // Only Reliable entries strictly closer than this node, with every capability; never the own node.
  auto spans = lookup_component_as<NetworkSpanSource>(registry());
  std::vector<RankedPeer> ranked =
      rank_capable_peers(inner_lock_, inner_.all_entries, spans.get(), d, key, cur_ts, true, capabilities);
  std::erase_if(ranked, [&](const RankedPeer& r) { return !(r.distance < own_distance); });
  auto out = best_ranked(ranked, kMaxFindNodeCount);
  BRISEL_TRACE_K(kFindNodesTarget, log_key(), ">> find_closest_nodes: node count = {}", out.size());
  const HashCoordinate far = as_typed_coordinate(own);
  auto checked = check_closer_peers(far, key, out);
  if (!checked) {
    BRISEL_ERROR_K(kFindNodesTarget, log_key(), "missing cryptosystem in peers node ids: {}", checked.error());
    return NetworkResult<std::vector<PeerInfoPtr>>::invalid_message("missing cryptosystem in peer's node ids");
  }
  if (!*checked) {
    std::vector<std::string> ids;
    for (const auto& pi : out) ids.push_back(typed_key_group_debug("NodeIdGroup", pi->node_ids, true));
    BRISEL_DEBUG_K(kFindNodesTarget, log_key(), "non-closer peers returned: own_node_id={} key={} closest_nodes={}",
                   typed_key_display(own), debug_form(key, true), debug_value(ids, true));
    return NetworkResult<std::vector<PeerInfoPtr>>::invalid_message("non-closer peers returned");
  }
  return NetworkResult<std::vector<PeerInfoPtr>>::value(std::move(out));
}

Result<bool, std::string> check_closer_peers(const HashCoordinate& far, const HashCoordinate& near,
                                             const std::vector<PeerInfoPtr>& peers) {
  if (far.kind != near.kind) return Err(std::string("keys all need the same cryptosystem"));
  const auto d_far = distance(far.value.view(), near.value.view());
  for (const auto& pi : peers) {
    auto id = typed_key_group_get(pi->node_ids, near.kind);
    if (!id) return Err(std::string("peers need to have a key with the same cryptosystem"));
    const auto d_near = distance(near.value.view(), id->value.view());
    if (d_far < d_near) {
      BRISEL_WARN(kFindNodesTarget,
                  "peer: {}\nnear (key): {}\nfar (self): {}\n    d_near: {}\n     d_far: {}\n       cmp: Greater",
                  typed_key_display(*id), coordinate_text(near.value.view()), coordinate_text(far.value.view()),
                  coordinate_text(d_near.bytes), coordinate_text(d_far.bytes));
      return false;
    }
  }
  return true;
}

std::vector<std::optional<FilteredNodeRef>> RoutingTable::find_closest_node_per_target(
    RoutingDomain d, const std::vector<HashCoordinate>& targets, const std::vector<Capability>& capabilities,
    const EntrySnapshotSet& set) const {
  std::vector<std::optional<FilteredNodeRef>> out;
  if (targets.empty()) return out;
  const CryptoKind kind = targets.front().kind;
  std::vector<const EntrySnapshot*> candidates;
  for (const auto& s : set) {
    const auto& pi = s.peer_info(d);
    if (s.node_id(kind) && pi && node_info_has_capabilities(pi->node_info, capabilities)) candidates.push_back(&s);
  }
  for (const auto& t : targets) {
    const EntrySnapshot* best = nullptr;
    CoordinateDistance best_d;
    for (const auto* c : candidates) {
      const auto dist = distance(c->node_id(kind)->value.view(), t.value.view());
      if (!best) {
        best = c;
        best_d = dist;
        continue;
      }
      const bool rc = is_reliable(c);
      const bool rb = is_reliable(best);
      if ((rc && !rb) || (rc == rb && dist < best_d)) {
        best = c;
        best_d = dist;
      }
    }
    if (best) {
      out.emplace_back(FilteredNodeRef(best->node_ref, domain_filter(d), Sequencing::PreferUnordered));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// ---- selection queries ----

std::vector<NodeRef> RoutingTable::find_fastest_nodes(std::size_t node_count, std::vector<CandidateFilter> filters) const {
  const Timestamp cur_ts = now();
  filters.insert(filters.begin(), refuse_own_node());
  auto set = take_entry_snapshot(cur_ts, BucketEntryState::Initial);
  return select_nodes<NodeRef>(*set, node_count, cur_ts, filters, fastest_entry_order, [](Candidate c) { return c->node_ref; });
}

std::vector<NodeRef> RoutingTable::find_fast_non_local_nodes(RoutingDomain d, std::size_t node_count,
                                                             std::vector<CandidateFilter> filters) const {
  if (d == RoutingDomain::LocalNetwork) {
    BRISEL_ERROR_K(kFindNodesTarget, log_key(), "LocalNetwork is not a valid non-local RoutingDomain");
    return {};
  }
  filters.insert(filters.begin(), {refuse_own_node(), [d](Candidate c, Timestamp) {
                                     if (c->peer_info(RoutingDomain::LocalNetwork)) return false;
                                     return c->peer_info(d) != nullptr;
                                   }});
  const Timestamp cur_ts = now();
  auto set = take_entry_snapshot(cur_ts, BucketEntryState::Initial);
  return select_nodes<NodeRef>(*set, node_count, cur_ts, filters, fastest_entry_order, [](Candidate c) { return c->node_ref; });
}

std::vector<NodeRef> RoutingTable::select_filtered_nodes(std::size_t n, CandidateFilter filter) const {
  std::vector<CandidateFilter> filters{crypto_kind_entry_filter(CRYPTO_KIND_BRS0), refuse_own_node()};
  if (filter) filters.push_back(std::move(filter));
  const Timestamp cur_ts = now();
  auto set = take_entry_snapshot(cur_ts, BucketEntryState::Initial);
  return select_nodes<NodeRef>(*set, 6 * n, cur_ts, filters, fastest_entry_order, [](Candidate c) { return c->node_ref; });
}

std::vector<NodeRef> RoutingTable::nodes_with_state_at_least(Timestamp now_ts, BucketEntryState minimum) const {
  auto set = take_entry_snapshot(now_ts, minimum);
  std::vector<NodeRef> out;
  for (const auto& s : *set) out.push_back(s.node_ref);
  return out;
}

std::uint64_t RoutingTable::over_attached_node_count() const {
  std::shared_lock lock(inner_lock_);
  std::uint64_t n = 0;
  for (const auto& [kind, buckets] : inner_.buckets) {
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      const std::size_t len = buckets[i].len();
      const std::size_t depth = bucket_depth(i);
      if (len > depth) n += len - depth;
    }
  }
  return n;
}

void RoutingTable::prune_node_refs(std::vector<NodeRef>& refs, const std::set<NodeId>& excluded, Timestamp cur_ts) const {
  std::erase_if(refs, [&](const NodeRef& r) {
    if (!excluded.empty()) {
      for (const auto& id : r.node_ids())
        if (excluded.contains(id)) return true;
    }
    return r.state(cur_ts) == BucketEntryState::Punished;
  });
}

std::optional<NodeRef> RoutingTable::pick_fast_node(const EntrySnapshotSet& set, const CandidateFilter& filter,
                                                    float percentile, const std::function<std::uint32_t()>& random) const {
  std::vector<const EntrySnapshot*> picked;
  for (const auto& s : set)
    if (filter(&s, s.taken_at)) picked.push_back(&s);
  if (picked.empty()) return std::nullopt;
  std::stable_sort(picked.begin(), picked.end(), [](const EntrySnapshot* a, const EntrySnapshot* b) {
    if (a->state() != b->state()) return a->state() > b->state();
    if (a->latency.has_value() != b->latency.has_value()) return a->latency.has_value();
    if (!a->latency) return false;
    return a->latency->tm90 < b->latency->tm90;
  });
  const float x = static_cast<float>(picked.size() - 1) * (100.0f - percentile) / 100.0f;
  std::uint32_t m = 0;
  if (x >= 4294967295.0f) {
    m = std::numeric_limits<std::uint32_t>::max();
  } else if (x > 0) {
    m = static_cast<std::uint32_t>(x);
  }
  if (m != std::numeric_limits<std::uint32_t>::max()) m += 1;
  const std::uint32_t r = random ? random() : get_random_u32();
  const std::size_t index = std::min<std::size_t>(r % m, picked.size() - 1);
  return picked[index]->node_ref;
}

OrderingSet reachability_ping_orderings(const EntrySnapshot& s, RoutingDomain d, const PingContext& ctx) {
  OrderingSet candidates;
  const auto& pi = s.peer_info(d);
  if (!pi) return candidates;
  auto consider = [&](const std::vector<DialInfoDetail>& list) {
    for (const auto& did : list) {
      const auto p = dial_info_protocol_type(did.dial_info);
      const auto a = dial_info_socket_address(did.dial_info).address.type;
      if (ctx.outbound_protocols.contains(p) && ctx.address_types.contains(a)) candidates.insert(ordering_of(p));
    }
  };
  consider(pi->node_info.dial_info_detail_list);
  for (const auto& relay : pi->node_info.relay_info_list) consider(relay.dial_info_detail_list);
  if (candidates.empty() || s.per_sequence_ordering_stats.empty()) return candidates;
  const Timestamp now_ts = s.taken_at;
  auto since = [](Timestamp a, Timestamp b) { return a > b ? a - b : 0; };
  OrderingSet out;
  for (auto o : {Ordering::Unordered, Ordering::Ordered}) {
    if (!candidates.contains(o)) continue;
    auto it = s.per_sequence_ordering_stats.find(o);
    if (it == s.per_sequence_ordering_stats.end()) {
      out.insert(o);
      continue;
    }
    const RPCStats& st = it->second;
    switch (s.state()) {
      case BucketEntryState::Punished:
      case BucketEntryState::Dead: break;
      case BucketEntryState::Missing:
      case BucketEntryState::Initial: out.insert(o); break;
      case BucketEntryState::Unreliable:
        if (!(st.last_question_ts && since(now_ts, *st.last_question_ts) <= 4'999'999)) out.insert(o);
        break;
      case BucketEntryState::Reliable: {
        if (!st.last_question_ts) {
          out.insert(o);
          break;
        }
        const Timestamp q = *st.last_question_ts;
        if (!st.first_steady_answer_ts) {
          if (since(now_ts, q) > 4'999'999) out.insert(o);
          break;
        }
        const Timestamp f = *st.first_steady_answer_ts;
        const Timestamp base = f > std::numeric_limits<Timestamp>::max() - 55'000'000 ? std::numeric_limits<Timestamp>::max()
                                                                                      : f + 55'000'000;
        const TimestampDuration u = since(now_ts, base);
        const TimestampDuration lq = since(q, base);
        if (u < 10'000'000) break;
        const auto half = static_cast<TimestampDuration>(std::trunc(static_cast<double>(u) / 2.0));
        if (u >= lq + 120'000'000 || lq <= half) out.insert(o);
        break;
      }
    }
  }
  return out;
}

std::optional<PingReason> node_ping_reason(RoutingDomain d, const EntrySnapshot& s, const PingContext& ctx,
                                           std::string_view log_key) {
  const auto& pi = s.peer_info(d);
  if (!pi) return std::nullopt;
  const auto orderings = reachability_ping_orderings(s, d, ctx);
  if (!orderings.empty()) {
    std::vector<std::string> names;
    for (auto o : {Ordering::Unordered, Ordering::Ordered})
      if (orderings.contains(o)) names.emplace_back(o == Ordering::Unordered ? "Unordered" : "Ordered");
    BRISEL_DEBUG_K(kPingReasonTarget, log_key, "Ping reason: reachability (rd={} ids={} sequence_orderings=EnumSet({}))",
                   routing_domain_name(d), typed_key_group_debug("NodeIdGroup", s.node_ids), fmt::join(names, " | "));
    return PingReason{2, orderings};
  }
  if (s.state() < BucketEntryState::Unreliable) return std::nullopt;
  if (!ctx.has_own_peer_info) return std::nullopt;
  if (s.domain(d).last_seen_our_node_info_ts != ctx.own_node_info_ts) {
    BRISEL_DEBUG_K(kPingReasonTarget, log_key, "Ping reason: has not seen our node info timestamp (rd={} ids={} own_ni_ts={}",
                   routing_domain_name(d), typed_key_group_debug("NodeIdGroup", s.node_ids), ctx.own_node_info_ts);
    return PingReason{1, {}};
  }
  if (s.domain(d).node_status) return std::nullopt;
  BRISEL_DEBUG_K(kPingReasonTarget, log_key, "Ping reason: node_status is none (rd={} ids={})", routing_domain_name(d),
                 typed_key_group_debug("NodeIdGroup", s.node_ids));
  return PingReason{0, {}};
}

NodesNeedingPing RoutingTable::get_nodes_needing_ping(RoutingDomain d, Timestamp cur_ts) const {
  auto controller = routing_domain_controller(d);
  PingContext ctx;
  if (auto own = controller->get_peer_info()) {
    ctx.has_own_peer_info = true;
    ctx.own_node_info_ts = own->node_info.timestamp;
  }
  ctx.outbound_protocols = controller->outbound_protocols();
  ctx.address_types = controller->address_types();
  const std::string key(log_key());
  std::vector<CandidateFilter> filters{refuse_own_node(), [&](Candidate c, Timestamp) {
                                         return node_ping_reason(d, *c, ctx, key).has_value();
                                       }};
  auto set = take_entry_snapshot(cur_ts, BucketEntryState::Missing);
  auto order = [](Candidate a, Candidate b) {
    const Timestamp ta = a->rpc_stats.last_seen_ts.value_or(0);
    const Timestamp tb = b->rpc_stats.last_seen_ts.value_or(0);
    return ordering_to_int(ta <=> tb);
  };
  auto chosen = select_nodes<Candidate>(*set, std::numeric_limits<std::size_t>::max(), cur_ts, filters, order,
                                        [](Candidate c) { return c; });
  NodesNeedingPing out;
  for (Candidate c : chosen) {
    auto reason = node_ping_reason(d, *c, ctx, key);
    if (!reason) panic(kFindNodesTarget, std::string(kOptionUnwrapMessage));
    auto& list = out[50 + 25 * std::uint64_t{reason->code}];
    if (reason->code == 2) {
      for (auto o : {Ordering::Unordered, Ordering::Ordered}) {
        if (!reason->orderings.contains(o)) continue;
        NodeRefFilter f = domain_filter(d);
        f.dial_info_filter.protocol_type_set =
            o == Ordering::Unordered ? ProtocolTypeSet::from_bits(0x1) : ProtocolTypeSet::from_bits(0x6);
        list.emplace_back(c->node_ref, f, Sequencing::PreferUnordered);
      }
    } else {
      list.emplace_back(c->node_ref, domain_filter(d), Sequencing::PreferUnordered);
    }
  }
  return out;
}

}  // namespace brisel
