// Rich offers and replay floors, the saved negotiation and its event check, sessions, intents,
// packet records, the queue index, and projections with event acceptance.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records/signing_support.hpp"
#include "tests/records_ii/support.hpp"

namespace zantle::rich {
namespace {

using namespace records::testing;
using records::decode_record_json;

// The fill byte alone tells one fixture key from another, so equal fills give equal texts. This
// form puts BRS0: before the encoded 32 bytes, as identities and devices carry it; key32 gives the
// bare encoding that the transcript and offer fields take.
std::string key_text(std::uint8_t fill) { return "BRS0:" + brisel::encode_base64url(brisel::Bytes(32, fill)); }
std::string key32(std::uint8_t fill) { return brisel::encode_base64url(brisel::Bytes(32, fill)); }
// Fills 1 to 4 belong to the two parties and their devices, so a test that needs an outsider must
// take another fill, as AcceptanceTable does with 40.
const std::string kA = key_text(1), kADev = key_text(2), kB = key_text(3), kBDev = key_text(4);
const CredentialVerifier kVerify = real_credential_verifier();

// Writes n big-endian into the last four bytes, so the order of the texts follows the order of n,
// which the eviction tests rely on. Bytes 6 and 8 carry the version 4 and variant bits that a
// canonical UUID needs: n = 1 gives 11000000-0000-4000-8000-000000000001.
std::string uuid_n(std::uint32_t n) {
  Uuid u{};
  u[0] = 0x11;
  u[6] = 0x40;
  u[8] = 0x80;
  u[12] = static_cast<std::uint8_t>(n >> 24);
  u[13] = static_cast<std::uint8_t>(n >> 16);
  u[14] = static_cast<std::uint8_t>(n >> 8);
  u[15] = static_cast<std::uint8_t>(n);
  return uuid_text(u);
}

// The default selection leaves out Typing, which AcceptanceTable needs for its refusal of a typing
// event. Tests that send typing events, or want a narrower context, pass their own list.
NegotiationTranscript transcript(std::vector<RichCapability> selected = {RichCapability::Read, RichCapability::Reaction,
                                                                          RichCapability::Edit, RichCapability::Delete,
                                                                          RichCapability::Reply,
                                                                          RichCapability::MailboxBudget6k}) {
  NegotiationTranscript t;
  t.profile = "zantle-rich-3";
  t.initiator = {kA, kADev, 1, 1, 5, key32(9), key32(8)};
  t.responder = {kB, kBDev, 2, 3, 7, key32(7), key32(6)};
  // The initiator is the side with the smaller identity text. Fills 1 and 3 encode as AQ... and
  // Aw..., so A stays the initiator with these keys; the swap keeps the rule if the fills are
  // changed. StateShapesAndSavedCheck shows a transcript with swapped sides being refused.
  if (t.responder.identity_id < t.initiator.identity_id) std::swap(t.initiator, t.responder);
  // Derived from both identities and both devices, because the saved-negotiation check compares
  // the transcript's conversation with the one it is asked about.
  t.conversation_id = derive_conversation_id(kA, kADev, kB, kBDev);
  t.selected = std::move(selected);
  return t;
}

// ---- offers ----

RichOfferCard offer(std::uint64_t generation) {
  // The generation is the one thing callers vary, which puts an offer below, at or above a replay
  // floor. The capabilities are given as read, attachments, yet the set writes them as
  // attachments, read; the contact code test searches for that written order.
  RichOfferCard c;
  c.body = RichOfferBody{1, "zantle-rich-3", "ZANTLE-CONTACT-2:ZZZ0", kA, kADev, 2, 3, generation, key32(5), 100, 2800,
                         CapabilitySet{RichCapability::Read, RichCapability::Attachments}};
  c.device_signature = "BRS0:SIG0";
  return c;
}

// Produces the expected text with Python, so a mistake in the C++ encoder can't hide on both sides
// of a comparison. The padding is stripped because the contact code form refuses a trailing "=".
std::string python_b64url(std::string_view bytes) {
  return run_python("import base64,sys; sys.stdout.write(base64.urlsafe_b64encode(sys.stdin.buffer.read()).decode().rstrip(\"=\"))",
                    bytes);
}

TEST(RichOffers, CapabilitySetsAndShapes) {
  // The head stops right after the capabilities key, so each case appends one value and the
  // closing brace and everything else stays equal.
  const std::string body_head = R"({"version":1,"profile":"p","contact_card":"c","identity_id":"i","device_id":"d",)"
                                R"("roster_revision":1,"sync_epoch":1,"generation":0,"offer_nonce":"n","issued_at_unix":1,)"
                                R"("expires_at_unix":2,"capabilities":)";
  // The set is written in the order of the capability names in the refusal below, not in input or
  // alphabetical order, and the repeated "read" collapses.
  EXPECT_EQ(rewrite<RichOfferBody>(body_head + R"(["read","attachments","read"]})"),
            body_head + R"(["attachments","read"]})");
  // A capability may also be read as an object with its name as the key and null as the value, but
  // it is written back as plain text. The list itself has no such second form: an object in its
  // place fails.
  EXPECT_EQ(rewrite<RichOfferBody>(body_head + R"([{"read":null}]})"), body_head + R"(["read"]})");
  EXPECT_EQ(rewrite<RichOfferBody>(body_head + "[]}"), body_head + "[]}");
  EXPECT_EQ(refusal<RichOfferBody>(body_head + R"(["video"]})"),
            "unknown variant `video`, expected one of `attachments`, `read`, `typing`, `reaction`, `reply`, `edit`, "
            "`delete`, `groups`, `device_history`, `mailbox_budget_6k`");
  EXPECT_EQ(refusal<RichOfferBody>(body_head + R"({"read":null}})"), "invalid type: map, expected a sequence");
  // Neither the card nor its body has defaulted fields, so the array forms must hold all 2 and all
  // 12 elements. The last row shows that a generation of 2^64-1 is still in range.
  expect_reads<RichOfferCard>({
      {"third key", R"({"body":)" + body_head + R"([]},"device_signature":"s","x":1})",
       "unknown field `x`, expected `body` or `device_signature`"},
      {"no signature", R"({"body":)" + body_head + "[]}}", "missing field `device_signature`"},
      {"array of 1", R"([[1,"p","c","i","d",1,1,1,"n",1,2,[]]])",
       "invalid length 1, expected struct RichOfferCard with 2 elements"},
      {"body of 11", R"([[1,"p","c","i","d",1,1,1,"n",1,2],"s"])",
       "invalid length 11, expected struct RichOfferBody with 12 elements"},
      {"generation max", R"([[1,"p","c","i","d",1,1,18446744073709551615,"n",1,2,[]],"s"])", ""},
  });
  expect_reads<OfferReplayFloor>({{"array of 1", "[1]", "invalid length 1, expected struct OfferReplayFloor with 2 elements"}});
}

// Follows one card to text and back, then breaks the text one way at a time. Each refusal has its
// own message, so the expected text also shows which step stopped the input: size, prefix,
// encoding, shape or canonical form.
TEST(RichOffers, ContactCodeRoundTripAndRefusals) {
  const auto card = offer(1);
  auto text = encode_rich_offer_text(card);
  ASSERT_TRUE(text);
  const std::string json = compact(card);
  // Python must give the same compact JSON, since the expected code on the next line is built from
  // these exact bytes.
  EXPECT_EQ(python_compact(json), json);
  EXPECT_EQ(*text, "ZANTLE-RICH-1:" + python_b64url(json));
  // White space around the code is dropped before the prefix is looked at, so a pasted code with
  // line breaks at its ends still reads.
  auto back = parse_rich_offer_text("  \n" + *text + "\t ");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, card);

