/*
 * Lets several RPC processors talk to each other inside one process, without sockets. Each node
 * has a script that holds both the outcomes a test sets in advance and the record of what the
 * processor asked for, with its mutex guarding the parts that change. The services double answers
 * routing and send calls from that script, and its route store does the same for routes. A send
 * passes through deliver to the RpcWire, which queues the message on the target's processor. A
 * wired node builds its components first and then attaches to the wire, after which others can
 * reach it.
 */
#include "brisel-core/testing/rpc_node_doubles.hpp"

#include <mutex>
#include <set>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel::testing {

// The node id is the public key's own bytes, so either can be had from the other without hashing.
NodeId rpc_node_id_of(const KeyPair& key) {
  return NodeId{key.kind, BareNodeId(keypair_public_key(key).value.view())};
}

namespace {

Brs0CryptoSystem& brs0_system() {
  // One instance for all doubles, built on first use; the language makes that first construction
  // thread-safe.
  static Brs0CryptoSystem system;
  return system;
}

RouteId route_id_of(const PublicKey& key) { return RouteId{key.kind, BareRouteId(key.value.view())}; }

// Stub routes only: the own safety route is a stub (the sender's own key), own private routes
// are one hop naming this node, and a remote route compiles only when it is a stub.
class StubRouteStore final : public RPCRouteStore {
 public:
  StubRouteStore(std::shared_ptr<RpcNodeScript> script, RpcNodeServicesDouble* services)
      : script_(std::move(script)), services_(services) {}

  boost::asio::awaitable<APIResult<RouteSelection>> find_or_allocate_private_route(CryptoKind, SafetySpec spec,
                                                                                   bool lengthen,
                                                                                   std::vector<NodeId>) override {
    // Read without the mutex, as own_id and own_key are elsewhere, so the node's identity must
    // stay fixed once processors run.
    const PublicKey own = script_->own_public;
    {
      std::lock_guard lock(script_->mutex);
      ++script_->route_selections;
      // Both lists grow under one lock, so the same index in each belongs to the same call. The
      // requested hop count is only recorded; the answer is the own key whatever was asked.
      script_->selection_hop_counts.push_back(spec.hop_count);
      script_->selection_lengthened.push_back(lengthen);
    }
    co_return RouteSelection{{own}, route_id_of(own)};
  }

  boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_own_private_route(
      PublicKey key) override {
    auto route = std::make_shared<PrivateRoute>();
    route->public_key = key;
    // The hop names the node by id and has no next hop, which is the shape compile_safety_route
    // accepts.
    route->hops = RouteHop{script_->own_id, std::nullopt};
    co_return std::shared_ptr<const PrivateRoute>(std::move(route));
  }

  boost::asio::awaitable<APIResult<std::shared_ptr<const CompiledRoute>>> compile_safety_route(
      SafetySelection, std::shared_ptr<const PrivateRoute> private_route, std::optional<PublicKey>) override {
    std::function<boost::asio::awaitable<void>()> hold;
    {
      std::lock_guard lock(script_->mutex);
      ++script_->route_compilations;
      // Copied, not taken, so the hold applies to each compilation until the test clears it. It is
      // awaited after the lock ends, since a mutex held across a suspension would block the others
      // who use the script.
      hold = script_->compile_hold;
    }
    if (hold) co_await hold();
    const auto* hop = std::get_if<RouteHop>(&private_route->hops);
    // Refuses a route whose hops are of another alternative as well as one that goes on past its
    // first hop.
    if (!hop || hop->next_hop) co_return Err(BriselAPIError::unimplemented("stub routes only"));
    std::optional<NodeId> first;
    // The first hop comes as a bare id or as peer info. With peer info its first node id is used;
    // a null pointer or an empty id list leaves first unset and ends in the error below.
    if (const auto* id = std::get_if<NodeId>(&hop->node)) {
      first = *id;
    } else if (const auto& pi = std::get<PeerInfoPtr>(hop->node); pi && !pi->node_ids.items.empty()) {
      first = pi->node_ids.items.front();
    }
    if (!first) co_return Err(BriselAPIError::generic("can't reach private route any more"));
    auto compiled = std::make_shared<CompiledRoute>();
    compiled->secret = keypair_secret_key(script_->own_key);
    compiled->safety_route =
        std::make_shared<const SafetyRoute>(SafetyRoute{script_->own_public, *private_route});
    // node() takes the script's mutex itself and creates an entry for an unknown id, so the lock
    // above must already be released here.
    compiled->first_hop = services_->node(*first);
    co_return std::shared_ptr<const CompiledRoute>(std::move(compiled));
  }

