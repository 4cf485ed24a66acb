// Rich envelopes: the event codec, the value checks, the canonical encoding and its size limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records/record_test_support.hpp"
#include "tests/records/signing_support.hpp"

namespace zantle {
namespace {

using namespace records::testing;

// Builds version 3 rich envelopes and takes them through the JSON reader and writer, the value
// checks, the size-limited canonical encoding and the history batch checks. Fixed byte fills give
// stable ids and keys; `envelope` puts one event into a valid header, and `check` returns the
// refusal message, or an empty string on acceptance. Reader tests use short texts that need only
// the right shape and types, while value tests start from an accepted envelope and change it.
// Canonical decoding joins the two: the bytes must have a permitted size, read, meet the value
// rules and equal the encoder's text.
std::string key_text(std::uint8_t fill) { return "BRS0:" + brisel::encode_base64url(brisel::Bytes(32, fill)); }
std::string key32(std::uint8_t fill) { return brisel::encode_base64url(brisel::Bytes(32, fill)); }
// Four different fills keep the two identities and two devices distinct. Fills 1 and 3 encode to
// texts starting `AQEB` and `AwMD`, so `kId` sorts before `kPeerId`.
const std::string kId = key_text(1), kDev = key_text(2), kPeerId = key_text(3), kPeerDev = key_text(4);
const std::string kMsg = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kTarget = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// Sequence 4 is the first number open to application events; 3 is refused for text as part of the
// control range. The creation time of 1000 is the base from which the typing and group time limits
// are counted in the rows below.
RichEnvelopeV3 envelope(RichEvent::Value event, std::uint64_t sequence = 4, std::uint64_t created = 1000) {
  return RichEnvelopeV3{3, kMsg, kId, kDev, 7, sequence, created, RichEvent{std::move(event)}};
}

const CredentialVerifier kVerify = real_credential_verifier();

std::string check(const RichEnvelopeV3& e) {
  auto r = validate_rich_envelope(e, kVerify);
  return r ? "" : r.error();
}

NegotiationTranscript transcript() {
  NegotiationTranscript t;
  t.profile = "zantle-rich-3";
  t.initiator = {kId, kDev, 1, 1, 1, key32(9), key32(8)};
  t.responder = {kPeerId, kPeerDev, 2, 3, 4, key32(7), key32(6)};
  // The transcript needs the side with the smaller identity text as initiator; NegotiationFrames
  // shows the other order refused. With these ids the order is already right and the swap does
  // nothing, but it keeps the order right if the constants change.
  if (t.responder.identity_id < t.initiator.identity_id) std::swap(t.initiator, t.responder);
  t.conversation_id = derive_conversation_id(kId, kDev, kPeerId, kPeerDev);
  t.selected = {RichCapability::Read, RichCapability::MailboxBudget6k};
  return t;
}

TEST(RichEnvelopeRecords, EventFormsAndEscaping) {
  // The sample has a quote, a backslash, a newline, byte 1, a two-byte letter, a slash and byte
  // 7F. The first four must be escaped; the last three go out unchanged.
  auto e = envelope(RichEvent::Text{"q\"b\\n\n\x01\xc3\xa9/\x7f"});
  const std::string text = compact(e);
  EXPECT_EQ(text, R"({"version":3,"message_id":")" + kMsg + R"(","identity_id":")" + kId + R"(","device_id":")" + kDev +
                      R"(","generation":7,"sequence":4,"created_at_unix":1000,"event":{"kind":"text","text":"q\"b\\n\n\u0001)"
                      "\xc3\xa9/\x7f" R"("}})");
  EXPECT_EQ(rewrite<RichEnvelopeV3>(text), text);
  // `kind` last reads the same and is written first again.
  std::string kind_last = text;
  kind_last.replace(kind_last.find(R"({"kind":"text",)"), 15, "{");
  // Two closing braces end the text, so the insertion two places from the end lands inside the
  // event and not in the envelope.
  kind_last.insert(kind_last.size() - 2, R"(,"kind":"text")");
  EXPECT_EQ(rewrite<RichEnvelopeV3>(kind_last), text);
  // A group text without a quote is written with "reply_to":null.
  auto g = envelope(RichEvent::GroupText{kTarget, 5, kTarget, 1, key32(1), "hi", std::nullopt});
  EXPECT_NE(compact(g).find(R"("reply_to":null})"), std::string::npos);
}

