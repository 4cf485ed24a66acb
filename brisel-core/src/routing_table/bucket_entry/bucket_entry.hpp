#pragma once
// Everything the node knows about one other node: its ids, its peer info per routing domain, the
// envelope versions it speaks, its last flows, its liveness history and its statistics. Buckets
// and node references share one entry per known node.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "brisel-core/src/types/key_group_text.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/network_span_source.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/bucket_entry/accounting.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/src/routing_table/bucket_entry/state_reason.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"

namespace brisel {

// Message orderings: UDP is Unordered, TCP and WS Ordered.
Ordering ordering_of(ProtocolType p);

// The addresses of the relays `before` names and `after` no longer does (each relay dial info as
// the peer address a flow to it has).
std::vector<PeerAddress> relay_addresses_no_longer_named(const PeerInfo& before, const PeerInfo& after);

// The transport a message travelled on.
struct TransportKey {
  ProtocolType protocol_type = ProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  friend bool operator==(const TransportKey&, const TransportKey&) = default;
  friend auto operator<=>(const TransportKey&, const TransportKey&) = default;
};

struct PerRouteStats {
  LatencyStats round_trip;
  TransferStatsDownUp transfer;
  LatencyStatsAccounting round_trip_accounting;
  TransferStatsAccounting transfer_accounting;
  // Order of last use; the least recently used route goes first when the map is full.
  std::uint64_t last_use = 0;
};
BRISEL_DEBUG_RECORD(PerRouteStats, round_trip, transfer, round_trip_accounting, transfer_accounting)

// Routes a node keeps statistics for; a peer that makes us see many routes cannot grow the map.
inline constexpr std::size_t kMaxPerRouteStats = 64;
// The statistics of a route (by its public key), created when missing (evicting the least recently
// used beyond the bound) and marked as the most recently used.
PerRouteStats& per_route_stats_slot(std::map<PublicKey, PerRouteStats>& stats, const PublicKey& route);

// The state of a bucket entry: the persisted members (BucketEntryInner) and the in-memory rest,
// which a restored entry starts afresh.
struct BucketEntryLiveState : BucketEntryInner {
  NodeId best_node_id;
  std::map<TransportKey, std::pair<Flow, Timestamp>> last_flows;
  // Per (routing domain, transport): the address the node reported seeing us at.
  std::map<std::pair<RoutingDomain, TransportKey>, SocketAddress> last_sender_info;
  std::map<Ordering, RPCStats> per_sequence_ordering_stats;
  std::map<TransportKey, RPCStats> per_transport_stats;
  // Keyed by the public key of the route an answer came back over.
  std::map<PublicKey, PerRouteStats> per_route_stats;
  // connection_stats.protected_drop_span
  std::optional<LatencyStats> protected_drop_span;
  std::optional<PunishmentCause> punishment;
  // Contact method (its kind with its dial infos, as text) -> time of its last failure.
  std::map<std::string, Timestamp> contact_method_failures;
  StateStats state_stats;
  AnswerStats answer_stats;
  LatencyStatsAccounting latency_stats_accounting;
  LatencyStatsAccounting protected_drop_span_accounting;
  TransferStatsAccounting transfer_stats_accounting;
  AnswerStatsAccounting answer_stats_accounting;

  BucketEntryRoutingDomainData& domain(RoutingDomain d);
  const BucketEntryRoutingDomainData& domain(RoutingDomain d) const;
  const PeerInfoPtr& peer_info(RoutingDomain d) const { return domain(d).peer_info; }

  // Statistics updates, each on the aggregate, per-ordering and (sends and answers) per-transport
  // records.
  void question_sent(Timestamp ts, std::uint64_t bytes, bool expects_answer, TransportKey transport);
  void answer_rcvd(Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes, TransportKey transport);
  void question_lost(Timestamp ts, TransportKey transport);
  void failed_send(Timestamp ts, bool expects_answer, TransportKey transport);
  void message_rcvd(Timestamp ts, std::uint64_t bytes, TransportKey transport);
  // An answer came back over a route: its round trip and size in the route's statistics.
  void record_route_answer(const PublicKey& route, Timestamp send_ts, Timestamp recv_ts, std::uint64_t bytes);

