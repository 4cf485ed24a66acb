/*
 * Converts the answer details between their structs and the Cap'n Proto messages. A received
 * answer enters at RPCAnswerDetail::decode, where AnswerUnion hands it to the decode of one
 * struct; that reads the fields in turn, returns the first error it meets and, where the struct
 * has a create, ends by building the result under its checks. Encoding runs the other way and
 * leaves the per-answer limits to create, checking a peer list's length just for fitting 32 bits.
 * Cap'n Proto accessors can throw on a malformed message, so a new read belongs inside the
 * capnp_guard lambda with the others.
 */
#include "brisel-core/src/rpc_processor/coders/operations/answer.hpp"

#include "brisel-core/src/rpc_processor/coders/operations/detail_support.hpp"

namespace brisel {

namespace rs = rpc_schema;

namespace {

// A peer list that may be absent reads as empty.
template <class Reader>
RPCResult<PeerInfoList> read_optional_peers(const RPCReadContext& context, Reader reader, std::size_t limit,
                                            std::string_view limit_text) {
  // The caller cannot tell an absent list from one sent with no entries, as both are a success
  // holding zero peers. SetValueA and TransactBeginA read their peers this way.
  if (!reader.hasPeers()) return PeerInfoList{};
  // The limit counts the entries on the wire, not the peers kept: with a limit of 20, a list of 21
  // is refused whole even if some of its entries would have been left out.
  return decode_peer_info_list(context, reader.getPeers(), limit, limit_text);
}

// For answers that must carry the field: FindNodeA, GetValueA, WatchValueA and InspectValueA. It
// is the field that is required, not a peer, so a list sent with no entries passes.
template <class Reader>
RPCResult<PeerInfoList> read_required_peers(const RPCReadContext& context, Reader reader, std::size_t limit,
                                            std::string_view limit_text) {
  // This test has to come before getPeers, which gives an empty list for an absent field and so
  // would hide the difference.
  if (!reader.hasPeers()) return Err(RPCError::ignore("missing peers"));
  return decode_peer_info_list(context, reader.getPeers(), limit, limit_text);
}

// `init` allocates the list in the caller's builder at the given length and returns it for
// encode_peer_info_list to fill. It is called for an empty vector as well, which puts a
// zero-length list on the wire; read_required_peers at the other end accepts that but refuses a
// missing field.
template <class Init>
RPCResult<void> write_peers(const PeerInfoList& peers, std::string_view overflow_text, Init&& init) {
  // Cap'n Proto takes the length as an unsigned 32-bit number, so the size is checked before the
  // cast. Without this a size of 2^32 + 3 would be narrowed to 3 and the list allocated far too
  // short.
  if (!fits_u32(peers.size())) return Err(RPCError::internal_length_overflow(overflow_text));
  return encode_peer_info_list(peers, init(static_cast<unsigned>(peers.size())));
}

// Shared by the peer-carrying encoders other than FindNodeA's, which passes its own wording.
constexpr std::string_view kPeersOverflow = "invalid peers list length";

}  // namespace

// Compares position by position, so the same peers in another order are not equal.
bool same_peers(const PeerInfoList& a, const PeerInfoList& b) {
  // Beyond the quick exit, this keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal pointers, two nulls included, match without looking at the peer infos. When the
    // pointers differ, both must be non-null before they are dereferenced, so a null against a
    // peer is a mismatch and not a crash.
    if (a[i] != b[i] && !(a[i] && b[i] && *a[i] == *b[i])) return false;
  }
  return true;
}

// ---- StatusA ----

RPCResult<RPCOperationStatusA> RPCOperationStatusA::decode(const RPCReadContext&, rs::OperationStatusA::Reader reader) {
  // Both fields are optional, so a message with neither is a success with two empty optionals.
  return capnp_guard([&]() -> RPCResult<RPCOperationStatusA> {
    RPCOperationStatusA out;
    // Nothing is copied out of the node status; the result records that one was sent. The
    // discarded getNodeStatus call still makes Cap'n Proto follow and validate the pointer, so a
    // malformed one can fail here.
    if (reader.hasNodeStatus()) {
      (void)reader.getNodeStatus();
      out.node_status = NodeStatus{};
    }
    // An absent sender info is fine, but one that is present and does not decode fails the whole
    // answer.
    if (reader.hasSenderInfo()) {
      auto sender = decode_sender_info(reader.getSenderInfo());
      if (!sender) return Err(sender.error());
      out.sender_info = std::move(*sender);
    }
    return out;
  });
}

