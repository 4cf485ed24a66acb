/*
 * Queues, loads and deletes pending messages in a store fixture and checks the returned errors
 * together with the rows left behind. Local identity, device, contact and peer together select one
 * queue, so the calls must repeat the values that the message helper fills in. States that queuing
 * refuses to create are written straight into the tables with SQL or fixture helpers, and the next
 * call meets them as stored data.
 */
#include "src/secure_store/pending_queue.hpp"

#include <gtest/gtest.h>

#include "tests/secure_store/fixture.hpp"

namespace zantle::secure_store {
namespace {

using testing::StoreFixture;
using testing::table_contents;
using testing::uuid_n;

const std::string kIdA = "BRS0:" + std::string(43, 'A');
const std::string kIdE = "BRS0:" + std::string(43, 'E');
const std::string kIdI = "BRS0:" + std::string(43, 'I');

// A larger n gives an earlier creation time, so queue order and time order are opposites:
// message(1) is from 1699999999, message(2) from 1699999998.
PendingMessage message(unsigned n, std::string peer = "ZZZ0-peer", std::int32_t contact = 4) {
  return PendingMessage{kIdA, kIdE, std::move(peer), contact, "", uuid_n(n), 1700000000 - n, "text " + std::to_string(n)};
}

TEST(SecureStoreQueue, QueueIsIdempotentOrderedAndRefusesConflicts) {
  StoreFixture f;
  ASSERT_TRUE(queue_pending_message(f.store, message(1)));
  ASSERT_TRUE(queue_pending_message(f.store, message(1)));
  ASSERT_TRUE(queue_pending_message(f.store, message(2)));
  EXPECT_EQ(f.count("pending_messages"), 2);
  auto loaded = load_pending_messages(f.store, kIdA, kIdE, 4, "ZZZ0-peer");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0], message(1));  // queue order, although its time is later
  EXPECT_EQ((*loaded)[1], message(2));

  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type. The message ID stays that of message(1), so each change collides with its row.
  for (auto change : {+[](PendingMessage& m) { m.content = "other"; }, +[](PendingMessage& m) { m.created_at_unix++; },
                      +[](PendingMessage& m) { m.conversation_id = "zzz0-conversation"; }}) {
    auto m = message(1);
    change(m);
    auto r = queue_pending_message(f.store, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A different queued message already uses this ID.");
  }
  EXPECT_EQ(f.count("pending_messages"), 2);

  // A receipt makes the message count as committed, with no row left.
  auto b = bind_pending_message(f.store.key, message(3));
  // message(3) was never queued, so the receipt alone causes the refusal below, even though its
  // content tag matches exactly.
  ASSERT_TRUE(execute_store_statement(f.store.db, "INSERT INTO pending_message_receipts VALUES (?1, ?2, ?3, ?4)",
                                      {ByteView(b->scope_tag), ByteView(b->event_tag), ByteView(b->content_tag),
                                       ByteView(b->conversation_tag)}));
  auto committed = queue_pending_message(f.store, message(3));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "This message has already been committed for delivery.");

  // Order numbers follow the largest one, reused after it is deleted.
  ASSERT_TRUE(f.store.db.exec("DELETE FROM pending_messages WHERE queue_order = 2"));
  // Orders 1 and 2 were in use; with 2 deleted the largest is 1, so message(4) gets 2 and not 3.
  ASSERT_TRUE(queue_pending_message(f.store, message(4)));
  EXPECT_EQ(*query_store_count(f.store.db, "SELECT MAX(queue_order) FROM pending_messages", {}), 2);

  // Messages 1 and 4 go. A second call finds nothing and returns 0, not an error, and the receipt
  // outlives both deletions.
  EXPECT_EQ(*delete_pending_messages_for_contact(f.store, kIdA, kIdE, 4, "ZZZ0-peer"), 2);
  EXPECT_EQ(*delete_pending_messages_for_contact(f.store, kIdA, kIdE, 4, "ZZZ0-peer"), 0);
  EXPECT_EQ(f.count("pending_message_receipts"), 1);
}

