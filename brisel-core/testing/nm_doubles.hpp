#pragma once
// Stand-ins for what the network manager needs of the routing table (own keys, node lookup and
// registration, the routing domain of a flow), the RPC processor (records queued messages), the
// sending of data (the node's first dial info of a domain, over the platform network) and the
// platform network's lifecycle (real listeners on given addresses, or a recording one without
// sockets). NmNode puts a real NetworkManager among them.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/testing/quiet_component.hpp"

namespace brisel::testing {

// A routing-table entry: ids, envelope versions, dial info per domain, last flows.
class NmNodeRef final : public NetNodeRef, public ConnectionNodeRef {
 public:
  explicit NmNodeRef(NodeId id) : id_(std::move(id)) {}
  NodeId best_node_id() const override { return id_; }
  std::vector<NodeId> node_ids() const override { return {id_}; }
  bool supports_envelope_version(const FourCC& version) const override;
  void add_envelope_version(const FourCC& version) override;
  void set_last_flow(const Flow& flow, Timestamp ts) override;
  bool has_peer_info(RoutingDomain domain) const override;
  bool relays_through_this_node(RoutingDomain domain) const override;
  std::vector<DialInfo> dial_info(RoutingDomain domain) const override;
  std::string to_string() const override;
  std::string debug_string() const override;
  // Its one last flow.
  std::vector<std::pair<Flow, Timestamp>> last_flow_records() const override;
  void clear_last_flow(const Flow& flow) override;
  bool is_reliable(Timestamp) const override { return reliable_; }
  // ConnectionNodeRef.
  bool same_entry(const ConnectionNodeRef& other) const override { return &other == this; }
  void record_connection_lifetime(TimestampDuration) override {}
  void failed_to_send(Timestamp, ProtocolType, AddressType) override {}
  void set_punishment(std::optional<PunishmentCause>) override {}
  bool has_dial_info(RoutingDomain domain) const override { return !dial_info(domain).empty(); }

  void set_dial_info(RoutingDomain domain, std::vector<DialInfo> dial_info);
  void set_envelope_support(std::vector<FourCC> versions);
  void set_relays_through_this_node(RoutingDomain domain, bool relays);
  std::vector<FourCC> envelope_support() const;
  std::optional<std::pair<Flow, Timestamp>> last_flow() const;
  void set_reliable(bool reliable) { reliable_ = reliable; }

 private:
  NodeId id_;
  mutable std::mutex mutex_;
  std::vector<FourCC> envelope_support_;
  std::map<RoutingDomain, std::vector<DialInfo>> dial_info_;
  std::map<RoutingDomain, bool> relays_;
  std::optional<std::pair<Flow, Timestamp>> last_flow_;
  std::atomic<bool> reliable_{false};
};

struct NmRoutingScript {
  mutable std::mutex mutex;
  KeyPair own;
  std::map<NodeId, std::shared_ptr<NmNodeRef>> nodes;
  // The routing domain of a flow; by default 10/8 and loopback are LocalNetwork, other IPv6 is
  // PublicInternet, anything else has none.
  std::function<std::optional<RoutingDomain>(const Flow&)> domain_for_flow;
  std::vector<PeerInfoPtr> bootstrap_peers;
  std::optional<std::string> register_failure;
  AddressTypeSet outbound_address_types = AddressTypeSet::all();
  std::vector<PeerTableData> recent_peers;
  // Nodes that have answered steadily.
  std::set<NodeId> steady;
  // The relays this node uses (the same in every routing domain).
  std::vector<RelayAddresses> relays;
  // As the real table with a newer peer info than the one registered: a node's dial info, once
  // set, stays.
  bool held_peer_info_is_newer = false;
  // The domains the network manager said the node came back online in, in order.
  std::vector<RoutingDomain> network_returns;

  std::shared_ptr<NmNodeRef> add_node(const NodeId& id);
  std::shared_ptr<NmNodeRef> node(const NodeId& id) const;
};

class NmRoutingTable final : public QuietComponent, public RoutingTableNetworkAPI, public RoutingTableConnectionAPI {
 public:
  NmRoutingTable(const BriselComponentRegistry& registry, std::shared_ptr<NmRoutingScript> script)
      : QuietComponent(registry, "RoutingTable"), script_(std::move(script)) {}

