// Key packages made here: bare encoding, stored secrets, and what validation accepts or refuses.
#include "mls/key_package.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

// Fixed creation time in seconds that the lifetime limits below are calculated from.
constexpr std::uint64_t kKeyPackageNow = 1'800'000'000;

Signer signer_from(std::uint8_t fill) { return *Signer::from_seed(Bytes(32, fill)); }

// Builds one valid package for each test. The order of the members matters: they are initialised
// from top to bottom, bare needs storage, signer and credential, and kp is decoded from bare.
struct KeyPackageFixture : ::testing::Test {
  MemoryStorage storage;
  Signer signer = signer_from(7);
  Credential credential{CredentialType::basic, Bytes{'b', 'o', 'b'}, {}};
  Bytes bare = *create_key_package(storage, signer, credential, {kKeyPackageNow});
  KeyPackage kp = *decode_key_package(bare);

  // Re-signs after a change, so the check under test is the only one that fails.
  void resign(KeyPackage& k, const Signer& s) {
    // The leaf is signed first because the package signature covers the whole leaf, including the
    // leaf's signature. In reverse order the outer signature would be out of date.
    k.leaf_node.signature = s.sign_with_label("LeafNodeTBS", leaf_node_tbs(k.leaf_node, {}, 0));
    k.signature = s.sign_with_label("KeyPackageTBS", key_package_tbs(k));
  }
};