RPCResult<void> RPCOperationStatusA::encode(rs::OperationStatusA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    // Initializing the struct without setting anything in it is enough: it makes the pointer
    // non-null, which is what hasNodeStatus tests on the reading side. An empty optional leaves
    // the pointer null.
    if (node_status) builder.initNodeStatus();
    if (sender_info) encode_sender_info(*sender_info, builder.initSenderInfo());
    return {};
  });
}

// ---- FindNodeA ----

RPCResult<RPCOperationFindNodeA> RPCOperationFindNodeA::create(PeerInfoList peers) {
  // Exactly 20 peers pass and 21 fail. The error is Internal because a received list has already
  // been held to the same limit by decode, so an overlong one here was built locally.
  if (peers.size() > MAX_FIND_NODE_A_PEERS_LEN) return Err(RPCError::internal("encoded find node peers length too long"));
  return RPCOperationFindNodeA{std::move(peers)};
}

RPCResult<RPCOperationFindNodeA> RPCOperationFindNodeA::decode(const RPCReadContext& context,
                                                               rs::OperationFindNodeA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationFindNodeA> {
    // Both a missing list and an overlong one come back as Ignore, as does nothing else in this
    // struct's create.
    auto peers = read_required_peers(context, reader, MAX_FIND_NODE_A_PEERS_LEN,
                                     "peers_reader length > MAX_FIND_NODE_A_PEERS_LEN");
    if (!peers) return Err(peers.error());
    return create(std::move(*peers));
  });
}

RPCResult<void> RPCOperationFindNodeA::encode(rs::OperationFindNodeA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    // The 20-peer limit belongs to create; this step checks the 32-bit length and nothing more
    // about the count.
    return write_peers(peers, "invalid closest nodes list length", [&](unsigned n) { return builder.initPeers(n); });
  });
}

// ---- AppCallA ----

RPCResult<RPCOperationAppCallA> RPCOperationAppCallA::create(Bytes message) {
  // A message of 32768 bytes passes and one of 32769 fails. The kind is Ignore, where FindNodeA's
  // create uses Internal, so callers cannot treat the create errors alike.
  if (message.size() > MAX_APP_CALL_A_MESSAGE_LEN) return Err(RPCError::ignore("AppCallA message too long to set"));
  return RPCOperationAppCallA{std::move(message)};
}

RPCResult<RPCOperationAppCallA> RPCOperationAppCallA::decode(const RPCReadContext&, rs::OperationAppCallA::Reader reader) {
  // The limit and its error text are handed to the shared message reader, so this body does no
  // length check of its own.
  return decode_message_operation<RPCOperationAppCallA>(reader, MAX_APP_CALL_A_MESSAGE_LEN,
                                                        "mr length > MAX_APP_CALL_A_MESSAGE_LEN");
}

RPCResult<void> RPCOperationAppCallA::encode(rs::OperationAppCallA::Builder builder) const {
  return encode_message_operation(message, builder);
}

// ---- GetValueA ----

RPCResult<RPCOperationGetValueA> RPCOperationGetValueA::create(bool accepted, std::optional<SignedValueData> value,
                                                               PeerInfoList peers,
                                                               std::optional<SignedValueDescriptor> descriptor) {
  // Protocol here, although SetValueA and WatchValueA report the same condition as Internal. Code
  // that branches on the error kind depends on this difference.
  if (peers.size() > MAX_GET_VALUE_A_PEERS_LEN) return Err(RPCError::protocol("encoded GetValueA peers length too long"));
  return RPCOperationGetValueA{accepted, std::move(value), std::move(peers), std::move(descriptor)};
}

RPCResult<RPCOperationGetValueA> RPCOperationGetValueA::decode(const RPCReadContext& context,
                                                               rs::OperationGetValueA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationGetValueA> {
    const bool accepted = reader.getAccepted();
    // There are two layers: the result says whether reading failed, and the optional inside says
    // whether a value was sent. `!value` therefore tests for failure alone, and `*value` passes
    // the optional on, empty or not.
    auto value = read_optional_value(reader);
    if (!value) return Err(value.error());
    // The peers field is required whatever `accepted` says, so a refusal must carry the list too,
    // even with no entries.
    auto peers = read_required_peers(context, reader, MAX_GET_VALUE_A_PEERS_LEN,
                                     "peers_reader length > MAX_GET_VALUE_A_PEERS_LEN");
    if (!peers) return Err(peers.error());
    auto descriptor = read_optional_descriptor(reader);
    if (!descriptor) return Err(descriptor.error());
    // No rule ties `accepted` to the other fields: a value, peers or a descriptor may come with
    // either setting. Only the peer count is checked again.
    return create(accepted, std::move(*value), std::move(*peers), std::move(*descriptor));
  });
}

