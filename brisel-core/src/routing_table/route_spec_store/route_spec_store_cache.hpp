#pragma once
// The route store's live part: every allocated route set with its hop references, keys,
// statistics and use counts; the hop cache and the per-node hop counts that route allocation
// reads; the cache of other nodes' private routes; and the dead routes not yet reported.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_stats.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-tools/src/lru_cache.hpp"

namespace brisel {

struct RouteIdHash {
  std::size_t operator()(const RouteId& id) const;
};

// The live form of one allocated route set, shared by the cache and every operation using it.
struct AllocatedRouteSet {
  PublicKeyGroup keys;
  SecretKeyGroup secrets;
  std::vector<NodeRef> hop_node_refs;
  Bytes cache_key;
  // Outstanding uses of the whole set, and of each of its routes.
  std::atomic<std::uint64_t> lock_count{0};
  std::map<PublicKey, std::atomic<std::uint64_t>> key_lock_counts;
  SharedRouteStats stats;
  bool automatic = false;
  Stability stability = Stability::LowLatency;
  DirectionSet directions;
  OrderingSet orderings;
  std::atomic<bool> published{false};
  std::atomic<bool> dead{false};

  std::uint64_t hop_count() const { return hop_node_refs.size(); }
  bool in_use() const;
};
using AllocatedRouteSetPtr = std::shared_ptr<AllocatedRouteSet>;

// One cached set of another node's private routes (registration gives exactly one). Shared: leases
// and callers that looked it up keep it alive after the cache dropped it.
struct RemoteRouteSet {
  std::vector<std::shared_ptr<const PrivateRoute>> private_routes;
  // The published node info timestamp the remote route is known to have seen (0: none).
  std::atomic<Timestamp> last_seen_our_node_info_ts{0};
  std::atomic<Timestamp> last_touched_ts{0};
  std::atomic<std::uint64_t> lock_count{0};
  std::map<PublicKey, std::atomic<std::uint64_t>> key_lock_counts;
  SharedRouteStats stats;
};
using RemoteRouteSetPtr = std::shared_ptr<RemoteRouteSet>;

// A remote set untouched for this long counts as gone (it keeps its place until evicted).
inline constexpr TimestampDuration kRemoteRouteSetExpiryUs = 300'000'000;
bool remote_route_set_expired(const RemoteRouteSet& set, Timestamp now);

inline constexpr std::size_t kRemotePrivateRouteCacheSize = 1024;

struct RouteSpecStoreCache {
  // The hop references of each stored route set as the load resolved them.
  std::map<RouteId, std::vector<NodeRef>> hop_node_refs;
  std::unordered_map<RouteId, AllocatedRouteSetPtr, RouteIdHash> allocated_routes;
  std::map<PublicKey, RouteId> allocated_routes_by_key;
  // (node id, hop count) -> allocated sets of that length using the node (as the last hop).
  std::map<std::pair<NodeId, std::uint64_t>, std::uint64_t> used_nodes;
  std::map<std::pair<NodeId, std::uint64_t>, std::uint64_t> used_end_nodes;
  // Hop sequence key -> allocated sets using exactly that sequence.
  std::map<Bytes, std::uint64_t, BytesLess> hop_cache;
  // Other nodes' private routes, least recently used first, and the set id of each route key.
  LruCache<RouteId, RemoteRouteSetPtr, RouteIdHash> remote_route_sets{kRemotePrivateRouteCacheSize};
  std::map<PublicKey, RouteId> remote_route_ids_by_key;
  std::vector<RouteId> dead_routes;
  std::vector<RouteId> dead_remote_routes;
};

}  // namespace brisel
