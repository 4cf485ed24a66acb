#pragma once
#include <atomic>
// The routing table, network manager and route store as the RPC processor sees them: an own BRS0
// key pair, a table of known nodes, the stand-in peer-info check, a journal of what the processor
// reported, and an in-process wire that hands a sent message to the addressed node's processor
// (or answers with a scripted outcome). The route store makes stub routes only; at the end of a
// route it opens the operation with the secret agreed with the sender's safety-route key.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"

namespace brisel::testing {

class RpcWire;

// One scripted outcome of a send instead of a delivery.
struct RpcSendScript {
  // Set: the hand-over fails with this text.
  std::optional<std::string> error;
  // Set (and no error): the network result, a non-value one.
  std::optional<NetworkResult<RPCSentFlow>> outcome;
  // The contact method's dial info reported with it.
  std::optional<DialInfo> contact_dial_info;
};

// The node id the stand-ins give a BRS0 key: the key's bytes.
NodeId rpc_node_id_of(const KeyPair& key);

struct RpcNodeScript {
  explicit RpcNodeScript(KeyPair own)
      : own_key(std::move(own)), own_id(rpc_node_id_of(own_key)), own_public(keypair_public_key(own_key)) {}
  const KeyPair own_key;
  // Derived from the key once: every message the node sends or receives asks for them.
  const NodeId own_id;
  const PublicKey own_public;
  std::mutex mutex;
  // Known nodes by id.
  std::map<NodeId, std::shared_ptr<FakeRPCNodeRef>> nodes;
  // Set: registration of a sender's peer info is refused with this text.
  std::optional<std::string> refuse_registration;
  std::vector<std::pair<NodeId, PunishmentCause>> punishments;
  std::vector<RoutingDomain> inbound_reports;
  std::vector<PeerInfoPtr> registered;
  // This node's published peer infos.
  PeerInfoPtr own_peer_infos[2];
  // The wire the node sends over; null: every send fails with "no wire".
  std::shared_ptr<RpcWire> wire;
  // Consumed one per send, before the wire.
  std::vector<RpcSendScript> send_scripts;
  // Set: taken by the next send that reaches the wire and awaited before the message goes on it,
  // as a send that waits for room in the socket's buffer does.
  std::function<boost::asio::awaitable<void>()> send_hold;
  // The transport this node's messages arrive over at the receiver (a stream beside the datagrams).
  ProtocolType send_protocol = ProtocolType::UDP;
  // Every message handed to the network, with the node it was addressed to.
  std::vector<std::pair<NodeId, Bytes>> sent;
  // The sends held to a flow (an answer's): the index in `sent` each took, and the flow.
  std::vector<std::pair<std::size_t, Flow>> sent_over_flows;
  // The sends made on another party's word: the index in `sent` each took.
  std::vector<std::size_t> sent_on_word;
  // Set: what the send path still lets this node send to any UDP address that has not answered it
  // (unset: no send path counts).
  std::optional<std::uint64_t> unanswered_send_credit;
  // Online detector reports.
  int send_failures_reported = 0;
  // The node ids of each answered exchange reported to the online detector.
  std::vector<std::vector<NodeId>> answered_exchanges;
  int losses_reported = 0;
  bool public_internet_offline = false;
  // Receipts: the events that `new_single_shot_receipt` will complete, in order; none: the
  // receipt stays open until the test completes it through `receipt_senders`.
  std::vector<ReceiptEvent> receipt_events;
  std::vector<OneShot<ReceiptEvent>::Sender> receipt_senders;
  std::vector<Bytes> receipts;
  std::optional<std::string> refuse_receipt;
  // Route store journal.
  int route_selections = 0;
  std::vector<std::uint64_t> selection_hop_counts;
  std::vector<bool> selection_lengthened;
  int route_compilations = 0;
  // Set: each route compilation awaits it first (a test holds a rendering there).
  std::function<boost::asio::awaitable<void>()> compile_hold;
  // Keys of the routes messages were received over, in order.
  std::vector<PublicKey> routes_received_over;
  std::vector<PublicKey> sender_routes_received_over;
  // This node's address on the wire (given by the wire when the node joins).
  SocketAddress address;
  // The closest-peer searches' answer, by default every known node's peer info.
  std::optional<std::vector<PeerInfoPtr>> closest_peers;
  // The closer-peer searches' answer; unset: the closest peers nearer to the key than this node.
  std::optional<NetworkResult<std::vector<PeerInfoPtr>>> closer_peers;
  // Peer lists registered through the third-party path, as given.
  std::vector<std::vector<PeerInfoPtr>> registered_lists;
  // Routed operations handed to the end of a route.
  int deliveries = 0;
  // Set: the end of a route refuses with this invalid-message text.
  std::optional<std::string> refuse_delivery;
  // Set (before any traffic): the peer-info check the processor is handed instead of the stand-in,
  // such as the routing table's own; it must outlive the node.
  const PeerInfoVerifier* peer_info_check = nullptr;
};

class RpcNodeServicesDouble final : public BriselComponent, public RPCRoutingTableAccess, public RPCNetworkAccess {
 public:
  RpcNodeServicesDouble(const BriselComponentRegistry& r, std::shared_ptr<RpcNodeScript> s);
  std::string_view name() const override { return "RPCNodeServicesDouble"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  const PeerInfoVerifier& peer_info_verifier() const override {
    return script_->peer_info_check ? *script_->peer_info_check : verifier_;
  }
  std::optional<PublicKey> own_public_key(const CryptoKind& kind) const override;
  std::optional<SecretKey> own_secret_key(const CryptoKind& kind) const override;
  std::vector<RPCNodeRefPtr> closest_nodes_filtered(std::size_t count, const HashCoordinate& key,
                                                    const std::function<bool(const PeerInfoPtr&)>& filter) const override;
  std::vector<RPCNodeRefPtr> register_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos) override;
  std::vector<PeerInfoPtr> find_closest_peers(RoutingDomain domain, const HashCoordinate& key,
                                              const std::vector<Capability>& capabilities) const override;
  // The scripted closer peers when set, else the closest peers nearer to the key than this node.
  NetworkResult<std::vector<PeerInfoPtr>> find_closer_peers(RoutingDomain domain, const HashCoordinate& key,
                                                            const std::vector<Capability>& capabilities) const override;
  Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(PeerInfoPtr peer_info) override;
  Result<RPCNodeRefPtr, std::string> lookup_node_ref(const NodeId& id) const override;
  Result<RPCNodeRefPtr, std::string> register_node_with_id(const NodeId& id) override;
  // An id looked up, a peer info registered, as the table does.
  RPCNodeRefPtr route_node_ref(const RouteNode& node) override;
  std::optional<NodeId> own_node_id(const CryptoKind& kind) const override;
  PeerInfoPtr own_peer_info(RoutingDomain domain) const override;
  std::optional<RoutingDomain> routing_domain_for_address(const SocketAddress& address) const override;
  std::shared_ptr<RPCRouteStore> route_store() const override { return route_store_; }
  // The node runs without a route store from now on (before any traffic).
  void drop_route_store() { route_store_.reset(); }

