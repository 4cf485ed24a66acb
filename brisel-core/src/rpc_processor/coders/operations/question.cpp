#include "brisel-core/src/rpc_processor/coders/operations/question.hpp"

#include "brisel-core/src/rpc_processor/coders/operations/detail_support.hpp"

namespace brisel {

namespace rs = rpc_schema;

std::string_view dht_transact_command_name(DHTTransactCommand c) {
  switch (c) {
    case DHTTransactCommand::End: return "End";
    case DHTTransactCommand::Commit: return "Commit";
    case DHTTransactCommand::Rollback: return "Rollback";
    case DHTTransactCommand::Get: return "Get";
    case DHTTransactCommand::Set: return "Set";
  }
  return "Unknown";
}

bool same_shared_value(const std::shared_ptr<const SignedValueData>& a, const std::shared_ptr<const SignedValueData>& b) {
  return a == b || (a && b && *a == *b);
}

RPCResult<ValueSubkeyRangeSet> decode_subkey_range_list(capnp::List<rs::SubkeyRange>::Reader list, std::size_t limit,
                                                        std::string_view limit_text) {
  return capnp_guard([&]() -> RPCResult<ValueSubkeyRangeSet> {
    if (list.size() > limit) return Err(RPCError::ignore(std::string(limit_text)));
    ValueSubkeyRangeSet set;
    std::optional<ValueSubkey> greatest;
    for (auto range : list) {
      const ValueSubkey start = range.getStart();
      const ValueSubkey end = range.getEnd();
      if (start > end) return Err(RPCError::protocol("invalid subkey range"));
      if (greatest && *greatest >= start) return Err(RPCError::protocol("subkey range out of order or not merged"));
      set.insert_range(start, end);
      greatest = end;
    }
    return set;
  });
}

RPCResult<ValueSeqNumList> decode_seq_list(capnp::List<std::uint32_t>::Reader list, std::size_t limit,
                                           std::string_view limit_text) {
  return capnp_guard([&]() -> RPCResult<ValueSeqNumList> {
    if (list.size() > limit) return Err(RPCError::ignore(std::string(limit_text)));
    ValueSeqNumList out;
    out.reserve(list.size());
    for (std::uint32_t v : list) {
      out.push_back(v == kInvalidValueSeqNum ? std::nullopt : std::optional<ValueSeqNum>(v));
    }
    return out;
  });
}

// ---- StatusQ ----

RPCResult<RPCOperationStatusQ> RPCOperationStatusQ::decode(const RPCReadContext&, rs::OperationStatusQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationStatusQ> {
    RPCOperationStatusQ out;
    if (reader.hasNodeStatus()) {
      (void)reader.getNodeStatus();
      out.node_status = NodeStatus{};
    }
    return out;
  });
}

RPCResult<void> RPCOperationStatusQ::encode(rs::OperationStatusQ::Builder builder) const {
  if (node_status) builder.initNodeStatus();
  return {};
}

// ---- FindNodeQ ----

RPCResult<RPCOperationFindNodeQ> RPCOperationFindNodeQ::create(HashCoordinate hash_coordinate,
                                                               std::vector<Capability> capabilities) {
  if (capabilities.size() > MAX_CAPABILITIES) return Err(RPCError::internal("capabilities length too long"));
  return RPCOperationFindNodeQ{std::move(hash_coordinate), std::move(capabilities)};
}

RPCResult<RPCOperationFindNodeQ> RPCOperationFindNodeQ::decode(const RPCReadContext&,
                                                               rs::OperationFindNodeQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationFindNodeQ> {
    if (!reader.hasNodeId()) return Err(RPCError::ignore("missing node_id"));
    auto coordinate = decode_typed_key<HashCoordinate>(reader.getNodeId());
    if (!coordinate) return Err(coordinate.error());
    auto capability_slot = pointer_at(capnp::toAny(reader), 1);
    if (!capability_slot || capability_slot->isNull()) return Err(RPCError::ignore("missing capabilities"));
    auto capabilities = decode_capability_list(*capability_slot);
    if (!capabilities) return Err(capabilities.error());
    return create(std::move(*coordinate), std::move(*capabilities));
  });
}

