#include "brisel-core/src/rpc_processor/coders/operations/statement.hpp"

#include "brisel-core/src/rpc_processor/coders/operations/detail_support.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

namespace rs = rpc_schema;

namespace {

RPCResult<Bytes> read_receipt(capnp::Data::Reader data, std::string_view prefix) {
  if (data.size() < RCP0_MIN_RECEIPT_SIZE) return Err(RPCError::ignore(fmt::format("{} length < RCP0_MIN_RECEIPT_SIZE", prefix)));
  if (data.size() > RCP0_MAX_RECEIPT_SIZE) return Err(RPCError::ignore(fmt::format("{} length > RCP0_MAX_RECEIPT_SIZE", prefix)));
  return copy_data(data);
}

std::optional<Sequencing> sequencing_from_code(std::uint32_t code) {
  if (code == four_cc_to_u32(kSequencingPreferUnordered)) return Sequencing::PreferUnordered;
  if (code == four_cc_to_u32(kSequencingPreferOrdered)) return Sequencing::PreferOrdered;
  if (code == four_cc_to_u32(kSequencingEnsureOrdered)) return Sequencing::EnsureOrdered;
  return std::nullopt;
}

std::uint32_t sequencing_code(Sequencing s) {
  switch (s) {
    case Sequencing::PreferUnordered: return four_cc_to_u32(kSequencingPreferUnordered);
    case Sequencing::PreferOrdered: return four_cc_to_u32(kSequencingPreferOrdered);
    case Sequencing::EnsureOrdered: return four_cc_to_u32(kSequencingEnsureOrdered);
  }
  return 0;
}

}  // namespace

// ---- ValidateDialInfo ----

RPCResult<RPCOperationValidateDialInfo> RPCOperationValidateDialInfo::create(DialInfo dial_info, Bytes receipt,
                                                                             bool redirect) {
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE) return Err(RPCError::internal("ValidateDialInfo receipt too short to set"));
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE) return Err(RPCError::internal("ValidateDialInfo receipt too long to set"));
  return RPCOperationValidateDialInfo{std::move(dial_info), std::move(receipt), redirect};
}

RPCResult<RPCOperationValidateDialInfo> RPCOperationValidateDialInfo::decode(
    const RPCReadContext&, rs::OperationValidateDialInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationValidateDialInfo> {
    if (!reader.hasDialInfo()) return Err(RPCError::ignore("missing dial_info"));
    auto dial_info = decode_dial_info(reader.getDialInfo());
    if (!dial_info) return Err(dial_info.error());
    if (!reader.hasReceipt()) return Err(RPCError::ignore("missing receipt"));
    auto receipt = read_receipt(reader.getReceipt(), "rcpt_reader");
    if (!receipt) return Err(receipt.error());
    return create(std::move(*dial_info), std::move(*receipt), reader.getRedirect());
  });
}

RPCResult<void> RPCOperationValidateDialInfo::encode(rs::OperationValidateDialInfo::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    if (auto r = encode_dial_info(dial_info, builder.initDialInfo()); !r) return r;
    builder.setReceipt(as_data(receipt));
    builder.setRedirect(redirect);
    return {};
  });
}

// ---- RoutedOperation ----

std::string debug_form(const RoutedOperation& v, bool alternate) {
  return DebugStruct("RoutedOperation", alternate)
      .field_debug("origin_routing_domain", v.origin_routing_domain)
      .field_debug("sequencing", v.sequencing)
      .field("signatures.len", std::to_string(v.signatures.size()))
      .field_debug("nonce", v.nonce)
      .field("data(len)", std::to_string(v.data.size()))
      .finish();
}

RPCResult<RoutedOperation> RoutedOperation::create(RoutingDomain origin_routing_domain, Sequencing sequencing,
                                                   std::vector<Signature> signatures, Nonce nonce, Bytes data) {
  if (signatures.size() > MAX_ROUTED_OPERATION_SIGNATURES) return Err(RPCError::protocol("too many signatures"));
  return RoutedOperation{origin_routing_domain, sequencing, std::move(signatures), std::move(nonce), std::move(data)};
}

RPCResult<void> RoutedOperation::add_signature(Signature signature) {
  if (signatures.size() >= MAX_ROUTED_OPERATION_SIGNATURES) return Err(RPCError::protocol("too many signatures"));
  signatures.push_back(std::move(signature));
  return {};
}

