/*
 * Carries calls both ways between the network manager and the RPC processor, turning each side's
 * node references, results and errors into the other's. A reference is first unwrapped to the
 * routing table's own FilteredNodeRef and then wrapped in the view the callee expects; one that
 * cannot be unwrapped ends the call with an error before anything is sent. RPC errors are
 * flattened to strings, while the network manager's errors are passed on as they come. Receipt
 * outcomes take a separate path, through a detached task that feeds a one-shot channel.
 */
#include "brisel-core/src/node/rpc_network_bridge.hpp"

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/network_manager/send_data/send_data.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The return after it covers a value outside the enumeration, which counts as
// cancelled.
ReceiptEvent receipt_event_of(ReceiptOutcomeKind kind) {
  switch (kind) {
    case ReceiptOutcomeKind::OutOfBand: return ReceiptEvent::ReturnedOutOfBand;
    case ReceiptOutcomeKind::InBand: return ReceiptEvent::ReturnedInBand;
    case ReceiptOutcomeKind::Safety: return ReceiptEvent::ReturnedSafety;
    case ReceiptOutcomeKind::Private: return ReceiptEvent::ReturnedPrivate;
    case ReceiptOutcomeKind::Expired: return ReceiptEvent::Expired;
    case ReceiptOutcomeKind::Cancelled: return ReceiptEvent::Cancelled;
  }
  return ReceiptEvent::Cancelled;
}

// Hands the receipt's end to the RPC processor's waiter. The record always ends (a record dropped
// at shutdown ends as cancelled), so this task does too.
boost::asio::awaitable<void> forward_receipt_outcome(ReceiptWaiter waiter, OneShot<ReceiptEvent>::Sender sender) {
  // Both parameters are taken by value and so live in the coroutine frame, since the function that
  // spawned this task has returned by the time the wait ends. Only the kind is passed on, and a
  // failed send is ignored because the receiver may be gone.
  const ReceiptOutcome outcome = co_await waiter.wait();
  (void)sender.send(receipt_event_of(outcome.kind));
}

}  // namespace

// The returned pointer shares ownership, so the component stays alive while a caller holds it,
// even across a suspension.
std::shared_ptr<NetworkManager> RPCNetworkBridge::network_manager() const {
  auto manager = registry().lookup<NetworkManager>();
  if (!manager) log_expect_failed(kOptionUnwrapMessage);
  return manager;
}

std::shared_ptr<RPCProcessor> RPCNetworkBridge::rpc_processor() const {
  auto processor = registry().lookup<RPCProcessor>();
  if (!processor) log_expect_failed(kOptionUnwrapMessage);
  return processor;
}

ComponentResult RPCNetworkBridge::startup() { return rpc_processor()->startup(); }

// ---- the RPC processor for the network manager ----

boost::asio::awaitable<Result<NetNodeRefPtr, std::string>> RPCNetworkBridge::resolve_node(NodeId id,
                                                                                          SafetySelection safety) {
  auto rpc = rpc_processor();
  // The guard is a local of the coroutine, so it is held across the whole search and the
  // conversion of its result, not just while the search is started.
  auto guard = rpc->enter();
  if (!guard) co_return Err(guard.error().to_string());
  auto found = co_await rpc->public_internet_peer_search(std::move(id), std::move(safety));
  if (!found) co_return Err(found.error().to_string());
  // A search that ran but found nobody is a success holding a null reference. Callers must test
  // the pointer as well as the result.
  if (!*found) co_return NetNodeRefPtr{};
  auto ref = table_filtered_node_ref(*found);
  if (!ref) co_return Err(std::string("node reference is not the routing table's"));
  co_return table_net_node_ref(std::move(*ref));
}

// The Sequencing argument is left unnamed because it has no effect here. An error in the outer
// result means the statement could not be made or handed over; how the network treated it is in
// the inner NetworkResult, which is returned unchanged.
boost::asio::awaitable<Result<NetworkResult<void>, std::string>> RPCNetworkBridge::rpc_call_return_receipt(
    NetFilteredNodeRef node, Sequencing, DialInfo to, Bytes receipt) {
  auto rpc = rpc_processor();
  auto ref = table_filtered_node_ref(node);
  if (!ref) co_return Err(std::string("node reference is not the routing table's"));
  // Named values: a temporary inside the awaited call is destroyed twice by the compiler in use.
  // At the dial info itself: its protocol decides the send's ordering.
  Destination target = Destination::relay(std::move(to), table_rpc_node_ref(std::move(*ref)));
  auto sent = co_await rpc->rpc_call_return_receipt(std::move(target), std::move(receipt));
  if (!sent) co_return Err(sent.error().to_string());
  co_return std::move(*sent);
}

