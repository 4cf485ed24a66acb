/*
 * Builds three linked instances for each test and moves packets between them only when asked.
 * SetUp links one pair at a time: both sides save the contact, one invites, the invitation is
 * delivered and acknowledged, then rich codes are shared and packets carried until both sides see
 * group support. From then on a test drives the traffic through carry, which pumps one session,
 * delivers the sender's new packets to one peer and acknowledges the sender's outbox. All senders
 * share one set of carried message ids.
 */
#pragma once
// Three instances (an administrator and two members), each its own folder and store, every pair
// with a joined pairwise MLS group, each other's rich offers and a ready negotiation. Packets are
// carried by hand between the stores, as the mailbox jobs would, and acknowledged on collection.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "src/conversations/delivery_evidence.hpp"
#include "src/conversations/groups/group_actions.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::conversation_testing {

class GroupMesh : public ::testing::Test {
 protected:
  Instance a{3}, b{4}, c{5};
  groups::PrivateGroupEvents group_events;
  UnavailableAttachmentServices files;
  // Message ids that carry has already handed over. It is not cleared between SetUp and the test
  // body.
  std::set<std::string> carried;

  // The contact id under which `of` keeps `peer`.
  static std::int32_t id_of(const Instance& of, const Instance& peer) {
    for (const auto& ct : of.book.contacts) {
      if (ct.zantle_address == peer.book.identity_id) return ct.id;
    }
    // A value must be returned, so ASSERT_ macros cannot be used here; the exception fails the
    // test instead.
    throw std::logic_error("not a contact");
  }

  void link(Instance& x, Instance& y) {
    // The new id is the current contact count plus one, so a book with one contact gives the next
    // one id 2. This stays unique only while contacts are never removed.
    add_verified_contact(x, y, static_cast<std::int32_t>(x.book.contacts.size() + 1));
    add_verified_contact(y, x, static_cast<std::int32_t>(y.book.contacts.size() + 1));
    // The ids of both sides decide who invites, not the argument order of link, so exactly one
    // side sends an invitation.
    const bool x_first = local_device_invites(x.book.identity_id, x.book.device_id, y.book.identity_id,
                                              y.book.device_id);
    Instance& from = x_first ? x : y;
    Instance& to = x_first ? y : x;
    auto packages = published_packages(to, from, 2);
    auto invitation = send_conversation_invitation(from.book, from.contact(id_of(from, to)), from.store,
                                                   std::move(packages));
    ASSERT_TRUE(invitation) << invitation.error();
    ConversationEvents events(to.book, group_events, files);
    auto delivered = deliver(from, to, invitation->delivery.delivery.packet, events, id_of(to, from));
    ASSERT_TRUE(delivered) << delivered.error().error;
    acknowledge(from);
    share_rich_code(x, y);
    share_rich_code(y, x);
    // Each side can only answer what it has already received, so the exchange needs repeated
    // passes; the assertions below check that three were enough.
    for (int round = 0; round < 3; ++round) {
      carry(x, y);
      carry(y, x);
    }
    ASSERT_TRUE(contact_supports_capability(x.book, x.contact(id_of(x, y)), x.store, RichCapability::Groups));
    ASSERT_TRUE(contact_supports_capability(y.book, y.contact(id_of(y, x)), y.store, RichCapability::Groups));
  }

  void SetUp() override {
    link(a, b);
    link(a, c);
    link(b, c);
  }

  std::vector<secure_store::QueuedOutgoingDelivery> outbox(Instance& i) {
    // Asks as of one day ahead (86400 seconds), so deliveries still waiting for a retry time
    // within that day are listed too.
    auto list = secure_store::retry_ready_deliveries(i.store, static_cast<std::int64_t>(*unix_now_checked()) + 86400,
                                                     false, std::nullopt);
    EXPECT_TRUE(list) << list.error();
    return list ? std::move(list->deliveries) : std::vector<secure_store::QueuedOutgoingDelivery>{};
  }

