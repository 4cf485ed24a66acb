/*
 * Builds a node around a real NetworkManager, with doubles for its routing table, its RPC
 * processor and, by default, its data sender. NmNode wires them together, and the test steers and
 * inspects them through NmRoutingScript and NmRpcScript, each with its own mutex. Incoming direct
 * messages end up in the RPC script. Outgoing data goes through NmSendData to the manager's
 * platform network, which either records it in memory or uses real loopback sockets, depending on
 * whether the configuration names listen addresses. Code that holds a script's mutex must not call
 * a method that locks the same script.
 */
#include "brisel-core/testing/nm_doubles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/rpc_processor/rpc_message.hpp"
#include "brisel-core/testing/direct_contact_methods.hpp"

namespace brisel::testing {

namespace asio = boost::asio;

// ---- node references ----

bool NmNodeRef::supports_envelope_version(const FourCC& version) const {
  std::lock_guard lock(mutex_);
  return std::find(envelope_support_.begin(), envelope_support_.end(), version) != envelope_support_.end();
}
void NmNodeRef::add_envelope_version(const FourCC& version) {
  // Other versions are dropped silently here, while set_envelope_support stores whatever it is
  // given, so a test can still give a node a version this method would not add.
  if (version != kEnvelopeMagicEnv0) return;
  std::lock_guard lock(mutex_);
  if (std::find(envelope_support_.begin(), envelope_support_.end(), version) == envelope_support_.end()) {
    envelope_support_.push_back(version);
    // Added versions are kept sorted and without duplicates, so the order in which they were
    // learned does not show.
    std::sort(envelope_support_.begin(), envelope_support_.end());
  }
}
void NmNodeRef::set_last_flow(const Flow& flow, Timestamp ts) {
  std::lock_guard lock(mutex_);
  // There is room for one flow only: a new one replaces the old, even one of another protocol or
  // address type.
  last_flow_ = std::make_pair(flow, ts);
}
bool NmNodeRef::has_peer_info(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  // What counts is that an entry exists, not what it holds: set_dial_info with an empty list still
  // gives the node peer info in that domain.
  return dial_info_.contains(domain);
}
bool NmNodeRef::relays_through_this_node(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  auto it = relays_.find(domain);
  // A domain that was never set counts as not relaying.
  return it != relays_.end() && it->second;
}
std::vector<DialInfo> NmNodeRef::dial_info(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  auto it = dial_info_.find(domain);
  return it == dial_info_.end() ? std::vector<DialInfo>{} : it->second;
}
std::string NmNodeRef::to_string() const { return typed_key_display(id_); }
std::string NmNodeRef::debug_string() const { return "NodeRef { node_ids: [" + typed_key_display(id_) + "] }"; }
void NmNodeRef::set_dial_info(RoutingDomain domain, std::vector<DialInfo> dial_info) {
  std::lock_guard lock(mutex_);
  dial_info_[domain] = std::move(dial_info);
}
void NmNodeRef::set_envelope_support(std::vector<FourCC> versions) {
  std::lock_guard lock(mutex_);
  envelope_support_ = std::move(versions);
}
void NmNodeRef::set_relays_through_this_node(RoutingDomain domain, bool relays) {
  std::lock_guard lock(mutex_);
  relays_[domain] = relays;
}
std::vector<FourCC> NmNodeRef::envelope_support() const {
  std::lock_guard lock(mutex_);
  return envelope_support_;
}
std::optional<std::pair<Flow, Timestamp>> NmNodeRef::last_flow() const {
  std::lock_guard lock(mutex_);
  return last_flow_;
}

std::vector<std::pair<Flow, Timestamp>> NmNodeRef::last_flow_records() const {
  std::lock_guard lock(mutex_);
  if (!last_flow_) return {};
  return {*last_flow_};
}

void NmNodeRef::clear_last_flow(const Flow& flow) {
  std::lock_guard lock(mutex_);
  if (last_flow_ && last_flow_->first.remote.protocol_type == flow.remote.protocol_type &&
      last_flow_->first.remote.socket_address.address.type == flow.remote.socket_address.address.type) {
    last_flow_.reset();
  }
}

std::shared_ptr<NmNodeRef> NmRoutingScript::add_node(const NodeId& id) {
  std::lock_guard lock(mutex);
  // An unknown id gets an empty slot that is filled at once. A known id gives back the same
  // object, so its dial info and last flow survive a second registration.
  auto& slot = nodes[id];
  if (!slot) slot = std::make_shared<NmNodeRef>(id);
  return slot;
}
std::shared_ptr<NmNodeRef> NmRoutingScript::node(const NodeId& id) const {
  std::lock_guard lock(mutex);
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second;
}

// ---- routing table ----

namespace {
std::optional<RoutingDomain> default_domain(const Flow& flow) {
  const Address& a = flow.remote.socket_address.address;
  if (address_is_loopback(a)) return RoutingDomain::LocalNetwork;
  if (a.type == AddressType::IPV4) {
    if (a.octets[0] == 10) return RoutingDomain::LocalNetwork;
    return std::nullopt;
  }
  return RoutingDomain::PublicInternet;
}
// The node id is the public key's bytes under the key pair's kind.
NodeId own_id(const KeyPair& own) { return NodeId{own.kind, BareNodeId(own.value.key.bytes)}; }
}  // namespace

std::optional<RoutingDomain> NmRoutingTable::routing_domain_for_flow(const Flow& flow) const {
  std::lock_guard lock(script_->mutex);
  // A scripted domain_for_flow runs with the script's mutex held, so it must not call methods that
  // lock the script, such as add_node.
  return script_->domain_for_flow ? script_->domain_for_flow(flow) : default_domain(flow);
}
bool NmRoutingTable::matches_own_node_id(const std::vector<NodeId>& ids) const {
  std::lock_guard lock(script_->mutex);
  const NodeId own = own_id(script_->own);
  // One match is enough, and an empty list never matches.
  return std::any_of(ids.begin(), ids.end(), [&](const NodeId& id) { return id == own; });
}
std::optional<NodeId> NmRoutingTable::own_node_id(const CryptoKind& kind) const {
  std::lock_guard lock(script_->mutex);
  // The script holds a single key pair, so a kind other than its own has no node id, and likewise
  // no secret key below. Both come from the same pair and therefore belong together.
  if (kind != script_->own.kind) return std::nullopt;
  return own_id(script_->own);
}
std::optional<SecretKey> NmRoutingTable::secret_key(const CryptoKind& kind) const {
  std::lock_guard lock(script_->mutex);
  if (kind != script_->own.kind) return std::nullopt;
  return SecretKey{kind, BareSecretKey(script_->own.value.secret.bytes)};
}
Result<NetNodeRefPtr, std::string> NmRoutingTable::lookup_net_node_ref(const NodeId& id) const {
  if (matches_own_node_id({id})) return Err(std::string("can't look up own node id in routing table"));
  // An unknown node is a success that carries a null pointer; the error is kept for the node's own
  // id. Callers have to check both.
  return NetNodeRefPtr(script_->node(id));
}
std::vector<PeerInfoPtr> NmRoutingTable::find_bootstrap_peer_infos(std::size_t per_kind_limit) const {
  std::lock_guard lock(script_->mutex);
  std::vector<PeerInfoPtr> out = script_->bootstrap_peers;
  // The cap is six times the limit: with a limit of 2 and 20 scripted peers, the first 12 come
  // back.
  if (out.size() > per_kind_limit * 6) out.resize(per_kind_limit * 6);
  return out;
}
Result<NetNodeRefPtr, std::string> NmRoutingTable::register_node_with_id(RoutingDomain, const NodeId& id, Timestamp) {
  {
    // The lock has a block of its own because matches_own_node_id and add_node take the same mutex
    // afterwards. The failure is not used up: registrations keep failing until the test clears it.
    std::lock_guard lock(script_->mutex);
    if (script_->register_failure) return Err(*script_->register_failure);
  }
  if (matches_own_node_id({id})) return Err(std::string("can't register own node"));
  return NetNodeRefPtr(script_->add_node(id));
}
ConnectionNodeRefPtr NmRoutingTable::lookup_node_ref(const NodeId& id) const { return script_->node(id); }
Result<NetFilteredNodeRef, std::string> NmRoutingTable::register_node_with_peer_info(const PeerInfoPtr& peer_info) {
  // Both checks come before the first use: the pointer is read below, and front() needs at least
  // one id.
  if (!peer_info || peer_info->node_ids.items.empty()) return Err(std::string("Can't create node with no node id"));
  {
    std::lock_guard lock(script_->mutex);
    if (script_->register_failure) return Err(*script_->register_failure);
  }
  // One own id among several is enough to refuse the whole peer info.
  if (matches_own_node_id(peer_info->node_ids.items)) return Err(std::string("can't register own node id in routing table"));
  // The entry is filed under the first id only, so a later lookup by one of the others does not
  // find it through this call.
  auto node = script_->add_node(peer_info->node_ids.items.front());
  std::vector<DialInfo> dial_info;
  for (const auto& d : peer_info->node_info.dial_info_detail_list) dial_info.push_back(d.dial_info);
  bool keep;
  {
    std::lock_guard lock(script_->mutex);
    keep = script_->held_peer_info_is_newer;
  }
  // Held dial info stays only if the script calls it newer and the node has some for this domain.
  // A node just added has none, so it takes the list given even with the flag set.
  if (!keep || node->dial_info(peer_info->routing_domain).empty())
    node->set_dial_info(peer_info->routing_domain, std::move(dial_info));
  NetFilteredNodeRef out{node};
  // The returned reference is limited to the domain the peer info was for; its other filters keep
  // their defaults.
  out.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(peer_info->routing_domain));
  return out;
}
std::vector<PeerTableData> NmRoutingTable::recent_peer_table() const {
  std::lock_guard lock(script_->mutex);
  return script_->recent_peers;
}
std::vector<NodeId> NmRoutingTable::own_node_ids() const {
  // Only this one kind is asked for, so a script with a key pair of another kind gives an empty
  // list.
  auto id = own_node_id(CRYPTO_KIND_BRS0);
  return id ? std::vector<NodeId>{*id} : std::vector<NodeId>{};
}
AddressTypeSet NmRoutingTable::outbound_address_types(RoutingDomain) const {
  std::lock_guard lock(script_->mutex);
  return script_->outbound_address_types;
}

