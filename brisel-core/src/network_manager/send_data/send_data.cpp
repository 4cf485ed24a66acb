// Carrying out a contact method: the dispatch, the existing-flow and direct sends, and the
// envelope send that counts each method's outcome and retries a timed-out signalled method.
#include "brisel-core/src/network_manager/send_data/send_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {

namespace {

using SdFlowResult = Result<NetworkResult<UniqueFlow>, std::string>;

NetworkResult<UniqueFlow> sd_no_connection(std::string text) {
  return NetworkResult<UniqueFlow>::no_connection(IoError::other(std::move(text)));
}

// A send the UDP send gate refused, over a flow the node keeps.
NetworkResult<UniqueFlow> sd_refused() { return sd_no_connection(std::string(kUdpSendGateRefusedText)); }

DurationLogger sd_send_logger(const SendDataHost& host, std::string label) {
  return duration_limit_logger("net", host.log_key(), std::move(label));
}

// The reference that admits exactly the dial info's protocol and address type, in every routing
// domain: the routing table's make_filter over a network reference (the send path does not reach
// into the routing table's entry code).
NetFilteredNodeRef sd_narrowed_to(const NetNodeRefPtr& node, const DialInfo& dial_info) {
  NetFilteredNodeRef out{node};
  out.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(dial_info_protocol_type(dial_info)));
  out.address_type_set =
      AddressTypeSet::from_bits(AddressTypeSet::bit(dial_info_socket_address(dial_info).address.type));
  out.sequencing = Sequencing::PreferUnordered;
  return out;
}

}  // namespace

std::string contact_method_text(const NodeContactMethodResult& method) {
  if (method.kind == NodeContactMethodResultKind::Resolved && method.method) {
    return contact_method_to_string(*method.method);
  }
  return std::string(node_contact_method_result_name(method.kind));
}

// ---- defaults of the interfaces, for stand-ins ----

boost::asio::awaitable<Result<SendDataResult, std::string>> NetworkSendData::send_data_via_contact_method(
    NetFilteredNodeRef target, const NodeContactMethodResult&, Bytes data) {
  co_return co_await send_data(std::move(target), std::nullopt, std::move(data));
}

boost::asio::awaitable<Result<SendDataResult, std::string>> NetworkSendData::send_data_over_flow(NetFilteredNodeRef target,
                                                                                                 Flow, OverFlowSend,
                                                                                                 Bytes data) {
  co_return co_await send_data(std::move(target), std::nullopt, std::move(data));
}

boost::asio::awaitable<Result<NetworkResult<void>, std::string>> RPCProcessorNetworkAPI::rpc_call_signal(
    NetNodeRefPtr, DialInfo, NetworkSignal) {
  co_return Err(std::string("signal statements are not available"));
}

boost::asio::awaitable<Result<bool, std::string>> RPCProcessorNetworkAPI::rpc_call_status_ping(NetNodeRefPtr) {
  co_return Err(std::string("status pings are not available"));
}

boost::asio::awaitable<bool> SendDataHost::ping_node(NetNodeRefPtr) { co_return false; }

// ---- the envelope send ----

boost::asio::awaitable<Result<SendDataResult, std::string>> SendData::send_data(NetFilteredNodeRef target,
                                                                                std::optional<DialInfo> opt_relay_di,
                                                                                Bytes data) {
  if (opt_relay_di) co_return co_await send_data_via_dial_info(std::move(target), std::move(*opt_relay_di), std::move(data));
  co_return co_await send_data_to_node(std::move(target), std::move(data));
}