  // A code whose card lists capabilities out of order reads but is not canonical.
  std::string reordered = json;
  // 22 is the length of ["attachments","read"]. The new list holds the same set with a repeat and
  // another order, so it reads to an equal card, and the refusal has to come from comparing the
  // bytes with the canonical writing.
  reordered.replace(reordered.find(R"(["attachments","read"])"), 22, R"(["read","attachments","read"])");
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:" + python_b64url(reordered)).error(), "The rich offer is not canonical.");
  // One space after the opening brace leaves the JSON valid and the card equal, so this too is
  // refused for its bytes alone.
  std::string spaced = json;
  spaced.insert(1, " ");
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:" + python_b64url(spaced)).error(), "The rich offer is not canonical.");
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:" + python_b64url(R"({"body":1})")).error(),
            "The rich offer shape is unsupported.");
  // The prefix is matched with its case, and the colon belongs to it, as the next line shows.
  EXPECT_EQ(parse_rich_offer_text("zantle-rich-1:" + python_b64url(json)).error(), "This is not an authenticated rich offer.");
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1").error(), "This is not an authenticated rich offer.");
  EXPECT_EQ(parse_rich_offer_text(*text + "=").error(), "The rich offer encoding is invalid.");
  // "+" belongs to the ordinary base64 alphabet, not to the URL form used here, which has "-" in
  // its place.
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:ab+c").error(), "The rich offer encoding is invalid.");
  // "eyJ9" is the text of "{}"-like bytes; "eyK" has non-zero trailing bits.
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:eyK").error(), "The rich offer encoding is not canonical.");
  // The limit counts the 14 characters of the prefix. At exactly 245760 the text passes the size
  // check, decodes to zero bytes and fails as JSON; one character more is stopped by size before
  // any decoding matters.
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:" + std::string(245760 - 14, 'A')).error(),
            "The rich offer shape is unsupported.");
  EXPECT_EQ(parse_rich_offer_text("ZANTLE-RICH-1:" + std::string(245761 - 14, 'A')).error(), "The rich offer is too large.");
  // Base64 grows data by a third, so 190000 bytes of contact card alone become more than 253000
  // characters, above the 245760 that parsing accepts. Encoding refuses such a card instead of
  // giving out a code the other side couldn't read.
  auto big = card;
  big.body.contact_card = std::string(190000, 'c');
  EXPECT_EQ(encode_rich_offer_text(big).error(), "The rich offer exceeds its sharing budget.");
}

TEST(RichOffers, OfferHashAndReplayFloor) {
  const auto card = offer(5);
  auto h = rich_offer_hash(card);
  ASSERT_TRUE(h);
  // Recomputes the hash outside the C++ code: SHA-256 over a label, one zero byte and the compact
  // card. Changing the label, the separator or the JSON writer changes every offer hash and so
  // breaks the floors and transcripts that hold one.
  const std::string py = run_python(
      "import hashlib,sys,base64; d=sys.stdin.buffer.read(); "
      "x=hashlib.sha256(b\"ZANTLE-RICH-OFFER-HASH-V1\\x00\"+d).digest(); "
      "sys.stdout.write(base64.urlsafe_b64encode(x).decode().rstrip(\"=\"))",
      compact(card));
  EXPECT_EQ(*h, py);
  auto sign = rich_offer_signing_bytes(card.body);
  ASSERT_TRUE(sign);
  // The label has 31 characters and a zero byte ends it, which makes 32. The zero is appended as a
  // character because one written inside the literal would end the string early.
  EXPECT_EQ(std::string(sign->begin(), sign->begin() + 32), std::string("ZANTLE-RICH-CAPABILITY-OFFER-V1") + '\0');

  const OfferReplayFloor floor{5, *h};
  auto other5 = offer(5);
  // Same generation, different content: the hash changes while the number doesn't. This is the
  // case that a comparison of generations alone would let through.
  other5.body.issued_at_unix = 101;
  struct Case {
    const char* name;
    RichOfferCard card;
    const char* error;
  };
  const Case cases[] = {
      {"generation 4", offer(4), "A stale or conflicting rich offer was rejected."},
      {"same offer again", card, ""},
      {"generation 5 other hash", other5, "A stale or conflicting rich offer was rejected."},
      {"generation 6", offer(6), ""},
  };
  // Against a floor at generation 5, an offer of 4 is stale, the identical 5 may be repeated, a
  // different 5 conflicts, and 6 moves the floor up. When accepted, the returned floor carries the
  // card's generation.
  for (const auto& c : cases) {
    auto r = advance_offer_replay_floor(floor, c.card);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
    if (r) {
      EXPECT_EQ(r->generation, c.card.body.generation);
    }
  }
  EXPECT_TRUE(advance_offer_replay_floor(OfferReplayFloor{0, ""}, offer(1)));
  EXPECT_EQ(advance_offer_replay_floor(OfferReplayFloor{0, "x"}, offer(1)).error(),
            "The rich offer replay floor is inconsistent.");
  // Generation 6 would pass a floor of 5, so this refusal comes from the malformed hash: the
  // stored floor is checked before the offer is compared with it.
  EXPECT_FALSE(advance_offer_replay_floor(OfferReplayFloor{5, "short"}, offer(6)));
}

// ---- negotiation ----

