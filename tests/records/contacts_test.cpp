// Contact records and the address-book document.
#include <gtest/gtest.h>

#include "src/records/contacts.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Decodes contact, profile, card and address-book records from JSON text and compares either the
// compact text written back or the exact refusal. The default texts spell out the whole written
// form, so a change in member order, a default or an omitted member fails a comparison. Refusals
// go through tables of name, input and message, where an empty message marks an input that must be
// accepted. The last test works below the record decoder, driving the reader directly to see that
// taking a secret overwrites the place it was read from.
const std::string kDefaultContact =
    R"({"id":0,"sync_id":"","version":{"clock":0,"device_id":""},"name":"","phone":"","email":"","zantle_address":"",)"
    R"("peer_roster":null,"peer_roster_locally_trusted":false,"roster_record_key":"","verified_identity_id":"",)"
    R"("verified_safety_number":"","locally_verified":false,"conversation_id":""})";
// The body shows four members although its array form, as in [3,"I",4,0,0,[]], has six values: the
// two zeros before devices are left out of the written object.
const std::string kRoster = R"({"body":{"version":3,"identity_id":"BRS0:ZZZ0","revision":4,"devices":[]},"root_signature":"S"})";
// Members stand in written order, because the card must come back byte for byte. The escaped
// quotes in the display name take the round trip through escaping as well.
const std::string kCard = R"({"version":2,"identity_id":"BRS0:ZZZ0","display_name":"Ann \"A\"","phone":"","email":"a@b",)"
                          R"("roster_record_key":"RK","roster":)" + kRoster + R"(,"root_signature":"BRS0:SIG"})";
// Holds the 21 members that are written. Absent optional members show as null here, while
// identity_keypair and sync are read but have no place in this text.
const std::string kDefaultBook =
    R"({"contacts":[],"profile":{"name":"","phone":"","email":"","version":{"clock":0,"device_id":""}},"next_contact_id":0,)"
    R"("identity_id":"","device_keypair":"","device_encryption_key":"","sync_key":"","roster_record_key":"",)"
    R"("device_credential":null,"device_roster":null,"pending_pairing_request":null,"pending_pairing_device_keypair":"",)"
    R"("pending_pairing_encryption_key":"","device_id":"","identity_format_version":0,"identity_may_be_shared":false,)"
    R"("clock":0,"deleted_contacts":[],"sync_sequence":0,"device_sync_sequences":{},"device_sync_sequence_floors":{}})";

