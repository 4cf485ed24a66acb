/*
 * Declares one object that stands behind three interfaces, so that neither side has to include the
 * other's class. Its asynchronous calls report failure as a string in the outer Result, and those
 * that send a message put the network's own verdict inside it. Node references passed to the
 * sending calls must be ones the routing table's bridge can unwrap.
 */
#pragma once
// The RPC processor as the network manager and the attach sequence see it, and the network manager
// as the RPC processor sees it. Both components reach each other only through narrow interfaces;
// this component implements those over the node's real RPCProcessor and NetworkManager. The
// composition root registers it after both; it keeps no state and looks them up on every call.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/routing_table/attach_startup_api.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"

namespace brisel {

// Forward declarations are enough because the class names these types only inside shared_ptr
// return types. Including their headers here would tie every user of the bridge to both.
class NetworkManager;
class RPCProcessor;

class RPCNetworkBridge final : public BriselComponent,
                               public RPCProcessorNetworkAPI,
                               public RPCProcessorStartupAPI,
                               public RPCNetworkAccess {
 public:
  explicit RPCNetworkBridge(const BriselComponentRegistry& registry) : BriselComponent(registry) {}

  std::string_view name() const override { return "RPCNetworkBridge"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  // There is nothing to set up or tear down: the four lifecycle steps finish at once, the first
  // two with a default result.
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  // RPCProcessorStartupAPI: the RPC processor's start.
  ComponentResult startup() override;

  // RPCProcessorNetworkAPI.
  boost::asio::awaitable<Result<NetNodeRefPtr, std::string>> resolve_node(NodeId id, SafetySelection safety) override;
  // The coroutines of both interfaces take their arguments by value, which copies or moves them
  // into the coroutine frame. A reference could dangle once the call suspends.
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_return_receipt(
      NetFilteredNodeRef node, Sequencing sequencing, DialInfo to, Bytes receipt) override;
  // The node is whom the signal is for; relay_di is the dial info it is sent to.
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_signal(NetNodeRefPtr node,
                                                                                  DialInfo relay_di,
                                                                                  NetworkSignal signal) override;
  // False means that the ping was made but not answered; an error means that it could not be made.
  boost::asio::awaitable<Result<bool, std::string>> rpc_call_status_ping(NetNodeRefPtr node) override;
  bool has_answered_at(const NodeId& node, const SocketAddress& at) const override;
  bool has_answered_at_host(const NodeId& node, const Address& host) const override;
  bool has_answered_over_stream_at(const NodeId& node, const SocketAddress& at) const override;

  // RPCNetworkAccess.
  void punish_node_id(const NodeId& id, PunishmentCause cause) override;
  void report_inbound(RoutingDomain domain) override;
  boost::asio::awaitable<Result<RPCSendDataResult, std::string>> send_message_envelope(
      RPCNodeRefPtr node, std::optional<DialInfo> relay, Bytes message, std::optional<OnWordOf> on_word_of) override;
  boost::asio::awaitable<Result<RPCSendDataResult, std::string>> send_message_envelope_over_flow(
      RPCNodeRefPtr node, Flow flow, OverFlowSend kind, Bytes message) override;
  // Empty when the address is not held to the credit, so callers must not read it as zero.
  std::optional<std::uint64_t> unanswered_send_credit(const NodeId& to_node, const PeerAddress& to) const override;
  void node_answered_at(const NodeId& node, const Flow& over) override;
  bool holds_socket_at(const NodeId& node, const PeerAddress& at) const override;
  void report_send_failed(RoutingDomain domain, std::vector<NodeId> node_ids, Timestamp send_ts, bool udp) override;
  void report_answered_exchange(std::vector<NodeId> node_ids) override;
  void report_question_lost(RoutingDomain domain, std::vector<NodeId> node_ids) override;
  bool public_internet_offline() const override;
  // The connection is held for as long as any copy of the pointer lives. Null means that no hold
  // was taken.
  std::shared_ptr<void> hold_connection(RPCNodeRefPtr node, std::uint64_t connection_id) override;
  boost::asio::awaitable<Result<SingleShotReceipt, std::string>> new_single_shot_receipt(
      TimestampDuration lifetime, Bytes extra_data, ProtocolType returned_over) override;

 private:
  // Const so that the const queries can use them; the component they return is still mutable.
  std::shared_ptr<NetworkManager> network_manager() const;
  std::shared_ptr<RPCProcessor> rpc_processor() const;
};

}  // namespace brisel
