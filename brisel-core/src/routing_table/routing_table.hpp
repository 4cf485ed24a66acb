#pragma once
// The routing table component: the node's own keys and node ids, the buckets of known nodes with
// their entries, lookups and registrations, closest-node searches, node selection, health, the
// network estimator, the ping validation queue, persistence in the table store, and the attach
// sequence. Other components reach it through the registry.
#include <deque>
#include <functional>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/attach_startup_api.hpp"
#include "brisel-core/src/routing_table/bucket.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/own_network_renewal.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controller.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_test_store.hpp"
#include "brisel-core/src/routing_table/tasks/ping_validation.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/routing_table/types/network_estimate.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/lru_cache.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

class PublicInternetRoutingDomainController;
class LocalNetworkRoutingDomainController;

class RoutingTable;
struct LiveEntrySnapshot;

inline constexpr CryptoKind kValidCryptoKinds[] = {CRYPTO_KIND_BRS0};
inline constexpr std::size_t kMaxFindNodeCount = 20;

// ---- snapshots ----

// A read-only copy of one entry for one search; it holds a node reference while it lives.
struct EntrySnapshot {
  NodeIdGroup node_ids;
  BucketEntryRoutingDomainData local_network;
  BucketEntryRoutingDomainData public_internet;
  BucketEntryStateReason state_reason;
  std::optional<LatencyStats> latency;
  RPCStats rpc_stats;
  std::map<Ordering, RPCStats> per_sequence_ordering_stats;
  std::map<TransportKey, RPCStats> per_transport_stats;
  std::optional<LatencyStats> protected_drop_span;
  Timestamp taken_at = 0;
  NodeRef node_ref;

  BucketEntryState state() const { return state_reason.state; }
  const BucketEntryRoutingDomainData& domain(RoutingDomain d) const {
    return d == RoutingDomain::PublicInternet ? public_internet : local_network;
  }
  const PeerInfoPtr& peer_info(RoutingDomain d) const { return domain(d).peer_info; }
  std::optional<NodeId> node_id(const CryptoKind& kind) const { return typed_key_group_get(node_ids, kind); }
};
using EntrySnapshotSet = std::vector<EntrySnapshot>;
using EntrySnapshotSetPtr = std::shared_ptr<const EntrySnapshotSet>;

// A candidate of a search: an entry snapshot, or null for the own node.
using Candidate = const EntrySnapshot*;
using CandidateFilter = std::function<bool(Candidate, Timestamp)>;
// Negative, zero or positive like a three-way comparison.
using CandidateCompare = std::function<int(Candidate, Candidate)>;

// The generic selection: own node first through the filters, then each snapshot; stable sort;
// the first `node_count` transformed.
template <class T>
std::vector<T> select_nodes(const EntrySnapshotSet& set, std::size_t node_count, Timestamp cur_ts,
                            const std::vector<CandidateFilter>& filters, const CandidateCompare& compare,
                            const std::function<T(Candidate)>& transform);

// `check_closer_peers`: true when no peer is farther from `near` than `far` is.
Result<bool, std::string> check_closer_peers(const HashCoordinate& far, const HashCoordinate& near,
                                             const std::vector<PeerInfoPtr>& peers);

// Why a node needs a ping now: reachability (code 2, with the orderings to ping on), our node info
// not seen (code 1), no node status (code 0).
struct PingReason {
  std::uint8_t code = 0;
  OrderingSet orderings;
  friend bool operator==(const PingReason&, const PingReason&) = default;
};
// Group key (50 + 25 * reason code) -> the references to ping.
using NodesNeedingPing = std::map<std::uint64_t, std::vector<FilteredNodeRef>>;

struct PingContext {
  bool has_own_peer_info = false;
  Timestamp own_node_info_ts = 0;
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
};
OrderingSet reachability_ping_orderings(const EntrySnapshot& s, RoutingDomain d, const PingContext& ctx);
std::optional<PingReason> node_ping_reason(RoutingDomain d, const EntrySnapshot& s, const PingContext& ctx,
                                           std::string_view log_key = {});

