// Two devices of one identity exchange private history over their internal route: requests and
// relays as history controls sealed into mailbox packets, each committed with the route state.
#include <gtest/gtest.h>

#include "src/conversations/history_journal.hpp"
#include "src/conversations/own_history_route.hpp"
#include "src/device_history/history_frames.hpp"
#include "src/device_history/imported_history.hpp"
#include "src/device_history/private_history.hpp"
#include "src/records/rich_state.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::conversation_testing {
namespace {

// The ID is a fixed function of sending device, receiving device and sequence. Swapping the
// devices at the same sequence 4 gives another ID, so direction counts. 18446744073709551614 is
// 2^64 - 2, the highest sequence the route sends.
TEST(OwnHistoryRoute, MessageIdsAreDerivedFromRouteAndSequence) {
  // Vectors from Python's hashlib and uuid.
  EXPECT_EQ(own_history_message_id("ZZZ0-local", "ZZZ0-linked", 4), "7d52d3a1-0e32-4f12-94c5-0afb4f3e7a22");
  EXPECT_EQ(own_history_message_id("ZZZ0-local", "ZZZ0-linked", 18446744073709551614ull),
            "2e2acf92-9e88-4148-8968-0449308bfc2c");
  EXPECT_EQ(own_history_message_id("ZZZ0-linked", "ZZZ0-local", 4), "c572323c-8d1a-48ce-a6e7-ae45dbb82109");
}

// a1 and a2 are two devices of one identity, and b is an outside contact whose text can be
// journaled. The tests stand in for the mailbox: advancing a device's route queues sealed packets,
// outbox lists them, and carry hands one to the other device. carry does not release the sender's
// copy, so outbox counts keep growing during a test.
class OwnRoute : public ::testing::Test {
 protected:
  FakeClock clock;
  Instance a1{5};
  // Built from a1's keys to share its identity, so a1 must be declared, and thus constructed,
  // first.
  Instance a2{identity_testing::new_device(a1.keys), 6};
  Instance b{7};
  RefusingGroupEvents groups;
  UnavailableAttachmentServices files;

  void SetUp() override {
    auto both = add_device_to_roster(a1.keys.identity_keypair.view(), *a1.book.device_roster,
                                     a2.keys.device_credential, secure_store::testing::key_of(40));
    ASSERT_TRUE(both) << both.error();
    a1.book.device_roster = *both;
    a2.book.device_roster = *both;
    // Consent is stored per device and names the other one, so it is given once in each direction;
    // without it a device's route does not advance.
    for (auto [from, to] : {std::pair{&a1, &a2}, std::pair{&a2, &a1}}) {
      ASSERT_TRUE(device_history::set_private_history_consent(from->store, from->book, to->book.device_id, true));
    }
    // The invitation goes one way only: local_device_invites decides from the four IDs which
    // device sends it, and the other supplies the packages.
    Instance& inviter = local_device_invites(a1.book.identity_id, a1.book.device_id, a2.book.identity_id,
                                             a2.book.device_id)
                            ? a1
                            : a2;
    Instance& joiner = &inviter == &a1 ? a2 : a1;
    auto invitation = send_conversation_invitation(inviter.book, route(inviter), inviter.store,
                                                   published_packages(joiner, inviter, 1));
    ASSERT_TRUE(invitation) << invitation.error();
    ASSERT_TRUE(carry(inviter, invitation->delivery.delivery.packet));
    // The invitation would otherwise stay queued and upset the tests' outbox counts.
    release_outbox(inviter);
    ASSERT_TRUE(contact_has_active_session(a1.book, route(a1), &a1.store));
    ASSERT_TRUE(contact_has_active_session(a2.book, route(a2), &a2.store));
  }