TEST(RichEnvelopeRecords, EventReaderRefusals) {
  // The header values are too short to pass `check`, but the reader looks at types and member
  // names and leaves values to the validation.
  auto with_event = [](const std::string& event) {
    return R"({"version":3,"message_id":"m","identity_id":"i","device_id":"d","generation":1,"sequence":4,)"
           R"("created_at_unix":1,"event":)" + event + "}";
  };
  // In an event array the first element names the kind and is not counted: `["typing",true]` has
  // length 1 of 2. `reply_to` may be missing from an object but not from an array. Faults are
  // reported in text order, so a second `text` is a duplicate before its number is looked at, and
  // a wrong type comes before a later unknown key. In the nested envelope, `[0,"t"]` reads as a
  // text event, 0 being the place of `text` in the list of kinds. The u16 and u32 fields are tried
  // one past their largest value.
  std::vector<ReadCase> cases = {
      {"typing array", R"(["typing",true,17])", ""},
      {"typing array short", R"(["typing",true])", "invalid length 1, expected struct variant RichEvent::Typing with 2 elements"},
      {"typing array long", R"(["typing",true,17,0])", "invalid length 3, expected 2 elements in sequence"},
      {"typing array wrong type", R"(["typing","x"])", "invalid type: string (1 bytes), expected a boolean"},
      {"read with only kind", R"({"kind":"read"})", "missing field `target_message_id`"},
      {"read array with only kind", R"(["read"])", "invalid length 0, expected struct variant RichEvent::Read with 1 element"},
      {"two kinds", R"({"kind":"text","text":"a","kind":"text"})", "duplicate field `kind`"},
      {"no kind", R"({"text":"a"})", "missing field `kind`"},
      {"capital kind", R"({"kind":"Text","text":"a"})",
       "unknown variant `Text`, expected one of `text`, `attachment`, `read`, `typing`, `reaction`, `reply`, `edit`, "
       "`delete`, `negotiate`, `group_membership`, `group_text`, `history_request`, `history_relay`"},
      {"text with extra key", R"({"kind":"text","text":"a","x":1})", "unknown field `x`, expected `text`"},
      {"Text key", R"({"kind":"text","Text":"a"})", "unknown field `Text`, expected `text`"},
      {"group text missing two", R"({"kind":"group_text","logical_message_id":"l","group_id":"g","membership_hash":"h","text":"t"})",
       "missing field `sent_at_unix`"},
      {"group text without reply_to", R"({"kind":"group_text","logical_message_id":"l","sent_at_unix":1,"group_id":"g","epoch":1,"membership_hash":"h","text":"t"})", ""},
      {"group text array of six", R"(["group_text","l",1,"g",1,"h","t"])",
       "invalid length 6, expected struct variant RichEvent::GroupText with 7 elements"},
      {"reply_to a number", R"({"kind":"group_text","logical_message_id":"l","sent_at_unix":1,"group_id":"g","epoch":1,"membership_hash":"h","text":"t","reply_to":5})",
       "invalid type: integer `5`, expected a string"},
      {"attachment without caption", R"({"kind":"attachment","attachment":["a","n","m",1,1,6144,"s","k"]})", "missing field `caption`"},
      {"limit 65535", R"({"kind":"history_request","after_sequence":0,"limit":65535})", ""},
      {"limit 65536", R"({"kind":"history_request","after_sequence":0,"limit":65536})", "invalid value: integer `65536`, expected u16"},
      {"limit -1", R"({"kind":"history_request","after_sequence":0,"limit":-1})", "invalid value: integer `-1`, expected u16"},
      {"expiry u64 max", R"({"kind":"typing","active":true,"expires_at_unix":18446744073709551615})", ""},
      {"expiry 1e3", R"({"kind":"typing","active":true,"expires_at_unix":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"expiry -5", R"({"kind":"typing","active":true,"expires_at_unix":-5})", "invalid value: integer `-5`, expected u64"},
      {"remove as 1", R"({"kind":"reaction","target_message_id":"t","reaction":"r","remove":1})", "invalid type: integer `1`, expected a boolean"},
      {"repeat before its type", R"({"kind":"reply","target_message_id":"t","text":"a","text":5})", "duplicate field `text`"},
      {"type error before unknown key", R"({"kind":"reply","text":5,"zz":1})", "invalid type: integer `5`, expected a string"},
      {"event a string", R"("text")", "invalid type: string (4 bytes), expected internally tagged enum RichEvent"},
      {"direction system", R"({"kind":"history_relay","batch":{"version":1,"identity_id":"i","source_device_id":"d","available_from":1,"start_sequence":1,"entries":[{"peer_identity_id":"p","peer_device_id":"q","direction":"system","observed_at_unix":1,"envelope":{}}]}})",
       "unknown variant `system`, expected `incoming` or `outgoing`"},
      {"direction as object with {}", R"({"kind":"history_relay","batch":{"version":1,"identity_id":"i","source_device_id":"d","available_from":1,"start_sequence":1,"entries":[{"peer_identity_id":"p","peer_device_id":"q","direction":{"outgoing":{}},"observed_at_unix":1,"envelope":[3,"m","i","d",1,4,1,[0,"t"]]}]}})",
       ""},
      {"envelope as a string", R"({"kind":"history_relay","batch":{"version":1,"identity_id":"i","source_device_id":"d","available_from":1,"start_sequence":1,"entries":[{"peer_identity_id":"p","peer_device_id":"q","direction":"incoming","observed_at_unix":1,"envelope":"{}"}]}})",
       "invalid type: string (2 bytes), expected struct RichEnvelopeV3"},
      {"batch with note", R"({"kind":"history_relay","batch":{"version":1,"note":1}})",
       "unknown field `note`, expected one of `version`, `identity_id`, `source_device_id`, `available_from`, "
       "`start_sequence`, `entries`"},
      {"frame phase as object", R"({"kind":"negotiate","frame":{"phase":{"select":null},"transcript":["p","c",["i","d",1,1,1,"o","r"],["i","d",1,1,1,"o","r"],[]],"transcript_hash":"h"}})", ""},
      {"peer generation 1.0", R"({"kind":"negotiate","frame":{"phase":"select","transcript":["p","c",["i","d",1,1,1.0,"o","r"],["i","d",1,1,1,"o","r"],[]],"transcript_hash":"h"}})",
       "invalid type: floating point `1.0`, expected u64"},
      {"frame extra key", R"({"kind":"negotiate","frame":{"x":1}})",
       "unknown field `x`, expected one of `phase`, `transcript`, `transcript_hash`"},
      {"attachment chunk count past u32", R"({"kind":"attachment","caption":"","attachment":{"chunk_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  // Every kind's array form with no field names the kind and its field count, one element singular.
  const std::pair<const char*, const char*> bare_kinds[] = {
      {"text", "Text with 1 element"},
      {"attachment", "Attachment with 2 elements"},
      {"read", "Read with 1 element"},
      {"typing", "Typing with 2 elements"},
      {"reaction", "Reaction with 3 elements"},
      {"reply", "Reply with 2 elements"},
      {"edit", "Edit with 2 elements"},
      {"delete", "Delete with 1 element"},
      {"negotiate", "Negotiate with 1 element"},
      {"group_membership", "GroupMembership with 1 element"},
      {"group_text", "GroupText with 7 elements"},
      {"history_request", "HistoryRequest with 2 elements"},
      {"history_relay", "HistoryRelay with 1 element"},
  };
  for (const auto& [kind, expected] : bare_kinds) {
    cases.push_back({kind, "[\"" + std::string(kind) + "\"]",
                     "invalid length 0, expected struct variant RichEvent::" + std::string(expected)});
  }
  // Wrapping comes after the last row is added, so the rows from the loop get the envelope too;
  // doing it twice would nest one envelope inside another.
  for (auto& c : cases) c.text = with_event(c.text);
  expect_reads<RichEnvelopeV3>(cases);
  // A short envelope array is refused by its length, but a ninth element is reported as trailing
  // characters. The extra member is inserted at index 1, right after the opening brace.
  expect_reads<RichEnvelopeV3>({
      {"ninth key", with_event(R"({"kind":"text","text":"a"})").insert(1, R"("extra":1,)"),
       "unknown field `extra`, expected one of `version`, `message_id`, `identity_id`, `device_id`, `generation`, "
       "`sequence`, `created_at_unix`, `event`"},
      {"eight-element array", R"([3,"m","i","d",1,4,1,{"kind":"text","text":"a"}])", ""},
      {"seven-element array", R"([3,"m","i","d",1,4,1])", "invalid length 7, expected struct RichEnvelopeV3 with 8 elements"},
      {"nine-element array", R"([3,"m","i","d",1,4,1,{"kind":"text","text":"a"},0])", "trailing characters"},
  });
  // A descriptor without chunk_bytes reads as 30720 and is written with it.
  auto att = records::decode_record_json<RichAttachment>(R"({"attachment_id":"a","name":"n","mime":"m","size":1,"chunk_count":1,"sha256":"s","file_key":"k"})");
  ASSERT_TRUE(att);
  EXPECT_EQ(att->chunk_bytes, 30720u);
  EXPECT_NE(compact(*att).find(R"("chunk_bytes":30720)"), std::string::npos);
  // The array form needs all eight values: the default of "chunk_bytes" cannot stand in for a
  // missing digest.
  expect_reads<RichAttachment>({
      {"eight-element array", R"(["a","n","m",1,1,6144,"s","k"])", ""},
      {"seven-element array", R"(["a","n","m",1,1,6144,"s"])",
       "invalid length 7, expected struct RichAttachment with 8 elements"},
      {"ninth key", R"({"attachment_id":"a","name":"n","mime":"m","size":1,"chunk_count":1,"sha256":"s","file_key":"k","x":0})",
       "unknown field `x`, expected one of `attachment_id`, `name`, `mime`, `size`, `chunk_count`, `chunk_bytes`, "
       "`sha256`, `file_key`"},
  });
}

// `check` validates records built directly, so these rows do not depend on the JSON reader. The
// row with generation 0 has an empty text as well and still reports the generation, which shows
// that the header is checked before the event.
TEST(RichEnvelopeRecords, ValueChecks) {
  const std::string text_fault = "The rich text is empty, invalid or too large.";
  // A size of 30721 is one byte over a full chunk of 30720, so it needs two chunks: one full and
  // one of a single byte. The row with a count of 3 breaks that relation.
  RichAttachment att{kTarget, "report.pdf", "application/pdf", 30721, 2, 30720, key32(1), key32(2)};
  struct Case {
    const char* name;
    RichEnvelopeV3 env;
    std::string message;
  };
  auto with = [](RichEvent::Value v, auto change) {
    auto e = envelope(std::move(v));
    change(e);
    return e;
  };
  auto same = [](auto&) {};
  // Several limits are tried on both sides. With creation at 1000, a typing expiry of 1030 passes,
  // while 1031 and 1000 itself fail; 0 has its own message. A group time may run 300 seconds
  // ahead, so 1300 passes and 1301 fails. The row for the year 10000 moves the creation time along
  // with it, so that this 300-second rule is not what refuses it. `substr(5)` cuts off `BRS0:`,
  // and the explicit length 3 keeps the NUL inside the string. U+3000 counts as a blank.
  const std::vector<Case> cases = {
      {"text", envelope(RichEvent::Text{"  hi"}), ""},
      {"version 2", with(RichEvent::Text{"hi"}, [](auto& e) { e.version = 2; }), "The rich application profile or generation is unsupported."},
      {"generation 0", with(RichEvent::Text{""}, [](auto& e) { e.generation = 0; }), "The rich application profile or generation is unsupported."},
      {"upper-case id", with(RichEvent::Text{"hi"}, [](auto& e) { e.message_id = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"; }), "A canonical rich-event UUID is required."},
      {"braced id", with(RichEvent::Text{"hi"}, [](auto& e) { e.message_id = "{" + kMsg + "}"; }), "A canonical rich-event UUID is required."},
      {"nil id", with(RichEvent::Text{"hi"}, [](auto& e) { e.message_id = "00000000-0000-0000-0000-000000000000"; }), "A canonical rich-event UUID is required."},
      {"device without kind", with(RichEvent::Text{"hi"}, [](auto& e) { e.device_id = e.device_id.substr(5); }), "A canonical rich-event public identity is required."},
      {"text 16384", envelope(RichEvent::Text{std::string(16384, 'a')}), ""},
      {"text 16385", envelope(RichEvent::Text{std::string(16385, 'a')}), text_fault},
      {"text of blanks", envelope(RichEvent::Text{" \n\t\u3000"}), text_fault},
      {"text with NUL", envelope(RichEvent::Text{std::string("a\0b", 3)}), text_fault},
      {"attachment", envelope(RichEvent::Attachment{att, ""}), ""},
      {"caption 4097", envelope(RichEvent::Attachment{att, std::string(4097, 'c')}), text_fault},
      {"chunk count 3", with(RichEvent::Attachment{att, ""}, [](auto& e) { std::get<RichEvent::Attachment>(e.event.value).attachment.chunk_count = 3; }),
       "The attachment size or chunk layout is unsupported."},
      {"name with a slash", with(RichEvent::Attachment{att, ""}, [](auto& e) { std::get<RichEvent::Attachment>(e.event.value).attachment.name = "a/b"; }),
       "The attachment display name is unsafe or too long."},
      {"mime with capital", with(RichEvent::Attachment{att, ""}, [](auto& e) { std::get<RichEvent::Attachment>(e.event.value).attachment.mime = "Image/png"; }),
       "The attachment MIME type is invalid."},
      {"padded hash", with(RichEvent::Attachment{att, ""}, [](auto& e) { std::get<RichEvent::Attachment>(e.event.value).attachment.sha256 += "="; }),
       "A rich-protocol value has invalid base64 encoding."},
      {"31-byte key", with(RichEvent::Attachment{att, ""}, [](auto& e) { std::get<RichEvent::Attachment>(e.event.value).attachment.file_key = brisel::encode_base64url(brisel::Bytes(31, 1)); }),
       "A rich-protocol value has an invalid length."},
      {"reaction emoji", envelope(RichEvent::Reaction{kTarget, "\xF0\x9F\x91\x8D", false}), ""},
      {"reaction of 17 characters", envelope(RichEvent::Reaction{kTarget, std::string(17, 'x'), false}), "The reaction is empty or unsupported."},
      {"reaction with a tab", envelope(RichEvent::Reaction{kTarget, "a\tb", false}), "The reaction is empty or unsupported."},
      {"reaction leading space", envelope(RichEvent::Reaction{kTarget, " a", false}), "The reaction is empty or unsupported."},
      {"typing +30", envelope(RichEvent::Typing{true, 1030}), ""},
      {"typing +31", envelope(RichEvent::Typing{true, 1031}), "The typing indicator exceeds its privacy lifetime."},
      {"typing at creation", envelope(RichEvent::Typing{true, 1000}), "The typing indicator exceeds its privacy lifetime."},
      {"typing 0", envelope(RichEvent::Typing{true, 0}), "A typing expiry is required."},
      {"text sequence 3", envelope(RichEvent::Text{"hi"}, 3), "The rich application sequence uses the reserved control namespace."},
      {"group text +300", envelope(RichEvent::GroupText{kTarget, 1300, kTarget, 1, key32(1), "hi", kMsg}), ""},
      {"group text +301", envelope(RichEvent::GroupText{kTarget, 1301, kTarget, 1, key32(1), "hi", std::nullopt}),
       "The group display timestamp is later than its authenticated send context."},
      {"group text year 10000", with(RichEvent::GroupText{kTarget, 253402300800, kTarget, 1, key32(1), "hi", std::nullopt}, [](auto& e) { e.created_at_unix = 253402300800; }),
       "The group epoch or display timestamp is invalid."},
      {"group epoch 0", envelope(RichEvent::GroupText{kTarget, 5, kTarget, 0, key32(1), "hi", std::nullopt}), "The group epoch or display timestamp is invalid."},
      {"history limit 32", envelope(RichEvent::HistoryRequest{0, 32}), ""},
      {"history limit 33", envelope(RichEvent::HistoryRequest{0, 33}), "The own-device history request is outside its bounded range."},
      {"history limit 0", envelope(RichEvent::HistoryRequest{0, 0}), "The own-device history request is outside its bounded range."},
  };
  (void)same;
  for (const auto& c : cases) EXPECT_EQ(check(c.env), c.message) << c.name;
}

TEST(RichEnvelopeRecords, RichKeyTexts) {
  // 32 bytes are 256 bits, and 43 characters carry 258, so the last character has two unused bits.
  // Those bits must be zero here, which leaves one accepted text per key.
  const std::string canonical = brisel::encode_base64url(brisel::Bytes(32, 0));
  std::string spare_bits = canonical;
  spare_bits.back() = 'B';  // decodes to the same 32 bytes, which encode back to "...A"
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // 41 characters leave one over after ten groups of four, and its 6 bits cannot make a byte, so
  // that row is an encoding fault. The empty text is valid base64url for zero bytes and therefore
  // fails on length.
  const Case cases[] = {
      {"canonical", canonical, ""},
      {"unused bits set", spare_bits, "A rich-protocol value has invalid base64 encoding."},
      {"padded", canonical + "=", "A rich-protocol value has invalid base64 encoding."},
      {"standard alphabet", "+" + canonical.substr(1), "A rich-protocol value has invalid base64 encoding."},
      {"impossible length", canonical.substr(0, 41), "A rich-protocol value has invalid base64 encoding."},
      {"empty", "", "A rich-protocol value has an invalid length."},
      {"31 bytes", brisel::encode_base64url(brisel::Bytes(31, 7)), "A rich-protocol value has an invalid length."},
      {"33 bytes", brisel::encode_base64url(brisel::Bytes(33, 7)), "A rich-protocol value has an invalid length."},
  };
  for (const auto& c : cases) {
    auto key = decode_rich_key32(c.text);
    EXPECT_EQ(key ? std::string() : key.error(), c.message) << c.name;
  }
}

TEST(RichEnvelopeRecords, NegotiationFrames) {
  const auto t = transcript();
  auto hash = rich_transcript_hash(t);
  ASSERT_TRUE(hash) << hash.error();
  // A 32-byte value takes 43 characters in base64url without padding.
  EXPECT_EQ(hash->size(), 43u);
  auto frame = [&](NegotiationPhase phase, std::string h) { return RichEvent::Negotiate{NegotiationFrame{phase, t, std::move(h)}}; };
  EXPECT_EQ(check(envelope(frame(NegotiationPhase::Confirm, *hash), 2)), "");
  // The event and the hash are the same as in the accepted line above, so the sequence alone is at
  // fault: a confirm frame passes with 2 and fails with 1 and with 4.
  EXPECT_EQ(check(envelope(frame(NegotiationPhase::Confirm, *hash), 1)), "The rich handshake control sequence is invalid.");
  EXPECT_EQ(check(envelope(frame(NegotiationPhase::Confirm, *hash), 4)), "The rich handshake control sequence is invalid.");
  EXPECT_EQ(check(envelope(frame(NegotiationPhase::Select, *hash + "="), 1)), "The rich negotiation transcript hash does not match.");
  auto swapped = t;
  std::swap(swapped.initiator, swapped.responder);
  EXPECT_EQ(rich_transcript_hash(swapped).error(), "The rich transcript belongs to another profile or conversation.");
  auto zero = t;
  // The largest 64-bit generation is refused here; ValueChecks does the same for generation 0 in
  // the envelope header.
  zero.initiator.generation = UINT64_MAX;
  EXPECT_EQ(rich_transcript_hash(zero).error(), "The negotiated device context is unsupported.");
}

TEST(RichEnvelopeRecords, EncodingLimitsAndCanonicalDecoding) {
  // Fill a text envelope to exactly the limit, then one byte more.
  auto sized = [](std::size_t total) {
    // `base` already counts one x, hence the +1 below. If the base were 400, a total of 5120 would
    // ask for 4721 characters, and 399 + 4721 is 5120. The sum works because x is written as one
    // byte without escaping.
    auto e = envelope(RichEvent::Text{"x"});
    const std::size_t base = compact(e).size();
    std::get<RichEvent::Text>(e.event.value).text = std::string(total - base + 1, 'x');
    return e;
  };
  auto at_limit = encode_rich_envelope(sized(5120), kVerify);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 5120u);
  // ValueChecks accepts a text of 16384 bytes, so this lower limit belongs to the encoded envelope
  // and not to the text itself.
  EXPECT_EQ(encode_rich_envelope(sized(5121), kVerify).error(), "Message is too long. Shorten it or attach a document.");
  // Decoding: the canonical bytes only.
  const std::string canonical = at_limit->str();
  EXPECT_TRUE(decode_rich_envelope(canonical, kVerify));
  EXPECT_EQ(decode_rich_envelope("", kVerify).error(), "The rich event size is unsupported.");
  // Blanks are not a JSON value either, so the message shows that the size is tested before the
  // text is parsed.
  EXPECT_EQ(decode_rich_envelope(std::string(7169, ' '), kVerify).error(), "The rich event size is unsupported.");
  EXPECT_EQ(decode_rich_envelope("{", kVerify).error(), "The rich event shape is unsupported.");
  // 6000 bytes pass the general size test but exceed the 5120 allowed to a text envelope, so the
  // decoder applies the encoder's limit too.
  EXPECT_EQ(decode_rich_envelope(compact(sized(6000)), kVerify).error(), "Message is too long. Shorten it or attach a document.");
  const std::string small = compact(envelope(RichEvent::Text{"a/b"}));
  const std::string not_canonical = "The rich event is not in its canonical profile encoding.";
  std::string spaced = small;
  spaced.insert(spaced.find(':') + 1, " ");
  std::string escaped = small;
  // `\/` is a legal JSON escape for a slash, so the decoded text is the same `a/b`.
  escaped.replace(escaped.find("a/b"), 3, "a\\/b");
  std::string reordered = small;
  // These 12 characters are `"version":3,`, the first member; it goes back in before the last
  // brace.
  reordered.replace(1, 12, "");
  reordered.insert(reordered.size() - 1, R"(,"version":3)");
  std::string kind_second = small;
  const std::string kind_first_event = R"({"kind":"text","text":"a/b"})";
  kind_second.replace(kind_second.find(kind_first_event), kind_first_event.size(), R"({"text":"a/b","kind":"text"})");
  // The array form is accepted by the plain reader, as EventReaderRefusals shows, but it is not
  // what the encoder writes.
  const std::string array_form = R"([3,")" + kMsg + R"(",")" + kId + R"(",")" + kDev + R"(",7,4,1000,{"kind":"text","text":"a/b"}])";
  // The five texts read as the same envelope as `small`, so a refusal has to come from comparing
  // the input with its re-encoding. Without that rule one event could have several byte forms.
  for (const auto& bytes : {spaced, escaped, reordered, kind_second, array_form}) {
    auto r = decode_rich_envelope(bytes, kVerify);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error(), not_canonical) << bytes;
  }
  EXPECT_TRUE(decode_rich_envelope(small, kVerify));
}

TEST(RichEnvelopeRecords, HistoryBatchChecks) {
  // Creation defaults to 1000 and the observation time is fixed at 700, so a plain entry already
  // sits at the largest allowed lead of 300 seconds.
  auto entry = [](HistoryDirection dir, RichEvent::Value ev, std::uint64_t created = 1000) {
    auto env = envelope(std::move(ev), 4, created);
    // An incoming message was written by the peer, so the envelope has to carry the peer's ids.
    // The peer fields of the entry name the other side in both directions.
    if (dir == HistoryDirection::Incoming) {
      env.identity_id = kPeerId;
      env.device_id = kPeerDev;
    }
    return HistoryEntry{kPeerId, kPeerDev, dir, 700, env};
  };
  DeviceHistoryBatch batch{1, kId, kDev, 1, 1, {entry(HistoryDirection::Outgoing, RichEvent::Text{"hi"})}};
  EXPECT_TRUE(validate_device_history_batch(batch, kVerify));
  auto relay = envelope(RichEvent::HistoryRelay{batch});
  EXPECT_EQ(rewrite<RichEnvelopeV3>(compact(relay)), compact(relay));
  struct Case {
    const char* name;
    std::function<void(DeviceHistoryBatch&)> change;
    std::string message;
  };
  const std::string unbounded = "The own-device history batch is invalid or unbounded.";
  const std::string scope = "The history entry is outside the selected private pairwise-message scope.";
  const std::string author = "The history author differs from its attested direction or original device.";
  // Start numbers are tried at the top of the 64-bit range: 2^64-2 with one entry passes, while
  // 2^64-1 is refused, where adding the count would wrap to 0. Turning the direction to incoming
  // leaves the own ids in the envelope, hence the author fault. Created at 1001 and observed at
  // 700 gives 301 seconds, one too many. The text of 6000 bytes is within the text limit, so the
  // last row fails on the size of the encoded batch.
  const std::vector<Case> cases = {
      {"version 2", [](auto& b) { b.version = 2; }, unbounded},
      {"available from 0", [](auto& b) { b.available_from = 0; b.start_sequence = 0; }, unbounded},
      {"start below available", [](auto& b) { b.available_from = 5; b.start_sequence = 4; }, unbounded},
      {"33 entries", [](auto& b) { b.entries.resize(33, b.entries[0]); }, unbounded},
      {"no entries", [](auto& b) { b.entries.clear(); }, unbounded},
      {"start max-1 with one", [](auto& b) { b.start_sequence = UINT64_MAX - 1; }, ""},
      {"start max with one", [](auto& b) { b.start_sequence = UINT64_MAX; }, unbounded},
      {"typing in history", [&](auto& b) { b.entries[0] = entry(HistoryDirection::Outgoing, RichEvent::Typing{true, 1010}); }, scope},
      {"own identity as peer", [](auto& b) { b.entries[0].peer_identity_id = kId; }, scope},
      {"incoming by own device", [](auto& b) { b.entries[0].direction = HistoryDirection::Incoming; }, author},
      {"created 301 s after", [&](auto& b) { b.entries[0] = entry(HistoryDirection::Outgoing, RichEvent::Text{"a"}, 1001); }, author},
      {"created exactly 300 s after", [&](auto& b) { b.entries[0] = entry(HistoryDirection::Outgoing, RichEvent::Text{"a"}, 1000); b.entries[0].observed_at_unix = 700; b.entries[0].envelope.created_at_unix = 1000; }, ""},
      {"over the transport limit", [&](auto& b) { b.entries.resize(2, b.entries[0]); std::get<RichEvent::Text>(b.entries[0].envelope.event.value).text = std::string(6000, 'x'); },
       "The own-device history batch exceeds its transport limit."},
  };
  for (const auto& c : cases) {
    auto b = batch;
    c.change(b);
    auto r = validate_device_history_batch(b, kVerify);
    EXPECT_EQ(r ? "" : r.error(), c.message) << c.name;
  }
}

TEST(RichEnvelopeRecords, PlainMlsEnvelope) {
  const std::string text = R"({"version":2,"message_id":"m","identity_id":"i","device_id":"d","text":"hi"})";
  EXPECT_EQ(rewrite<MlsApplicationEnvelope>(text), text);
  // The number 2.0 is refused although it equals 2, because a version must be written as an
  // integer, and 256 is one above the largest u8. An unknown member is reported when it is met,
  // before the missing ones are looked for. Blanks after the value are accepted; a comma before
  // the closing brace is not.
  expect_reads<MlsApplicationEnvelope>({
      {"extra key", R"({"version":2,"event":1})",
       "unknown field `event`, expected one of `version`, `message_id`, `identity_id`, `device_id`, `text`"},
      {"version 256", R"({"version":256})", "invalid value: integer `256`, expected u8"},
      {"version 2.0", R"({"version":2.0})", "invalid type: floating point `2.0`, expected u8"},
      {"trailing blank", text + " \n", ""},
      {"trailing comma", text.substr(0, text.size() - 1) + ",}", "trailing comma"},
      {"short array", R"([2,"m","i","d"])", "invalid length 4, expected struct MlsApplicationEnvelope with 5 elements"},
  });
}

// The function answers whether the first item comes before the second: by creation time, then by
// id.
TEST(RichEnvelopeRecords, HistoryViewOrder) {
  using J = nlohmann::ordered_json;
  auto t = [](const char* text) { return J::parse(text); };
  // A missing time sorts before a present one, whatever the ids are.
  EXPECT_TRUE(history_view_order(t(R"({"id":"z"})"), t(R"({"created_at_unix":5})")));
  EXPECT_TRUE(history_view_order(t(R"({"created_at_unix":5})"), t(R"({"created_at_unix":6})")));
  EXPECT_FALSE(history_view_order(t(R"({"created_at_unix":5})"), t(R"({"id":"a"})")));
  EXPECT_TRUE(history_view_order(t(R"({"created_at_unix":-1,"id":"a"})"), t(R"({"created_at_unix":0})")));
  // 1.5 is not a whole number, so it counts as no time at all and sorts before 0, where a numeric
  // comparison would put it after. The -1 above gives the same answer.
  EXPECT_TRUE(history_view_order(t(R"({"created_at_unix":1.5,"id":"b"})"), t(R"({"created_at_unix":0})")));
  // Equal times fall back to the id, compared as text: `a` before `ab`, and `ab` before `b`.
  EXPECT_TRUE(history_view_order(t(R"({"created_at_unix":5,"id":"a"})"), t(R"({"created_at_unix":5,"id":"ab"})")));
  EXPECT_TRUE(history_view_order(t(R"({"created_at_unix":5,"id":"ab"})"), t(R"({"created_at_unix":5,"id":"b"})")));
  // An id that is not a string counts as missing, and a missing id sorts first.
  EXPECT_TRUE(history_view_order(t(R"({"created_at_unix":5,"id":3})"), t(R"({"created_at_unix":5,"id":"a"})")));
  EXPECT_FALSE(history_view_order(t(R"({"created_at_unix":5,"id":"a"})"), t(R"({"created_at_unix":5})")));
}

}  // namespace
}  // namespace zantle
