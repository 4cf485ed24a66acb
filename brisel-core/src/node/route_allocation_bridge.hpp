#pragma once
// What route allocation reads of the PublicInternet routing domain, taken from the domain's
// controller at each call: the published peer info, the relays' node ids, the constraint record
// of the hop candidate test and whether the controller knows a way from one peer to another.
#include <functional>
#include <memory>
#include <vector>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controller.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"

namespace brisel {

class RouteAllocationBridge final : public RouteAllocationDomain {
 public:
  // Finds the PublicInternet controller; null while there is none (the node is stopping).
  using ControllerSource = std::function<RoutingDomainControllerPtr()>;

  explicit RouteAllocationBridge(ControllerSource controller) : controller_(std::move(controller)) {}
  // The controller of the node's routing table. Held weakly: the route store that holds this
  // bridge lives inside the routing table.
  explicit RouteAllocationBridge(WeakBriselComponentRegistry registry);

  PeerInfoPtr published_peer_info() const override;
  std::vector<NodeIdGroup> relay_node_ids() const override;
  HopConstraints hop_constraints() const override;
  bool has_contact_method(const PeerInfoPtr& from, const PeerInfoPtr& to, Sequencing sequencing) const override;

 private:
  RoutingDomainControllerPtr controller() const { return controller_ ? controller_() : nullptr; }

  ControllerSource controller_;
};

// Points the domains' route-store hooks at the node's route store and routing table: whether
// safety routes are ready, the drop of routes built on the old own node info, and the reset of the
// entries' network-change marks (which takes the table's write lock itself).
void wire_route_store_into_domains(RoutingDomainsOptions& options, const WeakBriselComponentRegistry& registry);

}  // namespace brisel
