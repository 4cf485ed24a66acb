// Identity records: credentials, rosters, sync-key and root-key envelopes.
#include <gtest/gtest.h>

#include "src/records/identity.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// This body carries encryption_public_key while kBodyV1 below has none, so the pair covers the
// optional member both present and absent. The pieces join without any white space, and the
// members stand in the order the writer uses; a reordered text would still read but would fail the
// byte comparison.
const std::string kBodyV2 =
    R"({"version":2,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:DEV0","device_public_key":"BRS0:DEV0",)"
    R"("encryption_public_key":"ENC0","issued_at_unix":1700000000})";
const std::string kBodyV1 =
    R"({"version":1,"identity_id":"BRS0:ZZZ0","device_id":"BRS0:DEV0","device_public_key":"BRS0:DEV0",)"
    R"("issued_at_unix":5})";
// The texts from here on are glued from the ones above. Strings at namespace scope in one source
// file are constructed from top to bottom, so each fragment has to stay above the text that uses
// it; moved below, it would be read before it exists.
const std::string kCredential = R"({"body":)" + kBodyV1 + R"(,"root_signature":"BRS0:SIG0"})";
// No purpose member: the writer leaves purpose 0 out, so this is the canonical text of a purpose 0
// envelope. kEnvelope1 shows where a nonzero purpose is written, between version and epoch.
const std::string kEnvelope0 =
    R"({"version":1,"epoch":3,"ephemeral_public_key":"E","salt":"S","nonce":"N","ciphertext":"C"})";
const std::string kEnvelope1 =
    R"({"version":1,"purpose":1,"epoch":1,"ephemeral_public_key":"E","salt":"S","nonce":"N","ciphertext":"C"})";
// Two absent optionals with different forms: a missing revocation is written as null, a missing
// sync_key_envelope is not written at all.
const std::string kEntry = R"({"credential":)" + kCredential + R"(,"revoked_at_revision":null})";
const std::string kEntryWithEnvelope =
    R"({"credential":)" + kCredential + R"(,"revoked_at_revision":4,"sync_key_envelope":)" + kEnvelope0 + "}";
const std::string kBodyNoEpoch = R"({"version":2,"identity_id":"BRS0:ZZZ0","revision":1,"devices":[)" + kEntry + "]}";
// A revoked device with an envelope comes before a live one without, so both entry forms pass
// through a single signed list, with a nonzero sync_epoch and signing time in the same body.
const std::string kIdentityRoster =
    R"({"body":{"version":3,"identity_id":"BRS0:ZZZ0","revision":7,"sync_epoch":3,"signed_at_unix":9,"devices":[)" +
    kEntryWithEnvelope + "," + kEntry + R"(]},"root_signature":"BRS0:SIG1"})";
// Byte fields are JSON arrays of numbers, not text. The nonce has both ends of the u8 range, 0 and
// 255, and the empty ciphertext must come back as [] and not vanish.
const std::string kRootKey =
    R"({"format":"zantle-tpm-root-v2","version":2,"identity_id":"BRS0:ZZZ0","nonce":[0,255,16],)"
    R"("wrapped_dek":[1],"ciphertext":[]})";

// Canonical compact texts read and written back byte for byte (what keeps signatures valid).
TEST(IdentityRecords, CanonicalTextsRoundTripByteForByte) {
  // Each text is its own expected value, so a changed member order, added space or different
  // omission rule shows up here as a mismatch.
  EXPECT_EQ(rewrite<DeviceCredentialBody>(kBodyV2), kBodyV2);
  EXPECT_EQ(rewrite<DeviceCredentialBody>(kBodyV1), kBodyV1);
  EXPECT_EQ(rewrite<DeviceCredential>(kCredential), kCredential);
  EXPECT_EQ(rewrite<DeviceSyncKeyEnvelope>(kEnvelope0), kEnvelope0);
  EXPECT_EQ(rewrite<DeviceSyncKeyEnvelope>(kEnvelope1), kEnvelope1);
  EXPECT_EQ(rewrite<DeviceRosterEntry>(kEntry), kEntry);
  EXPECT_EQ(rewrite<DeviceRosterBody>(kBodyNoEpoch), kBodyNoEpoch);
  EXPECT_EQ(rewrite<SignedDeviceRoster>(kIdentityRoster), kIdentityRoster);
  EXPECT_EQ(rewrite<RootKeyEnvelope>(kRootKey), kRootKey);
}

