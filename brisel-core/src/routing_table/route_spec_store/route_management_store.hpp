#pragma once
// What private-route management asks of the route store: its hop counts, a view of its
// allocated and remote routes, allocation, release, the dead-route report, the reset of the route
// cache when the node's own info changes, and whether enough safety routes are ready. The store
// implements it; the routing domains reach it by this interface.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_stats.hpp"

namespace brisel {

// The arguments of one route set allocation.
struct RouteAllocationRequest {
  std::vector<CryptoKind> crypto_kinds;
  std::vector<NodeId> excluded_nodes;
  std::uint64_t hop_count = 0;
  Stability stability = Stability::LowLatency;
  bool automatic = false;
  Sequencing sequencing = Sequencing::PreferUnordered;
  DirectionSet directions;
};

// An allocation's result: the set's public keys in set order and its id.
struct AllocatedRouteSetKeys {
  std::vector<PublicKey> public_keys;
  RouteId id;
};

// One allocated route set as management reads it, copied under the store's cache lock and the
// set's statistics lock.
struct ManagedRouteView {
  RouteId id;
  std::uint64_t hop_count = 0;
  bool automatic = false;
  bool published = false;
  bool dead = false;
  // Some hold on the set (its count or a per-key count) is not zero.
  bool in_use = false;
  OrderingSet orderings;
  // `latency.average` of the set (0: no measurement yet).
  TimestampDuration latency_average = 0;
  std::map<Ordering, OrderingStats> answer_by_ordering;
};

// One cached remote private route, in the cache's order.
struct ManagedRemoteRouteView {
  RouteId id;
  std::map<Ordering, OrderingStats> answer_by_ordering;
};

class RouteManagementStore {
 public:
  virtual ~RouteManagementStore() = default;

  // The configured route length and the long one (twice it, at most the maximum).
  virtual std::uint64_t default_route_hop_count() const = 0;
  virtual std::uint64_t long_route_hop_count() const = 0;

  // Every allocated route set, in route id order.
  virtual std::vector<ManagedRouteView> allocated_route_views() const = 0;
  // Every cached remote private route (a look here is no use of the route).
  virtual std::vector<ManagedRemoteRouteView> remote_route_views() const = 0;

  // Allocates one route set, holding the store's allocation lock for the call.
  virtual boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> allocate_route_set(RouteAllocationRequest request) = 0;
  // A remote route used within 300 s leaves the cache; otherwise the allocated set of that id is
  // released. Whether something was released.
  virtual bool remove_remote_route_from_cache(const RouteId& id) = 0;
  // Hands the dead routes collected since the last report to the application, as one RouteChange
  // update; nothing when there are none.
  virtual void send_route_change_update() = 0;
  // The node's own node info changed: published marks are dropped and the statistics of those sets
  // and of the remote routes reset. Safe to call under a routing domain's own lock (takes only the
  // store's locks).
  virtual void invalidate_route_cache() = 0;
  // At least two tested automatic route sets of each of the two hop counts.
  virtual bool safety_routes_ready() const = 0;
};

}  // namespace brisel