RPCResult<RoutedOperation> RoutedOperation::decode(const RPCReadContext& context, rs::RoutedOperation::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RoutedOperation> {
    if (!reader.hasSignatures()) return Err(RPCError::ignore("missing signatures"));
    std::vector<Signature> signatures;
    for (auto s : reader.getSignatures()) {
      auto sig = decode_typed_key<Signature>(s);
      if (!sig) {
        if (sig.error().kind() == RPCError::Kind::Ignore) continue;
        return Err(sig.error());
      }
      signatures.push_back(std::move(*sig));
    }
    auto sequencing = sequencing_from_code(reader.getSequencing());
    if (!sequencing) return Err(RPCError::ignore("unsupported sequencing"));
    if (!reader.hasNonce()) return Err(RPCError::ignore("missing nonce"));
    auto nonce = decode_bare_value(reader.getNonce());
    if (!nonce) return Err(nonce.error());
    if (!reader.hasData()) return Err(RPCError::ignore("missing data"));
    return create(context.routing_domain, *sequencing, std::move(signatures), Nonce(std::move(*nonce)),
                  copy_data(reader.getData()));
  });
}

RPCResult<void> RoutedOperation::encode(rs::RoutedOperation::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setSequencing(sequencing_code(sequencing));
    if (!fits_u32(signatures.size())) return Err(RPCError::protocol_length_overflow("invalid signatures list length"));
    auto list = builder.initSignatures(static_cast<unsigned>(signatures.size()));
    for (unsigned i = 0; i < signatures.size(); ++i) write_typed_key(signatures[i], list[i]);
    builder.initNonce().setValue(as_data(nonce.bytes));
    builder.setData(as_data(data));
    return {};
  });
}

// ---- Route ----

RPCResult<RPCOperationRoute> RPCOperationRoute::decode(const RPCReadContext& context, rs::OperationRoute::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationRoute> {
    if (!reader.hasSafetyRoute()) return Err(RPCError::ignore("missing safety_route"));
    auto route = decode_safety_route(context, reader.getSafetyRoute());
    if (!route) return Err(route.error());
    if (!reader.hasOperation()) return Err(RPCError::ignore("missing operation"));
    auto operation = RoutedOperation::decode(context, reader.getOperation());
    if (!operation) return Err(operation.error());
    return RPCOperationRoute{std::make_shared<const SafetyRoute>(std::move(*route)), std::move(*operation)};
  });
}

RPCResult<void> RPCOperationRoute::encode(rs::OperationRoute::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    if (!safety_route) return Err(RPCError::internal("route statement without safety route"));
    if (auto r = encode_safety_route(*safety_route, builder.initSafetyRoute()); !r) return r;
    return operation.encode(builder.initOperation());
  });
}

// ---- ValueChanged ----

RPCResult<RPCOperationValueChanged> RPCOperationValueChanged::create(OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
                                                                     std::uint32_t count, std::uint64_t watch_id,
                                                                     std::optional<SignedValueData> value) {
  if (subkeys.range_count() > MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN) {
    return Err(RPCError::internal("ValueChanged subkey ranges length too long"));
  }
  if (watch_id == 0) return Err(RPCError::internal("ValueChanged needs a nonzero watch id"));
  if (value && subkeys.empty()) return Err(RPCError::internal("ValueChanged with a value must have subkeys"));
  return RPCOperationValueChanged{std::move(key), std::move(subkeys), count, watch_id, std::move(value)};
}

RPCResult<RPCOperationValueChanged> RPCOperationValueChanged::decode(const RPCReadContext&,
                                                                     rs::OperationValueChanged::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RPCOperationValueChanged> {
    auto key = read_record_key(reader);
    if (!key) return Err(key.error());
    if (!reader.hasSubkeys()) return Err(RPCError::ignore("missing subkeys"));
    auto subkeys = decode_subkey_range_list(reader.getSubkeys(), MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN,
                                            "sk_reader length > MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN");
    if (!subkeys) return Err(subkeys.error());
    const std::uint32_t count = reader.getCount();
    const std::uint64_t watch_id = reader.getWatchId();
    auto value = read_optional_value(reader);
    if (!value) return Err(value.error());
    return create(std::move(*key), std::move(*subkeys), count, watch_id, std::move(*value));
  });
}