std::vector<NodeId> NmRoutingTable::known_node_ids(const std::vector<NodeId>& ids) const {
  std::lock_guard lock(script_->mutex);
  std::vector<NodeId> out;
  for (const auto& id : ids) {
    // An id has to be both in the table and marked steady. With nodes a and b in the table and b
    // and c steady, asking for a, b, c gives b. The order of the question is kept.
    if (script_->nodes.contains(id) && script_->steady.contains(id)) out.push_back(id);
  }
  return out;
}

RPCNodeRefPtr NmRoutingTable::rpc_node_ref(const NetFilteredNodeRef& ref) const {
  // The wrapper keeps the filtered reference, which enqueue_direct_message takes out again to
  // record the sender.
  return std::make_shared<const NmRpcNodeRef>(ref);
}

// ---- RPC processor ----

bool NmRpcScript::wait_messages(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex);
  // The count is a total since the script was made, not since this call, and one already reached
  // returns without waiting.
  return changed.wait_for(lock, limit, [&] { return messages.size() >= count; });
}
std::vector<DirectMessage> NmRpcScript::received() const {
  std::lock_guard lock(mutex);
  return messages;
}

ComponentResult NmRpcProcessor::enqueue_direct_message(EnvelopeENV0 envelope, RPCNodeRefPtr sender_noderef, Flow flow,
                                                       RoutingDomain routing_domain, Bytes body, std::size_t) {
  // Only references made by this file's rpc_node_ref and with_filter pass the cast; a null sender
  // fails it as well and is turned into an error.
  auto sender = std::dynamic_pointer_cast<const NmRpcNodeRef>(sender_noderef);
  if (!sender) return Err(ComponentError::message("sender is not a stand-in node reference"));
  {
    std::lock_guard lock(script_->mutex);
    // A scripted failure returns before the message is stored, so a rejected message neither shows
    // in received() nor wakes a waiter.
    if (script_->enqueue_failure) return Err(ComponentError::message(*script_->enqueue_failure));
    script_->messages.push_back(DirectMessage{std::move(envelope), sender->net_ref(), std::move(flow), routing_domain,
                                              std::move(body)});
  }
  script_->changed.notify_all();
  return {};
}