  Instance& other(Instance& i) { return &i == &a1 ? a2 : a1; }
  SavedContact route(Instance& i) {
    auto r = own_device_route_contact(i.book, other(i).book.device_id);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  std::vector<secure_store::QueuedOutgoingDelivery> outbox(Instance& i) {
    auto list = secure_store::retry_ready_deliveries(i.store, clock.now(), false, std::nullopt);
    EXPECT_TRUE(list) << list.error();
    return list->deliveries;
  }
  // Builds the acknowledgement the peer would send from the packet's own header and the digest of
  // its bytes, so the queue empties without a mailbox.
  void release_outbox(Instance& i) {
    for (auto& d : outbox(i)) {
      auto h = secure_store::read_message_packet_header(d.delivery.packet);
      const secure_store::MailboxAcknowledgement ack{h->message_id, h->conversation_id, h->sequence,
                                                     mailbox::packet_digest(d.delivery.packet),
                                                     mailbox::kAckDelivered};
      ASSERT_TRUE(secure_store::acknowledge_outgoing_delivery(i.store, d.delivery.peer_device_id, d.slot, ack));
    }
  }
  // Opens a packet `from` sealed and hands it to the other device's receive path.
  brisel::Result<secure_store::MailboxAcknowledgement, secure_store::PacketFailure> carry(Instance& from,
                                                                                      const brisel::Bytes& packet) {
    // The packet is opened with the receiver's key for this pair before it enters the receive
    // path. A failure to open is wrapped as a PacketFailure, so callers see one error type. The
    // acknowledgement is returned, not applied to the sender.
    Instance& to = other(from);
    const SavedContact back = route(to);
    auto target = messaging_target_for_contact(to.book, back);
    EXPECT_TRUE(target) << target.error();
    auto key = incoming_packet_key(target->pair);
    auto opened = mailbox::open_message_packet(packet, *key, static_cast<std::uint64_t>(clock.now()));
    if (!opened) return brisel::Err(secure_store::PacketFailure{"", opened.error()});
    ConversationEvents events(to.book, groups, files);
    // The peer on this route has the receiver's own identity; only the device ID tells the two
    // ends apart.
    const secure_store::ConversationRoute r{back.conversation_id, to.book.identity_id, from.book.device_id};
    return secure_store::receive_conversation_packet(to.local(), r, to.store,
                                                     secure_store::ReceivedPacket{std::move(*opened), packet},
                                                     target->peer_device, events, test_verifier(), clock.now());
  }
  history::RouteState route_state(Instance& i) {
    auto scope = device_history::private_history_scope(i.book);
    auto s = device_history::load_route_state(i.store, *scope, history::route_record_id(route(i).conversation_id));
    EXPECT_TRUE(s) << s.error();
    return s->value_or(history::RouteState{});
  }
  // One journaled incoming text of contact b on `i`.
  void journal_text(Instance& i, const std::string& id) {
    const attachments::TransferContext context{
        i.book.identity_id, i.book.device_id, b.book.identity_id, b.book.device_id,
        derive_conversation_id(i.book.identity_id, i.book.device_id, b.book.identity_id, b.book.device_id)};
    const RichEnvelopeV3 envelope{3, id, b.book.identity_id, b.book.device_id, 1, 4,
                                  static_cast<std::uint64_t>(clock.now()), RichEvent{RichEvent::Text{"kept"}}};
    // Staging only prepares the update; the commit below writes it. The result can succeed and
    // still hold no update, so both levels are checked before the double dereference.
    auto staged = stage_history_entry(i.book, context, i.store, envelope, HistoryDirection::Incoming, clock.now());
    ASSERT_TRUE(staged && *staged) << (staged ? "" : staged.error());
    ASSERT_TRUE(secure_store::commit_extension_updates(i.store, std::span(&**staged, 1)));
  }
};

TEST_F(OwnRoute, RequestAndRelayCrossTheRoute) {
  journal_text(a1, "4b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01");
  const auto t0 = static_cast<std::uint64_t>(clock.now());

  // a2 asks first: sequence 4 under the derived ID, charged to nobody's message rate.
  ASSERT_TRUE(advance_own_history_route(a2.book, route(a2), a2.store));
  auto asked = outbox(a2);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].delivery.message_id, own_history_message_id(a2.book.device_id, a1.book.device_id, 4));
  EXPECT_EQ(asked[0].delivery.sequence, 4u);
  // 604800 seconds is seven days.
  EXPECT_EQ(asked[0].delivery.expires_at_unix, t0 + 604800);
  history::RouteState s2 = route_state(a2);
  // Despite its name, the field holds the sequence just used: 4 after packet 4, and 5 after the
  // repeat below.
  EXPECT_EQ(s2.next_outgoing, 4u);
  EXPECT_EQ(s2.last_request_at, t0);
  EXPECT_EQ(s2.last_requested_floor, 0u);
  // The own route's window holds it.
  EXPECT_EQ(*acknowledgement_window(a2.book, route(a2), a2.store, t0, files, groups),
            std::vector<std::uint16_t>{asked[0].slot});

  // Not repeated within 29 s while the floor stands; repeated at 30 s.
  clock.advance(29);
  ASSERT_TRUE(advance_own_history_route(a2.book, route(a2), a2.store));
  EXPECT_EQ(outbox(a2).size(), 1u);
  clock.advance(1);
  ASSERT_TRUE(advance_own_history_route(a2.book, route(a2), a2.store));
  ASSERT_EQ(outbox(a2).size(), 2u);
  EXPECT_EQ(route_state(a2).next_outgoing, 5u);

