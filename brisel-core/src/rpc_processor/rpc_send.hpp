#pragma once
// The outbound road shared by questions, statements and answers: the rendered operation, the
// kinds the send statistics are kept by, and what a sent question hands back to wait on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/destination.hpp"
#include "brisel-core/src/rpc_processor/operation_waiter.hpp"
#include "brisel-core/src/rpc_processor/question_context.hpp"
#include "brisel-core/src/rpc_processor/rpc_message.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"

namespace brisel {

enum class RPCKind : std::uint8_t { Question = 0, Statement = 1, Answer = 2 };
std::string_view rpc_kind_text(RPCKind kind);

// One operation made ready for the wire: the bytes, the node the envelope goes to (the direct
// node, the relayed node, or a route's first hop), the relay dial info or the flow it is held to,
// and the routes the send uses.
struct RenderedOperation {
  std::optional<DialInfo> opt_relay_di;
  // The flow the envelope must leave over (an answer's: its question's).
  std::optional<Flow> opt_flow;
  OverFlowSend over_flow_kind = OverFlowSend::Answer;
  RPCNodeRefPtr node_ref;
  Bytes message;
  // The operation actually on the wire: the Route statement's when wrapped.
  std::uint64_t outer_op_id = 0;
  RouteRefPtr opt_safety_route_ref;
  RouteRefPtr opt_remote_private_route_ref;
  RouteRefPtr opt_reply_private_route_ref;
  // Wrapped for a private route: the message goes to a route's first hop (the private route's own
  // when no safety route of this node's is in front). A send there on a peer's word is that peer's,
  // not the hop's, whoever built either route.
  bool to_route_first_hop = false;
};

struct WaitableReplyContext {
  TimestampDuration timeout = 0;
  Timestamp send_ts = 0;
  RPCSendDataResult send_data_result;
  RPCNodeRefPtr node_ref;
  RouteRefPtr opt_safety_route_ref;
  RouteRefPtr opt_remote_private_route_ref;
  RouteRefPtr opt_reply_private_route_ref;
  Destination destination;
};

struct QuestionContext;
using RPCReplyWaiter = OperationWaiter<QuestionContext, RPCMessage>;

struct WaitableReply {
  RPCReplyWaiter::OperationWaitHandle handle;
  WaitableReplyContext context;
  // One count on the connection that carried the question, held while the reply is awaited.
  std::shared_ptr<void> connection_ref;
};

// The sender peer info for a destination: this node's peer info in the domain the target is
// reached through, unless the target has seen it already, and the target's node-info stamp.
SenderPeerInfo destination_sender_peer_info(const BriselComponentRegistry& registry, const Destination& d);

// Signs and encodes the operation and, for a safety route or a private route, wraps it.
boost::asio::awaitable<RPCResult<NetworkResult<RenderedOperation>>> render_signed_operation(
    const BriselComponentRegistry& registry, Destination destination, RPCOperation operation,
    std::optional<OperationSigning> signing);

// Encrypts `message` for the private route, packs it in a Route statement carrying the compiled
// safety route, and signs and encodes that statement.
boost::asio::awaitable<RPCResult<NetworkResult<RenderedOperation>>> wrap_with_route(
    const BriselComponentRegistry& registry, RoutingDomain routing_domain, SafetySelection safety_selection,
    std::shared_ptr<const PrivateRoute> remote_private_route, std::optional<PublicKey> reply_private_route,
    Bytes message);

}  // namespace brisel
