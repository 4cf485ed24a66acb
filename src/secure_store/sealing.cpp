/*
 * Derives keys and tags from the store key with HKDF and uses the keys to seal and open single
 * rows. A row's binding enters both the key derivation and the cipher's associated data, so
 * opening needs the very same kind and bindings as sealing. Filler lays out these inputs, and one
 * helper expands them to 32 bytes. Lookup tags go the same way with a different info text, and are
 * deterministic so that rows can be searched by them.
 */
#include "src/secure_store/sealing.hpp"

#include <cstring>

#include <sodium.h>

#include <hpke/hpke.hpp>

namespace zantle::secure_store {

namespace {

// Fills a buffer sized in advance, so a binding or info text never reallocates (no stray copies).
class Filler {
 public:
  explicit Filler(SecretBytes& out) : out_(out) {}
  // No bounds are checked here: the caller must have sized the buffer for exactly the bytes it
  // writes. Empty input skips memcpy, since its pointer may be null.
  void raw(ByteView bytes) {
    if (!bytes.empty()) std::memcpy(out_.data() + at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void raw(std::string_view text) { raw(text_bytes(text)); }
  void byte(std::uint8_t b) { out_.data()[at_++] = b; }
  void u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" give
  // different bytes.
  void counted(ByteView bytes) {
    u64(bytes.size());
    raw(bytes);
  }
  std::size_t used() const { return at_; }

 private:
  SecretBytes& out_;
  std::size_t at_ = 0;
};

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// HKDF-SHA-256 over the store key with the fixed salt, expanded with `info`.
brisel::Result<SecretBytes, std::string> expand_from_store_key(const SecretBytes& store_key, ByteView info) {
  // The error text is left empty because each caller replaces it with its own message.
  if (store_key.size() != kStoreKeyBytes) return brisel::Err(std::string());
  auto prk = hpke::hkdf_extract(text_bytes(kSecureStateSalt), store_key.view());
  auto okm = hpke::hkdf_expand(hpke::view(prk), info, 32);
  if (!okm) return brisel::Err(std::string());
  return SecretBytes(hpke::view(*okm));
}

}  // namespace

SecretBytes secure_state_record_binding(const RowBinding& binding) {
  // Must match the writes below byte for byte. A pending message with a 32-byte scope tag and a
  // 40-byte second binding takes 30 + 8 + 15 + 8 + 32 + 1 + 8 + 40 = 142 bytes.
  const std::size_t size = kSecureStateRecordPrefix.size() + 8 + binding.kind.size() + 8 + binding.first.size() + 1 +
                           (binding.second ? 8 + binding.second->size() : 0);
  SecretBytes out(size);
  Filler f(out);
  f.raw(kSecureStateRecordPrefix);
  f.counted(text_bytes(binding.kind));
  f.counted(binding.first);
  if (binding.second) {
    f.byte(0x01);
    f.counted(*binding.second);
  } else {
    f.byte(0x00);
  }
  return out;
}

brisel::Result<SecretBytes, std::string> derive_secure_state_record_key(const SecretBytes& store_key,
                                                                          const RowBinding& binding) {
  const SecretBytes record_binding = secure_state_record_binding(binding);
  SecretBytes info(kRecordKeyInfo.size() + record_binding.size());
  Filler f(info);
  f.raw(kRecordKeyInfo);
  f.raw(record_binding.view());
  auto key = expand_from_store_key(store_key, info.view());
  if (!key) return brisel::Err(std::string(sealing_text::kDeriveKey));
  return key;
}

brisel::Result<SealedRow, std::string> seal_secure_state_record(const SecretBytes& store_key, const RowBinding& binding,
                                                                ByteView plaintext) {
  auto key = derive_secure_state_record_key(store_key, binding);
  if (!key) return brisel::Err(key.error());
  if (!sodium_ready()) return brisel::Err(std::string(sealing_text::kEncrypt));
  const SecretBytes aad = secure_state_record_binding(binding);
  SealedRow row;
  // The nonce is drawn afresh on each call, so sealing the same text twice gives different rows;
  // it must be stored with the ciphertext to open it.
  row.nonce.resize(kNonceBytes);
  randombytes_buf(row.nonce.data(), row.nonce.size());
  row.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(row.ciphertext.data(), &written, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, row.nonce.data(),
                                                 key->data()) != 0 ||
      written != row.ciphertext.size()) {
    return brisel::Err(std::string(sealing_text::kEncrypt));
  }
  return row;
}

brisel::Result<SecretBytes, std::string> open_secure_state_record(const SecretBytes& store_key,
                                                                  const RowBinding& binding, ByteView nonce,
                                                                  ByteView ciphertext) {
  if (nonce.size() != kNonceBytes) return brisel::Err(std::string(sealing_text::kBadNonce));
  auto key = derive_secure_state_record_key(store_key, binding);
  if (!key) return brisel::Err(key.error());
  // The length test must come before the subtraction below, which would wrap to a huge size for a
  // ciphertext shorter than the 16-byte authentication tag.
  if (!sodium_ready() || ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return brisel::Err(std::string(sealing_text::kAuthentication));
  }
  const SecretBytes aad = secure_state_record_binding(binding);
  SecretBytes plain(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  // A zero-length plaintext still needs a valid output pointer.
  std::uint8_t none = 0;
  std::uint8_t* out = plain.empty() ? &none : plain.data();
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                 aad.data(), aad.size(), nonce.data(), key->data()) != 0 ||
      written != plain.size()) {
    return brisel::Err(std::string(sealing_text::kAuthentication));
  }
  return plain;
}

brisel::Result<Bytes, std::string> derive_secure_state_lookup_tag(const SecretBytes& store_key,
                                                                  std::string_view purpose, ByteView value) {
  // This info text starts with the record prefix, while record keys start theirs with
  // kRecordKeyInfo, so a tag and a record key never come from the same input.
  SecretBytes info(kSecureStateRecordPrefix.size() + 8 + purpose.size() + 8 + value.size());
  Filler f(info);
  f.raw(kSecureStateRecordPrefix);
  f.counted(text_bytes(purpose));
  f.counted(value);
  auto tag = expand_from_store_key(store_key, info.view());
  if (!tag) return brisel::Err(std::string(sealing_text::kDeriveTag));
  return Bytes(tag->view().begin(), tag->view().end());
}

// No lengths are written, so the zero byte alone marks the boundary. Ids must not contain one:
// "a\0b" with "c" and "a" with "b\0c" would give the same value.
SecretBytes event_tag_value(std::string_view conversation_id, std::string_view message_id) {
  SecretBytes out(conversation_id.size() + 1 + message_id.size());
  Filler f(out);
  f.raw(conversation_id);
  f.byte(0);
  f.raw(message_id);
  return out;
}

}  // namespace zantle::secure_store