ComponentResult NmRpcProcessor::enqueue_safety_routed_message(RPCMessageHeaderDetailDirect, PublicKey, Sequencing,
                                                              std::uint64_t, Bytes) {
  // Routed messages of either form come back as an error, and nothing is stored or signalled for
  // them.
  return Err(ComponentError::message("routed messages are not recorded here"));
}

ComponentResult NmRpcProcessor::enqueue_private_routed_message(RPCMessageHeaderDetailDirect, PublicKey, PublicKey,
                                                               SafetySpec, std::uint64_t, Bytes) {
  return Err(ComponentError::message("routed messages are not recorded here"));
}

NodeIdGroup NmRpcNodeRef::node_ids() const {
  NodeIdGroup group;
  for (const auto& id : ref_.node->node_ids()) typed_key_group_add(group, id);
  return group;
}

std::optional<RoutingDomain> NmRpcNodeRef::best_routing_domain() const {
  // The order sets the preference: a reference that allows both domains answers LocalNetwork.
  for (auto d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    if (ref_.routing_domain_set.contains(d)) return d;
  }
  return std::nullopt;
}

RPCNodeRefPtr NmRpcNodeRef::with_filter(RoutingDomainSet domains, ProtocolTypeSet protocols, AddressTypeSet addresses,
                                        Sequencing sequencing) const {
  // The new reference takes the filters as given and shares the node with the present one, which
  // stays unchanged.
  NetFilteredNodeRef narrowed{ref_.node, domains, protocols, addresses, sequencing};
  return std::make_shared<const NmRpcNodeRef>(std::move(narrowed));
}

