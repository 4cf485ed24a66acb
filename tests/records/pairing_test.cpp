// Pairing records: invitation, request and grant.
#include <gtest/gtest.h>

#include "src/records/pairing.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Checks how the pairing records are read from JSON and written back in compact form. The sample
// texts are built from the inside out: the invitation body goes into the signed invitation, that
// into the request bodies, and a credential and a roster into the shared start of the grant, so a
// change to an inner text reaches the outer ones. The tests compare rewritten texts byte for byte,
// then feed edited or short texts and compare the exact refusal message. Short texts such as "S"
// serve as signatures, because reading a record checks its shape and not the signature.
const std::string kInvBody =
    R"({"version":1,"identity_id":"BRS0:ZZZ0","roster_revision":3,"challenge":"CH","issued_at_unix":10,"expires_at_unix":310})";
// The constants must stay in this order, since strings at namespace scope are initialised from top
// to bottom and a later one copies the earlier ones.
const std::string kInv = R"({"body":)" + kInvBody + R"(,"root_signature":"BRS0:SIG0"})";
const std::string kReqBodyV2 = R"({"version":2,"invitation":)" + kInv +
                               R"(,"device_id":"BRS0:NEW0","device_public_key":"BRS0:NEW0","encryption_public_key":"ENC",)"
                               R"("request_nonce":"RN","issued_at_unix":11})";
const std::string kReqBodyV1 = R"({"version":1,"invitation":)" + kInv +
                               R"(,"device_id":"BRS0:NEW0","device_public_key":"BRS0:NEW0","request_nonce":"RN","issued_at_unix":11})";
const std::string kReq = R"({"body":)" + kReqBodyV2 + R"(,"device_signature":"BRS0:SIG1"})";
const std::string kCred =
    R"({"body":{"version":2,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:NEW0","device_public_key":"BRS0:NEW0","encryption_public_key":"ENC","issued_at_unix":12},"root_signature":"S"})";
const std::string kPairingRoster = R"({"body":{"version":3,"identity_id":"BRS0:ZZZ0","revision":4,"devices":[]},"root_signature":"S"})";
// This text stays open, without its closing brace, so that a test can append the optional members,
// the two times and the brace.
const std::string kGrantHead = R"({"version":4,"identity_id":"BRS0:ZZZ0","invitation_challenge":"CH","request_nonce":"RN",)"
                               R"("device_id":"BRS0:NEW0","credential":)" + kCred + R"(,"roster":)" + kPairingRoster;
const std::string kGrantBodyBare = kGrantHead + R"(,"issued_at_unix":12,"expires_at_unix":310})";
// The floor for `b` is 2^64-1, which would come back changed if the value passed through a signed
// integer or a double on the way.
const std::string kGrantBodyFull =
    kGrantHead +
    R"(,"roster_record_key_envelope":{"version":1,"purpose":1,"epoch":1,"ephemeral_public_key":"E","salt":"S","nonce":"N","ciphertext":"C"})"
    R"(,"sync_sequence_floors":{"a":1,"b":18446744073709551615},"issued_at_unix":12,"expires_at_unix":310})";

// Equal bytes fix the member order, the spacing and which members are left out. `rewrite` returns
// an empty string for a text that does not read, so that case fails the comparison too.
TEST(PairingRecords, CanonicalTextsRoundTripByteForByte) {
  EXPECT_EQ(rewrite<PairingInvitationBody>(kInvBody), kInvBody);
  EXPECT_EQ(rewrite<PairingInvitation>(kInv), kInv);
  EXPECT_EQ(rewrite<PairingRequestBody>(kReqBodyV2), kReqBodyV2);
  EXPECT_EQ(rewrite<PairingRequestBody>(kReqBodyV1), kReqBodyV1);
  EXPECT_EQ(rewrite<PairingRequest>(kReq), kReq);
  EXPECT_EQ(rewrite<PairingGrantBody>(kGrantBodyBare), kGrantBodyBare);
  EXPECT_EQ(rewrite<PairingGrantBody>(kGrantBodyFull), kGrantBodyFull);
}