  // As the route store's: an own route's key, or a remote route's once imported.
  std::optional<RouteId> lookup_route_id_by_key(const PublicKey& key) const override {
    if (key == script_->own_public) return route_id_of(key);
    std::lock_guard lock(imported_mutex_);
    if (imported_.contains(key)) return route_id_of(key);
    return std::nullopt;
  }
  bool remote_route_knows_our_node_info(const PublicKey&, const PeerInfo&) override { return false; }
  APIResult<RouteId> import_remote_private_route(std::shared_ptr<const PrivateRoute> route) override {
    if (!std::holds_alternative<RouteHop>(route->hops)) {
      return Err(BriselAPIError::generic("private route must have first hop"));
    }
    {
      std::lock_guard lock(imported_mutex_);
      // Importing the same route twice is harmless, as the set keeps one key. From here on
      // lookup_route_id_by_key finds it.
      imported_.insert(route->public_key);
    }
    return route_id_of(route->public_key);
  }
  std::optional<AllocatedRouteRef> allocated_route_ref_by_key(const PublicKey& key) override {
    if (key != script_->own_public) return std::nullopt;
    // Each reference handed out shares the one own_count_, so uses of the own route add up in a
    // single place.
    return AllocatedRouteRef(route_id_of(key), key, own_count_);
  }
  std::optional<RemoteRouteRef> remote_route_ref_by_key(const PublicKey&) override { return std::nullopt; }

  void record_route_question_received(const PublicKey& key, Timestamp, std::uint64_t) override {
    std::lock_guard lock(script_->mutex);
    script_->routes_received_over.push_back(key);
  }
  void record_sender_route_question_received(const PublicKey& key, Timestamp, std::uint64_t) override {
    std::lock_guard lock(script_->mutex);
    script_->sender_routes_received_over.push_back(key);
  }
  void record_route_send_failed(const RouteRef&, SequenceOrdering) override {}
  void record_route_sent(const RouteRef&, SequenceOrdering, Timestamp, std::uint64_t) override {}
  void record_remote_route_safety_bytes(const RouteRef&, const PublicKey&, std::uint64_t) override {}
  TimestampDuration record_route_answer_received(const RouteRef&, Timestamp, std::uint64_t,
                                                 std::optional<SequenceOrdering>) override {
    return 0;
  }
  void record_route_latency(const RouteRef&, TimestampDuration) override {}
  Result<void, std::string> record_remote_route_answer(const RouteRef&, TimestampDuration) override { return {}; }
  void record_route_question_lost(const RouteRef&, std::optional<SequenceOrdering>) override {}
  void schedule_route_test(const RouteRef&) override {}
  std::vector<NodeId> route_node_ids(const RouteRef&) const override { return {}; }

  boost::asio::awaitable<RPCResult<NetworkResult<void>>> receive_routed_operation(
      RPCMessageHeaderDetailDirect direct, RoutedOperation operation, PublicKey safety_route_key,
      PublicKey private_route_key, std::uint64_t route_op_id) override {
    {
      std::lock_guard lock(script_->mutex);
      // Counted before the refusal check, so refused deliveries are included. The refusal stays in
      // force until the test clears it.
      ++script_->deliveries;
      if (script_->refuse_delivery) co_return NetworkResult<void>::invalid_message(*script_->refuse_delivery);
    }
    auto rpc = services_->registry().lookup<RPCProcessor>();
    if (!rpc) co_return Err(RPCError::internal("rpc processor is not available"));
    // There is a single own private route, keyed by the node's public key, so any other key is
    // unknown here.
    if (private_route_key != script_->own_public) {
      co_return NetworkResult<void>::invalid_message(
          fmt::format("route id does not exist for key: {}", typed_key_display(private_route_key)));
    }
    auto crypto = services_->registry().lookup<Crypto>();
    if (!crypto) co_return Err(RPCError::internal("crypto is not available"));
    // The Diffie-Hellman secret of the safety route's key and this node's secret key opens the
    // payload. Failures that the sender's data can cause come back as invalid_message, while a
    // missing component or a refused queue entry is an RPCError.
    auto shared = crypto->brs0()->cached_dh(safety_route_key, keypair_secret_key(script_->own_key));
    if (!shared) co_return NetworkResult<void>::invalid_message("dh failed for remote safety route for safety routed operation");
    auto opened = brs0_system().decrypt_aead(operation.data, operation.nonce, *shared);
    if (!opened) co_return NetworkResult<void>::invalid_message("decryption of routed operation failed");
    auto queued = rpc->enqueue_safety_routed_message(std::move(direct), safety_route_key, operation.sequencing,
                                                     route_op_id, std::move(*opened));
    if (!queued) co_return Err(RPCError::internal(fmt::format("{}", queued.error())));
    co_return NetworkResult<void>::value();
  }