  void punish_node_id(const NodeId& id, PunishmentCause cause) override;
  void report_inbound(RoutingDomain domain) override;
  boost::asio::awaitable<Result<RPCSendDataResult, std::string>> send_message_envelope(
      RPCNodeRefPtr node, std::optional<DialInfo> relay, Bytes message, std::optional<OnWordOf> on_word_of) override;
  boost::asio::awaitable<Result<RPCSendDataResult, std::string>> send_message_envelope_over_flow(
      RPCNodeRefPtr node, Flow flow, OverFlowSend kind, Bytes message) override;
  std::optional<std::uint64_t> unanswered_send_credit(const NodeId& to_node, const PeerAddress& to) const override;
  void report_send_failed(RoutingDomain domain, std::vector<NodeId> node_ids, Timestamp send_ts, bool udp) override;
  void report_answered_exchange(std::vector<NodeId> node_ids) override;
  void report_question_lost(RoutingDomain domain, std::vector<NodeId> node_ids) override;
  bool public_internet_offline() const override;
  std::shared_ptr<void> hold_connection(RPCNodeRefPtr node, std::uint64_t connection_id) override;
  boost::asio::awaitable<Result<SingleShotReceipt, std::string>> new_single_shot_receipt(
      TimestampDuration lifetime, Bytes extra_data, ProtocolType returned_over) override;

