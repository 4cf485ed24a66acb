// Local deletion of a one-to-one conversation on the three-instance mesh: the pair's rich records
// go in one transaction, another conversation's stay; malformed records hold the deletion.
#include <gtest/gtest.h>

#include "src/conversations/conversation_deletion.hpp"
#include "src/conversations/conversation_view.hpp"
#include "src/device_history/synchronized_rows.hpp"
#include "src/device_history/private_history.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "tests/conversations/groups/group_mesh.hpp"

namespace zantle::conversation_testing {
namespace {

// Plants and counts extension records in the stores of the GroupMesh instances a, b and c, so that
// a test can see what delete_conversation_locally removed and what it left. Messages enter through
// queue_rich_intent and raw records through put. The checks then read the store directly instead
// of trusting the deletion's own result. The ASSERT lines inside the void helpers leave just the
// helper, so a test goes on after a failed put or send_text with the failure already recorded.
class ConversationDeletion : public GroupMesh {
 protected:
  std::string rich_scope_of(Instance& i) { return rich::rich_scope(i.book.identity_id, i.book.device_id); }
  // A listing that fails is recorded as a test failure and still yields an empty vector, because
  // EXPECT does not return.
  std::vector<std::string> record_ids(Instance& i, std::string_view scope) {
    auto list = secure_store::list_extension_records(i.store, scope);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    if (list) {
      for (auto& [id, bytes] : *list) ids.push_back(id);
    }
    return ids;
  }
  // Matches on the start of the record ID, so "intent-" counts "intent-0c..." and passes over
  // "packet-0c..." in the same scope.
  std::size_t count_prefix(Instance& i, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& id : record_ids(i, rich_scope_of(i))) n += id.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Stores the bytes of the text as given, with no parsing here, which is how the tests plant
  // records that are not valid JSON.
  void put(Instance& i, std::string_view scope, std::string_view id, std::string_view text) {
    std::vector<secure_store::ExtensionWrite> writes;
    writes.push_back({std::string(id), brisel::SecretBytes(brisel::ByteView(
                                           reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))});
    // The second member lists the writes and the third the IDs to drop; HeldCases uses the third
    // to take its planted records out again.
    const secure_store::ExtensionUpdate update{std::string(scope), std::move(writes), {}};
    ASSERT_TRUE(secure_store::commit_extension_updates(i.store, std::span(&update, 1)));
  }
  void send_text(Instance& from, Instance& to, std::string_view id, std::string_view text) {
    auto q = queue_rich_intent(from.book, from.contact(id_of(from, to)), from.store, id, RichEvent{RichEvent::Text{
                                                                                             std::string(text)}});
    ASSERT_TRUE(q) << q.error();
  }
};

TEST_F(ConversationDeletion, RemovesOnePairAndKeepsTheOther) {
  send_text(a, b, "0a000000-0000-4000-8000-000000000001", "to b");
  carry(a, b);
  // Queued after the carry, so its intent is still in the scope when the pair with b is deleted.
  send_text(a, c, "0a000000-0000-4000-8000-000000000002", "to c");  // stays queued
  const SavedContact& with_b = a.contact(id_of(a, b));
  const SavedContact& with_c = a.contact(id_of(a, c));
  ASSERT_TRUE(*rich_projection_exists(a.book, with_b, a.store));
  // The file draft lies in its own scope under a key made from the contact's ID, so its removal
  // shows that the deletion reaches beyond the rich scope.
  put(a, kFileDraftsScope, contact_record_key(a.book, with_b.id), "{}");
  ASSERT_TRUE(delete_conversation_locally(a.book, with_b, a.store, std::nullopt));
  EXPECT_FALSE(*rich_projection_exists(a.book, with_b, a.store));
  EXPECT_TRUE(*rich_projection_exists(a.book, with_c, a.store));
  // The one intent left is the message to c; the pending check below confirms this by its ID.
  EXPECT_EQ(count_prefix(a, "intent-"), 1u);
  auto index = rich::load_rich_index(a.store, rich_scope_of(a));
  // Two things are tested before the index is used: that the load succeeded, and that there is an
  // index at all.
  ASSERT_TRUE(index && *index);
  EXPECT_TRUE((*index)->pending.contains("0a000000-0000-4000-8000-000000000002"));
  EXPECT_TRUE(secure_store::load_local_messages(a.store, with_b.conversation_id)->empty());
  EXPECT_TRUE(record_ids(a, kFileDraftsScope).empty());
  auto history = device_history::private_history_scope(a.book);
  ASSERT_TRUE(history);
  auto hidden = secure_store::read_extension_record(a.store, *history,
                                                    device_history::history_visibility_id(with_b.zantle_address));
  // The visibility record for b's address has to exist after the deletion and hold exactly the
  // text false; a missing record would fail here.
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*hidden)->data()), (*hidden)->size()), "false");
}