TEST(SecureStoreQueue, OwnerAndCapacity) {
  {
    StoreFixture f;
    // The identity matches but the device doesn't, which is enough for a refusal; with the device
    // replaced the same message goes in.
    f.put_owner(kIdA, kIdI);
    auto r = queue_pending_message(f.store, message(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The queued message does not belong to the reconciled local identity.");
    f.put_owner(kIdA, kIdE);
    EXPECT_TRUE(queue_pending_message(f.store, message(1)));
  }
  const std::string full = "The secure pending-message queue is full. Existing messages were preserved.";
  {
    // 64 for one peer: the 64th is accepted, the 65th refused; another peer still has room.
    StoreFixture f;
    for (unsigned i = 0; i < 64; ++i) ASSERT_TRUE(queue_pending_message(f.store, message(i))) << i;
    const auto before = table_contents(f.store.db);
    auto r = queue_pending_message(f.store, message(64));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), full);
    EXPECT_EQ(table_contents(f.store.db), before);
    // This is the ID of the refused message: the limit of 64 belongs to the scope, and the refusal
    // left nothing behind that could conflict.
    EXPECT_TRUE(queue_pending_message(f.store, message(64, "ZZZ1-peer")));
  }
  {
    // 511 rows of others: the 512th is accepted, the 513th refused (the count comes before any row opens).
    StoreFixture f;
    // The recursion ends at i = 511, giving orders 1 to 511. The random blobs keep the rows
    // distinct, and none of them is a sealed row that could be opened.
    ASSERT_TRUE(f.store.db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 511) INSERT INTO pending_messages "
        "SELECT i, x'00', randomblob(32), randomblob(32), x'00', x'00', x'00', x'00' FROM n"));
    ASSERT_TRUE(queue_pending_message(f.store, message(1)));
    auto r = queue_pending_message(f.store, message(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), full);
  }
}

TEST(SecureStoreQueue, LoadingRefusesRowsThatDoNotBelong) {
  {
    // 65 rows of one scope (filed directly; queuing stops at 64).
    StoreFixture f;
    for (unsigned i = 0; i < 65; ++i) f.put_queued_message(message(i), i + 1);
    auto r = load_pending_messages(f.store, kIdA, kIdE, 4, "ZZZ0-peer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The saved pending-message queue exceeds its supported capacity.");
  }
  {
    StoreFixture f;
    ASSERT_TRUE(queue_pending_message(f.store, message(1)));
    // The order is part of what the row is sealed under, so moving it from 1 to 9 breaks
    // authentication. The failed load keeps the row.
    ASSERT_TRUE(f.store.db.exec("UPDATE pending_messages SET queue_order = 9"));
    auto r = load_pending_messages(f.store, kIdA, kIdE, 4, "ZZZ0-peer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A secure-state record failed authentication.");
    EXPECT_EQ(f.count("pending_messages"), 1);
  }
  {
    StoreFixture f;
    ASSERT_TRUE(queue_pending_message(f.store, message(1)));
    // The peer tag isn't part of the row's seal, so the row still opens; a separate comparison
    // catches the change.
    ASSERT_TRUE(f.store.db.exec("UPDATE pending_messages SET peer_tag = x'00'"));
    auto r = load_pending_messages(f.store, kIdA, kIdE, 4, "ZZZ0-peer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A queued message does not match its saved recipient.");
  }
  {
    StoreFixture f;
    auto empty = load_pending_messages(f.store, kIdA, kIdE, 4, "ZZZ0-peer");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(load_pending_messages(f.store, kIdA, kIdE, -1, "ZZZ0-peer").error(),
              "The pending-message contact is invalid.");
  }
}

TEST(SecureStoreQueue, ProcessedEventLedger) {
  StoreFixture f;
  auto c = conversation_tag(f.store.key, "conv-a");
  auto e = event_tag(f.store.key, "conv-a", "ev-1");
  ASSERT_TRUE(execute_store_statement(f.store.db,
                                      "INSERT INTO processed_events (conversation_tag, event_tag) VALUES (?1, ?2)",
                                      {ByteView(*c), ByteView(*e)}));
  // The event counts as processed only within its own conversation: the same event ID under conv-b
  // isn't found.
  EXPECT_TRUE(*is_event_processed(f.store, "conv-a", "ev-1"));
  EXPECT_FALSE(*is_event_processed(f.store, "conv-b", "ev-1"));
  EXPECT_FALSE(*is_event_processed(f.store, "conv-a", "ev-2"));
  EXPECT_EQ(is_event_processed(f.store, "", "ev-1").error(), "The conversation identifier is empty or invalid.");
  EXPECT_EQ(is_event_processed(f.store, "conv-a", "").error(), "The event identifier is empty or invalid.");
}

}  // namespace
}  // namespace zantle::secure_store
