// The send path's host in a node: the network manager of the registry with the platform network
// and connection table of its current run, the routing table's and the RPC processor's network
// interfaces.
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/send_data/send_data.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/sleep.hpp"

namespace brisel {

namespace {

// Adapts the send path's questions and sends to a running node. The object keeps only a weak
// registry reference and a log key, so each call that needs a component looks it up afresh and
// follows the network across restarts. When a component is gone, sends, receipts and signals
// return an error, lookups return empty, null or false, and recording calls do nothing. Datagram
// sends pass through send_for first, which decides on whose account the send gate books the bytes.
class NodeSendDataHost final : public SendDataHost {
 public:
  // The log key is copied into a string here because log_key() hands out a view that must last as
  // long as the host, even once the registry is gone.
  explicit NodeSendDataHost(const BriselComponentRegistry& registry)
      : registry_(registry), log_key_(registry.log_key()) {}

  std::string_view log_key() const override { return log_key_; }

  boost::asio::awaitable<Result<ExistingFlowSendResult, std::string>> send_data_to_existing_flow(
      NetNodeRefPtr for_node, Flow flow, Bytes data) override {
    // The local shared pointer stays in the coroutine frame, so the platform network object
    // outlives the await below even if the manager drops it meanwhile.
    auto net = platform();
    if (!net) co_return Err(std::string("network is not started"));
    // Built in its own statement because the next one moves from `flow`. Argument evaluation order
    // is unspecified, so reading the remote address inside that call could see a moved-from flow.
    UdpSendFor to = send_for(for_node, flow.remote.socket_address);
    auto sent = co_await net->send_data_to_existing_flow(std::move(flow), std::move(data), std::move(to));
    if (!sent) co_return Err(std::move(sent.error().message));
    co_return std::move(*sent);
  }

  std::optional<Result<ExistingFlowSendResult, std::string>> try_send_data_to_existing_flow_now(
      const NetNodeRefPtr& for_node, const Flow& flow, Bytes& data) override {
    auto net = platform();
    if (!net) return std::nullopt;
    auto sent = net->try_send_data_to_existing_flow_now(flow, data, send_for(for_node, flow.remote.socket_address));
    // Two layers are unpacked. An empty optional means nothing was sent and the caller still owns
    // `data`, so it can fall back to the awaiting send; a filled optional holding an error means
    // the send was tried and failed, which is a final result.
    if (!sent) return std::nullopt;
    if (!*sent) return Result<ExistingFlowSendResult, std::string>(Err(std::move(sent->error().message)));
    return Result<ExistingFlowSendResult, std::string>(std::move(**sent));
  }

  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> send_data_to_dial_info(
      NetNodeRefPtr for_node, DialInfo dial_info, Bytes data) override {
    auto net = platform();
    if (!net) co_return Err(std::string("network is not started"));
    // The address is taken before `dial_info` is moved into the send, for the same reason as with
    // a flow.
    UdpSendFor to = send_for(for_node, dial_info_socket_address(dial_info));
    auto sent = co_await net->send_data_to_dial_info(std::move(dial_info), std::move(data), std::move(to));
    if (!sent) co_return Err(std::move(sent.error().message));
    co_return std::move(*sent);
  }

  boost::asio::awaitable<Result<NetworkResult<Flow>, std::string>> send_hole_punch_to_dial_info(
      NetNodeRefPtr for_node, DialInfo dial_info) override {
    auto net = platform();
    if (!net) co_return Err(std::string("network is not started"));
    UdpSendFor to = send_for(for_node, dial_info_socket_address(dial_info));
    auto sent = co_await net->send_hole_punch_to_dial_info(std::move(dial_info), std::move(to));
    if (!sent) co_return Err(std::move(sent.error().message));
    co_return std::move(*sent);
  }

  std::optional<RoutingDomain> routing_domain_for_flow(const Flow& flow) const override {
    auto r = registry_.lock();
    if (!r) return std::nullopt;
    auto table = lookup_component_as<RoutingTableNetworkAPI>(*r);
    return table ? table->routing_domain_for_flow(flow) : std::nullopt;
  }

