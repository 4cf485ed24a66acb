/*
 * Builds the byte string for signing by appending fields in a fixed order, in one of two layouts.
 * Signer and verifier must produce the same bytes, so a change to the order, widths or byte order
 * here breaks existing signatures.
 */
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"

namespace brisel {
namespace {

void put_u32_le(Bytes& out, std::uint32_t v) {
  // Lowest byte first on any host: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes value_signature_payload_plain(const EncryptedValueData& value, const PublicKey& owner, ValueSubkey subkey) {
  const Bytes data = value.data();
  const bool kind_prefix = owner.kind != CRYPTO_KIND_BRS0;
  Bytes out;
  out.reserve(owner.value.size() + data.size() + 8 + (kind_prefix ? 4 : 0));
  if (kind_prefix) put_bytes(out, ByteView(owner.kind.bytes.data(), owner.kind.bytes.size()));
  put_bytes(out, owner.value.view());
  put_u32_le(out, subkey);
  put_u32_le(out, value.seq());
  put_bytes(out, data);
  return out;
}

Bytes value_signature_payload_encrypted(const EncryptedValueData& value, const PublicKey& owner, ValueSubkey subkey) {
  const Bytes& stored = value.message_bytes();
  Bytes out;
  // The 16 covers four 4-byte fields: two lengths, the kind and the subkey. The sequence number
  // needs none, as it is inside the stored bytes.
  out.reserve(stored.size() + owner.value.size() + 16);
  put_u32_le(out, static_cast<std::uint32_t>(stored.size()));
  put_bytes(out, stored);
  put_bytes(out, ByteView(owner.kind.bytes.data(), owner.kind.bytes.size()));
  put_u32_le(out, static_cast<std::uint32_t>(owner.value.size()));
  put_bytes(out, owner.value.view());
  put_u32_le(out, subkey);
  return out;
}

Bytes value_signature_payload(const EncryptedValueData& value, const PublicKey& owner, ValueSubkey subkey) {
  // Presence alone decides: a nonce that is present but empty still selects the encrypted layout.
  return value.nonce() ? value_signature_payload_encrypted(value, owner, subkey)
                       : value_signature_payload_plain(value, owner, subkey);
}

}  // namespace brisel
