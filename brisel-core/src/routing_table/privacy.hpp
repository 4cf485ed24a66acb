#pragma once
// What connects a route to the routing table: the node reference of a route's node, and the node
// ids that a route test touches (so that the test's pings do not count against unrelated nodes).
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"

namespace brisel {

class RoutingTable;

// The node of a route hop in the table: an id is looked up, a peer info is registered (signatures
// required). Neither failure is an error: it gives none, logged at DEBUG.
std::optional<NodeRef> route_node_node_ref(const RouteNode& node, RoutingTable& table);

// A route as a route test or a lost question captured it: its id and the node ids of its hops.
struct RouteTestHops {
  RouteId route_id;
  std::vector<NodeId> hop_node_ids;
};

// An own route set's hops: the best node id of each hop reference, in hop order.
RouteTestHops own_route_test_hops(RouteId route_id, const std::vector<NodeRef>& hop_node_refs);
// A remote private route's hops as far as this node can see them: its first hop's id (a peer info
// first hop gives its most preferred id); none once the route was released.
RouteTestHops remote_route_test_hops(RouteId route_id, const std::weak_ptr<const PrivateRoute>& route);

// The node ids of A's hops, of B's unless B is A's route, and of C's (A and B own route sets, C a
// remote private route), each once. Each route comes as it was captured: a lost question names
// the routes it went over as they were when it was given up, whatever became of them since.
std::set<NodeId> route_test_node_refs(const RouteTestHops* a, const RouteTestHops* b, const RouteTestHops* c);

}  // namespace brisel
