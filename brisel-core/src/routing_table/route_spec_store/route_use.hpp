#pragma once
// The network manager's share of route bookkeeping: bytes sent over a route counted into its
// statistics. (A route's use is held by the route store's leases.)
#include <cstdint>
#include <map>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"

namespace brisel {

// Adds sent bytes to the route's current transfer, creating its statistics when missing. The
// caller holds the write lock of the store that owns the map.
void add_route_bytes_up(std::map<RouteId, PerRouteStats>& stats, const RouteId& route, std::uint64_t bytes);

}  // namespace brisel
