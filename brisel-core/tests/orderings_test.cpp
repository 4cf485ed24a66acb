// Orderings of crypto kinds and keys, per-node watch key equality, the highest subkey of a schema,
// single-key groups and the BRS0 constant answers. Address and dial-info orderings are checked in
// doc_node_info_order_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_groups.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/storage_manager/outbound_watch_manager/outbound_watch_manager_document.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

// Small builders turn text and byte lists into typed kinds, ids and keys, so that the tests below
// can be written as tables of literals. The table loops put the row's name, or its index, in a
// scoped trace, so a failed check points to its row. Ordering rows hold closures that run the
// comparison in both directions once the loop reaches them. The remaining tests apply the same
// kind order to sorting and groups, then check map lookup, subkey counting and the lengths a
// cryptosystem reports. The tests share no mutable state of their own.
CryptoKind kind(const char (&text)[5]) { return CryptoKind(text); }
Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

PublicKey pk(const CryptoKind& k, Bytes b) { return PublicKey{k, BarePublicKey(std::move(b))}; }
NodeId nid(const CryptoKind& k, Bytes b) { return NodeId{k, BareNodeId(std::move(b))}; }
// Leaving `enc` out gives a key whose encryption key is absent, which differs from a present one:
// the table orders an absent key before the single byte 0.
RecordKey rk(const CryptoKind& k, Bytes opaque, std::optional<Bytes> enc = std::nullopt) {
  RecordKey key{k, BareOpaqueRecordKey(std::move(opaque)), std::nullopt};
  if (enc) key.encryption_key = BareSharedSecret(std::move(*enc));
  return key;
}
KeyPair kp(const CryptoKind& k, Bytes pub, Bytes sec) {
  return make_keypair(k, BarePublicKey(std::move(pub)), BareSecretKey(std::move(sec)));
}

// One ordering case: `order()` compares a with b and b with a.
struct OrderCase {
  const char* name;
  // The closure hides the operand type, so kinds, node ids, record keys and key pairs can sit in
  // one array.
  std::function<std::pair<std::strong_ordering, std::strong_ordering>()> order;
  // The result expected for a against b; the loop derives the one for b against a.
  std::strong_ordering want;
};

// The operands are moved into the closure, which owns them after the temporaries of the table row
// are gone. Nothing is compared until the closure is called, so a failure inside the comparison
// falls under that row's trace.
template <class T, class Cmp>
std::function<std::pair<std::strong_ordering, std::strong_ordering>()> both(T a, T b, Cmp cmp) {
  return [a = std::move(a), b = std::move(b), cmp] { return std::pair{cmp(a, b), cmp(b, a)}; };
}
// For types with their own `<=>`. It must yield a strong ordering, because a pair of weaker
// orderings does not convert to the return type.
template <class T>
std::function<std::pair<std::strong_ordering, std::strong_ordering>()> both(T a, T b) {
  return both(std::move(a), std::move(b), [](const T& x, const T& y) { return x <=> y; });
}

TEST(Orderings, KindsAndKeysTable) {
  const auto LT = std::strong_ordering::less;
  const auto EQ = std::strong_ordering::equal;
  const auto GT = std::strong_ordering::greater;
  const auto BRS0 = kind("BRS0");
  const auto AAAA = kind("AAAA");
  const auto ZZZZ = kind("ZZZZ");
  // Kind rows go through the free comparison function, while key rows use the `<=>` of the key
  // types, so the table covers both routes.
  const auto kinds = [](const CryptoKind& a, const CryptoKind& b) { return compare_crypto_kind(a, b); };
  // BRS0 comes first although AAAA is lower as text; other kinds compare as unsigned bytes from
  // the left. BAAA follows AZZZ because 0x42 against 0x41 decides at once, and a leading 0x80
  // follows Z (0x5a), where signed bytes would reverse the result. Key bytes work alike: {2}
  // follows {1, 9} since the first byte decides before the length matters.
  const OrderCase cases[] = {
      {"kind: BRS0 before a lower code", both(BRS0, AAAA, kinds), LT},
      {"kind: BRS0 before a higher code", both(BRS0, ZZZZ, kinds), LT},
      {"kind: equal", both(BRS0, BRS0, kinds), EQ},
      {"kind: others by text", both(AAAA, ZZZZ, kinds), LT},
      {"kind: last byte is least significant", both(kind("AAAB"), kind("AAAA"), kinds), GT},
      {"kind: first byte is most significant", both(kind("BAAA"), kind("AZZZ"), kinds), GT},
      {"kind: high bytes unsigned", both(CryptoKind(std::array<std::uint8_t, 4>{0x80, 0, 0, 0}), ZZZZ, kinds), GT},
      {"kind: BRS1 is not preferred", both(kind("BRS1"), kind("AAAA"), kinds), GT},

      {"typed key: kind before bytes", both(pk(BRS0, bytes({9, 9})), pk(AAAA, bytes({0}))), LT},
      {"typed key: bytes", both(pk(AAAA, bytes({1, 2})), pk(AAAA, bytes({1, 3}))), LT},
      {"typed key: bytes unsigned", both(pk(AAAA, bytes({0x80})), pk(AAAA, bytes({0x7f}))), GT},
      {"typed key: proper prefix first", both(pk(AAAA, bytes({1})), pk(AAAA, bytes({1, 0}))), LT},
      {"typed key: equal", both(nid(ZZZZ, bytes({4, 5})), nid(ZZZZ, bytes({4, 5}))), EQ},

      {"record key: kind first", both(rk(BRS0, bytes({9}), bytes({9})), rk(AAAA, bytes({1}))), LT},
      {"record key: opaque before encryption key", both(rk(BRS0, bytes({1}), bytes({9})), rk(BRS0, bytes({2}))), LT},
      {"record key: absent encryption key first", both(rk(BRS0, bytes({1})), rk(BRS0, bytes({1}), bytes({0}))), LT},
      {"record key: encryption keys by bytes",
       both(rk(BRS0, bytes({1}), bytes({2})), rk(BRS0, bytes({1}), bytes({1, 9}))), GT},
      {"record key: equal", both(rk(BRS0, bytes({1}), bytes({2})), rk(BRS0, bytes({1}), bytes({2}))), EQ},

      {"key pair: kind first", both(kp(BRS0, bytes({9}), bytes({9})), kp(AAAA, bytes({0}), bytes({0}))), LT},
      {"key pair: public key before secret", both(kp(BRS0, bytes({1}), bytes({9})), kp(BRS0, bytes({2}), bytes({0}))),
       LT},
      {"key pair: secret key last", both(kp(BRS0, bytes({1}), bytes({2})), kp(BRS0, bytes({1}), bytes({1}))), GT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ab, ba] = c.order();
    EXPECT_EQ(ab, c.want);
    // Comparing 0 with an ordering reverses it: less becomes greater and equal stays equal. A
    // comparison that answered less in both directions would fail here.
    EXPECT_EQ(ba, 0 <=> c.want);
  }
}

