#pragma once
// One allocated route set of the route store: its construction checks, its keys, a copy of its
// statistics, and the node references of its hops (rebuilt when the store is loaded).
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"

namespace brisel {

class RoutingTable;

// Refuses an empty route set, then empty directions, then empty orderings (MissingArgument, the
// first that fails); the statistics start at zero.
APIResult<RouteSetSpecDetail> new_route_set_spec_detail(std::map<PublicKey, RouteSpecDetail> route_set,
                                                        DirectionSet directions, Stability stability,
                                                        OrderingSet orderings, bool automatic);

PublicKeyGroup route_set_public_keys(const RouteSetSpecDetail& detail);
// One secret key per crypto kind; a replaced key of the same kind is wiped.
SecretKeyGroup route_set_secret_keys(const RouteSetSpecDetail& detail);
RouteSetSpecDetailStats route_set_stats(const RouteSetSpecDetail& detail);

// The one-line description of a set in logs: hop count, stability, directions, the automatic flag,
// latency and transfer summaries, the route keys and the first route's hop ids (never a secret).
std::string route_set_description(const RouteSetSpecDetail& detail);

// The references of the hops of the first route (in key order) whose hops are all in the table,
// in hop order; none when no route resolves.
std::optional<std::vector<NodeRef>> route_set_hop_node_refs(const RouteSetSpecDetail& detail, const RoutingTable& table);

}  // namespace brisel
