#pragma once
// Hybrid public-key encryption, base mode: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, and the
// AES-128-GCM and ChaCha20-Poly1305 AEADs. Also the HKDF and AEAD primitives on their own, for
// protocols built over the same suite.
//
// Every secret this library returns lives in a SecretBytes, whose memory is wiped when freed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace hpke {

// ---------------------------------------------------------------------------------------------
// Byte containers

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Wipes memory that held secret material (not optimised away).
void secure_wipe(void* data, std::size_t size) noexcept;

// Allocator that wipes every buffer before releasing it, so secrets leave nothing behind when
// a vector grows, shrinks or dies.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline ByteView view(const SecretBytes& s) { return {s.data(), s.size()}; }
// Plaintext and secrets compare with plain bytes (tests, known-answer checks); not constant-time.
inline bool operator==(const SecretBytes& a, const Bytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------------------------
// Algorithms and errors

enum class Mode : std::uint8_t { Base = 0x00 };
enum class KemId : std::uint16_t { DhkemX25519HkdfSha256 = 0x0020 };
enum class KdfId : std::uint16_t { HkdfSha256 = 0x0001 };
enum class AeadId : std::uint16_t { Aes128Gcm = 0x0001, ChaCha20Poly1305 = 0x0003 };

struct Suite {
  KemId kem = KemId::DhkemX25519HkdfSha256;
  KdfId kdf = KdfId::HkdfSha256;
  AeadId aead = AeadId::Aes128Gcm;
};

// Sizes of the one KEM and KDF.
inline constexpr std::size_t N_SECRET = 32;  // KEM shared secret
inline constexpr std::size_t N_ENC = 32;     // encapsulated key
inline constexpr std::size_t N_PK = 32;      // public key
inline constexpr std::size_t N_SK = 32;      // private key
inline constexpr std::size_t N_H = 32;       // KDF output (SHA-256)
inline constexpr std::size_t N_N = 12;       // AEAD nonce (both AEADs)
inline constexpr std::size_t N_T = 16;       // AEAD tag (both AEADs)

std::size_t aead_key_size(AeadId aead);  // Nk: 16 or 32

enum class Error {
  UnsupportedSuite,      // an algorithm identifier this library does not implement
  InvalidPublicKey,      // wrong length
  InvalidPrivateKey,     // wrong length
  InvalidLength,         // a key, nonce or requested output length out of range
  DhFailure,             // X25519 produced the all-zero shared secret (small-order input)
  DeriveKeyPairFailure,
  OpenFailure,           // authentication failed or ciphertext too short
  MessageLimitReached,   // the sequence number is exhausted
  CryptoFailure,         // the underlying crypto library failed
};

std::string_view error_message(Error error);

template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// HKDF-SHA256 and the labelled forms

// HKDF-Extract. An empty salt means HashLen zero bytes. (HKDF-Extract(key, msg) is also
// HMAC-SHA256(key, msg).)
SecretBytes hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand; length at most 255 * 32.
Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// "KEM" || kem_id, and "HPKE" || kem_id || kdf_id || aead_id.
Bytes kem_suite_id(KemId kem);
Bytes suite_id(const Suite& suite);

// Extract(salt, "HPKE-v1" || suite_id || label || ikm)
SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm);
// Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label,
                                   ByteView info, std::size_t length);

// ---------------------------------------------------------------------------------------------
// AEAD (key and nonce lengths are checked)

Result<Bytes> aead_seal(AeadId aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The plaintext comes back in a wiping buffer.
Result<SecretBytes> aead_open(AeadId aead, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// ---------------------------------------------------------------------------------------------
// KEM: DHKEM(X25519, HKDF-SHA256)

struct KeyPair {
  SecretBytes private_key;  // 32 bytes, serialized form
  Bytes public_key;         // 32 bytes, serialized form
};

KeyPair generate_key_pair();
// Deterministic key pair from input keying material (at least 32 bytes advised).
Result<KeyPair> derive_key_pair(ByteView ikm);
// The public key that belongs to a private key.
Result<Bytes> public_key_from_private(ByteView private_key);

struct Encapsulation {
  SecretBytes shared_secret;
  Bytes enc;
};

Result<Encapsulation> encap(ByteView public_key_r);
// Encap with a chosen ephemeral key pair (known-answer tests, deterministic callers).
Result<Encapsulation> encap_with_ephemeral(ByteView public_key_r, const KeyPair& ephemeral);
Result<SecretBytes> decap(ByteView enc, ByteView private_key_r);

// ---------------------------------------------------------------------------------------------
// Key schedule and contexts

struct KeySchedule {
  Bytes key_schedule_context;  // mode || psk_id_hash || info_hash
  SecretBytes secret;
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
};

// Base mode (no PSK).
Result<KeySchedule> key_schedule_base(const Suite& suite, ByteView shared_secret, ByteView info);

// base_nonce XOR I2OSP(sequence_number, Nn)
Bytes compute_nonce(ByteView base_nonce, std::uint64_t sequence_number);

// Shared state of a sender or recipient context: the AEAD key, nonce, sequence number and
// exporter secret.
class Context {
 public:
  const Suite& suite() const { return suite_; }
  std::uint64_t sequence_number() const { return seq_; }
  // Export(exporter_context, L): L at most 255 * 32.
  Result<SecretBytes> export_secret(ByteView exporter_context, std::size_t length) const;

  // Move-only: a copy would reuse nonces.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;

 protected:
  Context(const Suite& suite, KeySchedule schedule);
  ~Context() = default;
  Result<Bytes> seal_next(ByteView aad, ByteView plaintext);
  Result<SecretBytes> open_next(ByteView aad, ByteView ciphertext);

 private:
  Suite suite_;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t seq_ = 0;
};

class SenderContext : public Context {
 public:
  SenderContext(const Suite& suite, KeySchedule schedule) : Context(suite, std::move(schedule)) {}
  // Encrypts under the next sequence number.
  Result<Bytes> seal(ByteView aad, ByteView plaintext) { return seal_next(aad, plaintext); }
};

class RecipientContext : public Context {
 public:
  RecipientContext(const Suite& suite, KeySchedule schedule) : Context(suite, std::move(schedule)) {}
  // Decrypts under the next sequence number; a failed open leaves the sequence number as it was.
  Result<SecretBytes> open(ByteView aad, ByteView ciphertext) { return open_next(aad, ciphertext); }
};

struct SenderSetup {
  Bytes enc;
  SenderContext context;
};

Result<SenderSetup> setup_base_s(const Suite& suite, ByteView public_key_r, ByteView info);
Result<SenderSetup> setup_base_s_with_ephemeral(const Suite& suite, ByteView public_key_r, ByteView info,
                                                const KeyPair& ephemeral);
Result<RecipientContext> setup_base_r(const Suite& suite, ByteView enc, ByteView private_key_r, ByteView info);

// ---------------------------------------------------------------------------------------------
// Single-shot encryption

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

Result<Sealed> seal_base(const Suite& suite, ByteView public_key_r, ByteView info, ByteView aad,
                         ByteView plaintext);
// The plaintext comes back in a wiping buffer.
Result<SecretBytes> open_base(const Suite& suite, ByteView enc, ByteView private_key_r, ByteView info, ByteView aad,
                        ByteView ciphertext);

}  // namespace hpke