boost::asio::awaitable<Result<SendDataResult, std::string>> SendData::send_data_via_dial_info(NetFilteredNodeRef target,
                                                                                              DialInfo dial_info,
                                                                                              Bytes data) {
  // The gate keys it on the target and the relay's address. The flow it makes is not recorded as
  // the target's: it goes to the relay, and this node's own Signal made it.
  auto sent = co_await host_->send_data_to_dial_info(target.node, dial_info, std::move(data));
  if (!sent) co_return Err(std::move(sent.error()));
  // Reported as a direct send to that dial info, failures too; nothing is counted for it. The dial
  // info is a relay's, not the target's own.
  SendDataResult out;
  out.network_result = std::move(*sent);
  out.node_contact_method_result = NodeContactMethodResultKind::Resolved;
  out.contact_method = contact_method_to_string(ContactMethodDirect{dial_info});
  out.contact_dial_info = std::move(dial_info);
  co_return out;
}

namespace {

// The relay a signalled method asks the target through; none for any other method.
std::optional<DialInfo> signalled_relay_of(const NodeContactMethodResult& method) {
  if (method.kind != NodeContactMethodResultKind::Resolved || !method.method) return std::nullopt;
  if (const auto* r = std::get_if<ContactMethodSignalReverse>(&*method.method)) return r->relay_di;
  if (const auto* h = std::get_if<ContactMethodSignalHolePunch>(&*method.method)) return h->relay_di;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<SendDataResult, std::string>> SendData::send_data_to_node(NetFilteredNodeRef target,
                                                                                        Bytes data) {
  auto chosen = host_->get_contact_method(target);
  if (!chosen) co_return Err(std::move(chosen.error()));
  NodeContactMethodResult method = std::move(*chosen);
  for (;;) {
    // A signalled method that times out is sent again through a relay: keep the bytes for it.
    std::optional<DialInfo> retry_relay = signalled_relay_of(method);
    std::optional<Bytes> kept;
    if (retry_relay) kept = data;
    auto sent = co_await send_data_via_contact_method(target, method, std::move(data));
    if (!sent) co_return Err(std::move(sent.error()));
    const bool succeeded = sent->network_result.is_value();
    host_->record_contact_method_result(target, method, succeeded);
    if (sent->network_result.kind() != NetworkResultKind::Timeout || !retry_relay) co_return std::move(*sent);
    // The receipt's wait took seconds, in which the target may have replaced that relay (most
    // often because it stopped) and told us so: the retry goes through the relay its peer info
    // names now. Through the former one it would be lost, and the relayed send would record
    // that relay's flow as the target's for the next sends to take.
    if (auto now_chosen = host_->get_contact_method(target)) {
      if (auto current = signalled_relay_of(*now_chosen)) {
        retry_relay = std::move(current);
      } else if (now_chosen->kind == NodeContactMethodResultKind::Resolved && now_chosen->method) {
        if (const auto* in = std::get_if<ContactMethodInboundRelay>(&*now_chosen->method)) {
          retry_relay = in->relay_di;
        } else if (std::holds_alternative<ContactMethodExisting>(*now_chosen->method)) {
          // The target took this very node as its new relay: it reaches us over its own flow,
          // and the retry goes there. Through the former relay it would be refused or lost, and
          // that failed send would forget the target's flows to us.
          method = std::move(*now_chosen);
          data = std::move(*kept);
          continue;
        }
      }
    }
    method = NodeContactMethodResult::resolved(ContactMethodInboundRelay{std::move(*retry_relay)});
    data = std::move(*kept);
  }
}

// ---- the dispatch ----

namespace {

// The dial info a method takes the bytes to: a direct one, or the relay's. An existing flow and the
// signalled methods (whose bytes go over a flow the target opens) name none.
std::optional<DialInfo> contact_method_dial_info(const NodeContactMethodResult& method) {
  if (method.kind != NodeContactMethodResultKind::Resolved || !method.method) return std::nullopt;
  const ContactMethod& m = *method.method;
  if (const auto* d = std::get_if<ContactMethodDirect>(&m)) return d->target_di;
  if (const auto* in = std::get_if<ContactMethodInboundRelay>(&m)) return in->relay_di;
  if (const auto* out = std::get_if<ContactMethodOutboundRelay>(&m)) return out->relay_di;
  return std::nullopt;
}

// What a send over the method reports, with the network's result.
SendDataResult contact_method_send_result(const NodeContactMethodResult& method, std::string text,
                                          NetworkResult<UniqueFlow> result) {
  SendDataResult out;
  out.network_result = std::move(result);
  out.node_contact_method_result = method.kind;
  out.contact_method = std::move(text);
  out.contact_dial_info = contact_method_dial_info(method);
  out.direct_contact = method.kind == NodeContactMethodResultKind::Resolved && method.method &&
                       std::holds_alternative<ContactMethodDirect>(*method.method);
  return out;
}

// The reference an existing flow of the node is looked up with.
NetFilteredNodeRef existing_flow_lookup(const NetNodeRefPtr& node, Sequencing sequencing) {
  NetFilteredNodeRef lookup{node};
  lookup.sequencing = sequencing;
  return lookup;
}

// `narrowed` held to the dial info's own routing domain: a message built for that domain (its
// sender peer info and the node-info timestamp it reports) must go over a flow in it, since the
// receiver files it under the domain of the flow it came in on.
NetFilteredNodeRef in_dial_info_domain(const SendDataHost& host, NetFilteredNodeRef narrowed, const DialInfo& dial_info) {
  const Flow towards{PeerAddress{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)}, std::nullopt};
  if (const auto domain = host.routing_domain_for_flow(towards)) {
    narrowed.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(*domain));
  }
  return narrowed;
}

}  // namespace