  // Envelope versions: only "ENV0" is accepted.
  void add_envelope_support(EnvelopeVersion version);

  // node_ids unless some domain's peer info lists a dial info detail.
  std::optional<NodeIdGroup> node_ids_without_dial_info() const;
  std::optional<NodeIdGroup> node_ids_if_dial_info_in(RoutingDomain d, const std::vector<SocketAddress>& addrs) const;
};

inline constexpr EnvelopeVersion kEnvelopeVersionEnv0{"ENV0"};

struct NodeIdChange {
  std::set<NodeId> added;
  std::set<NodeId> removed;
  // (previous, current) per routing domain with a peer info, LocalNetwork first.
  std::vector<std::pair<PeerInfoPtr, PeerInfoPtr>> peer_info_pairs;
};

class BucketEntry {
 public:
  // `new_bucket_entry`.
  BucketEntry(BriselComponentRegistry registry, NodeId node_id, Timestamp now);
  // A restored entry (its in-memory state fresh).
  BucketEntry(BriselComponentRegistry registry, BucketEntryInner restored);
  ~BucketEntry();
  BucketEntry(const BucketEntry&) = delete;
  BucketEntry& operator=(const BucketEntry&) = delete;

  const BriselComponentRegistry& registry() const { return registry_; }

  // Locked access; the callable gets the state (const for reads).
  template <class F>
  auto with(F&& f) const {
    std::shared_lock lock(lock_);
    return f(static_cast<const BucketEntryLiveState&>(state_));
  }
  template <class F>
  auto with_mut(F&& f) {
    std::unique_lock lock(lock_);
    return f(state_);
  }

  std::uint32_t ref_count() const { return ref_count_.load(); }
  void ref_inc() { ref_count_.fetch_add(1); }
  // Returns the count before the decrement.
  std::uint32_t ref_dec() { return ref_count_.fetch_sub(1); }

  // `set_node_ids` (takes the write lock).
  Result<NodeIdChange, std::string> set_node_ids(const std::vector<NodeId>& ids);
  // `update_peer_info` on state already held for writing; true when a signed peer info changed.
  bool update_peer_info(BucketEntryLiveState& st, RoutingDomain d, PeerInfoPtr peer_info, Timestamp now);

  // Liveness (the accounting mutex is taken inside).
  BucketEntryStateReason state_reason(const BucketEntryLiveState& st, Timestamp now) const;
  // The same with the span source already looked up (bulk passes look it up once).
  BucketEntryStateReason state_reason_with(const BucketEntryLiveState& st, Timestamp now,
                                           const NetworkSpanSource* spans) const;
  BucketEntryState state(const BucketEntryLiveState& st, Timestamp now) const {
    return state_reason(st, now).state;
  }
  void revive(BucketEntryLiveState& st, Timestamp now);
  // Reads the state under the read lock and records it.
  BucketEntryStateReason current_state_reason(Timestamp now) const {
    return with([&](const BucketEntryLiveState& st) { return state_reason(st, now); });
  }
  EntryStateAccounting state_accounting() const;
  // Takes the last completed state summary out of the accounting (each is handed out once).
  std::optional<StateStats> take_last_state_stats();

  std::string debug_string(bool alternate) const;

 private:
  BriselComponentRegistry registry_;
  mutable std::shared_mutex lock_;
  BucketEntryLiveState state_;
  mutable std::mutex state_mutex_;
  mutable EntryStateAccounting state_accounting_;
  std::atomic<std::uint32_t> ref_count_{0};
};

using BucketEntryPtr = std::shared_ptr<BucketEntry>;

// The liveness without recording it.
BucketEntryStateReason state_reason_now(const BucketEntryLiveState& st, Timestamp now,
                                        const NetworkSpanSource* spans);

// Steady span and thresholds of the liveness rules.
inline constexpr TimestampDuration kSteadySpanUs = 60'000'000;
std::uint32_t failed_send_threshold(Ordering o);
std::uint32_t lost_question_threshold(Ordering o);

// The stored form of an entry: read_bucket_entry with its error text alone.
Result<BucketEntryInner, std::string> deserialize_bucket_entry(std::string_view text);

}  // namespace brisel
