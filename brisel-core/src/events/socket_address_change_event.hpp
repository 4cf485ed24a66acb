#pragma once
// A node answered a status question with the address it saw this node's question come from. The
// network manager weighs these reports to learn this node's public address.
#include <optional>
#include <string_view>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {

struct SocketAddressChangeEvent {
  static constexpr std::string_view kEventTypeName = "brisel_core::network_manager::types::events::SocketAddressChangeEvent";
  // The node that reported (by its ids: the event bus carries no table references).
  NodeIdGroup reporting_node_ids;
  // What the same node reported before under the same key, when that differed.
  std::optional<SocketAddress> old_socket_address;
  // The flow the question went out on.
  Flow flow;
  SocketAddress socket_address;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
};

}  // namespace brisel