// ---- the send that waits on nothing ----

std::optional<Result<ExistingFlowSendResult, std::string>> SendDataHost::try_send_data_to_existing_flow_now(
    const NetNodeRefPtr&, const Flow&, Bytes&) {
  return std::nullopt;
}

std::optional<Result<SendDataResult, std::string>> SendData::try_send_data_at_once(
    const NetFilteredNodeRef& target, const std::optional<DialInfo>& opt_relay_di, Bytes& data) {
  using Out = Result<SendDataResult, std::string>;
  if (opt_relay_di) return std::nullopt;
  // Only the methods that go over a flow the node already has: the others dial, signal or wait.
  auto chosen = host_->get_contact_method(target);
  if (!chosen || chosen->kind != NodeContactMethodResultKind::Resolved || !chosen->method) return std::nullopt;
  const NodeContactMethodResult& method = *chosen;
  const ContactMethod& m = *method.method;
  const auto* direct = std::get_if<ContactMethodDirect>(&m);
  std::optional<Flow> flow;
  std::optional<NetFilteredNodeRef> narrowed;
  if (std::holds_alternative<ContactMethodExisting>(m)) {
    flow = last_flow(*host_, existing_flow_lookup(target.node, unfiltered_with_sequencing(target).sequencing));
  } else if (direct != nullptr) {
    // The flow send_data_cm_direct takes: a live one in the dial info's own routing domain.
    narrowed = sd_narrowed_to(target.node, direct->target_di);
    flow = last_flow(*host_, in_dial_info_domain(*host_, *narrowed, direct->target_di));
  }
  if (!flow) return std::nullopt;
  // A datagram the gate would spend for is left to the awaited send (the host answers nothing).
  auto sent = host_->try_send_data_to_existing_flow_now(target.node, *flow, data);
  if (!sent) return std::nullopt;
  if (*sent && !(*sent)->is_sent() && direct != nullptr) {
    // The flow is gone: the awaited send forgets it and dials, which is no send made at once.
    data = std::move((*sent)->data());
    return std::nullopt;
  }
  const std::string text = contact_method_text(method);
  BRISEL_DEBUG_K("contact_method", host_->log_key(), "ContactMethod: {} for {}", text, target.debug_string());
  if (narrowed) {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "ExistingConnection: {} for {}", flow_debug(*flow),
                   narrowed->debug_string());
  }
  if (!*sent) return Out(Err(std::move(sent->error())));
  NetworkResult<UniqueFlow> result = sd_no_connection("failed to send to existing flow");
  if ((*sent)->is_sent()) {
    UniqueFlow unique = (*sent)->unique_flow();
    host_->set_last_flow(target.node, unique.flow, host_->now());
    result = NetworkResult<UniqueFlow>::value(std::move(unique));
  }
  SendDataResult out = contact_method_send_result(method, text, std::move(result));
  host_->record_contact_method_result(target, method, out.network_result.is_value());
  return Out(std::move(out));
}

