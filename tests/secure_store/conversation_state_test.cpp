/*
 * Checks how conversation events, their messages and MLS state are committed to the encrypted
 * store, read back, archived and deleted. The tests fill a StoreFixture through the store's own
 * calls, then often move, damage or block rows with direct SQL, and compare dumps of the tables to
 * show that a refused or failed call left nothing behind. Messages arrive through commit_incoming
 * or by promoting a queued one. Reads go through rows the connection keeps opened, so several
 * tests check that this memory follows the tables and forgets deleted conversations. Error texts
 * are compared word for word.
 */
#include "src/secure_store/conversation_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/secure_store/delivery_support.hpp"

namespace zantle::secure_store {
namespace {

using testing::make_packet;
using testing::StoreFixture;
using testing::table_contents;
using testing::uuid_n;

constexpr std::string_view kPeer = "ZZZ0-peer-device";
constexpr std::int64_t kNow = 1500;

// n batches that each remove one record (removing an absent record is fine).
std::vector<ExtensionUpdate> removal_updates(std::size_t n) {
  std::vector<ExtensionUpdate> out;
  // Each batch writes nothing and names one record to remove under the same scope, so the number
  // of batches is all that varies. The tests use 17 for one too many and 16 for the most allowed.
  for (std::size_t i = 0; i < n; ++i) out.push_back(ExtensionUpdate{"m7-rich:a:b", {}, {"x"}});
  return out;
}

// The identifier's own bytes serve as the serialized state. That is enough for these tests, but an
// empty identifier would give an empty state, which the store refuses.
Bytes state_of(std::string_view conversation) { return Bytes(conversation.begin(), conversation.end()); }

// The message ID comes from the same numbering as the event IDs, so message_of(1, ...) belongs to
// event uuid_n(1).
LocalMessage message_of(unsigned id, std::uint64_t at, std::string content = "hello",
                        MessageDirection direction = MessageDirection::Incoming) {
  return LocalMessage{uuid_n(id), direction, at, std::move(content)};
}

// An incoming message committed the way the receive path does it.
StoreResult<EventAcceptance> commit_incoming(SecureStore& store, const std::string& conversation, unsigned id,
                                             std::uint64_t at, std::optional<ByteView> provider = std::nullopt) {
  // Event and message share one ID, and there is no outgoing packet or extension batch. The
  // provider state is saved only when a caller passes one.
  const Bytes state = state_of(conversation);
  return accept_conversation_event(store, conversation, uuid_n(id), message_of(id, at), state, provider, std::nullopt,
                                   std::nullopt, std::nullopt);
}

// Opens the single provider row and returns its clear text. No row gives an empty string and a row
// that will not open gives "unreadable", so a failed comparison shows which of the two happened.
std::string provider_row(StoreFixture& f) {
  auto stmt = f.store.db.prepare("SELECT nonce, ciphertext FROM mls_provider_state WHERE id = 1");
  if (!*stmt->step()) return "";
  auto plain = open_secure_state_record(f.store.key, {kind::kMlsProviderState, {}, std::nullopt},
                                        stmt->column_blob(0), stmt->column_blob(1));
  return plain ? std::string(reinterpret_cast<const char*>(plain->data()), plain->size()) : "unreadable";
}

TEST(SecureStoreConversation, AcceptingAnEventOnceAndReadingItBack) {
  StoreFixture f;
  const std::string conv = uuid_n(100);
  auto first = commit_incoming(f.store, conv, 1, 10, testing::bytes_of("{\"p\":1}"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->already_processed);
  EXPECT_EQ(provider_row(f), "{\"p\":1}");
  const auto before = table_contents(f.store.db);
  // The repeat brings a different provider state on purpose. If a duplicate were written again,
  // {"p":2} would replace {"p":1} and the dump below would differ.
  auto second = commit_incoming(f.store, conv, 1, 10, testing::bytes_of("{\"p\":2}"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_processed);
  EXPECT_FALSE(second->delivery);
  EXPECT_EQ(table_contents(f.store.db), before);
  // Autocommit being on means the early return for a duplicate did not leave a transaction open.
  EXPECT_TRUE(f.store.db.is_autocommit());

  auto messages = load_local_messages(f.store, conv);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0], message_of(1, 10));
  // An unknown conversation is an empty list, while an empty identifier is an error.
  EXPECT_TRUE(load_local_messages(f.store, uuid_n(101))->empty());
  EXPECT_EQ(load_local_messages(f.store, "").error(), "The conversation identifier is empty or invalid.");

  // A row moved under another event's tag is refused, not returned.
  ASSERT_TRUE(commit_incoming(f.store, conv, 2, 11));
  auto t1 = event_tag(f.store.key, conv, uuid_n(1));
  auto t2 = event_tag(f.store.key, conv, uuid_n(2));
  // Row 2 is removed and row 1's sealed bytes are put under its tag. The bytes themselves are
  // genuine, but they were sealed for event 1's tag, so opening them as event 2 must fail.
  ASSERT_TRUE(execute_store_statement(f.store.db, "DELETE FROM messages WHERE event_tag = ?1", {ByteView(*t2)}));
  ASSERT_TRUE(execute_store_statement(
      f.store.db,
      "INSERT INTO messages SELECT conversation_tag, ?2, nonce, ciphertext FROM messages WHERE event_tag = ?1",
      {ByteView(*t1), ByteView(*t2)}));
  EXPECT_EQ(load_local_messages(f.store, conv).error(), "A secure-state record failed authentication.");
}

// A conversation read again on the same connection gives what its rows hold now: a row sealed again
// shows its new text, a row changed in place fails as it did, and a removed row is gone.
TEST(SecureStoreConversation, AConversationReadAgainGivesWhatItsRowsHoldNow) {
  StoreFixture f;
  const std::string conv = uuid_n(100);
  for (unsigned id = 1; id <= 3; ++id) ASSERT_TRUE(commit_incoming(f.store, conv, id, 10 + id));
  // This first read opens the rows, so the later reads run against what the connection already
  // holds.
  ASSERT_EQ(load_local_messages(f.store, conv)->size(), 3u);
  auto tag = [&](unsigned id) { return *event_tag(f.store.key, conv, uuid_n(id)); };
  auto row = [&](unsigned id) {
    auto stmt = f.store.db.prepare("SELECT nonce, ciphertext FROM messages WHERE event_tag = ?1");
    EXPECT_TRUE(stmt->bind_blob(1, tag(id)));
    EXPECT_TRUE(*stmt->step());
    return std::pair<Bytes, Bytes>{stmt->column_blob(0), stmt->column_blob(1)};
  };
  auto put_row = [&](unsigned id, const Bytes& nonce, const Bytes& ciphertext) {
    // The tag is a temporary, and the view of it is valid because the temporary lives until the
    // whole statement has run.
    ASSERT_TRUE(execute_store_statement(f.store.db, "UPDATE messages SET nonce = ?2, ciphertext = ?3 WHERE event_tag = ?1",
                                        {ByteView(tag(id)), ByteView(nonce), ByteView(ciphertext)}));
  };

  // Message 2 sealed again with another text, under its own binding.
  auto json = records::encode_record_compact(StoredMessage{1, conv, uuid_n(2), message_of(2, 12, "edited")});
  auto conv_tag = conversation_tag(f.store.key, conv);
  const Bytes t2 = tag(2);
  // Sealing with the same conversation and event tags makes a row that opens properly, so the read
  // has to show the new text instead of the one it had opened before.
  auto resealed = seal_secure_state_record(f.store.key, {kind::kMessage, *conv_tag, ByteView(t2)}, json->bytes());
  put_row(2, resealed->nonce, resealed->ciphertext);
  auto again = load_local_messages(f.store, conv);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 3u);
  // Only message 2 changed; 1 and 3 must still give their first text.
  for (const auto& m : *again) EXPECT_EQ(m.content, m.message_id == uuid_n(2) ? "edited" : "hello");

