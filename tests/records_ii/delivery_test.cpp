// Delivery rows, message payloads, MLS state, the pending queue, the owner, privacy and file drafts.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "brisel-core/tests/freed_memory_scan.hpp"

#include "src/records/delivery.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle {
namespace {

using namespace records::testing;
using records::decode_record_json;

// The packet includes 0 and 255, the ends of the byte range. Both identifiers are real UUIDs
// because a later test parses them and uses the results without a test; kIn manages with short
// words in their place.
const std::string kOut =
    R"({"version":1,"peer_device_id":"BRS0:PEER","message_id":"0a0b0c0d-0000-4000-8000-000000000001",)"
    R"("conversation_id":"0a0b0c0d-0000-4000-8000-000000000002","sequence":7,"created_at_unix":100,)"
    R"("expires_at_unix":200,"packet":[0,1,255]})";
const std::string kIn =
    R"({"version":1,"peer_device_id":"BRS0:PEER","message_id":"m","conversation_id":"c","sequence":7,)"
    R"("created_at_unix":100,"expires_at_unix":200,"received_at_unix":150,"status":"stored","packet_sha256":[1,2],)"
    R"("payload":[9]})";
const std::string kLocal = R"({"message_id":"m1","direction":"outgoing","created_at_unix":5,"content":"hi"})";
// The negative contact and the empty conversation are both acceptable: the pending-message table
// starts from this text and expects it to pass unedited.
const std::string kPending =
    R"({"local_identity_id":"BRS0:ME","local_device_id":"BRS0:DEV","peer_identity_id":"BRS0:YOU","contact_id":-4,)"
    R"("conversation_id":"","message_id":"0a0b0c0d-0000-4000-8000-000000000001","created_at_unix":9,"content":"x"})";

TEST(DeliveryRecords, CanonicalTextsRoundTripAndMatchPython) {
  const std::string stored_msg =
      R"({"version":1,"conversation_id":"c","event_id":"e","message":)" + kLocal + "}";
  const std::string pending = R"({"version":1,"message":)" + kPending + "}";
  const std::string owner = R"({"version":1,"identity_id":"BRS0:A","device_id":"BRS0:B"})";
  const std::string privacy = R"({"read_receipts":true,"typing_indicators":false,"retention_seconds":null})";
  const std::string draft = R"({"id":"a","token":"t","name":"f.txt","pending_id":null,"caption":"c"})";
  for (const std::string& t : {kOut, kIn, stored_msg, pending, owner, privacy, draft}) {
    EXPECT_EQ(python_compact(t), t);
  }
  EXPECT_EQ(rewrite<StoredOutgoingDelivery>(kOut), kOut);
  EXPECT_EQ(rewrite<StoredIncomingDeliveryRecord>(kIn), kIn);
  EXPECT_EQ(rewrite<StoredMessage>(stored_msg), stored_msg);
  EXPECT_EQ(rewrite<StoredPendingMessage>(pending), pending);
  EXPECT_EQ(rewrite<StoredMessagingOwner>(owner), owner);
  EXPECT_EQ(rewrite<Privacy>(privacy), privacy);
  EXPECT_EQ(rewrite<FileDraft>(draft), draft);
  // Absent optionals are written as null.
  EXPECT_EQ(rewrite<Privacy>(R"({"typing_indicators":true,"read_receipts":false})"),
            R"({"read_receipts":false,"typing_indicators":true,"retention_seconds":null})");
  // A record read from an array is written back as an object with its field names.
  EXPECT_EQ(rewrite<FileDraft>(R"(["a","t","n",null,null])"),
            R"({"id":"a","token":"t","name":"n","pending_id":null,"caption":null})");
}

TEST(DeliveryRecords, ReadingRefusals) {
  // Reading checks shape and number ranges and leaves meaning to the check functions: version 256
  // doesn't fit a u8 and is refused, while version 2 reads here and is turned away by
  // check_outgoing_version. Packet bytes are held to 0 to 255 in the same way.
  expect_reads<StoredOutgoingDelivery>({
      {"array of 8", R"([1,"p","m","c",1,2,3,[]])", ""},
      {"array of 7", R"([1,"p","m","c",1,2,3])", "invalid length 7, expected struct StoredOutgoingDelivery with 8 elements"},
      {"version 256", R"([256,"p","m","c",1,2,3,[]])", "invalid value: integer `256`, expected u8"},
      {"version 2 reads", R"([2,"p","m","c",1,2,3,[]])", ""},
      {"byte 256", R"([1,"p","m","c",1,2,3,[256]])", "invalid value: integer `256`, expected u8"},
      {"byte -1", R"([1,"p","m","c",1,2,3,[-1]])", "invalid value: integer `-1`, expected u8"},
      {"packet as string", R"([1,"p","m","c",1,2,3,"AAEC"])", "invalid type: string (4 bytes), expected a sequence"},
  });
  std::string slot = kOut;
  // Position 1 is just after the opening brace, so the new member comes first and brings its own
  // trailing comma.
  slot.insert(1, R"("slot":1,)");
  EXPECT_NE(refusal<StoredOutgoingDelivery>(slot).find("unknown field `slot`"), std::string::npos);
  std::string no_payload = kIn;
  // The short text finds where the member starts; the longer one only supplies the number of
  // characters to cut, the value [9] included. The closing brace stays.
  no_payload.erase(no_payload.find(R"(,"payload")"), std::string(R"(,"payload":[9])").size());
  // An optional last field may be left out of an object but not out of an array: ten values are
  // refused, eleven with a null at the end read. The status may be a bare name or an object with
  // that name and null, and its case must match.
  expect_reads<StoredIncomingDeliveryRecord>({
      {"object without payload", no_payload, ""},
      {"array of 11 with null", R"([1,"p","m","c",1,2,3,4,"expired",[],null])", ""},
      {"array of 10", R"([1,"p","m","c",1,2,3,4,"expired",[]])",
       "invalid length 10, expected struct StoredIncomingDeliveryRecord with 11 elements"},
      {"status in capitals", R"([1,"p","m","c",1,2,3,4,"Stored",[],null])",
       "unknown variant `Stored`, expected `stored` or `expired`"},
      {"status delivered", R"([1,"p","m","c",1,2,3,4,"delivered",[],null])",
       "unknown variant `delivered`, expected `stored` or `expired`"},
      {"status object form", R"([1,"p","m","c",1,2,3,4,{"expired":null},[],null])", ""},
  });
  auto r = decode_record_json<StoredIncomingDeliveryRecord>(no_payload);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->payload.has_value());
  auto e = decode_record_json<StoredIncomingDeliveryRecord>(R"([1,"p","m","c",1,2,3,4,{"expired":null},[],null])");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, DeliveryStatus::Expired);

  // An empty state passes the reader; check_stored_mls_state is the one that refuses it.
  expect_reads<StoredMlsState>({
      {"empty state reads", R"({"version":1,"conversation_id":"c","state":[]})", ""},
      {"array of 2", R"([1,"c"])", "invalid length 2, expected struct StoredMlsState with 3 elements"},
  });
  expect_reads<StoredPendingMessage>({
      {"pair", "[1," + kPending + "]", ""},
      {"one", "[1]", "invalid length 1, expected struct StoredPendingMessage with 2 elements"},
  });
  expect_reads<StoredMessagingOwner>({
      {"scope", R"({"version":1,"identity_id":"a","device_id":"b","scope":"x"})",
       "unknown field `scope`, expected one of `version`, `identity_id`, `device_id`"},
  });
  expect_reads<StoredMessage>({
      {"array of 3", R"([1,"c","e"])", "invalid length 3, expected struct StoredMessage with 4 elements"},
  });
  // Unlike a local message, which skips members it doesn't know, a pending message refuses them.
  expect_reads<PendingMessage>({
      {"extra member", kPending.substr(0, kPending.size() - 1) + R"(,"x":null})",
       "unknown field `x`, expected one of `local_identity_id`, `local_device_id`, `peer_identity_id`, `contact_id`, "
       "`conversation_id`, `message_id`, `created_at_unix`, `content`"},
  });
  // A retention of 3600 reads, though check_privacy_retention refuses the same number.
  expect_reads<Privacy>({
      {"flag as 1", R"({"read_receipts":1,"typing_indicators":false})", "invalid type: integer `1`, expected a boolean"},
      {"missing typing", R"({"read_receipts":true})", "missing field `typing_indicators`"},
      {"retention 3600 reads", R"({"read_receipts":true,"typing_indicators":true,"retention_seconds":3600})", ""},
  });
  expect_reads<FileDraft>({
      {"never sent, both optionals left out", R"({"id":"a","token":"t","name":"n"})", ""},
      {"array of 4", R"(["a","t","n",null])", "invalid length 4, expected struct FileDraft with 5 elements"},
  });
}

