#include "brisel-core/src/node/ping_status_bridge.hpp"

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel {

Destination rpc_destination_of(const PingDestination& destination) {
  if (const auto* node = std::get_if<PingNodeTarget>(&destination.value)) {
    return Destination::direct(table_rpc_node_ref(node->node), node->safety_selection);
  }
  const auto& route = std::get<PingRouteTarget>(destination.value);
  return Destination::private_route(route.private_route, route.safety_selection);
}

PingStatusResult ping_status_result(RPCResult<StatusCallResult> result) {
  if (!result) return std::move(result.error());
  return std::visit(
      [](auto& end) -> PingStatusResult {
        using T = std::decay_t<decltype(end)>;
        if constexpr (std::is_same_v<T, StatusAnswered>) {
          return PingAnswered{};
        } else if constexpr (std::is_same_v<T, StatusNoAnswer>) {
          PingNoAnswer out;
          const auto& sent = end.send_data_result;
          if (sent.network_result.is_value()) {
            const RPCSentFlow& flow = *sent.network_result;
            out.flow = UniqueFlow{flow.flow, flow.connection_id};
          }
          out.contact_dial_info = sent.contact_dial_info;
          return out;
        } else {
          return PingNotSent{end.network_result.to_string()};
        }
      },
      *result);
}

boost::asio::awaitable<PingStatusResult> RPCPingStatusBridge::rpc_call_status(const PingDestination& destination) {
  auto rpc = registry().lookup<RPCProcessor>();
  if (!rpc) co_return RPCError::internal("no RPC processor registered");
  co_return ping_status_result(co_await rpc->rpc_call_status(rpc_destination_of(destination)));
}

}  // namespace brisel
