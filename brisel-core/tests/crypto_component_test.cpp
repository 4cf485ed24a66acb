// The Crypto component and its DH cache; HPKE sealed blobs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <hpke/hpke.hpp>

#include "brisel-core/src/crypto/hpke_blob.hpp"
#include "crypto_test_support.hpp"

namespace brisel {
namespace {

using crypto_test::CryptoNode;

// Most calls here take one half of a pair as a typed key that carries its kind. Calls straight
// into the HPKE library take the bare bytes through pair.value instead.
PublicKey pk(const KeyPair& p) { return keypair_public_key(p); }
SecretKey sk(const KeyPair& p) { return keypair_secret_key(p); }

TEST(CryptoComponent, NameFacilityAndCryptosystemLookup) {
  CryptoNode node;
  EXPECT_EQ(node.crypto->name(), "Crypto");
  ASSERT_EQ(node.crypto->log_facilities().size(), 1u);
  EXPECT_EQ(node.crypto->log_facilities()[0].name, "crypto");
  EXPECT_EQ(node.crypto->log_facilities()[0].tags, std::vector<std::string>{"#common"});
  EXPECT_EQ(node.crypto->get(FourCC("ZZZ0")), nullptr);
  // An assert rather than an expect, because the lines below dereference the pointer.
  ASSERT_NE(node.brs0, nullptr);
  EXPECT_EQ(node.brs0->kind(), CRYPTO_KIND_BRS0);
  EXPECT_EQ(node.brs0->crypto(), node.crypto);
  // The text is compared in full, counters included, so it matches only while nothing on this node
  // has used the DH cache.
  EXPECT_EQ(node.crypto->debug_string(),
            "Crypto { inner: Mutex { data: CryptoInner { dh_cache_misses: 0, dh_cache_hits: 0, dh_cache_lru: 0, .. "
            "} }, .. }");
}

// Compares the cached path with a direct agreement, then checks that calls ending in an error
// leave the counters and the size as they were.
TEST(CryptoComponent, CachedDhCountsMissesAndHitsAndCachesNoFailures) {
  CryptoNode node;
  const KeyPair a = node.brs0->generate_keypair();
  const KeyPair b = node.brs0->generate_keypair();
  // compute_dh bypasses the cache. Had it filled or counted an entry, the first cached_dh below
  // would be a hit and misses would not be 1.
  const SharedSecret direct = node.brs0->compute_dh(pk(b), sk(a)).value();
  EXPECT_EQ(node.brs0->cached_dh(pk(b), sk(a)).value(), direct);
  EXPECT_EQ(node.brs0->cached_dh(pk(b), sk(a)).value(), direct);
  auto counters = node.crypto->dh_cache_counters();
  EXPECT_EQ(counters.misses, 1u);
  EXPECT_EQ(counters.hits, 1u);
  EXPECT_EQ(counters.size, 1u);

  // Key checks come first; a failed agreement is not cached and changes no counter.
  EXPECT_EQ(node.brs0->cached_dh(PublicKey{FourCC("ZZZ2"), b.value.key}, sk(a)).error(),
            BriselAPIError::generic("incorrect public key kind"));
  EXPECT_EQ(node.crypto->cached_dh(pk(b), SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(31))}).error(),
            BriselAPIError::generic("invalid secret key length: 31 != 32"));
  // The bytes are the number 1 in little-endian, a point of small order. The agreed value would
  // not depend on the secret key, so the agreement is refused although both keys have the right
  // kind and length.
  const PublicKey small_order{CRYPTO_KIND_BRS0,
                              BarePublicKey(crypto_test::from_hex("0100000000000000000000000000000000000000000000000000000000000000"))};
  // The second round matters: if the first failure had been stored, the repeat would be answered
  // from the cache and count as a hit.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(node.crypto->cached_dh(small_order, sk(a)).error(), BriselAPIError::generic("dh was not contributory"));
  // Four calls have failed since the last reading: one for the kind, one for the length and two
  // for the small-order key. The numbers must still be 1, 1 and 1.
  counters = node.crypto->dh_cache_counters();
  EXPECT_EQ(counters.misses, 1u);
  EXPECT_EQ(counters.hits, 1u);
  EXPECT_EQ(counters.size, 1u);
}