// What the writers leave out, and what they write as null, is signed data.
TEST(IdentityRecords, OmissionTable) {
  struct Row {
    const char* name;
    std::string input;
    std::string written;
  };
  // The calls below pick rows by position, because each row needs its own record type as template
  // argument. A row inserted in the middle shifts the later ones onto the wrong type; add new rows
  // at the end together with a call.
  const std::vector<Row> rows = {
      {"null encryption key left out",
       R"({"version":1,"identity_id":"I","device_id":"D","device_public_key":"D","encryption_public_key":null,"issued_at_unix":0})",
       R"({"version":1,"identity_id":"I","device_id":"D","device_public_key":"D","issued_at_unix":0})"},
      {"empty but present encryption key kept",
       R"({"version":2,"identity_id":"I","device_id":"D","device_public_key":"D","encryption_public_key":"","issued_at_unix":0})",
       R"({"version":2,"identity_id":"I","device_id":"D","device_public_key":"D","encryption_public_key":"","issued_at_unix":0})"},
      {"explicit purpose 0 left out", R"({"purpose":0,"version":1,"epoch":3,"ephemeral_public_key":"E","salt":"S","nonce":"N","ciphertext":"C"})",
       kEnvelope0},
      {"missing revocation written as null", R"({"credential":)" + kCredential + "}", kEntry},
      {"zero epoch and signing time left out",
       R"({"version":2,"identity_id":"I","revision":1,"sync_epoch":0,"signed_at_unix":0,"devices":[]})",
       R"({"version":2,"identity_id":"I","revision":1,"devices":[]})"},
      {"unknown member dropped", R"({"version":2,"identity_id":"I","future":{"a":[1,2]},"revision":1,"devices":[]})",
       R"({"version":2,"identity_id":"I","revision":1,"devices":[]})"},
  };
  // Rows 0 and 1 separate absent from empty: null reads as no key and is left out, while an empty
  // string is a present value and is kept.
  EXPECT_EQ(rewrite<DeviceCredentialBody>(rows[0].input), rows[0].written);
  EXPECT_EQ(rewrite<DeviceCredentialBody>(rows[1].input), rows[1].written);
  // The input puts purpose before version, and the result is still kEnvelope0, so the output order
  // comes from the writer and not from the order in which members were read.
  EXPECT_EQ(rewrite<DeviceSyncKeyEnvelope>(rows[2].input), rows[2].written);
  EXPECT_EQ(rewrite<DeviceRosterEntry>(rows[3].input), rows[3].written);
  // For these two members zero and missing are the same thing: sync_epoch 0 and signed_at_unix 0
  // read in, and neither is written out.
  EXPECT_EQ(rewrite<DeviceRosterBody>(rows[4].input), rows[4].written);
  // A roster body drops members it does not know, nested values included, so its rewritten text
  // can be shorter than the input. The envelope records refuse such members instead, as the
  // refusal tables show.
  EXPECT_EQ(rewrite<DeviceRosterBody>(rows[5].input), rows[5].written);
}

