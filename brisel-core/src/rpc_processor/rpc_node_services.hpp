#pragma once
// What the RPC processor needs of the routing table and of the network manager, as narrow
// interfaces the processor finds in the registry. The two components implement them; tests
// register doubles.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/punishment_cause.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/coders/rpc_read_context.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/network_manager/types/udp_send_permit.hpp"
#include "brisel-core/src/rpc_processor/destination.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class RPCRoutingTableAccess {
 public:
  virtual ~RPCRoutingTableAccess() = default;
  // The check that turns a received node-info message into a peer info (the coders' readers use it).
  virtual const PeerInfoVerifier& peer_info_verifier() const = 0;
  // This node's own public key of a crypto kind.
  virtual std::optional<PublicKey> own_public_key(const CryptoKind& kind) const = 0;
  // This node's own secret key of a crypto kind (a copy, wiped when it goes).
  virtual std::optional<SecretKey> own_secret_key(const CryptoKind& kind) const = 0;
  // Adds or updates the node of a peer info (in the routing domain it names); the reference to it,
  // filtered to that domain, or the table's refusal text.
  virtual Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(PeerInfoPtr peer_info) = 0;
  // The table's node of an id (null when it holds none), or the lookup's failure text.
  virtual Result<RPCNodeRefPtr, std::string> lookup_node_ref(const NodeId& id) const = 0;
  // The table's node of an id that reached this node over a connection of its own, made when the
  // table holds none (as the receive path makes an envelope's unknown sender's). Stand-ins make none.
  virtual Result<RPCNodeRefPtr, std::string> register_node_with_id(const NodeId& id) {
    (void)id;
    return RPCNodeRefPtr{};
  }
  // The node a route hop names: an id looked up, a peer info registered (signature required); null
  // when neither gives one (the table logs why).
  virtual RPCNodeRefPtr route_node_ref(const RouteNode& node) = 0;
  virtual std::optional<NodeId> own_node_id(const CryptoKind& kind) const = 0;
  // This node's peer info as published in a routing domain; null while none is.
  virtual PeerInfoPtr own_peer_info(RoutingDomain domain) const = 0;
  virtual std::optional<RoutingDomain> routing_domain_for_address(const SocketAddress& address) const = 0;
  // The table's route store; null when it has none.
  virtual std::shared_ptr<RPCRouteStore> route_store() const = 0;

  // At most `count` nodes closest to `key` that have a node id of its crypto kind and a peer info
  // that `filter` accepts, closest first.
  virtual std::vector<RPCNodeRefPtr> closest_nodes_filtered(std::size_t count, const HashCoordinate& key,
                                                            const std::function<bool(const PeerInfoPtr&)>& filter) const = 0;
  // Registers the peer infos another node named, each through the table's checked registration;
  // own ids and refused ones are left out (the table logs them). A third party's list revives a
  // dead entry at most once per 10 minutes; only the node's own peer info revives it at will.
  virtual std::vector<RPCNodeRefPtr> register_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos) = 0;
  // The peers closest to `key` in `domain` (at most 20) that offer every capability; this node
  // among them when its published peer info offers them all.
  virtual std::vector<PeerInfoPtr> find_closest_peers(RoutingDomain domain, const HashCoordinate& key,
                                                      const std::vector<Capability>& capabilities) const = 0;
  // The peers in `domain` closer to `key` than this node (at most 20) that offer every
  // capability; a key of a kind this node has no id of is an invalid message. By default the
  // closest peers nearer to the key than this node; the routing table also asks for reliable ones.
  virtual NetworkResult<std::vector<PeerInfoPtr>> find_closer_peers(RoutingDomain domain, const HashCoordinate& key,
                                                                    const std::vector<Capability>& capabilities) const;
  // True when no peer is farther from `near` than `far` is; the failure text when the keys' kinds
  // differ or a peer has no id of their kind. A farther peer is logged (WARN, "rtab").
  virtual Result<bool, std::string> check_closer_peers(const HashCoordinate& far, const HashCoordinate& near,
                                                       const std::vector<PeerInfoPtr>& peers) const;
};

// A route a question that got no answer used: an own safety or reply route, or a remote private
// route, with the nodes of its hops.
struct RPCLostQuestionRoute {
  RouteId id;
  PublicKey key;
  std::vector<NodeId> hop_node_ids;
};

// A question that got no answer, as the processor hands it to the routing table's accounting.
struct RPCLostQuestion {
  // The node the question went to (the first hop of a routed one).
  RPCNodeRefPtr target;
  // The target's best routing domain under the question's filter.
  std::optional<RoutingDomain> target_routing_domain;
  // The flow the question left on, when one was recorded.
  std::optional<UniqueFlow> flow;
  std::optional<RPCLostQuestionRoute> safety_route;
  std::optional<RPCLostQuestionRoute> remote_private_route;
  std::optional<RPCLostQuestionRoute> reply_private_route;
};

