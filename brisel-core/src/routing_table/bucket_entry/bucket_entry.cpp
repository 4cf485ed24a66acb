/*
 * Keeps what is known of one remote node and judges from it how alive the node is. Traffic events
 * update the counters and run start times in the live state; state_reason_now reads those and
 * names a state with its reason, and state_reason_with also records the result and logs a
 * transition. New peer info can revive a node judged Dead or Missing by wiping the evidence
 * against it. The live state is under lock_, while the record of past states has its own
 * state_mutex_, taken after lock_ when both are held.
 */
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/key_group_text.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"

namespace brisel {
namespace {

constexpr std::string_view kBucketEntryTarget = "rtab";
// State transitions and revivals are logged under this target, the entry's errors under the one
// above.
constexpr std::string_view kNodeTarget = "rtab::state::node";

// A time in the future counts as age 0, where the bare subtraction would wrap around.
TimestampDuration age(Timestamp now, Timestamp t) { return now > t ? now - t : 0; }

// Runs f on the overall record, on the ordering's record and, if asked, on the transport's. The []
// lookups create a missing record, so passing false also avoids creating one: state_reason_now
// treats an empty per_transport_stats as a node never seen.
void each_record(BucketEntryLiveState& st, TransportKey transport, bool with_transport, auto&& f) {
  f(st.rpc_stats);
  f(st.per_sequence_ordering_stats[ordering_of(transport.protocol_type)]);
  if (with_transport) f(st.per_transport_stats[transport]);
}

}  // namespace

// UDP is the one protocol treated as unordered.
Ordering ordering_of(ProtocolType p) { return p == ProtocolType::UDP ? Ordering::Unordered : Ordering::Ordered; }

// Unordered traffic is allowed more misses, since UDP can lose packets while the node is well: 9
// failed sends against 3 here, and 3 lost questions against 1 below.
std::uint32_t failed_send_threshold(Ordering o) { return o == Ordering::Unordered ? 9 : 3; }
std::uint32_t lost_question_threshold(Ordering o) { return o == Ordering::Unordered ? 3 : 1; }

// ---- state ----

BucketEntryRoutingDomainData& BucketEntryLiveState::domain(RoutingDomain d) {
  // A domain other than PublicInternet gets the local network's data.
  return d == RoutingDomain::PublicInternet ? static_cast<BucketEntryRoutingDomainData&>(public_internet)
                                            : static_cast<BucketEntryRoutingDomainData&>(local_network);
}
const BucketEntryRoutingDomainData& BucketEntryLiveState::domain(RoutingDomain d) const {
  return d == RoutingDomain::PublicInternet ? static_cast<const BucketEntryRoutingDomainData&>(public_internet)
                                            : static_cast<const BucketEntryRoutingDomainData&>(local_network);
}

// A send that worked wipes the failure counts, so failed_to_send counts failures in a row. The
// bytes are added once, outside each_record, although three records change.
void BucketEntryLiveState::question_sent(Timestamp ts, std::uint64_t bytes, bool expects_answer, TransportKey transport) {
  each_record(*this, transport, true, [&](RPCStats& s) {
    s.messages_sent += 1;
    s.failed_to_send = 0;
    s.unreachable = 0;
    if (expects_answer) s.last_question_ts = ts;
  });
  add_up(transfer_stats_accounting, bytes);
}

// Ends a run of losses and opens a steady run of answers. If one is already open its start time
// stays, because state_reason_now measures the run's length from there. The latency is 0 if
// recv_ts is not after send_ts.
void BucketEntryLiveState::answer_rcvd(Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes, TransportKey transport) {
  each_record(*this, transport, true, [&](RPCStats& s) {
    s.messages_rcvd += 1;
    s.last_seen_ts = recv_ts;
    if (!s.first_steady_answer_ts) s.first_steady_answer_ts = recv_ts;
    s.first_steady_lost_question_ts.reset();
    s.recent_lost_questions = 0;
  });
  add_down(transfer_stats_accounting, bytes);
  peer_stats.latency = record_latency(latency_stats_accounting, age(recv_ts, send_ts));
}

// The mirror of answer_rcvd: the answer run ends at once, and the loss run keeps the time of its
// first loss, so losses at 10 s, 30 s and 70 s make a run that dates from 10 s.
void BucketEntryLiveState::question_lost(Timestamp ts, TransportKey transport) {
  each_record(*this, transport, false, [&](RPCStats& s) {
    s.first_steady_answer_ts.reset();
    if (!s.first_steady_lost_question_ts) s.first_steady_lost_question_ts = ts;
    s.recent_lost_questions += 1;
  });
}

// No bytes are counted for a send that failed, but a question that expected an answer still stamps
// last_question_ts.
void BucketEntryLiveState::failed_send(Timestamp ts, bool expects_answer, TransportKey transport) {
  each_record(*this, transport, true, [&](RPCStats& s) {
    s.failed_to_send += 1;
    s.unreachable = 0;
    if (expects_answer) s.last_question_ts = ts;
  });
}

// Shows that the node was heard without settling any question, so last_seen_ts moves while the
// answer and loss runs stay as they are.
void BucketEntryLiveState::message_rcvd(Timestamp ts, std::uint64_t bytes, TransportKey transport) {
  each_record(*this, transport, true, [&](RPCStats& s) {
    s.messages_rcvd += 1;
    s.last_seen_ts = ts;
  });
  add_down(transfer_stats_accounting, bytes);
}

void BucketEntryLiveState::record_route_answer(const PublicKey& route, Timestamp send_ts, Timestamp recv_ts,
                                               std::uint64_t bytes) {
  auto& prs = per_route_stats_slot(per_route_stats, route);
  prs.round_trip = record_latency(prs.round_trip_accounting, age(recv_ts, send_ts));
  // Counted into the interval in progress; the transfer roll-up publishes it.
  add_down(prs.transfer_accounting, bytes);
}

// Finds or makes the route's record and marks it the most recently used. last_use is a counter,
// not a clock: with records at 3, 7 and 5, the one asked for gets 8. A new route in a full map
// pushes out the record with the lowest value, so a returned reference is good only until a later
// call evicts its record.
PerRouteStats& per_route_stats_slot(std::map<PublicKey, PerRouteStats>& stats, const PublicKey& route) {
  std::uint64_t newest = 0;
  for (const auto& [id, s] : stats) newest = std::max(newest, s.last_use);
  auto it = stats.find(route);
  if (it == stats.end()) {
    if (stats.size() >= kMaxPerRouteStats) {
      auto oldest = std::min_element(stats.begin(), stats.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      stats.erase(oldest);
    }
    it = stats.emplace(route, PerRouteStats{}).first;
  }
  it->second.last_use = newest + 1;
  return it->second;
}

// One version is accepted, and adding it again changes nothing.
void BucketEntryLiveState::add_envelope_support(EnvelopeVersion version) {
  if (version != kEnvelopeVersionEnv0) {
    BRISEL_ERROR(kBucketEntryTarget, "attempt to add invalid envelope version: {}", version.to_string());
    return;
  }
  if (std::find(envelope_support.begin(), envelope_support.end(), version) == envelope_support.end()) {
    envelope_support.push_back(version);
  }
}

// A domain without peer info counts as having no dial info, so a node known by its ids alone gets
// them back. A single dial info in either domain is enough for nullopt.
std::optional<NodeIdGroup> BucketEntryLiveState::node_ids_without_dial_info() const {
  for (auto d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    const auto& pi = peer_info(d);
    if (pi && !pi->node_info.dial_info_detail_list.empty()) return std::nullopt;
  }
  return node_ids;
}

// Compares socket addresses alone; the protocol of the dial info plays no part.
std::optional<NodeIdGroup> BucketEntryLiveState::node_ids_if_dial_info_in(RoutingDomain d,
                                                                          const std::vector<SocketAddress>& addrs) const {
  const auto& pi = peer_info(d);
  if (!pi) return std::nullopt;
  for (const auto& did : pi->node_info.dial_info_detail_list) {
    if (std::find(addrs.begin(), addrs.end(), dial_info_socket_address(did.dial_info)) != addrs.end()) return node_ids;
  }
  return std::nullopt;
}

// ---- liveness ----

BucketEntryStateReason state_reason_now(const BucketEntryLiveState& st, Timestamp now, const NetworkSpanSource* spans) {
  // Age less the time this node itself was offline, so that our own outage is not held against the
  // other side. A loss run that began 90 s ago with 40 s offline since counts as 50 s, short of
  // the 60 s that make a node Dead. Without a span source the plain age is used.
  auto discounted = [&](Timestamp t) -> TimestampDuration {
    const TimestampDuration a = age(now, t);
    if (!spans || t >= now) return a;
    const TimestampDuration less = spans->span_time(kOfflineSpanKind, t, now);
    return a > less ? a - less : 0;
  };
  // The first test that holds decides, so the order of the tests is part of the rule: a punished
  // node reports its punishment whatever its traffic looks like, and each later test can rely on
  // the earlier ones having failed.
  if (st.punishment) return BucketEntryStateReason::punished(*st.punishment);
  if (st.rpc_stats.unreachable != 0) return BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveUnreachable);
  const auto& per = st.per_sequence_ordering_stats;
  auto any = [&](auto&& pred) {
    for (const auto& [o, s] : per)
      if (pred(o, s)) return true;
    return false;
  };
  // One bad ordering is enough: 3 failed sends in a row over ordered transports make the node Dead
  // even while UDP still works.
  if (any([](Ordering o, const RPCStats& s) { return s.failed_to_send >= failed_send_threshold(o); })) {
    return BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveSendFailures);
  }
  // Two rules could decide "never seen": no per-transport record at all (the one used), or no
  // record seen within the last 60 s less the network manager's outage time. The second would make
  // a node last heard from over a minute ago Dead on a single lost ordered question; the first
  // keeps it Missing until its run of lost questions has itself lasted 60 s (below), the same
  // steady span every other rule here waits for.
  if (st.per_transport_stats.empty()) {
    // No steady span is waited for here: one lost ordered question, or three lost unordered ones,
    // is enough.
    if (any([](Ordering o, const RPCStats& s) { return s.recent_lost_questions >= lost_question_threshold(o); })) {
      return BucketEntryStateReason::dead(BucketEntryDeadReason::NeverSeenLostQuestions);
    }
  } else if (any([&](Ordering, const RPCStats& s) {
               return s.first_steady_lost_question_ts && discounted(*s.first_steady_lost_question_ts) >= kSteadySpanUs;
             })) {
    return BucketEntryStateReason::dead(BucketEntryDeadReason::SteadyLostQuestions);
  }
  // Failures too few for Dead still make the node Missing, from the first one on.
  if (any([](Ordering, const RPCStats& s) { return s.failed_to_send != 0; })) {
    return BucketEntryStateReason::missing(BucketEntryMissingReason::FailedToSend);
  }
  if (any([](Ordering o, const RPCStats& s) { return s.recent_lost_questions >= lost_question_threshold(o); })) {
    return BucketEntryStateReason::missing(BucketEntryMissingReason::LostQuestions);
  }
  // Past this point at least one ordering has an open run of answers.
  if (per.empty() || !any([](Ordering, const RPCStats& s) { return s.first_steady_answer_ts.has_value(); })) {
    return BucketEntryStateReason::initial();
  }
  // Reliable needs every open answer run to have lasted the full span: runs of 80 s and 20 s give
  // Unreliable. Orderings without an open run are passed over. The plain age comes first, so the
  // span source is asked only once that is long enough.
  if (any([&](Ordering, const RPCStats& s) {
        return s.first_steady_answer_ts &&
               (age(now, *s.first_steady_answer_ts) < kSteadySpanUs || discounted(*s.first_steady_answer_ts) < kSteadySpanUs);
      })) {
    return BucketEntryStateReason::unreliable();
  }
  return BucketEntryStateReason::reliable();
}