RPCResult<void> RPCOperationGetValueA::encode(rs::OperationGetValueA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setAccepted(accepted);
    // An empty optional writes nothing, which leaves the field null; the reader's optional then
    // comes out empty again.
    if (value) write_signed_value_data(*value, builder.initValue());
    // Returning early leaves the builder partly filled, here with `accepted` and perhaps the value
    // already written, so a message whose encode failed must not be sent.
    if (auto r = write_peers(peers, kPeersOverflow, [&](unsigned n) { return builder.initPeers(n); }); !r) return r;
    if (descriptor) encode_signed_value_descriptor(*descriptor, builder.initDescriptor());
    return {};
  });
}

// ---- SetValueA ----

RPCResult<RPCOperationSetValueA> RPCOperationSetValueA::create(bool accepted, bool need_descriptor,
                                                               std::optional<SignedValueData> value, PeerInfoList peers) {
  if (peers.size() > MAX_SET_VALUE_A_PEERS_LEN) return Err(RPCError::internal("encoded SetValueA peers length too long"));
  // Aggregate initialization follows the member order in the header. `accepted` and
  // `need_descriptor` are both bool, so swapping them here or there would compile and silently
  // exchange their meaning.
  return RPCOperationSetValueA{accepted, need_descriptor, std::move(value), std::move(peers)};
}

RPCResult<RPCOperationSetValueA> RPCOperationSetValueA::decode(const RPCReadContext& context,
                                                               rs::OperationSetValueA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationSetValueA> {
    const bool accepted = reader.getAccepted();
    const bool need_descriptor = reader.getNeedDescriptor();
    auto value = read_optional_value(reader);
    if (!value) return Err(value.error());
    // A missing peers field is accepted here, unlike in GetValueA, and gives an empty list.
    auto peers = read_optional_peers(context, reader, MAX_SET_VALUE_A_PEERS_LEN,
                                     "peers_reader length > MAX_SET_VALUE_A_PEERS_LEN");
    if (!peers) return Err(peers.error());
    return create(accepted, need_descriptor, std::move(*value), std::move(*peers));
  });
}

RPCResult<void> RPCOperationSetValueA::encode(rs::OperationSetValueA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setAccepted(accepted);
    builder.setNeedDescriptor(need_descriptor);
    if (value) write_signed_value_data(*value, builder.initValue());
    // As the last step, its result is the result of the whole encode, so a field added after it
    // would need the early-return form used in GetValueA.
    return write_peers(peers, kPeersOverflow, [&](unsigned n) { return builder.initPeers(n); });
  });
}

// ---- WatchValueA ----

RPCResult<RPCOperationWatchValueA> RPCOperationWatchValueA::create(bool accepted, TimestampDuration duration,
                                                                   PeerInfoList peers, std::uint64_t watch_id) {
  // Only the peer count is checked. Duration and watch id pass through as given, zero included,
  // and also when `accepted` is false.
  if (peers.size() > MAX_WATCH_VALUE_A_PEERS_LEN) return Err(RPCError::internal("WatchValueA peers length too long"));
  return RPCOperationWatchValueA{accepted, duration, std::move(peers), watch_id};
}

RPCResult<RPCOperationWatchValueA> RPCOperationWatchValueA::decode(const RPCReadContext& context,
                                                                   rs::OperationWatchValueA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationWatchValueA> {
    const bool accepted = reader.getAccepted();
    const TimestampDuration duration = reader.getDuration();
    const std::uint64_t watch_id = reader.getWatchId();
    auto peers = read_required_peers(context, reader, MAX_WATCH_VALUE_A_PEERS_LEN,
                                     "peers_reader length > MAX_WATCH_VALUE_A_PEERS_LEN");
    if (!peers) return Err(peers.error());
    return create(accepted, duration, std::move(*peers), watch_id);
  });
}