RichEnvelopeV3 negotiate(const NegotiationTranscript& t, NegotiationPhase phase, const TranscriptPeer& from) {
  // Select, Confirm and Finalize take sequences 1, 2 and 3. This is why a session's next sequence
  // has to be at least 4, as RecordShapes checks.
  const std::uint64_t seq = phase == NegotiationPhase::Select ? 1 : phase == NegotiationPhase::Confirm ? 2 : 3;
  // The frame carries the hash of whatever transcript is passed in, so an altered transcript is
  // still consistent in itself. A refusal then shows that the receiver compared it with its own.
  return RichEnvelopeV3{3, uuid_n(900 + seq), from.identity_id, from.device_id, from.generation, seq, 1000,
                        RichEvent{RichEvent::Negotiate{NegotiationFrame{phase, t, *rich_transcript_hash(t)}}}};
}

// The role flag picks the peer's side of the transcript; only that side's hash matches.
TEST(RichNegotiation, OfferHashMatchesThePeerSideOnly) {
  const auto card = offer(5);
  const auto h = rich_offer_hash(card);
  ASSERT_TRUE(h);
  struct Case {
    const char* name;
    bool local_is_initiator;
    bool hash_on_initiator;
    bool matches;
  };
  for (const auto& c : {Case{"responder's hash, local initiates", true, false, true},
                        Case{"initiator's hash, local responds", false, true, true},
                        Case{"own side's hash, local initiates", true, true, false},
                        Case{"own side's hash, local responds", false, false, false}}) {
    SCOPED_TRACE(c.name);
    // The session has its own transcript, and the offer's hash goes to one side of it while the
    // other keeps its fixture value. A match therefore proves which side was read: the responder's
    // when the local party initiates, the initiator's otherwise.
    Session session{1, NegotiationState{1, transcript(), c.local_is_initiator, NegotiationStage::Ready, 10}, 4};
    (c.hash_on_initiator ? session.negotiation.transcript.initiator : session.negotiation.transcript.responder)
        .offer_hash = *h;
    EXPECT_EQ(offer_hash_matches(session, card), c.matches);
    EXPECT_EQ(offer_matches_negotiation_peer(session.negotiation, card), c.matches);
    // One second more in the issue time gives another hash, so this card must fail even in the
    // rows where the first one matches.
    auto other = card;
    other.body.issued_at_unix += 1;
    EXPECT_FALSE(offer_hash_matches(session, other));
    EXPECT_FALSE(offer_matches_negotiation_peer(session.negotiation, other));
  }
}

// Starts from a valid responder state, breaks one thing at a time and puts it back before the
// next. The restoring assignments matter: without them a later refusal could come from an earlier
// change.
TEST(RichNegotiation, StateShapesAndSavedCheck) {
  const auto t = transcript();
  NegotiationState s{1, t, false, NegotiationStage::AwaitSelect, 10};
  const std::string text = compact(s);
  EXPECT_EQ(python_compact(text), text);
  EXPECT_EQ(rewrite<NegotiationState>(text), text);
  std::string stage_obj = text;
  // 14 is the length of "await_select" with its quotes. The stage, like a capability, reads from
  // an object with a null value and is written back as text.
  stage_obj.replace(stage_obj.find(R"("await_select")"), 14, R"({"await_select":null})");
  EXPECT_EQ(rewrite<NegotiationState>(stage_obj), text);
  std::string done = text;
  done.replace(done.find(R"("await_select")"), 14, R"("done")");
  EXPECT_NE(refusal<NegotiationState>(done).find("unknown variant `done`"), std::string::npos);
  std::string one = text;
  // 26 is the length of the key, the colon and false. A number isn't taken as a boolean, not even
  // 1.
  one.replace(one.find(R"("local_is_initiator":false)"), 26, R"("local_is_initiator":1)");
  EXPECT_EQ(refusal<NegotiationState>(one), "invalid type: integer `1`, expected a boolean");

  EXPECT_TRUE(check_saved_negotiation(s, t.conversation_id));
  // AwaitSelect is a responder's stage, so claiming to be the initiator contradicts it, although
  // the transcript itself is unchanged.
  s.local_is_initiator = true;
  EXPECT_EQ(check_saved_negotiation(s, t.conversation_id).error(), "The saved rich negotiation is inconsistent.");
  // The session's check before a saved negotiation is used says the same (the conversation view
  // shows it), before it looks at either roster.
  EXPECT_EQ(check_rich_negotiation(s, SignedDeviceRoster{}, SignedDeviceRoster{}, t.conversation_id).error(),
            "The saved rich negotiation is inconsistent.");
  s.local_is_initiator = false;
  s.created_at_unix = 0;
  EXPECT_FALSE(check_saved_negotiation(s, t.conversation_id));
  s.created_at_unix = 10;
  EXPECT_FALSE(check_saved_negotiation(s, uuid_n(1)));
  // Role and stage still agree here, so the refusal comes from the transcript: its sides must
  // stand in identity order. The message differs from the one for an inconsistent state.
  std::swap(s.transcript.initiator, s.transcript.responder);
  EXPECT_EQ(check_saved_negotiation(s, t.conversation_id).error(),
            "The rich transcript belongs to another profile or conversation.");

  // The result is what both sides offer, in the set's own order and not the order of either list:
  // Read drops out because the second side lacks it. MailboxBudget6k is required on both sides, so
  // the next call fails although Typing is shared.
  EXPECT_EQ(*select_capabilities({RichCapability::Typing, RichCapability::MailboxBudget6k, RichCapability::Read},
                                 {RichCapability::MailboxBudget6k, RichCapability::Typing}),
            (std::vector<RichCapability>{RichCapability::Typing, RichCapability::MailboxBudget6k}));
  EXPECT_EQ(select_capabilities({RichCapability::Typing}, {RichCapability::Typing, RichCapability::MailboxBudget6k}).error(),
            "Exchange current private contact codes on both devices before using this rich profile.");
  EXPECT_EQ(initial_stage(true), NegotiationStage::SelectPending);
  EXPECT_EQ(initial_stage(false), NegotiationStage::AwaitSelect);
}

