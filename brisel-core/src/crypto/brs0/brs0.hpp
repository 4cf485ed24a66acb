/*
 * Fixes the sizes and domain strings of one cryptosystem and implements the CryptoSystem interface
 * with them. Keys, nonces and secrets arrive as arguments, and results go back by value or into
 * the caller's buffer, so the one data member is the callable that finds the owning component. The
 * check_ methods report a bad value as an error, while the validate_ and verify methods answer
 * with a bool inside the APIResult.
 */
#pragma once
// The BRS0 cryptosystem: Ed25519 keys, Ed25519ph signatures with the context "BRS0_SIGN", X25519
// key agreement on the Montgomery forms of the Ed25519 keys hashed with BLAKE3, Argon2id
// passwords, XChaCha20-Poly1305 and the bare XChaCha20 keystream, and HPKE sealed blobs.
#include <functional>
#include <memory>
#include <string_view>

#include "brisel-core/src/crypto/crypto_system.hpp"

namespace brisel {

inline constexpr std::string_view kBrs0DhPrefix = "BRS0_CRYPT";
inline constexpr std::string_view kBrs0SharedSecretSuffix = "BRISEL_API";
// Hashed into both r and k with its length in one byte: these 9 characters give the flag bytes {1,
// 9}. Changing the text makes every existing signature fail, and update_dom2 panics above 255
// bytes.
inline constexpr std::string_view kBrs0SignContext = "BRS0_SIGN";
inline constexpr std::string_view kBrs0HpkeInfoPrefix = "brisel-hpke/1";

inline constexpr std::size_t kBrs0SharedSecretLength = 32;
inline constexpr std::size_t kBrs0NonceLength = 24;
inline constexpr std::size_t kBrs0HashDigestLength = 32;
inline constexpr std::size_t kBrs0PublicKeyLength = 32;
// The Ed25519 seed alone, not libsodium's 64-byte form that appends the public key.
inline constexpr std::size_t kBrs0SecretKeyLength = 32;
// R in bytes 0 to 31, then the scalar S in bytes 32 to 63.
inline constexpr std::size_t kBrs0SignatureLength = 64;
inline constexpr std::size_t kBrs0SaltLength = 16;
// The Poly1305 tag: 100 bytes of plaintext take 116 once sealed, with the nonce carried
// separately.
inline constexpr std::size_t kBrs0AeadOverhead = 16;

class Brs0CryptoSystem : public CryptoSystem {
 public:
  // `crypto_lookup` finds the owning Crypto component (operation 2); it may return null, which
  // is a broken invariant at the moment it is asked.
  explicit Brs0CryptoSystem(std::function<std::shared_ptr<Crypto>()> crypto_lookup = {});

  CryptoKind kind() const override { return CRYPTO_KIND_BRS0; }
  std::shared_ptr<Crypto> crypto() const override;
  APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) const override;

  Bytes random_bytes(std::size_t length) const override;
  APIResult<std::string> hash_password(ByteView password, ByteView salt) const override;
  APIResult<bool> verify_password(ByteView password, std::string_view password_hash) const override;
  APIResult<SharedSecret> derive_shared_secret(ByteView password, ByteView salt) const override;
  Nonce random_nonce() const override;
  SharedSecret random_shared_secret() const override;

