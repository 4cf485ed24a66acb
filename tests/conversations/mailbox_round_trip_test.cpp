// The mailbox round trip between two instances over the in-memory DHT: events both ways,
// restarts, a failed send retried, a tampered slot.
#include <gtest/gtest.h>

#include "tests/conversations/mailbox_pair.hpp"

namespace zantle::conversation_testing {
namespace {

class MailboxRoundTrip : public MailboxPair {};

TEST_F(MailboxRoundTrip, EventsCrossBothWaysAndAcksTurnQueuedIntoDelivered) {
  negotiate_over_mailbox();
  events_cross_both_ways();
}

TEST_F(MailboxRoundTrip, RestartsBetweenPollAndAckAndBeforeTheSend) {
  negotiate_over_mailbox();
  // b takes the packet in and stops before its acknowledgement: after the restart the same packet
  // is polled again, acknowledged as known, and shows once.
  const std::string first_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d11";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, first_id, RichEvent{RichEvent::Text{"once"}}));
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files));
  EXPECT_EQ(send_outbox(a), 1u);
  const std::size_t before = shown_count(b);
  EXPECT_EQ(poll_into(b, false), 1u);
  EXPECT_EQ(collect_acks(a), 0u) << "no acknowledgement was published";
  b.restart();
  EXPECT_EQ(poll_into(b), 1u);
  EXPECT_EQ(shown_count(b), before + 1);
  EXPECT_EQ(collect_acks(a), 1u);
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, first_id, "submitted"), "delivered");

  // a restarts with a sealed packet it never handed to the mailbox: it goes after the restart.
  const std::string second_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d12";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, second_id, RichEvent{RichEvent::Text{"after"}}));
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files));
  a.restart();
  EXPECT_EQ(tick(a), 1u);
  ASSERT_TRUE(shown_message(b, second_id));
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, second_id, "submitted"), "delivered");
}

TEST_F(MailboxRoundTrip, AFailedSendLetsALaterPacketArriveFirstAndTheRetryIsAccepted) {
  negotiate_over_mailbox();
  const std::string first_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d21";
  const std::string second_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d22";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, first_id, RichEvent{RichEvent::Text{"first"}}));
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, second_id, RichEvent{RichEvent::Text{"second"}}));
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files));
  // The first send fails (it never reaches the mailbox); the second goes.
  EXPECT_EQ(send_outbox(a, second_id), 1u);
  EXPECT_EQ(poll_into(b), 1u);
  EXPECT_TRUE(shown_message(b, second_id));
  EXPECT_FALSE(shown_message(b, first_id));
  EXPECT_EQ(collect_acks(a), 1u);
  // The retry of the first arrives later and is accepted.
  EXPECT_EQ(send_outbox(a), 1u);
  EXPECT_EQ(poll_into(b), 1u);
  EXPECT_TRUE(shown_message(b, first_id));
  EXPECT_EQ(collect_acks(a), 1u);
  for (const auto& id : {first_id, second_id}) {
    EXPECT_EQ(*outgoing_message_status(a.book, a.store, id, "submitted"), "delivered") << id;
  }
}

TEST_F(MailboxRoundTrip, AFlippedSlotBitFailsThePollAndNothingIsStored) {
  negotiate_over_mailbox();
  const std::string id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d31";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, id, RichEvent{RichEvent::Text{"tampered"}}));
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files));
  ASSERT_EQ(send_outbox(a), 1u);
  auto records = nodes.run(mailbox::derive_pairwise_records(*nodes.a_api, pair_of(a), true, context_of(a).checks));
  ASSERT_TRUE(records) << records.error();
  const auto subkey = mailbox::message_slot_subkey(outbox(a)[0].slot);
  ASSERT_TRUE(subkey);
  ASSERT_TRUE(nodes.a_node.dht->modify(records->mailbox_key.opaque_record_key(),
                                       [&](brisel::testing::InMemoryDHT::StoredRecord& r) {
                                         auto& data = r.subkeys.at(*subkey).data;
                                         data[data.size() / 2] ^= 0x01;
                                       }));
  auto polled = nodes.run(mailbox::poll_mailbox(context_of(b), pair_of(b), now()));
  EXPECT_FALSE(polled && !polled->empty()) << "the altered packet is never handed over";
  EXPECT_FALSE(shown_message(b, id));
  EXPECT_FALSE(*secure_store::is_event_processed(b.store, b.contact().conversation_id, id));
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, id, "submitted"), "queued");
  EXPECT_EQ(outbox(a).size(), 1u) << "the sender keeps its packet for a later retry";
}

}  // namespace
}  // namespace zantle::conversation_testing
