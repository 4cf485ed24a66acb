/*
 * Builds one rich conversation between two fixed members, rebuilds its history rows after each
 * change and checks their text, flags and order. Events normally enter the projection through
 * `apply_rich_event`; a few are stored directly so that the view itself has to cope with them.
 * Nothing is cached between checks: each row list is computed again from the current projection,
 * policy and time. The last test queries the same projection for a message's author and for the
 * peer's typing state.
 */
#include "src/rich/history_view.hpp"

#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/text_forms.hpp"
#include "tests/records/signing_support.hpp"

namespace zantle::rich {
namespace {

const CredentialVerifier kHistoryViewVerify = records::testing::real_credential_verifier();

// 32 equal bytes in base64url, so different fills give different keys. Their text order matters
// below: fill 1 encodes as "AQEB..." and fill 3 as "AwMD...", which puts `kHistoryViewA` before
// `kHistoryViewB`.
std::string history_view_key_text(std::uint8_t fill) { return "BRS0:" + brisel::encode_base64url(brisel::Bytes(32, fill)); }
std::string history_view_key32(std::uint8_t fill) { return brisel::encode_base64url(brisel::Bytes(32, fill)); }
const std::string kHistoryViewA = history_view_key_text(1), kHistoryViewADev = history_view_key_text(2), kHistoryViewB = history_view_key_text(3), kHistoryViewBDev = history_view_key_text(4);

// Writes `n` big-endian into the last four bytes, so each `n` has its own id and a test can work
// out the id of an earlier event. Bytes 6 and 8 carry the version 4 and variant bits of a UUID.
std::string history_view_uuid_n(std::uint32_t n) {
  Uuid u{};
  u[0] = 0x22;
  u[6] = 0x40;
  u[8] = 0x80;
  u[12] = static_cast<std::uint8_t>(n >> 24);
  u[13] = static_cast<std::uint8_t>(n >> 16);
  u[14] = static_cast<std::uint8_t>(n >> 8);
  u[15] = static_cast<std::uint8_t>(n);
  return uuid_text(u);
}

// Members initialise in declaration order: `local` and `peer` are references into `t`, and `p` is
// built from it, so `t` must stay first.
class HistoryView : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'000'000;
  NegotiationTranscript t = [] {
    NegotiationTranscript x;
    x.profile = "zantle-rich-3";
    x.initiator = {kHistoryViewA, kHistoryViewADev, 1, 1, 5, history_view_key32(9), history_view_key32(8)};
    x.responder = {kHistoryViewB, kHistoryViewBDev, 2, 3, 7, history_view_key32(7), history_view_key32(6)};
    // The lower identity is kept as initiator. With fills 1 and 3 the order already holds, so
    // nothing is swapped.
    if (x.responder.identity_id < x.initiator.identity_id) std::swap(x.initiator, x.responder);
    x.conversation_id = derive_conversation_id(kHistoryViewA, kHistoryViewADev, kHistoryViewB, kHistoryViewBDev);
    x.selected = {RichCapability::Read,  RichCapability::Reaction, RichCapability::Edit,
                  RichCapability::Delete, RichCapability::Reply,   RichCapability::Typing,
                  RichCapability::MailboxBudget6k};
    return x;
  }();
  // Picked by device id, not by role, so both references stay right whichever way the swap went.
  const TranscriptPeer& local = t.initiator.device_id == kHistoryViewADev ? t.initiator : t.responder;
  const TranscriptPeer& peer = t.initiator.device_id == kHistoryViewADev ? t.responder : t.initiator;
  RichProjection p{1, t, kHistoryViewADev, {}, {}};
  // One counter for both authors, giving the id and the sequence of each event. Starting at 10
  // leaves lower sequences free for a test that moves events back.
  std::uint32_t seq = 10;

