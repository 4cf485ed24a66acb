#pragma once
// Cipher suite 1 primitives: SHA-256, HMAC, HKDF, AES-128-GCM, Ed25519 (pure), HPKE with
// DHKEM(X25519), and the labelled helpers that MLS builds on them.
#include <array>
#include <string_view>

#include "mls/types.hpp"

namespace mls {

Bytes sha256(BytesView data);
Bytes mac(BytesView key, BytesView data);  // HMAC-SHA256
SecretBytes hkdf_extract(BytesView salt, BytesView ikm);
// At most 255 * Nh bytes; longer is invalid_argument.
Result<SecretBytes> hkdf_expand(BytesView prk, BytesView info, std::size_t length);

// The suite's own sizes; derivations of these cannot fail.
enum class SecretSize : std::uint8_t { nonce = kNonceLen, key = kKeyLen, hash = kHashLen };

// "MLS 1.0 " is prepended to every label below.
SecretBytes expand_with_label(BytesView secret, std::string_view label, BytesView context, SecretSize size);
Result<SecretBytes> expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                      std::size_t length);
SecretBytes derive_secret(BytesView secret, std::string_view label);
SecretBytes derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation, SecretSize size);
Result<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length);
// The label is used as given (callers pass the full "MLS 1.0 ..." text).
Bytes ref_hash(std::string_view label, BytesView value);

// AES-128-GCM; a wrong key or nonce size is invalid_argument, a failure inside the cipher crypto_failure.
Result<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext);
Result<SecretBytes> aead_open(BytesView key, BytesView nonce, BytesView aad, BytesView ciphertext);

Bytes random_bytes(std::size_t n);

struct HpkeKeyPair {
  SecretBytes private_key;  // 32-byte X25519 scalar
  Bytes public_key;
};
Result<HpkeKeyPair> generate_hpke_key_pair();
Result<HpkeKeyPair> derive_hpke_key_pair(BytesView ikm);  // RFC 9180 DeriveKeyPair
Result<Bytes> hpke_public_key(BytesView private_key);

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};
Result<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label, BytesView context,
                                          BytesView plaintext);
Result<SecretBytes> decrypt_with_label(BytesView private_key, std::string_view label, BytesView context,
                                       const HpkeCiphertext& ct);

// Pure Ed25519 signing key made from a 32-byte seed (RFC 8032).
class Signer {
 public:
  static Result<Signer> from_seed(BytesView seed32);
  const std::array<std::uint8_t, 32>& public_key() const { return pk_; }
  BytesView public_key_view() const { return {pk_.data(), pk_.size()}; }
  Bytes sign_with_label(std::string_view label, BytesView content) const;

 private:
  SecretBytes sk_;  // libsodium 64-byte form
  std::array<std::uint8_t, 32> pk_{};
};
bool verify_with_label(BytesView public_key, std::string_view label, BytesView content, BytesView signature);

}  // namespace mls