  // to_montgomery maps y to u = (1 + y) / (1 - y) and drops the sign bit, so a key and its
  // negation agree on one u. The Ed25519 base point has y = 4/5, which gives (9/5) / (1/5) = 9,
  // the X25519 base point.
  APIResult<SharedSecret> compute_dh(const PublicKey& key, const SecretKey& secret) const override;
  APIResult<SharedSecret> generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                 ByteView domain) const override;

  // The sender supplies no key of its own, so opening a blob proves nothing about who sealed it.
  // Opening needs the same associated data.
  APIResult<Bytes> hpke_seal_blob(const PublicKey& recipient, ByteView associated_data,
                                  ByteView plaintext) const override;
  APIResult<Bytes> hpke_open_blob(const SecretKey& secret, ByteView associated_data, ByteView sealed) const override;

  KeyPair generate_keypair() const override;
  KeyPair generate_hpke_keypair() const override;
  // Can fail on a key of the right length, since not every 32-byte string decompresses to a curve
  // point.
  APIResult<PublicKey> encapsulation_key_from_signing_key(const PublicKey& key) const override;
  APIResult<SecretKey> decapsulation_key_from_signing_secret(const SecretKey& secret) const override;

  HashDigest generate_hash(ByteView data) const override;
  APIResult<HashDigest> generate_hash_reader(ByteReader& reader) const override;

  std::size_t shared_secret_length() const override { return kBrs0SharedSecretLength; }
  std::size_t nonce_length() const override { return kBrs0NonceLength; }
  std::size_t hash_digest_length() const override { return kBrs0HashDigestLength; }
  std::size_t public_key_length() const override { return kBrs0PublicKeyLength; }
  std::size_t secret_key_length() const override { return kBrs0SecretKeyLength; }
  std::size_t encapsulation_key_length() const override { return 32; }
  std::size_t decapsulation_key_length() const override { return 32; }
  std::size_t signature_length() const override { return kBrs0SignatureLength; }
  std::size_t salt_length() const override { return kBrs0SaltLength; }
  std::size_t aead_overhead() const override { return kBrs0AeadOverhead; }

  APIResult<void> check_shared_secret(const SharedSecret& secret) const override;
  APIResult<void> check_nonce(const Nonce& nonce) const override;
  APIResult<void> check_hash_digest(const HashDigest& digest) const override;
  APIResult<void> check_public_key(const PublicKey& key) const override;
  APIResult<void> check_secret_key(const SecretKey& secret) const override;
  APIResult<void> check_signature(const Signature& signature) const override;
  APIResult<void> check_keypair(const KeyPair& pair) const override;

  APIResult<bool> validate_keypair(const PublicKey& key, const SecretKey& secret) const override;
  APIResult<bool> validate_hash(ByteView data, const HashDigest& digest) const override;
  APIResult<bool> validate_hash_reader(ByteReader& reader, const HashDigest& digest) const override;

  // The key must belong to the secret. sign_prehashed hashes it into k without deriving it, while
  // r depends on the secret, context and message alone, so signing one message under two different
  // keys would reuse r and expose the secret scalar.
  APIResult<Signature> sign(const PublicKey& key, const SecretKey& secret, ByteView data) const override;
  // A span cannot grow, so the buffer must already have room for the 64 signature bytes.
  APIResult<void> sign_in_place(const PublicKey& key, const SecretKey& secret, std::span<std::uint8_t> buffer,
                                std::size_t start, std::size_t end, std::size_t index) const override;
  // verify_prehashed_checked remembers valid verdicts alone, in 512 slots picked by the first two
  // digest bytes: 0x34, 0x12 read as 4660, which lands in slot 52. A newcomer overwrites the slot,
  // which costs a recomputation and never changes a verdict.
  APIResult<bool> verify(const PublicKey& key, ByteView data, const Signature& signature) const override;
  APIResult<bool> verify_in_place(const PublicKey& key, ByteView buffer, std::size_t start, std::size_t end,
                                  std::size_t index) const override;
  // verify_published_ph_checked keeps whole messages up to kRememberedMessageLimit in process
  // memory, so pass only content that is meant to be public.
  APIResult<bool> verify_published(const PublicKey& key, ByteView data, const Signature& signature) const override;

  APIResult<void> decrypt_in_place_aead(Bytes& buffer, const Nonce& nonce, const SharedSecret& secret,
                                        ByteView associated_data = {}) const override;
  APIResult<Bytes> decrypt_aead(ByteView ciphertext, const Nonce& nonce, const SharedSecret& secret,
                                ByteView associated_data = {}) const override;
  // Takes Bytes rather than a span because the tag lengthens the data. A nonce must not repeat
  // under the same secret.
  APIResult<void> encrypt_in_place_aead(Bytes& buffer, const Nonce& nonce, const SharedSecret& secret,
                                        ByteView associated_data = {}) const override;
  APIResult<Bytes> encrypt_aead(ByteView plaintext, const Nonce& nonce, const SharedSecret& secret,
                                ByteView associated_data = {}) const override;
  // XOR with the keystream keeps the length and undoes itself: 0x5A with key byte 0x33 gives 0x69,
  // and 0x69 with 0x33 gives 0x5A again. Altered input goes unnoticed, so integrity has to come
  // from elsewhere.
  APIResult<void> crypt_in_place_no_auth(std::span<std::uint8_t> buffer, const Nonce& nonce,
                                         const SharedSecret& secret) const override;
  APIResult<void> crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output, const Nonce& nonce,
                                    const SharedSecret& secret) const override;
  APIResult<Bytes> crypt_no_auth_aligned_8(ByteView input, const Nonce& nonce,
                                           const SharedSecret& secret) const override;
  APIResult<Bytes> crypt_no_auth_unaligned(ByteView input, const Nonce& nonce,
                                           const SharedSecret& secret) const override;

 private:
  APIResult<Signature> sign_range(const PublicKey& key, const SecretKey& secret, ByteView data) const;
  // Empty when the constructor gets no argument, and calling an empty std::function throws, so
  // test it before use.
  std::function<std::shared_ptr<Crypto>()> crypto_lookup_;
};

// A BRS0 cryptosystem without a Crypto component, for the value checks and pure operations
// (cached_dh and crypto() are broken invariants on it).
const Brs0CryptoSystem& standalone_brs0();

}  // namespace brisel