RPCResult<void> RPCOperationValueChanged::encode(rs::OperationValueChanged::Builder builder) const {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(key, builder.initKey());
    if (auto r = encode_subkey_range_list(subkeys, [&](unsigned n) { return builder.initSubkeys(n); }); !r) return r;
    builder.setCount(count);
    builder.setWatchId(watch_id);
    if (value) write_signed_value_data(*value, builder.initValue());
    return {};
  });
}

// ---- ReturnReceipt, AppMessage ----

RPCResult<RPCOperationReturnReceipt> RPCOperationReturnReceipt::create(Bytes receipt) {
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE) return Err(RPCError::protocol("ReturnReceipt receipt too short to set"));
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE) return Err(RPCError::protocol("ReturnReceipt receipt too long to set"));
  return RPCOperationReturnReceipt{std::move(receipt)};
}

RPCResult<RPCOperationAppMessage> RPCOperationAppMessage::create(Bytes message) {
  if (message.size() > MAX_APP_MESSAGE_MESSAGE_LEN) return Err(RPCError::internal("AppMessage message too long to set"));
  return RPCOperationAppMessage{std::move(message)};
}

// ---- the union ----

RPCResult<RPCStatementDetail> RPCStatementDetail::decode(const RPCReadContext& context,
                                                         rs::Statement::Reader statement) {
  return capnp_guard([&]() -> RPCResult<RPCStatementDetail> {
    auto detail = statement.getDetail();
    switch (static_cast<unsigned>(detail.which())) {
      case 0:
        return wrap<RPCStatementDetail>(RPCOperationValidateDialInfo::decode(context, detail.getValidateDialInfo()));
      case 1: return wrap<RPCStatementDetail>(RPCOperationRoute::decode(context, detail.getRoute()));
      case 2: {
        auto signal = decode_signal_info(context, detail.getSignal());
        if (!signal) return Err(signal.error());
        return RPCStatementDetail{RPCOperationSignal{std::move(*signal)}};
      }
      case 3: {
        auto body = detail.getReturnReceipt();
        if (!body.hasReceipt()) return Err(RPCError::ignore("missing receipt"));
        auto receipt = read_receipt(body.getReceipt(), "rr");
        if (!receipt) return Err(receipt.error());
        return wrap<RPCStatementDetail>(RPCOperationReturnReceipt::create(std::move(*receipt)));
      }
      case 4: {
        auto message = read_message_field(detail.getAppMessage(), MAX_APP_MESSAGE_MESSAGE_LEN,
                                          "mr length > MAX_APP_MESSAGE_MESSAGE_LEN");
        if (!message) return Err(message.error());
        return wrap<RPCStatementDetail>(RPCOperationAppMessage::create(std::move(*message)));
      }
      case 5: return wrap<RPCStatementDetail>(RPCOperationValueChanged::decode(context, detail.getValueChanged()));
      default: return Err(RPCError::ignore("not in schema"));
    }
  });
}

RPCResult<void> RPCStatementDetail::encode(rs::Statement::Builder statement) const {
  return capnp_guard([&]() -> RPCResult<void> {
    auto d = statement.initDetail();
    return std::visit(
        [&](const auto& op) -> RPCResult<void> {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, RPCOperationValidateDialInfo>) return op.encode(d.initValidateDialInfo());
          if constexpr (std::is_same_v<T, RPCOperationRoute>) return op.encode(d.initRoute());
          if constexpr (std::is_same_v<T, RPCOperationValueChanged>) return op.encode(d.initValueChanged());
          if constexpr (std::is_same_v<T, RPCOperationSignal>) return encode_signal_info(op.signal_info, d.initSignal());
          if constexpr (std::is_same_v<T, RPCOperationReturnReceipt>) {
            d.initReturnReceipt().setReceipt(as_data(op.receipt));
            return {};
          }
          if constexpr (std::is_same_v<T, RPCOperationAppMessage>) {
            d.initAppMessage().setMessage(as_data(op.message));
            return {};
          }
        },
        value);
  });
}

RPCResult<void> RPCStatement::validate() const {
  if (const auto* vc = std::get_if<RPCOperationValueChanged>(&detail.value)) {
    if (vc->watch_id == 0) return Err(RPCError::protocol("ValueChanged does not have a valid id"));
    if (vc->value && vc->subkeys.empty()) return Err(RPCError::protocol("ValueChanged with a value must have subkeys"));
    return {};
  }
  if (const auto* signal = std::get_if<RPCOperationSignal>(&detail.value)) return signal->signal_info.validate();
  return {};
}

}  // namespace brisel