RPCResult<void> RPCOperationWatchValueA::encode(rs::OperationWatchValueA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setAccepted(accepted);
    builder.setDuration(duration);
    // The watch id is written after the peers, so a failed peer list leaves it at the builder's
    // default.
    if (auto r = write_peers(peers, kPeersOverflow, [&](unsigned n) { return builder.initPeers(n); }); !r) return r;
    builder.setWatchId(watch_id);
    return {};
  });
}

// ---- InspectValueA ----

RPCResult<RPCOperationInspectValueA> RPCOperationInspectValueA::create(bool accepted, ValueSeqNumList seqs,
                                                                       PeerInfoList peers,
                                                                       std::optional<SignedValueDescriptor> descriptor) {
  // The sequence numbers are checked before the peers, in the same order as decode reads them, so
  // a call breaking both limits reports the sequence numbers.
  if (seqs.size() > MAX_INSPECT_VALUE_A_SEQS_LEN) {
    return Err(RPCError::protocol("encoded InspectValueA seqs length too long"));
  }
  if (peers.size() > MAX_INSPECT_VALUE_A_PEERS_LEN) {
    return Err(RPCError::protocol("encoded InspectValueA peers length too long"));
  }
  return RPCOperationInspectValueA{accepted, std::move(seqs), std::move(peers), std::move(descriptor)};
}

RPCResult<RPCOperationInspectValueA> RPCOperationInspectValueA::decode(const RPCReadContext& context,
                                                                       rs::OperationInspectValueA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationInspectValueA> {
    // An absent list is refused, while a list sent with no entries passes this check.
    if (!reader.hasSeqs()) return Err(RPCError::ignore("missing seqs"));
    auto seqs =
        decode_seq_list(reader.getSeqs(), MAX_INSPECT_VALUE_A_SEQS_LEN, "seqs_reader length > MAX_INSPECT_VALUE_A_SEQS_LEN");
    if (!seqs) return Err(seqs.error());
    auto peers = read_required_peers(context, reader, MAX_INSPECT_VALUE_A_PEERS_LEN,
                                     "peers_reader length > MAX_INSPECT_VALUE_A_PEERS_LEN");
    if (!peers) return Err(peers.error());
    auto descriptor = read_optional_descriptor(reader);
    if (!descriptor) return Err(descriptor.error());
    // `accepted` is read last here and first in the other decoders. Cap'n Proto fields are reached
    // by position in the struct and not in sequence, so the order of reads affects just which
    // error is reported first.
    return create(reader.getAccepted(), std::move(*seqs), std::move(*peers), std::move(*descriptor));
  });
}

RPCResult<void> RPCOperationInspectValueA::encode(rs::OperationInspectValueA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setAccepted(accepted);
    if (auto r = encode_seq_list(seqs, [&](unsigned n) { return builder.initSeqs(n); }); !r) return r;
    if (auto r = write_peers(peers, kPeersOverflow, [&](unsigned n) { return builder.initPeers(n); }); !r) return r;
    if (descriptor) encode_signed_value_descriptor(*descriptor, builder.initDescriptor());
    return {};
  });
}

// ---- TransactBeginA ----

namespace {

// The rules the reader (Protocol) and the constructor (Internal) share.
std::optional<std::string_view> transact_begin_fault(bool accepted, bool need_descriptor, bool has_descriptor,
                                                     const std::optional<std::uint64_t>& transaction_id,
                                                     TimestampDuration duration, const ValueSeqNumList& seqs) {
  // An accepted answer has one rule: it may not ask for a descriptor while carrying one. A refusal
  // must have every field passed in here at its empty value, so accepted = false with duration = 5
  // is a fault. Peers are not a parameter, so a refusal may still list them.
  if (accepted) {
    if (need_descriptor && has_descriptor) return "need_descriptor but already provided";
  } else if (transaction_id || duration != 0 || need_descriptor || has_descriptor || !seqs.empty()) {
    return "not accepted but fields provided";
  }
  return std::nullopt;
}

}  // namespace

