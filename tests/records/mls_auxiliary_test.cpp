// MLS identity claims and provider state; auxiliary records.
#include <gtest/gtest.h>

#include "src/records/auxiliary.hpp"
#include "src/records/mls_state.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

TEST(MlsRecords, ClaimAndState) {
  const std::string claim = R"({"version":2,"identity_id":"I","device_id":"D","intended_peer_device_id":"P"})";
  EXPECT_EQ(rewrite<MlsIdentityClaim>(claim), claim);
  EXPECT_EQ(write_mls_identity_claim(MlsIdentityClaim{2, "I", "D", "P"})->str(), claim);
  expect_reads<MlsIdentityClaim>({
      {"array of four", R"([2,"I","D","P"])", ""},
      {"extra key", R"({"text":"x"})",
       "unknown field `text`, expected one of `version`, `identity_id`, `device_id`, `intended_peer_device_id`"},
      {"array of three", R"([2,"I","D"])", "invalid length 3, expected struct MlsIdentityClaim with 4 elements"},
  });
  const std::string state =
      R"({"version":2,"identity_id":"I","device_id":"D","signing_seed":[0,255,16],"provider_entries":[{"key":[1],"value":[123,125]}],)"
      R"("pending_key_packages":{"a":[{"id":"x","bytes":[1,2]}],"b":[]}})";
  EXPECT_EQ(rewrite<PersistentMlsState>(state), state);
  auto s = read_persistent_mls_state(R"({"pending_key_packages":{"b":[],"a":[{"id":"1","bytes":[]}],"b":[{"id":"2","bytes":[9]}]},"provider_entries":[],"signing_seed":[],"device_id":"","identity_id":"","version":2})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->pending_key_packages.size(), 2u);
  EXPECT_EQ(s->pending_key_packages["b"].at(0).id, "2");  // the later list wins
  EXPECT_EQ(records::debug_record(ProviderEntry{brisel::SecretBytes(brisel::Bytes{1}), {}}),
            "ProviderEntry { key: <redacted>, value: <redacted> }");
  expect_reads<PersistentMlsState>({
      {"seed as text", R"({"signing_seed":"AAAA"})", "invalid type: string (4 bytes), expected a sequence"},
      {"array of five", R"([2,"I","D",[],[]])", "invalid length 5, expected struct PersistentMlsState with 6 elements"},
  });
}

TEST(AuxiliaryRecords, WriteReadAndData) {
  auto text = write_auxiliary_record("m7-groups-v1", "index", brisel::Bytes{0xfb, 0xff});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->str(), R"({"version":1,"scope":"m7-groups-v1","id":"index","data_base64":"-_8"})");
  auto record = read_auxiliary_record(text->view());
  ASSERT_TRUE(record);
  auto data = auxiliary_record_data(*record);
  ASSERT_TRUE(data);
  EXPECT_EQ(brisel::Bytes(data->view().begin(), data->view().end()), (brisel::Bytes{0xfb, 0xff}));
  auto empty = read_auxiliary_record(write_auxiliary_record("s", "i", {})->view());
  ASSERT_TRUE(empty);
  EXPECT_EQ(auxiliary_record_data(*empty)->size(), 0u);
  for (const char* bad : {"-_8=", "+/8", "-_9"}) {
    EXPECT_EQ(auxiliary_record_data(AuxiliaryRecord{1, "s", "i", bad}).error(), "A protected extension record has invalid data.") << bad;
  }
  const brisel::Bytes limit(kMaxAuxiliaryPayloadBytes, 7);
  auto big = read_auxiliary_record(write_auxiliary_record("s", "i", limit)->view());
  ASSERT_TRUE(big);
  EXPECT_TRUE(auxiliary_record_data(*big));
  brisel::Bytes over(kMaxAuxiliaryPayloadBytes + 1, 7);
  auto too_big = read_auxiliary_record(write_auxiliary_record("s", "i", over)->view());
  ASSERT_TRUE(too_big);
  EXPECT_EQ(auxiliary_record_data(*too_big).error(), "A protected extension record exceeds its size limit.");
  expect_reads<AuxiliaryRecord>({
      {"array shape", R"([1,"s","i",""])", ""},
      {"fifth key", R"({"version":1,"scope":"s","id":"i","data_base64":"","x":0})",
       "unknown field `x`, expected one of `version`, `scope`, `id`, `data_base64`"},
      {"repeated key", R"({"version":1,"version":1})", "duplicate field `version`"},
      {"version text", R"(["1","s","i",""])", "invalid type: string (1 bytes), expected u8"},
      {"three elements", R"([1,"s","i"])", "invalid length 3, expected struct AuxiliaryRecord with 4 elements"},
  });
}

}  // namespace
}  // namespace zantle
