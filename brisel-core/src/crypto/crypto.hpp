#pragma once
// The node's cryptography component: owns the BRS0 cryptosystem and the DH cache, a bounded LRU
// cache of key-agreement results, so repeated envelopes with one peer cost one X25519.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"

namespace brisel {

class Brs0CryptoSystem;

inline constexpr std::size_t kDhCacheSize = 4096;

// The DH cache: (public key, own secret key) -> shared secret, in recency order, at most
// `capacity` entries. Secret bytes held or copied for a lookup are wiped when released. Not
// locked itself: its owner holds a lock around every call.
class DhCache {
 public:
  explicit DhCache(std::size_t capacity = kDhCacheSize);
  ~DhCache();
  DhCache(const DhCache&) = delete;
  DhCache& operator=(const DhCache&) = delete;

  // A copy of the cached secret, which becomes the most recent entry.
  std::optional<SharedSecret> get(const PublicKey& key, const SecretKey& secret);
  bool contains(const PublicKey& key, const SecretKey& secret) const;
  // Inserts as the most recent entry (the caller has made room).
  void insert(const PublicKey& key, const SecretKey& secret, const SharedSecret& shared);
  // Evicts the least recently used entry; false when empty.
  bool evict_lru();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t capacity_;
};

struct CryptoInner {
  DhCache dh_cache;
  std::uint64_t dh_cache_misses = 0;
  std::uint64_t dh_cache_hits = 0;
  std::uint64_t dh_cache_lru = 0;
};

class Crypto final : public BriselComponent {
 public:
  explicit Crypto(const BriselComponentRegistry& registry);
  ~Crypto() override;

  std::string_view name() const override { return "Crypto"; }
  std::vector<LogFacility> log_facilities() const override;
  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;
  // "Crypto { inner: Mutex { data: CryptoInner { dh_cache_misses: N, dh_cache_hits: N,
  // dh_cache_lru: N, .. } }, .. }", with "<locked>" as the data while another thread holds it.
  std::string debug_string() const override { return debug_string(false); }
  std::string debug_string(bool alternate) const;

  // The cryptosystem of a kind: BRS0's, or null for any other kind.
  CryptoSystemPtr get(const CryptoKind& kind) const;
  // The BRS0 cryptosystem itself.
  CryptoSystemPtr brs0() const;

  // compute_dh through the DH cache (the key checks first; failures are not cached).
  APIResult<SharedSecret> cached_dh(const PublicKey& key, const SecretKey& secret) const;

  struct DhCacheCounters {
    std::uint64_t misses = 0;
    std::uint64_t hits = 0;
    std::uint64_t lru = 0;
    std::size_t size = 0;
  };
  DhCacheCounters dh_cache_counters() const;

 private:
  std::shared_ptr<Brs0CryptoSystem> brs0_;
  mutable std::mutex mutex_;
  std::unique_ptr<CryptoInner> inner_;
};

// For each signature in order, verifies it with every supported key of its kind. An error of the
// cryptosystem is returned; nothing as soon as one verification answers false; otherwise the group
// of the keys that verified (possibly empty).
APIResult<std::optional<PublicKeyGroup>> verify_signatures(const Crypto& crypto, const std::vector<PublicKey>& public_keys,
                                                           ByteView data, const std::vector<Signature>& signatures);

// The same check of published data (a peer info) without copies: whether any key verified
// (nothing as soon as one verification answers false), for a caller that needs no group of the keys.
APIResult<std::optional<bool>> any_signature_verifies(const Crypto& crypto, std::span<const PublicKey> public_keys,
                                                      ByteView data, std::span<const Signature> signatures);

// The cryptosystem of `kind` for the envelope and receipt formats: BRS0 only, with 24-byte nonces,
// 32-byte digests and public keys and, when given, signatures of `signature_length` bytes.
APIResult<CryptoSystemPtr> message_crypto_system(const Crypto& crypto, const CryptoKind& kind,
                                                 std::optional<std::size_t> signature_length);

// A 32-byte typed digest (a member id) of a typed key: 32-byte keys are taken as they are, with
// their kind; others are hashed with their kind's generate_hash. Generic "unsupported
// cryptosystem" when a hash is needed for a kind without a cryptosystem.
APIResult<MemberId> hash_digest_from_bytes(const Crypto& crypto, const CryptoKind& kind, ByteView key_bytes);
template <class Bare>
APIResult<MemberId> hash_digest_from_bytes(const Crypto& crypto, const CryptoTyped<Bare>& key) {
  return hash_digest_from_bytes(crypto, key.kind, key.value.view());
}

}  // namespace brisel
