#include "brisel-core/src/node/find_node_bridge.hpp"

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel {

boost::asio::awaitable<Result<NetworkResult<std::vector<PeerInfoPtr>>, RPCError>> RPCFindNodeBridge::rpc_call_find_node(
    const FilteredNodeRef& destination, const HashCoordinate& hash_coordinate,
    const std::vector<Capability>& capabilities) {
  using Out = NetworkResult<std::vector<PeerInfoPtr>>;
  auto rpc = registry().lookup<RPCProcessor>();
  if (!rpc) co_return Err(rpc_not_started_up());
  auto guard = rpc->enter();
  if (!guard) co_return Err(std::move(guard.error()));
  // Named values: a temporary inside the awaited call is destroyed twice by the compiler in use.
  Destination target = Destination::direct(table_rpc_node_ref(destination), destination.sequencing);
  HashCoordinate key = hash_coordinate;
  std::vector<Capability> caps = capabilities;
  auto answer = co_await rpc->rpc_call_find_node(std::move(target), std::move(key), std::move(caps));
  if (!answer) co_return Err(std::move(answer.error()));
  if (!answer->is_value()) co_return answer->template cast<std::vector<PeerInfoPtr>>();
  co_return Out::value(std::move(answer->get().peers));
}

}  // namespace brisel