// ---- entry ----

BucketEntry::BucketEntry(BriselComponentRegistry registry, NodeId node_id, Timestamp now)
    : registry_(std::move(registry)) {
  state_.time_added = now;
  // Has to copy, since the next line moves from node_id.
  state_.node_ids.items.push_back(node_id);
  state_.best_node_id = std::move(node_id);
}

BucketEntry::BucketEntry(BriselComponentRegistry registry, BucketEntryInner restored) : registry_(std::move(registry)) {
  // Assigns the saved part alone; the rest of the live state keeps its initial values. The best id
  // is then picked again from the restored ids, and is left alone if none is of kind BRS0.
  static_cast<BucketEntryInner&>(state_) = std::move(restored);
  if (auto best = typed_key_group_get(state_.node_ids, CRYPTO_KIND_BRS0)) state_.best_node_id = *best;
}

BucketEntry::~BucketEntry() {
  // ref_count_ is kept apart from the shared pointers' own count. If it is above zero when the
  // last pointer goes, the two disagree, and the entry's whole state is logged.
  if (ref_count_.load() != 0) {
    BRISEL_ERROR_K(kBucketEntryTarget, registry_.log_key(), "bucket entry dropped with non-zero refcount: {}",
                   debug_string(true));
  }
}

namespace {

// The printable forms of the entry's own keyed state.
std::string transport_form(const TransportKey& t, bool alternate) {
  return DebugStruct("TransportKey", alternate)
      .field_debug("protocol_type", t.protocol_type)
      .field_debug("address_type", t.address_type)
      .finish();
}

std::string flow_form(const Flow& f, bool alternate) {
  return DebugStruct("Flow", alternate).field_debug("remote", f.remote).field_debug("local", f.local).finish();
}

std::string domain_form(std::string_view name, const BucketEntryRoutingDomainData& d, bool alternate) {
  // Shows only whether a node status is held, not what it says.
  return DebugStruct(name, alternate)
      .field_debug("peer_info", d.peer_info)
      .field_debug("last_seen_our_node_info_ts", d.last_seen_our_node_info_ts)
      .field("node_status", d.node_status ? "Some(NodeStatus)" : "None")
      .finish();
}

template <class V, class F>
std::string by_transport_form(const std::map<TransportKey, V>& m, F&& value_form, bool alternate) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [t, v] : m) entries.emplace_back(transport_form(t, alternate), value_form(v));
  return debug_map(entries, alternate);
}

}  // namespace

