#include "brisel-core/src/routing_table/route_spec_store/route_use.hpp"

namespace brisel {

void add_route_bytes_up(std::map<RouteId, PerRouteStats>& stats, const RouteId& route, std::uint64_t bytes) {
  add_up(per_route_stats_slot(stats, route).transfer_accounting, bytes);
}

}  // namespace brisel