TEST(ContactRecords, SavedContactDefaultsAndForms) {
  EXPECT_EQ(rewrite<SavedContact>("{}"), kDefaultContact);
  EXPECT_EQ(rewrite<SavedContact>("[]"), kDefaultContact);
  // An array fills members by position and may stop early: -1 goes to id, "s" to sync_id and the
  // object to version, and the rest keep their defaults.
  auto c = records::decode_record_json<SavedContact>(R"([-1,"s",{"clock":2,"device_id":"d"}])");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, -1);
  EXPECT_EQ(c->version, (VersionStamp{2, "d"}));
  EXPECT_FALSE(c->peer_roster);
  // A roster in array form is written back as an object.
  auto r = records::decode_record_json<SavedContact>(R"({"peer_roster":[[3,"I",4,0,0,[]],"S"]})");
  ASSERT_TRUE(r);
  EXPECT_NE(compact(*r).find(R"("peer_roster":{"body":{"version":3,"identity_id":"I","revision":4,"devices":[]},"root_signature":"S"})"),
            std::string::npos);
  // A contact has fourteen members. The first row is refused at its third value, a quoted "{}"
  // where a stamp belongs, before its length matters. The second has a real stamp there, so the
  // reader gets as far as the surplus fifteenth value. The two id rows lie one step outside the
  // i32 range on either side.
  expect_reads<SavedContact>({
      {"fifteen values", R"([0,"","{}","","","","",null,false,"","","",false,"",0])", "invalid type: string (2 bytes), expected struct VersionStamp"},
      {"fifteen good values", R"([0,"",{},"","","","",null,false,"","","",false,"",0])", "trailing characters"},
      {"id past i32", R"({"id":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"id below i32", R"({"id":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {"unknown nested key skipped", R"({"later":{"a":[1,{"b":null}]},"name":"x"})", ""},
      {"name twice", R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {"flag as number", R"({"locally_verified":1})", "invalid type: integer `1`, expected a boolean"},
      {"a number", "5", "invalid type: integer `5`, expected struct SavedContact"},
  });
}

TEST(ContactRecords, SmallRecords) {
  expect_reads<VersionStamp>({
      {"clock u64 max", R"({"clock":18446744073709551615})", ""},
      {"clock -1", R"({"clock":-1})", "invalid value: integer `-1`, expected u64"},
      {"clock 1.5", R"({"clock":1.5})", "invalid type: floating point `1.5`, expected u64"},
  });
  expect_reads<LegacySyncState>({{"slot 65536", R"({"device_slot":65536})", "invalid value: integer `65536`, expected u16"}});
  EXPECT_EQ(rewrite<Profile>(R"({"x":1,"email":"e","y":[]})"),
            R"({"name":"","phone":"","email":"e","version":{"clock":0,"device_id":""}})");
  // Members come out in the record's own order, not the input's: sync_code is given first and
  // written last, and the two missing numbers become 0.
  EXPECT_EQ(rewrite<LegacySyncState>(R"({"sync_code":"c","record_key":"k"})"),
            R"({"record_key":"k","device_slot":0,"max_devices":0,"sync_code":"c"})");
  // Stamp order: clock first, then device ID bytewise; equal stamps are never newer.
  EXPECT_TRUE(version_stamp_newer({5, "b"}, {5, "a"}));
  // A longer device ID beats its own prefix when the clocks are equal.
  EXPECT_TRUE(version_stamp_newer({5, "ab"}, {5, "a"}));
  // The device ID counts only on equal clocks: 6 with an empty ID beats 5 with "zzz".
  EXPECT_TRUE(version_stamp_newer({6, ""}, {5, "zzz"}));
  EXPECT_FALSE(version_stamp_newer({5, "a"}, {5, "a"}));
}

TEST(ContactRecords, ContactCard) {
  EXPECT_EQ(rewrite<ContactShareCard>(kCard), kCard);
  auto card = records::decode_record_json<ContactShareCard>(kCard);
  ASSERT_TRUE(card);
  auto signed_fields = encode_contact_card_signed_fields(*card);
  ASSERT_TRUE(signed_fields);
  // The signed fields are the card without its own signature. The search runs from the end because
  // the embedded roster has a root_signature too, and a search from the start would cut the text
  // there. The closing brace lost with the tail is put back.
  EXPECT_EQ(signed_fields->str(), kCard.substr(0, kCard.rfind(R"(,"root_signature")")) + "}");
  // Unlike a contact, a card takes neither a short array nor an unknown key: seven values are
  // refused instead of the eighth being defaulted.
  expect_reads<ContactShareCard>({
      {"array of eight with array roster", R"([2,"I","n","p","e","k",[[3,"I",4,0,0,[]],"S"],"R"])", ""},
      {"array of seven", R"([2,"I","n","p","e","k",[[3,"I",4,0,0,[]],"S"]])",
       "invalid length 7, expected struct ContactShareCard with 8 elements"},
      {"array of nine", R"([2,"I","n","p","e","k",[[3,"I",4,0,0,[]],"S"],"R",1])", "trailing characters"},
      {"extra key", R"({"signature":"x"})",
       "unknown field `signature`, expected one of `version`, `identity_id`, `display_name`, `phone`, `email`, "
       "`roster_record_key`, `roster`, `root_signature`"},
      {"version 256", R"([256,"I","n","p","e","k",[[3,"I",4,0,0,[]],"S"],"R"])", "invalid value: integer `256`, expected u8"},
      {"null", "null", "invalid type: unit value, expected struct ContactShareCard"},
  });
}

TEST(ContactRecords, AddressBookDocument) {
  EXPECT_EQ(rewrite<AddressBook>("{}"), kDefaultBook);
  EXPECT_EQ(rewrite<AddressBook>("[]"), kDefaultBook);
  // The full array has 23 values: the 21 written members, then two nulls for the older members
  // that are only read.
  EXPECT_EQ(rewrite<AddressBook>("[[],{},0,\"\",\"\",\"\",\"\",\"\",null,null,null,\"\",\"\",\"\",0,false,0,[],0,{},{},null,null]"),
            kDefaultBook);
  // Older layout members read, never written.
  auto legacy = records::decode_record_json<AddressBook>(
      R"({"identity_keypair":"\"BRS0:a:b\"","sync":{"record_key":"k","device_slot":1,"max_devices":2,"sync_code":"c"},"later":{}})");
  ASSERT_TRUE(legacy);
  // Both members are optional, so their presence is settled before the lines below dereference
  // them.
  ASSERT_TRUE(legacy->identity_keypair && legacy->sync);
  // The value is itself a quoted text. Decoding removes only the outer JSON layer, so the inner
  // quotes stay.
  EXPECT_EQ(legacy->identity_keypair->view(), "\"BRS0:a:b\"");
  EXPECT_EQ(legacy->sync->device_slot, 1);
  EXPECT_EQ(compact(*legacy), kDefaultBook);
  // Maps come out in ascending key order; a repeat keeps the later number.
  auto maps = records::decode_record_json<AddressBook>(R"({"device_sync_sequences":{"b":1,"a":2,"b":5},"next_contact_id":-5})");
  ASSERT_TRUE(maps);
  EXPECT_NE(compact(*maps).find(R"("device_sync_sequences":{"a":2,"b":5})"), std::string::npos);
  EXPECT_NE(compact(*maps).find(R"("next_contact_id":-5)"), std::string::npos);
  // A repeated member is refused even when its first value was null, so a member counts as seen
  // whatever it held; the repeated map key above simply took the later number. The pending request
  // refuses an unknown key, although the book around it skips one such as "later". A clock of 1.0
  // is refused for its form, despite being a whole number.
  expect_reads<AddressBook>({
      {"twenty-four elements", "[[],{},0,\"\",\"\",\"\",\"\",\"\",null,null,null,\"\",\"\",\"\",0,false,0,[],0,{},{},null,null,1]",
       "trailing characters"},
      {"same key twice after null", R"({"device_credential":null,"device_credential":null})", "duplicate field `device_credential`"},
      {"null key pair", R"({"device_keypair":null})", "invalid type: unit value, expected a string"},
      {"next contact id past i32", R"({"next_contact_id":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"format version 256", R"({"identity_format_version":256})", "invalid value: integer `256`, expected u8"},
      {"clock 1.0", R"({"clock":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"clock -1", R"({"clock":-1})", "invalid value: integer `-1`, expected u64"},
      {"pending request with an extra member",
       R"({"pending_pairing_request":{"body":{"x":1},"device_signature":"s"}})",
       "unknown field `x`, expected one of `version`, `invitation`, `device_id`, `device_public_key`, "
       "`encryption_public_key`, `request_nonce`, `issued_at_unix`"},
      {"a text", R"("book")", "invalid type: string (4 bytes), expected struct AddressBook"},
  });
}

TEST(ContactRecords, AddressBookIndentedForm) {
  auto book = records::decode_record_json<AddressBook>(R"({"contacts":[{}],"device_credential":{"body":{"version":1,"identity_id":"I","device_id":"D","device_public_key":"D","issued_at_unix":1},"root_signature":"S"}})");
  ASSERT_TRUE(book);
  const std::string text = indented(*book);
  // A credential at depth 1: its members indented by four spaces, its closing brace by two.
  EXPECT_NE(text.find("  \"device_credential\": {\n    \"body\": {\n      \"version\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"root_signature\": \"S\"\n  },\n"), std::string::npos) << text;
  // An empty map stays on one line even in the indented form.
  EXPECT_NE(text.find("\"device_sync_sequences\": {},"), std::string::npos);
  // The text ends at the closing brace, with no line break after it.
  EXPECT_EQ(text.back(), '}');
  // The indented form reads back to the same document.
  EXPECT_EQ(rewrite<AddressBook>(text), compact(*book));
}

}  // namespace
}  // namespace zantle

namespace zantle {
namespace {

// A secret value read from a document leaves no copy in the reader's own buffers.
TEST(ContactRecords, SecretValuesLeaveNoCopyInTheReader) {
  brisel::json::Reader r(R"(["s3cret",[7,8]])");
  records::RecordReader rr(r);
  r.next();  // [
  // The token is kept from before the read, since the check below needs it to look up the same
  // stretch of text once the secret has been taken.
  const auto& text_token = r.peek_token();
  SecretString s;
  records::read_value(rr, s);
  EXPECT_EQ(s.view(), "s3cret");
  // One zero byte for each of the six characters of "s3cret": the text is overwritten in place and
  // its length stays.
  EXPECT_EQ(r.text_of(text_token), std::string(6, '\0'));
  // Marks the start of the list so that it can be read a second time after the secret read.
  const auto before_list = r.mark();
  brisel::SecretBytes b;
  records::read_value(rr, b);
  EXPECT_EQ(brisel::Bytes(b.view().begin(), b.view().end()), (brisel::Bytes{7, 8}));
  r.seek(before_list);
  // Reading the same list again as plain bytes still gives two elements, but 7 and 8 have become
  // zeros. The list keeps its shape, so the reader can pass over it again without an error.
  EXPECT_EQ(rr.read_byte_list(), (brisel::Bytes{0, 0}));
}

}  // namespace
}  // namespace zantle