// Drives DhCache directly with room for three entries. Use order runs 0, 1, 2; reading 0 makes it
// 1, 2, 0; eviction drops 1; inserting 3 leaves 2, 0, 3.
TEST(CryptoComponent, CacheEvictsTheLeastRecentlyUsedAtCapacity) {
  DhCache cache(3);
  const KeyPair own = standalone_brs0().generate_keypair();
  std::vector<KeyPair> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(standalone_brs0().generate_keypair());
  // Not real agreements: each secret is 32 bytes filled with its index, so a lookup that returned
  // another peer's entry would be noticed.
  auto secret_of = [](int i) { return SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32, static_cast<std::uint8_t>(i)))}; };
  for (int i = 0; i < 3; ++i) cache.insert(pk(peers[i]), sk(own), secret_of(i));
  // Touch the oldest; the second becomes least recently used.
  EXPECT_EQ(cache.get(pk(peers[0]), sk(own)), secret_of(0));
  // Room is made before the insert, as the cache already holds its three entries.
  ASSERT_TRUE(cache.evict_lru());
  cache.insert(pk(peers[3]), sk(own), secret_of(3));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get(pk(peers[1]), sk(own)));
  EXPECT_TRUE(cache.get(pk(peers[0]), sk(own)));
  EXPECT_TRUE(cache.get(pk(peers[2]), sk(own)));
  EXPECT_TRUE(cache.get(pk(peers[3]), sk(own)));
  // The same public key under another own secret is another entry.
  EXPECT_FALSE(cache.get(pk(peers[0]), sk(peers[0])));
}

// Each round uses a fresh peer, so each call is a miss. The last of the 4097 finds the cache full
// and pushes out one entry, giving size 4096, lru 1 and misses 4097.
TEST(CryptoComponent, ComponentCacheNeverHoldsMoreThan4096) {
  CryptoNode node;
  const KeyPair own = node.brs0->generate_keypair();
  for (std::size_t i = 0; i < kDhCacheSize + 1; ++i) {
    ASSERT_TRUE(node.crypto->cached_dh(pk(node.brs0->generate_keypair()), sk(own)));
  }
  const auto counters = node.crypto->dh_cache_counters();
  EXPECT_EQ(counters.size, kDhCacheSize);
  EXPECT_EQ(counters.lru, 1u);
  EXPECT_EQ(counters.misses, kDhCacheSize + 1);
}

// Four threads make 25 rounds over the same 8 peers, 800 calls in all. Exactly 8 misses means that
// threads asking for the same new peer at once must not each count a miss, so lookup and insert
// have to act as one step.
TEST(CryptoComponent, ConcurrentRequestsAreAllCounted) {
  CryptoNode node;
  const KeyPair own = node.brs0->generate_keypair();
  std::vector<KeyPair> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(node.brs0->generate_keypair());
  std::vector<std::thread> threads;
  // Atomic because all four threads add to it. They only count successes, and the checks run on
  // the main thread.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round)
        for (const auto& p : peers)
          if (node.crypto->cached_dh(pk(p), sk(own))) ++ok;
    });
  }
  // The threads hold references to locals of this test, and both ok and the counters are final
  // only after the joins.
  for (auto& t : threads) t.join();
  const auto counters = node.crypto->dh_cache_counters();
  EXPECT_EQ(counters.hits + counters.misses, static_cast<std::uint64_t>(ok.load()));
  EXPECT_EQ(counters.misses, 8u);
  EXPECT_EQ(counters.size, 8u);
}

// ---------------------------------------------------------------------------------------------
// HPKE sealed blobs

