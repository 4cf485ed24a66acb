/*
 * Declares the answer structs, the limits on their lists and messages, and the variant that holds
 * one answer of any kind. An answer to be sent is built with its struct's create where there is
 * one, put into RPCAnswerDetail and encoded from there; a received one comes out of
 * RPCAnswerDetail::decode. The structs are open aggregates, so filling the members directly
 * bypasses the limits and field rules that create applies. Structs that hold peers define their
 * own equality through same_peers.
 */
#pragma once
// The nine answer details. Most answers return closer peers; a peer the node cannot use is left
// out and the rest of the answer stands.
#include "brisel-core/src/rpc_processor/coders/operations/question.hpp"

namespace brisel {

// Like the limits below, this is the largest count allowed: 20 passes and 21 fails. Decode and
// create both apply it, often with different error kinds.
inline constexpr std::size_t MAX_FIND_NODE_A_PEERS_LEN = 20;
// Counted in bytes of the message itself.
inline constexpr std::size_t MAX_APP_CALL_A_MESSAGE_LEN = 32768;
inline constexpr std::size_t MAX_GET_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_SET_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_WATCH_VALUE_A_PEERS_LEN = 20;
// Counts sequence numbers, not bytes.
inline constexpr std::size_t MAX_INSPECT_VALUE_A_SEQS_LEN = 1024;
inline constexpr std::size_t MAX_INSPECT_VALUE_A_PEERS_LEN = 20;
inline constexpr std::size_t MAX_TRANSACT_BEGIN_A_SEQS_LEN = 1024;
inline constexpr std::size_t MAX_TRANSACT_BEGIN_A_PEERS_LEN = 20;
// Applies when the optional list is given.
inline constexpr std::size_t MAX_TRANSACT_COMMAND_A_SEQS_LEN = 1024;

using PeerInfoList = std::vector<PeerInfoPtr>;
// Equal when every peer info is equal (not only the same shared object).
bool same_peers(const PeerInfoList& a, const PeerInfoList& b);

// Has no create because there is nothing to check: either field may be absent, or both.
struct RPCOperationStatusA {
  // Decode fills this with a default NodeStatus, so for a received answer only its presence tells
  // anything.
  std::optional<NodeStatus> node_status;
  std::optional<SenderInfo> sender_info;
  static RPCResult<RPCOperationStatusA> decode(const RPCReadContext& context, rpc_schema::OperationStatusA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationStatusA::Builder builder) const;
  friend bool operator==(const RPCOperationStatusA&, const RPCOperationStatusA&) = default;
};

struct RPCOperationFindNodeA {
  // May be shorter than the list the peer sent, since unusable entries are dropped in decoding.
  PeerInfoList peers;
  // More than 20 peers: Internal "encoded find node peers length too long".
  static RPCResult<RPCOperationFindNodeA> create(PeerInfoList peers);
  // A message without the peers field is Ignore "missing peers", and more than 20 entries is
  // Ignore as well.
  static RPCResult<RPCOperationFindNodeA> decode(const RPCReadContext& context,
                                                 rpc_schema::OperationFindNodeA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationFindNodeA::Builder builder) const;
  // Written out because a defaulted comparison would compare the peer pointers, making two
  // separately decoded copies of one answer unequal.
  friend bool operator==(const RPCOperationFindNodeA& a, const RPCOperationFindNodeA& b) {
    return same_peers(a.peers, b.peers);
  }
};

struct RPCOperationAppCallA {
  // An empty message is allowed.
  Bytes message;
  // Over 32768 bytes: Ignore "AppCallA message too long to set".
  static RPCResult<RPCOperationAppCallA> create(Bytes message);
  static RPCResult<RPCOperationAppCallA> decode(const RPCReadContext& context,
                                                rpc_schema::OperationAppCallA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationAppCallA::Builder builder) const;
  friend bool operator==(const RPCOperationAppCallA&, const RPCOperationAppCallA&) = default;
};

// `accepted` places no condition on the other fields; code using the answer must look at each
// optional for itself.
struct RPCOperationGetValueA {
  bool accepted = false;
  std::optional<SignedValueData> value;
  PeerInfoList peers;
  std::optional<SignedValueDescriptor> descriptor;
  // More than 20 peers: Protocol "encoded GetValueA peers length too long".
  static RPCResult<RPCOperationGetValueA> create(bool accepted, std::optional<SignedValueData> value, PeerInfoList peers,
                                                 std::optional<SignedValueDescriptor> descriptor);
  // A missing peers field is an error, while a missing value or descriptor gives an empty
  // optional.
  static RPCResult<RPCOperationGetValueA> decode(const RPCReadContext& context,
                                                 rpc_schema::OperationGetValueA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationGetValueA::Builder builder) const;
  friend bool operator==(const RPCOperationGetValueA& a, const RPCOperationGetValueA& b) {
    return a.accepted == b.accepted && a.value == b.value && same_peers(a.peers, b.peers) && a.descriptor == b.descriptor;
  }
};

// `need_descriptor` is carried as sent and not checked against `accepted`, in contrast to
// RPCOperationTransactBeginA.
struct RPCOperationSetValueA {
  bool accepted = false;
  bool need_descriptor = false;
  std::optional<SignedValueData> value;
  PeerInfoList peers;
  // More than 20 peers: Internal "encoded SetValueA peers length too long".
  static RPCResult<RPCOperationSetValueA> create(bool accepted, bool need_descriptor, std::optional<SignedValueData> value,
                                                 PeerInfoList peers);
  // A missing peers field reads as no peers, so an empty list here does not show that the sender
  // wrote one.
  static RPCResult<RPCOperationSetValueA> decode(const RPCReadContext& context,
                                                 rpc_schema::OperationSetValueA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationSetValueA::Builder builder) const;
  friend bool operator==(const RPCOperationSetValueA& a, const RPCOperationSetValueA& b) {
    return a.accepted == b.accepted && a.need_descriptor == b.need_descriptor && a.value == b.value &&
           same_peers(a.peers, b.peers);
  }
};

// Neither `duration` nor `watch_id` is checked against `accepted`, so a refusal may hold non-zero
// values.
struct RPCOperationWatchValueA {
  bool accepted = false;
  TimestampDuration duration = 0;
  PeerInfoList peers;
  std::uint64_t watch_id = 0;
  // More than 20 peers: Internal "WatchValueA peers length too long".
  static RPCResult<RPCOperationWatchValueA> create(bool accepted, TimestampDuration duration, PeerInfoList peers,
                                                   std::uint64_t watch_id);
  // Requires the peers field; an absent one is Ignore "missing peers".
  static RPCResult<RPCOperationWatchValueA> decode(const RPCReadContext& context,
                                                   rpc_schema::OperationWatchValueA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationWatchValueA::Builder builder) const;
  friend bool operator==(const RPCOperationWatchValueA& a, const RPCOperationWatchValueA& b) {
    return a.accepted == b.accepted && a.duration == b.duration && same_peers(a.peers, b.peers) &&
           a.watch_id == b.watch_id;
  }
};

// On the wire both lists must be present, though either may have no entries. The descriptor may be
// left out.
struct RPCOperationInspectValueA {
  bool accepted = false;
  ValueSeqNumList seqs;
  PeerInfoList peers;
  std::optional<SignedValueDescriptor> descriptor;
  // More than 1024 seqs, then more than 20 peers: Protocol "encoded InspectValueA seqs length too
  // long" / "encoded InspectValueA peers length too long".
  static RPCResult<RPCOperationInspectValueA> create(bool accepted, ValueSeqNumList seqs, PeerInfoList peers,
                                                     std::optional<SignedValueDescriptor> descriptor);
  static RPCResult<RPCOperationInspectValueA> decode(const RPCReadContext& context,
                                                     rpc_schema::OperationInspectValueA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationInspectValueA::Builder builder) const;
  friend bool operator==(const RPCOperationInspectValueA& a, const RPCOperationInspectValueA& b) {
    return a.accepted == b.accepted && a.seqs == b.seqs && same_peers(a.peers, b.peers) && a.descriptor == b.descriptor;
  }
};

// The fields depend on one another. A refusal holds nothing but peers, and an accepted answer may
// not both ask for a descriptor and supply one.
struct RPCOperationTransactBeginA {
  bool accepted = false;
  bool need_descriptor = false;
  std::optional<SignedValueDescriptor> descriptor;
  // Empty stands for 0 on the wire, and a present 0 is refused by create, so a held id is
  // non-zero.
  std::optional<std::uint64_t> transaction_id;
  TimestampDuration duration = 0;
  ValueSeqNumList seqs;
  // The one field besides the flags that a refusal may fill.
  PeerInfoList peers;
  // Every failure is Internal, tested in this order: a broken field rule, a transaction id of 0,
  // more than 1024 seqs, more than 20 peers.
  static RPCResult<RPCOperationTransactBeginA> create(bool accepted, bool need_descriptor,
                                                      std::optional<SignedValueDescriptor> descriptor,
                                                      std::optional<std::uint64_t> transaction_id,
                                                      TimestampDuration duration, ValueSeqNumList seqs,
                                                      PeerInfoList peers);
  // A broken field rule is Protocol here, a missing seqs field is Ignore, and a missing peers
  // field reads as empty.
  static RPCResult<RPCOperationTransactBeginA> decode(const RPCReadContext& context,
                                                      rpc_schema::OperationTransactBeginA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationTransactBeginA::Builder builder) const;
  friend bool operator==(const RPCOperationTransactBeginA& a, const RPCOperationTransactBeginA& b) {
    return a.accepted == b.accepted && a.need_descriptor == b.need_descriptor && a.descriptor == b.descriptor &&
           a.transaction_id == b.transaction_id && a.duration == b.duration && a.seqs == b.seqs &&
           same_peers(a.peers, b.peers);
  }
};

// When `transaction_valid` is false the other fields must all be at their defaults, so they carry
// meaning just for a valid transaction.
struct RPCOperationTransactCommandA {
  bool transaction_valid = false;
  TimestampDuration duration = 0;
  // Empty optional and empty list differ: the first means no list was given, the second counts as
  // a given field and is refused when the transaction is not valid.
  std::optional<ValueSeqNumList> seqs;
  std::optional<ValueSubkey> subkey;
  // Null means no value. Copies of the answer share the one const object.
  std::shared_ptr<const SignedValueData> value;
  // Valid: more than 1024 seqs is Protocol "encoded TransactCommandA seqs length too long". Not
  // valid: any other field given is Internal "not valid but fields provided".
  static RPCResult<RPCOperationTransactCommandA> create(bool transaction_valid, TimestampDuration duration,
                                                        std::optional<ValueSeqNumList> seqs,
                                                        std::optional<ValueSubkey> subkey,
                                                        std::shared_ptr<const SignedValueData> value);
  // Fields given with an invalid transaction are Protocol here, not Internal as in create.
  static RPCResult<RPCOperationTransactCommandA> decode(const RPCReadContext& context,
                                                        rpc_schema::OperationTransactCommandA::Reader reader);
  RPCResult<void> encode(rpc_schema::OperationTransactCommandA::Builder builder) const;
  friend bool operator==(const RPCOperationTransactCommandA& a, const RPCOperationTransactCommandA& b) {
    return a.transaction_valid == b.transaction_valid && a.duration == b.duration && a.seqs == b.seqs &&
           a.subkey == b.subkey && same_shared_value(a.value, b.value);
  }
};

// A default-constructed detail holds an empty StatusA, the first alternative, so it cannot serve
// to mean "no answer".
struct RPCAnswerDetail {
  std::variant<RPCOperationStatusA, RPCOperationFindNodeA, RPCOperationAppCallA, RPCOperationGetValueA,
               RPCOperationSetValueA, RPCOperationWatchValueA, RPCOperationInspectValueA, RPCOperationTransactBeginA,
               RPCOperationTransactCommandA>
      value;
  static RPCResult<RPCAnswerDetail> decode(const RPCReadContext& context, rpc_schema::Answer::Reader answer);
  RPCResult<void> encode(rpc_schema::Answer::Builder answer) const;
  // Compares which alternative is held first, then uses that struct's own equality, so peers are
  // still compared by content.
  friend bool operator==(const RPCAnswerDetail&, const RPCAnswerDetail&) = default;
};

}  // namespace brisel
