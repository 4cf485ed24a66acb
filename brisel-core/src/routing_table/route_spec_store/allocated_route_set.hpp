#pragma once
// Allocated route sets in their stored and live forms: the route id of a set, the secret key of a
// route, the content's add and the cache's add with the hop bookkeeping, the release of a set, the
// selection of an existing set for a new use and the report of dead routes to the application.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_cache.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"

namespace brisel {

// Posted when route sets are allocated or released.
struct RouteAllocationEvent {
  std::vector<RouteId> allocated;
  std::vector<RouteId> released;
};

// The hash of the set's key bytes in key-group order, typed BRS0.
APIResult<RouteId> generate_allocated_route_id(const RouteSetSpecDetail& detail, const CryptoSystem& brs0);

// A copy of the secret of the set's route with that public key.
APIResult<SecretKey> route_secret_key_for_public_key(const AllocatedRouteSet& set, const PublicKey& key);

// Stores the detail under the id (a detail already there is replaced, with an error line) and maps
// its keys to the id.
void add_detail(RouteSpecStoreContentData& content, const RouteId& id, RouteSetSpecDetail detail,
                std::string_view log_key = {});

// The id of each key rebuilt from the details: a key that two details claim stays with the first
// in id order, and the later detail's id is returned for removal.
std::vector<RouteId> rebuild_id_by_key(RouteSpecStoreContentData& content);

// The hop sequence key: each hop's node id bytes of the kind, in hop order.
Bytes make_cache_key(const CryptoKind& kind, const std::vector<NodeRef>& hops);

// Makes the live set of a stored detail and counts it into the cache. Refuses (cache unchanged)
// no keys, secrets of other kinds, no hops and a key already allocated.
APIResult<AllocatedRouteSetPtr> cache_add_allocated_route_set(RouteSpecStoreCache& cache, const RouteId& id,
                                                              const RouteSetSpecDetail& detail,
                                                              std::vector<NodeRef> hop_node_refs);

// Sum of the `used_nodes` counts of the ids at that hop count.
std::uint64_t used_node_count(const RouteSpecStoreCache& cache, const std::vector<NodeId>& ids, std::uint64_t hop_count);

// Removes the set from the content and counts it out of the cache; a non-automatic set is listed
// as dead. The caller holds both write locks (content first). Whether the id was stored.
bool release_allocated_route_locked(RouteSpecStoreContentData& content, RouteSpecStoreCache& cache, const RouteId& id,
                                    std::string_view log_key = {});

// A set chosen for a new use: its keys and id.
struct AllocatedRouteSelection {
  PublicKeyGroup keys;
  RouteId id;
};

struct RouteSelectionRequest {
  CryptoKind crypto_kind = CRYPTO_KIND_BRS0;
  Stability stability = Stability::LowLatency;
  Sequencing sequencing = Sequencing::PreferUnordered;
  std::uint64_t min_hop_count = 1;
  std::uint64_t max_hop_count = 1;
  DirectionSet directions;
  std::vector<NodeId> avoid_nodes;
};

// Whether the set can carry traffic of that sequencing now (not dead; an ordering with no result
// or a live one).
bool route_set_serves_sequencing(const AllocatedRouteSet& set, Sequencing sequencing);

// An existing set for a new use, or nothing; equally good fresh sets take turns through the counter.
// The caller holds the cache lock.
std::optional<AllocatedRouteSelection> select_allocated_route(const RouteSpecStoreCache& cache,
                                                             const RouteSelectionRequest& request,
                                                             std::atomic<std::uint64_t>& selection_counter,
                                                             Timestamp now);

// Takes the dead route lists out of the cache (under its write lock); the update to hand to the
// application, or nothing when both lists were empty.
std::optional<BriselRouteChange> take_route_change_update(std::shared_mutex& cache_lock, RouteSpecStoreCache& cache);

}  // namespace brisel
