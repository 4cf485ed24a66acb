#pragma once
// The route spec store: the node's allocated route sets (stored content and live cache), the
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
#include "brisel-tools/src/async_locks/async_mutex.hpp"

namespace brisel {

class RouteAllocationDomain;

inline constexpr std::uint64_t kDefaultMaxRouteHopCount = 4;

class RouteSpecStore final : public RouteManagementStore {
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
  void mark_dead_route_for_release(const PublicKey& key);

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
};

}  // namespace brisel