  // Message 3 changed in place, its nonce kept.
  const auto [nonce3, ciphertext3] = row(3);
  Bytes changed = ciphertext3;
  // One flipped bit is enough to break authentication. Since the nonce stays the same, a kept text
  // recognised by nonce alone would wrongly be returned here.
  changed[0] ^= 1;
  put_row(3, nonce3, changed);
  auto tampered = load_local_messages(f.store, conv);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "A secure-state record failed authentication.");
  // With the original bytes back the conversation reads again, so a failed read must not be
  // remembered as a lasting failure.
  put_row(3, nonce3, ciphertext3);
  ASSERT_EQ(load_local_messages(f.store, conv)->size(), 3u);

  ASSERT_TRUE(execute_store_statement(f.store.db, "DELETE FROM messages WHERE event_tag = ?1", {ByteView(tag(1))}));
  auto left = load_local_messages(f.store, conv);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  // The deleted row was opened earlier on this connection, so its text must not come back from
  // memory.
  for (const auto& m : *left) EXPECT_NE(m.message_id, uuid_n(1));
}

// Every conversation a contact list shows stays opened on the connection: read again in turn, none
// of their rows is opened again; past the most kept, the least recently read one is opened again.
TEST(SecureStoreConversation, ConversationsReadInTurnStayOpened) {
  StoreFixture f;
  // A contact list of 50, each conversation read in turn.
  constexpr std::size_t kListed = 50;
  std::vector<std::string> conversations;
  // The bound is inclusive, so there is at least one conversation more than the number kept, which
  // the eviction step below needs.
  for (unsigned n = 0; n <= std::max(kListed, kOpenedConversationsKept); ++n) {
    conversations.push_back(uuid_n(1000 + n));
    // Message numbers do not repeat across conversations: n = 0 uses 1 and 2, n = 1 uses 3 and 4,
    // and so on.
    ASSERT_TRUE(commit_incoming(f.store, conversations.back(), 2 * n + 1, 10));
    ASSERT_TRUE(commit_incoming(f.store, conversations.back(), 2 * n + 2, 11));
  }
  // Reads the half-open range from..to in order. The order matters because it decides which
  // conversation was read least recently.
  const auto read = [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
      auto messages = load_local_messages(f.store, conversations[n]);
      ASSERT_TRUE(messages) << messages.error();
      ASSERT_EQ(messages->size(), 2u);
    }
  };
  read(0, kListed);
  // The counter goes up when a stored row is really opened, so an equal value after a second round
  // means those reads were served from memory.
  const auto listed = local_message_rows_opened();
  read(0, kListed);
  EXPECT_EQ(local_message_rows_opened(), listed);
  read(0, kOpenedConversationsKept);
  // Taken once as many conversations as can be kept have been read, and used as the base for the
  // counts below.
  const auto opened = local_message_rows_opened();
  read(0, kOpenedConversationsKept);
  EXPECT_EQ(local_message_rows_opened(), opened);
  // One more conversation than is kept: the first (read least recently) is forgotten.
  read(kOpenedConversationsKept, kOpenedConversationsKept + 1);
  // Each conversation holds two messages, so reading the extra one opens two rows.
  EXPECT_EQ(local_message_rows_opened(), opened + 2);
  // These were not evicted. Together with the extra conversation they fill the memory exactly, so
  // reading them opens nothing and conversation 0 stays out.
  read(1, kOpenedConversationsKept);
  EXPECT_EQ(local_message_rows_opened(), opened + 2);
  read(0, 1);
  // Conversation 0 has to be opened again: 2 rows for the extra conversation and 2 for this one
  // make 4.
  EXPECT_EQ(local_message_rows_opened(), opened + 4);
}

