/*
 * Keeps recently computed DH secrets in a least-recently-used cache and builds signature checks,
 * cryptosystem lookup and digests on the one BRS0 cryptosystem. A request for a shared secret
 * checks both keys, looks in the cache under the mutex, computes outside it on a miss, then locks
 * again to store the result. The cache pairs a list ordered by use with a hash index whose keys
 * point into the list's nodes, so a change to one must be matched in the other. Both signature
 * helpers share one loop that stops at the first failed check.
 */
#include "brisel-core/src/crypto/crypto.hpp"

#include <list>
#include <unordered_map>

#include <sodium.h>
#include <fmt/format.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {

// ---- DH cache ----

namespace {

// Both halves identify an entry: the same public key used with another secret gives a different
// shared secret. This copy lives inside the list node, and the index points at it.
struct DhCacheKey {
  PublicKey key;
  SecretKey secret;
  friend bool operator==(const DhCacheKey&, const DhCacheKey&) = default;
};

// A lookup's key by reference: a hit copies neither key (a copy of the secret would be one more
// buffer to wipe), and a probe costs no allocation.
struct DhCacheProbe {
  const PublicKey& key;
  const SecretKey& secret;
};

}  // namespace

struct DhCache::Impl {
  struct Entry {
    DhCacheKey key;
    SharedSecret value;
  };
  // Keyed SipHash over both kinds and byte strings, with a key drawn when the cache is made.
  struct Hash {
    using is_transparent = void;
    // A pointer, because the map copies its hasher while the seed stays in Impl; the seed must
    // therefore outlive the map and keep its address.
    const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>* seed;
    std::size_t operator()(const DhCacheKey* k) const { return hash(k->key, k->secret); }
    std::size_t operator()(const DhCacheProbe& p) const { return hash(p.key, p.secret); }
    std::size_t hash(const PublicKey& key, const SecretKey& secret) const {
      // The 16 covers the two kinds and the 8-byte length. The add functions do not check bounds,
      // so a field added below must be counted here too. Two 32-byte keys need 80 bytes, which
      // fits the 160-byte inline buffer.
      KeyedHashInput st(*seed, key.value.size() + secret.value.size() + 16);
      st.add(key.kind.bytes);
      // Marks where the public key ends, so that moving bytes between the key and the secret
      // changes the hashed input.
      st.add_len(key.value.size());
      st.add(key.value.bytes);
      st.add(secret.kind.bytes);
      st.add(secret.value.bytes);
      return st.finish();
    }
  };
  // Compares the keys pointed at, not the addresses, so a probe or a newly built node matches a
  // stored entry with equal contents. Full comparison also means that a hash collision cannot
  // return another pair's secret.
  struct Eq {
    using is_transparent = void;
    bool operator()(const DhCacheKey* a, const DhCacheKey* b) const { return *a == *b; }
    bool operator()(const DhCacheProbe& a, const DhCacheKey* b) const { return a.key == b->key && a.secret == b->secret; }
    bool operator()(const DhCacheKey* a, const DhCacheProbe& b) const { return b.key == a->key && b.secret == a->secret; }
  };

