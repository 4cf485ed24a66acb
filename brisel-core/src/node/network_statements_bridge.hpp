#pragma once
// What the RPC processor's network statement handlers (Signal, ReturnReceipt, ValidateDialInfo)
// use of the node: its published peer info and its non-local peers from the routing table, the
// processor's own statement send, and the network manager. The composition root registers it
// after the three; it keeps no state and looks them up on every call.
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/rpc_processor/network_statements.hpp"

namespace brisel {

class NetworkStatementsBridge final : public BriselComponent, public NetworkStatementServices {
 public:
  explicit NetworkStatementsBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "NetworkStatementsBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  PeerInfoPtr published_peer_info(RoutingDomain domain) const override;
  std::vector<NetNodeRefPtr> find_non_local_peers(RoutingDomain domain, std::size_t count,
                                                  std::function<bool(const PeerInfoPtr&)> filter) const override;
  std::uint32_t max_find_node_count() const override;
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> send_validate_dial_info(
      NetNodeRefPtr peer, RPCOperationValidateDialInfo statement) override;
  NetworkManagerStatementAPI& network_manager() override;
  NetNodeRefPtr sender_node_ref(const RPCNodeRefPtr& sender) const override;
};

}  // namespace brisel
