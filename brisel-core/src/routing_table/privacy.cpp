#include "brisel-core/src/routing_table/privacy.hpp"

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {
namespace {
constexpr std::string_view kPrivacyTarget = "rtab";
}  // namespace

std::optional<NodeRef> route_node_node_ref(const RouteNode& node, RoutingTable& table) {
  if (const auto* id = std::get_if<NodeId>(&node)) {
    auto found = table.lookup_node_ref(*id);
    if (!found) {
      BRISEL_DEBUG_K(kPrivacyTarget, table.log_key(), "failed to look up route node: {}", found.error());
      return std::nullopt;
    }
    return std::move(*found);
  }
  auto registered = table.register_node_with_peer_info(std::get<PeerInfoPtr>(node), false);
  if (!registered) {
    BRISEL_DEBUG_K(kPrivacyTarget, table.log_key(), "failed to register route node: {}", registered.error());
    return std::nullopt;
  }
  return std::move(registered->node_ref);
}

std::set<NodeId> route_test_node_refs(const RouteTestLocalRoute* a, const RouteTestLocalRoute* b,
                                      const std::weak_ptr<const PrivateRoute>* c) {
  std::set<NodeId> ids;
  if (a) {
    for (const auto& hop : a->hop_node_refs) ids.insert(hop.best_node_id());
  }
  if (b && !(a && a->route_id == b->route_id)) {
    for (const auto& hop : b->hop_node_refs) ids.insert(hop.best_node_id());
  }
  if (c) {
    if (auto route = c->lock()) {
      if (const auto* hop = std::get_if<RouteHop>(&route->hops)) {
        if (const auto* id = std::get_if<NodeId>(&hop->node)) {
          ids.insert(*id);
        } else if (const auto& peer = std::get<PeerInfoPtr>(hop->node); peer && !peer->node_ids.empty()) {
          ids.insert(peer->node_ids.items.front());
        }
      }
    }
  }
  return ids;
}

}  // namespace brisel
