// The schema check of a subkey value: which subkeys exist, who may write them, how big a value
// may be, and which failure wins when several apply.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/crypto_test_support.hpp"

namespace brisel {
namespace {

PublicKey key_of(std::uint8_t fill, CryptoKind kind = CRYPTO_KIND_BRS0, std::size_t len = 32) {
  PublicKey k;
  k.kind = kind;
  k.value = BarePublicKey(Bytes(len, fill));
  return k;
}

EncryptedValueData value_of(const PublicKey& writer, std::size_t size, std::uint8_t fill = 'a') {
  auto v = EncryptedValueData::create(1, Bytes(size, fill), writer, std::nullopt);
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

std::string failure(const APIResult<void>& r) { return r ? std::string("ok") : r.error().to_string(); }

class DhtGetSetSchemaCheck : public ::testing::Test {
 protected:
  APIResult<void> check(const DHTSchema& schema, ValueSubkey subkey, const EncryptedValueData& v) {
    const MemberIdDerivation member_id_of = [this](const PublicKey& k) { return hash_digest_from_bytes(*node.crypto, k); };
    return check_value_for_subkey(member_id_of, schema, owner, subkey, v);
  }
  crypto_test::CryptoNode node;
  PublicKey owner = key_of(1);
  PublicKey member_a = key_of(2);
  PublicKey member_b = key_of(3);
  DHTSchema smpl = DHTSchemaSMPL{2, {{BareMemberId(Bytes(32, 2)), 3}, {BareMemberId(Bytes(32, 3)), 1}}};
};

TEST_F(DhtGetSetSchemaCheck, DfltLimitsFollowTheSubkeyCount) {
  struct Row {
    std::uint16_t o_cnt;
    std::size_t limit;
  };
  for (const Row& row : {Row{1, 32768}, Row{32, 32768}, Row{33, 31775}, Row{64, 16384}, Row{1024, 1024}}) {
    const DHTSchema schema = DHTSchemaDFLT{row.o_cnt};
    EXPECT_EQ(schema_subkey_value_limit(schema), row.limit) << row.o_cnt;
    EXPECT_EQ(failure(check(schema, 0, value_of(owner, row.limit))), "ok") << row.o_cnt;
    // Past 32768 the stored form itself refuses the value (below).
    if (row.limit == 32768) continue;
    auto over = check(schema, 0, value_of(owner, row.limit + 1));
    ASSERT_FALSE(over) << row.o_cnt;
    EXPECT_EQ(over.error().kind(), BriselAPIError::Kind::InvalidArgument);
  }
  EXPECT_EQ(schema_subkey_value_limit(DHTSchemaSMPL{0, {{BareMemberId(Bytes(32, 2)), 2048}}}), 512u);
}

TEST_F(DhtGetSetSchemaCheck, TooBigShowsTheFirst64BytesOfTheData) {
  // 32,769 bytes are refused only by the schema check: the stored form itself allows 32,768.
  auto too_big = EncryptedValueData::create(1, Bytes(32769, 'x'), owner, std::nullopt);
  EXPECT_FALSE(too_big.has_value());
  auto r = check(DHTSchemaDFLT{1}, 0, value_of(owner, 32768));
  EXPECT_EQ(failure(r), "ok");
  r = check(DHTSchemaDFLT{33}, 0, value_of(owner, 31776, 'x'));
  EXPECT_EQ(failure(r), "Invalid argument: 'value too big' for 'data' with value '" + std::string(64, 'x') + "...'");
  // Data that is not all printable shows as hex.
  Bytes data(31776, 0x01);
  auto v = EncryptedValueData::create(1, data, owner, std::nullopt);
  r = check(DHTSchemaDFLT{33}, 0, *v);
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += "01";
  EXPECT_EQ(failure(r), "Invalid argument: 'value too big' for 'data' with value '" + hex + "...'");
  // An empty value fits any limit, 0 included.
  EXPECT_EQ(failure(check(DHTSchemaDFLT{1}, 0, value_of(owner, 0))), "ok");
}

TEST_F(DhtGetSetSchemaCheck, DfltFailuresInOrder) {
  const DHTSchema schema = DHTSchemaDFLT{4};
  // Out of range wins over a wrong writer and an oversize value.
  EXPECT_EQ(failure(check(schema, 4, value_of(member_a, 32768))),
            "Invalid argument: 'subkey out of range' for 'subkey' with value '4'");
  // Wrong writer wins over oversize; both keys are named, writer first.
  EXPECT_EQ(failure(check(schema, 3, value_of(member_a, 32768))),
            fmt::format("Invalid argument: 'wrong writer' for 'writer' with value '{} != {}'", debug_form(member_a),
                        debug_form(owner)));
  // The owner's bytes under another crypto kind are another key.
  EXPECT_EQ(failure(check(schema, 0, value_of(key_of(1, CryptoKind{"ZZZ0"}), 1))).rfind("Invalid argument: 'wrong writer'", 0),
            0u);
}

TEST_F(DhtGetSetSchemaCheck, SmplOwnershipTable) {
  struct Row {
    ValueSubkey subkey;
    const PublicKey* writer;
    std::string expected;
  };
  const std::string wrong_a = "Invalid argument: 'wrong writer' for 'writer' with value '" + debug_form(member_a) + "'";
  const std::string wrong_owner = "Invalid argument: 'wrong writer' for 'writer' with value '" + debug_form(owner) + "'";
  const std::string out6 = "Invalid argument: 'subkey out of range' for 'subkey' with value '6'";
  const Row rows[] = {
      {0, &owner, "ok"},    {1, &owner, "ok"},       {1, &member_a, wrong_a}, {2, &member_a, "ok"},
      {4, &member_a, "ok"}, {5, &member_b, "ok"},    {5, &member_a, wrong_a}, {2, &owner, wrong_owner},
      {6, &member_a, out6}, {6, &member_b, out6},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure(check(smpl, row.subkey, value_of(*row.writer, 10))), row.expected) << row.subkey;
  }
  // The SMPL limit: 1048576 / 6 capped to 32768.
  EXPECT_EQ(failure(check(smpl, 2, value_of(member_a, 32768))), "ok");
}

TEST_F(DhtGetSetSchemaCheck, SmplMemberIdDerivationComesBeforeTheRange) {
  // A writer of an unknown kind whose key needs hashing fails on the hash, not on the range.
  auto r = check(smpl, 6, value_of(key_of(9, CryptoKind{"ZZZ0"}, 20), 1));
  EXPECT_EQ(failure(r), "Generic: unsupported cryptosystem");
  // A long BRS0 writer is hashed: its member id is no member of this schema.
  r = check(smpl, 2, value_of(key_of(2, CRYPTO_KIND_BRS0, 40), 1));
  EXPECT_EQ(failure(r).rfind("Invalid argument: 'wrong writer'", 0), 0u);
  // An empty SMPL: every subkey is out of range, with a 0 limit and no division.
  EXPECT_EQ(schema_subkey_value_limit(DHTSchemaSMPL{0, {}}), 0u);
  EXPECT_EQ(failure(check(DHTSchemaSMPL{0, {}}, 0, value_of(owner, 0))),
            "Invalid argument: 'subkey out of range' for 'subkey' with value '0'");
}

}  // namespace
}  // namespace brisel