boost::asio::awaitable<Result<NetworkResult<void>, std::string>> RPCNetworkBridge::rpc_call_signal(
    NetNodeRefPtr node, DialInfo relay_di, NetworkSignal signal) {
  auto rpc = rpc_processor();
  // The cast gives null both for a null node and for a reference of another class, so one test
  // covers the two.
  auto table_ref = std::dynamic_pointer_cast<TableNetNodeRef>(node);
  if (!table_ref) co_return Err(std::string("node reference is not the routing table's"));
  SignalInfo info;
  // Any kind other than HolePunch is sent as a reverse connect, which has no place for
  // opt_dial_info: a dial info set on such a signal is dropped.
  if (signal.kind == NetworkSignal::Kind::HolePunch) {
    info.value = SignalInfoHolePunch{std::move(signal.receipt), std::move(signal.peer_info), std::move(signal.opt_dial_info)};
  } else {
    info.value = SignalInfoReverseConnect{std::move(signal.receipt), std::move(signal.peer_info)};
  }
  Destination target = Destination::relay(std::move(relay_di), table_rpc_node_ref(table_ref->filtered()));
  auto sent = co_await rpc->rpc_call_signal(std::move(target), std::move(info));
  if (!sent) co_return Err(sent.error().to_string());
  co_return std::move(*sent);
}

boost::asio::awaitable<Result<bool, std::string>> RPCNetworkBridge::rpc_call_status_ping(NetNodeRefPtr node) {
  auto rpc = rpc_processor();
  auto table_ref = std::dynamic_pointer_cast<TableNetNodeRef>(node);
  if (!table_ref) co_return Err(std::string("node reference is not the routing table's"));
  // The routing table's own ping: the node's contact method, unsafe.
  Destination target = Destination::direct(table_rpc_node_ref(table_ref->filtered()));
  auto status = co_await rpc->rpc_call_status(std::move(target));
  if (!status) co_return Err(status.error().to_string());
  // Only a StatusAnswered alternative counts as true. A call that completed with any other status
  // gives false, and an error is kept for a call that could not be carried out.
  co_return std::holds_alternative<StatusAnswered>(*status);
}

// The pointer is tested before use, so a null processor reads as "has not answered". The two
// checks below work alike, one by host without a port, the other for stream transports.
bool RPCNetworkBridge::has_answered_at(const NodeId& node, const SocketAddress& at) const {
  auto rpc = rpc_processor();
  return rpc && rpc->has_answered_at(node, at);
}

bool RPCNetworkBridge::has_answered_at_host(const NodeId& node, const Address& host) const {
  auto rpc = rpc_processor();
  return rpc && rpc->has_answered_at_host(node, host);
}

bool RPCNetworkBridge::has_answered_over_stream_at(const NodeId& node, const SocketAddress& at) const {
  auto rpc = rpc_processor();
  return rpc && rpc->has_answered_over_stream_at(node, at);
}

// ---- the network manager for the RPC processor ----

void RPCNetworkBridge::punish_node_id(const NodeId& id, PunishmentCause cause) {
  network_manager()->address_filter()->punish_node_id(id, cause);
}

void RPCNetworkBridge::report_inbound(RoutingDomain domain) {
  network_manager()->online_detector().update_online_state(domain, OnlineReport::alive());
}