 private:
  std::shared_ptr<RpcNodeScript> script_;
  // Not owning: the services double owns this store and passes itself in, so a shared pointer back
  // would form a cycle that is never freed.
  RpcNodeServicesDouble* services_;
  std::shared_ptr<RouteUseCount> own_count_ = std::make_shared<RouteUseCount>();
  mutable std::mutex imported_mutex_;
  std::set<PublicKey> imported_;
};

}  // namespace

// The store is built from script_, not from the moved-from s, so script_ has to be declared before
// route_store_. The store receives this while the object is still under construction and may only
// keep it.
RpcNodeServicesDouble::RpcNodeServicesDouble(const BriselComponentRegistry& r, std::shared_ptr<RpcNodeScript> s)
    : BriselComponent(r), script_(std::move(s)), route_store_(std::make_shared<StubRouteStore>(script_, this)) {}

std::optional<PublicKey> RpcNodeServicesDouble::own_public_key(const CryptoKind& kind) const {
  if (kind != CRYPTO_KIND_BRS0) return std::nullopt;
  return script_->own_public;
}

std::optional<SecretKey> RpcNodeServicesDouble::own_secret_key(const CryptoKind& kind) const {
  if (kind != CRYPTO_KIND_BRS0) return std::nullopt;
  return keypair_secret_key(script_->own_key);
}

std::vector<RPCNodeRefPtr> RpcNodeServicesDouble::closest_nodes_filtered(
    std::size_t count, const HashCoordinate& key, const std::function<bool(const PeerInfoPtr&)>& filter) const {
  std::vector<RPCNodeRefPtr> out;
  {
    std::lock_guard lock(script_->mutex);
    for (const auto& [id, node] : script_->nodes) {
      if (id.kind != key.kind) continue;
      // The filter runs with the script's mutex held, so it should not call back into a method
      // that takes it. A node with no peer info for the domain can reach the filter as null.
      if (!filter(node->peer_info(RoutingDomain::PublicInternet))) continue;
      out.push_back(node);
    }
  }
  // Sorting comes before the cut, so with 12 matches and a count of 8 the nearest 8 remain. Each
  // node needs a best node id, as the comparison dereferences it.
  auto sort = fanout_distance_sort(key);
  std::sort(out.begin(), out.end(),
            [&](const RPCNodeRefPtr& a, const RPCNodeRefPtr& b) { return sort(*a->best_node_id(), *b->best_node_id()) < 0; });
  if (out.size() > count) out.resize(count);
  return out;
}

std::vector<RPCNodeRefPtr> RpcNodeServicesDouble::register_peer_info_list(const std::vector<PeerInfoPtr>& peer_infos) {
  {
    std::lock_guard lock(script_->mutex);
    // The list is recorded as received, own entries included. The lock ends here because
    // register_node_with_peer_info locks the same mutex.
    script_->registered_lists.push_back(peer_infos);
  }
  std::vector<RPCNodeRefPtr> out;
  const NodeId own = script_->own_id;
  for (const auto& pi : peer_infos) {
    bool is_own = false;
    // One matching id is enough to skip the entry as this node itself. Skipped and refused entries
    // leave no gap, so the result can be shorter than the input.
    for (const auto& id : pi->node_ids.items) is_own = is_own || id == own;
    if (is_own) continue;
    auto r = register_node_with_peer_info(pi);
    if (r && *r) out.push_back(*r);
  }
  return out;
}