// Takes both of the entry's locks itself, so the calling thread must hold neither.
std::string BucketEntry::debug_string(bool alternate) const {
  // The registry prints by its log key alone: its own form prints the routing table, and with it
  // this entry again.
  const std::string registry = DebugStruct("BriselComponentRegistry", alternate)
                                   .field_debug("log_key", std::string(registry_.log_key()))
                                   .finish_non_exhaustive();
  // Read in a scope of its own, so state_mutex_ is free again before lock_ is taken.
  // state_reason_with takes state_mutex_ while its caller works on the locked live state; holding
  // the two in the opposite order here could deadlock. The two parts of the text may thus be from
  // slightly different moments.
  const std::string state_stats_accounting = [&] {
    std::lock_guard accounting(state_mutex_);
    return debug_value(state_accounting_, alternate);
  }();
  std::shared_lock lock(lock_);
  const auto& st = state_;
  std::vector<std::pair<std::string, std::string>> senders;
  for (const auto& [key, at] : st.last_sender_info) {
    senders.emplace_back(DebugStruct("LastSenderInfoKey", alternate)
                             .field_debug("routing_domain", key.first)
                             .field("transport", transport_form(key.second, alternate))
                             .finish(),
                         debug_value(at, alternate));
  }
  const std::string last_sender_info = debug_map(senders, alternate);
  return DebugStruct("BucketEntryInner", alternate)
      .field("registry", registry)
      .field_debug("best_node_id", st.best_node_id)
      .field("node_ids", typed_key_group_debug("NodeIdGroup", st.node_ids, alternate))
      .field_debug("time_added", st.time_added)
      .field_debug("envelope_support", st.envelope_support)
      .field_debug("updated_since_last_network_change", st.updated_since_last_network_change)
      .field("last_flows", by_transport_form(
                               st.last_flows,
                               [&](const std::pair<Flow, Timestamp>& e) {
                                 return DebugStruct("LastFlowEntry", alternate)
                                     .field("flow", flow_form(e.first, alternate))
                                     .field_debug("timestamp", e.second)
                                     .finish();
                               },
                               alternate))
      .field("last_sender_info", last_sender_info)
      .field("public_internet", domain_form("BucketEntryPublicInternet", st.public_internet, alternate))
      .field("local_network", domain_form("BucketEntryLocalNetwork", st.local_network, alternate))
      .field_debug("peer_stats", st.peer_stats)
      .field_debug("rpc_stats", st.rpc_stats)
      .field_debug("per_sequence_ordering_stats", st.per_sequence_ordering_stats)
      .field("per_transport_stats",
             by_transport_form(st.per_transport_stats, [&](const RPCStats& r) { return debug_value(r, alternate); },
                               alternate))
      .field_debug("per_route_stats", st.per_route_stats)
      .field("connection_stats",
             DebugStruct("ConnectionStats", alternate).field_debug("protected_drop_span", st.protected_drop_span).finish())
      .field_debug("punishment", st.punishment)
      .field_debug("contact_method_failures", st.contact_method_failures)
      .field_debug("state_stats", st.state_stats)
      .field_debug("answer_stats", st.answer_stats)
      .field_debug("latency_stats_accounting", st.latency_stats_accounting)
      .field_debug("protected_drop_span_accounting", st.protected_drop_span_accounting)
      .field_debug("transfer_stats_accounting", st.transfer_stats_accounting)
      .field("state_stats_accounting", state_stats_accounting)
      .field_debug("answer_stats_accounting", st.answer_stats_accounting)
      .finish();
}

