// Text forms of key groups and node lists; typed digests and signatures through the core context.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_group_text.hpp"
#include "brisel-core/src/crypto/core_context_crypto.hpp"
#include "brisel-core/src/crypto/crypto.hpp"

namespace brisel {
namespace {

// Fills all 32 key bytes with one value, so the expected text is easy to work out and different
// fills give different ids.
NodeId node(std::uint8_t fill, CryptoKind kind = CRYPTO_KIND_BRS0) { return NodeId{kind, BareNodeId(Bytes(32, fill))}; }

TEST(TextForms, KeyGroupsAndNodeLists) {
  // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits without padding. Zero bits
  // encode as A, hence 43 of them.
  const std::string zeros = "BRS0:" + std::string(43, 'A');
  const std::string ones = "BRS0:" + encode_base64url(Bytes(32, 1));

  NodeIdGroup group;
  EXPECT_EQ(typed_key_group_display(group), "[]");
  typed_key_group_add(group, node(0));
  EXPECT_EQ(typed_key_group_display(group), "[" + zeros + "]");
  // The same key bytes under another kind make a second entry. BRS0 stays in front although AAAA
  // sorts first alphabetically, and the comma has no space after it.
  typed_key_group_add(group, node(0, CryptoKind{"AAAA"}));
  EXPECT_EQ(typed_key_group_display(group), "[" + zeros + ",AAAA:" + std::string(43, 'A') + "]");

  // The header keeps its line break even with no nodes, while later breaks stand only between
  // nodes, so a non-empty list has none at its end.
  EXPECT_EQ(node_list_display({}), "nodes:\n");
  EXPECT_EQ(node_list_display({node(0)}), "nodes:\n" + zeros);
  EXPECT_EQ(node_list_display({node(0), node(1)}), "nodes:\n" + zeros + "\n" + ones);

  SecretKeyGroup secrets;
  typed_key_group_add(secrets, SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, 7))});
  // The debug form of a secret key shows the type name and none of its bytes, whereas node ids
  // print their encoded value without the kind.
  EXPECT_EQ(typed_key_group_debug("SecretKeyGroup", secrets), "SecretKeyGroup { items: [SecretKey] }");
  EXPECT_EQ(typed_key_group_debug("NodeIdGroup", group),
            "NodeIdGroup { items: [NodeId(" + std::string(43, 'A') + "), NodeId(" + std::string(43, 'A') + ")] }");
}

// Registers the crypto component alone and runs no init, so these tests use what is available
// straight after registration. The destructor releases the components while the registry member
// still exists.
class CoreCryptoTest : public ::testing::Test {
 protected:
  CoreCryptoTest() : registry(BriselStartupOptions{UpdateCallback{}, std::make_shared<BriselConfig>()}) {
    registry.register_component<Crypto>();
  }
  ~CoreCryptoTest() override { registry.release_components(); }
  BriselComponentRegistry registry;
};

TEST_F(CoreCryptoTest, TypedDigestsKeepThirtyTwoByteValuesAndHashTheRest) {
  // BLAKE3 of no bytes.
  const Bytes empty_digest = *decode_base64url("rxNJufX5oaagQE3qNtzJSZvLJcmtwRK3zJqTyuQfMmI");
  // Exactly one of expected and error is set in each row, and the loop branches on error.
  struct Case {
    CryptoKind kind;
    Bytes bytes;
    std::optional<HashDigest> expected;
    std::optional<BriselAPIError> error;
  };
  auto hashed = [&](const Bytes& b) {
    return HashDigest{CRYPTO_KIND_BRS0, registry.crypto()->brs0()->generate_hash(b).value};
  };
  // Exactly 32 bytes are taken as a finished digest, even for the unknown kind ZZZZ, because
  // nothing has to be computed. Other lengths need hashing and so a supported kind: 31 and 33
  // bytes test both sides of the limit, and 16 bytes under ZZZZ fail.
  const std::vector<Case> cases = {
      {CryptoKind{"ZZZZ"}, Bytes(32, 9), HashDigest{CryptoKind{"ZZZZ"}, BareHashDigest(Bytes(32, 9))}, {}},
      {CRYPTO_KIND_BRS0, Bytes(32, 9), HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(Bytes(32, 9))}, {}},
      {CRYPTO_KIND_BRS0, {}, HashDigest{CRYPTO_KIND_BRS0, BareHashDigest(empty_digest)}, {}},
      {CRYPTO_KIND_BRS0, Bytes(31, 1), hashed(Bytes(31, 1)), {}},
      {CRYPTO_KIND_BRS0, Bytes(33, 1), hashed(Bytes(33, 1)), {}},
      {CryptoKind{"ZZZZ"}, Bytes(16, 1), std::nullopt, BriselAPIError::generic("unsupported cryptosystem")},
  };
  for (const auto& c : cases) {
    auto r = hash_digest_from_bytes(registry, c.kind, c.bytes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.bytes.size();
      EXPECT_EQ(r->value.size(), 32u);
    }
  }
}

TEST_F(CoreCryptoTest, SignaturesComeFromTheBrs0PairsOnly) {
  auto cs = registry.crypto()->brs0();
  const Bytes message = {'h', 'i'};
  KeyPair brs0 = cs->generate_keypair();
  KeyPair other = cs->generate_keypair();
  // The key material is still valid for this system, so the pair is skipped because of its kind
  // label and not because signing would fail.
  other.kind = CryptoKind{"AAAA"};

  // No pairs is a success with an empty list, not an error.
  EXPECT_TRUE(generate_signatures(*cs, message, {})->empty());
  auto sigs = generate_signatures(*cs, message, {other, brs0});
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].kind, CRYPTO_KIND_BRS0);
  EXPECT_TRUE(*cs->verify(keypair_public_key(brs0), message, (*sigs)[0]));

  KeyPair broken = brs0;
  // A three-byte secret under the right kind is an error instead of a skip, and it fails the whole
  // call even though the pair before it can sign.
  broken.value.secret = BareSecretKey(Bytes(3, 0));
  EXPECT_FALSE(generate_signatures(*cs, message, {brs0, broken}));
}

TEST_F(CoreCryptoTest, KeyPairGroupsHoldOnePairPerKindInPreferenceOrder) {
  auto cs = registry.crypto()->brs0();
  KeyPair a = cs->generate_keypair();
  KeyPair z = cs->generate_keypair();
  KeyPair b = cs->generate_keypair();
  KeyPair replacement = cs->generate_keypair();
  a.kind = CryptoKind{"AAAA"};
  z.kind = CryptoKind{"ZZZZ"};

  KeyPairGroup group;
  key_pair_group_add(group, z);
  key_pair_group_add(group, b);
  key_pair_group_add(group, a);
  // Added as ZZZZ, BRS0, AAAA, yet held with BRS0 first and the other two in alphabetical order.
  ASSERT_EQ(typed_key_group_kinds(group), (std::vector<CryptoKind>{CRYPTO_KIND_BRS0, CryptoKind{"AAAA"}, CryptoKind{"ZZZZ"}}));
  // A second BRS0 pair takes the place of the first, so the size stays at three and the new pair
  // is found at index 0.
  key_pair_group_add(group, replacement);
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group.items[0], replacement);
}

}  // namespace
}  // namespace brisel
