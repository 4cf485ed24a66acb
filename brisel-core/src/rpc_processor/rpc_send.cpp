// Sending questions, statements and answers: the shared send road (render under the 200 ms
// watch, the routing domain check, the hand-over to the network manager) with its statistics,
// and the wait for a question's reply with the statistics of answered and lost questions.
#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_reply.hpp"
#include "brisel-core/src/rpc_processor/rpc_send.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

namespace {

// Source lines of the three senders' non-value log.
constexpr int kQuestionSendLine = 1823;
constexpr int kStatementSendLine = 1974;
constexpr int kAnswerSendLine = 2103;

std::optional<RPCTransportType> transport_of_dial_info(const std::optional<DialInfo>& di) {
  if (!di) return std::nullopt;
  return RPCTransportType{dial_info_protocol_type(*di), dial_info_socket_address(*di).address.type};
}

std::string optional_key_debug(const std::optional<KeyPair>& signer) {
  if (!signer) return "None";
  return "Some(" + typed_key_display(keypair_public_key(*signer)) + ")";
}

// Safe selection hop count of a Direct or PrivateRoute destination.
std::optional<std::uint64_t> safe_hop_count(const Destination& d) {
  if (std::holds_alternative<DestinationDialInfo>(d.value) || std::holds_alternative<DestinationFlow>(d.value)) {
    return std::nullopt;
  }
  const SafetySelection s = destination_safety_selection(d);
  if (const auto* spec = std::get_if<SafetySpec>(&s)) return spec->hop_count;
  return std::nullopt;
}

}  // namespace

void RPCProcessor::record_send_failure(RPCKind rpc_kind, Timestamp send_ts, RPCNodeRefPtr node_ref,
                                       std::optional<RPCTransportType> opt_transport, RouteRefPtr safety_route,
                                       RouteRefPtr remote_private_route) {
  BRISEL_DEBUG(kNetworkResultTarget,
               "send failure: rpc_kind={} send_ts={}, node_ref={}, opt_transport={}, safety_route={}, "
               "remote_private_route={}",
               rpc_kind_text(rpc_kind), send_ts, debug_form(node_ref),
               opt_transport ? "Some(" + debug_form(*opt_transport) + ")" : std::string("None"),
               debug_form(safety_route), debug_form(remote_private_route));
  const bool routed = safety_route || remote_private_route;
  const std::optional<RoutingDomain> domain =
      routed ? std::optional<RoutingDomain>(RoutingDomain::PublicInternet) : node_ref->best_routing_domain();
  auto network = required_component_as<RPCNetworkAccess>(registry());
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto store = table->route_store();
  if (domain && opt_transport) {
    std::vector<NodeId> ids;
    if (routed) {
      if (store && safety_route) {
        for (auto& id : store->route_node_ids(*safety_route)) ids.push_back(std::move(id));
      }
      if (store && remote_private_route) {
        for (auto& id : store->route_node_ids(*remote_private_route)) ids.push_back(std::move(id));
      }
    } else if (auto best = node_ref->best_node_id()) {
      ids.push_back(*best);
    }
    network->report_send_failed(*domain, std::move(ids), send_ts, opt_transport->protocol_type == ProtocolType::UDP);
  }
  const bool offline = domain == RoutingDomain::PublicInternet && network->public_internet_offline();
  if (!routed) {
    if (!offline) {
      if (!opt_transport) {
        node_ref->stats_unreachable();
      } else {
        node_ref->stats_failed_to_send(send_ts, *opt_transport, rpc_kind == RPCKind::Question);
      }
    }
    // Only the transport that failed is forgotten when it is known: the node's flows over its
    // other transports still work (a refused WebSocket dial to a relay says nothing about the
    // stream the target keeps to that relay), and forgetting them sends the next message another,
    // worse way.
    if (opt_transport) {
      node_ref->clear_last_flow(*opt_transport);
    } else {
      node_ref->clear_last_flows(false);
    }
    return;
  }
  if (offline || !opt_transport || !store) return;
  const SequenceOrdering ordering = transport_ordering(*opt_transport);
  if (safety_route) {
    store->record_route_send_failed(*safety_route, ordering);
  } else {
    store->record_route_send_failed(*remote_private_route, ordering);
  }
}

