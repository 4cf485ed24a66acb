#include "brisel-core/src/routing_table/route_spec_store/route_use.hpp"

namespace brisel {

void add_route_bytes_up(std::map<RouteId, PerRouteStats>& stats, const RouteId& route, std::uint64_t bytes) {
  // The map's owner bounds it (a route set keeps its most recent companion routes).
  add_up(stats[route].transfer_accounting, bytes);
}

}  // namespace brisel
