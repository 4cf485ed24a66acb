#pragma once
// What the outbound DHT calls hand back: the answer's latency and send context around each call's
// reply, the descriptor modes of the calls that ask for or carry a descriptor, and the text forms
// their log lines share (sequence-number lists, the peers line).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/rpc_processor/coders/operations/answer.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/question.hpp"
#include "brisel-core/src/rpc_processor/question_context.hpp"
#include "brisel-core/src/rpc_processor/rpc_send.hpp"

namespace brisel {

// A call's success: the reply wait's latency, the sent question's context, and the call's reply.
template <class Reply>
struct CallAnswer {
  TimestampDuration latency = 0;
  WaitableReplyContext reply_context;
  Reply reply;
};

// What the frame hands a call: the answer detail, its latency and the sent question's context.
struct DhtExchange {
  TimestampDuration latency = 0;
  WaitableReplyContext reply_context;
  RPCAnswerDetail answer;
};

struct InspectValueReply {
  ValueSeqNumList seqs;
  PeerInfoList peers;
  std::optional<SignedValueDescriptor> descriptor;
  bool accepted = false;
};

// Want: no descriptor held, ask for it. Have: held, not sent. Send: held and sent.
struct TransactDescriptorMode {
  enum class Kind : std::uint8_t { Want, Have, Send };
  Kind kind = Kind::Want;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  static TransactDescriptorMode want() { return {Kind::Want, nullptr}; }
  static TransactDescriptorMode have(std::shared_ptr<const SignedValueDescriptor> d) { return {Kind::Have, std::move(d)}; }
  static TransactDescriptorMode send(std::shared_ptr<const SignedValueDescriptor> d) { return {Kind::Send, std::move(d)}; }
};
// "+wantdesc", "" or "+senddesc".
std::string_view transact_descriptor_mode_text(const TransactDescriptorMode& mode);

// The descriptor a begin reply resolves to: none (not accepted, or the node needs it), the
// caller's own, or the one the node returned.
struct BeginDescriptor {
  enum class Kind : std::uint8_t { None, Own, Returned };
  Kind kind = Kind::None;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

struct TransactBeginReply {
  std::optional<std::uint64_t> transaction_id;
  BeginDescriptor descriptor;
  ValueSeqNumList seqs;
  PeerInfoList peers;
  // Local time the node's transaction ends; 0 when the node gave no duration.
  Timestamp expiration = 0;
  bool accepted = false;
};

struct TransactCommandReply {
  std::optional<Timestamp> expiration;
  std::optional<ValueSeqNumList> seqs;
  std::optional<ValueSubkey> subkey;
  std::shared_ptr<const SignedValueData> value;
  bool transaction_valid = false;
};

struct WatchValueReply {
  bool accepted = false;
  // Local time the node's watch ends; 0 when the answer's duration is 0.
  Timestamp expiration = 0;
  PeerInfoList peers;
  std::uint64_t watch_id = 0;
};

// "end", "commit", "rollback", "get", "set".
std::string_view transact_command_text(DHTTransactCommand command);

// The local end of a span the node states from its answer: 0 for a duration of 0, else
// duration + (send_ts + latency / 2), each addition saturating at 2^64 - 1.
Timestamp dht_answer_expiration(TimestampDuration duration, Timestamp send_ts, TimestampDuration latency);

// "[1,-,3]"; over 32 entries one line per 32, each indented four blanks, with line breaks after
// "[" and before "]".
std::string format_seq_list(const ValueSeqNumList& seqs);

// The pretty list of the peers' node ids of `kind` (peers without one left out): "[]", or "[",
// one quoted id a line indented four blanks and followed by ",", then "]".
std::string peer_ids_pretty_list(const PeerInfoList& peers, const CryptoKind& kind);

}  // namespace brisel