TEST(HpkeBlob, SealOpenAndSizes) {
  const auto& brs0 = standalone_brs0();
  const KeyPair pair = brs0.generate_hpke_keypair();
  const Bytes ad{1, 2};
  const Bytes empty_blob = brs0.hpke_seal_blob(pk(pair), ad, Bytes{}).value();
  // An empty message still costs 53 bytes: 1 for the version, 4 for the kind, 32 for the
  // encapsulated key and 16 for the authentication tag.
  EXPECT_EQ(empty_blob.size(), 53u);
  EXPECT_EQ(empty_blob[0], 1);
  EXPECT_TRUE(std::equal(empty_blob.begin() + 1, empty_blob.begin() + 5, CRYPTO_KIND_BRS0.bytes.begin()));
  EXPECT_EQ(brs0.hpke_open_blob(sk(pair), ad, empty_blob).value(), Bytes{});

  const Bytes msg = brs0.random_bytes(500);
  const Bytes blob = brs0.hpke_seal_blob(pk(pair), ad, msg).value();
  EXPECT_EQ(blob.size(), 5u + 32 + 500 + 16);
  EXPECT_NE(blob, brs0.hpke_seal_blob(pk(pair), ad, msg).value());  // fresh ephemeral key each time
  EXPECT_EQ(brs0.hpke_open_blob(sk(pair), ad, blob).value(), msg);
  // The associated data is not stored in the blob but is authenticated, so the opener must supply
  // the same bytes. A wrong key gives the same error kind.
  EXPECT_EQ(brs0.hpke_open_blob(sk(pair), Bytes{1, 3}, blob).error().kind(), BriselAPIError::Kind::Generic);
  EXPECT_EQ(brs0.hpke_open_blob(sk(brs0.generate_hpke_keypair()), ad, blob).error().kind(), BriselAPIError::Kind::Generic);

  // Independently: the HPKE library opens it with the documented info string.
  const Bytes info = crypto_test::to_bytes("brisel-hpke/1BRS0");
  const hpke::Suite suite{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::ChaCha20Poly1305};
  // The encapsulated key is at bytes 5 to 36; the ciphertext with its tag starts at 37.
  auto opened = hpke::open_base(suite, ByteView(blob).subspan(5, 32), pair.value.secret.view(), info, ad, ByteView(blob).subspan(37));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, msg);
  // Sealed under another info string: does not open.
  auto foreign = hpke::seal_base(suite, pair.value.key.view(), crypto_test::to_bytes("brisel-hpke/1"), ad, msg).value();
  // Framed with the normal header, so the blob passes the reader's header checks and the info
  // string, here lacking the kind, is what makes it fail.
  const Bytes foreign_blob = write_sealed_blob(CRYPTO_KIND_BRS0, foreign.enc, foreign.ciphertext);
  EXPECT_FALSE(brs0.hpke_open_blob(sk(pair), ad, foreign_blob));
}

// The two halves of a signing pair are converted separately, yet must still match: what is sealed
// to the converted public key opens with the converted secret.
TEST(HpkeBlob, SigningKeysSealAndOpenThroughTheirConversions) {
  const auto& brs0 = standalone_brs0();
  const KeyPair identity = brs0.generate_keypair();
  const PublicKey enc = brs0.encapsulation_key_from_signing_key(pk(identity)).value();
  const SecretKey dec = brs0.decapsulation_key_from_signing_secret(sk(identity)).value();
  const Bytes blob = brs0.hpke_seal_blob(enc, {}, crypto_test::to_bytes("hello")).value();
  EXPECT_EQ(brs0.hpke_open_blob(dec, {}, blob).value(), crypto_test::to_bytes("hello"));
}