  // Queued deliveries name only the peer device, hence the lookup by device. The pointer refers
  // into the book's own contacts, so do not keep it across a change to them; null means no match.
  const SavedContact* contact_for_device(Instance& i, std::string_view device_id) {
    for (const auto& ct : i.book.contacts) {
      auto t = messaging_target_for_contact(i.book, ct);
      if (t && t->peer_device.body.device_id == device_id) return &ct;
    }
    return nullptr;
  }

  // Releases every queued delivery of `from`, as collected acknowledgements would.
  void acknowledge(Instance& from) {
    // The loop walks a returned copy of the queue, so releasing entries from the store does not
    // disturb it.
    for (auto& d : outbox(from)) {
      auto h = secure_store::read_message_packet_header(d.delivery.packet);
      ASSERT_TRUE(h);
      const SavedContact* to = contact_for_device(from, d.delivery.peer_device_id);
      ASSERT_NE(to, nullptr);
      secure_store::MailboxAcknowledgement ack{h->message_id, h->conversation_id, h->sequence,
                                                mailbox::packet_digest(d.delivery.packet), mailbox::kAckDelivered};
      // Evidence is applied while the delivery is still queued; the call below then releases it.
      auto evidence = apply_rich_acknowledgement(from.book, *to, from.store, ack, files);
      ASSERT_TRUE(evidence) << evidence.error();
      auto r = secure_store::acknowledge_outgoing_delivery(from.store, d.delivery.peer_device_id, d.slot, ack);
      ASSERT_TRUE(r) << r.error();
    }
  }

  // Pumps `from`'s session with `to` and delivers its new packets for `to`; the number carried.
  std::size_t carry(Instance& from, Instance& to) {
    // Pumping comes first so that packets it queues are already in the outbox read below.
    auto pumped = pump_rich_session(from.book, from.contact(id_of(from, to)), from.store, group_events, files);
    EXPECT_TRUE(pumped) << pumped.error();
    ConversationEvents events(to.book, group_events, files);
    std::size_t n = 0;
    for (auto& d : outbox(from)) {
      if (d.delivery.peer_device_id != to.book.device_id) continue;
      // The insert fails for an id seen before, which skips redelivery and keeps the packet out of
      // the count. The id is marked before delivery, so a failed packet is not tried again.
      if (!carried.insert(d.delivery.message_id).second) continue;
      auto ack = deliver(from, to, d.delivery.packet, events, id_of(to, from));
      EXPECT_TRUE(ack) << ack.error().error;
      ++n;
    }
    acknowledge(from);
    return n;
  }

  // Everything `from` has queued, to both of its peers.
  std::size_t carry_all(Instance& from) {
    // Makes one pass, for example b to a and then b to c; answers from the peers need their own
    // carry.
    std::size_t n = 0;
    for (Instance* to : {&a, &b, &c}) {
      if (to != &from) n += carry(from, *to);
    }
    return n;
  }

  // Only queues work in the store of `i`; carrying it to the peers is a separate step. Failure is
  // recorded and counts as 0.
  std::size_t fanout(Instance& i) {
    auto n = groups::pump_group_fanout(i.book, i.store);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : 0;
  }

  std::vector<std::string> journal(Instance& i) {
    auto index = groups::load_journal_index(i.store, i.book);
    EXPECT_TRUE(index) << index.error();
    return index ? *index : std::vector<std::string>{};
  }

  // On failure the test is marked failed and goes on with a default record, so later checks may
  // fail as well.
  GroupRecord state(Instance& i, std::string_view group_id) {
    auto r = groups::require_group_state(i.store, i.book, group_id);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : GroupRecord{};
  }

  std::vector<std::int32_t> ids(Instance& of, std::initializer_list<Instance*> peers) {
    std::vector<std::int32_t> out;
    for (auto* p : peers) out.push_back(id_of(of, *p));
    return out;
  }
};

}  // namespace zantle::conversation_testing