void RPCProcessor::record_send_success(RPCKind rpc_kind, Timestamp send_ts, std::uint64_t bytes,
                                       RPCNodeRefPtr node_ref, RouteRefPtr safety_route,
                                       RouteRefPtr remote_private_route, RPCTransportType transport) {
  if (!safety_route && !remote_private_route) {
    if (rpc_kind == RPCKind::Answer) {
      node_ref->stats_answer_sent(bytes, transport);
    } else {
      node_ref->stats_message_sent(send_ts, bytes, rpc_kind == RPCKind::Question, transport);
    }
    return;
  }
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto store = table->route_store();
  if (!store) return;
  const SequenceOrdering ordering = transport_ordering(transport);
  if (safety_route) store->record_route_sent(*safety_route, ordering, send_ts, bytes);
  if (remote_private_route) {
    store->record_route_sent(*remote_private_route, ordering, send_ts, bytes);
    if (safety_route) store->record_remote_route_safety_bytes(*remote_private_route, safety_route->route_key(), bytes);
  }
}

void RPCProcessor::record_node_unreachable(RPCNodeRefPtr node_ref) {
  node_ref->stats_unreachable();
  node_ref->clear_last_flows(true);
}

boost::asio::awaitable<RPCResult<NetworkResult<RPCProcessor::SentOperation>>> RPCProcessor::send_rendered(
    RPCKind kind, RenderedOperation& rendered, int source_line, std::optional<OnWordOf> on_word_of) {
  using Out = NetworkResult<SentOperation>;
  // A route's first hop answered this node for itself: that frees nothing sent it on another
  // party's word, whether the route in front is the asker's or this node's own safety route. A
  // direct send's word is the gate's to judge by the node it goes to.
  if (!rendered.to_route_first_hop) on_word_of.reset();
  auto network = required_component_as<RPCNetworkAccess>(registry());
  const std::uint64_t bytes = rendered.message.size();
  // One awaited call a branch: g++ 12 destroys a temporary twice when a conditional awaits in both.
  Result<RPCSendDataResult, std::string> sent = Err(std::string());
  if (rendered.opt_flow) {
    sent = co_await network->send_message_envelope_over_flow(rendered.node_ref, *rendered.opt_flow, rendered.over_flow_kind,
                                                           rendered.message);
  } else {
    sent = co_await network->send_message_envelope(rendered.node_ref, rendered.opt_relay_di, rendered.message,
                                                   std::move(on_word_of));
  }
  const Timestamp send_ts = get_raw_timestamp();
  if (!sent) {
    record_send_failure(kind, send_ts, rendered.node_ref, std::nullopt, rendered.opt_safety_route_ref,
                        rendered.opt_remote_private_route_ref);
    co_return Err(RPCError::network(sent.error()));
  }
  if (!sent->network_result.is_value()) {
    if (log_enabled(LogLevel::Debug, kNetworkResultTarget)) {
      BRISEL_DEBUG(kNetworkResultTarget,
                   "{} at rpc_processor/mod:{}: outer_op_id = {}, node_ref={}, opt_relay_di={}, message.len={}",
                   sent->network_result.to_string(), source_line, rendered.outer_op_id,
                   rendered.node_ref->debug_string(),
                   rendered.opt_relay_di ? dial_info_to_string(*rendered.opt_relay_di) : std::string(), bytes);
    }
    record_send_failure(kind, send_ts, rendered.node_ref, transport_of_dial_info(sent->contact_dial_info),
                        rendered.opt_safety_route_ref, rendered.opt_remote_private_route_ref);
    co_return sent->network_result.template cast<SentOperation>();
  }
  if (const auto& transport = (*sent->network_result).transport) {
    record_send_success(kind, send_ts, bytes, rendered.node_ref, rendered.opt_safety_route_ref,
                        rendered.opt_remote_private_route_ref, *transport);
  }
  co_return Out::value(SentOperation{send_ts, std::move(*sent)});
}