  std::string add(const TranscriptPeer& from, RichEvent::Value v, std::uint64_t now = kNow) {
    const std::string id = history_view_uuid_n(seq);
    // The id was made from `seq` before this increment, so id and sequence carry the same number.
    // `now` is both the event's time and the time of acceptance.
    RichEnvelopeV3 e{3, id, from.identity_id, from.device_id, from.generation, seq++, now, RichEvent{std::move(v)}};
    auto r = apply_rich_event(p, e, now, kHistoryViewVerify);
    EXPECT_TRUE(r) << r.error();
    return id;
  }
  // Stored as it stands, for events the acceptance would refuse but a view must still ignore.
  void inject(const TranscriptPeer& from, RichEvent::Value v) {
    // Draws on the same counter as `add`, so right after a call `seq - 1` names the event just
    // stored.
    const std::string id = history_view_uuid_n(seq);
    p.events[id] = StoredEvent{
        RichEnvelopeV3{3, id, from.identity_id, from.device_id, from.generation, seq++, kNow, RichEvent{std::move(v)}},
        kNow};
  }
  std::vector<RichHistoryRow> rows(RichHistoryPolicy policy = {}, std::uint64_t now = kNow) {
    auto r = build_rich_history_rows(p, policy, now, kHistoryViewVerify);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<RichHistoryRow>{};
  }
};

TEST_F(HistoryView, PolicyAndRetention) {
  // Row limits of 0 and 513 and a retention of zero are refused, while 512 is accepted further
  // down.
  for (const auto& bad : {RichHistoryPolicy{std::nullopt, 0}, RichHistoryPolicy{std::nullopt, 513},
                          RichHistoryPolicy{std::uint64_t{0}, 512}}) {
    EXPECT_EQ(build_rich_history_rows(p, bad, kNow, kHistoryViewVerify).error(), "The local rich history policy is invalid.");
  }
  // Ages of exactly 604800 and 604799 when viewed at `kNow`: the first reaches the retention set
  // below and expires, the second falls one short and stays.
  add(peer, RichEvent::Text{"old"}, kNow - 604800);
  add(peer, RichEvent::Text{"newer"}, kNow - 604799);
  auto kept = rows({});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0].expired);
  auto r = rows({std::uint64_t{604800}, 512});
  ASSERT_EQ(r.size(), 2u);
  // An expired message keeps its row and loses only its text, so the indexes of later rows do not
  // shift.
  EXPECT_TRUE(r[0].expired);
  EXPECT_EQ(r[0].text, "");
  EXPECT_FALSE(r[1].expired);
  EXPECT_EQ(r[1].text, "newer");
}

TEST_F(HistoryView, EditsDeletesReactionsAndReads) {
  const auto mine = add(local, RichEvent::Text{"hello"});
  const auto theirs = add(peer, RichEvent::Text{"hi"});
  add(local, RichEvent::Edit{mine, "hello again"});
  add(peer, RichEvent::Reaction{mine, "A", false});
  add(peer, RichEvent::Reaction{mine, "B", true});  // removes only its own "B"
  add(local, RichEvent::Reaction{theirs, "A", false});
  // A second reaction by the same device replaces its first, so only "B" is expected on this row.
  add(local, RichEvent::Reaction{theirs, "B", false});
  inject(peer, RichEvent::Edit{mine, "hijacked"});  // another member's edit: no effect
  inject(local, RichEvent::Read{mine});             // the author's own read does not count
  auto r = rows({std::nullopt, 512, true});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, "hello again");
  EXPECT_TRUE(r[0].edited);
  EXPECT_EQ(r[0].reactions, (std::vector<RowReaction>{{peer.identity_id, peer.device_id, "A"}}));
  EXPECT_FALSE(r[0].read);
  EXPECT_EQ(r[1].reactions, (std::vector<RowReaction>{{local.identity_id, local.device_id, "B"}}));
  add(peer, RichEvent::Read{mine});
  // The read mark needs both the peer's Read event and the policy's third field; the same events
  // with that field false show nothing.
  EXPECT_TRUE(rows({std::nullopt, 512, true})[0].read);
  EXPECT_FALSE(rows({std::nullopt, 512, false})[0].read);

  add(peer, RichEvent::Delete{theirs});
  r = rows({});
  EXPECT_TRUE(r[1].deleted);
  EXPECT_EQ(r[1].text, "");
  EXPECT_TRUE(r[1].reactions.empty());
}

TEST_F(HistoryView, ReplyPreviewsAndTheRowLimit) {
  const auto target = add(peer, RichEvent::Text{std::string(100, 'x') + std::string(70, 'y')});
  const auto reply = add(local, RichEvent::Reply{target, "answer"});
  auto r = rows({});
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[1].quote_preview);
  // The preview stops at 160 characters: all 100 x and 60 of the 70 y.
  EXPECT_EQ(*r[1].quote_preview, std::string(100, 'x') + std::string(60, 'y'));
  EXPECT_EQ(r[1].reply_to, target);
  add(peer, RichEvent::Delete{target});
  EXPECT_FALSE(rows({})[1].quote_preview);
  (void)reply;

  // 152 rows now exist. A limit of 100 keeps the newest, so m0 to m49 and the two older rows drop
  // out and m50 comes first.
  for (int i = 0; i < 150; ++i) add(peer, RichEvent::Text{"m" + std::to_string(i)}, kNow + 1 + i);
  auto limited = rows({std::nullopt, 100});
  ASSERT_EQ(limited.size(), 100u);
  EXPECT_EQ(limited.back().text, "m149");
  EXPECT_EQ(limited.front().text, "m50");
}