TEST(HpkeBlob, ReaderChecksInOrder) {
  const auto& brs0 = standalone_brs0();
  const KeyPair pair = brs0.generate_hpke_keypair();
  const Bytes blob = brs0.hpke_seal_blob(pk(pair), {}, Bytes{7, 7, 7}).value();
  auto open = [&](const Bytes& b) { return brs0.hpke_open_blob(sk(pair), {}, b); };
  // Four bytes are too few for the header, and this is reported ahead of the wrong version 2.
  EXPECT_EQ(open(Bytes{2, 'B', 'R', 'S'}).error(), BriselAPIError::parse_error("sealed blob is truncated", "4"));
  // With the header complete, the version is judged before the missing encapsulated key; otherwise
  // this would be reported as truncated too.
  EXPECT_EQ(open(Bytes{2, 'B', 'R', 'S', '0'}).error(), BriselAPIError::parse_error("unsupported hpke version", "2"));
  Bytes kind = blob;
  std::copy_n("ZZZ3", 4, kind.begin() + 1);  // a kind no cryptosystem has
  EXPECT_EQ(open(kind).error(), BriselAPIError::invalid_argument("sealed blob crypto kind does not match", "sealed", "ZZZ3"));
  // Header and encapsulated key need 5 + 32 = 37 bytes, so 36 is a parse error. At 37 the layout
  // is accepted, but there is no tag to authenticate and the failure moves to decryption.
  EXPECT_EQ(open(Bytes(blob.begin(), blob.begin() + 36)).error(), BriselAPIError::parse_error("sealed blob is truncated", "36"));
  EXPECT_EQ(open(Bytes(blob.begin(), blob.begin() + 37)).error().kind(), BriselAPIError::Kind::Generic);
  // Starts at 5 because damage to the version or kind gives other errors. The blob is 5 + 32 + 3 +
  // 16 = 56 bytes, so 51 single-bit changes cover the encapsulated key, ciphertext and tag.
  for (std::size_t i = 5; i < blob.size(); ++i) {
    Bytes bad = blob;
    bad[i] ^= 0x01;
    auto r = open(bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::Generic) << i;
  }
  // Keys of the wrong length fail with an error whose context names the operation, for sealing and
  // opening alike.
  EXPECT_EQ(brs0.hpke_seal_blob(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(31))}, {}, {}).error().context(), "hpke_seal");
  EXPECT_EQ(brs0.hpke_open_blob(SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(31))}, {}, blob).error().context(), "hpke_open");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// The result has three outcomes: an error for malformed input, no value when a signature fails to
// verify, and otherwise the set of keys that verified.
TEST(CryptoHelpers, VerifySignaturesGivesTheKeysThatVerified) {
  crypto_test::CryptoNode node;
  const KeyPair a = node.brs0->generate_keypair();
  const Bytes data{1, 2, 3};
  const Signature sig = node.brs0->sign(keypair_public_key(a), keypair_secret_key(a), data).value();
  // The same key bytes under a kind the node has no cryptosystem for. It is passed over, so the
  // set below holds one key, not two.
  const PublicKey other_kind{FourCC("ZZZ0"), a.value.key};
  auto good = verify_signatures(*node.crypto, {other_kind, keypair_public_key(a)}, data, {sig});
  ASSERT_TRUE(good && *good);
  ASSERT_EQ((*good)->size(), 1u);
  EXPECT_EQ((*good)->items[0], keypair_public_key(a));
  auto bad = verify_signatures(*node.crypto, {keypair_public_key(node.brs0->generate_keypair())}, data, {sig});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->has_value());
  // With no usable key nothing fails, so the result is an empty set rather than no value. A caller
  // that needs a verified signer must check the set's size as well.
  auto none = verify_signatures(*node.crypto, {other_kind}, data, {sig});
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  auto broken = verify_signatures(*node.crypto, {keypair_public_key(a)}, data,
                                  {Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(3))}});
  EXPECT_EQ(broken.error(), BriselAPIError::generic("invalid signature length: 3 != 64"));
}

// Exactly 32 bytes are taken as the digest unchanged, so even an unknown kind works. The 40-byte
// input has to be hashed, which needs the cryptosystem of that kind and fails without it.
TEST(CryptoHelpers, HashDigestFromBytes) {
  crypto_test::CryptoNode node;
  const Bytes k32(32, 4);
  EXPECT_EQ(hash_digest_from_bytes(*node.crypto, FourCC("ZZZ0"), k32).value(), (MemberId{FourCC("ZZZ0"), BareMemberId(k32)}));
  const Bytes k40(40, 4);
  EXPECT_EQ(hash_digest_from_bytes(*node.crypto, CRYPTO_KIND_BRS0, k40).value().value.bytes,
            node.brs0->generate_hash(k40).value.bytes);
  EXPECT_EQ(hash_digest_from_bytes(*node.crypto, FourCC("ZZZ0"), k40).error(), BriselAPIError::generic("unsupported cryptosystem"));
}

}  // namespace
}  // namespace brisel
