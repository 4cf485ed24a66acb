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

RouteTestHops own_route_test_hops(RouteId route_id, const std::vector<NodeRef>& hop_node_refs) {
  RouteTestHops out{std::move(route_id), {}};
  out.hop_node_ids.reserve(hop_node_refs.size());
  for (const auto& hop : hop_node_refs) out.hop_node_ids.push_back(hop.best_node_id());
  return out;
}

RouteTestHops remote_route_test_hops(RouteId route_id, const std::weak_ptr<const PrivateRoute>& route) {
  RouteTestHops out{std::move(route_id), {}};
  auto held = route.lock();
  if (!held) return out;
  if (const auto* hop = std::get_if<RouteHop>(&held->hops)) {
    if (const auto* id = std::get_if<NodeId>(&hop->node)) {
      out.hop_node_ids.push_back(*id);
    } else if (const auto& peer = std::get<PeerInfoPtr>(hop->node); peer && !peer->node_ids.empty()) {
      out.hop_node_ids.push_back(peer->node_ids.items.front());
    }
  }
  return out;
}

std::set<NodeId> route_test_node_refs(const RouteTestHops* a, const RouteTestHops* b, const RouteTestHops* c) {
  std::set<NodeId> ids;
  if (a) ids.insert(a->hop_node_ids.begin(), a->hop_node_ids.end());
  if (b && !(a && a->route_id == b->route_id)) ids.insert(b->hop_node_ids.begin(), b->hop_node_ids.end());
  if (c) ids.insert(c->hop_node_ids.begin(), c->hop_node_ids.end());
  return ids;
}

}  // namespace brisel
