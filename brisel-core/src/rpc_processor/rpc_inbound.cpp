// Inbound processing of one queued message: decoding with the signature check, the sender's peer
// info, the received-request statistics, and dispatch to a handler or to the waiting question.
#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/rpc_processor/rpc_validate.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/question_context.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/resume_here.hpp"

namespace brisel {

namespace {

bool is_direct(const MessageHeader& header) {
  return std::holds_alternative<RPCMessageHeaderDetailDirect>(header.detail);
}

std::optional<std::uint64_t> route_op_id(const MessageHeader& header) {
  if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&header.detail)) return s->route_op_id;
  if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail)) return p->route_op_id;
  return std::nullopt;
}

std::string_view operation_kind_word(const RPCOperation& op) {
  switch (op.kind.value.index()) {
    case 0: return "question";
    case 1: return "statement";
    default: return "answer";
  }
}

}  // namespace

std::string rpc_header_log_form(const MessageHeader& header) {
  // The envelope (ids, nonce) stays out of the message log.
  const auto& direct = direct_detail(header.detail);
  std::string detail = DebugStruct("RPCMessageHeaderDetailDirect")
                           .field("envelope", "<redacted>")
                           .field_debug("sender_noderef", direct.sender_noderef)
                           .field_debug("routing_domain", direct.routing_domain)
                           .finish();
  static constexpr const char* kNames[] = {"Direct", "SafetyRouted", "PrivateRouted"};
  return DebugStruct("MessageHeader")
      .field_debug("timestamp", header.timestamp)
      .field_debug("body_len", header.body_len)
      .field("detail", DebugTuple(kNames[header.detail.index()]).field(detail).finish())
      .finish();
}

std::string rpc_operation_log_form(const RPCOperation& op) {
  // Payloads (application data, values) are shown by length only, through the kind's name.
  return DebugStruct("RPCOperation")
      .field_debug("op_id", op.op_id)
      .field("kind", op.kind.desc())
      .field("sender_peer_info", op.sender_peer_info.opt_peer_info ? "Some(PeerInfo)" : "None")
      .field_debug("target_node_info_ts", op.sender_peer_info.target_node_info_ts)
      .finish();
}

void RPCProcessor::set_operation_handler(std::string_view kind_name, RPCOperationHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_[std::string(kind_name)] = std::move(handler);
}

bool RPCProcessor::has_operation_handler(std::string_view kind_name) const {
  std::lock_guard lock(handlers_mutex_);
  return handlers_.find(std::string(kind_name)) != handlers_.end();
}

boost::asio::awaitable<RPCResult<DecodedOperation>> RPCProcessor::decode_rpc_operation(
    const RPCMessageEncoded& encoded) {
  auto routing = lookup_component_as<RPCRoutingTableAccess>(registry());
  auto crypto = registry().lookup<Crypto>();
  if (!routing || !crypto) co_return Err(RPCError::internal("routing table or crypto is not available"));
  const RPCReadContext context{routing->peer_info_verifier(), header_routing_domain(encoded.header)};

  auto signed_op = signed_operation_from_bytes(encoded.data.contents);
  if (!signed_op) co_return Err(std::move(signed_op.error()));

  // The key the sender addressed: this node's own key, or the private route it came over.
  PublicKey addressed;
  if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&encoded.header.detail)) {
    addressed = p->private_route;
  } else {
    auto own = routing->own_public_key(header_crypto_kind(encoded.header));
    if (!own) co_return Err(RPCError::protocol("unsupported cryptosystem"));
    addressed = std::move(*own);
  }
  if (signed_op->signer) {
    const CryptoGuard guard(crypto->brs0());
    auto verified = co_await verify_signed_operation(*signed_op, addressed, guard);
    if (!verified) co_return Err(std::move(verified.error()));
  }

  auto operation = decode_operation_from_bytes(signed_op->operation_data, context);
  if (!operation) co_return Err(std::move(operation.error()));

  std::shared_ptr<const QuestionContext> question_context;
  if (std::holds_alternative<RPCAnswer>(operation->kind.value)) {
    auto found = waiting_rpc_table_.get_op_context(operation->op_id);
    if (!found) co_return Err(std::move(found.error()));
    question_context = std::move(*found);
  }
  auto valid = co_await validate_rpc_operation_signed(*operation, question_context.get(), crypto->brs0());
  if (!valid) co_return Err(std::move(valid.error()));

  DecodedOperation out{std::move(*operation), std::nullopt};
  if (signed_op->signer) out.signer = signed_op->signer->first;
  co_return out;
}

