#pragma once
// The route store: the node's allocated route sets (stored content and live cache), the
// allocation lock, the hop counts, and the operations private-route management and the route
// statistics run on them. Locks in order: allocation (async), content, cache; a set's statistics
// lock and a node entry's lock after them, one at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_management_store.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_cache.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_test_store.hpp"
#include "brisel-tools/src/async_keyed_cache.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"

namespace brisel {

class RouteAllocationDomain;

inline constexpr std::uint64_t kDefaultMaxRouteHopCount = 4;

// The inputs of one safety route compilation: equal inputs share one compiled route.
struct CompiledRouteKey {
  std::optional<PublicKey> reply_private_route;
  PublicKey private_route_key;
  SafetySelection safety_selection;
  friend bool operator==(const CompiledRouteKey&, const CompiledRouteKey&) = default;
};
struct CompiledRouteKeyHash {
  std::size_t operator()(const CompiledRouteKey& k) const;
};

// A safety route built in front of a private route: the secret the sender agrees the payload
// key with, the route for the wire, and the node the statement goes to first. Never changed.
struct CompiledSafetyRoute {
  SecretKey secret;
  std::shared_ptr<const SafetyRoute> safety_route;
  FilteredNodeRef first_hop;
  bool private_route_is_own = false;
  // Inner layers name their nodes by id (a safe route whose set has been tested; always for unsafe).
  bool optimized = false;
};
using CompiledSafetyRoutePtr = std::shared_ptr<const CompiledSafetyRoute>;

inline constexpr std::size_t kCompiledRouteCacheSize = 1024;

// What the end of a private route proved: the route's secret and how a reply goes back.
struct VerifiedPrivateRoute {
  SecretKey secret;
  SafetySpec safety_spec;
};

// A use of one key of a route set (allocated or remote): the set's count and the key's count stay
// raised while it lives; the last use of a set marked dead releases it.
class RouteSetLease {
 public:
  virtual ~RouteSetLease() = default;
  virtual const RouteId& id() const = 0;
  virtual const PublicKey& key() const = 0;
};
using RouteSetLeasePtr = std::shared_ptr<RouteSetLease>;

class RouteSpecStore final : public RouteManagementStore, public RouteTestStore {
 public:
  RouteSpecStore() = default;
  RouteSpecStore(const RouteSpecStore&) = delete;
  RouteSpecStore& operator=(const RouteSpecStore&) = delete;

  // Binds the store to its node: the registry (events, the update callback, the routing table,
  // cryptography), what allocation reads of the PublicInternet domain, and the hop counts (the long
  // one is the smaller of twice the default and the maximum).
  void configure(BriselComponentRegistry registry, std::shared_ptr<RouteAllocationDomain> domain,
                 std::uint64_t max_route_hop_count, std::uint64_t default_route_hop_count);
  std::uint64_t max_route_hop_count() const { return max_route_hop_count_; }

  // RouteManagementStore
  std::uint64_t default_route_hop_count() const override { return default_route_hop_count_; }
  std::uint64_t long_route_hop_count() const override { return long_route_hop_count_; }
  std::vector<ManagedRouteView> allocated_route_views() const override;
  std::vector<ManagedRemoteRouteView> remote_route_views() const override;
  boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> allocate_route_set(RouteAllocationRequest request) override;
  bool remove_remote_route_from_cache(const RouteId& id) override;
  void send_route_change_update() override;
  void invalidate_route_cache() override;
  bool safety_routes_ready() const override;

  // An own route set for a safety spec: the preferred route when it fits, an existing set, or a new
  // one. `joins_private_route` false doubles a short hop count (the far end adds no hops).
  boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> select_or_allocate_route(
      SafetySpec spec, CryptoKind kind, std::vector<NodeId> excluded_nodes, bool joins_private_route,
      DirectionSet directions);

  // The private route of an own route key, one sealed layer per hop (`optimized` empty: by the
  // set's statistics).
  boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_route_for_key(
      PublicKey key, std::optional<bool> optimized = std::nullopt);

  // A safety route in front of `private_route`, from the compiled-route cache when still usable.
  boost::asio::awaitable<APIResult<CompiledSafetyRoutePtr>> compile_safety_route(
      SafetySelection safety_selection, std::shared_ptr<const PrivateRoute> private_route,
      std::optional<PublicKey> reply_private_route);
  std::size_t compiled_route_count() const { return compiled_routes_.size(); }