  // a1 takes the request and answers it with a relay at its own sequence 4, then asks too.
  auto taken = carry(a2, asked[0].delivery.packet);
  ASSERT_TRUE(taken) << taken.error().error;
  // Taking the request only records what to answer from; the relay is queued at a1's next advance.
  // A recorded 0 is a real request, unlike an empty value, which means that nothing is pending.
  EXPECT_EQ(route_state(a1).pending_after, std::optional<std::uint64_t>(0));
  ASSERT_TRUE(advance_own_history_route(a1.book, route(a1), a1.store));
  auto answered = outbox(a1);
  // One advance queues both packets, the relay first, so answered[0] is the one to carry.
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].delivery.sequence, 4u);
  EXPECT_EQ(answered[1].delivery.sequence, 5u);
  EXPECT_FALSE(route_state(a1).pending_after);

  // The relay lands: a2's floor moves, so it asks again at once.
  auto relayed = carry(a1, answered[0].delivery.packet);
  ASSERT_TRUE(relayed) << relayed.error().error;
  // One journaled entry was relayed, so the floor goes from 0 to 1. The clock has not moved since
  // a2's last request, so its third packet comes from the changed floor and not from the 30-second
  // rule.
  EXPECT_EQ(*device_history::imported_history_floor(a2.store, a2.book, a1.book.device_id), 1u);
  ASSERT_TRUE(advance_own_history_route(a2.book, route(a2), a2.store));
  EXPECT_EQ(outbox(a2).size(), 3u);
  EXPECT_EQ(route_state(a2).last_requested_floor, 1u);
}

TEST_F(OwnRoute, NothingIsSentWithoutConsentOrSequence) {
  ASSERT_TRUE(device_history::set_private_history_consent(a2.store, a2.book, a1.book.device_id, false));
  EXPECT_EQ(advance_own_history_route(a2.book, route(a2), a2.store).error(),
            "This current own-device route has no explicit local private-history consent.");
  EXPECT_TRUE(outbox(a2).empty());
  ASSERT_TRUE(device_history::set_private_history_consent(a2.store, a2.book, a1.book.device_id, true));

  // The last sequence below the top is still sent; from 2^64 - 2 on the route is exhausted.
  history::RouteState state;
  // This is 2^64 - 3, standing for the last sequence used; the send adds one, takes 2^64 - 2 and
  // stores that. The next send is then refused, so 2^64 - 1 is never used.
  state.next_outgoing = 18446744073709551613ull;
  const auto now = static_cast<std::uint64_t>(clock.now());
  ASSERT_TRUE(send_history_control(a2.book, route(a2), a2.store, state, RichEvent{RichEvent::HistoryRequest{0, 32}},
                                   now));
  EXPECT_EQ(state.next_outgoing, 18446744073709551614ull);
  EXPECT_EQ(route_state(a2), state) << "the committed copy is the caller's";
  const auto before = state;
  EXPECT_EQ(send_history_control(a2.book, route(a2), a2.store, state, RichEvent{RichEvent::HistoryRequest{0, 32}},
                                 now)
                .error(),
            "The history route sequence is exhausted.");
  // A refused send must leave the caller's state and the queue as they were, or the caller would
  // go on from a sequence that was never sent.
  EXPECT_EQ(state, before);
  EXPECT_EQ(outbox(a2).size(), 1u);

  // A contact that is not the exact own route is refused.
  SavedContact forged = route(a2);
  forged.id = 9;
  EXPECT_EQ(advance_own_history_route(a2.book, forged, a2.store).error(),
            "History controls require an exact internal own-device route.");
  // A packet over 8,112 bytes never belongs to the route's window; one of 8,112 does.
  StoredOutgoingDelivery sized = outbox(a2)[0].delivery;
  // A real delivery is grown to exactly the limit, which still counts; one byte more does not. The
  // padded packet is accepted, so the check goes by length and does not need a packet that opens.
  sized.packet.resize(rich::kMaxPacketBytes);
  EXPECT_TRUE(own_route_delivery_in_ack_window(a2.book, route(a2), a2.store, sized));
  sized.packet.resize(rich::kMaxPacketBytes + 1);
  EXPECT_FALSE(own_route_delivery_in_ack_window(a2.book, route(a2), a2.store, sized));
  // Back to an allowed size, so that the conversation ID alone causes the refusal.
  sized.packet.resize(rich::kMaxPacketBytes);
  sized.conversation_id = b.book.device_id;
  EXPECT_FALSE(own_route_delivery_in_ack_window(a2.book, route(a2), a2.store, sized)) << "another conversation";
  // With consent withdrawn the route's deliveries leave the window.
  const auto slot = outbox(a2)[0].slot;
  EXPECT_EQ(*acknowledgement_window(a2.book, route(a2), a2.store, now, files, groups),
            std::vector<std::uint16_t>{slot});
  // The delivery was queued while consent stood, so consent must be looked up when the window is
  // built, not only when a control is sent.
  ASSERT_TRUE(device_history::set_private_history_consent(a2.store, a2.book, a1.book.device_id, false));
  EXPECT_TRUE(acknowledgement_window(a2.book, route(a2), a2.store, now, files, groups)->empty());
}

}  // namespace
}  // namespace zantle::conversation_testing