  // Asks for this exact flow, so another open connection to the same remote does not make it live.
  // A manager that is not started counts as having no connections.
  bool stream_flow_is_live(const Flow& flow) const override {
    auto m = manager();
    if (!m || !m->is_started()) return false;
    auto connections = m->connection_manager();
    return connections && connections->get_connection(flow).has_value();
  }

  Timestamp now() const override { return get_raw_timestamp(); }

  void set_last_flow(const NetNodeRefPtr& node, const Flow& flow, Timestamp ts) override {
    if (auto m = manager()) m->flow_routing_domain(node, flow, ts);
  }

  // A missing manager is an error, while a manager without contact methods gives a successful
  // result holding a refusal. Callers must therefore check both the Result and the kind inside it.
  Result<NodeContactMethodResult, std::string> get_contact_method(const NetFilteredNodeRef& target) override {
    auto m = manager();
    if (!m) return Err(std::string("network is not started"));
    // Without the routing domains' computation nothing but a node's existing flows can reach it.
    if (!m->contact_methods_available()) return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoContactMethod);
    return m->get_contact_method(target);
  }

  bool answered_at(const NetNodeRefPtr& node, const SocketAddress& at) const override {
    return any_id_answered(node, [&](const RPCProcessorNetworkAPI& rpc, const NodeId& id) { return rpc.has_answered_at(id, at); });
  }

  bool answered_at_host(const NetNodeRefPtr& node, const Address& host) const override {
    return any_id_answered(node,
                           [&](const RPCProcessorNetworkAPI& rpc, const NodeId& id) { return rpc.has_answered_at_host(id, host); });
  }

  bool answered_over_stream_at(const NetNodeRefPtr& node, const SocketAddress& at) const override {
    return any_id_answered(
        node, [&](const RPCProcessorNetworkAPI& rpc, const NodeId& id) { return rpc.has_answered_over_stream_at(id, at); });
  }

  // Looks up by remote address alone, where stream_flow_is_live needs the whole flow: any matching
  // connection to the peer is enough, whichever local end it has.
  bool stream_connection_open_to(const PeerAddress& to) const override {
    auto m = manager();
    if (!m || !m->is_started()) return false;
    auto connections = m->connection_manager();
    return connections &&
           connections->connection_table().get_best_connection_by_remote(std::nullopt, low_level_peer_address(to)).has_value();
  }

  // Refuses when the manager or its address filter is absent, unlike the base class, which allows
  // every dial. Only the address is passed on, so dials to two ports of one host draw on the same
  // address.
  bool unanswered_dial_allowed(const PeerAddress& to) override {
    auto m = manager();
    auto filter = m ? m->address_filter() : nullptr;
    return filter && filter->unanswered_dial_target_allowed(to.socket_address.address);
  }

  void record_contact_method_result(const NetFilteredNodeRef& target, const NodeContactMethodResult& method,
                                    bool succeeded) override {
    if (auto m = manager()) m->record_contact_method_result(target, method, succeeded);
  }

  std::optional<StopToken> stop_token() override {
    auto m = manager();
    if (!m) return std::nullopt;
    return m->startup_lock().stop_token();
  }

  boost::asio::awaitable<Result<Receipt, std::string>> generate_single_shot_receipt(TimestampDuration lifetime_us,
                                                                                    Bytes extra_data,
                                                                                    NetNodeRefPtr returned_by,
                                                                                    std::optional<Address> from_host) override {
    auto m = manager();
    if (!m) co_return Err(std::string("network is not started"));
    // The expected node and the optional source host are folded into one in-band expectation, so
    // the waiter is tied to who returns the receipt as well as to its lifetime.
    auto made = co_await m->generate_single_shot_receipt(lifetime_us, std::move(extra_data),
                                                         ReceiptExpectation::in_band_from(std::move(returned_by), std::move(from_host)));
    if (!made) co_return Err(std::move(made.error()));
    co_return Receipt{std::move(made->receipt), std::move(made->waiter)};
  }