asio::awaitable<Result<NetNodeRefPtr, std::string>> NmRpcProcessor::resolve_node(NodeId id, SafetySelection) {
  std::function<Result<NetNodeRefPtr, std::string>(const NodeId&)> resolve;
  {
    std::lock_guard lock(script_->mutex);
    // The hook is copied under the lock and called after it, so it may use the script itself.
    resolve = script_->resolve;
  }
  // Without a hook each id counts as not found, which is a success with a null pointer and not an
  // error.
  if (!resolve) co_return NetNodeRefPtr{};
  co_return resolve(id);
}

asio::awaitable<Result<NetworkResult<void>, std::string>> NmRpcProcessor::rpc_call_return_receipt(
    NetFilteredNodeRef node, Sequencing sequencing, DialInfo to, Bytes receipt) {
  NmRpcScript::ReturnReceiptCall call;
  call.to = std::move(to);
  // The last flow is copied now because the node may get another before the test looks at the
  // record. A node of another type leaves the field empty.
  if (auto n = std::dynamic_pointer_cast<NmNodeRef>(node.node)) call.last_flow_at_send = n->last_flow();
  call.node = std::move(node);
  call.sequencing = sequencing;
  call.receipt = std::move(receipt);
  std::function<Result<NetworkResult<void>, std::string>(const NmRpcScript::ReturnReceiptCall&)> outcome;
  {
    std::lock_guard lock(script_->mutex);
    outcome = script_->return_receipt_outcome;
    // The call is recorded before the outcome is worked out, so it is there even if the hook
    // answers with a failure. It is copied in because the hook still needs it.
    script_->return_receipts.push_back(call);
  }
  // This wakes waiters on the condition variable, but wait_messages counts direct messages only
  // and is not satisfied by a receipt.
  script_->changed.notify_all();
  if (!outcome) co_return NetworkResult<void>::value();
  co_return outcome(call);
}