TEST(DeliveryRecords, LocalMessageIsLenientButRefusesRepeats) {
  // The unknown members hold nested arrays and objects, and they must be stepped over whole for
  // the fields after them to be found. The direction comes in object form. What is written back is
  // kLocal, without the extras.
  const std::string extra =
      R"({"message_id":"m1","x":{"a":[1,{"b":null}]},"direction":{"outgoing":null},"y":[[]],"created_at_unix":5,"content":"hi"})";
  const std::string stored = R"({"version":1,"conversation_id":"c","event_id":"e","message":)" + extra + "}";
  EXPECT_EQ(rewrite<StoredMessage>(stored),
            R"({"version":1,"conversation_id":"c","event_id":"e","message":)" + kLocal + "}");
  // Leniency ends at known members: a second message_id is refused even with the same value.
  EXPECT_EQ(refusal<LocalMessage>(R"({"message_id":"a","message_id":"a","direction":"system","created_at_unix":1,"content":""})"),
            "duplicate field `message_id`");
  EXPECT_EQ(refusal<LocalMessage>(R"({"message_id":"a","direction":"Outgoing","created_at_unix":1,"content":""})"),
            "unknown variant `Outgoing`, expected one of `incoming`, `outgoing`, `system`");
  // A skipped member must still be well-formed JSON.
  EXPECT_NE(refusal<LocalMessage>(R"({"message_id":"a","x":[1,,],"direction":"system","created_at_unix":1,"content":""})"), "");
}

