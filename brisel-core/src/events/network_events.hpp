#pragma once
// Events about this node's place on the network, posted on the node's event bus.
//
// PeerInfoChangeEvent: a routing domain published new peer info for this node, or withdrew it
// (none). SocketAddressChangeEvent (its own header): a node that answered our status question
// reported the socket address it saw our question come from. NetworkManagerStatsChangeEvent:
// the network manager rolled its transfer statistics (once a second while the network runs).
#include <memory>
#include <optional>
#include <string_view>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/events/socket_address_change_event.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/routing_table/types/peer_stats.hpp"

namespace brisel {

struct PeerInfoChangeEvent {
  static constexpr std::string_view kEventTypeName = "brisel_core::routing_table::types::events::PeerInfoChangeEvent";
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  // The newly published peer info; none when the domain withdrew it.
  std::shared_ptr<const PeerInfo> peer_info;
  // The one published before; none at a first publication.
  std::shared_ptr<const PeerInfo> old_peer_info;
};

struct NetworkManagerStatsChangeEvent {
  static constexpr std::string_view kEventTypeName = "brisel_core::network_manager::stats::NetworkManagerStatsChangeEvent";
  // The node's own transfer over the last intervals, in bytes per second (totals in bytes).
  TransferStatsDownUp self_transfer;
  // The rates of the interval just rolled.
  std::uint64_t bps_down = 0;
  std::uint64_t bps_up = 0;
};

}  // namespace brisel