// ---- sending of data ----

asio::awaitable<Result<SendDataResult, std::string>> NmSendData::send_data(NetFilteredNodeRef target,
                                                                           std::optional<DialInfo> opt_relay_di,
                                                                           Bytes data) {
  // The registry is held weakly, since it owns the manager, which in turn holds this sender; a
  // strong reference would keep the three alive for good. Once the node is gone, sending gives an
  // error.
  auto registry = registry_.lock();
  if (!registry) co_return Err(std::string("node is gone"));
  auto manager = registry->lookup<NetworkManager>();
  // Without a relay dial info the bytes go to one of the node's own.
  const bool own_dial_info = !opt_relay_di.has_value();
  std::optional<DialInfo> chosen = std::move(opt_relay_di);
  if (!chosen) {
    for (auto domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
      // Local dial info is tried before public, and the first one that passes the protocol and
      // address filters wins. With a UDP-only filter, a node with local TCP and public UDP is
      // reached over public UDP.
      if (!target.routing_domain_set.contains(domain)) continue;
      for (const auto& d : target.node->dial_info(domain)) {
        if (!target.protocol_type_set.contains(dial_info_protocol_type(d))) continue;
        if (!target.address_type_set.contains(dial_info_socket_address(d).address.type)) continue;
        chosen = d;
        break;
      }
      // The inner break leaves only the list of one domain; this one keeps the public domain from
      // replacing a local choice.
      if (chosen) break;
    }
  }
  if (!chosen) {
    // Finding no way to the node is a normal result with no_connection inside, not an Err. It can
    // only happen without a relay dial info, because that one is used without checking the
    // filters.
    co_return SendDataResult{NetworkResult<UniqueFlow>::no_connection(IoError::other("no contact method")),
                             NodeContactMethodResultKind::NoContactMethod, {}, std::nullopt};
  }
  const std::string method = "Direct(" + dial_info_log_text(*chosen) + ")";
  // The target's node ids go along so that the UDP send gate can tell for which node the datagram
  // is meant.
  auto sent = co_await manager->net()->send_data_to_dial_info(*chosen, std::move(data),
                                                              UdpSendFor::node(target.node->node_ids()));
  // Only a failure of the call itself becomes an Err; a refused or missing connection travels on
  // inside the result.
  if (!sent) co_return Err(sent.error().message);
  co_return SendDataResult{std::move(*sent), NodeContactMethodResultKind::Resolved, method, *chosen, own_dial_info};
}