TEST_F(KeyPackageFixture, BareEncodingStartsWithVersionAndSuite) {
  ASSERT_GE(bare.size(), 4u);
  // Two big-endian 16-bit numbers, version 1 and cipher suite 1, with no message header in front.
  EXPECT_EQ(Bytes(bare.begin(), bare.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(encode(kp), bare);
  Bytes longer = bare;
  longer.push_back(0);
  // The decoder must use up its input exactly, so one byte too many is as malformed as one too
  // few.
  EXPECT_EQ(decode_key_package(longer).error().code, Errc::malformed);
  EXPECT_EQ(decode_key_package(BytesView(bare).first(bare.size() - 1)).error().code, Errc::malformed);
}

TEST_F(KeyPackageFixture, PrivateKeysAreStoredUnderTheReference) {
  auto stored = detail::load_key_package(storage, key_package_ref(kp));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->key_package, kp);
  // Deriving the public keys from the stored private ones proves that each private key was saved
  // in its right place and not swapped with the other.
  EXPECT_EQ(*hpke_public_key((*stored)->init_private.view()), kp.init_key);
  EXPECT_EQ(*hpke_public_key((*stored)->leaf_private.view()), kp.leaf_node.encryption_key);
  // The package and both private keys share a single entry, so they are stored and removed
  // together.
  EXPECT_EQ(storage.size(), 1u);
  EXPECT_NE(kp.init_key, kp.leaf_node.encryption_key);
  EXPECT_EQ(kp.leaf_node.signature_key, Bytes(signer.public_key().begin(), signer.public_key().end()));
}

TEST_F(KeyPackageFixture, ValidForItsWholeLifetime) {
  const auto& lt = kp.leaf_node.lifetime;
  // Valid from one hour before creation, so a peer whose clock is up to an hour behind still
  // accepts it, until 84 days after, which is 7,257,600 seconds.
  EXPECT_EQ(lt.not_before, kKeyPackageNow - 3600);
  EXPECT_EQ(lt.not_after, kKeyPackageNow + 84ull * 24 * 3600);
  for (std::uint64_t t : std::initializer_list<std::uint64_t>{kKeyPackageNow, lt.not_before, kKeyPackageNow + 84ull * 24 * 3600, lt.not_after})
    EXPECT_TRUE(validate_key_package(kp, {t})) << t;
  // Both ends belong to the lifetime: the exact limits pass in the loop above, and one second
  // outside either of them fails.
  EXPECT_EQ(validate_key_package(kp, {lt.not_after + 1}).error().code, Errc::lifetime_invalid);
  EXPECT_EQ(validate_key_package(kp, {lt.not_before - 1}).error().code, Errc::lifetime_invalid);
}

TEST_F(KeyPackageFixture, RefusalsHaveDistinctCodes) {
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> change;
    // False where the damage is to a signature itself, since signing again would repair it. True
    // elsewhere, so the changed field is judged and not a stale signature.
    bool resign;
    Errc expected;
  };
  const Signer other = signer_from(9);
  // The lifetime case adds one second to a package that already spans the longest accepted range,
  // 7,261,200 seconds, so the limit is tested at its edge.
  const std::vector<Case> cases = {
      {"flipped package signature", [](KeyPackage& k) { k.signature[3] ^= 1; }, false, Errc::bad_signature},
      {"flipped leaf signature", [](KeyPackage& k) { k.leaf_node.signature[3] ^= 1; }, false, Errc::bad_signature},
      {"init key equals encryption key",
       [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }, true, Errc::invalid_key_package},
      {"suite 2", [](KeyPackage& k) { k.cipher_suite = 2; }, true, Errc::unsupported_cipher_suite},
      {"version 2", [](KeyPackage& k) { k.version = 2; }, true, Errc::unsupported_version},
      {"x509 credential",
       [](KeyPackage& k) { k.leaf_node.credential = Credential{CredentialType::x509, {}, {Bytes{1, 2}}}; }, true,
       Errc::unsupported_credential},
      {"lifetime too long", [](KeyPackage& k) { k.leaf_node.lifetime.not_after += 1; }, true,
       Errc::lifetime_invalid},
      {"capabilities miss the suite", [](KeyPackage& k) { k.leaf_node.capabilities.cipher_suites = {2}; }, true,
       Errc::invalid_leaf_node},
      {"unlisted leaf extension", [](KeyPackage& k) { k.leaf_node.extensions.push_back({0x0a0a, {}}); }, true,
       Errc::invalid_leaf_node},
      {"leaf source update", [](KeyPackage& k) { k.leaf_node.source = LeafNodeSource::update; }, true,
       Errc::invalid_leaf_node},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of the valid package, so one change cannot affect the next.
    KeyPackage k = kp;
    c.change(k);
    if (c.resign) resign(k, signer);
    auto r = validate_key_package(k, {kKeyPackageNow});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.expected) << c.name << ": " << r.error().detail;
  }
  // Signed by a key other than the leaf's own.
  KeyPackage k = kp;
  // Both signatures are well formed and agree with each other, but the leaf still lists the first
  // signer's key, and verification uses that one.
  resign(k, other);
  EXPECT_EQ(validate_key_package(k, {kKeyPackageNow}).error().code, Errc::bad_signature);
}

TEST(KeyPackage, VectorPackagesDecodeBareAfterTheMessageHeader) {
  for (const auto& v : load_vectors("messages.json")) {
    const Bytes wrapped = hex(v["mls_key_package"]);
    // The header is a two-byte version followed by a two-byte wire format, so index 3 is the low
    // byte of the format.
    EXPECT_EQ(wrapped[3], 0x05);  // wire format key_package: why packages must travel bare
    auto kp = decode_key_package(strip_mls_message_header(wrapped));
    ASSERT_TRUE(kp);
    // Read as a bare package, the wire format would be taken for the cipher suite and the
    // following fields would be out of step.
    EXPECT_FALSE(decode_key_package(wrapped));
  }
}

TEST(KeyPackage, SignerSeedMustBe32Bytes) {
  // One byte short and one byte long: a seed of the wrong length is refused, not padded or cut.
  EXPECT_EQ(Signer::from_seed(Bytes(31, 1)).error().code, Errc::invalid_argument);
  EXPECT_EQ(Signer::from_seed(Bytes(33, 1)).error().code, Errc::invalid_argument);
}

}  // namespace
}  // namespace mls::test