  // RoutingTableNetworkAPI.
  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override;
  bool matches_own_node_id(const std::vector<NodeId>& ids) const override;
  std::optional<NodeId> own_node_id(const CryptoKind& kind) const override;
  std::optional<SecretKey> secret_key(const CryptoKind& kind) const override;
  Result<NetNodeRefPtr, std::string> lookup_net_node_ref(const NodeId& id) const override;
  std::vector<PeerInfoPtr> find_bootstrap_peer_infos(std::size_t per_kind_limit) const override;
  Result<NetNodeRefPtr, std::string> register_node_with_id(RoutingDomain domain, const NodeId& id, Timestamp ts) override;
  Result<NetFilteredNodeRef, std::string> register_node_with_peer_info(const PeerInfoPtr& peer_info) override;
  AddressTypeSet outbound_address_types(RoutingDomain domain) const override;
  std::vector<PeerTableData> recent_peer_table() const override;
  std::vector<NodeId> own_node_ids() const override;
  std::vector<NodeId> known_node_ids(const std::vector<NodeId>& ids) const override;
  RPCNodeRefPtr rpc_node_ref(const NetFilteredNodeRef& ref) const override;
  void own_network_returned(RoutingDomain domain) override {
    std::lock_guard lock(script_->mutex);
    script_->network_returns.push_back(domain);
  }
  // RoutingTableConnectionAPI.
  bool is_own_address(const SocketAddress&) const override { return false; }
  std::vector<RelayAddresses> relays(RoutingDomain) const override {
    std::lock_guard lock(script_->mutex);
    return script_->relays;
  }
  ConnectionNodeRefPtr lookup_node_ref(const NodeId& id) const override;
  std::vector<EventBusSubscription> subscribe_relay_changes(EventBus&, std::function<boost::asio::awaitable<void>()>) override {
    return {};
  }

 private:
  std::shared_ptr<NmRoutingScript> script_;
};

// The RPC processor's view of a stand-in entry: it carries the network manager's filtered
// reference, so that the RPC stand-in can record what the network manager handed over.
class NmRpcNodeRef final : public RPCNodeRef {
 public:
  explicit NmRpcNodeRef(NetFilteredNodeRef ref) : ref_(std::move(ref)) {}
  const NetFilteredNodeRef& net_ref() const { return ref_; }

  NodeIdGroup node_ids() const override;
  RoutingDomainSet routing_domain_set() const override { return ref_.routing_domain_set; }
  Sequencing sequencing() const override { return ref_.sequencing; }
  std::optional<RoutingDomain> best_routing_domain() const override;
  std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain, Timestamp) const override { return std::nullopt; }
  void stats_question_rcvd(Timestamp, std::uint64_t, RPCTransportType) const override {}
  std::string debug_string(bool) const override { return ref_.debug_string(); }
  ProtocolTypeSet protocol_type_set() const override { return ref_.protocol_type_set; }
  AddressTypeSet address_type_set() const override { return ref_.address_type_set; }
  RPCNodeRefPtr with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                            Sequencing sequencing) const override;
  std::optional<NodeId> best_node_id() const override { return ref_.node->best_node_id(); }
  PeerInfoPtr peer_info(RoutingDomain) const override { return nullptr; }
  std::optional<PublicKey> public_key_for_routing_domain(RoutingDomain) const override { return std::nullopt; }
  Timestamp seen_our_node_info_ts(RoutingDomain) const override { return 0; }
  bool is_usable(Timestamp) const override { return true; }
  void update_node_status(RoutingDomain) const override {}
  std::optional<SocketAddress> report_sender_info(RoutingDomain, AddressType, ProtocolType,
                                                  const SocketAddress&) const override {
    return std::nullopt;
  }
  void stats_failed_to_send(Timestamp, RPCTransportType, bool) const override {}
  void stats_unreachable() const override {}
  void clear_last_flows(bool) const override {}
  void clear_last_flow(RPCTransportType) const override {}
  void stats_message_sent(Timestamp, std::uint64_t, bool, RPCTransportType) const override {}
  void stats_answer_sent(std::uint64_t, RPCTransportType) const override {}
  void stats_answer_rcvd(Timestamp, Timestamp, std::uint64_t, RPCTransportType) const override {}
  void stats_question_lost(Timestamp, std::optional<RPCTransportType>) const override {}
  void record_route_answer(const PublicKey&, Timestamp, Timestamp, std::uint64_t) const override {}

 private:
  NetFilteredNodeRef ref_;
};

// One decrypted message the network manager queued for the RPC processor.
struct DirectMessage {
  EnvelopeENV0 envelope;
  NetFilteredNodeRef sender;
  Flow flow;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  Bytes body;
};