asio::awaitable<Result<NetworkResult<UniqueFlow>, std::string>> NmSendData::send_data_cm_existing(
    NetNodeRefPtr node, Sequencing sequencing, Bytes data) {
  auto registry = registry_.lock();
  if (!registry) co_return Err(std::string("node is gone"));
  auto manager = registry->lookup<NetworkManager>();
  auto nm_node = std::dynamic_pointer_cast<NmNodeRef>(node);
  // A node of another type has no last flow here and ends in the no_connection answer below.
  auto last = nm_node ? nm_node->last_flow() : std::nullopt;
  // As the real send: a datagram flow never satisfies EnsureOrdered.
  if (last && sequencing == Sequencing::EnsureOrdered && last->first.remote.protocol_type == ProtocolType::UDP) {
    last.reset();
  }
  if (!last) {
    co_return NetworkResult<UniqueFlow>::no_connection(
        IoError::other("should have found an existing connection for " + node->to_string()));
  }
  const Flow flow = last->first;
  if (flow.remote.protocol_type == ProtocolType::UDP) {
    // A datagram needs no open connection, so the flow's remote address is turned into a dial info
    // and sent to directly. Other protocols have to find the existing flow.
    auto sent = co_await manager->net()->send_data_to_dial_info(DialInfoUDP{flow.remote.socket_address}, std::move(data),
                                                                UdpSendFor::node(node->node_ids()));
    if (!sent) co_return Err(sent.error().message);
    co_return std::move(*sent);
  }
  auto sent = co_await manager->net()->send_data_to_existing_flow(flow, std::move(data), UdpSendFor::node(node->node_ids()));
  if (!sent) co_return Err(sent.error().message);
  // The flow was remembered but could not take the data. It is reported as no connection, and no
  // new one is opened here.
  if (!sent->is_sent()) {
    co_return NetworkResult<UniqueFlow>::no_connection(IoError::other("failed to send to existing flow"));
  }
  co_return NetworkResult<UniqueFlow>::value(sent->unique_flow());
}

// ---- platform networks ----

asio::awaitable<Result<bool, std::string>> NmListeningPlatform::startup() {
  auto r = co_await net_->startup(config_);
  if (!r) co_return Err(r.error());
  // A refused bind has already come back as an error with its text, so this platform never answers
  // false.
  co_return true;
}
asio::awaitable<void> NmListeningPlatform::shutdown() { co_await net_->shutdown(); }

bool NmRecordingNet::gate_passes(const UdpSendFor& send_for, const SocketAddress& to, std::uint64_t bytes) const {
  auto r = registry_.lock();
  // The gate is open when there is nothing to ask: a registry already gone, no network manager or
  // no address filter lets the datagram pass.
  if (!r) return true;
  auto manager = lookup_component_as<NetworkManagerConnectionAPI>(*r);
  auto filter = manager ? manager->address_filter() : nullptr;
  // Only whether a permit was granted matters; the permit itself is dropped at once.
  return !filter || filter->udp_send_permit(send_for, to, bytes).has_value();
}