  // crypto_shorthash has no streaming form: hash one wiped concatenation, on the stack when the
  // keys are of the usual sizes.
  struct KeyedHashInput {
    KeyedHashInput(const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& k, std::size_t bytes) : key(k) {
      // Sized once, before any byte is added: growing later could reallocate and leave a copy of
      // the secret behind unwiped.
      if (bytes > inline_buf.size()) heap_buf.resize(bytes);
      out = bytes > inline_buf.size() ? heap_buf.data() : inline_buf.data();
    }
    ~KeyedHashInput() {
      sodium_memzero(inline_buf.data(), inline_buf.size());
      sodium_memzero(heap_buf.data(), heap_buf.size());
    }
    // `out` may point into this object's own inline buffer, so a copied object would write into
    // the original's.
    KeyedHashInput(const KeyedHashInput&) = delete;
    KeyedHashInput& operator=(const KeyedHashInput&) = delete;
    template <class R>
    void add(const R& r) {
      for (const auto b : r) out[len++] = b;
    }
    void add_len(std::size_t n) {
      for (int i = 0; i < 8; ++i) out[len++] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    std::size_t finish() {
      std::uint64_t h64 = 0;
      std::array<std::uint8_t, crypto_shorthash_BYTES> h;
      crypto_shorthash(h.data(), out, len, key.data());
      // Assembled lowest byte first, so the result does not depend on the byte order of the
      // machine.
      for (int i = 0; i < 8; ++i) h64 |= std::uint64_t{h[i]} << (8 * i);
      return static_cast<std::size_t>(h64);
    }
    const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& key;
    std::array<std::uint8_t, 160> inline_buf{};
    Bytes heap_buf;
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
  };

  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> seed{};
  // Front: most recent.
  std::list<Entry> entries;
  // Keys and iterators both refer to nodes of `entries`. List nodes keep their address when others
  // are added, removed or moved, so these stay valid until their own node is erased.
  std::unordered_map<const DhCacheKey*, std::list<Entry>::iterator, Hash, Eq> index;