  // The remote private route cache.
  APIResult<RouteId> register_remote_private_route(std::shared_ptr<const PrivateRoute> private_route);
  bool is_route_id_remote(const RouteId& id) const;
  std::shared_ptr<const PrivateRoute> best_remote_private_route(const RouteId& id);
  // The own set holding `key`, else the cached remote set holding it (expired or not).
  std::optional<RouteId> route_store_lookup(const PublicKey& key) const;
  // Whether the route of `key` has seen our current node info (own routes always have).
  bool route_has_seen_our_node_info(const PublicKey& key, const PeerInfo& published) const;
  RouteSetLeasePtr lease_allocated_route_set(const PublicKey& key);
  RouteSetLeasePtr lease_remote_route_set(const PublicKey& key);
  // Runs `update` on the statistics of the route set (allocated or cached remote) with that id;
  // false when the store holds neither.
  bool with_route_set_stats(const RouteId& id, const std::function<void(RouteStats&)>& update);
  // The hop node ids of an own set, the first-hop node of a remote set's route of that key (without
  // a key, of its first route); none once the set is gone.
  std::vector<NodeId> route_set_node_ids(const RouteId& id, const std::optional<PublicKey>& key = std::nullopt) const;

  // The checks of a routed operation arriving over an own private route: its hop signatures over
  // `data`, and the sender being the route's last hop. Nothing when any check fails.
  boost::asio::awaitable<std::optional<VerifiedPrivateRoute>> verify_private_route_hops(
      PublicKey private_route_key, std::vector<Signature> signatures, Bytes data, NodeId sender,
      Sequencing sequencing);

  // RouteTestStore
  std::optional<RouteSetProbeInfo> lookup_route_set_probe_info(const RouteId& id) const override;
  std::shared_ptr<const PrivateRoute> remote_route_cache_lookup(const RouteId& id, Timestamp cur_ts) override;
  boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_private_route(
      PublicKey key, std::optional<bool> full) override;
  void release_route(const RouteId& id) override;
  void record_test_sent(const PublicKey& key, OrderingSet orderings, Timestamp cur_ts) override;
  void record_test_success(const PublicKey& key, Ordering ordering, Timestamp cur_ts) override;
  void record_test_failure(const PublicKey& key, Ordering ordering) override;
  void record_question_lost(const LostQuestionRoute& route, bool remote, Ordering ordering) override;
  void roll_transfers(Timestamp last_ts, Timestamp cur_ts) override;
  void roll_answers(Timestamp cur_ts) override;

  // Allocation with the allocation lock already held by the caller.
  boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> allocate_route_set_locked(RouteAllocationRequest request);
  AsyncMutex<int>& allocation_lock() { return allocation_lock_; }

  // Releases an allocated set: content, then cache; posts the release. Whether it was stored.
  bool release_allocated_route(const RouteId& id);
  std::optional<RouteId> route_id_by_key(const PublicKey& key) const;
  AllocatedRouteSetPtr allocated_route_set(const RouteId& id) const;
  // Runs `update` on the statistics of the allocated set holding `key` (nothing for one of the
  // node's own keys or an unknown key).
  void with_allocated_route_stats(const PublicKey& key, const std::function<void(RouteStats&)>& update);
  // Marks the set holding `key` dead when the dead rule says so, and releases it when unused.
  void mark_dead_route_for_release(const PublicKey& key) override;

  // The counts `safety_routes_ready` reads: tested automatic sets of the default and long lengths.
  std::pair<std::uint64_t, std::uint64_t> count_ready_routes() const;

  std::atomic<std::uint64_t> selection_counter{0};

  mutable std::shared_mutex content_lock;
  RouteSpecStoreContentData content;
  mutable std::shared_mutex cache_lock;
  RouteSpecStoreCache cache;
  // Empties the content, then puts a new empty cache in place (built outside both locks).
  void reset();
  // Puts loaded content in place with a cache built from it: the id of every key is rebuilt from
  // the details (a key two sets claim stays with the first), each set's hops are resolved (a set
  // that resolves nowhere is dropped silently), and a set the cache refuses is logged and dropped.
  void load_content(RouteSpecStoreContentData loaded,
                    const std::function<std::optional<std::vector<NodeRef>>(const RouteSetSpecDetail&)>& resolve);

 private:
  std::string log_key() const;
  Timestamp current_time() const;
  void post_allocation_event(std::vector<RouteId> allocated, std::vector<RouteId> released) const;

  std::optional<BriselComponentRegistry> registry_;
  std::shared_ptr<RouteAllocationDomain> domain_;
  std::uint64_t max_route_hop_count_ = kDefaultMaxRouteHopCount;
  std::uint64_t default_route_hop_count_ = 1;
  std::uint64_t long_route_hop_count_ = 2;
  AsyncMutex<int> allocation_lock_;
  AsyncKeyedCache<CompiledRouteKey, const CompiledSafetyRoute, CompiledRouteKeyHash> compiled_routes_{
      kCompiledRouteCacheSize};
};

}  // namespace brisel
