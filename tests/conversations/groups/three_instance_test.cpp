// Three instances create a private group, fan its snapshot out, accept, exchange texts, and see an
// update that removes a member reach that member; every packet goes through the real one-to-one
// channels between their stores.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/tests/freed_memory_scan.hpp"
#include "src/conversations/conversation_deletion.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/groups/group_mesh.hpp"

namespace zantle::conversation_testing {
namespace {

constexpr std::string_view kGroupId = "6f1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
constexpr std::string_view kUpdateId = "7a1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
constexpr std::string_view kTextOne = "8b1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
constexpr std::string_view kTextTwo = "9c1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";

class ThreeInstanceGroup : public GroupMesh {
 protected:
  std::string create() {
    auto made = groups::queue_group_creation(a.book, a.store, kGroupId, "ZZZ0 group", ids(a, {&b, &c}));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : std::string();
  }
  // A creates, fans out, B and C take the invitation in and accept it.
  void create_and_join() {
    create();
    EXPECT_EQ(fanout(a), 2u);
    EXPECT_EQ(carry_all(a), 2u);
    for (Instance* i : {&b, &c}) {
      auto accepted = groups::accept_group_invitation(i->book, i->store, kGroupId);
      ASSERT_TRUE(accepted) << accepted.error();
    }
  }
  std::string digest_of(Instance& i) {
    auto d = groups::group_membership_digest(state(i, kGroupId).membership);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : std::string();
  }
  // What `to` stores of a group event from `from`'s device once its channel has taken it.
  groups::GroupResult<void> take_in(Instance& to, const Instance& from, RichEvent event) {
    groups::ExtensionUpdateBatch batch(to.store);
    auto r = groups::accept_authenticated_group_event(to.book, batch, from.book.identity_id, from.book.device_id,
                                                      event);
    if (!r) return r;
    auto updates = groups::group_updates_by_scope(batch);
    return groups::commit_group_updates(to.store, updates);
  }
  const groups::GroupConversation* view_of(Instance& i, std::vector<groups::GroupConversation>& held) {
    auto built = groups::build_group_conversations(i.book, i.store);
    EXPECT_TRUE(built) << built.error();
    if (!built) return nullptr;
    held = std::move(*built);
    for (const auto& g : held) {
      if (g.group.group_id == kGroupId) return &g;
    }
    return nullptr;
  }
};

TEST_F(ThreeInstanceGroup, CreationIsIdempotentAndImmutable) {
  EXPECT_EQ(create(), kGroupId);
  EXPECT_EQ(journal(a).size(), 1u);
  // The same request again: the same ID, nothing written.
  EXPECT_EQ(create(), kGroupId);
  EXPECT_EQ(journal(a).size(), 1u);
  auto other = groups::queue_group_creation(a.book, a.store, kGroupId, "ZZZ0 other", ids(a, {&b, &c}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "This immutable group action belongs to different content, membership or consent.");
  const auto record = state(a, kGroupId);
  EXPECT_TRUE(record.joined);
  EXPECT_FALSE(record.frozen);
  EXPECT_EQ(record.membership.body.epoch, 1u);
  EXPECT_EQ(record.membership.body.members.size(), 3u);
}

TEST_F(ThreeInstanceGroup, InvitationAcceptTextsAndViews) {
  create();
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(fanout(a), 0u);  // every copy is marked queued
  EXPECT_EQ(carry_all(a), 2u);
  for (Instance* i : {&b, &c}) {
    auto listed = groups::list_groups(i->store, i->book);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE((*listed)[0].joined);
    EXPECT_EQ(groups::group_row_status((*listed)[0].joined, (*listed)[0].frozen.has_value()).text,
              "Group invitation");
    // An invitation carries no events.
    auto refused = groups::queue_group_text(i->book, i->store, kGroupId, kTextOne, "early", 1, digest_of(*i),
                                            std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The group is not accepted or is held for review.");
    ASSERT_TRUE(groups::accept_group_invitation(i->book, i->store, kGroupId));
    EXPECT_EQ(groups::group_row_status(true, false).text, "Brisel · group");
  }
  auto sent = groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, "hello from ZZZ0", 1, digest_of(b),
                                       std::nullopt);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(fanout(b), 2u);
  EXPECT_EQ(carry_all(b), 2u);
  // A replies, quoting B's text.
  const std::string long_text(200, 'q');
  auto reply = groups::queue_group_text(a.book, a.store, kGroupId, kTextTwo, long_text, 1, digest_of(a),
                                        std::string(kTextOne));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(carry_all(a), 2u);
  for (Instance* i : {&a, &b, &c}) {
    std::vector<groups::GroupConversation> held;
    const auto* view = view_of(*i, held);
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->held);
    ASSERT_EQ(view->rows.size(), 2u) << "instance " << int(i->store_fill);
    const auto& first = view->rows[0].message_id == kTextOne ? view->rows[0] : view->rows[1];
    const auto& second = view->rows[0].message_id == kTextOne ? view->rows[1] : view->rows[0];
    EXPECT_EQ(first.text, "hello from ZZZ0");
    EXPECT_EQ(first.sender_identity_id, b.book.identity_id);
    EXPECT_EQ(second.text, long_text);
    ASSERT_TRUE(second.quoted_text);
    EXPECT_EQ(*second.quoted_text, "hello from ZZZ0");
  }
  // A reply to a message the group does not hold is refused.
  auto unknown = groups::queue_group_text(c.book, c.store, kGroupId, "ad1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f", "x", 1,
                                          digest_of(c), std::string("bd1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The quoted message is unavailable in this group.");
}

// Two authors within one second: every member sees a text below the text it answers and each
// author's texts in the order written, whatever their identities and random IDs say.
TEST_F(ThreeInstanceGroup, TwoAuthorsWithinOneSecondKeepTheOrderTheyWereSentAndReceived) {
  const std::int64_t second = static_cast<std::int64_t>(*unix_now_checked());
  ScopedUnixClock clock([second] { return second; });
  create_and_join();
  // IDs that sort against the order of writing.
  constexpr std::string_view kQuestionB = "f11c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  constexpr std::string_view kAnswerA = "011c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  constexpr std::string_view kQuestionA = "f21c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  constexpr std::string_view kAnswerB = "021c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  constexpr std::string_view kOneA = "f31c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  constexpr std::string_view kTwoA = "031c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  const auto say = [&](Instance& from, std::string_view id, std::optional<std::string_view> answers) {
    auto sent = groups::queue_group_text(from.book, from.store, kGroupId, id, "ZZZ0 " + std::string(id), 1,
                                         digest_of(from),
                                         answers ? std::optional<std::string>(*answers) : std::nullopt);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(fanout(from), 2u);
    EXPECT_EQ(carry_all(from), 2u);
  };
  say(b, kQuestionB, std::nullopt);
  say(a, kAnswerA, kQuestionB);
  say(a, kQuestionA, std::nullopt);
  say(b, kAnswerB, kQuestionA);
  say(a, kOneA, std::nullopt);
  say(a, kTwoA, std::nullopt);
  for (Instance* i : {&a, &b, &c}) {
    SCOPED_TRACE(int(i->store_fill));
    std::vector<groups::GroupConversation> held;
    const auto* view = view_of(*i, held);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->rows.size(), 6u);
    std::map<std::string, std::size_t> at;
    for (std::size_t k = 0; k < view->rows.size(); ++k) {
      EXPECT_EQ(view->rows[k].time, static_cast<std::uint64_t>(second));
      at[view->rows[k].message_id] = k;
    }
    const auto before = [&](std::string_view first, std::string_view then) {
      EXPECT_LT(at.at(std::string(first)), at.at(std::string(then))) << first << " before " << then;
    };
    before(kQuestionB, kAnswerA);
    before(kQuestionA, kAnswerB);
    before(kAnswerA, kQuestionA);
    before(kQuestionA, kOneA);
    before(kOneA, kTwoA);
  }
}

// The view keeps each channel's rows between builds: built again with nothing changed it opens no
// history, and a text that reached one channel since shows at once, only that channel opened again.
TEST_F(ThreeInstanceGroup, AViewBuiltAgainOpensOnlyTheChannelThatChanged) {
  create_and_join();
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, "first from ZZZ0", 1, digest_of(b),
                                       std::nullopt));
  EXPECT_EQ(fanout(b), 2u);
  EXPECT_EQ(carry_all(b), 2u);
  std::vector<groups::GroupConversation> held;
  const auto* view = view_of(a, held);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->rows.size(), 1u);
  const auto loads = groups::group_channel_history_loads();
  view = view_of(a, held);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->rows.size(), 1u);
  EXPECT_EQ(groups::group_channel_history_loads(), loads);

  ASSERT_TRUE(groups::queue_group_text(c.book, c.store, kGroupId, kTextTwo, "second from ZZZ0", 1, digest_of(c),
                                       std::nullopt));
  EXPECT_EQ(fanout(c), 2u);
  EXPECT_EQ(carry(c, a), 1u);
  view = view_of(a, held);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->rows.size(), 2u);
  const auto& second = view->rows[0].message_id == kTextTwo ? view->rows[0] : view->rows[1];
  EXPECT_EQ(second.message_id, kTextTwo);
  EXPECT_EQ(second.text, "second from ZZZ0");
  EXPECT_EQ(groups::group_channel_history_loads(), loads + 1);
}