// Feeds each phase from the remote peer into a state at a given stage. The initiator accepts
// Confirm, the responder Select and Finalize. A phase that was already handled is accepted again
// without moving the stage back, so a message delivered twice does no harm; one that comes too
// early is refused.
TEST(RichNegotiation, EventStageTable) {
  using S = NegotiationStage;
  using P = NegotiationPhase;
  const auto t = transcript();
  struct Case {
    bool initiator;
    P phase;
    S stage;
    std::optional<S> after;  // nullopt: refused as out of order
  };
  const Case cases[] = {
      {true, P::Confirm, S::AwaitConfirm, S::FinalizePending},
      {true, P::Confirm, S::FinalizePending, S::FinalizePending},
      {true, P::Confirm, S::Ready, S::Ready},
      {true, P::Confirm, S::SelectPending, std::nullopt},
      {true, P::Select, S::AwaitConfirm, std::nullopt},
      {true, P::Finalize, S::AwaitConfirm, std::nullopt},
      {false, P::Select, S::AwaitSelect, S::ConfirmPending},
      {false, P::Select, S::ConfirmPending, S::ConfirmPending},
      {false, P::Select, S::AwaitFinalize, S::AwaitFinalize},
      {false, P::Select, S::Ready, S::Ready},
      {false, P::Finalize, S::AwaitFinalize, S::Ready},
      {false, P::Finalize, S::Ready, S::Ready},
      {false, P::Finalize, S::AwaitSelect, std::nullopt},
      {false, P::Confirm, S::AwaitConfirm, std::nullopt},
      {false, P::Confirm, S::Ready, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, because the check changes the stage in place.
    NegotiationState s{1, t, c.initiator, c.stage, 10};
    // The sender must be the side the local party isn't, or the check stops at the sender before
    // it reaches the stage.
    const TranscriptPeer& remote = c.initiator ? t.responder : t.initiator;
    auto r = check_negotiation_event(s, negotiate(t, c.phase, remote), kVerify);
    if (c.after) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(s.stage, *c.after);
    } else {
      EXPECT_EQ(r.error(), "The rich negotiation phase is out of order.");
      EXPECT_EQ(s.stage, c.stage) << "a refusal leaves the stage";
    }
  }
  // The state is a responder waiting for Select, so phase and stage are right in the cases that
  // follow and each refusal has one other cause: a wrong generation, the local side as sender,
  // another kind of event, another transcript.
  NegotiationState s{1, t, false, S::AwaitSelect, 10};
  auto wrong_gen = t.initiator;
  wrong_gen.generation += 1;
  EXPECT_EQ(check_negotiation_event(s, negotiate(t, P::Select, wrong_gen), kVerify).error(),
            "The rich negotiation sender or generation changed.");
  EXPECT_EQ(check_negotiation_event(s, negotiate(t, P::Select, t.responder), kVerify).error(),
            "The rich negotiation sender or generation changed.");
  auto text_event = RichEnvelopeV3{3, uuid_n(5), t.initiator.identity_id, t.initiator.device_id,
                                   t.initiator.generation, 4, 1000, RichEvent{RichEvent::Text{"hi"}}};
  EXPECT_EQ(check_negotiation_event(s, text_event, kVerify).error(), "A negotiation event is required.");
  // Same capabilities in another order: a consistent hash of its own, but not the agreed transcript.
  auto reordered = t;
  // Reversing the list keeps the same capabilities but changes the hash, so the order of the
  // selection is part of what both sides agreed on.
  std::reverse(reordered.selected.begin(), reordered.selected.end());
  EXPECT_NE(*rich_transcript_hash(reordered), *rich_transcript_hash(t));
  EXPECT_EQ(check_negotiation_event(s, negotiate(reordered, P::Select, t.initiator), kVerify).error(),
            "The rich negotiation does not match both authenticated offers.");
  EXPECT_EQ(s.stage, S::AwaitSelect);
}

// ---- session, intents, packets, index ----

TEST(RichQueue, RecordShapes) {
  const auto t = transcript();
  const std::string ctx = R"({"local_identity_id":"a","local_device_id":"b","peer_identity_id":"c","peer_device_id":"d","conversation_id":"e"})";
  const std::string env = R"({"version":3,"message_id":"m","identity_id":"i","device_id":"d","generation":1,"sequence":4,"created_at_unix":1,"event":{"kind":"text","text":"hi"}})";
  // The contact number is 2^32-1, the largest that fits, so the round trip also covers the upper
  // end of the range.
  const std::string intent = R"({"version":1,"contact_id":4294967295,"context":)" + ctx + R"(,"envelope":)" + env +
                             R"(,"transcript_hash":"h","promoted":false,"canceled":false})";
  EXPECT_EQ(rewrite<Intent>(intent), intent);
  EXPECT_EQ(python_compact(intent), intent);
  std::string no_cancel = intent;
  // An intent stored without the last field reads as not canceled and is written back with it.
  // Null is a different matter: the field has a default but isn't optional, so the next case
  // fails.
  no_cancel.erase(no_cancel.find(R"(,"canceled":false)"), 17);
  EXPECT_EQ(rewrite<Intent>(no_cancel), intent);
  std::string null_cancel = intent;
  null_cancel.replace(null_cancel.find(R"("canceled":false)"), 16, R"("canceled":null)");
  EXPECT_EQ(refusal<Intent>(null_cancel), "invalid type: unit value, expected a boolean");
  // The array may stop before the defaulted last field, but not before "promoted", which has no
  // default.
  expect_reads<Intent>({
      {"six elements", "[1,2," + ctx + "," + env + R"(,"h",true])", ""},
      {"five elements", "[1,2," + ctx + "," + env + R"(,"h"])", "invalid length 5, expected struct Intent with 7 elements"},
  });
  auto six = decode_record_json<Intent>("[1,2," + ctx + "," + env + R"(,"h",true])");
  ASSERT_TRUE(six);
  EXPECT_FALSE(six->canceled);
  // The contact number is unsigned 32-bit: a stored intent of a contact numbered 7 reads as
  // before; a negative or too large number is refused.
  std::string seven = intent;
  seven.replace(seven.find("4294967295"), 10, "7");
  auto read_seven = decode_record_json<Intent>(seven);
  ASSERT_TRUE(read_seven);
  EXPECT_EQ(read_seven->contact_id, 7u);
  for (const char* bad : {"-2", "4294967296"}) {
    std::string out_of_range = intent;
    out_of_range.replace(out_of_range.find("4294967295"), 10, bad);
    EXPECT_NE(refusal<Intent>(out_of_range), "") << bad;
  }

  const std::string packet = R"({"version":1,"context":)" + ctx +
                             R"(,"message_id":"m","packet_base64":"AAEC","attachment_id":null,"chunk_index":null,"status":"queued","transcript_hash":"h"})";
  EXPECT_EQ(rewrite<PacketRecord>(packet), packet);
  std::string bare = packet;
  // Unlike "canceled", these two fields are optional: absence reads as null and is written out as
  // null.
  const std::string nulls = R"(,"attachment_id":null,"chunk_index":null)";
  bare.erase(bare.find(nulls), nulls.size());
  EXPECT_EQ(rewrite<PacketRecord>(bare), packet);
  for (const char* bad : {"-1", "4294967296"}) {
    std::string p = packet;
    p.replace(p.find(R"("chunk_index":null)"), 18, std::string(R"("chunk_index":)") + bad);
    EXPECT_NE(refusal<PacketRecord>(p), "") << bad;
  }
  std::string odd_status = packet;
  // The status is free text to the reader, so an unknown word loads without a refusal. What it
  // means is decided later by delivery_view, which shows such a packet as queued until it expires.
  odd_status.replace(odd_status.find(R"("queued")"), 8, R"("whatever")");
  EXPECT_EQ(refusal<PacketRecord>(odd_status), "");

  EXPECT_EQ(rewrite<RichIndex>(R"({"packets":[],"pending":["b","a","a"]})"),
            R"({"pending":["a","b"],"packets":[],"indicators":[]})");
  EXPECT_EQ(refusal<RichIndex>(R"({"pending":[]})"), "missing field `packets`");
  EXPECT_EQ(refusal<RichIndex>(R"([[]])"), "invalid length 1, expected struct Index with 3 elements");
  EXPECT_EQ(refusal<RichIndex>(R"({"pending":[],"packets":[],"x":null})"),
            "unknown field `x`, expected one of `pending`, `packets`, `indicators`");
  EXPECT_EQ(refusal<RichIndex>(R"({"pending":[1],"packets":[]})"), "invalid type: integer `1`, expected a string");

  // Sequence 3 reads without complaint, since the reader checks form and not meaning.
  // check_session refuses it because negotiation uses 1 to 3, and accepts 4.
  const std::string session = R"({"version":1,"negotiation":)" + compact(NegotiationState{1, t, true, NegotiationStage::Ready, 5}) +
                              R"(,"next_sequence":3})";
  auto s = decode_record_json<Session>(session);
  ASSERT_TRUE(s);
  EXPECT_EQ(check_session(*s).error(), "Protected rich session state is inconsistent.");
  s->next_sequence = 4;
  EXPECT_TRUE(check_session(*s));
  std::string v256 = session;
  // The search finds the session's own version, not that of the negotiation inside it, because the
  // session's comes first in the text. 256 is one above what a u8 holds.
  v256.replace(v256.find(R"({"version":1)"), 12, R"({"version":256)");
  EXPECT_EQ(refusal<Session>(v256), "invalid value: integer `256`, expected u8");
}

