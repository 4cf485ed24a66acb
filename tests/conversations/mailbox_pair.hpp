#pragma once
// Two instances on two nodes: packets leave through the mailbox send job, arrive through the poll
// job, are acknowledged through the acknowledgement jobs and the acknowledgement window. A small
// driver does what the delivery timers do, and runs a job again, as a later pass of theirs would,
// when the network asked to try again later. The attachment calls both instances use are the
// fixture's choice (none by default). The nodes are the fixture's too: two test nodes over one
// in-memory DHT (MailboxPair), or two nodes of a namespace network; each holds the instances' job
// contexts (`a_context`, `b_context`), runs a job for one of them (`run_as`), lets a write settle
// before the next read (`settle`) and waits for that later pass (`recover_as`).
#include <gtest/gtest.h>

#include "src/conversations/own_history_route.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/pairwise.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "tests/conversations/rich_pair.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::conversation_testing {

// Both instances' jobs on one runtime over one in-memory DHT, where a write is read at once.
struct InMemoryMailboxNodes : mailbox::testing::TwoNodes {
  template <class T>
  T run_as(bool /*first*/, boost::asio::awaitable<T> job) {
    return run(std::move(job));
  }
  void settle(const char* /*what*/, bool /*first*/) {}
  void recover_as(bool /*first*/) {}
};