RPCResult<void> RPCOperationFindNodeQ::encode(rs::OperationFindNodeQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(hash_coordinate, builder.initNodeId());
    encode_capability_list(capabilities, builder.initCapabilities(static_cast<unsigned>(capabilities.size())));
    return {};
  });
}

// ---- AppCallQ ----

RPCResult<RPCOperationAppCallQ> RPCOperationAppCallQ::create(Bytes message) {
  if (message.size() > MAX_APP_CALL_Q_MESSAGE_LEN) return Err(RPCError::internal("AppCallQ message too long to set"));
  return RPCOperationAppCallQ{std::move(message)};
}

RPCResult<RPCOperationAppCallQ> RPCOperationAppCallQ::decode(const RPCReadContext&, rs::OperationAppCallQ::Reader reader) {
  return decode_message_operation<RPCOperationAppCallQ>(reader, MAX_APP_CALL_Q_MESSAGE_LEN,
                                                        "mr length > MAX_APP_CALL_Q_MESSAGE_LEN");
}

RPCResult<void> RPCOperationAppCallQ::encode(rs::OperationAppCallQ::Builder builder) const {
  return encode_message_operation(message, builder);
}

// ---- GetValueQ ----

RPCResult<RPCOperationGetValueQ> RPCOperationGetValueQ::decode(const RPCReadContext&,
                                                               rs::OperationGetValueQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationGetValueQ> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    return RPCOperationGetValueQ{std::move(*key), reader.getSubkey(), reader.getWantDescriptor()};
  });
}

RPCResult<void> RPCOperationGetValueQ::encode(rs::OperationGetValueQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    builder.setSubkey(subkey);
    builder.setWantDescriptor(want_descriptor);
    return {};
  });
}

// ---- SetValueQ ----

RPCResult<RPCOperationSetValueQ> RPCOperationSetValueQ::decode(const RPCReadContext&,
                                                               rs::OperationSetValueQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationSetValueQ> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    const ValueSubkey subkey = reader.getSubkey();
    if (!reader.hasValue()) return Err(RPCError::ignore("missing value"));
    auto value = decode_signed_value_data(reader.getValue());
    if (!value) return Err(value.error());
    auto descriptor = read_optional_descriptor(reader);
    if (!descriptor) return Err(descriptor.error());
    return RPCOperationSetValueQ{std::move(*key), subkey, std::move(*value), std::move(*descriptor)};
  });
}

RPCResult<void> RPCOperationSetValueQ::encode(rs::OperationSetValueQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    builder.setSubkey(subkey);
    write_signed_value_data(value, builder.initValue());
    if (descriptor) encode_signed_value_descriptor(*descriptor, builder.initDescriptor());
    return {};
  });
}

// ---- WatchValueQ ----

RPCResult<RPCOperationWatchValueQ> RPCOperationWatchValueQ::create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                                   TimestampDuration duration, std::uint32_t count,
                                                                   std::optional<std::uint64_t> watch_id) {
  if (subkeys.range_count() > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN) {
    return Err(RPCError::internal("WatchValueQ subkeys length too long"));
  }
  if (count == 0 && !watch_id) return Err(RPCError::internal("can't cancel zero watch id"));
  return RPCOperationWatchValueQ{std::move(key), std::move(subkeys), duration, count, watch_id};
}

RPCResult<RPCOperationWatchValueQ> RPCOperationWatchValueQ::decode(const RPCReadContext&,
                                                                   rs::OperationWatchValueQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationWatchValueQ> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    if (!reader.hasSubkeys()) return Err(RPCError::ignore("missing subkeys"));
    auto subkeys = decode_subkey_range_list(reader.getSubkeys(), MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN,
                                            "sk_reader length > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN");
    if (!subkeys) return Err(subkeys.error());
    const std::uint64_t watch_id = reader.getWatchId();
    return create(std::move(*key), std::move(*subkeys), reader.getDuration(), reader.getCount(),
                  watch_id == 0 ? std::nullopt : std::optional<std::uint64_t>(watch_id));
  });
}