TEST(RichQueue, QueueRulesAndDeliveryView) {
  RichIndex index;
  // 511 pending entries leave room for one more; the entry added below makes 512, and the queue is
  // full.
  for (std::uint32_t i = 0; i < 511; ++i) index.pending.items.insert(uuid_n(i));
  EXPECT_TRUE(check_queue_room(index, false));
  index.pending.items.insert(uuid_n(999));
  EXPECT_EQ(check_queue_room(index, false).error(), "The private rich queue is full; the draft was kept.");
  RichIndex ind;
  // Indicators have their own limit of 4096. A full indicator list blocks another indicator but
  // not an ordinary message.
  for (std::uint32_t i = 0; i < 4096; ++i) ind.indicators.items.insert(uuid_n(i));
  EXPECT_TRUE(check_queue_room(ind, false));
  EXPECT_EQ(check_queue_room(ind, true).error(), "The private indicator queue is full; no update was sent.");

  // Taking a sequence returns the current number and moves the counter on, 4 and then 5. At the
  // largest value it fails instead of wrapping to 0, which would hand out used numbers again.
  Session s{1, {}, 4};
  EXPECT_EQ(*take_next_sequence(s), 4u);
  EXPECT_EQ(s.next_sequence, 5u);
  s.next_sequence = UINT64_MAX;
  EXPECT_EQ(take_next_sequence(s).error(), "The rich sequence counter is exhausted.");

  PacketRecord p;
  // 8112 bytes is the largest packet accepted; the size that counts is the decoded one. The caller
  // supplies the failure text, here "F", and gets it back for any refusal.
  p.packet_base64 = python_b64url(std::string(8112, 'x'));
  EXPECT_EQ(decode_packet_base64(p, "F")->size(), 8112u);
  p.packet_base64 = python_b64url(std::string(8113, 'x'));
  EXPECT_EQ(decode_packet_base64(p, "F").error(), "F");
  p.packet_base64 = "AAE=";
  EXPECT_FALSE(decode_packet_base64(p, "F"));
  p.packet_base64 = "AAF";  // non-zero trailing bits
  EXPECT_FALSE(decode_packet_base64(p, "F"));

  using V = DeliveryView;
  PacketRecord r;
  Intent in;
  struct Case {
    const char* status;
    std::uint64_t now;
    V view;
  };
  // The expiry is 10. Canceled, expired and stored decide the view whatever the time, so a stored
  // packet stays delivered at 999. Any other status, known or not, turns to expired once the time
  // has passed.
  const Case cases[] = {{"canceled", 0, V::Canceled}, {"expired", 0, V::Expired},   {"stored", 999, V::Delivered},
                        {"submitted", 5, V::Submitted}, {"submitted", 11, V::Expired}, {"queued", 5, V::Queued},
                        {"whatever", 5, V::Queued},     {"whatever", 11, V::Expired}};
  for (const auto& c : cases) {
    r.status = c.status;
    EXPECT_EQ(delivery_view(&r, 10, c.now, &in), c.view) << c.status << " at " << c.now;
  }
  // Without a packet record there is nothing to expire, so the intent counts as queued even at 99;
  // only its cancel flag changes the view.
  EXPECT_EQ(delivery_view(nullptr, 10, 99, &in), V::Queued);
  in.canceled = true;
  EXPECT_EQ(delivery_view(nullptr, 10, 0, &in), V::Canceled);
  // A message already stored keeps that status when a later answer is negative; otherwise the flag
  // decides between stored and expired.
  EXPECT_EQ(acknowledged_status("stored", false), "stored");
  EXPECT_EQ(acknowledged_status("submitted", false), "expired");
  EXPECT_EQ(acknowledged_status("queued", true), "stored");
}

// ---- projections ----