boost::asio::awaitable<Result<SendDataResult, std::string>> SendData::send_data_via_contact_method(
    NetFilteredNodeRef target, const NodeContactMethodResult& method, Bytes data) {
  const std::string text = contact_method_text(method);
  BRISEL_DEBUG_K("contact_method", host_->log_key(), "ContactMethod: {} for {}", text, target.debug_string());
  SdFlowResult outcome = sd_no_connection("node was punished");
  switch (method.kind) {
    case NodeContactMethodResultKind::NoRoutingDomain:
    case NodeContactMethodResultKind::NoPeerInfo:
    case NodeContactMethodResultKind::NoContactMethod:
      outcome = co_await send_data_unreachable(target, std::move(data));
      break;
    case NodeContactMethodResultKind::Punished:
      break;
    case NodeContactMethodResultKind::Resolved: {
      if (!method.method) {
        outcome = co_await send_data_unreachable(target, std::move(data));
        break;
      }
      const ContactMethod& m = *method.method;
      if (std::holds_alternative<ContactMethodExisting>(m)) {
        outcome = co_await send_data_cm_existing(target.node, unfiltered_with_sequencing(target).sequencing,
                                                 std::move(data));
      } else if (const auto* d = std::get_if<ContactMethodDirect>(&m)) {
        outcome = co_await send_data_cm_direct(target.node, d->target_di, std::move(data));
      } else if (const auto* in = std::get_if<ContactMethodInboundRelay>(&m)) {
        // The envelope, addressed to the target, goes to the relay.
        outcome = co_await send_data_cm_direct(target.node, in->relay_di, std::move(data), true);
      } else if (const auto* out = std::get_if<ContactMethodOutboundRelay>(&m)) {
        outcome = co_await send_data_cm_direct(target.node, out->relay_di, std::move(data), true);
      } else if (const auto* r = std::get_if<ContactMethodSignalReverse>(&m)) {
        outcome = co_await send_data_cm_signal_reverse(r->relay_di, target, std::move(data));
      } else if (const auto* h = std::get_if<ContactMethodSignalHolePunch>(&m)) {
        outcome = co_await send_data_cm_signal_hole_punch(h->relay_di, h->hole_punch_di, h->reverse_hole_punch_di,
                                                          target, std::move(data));
      }
      break;
    }
  }
  if (!outcome) co_return Err(std::move(outcome.error()));
  co_return contact_method_send_result(method, text, std::move(*outcome));
}

// ---- over a given flow ----

namespace {

SendDataResult over_flow_result(const Flow& flow, NetworkResult<UniqueFlow> result) {
  SendDataResult out;
  out.network_result = std::move(result);
  out.node_contact_method_result = NodeContactMethodResultKind::Resolved;
  out.contact_method = "Flow(" + flow_to_string(flow) + ")";
  return out;
}

// Over `flow`, within the send limit. When it took the bytes, the flow becomes the node's last
// and the result is set; when it did not, `data` is back in the caller's hands for another way.
boost::asio::awaitable<std::optional<Result<SendDataResult, std::string>>> send_over_existing_flow(
    SendDataHost& host, const NetNodeRefPtr& node, const Flow& flow, Bytes& data, bool* refused = nullptr) {
  auto sent = co_await with_duration_limit(
      kSendLimit, sd_send_logger(host, "NetworkManager::send_data_over_flow send_data_to_existing_flow"),
      host.send_data_to_existing_flow(node, flow, std::move(data)));
  if (!sent) co_return Err(std::move(sent.error()));
  if (sent->is_sent()) {
    UniqueFlow unique = sent->unique_flow();
    host.set_last_flow(node, unique.flow, host.now());
    co_return over_flow_result(flow, NetworkResult<UniqueFlow>::value(std::move(unique)));
  }
  if (refused) *refused = sent->refused_by_gate();
  data = std::move(sent->data());
  co_return std::nullopt;
}

}  // namespace