namespace {

// Translates one send result for the RPC processor. The relay is only a fallback for the contact
// dial info and never makes a contact direct: with no contact dial info in sent and a relay R, the
// result names R but direct_contact is false, even if sent had it set.
RPCSendDataResult rpc_send_data_result(SendDataResult sent, std::optional<DialInfo> relay) {
  RPCSendDataResult out;
  // The dial info the send tried, whether it went out or not: a failed send is charged to its
  // transport (for a send over a safety route, to that route's ordering), and a status answer to a
  // send that went straight to the target's own dial info tells where the target sees this node.
  out.contact_dial_info = sent.contact_dial_info ? sent.contact_dial_info : std::move(relay);
  out.direct_contact = sent.direct_contact && sent.contact_dial_info.has_value();
  if (sent.network_result.is_value()) {
    UniqueFlow unique = std::move(*sent.network_result);
    RPCSentFlow flow;
    // The transport is read out of unique.flow before that flow is moved away two lines below;
    // swapping the steps would read a moved-from value.
    flow.transport = RPCTransportType{unique.flow.remote.protocol_type, unique.flow.remote.socket_address.address.type};
    flow.connection_id = unique.connection_id;
    flow.flow = std::move(unique.flow);
    out.network_result = NetworkResult<RPCSentFlow>::value(std::move(flow));
  } else {
    // No flow exists in this branch, so the cast only carries the non-value outcome over to the
    // other result type.
    out.network_result = sent.network_result.cast<RPCSentFlow>();
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<RPCSendDataResult, std::string>> RPCNetworkBridge::send_message_envelope(
    RPCNodeRefPtr node, std::optional<DialInfo> relay, Bytes message, std::optional<OnWordOf> on_word_of) {
  auto ref = table_filtered_node_ref(node);
  if (!ref) co_return Err(std::string("node reference is not the routing table's"));
  // The downcast below relies on table_net_filtered putting a TableNetNodeRef into target.node.
  // The mark has to be set before target is moved into the send.
  NetFilteredNodeRef target = table_net_filtered(std::move(*ref));
  // Every send the network manager makes for it (a dial, a punch, a relayed send) carries the mark.
  if (on_word_of) static_cast<TableNetNodeRef&>(*target.node).set_on_word_of(std::move(*on_word_of));
  // The relay is not moved here because the translation of the result still needs it as its
  // fallback.
  auto sent = co_await network_manager()->send_envelope(std::move(target), relay, std::move(message));
  if (!sent) co_return Err(std::move(sent.error()));
  co_return rpc_send_data_result(std::move(*sent), std::move(relay));
}

boost::asio::awaitable<Result<RPCSendDataResult, std::string>> RPCNetworkBridge::send_message_envelope_over_flow(
    RPCNodeRefPtr node, Flow flow, OverFlowSend kind, Bytes message) {
  auto ref = table_filtered_node_ref(node);
  if (!ref) co_return Err(std::string("node reference is not the routing table's"));
  auto sent = co_await network_manager()->send_envelope_over_flow(table_net_filtered(std::move(*ref)), std::move(flow),
                                                                  kind, std::move(message));
  if (!sent) co_return Err(std::move(sent.error()));
  // There is no relay to fall back on, so the contact dial info stays empty unless the network
  // manager reports one.
  co_return rpc_send_data_result(std::move(*sent), std::nullopt);
}

// No value means that the credit rule does not apply to this address, which is different from a
// credit of 0.
std::optional<std::uint64_t> RPCNetworkBridge::unanswered_send_credit(const NodeId& to_node, const PeerAddress& to) const {
  // The RPC processor asked its answered addresses first.
  if (!held_to_udp_send_credit(to, [] { return false; })) {
    return std::nullopt;
  }
  // The filter is asked by node and bare address, without the port: ports 5150 and 5151 on one
  // host put the same question for a node.
  return network_manager()->address_filter()->unanswered_udp_send_credit(to_node, to.socket_address.address);
}

void RPCNetworkBridge::node_answered_at(const NodeId& node, const Flow& over) {
  network_manager()->node_answered_at(node, over);
}

bool RPCNetworkBridge::holds_socket_at(const NodeId& node, const PeerAddress& at) const {
  auto manager = network_manager();
  return manager && manager->address_filter()->holds_socket_at(node, at);
}

void RPCNetworkBridge::report_send_failed(RoutingDomain domain, std::vector<NodeId> node_ids, Timestamp send_ts,
                                          bool udp) {
  // The failure is dated by the time of the send, not of this report. UDP is filed under Message
  // framing and everything else under Connection.
  network_manager()->online_detector().update_online_state(
      domain, OnlineReport::failures(udp ? FramingType::Message : FramingType::Connection, send_ts, std::move(node_ids)));
}

void RPCNetworkBridge::report_answered_exchange(std::vector<NodeId> node_ids) {
  network_manager()->report_answered_exchange(true, node_ids);
}

// Takes neither a send time nor a transport, unlike report_send_failed, so the loss is dated now
// and filed under Message framing whatever the question travelled over.
void RPCNetworkBridge::report_question_lost(RoutingDomain domain, std::vector<NodeId> node_ids) {
  network_manager()->online_detector().update_online_state(
      domain, OnlineReport::failures(FramingType::Message, get_raw_timestamp(), std::move(node_ids)));
}

bool RPCNetworkBridge::public_internet_offline() const { return network_manager()->public_internet_offline(); }

// Returns null when the manager is not started, when its connection manager's startup lock cannot
// be entered, or when no scope can be had for the id. The node argument plays no part. The lock
// guard covers only the taking of the scope and does not travel with the returned pointer.
std::shared_ptr<void> RPCNetworkBridge::hold_connection(RPCNodeRefPtr, std::uint64_t connection_id) {
  auto manager = network_manager();
  if (!manager->is_started()) return nullptr;
  auto connections = manager->connection_manager();
  auto guard = connections->startup_lock().enter();
  if (!guard) return nullptr;
  auto scope = connections->try_connection_ref_scope(connection_id);
  if (!scope) return nullptr;
  // The shared_ptr<void> remembers how to destroy the ConnectionRefScope, so the hold ends
  // properly with the last copy although the caller never sees the type.
  return std::make_shared<ConnectionRefScope>(std::move(*scope));
}

boost::asio::awaitable<Result<SingleShotReceipt, std::string>> RPCNetworkBridge::new_single_shot_receipt(
    TimestampDuration lifetime, Bytes extra_data, ProtocolType returned_over) {
  auto made = co_await network_manager()->generate_single_shot_receipt(
      lifetime, std::move(extra_data), ReceiptExpectation::out_of_band_over(returned_over));
  if (!made) co_return Err(std::move(made.error()));
  auto [sender, receiver] = OneShot<ReceiptEvent>::make();
  // The waiter goes to the forwarding task and the receipt to the caller. Spawning comes after the
  // error check, so a receipt that could not be generated leaves no task behind.
  spawn_detached(forward_receipt_outcome(std::move(made->waiter), std::move(sender)));
  co_return SingleShotReceipt{std::move(made->receipt), std::move(receiver)};
}

}  // namespace brisel