// True when the filter holds the dial info's protocol type and the address type of its address.
bool dial_info_filter_matches(const DialInfoFilter& filter, const DialInfo& dial_info);

// The targets of a wide search: own id XOR offsets in the middle of `segments` equal slices.
std::vector<HashCoordinate> wide_search_targets(const NodeId& own, std::uint8_t segments);

using PingValidationProcessor = std::function<MustJoinHandle<void>(
    const BriselComponentRegistry& registry, StopToken stop, PingValidationQueue::Receiver receiver)>;

// The five periodic tasks and their tick (the routing table tasks implement it).
class RoutingTableTasks {
 public:
  virtual ~RoutingTableTasks() = default;
  // Ticks the flush, rolling-transfers, update-state-stats and rolling-answers tasks.
  virtual boost::asio::awaitable<ComponentResult> tick() = 0;
  // Ticks the kick task (the table calls it only while buckets wait for a kick).
  virtual boost::asio::awaitable<ComponentResult> tick_kick() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
};
using RoutingTableTasksFactory = std::function<std::unique_ptr<RoutingTableTasks>(const BriselComponentRegistry&)>;

struct RoutingTableOptions {
  RoutingDomainControllerFactory controller_factory;
  // The periodic tasks; the built-in task set when empty.
  RoutingTableTasksFactory tasks_factory;
  // The probe runner; the built-in ping validation processor when empty.
  PingValidationProcessor ping_validation_processor;
  // Wall clock of searches, liveness and health.
  std::function<Timestamp()> clock;
  // When the built-in tasks are due (the steady clock when empty).
  MonotonicClock task_clock;
  // The route store as route tests and the roll-ups see it (a test's double); the table's own route
  // spec store when empty.
  std::shared_ptr<RouteTestStore> route_test_store;
  // What route allocation reads of the PublicInternet domain; allocation answers TryAgain without it.
  std::shared_ptr<RouteAllocationDomain> route_allocation_domain;
};

// "Ready: in+out, <BRS0 summary> / LWM:<counts>"; the alternate form puts the whole entry summary
// and low water mark below "Summary:" and "Low Water Mark:" lines.
std::string routing_domain_readiness_display(const DomainReadiness& r, bool alternate = false);

struct RoutingTableHealth {
  std::uint64_t total = 0;
  std::map<BucketEntryState, std::uint64_t> entries_by_state;
  std::map<RoutingDomain, DomainReadiness> domains;
  // "All Domains:\n    total=..., live=... (...)" then one block per domain.
  std::string to_string() const;
};

// Removes a route set and unlinks its keys; nothing when the id is unknown.
std::optional<RouteSetSpecDetail> remove_detail(RouteSpecStoreContentData& content, const RouteId& id);

class RoutingTable final : public BriselComponent, public RoutingTableAttachmentAPI {
 public:
  RoutingTable(const BriselComponentRegistry& registry, RoutingTableOptions options);
  ~RoutingTable() override;

  std::string_view name() const override { return "RoutingTable"; }
  std::vector<LogFacility> log_facilities() const override;
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;

  Timestamp now() const;

  // ---- own identity ----
  NodeId node_id(const CryptoKind& kind) const;
  PublicKey public_key(const CryptoKind& kind) const;
  SecretKey secret_key(const CryptoKind& kind) const;
  PublicKeyGroup public_keys() const;
  NodeIdGroup node_ids() const;
  // One kind's own id or public key copied alone, nullopt when the node has none of that kind, and
  // whether it has an id of that kind: asked for every envelope, so the groups are not copied.
  std::optional<NodeId> own_node_id_of(const CryptoKind& kind) const;
  std::optional<PublicKey> own_public_key_of(const CryptoKind& kind) const;
  bool has_own_node_id_of(const CryptoKind& kind) const;
  bool matches_own_node_id(const std::vector<NodeId>& ids) const;
  bool is_own_node_id(const NodeId& id) const;