// The group list and the journal keep what they opened while its record stays as it was: read
// again nothing is opened, and a write (an invitation accepted, an operation's copies queued)
// shows at once, with only the written record opened again.
TEST_F(ThreeInstanceGroup, TheListAndTheJournalOpenAgainOnlyARecordThatWasWritten) {
  create();
  auto listed = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty()) << "no invitation carried yet";

  const auto index = journal(a);
  ASSERT_EQ(index.size(), 1u);
  auto before = groups::load_journal_operation(a.store, a.book, index.front());
  ASSERT_TRUE(before && *before);
  EXPECT_TRUE((*before)->queued.items.empty());
  const auto opens = groups::journal_operation_opens();
  auto again = groups::load_journal_operation(a.store, a.book, index.front());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **before);
  EXPECT_EQ(groups::journal_operation_opens(), opens) << "an unchanged operation is not opened again";
  EXPECT_EQ(fanout(a), 2u);
  auto after = groups::load_journal_operation(a.store, a.book, index.front());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->queued.items.size(), 2u) << "the copies the fan-out queued are seen";
  EXPECT_EQ(groups::journal_operation_opens(), opens + 1);

  EXPECT_EQ(carry_all(a), 2u);
  listed = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().joined);
  const auto summaries = groups::group_summary_opens();
  listed = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(groups::group_summary_opens(), summaries) << "an unchanged group is not opened again";
  ASSERT_TRUE(groups::accept_group_invitation(b.book, b.store, kGroupId));
  listed = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().joined) << "the accepted invitation is seen";
  EXPECT_EQ(groups::group_summary_opens(), summaries + 1);
}