std::vector<PeerInfoPtr> RpcNodeServicesDouble::find_closest_peers(RoutingDomain domain, const HashCoordinate& key,
                                                                   const std::vector<Capability>& capabilities) const {
  std::vector<PeerInfoPtr> candidates;
  {
    std::lock_guard lock(script_->mutex);
    // A scripted list replaces the known nodes and the own peer info as candidates, but the
    // capability filter, the sort and the limit of 20 still apply to it.
    if (script_->closest_peers) {
      candidates = *script_->closest_peers;
    } else {
      for (const auto& [id, node] : script_->nodes) {
        if (auto pi = node->peer_info(domain)) candidates.push_back(pi);
      }
      if (auto own = script_->own_peer_infos[static_cast<int>(domain)]) candidates.push_back(own);
    }
  }
  std::vector<PeerInfoPtr> out;
  for (const auto& pi : candidates) {
    // A peer must offer each of the requested capabilities; an empty request lets all candidates
    // through.
    bool offers = true;
    for (const auto& c : capabilities) {
      const auto& caps = pi->node_info.capabilities;
      offers = offers && std::find(caps.begin(), caps.end(), c) != caps.end();
    }
    if (offers) out.push_back(pi);
  }
  auto sort = fanout_distance_sort(key);
  // Distance is judged by the first node id alone, so a candidate must have at least one.
  std::sort(out.begin(), out.end(), [&](const PeerInfoPtr& a, const PeerInfoPtr& b) {
    return sort(a->node_ids.items.front(), b->node_ids.items.front()) < 0;
  });
  if (out.size() > 20) out.resize(20);
  return out;
}

NetworkResult<std::vector<PeerInfoPtr>> RpcNodeServicesDouble::find_closer_peers(
    RoutingDomain domain, const HashCoordinate& key, const std::vector<Capability>& capabilities) const {
  {
    std::lock_guard lock(script_->mutex);
    // A scripted answer is returned as it stands, with no filter, sort or limit. Otherwise the
    // lock is released before the base class does the work.
    if (script_->closer_peers) return *script_->closer_peers;
  }
  return RPCRoutingTableAccess::find_closer_peers(domain, key, capabilities);
}

std::optional<NodeId> RpcNodeServicesDouble::own_node_id(const CryptoKind& kind) const {
  if (kind != CRYPTO_KIND_BRS0) return std::nullopt;
  return script_->own_id;
}

PeerInfoPtr RpcNodeServicesDouble::own_peer_info(RoutingDomain domain) const {
  std::lock_guard lock(script_->mutex);
  return script_->own_peer_infos[static_cast<int>(domain)];
}

std::optional<RoutingDomain> RpcNodeServicesDouble::routing_domain_for_address(const SocketAddress& address) const {
  // Loopback and private ranges are the local network; documentation ranges stand for the internet.
  if (address.address.type == AddressType::IPV4 && address.address.octets[0] == 192 &&
      address.address.octets[1] == 0 && address.address.octets[2] == 2) {
    return RoutingDomain::PublicInternet;
  }
  if (address.address.type == AddressType::IPV4 && address.address.octets[0] == 10) return RoutingDomain::LocalNetwork;
  return std::nullopt;
}

std::shared_ptr<FakeRPCNodeRef> RpcNodeServicesDouble::node(const NodeId& id) {
  std::lock_guard lock(script_->mutex);
  // The index operator inserts a null entry for a new id and the reference fills it in place.
  // Later calls return the same object, so what a test sets on it is seen by the processor too.
  auto& n = script_->nodes[id];
  if (!n) {
    n = std::make_shared<FakeRPCNodeRef>(NodeIdGroup{{id}}, RoutingDomainSet::from_bits(RoutingDomainSet::bit(
                                                                 RoutingDomain::PublicInternet)),
                                         RoutingDomain::PublicInternet);
  }
  return n;
}

Result<RPCNodeRefPtr, std::string> RpcNodeServicesDouble::register_node_with_peer_info(PeerInfoPtr peer_info) {
  std::lock_guard lock(script_->mutex);
  // A refusal comes before any record is made, so a refused peer info does not show up in
  // registered.
  if (script_->refuse_registration) return Err(*script_->refuse_registration);
  script_->registered.push_back(peer_info);
  // The first id is the key in nodes, so a lookup by one of the peer's other ids does not find
  // this entry. An empty id list makes at() throw std::out_of_range.
  const NodeId id = peer_info->node_ids.items.at(0);
  auto& node = script_->nodes[id];
  if (!node) {
    node = std::make_shared<FakeRPCNodeRef>(peer_info->node_ids,
                                            RoutingDomainSet::from_bits(RoutingDomainSet::bit(peer_info->routing_domain)),
                                            peer_info->routing_domain);
  }
  // A known node keeps its object and just receives the new peer info, so references handed out
  // earlier see the update.
  node->set_peer_info(peer_info->routing_domain, peer_info);
  return RPCNodeRefPtr(node);
}

