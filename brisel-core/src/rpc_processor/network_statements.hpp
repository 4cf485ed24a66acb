#pragma once
// The handlers of the three statements the network manager serves: ReturnReceipt (a receipt this
// node handed out comes back in band), ValidateDialInfo (send a peer's receipt to its dial info, or
// have other peers do it) and Signal (punch a hole toward the asker or connect back to it).
//
// The statement dispatch hands each handler the decoded statement with what it needs of the
// message header; the handlers reach the routing table and the RPC processor's own statement send
// through NetworkStatementServices, and the network manager through its statement interface.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/network_manager_statement_api.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/statement.hpp"
#include "brisel-core/src/rpc_processor/rpc_message.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"

namespace brisel {

inline constexpr Capability CAP_VALIDATE_DIAL_INFO{"DIAL"};
inline constexpr Capability CAP_SIGNAL{"SGNL"};

struct NetworkStatementHeader {
  enum class Kind : std::uint8_t { Direct = 0, SafetyRouted = 1, PrivateRouted = 2 };
  Kind kind = Kind::Direct;
  // The routing domain the message arrived on.
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  // Of the envelope that carried it (for a routed message, the route's last hop).
  NodeId sender_id;
  NetNodeRefPtr sender_noderef;
  // The peer info the routing table holds for the sender in the arrival domain, or null.
  PeerInfoPtr sender_peer_info;
  Flow flow;
  // The private route it came in on (PrivateRouted).
  std::optional<RouteId> private_route;
};

enum class NetworkOperationKind : std::uint8_t { Question = 0, Statement = 1, Answer = 2 };

struct NetworkStatementMessage {
  NetworkStatementHeader header;
  NetworkOperationKind operation_kind = NetworkOperationKind::Statement;
  // Present for a statement.
  std::optional<RPCStatement> statement;
};

class NetworkStatementServices {
 public:
  virtual ~NetworkStatementServices() = default;
  // This node's published peer info in the domain; null before one is published.
  virtual PeerInfoPtr published_peer_info(RoutingDomain domain) const = 0;
  // Nodes of a non-local routing domain (none for LocalNetwork) whose peer info there passes the
  // filter, best first, at most `count`.
  virtual std::vector<NetNodeRefPtr> find_non_local_peers(RoutingDomain domain, std::size_t count,
                                                          std::function<bool(const PeerInfoPtr&)> filter) const = 0;
  // The DHT setting that bounds closest-node searches.
  virtual std::uint32_t max_find_node_count() const = 0;
  // The RPC processor's statement send of a ValidateDialInfo to a peer, directly (no safety route,
  // unrestricted filter, PreferUnordered).
  virtual boost::asio::awaitable<RPCResult<NetworkResult<void>>> send_validate_dial_info(
      NetNodeRefPtr peer, RPCOperationValidateDialInfo statement) = 0;
  virtual NetworkManagerStatementAPI& network_manager() = 0;
  // The network manager's view of the reference the RPC processor holds for an envelope's sender;
  // null when it is not one of the routing table's.
  virtual NetNodeRefPtr sender_node_ref(const RPCNodeRefPtr& sender) const = 0;
};

// Whether a node with this peer info offers dial-info validation: "DIAL" among its capabilities
// and every dial info detail of class Direct, Mapped or FullConeNAT.
bool can_validate_dial_info(const PeerInfo& peer_info);
// Whether a node with this peer info can reach the dial info outbound (protocol and address type).
bool can_reach_dial_info(const PeerInfo& peer_info, const DialInfo& dial_info);
// Whether a peer may have a receipt sent to this dial info from a statement that arrived on the
// domain: the dial info must be valid at all, and PublicInternet takes only global addresses.
bool dial_info_allowed_for_validation(RoutingDomain domain, const DialInfo& dial_info);

class RPCRouteStore;

// An inbound message as the handlers take it: the header's kind, routing domain, envelope sender,
// flow and (for a private route) the route's id. A message over a private route this node does not
// hold is refused.
NetworkResult<NetworkStatementMessage> network_statement_message(RPCMessage message,
                                                                 const NetworkStatementServices& services,
                                                                 const RPCRouteStore* route_store);

boost::asio::awaitable<RPCResult<NetworkResult<void>>> handle_return_receipt_statement(
    NetworkStatementServices& services, NetworkStatementMessage message);
// A ValidateDialInfo statement that passed its checks: what to send where.
struct ValidateDialInfoRequest {
  DialInfo dial_info;
  Bytes receipt;
  bool redirect = false;
  NodeId sender_id;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  // The flow the statement came on, and whether its sender validates dial info itself (what the
  // out-of-band send checks the dial info against).
  Flow flow;
  bool sender_validates = false;
  // Handed to the out-of-band send: asked before it opens a stream connection.
  NamedConnectGate before_connect{};
};
// The checks of process_validate_dial_info, in its order, before anything is sent. The dial info is
// the asker's word alone, so beyond the statement's own checks: it must be valid and, on
// PublicInternet, global; and a redirect (which has other nodes send to it) is served only for the
// address the asker's statement came from. A statement that is not a redirect may come from the
// node that redirects it, so its address is held to the sender's only when the sender is no
// validator itself; the out-of-band send decides that, with the budgets it spends.
NetworkResult<ValidateDialInfoRequest> check_validate_dial_info(const NetworkStatementServices& services,
                                                                NetworkStatementMessage message);
// The receipt sent to the dial info, or the request passed on to peers that can reach it.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> serve_validate_dial_info(NetworkStatementServices& services,
                                                                                 ValidateDialInfoRequest request);
// Both in one (the RPC processor runs the checks on its worker and the sends in a bounded task of
// their own: a TCP or WS receipt opens a connection that can take seconds).
boost::asio::awaitable<RPCResult<NetworkResult<void>>> process_validate_dial_info(NetworkStatementServices& services,
                                                                                   NetworkStatementMessage message);
boost::asio::awaitable<RPCResult<NetworkResult<void>>> handle_signal_statement(NetworkStatementServices& services,
                                                                                NetworkStatementMessage message);
// The checks of handle_signal_statement, in its order, before anything is acted on: the signal to
// hand to the network manager, or the refusal. The RPC processor runs these on its worker and
// the signal itself in a task of its own.
NetworkResult<NetworkSignal> check_signal_statement(const NetworkStatementServices& services,
                                                    NetworkStatementMessage message);
// A network manager's handling of a signal as the statement's result: an error report becomes an
// RPC error of kind Network.
RPCResult<NetworkResult<void>> signal_outcome(Result<NetworkResult<void>, std::string> handled);

}  // namespace brisel