TEST_F(ThreeInstanceGroup, AnUpdateRemovingAMemberReachesIt) {
  create_and_join();
  const std::string old_digest = digest_of(c);
  auto updated = groups::queue_group_membership_update(a.book, a.store, kUpdateId, kGroupId, "ZZZ0 group",
                                                       ids(a, {&b}));
  ASSERT_TRUE(updated) << updated.error();
  auto op = groups::load_journal_operation(a.store, a.book, kUpdateId);
  ASSERT_TRUE(op && *op);
  // The removed member's device is in the audience, so it learns of its removal.
  EXPECT_EQ((*op)->audience.size(), 2u);
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(carry_all(a), 2u);
  const auto removed = state(c, kGroupId);
  EXPECT_FALSE(removed.joined);
  EXPECT_EQ(removed.frozen, GroupFreezeReason::Removed);
  auto refused = groups::queue_group_text(c.book, c.store, kGroupId, kTextOne, "still here", 2, digest_of(c),
                                          std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The group is not accepted or is held for review.");
  auto rejoin = groups::accept_group_invitation(c.book, c.store, kGroupId);
  ASSERT_FALSE(rejoin);
  EXPECT_EQ(rejoin.error(), "This group invitation cannot be accepted in its current state.");
  // B moved to epoch 2; a text composed at epoch 1 is refused.
  EXPECT_EQ(state(b, kGroupId).membership.body.epoch, 2u);
  auto stale = groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, "late", 1, old_digest, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Group membership changed; review the current audience before sending.");
  auto fresh = groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, "now", 2, digest_of(b), std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fanout(b), 1u);  // only A is addressed
}