Result<RPCNodeRefPtr, std::string> RpcNodeServicesDouble::lookup_node_ref(const NodeId& id) const {
  if (id == script_->own_id) return Err(std::string("can't look up own node id in routing table"));
  if (id.kind != CRYPTO_KIND_BRS0) return Err(std::string("can't look up node id with invalid crypto kind"));
  std::lock_guard lock(script_->mutex);
  auto it = script_->nodes.find(id);
  // An unknown node is a success holding null, unlike the errors above, so callers must check both
  // the result and the pointer.
  if (it == script_->nodes.end()) return RPCNodeRefPtr{};
  return RPCNodeRefPtr(it->second);
}

Result<RPCNodeRefPtr, std::string> RpcNodeServicesDouble::register_node_with_id(const NodeId& id) {
  if (id == script_->own_id) return Err(std::string("can't register own node id in routing table"));
  std::lock_guard lock(script_->mutex);
  auto& node = script_->nodes[id];
  if (!node) {
    NodeIdGroup ids;
    typed_key_group_add(ids, id);
    // With only an id to go on, the node is created for all routing domains and gets no peer info.
    node = std::make_shared<FakeRPCNodeRef>(std::move(ids), RoutingDomainSet::all(), std::nullopt);
  }
  return RPCNodeRefPtr(node);
}

RPCNodeRefPtr RpcNodeServicesDouble::route_node_ref(const RouteNode& node) {
  if (const auto* id = std::get_if<NodeId>(&node)) {
    auto found = lookup_node_ref(*id);
    // An error and an unknown id both end as null here. The peer-info case below also has a side
    // effect: it registers the node.
    return found ? *found : nullptr;
  }
  auto registered = register_node_with_peer_info(std::get<PeerInfoPtr>(node));
  return registered ? *registered : nullptr;
}

void RpcNodeServicesDouble::punish_node_id(const NodeId& id, PunishmentCause cause) {
  std::lock_guard lock(script_->mutex);
  script_->punishments.emplace_back(id, cause);
}

void RpcNodeServicesDouble::report_inbound(RoutingDomain domain) {
  std::lock_guard lock(script_->mutex);
  script_->inbound_reports.push_back(domain);
}

boost::asio::awaitable<Result<RPCSendDataResult, std::string>> RpcNodeServicesDouble::send_message_envelope(
    RPCNodeRefPtr node, std::optional<DialInfo>, Bytes message, std::optional<OnWordOf> on_word_of) {
  if (on_word_of) {
    std::lock_guard lock(script_->mutex);
    // deliver appends the message next, so the present size is its index: with 3 messages sent, 3
    // is noted and the new one becomes sent[3]. This relies on no other send of the node coming
    // between.
    script_->sent_on_word.push_back(script_->sent.size());
  }
  co_return co_await deliver(std::move(node), std::move(message), std::nullopt);
}

boost::asio::awaitable<Result<RPCSendDataResult, std::string>> RpcNodeServicesDouble::send_message_envelope_over_flow(
    RPCNodeRefPtr node, Flow flow, OverFlowSend, Bytes message) {
  {
    std::lock_guard lock(script_->mutex);
    // The size is again the index the message is about to get in sent, here paired with the flow
    // it was sent over.
    script_->sent_over_flows.emplace_back(script_->sent.size(), flow);
  }
  co_return co_await deliver(std::move(node), std::move(message), flow.remote.protocol_type);
}

std::optional<std::uint64_t> RpcNodeServicesDouble::unanswered_send_credit(const NodeId&, const PeerAddress&) const {
  std::lock_guard lock(script_->mutex);
  return script_->unanswered_send_credit;
}