  // The hasher takes the address of `seed` before it is filled. That works because nothing is
  // hashed until the first lookup or insert, and the seed must not change after that or stored
  // entries could no longer be found.
  Impl() : index(16, Hash{&seed}, Eq{}) {
    if (sodium_init() < 0) log_expect_failed("sodium_init failed");
    random_bytes(seed);
  }
  ~Impl() { sodium_memzero(seed.data(), seed.size()); }
};

DhCache::DhCache(std::size_t capacity) : impl_(std::make_unique<Impl>()), capacity_(capacity) {}
DhCache::~DhCache() = default;

std::optional<SharedSecret> DhCache::get(const PublicKey& key, const SecretKey& secret) {
  auto it = impl_->index.find(DhCacheProbe{key, secret});
  if (it == impl_->index.end()) return std::nullopt;
  // Relinks the node at the front without copying it, so the iterator and key pointer held by the
  // index remain valid.
  impl_->entries.splice(impl_->entries.begin(), impl_->entries, it->second);
  return it->second->value;
}

// Leaves the order of use untouched, unlike get.
bool DhCache::contains(const PublicKey& key, const SecretKey& secret) const {
  return impl_->index.contains(DhCacheProbe{key, secret});
}

// Does not enforce the capacity; the caller evicts first, as cached_dh does.
void DhCache::insert(const PublicKey& key, const SecretKey& secret, const SharedSecret& shared) {
  // The node must exist before it is indexed, since the index stores a pointer to the key inside
  // it.
  impl_->entries.push_front(Impl::Entry{DhCacheKey{key, secret}, shared});
  auto it = impl_->entries.begin();
  auto [pos, inserted] = impl_->index.emplace(&it->key, it);
  if (!inserted) {
    // Replace: the old entry is dropped (and wiped).
    impl_->entries.erase(pos->second);
    impl_->index.erase(pos);
    impl_->index.emplace(&it->key, it);
  }
}

bool DhCache::evict_lru() {
  if (impl_->entries.empty()) return false;
  auto last = std::prev(impl_->entries.end());
  // The index entry goes first: finding it hashes and compares the key through the node that the
  // next line frees.
  impl_->index.erase(&last->key);
  impl_->entries.erase(last);
  return true;
}

std::size_t DhCache::size() const { return impl_->entries.size(); }

// ---- component ----

Crypto::Crypto(const BriselComponentRegistry& registry)
    : BriselComponent(registry), inner_(std::make_unique<CryptoInner>()) {
  // The cryptosystem finds this component through the registry on every use, weakly: tables and
  // other holders of the cryptosystem must not keep the node alive.
  brs0_ = std::make_shared<Brs0CryptoSystem>([weak = WeakBriselComponentRegistry(registry)]() -> std::shared_ptr<Crypto> {
    // The registry may already be gone, in which case the cryptosystem receives a null component.
    auto node = weak.lock();
    return node ? node->lookup<Crypto>() : nullptr;
  });
}

Crypto::~Crypto() = default;

std::vector<LogFacility> Crypto::log_facilities() const {
  return {unwrap_or_log(LogFacility::try_new("crypto", {"#common"}))};
}

boost::asio::awaitable<ComponentResult> Crypto::init() { co_return ComponentResult{}; }
boost::asio::awaitable<ComponentResult> Crypto::post_init() { co_return ComponentResult{}; }
boost::asio::awaitable<void> Crypto::pre_terminate() { co_return; }
boost::asio::awaitable<void> Crypto::terminate() { co_return; }

std::string Crypto::debug_string(bool alternate) const {
  // The cache holds shared secrets: only its counters print. The mutex is tried once.
  const std::string inner = debug_mutex_with(
      mutex_,
      [&] {
        return DebugStruct("CryptoInner", alternate)
            .field_debug("dh_cache_misses", inner_->dh_cache_misses)
            .field_debug("dh_cache_hits", inner_->dh_cache_hits)
            .field_debug("dh_cache_lru", inner_->dh_cache_lru)
            .finish_non_exhaustive();
      },
      alternate);
  return DebugStruct("Crypto", alternate).field("inner", inner).finish_non_exhaustive();
}

// Returns null for any kind other than BRS0, so callers must test the result.
CryptoSystemPtr Crypto::get(const CryptoKind& kind) const {
  if (kind == CRYPTO_KIND_BRS0) return brs0_;
  return nullptr;
}

CryptoSystemPtr Crypto::brs0() const { return brs0_; }

APIResult<SharedSecret> Crypto::cached_dh(const PublicKey& key, const SecretKey& secret) const {
  // Both checks come before the cache, so a refused key is never looked up and moves no counter.
  if (auto r = brs0_->check_public_key(key); !r) return Err(r.error());
  if (auto r = brs0_->check_secret_key(secret); !r) return Err(r.error());
  {
    std::lock_guard lock(mutex_);
    // Even a hit reorders the list and changes a counter, so reads need the exclusive lock as
    // well.
    if (auto hit = inner_->dh_cache.get(key, secret)) {
      ++inner_->dh_cache_hits;
      return std::move(*hit);
    }
  }
  // Computed without the lock: two requests for one pair may both compute it.
  auto computed = brs0_->compute_dh(key, secret);
  // A failure is neither cached nor counted, so the next request for the pair computes again.
  if (!computed) return Err(computed.error());

  std::lock_guard lock(mutex_);
  auto& cache = inner_->dh_cache;
  if (cache.size() >= cache.capacity()) {
    if (cache.evict_lru()) ++inner_->dh_cache_lru;
  }
  // Another thread may have stored this pair while the lock was free. Its entry is kept and this
  // call counts as a hit, so the miss counter counts stored results rather than computations.
  if (cache.contains(key, secret)) {
    ++inner_->dh_cache_hits;
    return computed;
  }
  cache.insert(key, secret, *computed);
  ++inner_->dh_cache_misses;
  return computed;
}

Crypto::DhCacheCounters Crypto::dh_cache_counters() const {
  std::lock_guard lock(mutex_);
  return DhCacheCounters{inner_->dh_cache_misses, inner_->dh_cache_hits, inner_->dh_cache_lru,
                         inner_->dh_cache.size()};
}

// ---- helpers over the component ----

namespace {

// Checks each signature against every key of its kind; `on_valid(key)` for each that verifies.
// False as soon as one check answers false.
template <class Check, class OnValid>
APIResult<bool> check_each_signature(const Crypto& crypto, std::span<const PublicKey> public_keys,
                                     std::span<const Signature> signatures, Check check, OnValid on_valid) {
  for (const auto& signature : signatures) {
    for (const auto& key : public_keys) {
      // Pairs of different kinds are skipped, not failed. If nothing can be compared the loop ends
      // with true and on_valid is never called, which is why both callers track what was verified.
      if (key.kind != signature.kind) continue;
      CryptoSystemPtr system = crypto.get(key.kind);
      if (!system) continue;
      auto ok = check(*system, key, signature);
      if (!ok) return Err(ok.error());
      // One mismatch decides the result: two keys and two signatures of one kind make up to four
      // checks, and all must pass.
      if (!*ok) return false;
      on_valid(key);
    }
  }
  return true;
}

}  // namespace

// Has three outcomes: an error when a check could not be carried out, nothing when a signature did
// not verify, and otherwise the group of verified keys. That group is empty when no key and
// signature shared a supported kind, so callers must look inside it.
APIResult<std::optional<PublicKeyGroup>> verify_signatures(const Crypto& crypto, const std::vector<PublicKey>& public_keys,
                                                           ByteView data, const std::vector<Signature>& signatures) {
  PublicKeyGroup verified;
  auto all = check_each_signature(
      crypto, public_keys, signatures,
      [data](const CryptoSystem& system, const PublicKey& key, const Signature& signature) {
        return system.verify(key, data, signature);
      },
      [&verified](const PublicKey& key) { typed_key_group_add(verified, key); });
  if (!all) return Err(all.error());
  if (!*all) return std::optional<PublicKeyGroup>();
  return std::optional<PublicKeyGroup>(std::move(verified));
}

APIResult<std::optional<bool>> any_signature_verifies(const Crypto& crypto, std::span<const PublicKey> public_keys,
                                                      ByteView data, std::span<const Signature> signatures) {
  bool any = false;
  auto all = check_each_signature(
      crypto, public_keys, signatures,
      [data](const CryptoSystem& system, const PublicKey& key, const Signature& signature) {
        return system.verify_published(key, data, signature);
      },
      [&any](const PublicKey&) { any = true; });
  if (!all) return Err(all.error());
  if (!*all) return std::optional<bool>();
  // False here means that nothing was comparable; a signature that failed has already returned an
  // empty optional above.
  return std::optional<bool>(any);
}

APIResult<CryptoSystemPtr> message_crypto_system(const Crypto& crypto, const CryptoKind& kind,
                                                 std::optional<std::size_t> signature_length) {
  if (kind != CRYPTO_KIND_BRS0) return Err(BriselAPIError::parse_error("unsupported crypto kind", kind.to_string()));
  CryptoSystemPtr system = crypto.get(kind);
  // The sizes are compared with what the envelope layout expects: a 24-byte nonce, a 32-byte
  // digest and a 32-byte public key. The signature length is checked only when the caller supplies
  // one.
  if (!system || system->nonce_length() != 24 || system->hash_digest_length() != 32 ||
      system->public_key_length() != 32 || (signature_length && system->signature_length() != *signature_length))
    return Err(BriselAPIError::generic("unsupported crypto kind for this envelope type"));
  return system;
}

APIResult<MemberId> hash_digest_from_bytes(const Crypto& crypto, const CryptoKind& kind, ByteView key_bytes) {
  constexpr std::size_t kDigest = 32;
  // Taken as it is without looking up the kind, so 32 bytes succeed even for a kind that has no
  // cryptosystem here.
  if (key_bytes.size() == kDigest) return MemberId{kind, BareMemberId(key_bytes)};
  CryptoSystemPtr system = crypto.get(kind);
  if (!system) return Err(BriselAPIError::generic("unsupported cryptosystem"));
  const HashDigest hash = system->generate_hash(key_bytes);
  if (hash.value.size() < kDigest)
    return Err(BriselAPIError::internal(fmt::format("generate_hash needs to produce at least {} bytes", kDigest)));
  // A longer hash is cut to its first 32 bytes; the size check above keeps first() within range.
  return MemberId{kind, BareMemberId(ByteView(hash.value.bytes).first(kDigest))};
}

}  // namespace brisel
