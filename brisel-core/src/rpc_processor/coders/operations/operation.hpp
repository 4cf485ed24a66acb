#pragma once
// One RPC operation: a random id (an answer carries its question's), what the sender tells about
// itself, and a question, statement or answer. Serialized as one single-segment message.
#include <memory>
#include <string_view>
#include <variant>

#include "brisel-core/src/rpc_processor/coders/operations/answer.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/statement.hpp"

namespace brisel {

struct SenderPeerInfo {
  PeerInfoPtr opt_peer_info;
  Timestamp target_node_info_ts = 0;
  friend bool operator==(const SenderPeerInfo& a, const SenderPeerInfo& b) {
    return (a.opt_peer_info == b.opt_peer_info ||
            (a.opt_peer_info && b.opt_peer_info && *a.opt_peer_info == *b.opt_peer_info)) &&
           a.target_node_info_ts == b.target_node_info_ts;
  }
};

struct RespondToSender {
  friend bool operator==(const RespondToSender&, const RespondToSender&) = default;
};

// Where the answer goes: straight back to the sender, or through the given private route.
struct RespondTo {
  std::variant<RespondToSender, std::shared_ptr<const PrivateRoute>> value;
  static RPCResult<RespondTo> decode(const RPCReadContext& context, rpc_schema::Question::Reader question);
  friend bool operator==(const RespondTo& a, const RespondTo& b);
};

struct RPCQuestion {
  RespondTo respond_to;
  RPCQuestionDetail detail;
  static RPCResult<RPCQuestion> decode(const RPCReadContext& context, rpc_schema::Question::Reader question);
  RPCResult<void> encode(rpc_schema::Question::Builder question) const;
  friend bool operator==(const RPCQuestion&, const RPCQuestion&) = default;
};

struct RPCAnswer {
  RPCAnswerDetail detail;
  friend bool operator==(const RPCAnswer&, const RPCAnswer&) = default;
};

struct RPCOperationKind {
  std::variant<RPCQuestion, RPCStatement, RPCAnswer> value;
  static RPCResult<RPCOperationKind> decode(const RPCReadContext& context, rpc_schema::Operation::Reader operation);
  RPCResult<void> encode(rpc_schema::Operation::Builder operation) const;
  // The detail's name, for logs ("FindNodeQ", "Route", "TransactCommandA").
  std::string_view desc() const;
  friend bool operator==(const RPCOperationKind&, const RPCOperationKind&) = default;
};

struct RPCOperation {
  std::uint64_t op_id = 0;
  SenderPeerInfo sender_peer_info;
  RPCOperationKind kind;
  static RPCResult<RPCOperation> decode(const RPCReadContext& context, rpc_schema::Operation::Reader root);
  RPCResult<void> encode(rpc_schema::Operation::Builder root) const;
  friend bool operator==(const RPCOperation&, const RPCOperation&) = default;
};

// New questions and statements draw their op id from the random generator.
RPCOperation rpc_operation_new_question(RPCQuestion question, SenderPeerInfo sender_peer_info);
RPCOperation rpc_operation_new_statement(RPCStatement statement, SenderPeerInfo sender_peer_info);

// Reads a serialized operation (one message, the reading limits of message_reader_from_bytes).
RPCResult<RPCOperation> decode_operation_from_bytes(ByteView bytes, const RPCReadContext& context);
// Builds the message, encodes and serializes it as one segment.
RPCResult<Bytes> encode_operation_to_bytes(const RPCOperation& operation);

// Printable forms, each listing its fields. A detail prints as its kind's name alone ("StatusQ",
// "Route", "AppCallA"): values, application payloads and sealed route data stay out of logs.
// "SenderPeerInfo { opt_peer_info: <peer info or None>, target_node_info_ts: N }"
std::string debug_form(const SenderPeerInfo& v, bool alternate = false);
// "Sender", or "PrivateRoute(<the route>)".
std::string debug_form(const RespondTo& v, bool alternate = false);
// "RPCQuestion { respond_to: Sender, detail: StatusQ }"
std::string debug_form(const RPCQuestion& v, bool alternate = false);
// "RPCStatement { detail: Route }"
std::string debug_form(const RPCStatement& v, bool alternate = false);
// "RPCAnswer { detail: StatusA }"
std::string debug_form(const RPCAnswer& v, bool alternate = false);
// "Question(RPCQuestion { ... })", "Statement(...)" or "Answer(...)".
std::string debug_form(const RPCOperationKind& v, bool alternate = false);
// "RPCOperation { op_id: N, sender_peer_info: ..., kind: ... }"
std::string debug_form(const RPCOperation& v, bool alternate = false);
// The application payloads' own forms, for diagnostics that ask for one of them by itself (the
// operation's form above keeps naming the kind only): "RPCOperationAppCallQ { message(len): N,
// message: \"<first 64 bytes>...\" }", the bytes as text when printable, else in lower-case hex.
std::string debug_form(const RPCOperationAppCallQ& v, bool alternate = false);
std::string debug_form(const RPCOperationAppMessage& v, bool alternate = false);
std::string debug_form(const RPCOperationAppCallA& v, bool alternate = false);

// The kind's detail names: kind 0 question, 1 statement, 2 answer; `variant` is the detail's
// position in its union. Empty for positions outside the table.
std::string_view rpc_kind_name(std::size_t kind, std::size_t variant);

}  // namespace brisel