boost::asio::awaitable<Result<RPCSendDataResult, std::string>> RpcNodeServicesDouble::deliver(
    RPCNodeRefPtr node, Bytes message, std::optional<ProtocolType> flow_protocol) {
  const NodeId to = *node->best_node_id();
  std::shared_ptr<RpcWire> wire;
  std::function<boost::asio::awaitable<void>()> before_send;
  SocketAddress local;
  ProtocolType over = ProtocolType::UDP;
  {
    std::lock_guard lock(script_->mutex);
    // Recorded before anything can fail, so sent also holds messages that were refused, stopped or
    // undeliverable.
    script_->sent.emplace_back(to, message);
    over = script_->send_protocol;
    if (!script_->send_scripts.empty()) {
      // Each send uses up one script, oldest first. An error or an outcome ends the send without
      // touching the wire; a script with neither lets it go on, so an empty one followed by an
      // error fails the second send only.
      RpcSendScript s = std::move(script_->send_scripts.front());
      script_->send_scripts.erase(script_->send_scripts.begin());
      if (s.error) co_return Err(*s.error);
      if (s.outcome) co_return RPCSendDataResult{std::move(*s.outcome), s.contact_dial_info};
    }
    // Taken out and cleared, so the hold stops a single send, the first to get past the scripts.
    // The explicit null is needed because a moved-from std::function is left in an unspecified
    // state.
    before_send = std::move(script_->send_hold);
    script_->send_hold = nullptr;
    wire = script_->wire;
    local = script_->address;
  }
  if (before_send) {
    // Raced against a stop token as the network manager races its sends: a cancellation of the
    // caller ends the race, and with it the send.
    auto held = timeout_at_stop_token(StopToken{}, before_send());
    auto waited = co_await std::move(held);
    if (!waited) co_return Err(std::string("send stopped"));
  }
  if (!wire) co_return Err(std::string("no wire"));
  // These two lines work in order: EnsureOrdered first turns the send to TCP, then a given flow
  // overrides it, with anything but UDP counted as TCP. Without as_on_the_wire the script's
  // send_protocol stands.
  if (wire->as_on_the_wire && node->sequencing() == Sequencing::EnsureOrdered) over = ProtocolType::TCP;
  if (wire->as_on_the_wire && flow_protocol) over = *flow_protocol == ProtocolType::UDP ? ProtocolType::UDP : ProtocolType::TCP;
  auto delivered = wire->deliver_to(script_->own_id, to, std::move(message), over);
  if (!delivered) {
    // A failure on the wire is reported as a no_connection outcome within a successful result,
    // whereas a node without a wire got an Err above.
    co_return RPCSendDataResult{NetworkResult<RPCSentFlow>::no_connection(IoError::other(delivered.error())),
                                std::nullopt};
  }
  const SocketAddress remote = *delivered;
  // Straight to the node at its own address: a direct contact.
  DialInfo contact = DialInfoUDP{remote};
  if (over == ProtocolType::TCP) contact = DialInfoTCP{remote};
  co_return RPCSendDataResult{
      NetworkResult<RPCSentFlow>::value(
          RPCSentFlow{Flow{PeerAddress{remote, over}, local}, RPCTransportType{over, AddressType::IPV4}, {}}),
      std::move(contact), true};
}

void RpcNodeServicesDouble::report_send_failed(RoutingDomain, std::vector<NodeId>, Timestamp, bool) {
  std::lock_guard lock(script_->mutex);
  ++script_->send_failures_reported;
}

void RpcNodeServicesDouble::report_answered_exchange(std::vector<NodeId> node_ids) {
  std::lock_guard lock(script_->mutex);
  script_->answered_exchanges.push_back(std::move(node_ids));
}

void RpcNodeServicesDouble::report_question_lost(RoutingDomain, std::vector<NodeId>) {
  std::lock_guard lock(script_->mutex);
  ++script_->losses_reported;
}

bool RpcNodeServicesDouble::public_internet_offline() const {
  std::lock_guard lock(script_->mutex);
  return script_->public_internet_offline;
}

std::shared_ptr<void> RpcNodeServicesDouble::hold_connection(RPCNodeRefPtr, std::uint64_t) { return nullptr; }

