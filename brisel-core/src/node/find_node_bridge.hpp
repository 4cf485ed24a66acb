#pragma once
// The routing table's node discovery asks its FindNode questions through this component: it finds
// the call in the registry by its interface, and this sends it with the node's real RPCProcessor,
// straight to the node (no safety route). It keeps no state and looks the processor up on every call.
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/find_node_call.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"

namespace brisel {

class RPCFindNodeBridge final : public BriselComponent, public FindNodeCallAPI {
 public:
  explicit RPCFindNodeBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "RPCFindNodeBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  boost::asio::awaitable<Result<NetworkResult<std::vector<PeerInfoPtr>>, RPCError>> rpc_call_find_node(
      const FilteredNodeRef& destination, const HashCoordinate& hash_coordinate,
      const std::vector<Capability>& capabilities) override;
};

}  // namespace brisel
