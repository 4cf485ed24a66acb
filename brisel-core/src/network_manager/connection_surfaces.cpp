/*
 * Finds the network manager and the routing table in the registry by interface, and matches a
 * remote peer against the relay addresses that the routing table lists for both routing domains.
 */
#include "brisel-core/src/network_manager/connection_surfaces.hpp"

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/network_manager_statement_api.hpp"

namespace brisel {

std::shared_ptr<NetworkManagerConnectionAPI> connection_network_manager(const BriselComponentRegistry& registry) {
  return required_component_as<NetworkManagerConnectionAPI>(registry);
}

std::shared_ptr<RoutingTableConnectionAPI> connection_routing_table(const BriselComponentRegistry& registry) {
  return required_component_as<RoutingTableConnectionAPI>(registry);
}

bool is_own_relay_flow(const RoutingTableConnectionAPI& routing_table, const PeerAddress& remote) {
  // Both sides of the comparison go through canonical_address, so two forms of one address that
  // share a canonical form still match.
  const Address wanted = canonical_address(remote.socket_address.address);
  for (const RoutingDomain domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}) {
    for (const RelayAddresses& relay : routing_table.relays(domain)) {
      for (const PeerAddress& at : relay.addresses) {
        if (at.protocol_type == remote.protocol_type && at.socket_address.port == remote.socket_address.port &&
            canonical_address(at.socket_address.address) == wanted)
          return true;
      }
    }
  }
  return false;
}

// Without a routing table in the registry the answer is false, where connection_routing_table
// treats the same case as a broken invariant.
bool is_own_relay_flow(const BriselComponentRegistry& registry, const PeerAddress& remote) {
  auto routing_table = lookup_component_as<RoutingTableConnectionAPI>(registry);
  return routing_table && is_own_relay_flow(*routing_table, remote);
}

}  // namespace brisel