TEST_F(ThreeInstanceGroup, RestartMidFanoutLosesAndDoublesNoCopy) {
  create_and_join();
  // Two texts from B: four copies; B restarts between the two runs of its pump.
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, "one", 1, digest_of(b), std::nullopt));
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextTwo, "two", 1, digest_of(b), std::nullopt));
  // A run that queued the copy to A but stopped before saving its marker.
  auto op = groups::load_journal_operation(b.store, b.book, kTextOne);
  ASSERT_TRUE(op && *op);
  auto copy = groups::group_copy_id(kGroupId, kTextOne, b.book.device_id, a.book.device_id);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(id_of(b, a)), b.store, *copy, (*op)->event, &group_events));
  b.restart();
  EXPECT_EQ(fanout(b), 4u);
  b.restart();
  EXPECT_EQ(fanout(b), 0u);
  EXPECT_EQ(carry_all(b), 4u);
  EXPECT_EQ(carry_all(b), 0u);
  std::vector<groups::GroupConversation> held;
  const auto* view = view_of(c, held);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->rows.size(), 2u);
}

TEST_F(ThreeInstanceGroup, SecondSnapshotForOneEpochFreezesTheGroup) {
  create_and_join();
  // The administrator signs a second, different snapshot for epoch 1 (as a faulty or hostile
  // administrator could) and it reaches B.
  const groups::GroupDirectory directory = groups::group_capable_contact_devices(a.book, a.store);
  auto current = state(a, kGroupId).membership;
  std::vector<GroupMember> others;
  for (const auto& m : current.body.members) {
    if (m.identity_id != a.book.identity_id) others.push_back(m);
  }
  auto forked = groups::sign_group_membership(a.book, kGroupId, 1, "ZZZ0 forked", others, directory);
  ASSERT_TRUE(forked) << forked.error();
  auto received = take_in(b, a, RichEvent{RichEvent::GroupMembership{*forked}});
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(state(b, kGroupId).frozen, GroupFreezeReason::Equivocation);
  // Nothing newer is taken in, and the group takes no events.
  auto newer = groups::sign_group_membership(a.book, kGroupId, 2, "ZZZ0 group", others, directory);
  ASSERT_TRUE(newer);
  auto refused = take_in(b, a, RichEvent{RichEvent::GroupMembership{*newer}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Conflicting group membership is held for explicit review.");
  EXPECT_EQ(groups::group_row_status(false, true).text, "Membership needs review");
  // A snapshot from a member that is not its administrator device is refused before any state.
  auto wrong_sender = take_in(c, b, RichEvent{RichEvent::GroupMembership{*newer}});
  ASSERT_FALSE(wrong_sender);
  EXPECT_EQ(wrong_sender.error(), "A group membership snapshot must arrive from its authenticated administrator device.");
  auto not_group = take_in(c, a, RichEvent{RichEvent::Text{"ZZZ0"}});
  ASSERT_FALSE(not_group);
  EXPECT_EQ(not_group.error(), "This is not an authenticated group event.");
}

// An invitation whose envelope the pair's session refuses (another generation than the session's
// peer side) stores nothing of the group, however often it is polled again; the same snapshot in
// an envelope the session takes is stored with the event.
TEST_F(ThreeInstanceGroup, ARefusedMembershipEventChangesNoGroupState) {
  create();
  const RichEvent invitation{RichEvent::GroupMembership{state(a, kGroupId).membership}};
  const SavedContact& admin = b.contact(id_of(b, a));
  const secure_store::ConversationRoute route{admin.conversation_id, admin.zantle_address, a.book.device_id};
  ConversationEvents events(b.book, group_events, files);
  const brisel::SecretBytes provider_state(brisel::Bytes(8, 0x5a));
  const auto now = *unix_now_checked();
  auto envelope = groups::build_rich_envelope("ce1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f", a.book.identity_id,
                                              a.book.device_id, 77, 4, now, invitation);
  ASSERT_TRUE(envelope) << envelope.error();
  for (int poll = 0; poll < 2; ++poll) {
    auto refused = events.accept_rich_event(b.local(), route, b.store, *envelope, provider_state);
    ASSERT_FALSE(refused);
    auto listed = groups::list_groups(b.store, b.book);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty()) << "poll " << poll;
  }
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(carry_all(a), 2u);
  auto listed = groups::list_groups(b.store, b.book);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
}

// What the group view keeps of a pairwise channel (its group texts and attachment keys) goes when
// that conversation is deleted; another pair's stays.
TEST_F(ThreeInstanceGroup, DeletingAConversationDropsTheGroupViewsCopyOfIt) {
  create_and_join();
  const std::string text = "ZZZ0 a group text that must not outlive its conversation";
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, text, 1, digest_of(b), std::nullopt));
  EXPECT_EQ(fanout(b), 2u);
  EXPECT_EQ(carry_all(b), 2u);
  std::vector<groups::GroupConversation> held;
  const auto* view = view_of(a, held);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->rows.size(), 1u);
  held.clear();
  const std::string with_b = a.contact(id_of(a, b)).conversation_id;
  const std::string with_c = a.contact(id_of(a, c)).conversation_id;
  ASSERT_GE(groups::kept_group_channels(with_b), 1u);
  ASSERT_GE(groups::kept_group_channels(with_c), 1u);
  auto deleted = delete_conversation_locally(a.book, a.contact(id_of(a, b)), a.store, std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(groups::kept_group_channels(with_b), 0u);
  EXPECT_GE(groups::kept_group_channels(with_c), 1u);
}

