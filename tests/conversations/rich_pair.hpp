/*
 * Builds the state that rich messaging tests start from and moves packets between the two sides by
 * hand. SetUp joins the group and swaps offers, negotiate() then takes both sessions to Ready, and
 * after that a test queues events and calls pump_and_carry() for the side that sends. Both
 * directions share the set of carried IDs and the last acknowledgement. Sessions and outboxes are
 * asked of the stores anew at each step, so a check sees the state left by the step before it.
 */
#pragma once
// Two instances with a joined pairwise MLS group and each other's rich offers imported; helpers
// pump one side and carry its new outbox packets to the other, acknowledging them as collected
// acknowledgements would.
#include <gtest/gtest.h>

#include <set>

#include "src/conversations/delivery_evidence.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::conversation_testing {

class RichPair : public ::testing::Test {
 protected:
  FakeClock clock;
  Instance a{3}, b{4};
  RefusingGroupEvents groups;
  UnavailableAttachmentServices files;
  // Message IDs handed over so far, from both sides. They keep a packet from being delivered or
  // counted twice.
  std::set<std::string> carried;
  // Overwritten by each acknowledgement, so copy it before another pump if a later check needs it.
  std::optional<secure_store::MailboxAcknowledgement> last_ack;
  // The attachment calls of both instances once the session runs (none by default).
  virtual AttachmentServices& attachment_calls() { return files; }

  void SetUp() override {
    befriend(a, b);
    Instance& from = inviter();
    Instance& to = joiner();
    auto packages = published_packages(to, from, 2);
    auto invitation = send_conversation_invitation(from.book, from.contact(), from.store, std::move(packages));
    ASSERT_TRUE(invitation) << invitation.error();
    ConversationEvents events(to.book, groups, files);
    ASSERT_TRUE(deliver(from, to, invitation->delivery.delivery.packet, events));
    // The invitation was delivered above without entering `carried`. Left in the outbox, it would
    // be carried again by the inviter's first pump_and_carry() and counted there.
    acknowledge_all(from);
    share_rich_code(a, b);
    share_rich_code(b, a);
  }
  Instance& inviter() {
    // The identifiers decide who invites, so callers must not assume that it is `a`.
    return local_device_invites(a.book.identity_id, a.book.device_id, b.book.identity_id, b.book.device_id) ? a : b;
  }
  Instance& joiner() { return &inviter() == &a ? b : a; }
  Instance& other(Instance& i) { return &i == &a ? b : a; }

  std::vector<secure_store::QueuedOutgoingDelivery> outbox(Instance& i) {
    auto list = secure_store::retry_ready_deliveries(i.store, clock.now(), false, std::nullopt);
    EXPECT_TRUE(list) << list.error();
    return list->deliveries;
  }
  // Releases every queued delivery of `from`, as collected acknowledgements would.
  void acknowledge_all(Instance& from) {
    for (auto& d : outbox(from)) {
      auto h = secure_store::read_message_packet_header(d.delivery.packet);
      ASSERT_TRUE(h);
      secure_store::MailboxAcknowledgement ack{h->message_id, h->conversation_id, h->sequence,
                                                mailbox::packet_digest(d.delivery.packet), mailbox::kAckDelivered};
      auto evidence = apply_rich_acknowledgement(from.book, from.contact(), from.store, ack, attachment_calls());
      ASSERT_TRUE(evidence) << evidence.error();
      last_ack = ack;
      auto r = secure_store::acknowledge_outgoing_delivery(from.store, d.delivery.peer_device_id, d.slot, ack);
      ASSERT_TRUE(r) << r.error();
    }
  }
  // Pumps `from` and carries every new outbox packet to its peer; the number carried.
  std::size_t pump_and_carry(Instance& from) {
    auto pumped = pump_rich_session(from.book, from.contact(), from.store, groups, attachment_calls());
    EXPECT_TRUE(pumped) << pumped.error();
    Instance& to = other(from);
    ConversationEvents events(to.book, groups, attachment_calls());
    std::size_t n = 0;
    for (auto& d : outbox(from)) {
      if (!carried.insert(d.delivery.message_id).second) continue;
      auto ack = deliver(from, to, d.delivery.packet, events);
      EXPECT_TRUE(ack) << ack.error().error;
      ++n;
    }
    acknowledge_all(from);
    return n;
  }
  rich::Session session_of(Instance& i) {
    auto s = load_rich_session(i.book, i.contact(), i.store);
    EXPECT_TRUE(s) << s.error();
    return s->session;
  }
  void negotiate() {
    // The initiator is read from the session, not taken from inviter(). Each exchange is one
    // packet that moves the other side on: select, confirm and finalize take the pair from
    // SelectPending and AwaitSelect to Ready on both sides.
    Instance& first = session_of(a).negotiation.local_is_initiator ? a : b;
    Instance& second = other(first);
    EXPECT_EQ(session_of(first).negotiation.stage, NegotiationStage::SelectPending);
    EXPECT_EQ(session_of(second).negotiation.stage, NegotiationStage::AwaitSelect);
    EXPECT_EQ(pump_and_carry(first), 1u);  // select
    EXPECT_EQ(session_of(second).negotiation.stage, NegotiationStage::ConfirmPending);
    EXPECT_EQ(pump_and_carry(second), 1u);  // confirm
    EXPECT_EQ(session_of(first).negotiation.stage, NegotiationStage::FinalizePending);
    EXPECT_EQ(pump_and_carry(first), 1u);  // finalize
    EXPECT_EQ(session_of(first).negotiation.stage, NegotiationStage::Ready);
    EXPECT_EQ(session_of(second).negotiation.stage, NegotiationStage::Ready);
  }
};

}  // namespace zantle::conversation_testing