std::optional<Result<SendDataResult, std::string>> SendData::try_send_data_over_flow_at_once(
    const NetFilteredNodeRef& target, const Flow& flow, Bytes& data) {
  using Out = Result<SendDataResult, std::string>;
  if (flow.remote.protocol_type != ProtocolType::UDP && !host_->stream_flow_is_live(flow)) return std::nullopt;
  auto sent = host_->try_send_data_to_existing_flow_now(target.node, flow, data);
  if (!sent) return std::nullopt;
  if (!*sent) return Out(Err(std::move(sent->error())));
  if (!(*sent)->is_sent()) {
    // Left to the awaited send, which finds the connection gone and takes the node's own way.
    data = std::move((*sent)->data());
    return std::nullopt;
  }
  UniqueFlow unique = (*sent)->unique_flow();
  host_->set_last_flow(target.node, unique.flow, host_->now());
  return Out(over_flow_result(flow, NetworkResult<UniqueFlow>::value(std::move(unique))));
}

boost::asio::awaitable<Result<SendDataResult, std::string>> SendData::send_data_over_flow(NetFilteredNodeRef target,
                                                                                          Flow flow, OverFlowSend kind,
                                                                                          Bytes data) {
  const bool stream = flow.remote.protocol_type != ProtocolType::UDP;
  const bool answer = kind == OverFlowSend::Answer;
  if (!stream || host_->stream_flow_is_live(flow)) {
    bool refused = false;
    if (auto done = co_await send_over_existing_flow(*host_, target.node, flow, data, &refused)) co_return std::move(*done);
    if (refused) {
      // An answer tries no other way: the flow is where its question came from, and the gate
      // passes no more there (the asker asks again). A notification's watcher answered there
      // once (a UDP watch is placed for no other), and the record of it may have lapsed during
      // the watch: it is not sent another way, which would spend a second address's bytes on the
      // watcher's word; the watcher is pinged and the notification waits for the answer.
      if (answer) co_return over_flow_result(flow, sd_refused());
      co_return co_await notify_after_ping(std::move(target), std::move(flow), std::move(data));
    }
    if (!stream) co_return over_flow_result(flow, sd_no_connection("failed to send to existing flow"));
  }
  if (answer) {
    // The stream the answer was to go over has closed. Its peer's host is the asker's own, so
    // another live stream of the node to it will do; the node's own contact method would not: it
    // may name any address (a relay at a bystander's, say), and the answer was never bounded.
    const Address& host = flow.remote.socket_address.address;
    for (const auto& [other, ts] : node_last_flows(*host_, existing_flow_lookup(target.node, Sequencing::EnsureOrdered),
                                                   true)) {
      if (other == flow || other.remote.protocol_type == ProtocolType::UDP || other.remote.socket_address.address != host) {
        continue;
      }
      if (auto done = co_await send_over_existing_flow(*host_, target.node, other, data)) co_return std::move(*done);
    }
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "Flow {} closed, answer to {} dropped: no other stream to its host",
                   flow_to_string(flow), target.debug_string());
    co_return over_flow_result(flow, sd_no_connection("the answer's stream has closed"));
  }
  // The stream the notification was to go over has closed. The watcher's own way may name any
  // address (an honest node's, say), where a whole notification would land on the watcher's word
  // alone: it is pinged first, its own way, as a watcher the gate refused over UDP is, and the
  // notification follows only its answer.
  BRISEL_DEBUG_K("contact_method", host_->log_key(), "Flow {} closed, pinging {} before its notification",
                 flow_to_string(flow), target.debug_string());
  co_return co_await notify_after_ping(std::move(target), std::move(flow), std::move(data));
}

