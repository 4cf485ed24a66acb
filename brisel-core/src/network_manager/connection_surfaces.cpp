#include "brisel-core/src/network_manager/connection_surfaces.hpp"

#include "brisel-core/src/component_lookup.hpp"

namespace brisel {

std::shared_ptr<NetworkManagerConnectionAPI> connection_network_manager(const BriselComponentRegistry& registry) {
  return required_component_as<NetworkManagerConnectionAPI>(registry);
}

std::shared_ptr<RoutingTableConnectionAPI> connection_routing_table(const BriselComponentRegistry& registry) {
  return required_component_as<RoutingTableConnectionAPI>(registry);
}

bool is_own_relay_address(const RoutingTableConnectionAPI& routing_table, const Address& address) {
  const Address wanted = canonical_address(address);
  for (const RoutingDomain domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}) {
    for (const RelayAddresses& relay : routing_table.relays(domain)) {
      for (const SocketAddress& at : relay.addresses)
        if (canonical_address(at.address) == wanted) return true;
    }
  }
  return false;
}

}  // namespace brisel