Result<NodeIdChange, std::string> BucketEntry::set_node_ids(const std::vector<NodeId>& ids) {
  std::unique_lock lock(lock_);
  auto& st = state_;
  const PeerInfoPtr before[2] = {st.local_network.peer_info, st.public_internet.peer_info};
  NodeIdGroup group;
  for (const auto& id : ids) typed_key_group_add(group, id);
  auto best = typed_key_group_get(group, CRYPTO_KIND_BRS0);
  // Checked before anything is stored, so a refused set leaves the entry's ids as they were.
  if (!best) return Err(std::string("refusing to replace node ids with a set that has no valid node id"));
  NodeIdChange change;
  // The differences are taken while st.node_ids still has the old ids. Going from A and B to A and
  // C gives C as added and B as removed.
  for (const auto& id : group)
    if (!typed_key_group_contains(st.node_ids, id)) change.added.insert(id);
  for (const auto& id : st.node_ids)
    if (!typed_key_group_contains(group, id)) change.removed.insert(id);
  st.node_ids = std::move(group);
  st.best_node_id = std::move(*best);
  // Setting the ids already held ends here, with an empty change and no peer info pairs.
  if (change.added.empty() && change.removed.empty()) return change;
  const PeerInfoPtr after[2] = {st.local_network.peer_info, st.public_internet.peer_info};
  const int count_before = (before[0] ? 1 : 0) + (before[1] ? 1 : 0);
  const int count_after = (after[0] ? 1 : 0) + (after[1] ? 1 : 0);
  if (count_before != count_after) {
    return Err(std::string("changing node ids should not change peer info routing domain count"));
  }
  for (int i = 0; i < 2; ++i) {
    if (after[i]) change.peer_info_pairs.emplace_back(before[i], after[i]);
  }
  return change;
}