TEST(SecureStoreConversation, EventChecksBeforeTheStoreIsTouched) {
  StoreFixture f;
  const std::string conv = uuid_n(100);
  const auto before = table_contents(f.store.db);
  const Bytes state = state_of(conv);
  const std::string kSame =
      "The outgoing packet, displayed message, and MLS transition do not identify the same conversation event.";
  // A packet for message 1 in conversation 100. The last three cases each disagree with it in one
  // thing: the event, the conversation or the displayed message.
  const OutgoingDeliveryRequest packet_for_1{std::string(kPeer), make_packet({.message = 1, .conversation = 100}), kNow};
  // The state is given as a size, so the 64 MiB buffer exists only while its own case runs.
  struct Case {
    const char* name;
    std::string conversation;
    std::string event;
    std::optional<LocalMessage> message;
    std::size_t state_size;
    std::optional<OutgoingDeliveryRequest> outgoing;
    std::string error;
  };
  // Each size lies just past a limit: 513 against 512 bytes, 67108865 against 64 * 1048576, and
  // 1048577 against 1 MiB. The time 2^63 is one more than a signed 64-bit integer can hold. The
  // event with a zero byte is built with an explicit length, since the literal would otherwise end
  // after "e".
  const Case cases[] = {
      {"513-byte conversation", std::string(513, 'c'), uuid_n(1), std::nullopt, 4, std::nullopt,
       "The conversation identifier is empty or invalid."},
      {"zero byte in event", conv, std::string("e\0v", 3), std::nullopt, 4, std::nullopt,
       "The event identifier is empty or invalid."},
      {"empty state", conv, uuid_n(1), std::nullopt, 0, std::nullopt,
       "The serialized MLS state is empty or exceeds the supported size."},
      {"state one byte over", conv, uuid_n(1), std::nullopt, 67108865, std::nullopt,
       "The serialized MLS state is empty or exceeds the supported size."},
      {"content one byte over", conv, uuid_n(1), message_of(1, 1, std::string(1048577, 'x')), 4, std::nullopt,
       "The local message timestamp or content exceeds the supported size."},
      {"time 2^63", conv, uuid_n(1), message_of(1, 1ull << 63), 4, std::nullopt,
       "The local message timestamp or content exceeds the supported size."},
      {"packet of another event", conv, uuid_n(2), std::nullopt, 4, packet_for_1, kSame},
      {"packet of another conversation", uuid_n(101), uuid_n(1), std::nullopt, 4, packet_for_1, kSame},
      {"message of another event", conv, uuid_n(1), message_of(2, 1), 4, packet_for_1, kSame},
  };
  for (const auto& c : cases) {
    const Bytes s(c.state_size, 1);
    auto r = accept_conversation_event(f.store, c.conversation, c.event, c.message, s, std::nullopt, c.outgoing,
                                       std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A single dump after the loop covers all the cases, since a row written by one of them would
  // still be there.
  EXPECT_EQ(table_contents(f.store.db), before);
  // A provider state that is present but empty is an error, while leaving it out means there is
  // none to save.
  EXPECT_EQ(accept_conversation_event(f.store, conv, uuid_n(1), std::nullopt, state, Bytes{}, std::nullopt,
                                      std::nullopt, std::nullopt)
                .error(),
            "The serialized MLS provider state is empty or too large.");

  // Limits that pass: a 512-byte conversation ID, 1 MiB of content, a 64 MiB state; a message
  // without a packet may carry another ID than the event.
  EXPECT_TRUE(accept_conversation_event(f.store, std::string(512, 'c'), uuid_n(1), message_of(1, 1), state,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Event 3 carries message 9. Without a packet the two IDs need not agree, unlike the last
  // refused case above.
  EXPECT_TRUE(accept_conversation_event(f.store, conv, uuid_n(3), message_of(9, 1, std::string(1048576, 'x')), state,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Exactly 64 * 1048576 bytes, the largest state that is accepted.
  const Bytes big(67108864, 7);
  EXPECT_TRUE(accept_conversation_event(f.store, conv, uuid_n(4), std::nullopt, big, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt));
}

// Starts each test with one queued message and a matching packet: message 1 in conversation 100 on
// both sides. promote can be called again with the same arguments, which makes the second call a
// true repeat.
class ConversationPromotion : public ::testing::Test {
 protected:
  StoreFixture f;
  testing::TestDevice identity = testing::test_device(1);
  testing::TestDevice device = testing::test_device(2);
  std::string conv = uuid_n(100);
  PendingMessage pending;
  OutgoingDeliveryRequest outgoing;
  // Built from the same identifier as conv, so the two have to be changed together.
  Bytes state = state_of(uuid_n(100));
  Bytes provider = testing::bytes_of("{\"provider\":true}");

  void SetUp() override {
    pending = PendingMessage{identity.device_id, device.device_id, "ZZZ0-peer", 3, conv, uuid_n(1), 1000, "queued"};
    outgoing = OutgoingDeliveryRequest{std::string(kPeer), make_packet({.message = 1, .conversation = 100}), kNow};
    // Promotion compares its argument with the stored queue row, so the message has to be queued
    // before promote can succeed.
    ASSERT_TRUE(queue_pending_message(f.store, pending));
  }
  StoreResult<EventAcceptance> promote() {
    return promote_pending_message(f.store, pending, conv, state, ByteView(provider), outgoing);
  }
};

TEST_F(ConversationPromotion, PromotesOnceAndReportsTheSecondAsProcessed) {
  auto first = promote();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->already_processed);
  ASSERT_TRUE(first->delivery);
  EXPECT_EQ(first->delivery->slot, 0);
  // The queue row is exchanged for a receipt and an outbox row in one step. The receipt is what
  // lets a repeat be recognised once the queue row is gone.
  EXPECT_EQ(f.count("pending_messages"), 0);
  EXPECT_EQ(f.count("pending_message_receipts"), 1);
  EXPECT_EQ(f.count("delivery_outbox"), 1);
  auto shown = load_local_messages(f.store, conv);
  ASSERT_EQ(shown->size(), 1u);
  // The queued message has no direction of its own; promotion shows it as an outgoing one.
  EXPECT_EQ((*shown)[0].direction, MessageDirection::Outgoing);
  EXPECT_EQ((*shown)[0].content, "queued");

  const auto before = table_contents(f.store.db);
  auto again = promote();
  ASSERT_TRUE(again) << again.error();
  // The queue row no longer exists here, so the answer has to come from the receipt.
  EXPECT_TRUE(again->already_processed);
  EXPECT_EQ(table_contents(f.store.db), before);

  // The receipt names this conversation; a promotion into another one is refused.
  ASSERT_TRUE(execute_store_statement(f.store.db, "UPDATE pending_message_receipts SET conversation_tag = zeroblob(32)", {}));
  // The statement above overwrote the tag in the receipt, so it no longer matches conv. The repeat
  // must then be an error and not count as already processed.
  EXPECT_EQ(promote().error(), "The queued-message receipt belongs to a different message or conversation.");
}

TEST_F(ConversationPromotion, RefusesAChangedOrMissingQueuedMessage) {
  const auto before = table_contents(f.store.db);
  // Only the text differs from the queued row; the IDs still match, so the content itself must be
  // compared.
  auto changed = pending;
  changed.content = "edited";
  EXPECT_EQ(promote_pending_message(f.store, changed, conv, state, ByteView(provider), outgoing).error(),
            "The pending message changed before its encrypted delivery was committed.");
  // Promotion needs a provider state. Leaving it out is refused with the same text as a changed
  // message.
  EXPECT_EQ(promote_pending_message(f.store, pending, conv, state, std::nullopt, outgoing).error(),
            "The pending message changed before its encrypted delivery was committed.");
  EXPECT_EQ(table_contents(f.store.db), before);
  // The queue row is deleted without leaving a receipt, so the promotion finds neither. That gets
  // its own error and is not reported as already processed.
  ASSERT_TRUE(delete_pending_messages_for_contact(f.store, pending.local_identity_id, pending.local_device_id,
                                                  pending.contact_id, pending.peer_identity_id));
  EXPECT_EQ(promote().error(), "The queued message is no longer available.");
}

TEST_F(ConversationPromotion, AFailureAtAnyWriteLeavesEveryTableUnchanged) {
  // Each write of the transaction is made to fail in turn by a trigger; nothing may remain.
  const char* writes[] = {
      "BEFORE INSERT ON messages",          "BEFORE INSERT ON mls_state",
      "BEFORE INSERT ON processed_events",  "BEFORE DELETE ON delivery_inbox",
      "BEFORE INSERT ON mls_provider_state", "BEFORE INSERT ON delivery_outbox",
      "BEFORE INSERT ON delivery_send_rate", "BEFORE DELETE ON pending_messages",
      "BEFORE INSERT ON pending_message_receipts",
  };
  // A row for the inbox delete to meet.
  const Bytes p = make_packet({.message = 1, .conversation = 100});
  // SQLite runs a delete trigger once for each row that is deleted. Without this inbox row for
  // message 1, the trigger on delivery_inbox would not fire and its case would not fail.
  ASSERT_FALSE(*accept_incoming_delivery(f.store, kPeer, conv, p, testing::opened_of(p, false), kNow));
  const auto before = table_contents(f.store.db);
  for (const char* w : writes) {
    // ABORT undoes just the failing statement and leaves the transaction open, so the earlier
    // writes vanish only if the store rolls back itself. A trigger can fail at each table in turn
    // without a change to the store's code.
    ASSERT_TRUE(f.store.db.exec(std::string("CREATE TEMP TRIGGER fail_write ") + w +
                                " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    auto r = promote();
    ASSERT_FALSE(r) << w;
    // Shows that the failure came from the trigger and not from an earlier check that would have
    // written nothing anyway.
    EXPECT_NE(r.error().find("injected"), std::string::npos) << w << ": " << r.error();
    EXPECT_EQ(table_contents(f.store.db), before) << w;
    // A transaction left open here would also swallow the next round's writes.
    EXPECT_TRUE(f.store.db.is_autocommit()) << w;
    // The name is reused in the next round, so the trigger has to go first.
    ASSERT_TRUE(f.store.db.exec("DROP TRIGGER fail_write"));
  }
  // Held in the optional the operation takes: a batch owns wiping buffers and is never copied.
  std::optional<ExtensionBatch> batch{ExtensionBatch{}};
  batch->updates.push_back(ExtensionUpdate{"m7-rich:a:b", {}, {}});
  batch->updates[0].writes.push_back(ExtensionWrite{"r", SecretBytes(std::span<const std::uint8_t>(p))});
  // The trigger below needs an existing table to attach to, so the table is created here instead
  // of being left to the store.
  ASSERT_TRUE(f.store.db.exec("CREATE TABLE IF NOT EXISTS m7_auxiliary (scope_tag BLOB NOT NULL, record_tag BLOB NOT "
                              "NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, PRIMARY KEY(scope_tag,record_tag))"));
  // A new dump is taken because the earlier one was made before this table existed.
  const auto with_table = table_contents(f.store.db);
  ASSERT_TRUE(f.store.db.exec("CREATE TEMP TRIGGER fail_write BEFORE INSERT ON m7_auxiliary BEGIN SELECT "
                              "RAISE(ABORT, 'injected'); END"));
  const Bytes other_state = state_of(uuid_n(100));
  // No message, packet or provider state this time, so the extension write is the one that meets
  // the trigger.
  auto r = accept_conversation_event(f.store, conv, uuid_n(1), std::nullopt, other_state, std::nullopt, std::nullopt,
                                     std::nullopt, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(table_contents(f.store.db), with_table);
  ASSERT_TRUE(f.store.db.exec("DROP TRIGGER fail_write"));
  // Seventeen updates: refused after everything else was written, so nothing stays.
  batch->updates = removal_updates(17);
  EXPECT_EQ(accept_conversation_event(f.store, conv, uuid_n(1), std::nullopt, other_state, std::nullopt, std::nullopt,
                                      std::nullopt, batch)
                .error(),
            "The authenticated extension update is too large.");
  EXPECT_EQ(table_contents(f.store.db), with_table);
  // Sixteen is the largest number accepted. The same event succeeds now, which also shows that the
  // failed attempts did not leave it marked as processed.
  batch->updates.resize(16);
  EXPECT_TRUE(accept_conversation_event(f.store, conv, uuid_n(1), std::nullopt, other_state, std::nullopt,
                                        std::nullopt, std::nullopt, batch));
  // Accepting event 1 also clears the inbox row that was put there for message 1 at the start.
  EXPECT_EQ(f.count("delivery_inbox"), 0);
}

TEST(SecureStoreConversation, ArchivingLinksChainsAndCountsQueuedDeliveries) {
  StoreFixture f;
  const std::string a = uuid_n(1), b = uuid_n(2), c = uuid_n(3);
  EXPECT_TRUE(load_archived_conversation_ids(f.store, c)->empty());
  ASSERT_TRUE(commit_incoming(f.store, a, 10, 5));
  // Queues a delivery for message 11 in conversation a; this is the one delivery counted below.
  ASSERT_TRUE(testing::admit(f.store, kPeer, make_packet({.message = 11, .conversation = 1}), kNow));
  EXPECT_EQ(f.count("mls_state"), 1);

  // The return value counts queued deliveries. Archiving also drops a's MLS state, since the
  // conversation is no longer active, and saves the provider state passed with it.
  EXPECT_EQ(*archive_conversation_history(f.store, a, b, testing::bytes_of("{\"v\":1}")), 1u);
  EXPECT_EQ(f.count("mls_state"), 0);
  EXPECT_EQ(provider_row(f), "{\"v\":1}");
  const auto once = table_contents(f.store.db);
  // Archiving the same pair again still reports the queued delivery but changes no row.
  EXPECT_EQ(*archive_conversation_history(f.store, a, b, std::nullopt), 1u);
  EXPECT_EQ(table_contents(f.store.db), once);

  ASSERT_TRUE(commit_incoming(f.store, b, 20, 1));
  // b has no queued delivery of its own. The 1 is a's, reached through the earlier link from a to
  // b.
  EXPECT_EQ(*archive_conversation_history(f.store, b, c, std::nullopt), 1u);
  // c was linked to b alone, yet it lists a as well, because b's own predecessors are carried
  // along.
  EXPECT_EQ(*load_archived_conversation_ids(f.store, c), (std::vector<std::string>{a, b}));
  // The messages of every device pair, by time; the archived ones included.
  auto all = load_conversation_messages(f.store, c);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  // Message 20 has time 1 and message 10 time 5, so the one from the newer conversation comes
  // first: time decides, not the order of the chain.
  EXPECT_EQ((*all)[0].message_id, uuid_n(20));
  EXPECT_EQ((*all)[1].message_id, uuid_n(10));

  // The same conversation on both sides: nothing linked, the provider state still saved.
  EXPECT_EQ(*archive_conversation_history(f.store, c, c, testing::bytes_of("{\"v\":2}")), 0u);
  EXPECT_EQ(provider_row(f), "{\"v\":2}");
  EXPECT_EQ(archive_conversation_history(f.store, a, c, Bytes{}).error(),
            "The serialized MLS provider state is empty or too large.");
}

TEST(SecureStoreConversation, ArchivedLinksAreVerifiedAndOrdered) {
  StoreFixture f;
  const std::string active = "ZZZ0-active";
  for (const char* id : {"b", "a", "B"}) ASSERT_TRUE(archive_conversation_history(f.store, id, active, std::nullopt));
  // The order is bytewise, so the capital B (0x42) comes before a (0x61) and b (0x62), whatever
  // the order of insertion.
  EXPECT_EQ(*load_archived_conversation_ids(f.store, active), (std::vector<std::string>{"B", "a", "b"}));

  // Ordering by time, then message ID bytewise; a copy in both conversations comes twice.
  ASSERT_TRUE(commit_incoming(f.store, active, 5, 7));
  ASSERT_TRUE(commit_incoming(f.store, "a", 5, 7));
  ASSERT_TRUE(commit_incoming(f.store, "b", 4, 7));
  auto all = load_conversation_messages(f.store, active);
  // All three messages have time 7, so the ID decides: 4 comes first, then message 5 twice, since
  // copies from different conversations are not merged.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].message_id, uuid_n(4));
  EXPECT_EQ((*all)[1].message_id, uuid_n(5));
  EXPECT_EQ((*all)[2].message_id, uuid_n(5));

  auto active_tag = conversation_tag(f.store.key, active);
  auto other_tag = conversation_tag(f.store.key, "ZZZ0-other");
  // A link sealed under another active conversation fails to open here.
  ASSERT_TRUE(archive_conversation_history(f.store, "c", "ZZZ0-other", std::nullopt));
  // Moves the row under the other active tag without sealing it again. The seal covers the active
  // conversation's tag, so the identifier no longer opens.
  ASSERT_TRUE(execute_store_statement(f.store.db,
                                      "UPDATE conversation_history SET active_conversation_tag = ?1 WHERE "
                                      "active_conversation_tag = ?2",
                                      {ByteView(*active_tag), ByteView(*other_tag)}));
  EXPECT_EQ(load_archived_conversation_ids(f.store, active).error(),
            "An archived conversation identifier failed authentication.");
  auto c_tag = conversation_tag(f.store.key, "c");
  // Cuts the archived tag from 32 to 31 bytes. The error changes from authentication to length, so
  // the length is checked before the row is opened.
  ASSERT_TRUE(execute_store_statement(f.store.db,
                                      "UPDATE conversation_history SET archived_conversation_tag = "
                                      "substr(archived_conversation_tag, 1, 31) WHERE archived_conversation_tag = ?1",
                                      {ByteView(*c_tag)}));
  EXPECT_EQ(load_archived_conversation_ids(f.store, active).error(), "An archived conversation tag has an invalid length.");
}

TEST(SecureStoreConversation, TooManyArchivedHistories) {
  StoreFixture f;
  const std::string active = "ZZZ0-active";
  auto tag = conversation_tag(f.store.key, active);
  // Inserts a link with direct SQL, sealed the way a real one is. It opens normally but goes round
  // the limit in archive_conversation_history, which the last step needs in order to pass that
  // limit.
  auto link = [&](const std::string& id) {
    auto archived = conversation_tag(f.store.key, id);
    auto sealed = seal_secure_state_record(f.store.key, {kind::kConversationHistory, *tag, ByteView(*archived)},
                                           text_bytes(id));
    ASSERT_TRUE(execute_store_statement(f.store.db, "INSERT INTO conversation_history VALUES (?1, ?2, ?3, ?4)",
                                        {ByteView(*tag), ByteView(*archived), ByteView(sealed->nonce),
                                         ByteView(sealed->ciphertext)}));
  };
  // Makes old-0 to old-1023, exactly the 1024 links that can still be read.
  for (int i = 0; i < 1024; ++i) link("old-" + std::to_string(i));
  EXPECT_EQ(load_archived_conversation_ids(f.store, active)->size(), 1024u);
  const auto before = table_contents(f.store.db);
  // Refused before a write, so the dump is unchanged and the existing links stay readable.
  EXPECT_EQ(archive_conversation_history(f.store, "one-more", active, std::nullopt).error(),
            "This conversation has too many archived device histories to update safely.");
  EXPECT_EQ(table_contents(f.store.db), before);
  link("old-1024");
  // With 1025 links the read fails as a whole instead of returning the first 1024, so a caller
  // cannot mistake a cut list for a full one.
  EXPECT_EQ(load_archived_conversation_ids(f.store, active).error(),
            "The conversation has too many archived device histories.");
}

TEST(SecureStoreConversation, DeletingAConversationWithItsPredecessors) {
  StoreFixture f;
  const std::string a = uuid_n(1), b = uuid_n(2), c = uuid_n(3);
  ASSERT_TRUE(commit_incoming(f.store, a, 10, 1));
  ASSERT_TRUE(commit_incoming(f.store, a, 11, 2));
  ASSERT_TRUE(commit_incoming(f.store, b, 12, 3));
  ASSERT_TRUE(commit_incoming(f.store, c, 13, 4));
  ASSERT_TRUE(commit_incoming(f.store, uuid_n(4), 14, 5));
  // One outbox row in a and one inbox row in b, so the deletion has to clean both tables for the
  // predecessors and not just for c.
  ASSERT_TRUE(testing::admit(f.store, kPeer, make_packet({.message = 15, .conversation = 1}), kNow));
  const Bytes p = make_packet({.message = 16, .conversation = 2});
  ASSERT_FALSE(*accept_incoming_delivery(f.store, kPeer, b, p, testing::opened_of(p, false), kNow));
  ASSERT_TRUE(archive_conversation_history(f.store, a, b, std::nullopt));
  ASSERT_TRUE(archive_conversation_history(f.store, b, c, std::nullopt));
  // c also stands as the archived side of a link.
  ASSERT_TRUE(archive_conversation_history(f.store, c, uuid_n(4), std::nullopt));

  const auto before = table_contents(f.store.db);
  auto seventeen = removal_updates(17);
  // The number of batches is checked with everything else in place, and the dump shows that
  // nothing was deleted.
  EXPECT_EQ(delete_local_conversation(f.store, c, std::nullopt, seventeen).error(),
            "The conversation extension deletion is too large.");
  EXPECT_EQ(table_contents(f.store.db), before);

  auto sixteen = removal_updates(16);
  auto removed = delete_local_conversation(f.store, c, testing::bytes_of("{\"kept\":1}"), sixteen);
  ASSERT_TRUE(removed) << removed.error();
  // Counts messages along the chain: two in a, one in b and one in c make 4. The message in
  // uuid_n(4) is the one left, since that conversation follows c and does not precede it.
  EXPECT_EQ(*removed, 4u);
  EXPECT_EQ(f.count("messages"), 1);
  EXPECT_EQ(f.count("delivery_outbox"), 0);
  EXPECT_EQ(f.count("delivery_inbox"), 0);
  // The link in which c is the archived side goes too; otherwise uuid_n(4) would point at a
  // conversation that no longer exists.
  EXPECT_EQ(f.count("conversation_history"), 0);
  EXPECT_EQ(provider_row(f), "{\"kept\":1}");
  // The ledger stays: a re-delivered event is still known.
  EXPECT_TRUE(commit_incoming(f.store, a, 10, 1)->already_processed);
  // Deleting a conversation that was never stored is not an error and reports 0.
  EXPECT_EQ(*delete_local_conversation(f.store, uuid_n(9), std::nullopt, {}), 0u);
}


TEST(SecureStoreConversation, DeletingAConversationDropsItsTextsFromTheConnectionsMemory) {
  StoreFixture f;
  const std::string old = uuid_n(1), current = uuid_n(2), other = uuid_n(3);
  ASSERT_TRUE(commit_incoming(f.store, old, 10, 1));
  ASSERT_TRUE(commit_incoming(f.store, current, 11, 2));
  ASSERT_TRUE(commit_incoming(f.store, other, 12, 3));
  ASSERT_TRUE(archive_conversation_history(f.store, old, current, std::nullopt));
  // A reference to the connection's own memory, so the checks after the deletion see its current
  // content.
  auto& memory = connection_memory(f.store);
  for (const auto& id : {old, current, other}) {
    // This read also opens the rows of the conversation and its archived ones, which fills
    // memory.conversations; the seed messages are put in by hand below.
    auto messages = load_conversation_messages(f.store, id);
    ASSERT_TRUE(messages) << messages.error();
    KeptConversationMessages kept;
    kept.conversation_id = id;
    // The stamp ties the kept messages to the state of the store at this moment. The list is moved
    // in last, after its result has been checked.
    kept.stamp = *store_change_stamp(f.store);
    kept.messages = std::move(*messages);
    keep_seed_messages(memory, std::move(kept));
  }
  ASSERT_EQ(memory.seed_messages.size(), 3u);
  const auto opened = [&](const std::string& id) {
    auto tag = conversation_tag(f.store.key, id);
    return std::any_of(memory.conversations.begin(), memory.conversations.end(),
                       [&](const OpenedConversation& c) { return c.conversation_tag == *tag; });
  };
  // Makes sure all three are really held first; otherwise the checks after the deletion would pass
  // on an empty memory.
  ASSERT_TRUE(opened(old) && opened(current) && opened(other));

  // Deletes current, and with it its predecessor old. The third conversation is not linked to
  // either and must stay in memory.
  ASSERT_TRUE(delete_local_conversation(f.store, current, std::nullopt, {}));
  std::vector<std::string> seeds;
  for (const auto& k : memory.seed_messages) seeds.push_back(k.conversation_id);
  EXPECT_EQ(seeds, std::vector<std::string>{other}) << "the deleted pair's and its predecessor's texts are gone";
  EXPECT_FALSE(opened(old) || opened(current));
  EXPECT_TRUE(opened(other));
}

TEST(SecureStoreConversation, CommittedEventsLeaveNoClearTextInTheFiles) {
  StoreFixture f;
  // A readable identifier, so that it can be searched for in the raw files just like the message
  // text.
  const std::string conv = "zzz0-conversation-9";
  const Bytes state = state_of(conv);
  ASSERT_TRUE(accept_conversation_event(f.store, conv, uuid_n(7), message_of(7, 1, "ZZZ0 unmistakable words"), state,
                                        testing::bytes_of("{\"ZZZ0provider\":1}"), std::nullopt, std::nullopt,
                                        std::nullopt));
  ASSERT_TRUE(archive_conversation_history(f.store, conv, "zzz0-conversation-10", std::nullopt));
  // A passive checkpoint copies what it can from the write-ahead log into the main file without
  // waiting for other connections, so the search meets the rows in both places.
  ASSERT_TRUE(f.store.db.exec("PRAGMA wal_checkpoint(PASSIVE)"));
  const std::string db = (f.dir / "secure-state.db").string();
  for (const char* needle : {"ZZZ0 unmistakable", "zzz0-conversation", "ZZZ0provider", "00000008-0000-4000"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      // The log and shared-memory files need not exist, and grep would report an error for a
      // missing one.
      if (!std::filesystem::exists(db + suffix)) continue;
      std::string out;
      // The -a option makes grep read the binary file as text and -F takes the needle literally.
      // Its exit status is nonzero when nothing matches, which is the good case here, so the
      // printed count is checked and not the status.
      testing::run_command("grep -c -a -F '" + std::string(needle) + "' '" + db + suffix + "'", &out);
      EXPECT_EQ(out, "0\n") << needle << " in " << db << suffix;
    }
  }
}

}  // namespace
}  // namespace zantle::secure_store
