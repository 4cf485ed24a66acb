#pragma once
// Typed keys, bare values, signed values and descriptors in their wire forms, and the crypto-kind
// operations of the API that dispatch on a kind. Received keys keep whatever kind and length they
// arrived with: the cryptosystem and the users check them.
#include <string>
#include <utility>

#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"
#include "rpc.capnp.h"

namespace brisel {

class Crypto;

// The kind (zero bytes when the data section is short) and a copy of the bytes; Ignore "missing
// value" without the bytes pointer.
RPCResult<std::pair<CryptoKind, Bytes>> decode_typed_key_parts(rpc_schema::TypedKey::Reader reader);

template <class Typed>
RPCResult<Typed> decode_typed_key(rpc_schema::TypedKey::Reader reader) {
  auto parts = decode_typed_key_parts(reader);
  if (!parts) return Err(parts.error());
  using Bare = decltype(Typed::value);
  return Typed{parts->first, Bare(std::move(parts->second))};
}

// Writes the kind code and the bytes into an allocated typed key struct.
inline void write_typed_key(const CryptoKind& kind, ByteView bytes, rpc_schema::TypedKey::Builder builder) {
  builder.setKind(four_cc_to_u32(kind));
  builder.setValue(as_data(bytes));
}
template <class Typed>
void write_typed_key(const Typed& key, rpc_schema::TypedKey::Builder builder) {
  write_typed_key(key.kind, key.value.bytes, builder);
}

RPCResult<Bytes> decode_bare_value(rpc_schema::BareValue::Reader reader);

// Reads the value's message (with the message limits), rebuilds it through EncryptedValueData so
// the held bytes are this node's own encoding, then the signature. Nothing is verified here.
RPCResult<SignedValueData> decode_signed_value_data(rpc_schema::SignedValueData::Reader reader);
// Writes the held value bytes and the signature into an allocated struct.
void write_signed_value_data(const SignedValueData& value, rpc_schema::SignedValueData::Builder builder);

RPCResult<SignedValueDescriptor> decode_signed_value_descriptor(rpc_schema::SignedValueDescriptor::Reader reader);
void encode_signed_value_descriptor(const SignedValueDescriptor& descriptor,
                                    rpc_schema::SignedValueDescriptor::Builder builder);

// InvalidArgument naming a typed key by its text form.
template <class Typed>
BriselAPIError invalid_argument_typed_key(std::string context, std::string argument, const Typed& key);
BriselAPIError invalid_argument_typed_key_text(std::string context, std::string argument, const CryptoKind& kind,
                                               ByteView bytes);
template <class Typed>
BriselAPIError invalid_argument_typed_key(std::string context, std::string argument, const Typed& key) {
  return invalid_argument_typed_key_text(std::move(context), std::move(argument), key.kind, key.value.bytes);
}

}  // namespace brisel