TEST(IdentityRecords, CredentialBodyRefusals) {
  // The three required text members, without a comma at either end, so each row places its own
  // commas around them. The encryption key is missing throughout, which the reader accepts.
  const std::string head = R"("identity_id":"I","device_id":"D","device_public_key":"D")";
  expect_reads<DeviceCredentialBody>({
      {"version 255", R"({"version":255,)" + head + R"(,"issued_at_unix":0})", ""},
      {"version 256", R"({"version":256,)" + head + R"(,"issued_at_unix":0})",
       "invalid value: integer `256`, expected u8"},
      {"version -1", R"({"version":-1,)" + head + R"(,"issued_at_unix":0})", "invalid value: integer `-1`, expected u8"},
      {"version 1.0", R"({"version":1.0,)" + head + R"(,"issued_at_unix":0})",
       "invalid type: floating point `1.0`, expected u8"},
      {"digits in a string", R"({"version":"1",)" + head + R"(,"issued_at_unix":0})",
       "invalid type: string (1 bytes), expected u8"},
      {"time at u64 max", R"({"version":1,)" + head + R"(,"issued_at_unix":18446744073709551615})", ""},
      {"time past u64 max", R"({"version":1,)" + head + R"(,"issued_at_unix":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"null text", R"({"version":1,"identity_id":null,"device_id":"D","device_public_key":"D","issued_at_unix":0})",
       "invalid type: unit value, expected a string"},
      {"missing issued time", R"({"version":1,)" + head + "}", "missing field `issued_at_unix`"},
      {"capital V matches nothing", R"({"Version":1,)" + head + R"(,"issued_at_unix":0})", "missing field `version`"},
      {"escaped key matches", R"({"\u0076ersion":1,)" + head + R"(,"issued_at_unix":0})", ""},
      {"repeated key", R"({"version":1,"version":1,)" + head + R"(,"issued_at_unix":0})", "duplicate field `version`"},
      {"repeated unknown key", R"({"x":1,"x":[],"version":1,)" + head + R"(,"issued_at_unix":0})", ""},
      // Byte input is held to UTF-8. The reader checks every string of the document, those of a
      // skipped member too: no writer produces such bytes, so nothing readable is lost.
      {"identity not UTF-8", R"({"version":1,"identity_id":"I)" "\xff" R"(","device_id":"D","device_public_key":"D","issued_at_unix":0})",
       "invalid unicode code point"},
      {"bad byte in a skipped value", R"({"x":["a)" "\xff" R"("],"version":1,)" + head + R"(,"issued_at_unix":0})",
       "invalid unicode code point"},
      {"array of six", R"([1,"I","D","D",null,0])", ""},
      {"array of five", R"([1,"I","D","D",null])", "invalid length 5, expected struct DeviceCredentialBody with 6 elements"},
      {"array of seven", R"([1,"I","D","D",null,0,0])", "trailing characters"},
      {"a string", R"("x")", "invalid type: string (1 bytes), expected struct DeviceCredentialBody"},
      {"followed by a line feed", R"({"version":1,)" + head + R"(,"issued_at_unix":0})" + "\n", ""},
      {"followed by a second record", R"({"version":1,)" + head + R"(,"issued_at_unix":0}{})", "trailing characters"},
      {"trailing comma", R"({"version":1,)" + head + R"(,"issued_at_unix":0,})", "trailing comma"},
  });
}