TEST(PairingRecords, OmissionTable) {
  // An empty encryption key, a null envelope and an empty floor map are all left out.
  std::string req = kReqBodyV1;
  // The empty key goes in just before `request_nonce`, where version 2 has it. The record reads
  // it, but the writer drops it, so the result is the version 1 text.
  req.insert(req.find(R"("request_nonce")"), R"("encryption_public_key":"",)");
  EXPECT_EQ(rewrite<PairingRequestBody>(req), kReqBodyV1);
  std::string grant = kGrantHead + R"(,"roster_record_key_envelope":null,"sync_sequence_floors":{},"issued_at_unix":12,"expires_at_unix":310})";
  EXPECT_EQ(rewrite<PairingGrantBody>(grant), kGrantBodyBare);
  // Floors are written in ascending key order; a repeated name keeps the later value.
  std::string floors = kGrantHead + R"(,"sync_sequence_floors":{"b":1,"a":2,"b":3},"issued_at_unix":12,"expires_at_unix":310})";
  auto g = records::decode_record_json<PairingGrantBody>(floors);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->sync_sequence_floors, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_NE(compact(*g).find(R"("sync_sequence_floors":{"a":2,"b":3})"), std::string::npos);
}

TEST(PairingRecords, Refusals) {
  // Arrays are matched by position. The five values fill the places up to `issued_at_unix`, so the
  // reader stops at the missing sixth, `expires_at_unix`, and reports length 5.
  expect_reads<PairingInvitationBody>({
      {"extra member", R"({"version":1,"identity_id":"I","roster_revision":3,"challenge":"C","issued_at_unix":1,"expires_at_unix":2,"x":1})",
       "unknown field `x`, expected one of `version`, `identity_id`, `roster_revision`, `challenge`, `issued_at_unix`, "
       "`expires_at_unix`"},
      {"revision u64 max", R"({"version":1,"identity_id":"I","roster_revision":18446744073709551615,"challenge":"C","issued_at_unix":1,"expires_at_unix":2})", ""},
      {"array of five", R"([1,"I",3,"C",1])", "invalid length 5, expected struct PairingInvitationBody with 6 elements"},
  });
  expect_reads<PairingInvitation>({
      {"array form with array body", R"([[1,"I",3,"C",1,2],"S"])", ""},
      {"extra member", R"({"body":[1,"I",3,"C",1,2],"root_signature":"S","signature":"S"})",
       "unknown field `signature`, expected `body` or `root_signature`"},
      {"missing both", "{}", "missing field `body`"},
  });
  std::string null_key = kReqBodyV1;
  null_key.insert(null_key.find(R"("request_nonce")"), R"("encryption_public_key":null,)");
  std::string nested_extra = kReqBodyV2;
  // Replacing zero characters inserts the text. The first `"challenge"` lies in the nested
  // invitation body, so the refusal lists that record's fields and not those of the request.
  nested_extra.replace(nested_extra.find(R"("challenge")"), 0, R"("z":0,)");
  // In the array form the fifth place, the encryption key, may be missing. With four values the
  // reader passes that place and fails at the nonce, so it reports length 5; with six it fails at
  // `issued_at_unix`.
  expect_reads<PairingRequestBody>({
      {"null encryption key", null_key, "invalid type: unit value, expected a string"},
      {"extra member in nested invitation body", nested_extra,
       "unknown field `z`, expected one of `version`, `identity_id`, `roster_revision`, `challenge`, `issued_at_unix`, "
       "`expires_at_unix`"},
      {"array of four fails at five", "[2," + kInv + R"(,"D","D"])",
       "invalid length 5, expected struct PairingRequestBody with 7 elements"},
      {"array of six", "[2," + kInv + R"(,"D","D","","N"])",
       "invalid length 6, expected struct PairingRequestBody with 7 elements"},
  });
  // The grant refuses unknown members, but the credential inside it skips them, so `later` is
  // accepted there. In the array form the envelope and the floors, places eight and nine, may be
  // missing: seven values therefore fail at `issued_at_unix` with length 9, and ten values lack
  // `expires_at_unix`. Null is accepted for the envelope but not for the floors, which have to be
  // a map.
  expect_reads<PairingGrantBody>({
      {"floors null", kGrantHead + R"(,"sync_sequence_floors":null,"issued_at_unix":1,"expires_at_unix":2})",
       "invalid type: unit value, expected a map"},
      {"floor negative", kGrantHead + R"(,"sync_sequence_floors":{"a":-1},"issued_at_unix":1,"expires_at_unix":2})",
       "invalid value: integer `-1`, expected u64"},
      {"envelope as text", kGrantHead + R"(,"roster_record_key_envelope":"E","issued_at_unix":1,"expires_at_unix":2})",
       "invalid type: string (1 bytes), expected struct DeviceSyncKeyEnvelope"},
      {"extra member", kGrantHead + R"(,"x":1,"issued_at_unix":1,"expires_at_unix":2})",
       "unknown field `x`, expected one of `version`, `identity_id`, `invitation_challenge`, `request_nonce`, "
       "`device_id`, `credential`, `roster`, `roster_record_key_envelope`, `sync_sequence_floors`, `issued_at_unix`, "
       "`expires_at_unix`"},
      {"extra member inside the credential is skipped",
       R"({"version":4,"identity_id":"I","invitation_challenge":"C","request_nonce":"N","device_id":"D","credential":{"body":{"version":2,"identity_id":"I","device_id":"D","device_public_key":"D","issued_at_unix":1,"later":true},"root_signature":"S"},"roster":)" +
           kPairingRoster + R"(,"issued_at_unix":1,"expires_at_unix":2})",
       ""},
      {"array of seven fails at nine", R"([4,"I","C","N","D",)" + kCred + "," + kPairingRoster + "]",
       "invalid length 9, expected struct PairingGrantBody with 11 elements"},
      {"array of ten", R"([4,"I","C","N","D",)" + kCred + "," + kPairingRoster + R"(,null,{},1])",
       "invalid length 10, expected struct PairingGrantBody with 11 elements"},
  });
  expect_reads<PairingGrant>({
      {"unknown member", R"({"body":)" + kGrantBodyBare + R"(,"root_signature":"S","x":0})",
       "unknown field `x`, expected `body` or `root_signature`"},
  });
  // Invalid UTF-8 in a taken string refuses the whole document.
  EXPECT_FALSE(deserialize_pairing_grant(R"({"body":)" + kGrantBodyBare + "," + "\"root_signature\":\"\xff\"}"));
}

// `BRS0:A` is a prefix of the listed `BRS0:AB`, so a prefix comparison would find it by mistake.
// An empty device list gives false.
TEST(PairingRecords, RosterListsDeviceComparesWholeTexts) {
  auto roster = records::decode_record_json<DeviceRosterBody>(
      R"({"version":3,"identity_id":"I","revision":1,"devices":[{"credential":{"body":{"version":2,"identity_id":"I","device_id":"BRS0:AB","device_public_key":"BRS0:AB","issued_at_unix":1},"root_signature":"S"}}]})");
  ASSERT_TRUE(roster);
  EXPECT_TRUE(roster_lists_device(roster->devices, "BRS0:AB"));
  EXPECT_FALSE(roster_lists_device(roster->devices, "BRS0:A"));
  EXPECT_FALSE(roster_lists_device({}, "BRS0:AB"));
}

TEST(PairingRecords, TransferFailureTexts) {
  EXPECT_EQ(pairing_frame_checksum_malformed(), "The pairing QR frame checksum is malformed.");
  EXPECT_EQ(pairing_frame_missing(), "A pairing QR frame is missing.");
  EXPECT_EQ(pairing_transfer_malformed(), "The completed pairing transfer is malformed.");
}

}  // namespace
}  // namespace zantle
