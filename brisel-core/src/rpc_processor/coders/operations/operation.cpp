#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"

#include <array>

#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {

namespace rs = rpc_schema;

namespace {

constexpr std::array<std::string_view, 9> kQuestionNames = {"StatusQ",       "FindNodeQ",      "AppCallQ",
                                                           "GetValueQ",     "SetValueQ",      "WatchValueQ",
                                                           "InspectValueQ", "TransactBeginQ", "TransactCommandQ"};
constexpr std::array<std::string_view, 6> kStatementNames = {"ValidateDialInfo", "Route",         "ValueChanged",
                                                            "Signal",           "ReturnReceipt", "AppMessage"};
constexpr std::array<std::string_view, 9> kAnswerNames = {"StatusA",       "FindNodeA",      "AppCallA",
                                                         "GetValueA",     "SetValueA",      "WatchValueA",
                                                         "InspectValueA", "TransactBeginA", "TransactCommandA"};

}  // namespace

std::string_view rpc_kind_name(std::size_t kind, std::size_t variant) {
  switch (kind) {
    case 0: return variant < kQuestionNames.size() ? kQuestionNames[variant] : std::string_view{};
    case 1: return variant < kStatementNames.size() ? kStatementNames[variant] : std::string_view{};
    case 2: return variant < kAnswerNames.size() ? kAnswerNames[variant] : std::string_view{};
    default: return {};
  }
}

bool operator==(const RespondTo& a, const RespondTo& b) {
  if (a.value.index() != b.value.index()) return false;
  if (a.value.index() == 0) return true;
  const auto& ra = std::get<1>(a.value);
  const auto& rb = std::get<1>(b.value);
  return ra == rb || (ra && rb && *ra == *rb);
}

RPCResult<RespondTo> RespondTo::decode(const RPCReadContext& context, rs::Question::Reader question) {
  return capnp_guard([&]() -> RPCResult<RespondTo> {
    auto respond_to = question.getRespondTo();
    switch (static_cast<unsigned>(respond_to.which())) {
      case 0: return RespondTo{RespondToSender{}};
      case 1: {
        auto route = decode_private_route(context, respond_to.getPrivateRoute());
        if (!route) return Err(route.error());
        return RespondTo{std::make_shared<const PrivateRoute>(std::move(*route))};
      }
      default: return Err(RPCError::ignore("not in schema"));
    }
  });
}

RPCResult<RPCQuestion> RPCQuestion::decode(const RPCReadContext& context, rs::Question::Reader question) {
  auto respond_to = RespondTo::decode(context, question);
  if (!respond_to) return Err(respond_to.error());
  auto detail = RPCQuestionDetail::decode(context, question);
  if (!detail) return Err(detail.error());
  return RPCQuestion{std::move(*respond_to), std::move(*detail)};
}

RPCResult<void> RPCQuestion::encode(rs::Question::Builder question) const {
  return capnp_guard([&]() -> RPCResult<void> {
    auto respond = question.initRespondTo();
    if (const auto* route = std::get_if<std::shared_ptr<const PrivateRoute>>(&respond_to.value)) {
      if (!*route) return Err(RPCError::internal("respond-to private route missing"));
      if (auto r = encode_private_route(**route, respond.initPrivateRoute()); !r) return r;
    } else {
      respond.setSender();
    }
    return detail.encode(question);
  });
}

RPCResult<RPCOperationKind> RPCOperationKind::decode(const RPCReadContext& context, rs::Operation::Reader operation) {
  return capnp_guard([&]() -> RPCResult<RPCOperationKind> {
    auto kind = operation.getKind();
    switch (static_cast<unsigned>(kind.which())) {
      case 0: {
        auto q = RPCQuestion::decode(context, kind.getQuestion());
        if (!q) return Err(q.error());
        return RPCOperationKind{std::move(*q)};
      }
      case 1: {
        auto s = RPCStatementDetail::decode(context, kind.getStatement());
        if (!s) return Err(s.error());
        return RPCOperationKind{RPCStatement{std::move(*s)}};
      }
      case 2: {
        auto a = RPCAnswerDetail::decode(context, kind.getAnswer());
        if (!a) return Err(a.error());
        return RPCOperationKind{RPCAnswer{std::move(*a)}};
      }
      default: return Err(RPCError::ignore("not in schema"));
    }
  });
}

RPCResult<void> RPCOperationKind::encode(rs::Operation::Builder operation) const {
  return capnp_guard([&]() -> RPCResult<void> {
    auto kind = operation.initKind();
    if (const auto* q = std::get_if<RPCQuestion>(&value)) return q->encode(kind.initQuestion());
    if (const auto* s = std::get_if<RPCStatement>(&value)) return s->detail.encode(kind.initStatement());
    return std::get<RPCAnswer>(value).detail.encode(kind.initAnswer());
  });
}

std::string_view RPCOperationKind::desc() const {
  if (const auto* q = std::get_if<RPCQuestion>(&value)) return rpc_kind_name(0, q->detail.value.index());
  if (const auto* s = std::get_if<RPCStatement>(&value)) return rpc_kind_name(1, s->detail.value.index());
  return rpc_kind_name(2, std::get<RPCAnswer>(value).detail.value.index());
}