// Compares address and protocol, not the relay's identity: a relay that moved has its old address
// returned. If the old info names R1 and R2 and the new one R2 and R3, the result is R1.
std::vector<PeerAddress> relay_addresses_no_longer_named(const PeerInfo& before, const PeerInfo& after) {
  auto addresses = [](const PeerInfo& info) {
    std::vector<PeerAddress> out;
    for (const auto& relay : info.node_info.relay_info_list) {
      for (const auto& d : relay.dial_info_detail_list) {
        out.push_back(PeerAddress{dial_info_socket_address(d.dial_info), dial_info_protocol_type(d.dial_info)});
      }
    }
    return out;
  };
  const auto kept = addresses(after);
  std::vector<PeerAddress> out;
  for (const auto& a : addresses(before)) {
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) out.push_back(a);
  }
  return out;
}

// Stores newer peer info for one domain. True means that signed info was held and the new info
// differs from it, so the first info for a domain is stored and yet gives false. peer_info must
// not be null, and the caller must hold the entry's lock for writing, as st is changed throughout.
bool BucketEntry::update_peer_info(BucketEntryLiveState& st, RoutingDomain d, PeerInfoPtr peer_info, Timestamp now) {
  auto& slot = st.domain(d).peer_info;
  const bool held_signed = slot && !slot->signatures.empty();
  // Signed info stamped 100 gives way to 101 but not to 99. A second 100 stores nothing, yet if
  // the node has not been updated since the last network change it counts as that update and
  // revives the node. Info held without signatures is replaced whatever its timestamp.
  if (held_signed && peer_info->node_info.timestamp <= slot->node_info.timestamp) {
    if (peer_info->node_info.timestamp == slot->node_info.timestamp && !st.updated_since_last_network_change) {
      st.updated_since_last_network_change = true;
      revive(st, now);
    }
    return false;
  }
  // This and the former relays are worked out before slot is overwritten, since both need the old
  // info.
  const bool changed = held_signed && (slot->routing_domain != peer_info->routing_domain ||
                                       slot->node_ids != peer_info->node_ids || slot->node_info != peer_info->node_info);
  // A flow to a relay the node no longer names reached it only through that relay: one it has
  // replaced (often because it stopped) takes what is sent there and passes nothing on, and our
  // own sends over the flow would keep it looking live.
  std::vector<PeerAddress> former_relays;
  if (changed) former_relays = relay_addresses_no_longer_named(*slot, *peer_info);
  auto versions = peer_info->node_info.envelope_support;
  std::sort(versions.begin(), versions.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it.
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  st.envelope_support = std::move(versions);
  slot = std::move(peer_info);
  st.updated_since_last_network_change = true;
  revive(st, now);
  if (changed) {
    // Runs before the newest flow is chosen below; otherwise a flow to a former relay could be the
    // one kept, and the usable ones lost.
    std::erase_if(st.last_flows, [&](const auto& kv) {
      return std::find(former_relays.begin(), former_relays.end(), kv.second.first.remote) != former_relays.end();
    });
    if (st.last_flows.size() > 1) {
      auto newest = std::max_element(st.last_flows.begin(), st.last_flows.end(),
                                     [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
      // Copied out, because clear() destroys the element that `newest` points to.
      auto keep = *newest;
      st.last_flows.clear();
      st.last_flows.insert(std::move(keep));
    }
    st.contact_method_failures.clear();
  }
  return changed;
}

BucketEntryStateReason BucketEntry::state_reason(const BucketEntryLiveState& st, Timestamp now) const {
  auto spans = lookup_component_as<NetworkSpanSource>(registry_);
  return state_reason_with(st, now, spans.get());
}

// Records the result even though it is const, so merely asking for a state, as Bucket::kick does,
// can log a transition. state_mutex_ is separate from lock_ so that callers with only shared
// access to the live state can record too.
BucketEntryStateReason BucketEntry::state_reason_with(const BucketEntryLiveState& st, Timestamp now,
                                                      const NetworkSpanSource* spans) const {
  const auto reason = state_reason_now(st, now, spans);
  std::lock_guard lock(state_mutex_);
  if (auto t = record_state_reason(state_accounting_, now, reason)) {
    BRISEL_DEBUG_K(kNodeTarget, registry_.log_key(), "{}: {}", typed_key_display(st.best_node_id),
                   state_transition_text(*t, true));
  }
  return reason;
}

EntryStateAccounting BucketEntry::state_accounting() const {
  std::lock_guard lock(state_mutex_);
  return state_accounting_;
}

// Hands the last statistics over once: a second call gives nothing until new ones have been
// recorded.
std::optional<StateStats> BucketEntry::take_last_state_stats() {
  std::lock_guard lock(state_mutex_);
  return std::exchange(state_accounting_.last_stats, std::nullopt);
}

// Gives a Dead or Missing node a fresh start; in any other state nothing is touched. The old state
// comes from state_reason_now, which records nothing, and the new one from state_reason, so that
// the step back to Initial enters the state record. The caller must hold the entry's lock for
// writing.
void BucketEntry::revive(BucketEntryLiveState& st, Timestamp now) {
  auto spans = lookup_component_as<NetworkSpanSource>(registry_);
  const auto old = state_reason_now(st, now, spans.get());
  if (old.state != BucketEntryState::Dead && old.state != BucketEntryState::Missing) return;
  st.rpc_stats.last_question_ts.reset();
  st.rpc_stats.last_seen_ts.reset();
  st.rpc_stats.first_steady_answer_ts.reset();
  st.rpc_stats.first_steady_lost_question_ts.reset();
  st.rpc_stats.failed_to_send = 0;
  st.rpc_stats.unreachable = 0;
  // With no records per ordering or transport left, each failure, loss and answer test in
  // state_reason_now finds nothing, and the result is Initial. A new liveness test there that
  // reads other fields needs them reset here as well.
  st.per_sequence_ordering_stats.clear();
  st.per_transport_stats.clear();
  st.contact_method_failures.clear();
  const auto now_reason = state_reason(st, now);
  if (now_reason.state != BucketEntryState::Initial) {
    BRISEL_ERROR_K(kBucketEntryTarget, registry_.log_key(), "node was ({}) but is ({}) after reviving: {}",
                   state_reason_text(old), state_reason_text(now_reason), typed_key_display(st.best_node_id));
  }
  BRISEL_DEBUG_K(kNodeTarget, registry_.log_key(), "Node revived: {}", typed_key_display(st.best_node_id));
}

// Turns the reader's typed error into text; the entry is moved out of the result, not copied.
Result<BucketEntryInner, std::string> deserialize_bucket_entry(std::string_view text) {
  auto r = read_bucket_entry(text);
  if (!r) return Err(r.error().to_string());
  return std::move(*r);
}

}  // namespace brisel