boost::asio::awaitable<Result<SingleShotReceipt, std::string>> RpcNodeServicesDouble::new_single_shot_receipt(
    TimestampDuration, Bytes, ProtocolType) {
  // Held to the end of the coroutine, which is possible because nothing in the body suspends.
  std::lock_guard lock(script_->mutex);
  if (script_->refuse_receipt) co_return Err(*script_->refuse_receipt);
  // An RCP0 receipt of this node: header, nonce, sender id, then the signature over all before it.
  Bytes receipt{'R', 'C', 'P', '0', 'B', 'R', 'S', '0', 130, 0};
  const Nonce nonce = brs0_system().random_nonce();
  receipt.insert(receipt.end(), nonce.bytes.begin(), nonce.bytes.end());
  const NodeId own = script_->own_id;
  receipt.insert(receipt.end(), own.value.bytes.begin(), own.value.bytes.end());
  // Ten header bytes, a 24-byte nonce and a 32-byte id make 66. Growing to 130 leaves 64 zeroed
  // bytes at offset 66, where the signature over the first 66 is written.
  receipt.resize(130);
  auto signed_ok = brs0_system().sign_in_place(script_->own_public,
                                               keypair_secret_key(script_->own_key), receipt, 0, 66, 66);
  if (!signed_ok) co_return Err(std::string("failed to generate signed receipt"));
  script_->receipts.push_back(receipt);
  auto [sender, receiver] = OneShot<ReceiptEvent>::make();
  // An event scripted in advance is sent at once and used up. Otherwise the sender is kept so that
  // the test can fire the receipt later.
  if (!script_->receipt_events.empty()) {
    (void)sender.send(script_->receipt_events.front());
    script_->receipt_events.erase(script_->receipt_events.begin());
  } else {
    script_->receipt_senders.push_back(std::move(sender));
  }
  co_return SingleShotReceipt{std::move(receipt), std::move(receiver)};
}

SocketAddress RpcWire::attach(const NodeId& id, std::weak_ptr<RPCProcessor> processor,
                              std::shared_ptr<RpcNodeServicesDouble> services) {
  std::lock_guard lock(mutex_);
  // Each attach takes the next last octet, so a single wire can tell apart 256 nodes at most.
  const SocketAddress address{Address::ipv4({192, 0, 2, next_host_++}), 5150};
  // The entry holds weak pointers, so the wire keeps no node alive. Attaching an id again replaces
  // its entry and gives it a new address.
  nodes_[id] = Joined{std::move(processor), std::move(services), address};
  return address;
}

std::optional<SocketAddress> RpcWire::address_of(const NodeId& id) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.address;
}

Result<void, std::string> RpcWire::deliver(const NodeId& from, const NodeId& to, Bytes message) {
  auto delivered = deliver_to(from, to, std::move(message));
  if (!delivered) return Err(std::move(delivered.error()));
  return {};
}

Result<SocketAddress, std::string> RpcWire::deliver_to(const NodeId& from, const NodeId& to, Bytes message,
                                                       ProtocolType over) {
  std::shared_ptr<RPCProcessor> processor;
  std::shared_ptr<RpcNodeServicesDouble> services;
  SocketAddress from_address, to_address;
  std::uint64_t nonce_count = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(to);
    if (it == nodes_.end()) return Err(std::string("no such node on the wire"));
    // The weak pointers are locked into shared ones here, so the target lives through the delivery
    // while the rest runs without the wire's mutex.
    processor = it->second.processor.lock();
    services = it->second.services.lock();
    to_address = it->second.address;
    // A sender that never attached is no error; its address just keeps the default value.
    if (auto sender = nodes_.find(from); sender != nodes_.end()) from_address = sender->second.address;
    nonce_count = next_nonce_++;
  }
  if (!processor || !services) return Err(std::string("node is gone"));
  EnvelopeENV0 envelope;
  envelope.crypto_kind = CRYPTO_KIND_BRS0;
  envelope.timestamp = get_monotonic_timestamp();
  Bytes nonce(24, 0);
  // The counter goes in lowest byte first: 258 gives 2, 1 and then zeros. Each delivery on this
  // wire thus gets its own nonce without any randomness.
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(nonce_count >> (8 * i));
  envelope.nonce = Nonce(std::move(nonce));
  envelope.bare_sender_id = from.value;
  envelope.bare_recipient_id = to.value;
  // services belongs to the target, so this is the sender as the target knows it, created there if
  // it was unknown.
  auto sender = services->node(from)->with_filter(
      RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)), ProtocolTypeSet::all(),
      AddressTypeSet::all(), Sequencing::PreferUnordered);
  const std::size_t envelope_len = as_on_the_wire ? ENV0_MIN_ENVELOPE_SIZE + message.size() : 0;
  auto queued = processor->enqueue_direct_message(envelope, std::move(sender),
                                                  Flow{PeerAddress{from_address, over}, to_address},
                                                  RoutingDomain::PublicInternet, std::move(message), envelope_len);
  {
    std::lock_guard lock(delivery_mutex_);
    // Counted after the message was queued, and also when the queue refused it, so a waiter in
    // wait_for checks its condition again in both cases.
    ++delivered_;
  }
  delivery_cv_.notify_all();
  if (!queued) return Err(fmt::format("{}", queued.error()));
  return to_address;
}

