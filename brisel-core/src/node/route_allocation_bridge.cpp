/*
 * Answers route allocation's questions about the PublicInternet domain, and gives the routing
 * domains their hooks into the route store. The weak registry is locked anew for each call, so
 * nothing found in one call is kept for the next. When the node, its table or the controller is
 * gone, queries return null, empty, false or default answers, and the hooks report not ready or do
 * nothing.
 */
#include "brisel-core/src/node/route_allocation_bridge.hpp"

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

RouteAllocationBridge::RouteAllocationBridge(WeakBriselComponentRegistry registry)
    : controller_([registry = std::move(registry)]() -> RoutingDomainControllerPtr {
        auto node = registry.lock();
        auto table = node ? node->lookup<RoutingTable>() : nullptr;
        if (!table) return nullptr;
        for (auto& c : table->routing_domain_controllers()) {
          if (c->routing_domain() == RoutingDomain::PublicInternet) return c;
        }
        return nullptr;
      }) {}

PeerInfoPtr RouteAllocationBridge::published_peer_info() const {
  auto c = controller();
  return c ? c->published_peer_info() : nullptr;
}

std::vector<NodeIdGroup> RouteAllocationBridge::relay_node_ids() const {
  std::vector<NodeIdGroup> out;
  auto c = controller();
  if (!c) return out;
  for (const auto& relay : c->relay_node_refs()) out.push_back(relay.node_ids());
  return out;
}

HopConstraints RouteAllocationBridge::hop_constraints() const {
  HopConstraints constraints;
  // Set before the controller is looked up, because it comes from the built-in configuration:
  // without a controller the caller still gets this prefix size, with the other fields at their
  // defaults.
  constraints.ipv6_prefix_size = builtin_internal_config().network.max_connections_per_ip6_prefix_size;
  auto c = controller();
  if (!c) return constraints;
  constraints.own_peer_info = c->get_peer_info();
  constraints.protocol_types = c->outbound_protocols();
  constraints.address_types = c->address_types();
  return constraints;
}

bool RouteAllocationBridge::has_contact_method(const PeerInfoPtr& from, const PeerInfoPtr& to,
                                               Sequencing sequencing) const {
  if (!from || !to) return false;
  auto c = controller();
  if (!c) return false;
  ContactMethodRequest request;
  request.peer_a = from;
  request.peer_b = to;
  request.sequencing = sequencing;
  // Our own node info counts as published when `from` is the very info the domain published.
  const PeerInfoPtr published = c->published_peer_info();
  // Compares pointers, not contents: an equal copy of the published info gives false, and so does
  // a domain that has published nothing.
  request.own_node_info_published = published && published.get() == from.get();
  return c->best_contact_method(request).has_value();
}

namespace {

std::shared_ptr<RoutingTable> routing_table_of(const WeakBriselComponentRegistry& registry) {
  auto node = registry.lock();
  return node ? node->lookup<RoutingTable>() : nullptr;
}

}  // namespace

// Fills just the hooks that are still empty, so one the caller has set beforehand stays. Each
// lambda copies the weak registry and therefore does not depend on the lifetime of the reference
// passed in.
void wire_route_store_into_domains(RoutingDomainsOptions& options, const WeakBriselComponentRegistry& registry) {
  if (!options.safety_routes_ready) {
    options.safety_routes_ready = [registry] {
      auto table = routing_table_of(registry);
      return table && table->route_spec_store().safety_routes_ready();
    };
  }
  if (!options.invalidate_route_cache) {
    options.invalidate_route_cache = [registry] {
      if (auto table = routing_table_of(registry)) table->route_spec_store().invalidate_route_cache();
    };
  }
  if (!options.clear_updated_since_last_network_change) {
    options.clear_updated_since_last_network_change = [registry] {
      if (auto table = routing_table_of(registry)) table->clear_network_change_marks();
    };
  }
}

}  // namespace brisel