RPCResult<void> RPCOperationWatchValueQ::encode(rs::OperationWatchValueQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    if (auto r = encode_subkey_range_list(subkeys, [&](unsigned n) { return builder.initSubkeys(n); }); !r) return r;
    builder.setDuration(duration);
    builder.setCount(count);
    builder.setWatchId(watch_id.value_or(0));
    return {};
  });
}

// ---- InspectValueQ ----

RPCResult<RPCOperationInspectValueQ> RPCOperationInspectValueQ::decode(const RPCReadContext&,
                                                                       rs::OperationInspectValueQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationInspectValueQ> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    if (!reader.hasSubkeys()) return Err(RPCError::ignore("missing subkeys"));
    auto subkeys = decode_subkey_range_list(reader.getSubkeys(), MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN,
                                            "sk_reader length > MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN");
    if (!subkeys) return Err(subkeys.error());
    return RPCOperationInspectValueQ{std::move(*key), std::move(*subkeys), reader.getWantDescriptor()};
  });
}

RPCResult<void> RPCOperationInspectValueQ::encode(rs::OperationInspectValueQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    if (auto r = encode_subkey_range_list(subkeys, [&](unsigned n) { return builder.initSubkeys(n); }); !r) return r;
    builder.setWantDescriptor(want_descriptor);
    return {};
  });
}

// ---- TransactBeginQ ----

RPCResult<RPCOperationTransactBeginQ> RPCOperationTransactBeginQ::create(OpaqueRecordKey key,
                                                                         std::optional<SignedValueDescriptor> descriptor,
                                                                         bool want_descriptor) {
  if (want_descriptor && descriptor) return Err(RPCError::protocol("want_descriptor but already provided"));
  return RPCOperationTransactBeginQ{std::move(key), std::move(descriptor), want_descriptor};
}

RPCResult<RPCOperationTransactBeginQ> RPCOperationTransactBeginQ::decode(const RPCReadContext&,
                                                                         rs::OperationTransactBeginQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationTransactBeginQ> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    auto descriptor = read_optional_descriptor(reader);
    if (!descriptor) return Err(descriptor.error());
    return create(std::move(*key), std::move(*descriptor), reader.getWantDescriptor());
  });
}

RPCResult<void> RPCOperationTransactBeginQ::encode(rs::OperationTransactBeginQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    if (descriptor) encode_signed_value_descriptor(*descriptor, builder.initDescriptor());
    builder.setWantDescriptor(want_descriptor);
    return {};
  });
}

// ---- TransactCommandQ ----

RPCResult<RPCOperationTransactCommandQ> RPCOperationTransactCommandQ::create(
    OpaqueRecordKey key, std::uint64_t transaction_id, DHTTransactCommand command, std::optional<ValueSeqNumList> seqs,
    std::optional<ValueSubkey> subkey, std::shared_ptr<const SignedValueData> value) {
  if (transaction_id == 0) return Err(RPCError::protocol("invalid transaction id"));
  if (seqs && seqs->size() > MAX_TRANSACT_COMMAND_Q_SEQS_LEN) {
    return Err(RPCError::protocol("encoded TransactCommandQ seqs length too long"));
  }
  return RPCOperationTransactCommandQ{std::move(key), transaction_id, command, std::move(seqs), subkey, std::move(value)};
}

RPCResult<void> RPCOperationTransactCommandQ::validate() const {
  if (seqs) return Err(RPCError::protocol("seqs must not be specified for this command"));
  const bool is_set = command == DHTTransactCommand::Set;
  const bool is_get = command == DHTTransactCommand::Get;
  if (is_set) {
    if (!subkey) return Err(RPCError::protocol("subkey was not specified for get/set"));
    if (!value) return Err(RPCError::protocol("value must be specified for this command"));
    return {};
  }
  if (!is_get && subkey) return Err(RPCError::protocol("subkey must not be specified for this command"));
  if (value) return Err(RPCError::protocol("value must not be specified for this command"));
  return {};
}

