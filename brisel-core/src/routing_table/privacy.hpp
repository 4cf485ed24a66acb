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

// A local route set as a route test names it: its route id and its hops' node references.
struct RouteTestLocalRoute {
  RouteId route_id;
  std::vector<NodeRef> hop_node_refs;
};

// The best node id of each hop of A and of B (B skipped when it is A's route), and the first hop of
// the remote private route C while it is still held.
std::set<NodeId> route_test_node_refs(const RouteTestLocalRoute* a, const RouteTestLocalRoute* b,
                                      const std::weak_ptr<const PrivateRoute>* c);

}  // namespace brisel