TEST(DeliveryChecks, PrivacyAndDrafts) {
  EXPECT_EQ(default_privacy(), (Privacy{false, false, std::nullopt}));
  // These are 7, 30 and 90 days at 86400 seconds each. Having no retention at all is accepted too.
  for (std::uint64_t ok : {604800u, 2592000u, 7776000u}) EXPECT_TRUE(check_privacy_retention(ok));
  EXPECT_TRUE(check_privacy_retention(std::nullopt));
  EXPECT_EQ(check_privacy_retention(3600).error(), "The private retention choice is unsupported.");
  // Two layers: the outer result says whether the choice is supported, the inner optional whether
  // there is a limit. 0 days succeeds with no value, 30 gives 30 * 86400 = 2592000, and 14 fails
  // in the outer layer.
  EXPECT_EQ(*retention_from_days(0), std::nullopt);
  EXPECT_EQ(*retention_from_days(30), std::optional<std::uint64_t>(2592000));
  EXPECT_EQ(retention_from_days(14).error(), "Choose a supported retention interval.");
  EXPECT_TRUE(check_file_caption(std::string(4096, 'c')));
  EXPECT_EQ(check_file_caption(std::string(4097, 'c')).error(), "Use a file caption under 4 KB.");
}

TEST(DeliveryChecks, PendingMessageTable) {
  auto base = *decode_record_json<PendingMessage>(kPending);
  struct Case {
    const char* name;
    void (*edit)(PendingMessage&);
    const char* error;
  };
  // Time 0 and 2^63 are refused, while 2^63 - 1, the largest signed 64-bit value, passes; content
  // may have up to 16384 bytes. U+00A0, the bytes c2 a0, counts as blank just as spaces do. An id
  // that doesn't parse has its own text, while one in capitals or the nil UUID falls under the
  // general one. The NUL row gives the length 3 explicitly, since a string built from the bare
  // literal would stop after the a.
  const Case cases[] = {
      {"as read", [](PendingMessage&) {}, ""},
      {"empty conversation passes", [](PendingMessage& m) { m.conversation_id = ""; }, ""},
      {"conversation of 513", [](PendingMessage& m) { m.conversation_id = std::string(513, 'c'); },
       "The conversation identifier is empty or invalid."},
      {"conversation with NUL", [](PendingMessage& m) { m.conversation_id = std::string("a\0b", 3); },
       "The conversation identifier is empty or invalid."},
      {"not a UUID", [](PendingMessage& m) { m.message_id = "nope"; }, "The pending-message ID is invalid."},
      {"upper-case UUID", [](PendingMessage& m) { m.message_id = "0A0B0C0D-0000-4000-8000-000000000001"; },
       "The pending message has invalid content, ID, or timestamp."},
      {"nil UUID", [](PendingMessage& m) { m.message_id = "00000000-0000-0000-0000-000000000000"; },
       "The pending message has invalid content, ID, or timestamp."},
      {"time 0", [](PendingMessage& m) { m.created_at_unix = 0; },
       "The pending message has invalid content, ID, or timestamp."},
      {"time 2^63", [](PendingMessage& m) { m.created_at_unix = std::uint64_t{1} << 63; },
       "The pending message has invalid content, ID, or timestamp."},
      {"time 2^63-1", [](PendingMessage& m) { m.created_at_unix = (std::uint64_t{1} << 63) - 1; }, ""},
      {"three spaces", [](PendingMessage& m) { m.content = "   "; },
       "The pending message has invalid content, ID, or timestamp."},
      {"no-break space only", [](PendingMessage& m) { m.content = "\xc2\xa0"; },
       "The pending message has invalid content, ID, or timestamp."},
      {"16384 bytes", [](PendingMessage& m) { m.content = std::string(16384, 'a'); }, ""},
      {"16385 bytes", [](PendingMessage& m) { m.content = std::string(16385, 'a'); },
       "The pending message has invalid content, ID, or timestamp."},
  };
  for (const auto& c : cases) {
    PendingMessage m = base;
    c.edit(m);
    auto r = check_pending_message(m);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
}

TEST(DeliveryChecks, StoredMessageMlsStateAndOwner) {
  // 1048576 bytes, or 1 MiB, is the largest content accepted by both checks; the character pushed
  // on further down is one too many for each.
  StoredMessage sm{1, "c", "e", LocalMessage{"m", MessageDirection::System, 1, std::string(1048576, 'x')}};
  EXPECT_TRUE(check_stored_message(sm, "c", true));
  EXPECT_TRUE(check_local_message_for_write(sm.message));
  EXPECT_EQ(check_stored_message(sm, "c", false).error(), "A stored message is bound to a different conversation or event.");
  EXPECT_EQ(check_stored_message(sm, "d", true).error(), "A stored message is bound to a different conversation or event.");
  sm.version = 2;
  EXPECT_EQ(check_stored_message(sm, "c", true).error(), "A stored message is bound to a different conversation or event.");
  // The version is put back so that the next refusals come from the size. In the same way the
  // content is cut to one character before the message id is emptied.
  sm.version = 1;
  sm.message.content.push_back('x');
  EXPECT_EQ(check_stored_message(sm, "c", true).error(), "A stored message exceeds the supported size.");
  EXPECT_EQ(check_local_message_for_write(sm.message).error(),
            "The local message timestamp or content exceeds the supported size.");
  sm.message.content = "x";
  sm.message.message_id = "";
  EXPECT_EQ(check_stored_message(sm, "c", true).error(), "The message identifier is empty or invalid.");

  auto empty = read_stored_mls_state(R"({"version":1,"conversation_id":"c","state":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(check_stored_mls_state(*empty, "c").error(),
            "The saved MLS state has an unsupported version, identity, or size.");
  auto one = read_stored_mls_state(R"({"version":1,"conversation_id":"c","state":[7]})");
  ASSERT_TRUE(one);
  EXPECT_TRUE(check_stored_mls_state(*one, "c"));
  EXPECT_FALSE(check_stored_mls_state(*one, "other"));
  // The single state byte is 7, and no other member of this record contains that digit, so a 7 in
  // the debug text could only come from the state.
  EXPECT_EQ(records::debug_record(*one).find("7"), std::string::npos) << "state must be redacted";
  // The write check sees a size, not the bytes: kMaxMlsStateBytes itself passes, one more fails,
  // and so does 0.
  EXPECT_TRUE(check_mls_state_for_write(kMaxMlsStateBytes));
  EXPECT_EQ(check_mls_state_for_write(kMaxMlsStateBytes + 1).error(),
            "The serialized MLS state is empty or exceeds the supported size.");
  EXPECT_FALSE(check_mls_state_for_write(0));

  EXPECT_EQ(check_pending_order(0).error(), "A queued message has an invalid acceptance order.");
  EXPECT_TRUE(check_pending_queue_size(64));
  EXPECT_EQ(check_pending_queue_size(65).error(), "The saved pending-message queue exceeds its supported capacity.");
  EXPECT_EQ(check_stored_pending_version(StoredPendingMessage{2, {}}).error(),
            "The queued message uses an unsupported format.");

  // Identity and device share one key, so each row below spoils a single argument. An empty text,
  // a text that is no key and a key in another spelling are refused with different words.
  const std::string key = "BRS0:" + std::string(43, 'A');
  EXPECT_TRUE(check_messaging_owner({1, key, key}));
  EXPECT_EQ(check_messaging_owner({2, key, key}).error(),
            "The protected messaging owner has an unsupported version; existing state was preserved.");
  EXPECT_EQ(check_messaging_owner({1, "", key}).error(), "The identity identifier is empty or invalid.");
  EXPECT_EQ(check_messaging_owner({1, key, "BRS0:%%"}).error(), "The messaging-owner device is malformed.");
  // A bare key text parses as a BRS0 key but is not its canonical text.
  EXPECT_EQ(check_messaging_owner({1, key, std::string(43, 'A')}).error(),
            "The messaging-owner device uses an unsupported key.");
}

TEST(DeliveryChecks, OutgoingAndIncomingRules) {
  auto out = *decode_record_json<StoredOutgoingDelivery>(kOut);
  // The header repeats the values of kOut, 7, 100 and 200 with both identifiers parsed, so the two
  // match until one side is altered.
  PacketHeaderFields h;
  h.message_id = *parse_uuid(out.message_id);
  h.conversation_id = *parse_uuid(out.conversation_id);
  h.sequence = 7;
  h.created_at_unix = 100;
  h.expires_at_unix = 200;
  EXPECT_TRUE(check_outgoing_matches_packet(out, h));
  // Capitals denote the same UUID, yet the record no longer matches: the stored text has to be in
  // canonical form.
  auto upper = out;
  upper.message_id = "0A0B0C0D-0000-4000-8000-000000000001";
  EXPECT_EQ(check_outgoing_matches_packet(upper, h).error(),
            "A durable outgoing delivery does not match its encrypted packet.");
  h.sequence = 8;
  EXPECT_FALSE(check_outgoing_matches_packet(out, h));
  EXPECT_TRUE(check_outgoing_version(out));
  auto v2 = out;
  v2.version = 2;
  EXPECT_EQ(check_outgoing_version(v2).error(), "A durable outgoing delivery is bound to different queue metadata.");
  // The first column ends at 63 and the second at 2^32 - 1, the largest unsigned 32-bit value; one
  // more in either is refused. The third may be 0 but not negative.
  EXPECT_TRUE(check_outbox_queue_columns({63, (std::int64_t{1} << 32) - 1, 0}));
  EXPECT_FALSE(check_outbox_queue_columns({64, 0, 0}));
  EXPECT_FALSE(check_outbox_queue_columns({0, std::int64_t{1} << 32, 0}));
  EXPECT_EQ(check_outbox_queue_columns({0, 0, -1}).error(), "A durable outgoing delivery has invalid queue metadata.");
  // Inserting the same delivery again is allowed; one extra packet byte or another version turns
  // it into a conflict.
  EXPECT_TRUE(check_outgoing_reinsertion(out, out));
  auto other = out;
  other.packet.push_back(0);
  EXPECT_EQ(check_outgoing_reinsertion(out, other).error(), "A delivery event ID was reused with different packet data.");
  EXPECT_FALSE(check_outgoing_reinsertion(v2, out));

  auto in = *decode_record_json<StoredIncomingDeliveryRecord>(kIn);
  // The digest in kIn has two bytes, enough for the reader but not for a replay match, so a
  // 32-byte one takes its place. Peer and status must agree as well, as the two refusals show.
  Bytes digest(32, 5);
  in.packet_sha256 = digest;
  EXPECT_TRUE(check_incoming_replay(in, "BRS0:PEER", digest, DeliveryStatus::Stored));
  EXPECT_FALSE(check_incoming_replay(in, "BRS0:PEER", digest, DeliveryStatus::Expired));
  EXPECT_FALSE(check_incoming_replay(in, "BRS0:OTHER", digest, DeliveryStatus::Stored));
  in.packet_sha256.pop_back();  // 31 bytes read, but never match
  // Both sides now hold the same 31 bytes, so equality alone would accept them; the refusal comes
  // from the length.
  Bytes short_digest(digest.begin(), digest.end() - 1);
  EXPECT_EQ(check_incoming_replay(in, "BRS0:PEER", short_digest, DeliveryStatus::Stored).error(),
            "An incoming delivery event ID was replayed with conflicting data.");
  // The digest is still 31 bytes long, and the acknowledgement passes all the same. It is refused
  // for another conversation, and again once the status is back to Stored.
  in.status = DeliveryStatus::Expired;
  EXPECT_TRUE(check_expired_incoming_ack(in, "BRS0:PEER", "m", "c"));
  EXPECT_EQ(check_expired_incoming_ack(in, "BRS0:PEER", "m", "x").error(),
            "The incoming message is not an authenticated expired delivery.");
  in.status = DeliveryStatus::Stored;
  EXPECT_FALSE(check_expired_incoming_ack(in, "BRS0:PEER", "m", "c"));
}

// A stored message's content is a decrypted text: the pane's list sorts these, moves their texts
// out into its rows and overwrites them, and no copy may go unwiped, a short text kept inside the
// string itself included.
TEST(LocalMessageRecord, EveryCopyWipesItsTextWhenItGoesOrIsOverwritten) {
  using Scan = brisel::test::FreedMemoryScan;
  const std::string longer = "ZZZ0 a stored text long enough to live in its own buffer";
  const std::string other = "ZZZ0 another stored text that takes the first one's place";
  const std::string shorter = "ZZZ0 short 7";
  // The patterns are made before the scan starts: their own temporaries are freed unwiped. A moved
  // short text keeps all but its first byte.
  std::vector<Scan::Pattern> patterns{Scan::text("longer", longer), Scan::text("other", other),
                                      Scan::text("shorter", std::string_view(shorter).substr(1))};
  std::vector<std::string> taken;
  // Room for the three texts is reserved before the scan starts. These are plain strings, so if
  // this vector grew, it would free storage in which the short text had been lying, unwiped, and
  // the scan would report a leftover that no record had caused.
  taken.reserve(4);
  Scan scan(std::move(patterns));
  {
    // Without a reserve the vector grows as it is filled, moving earlier records to new storage
    // and freeing the old, so the wiping of moved-from records is tried as well.
    std::vector<LocalMessage> messages;
    messages.push_back(LocalMessage{"m3", MessageDirection::Incoming, 3, longer});
    messages.push_back(LocalMessage{"m1", MessageDirection::Outgoing, 1, shorter});
    messages.push_back(LocalMessage{"m2", MessageDirection::Incoming, 2, other});
    // Ordered by time the records are m1, m2, m3, so taken ends up holding shorter, other and
    // longer in that order.
    std::sort(messages.begin(), messages.end(),
              [](const LocalMessage& a, const LocalMessage& b) { return a.created_at_unix < b.created_at_unix; });
    // A long text hands its buffer over to taken. A short one is copied out, and the bytes left
    // inside the record are for the record to wipe.
    for (auto& m : messages) taken.push_back(std::move(m.content));
  }
  {
    // Overwritten by a move and by a copy: the buffer each held goes too.
    LocalMessage held{"m4", MessageDirection::Incoming, 4, longer};
    LocalMessage moved{"m5", MessageDirection::Incoming, 5, other};
    // This assignment puts other in place of longer, and the copy below puts a four-character text
    // in place of other. That last text alone matches no pattern.
    held = std::move(moved);
    LocalMessage copied{"m6", MessageDirection::Incoming, 6, "ZZZ0"};
    held = copied;
    EXPECT_EQ(held.content, "ZZZ0");
  }
  // Collected after both blocks have ended, when their records are gone, and while taken still
  // keeps its texts in live memory.
  const auto found = scan.found();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], shorter);
  EXPECT_EQ(taken[2], longer);
  // The streamed front() is evaluated only when the expectation fails, and then found isn't empty.
  EXPECT_TRUE(found.empty()) << found.front();
  // Plain strings free their memory without clearing it, so these texts are wiped by hand before
  // taken is destroyed.
  for (auto& t : taken) records::wipe_text(t);
}

}  // namespace
}  // namespace zantle