bool RpcWire::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(delivery_mutex_);
  for (;;) {
    // Noted before done() runs unlocked. A delivery that arrives between that check and the wait
    // makes the counter differ, so the wait returns at once and no wakeup is lost.
    const std::uint64_t seen = delivered_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!delivery_cv_.wait_until(lock, deadline, [&] { return delivered_ != seen; })) {
      lock.unlock();
      // Conditions are otherwise rechecked only after a delivery, so this last look at the
      // deadline catches one that came true by other means.
      return done();
    }
  }
}

RpcWiredNode::RpcWiredNode(std::shared_ptr<RpcWire> wire, RPCProcessorOptions options, std::size_t threads,
                           std::function<void(BriselComponentRegistry&)> extra)
    : script(std::make_shared<RpcNodeScript>(brs0_system().generate_keypair())),
      node(std::move(options), threads, [this, extra = std::move(extra)](BriselComponentRegistry& r) {
        r.register_component<Crypto>();
        r.register_with<RpcNodeServicesDouble>(script);
        services = r.lookup<RpcNodeServicesDouble>();
        // Runs last, so the extra components can look up the crypto and services registered above.
        if (extra) extra(r);
      }) {
  script->wire = wire;
  // Attaching has to wait until node.rpc and services exist. With a null wire the node gets no
  // address here, and its unscripted sends end in the "no wire" error.
  if (wire) script->address = wire->attach(id(), node.rpc, services);
}

RpcWiredNode::~RpcWiredNode() = default;

PeerInfoPtr RpcWiredNode::publish_peer_info() { return publish_peer_info_with({FourCC{"ROUT"}, FourCC{"APPM"}}); }

PeerInfoPtr RpcWiredNode::publish_peer_info_with(std::vector<Capability> capabilities) {
  NodeInfo info;
  info.timestamp = 1000;
  info.envelope_support = {EnvelopeVersion("ENV0")};
  // The signing key's public half must be listed here, as a verifier checks the signature against
  // the keys the node info declares.
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, public_key().value}};
  info.capabilities = std::move(capabilities);
  peer_info = std::make_shared<const PeerInfo>(make_signed_peer_info(info, script->own_key));
  std::lock_guard lock(script->mutex);
  // Kept twice: the member serves know() on other nodes, and the script's copy is what
  // own_peer_info gives this node's processor.
  script->own_peer_infos[static_cast<int>(RoutingDomain::PublicInternet)] = peer_info;
  return peer_info;
}

std::shared_ptr<FakeRPCNodeRef> RpcWiredNode::know(RpcWiredNode& other) {
  auto ref = services->node(other.id());
  // Publishes for the other node if it has not done so yet. The acquaintance is one-way: the other
  // node learns nothing of this one.
  if (!other.peer_info) other.publish_peer_info();
  ref->set_peer_info(RoutingDomain::PublicInternet, other.peer_info);
  return ref;
}

PeerInfoPtr rpc_fresh_peer_info(std::vector<DialInfo> dial_infos, std::vector<Capability> capabilities) {
  // A new key each time makes each result a different node. The key pair is dropped on return, so
  // nothing more can be signed for that node.
  auto key = brs0_system().generate_keypair();
  NodeInfo info;
  info.timestamp = 1;
  info.envelope_support = {EnvelopeVersion("ENV0")};
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, keypair_public_key(key).value}};
  info.capabilities = std::move(capabilities);
  for (auto& d : dial_infos) info.dial_info_detail_list.push_back(DialInfoDetail{DialInfoClass::Direct, std::move(d)});
  PeerInfo pi = make_signed_peer_info(info, key);
  pi.routing_domain = RoutingDomain::PublicInternet;
  return std::make_shared<const PeerInfo>(std::move(pi));
}

}  // namespace brisel::testing