TEST_F(ConversationDeletion, HeldCases) {
  send_text(a, b, "0b000000-0000-4000-8000-000000000001", "to b");
  // A copy, because the saved contact is changed further down while with_b must keep the verified
  // state.
  const SavedContact with_b = copy_contact(a.contact(id_of(a, b)));
  // A malformed intent anywhere in the scope holds every deletion; only its ID is named.
  put(a, rich_scope_of(a), "intent-0c000000-0000-4000-8000-000000000009", "not json");
  auto held = delete_conversation_locally(a.book, with_b, a.store, std::nullopt);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "A private intent is malformed; deletion was held.");
  // The queued text to b plus the planted record: a held deletion leaves even the well-formed
  // intent in place.
  EXPECT_EQ(count_prefix(a, "intent-"), 2u);
  {
    // The bad intent has to go before the next case, or its error could answer in place of the one
    // for the packet.
    const secure_store::ExtensionUpdate drop{rich_scope_of(a), {}, {"intent-0c000000-0000-4000-8000-000000000009"}};
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&drop, 1)));
  }
  // An empty array is valid JSON, yet it does not pass as a packet.
  put(a, rich_scope_of(a), "packet-0c000000-0000-4000-8000-000000000009", "[]");
  auto packet = delete_conversation_locally(a.book, with_b, a.store, std::nullopt);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error(), "A private packet is malformed; deletion was held.");
  {
    const secure_store::ExtensionUpdate drop{rich_scope_of(a), {}, {"packet-0c000000-0000-4000-8000-000000000009"}};
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&drop, 1)));
  }
  // While the identity is locked nothing changes.
  a.book.storage_locked = true;
  auto locked = delete_conversation_locally(a.book, with_b, a.store, std::nullopt);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "A writable current device is required for private history.");
  // Unlocked again so that the cases below are refused for their own reasons and not for the lock.
  a.book.storage_locked = false;
  EXPECT_EQ(count_prefix(a, "intent-"), 1u);
  // No longer verified: with a projection the context's text, nothing deleted.
  a.contact_mut(id_of(a, b)).locally_verified = false;
  // Passes the saved contact itself, so the argument and the book agree that it is unverified. The
  // queued text to b gives this pair a projection, unlike the unverified pair in the next test,
  // whose deletion succeeds.
  auto unverified = delete_conversation_locally(a.book, a.contact(id_of(a, b)), a.store, std::nullopt);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error(), "Verify this private contact before using rich messages.");
  // A contact that is not the saved one is refused.
  SavedContact stranger = copy_contact(with_b);
  // Differs from with_b in its ID alone.
  stranger.id = 99;
  auto not_saved = delete_conversation_locally(a.book, stranger, a.store, std::nullopt);
  ASSERT_FALSE(not_saved);
}

TEST_F(ConversationDeletion, WithoutProjectionDeletesBySavedIdAndAnEmptyIdIsNothing) {
  SavedContact fresh = copy_contact(a.contact(id_of(a, c)));
  // Cleared in the copy and in the saved contact alike, so the two do not disagree about
  // verification.
  fresh.locally_verified = false;
  a.contact_mut(id_of(a, c)).locally_verified = false;
  // Nothing has been queued for c, so the deletion has no projection to work from and must go by
  // the conversation ID.
  ASSERT_FALSE(*rich_projection_exists(a.book, fresh, a.store));
  // A displayed message in this conversation and one in another: only the first goes.
  const SavedContact& with_b = a.contact(id_of(a, b));
  ASSERT_FALSE(fresh.conversation_id.empty());
  // If both contacts shared one conversation ID, the check that b's messages survive would mean
  // nothing.
  ASSERT_NE(fresh.conversation_id, with_b.conversation_id);
  const brisel::Bytes mls_state{'Z', 'Z', 'Z', '0'};
  const auto shown = [&](const std::string& conversation, const std::string& id) {
    auto accepted = secure_store::accept_conversation_event(
        a.store, conversation, id, LocalMessage{id, MessageDirection::Incoming, 1797500000, "kept or not"},
        brisel::ByteView(mls_state), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(accepted) << accepted.error();
  };
  shown(fresh.conversation_id, "0d000000-0000-4000-8000-000000000001");
  shown(with_b.conversation_id, "0d000000-0000-4000-8000-000000000002");
  ASSERT_FALSE(secure_store::load_local_messages(a.store, fresh.conversation_id)->empty());
  // Counted before the deletion, so the later comparison holds whatever number of messages b's
  // conversation has.
  const std::size_t with_b_messages = secure_store::load_local_messages(a.store, with_b.conversation_id)->size();
  EXPECT_TRUE(delete_conversation_locally(a.book, fresh, a.store, std::nullopt));
  EXPECT_TRUE(secure_store::load_local_messages(a.store, fresh.conversation_id)->empty());
  EXPECT_EQ(secure_store::load_local_messages(a.store, with_b.conversation_id)->size(), with_b_messages);
  // With no conversation ID there is nothing to look up, and the call must report success and not
  // an error.
  fresh.conversation_id.clear();
  EXPECT_TRUE(delete_conversation_locally(a.book, fresh, a.store, std::nullopt));
}

}  // namespace
}  // namespace zantle::conversation_testing