namespace {

// The watcher whose waiting place gives way so that one of `block` may wait in full places: the
// oldest of the block holding the most, when that block holds at least two more than `block` (so
// that two blocks never take a place from each other in turn).
template <class Places>
std::optional<NodeId> awaiting_ping_share_victim(const Places& places, const Address& block) {
  std::map<Address, std::size_t, AddressLess> held;
  for (const auto& [id, place] : places) ++held[place.block];
  std::size_t most = 0;
  for (const auto& [b, n] : held) most = std::max(most, n);
  const auto own = held.find(block);
  if (most < (own == held.end() ? 0 : own->second) + 2) return std::nullopt;
  std::optional<NodeId> oldest;
  std::uint64_t oldest_number = 0;
  for (const auto& [id, place] : places) {
    if (held[place.block] != most || (oldest && place.number >= oldest_number)) continue;
    oldest = id;
    oldest_number = place.number;
  }
  return oldest;
}

}  // namespace

// A notification the gate refused over its watch's flow: the watcher is pinged its own way, under
// the first-contact bytes as any first contact, and the notification goes once, after it answered
// (it then has answered at the address the ping went to, and the gate passes it there), dialling
// nothing; unanswered, it is dropped and the watcher's renewal reads the value. One a
// watcher waits, the newest taking an older one's place, for a bounded number of watchers shared
// by their watches' source blocks: no queue grows on a peer's word, and no block's fresh ids keep
// another block's watcher from its place.
boost::asio::awaitable<Result<SendDataResult, std::string>> SendData::notify_after_ping(NetFilteredNodeRef target,
                                                                                        Flow flow, Bytes data) {
  const std::shared_ptr<AwaitingPing> awaiting = awaiting_ping_;
  const NodeId watcher = target.node->best_node_id();
  const Address block =
      ip_prefix_block(kNotificationAwaitingPingBlockIpv6PrefixBits, canonical_address(flow.remote.socket_address.address));
  std::uint64_t number = 0;
  {
    std::lock_guard lock(awaiting->mutex);
    if (auto it = awaiting->places.find(watcher); it != awaiting->places.end()) {
      it->second.newest = std::move(data);
      co_return over_flow_result(flow, sd_no_connection("the notification waits for its watcher's answer to a ping"));
    }
    if (awaiting->places.size() >= kMaxNotificationsAwaitingPing) {
      const auto victim = awaiting->given_way < kMaxNotificationsAwaitingPing
                              ? awaiting_ping_share_victim(awaiting->places, block)
                              : std::nullopt;
      if (!victim) {
        BRISEL_DEBUG_K("contact_method", host_->log_key(), "Gate refused flow {}, notification to {} dropped: too many wait",
                       flow_to_string(flow), target.debug_string());
        co_return over_flow_result(flow, sd_refused());
      }
      // Its ping goes on; its notification is dropped when the ping ends.
      BRISEL_DEBUG_K("contact_method", host_->log_key(),
                     "Notification waiting for a ping dropped: its block holds the most places, {} takes one",
                     target.debug_string());
      awaiting->places.erase(*victim);
      ++awaiting->given_way;
    }
    number = ++awaiting->taken;
    awaiting->places.emplace(watcher, AwaitingPing::Place{std::move(data), block, number});
  }
  // Whatever ends the wait (an answer, none, the task's end), the watcher's place is given up,
  // unless it was given to another already.
  struct TakeNewest {
    const std::shared_ptr<AwaitingPing>& awaiting;
    const NodeId& watcher;
    std::uint64_t number;
    bool taken = false;
    std::optional<Bytes> take() {
      std::lock_guard lock(awaiting->mutex);
      taken = true;
      auto it = awaiting->places.find(watcher);
      if (it == awaiting->places.end() || it->second.number != number) {
        --awaiting->given_way;
        return std::nullopt;
      }
      auto node = awaiting->places.extract(it);
      return std::move(node.mapped().newest);
    }
    ~TakeNewest() {
      if (!taken) (void)take();
    }
  } place{awaiting, watcher, number};
  BRISEL_DEBUG_K("contact_method", host_->log_key(), "Gate refused flow {}, pinging {} before its notification",
                 flow_to_string(flow), target.debug_string());
  const bool answered = co_await host_->ping_node(target.node);
  std::optional<Bytes> kept = place.take();
  if (!answered || !kept) {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "Notification to {} dropped: {}", target.debug_string(),
                   answered ? "its place went to another block's watcher" : "no answer to its ping");
    co_return over_flow_result(flow, sd_refused());
  }
  Bytes newest = std::move(*kept);
  // Over the watch's flow, where the ping most often went (unless it is a stream that closed); when
  // the watcher answered elsewhere (its contact method names another address), over its newest
  // flow. A refused send sends nothing, so the notification leaves once at most.
  const bool watch_flow_open = flow.remote.protocol_type == ProtocolType::UDP || host_->stream_flow_is_live(flow);
  if (watch_flow_open) {
    if (auto done = co_await send_over_existing_flow(*host_, target.node, flow, newest)) co_return std::move(*done);
  }
  auto sent = co_await send_data_cm_existing(target.node, Sequencing::PreferUnordered, std::move(newest));
  if (!sent) co_return Err(std::move(sent.error()));
  co_return over_flow_result(flow, std::move(*sent));
}