class Projection : public ::testing::Test {
 protected:
  // The order of the members matters: the references below bind into t, and p takes its context
  // from it. A test that assigns a new transcript to t keeps the references valid, but must set
  // p.context as well.
  NegotiationTranscript t = transcript();
  const TranscriptPeer& local = t.initiator.device_id == kADev ? t.initiator : t.responder;
  const TranscriptPeer& peer = t.initiator.device_id == kADev ? t.responder : t.initiator;
  RichProjection p{1, t, kADev, {}, {}};
  std::uint64_t seq = 10;
  static constexpr std::uint64_t kNow = 5000;

  RichEnvelopeV3 env(const TranscriptPeer& from, RichEvent::Value v, std::string id = "") {
    // Braced initializers run from left to right, so the ID is built from seq before seq++ moves
    // it on. An event thus gets matching ID and sequence numbers, 10 first, unless the caller
    // names an ID.
    return RichEnvelopeV3{3, id.empty() ? uuid_n(static_cast<std::uint32_t>(seq)) : id, from.identity_id,
                          from.device_id, from.generation, seq++, kNow, RichEvent{std::move(v)}};
  }
  // Turns the outcome into a word and a refusal into its message, so that a test compares both as
  // text. The event is applied to p itself, and later calls in a test see what earlier ones
  // stored.
  std::string apply(const RichEnvelopeV3& e, std::uint64_t now = kNow) {
    auto r = apply_rich_event(p, e, now, kVerify);
    if (!r) return r.error();
    switch (*r) {
      case ApplyOutcome::Stored: return "stored";
      case ApplyOutcome::StoredTargetUnknown: return "stored, target unknown";
      case ApplyOutcome::Duplicate: return "duplicate";
      case ApplyOutcome::ExpiredTyping: return "expired typing";
    }
    return "?";
  }
};

TEST_F(Projection, ShapesAndValidation) {
  const std::string text = compact(p);
  EXPECT_EQ(python_compact(text), text);
  EXPECT_EQ(rewrite<RichProjection>(text), text);
  EXPECT_TRUE(validate_rich_projection(p, kVerify));
  expect_reads<LegacySeed>({
      {"five", R"(["id",true,1,"t",2])", ""},
      {"four", R"(["id",true,1,"t"])", "invalid length 4, expected struct LegacySeed with 5 elements"},
  });
  EXPECT_NE(refusal<StoredEvent>(R"({"received_at_unix":1,"x":1})").find("unknown field `x`"), std::string::npos);
  std::string v256 = text;
  // Skips the opening brace and replaces the 11 characters of "version":1.
  v256.replace(1, 11, R"("version":256)");
  EXPECT_EQ(refusal<RichProjection>(v256), "invalid value: integer `256`, expected u8");

  // Repeated map keys keep the later member.
  const std::string seed1 = R"({"id":"x","outgoing":true,"created_at_unix":1,"text":"a","received_at_unix":1})";
  const std::string seed2 = R"({"id":"x","outgoing":false,"created_at_unix":1,"text":"b","received_at_unix":1})";
  auto twice = decode_record_json<std::map<std::string, LegacySeed>>(R"({"k":)" + seed1 + R"(,"k":)" + seed2 + "}");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("k").text, "b");

  auto bad = p;
  bad.version = 2;
  EXPECT_EQ(validate_rich_projection(bad, kVerify).error(), "The protected rich projection is invalid or full.");
  bad = p;
  // kA is an identity, not a device, so it names neither side's device in the context.
  bad.local_device_id = kA;
  EXPECT_EQ(validate_rich_projection(bad, kVerify).error(), "The protected rich projection is invalid or full.");
  bad = p;
  // Key and inner ID agree and the UUID is well formed; the upper-case letters alone make it
  // non-canonical.
  const std::string upper = "0A0B0C0D-0000-4000-8000-000000000002";
  bad.legacy[upper] = LegacySeed{upper, true, 1, "t", 1};
  EXPECT_EQ(validate_rich_projection(bad, kVerify).error(), "A canonical legacy message ID is required.");
  bad = p;
  bad.legacy[uuid_n(1)] = LegacySeed{uuid_n(2), true, 1, "t", 1};
  EXPECT_EQ(validate_rich_projection(bad, kVerify).error(), "The protected legacy message seed is invalid.");
  bad = p;
  // The envelope made here carries its own ID, uuid_n(10), so filing it under 77 breaks the rule
  // that the key is the message ID.
  bad.events[uuid_n(77)] = StoredEvent{env(peer, RichEvent::Text{"x"}), 1};
  EXPECT_EQ(validate_rich_projection(bad, kVerify).error(), "The protected rich event context is invalid.");
}