asio::awaitable<Result<NetworkResult<UniqueFlow>, NetworkError>> NmRecordingNet::send_data_to_dial_info(
    DialInfo dial_info, Bytes data, UdpSendFor send_for) {
  const PeerAddress remote{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)};
  // The gate applies to UDP alone. A refused datagram returns before it is recorded, so sent()
  // shows only what was let through.
  if (remote.protocol_type == ProtocolType::UDP && !gate_passes(send_for, remote.socket_address, data.size())) {
    co_return NetworkResult<UniqueFlow>::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
  }
  {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(dial_info), std::move(data)});
  }
  // With no socket behind it, the flow has no local address and no connection id.
  co_return NetworkResult<UniqueFlow>::value(UniqueFlow{Flow{remote, std::nullopt}, std::nullopt});
}
asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> NmRecordingNet::connect_to_dial_info(
    std::optional<SocketAddress>, DialInfo, std::uint32_t) {
  co_return NetworkResult<ProtocolNetworkConnectionPtr>::no_connection(IoError::other("no sockets here"));
}
asio::awaitable<Result<NetworkResult<Flow>, NetworkError>> NmRecordingNet::send_hole_punch_to_dial_info(
    DialInfo dial_info, UdpSendFor send_for) {
  const PeerAddress remote{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)};
  // A hole punch carries no data, so the gate is asked about 0 bytes.
  if (remote.protocol_type == ProtocolType::UDP && !gate_passes(send_for, remote.socket_address, 0)) {
    co_return NetworkResult<Flow>::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
  }
  {
    std::lock_guard lock(mutex_);
    // A punch over another protocol is recorded too, although it is then answered with
    // service_unavailable; punched() therefore lists attempts and not successes.
    punched_.push_back(dial_info);
  }
  if (remote.protocol_type != ProtocolType::UDP) {
    co_return NetworkResult<Flow>::service_unavailable("unimplemented for this protocol");
  }
  co_return NetworkResult<Flow>::value(
      Flow{remote, SocketAddress{remote.socket_address.address, static_cast<std::uint16_t>(40000)}});
}
asio::awaitable<Result<NetworkResult<void>, NetworkError>> NmRecordingNet::send_oneshot_to_dial_info(
    DialInfo dial_info, Bytes data, UdpSendFor send_for) {
  if (dial_info_protocol_type(dial_info) == ProtocolType::UDP &&
      !gate_passes(send_for, dial_info_socket_address(dial_info), data.size())) {
    co_return NetworkResult<void>::no_connection(IoError::other(std::string(kUdpSendGateRefusedText)));
  }
  // No co_await follows, so holding the lock to the end does not carry it over a suspension.
  std::lock_guard lock(mutex_);
  sent_.push_back({std::move(dial_info), std::move(data)});
  co_return NetworkResult<void>::value();
}
asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>> NmRecordingNet::send_recv_oneshot_to_dial_info(
    DialInfo, Bytes, std::uint32_t, UdpSendFor) {
  // Nothing is recorded here and the gate is not asked, as there is no peer that could answer.
  co_return NetworkResult<Bytes>::no_connection(IoError::other("no sockets here"));
}
asio::awaitable<Result<ExistingFlowSendResult, NetworkError>> NmRecordingNet::send_data_to_existing_flow(
    Flow flow, Bytes data, UdpSendFor send_for) {
  if (flow.remote.protocol_type == ProtocolType::UDP && !gate_passes(send_for, flow.remote.socket_address, data.size())) {
    // The bytes go back to the caller, who can then send them another way.
    co_return ExistingFlowSendResult::refused(std::move(data));
  }
  {
    std::lock_guard lock(mutex_);
    // The entry is stored as a UDP dial info whatever the flow's protocol is, so a test can rely
    // on its address and data but not on its type.
    sent_.push_back({DialInfoUDP{flow.remote.socket_address}, std::move(data)});
  }
  co_return ExistingFlowSendResult::sent(UniqueFlow{std::move(flow), std::nullopt});
}
void NmRecordingNet::clear() {
  std::lock_guard lock(mutex_);
  sent_.clear();
  punched_.clear();
}
std::vector<DialInfo> NmRecordingNet::punched() const {
  std::lock_guard lock(mutex_);
  return punched_;
}
std::vector<NmSentDatagram> NmRecordingNet::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

asio::awaitable<Result<bool, std::string>> NmRecordingPlatform::startup() {
  // With bind_retry set the start answers false and leaves started_ as it was, which lets a test
  // play a start that did not bind.
  if (bind_retry) co_return false;
  started_ = true;
  co_return true;
}
asio::awaitable<void> NmRecordingPlatform::stop_tasks() { co_return; }
asio::awaitable<void> NmRecordingPlatform::shutdown() {
  // Only the flag changes; what was recorded stays readable after the shutdown.
  started_ = false;
  co_return;
}

// ---- the node ----