TEST(Orderings, SortedListsAndKeyGroups) {
  std::vector<PublicKey> keys{pk(kind("ZZZZ"), bytes({1})), pk(kind("AAAA"), bytes({1})), pk(kind("BRS0"), bytes({1}))};
  // The three keys have the same bytes, so only the kind can decide their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(typed_key_group_kinds(PublicKeyGroup{keys}),
            (std::vector<CryptoKind>{kind("BRS0"), kind("AAAA"), kind("ZZZZ")}));

  // A group keeps its members in kind order whatever order they arrive in; a key of a kind that is
  // already there replaces the member.
  NodeIdGroup group;
  typed_key_group_add(group, nid(kind("ZZZZ"), bytes({1})));
  typed_key_group_add(group, nid(kind("AAAA"), bytes({2})));
  typed_key_group_add(group, nid(kind("BRS0"), bytes({3})));
  // The fourth add brings a second AAAA key, so the group stays at three members and AAAA now
  // holds {4} instead of {2}.
  typed_key_group_add(group, nid(kind("AAAA"), bytes({4})));
  EXPECT_EQ(typed_key_group_kinds(group), (std::vector<CryptoKind>{kind("BRS0"), kind("AAAA"), kind("ZZZZ")}));
  EXPECT_EQ(typed_key_group_get(group, kind("AAAA"))->value.bytes, bytes({4}));

  const auto single = key_group_from_key(nid(kind("ZZZZ"), bytes({7, 7})));
  // Stops the test before `items[0]` is read from a list that might be empty.
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single.items[0], nid(kind("ZZZZ"), bytes({7, 7})));
  EXPECT_TRUE(typed_key_group_contains(single, nid(kind("ZZZZ"), bytes({7, 7}))));
}