// Each refresh copies the rows between the view's maps and lists and hands them out: no copy it
// drops leaves a text or its quote behind in freed memory.
TEST_F(ThreeInstanceGroup, TheGroupViewLeavesNoTextInFreedMemory) {
  create_and_join();
  const std::string text = "ZZZ0 a group text that every dropped copy of the view must wipe";
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, text, 1, digest_of(b), std::nullopt));
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextTwo, "ZZZ0 the answer", 1, digest_of(b),
                                       std::string(kTextOne)));
  EXPECT_EQ(fanout(b), 4u);
  EXPECT_EQ(carry_all(b), 4u);
  std::vector<groups::GroupConversation> held;
  const auto* view = view_of(a, held);  // the channels' rows are kept from here on
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->rows.size(), 2u);
  ASSERT_EQ(view->rows[1].quoted_text, text);
  held.clear();
  // The patterns are made before the scan starts: their own temporaries are freed unwiped.
  std::vector<brisel::test::FreedMemoryScan::Pattern> patterns{brisel::test::FreedMemoryScan::text("group text", text)};
  brisel::test::FreedMemoryScan scan(std::move(patterns));
  {
    auto built = groups::build_group_conversations(a.book, a.store);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->size(), 1u);
    EXPECT_EQ(built->front().rows.size(), 2u);
  }
  const auto found = scan.found();
  EXPECT_TRUE(found.empty()) << found.front();
}