  // The table's reference to a node, created (reachable over the public internet) when missing.
  std::shared_ptr<FakeRPCNodeRef> node(const NodeId& id);

 private:
  // Onto the wire; a send held to a flow arrives over its protocol.
  boost::asio::awaitable<Result<RPCSendDataResult, std::string>> deliver(RPCNodeRefPtr node, Bytes message,
                                                                        std::optional<ProtocolType> flow_protocol);

  std::shared_ptr<RpcNodeScript> script_;
  StandInPeerInfoVerifier verifier_;
  std::shared_ptr<RPCRouteStore> route_store_;
};

// Joins test nodes: a message sent to a node id arrives in that node's processor as a direct
// message from the sender, over the public internet.
class RpcWire {
 public:
  // The node joins at the next address of 192.0.2.0/24 (port 5150), which it is given.
  SocketAddress attach(const NodeId& id, std::weak_ptr<RPCProcessor> processor,
                       std::shared_ptr<RpcNodeServicesDouble> services);
  Result<void, std::string> deliver(const NodeId& from, const NodeId& to, Bytes message);
  // The same, handing back the receiver's address on success.
  Result<SocketAddress, std::string> deliver_to(const NodeId& from, const NodeId& to, Bytes message,
                                                ProtocolType over = ProtocolType::UDP);
  std::optional<SocketAddress> address_of(const NodeId& id);
  // Set (before any traffic): a delivered message reports its size on the wire, and a send to a
  // node reference that must keep order goes over TCP, as the network manager's do.
  std::atomic<bool> as_on_the_wire{false};
  // Waits until `done` holds: checked now and again after each later delivery (a node answers a
  // question only once it has acted on it), for at most `limit`.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  std::uint64_t delivered_ = 0;
  struct Joined {
    // Weak both: a node's services hold the script that holds the wire.
    std::weak_ptr<RPCProcessor> processor;
    std::weak_ptr<RpcNodeServicesDouble> services;
    SocketAddress address;
  };
  std::mutex mutex_;
  std::uint8_t next_host_ = 1;
  std::map<NodeId, Joined> nodes_;
  // Envelope nonces: unique on the wire, and no system random draw a message.
  std::uint64_t next_nonce_ = 1;
};

// A test node with its services double on a wire: registers the double, attaches to the wire.
struct RpcWiredNode {
  // `extra` registers further components (a storage double) after the services double.
  RpcWiredNode(std::shared_ptr<RpcWire> wire, RPCProcessorOptions options = {}, std::size_t threads = 2,
               std::function<void(BriselComponentRegistry&)> extra = {});
  ~RpcWiredNode();
  NodeId id() const { return script->own_id; }
  PublicKey public_key() const { return script->own_public; }
  // This node's signed peer info (public internet), published.
  PeerInfoPtr publish_peer_info();
  // Makes `other` known to this node's table with its peer info; the reference.
  std::shared_ptr<FakeRPCNodeRef> know(RpcWiredNode& other);
  // Publishes a peer info offering these capabilities.
  PeerInfoPtr publish_peer_info_with(std::vector<Capability> capabilities);

  std::shared_ptr<RpcNodeScript> script;
  std::shared_ptr<RpcNodeServicesDouble> services;
  RpcTestNode node;
  PeerInfoPtr peer_info;
};

// A signed peer info of a fresh key, with these dial infos, in the public internet.
PeerInfoPtr rpc_fresh_peer_info(std::vector<DialInfo> dial_infos = {}, std::vector<Capability> capabilities = {});

}  // namespace brisel::testing