TEST_F(Projection, AcceptanceTable) {
  const auto text = env(peer, RichEvent::Text{"hello"});
  EXPECT_EQ(apply(text), "stored");
  // The same event once more is no error, so a repeated delivery can be applied again. An event
  // that differs in content under the same ID is a conflict and is refused.
  EXPECT_EQ(apply(text), "duplicate");
  auto changed = text;
  changed.event = RichEvent{RichEvent::Text{"other"}};
  EXPECT_EQ(apply(changed), "The rich event ID already belongs to another immutable event.");
  // A new ID with the sequence of the first text: a device may use a sequence number for one event
  // only, whatever the ID.
  auto reused = env(peer, RichEvent::Text{"x"});
  reused.sequence = text.sequence;
  EXPECT_EQ(apply(reused), "The rich device sequence was reused by another event.");

  p.legacy[uuid_n(500)] = LegacySeed{uuid_n(500), true, 1, "mine", 1};
  EXPECT_EQ(apply(env(peer, RichEvent::Text{"x"}, uuid_n(500))), "The rich event ID collides with an existing message.");

  // The ID is changed too, or the copy would be refused as a changed event before its author was
  // looked at.
  auto stranger = text;
  stranger.device_id = key_text(40);
  stranger.message_id = uuid_n(600);
  EXPECT_EQ(apply(stranger), "The rich event author is outside this authenticated conversation.");

  auto future = env(peer, RichEvent::Text{"x"});
  // A sender's clock may run ahead by up to 300 seconds; 301 is refused.
  future.created_at_unix = kNow + 300;
  EXPECT_EQ(apply(future), "stored");
  future = env(peer, RichEvent::Text{"x"});
  future.created_at_unix = kNow + 301;
  EXPECT_EQ(apply(future), "The rich event belongs to an obsolete or unsupported conversation context.");
  auto old_gen = env(peer, RichEvent::Text{"x"});
  old_gen.generation -= 1;
  EXPECT_EQ(apply(old_gen), "The rich event belongs to an obsolete or unsupported conversation context.");
  EXPECT_EQ(apply(env(peer, RichEvent::Text{"x"}), 0),
            "The rich event belongs to an obsolete or unsupported conversation context.");
  // Typing is not among the selected capabilities.
  EXPECT_EQ(apply(env(peer, RichEvent::Typing{true, kNow + 10})),
            "The rich event belongs to an obsolete or unsupported conversation context.");

  // Edits: only the author, only later; reads: only the other side; reactions: either side.
  EXPECT_EQ(apply(env(local, RichEvent::Edit{text.message_id, "x"})), "The rich event is not authorized to change that message.");
  EXPECT_EQ(apply(env(peer, RichEvent::Edit{text.message_id, "x"})), "stored");
  auto same_pair = env(peer, RichEvent::Edit{text.message_id, "y"});
  same_pair.sequence = text.sequence;
  same_pair.generation = text.generation;
  // Same (generation, sequence) as the target: refused before the target rule, as a reused sequence.
  EXPECT_EQ(apply(same_pair), "The rich device sequence was reused by another event.");
  // The peer wrote this text, and a read counts only when it comes from the other side.
  EXPECT_EQ(apply(env(peer, RichEvent::Read{text.message_id})), "The rich event is not authorized to change that message.");
  EXPECT_EQ(apply(env(local, RichEvent::Read{text.message_id})), "stored");
  EXPECT_EQ(apply(env(local, RichEvent::Reaction{text.message_id, "+", false})), "stored");
  EXPECT_EQ(apply(env(peer, RichEvent::Reaction{text.message_id, "+", false})), "stored");
  EXPECT_EQ(apply(env(peer, RichEvent::Reaction{uuid_n(4242), "+", false})), "stored, target unknown");
  // Seed 500 is outgoing, so the local side counts as its author: the peer may not edit it, while
  // the local side may delete it.
  EXPECT_EQ(apply(env(peer, RichEvent::Edit{uuid_n(500), "x"})), "The rich event is not authorized to change that message.");
  EXPECT_EQ(apply(env(local, RichEvent::Delete{uuid_n(500)})), "stored");
}

// Generation is compared first and sequence only within the same generation: (7,21) is after
// (7,20), (7,20) is not after itself, and (8,1) is after (7,20). A target in a group can't be
// changed by an event outside it.
TEST_F(Projection, MayChangeComparesGenerationThenSequence) {
  ProjectionMessage target{uuid_n(1), peer, "t", 7, 20, 1, 1, std::nullopt};
  auto e = env(peer, RichEvent::Edit{uuid_n(1), "x"});
  e.generation = 7;
  e.sequence = 21;
  EXPECT_TRUE(may_change_message(e, target));
  e.sequence = 20;
  EXPECT_FALSE(may_change_message(e, target));
  e.generation = 8;
  e.sequence = 1;
  EXPECT_TRUE(may_change_message(e, target));
  target.group = GroupScope{};
  EXPECT_FALSE(may_change_message(e, target));
}

TEST_F(Projection, TypingAndLimits) {
  t = transcript({RichCapability::Typing, RichCapability::Read, RichCapability::MailboxBudget6k});
  p.context = t;
  // A typing event that ends exactly now has expired; it is reported as such and not stored. One
  // second longer and it goes in.
  auto typing = env(peer, RichEvent::Typing{true, kNow});
  typing.created_at_unix = kNow - 5;
  EXPECT_EQ(apply(typing), "expired typing");
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(apply(env(peer, RichEvent::Typing{true, kNow + 1})), "stored");

  // 512 messages: a projection holding 513 is refused; a read joins without pushing a message
  // out, one more text makes the oldest seed leave (by time before ID), before an older event.
  p.events.clear();
  for (std::uint32_t i = 0; i < 511; ++i) {
    // Times fall while IDs rise, so the oldest seed is the one with the highest ID, 100510 at time
    // 490. Eviction by ID would drop 100000 instead and fail the checks below.
    p.legacy[uuid_n(100000 + i)] = LegacySeed{uuid_n(100000 + i), false, 1000 - i, "t", 1000 - i};
  }
  auto ancient = env(peer, RichEvent::Text{"ZZZ0 ancient"});
  // Older than all the seeds, yet it must stay: seeds leave before events whatever their times.
  ancient.created_at_unix = 1;
  p.events.emplace(ancient.message_id, StoredEvent{ancient, 1});
  ASSERT_TRUE(validate_rich_projection(p, kVerify));
  RichProjection over = p;
  over.legacy[uuid_n(99999)] = LegacySeed{uuid_n(99999), false, 1, "t", 1};
  EXPECT_EQ(validate_rich_projection(over, kVerify).error(), "The protected rich projection is invalid or full.");
  // A read is stored but isn't a message, so the count stays at 512 and nothing is pushed out.
  EXPECT_EQ(apply(env(local, RichEvent::Read{uuid_n(100000)})), "stored");
  EXPECT_EQ(projection_message_count(p), 512u);
  const auto more = env(peer, RichEvent::Text{"one more"});
  EXPECT_EQ(apply(more), "stored");
  EXPECT_EQ(projection_message_count(p), 512u);
  EXPECT_TRUE(p.events.contains(more.message_id));
  EXPECT_FALSE(p.legacy.contains(uuid_n(100510))) << "the oldest seed was kept";
  EXPECT_TRUE(p.legacy.contains(uuid_n(100000)));
  EXPECT_TRUE(p.events.contains(ancient.message_id)) << "an event left before the seeds";
  EXPECT_TRUE(validate_rich_projection(p, kVerify));
}