// The group pane's whole road: a text this device sent and a long answer to it, a text taken in
// from a member, a short one (kept in the string object itself, which a move leaves behind) and a
// reaction read on the way, drawn into a window that goes within the scan with every row the road
// made; built from the store and again from what the view kept of it.
TEST_F(ThreeInstanceGroup, ThePaneRowsLeaveNoTextInFreedMemory) {
  create_and_join();
  constexpr std::string_view kTextThree = "ae1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  const std::string received = "ZZZ0 a group text from a member, taken in and drawn in the pane";
  // Longer than a formatting buffer keeps in itself, with the quote above it.
  std::string answer = "ZZZ0 this device's answer to it, shown under its quote ";
  while (answer.size() < 600) answer += "and more of it ";
  const std::string shorter = "ZZZ0 short 5";
  ASSERT_TRUE(groups::queue_group_text(b.book, b.store, kGroupId, kTextOne, received, 1, digest_of(b), std::nullopt));
  EXPECT_EQ(fanout(b), 2u);
  EXPECT_EQ(carry_all(b), 2u);
  ASSERT_TRUE(groups::queue_group_text(a.book, a.store, kGroupId, kTextTwo, answer, 1, digest_of(a),
                                       std::string(kTextOne)));
  EXPECT_EQ(fanout(a), 2u);
  EXPECT_EQ(carry_all(a), 2u);
  ASSERT_TRUE(groups::queue_group_text(c.book, c.store, kGroupId, kTextThree, shorter, 1, digest_of(c), std::nullopt));
  EXPECT_EQ(fanout(c), 2u);
  EXPECT_EQ(carry_all(c), 2u);
  // A group text takes no reactions: the reaction is on a text of B's own conversation with A, whose
  // history the group road reads for that channel's group texts.
  const std::string pairwise = "ZZZ0 a text of the pair's own conversation, read with the group's";
  const std::string pairwise_id = "be1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(id_of(b, a)), b.store, pairwise_id, RichEvent{RichEvent::Text{pairwise}}));
  EXPECT_EQ(carry(b, a), 1u);
  {
    auto r = queue_rich_intent(a.book, a.contact(id_of(a, b)), a.store, "ce1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f",
                               RichEvent{RichEvent::Reaction{pairwise_id, "ZZZ0 r1"}});
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(carry(a, b), 1u);
  using Scan = brisel::test::FreedMemoryScan;
  // The patterns and the rows' expected starts are made before the scan starts: their own
  // temporaries are freed unwiped. Short texts less their first byte, which is all a move clears.
  const std::vector<Scan::Pattern> patterns{
      Scan::text("received", received), Scan::text("answer", answer),
      Scan::text("short", std::string_view(shorter).substr(1)), Scan::text("pairwise", pairwise),
      Scan::text("reaction", "ZZ0 r1")};
  const std::vector<std::string> starts = {received, "\u21aa " + received + "\n" + answer, shorter};
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "from the view's kept rows" : "from the store");
    const auto loads = groups::group_channel_history_loads();
    auto all = patterns;
    Scan scan(std::move(all));
    std::vector<int> shown(starts.size(), 0);
    {
      window::RecordingWindow w;
      w.set_current_group_id(std::string(kGroupId));
      desktop::refresh_group_views(w, a.book, a.store);
      for (const auto& r : w.group_message_rows()) {
        for (std::size_t n = 0; n < starts.size(); ++n) shown[n] += r.text == starts[n];
      }
    }
    const auto found = scan.found();
    EXPECT_EQ(groups::group_channel_history_loads() == loads, kept);
    EXPECT_EQ(shown, std::vector<int>(starts.size(), 1)) << "each text in one row";
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  }
}