// The routing-domain check of an unsafe send: nothing when the send may go on, else the
// NoConnection that ends it (the target counted unreachable).
std::optional<NetworkResult<void>> RPCProcessor::check_routing_domain(const Destination& destination) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto info = destination_routing_domain(destination, *table);
  if (!info || info->routing_domain) return std::nullopt;
  if (info->node) record_node_unreachable(info->node);
  return network_result_no_connection_other("no routing domain");
}

boost::asio::awaitable<RPCResult<NetworkResult<WaitableReply>>> RPCProcessor::question(
    Destination destination, RPCQuestion question, std::shared_ptr<const QuestionContext> context,
    std::optional<KeyPair> operation_signer) {
  using Out = NetworkResult<WaitableReply>;
  const std::string key(log_key());
  const SenderPeerInfo spi = destination_sender_peer_info(registry(), destination);
  RPCOperation operation = rpc_operation_new_question(std::move(question), spi);
  const std::uint64_t op_id = operation.op_id;
  std::optional<OperationSigning> signing;
  if (operation_signer) {
    auto recipient = destination_recipient_key(destination, *required_component_as<RPCRoutingTableAccess>(registry()));
    if (!recipient) co_return Err(std::move(recipient.error()));
    signing = OperationSigning{*operation_signer, *recipient};
  }
  const std::string desc(operation.kind.desc());
  BRISEL_DEBUG_K(kRpcMessageTarget, key, "dir=send kind=question op_id={} desc={} dest={} signer={}", op_id, desc,
                 destination_display(destination), optional_key_debug(operation_signer));

  auto rendered = co_await with_duration_limit(
      kRenderLimit, duration_limit_logger(kRpcTarget, key, "RPCProcessor::question render_signed_operation"),
      render_signed_operation(registry(), destination, std::move(operation), std::move(signing)));
  if (!rendered) co_return Err(std::move(rendered.error()));
  if (!rendered->is_value()) co_return rendered->template cast<WaitableReply>();

  const TimestampDuration reply_wait = reply_timeout(timeout(), safe_hop_count(destination));
  if (auto refused = check_routing_domain(destination)) co_return refused->template cast<WaitableReply>();

  // A question that goes straight to a node is answered by that node alone.
  std::vector<NodeId> answerers;
  if (std::holds_alternative<DestinationDialInfo>(destination.value) ||
      std::holds_alternative<DestinationFlow>(destination.value) ||
      (std::holds_alternative<DestinationDirect>(destination.value) &&
       std::holds_alternative<Sequencing>(destination_safety_selection(destination)))) {
    if (auto ids = destination_node_ids(destination)) answerers = ids->items;
  }
  auto handle = waiting_rpc_table_.add_op_waiter(op_id, std::move(context), std::move(answerers));

  RenderedOperation& r = **rendered;
  auto sent = co_await send_rendered(RPCKind::Question, r, kQuestionSendLine);
  if (!sent) co_return Err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->template cast<WaitableReply>();
  SentOperation s = std::move(**sent);

  std::shared_ptr<void> connection_ref;
  if (const auto& conn = (*s.result.network_result).connection_id) {
    auto network = required_component_as<RPCNetworkAccess>(registry());
    connection_ref = network->hold_connection(r.node_ref, *conn);
  }
  WaitableReplyContext ctx{reply_wait,          s.send_ts,  std::move(s.result),
                           r.node_ref,          r.opt_safety_route_ref, r.opt_remote_private_route_ref,
                           r.opt_reply_private_route_ref, std::move(destination)};
  co_return Out::value(WaitableReply{std::move(handle), std::move(ctx), std::move(connection_ref)});
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::statement(Destination destination,
                                                                             RPCStatement statement,
                                                                             std::optional<std::uint64_t> route_op_id,
                                                                             std::optional<KeyPair> operation_signer) {
  const std::string key(log_key());
  const SenderPeerInfo spi = destination_sender_peer_info(registry(), destination);
  // A watch's notification goes where its placer named, on its word.
  std::optional<OnWordOf> on_word_of;
  if (std::holds_alternative<RPCOperationValueChanged>(statement.detail.value)) on_word_of = OnWordOf{};
  RPCOperation operation = rpc_operation_new_statement(std::move(statement), spi);
  std::optional<OperationSigning> signing;
  if (operation_signer) {
    auto recipient = destination_recipient_key(destination, *required_component_as<RPCRoutingTableAccess>(registry()));
    if (!recipient) co_return Err(std::move(recipient.error()));
    signing = OperationSigning{*operation_signer, *recipient};
  }
  BRISEL_DEBUG_K(kRpcMessageTarget, key, "dir=send kind=statement route_op_id={} op_id={} desc={} dest={} signer={}",
                 route_op_id ? fmt::format("Some({})", *route_op_id) : std::string("None"), operation.op_id,
                 operation.kind.desc(), destination_display(destination), optional_key_debug(operation_signer));

  auto rendered = co_await with_duration_limit(
      kRenderLimit, duration_limit_logger(kRpcTarget, key, "RPCProcessor::statement render_signed_operation"),
      render_signed_operation(registry(), destination, std::move(operation), std::move(signing)));
  if (!rendered) co_return Err(std::move(rendered.error()));
  if (!rendered->is_value()) co_return rendered->template cast<void>();
  if (auto refused = check_routing_domain(destination)) co_return *refused;

  auto sent = co_await send_rendered(RPCKind::Statement, **rendered, kStatementSendLine, std::move(on_word_of));
  if (!sent) co_return Err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->template cast<void>();
  co_return NetworkResult<void>::value();
}

NetworkResult<Destination> RPCProcessor::reply_destination(const RPCMessage& request) {
  const auto* q = std::get_if<RPCQuestion>(&request.operation.kind.value);
  if (!q) return NetworkResult<Destination>::invalid_message("not a question");
  const auto* pr = std::get_if<std::shared_ptr<const PrivateRoute>>(&q->respond_to.value);
  if (!pr) {
    const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&request.header.detail);
    if (!direct) return NetworkResult<Destination>::invalid_message("can't respond directly to non-direct question");
    // Back over the flow the question came in on (this node's relay's, when it came through it):
    // the sender's newest flow is where its latest verified datagram came from, which one forged
    // in its name from another address moves.
    return NetworkResult<Destination>::value(Destination::over_flow(direct->flow, direct->sender_noderef));
  }
  if (std::holds_alternative<RPCMessageHeaderDetailDirect>(request.header.detail)) {
    return NetworkResult<Destination>::invalid_message("not responding to private route from direct question");
  }
  if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&request.header.detail)) {
    return NetworkResult<Destination>::value(Destination::private_route(*pr, s->sequencing));
  }
  const auto& p = std::get<RPCMessageHeaderDetailPrivateRouted>(request.header.detail);
  return NetworkResult<Destination>::value(Destination::private_route(*pr, p.safety_spec));
}