struct NmRpcScript {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<DirectMessage> messages;
  std::optional<std::string> enqueue_failure;
  std::function<Result<NetNodeRefPtr, std::string>(const NodeId&)> resolve;
  // ReturnReceipt statements asked for: the target, its sequencing, the receipt.
  struct ReturnReceiptCall {
    NetFilteredNodeRef node;
    Sequencing sequencing = Sequencing::PreferUnordered;
    Bytes receipt;
    std::optional<std::pair<Flow, Timestamp>> last_flow_at_send;
    std::optional<DialInfo> to;
  };
  std::vector<ReturnReceiptCall> return_receipts;
  std::function<Result<NetworkResult<void>, std::string>(const ReturnReceiptCall&)> return_receipt_outcome;

  bool wait_messages(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<DirectMessage> received() const;
};

class NmRpcProcessor final : public QuietComponent, public RPCProcessorNetworkAPI, public RPCProcessorInboundAPI {
 public:
  NmRpcProcessor(const BriselComponentRegistry& registry, std::shared_ptr<NmRpcScript> script)
      : QuietComponent(registry, "RPCProcessor"), script_(std::move(script)) {}

  // RPCProcessorInboundAPI: direct messages are recorded (or refused as scripted); routed ones are
  // refused.
  ComponentResult enqueue_direct_message(EnvelopeENV0 envelope, RPCNodeRefPtr sender_noderef, Flow flow,
                                         RoutingDomain routing_domain, Bytes body,
                                         std::size_t envelope_len = 0) override;
  ComponentResult enqueue_safety_routed_message(RPCMessageHeaderDetailDirect, PublicKey, Sequencing, std::uint64_t,
                                                Bytes) override;
  ComponentResult enqueue_private_routed_message(RPCMessageHeaderDetailDirect, PublicKey, PublicKey, SafetySpec,
                                                 std::uint64_t, Bytes) override;
  boost::asio::awaitable<Result<NetNodeRefPtr, std::string>> resolve_node(NodeId id, SafetySelection safety) override;
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_return_receipt(NetFilteredNodeRef node,
                                                                                         Sequencing sequencing,
                                                                                         DialInfo to,
                                                                                         Bytes receipt) override;

 private:
  std::shared_ptr<NmRpcScript> script_;
};

// Sends to the relay dial info, else to the node's first dial info in the first domain of the
// filter that has one; the existing-flow send uses the node's last flow (not a UDP one for
// EnsureOrdered).
class NmSendData final : public NetworkSendData {
 public:
  explicit NmSendData(WeakBriselComponentRegistry registry) : registry_(std::move(registry)) {}
  boost::asio::awaitable<Result<SendDataResult, std::string>> send_data(NetFilteredNodeRef target,
                                                                        std::optional<DialInfo> opt_relay_di,
                                                                        Bytes data) override;
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_cm_existing(
      NetNodeRefPtr node, Sequencing sequencing, Bytes data) override;

  void set_registry(WeakBriselComponentRegistry registry) { registry_ = std::move(registry); }

 private:
  WeakBriselComponentRegistry registry_;
};

// Real listeners (raw TCP, WS, UDP) on the given addresses, through the loopback platform network.
class NmListeningPlatform final : public ManagedPlatformNetwork {
 public:
  NmListeningPlatform(const BriselComponentRegistry& registry, LoopbackListenConfig config)
      : net_(std::make_shared<LoopbackPlatformNetwork>(registry)), config_(std::move(config)) {}
  std::shared_ptr<PlatformNetwork> net() const override { return net_; }
  boost::asio::awaitable<Result<bool, std::string>> startup() override;
  boost::asio::awaitable<void> stop_tasks() override { co_return; }
  boost::asio::awaitable<void> shutdown() override;
  boost::asio::awaitable<Result<void, std::string>> tick() override { co_return Result<void, std::string>{}; }
  bool is_started() const override { return net_->startup_lock().is_started(); }
  bool needs_restart() const override { return false; }
  const std::shared_ptr<LoopbackPlatformNetwork>& loopback() const { return net_; }