RPCResult<RPCOperationTransactBeginA> RPCOperationTransactBeginA::create(
    bool accepted, bool need_descriptor, std::optional<SignedValueDescriptor> descriptor,
    std::optional<std::uint64_t> transaction_id, TimestampDuration duration, ValueSeqNumList seqs, PeerInfoList peers) {
  // The check runs while the arguments are intact; `descriptor` and `seqs` are moved from at the
  // end of this method.
  if (auto fault = transact_begin_fault(accepted, need_descriptor, descriptor.has_value(), transaction_id, duration, seqs)) {
    return Err(RPCError::internal(std::string(*fault)));
  }
  // Zero is the wire form of having no transaction id, so a present zero would come back from
  // decode as an empty optional. Leaving the id out is the way to say there is none, and that
  // passes this line.
  if (transaction_id && *transaction_id == 0) return Err(RPCError::internal("invalid transaction id"));
  if (seqs.size() > MAX_TRANSACT_BEGIN_A_SEQS_LEN) {
    return Err(RPCError::internal("encoded TransactBeginA seqs length too long"));
  }
  if (peers.size() > MAX_TRANSACT_BEGIN_A_PEERS_LEN) {
    return Err(RPCError::internal("encoded TransactBeginA peers length too long"));
  }
  return RPCOperationTransactBeginA{accepted, need_descriptor, std::move(descriptor), transaction_id,
                                    duration, std::move(seqs),  std::move(peers)};
}

RPCResult<RPCOperationTransactBeginA> RPCOperationTransactBeginA::decode(const RPCReadContext& context,
                                                                         rs::OperationTransactBeginA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationTransactBeginA> {
    const bool accepted = reader.getAccepted();
    const bool need_descriptor = reader.getNeedDescriptor();
    auto descriptor = read_optional_descriptor(reader);
    if (!descriptor) return Err(descriptor.error());
    const std::uint64_t raw_id = reader.getTransactionId();
    // The reverse of value_or(0) in encode: 0 becomes an empty optional and 7 stays 7. This must
    // happen before the fault check, which would otherwise see an id in every refusal.
    const std::optional<std::uint64_t> transaction_id = raw_id == 0 ? std::nullopt : std::optional(raw_id);
    const TimestampDuration duration = reader.getDuration();
    // The field is required in a refusal as well, where it must be empty: a missing list is Ignore
    // here, and one with entries is a Protocol error below.
    if (!reader.hasSeqs()) return Err(RPCError::ignore("missing seqs"));
    auto seqs = decode_seq_list(reader.getSeqs(), MAX_TRANSACT_BEGIN_A_SEQS_LEN,
                                "seqs_reader length > MAX_TRANSACT_BEGIN_A_SEQS_LEN");
    if (!seqs) return Err(seqs.error());
    auto peers = read_optional_peers(context, reader, MAX_TRANSACT_BEGIN_A_PEERS_LEN,
                                     "peers_reader length > MAX_TRANSACT_BEGIN_A_PEERS_LEN");
    if (!peers) return Err(peers.error());
    // Checked ahead of create so that a sender's mistake is reported as Protocol; left to create,
    // it would come out as Internal. `descriptor->has_value()` looks inside the result at the
    // optional, since the result itself is already known to be a success.
    if (auto fault =
            transact_begin_fault(accepted, need_descriptor, descriptor->has_value(), transaction_id, duration, *seqs)) {
      return Err(RPCError::protocol(std::string(*fault)));
    }
    return create(accepted, need_descriptor, std::move(*descriptor), transaction_id, duration, std::move(*seqs),
                  std::move(*peers));
  });
}

RPCResult<void> RPCOperationTransactBeginA::encode(rs::OperationTransactBeginA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setAccepted(accepted);
    builder.setNeedDescriptor(need_descriptor);
    if (descriptor) encode_signed_value_descriptor(*descriptor, builder.initDescriptor());
    // An absent id goes out as 0, which create keeps from being a real id.
    builder.setTransactionId(transaction_id.value_or(0));
    builder.setDuration(duration);
    if (auto r = encode_seq_list(seqs, [&](unsigned n) { return builder.initSeqs(n); }); !r) return r;
    return write_peers(peers, kPeersOverflow, [&](unsigned n) { return builder.initPeers(n); });
  });
}

// ---- TransactCommandA ----