RPCResult<NetworkResult<RPCNodeRefPtr>> RPCProcessor::accept_sender_peer_info(const NodeId& sender,
                                                                              const PeerInfoPtr& peer_info) {
  if (!peer_info) return NetworkResult<RPCNodeRefPtr>::value(nullptr);
  auto network = lookup_component_as<RPCNetworkAccess>(registry());
  auto routing = lookup_component_as<RPCRoutingTableAccess>(registry());
  if (!network || !routing) return Err(RPCError::internal("routing table or network manager is not available"));
  bool lists_sender = false;
  for (const auto& id : peer_info->node_ids.items) {
    if (id.kind == sender.kind && id.value == sender.value) lists_sender = true;
  }
  if (!lists_sender) {
    network->punish_node_id(sender, PunishmentCause::WrongSenderPeerInfo);
    return NetworkResult<RPCNodeRefPtr>::invalid_message("attempt to update peer info for non-sender node id");
  }
  BRISEL_DEBUG(kNetworkResultTarget, "processing sender peer info: id={} pi={}", typed_key_display(sender),
               debug_form(*peer_info));
  auto registered = routing->register_node_with_peer_info(peer_info);
  if (!registered) {
    network->punish_node_id(sender, PunishmentCause::FailedToRegisterSenderPeerInfo);
    return NetworkResult<RPCNodeRefPtr>::invalid_message(registered.error());
  }
  return NetworkResult<RPCNodeRefPtr>::value(std::move(*registered));
}