std::size_t SendData::notifications_awaiting_ping() const {
  std::lock_guard lock(awaiting_ping_->mutex);
  return awaiting_ping_->places.size();
}

// ---- over an existing flow ----

boost::asio::awaitable<SdFlowResult> SendData::send_data_cm_existing(NetNodeRefPtr target, Sequencing sequencing,
                                                                   Bytes data) {
  const NetFilteredNodeRef lookup = existing_flow_lookup(target, sequencing);
  const auto flow = last_flow(*host_, lookup);
  if (!flow) {
    co_return sd_no_connection(fmt::format("should have found an existing connection for {} using sequencing {}",
                                        target->to_string(), lookup.to_string()));
  }
  auto sent = co_await with_duration_limit(
      kSendLimit, sd_send_logger(*host_, "NetworkManager::send_data_cm_existing send_data_to_existing_flow"),
      host_->send_data_to_existing_flow(target, *flow, std::move(data)));
  if (!sent) co_return Err(std::move(sent.error()));
  if (sent->refused_by_gate()) co_return sd_refused();
  if (!sent->is_sent()) co_return sd_no_connection("failed to send to existing flow");
  UniqueFlow unique = sent->unique_flow();
  host_->set_last_flow(target, unique.flow, host_->now());
  co_return NetworkResult<UniqueFlow>::value(std::move(unique));
}

// ---- to a dial info ----