// The projection is a window of the latest 512 messages: a new message pushes the oldest out
// (seeds before events, by time, then ID) with the change events that named it, stays valid, and a
// refusal after room was made leaves everything as it was.
TEST_F(Projection, NewMessagesPushTheOldestOut) {
  // 512 message events, the oldest by time having the highest ID.
  for (std::uint32_t i = 0; i < 512; ++i) {
    // The oldest event has the highest ID, 200511, and comes from the peer, because even numbers
    // do. That lets the peer edit it further down.
    auto e = env(i % 2 ? local : peer, RichEvent::Text{fmt::format("ZZZ0 {}", i)}, uuid_n(200511 - i));
    e.created_at_unix = 1000 + i;
    p.events.emplace(e.message_id, StoredEvent{e, 1000 + i});
  }
  const std::string oldest = uuid_n(200511), second = uuid_n(200510);
  ASSERT_EQ(apply(env(local, RichEvent::Reaction{oldest, "+", false})), "stored");
  ASSERT_EQ(apply(env(peer, RichEvent::Reaction{second, "+", false})), "stored");
  const auto edit = env(peer, RichEvent::Edit{oldest, "ZZZ0 edited"});
  ASSERT_EQ(apply(edit), "stored");
  // Its target was unknown from the start. It must survive the eviction, which removes the changes
  // that named the departed message and not all those without a target.
  ASSERT_EQ(apply(env(local, RichEvent::Reaction{uuid_n(4242), "+", false})), "stored, target unknown");
  ASSERT_TRUE(check_rich_projection_quota(p, kVerify));

  const auto next = env(peer, RichEvent::Text{"ZZZ0 the 513th"});
  EXPECT_EQ(apply(next), "stored");
  EXPECT_EQ(projection_message_count(p), 512u);
  EXPECT_TRUE(p.events.contains(next.message_id));
  EXPECT_FALSE(p.events.contains(oldest)) << "the oldest message by time was kept";
  EXPECT_TRUE(p.events.contains(second));
  EXPECT_TRUE(p.events.contains(uuid_n(200000)));
  std::size_t on_oldest = 0, on_second = 0, dangling = 0;
  for (const auto& [id, ev] : p.events) {
    if (const auto* r = std::get_if<RichEvent::Reaction>(&ev.envelope.event.value)) {
      on_oldest += r->target_message_id == oldest;
      on_second += r->target_message_id == second;
      dangling += r->target_message_id == uuid_n(4242);
    }
  }
  EXPECT_EQ(on_oldest, 0u) << "a reaction to a message that left stayed";
  EXPECT_FALSE(p.events.contains(edit.message_id)) << "an edit of a message that left stayed";
  EXPECT_EQ(on_second, 1u);
  EXPECT_EQ(dangling, 1u);
  EXPECT_TRUE(check_rich_projection_quota(p, kVerify));
  // The reply to a message that left still goes in, its target unknown to the window.
  EXPECT_EQ(apply(env(local, RichEvent::Reply{oldest, "ZZZ0 late reply"})), "stored");
  // A reply counts as a message, so it pushed out the next oldest.
  EXPECT_FALSE(p.events.contains(second));

  // Seeds leave before events, and a refusal after room was made puts them back: here the new
  // text passes the byte quota even with the oldest (and shortest) seed gone.
  p.events.clear();
  p.legacy.clear();
  for (std::uint32_t i = 0; i < 512; ++i) {
    // Seed 0 is the oldest and has one byte of text, so evicting it frees very little room; that
    // is what makes the 3000-byte text fail below.
    p.legacy[uuid_n(300000 + i)] =
        LegacySeed{uuid_n(300000 + i), false, 2000 + i, std::string(i == 0 ? 1 : 8000, 'x'), 2000 + i};
  }
  auto size = encode_rich_projection(p)->size();
  // Keeps the unsigned subtraction on the next line from wrapping round.
  ASSERT_LT(size, kMaxProjectionBytes - 2000);
  std::size_t missing = kMaxProjectionBytes - 2000 - size;
  // Starts at 1 to leave seed 0 short. An added "x" is one byte in the encoding too, so the
  // padding lands exactly 2000 bytes below the quota.
  for (std::uint32_t i = 1; i < 512 && missing > 0; ++i) {
    const std::size_t add = std::min<std::size_t>(missing, kMaxRichTextBytes - 8000);
    p.legacy.at(uuid_n(300000 + i)).text.append(add, 'x');
    missing -= add;
  }
  ASSERT_EQ(encode_rich_projection(p)->size(), kMaxProjectionBytes - 2000);
  const RichProjection before = p;
  // 3000 bytes don't fit in 2000 plus what seed 0 gives up. The refusal comes after the eviction,
  // so the comparison with the earlier copy shows that the seed was put back.
  EXPECT_EQ(apply(env(peer, RichEvent::Text{std::string(3000, 'y')})),
            "The private rich history quota is full; existing messages were kept.");
  EXPECT_EQ(p, before) << "a refused text left the projection changed";
  const auto small = env(peer, RichEvent::Text{"ZZZ0 small"});
  EXPECT_EQ(apply(small), "stored");
  EXPECT_FALSE(p.legacy.contains(uuid_n(300000)));
  EXPECT_EQ(p.legacy.size(), 511u);
}

TEST_F(Projection, DanglingTargetsAndFragments) {
  t = transcript({RichCapability::Reaction, RichCapability::MailboxBudget6k});
  p.context = t;
  // 256 events may point at unknown messages; the next one is refused and changes nothing.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(apply(env(peer, RichEvent::Reaction{uuid_n(70000 + i), "+", false})), "stored, target unknown");
  const RichProjection before = p;
  EXPECT_EQ(apply(env(peer, RichEvent::Reaction{uuid_n(80000), "+", false})),
            "Too many rich events reference unavailable messages.");
  EXPECT_EQ(p, before);

  // One byte over a fragment of 1048576 bytes gives a second fragment holding just that byte. Four
  // full fragments are the most that fit.
  std::string big(1048577, 'x');
  auto parts = split_projection_fragments(big);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].size(), 1048576u);
  EXPECT_EQ((*parts)[1].size(), 1u);
  EXPECT_EQ(split_projection_fragments(std::string(4194304, 'x'))->size(), 4u);
  EXPECT_EQ(split_projection_fragments(std::string(4194305, 'x')).error(),
            "Private rich history is full; existing messages were kept.");
  // The count is read as JSON, so white space around it is fine. 0 and 5 are outside the range 1
  // to 4, while 2.0 and a quoted "2" aren't integers and count as malformed.
  EXPECT_EQ(*read_projection_fragment_count(" 2 "), 2u);
  EXPECT_EQ(read_projection_fragment_count("0").error(), "The rich history fragment count is invalid; existing data was kept.");
  EXPECT_EQ(read_projection_fragment_count("5").error(), "Protected rich history exceeds its fragment limit.");
  EXPECT_EQ(read_projection_fragment_count("2.0").error(), "Protected rich state is malformed; it was preserved.");
  EXPECT_EQ(read_projection_fragment_count("\"2\"").error(), "Protected rich state is malformed; it was preserved.");
  EXPECT_EQ(projection_count_id("c"), "projection-c-count");
  EXPECT_EQ(projection_fragment_id("c", 3), "projection-c-3");
}

}  // namespace
}  // namespace zantle::rich