RPCResult<RPCOperation> RPCOperation::decode(const RPCReadContext& context, rs::Operation::Reader root) {
  return capnp_guard([&]() -> RPCResult<RPCOperation> {
    RPCOperation out;
    out.op_id = root.getOpId();
    if (root.hasSenderPeerInfo()) {
      auto peer = decode_peer_info(context, root.getSenderPeerInfo());
      if (!peer) return Err(peer.error());
      out.sender_peer_info.opt_peer_info = std::move(*peer);
    }
    out.sender_peer_info.target_node_info_ts = root.getTargetNodeInfoTs();
    auto kind = RPCOperationKind::decode(context, root);
    if (!kind) return Err(kind.error());
    out.kind = std::move(*kind);
    return out;
  });
}

RPCResult<void> RPCOperation::encode(rs::Operation::Builder root) const {
  return capnp_guard([&]() -> RPCResult<void> {
    root.setOpId(op_id);
    if (sender_peer_info.opt_peer_info) {
      if (auto r = encode_peer_info(*sender_peer_info.opt_peer_info, root.initSenderPeerInfo()); !r) return r;
    }
    root.setTargetNodeInfoTs(sender_peer_info.target_node_info_ts);
    return kind.encode(root);
  });
}

RPCOperation rpc_operation_new_question(RPCQuestion question, SenderPeerInfo sender_peer_info) {
  return RPCOperation{get_random_u64(), std::move(sender_peer_info), RPCOperationKind{std::move(question)}};
}

RPCOperation rpc_operation_new_statement(RPCStatement statement, SenderPeerInfo sender_peer_info) {
  return RPCOperation{get_random_u64(), std::move(sender_peer_info), RPCOperationKind{std::move(statement)}};
}

RPCResult<RPCOperation> decode_operation_from_bytes(ByteView bytes, const RPCReadContext& context) {
  auto message = message_reader_from_bytes(bytes);
  if (!message) return Err(message.error());
  return capnp_guard([&]() -> RPCResult<RPCOperation> {
    return RPCOperation::decode(context, (*message)->root<rs::Operation>());
  });
}

RPCResult<Bytes> encode_operation_to_bytes(const RPCOperation& operation) {
  return capnp_guard([&]() -> RPCResult<Bytes> {
    return encode_single_segment<rs::Operation>([&](rs::Operation::Builder root) { return operation.encode(root); });
  });
}

std::string debug_form(const SenderPeerInfo& v, bool alternate) {
  return DebugStruct("SenderPeerInfo", alternate)
      .field_debug("opt_peer_info", v.opt_peer_info)
      .field_debug("target_node_info_ts", v.target_node_info_ts)
      .finish();
}

std::string debug_form(const RespondTo& v, bool alternate) {
  if (const auto* route = std::get_if<std::shared_ptr<const PrivateRoute>>(&v.value)) {
    return DebugTuple("PrivateRoute", alternate).field_debug(*route).finish();
  }
  return "Sender";
}

std::string debug_form(const RPCQuestion& v, bool alternate) {
  return DebugStruct("RPCQuestion", alternate)
      .field_debug("respond_to", v.respond_to)
      .field("detail", rpc_kind_name(0, v.detail.value.index()))
      .finish();
}

std::string debug_form(const RPCStatement& v, bool alternate) {
  return DebugStruct("RPCStatement", alternate).field("detail", rpc_kind_name(1, v.detail.value.index())).finish();
}

std::string debug_form(const RPCAnswer& v, bool alternate) {
  return DebugStruct("RPCAnswer", alternate).field("detail", rpc_kind_name(2, v.detail.value.index())).finish();
}

std::string debug_form(const RPCOperationKind& v, bool alternate) {
  static constexpr const char* kNames[] = {"Question", "Statement", "Answer"};
  return DebugTuple(kNames[v.value.index()], alternate)
      .field(std::visit([&](const auto& x) { return debug_form(x, alternate); }, v.value))
      .finish();
}

namespace {

std::string app_payload_form(std::string_view name, const Bytes& message, bool alternate) {
  return DebugStruct(name, alternate)
      .field("message(len)", std::to_string(message.size()))
      .field("message", debug_quoted(hex_string_truncated(message, true, 64)))
      .finish();
}

}  // namespace

std::string debug_form(const RPCOperationAppCallQ& v, bool alternate) {
  return app_payload_form("RPCOperationAppCallQ", v.message, alternate);
}

std::string debug_form(const RPCOperationAppMessage& v, bool alternate) {
  return app_payload_form("RPCOperationAppMessage", v.message, alternate);
}

std::string debug_form(const RPCOperationAppCallA& v, bool alternate) {
  return app_payload_form("RPCOperationAppCallA", v.message, alternate);
}

std::string debug_form(const RPCOperation& v, bool alternate) {
  return DebugStruct("RPCOperation", alternate)
      .field_debug("op_id", v.op_id)
      .field_debug("sender_peer_info", v.sender_peer_info)
      .field_debug("kind", v.kind)
      .finish();
}

}  // namespace brisel
