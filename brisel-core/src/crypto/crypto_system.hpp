#pragma once
// The interface of one cryptosystem. The node has one implementation, BRS0 (brs0/brs0.hpp); the
// Crypto component hands it out by crypto kind, and async callers reach the costly operations
// through the crypto guard (guard.hpp).
//
// Every operation is a pure function of its arguments and the random source, except cached_dh,
// which goes through the Crypto component's DH cache. Arguments are not changed, except the
// buffers of the in-place operations.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class Crypto;

// A source of bytes read to its end: read() fills a prefix of the buffer and returns how many bytes
// it wrote, 0 at the end, or the text of a read error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

// Reads from a byte string.
class ByteViewReader final : public ByteReader {
 public:
  explicit ByteViewReader(ByteView data) : data_(data) {}
  Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;

 private:
  ByteView data_;
};

class CryptoSystem {
 public:
  virtual ~CryptoSystem() = default;

  // 1-3
  virtual CryptoKind kind() const = 0;
  // The Crypto component that owns this cryptosystem; its absence is fatal.
  virtual std::shared_ptr<Crypto> crypto() const = 0;
  // compute_dh through the Crypto component's DH cache.
  virtual APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) const = 0;

  // 4-9: randomness and passwords
  virtual Bytes random_bytes(std::size_t length) const = 0;
  virtual APIResult<std::string> hash_password(ByteView password, ByteView salt) const = 0;
  virtual APIResult<bool> verify_password(ByteView password, std::string_view password_hash) const = 0;
  virtual APIResult<SharedSecret> derive_shared_secret(ByteView password, ByteView salt) const = 0;
  virtual Nonce random_nonce() const = 0;
  virtual SharedSecret random_shared_secret() const = 0;

  // 10-11: key agreement
  virtual APIResult<SharedSecret> compute_dh(const PublicKey& key, const SecretKey& secret) const = 0;
  virtual APIResult<SharedSecret> generate_shared_secret(const PublicKey& key, const SecretKey& secret,
                                                         ByteView domain) const = 0;

  // 12-13: HPKE sealed blobs
  virtual APIResult<Bytes> hpke_seal_blob(const PublicKey& recipient, ByteView associated_data,
                                          ByteView plaintext) const = 0;
  virtual APIResult<Bytes> hpke_open_blob(const SecretKey& secret, ByteView associated_data,
                                          ByteView sealed) const = 0;

  // 14-17: keys
  virtual KeyPair generate_keypair() const = 0;
  virtual KeyPair generate_hpke_keypair() const = 0;
  virtual APIResult<PublicKey> encapsulation_key_from_signing_key(const PublicKey& key) const = 0;
  virtual APIResult<SecretKey> decapsulation_key_from_signing_secret(const SecretKey& secret) const = 0;

  // 18-19: hashing
  virtual HashDigest generate_hash(ByteView data) const = 0;
  virtual APIResult<HashDigest> generate_hash_reader(ByteReader& reader) const = 0;

  // 20-29: lengths
  virtual std::size_t shared_secret_length() const = 0;
  virtual std::size_t nonce_length() const = 0;
  virtual std::size_t hash_digest_length() const = 0;
  virtual std::size_t public_key_length() const = 0;
  virtual std::size_t secret_key_length() const = 0;
  virtual std::size_t encapsulation_key_length() const = 0;
  virtual std::size_t decapsulation_key_length() const = 0;
  virtual std::size_t signature_length() const = 0;
  virtual std::size_t salt_length() const = 0;
  virtual std::size_t aead_overhead() const = 0;

  // 30-36: kind and length checks (Generic errors)
  virtual APIResult<void> check_shared_secret(const SharedSecret& secret) const = 0;
  virtual APIResult<void> check_nonce(const Nonce& nonce) const = 0;
  virtual APIResult<void> check_hash_digest(const HashDigest& digest) const = 0;
  virtual APIResult<void> check_public_key(const PublicKey& key) const = 0;
  virtual APIResult<void> check_secret_key(const SecretKey& secret) const = 0;
  virtual APIResult<void> check_signature(const Signature& signature) const = 0;
  virtual APIResult<void> check_keypair(const KeyPair& pair) const = 0;

  // 37-39: validation
  // Trial signature: true only when the secret signs and the key verifies.
  virtual APIResult<bool> validate_keypair(const PublicKey& key, const SecretKey& secret) const = 0;
  virtual APIResult<bool> validate_hash(ByteView data, const HashDigest& digest) const = 0;
  virtual APIResult<bool> validate_hash_reader(ByteReader& reader, const HashDigest& digest) const = 0;

  // 40-43: signatures
  virtual APIResult<Signature> sign(const PublicKey& key, const SecretKey& secret, ByteView data) const = 0;
  // Signs buffer[start..end] and writes the signature at buffer[index..index+64].
  virtual APIResult<void> sign_in_place(const PublicKey& key, const SecretKey& secret, std::span<std::uint8_t> buffer,
                                        std::size_t start, std::size_t end, std::size_t index) const = 0;
  // false (not an error) when the signature does not hold.
  virtual APIResult<bool> verify(const PublicKey& key, ByteView data, const Signature& signature) const = 0;
  virtual APIResult<bool> verify_in_place(const PublicKey& key, ByteView buffer, std::size_t start, std::size_t end,
                                          std::size_t index) const = 0;
  // verify() for data published to anyone (a peer info), which a cryptosystem may keep whole to
  // know it again; never for data whose bytes are private.
  virtual APIResult<bool> verify_published(const PublicKey& key, ByteView data, const Signature& signature) const {
    return verify(key, data, signature);
  }

  // 44-51: symmetric encryption. Absent associated data is the same as empty.
  virtual APIResult<void> decrypt_in_place_aead(Bytes& buffer, const Nonce& nonce, const SharedSecret& secret,
                                                ByteView associated_data = {}) const = 0;
  virtual APIResult<Bytes> decrypt_aead(ByteView ciphertext, const Nonce& nonce, const SharedSecret& secret,
                                        ByteView associated_data = {}) const = 0;
  virtual APIResult<void> encrypt_in_place_aead(Bytes& buffer, const Nonce& nonce, const SharedSecret& secret,
                                                ByteView associated_data = {}) const = 0;
  virtual APIResult<Bytes> encrypt_aead(ByteView plaintext, const Nonce& nonce, const SharedSecret& secret,
                                        ByteView associated_data = {}) const = 0;
  virtual APIResult<void> crypt_in_place_no_auth(std::span<std::uint8_t> buffer, const Nonce& nonce,
                                                 const SharedSecret& secret) const = 0;
  // output must be as long as input.
  virtual APIResult<void> crypt_b2b_no_auth(ByteView input, std::span<std::uint8_t> output, const Nonce& nonce,
                                            const SharedSecret& secret) const = 0;
  virtual APIResult<Bytes> crypt_no_auth_aligned_8(ByteView input, const Nonce& nonce,
                                                   const SharedSecret& secret) const = 0;
  virtual APIResult<Bytes> crypt_no_auth_unaligned(ByteView input, const Nonce& nonce,
                                                   const SharedSecret& secret) const = 0;
};

using CryptoSystemPtr = std::shared_ptr<const CryptoSystem>;

// Kind checks shared by the API and the components.
// Nothing for BRS0, else Generic "invalid crypto kind".
APIResult<void> ensure_crypto_kind_supported(const CryptoKind& kind);
// Kind not BRS0: Generic "unsupported crypto kind"; then the cryptosystem's own check.
APIResult<void> validate_typed_public_key(const PublicKey& key);
APIResult<void> validate_typed_keypair(const Crypto& crypto, const KeyPair& pair);
APIResult<void> validate_typed_shared_secret(const Crypto& crypto, const SharedSecret& secret);

}  // namespace brisel