  // ---- buckets ----
  // "routing table is not initialized" while the table holds no own id of the id's kind.
  Result<BucketIndex, std::string> find_bucket_index(const NodeId& id) const;
  std::vector<std::uint64_t> bucket_entry_counts(const CryptoKind& kind) const;
  std::size_t live_entry_count() const;
  // Queues the buckets of the ids for the next kick; nothing while the table holds no own id (before
  // init, after terminate).
  void queue_bucket_kicks(const NodeIdGroup& ids);
  // What the saved table stores, gathered under the read lock: per crypto kind the bucket texts in
  // index order (entries referred to by position), and the entry texts in that position order.
  struct SerializedBucketMap {
    std::map<CryptoKind, std::vector<std::string>> bucket_map;
    std::vector<std::string> entries;
  };
  SerializedBucketMap serialize_bucket_map() const;
  std::set<BucketIndex> take_kick_queue();
  std::size_t kick_queue_len() const;
  // Per kind, the DHT-capable ids a kick run at `cur_ts` must spare: the 16 Reliable and 8
  // Unreliable closest to the own id, walking the buckets from the last.
  std::map<CryptoKind, std::set<BareNodeId>> kick_keep_sets(Timestamp cur_ts) const;
  // Kicks each bucket, sparing the exempt ids of its kind.
  void kick_buckets(const std::set<BucketIndex>& buckets, const std::map<CryptoKind, std::set<BareNodeId>>& exempt);

