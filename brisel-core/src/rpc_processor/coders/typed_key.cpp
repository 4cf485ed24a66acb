#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "value_data.capnp.h"

namespace brisel {

namespace rs = rpc_schema;

RPCResult<std::pair<CryptoKind, Bytes>> decode_typed_key_parts(rs::TypedKey::Reader reader) {
  return capnp_guard([&]() -> RPCResult<std::pair<CryptoKind, Bytes>> {
    if (!reader.hasValue()) return Err(RPCError::ignore("missing value"));
    auto bytes = copy_data(reader.getValue());
    return std::pair{u32_to_four_cc(reader.getKind()), std::move(bytes)};
  });
}

RPCResult<Bytes> decode_bare_value(rs::BareValue::Reader reader) {
  return capnp_guard([&]() -> RPCResult<Bytes> {
    if (!reader.hasValue()) return Err(RPCError::ignore("missing value"));
    return copy_data(reader.getValue());
  });
}

namespace {

// The nested ValueData message, read with the message limits and rebuilt through its constructor.
RPCResult<EncryptedValueData> decode_value_data_message(ByteView bytes) {
  auto message = message_reader_from_bytes(bytes);
  if (!message) return Err(message.error());
  return capnp_guard([&]() -> RPCResult<EncryptedValueData> {
    auto root = (*message)->root<::ValueData>();
    const std::uint32_t seq = root.getSeq();
    if (!root.hasData()) return Err(RPCError::ignore("missing data"));
    auto data = root.getData();
    if (!root.hasWriter()) return Err(RPCError::ignore("missing writer"));
    auto writer_reader = root.getWriter();
    if (!writer_reader.hasKey()) return Err(RPCError::ignore("missing value"));
    const PublicKey writer{u32_to_four_cc(writer_reader.getKind()), BarePublicKey(copy_data(writer_reader.getKey()))};
    std::optional<Bytes> nonce;
    if (root.hasNonce()) {
      auto n = root.getNonce();
      if (n.hasNonce()) {
        nonce = copy_data(n.getNonce());
        if (nonce->size() != 24) return Err(RPCError::protocol("value data nonce has invalid size"));
      }
    }
    std::optional<ValueSeqNum> opt_seq;
    if (seq != kInvalidValueSeqNum) opt_seq = seq;
    auto value = EncryptedValueData::create(opt_seq, ByteView(data.begin(), data.size()), writer, std::move(nonce));
    if (!value) return Err(rpc_error_from_api_error(value.error()));
    return std::move(*value);
  });
}

}  // namespace

RPCResult<SignedValueData> decode_signed_value_data(rs::SignedValueData::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SignedValueData> {
    if (!reader.hasValueData()) return Err(RPCError::ignore("missing value_data"));
    auto raw = reader.getValueData();
    auto value = decode_value_data_message(ByteView(raw.begin(), raw.size()));
    if (!value) return Err(value.error());
    if (!reader.hasSignature()) return Err(RPCError::ignore("missing signature"));
    auto signature = decode_typed_key<Signature>(reader.getSignature());
    if (!signature) return Err(signature.error());
    return SignedValueData{std::move(*value), std::move(*signature)};
  });
}

void write_signed_value_data(const SignedValueData& value, rs::SignedValueData::Builder builder) {
  builder.setValueData(as_data(value.value_data.message_bytes()));
  write_typed_key(value.signature, builder.initSignature());
}

RPCResult<SignedValueDescriptor> decode_signed_value_descriptor(rs::SignedValueDescriptor::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SignedValueDescriptor> {
    if (!reader.hasOwner()) return Err(RPCError::ignore("missing owner"));
    auto owner = decode_typed_key<PublicKey>(reader.getOwner());
    if (!owner) return Err(owner.error());
    if (!reader.hasSchemaData()) return Err(RPCError::ignore("missing schema_data"));
    auto schema_data = copy_data(reader.getSchemaData());
    if (!reader.hasSignature()) return Err(RPCError::ignore("missing signature"));
    auto signature = decode_typed_key<Signature>(reader.getSignature());
    if (!signature) return Err(signature.error());
    return SignedValueDescriptor{std::move(*owner), std::move(schema_data), std::move(*signature)};
  });
}

void encode_signed_value_descriptor(const SignedValueDescriptor& descriptor, rs::SignedValueDescriptor::Builder builder) {
  write_typed_key(descriptor.owner, builder.initOwner());
  builder.setSchemaData(as_data(descriptor.schema_data));
  write_typed_key(descriptor.signature, builder.initSignature());
}

BriselAPIError invalid_argument_typed_key_text(std::string context, std::string argument, const CryptoKind& kind,
                                               ByteView bytes) {
  return BriselAPIError::invalid_argument(std::move(context), std::move(argument), typed_key_to_text(kind, bytes));
}

}  // namespace brisel
