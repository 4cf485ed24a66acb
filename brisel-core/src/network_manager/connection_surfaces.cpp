#include "brisel-core/src/network_manager/connection_surfaces.hpp"

#include "brisel-core/src/component_lookup.hpp"

namespace brisel {

std::shared_ptr<NetworkManagerConnectionAPI> connection_network_manager(const BriselComponentRegistry& registry) {
  return required_component_as<NetworkManagerConnectionAPI>(registry);
}

std::shared_ptr<RoutingTableConnectionAPI> connection_routing_table(const BriselComponentRegistry& registry) {
  return required_component_as<RoutingTableConnectionAPI>(registry);
}

}  // namespace brisel
