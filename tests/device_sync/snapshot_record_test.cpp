// The snapshot record's key against an independent HKDF (Python's hmac and hashlib), its refusals
// and what it is bound to; the schema of each storage epoch and the readers' candidates; the banks.
#include "src/device_sync/snapshot_record.hpp"

#include <gtest/gtest.h>

#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

const std::string kRecordOracle = "/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) + "/tests/device_sync/oracle.py";

// Two lowercase digits a byte, zero padded, so 0x0a gives "0a". This form goes to the oracle as an
// argument and is compared with its output as plain text, so case and padding must agree on both
// sides.
std::string record_hex(brisel::ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(SnapshotRecordKey, MatchesTheOracleAndItsInputs) {
  const brisel::SecretBytes key(brisel::Bytes(32, 0x42));
  auto derived = derive_snapshot_record_key("ZZZ0:identity", "ZZZ0:device-a", 4, key);
  ASSERT_TRUE(derived) << derived.error();
  std::string python;
  ASSERT_EQ(records::testing::run_command(kRecordOracle + " record-key " + record_hex(key.view()) +
                                              " ZZZ0:identity ZZZ0:device-a 4",
                                          &python),
            0);
  EXPECT_EQ(record_hex(derived->view()), python);
  EXPECT_EQ(*derive_snapshot_record_key("ZZZ0:identity", "ZZZ0:device-a", 4, key), *derived);
  EXPECT_FALSE(*derive_snapshot_record_key("ZZZ0:identity", "ZZZ0:device-b", 4, key) == *derived);
  EXPECT_FALSE(*derive_snapshot_record_key("ZZZ0:identity", "ZZZ0:device-a", 5, key) == *derived);

  const std::string refused = "A snapshot record key requires an identity, device, and nonzero epoch.";
  // One input is invalid in each call while the other two are usable, so no check can hide behind
  // another.
  EXPECT_EQ(derive_snapshot_record_key("", "ZZZ0:d", 1, key).error(), refused);
  EXPECT_EQ(derive_snapshot_record_key("ZZZ0:i", "", 1, key).error(), refused);
  EXPECT_EQ(derive_snapshot_record_key("ZZZ0:i", "ZZZ0:d", 0, key).error(), refused);
}

TEST(SnapshotRecordSchema, EpochsAndCandidates) {
  EXPECT_EQ(snapshot_record_schema(0).error(), "A snapshot storage epoch must be positive.");
  EXPECT_EQ(snapshot_record_schema_candidates(0).error(), "A snapshot storage epoch must be positive.");
  const brisel::DHTSchema dflt = brisel::DHTSchemaDFLT{32};
  EXPECT_EQ(*snapshot_record_schema_candidates(1), std::vector<brisel::DHTSchema>{dflt});

  // The epoch's own schema comes first and the default one last; epoch 1 above has the default
  // alone.
  auto two = *snapshot_record_schema_candidates(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], dflt);
  const auto& smpl2 = std::get<brisel::DHTSchemaSMPL>(two[0]);
  EXPECT_EQ(smpl2.o_cnt, 32);
  ASSERT_EQ(smpl2.members.size(), 1u);
  EXPECT_EQ(smpl2.members[0].m_cnt, 0);
  // The member key is the label followed by the epoch as eight big-endian bytes, so epoch 2 ends
  // in seven zeros and a 2.
  brisel::Bytes want(kSnapshotEpochMemberLabel.begin(), kSnapshotEpochMemberLabel.end());
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(smpl2.members[0].m_key.bytes, want);

  const auto smpl3 = std::get<brisel::DHTSchemaSMPL>(*snapshot_record_schema(3));
  auto key3 = smpl3.members[0].m_key.bytes;
  // With 32 bytes in total the label takes 24. Changing the last byte from 3 to 2 must give epoch
  // 2's key, so the two keys differ in the counter alone.
  ASSERT_EQ(key3.size(), 32u);
  EXPECT_EQ(key3.back(), 3);
  key3.back() = 2;
  EXPECT_EQ(key3, want);

  // Each bank spans 16 subkeys, the manifest first and the chunks after it. Bank 1 starts at 16,
  // so its chunk 15 lands on 31, the last of the schema's 32.
  EXPECT_EQ(snapshot_manifest_subkey(0), 0u);
  EXPECT_EQ(snapshot_manifest_subkey(1), 16u);
  EXPECT_EQ(snapshot_chunk_subkey(0, 1), 1u);
  EXPECT_EQ(snapshot_chunk_subkey(1, 15), 31u);
}

}  // namespace
}  // namespace zantle