TEST_F(ThreeInstanceGroup, CopyAuthorizationFollowsTheJournalledAudience) {
  create_and_join();
  auto current = state(a, kGroupId).membership;
  const RichEvent snapshot{RichEvent::GroupMembership{current}};
  // The current snapshot to a device of the creation's audience: authorized.
  EXPECT_TRUE(groups::authorize_group_copy(a.book, a.contact(id_of(a, b)), a.store, snapshot));
  // A member relaying the snapshot is not its administrator.
  auto relayed = groups::authorize_group_copy(b.book, b.contact(id_of(b, c)), b.store, snapshot);
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error(), "This membership copy is not the current local administrator snapshot.");
  auto plain = groups::authorize_group_copy(a.book, a.contact(id_of(a, b)), a.store, RichEvent{RichEvent::Text{"x"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "This is not a group fan-out event.");
  // After an update the old snapshot is no longer the current one.
  ASSERT_TRUE(groups::queue_group_membership_update(a.book, a.store, kUpdateId, kGroupId, "ZZZ0 renamed",
                                                    ids(a, {&b, &c})));
  auto old = groups::authorize_group_copy(a.book, a.contact(id_of(a, b)), a.store, snapshot);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "This membership copy is not the current local administrator snapshot.");
  // A queued plain rich intent cannot carry a group event around the groups.
  auto sneaked = queue_rich_intent(a.book, a.contact(id_of(a, b)), a.store, "cc1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f",
                                   snapshot);
  ASSERT_FALSE(sneaked);
  EXPECT_EQ(sneaked.error(), "Group events are queued by the private groups.");
}

TEST_F(ThreeInstanceGroup, AConflictingCopyHoldsOnlyItsGroup) {
  create_and_join();
  // A second group of A and B only, with one ordinary text.
  constexpr std::string_view kOther = "5e1c1d2e-8a3b-4c5d-9e6f-0a1b2c3d4e5f";
  ASSERT_TRUE(groups::queue_group_creation(a.book, a.store, kOther, "ZZZ0 pair", ids(a, {&b})));
  EXPECT_EQ(fanout(a), 1u);
  EXPECT_EQ(carry(a, b), 1u);
  ASSERT_TRUE(groups::accept_group_invitation(b.book, b.store, kOther));
  auto other_digest = groups::group_membership_digest(state(a, kOther).membership);
  ASSERT_TRUE(groups::queue_group_text(a.book, a.store, kOther, kTextTwo, "fine", 1, *other_digest, std::nullopt));
  // A and C each send a text under one logical ID to the first group: B gets two authenticated
  // copies that differ.
  ASSERT_TRUE(groups::queue_group_text(a.book, a.store, kGroupId, kTextOne, "from A", 1, digest_of(a), std::nullopt));
  ASSERT_TRUE(groups::queue_group_text(c.book, c.store, kGroupId, kTextOne, "from C", 1, digest_of(c), std::nullopt));
  fanout(a);
  fanout(c);
  carry(a, b);
  carry(c, b);
  auto built = groups::build_group_conversations(b.book, b.store);
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->size(), 2u);
  for (const auto& g : *built) {
    if (g.group.group_id == kGroupId) {
      ASSERT_TRUE(g.held);
      EXPECT_EQ(*g.held, "Conflicting authenticated copies of one logical group message were held.");
      EXPECT_TRUE(g.rows.empty());
    } else {
      EXPECT_FALSE(g.held);
      ASSERT_EQ(g.rows.size(), 1u);
      EXPECT_EQ(g.rows[0].text, "fine");
    }
  }
}

TEST_F(ThreeInstanceGroup, LeavingLocallyAndJoiningAgain) {
  create_and_join();
  ASSERT_TRUE(groups::leave_group_locally(b.book, b.store, kGroupId));
  EXPECT_EQ(state(b, kGroupId).frozen, GroupFreezeReason::LeftLocally);
  EXPECT_FALSE(state(b, kGroupId).joined);
  ASSERT_TRUE(groups::accept_group_invitation(b.book, b.store, kGroupId));
  EXPECT_TRUE(state(b, kGroupId).joined);
  EXPECT_FALSE(state(b, kGroupId).frozen);
  auto unknown = groups::leave_group_locally(b.book, b.store, kUpdateId);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "This group has no accepted local state.");
}

}  // namespace
}  // namespace zantle::conversation_testing