boost::asio::awaitable<SdFlowResult> SendData::send_data_cm_direct(NetNodeRefPtr target, DialInfo dial_info, Bytes data,
                                                                 bool via_relay) {
  const NetFilteredNodeRef narrowed = sd_narrowed_to(target, dial_info);
  const NetFilteredNodeRef same_domain = in_dial_info_domain(*host_, narrowed, dial_info);
  std::optional<Flow> flow;
  if (via_relay) {
    // The target's recorded flows include those through the relays it was reached by before (a
    // relayed send records its flow for the target): only one that goes to this relay will do. A
    // flow to a relay the target has since replaced would hand the envelope to a node that no
    // longer passes it on, or has stopped.
    const PeerAddress relay{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)};
    for (const auto& [recorded, ts] : node_last_flows(*host_, same_domain, true)) {
      if (recorded.remote == relay) {
        flow = recorded;
        break;
      }
    }
  } else {
    flow = last_flow(*host_, same_domain);
  }
  if (flow) {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "ExistingConnection: {} for {}", flow_debug(*flow),
                   narrowed.debug_string());
    auto sent = co_await with_duration_limit(
        kSendLimit, sd_send_logger(*host_, "NetworkManager::send_data_cm_direct send_data_to_existing_flow"),
        host_->send_data_to_existing_flow(target, *flow, std::move(data)));
    if (!sent) co_return Err(std::move(sent.error()));
    if (sent->is_sent()) {
      UniqueFlow unique = sent->unique_flow();
      host_->set_last_flow(target, unique.flow, host_->now());
      co_return NetworkResult<UniqueFlow>::value(std::move(unique));
    }
    if (sent->refused_by_gate()) {
      // The gate passes no more to the flow's address for the target (a relay's, for a relayed
      // send): the bytes take no other road. The flow is kept: the node's answer frees it.
      BRISEL_DEBUG_K("contact_method", host_->log_key(), "Gate refused flow {} in direct send to {} for {}",
                     flow_debug(*flow), dial_info_to_string(dial_info), narrowed.debug_string());
      co_return sd_refused();
    }
    // The flow is gone: forget it, and take the bytes to the dial info.
    data = std::move(sent->data());
    target->clear_last_flow(*flow);
  } else {
    BRISEL_DEBUG_K("contact_method", host_->log_key(), "No last flow in direct send to {} for {}",
                   dial_info_to_string(dial_info), narrowed.debug_string());
  }
  // Any dial info here is the node's own word (its relay's, too), and a datagram or a new
  // connection there may reach a host that never asked for it: a datagram passes the UDP send
  // gate (keyed on the target and the address), a new connection spends the address's budget of
  // unanswered dials. Where some other node answered is no proof for this one.
  const PeerAddress to{dial_info_socket_address(dial_info), dial_info_protocol_type(dial_info)};
  const bool charged = unanswered_dial(*host_, target, to) ||
                       (to.protocol_type == ProtocolType::UDP && !address_is_loopback(to.socket_address.address) &&
                        !host_->answered_at(target, to.socket_address));
  // A connection already open there is no new dial (the send gate holds what goes over it).
  if (to.protocol_type != ProtocolType::UDP && charged && !host_->stream_connection_open_to(to) &&
      !host_->unanswered_dial_allowed(to)) {
    co_return sd_no_connection("the dial info's address has spent its budget of unanswered dials");
  }
  auto sent = co_await host_->send_data_to_dial_info(target, dial_info, std::move(data));
  if (!sent) co_return Err(std::move(sent.error()));
  // A flow to an address where the node has not answered is not kept as the node's, datagram or
  // connection: it is only the node's word, and a connection kept as its flow would be taken for
  // the node's own by every later send. The node's answer over it records its own flow.
  if (sent->is_value() && !charged) host_->set_last_flow(target, (**sent).flow, host_->now());
  co_return std::move(*sent);
}

bool unanswered_dial(const SendDataHost& host, const NetNodeRefPtr& target, const PeerAddress& to) {
  // This host's own sockets reach no third party; datagrams are the gate's.
  if (address_is_loopback(to.socket_address.address) || to.protocol_type == ProtocolType::UDP) return false;
  return !host.answered_at_host(target, to.socket_address.address) && !host.answered_over_stream_at(target, to.socket_address);
}

// ---- no contact method ----

boost::asio::awaitable<SdFlowResult> SendData::send_data_unreachable(NetFilteredNodeRef target, Bytes data) {
  const auto flow = last_flow(*host_, target);
  if (!flow) co_return sd_no_connection(fmt::format("node was unreachable: {}", target.to_string()));
  auto sent = co_await with_duration_limit(
      kSendLimit, sd_send_logger(*host_, "NetworkManager::send_data_unreachable send_data_to_existing_flow"),
      host_->send_data_to_existing_flow(target.node, *flow, std::move(data)));
  if (!sent) co_return Err(std::move(sent.error()));
  if (sent->refused_by_gate()) co_return sd_refused();
  if (!sent->is_sent()) co_return sd_no_connection("failed to send to existing flow");
  UniqueFlow unique = sent->unique_flow();
  host_->set_last_flow(target.node, unique.flow, host_->now());
  co_return NetworkResult<UniqueFlow>::value(std::move(unique));
}

}  // namespace brisel