  PeerInfoPtr published_peer_info(RoutingDomain domain) const override {
    auto m = manager();
    return m ? m->published_peer_info(domain) : nullptr;
  }

  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> rpc_call_signal(NetNodeRefPtr target,
                                                                                  DialInfo relay_di,
                                                                                  NetworkSignal signal) override {
    // `r` is held across the await, which keeps the registry alive until the signal call has
    // finished.
    auto r = registry_.lock();
    if (!r) co_return Err(std::string("node is gone"));
    auto rpc = lookup_component_as<RPCProcessorNetworkAPI>(*r);
    if (!rpc) co_return Err(std::string("no RPC processor"));
    co_return co_await rpc->rpc_call_signal(std::move(target), std::move(relay_di), std::move(signal));
  }

  boost::asio::awaitable<void> pause(std::uint32_t ms) override { co_await sleep(ms); }

  boost::asio::awaitable<bool> ping_node(NetNodeRefPtr node) override {
    auto r = registry_.lock();
    if (!r) co_return false;
    auto rpc = lookup_component_as<RPCProcessorNetworkAPI>(*r);
    if (!rpc) co_return false;
    auto answered = co_await rpc->rpc_call_status_ping(std::move(node));
    // A failed ping and a ping without an answer both come out as false; the caller learns only
    // whether the node answered.
    co_return answered && *answered;
  }

 private:
  // Keyed on the node; on another party's word when the reference says so, and into a relay the
  // node names when `to` is that relay's: the node's answers through the relay show only that it
  // reads there, and the relay, which never asked, carries whatever goes there for every node
  // behind it.
  static UdpSendFor send_for(const NetNodeRefPtr& node, const SocketAddress& to) {
    // The order of these cases matters: another party's word wins over the relay case. For a node
    // with no such word that names relay R, a send to R's address is booked as relay_client, while
    // a send to the node's own address is booked on the node itself. A null node gives an empty id
    // set.
    if (!node) return UdpSendFor::node({});
    if (auto word = node->on_word_of()) return UdpSendFor::on_word(node->node_ids(), std::move(*word));
    if (node->relay_named_at(to)) return UdpSendFor::on_word(node->node_ids(), OnWordOf{OnWordRoad::relay_client});
    return UdpSendFor::node(node->node_ids());
  }
  std::shared_ptr<NetworkManager> manager() const {
    auto r = registry_.lock();
    return r ? lookup_component_as<NetworkManager>(*r) : nullptr;
  }
  // Null before start as well as after the manager is gone, so the sends need only one check for
  // both.
  std::shared_ptr<PlatformNetwork> platform() const {
    auto m = manager();
    if (!m || !m->is_started()) return nullptr;
    return m->net();
  }

  // One id that passes is enough: with ids A and B where only B answered, the result is true. No
  // node, no ids or no RPC processor gives false, so a node that cannot be checked counts as
  // unanswered and falls under the stricter dial rules.
  template <class Check>
  bool any_id_answered(const NetNodeRefPtr& node, const Check& check) const {
    if (!node) return false;
    auto r = registry_.lock();
    if (!r) return false;
    auto rpc = lookup_component_as<RPCProcessorNetworkAPI>(*r);
    if (!rpc) return false;
    for (const NodeId& id : node->node_ids()) {
      if (check(*rpc, id)) return true;
    }
    return false;
  }

  // Weak, so that a host still held by a send in progress does not by itself keep the node's
  // components alive.
  WeakBriselComponentRegistry registry_;
  std::string log_key_;
};

}  // namespace

// Each call makes a separate host. It does not extend the registry's life, so the caller must keep
// the registry alive elsewhere for as long as sends should work.
std::shared_ptr<SendDataHost> network_manager_send_data_host(const BriselComponentRegistry& registry) {
  return std::make_shared<NodeSendDataHost>(registry);
}

}  // namespace brisel