// The routing table's accounting of lost questions. When a component implements it, the processor
// awaits it for every question that timed out instead of charging the loss itself.
class RPCLostQuestionAccounting {
 public:
  virtual ~RPCLostQuestionAccounting() = default;
  virtual boost::asio::awaitable<void> record_lost_question(RPCLostQuestion question) = 0;
};

// What a send went over: the flow, its transport where known, and a connection's id.
struct RPCSentFlow {
  Flow flow;
  std::optional<RPCTransportType> transport;
  std::optional<std::uint64_t> connection_id;
};

struct RPCSendDataResult {
  NetworkResult<RPCSentFlow> network_result;
  // The dial info of the contact method that was tried, where it had one, whether or not the send
  // went out.
  std::optional<DialInfo> contact_dial_info;
  // That dial info is the target's own (a direct contact, not a relay's).
  bool direct_contact = false;
};

// How a single-shot receipt came back.
enum class ReceiptEvent : std::uint8_t {
  ReturnedOutOfBand = 0,
  ReturnedInBand = 1,
  ReturnedSafety = 2,
  ReturnedPrivate = 3,
  Expired = 4,
  Cancelled = 5,
};

struct SingleShotReceipt {
  Bytes receipt;
  OneShot<ReceiptEvent>::Receiver event;
};

class RPCNetworkAccess {
 public:
  virtual ~RPCNetworkAccess() = default;
  virtual void punish_node_id(const NodeId& id, PunishmentCause cause) = 0;
  // Something arrived in the routing domain (the online detector counts it).
  virtual void report_inbound(RoutingDomain domain) = 0;

  // Seals the message in an envelope for the node (or the relay dial info) and sends it; on another
  // party's word (`on_word_of`), the send gate holds it to that road's bytes, whatever the node
  // answered.
  virtual boost::asio::awaitable<Result<RPCSendDataResult, std::string>> send_message_envelope(
      RPCNodeRefPtr node, std::optional<DialInfo> relay, Bytes message, std::optional<OnWordOf> on_word_of) = 0;
  // The same over exactly `flow`, the one a question (or a watch) came in on, never the node's
  // newest flow: a UDP flow is its remote address and local socket. Where the flow cannot carry
  // it, `kind` decides: an answer goes over another live stream of the node to the same host or
  // nowhere; a notification takes the node's own contact method.
  virtual boost::asio::awaitable<Result<RPCSendDataResult, std::string>> send_message_envelope_over_flow(
      RPCNodeRefPtr node, Flow flow, OverFlowSend kind, Bytes message) = 0;
  // What the send path still lets this node send to node `to_node` at `to`, a UDP address where it
  // has not answered this node: kUnverifiedAnswerFactor times what came from it there, less what
  // went to it.
  // Nothing when the send path does not count sends there (a stream, this host, this node's relay),
  // or where there is no send path that counts (stand-ins).
  virtual std::optional<std::uint64_t> unanswered_send_credit(const NodeId& to_node, const PeerAddress& to) const {
    (void)to_node;
    (void)to;
    return std::nullopt;
  }
  // Node `node` answered a question of this node's for itself, not through a relay, and its answer
  // arrived from where the question went over `over`: the send gate renews the node's hold there,
  // or asks the socket who it is (over that connection, for a stream) where nobody holds it.
  // Stand-ins keep nothing.
  virtual void node_answered_at(const NodeId& node, const Flow& over) {
    (void)node;
    (void)over;
  }
  // Whether the send gate holds `at` to be `node`'s socket. Stand-ins keep no holders: an answer
  // there alone decides.
  virtual bool holds_socket_at(const NodeId& node, const PeerAddress& at) const {
    (void)node;
    (void)at;
    return true;
  }
  // The online detector: a send failed, a question was answered (by these nodes; only those that
  // have answered steadily count), a question was lost.
  virtual void report_send_failed(RoutingDomain domain, std::vector<NodeId> node_ids, Timestamp send_ts, bool udp) = 0;
  virtual void report_answered_exchange(std::vector<NodeId> node_ids) = 0;
  virtual void report_question_lost(RoutingDomain domain, std::vector<NodeId> node_ids) = 0;
  virtual bool public_internet_offline() const = 0;
  // Holds one count on a live connection while the handle lives; null when the table no longer
  // holds the connection (or the connection manager is not started).
  virtual std::shared_ptr<void> hold_connection(RPCNodeRefPtr node, std::uint64_t connection_id) = 0;
  // Makes and signs a receipt of this node, recorded to expire after `lifetime` and to come back
  // out of band over `returned_over` only; the refusal text.
  virtual boost::asio::awaitable<Result<SingleShotReceipt, std::string>> new_single_shot_receipt(
      TimestampDuration lifetime, Bytes extra_data, ProtocolType returned_over) = 0;
};

}  // namespace brisel