RPCResult<RPCOperationTransactCommandQ> RPCOperationTransactCommandQ::decode(
    const RPCReadContext&, rs::OperationTransactCommandQ::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationTransactCommandQ> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    const auto command_code = static_cast<std::uint16_t>(reader.getCommand());
    if (command_code > 4) return Err(RPCError::ignore("not in schema"));
    const auto command = static_cast<DHTTransactCommand>(command_code);
    const std::uint64_t transaction_id = reader.getTransactionId();
    if (transaction_id == 0) return Err(RPCError::protocol("transaction id must not be zero"));
    auto seqs = read_optional_seqs(reader, MAX_TRANSACT_COMMAND_Q_SEQS_LEN,
                                   "seqs_reader length > MAX_TRANSACT_COMMAND_Q_SEQS_LEN");
    if (!seqs) return Err(seqs.error());
    const std::optional<ValueSubkey> subkey = subkey_from_wire(reader.getSubkey());
    // Only a set reads its value; any other command's value field is passed over.
    std::shared_ptr<const SignedValueData> value;
    if (command == DHTTransactCommand::Set) {
      if (!reader.hasValue()) return Err(RPCError::protocol("set requires value"));
      auto v = read_shared_value(reader);
      if (!v) return Err(v.error());
      value = std::move(*v);
    }
    return create(std::move(*key), transaction_id, command, std::move(*seqs), subkey, std::move(value));
  });
}

RPCResult<void> RPCOperationTransactCommandQ::encode(rs::OperationTransactCommandQ::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    builder.setTransactionId(transaction_id);
    builder.setCommand(static_cast<rs::DHTTransactCommand>(command));
    return write_seqs_subkey_value(builder, seqs, subkey, value);
  });
}

bool operator==(const RPCOperationTransactCommandQ& a, const RPCOperationTransactCommandQ& b) {
  return a.key == b.key && a.transaction_id == b.transaction_id && a.command == b.command && a.seqs == b.seqs &&
         a.subkey == b.subkey && same_shared_value(a.value, b.value);
}

// ---- the union ----

namespace {

using QuestionUnion = DetailUnion<RPCQuestionDetail,
    DetailMember<&rs::Question::Detail::Reader::getStatusQ, &rs::Question::Detail::Builder::initStatusQ>,
    DetailMember<&rs::Question::Detail::Reader::getFindNodeQ, &rs::Question::Detail::Builder::initFindNodeQ>,
    DetailMember<&rs::Question::Detail::Reader::getAppCallQ, &rs::Question::Detail::Builder::initAppCallQ>,
    DetailMember<&rs::Question::Detail::Reader::getGetValueQ, &rs::Question::Detail::Builder::initGetValueQ>,
    DetailMember<&rs::Question::Detail::Reader::getSetValueQ, &rs::Question::Detail::Builder::initSetValueQ>,
    DetailMember<&rs::Question::Detail::Reader::getWatchValueQ, &rs::Question::Detail::Builder::initWatchValueQ>,
    DetailMember<&rs::Question::Detail::Reader::getInspectValueQ, &rs::Question::Detail::Builder::initInspectValueQ>,
    DetailMember<&rs::Question::Detail::Reader::getTransactBeginQ, &rs::Question::Detail::Builder::initTransactBeginQ>,
    DetailMember<&rs::Question::Detail::Reader::getTransactCommandQ, &rs::Question::Detail::Builder::initTransactCommandQ>>;

}  // namespace

RPCResult<RPCQuestionDetail> RPCQuestionDetail::decode(const RPCReadContext& context, rs::Question::Reader question) {
  return capnp_guard([&]() -> RPCResult<RPCQuestionDetail> { return QuestionUnion::decode(context, question.getDetail()); });
}

RPCResult<void> RPCQuestionDetail::encode(rs::Question::Builder question) const {
  return capnp_guard([&]() -> RPCResult<void> { return QuestionUnion::encode(value, question.initDetail()); });
}

}  // namespace brisel