  // ---- lookup and registration ----
  Result<std::optional<NodeRef>, std::string> lookup_node_ref(const NodeId& id) const;
  using EntryUpdate = std::function<void(BucketEntry&, BucketEntryLiveState&)>;
  Result<NodeRef, std::string> create_node_ref(const std::vector<NodeId>& ids, EntryUpdate update = {});
  Result<FilteredNodeRef, std::string> register_node_with_peer_info(PeerInfoPtr peer_info, bool allow_invalid_signature);
  std::vector<NodeRef> register_nodes_with_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos);
  // A node known only by its ids (a message of a node without peer info).
  Result<NodeRef, std::string> register_node_with_id(const NodeId& id, Timestamp ts);
  void on_peer_info_changed(PeerInfoPtr previous, PeerInfoPtr current);

  // ---- routing domains ----
  // A domain without a controller is a broken invariant ("routing domain not found: <domain>").
  RoutingDomainControllerPtr routing_domain_controller(RoutingDomain d) const;
  // Every controller, in table order; with a set, those of the domains in it.
  std::vector<RoutingDomainControllerPtr> routing_domain_controllers() const;
  std::vector<RoutingDomainControllerPtr> routing_domain_controllers(RoutingDomainSet domains) const;
  // The concrete controllers; an entry of another type is a broken invariant ("routing domain not
  // a specific routing domain controller: <domain>").
  std::shared_ptr<PublicInternetRoutingDomainController> public_internet_controller() const;
  std::shared_ptr<LocalNetworkRoutingDomainController> local_network_controller() const;
  std::optional<RoutingDomain> routing_domain_for_address(const Address& address) const;
  std::optional<RoutingDomain> routing_domain_for_flow(const Address& remote, const std::optional<Address>& local) const;
  RoutingDomainSet valid_routing_domains_of_node_info(const NodeInfo& node_info) const;
  std::pair<ProtocolTypeSet, AddressTypeSet> own_outbound_capabilities(RoutingDomain d) const;

  // ---- dial-info entry filters ----
  // Peers with a dial info the filter matches in the domain; the own node passes when it had such a
  // dial info of its own when the filter was made.
  CandidateFilter make_inbound_dial_info_entry_filter(RoutingDomain routing_domain, DialInfoFilter dial_info_filter) const;
  // Peers whose outbound protocols and address types reach the dial info; the own node by its own
  // outbound capabilities in the domain when the filter was made.
  CandidateFilter make_outbound_dial_info_entry_filter(RoutingDomain routing_domain, const DialInfo& dial_info) const;

  // ---- purges ----
  std::size_t purge_entries_without_direct_dial_info();
  std::size_t purge_entries_overlapping_own_dial_info(RoutingDomain d, const NodeInfo& own_node_info);

  // ---- searches ----
  EntrySnapshotSetPtr take_entry_snapshot(Timestamp now, BucketEntryState minimum) const;
  std::vector<NodeRef> find_closest_nodes(std::size_t node_count, const HashCoordinate& target,
                                          std::vector<CandidateFilter> filters) const;
  std::vector<PeerInfoPtr> find_closest_peers(RoutingDomain d, const HashCoordinate& target,
                                              const std::vector<Capability>& capabilities) const;
  NetworkResult<std::vector<PeerInfoPtr>> find_closer_peers(RoutingDomain d, const HashCoordinate& key,
                                                            const std::vector<Capability>& capabilities) const;
  std::vector<std::optional<FilteredNodeRef>> find_closest_node_per_target(
      RoutingDomain d, const std::vector<HashCoordinate>& targets, const std::vector<Capability>& capabilities,
      const EntrySnapshotSet& set) const;
  std::vector<NodeRef> find_fastest_nodes(std::size_t node_count, std::vector<CandidateFilter> filters) const;
  std::vector<NodeRef> find_fast_non_local_nodes(RoutingDomain d, std::size_t node_count,
                                                 std::vector<CandidateFilter> filters) const;
  // `collect_sorted_peers` for the receive path: up to 6 * n nodes of state Initial or better.
  std::vector<NodeRef> select_filtered_nodes(std::size_t n, CandidateFilter filter) const;
  std::vector<NodeRef> nodes_with_state_at_least(Timestamp now, BucketEntryState minimum) const;
  // The entry walks under the table's own lock: a routing-domain commit clears the network-change
  // mark of every entry that is not punished (write lock); the snapshot holds references to the
  // entries at or above `minimum` at `now` (read lock).
  void clear_network_change_marks();
  // A node that lost its peers with nothing of its own changed, once back, counts it as a change of
  // its own network: every entry's mark is cleared (a peer info heard again revives the entry), and
  // the domain's peer info is built afresh with a newer timestamp, so that every peer it asks takes
  // it as news and revives the node. Once for each return (online again, or a peer its bootstrap
  // named answered after it fell back to needing one), at most once in a steady span: a return
  // within the span of the last renewal is renewed by the domain's tick once the span is over.
  enum class OwnNetworkReturn : std::uint8_t { Online, Bootstrap };
  void own_network_fell(RoutingDomain domain);
  void own_network_returned(RoutingDomain domain, OwnNetworkReturn how);
  void renew_owed_peer_info(RoutingDomain domain);
  std::shared_ptr<const LiveEntrySnapshot> live_entry_snapshot(Timestamp now, BucketEntryState minimum) const;
  std::uint64_t over_attached_node_count() const;
  void prune_node_refs(std::vector<NodeRef>& refs, const std::set<NodeId>& excluded, Timestamp cur_ts) const;
  // One node picked at random among the best of those `filter` accepts.
  std::optional<NodeRef> pick_fast_node(const EntrySnapshotSet& set, const CandidateFilter& filter, float percentile,
                                        const std::function<std::uint32_t()>& random = {}) const;
  NodesNeedingPing get_nodes_needing_ping(RoutingDomain d, Timestamp cur_ts) const;

  // ---- discovery ----
  using DiscoveryResult = Result<NetworkResult<std::vector<NodeRef>>, RPCError>;
  boost::asio::awaitable<DiscoveryResult> find_nodes_close_to_node_id(const FilteredNodeRef& node, const NodeId& node_id,
                                                                      const std::vector<Capability>& capabilities);
  boost::asio::awaitable<DiscoveryResult> find_nodes_close_to_node_ref(const CryptoKind& kind, const FilteredNodeRef& node,
                                                                       const std::vector<Capability>& capabilities);
  boost::asio::awaitable<DiscoveryResult> find_nodes_close_to_self(const CryptoKind& kind, const FilteredNodeRef& node,
                                                                   const std::vector<Capability>& capabilities,
                                                                   const std::set<NodeId>& excluded);
  // One query per distinct node closest to `segments` (default 16) targets around this node.
  boost::asio::awaitable<Result<std::vector<NodeRef>, std::string>> find_new_nodes_wide(
      RoutingDomain d, const CryptoKind& kind, const std::vector<Capability>& capabilities,
      const std::set<NodeId>& excluded, std::optional<std::uint8_t> segments = std::nullopt);

  // ---- persistence ----
  boost::asio::awaitable<void> flush();
  boost::asio::awaitable<ComponentResult> load_state();
  // The bytes that tie a saved table to the identity and network in use.
  Bytes cache_validity_key() const;
  NetworkEstimator network_estimator() const;

  // ---- statistics ----
  void roll_transfers(Timestamp last, Timestamp now);
  // Each entry's last completed state summary becomes its published one (each summary once).
  void update_state_stats();
  void roll_answers(Timestamp now);
  TransferStatsDownUp own_transfer_stats() const;
  void record_own_transfer(std::uint64_t down, std::uint64_t up);

  // ---- health ----
  void update_health_state(RoutingDomainSet reset_low_water_mark);
  std::shared_ptr<const RoutingTableHealth> health() const;

  // ---- ping validation queue ----
  void enqueue_ping_validations(std::string name, std::vector<PingValidation> validations);
  // One batch of plain pings (no completion), keyed by their destinations, in list order.
  void enqueue_destination_pings(std::string name, std::uint8_t kind, std::uint64_t priority,
                                 std::vector<PingDestination> destinations);
  // The configured store, else the table's own route store.
  std::shared_ptr<RouteTestStore> route_test_store();

  // ---- start and stop ----
  boost::asio::awaitable<ComponentResult> startup();
  // The routing table's periodic pass (on TickEvent while started): the tasks, the health, then
  // every controller's tick (all of them, the first error returned).
  boost::asio::awaitable<ComponentResult> tick();
  boost::asio::awaitable<void> shutdown();
  bool is_started() const;

  // RoutingTableAttachmentAPI
  std::array<std::uint64_t, kBucketEntryStateCount> entry_state_counts() const override;
  std::uint64_t estimated_network_size() const override;
  std::vector<TimestampDuration> reliable_entry_p75_latencies(Timestamp now) const override;
  std::uint64_t excess_kickable_count() const override { return over_attached_node_count(); }
  bool routing_domain_ready(RoutingDomain domain) const override;
  boost::asio::awaitable<Result<StartupDisposition, ComponentError>> attach() override;
  boost::asio::awaitable<void> stop_tasks() override { co_await shutdown(); }

  const RouteSpecStore& route_spec_store() const { return route_spec_store_; }
  RouteSpecStore& route_spec_store() { return route_spec_store_; }

 private:
  // find_bucket_index's answer, or nothing when the table holds no own id of the kind.
  std::optional<Result<BucketIndex, std::string>> bucket_index_if_own_id(const NodeId& id) const;
  struct Inner {
    std::map<CryptoKind, std::vector<Bucket>> buckets;
    std::unordered_map<const BucketEntry*, std::weak_ptr<BucketEntry>> all_entries;
  };

  void init_buckets();
  Bucket& bucket(const BucketIndex& index);
  void sweep_all_entries();
  std::vector<BucketEntryPtr> live_entries() const;
  Result<void, std::string> update_bucket_entry_node_ids(const BucketEntryPtr& entry, const std::vector<NodeId>& ids,
                                                         std::vector<std::pair<PeerInfoPtr, PeerInfoPtr>>& changed);
  std::size_t purge_where(const std::function<std::optional<NodeIdGroup>(const BucketEntryLiveState&)>& test,
                          std::string_view why);
  boost::asio::awaitable<APIResult<KeyPair>> load_or_generate_node_keypair(const CryptoKind& kind);
  boost::asio::awaitable<void> start_route_spec_store();
  bool peer_shares_ip_block(const EntrySnapshot& s, RoutingDomain d, const PeerInfoPtr& own) const;

  RoutingTableOptions options_;
  std::shared_ptr<StartupLock> startup_lock_;
  std::unique_ptr<RoutingTableTasks> tasks_;

  mutable std::shared_mutex inner_lock_;
  Inner inner_;

  mutable std::mutex controllers_mutex_;
  std::map<RoutingDomain, RoutingDomainControllerPtr> controllers_;
  // The controllers in domain order, one per routing domain, without a vector allocated.
  struct ControllerSnapshot {
    std::array<RoutingDomainControllerPtr, 2> controllers;
    std::size_t count = 0;
  };
  ControllerSnapshot controller_snapshot() const;

  mutable std::shared_mutex node_ids_lock_;
  NodeIdGroup node_ids_;
  mutable std::shared_mutex public_keys_lock_;
  PublicKeyGroup public_keys_;
  mutable std::shared_mutex secret_keys_lock_;
  SecretKeyGroup secret_keys_;

  mutable std::mutex kick_queue_mutex_;
  std::set<BucketIndex> kick_queue_;

  mutable std::mutex own_transfer_mutex_;
  TransferStatsAccounting own_transfer_accounting_;
  TransferStatsDownUp own_transfer_stats_;

  mutable std::mutex health_mutex_;
  std::shared_ptr<const RoutingTableHealth> health_;

  mutable std::mutex estimator_mutex_;
  NetworkEstimator estimator_;

  mutable std::mutex ping_mutex_;
  std::optional<PingValidationQueue::Sender> ping_sender_;
  std::optional<PingValidationQueue::Receiver> ping_receiver_;
  std::optional<MustJoinHandle<void>> ping_processor_;
  std::optional<StopSource> ping_stop_;

  mutable std::mutex tick_subscription_mutex_;
  std::optional<EventBusSubscription> tick_subscription_;

  // Flushes wait for one another (so an older snapshot never commits last) and only happen once a
  // load completed (so a failed start never writes an empty table over the saved one).
  std::shared_ptr<AsyncMutex<int>> flush_mutex_;
  std::atomic<bool> loaded_{false};

  RouteSpecStore route_spec_store_;

  // By routing domain (LocalNetwork, PublicInternet).
  std::array<OwnNetworkRenewal, 2> own_network_renewals_{OwnNetworkRenewal{kSteadySpanUs},
                                                         OwnNetworkRenewal{kSteadySpanUs}};
  OwnNetworkRenewal& own_network_renewal(RoutingDomain domain);
  void renew_own_peer_info(RoutingDomain domain);
};

// ---- select_nodes ----

template <class T>
std::vector<T> select_nodes(const EntrySnapshotSet& set, std::size_t node_count, Timestamp cur_ts,
                            const std::vector<CandidateFilter>& filters, const CandidateCompare& compare,
                            const std::function<T(Candidate)>& transform) {
  auto passes = [&](Candidate c) {
    for (const auto& f : filters)
      if (!f(c, cur_ts)) return false;
    return true;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(set.size() + 1);
  const bool own = passes(nullptr);
  for (const auto& s : set)
    if (passes(&s)) candidates.push_back(&s);
  if (own) candidates.push_back(nullptr);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](Candidate a, Candidate b) { return compare(a, b) < 0; });
  std::vector<T> out;
  const std::size_t n = std::min(node_count, candidates.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(transform(candidates[i]));
  return out;
}

}  // namespace brisel