template <class Nodes>
class MailboxPairOver : public RichPair {
 protected:
  Nodes nodes;

  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.now()); }
  mailbox::JobContext context_of(Instance& i) {
    mailbox::JobContext c = &i == &a ? *nodes.a_context : *nodes.b_context;
    c.clock = [this] { return std::optional(now()); };
    return c;
  }
  DevicePairContext pair_of(Instance& i) {
    auto target = messaging_target_for_contact(i.book, i.contact());
    EXPECT_TRUE(target) << target.error();
    return std::move(target->pair);
  }
  // Hands every queued delivery of `from` (all, or the one named) to the mailbox send job.
  std::size_t send_outbox(Instance& from, std::optional<std::string> only = std::nullopt) {
    std::size_t n = 0;
    for (auto& d : outbox(from)) {
      if (only && d.delivery.message_id != *only) continue;
      auto sent = mailbox::testing::run_again_while_asked("packet", [&] {
        auto out = nodes.run_as(&from == &a, mailbox::send_mailbox_packet(context_of(from), pair_of(from),
                                                                        d.delivery.packet, d.slot, now()));
        nodes.settle("packet", &from == &a);
        return out;
      }, [&] { nodes.recover_as(&from == &a); });
      EXPECT_TRUE(sent) << sent.error();
      EXPECT_TRUE(secure_store::record_delivery_attempt(from.store, d.delivery.peer_device_id, d.slot,
                                                        d.delivery.message_id, clock.now()));
      ++n;
    }
    return n;
  }
  // Polls `to`'s mailbox from its peer, takes every current packet in and publishes its
  // acknowledgement unless `acknowledge` is false; the number taken in.
  std::size_t poll_into(Instance& to, bool acknowledge = true) {
    auto polled = mailbox::testing::run_again_while_asked(
        "poll", [&] { return nodes.run_as(&to == &a, mailbox::poll_mailbox(context_of(to), pair_of(to), now())); },
        [&] { nodes.recover_as(&to == &a); });
    EXPECT_TRUE(polled) << polled.error();
    if (!polled) return 0;
    ConversationEvents events(to.book, groups, attachment_calls());
    auto target = messaging_target_for_contact(to.book, to.contact());
    const secure_store::ConversationRoute route{to.contact().conversation_id, to.contact().zantle_address,
                                                target->peer_device.body.device_id};
    std::size_t n = 0;
    for (auto& p : *polled) {
      if (!p.packet.current()) continue;
      auto ack = secure_store::receive_conversation_packet(
          to.local(), route, to.store, secure_store::ReceivedPacket{p.packet, p.packet_bytes}, target->peer_device,
          events, test_verifier(), clock.now());
      EXPECT_TRUE(ack) << ack.error().error;
      if (!ack) continue;
      ++n;
      if (acknowledge) {
        auto published = mailbox::testing::run_again_while_asked("acknowledgement", [&] {
          auto out = nodes.run_as(&to == &a, mailbox::publish_mailbox_ack(context_of(to), pair_of(to), *ack, p.slot));
          nodes.settle("acknowledgement", &to == &a);
          return out;
        }, [&] { nodes.recover_as(&to == &a); });
        EXPECT_TRUE(published) << published.error();
      }
    }
    return n;
  }
  // Collects the peer's acknowledgements of `from`'s window and applies them; the number applied.
  std::size_t collect_acks(Instance& from) {
    auto window = acknowledgement_window(from.book, from.contact(), from.store, now(), attachment_calls(), groups);
    EXPECT_TRUE(window) << window.error();
    if (!window || window->empty()) return 0;
    auto collected = mailbox::testing::run_again_while_asked("collection", [&] {
      return nodes.run_as(&from == &a, mailbox::collect_mailbox_acks(context_of(from), pair_of(from), *window));
    }, [&] { nodes.recover_as(&from == &a); });
    EXPECT_TRUE(collected) << collected.error();
    if (!collected) return 0;
    std::size_t n = 0;
    for (auto& c : *collected) {
      auto evidence = apply_rich_acknowledgement(from.book, from.contact(), from.store, c.ack, attachment_calls());
      EXPECT_TRUE(evidence) << evidence.error();
      auto released = secure_store::acknowledge_outgoing_delivery(from.store, other(from).book.device_id, c.slot,
                                                                  c.ack);
      EXPECT_TRUE(released) << released.error();
      n += released && *released ? 1 : 0;
    }
    return n;
  }
  // One delivery-timer pass of `from` and one poll of its peer; the number of packets taken in.
  std::size_t tick(Instance& from) {
    EXPECT_TRUE(pump_rich_session(from.book, from.contact(), from.store, groups, attachment_calls()));
    send_outbox(from);
    const std::size_t taken = poll_into(other(from));
    collect_acks(from);
    return taken;
  }
  void negotiate_over_mailbox() {
    Instance& first = session_of(a).negotiation.local_is_initiator ? a : b;
    EXPECT_EQ(tick(first), 1u);
    EXPECT_EQ(tick(other(first)), 1u);
    EXPECT_EQ(tick(first), 1u);
    EXPECT_EQ(session_of(a).negotiation.stage, NegotiationStage::Ready);
    EXPECT_EQ(session_of(b).negotiation.stage, NegotiationStage::Ready);
  }
  std::size_t shown_count(Instance& i) { return secure_store::load_local_messages(i.store, i.contact().conversation_id)->size(); }

  // The scenario both kinds of nodes run: once negotiated, a text and then a reply and its edit
  // cross the mailbox, and the acknowledgements turn "queued" into "delivered".
  void events_cross_both_ways() {
    const std::string text_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01";
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"over the DHT"}}));
    EXPECT_EQ(*outgoing_message_status(a.book, a.store, text_id, "submitted"), "queued");
    EXPECT_EQ(tick(a), 1u);
    EXPECT_EQ(*outgoing_message_status(a.book, a.store, text_id, "submitted"), "delivered");
    EXPECT_TRUE(outbox(a).empty());
    ASSERT_TRUE(shown_message(b, text_id));
    EXPECT_EQ(shown_message(b, text_id)->content, "over the DHT");

    const std::string reply_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02";
    ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, reply_id, RichEvent{RichEvent::Reply{text_id, "back"}}));
    ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d03",
                                  RichEvent{RichEvent::Edit{reply_id, "back again"}}));
    EXPECT_EQ(tick(b), 2u);
    EXPECT_EQ(*outgoing_message_status(b.book, b.store, reply_id, "submitted"), "delivered");
    ASSERT_TRUE(shown_message(a, reply_id));
    EXPECT_EQ(tick(a), 0u) << "nothing is sent twice";
  }
};

using MailboxPair = MailboxPairOver<InMemoryMailboxNodes>;

}  // namespace zantle::conversation_testing
