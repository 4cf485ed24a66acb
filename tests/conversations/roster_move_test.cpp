// A device paired to one side moves its roster to the next revision while the pair's rich session
// stays negotiated for the old one: rich events are held, and the text chat goes on through the
// pending-message road of the same MLS session.
#include <gtest/gtest.h>

#include "src/conversations/send_checks.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

class RosterMove : public RichPair {
 protected:
  // `of` pairs another device: its roster gains the device at the next revision, and its peer
  // takes that roster in as the contact roster lookup would.
  void pair_a_device(Instance& of) {
    const auto device = identity_testing::new_device(of.keys);
    auto next = add_device_to_roster(of.keys.identity_keypair.view(), *of.book.device_roster,
                                     device.device_credential, secure_store::testing::key_of(40));
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ(next->body.revision, of.book.device_roster->body.revision + 1);
    ASSERT_EQ(next->body.sync_epoch, of.book.device_roster->body.sync_epoch);
    of.book.device_roster = *next;
    other(of).contact_mut().peer_roster = *next;
  }
  PendingMessage queued(Instance& from, std::string id, std::string text) {
    return PendingMessage{from.book.identity_id, from.book.device_id, from.contact().zantle_address, 1,
                          from.contact().conversation_id, std::move(id), static_cast<std::uint64_t>(clock.now()),
                          std::move(text)};
  }
  // `from` commits a queued text and `to` receives it; the line `to` shows.
  std::optional<LocalMessage> send_text(Instance& from, const std::string& id, const std::string& text) {
    const auto message = queued(from, id, text);
    EXPECT_TRUE(secure_store::queue_pending_message(from.store, message));
    auto sent = send_pending_message(from.book, from.contact(), from.store, message);
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return std::nullopt;
    Instance& to = other(from);
    ConversationEvents events(to.book, groups, files);
    auto ack = deliver(from, to, sent->delivery.delivery.packet, events);
    EXPECT_TRUE(ack) << ack.error().error;
    return shown_message(to, id);
  }
};

TEST_F(RosterMove, AfterAPairedDeviceTheTextChatGoesOnBothWaysWhileRichEventsAreHeld) {
  negotiate();
  const RichEvent probe{RichEvent::Reply{"1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d00", "ZZZ0"}};
  ASSERT_TRUE(check_rich_event_sendable(a.book, a.contact(), a.store, probe));

  pair_a_device(a);
  EXPECT_FALSE(check_rich_event_sendable(a.book, a.contact(), a.store, probe));
  EXPECT_FALSE(check_rich_event_sendable(b.book, b.contact(), b.store, probe));
  EXPECT_TRUE(contact_has_active_session(a.book, a.contact(), &a.store));
  EXPECT_TRUE(contact_has_active_session(b.book, b.contact(), &b.store));

  auto there = send_text(a, "2b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01", "ZZZ1 after pairing");
  ASSERT_TRUE(there);
  EXPECT_EQ(there->content, "ZZZ1 after pairing");
  EXPECT_EQ(there->direction, MessageDirection::Incoming);
  auto back = send_text(b, "2b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02", "ZZZ2 reply");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, "ZZZ2 reply");
  EXPECT_EQ(back->direction, MessageDirection::Incoming);
}

}  // namespace
}  // namespace zantle::conversation_testing