NmNode::NmNode(NmNodeConfig config) {
  BriselConfig c;
  c.program_name = config.name;
  if (config.network_key_password) c.network.network_key_password.emplace(*config.network_key_password);
  c.capabilities.disable = config.disabled_capabilities;
  c.network.routing_table.bootstrap = config.bootstrap;
  registry.emplace(BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(c))});
  // Crypto comes first because the node's key pair is generated with it, and the pair has to be in
  // the script before the routing table that reads it is registered.
  registry->register_component<Crypto>();
  routing->own = registry->lookup<Crypto>()->get(CRYPTO_KIND_BRS0)->generate_keypair();
  registry->register_with<NmRoutingTable>(routing);
  registry->register_with<NmRpcProcessor>(rpc);
  send = std::make_shared<NmSendData>(WeakBriselComponentRegistry(*registry));
  NetworkManagerOptions options = std::move(config.options);
  if (config.own_sender) {
    // With own_sender the manager sends by itself and needs contact methods, so direct ones are
    // put in unless the options bring their own. Otherwise the sender double fills the gap.
    if (!options.contact_methods) {
      auto methods = std::make_shared<DirectContactMethods>();
      methods->set_registry(WeakBriselComponentRegistry(*registry));
      options.contact_methods = methods;
    }
  } else if (!options.send_data) {
    options.send_data = send;
  }
  if (!options.platform_factory) {
    // The values are copied because the factory may run after the constructor has returned and its
    // config is gone. It also captures this node, so it must not be called once the node is
    // destroyed.
    const std::vector<Address> listen = config.listen;
    const std::uint16_t port = config.listen_port;
    options.platform_factory = [this, listen, port](const BriselComponentRegistry& r) -> std::shared_ptr<ManagedPlatformNetwork> {
      std::shared_ptr<ManagedPlatformNetwork> made;
      // No listen addresses means no sockets: the node then gets the recorder, and recorder()
      // finds it.
      if (listen.empty()) {
        made = std::make_shared<NmRecordingPlatform>(r);
      } else {
        LoopbackListenConfig lc;
        lc.addresses = listen;
        // A port of 5150 puts TCP and UDP on 5150 and WS on 5151, while 0 stays 0 for the three of
        // them.
        lc.tcp_port = port;
        // WS on a port of its own, so that a WS dial info never names the TCP listener's address.
        lc.ws_port = port == 0 ? 0 : static_cast<std::uint16_t>(port + 1);
        lc.udp_port = port;
        made = std::make_shared<NmListeningPlatform>(r, lc);
      }
      std::lock_guard lock(mutex_);
      // The node remembers the newest platform made here. With a factory from the options this
      // line never runs, and platform() stays null.
      platform_ = made;
      return made;
    };
  }
  // The manager is registered last, when the routing table and the RPC processor are in place and
  // the options are complete.
  registry->register_with<NetworkManager>(std::move(options));
  manager = registry->lookup<NetworkManager>();
}

NmNode::~NmNode() {
  {
    // The node gives up its own references to the platform and the manager first, so that it keeps
    // neither alive while the registry releases its components.
    std::lock_guard lock(mutex_);
    platform_.reset();
  }
  manager.reset();
  if (registry) registry->release_components();
}

// This is derived in the same way as the routing table's own id, so the two are equal for the same
// key pair.
NodeId NmNode::node_id() const { return NodeId{routing->own.kind, BareNodeId(routing->own.value.key.bytes)}; }

std::shared_ptr<ManagedPlatformNetwork> NmNode::platform() const {
  std::lock_guard lock(mutex_);
  return platform_;
}
std::shared_ptr<NmRecordingNet> NmNode::recorder() const {
  // The result is null before the platform is made, and also when the node listens on real
  // sockets; listener() is the counterpart for that case.
  auto p = std::dynamic_pointer_cast<NmRecordingPlatform>(platform());
  return p ? p->recorder() : nullptr;
}
std::shared_ptr<LoopbackPlatformNetwork> NmNode::listener() const {
  auto p = std::dynamic_pointer_cast<NmListeningPlatform>(platform());
  return p ? p->loopback() : nullptr;
}

Flow nm_flow(ProtocolType protocol, Address remote, std::uint16_t port) {
  // The flow has no local address, like the ones the recorder returns for data it sent to a dial
  // info.
  return Flow{PeerAddress{SocketAddress{remote, port}, protocol}, std::nullopt};
}

}  // namespace brisel::testing