TEST(IdentityRecords, RosterAndEnvelopeRefusals) {
  // The array form may stop early only where the missing tail is optional in this form: credential
  // and null read with two of three elements, since the envelope may be missing, but credential
  // alone fails at index 1, as the revocation needs an explicit null.
  expect_reads<DeviceRosterEntry>({
      {"array with credential and null", "[" + kCredential + ",null]", ""},
      {"array with credential only", "[" + kCredential + "]",
       "invalid length 1, expected struct DeviceRosterEntry with 3 elements"},
      {"envelope with extra member", R"({"credential":)" + kCredential + R"(,"sync_key_envelope":{"version":1,"x":2}})",
       "unknown field `x`, expected one of `version`, `purpose`, `epoch`, `ephemeral_public_key`, `salt`, `nonce`, "
       "`ciphertext`"},
  });
  // In [1,"I",1] the elements fill version, identity_id and revision. sync_epoch (index 3) and
  // signed_at_unix (index 4) then default to zero, and devices (index 5) has no default, hence the
  // reported length 5 for three elements. The default covers a missing sync_epoch, not a null one.
  expect_reads<DeviceRosterBody>({
      {"sync epoch null", R"({"version":1,"identity_id":"I","revision":1,"sync_epoch":null,"devices":[]})",
       "invalid type: unit value, expected u64"},
      {"array of three fails at devices", R"([1,"I",1])",
       "invalid length 5, expected struct DeviceRosterBody with 6 elements"},
      {"empty device list", R"({"version":1,"identity_id":"I","revision":1,"devices":[]})", ""},
  });
  // purpose may be missing from the object form, but null is not a number and is refused. The
  // array form gives it the second place, so [1,0,3,...] is version 1, purpose 0, epoch 3.
  expect_reads<DeviceSyncKeyEnvelope>({
      {"purpose null", R"({"version":1,"purpose":null,"epoch":3,"ephemeral_public_key":"E","salt":"S","nonce":"N","ciphertext":"C"})",
       "invalid type: unit value, expected u8"},
      {"array of six", R"([1,0,3,"E","S","N"])", "invalid length 6, expected struct DeviceSyncKeyEnvelope with 7 elements"},
      {"array of seven, purpose 1", R"([1,1,1,"E","S","N","C"])", ""},
  });
  // Every element of a byte list is read as a u8 of its own, so the error names the element's
  // value and not the field. Text is refused where a list belongs, even if it could be base64. The
  // last row reads with version 1: the reader checks the range of the number, not which version it
  // is.
  expect_reads<RootKeyEnvelope>({
      {"element 256", R"({"format":"f","version":2,"identity_id":"I","nonce":[256],"wrapped_dek":[],"ciphertext":[]})",
       "invalid value: integer `256`, expected u8"},
      {"element -1", R"({"format":"f","version":2,"identity_id":"I","nonce":[-1],"wrapped_dek":[],"ciphertext":[]})",
       "invalid value: integer `-1`, expected u8"},
      {"fraction", R"({"format":"f","version":2,"identity_id":"I","nonce":[1.5],"wrapped_dek":[],"ciphertext":[]})",
       "invalid type: floating point `1.5`, expected u8"},
      {"quoted number", R"({"format":"f","version":2,"identity_id":"I","nonce":["1"],"wrapped_dek":[],"ciphertext":[]})",
       "invalid type: string (1 bytes), expected u8"},
      {"byte list as text", R"({"format":"f","version":2,"identity_id":"I","nonce":"AAAA","wrapped_dek":[],"ciphertext":[]})",
       "invalid type: string (4 bytes), expected a sequence"},
      {"seventh member", R"({"format":"f","version":2,"identity_id":"I","nonce":[],"wrapped_dek":[],"ciphertext":[],"x":1})",
       "unknown field `x`, expected one of `format`, `version`, `identity_id`, `nonce`, `wrapped_dek`, `ciphertext`"},
      {"white space in arrays", R"({"format":"f","version":1,"identity_id":"I","nonce":[ 1 , 2 ],"wrapped_dek":[],"ciphertext":[]})", ""},
  });
}

TEST(IdentityRecords, ErrorsCarryLineAndColumn) {
  // Line and column count from 1. After the line feed, two spaces and the quoted key fill columns
  // 1 to 8, the colon is column 9 and the space column 10, which puts the 5 at column 11.
  auto r = records::decode_record_json<DeviceCredential>("{\n  \"body\": 5}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `5`, expected struct DeviceCredentialBody at line 2 column 11");
}

TEST(IdentityRecords, WriterRefusesInvalidUtf8InsteadOfReplacingIt) {
  DeviceCredentialBody b;
  // The byte 0xff occurs in no valid UTF-8 text. It is set on the struct directly, because the
  // reader would already refuse a JSON text that contains it.
  b.identity_id = "BRS0:\xff";
  auto e = records::encode_record_compact(b);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "a text value is not valid UTF-8");
}

TEST(IdentityRecords, IndentedFormNestsByTwoSpaces) {
  auto roster = records::decode_record_json<SignedDeviceRoster>(
      R"({"body":{"version":1,"identity_id":"I","revision":1,"devices":[]},"root_signature":"S"})");
  ASSERT_TRUE(roster);
  // An empty list stays on one line as [], there is no line feed at the end, and the zero epoch
  // and signing time are left out just as in the compact form.
  EXPECT_EQ(indented(*roster),
            "{\n  \"body\": {\n    \"version\": 1,\n    \"identity_id\": \"I\",\n    \"revision\": 1,\n"
            "    \"devices\": []\n  },\n  \"root_signature\": \"S\"\n}");
}

TEST(IdentityRecords, PrintableFormComesFromTheFieldTable) {
  auto b = records::decode_record_json<DeviceCredentialBody>(kBodyV1);
  ASSERT_TRUE(b);
  // Unlike the JSON text, this form shows the absent encryption key, as None, in the place it has
  // in the field order.
  EXPECT_EQ(records::debug_record(*b),
            R"(DeviceCredentialBody { version: 1, identity_id: "BRS0:ZZZ0", device_id: "BRS0:DEV0", )"
            R"(device_public_key: "BRS0:DEV0", encryption_public_key: None, issued_at_unix: 5 })");
}

}  // namespace
}  // namespace zantle