void RPCProcessor::note_request_received(const RPCMessage& message) {
  if (auto network = lookup_component_as<RPCNetworkAccess>(registry())) {
    network->report_inbound(header_routing_domain(message.header));
  }
  if (message.opt_sender_nr) {
    const Flow& flow = direct_detail(message.header.detail).flow;
    message.opt_sender_nr->stats_question_rcvd(
        message.header.timestamp, message.header.body_len,
        RPCTransportType{flow.remote.protocol_type, flow.remote.socket_address.address.type});
  }
  // Routed messages count on the routes they came over: the own private route first.
  auto routing = lookup_component_as<RPCRoutingTableAccess>(registry());
  auto store = routing ? routing->route_store() : nullptr;
  if (!store) return;
  const Timestamp ts = message.header.timestamp;
  const std::uint64_t bytes = message.header.body_len;
  if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&message.header.detail)) {
    store->record_sender_route_question_received(s->remote_safety_route, ts, bytes);
  } else if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&message.header.detail)) {
    store->record_route_question_received(p->private_route, ts, bytes);
    store->record_sender_route_question_received(p->remote_safety_route, ts, bytes);
  }
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_rpc_message(RPCMessageEncoded encoded) {
  const std::string key(log_key());
  const std::uint64_t start = clock_();
  const bool direct = is_direct(encoded.header);

  auto decoded = co_await with_duration_limit(
      kRenderLimit,
      duration_limit_logger(kRpcTarget, key, direct ? "decode_rpc_operation Direct" : "decode_rpc_operation Routed"),
      decode_rpc_operation(encoded));
  if (!decoded) {
    const RPCError& e = decoded.error();
    const std::string text = e.to_string();
    switch (e.kind()) {
      case RPCError::Kind::InvalidFormat:
      case RPCError::Kind::Protocol:
        BRISEL_DEBUG(kRpcTarget, "{}: {}", direct ? "Invalid RPC Operation" : "Invalid routed RPC Operation", text);
        if (direct) {
          if (auto network = lookup_component_as<RPCNetworkAccess>(registry())) {
            network->punish_node_id(direct_detail(encoded.header.detail).envelope.sender_id(),
                                    PunishmentCause::FailedToDecodeOperation);
          }
        }
        break;
      case RPCError::Kind::Network:
      case RPCError::Kind::TryAgain:
      case RPCError::Kind::Ignore:
        BRISEL_TRACE(kRpcTarget, "{}: {}", direct ? "Dropping RPC Operation" : "Dropping routed RPC Operation", text);
        break;
      case RPCError::Kind::Unimplemented:
      case RPCError::Kind::Internal:
        peer_error_log_.log(LogLevel::Error, kRpcTarget,
                            fmt::format("{}: {}",
                                        direct ? "Error decoding RPC operation" : "Error decoding routed RPC operation",
                                        text));
        break;
    }
    co_return NetworkResult<void>::invalid_message(text);
  }

  RPCMessage message{std::move(encoded.header), std::move(decoded->operation), nullptr, std::move(decoded->signer)};
  if (direct) {
    const auto& d = std::get<RPCMessageHeaderDetailDirect>(message.header.detail);
    const NodeId sender = d.envelope.sender_id();
    auto accepted = accept_sender_peer_info(sender, message.operation.sender_peer_info.opt_peer_info);
    if (!accepted) co_return Err(std::move(accepted.error()));
    if (!accepted->is_value()) {
      if (log_enabled(LogLevel::Debug, kNetworkResultTarget)) {
        const auto& pi = message.operation.sender_peer_info.opt_peer_info;
        BRISEL_DEBUG(kNetworkResultTarget, "Sender PeerInfo: {}", pi ? debug_form(*pi) : std::string("None"));
        BRISEL_DEBUG(kNetworkResultTarget, "From Operation: {}", rpc_operation_log_form(message.operation));
        BRISEL_DEBUG(kNetworkResultTarget, "With Detail: {}", rpc_header_log_form(message.header));
      }
      co_return accepted->template cast<void>();
    }
    RPCNodeRefPtr sender_nr = std::move(accepted->get());
    if (!sender_nr) {
      auto routing = lookup_component_as<RPCRoutingTableAccess>(registry());
      if (!routing) co_return Err(RPCError::internal("routing table is not available"));
      auto found = routing->lookup_node_ref(sender);
      if (!found) co_return network_result_no_connection_other(found.error());
      sender_nr = std::move(*found);
    }
    if (sender_nr) {
      const Timestamp seen = message.operation.sender_peer_info.target_node_info_ts;
      if (auto previous = sender_nr->set_seen_our_node_info_ts(d.routing_domain, seen)) {
        BRISEL_DEBUG(kNetworkResultTarget, "Setting seen_our_node_info_ts on {}: {} -> {}", sender_nr->debug_string(),
                     *previous, seen);
      }
    }
    message.opt_sender_nr = std::move(sender_nr);
  }

  const std::string desc(message.operation.kind.desc());
  const bool is_answer = std::holds_alternative<RPCAnswer>(message.operation.kind.value);
  if (!is_answer) note_request_received(message);

  if (log_enabled(LogLevel::Debug, kRpcMessageTarget)) {
    const auto rid = route_op_id(message.header);
    BRISEL_DEBUG(kRpcMessageTarget, "dir=recv kind={}{} op_id={} desc={} header={} operation={}{}",
                 operation_kind_word(message.operation), rid ? fmt::format(" route_op_id={}", *rid) : std::string(),
                 message.operation.op_id, desc, rpc_header_log_form(message.header),
                 rpc_operation_log_form(message.operation),
                 decoded->signer ? fmt::format(" signer={}", typed_key_display(*decoded->signer)) : std::string());
  }

  RPCResult<NetworkResult<void>> result = NetworkResult<void>::value();
  if (is_answer) {
    const std::uint64_t op_id = message.operation.op_id;
    // An answer to a question sent straight to a node only counts when that node sent it directly.
    std::optional<NodeId> envelope_sender;
    if (direct) envelope_sender = direct_detail(message.header.detail).envelope.sender_id();
    RPCResult<void> completed =
        waiting_rpc_table_.check_op_answerer(op_id, envelope_sender ? &*envelope_sender : nullptr);
    if (completed) {
      // This worker goes back to its queue next: the asker resumes on its thread.
      const ResumeHere here;
      completed = waiting_rpc_table_.complete_op_waiter(op_id, std::move(message));
    }
    if (!completed) {
      const RPCError& e = completed.error();
      switch (e.kind()) {
        case RPCError::Kind::Unimplemented:
        case RPCError::Kind::Internal:
          peer_error_log_.log(LogLevel::Error, kRpcTarget,
                              fmt::format("Error in RPC operation: id = {}: {}", op_id, e.to_string()));
          break;
        case RPCError::Kind::Ignore:
          BRISEL_DEBUG(kRpcTarget, "RPC operation ignored: id = {}: {}", op_id, e.to_string());
          break;
        default:
          BRISEL_DEBUG(kRpcTarget, "Could not complete RPC operation: id = {}: {}", op_id, e.to_string());
          break;
      }
    }
  } else {
    RPCOperationHandler handler;
    {
      std::lock_guard lock(handlers_mutex_);
      auto it = handlers_.find(desc);
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      result = Err(RPCError::unimplemented(fmt::format("no handler for {}", desc)));
    } else {
      result = co_await handler(std::move(message));
    }
  }

  const std::uint64_t end = clock_();
  record_kind_latency(desc, end > start ? end - start : 0);
  co_return result;
}

}  // namespace brisel