// Two authors within one second (the local identity sorts first): each row follows what its author
// had answered or read before writing it, whatever the IDs and identities say.
TEST_F(HistoryView, TwoAuthorsWithinOneSecondKeepTheOrderTheyWereSentAndReceived) {
  // Guards the premise: ordering by identity alone would put the local answer above the peer's
  // question, so the expected order can't come from that.
  ASSERT_LT(local.identity_id, peer.identity_id);
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& r : rows({})) out.push_back(r.text);
    return out;
  };
  const auto question = add(peer, RichEvent::Text{"question"});
  add(local, RichEvent::Reply{question, "answer"});
  EXPECT_EQ(texts(), (std::vector<std::string>{"question", "answer"}));

  // Read before writing: the local text follows the peer's, though nothing else ties them.
  const auto second = add(peer, RichEvent::Text{"second"});
  // A Read adds no row of its own, but it places the author's later texts below the message it
  // names.
  add(local, RichEvent::Read{second});
  add(local, RichEvent::Text{"after reading"});
  EXPECT_EQ(texts(), (std::vector<std::string>{"question", "answer", "second", "after reading"}));
  // The peer reacted to the local text before its next one.
  p.events.clear();
  // Clearing the events leaves `seq` running, so ids are not reused.
  const auto mine = add(local, RichEvent::Text{"first"});
  add(peer, RichEvent::Reaction{mine, "A", false});
  add(peer, RichEvent::Text{"then"});
  const auto read = add(peer, RichEvent::Text{"read"});
  add(local, RichEvent::Read{read});
  add(local, RichEvent::Text{"last"});
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "then", "read", "last"}));

  // An answer stays below its question when the peer's clock runs a second ahead of this one.
  p.events.clear();
  // By time alone "behind" at `kNow` would come before "ahead" at `kNow + 1`; the reply link has
  // to win.
  const auto ahead = add(peer, RichEvent::Text{"ahead"}, kNow + 1);
  add(local, RichEvent::Reply{ahead, "behind"}, kNow);
  EXPECT_EQ(texts(), (std::vector<std::string>{"ahead", "behind"}));

  // Claims that contradict each other still give every row once.
  p.events.clear();
  const auto x = add(local, RichEvent::Text{"x"});
  const auto y = add(peer, RichEvent::Text{"y"});
  inject(local, RichEvent::Read{y});
  inject(peer, RichEvent::Read{x});
  // The last two ids are the injected reads, local then peer. Sequence 5 lies below every number
  // handed out, so y must precede x and x must precede y, a cycle.
  p.events.at(history_view_uuid_n(seq - 2)).envelope.sequence = 5;  // local read y before writing x
  p.events.at(history_view_uuid_n(seq - 1)).envelope.sequence = 5;  // peer read x before writing y
  auto both = texts();
  // Sorted because a cycle has no right order; only that each text appears once is checked.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"x", "y"}));
}

TEST_F(HistoryView, AuthorsAndTyping) {
  const auto mine = add(local, RichEvent::Text{"x"});
  auto author = projection_message_author(p, mine, kHistoryViewVerify);
  ASSERT_TRUE(author && author->has_value());
  EXPECT_EQ((*author)->second, kHistoryViewADev);
  // An unknown id is not an error: the call succeeds and holds no author.
  EXPECT_FALSE(projection_message_author(p, history_view_uuid_n(999), kHistoryViewVerify)->has_value());

  EXPECT_FALSE(active_peer_typing(p, true, kNow, kHistoryViewVerify)->has_value());
  add(peer, RichEvent::Typing{true, kNow + 20});
  auto typing = active_peer_typing(p, true, kNow, kHistoryViewVerify);
  ASSERT_TRUE(typing && typing->has_value());
  EXPECT_EQ((*typing)->device_id, peer.device_id);
  EXPECT_FALSE(active_peer_typing(p, false, kNow, kHistoryViewVerify)->has_value());
  // The end time is exclusive: typing shows at `kNow` and is gone at exactly `kNow + 20`. A false
  // second argument hides it even while current.
  EXPECT_FALSE(active_peer_typing(p, true, kNow + 20, kHistoryViewVerify)->has_value());
}

}  // namespace
}  // namespace zantle::rich