bool RPCProcessor::routed_by_this_node(const RPCMessage& request) const {
  const PublicKey* safety = nullptr;
  if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&request.header.detail)) {
    safety = &s->remote_safety_route;
  } else if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&request.header.detail)) {
    safety = &p->remote_safety_route;
  }
  if (!safety) return false;
  // The routed operation opened with a secret of this node's and the sender's safety route key, so
  // that key is one of this node's own only when this node sealed it: no other party holds the
  // secret. A reply route's key proves nothing (keys of this node's routes are public), nor does a
  // remote route's: its secret is its maker's, and an asker's reply route is imported as one.
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  if (auto own = table->own_public_key(safety->kind); own && *own == *safety) return true;
  auto store = table->route_store();
  return store && store->allocated_route_ref_by_key(*safety).has_value();
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::answer(RPCMessage request, RPCAnswer answer,
                                                                          std::optional<KeyPair> operation_signer) {
  return answer_checked(std::move(request), std::move(answer), std::move(operation_signer), false);
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::answer_dht(RPCMessage request, RPCAnswer answer) {
  return answer_checked(std::move(request), std::move(answer), std::nullopt, true);
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::answer_checked(
    RPCMessage request, RPCAnswer answer, std::optional<KeyPair> operation_signer, bool dht_limit, SmallerAnswer smaller) {
  const std::string key(log_key());
  auto dest = reply_destination(request);
  if (!dest.is_value()) co_return dest.template cast<void>();
  Destination destination = std::move(*dest);
  SenderPeerInfo spi = destination_sender_peer_info(registry(), destination);
  std::optional<OperationSigning> signing;
  if (operation_signer) {
    auto recipient = destination_recipient_key(destination, *required_component_as<RPCRoutingTableAccess>(registry()));
    if (!recipient) co_return Err(std::move(recipient.error()));
    signing = OperationSigning{*operation_signer, *recipient};
  }
  // A UDP source is only its sender's claim until it has answered this node there: what goes back
  // to it is held to a few times its question's size. Past that the answer gives up this node's
  // peer info, then shrinks as `smaller` allows (a DHT answer to its short form, asking for a
  // stream), and is dropped when nothing fits.
  const std::optional<std::size_t> bound = unverified_answer_bound(request);
  if (bound && !smaller && dht_limit) {
    smaller = [short_form = dht_stream_ask_form(answer)]() mutable {
      std::optional<RPCAnswer> out = std::move(short_form);
      short_form.reset();
      return out;
    };
  }
  std::optional<RenderedOperation> rendered;
  for (;;) {
    // The answer is kept only while a smaller one may still be needed.
    std::optional<RPCAnswer> kept;
    if (bound) kept = answer;
    RPCOperation operation{request.operation.op_id, spi, RPCOperationKind{std::move(answer)}};
    BRISEL_DEBUG_K(kRpcMessageTarget, key, "dir=send kind=answer op_id={} desc={} dest={} signer={}", operation.op_id,
                   operation.kind.desc(), destination_display(destination), optional_key_debug(operation_signer));
    auto made = co_await with_duration_limit(
        kRenderLimit, duration_limit_logger(kRpcTarget, key, "RPCProcessor::answer render_signed_operation"),
        render_signed_operation(registry(), destination, std::move(operation), signing));
    if (!made) co_return Err(std::move(made.error()));
    if (!made->is_value()) co_return made->template cast<void>();
    if (!bound || answer_envelope_fits((**made).message, *bound)) {
      rendered.emplace(std::move(**made));
      break;
    }
    std::optional<RPCAnswer> next = smaller ? smaller() : std::nullopt;
    if (next) {
      answer = std::move(*next);
    } else if (spi.opt_peer_info) {
      spi.opt_peer_info = nullptr;
      answer = std::move(*kept);
    } else {
      // Unanswered, like a lost datagram; the worker counts nothing against the sender.
      BRISEL_DEBUG(kRpcTarget, "answer dropped for {}: larger than {} bytes to an address not known to be the asker's",
                   direct_detail(request.header.detail).flow.remote.socket_address.address.to_string(), *bound);
      co_return NetworkResult<void>::value();
    }
  }
  if (auto refused = check_routing_domain(destination)) co_return *refused;
  // Unanswered, like a lost datagram; the worker counts nothing against the sender.
  if (dht_limit && (!dht_answer_allowed(request, rendered->message) || !routed_dht_answer_allowed(request))) {
    co_return NetworkResult<void>::value();
  }

  // On the asker's word, unless this node asked it itself.
  std::optional<OnWordOf> asker;
  if (!routed_by_this_node(request)) asker = OnWordOf{OnWordRoad::reply_route};
  auto sent = co_await send_rendered(RPCKind::Answer, *rendered, kAnswerSendLine, std::move(asker));
  if (!sent) co_return Err(std::move(sent.error()));
  if (!sent->is_value()) co_return sent->template cast<void>();
  co_return NetworkResult<void>::value();
}

namespace {

bool same_route(const RouteRefPtr& a, const RouteRefPtr& b) {
  return a && b && a->set_id() == b->set_id() && a->route_key() == b->route_key();
}

// The routes a question went over (safety, remote private, reply private), each once.
std::vector<RouteRefPtr> routes_used(const WaitableReplyContext& ctx) {
  std::vector<RouteRefPtr> used;
  for (const auto& r : {ctx.opt_safety_route_ref, ctx.opt_remote_private_route_ref, ctx.opt_reply_private_route_ref}) {
    if (!r) continue;
    if (std::any_of(used.begin(), used.end(), [&](const RouteRefPtr& u) { return same_route(u, r); })) continue;
    used.push_back(r);
  }
  return used;
}

// The lost question as the routing table's accounting takes it.
RPCLostQuestion lost_question_of(const WaitableReplyContext& ctx, const RPCRouteStore* store) {
  RPCLostQuestion q;
  q.target = ctx.node_ref;
  if (ctx.node_ref) q.target_routing_domain = ctx.node_ref->best_routing_domain();
  const auto& nr = ctx.send_data_result.network_result;
  if (nr.is_value()) q.flow = UniqueFlow{(*nr).flow, (*nr).connection_id};
  auto route = [&](const RouteRefPtr& r) -> std::optional<RPCLostQuestionRoute> {
    if (!r) return std::nullopt;
    RPCLostQuestionRoute out{r->set_id(), r->route_key(), {}};
    if (store) out.hop_node_ids = store->route_node_ids(*r);
    return out;
  };
  q.safety_route = route(ctx.opt_safety_route_ref);
  q.remote_private_route = route(ctx.opt_remote_private_route_ref);
  q.reply_private_route = route(ctx.opt_reply_private_route_ref);
  return q;
}

}  // namespace

std::optional<RoutingDomain> RPCProcessor::reply_routing_domain(const WaitableReplyContext& ctx) const {
  if (ctx.opt_safety_route_ref || ctx.opt_remote_private_route_ref) return RoutingDomain::PublicInternet;
  return ctx.node_ref->best_routing_domain();
}

void RPCProcessor::record_answer_received(Timestamp recv_ts, std::uint64_t bytes, const WaitableReplyContext& ctx,
                                          const std::optional<PeerAddress>& arrived_from) {
  record_answer_stats(recv_ts, bytes, ctx);
  // Looked up once for both reports below: every answer comes here.
  const std::optional<NodeId> best = ctx.node_ref->best_node_id();
  std::shared_ptr<RPCNetworkAccess> network;
  auto network_access = [&]() -> RPCNetworkAccess& {
    if (!network) network = required_component_as<RPCNetworkAccess>(registry());
    return *network;
  };
  // The node read what was sent to it at that UDP address (the answer names the question, which
  // only the node could open): it receives there, so answers may go back there whole. Through a
  // relay too: what goes to the relay's address for the node reaches the node (the send gate keys
  // a relayed send on the node and the relay's address).
  if (!ctx.opt_safety_route_ref && !ctx.opt_remote_private_route_ref && !ctx.opt_reply_private_route_ref) {
    const auto& nr = ctx.send_data_result.network_result;
    if (nr.is_value()) {
      // Over a stream: the connection went to that address and the node's answer came back over
      // it, so a later connection there reaches the node too.
      AnsweredAddresses& table =
          (*nr).flow.remote.protocol_type == ProtocolType::UDP ? answered_addresses_ : stream_answered_addresses_;
      const SocketAddress& at = (*nr).flow.remote.socket_address;
      if (const auto& id = best) {
        table.record(*id, at, clock_());
        // Where its answer came from that very socket and its peer info names no relay there, the
        // node answered there for itself: its hold of the socket is renewed, or, where nobody holds
        // it, the socket is asked who it is (a node behind the socket's own node answers from it
        // too), and the reply's signer holds it. An answer from elsewhere (a node that had the
        // socket pass the question on) asks nothing: the node is then behind whatever is there.
        const auto domain = ctx.node_ref->best_routing_domain();
        const PeerInfoPtr info = domain ? ctx.node_ref->peer_info(*domain) : nullptr;
        const bool from_there =
            arrived_from && arrived_from->protocol_type == (*nr).flow.remote.protocol_type &&
            socket_address_to_canonical(arrived_from->socket_address) == socket_address_to_canonical(at);
        if (from_there && !(info && node_info_names_relay_at(info->node_info, at))) {
          network_access().node_answered_at(*id, (*nr).flow);
        }
      }
    }
  }
  // Only an answer over the public internet says the public internet works: a local-network
  // peer still answers when the uplink is gone.
  if (reply_routing_domain(ctx) != RoutingDomain::PublicInternet) return;
  // After the statistics: a node's first answer makes it one that has answered steadily.
  std::vector<NodeId> ids;
  if (best) ids.push_back(*best);
  network_access().report_answered_exchange(std::move(ids));
}

void RPCProcessor::record_answer_stats(Timestamp recv_ts, std::uint64_t bytes, const WaitableReplyContext& ctx) {
  const auto& nr = ctx.send_data_result.network_result;
  const std::optional<RPCTransportType> transport = nr.is_value() ? (*nr).transport : std::nullopt;
  if (!ctx.opt_safety_route_ref && !ctx.opt_remote_private_route_ref && !ctx.opt_reply_private_route_ref) {
    if (transport) ctx.node_ref->stats_answer_rcvd(ctx.send_ts, recv_ts, bytes, *transport);
    return;
  }
  // The node the question was sent to keeps the round trip per route the exchange went over, each
  // route once.
  const std::vector<RouteRefPtr> used = routes_used(ctx);
  for (const auto& r : used) ctx.node_ref->record_route_answer(r->route_key(), ctx.send_ts, recv_ts, bytes);
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto store = table->route_store();
  if (!store) return;
  const TimestampDuration latency = recv_ts > ctx.send_ts ? recv_ts - ctx.send_ts : 0;
  std::optional<SequenceOrdering> ordering;
  if (transport) ordering = transport_ordering(*transport);
  std::vector<RouteRefPtr> own;
  if (ctx.opt_safety_route_ref) own.push_back(ctx.opt_safety_route_ref);
  if (ctx.opt_reply_private_route_ref && !same_route(ctx.opt_reply_private_route_ref, ctx.opt_safety_route_ref)) {
    own.push_back(ctx.opt_reply_private_route_ref);
  }
  TimestampDuration overhead = 0;
  for (const auto& r : own) {
    const TimestampDuration avg = store->record_route_answer_received(*r, recv_ts, bytes, ordering);
    overhead = overhead > std::numeric_limits<TimestampDuration>::max() - avg ? std::numeric_limits<TimestampDuration>::max()
                                                                            : overhead + avg;
  }
  if (ctx.opt_remote_private_route_ref) {
    const TimestampDuration sample = latency > overhead ? latency - overhead : 0;
    auto recorded = store->record_remote_route_answer(*ctx.opt_remote_private_route_ref, sample);
    if (!recorded) BRISEL_DEBUG(kRpcTarget, "private route missing: {}", recorded.error());
  } else {
    for (const auto& r : own) store->record_route_latency(*r, latency / 2);
  }
}

void RPCProcessor::record_question_lost(const WaitableReplyContext& ctx) {
  auto network = required_component_as<RPCNetworkAccess>(registry());
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto store = table->route_store();
  const auto& nr = ctx.send_data_result.network_result;
  const std::optional<RPCTransportType> transport = nr.is_value() ? (*nr).transport : std::nullopt;
  if (auto domain = reply_routing_domain(ctx)) {
    std::vector<NodeId> ids;
    if (auto best = ctx.node_ref->best_node_id()) ids.push_back(*best);
    network->report_question_lost(*domain, std::move(ids));
  }
  if (!ctx.opt_safety_route_ref && !ctx.opt_remote_private_route_ref && !ctx.opt_reply_private_route_ref) {
    ctx.node_ref->stats_question_lost(ctx.send_ts, transport);
    return;
  }
  if (!store) return;
  std::optional<SequenceOrdering> ordering;
  if (transport) ordering = transport_ordering(*transport);
  const std::vector<RouteRefPtr> used = routes_used(ctx);
  for (const auto& r : used) {
    store->record_route_question_lost(*r, ordering);
    BRISEL_DEBUG(kRpcTarget, "scheduling out-of-band route test for {}", typed_key_display(r->set_id()));
    store->schedule_route_test(*r);
  }
}

boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> RPCProcessor::wait_for_reply(
    WaitableReply reply, QuestionText debug_string) {
  using Out = NetworkResult<WaitedOp<RPCMessage>>;
  auto pool = co_await reply_pool_.read();
  const std::uint64_t op_id = reply.handle.op_id();
  WaitableReplyContext ctx = std::move(reply.context);
  // Put in words only for a lost question's log line.
  auto flow_text = [&ctx] {
    const auto& nr = ctx.send_data_result.network_result;
    return nr.is_value() ? "flow=" + flow_to_string((*nr).flow) : std::string("flow=<none>");
  };

  auto waited = co_await waiting_rpc_table_.wait_for_op(std::move(reply.handle), ctx.timeout);
  if (!waited || !waited->is_value()) {
    if (!waited) {
      BRISEL_DEBUG(kRpcTarget, "RPC Lost (id={} {}): {} {}", op_id, debug_string, waited.error(), flow_text());
    } else {
      BRISEL_DEBUG(kRpcTarget, "RPC Lost (id={} {}): Timeout {}", op_id, debug_string, flow_text());
    }
    // The routing table charges the loss where it is wired in; otherwise the processor does.
    if (auto accounting = lookup_component_as<RPCLostQuestionAccounting>(registry())) {
      auto table = required_component_as<RPCRoutingTableAccess>(registry());
      auto store = table->route_store();
      co_await accounting->record_lost_question(lost_question_of(ctx, store.get()));
    } else {
      record_question_lost(ctx);
    }
    if (!waited) co_return Err(std::move(waited.error()));
    co_return Out::timeout();
  }
  WaitedOp<RPCMessage> answer = std::move(**waited);
  const Timestamp recv_ts = get_raw_timestamp();
  std::optional<PeerAddress> arrived_from;
  if (const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&answer.value.header.detail)) {
    arrived_from = direct->flow.remote;
  }
  record_answer_received(recv_ts, answer.value.header.body_len, ctx, arrived_from);
  if (ctx.opt_reply_private_route_ref) {
    auto table = required_component_as<RPCRoutingTableAccess>(registry());
    auto own = table->own_public_key(header_crypto_kind(answer.value.header));
    auto checked = check_reply_route(answer.value.header.detail, ctx.opt_reply_private_route_ref->route_key(), own);
    if (!checked) co_return Err(std::move(checked.error()));
  }
  co_return Out::value(std::move(answer));
}

}  // namespace brisel