 private:
  std::shared_ptr<LoopbackPlatformNetwork> net_;
  LoopbackListenConfig config_;
};

// No sockets: every send to a dial info is recorded and reported sent; a UDP send the node's send
// gate refuses (its network manager's address filter, when the registry has one) is not.
struct NmSentDatagram {
  DialInfo dial_info;
  Bytes data;
};
class NmRecordingNet final : public PlatformNetwork {
 public:
  NmRecordingNet() = default;
  explicit NmRecordingNet(WeakBriselComponentRegistry registry) : registry_(std::move(registry)) {}
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, NetworkError>> send_data_to_dial_info(
      DialInfo dial_info, Bytes data, UdpSendFor send_for) override;
  boost::asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> connect_to_dial_info(
      std::optional<SocketAddress>, DialInfo, std::uint32_t) override;
  boost::asio::awaitable<Result<NetworkResult<Flow>, NetworkError>> send_hole_punch_to_dial_info(
      DialInfo, UdpSendFor send_for) override;
  // Recorded with the datagrams and reported sent.
  boost::asio::awaitable<Result<NetworkResult<void>, NetworkError>> send_oneshot_to_dial_info(
      DialInfo dial_info, Bytes data, UdpSendFor send_for) override;
  // No sockets: NoConnection.
  boost::asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>> send_recv_oneshot_to_dial_info(
      DialInfo, Bytes, std::uint32_t, UdpSendFor) override;
  // Recorded with the datagrams (as UDP dial info of the remote) and reported sent.
  boost::asio::awaitable<Result<ExistingFlowSendResult, NetworkError>> send_data_to_existing_flow(
      Flow flow, Bytes data, UdpSendFor send_for) override;
  std::optional<SocketAddress> get_preferred_local_address_by_routing_domain(const DialInfo&) const override { return {}; }
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo&) const override { return {}; }
  std::optional<SocketAddress> get_preferred_local_address(ProtocolType, AddressType) const override { return {}; }
  RoutingDomainSet routing_domain_detect_address_changes() const override { return {}; }
  bool routing_domain_request_confirm_dial_info(RoutingDomain) override { return false; }

  std::vector<NmSentDatagram> sent() const;
  // Hole punches asked for (UDP ones get a flow from local port 40000; others are unimplemented).
  std::vector<DialInfo> punched() const;
  // Forgets what was recorded.
  void clear();

 private:
  // Whether the node's send gate passes a datagram of `bytes` to `to` (no gate: it does).
  bool gate_passes(const UdpSendFor& send_for, const SocketAddress& to, std::uint64_t bytes) const;

  WeakBriselComponentRegistry registry_;
  mutable std::mutex mutex_;
  std::vector<NmSentDatagram> sent_;
  std::vector<DialInfo> punched_;
};
class NmRecordingPlatform final : public ManagedPlatformNetwork {
 public:
  NmRecordingPlatform() = default;
  explicit NmRecordingPlatform(const BriselComponentRegistry& registry)
      : net_(std::make_shared<NmRecordingNet>(WeakBriselComponentRegistry(registry))) {}
  std::shared_ptr<PlatformNetwork> net() const override { return net_; }
  boost::asio::awaitable<Result<bool, std::string>> startup() override;
  boost::asio::awaitable<void> stop_tasks() override;
  boost::asio::awaitable<void> shutdown() override;
  boost::asio::awaitable<Result<void, std::string>> tick() override { co_return Result<void, std::string>{}; }
  bool is_started() const override { return started_; }
  bool needs_restart() const override { return false; }
  const std::shared_ptr<NmRecordingNet>& recorder() const { return net_; }

  // A start that asks for a bind retry.
  bool bind_retry = false;

 private:
  std::shared_ptr<NmRecordingNet> net_ = std::make_shared<NmRecordingNet>();
  bool started_ = false;
};

struct NmNodeConfig {
  std::string name = "ZZZ0";
  std::optional<std::string> network_key_password;
  std::vector<FourCC> disabled_capabilities;
  std::vector<std::string> bootstrap;
  // Listening addresses; empty: the recording platform network without sockets.
  std::vector<Address> listen;
  // The port of the UDP and TCP listeners; WS listens on the next port. 0: any free ports.
  std::uint16_t listen_port = 0;
  // The network manager's own sender, with contact methods from DirectContactMethods (unless the
  // options give some), in place of NmSendData.
  bool own_sender = false;
  NetworkManagerOptions options;
};

// A node: Crypto, the stand-in routing table and RPC processor, and a real NetworkManager.
struct NmNode {
  explicit NmNode(NmNodeConfig config = {});
  ~NmNode();
  NmNode(const NmNode&) = delete;
  NmNode& operator=(const NmNode&) = delete;

  NodeId node_id() const;
  // The platform made by the manager's current start (null while stopped).
  std::shared_ptr<ManagedPlatformNetwork> platform() const;
  std::shared_ptr<NmRecordingNet> recorder() const;
  std::shared_ptr<LoopbackPlatformNetwork> listener() const;

  std::shared_ptr<NmRoutingScript> routing = std::make_shared<NmRoutingScript>();
  std::shared_ptr<NmRpcScript> rpc = std::make_shared<NmRpcScript>();
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<NetworkManager> manager;
  std::shared_ptr<NmSendData> send;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ManagedPlatformNetwork> platform_;
};

// The flow a test packet comes on.
Flow nm_flow(ProtocolType protocol, Address remote, std::uint16_t port = 5150);

}  // namespace brisel::testing