RPCResult<RPCOperationTransactCommandA> RPCOperationTransactCommandA::create(bool transaction_valid,
                                                                             TimestampDuration duration,
                                                                             std::optional<ValueSeqNumList> seqs,
                                                                             std::optional<ValueSubkey> subkey,
                                                                             std::shared_ptr<const SignedValueData> value) {
  // The length limit matters just for a valid transaction, because an invalid one may carry no
  // sequence list at all. The test below is on the optional and not on its size, so even an empty
  // list counts as given; TransactBeginA, in contrast, lets a refusal hold an empty list.
  if (transaction_valid) {
    if (seqs && seqs->size() > MAX_TRANSACT_COMMAND_A_SEQS_LEN) {
      return Err(RPCError::protocol("encoded TransactCommandA seqs length too long"));
    }
  } else if (duration != 0 || value || subkey || seqs) {
    return Err(RPCError::internal("not valid but fields provided"));
  }
  return RPCOperationTransactCommandA{transaction_valid, duration, std::move(seqs), subkey, std::move(value)};
}

RPCResult<RPCOperationTransactCommandA> RPCOperationTransactCommandA::decode(
    const RPCReadContext&, rs::OperationTransactCommandA::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationTransactCommandA> {
    // The list stays optional: an absent field gives an empty optional, not an empty list, and the
    // validity rule below depends on telling them apart.
    auto seqs = read_optional_seqs(reader, MAX_TRANSACT_COMMAND_A_SEQS_LEN,
                                   "seqs_reader length > MAX_TRANSACT_COMMAND_A_SEQS_LEN");
    if (!seqs) return Err(seqs.error());
    const std::optional<ValueSubkey> subkey = subkey_from_wire(reader.getSubkey());
    auto value = read_shared_value(reader);
    if (!value) return Err(value.error());
    const bool valid = reader.getTransactionValid();
    const TimestampDuration duration = reader.getDuration();
    // `*value` and `*seqs` step through the result to the shared pointer and the optional, so each
    // asks whether the field was given. An invalid answer with a duration of 10 ends here as
    // Protocol; the matching test in create would call it Internal.
    if (!valid && (subkey || *value || duration != 0 || *seqs)) {
      return Err(RPCError::protocol("not valid but fields provided"));
    }
    return create(valid, duration, std::move(*seqs), subkey, std::move(*value));
  });
}

RPCResult<void> RPCOperationTransactCommandA::encode(rs::OperationTransactCommandA::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setTransactionValid(transaction_valid);
    builder.setDuration(duration);
    return write_seqs_subkey_value(builder, seqs, subkey, value);
  });
}

// ---- the union ----

namespace {

using AnswerUnion = DetailUnion<RPCAnswerDetail,
    DetailMember<&rs::Answer::Detail::Reader::getStatusA, &rs::Answer::Detail::Builder::initStatusA>,
    DetailMember<&rs::Answer::Detail::Reader::getFindNodeA, &rs::Answer::Detail::Builder::initFindNodeA>,
    DetailMember<&rs::Answer::Detail::Reader::getAppCallA, &rs::Answer::Detail::Builder::initAppCallA>,
    DetailMember<&rs::Answer::Detail::Reader::getGetValueA, &rs::Answer::Detail::Builder::initGetValueA>,
    DetailMember<&rs::Answer::Detail::Reader::getSetValueA, &rs::Answer::Detail::Builder::initSetValueA>,
    DetailMember<&rs::Answer::Detail::Reader::getWatchValueA, &rs::Answer::Detail::Builder::initWatchValueA>,
    DetailMember<&rs::Answer::Detail::Reader::getInspectValueA, &rs::Answer::Detail::Builder::initInspectValueA>,
    DetailMember<&rs::Answer::Detail::Reader::getTransactBeginA, &rs::Answer::Detail::Builder::initTransactBeginA>,
    DetailMember<&rs::Answer::Detail::Reader::getTransactCommandA, &rs::Answer::Detail::Builder::initTransactCommandA>>;

}  // namespace

// AnswerUnion lists its getter and init pairs in the same order as the alternatives of
// RPCAnswerDetail::value, from StatusA to TransactCommandA. Keep the two lists in step when adding
// a detail.
RPCResult<RPCAnswerDetail> RPCAnswerDetail::decode(const RPCReadContext& context, rs::Answer::Reader answer) {
  return capnp_guard([&]() -> RPCResult<RPCAnswerDetail> { return AnswerUnion::decode(context, answer.getDetail()); });
}

RPCResult<void> RPCAnswerDetail::encode(rs::Answer::Builder answer) const {
  // `value` is the variant, so the alternative it holds decides which detail is written.
  return capnp_guard([&]() -> RPCResult<void> { return AnswerUnion::encode(value, answer.initDetail()); });
}

}  // namespace brisel
