// Device snapshot records and the pairing bootstrap payload.
#include <gtest/gtest.h>

#include "src/records/snapshot.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Compared byte for byte with its rewrite, so key order and the lack of spaces matter. The text
// "-5" must occur once, as a test below finds and replaces it.
const std::string kPayload =
    R"({"version":1,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:DEV0","sync_epoch":2,"sequence":9,)"
    R"("profile":{"name":"Me","phone":"","email":"","version":{"clock":3,"device_id":"BRS0:DEV0"}},"contacts":[],)"
    R"("next_contact_id":-5,"clock":3,"deleted_contacts":[{"sync_id":"s","version":{"clock":1,"device_id":"d"}}]})";
const std::string kEnvelope =
    R"({"format":"zantle-device-snapshot","version":1,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:DEV0",)"
    R"("sync_epoch":2,"sequence":9,"nonce":"N","ciphertext":"C"})";

// The system only reads bootstrap payloads; this test-only writer makes the fixtures.
std::string bootstrap_fixture(std::uint8_t version, std::string kind) {
  // Filled by position, so the values must follow the field order; only version and kind vary
  // between fixtures.
  PairingBootstrapPayload p{version, std::move(kind), "BRS0:ZZZ0", "BRS0:DEV0", 2, 9, "ZANTLE-CONTACT-2:e30"};
  return compact(p);
}

TEST(SnapshotRecords, RoundTripsAndRefusals) {
  EXPECT_EQ(rewrite<SnapshotPayload>(kPayload), kPayload);
  EXPECT_EQ(rewrite<EncryptedDeviceSnapshot>(kEnvelope), kEnvelope);
  // The fixture is first compared with a literal, since a round trip alone would miss a mistake
  // that writer and reader share.
  const std::string boot = bootstrap_fixture(2, "pairing-bootstrap");
  EXPECT_EQ(boot,
            R"({"version":2,"kind":"pairing-bootstrap","identity_id":"BRS0:ZZZ0","device_id":"BRS0:DEV0","sync_epoch":2,)"
            R"("sequence":9,"contact_card":"ZANTLE-CONTACT-2:e30"})");
  EXPECT_EQ(rewrite<PairingBootstrapPayload>(boot), boot);
  // Values the reader takes and the checks refuse later.
  EXPECT_EQ(refusal<PairingBootstrapPayload>(bootstrap_fixture(1, "Pairing-Bootstrap ")), "");
  // Edits a copy: 2147483648 is 2^31, one more than an i32 can hold, and takes the place of the
  // two characters "-5".
  std::string big = kPayload;
  big.replace(big.find("-5"), 2, "2147483648");
  expect_reads<SnapshotPayload>({
      {"next contact id past i32", big, "invalid value: integer `2147483648`, expected i32"},
      {"missing clock", R"({"version":1,"identity_id":"I","device_id":"D","sync_epoch":1,"sequence":1,"profile":{},"contacts":[],"next_contact_id":0,"deleted_contacts":[]})",
       "missing field `clock`"},
  });
  // A record may also come as an array, one value per field in order; this one stops before the
  // ciphertext. In the extra key case the closing brace is cut off so that `x` lands inside the
  // object.
  expect_reads<EncryptedDeviceSnapshot>({
      {"seven values", R"(["f",1,"I","D",1,1,"N"])", "invalid length 7, expected struct EncryptedDeviceSnapshot with 8 elements"},
      {"extra key", kEnvelope.substr(0, kEnvelope.size() - 1) + R"(,"x":1})",
       "unknown field `x`, expected one of `format`, `version`, `identity_id`, `device_id`, `sync_epoch`, `sequence`, "
       "`nonce`, `ciphertext`"},
  });
  // The object holding just `x` lacks all seven fields, yet the expected error names the unknown
  // key: that refusal comes ahead of the one for missing fields.
  expect_reads<PairingBootstrapPayload>({
      {"six values", R"([2,"k","I","D",1,1])", "invalid length 6, expected struct PairingBootstrapPayload with 7 elements"},
      {"extra key", R"({"x":0})",
       "unknown field `x`, expected one of `version`, `kind`, `identity_id`, `device_id`, `sync_epoch`, `sequence`, "
       "`contact_card`"},
  });
}

}  // namespace
}  // namespace zantle