TEST(Orderings, PerNodeKeyEquality) {
  const auto BRS0 = kind("BRS0");
  const PerNodeKey base{rk(BRS0, bytes({1, 2}), bytes({3})), nid(BRS0, bytes({4}))};
  struct Case {
    const char* name;
    PerNodeKey other;
    bool equal;
  };
  // Past the first row, each row changes one part of the base key, so a failure names the part
  // that equality overlooked.
  const Case cases[] = {
      {"same", {rk(BRS0, bytes({1, 2}), bytes({3})), nid(BRS0, bytes({4}))}, true},
      {"record kind", {rk(kind("AAAA"), bytes({1, 2}), bytes({3})), nid(BRS0, bytes({4}))}, false},
      {"opaque bytes", {rk(BRS0, bytes({1, 3}), bytes({3})), nid(BRS0, bytes({4}))}, false},
      {"encryption key absent", {rk(BRS0, bytes({1, 2})), nid(BRS0, bytes({4}))}, false},
      {"encryption key differs", {rk(BRS0, bytes({1, 2}), bytes({5})), nid(BRS0, bytes({4}))}, false},
      {"node id kind", {rk(BRS0, bytes({1, 2}), bytes({3})), nid(kind("AAAA"), bytes({4}))}, false},
      {"node id bytes", {rk(BRS0, bytes({1, 2}), bytes({3})), nid(BRS0, bytes({4, 0}))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base == c.other, c.equal);
    EXPECT_EQ(c.other == base, c.equal);
    // The manager's map must find exactly the equal keys.
    const std::map<PerNodeKey, int> states{{base, 1}};
    // A map takes two keys as the same when neither orders before the other. An ordering that
    // skipped the encryption key would find the base key here even though `==` tells the two
    // apart.
    EXPECT_EQ(states.contains(c.other), c.equal);
  }
  // Two absent encryption keys count as equal; the table only sets an absent one against a present
  // one.
  EXPECT_EQ((PerNodeKey{rk(BRS0, bytes({1})), nid(BRS0, bytes({4}))}),
            (PerNodeKey{rk(BRS0, bytes({1})), nid(BRS0, bytes({4}))}));
}

TEST(Orderings, MaxSubkey) {
  // Repeats one byte 32 times, so members given different numbers have different ids.
  auto member = [](std::uint8_t key, std::uint16_t count) {
    return DHTSchemaSMPLMember{BareMemberId(Bytes(32, key)), count};
  };
  struct Case {
    const char* name;
    DHTSchema schema;
    // Subkeys are numbered from 0, so this is the total count less one.
    std::uint32_t want;
  };
  // For SMPL the owner's count and the members' counts are added: 2 + 3 + 4 = 9 subkeys, so the
  // highest is 8. In the last row 65535 + 65535 + 2 = 131072, which 16 bits would wrap to 0.
  const Case cases[] = {
      {"DFLT one subkey", DHTSchemaDFLT{1}, 0},
      {"DFLT", DHTSchemaDFLT{10}, 9},
      {"DFLT largest", DHTSchemaDFLT{65535}, 65534},
      {"SMPL owner and members", DHTSchemaSMPL{2, {member(1, 3), member(2, 4)}}, 8},
      {"SMPL members only", DHTSchemaSMPL{0, {member(1, 1)}}, 0},
      {"SMPL owner only", DHTSchemaSMPL{5, {}}, 4},
      // Past 16 bits: the sum is taken in 32.
      {"SMPL over 16 bits", DHTSchemaSMPL{65535, {member(1, 65535), member(2, 2)}}, 131071},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(max_subkey(c.schema), c.want);
  }
  // Validation never passes a schema without subkeys; reaching here is a broken invariant, not a
  // wrap to the largest subkey number.
  testing::LogCapture log;
  EXPECT_THROW(max_subkey(DHTSchemaDFLT{0}), Panic);
  // The member list is not empty here, but its count is 0: the total decides, not the presence of
  // members.
  EXPECT_THROW(max_subkey(DHTSchemaSMPL{0, {member(1, 0)}}), Panic);
  // Each of the two panics leaves one message under this log target, which is why the capture is
  // set up before the calls.
  EXPECT_EQ(log.messages("brisel_api").size(), 2u);
}

TEST(Orderings, Brs0ConstantAnswers) {
  const CryptoSystem& cs = standalone_brs0();
  EXPECT_EQ(cs.kind(), CRYPTO_KIND_BRS0);
  EXPECT_EQ(cs.kind().to_string(), "BRS0");
  // The ten length queries, in the order of the operation table.
  using Query = std::size_t (CryptoSystem::*)() const;
  const std::pair<Query, std::size_t> lengths[] = {
      {&CryptoSystem::shared_secret_length, 32},   {&CryptoSystem::nonce_length, 24},
      {&CryptoSystem::hash_digest_length, 32},     {&CryptoSystem::public_key_length, 32},
      {&CryptoSystem::secret_key_length, 32},      {&CryptoSystem::encapsulation_key_length, 32},
      {&CryptoSystem::decapsulation_key_length, 32}, {&CryptoSystem::signature_length, 64},
      {&CryptoSystem::salt_length, 16},            {&CryptoSystem::aead_overhead, 16},
  };
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    // Member pointers have no readable name to print, so the trace gives the row index: 7 is the
    // signature length.
    SCOPED_TRACE(i);
    // The inner parentheses are needed because a call binds tighter than `.*`.
    EXPECT_EQ((cs.*lengths[i].first)(), lengths[i].second);
  }
  // The answers agree with what the cryptosystem produces.
  const KeyPair pair = cs.generate_keypair();
  EXPECT_EQ(pair.value.key.size(), cs.public_key_length());
  EXPECT_EQ(pair.value.secret.size(), cs.secret_key_length());
  EXPECT_EQ(cs.random_nonce().size(), cs.nonce_length());
  EXPECT_EQ(cs.generate_hash(Bytes{1, 2, 3}).value.size(), cs.hash_digest_length());
  // Both halves come from the same generated pair, so the secret key matches the public key it is
  // passed with.
  const auto sig = cs.sign(keypair_public_key(pair), keypair_secret_key(pair), Bytes{1});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->value.size(), cs.signature_length());
  const auto sealed = cs.encrypt_aead(Bytes(10, 1), cs.random_nonce(), cs.random_shared_secret());
  ASSERT_TRUE(sealed.has_value());
  // The overhead is what sealing adds to the plaintext: 10 bytes become 10 + 16 = 26.
  EXPECT_EQ(sealed->size(), 10 + cs.aead_overhead());
}

}  // namespace
}  // namespace brisel
