// The road of a message through the controller, on two real instances (secure stores, address
// books, MLS): the handlers store, the timers queue backend commands on real queues, and the
// commands' outcomes come back as the backend would send them. Only the network is left out: a
// queued packet is opened and handed to the other side's poll result by the test.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/backend/backend_queue.hpp"
#include "src/device_sync/protected_records.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/secure_store/store.hpp"
#include "src/startup/message_rows.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/conversation_support.hpp"
#include "ui/controller/conversation_callbacks.hpp"
#include "ui/controller/delivery_timers.hpp"
#include "ui/controller/identity_caches.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {
namespace {

using conversation_testing::Instance;

struct RoadSide {
  Instance inst;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  MessagingServices services;
  std::uint64_t now = *unix_now_checked();
  std::vector<BackendCommand> commands;

  explicit RoadSide(std::uint8_t fill) : inst(fill) {}

  // The instance's book and store move into the controller's cells.
  void adopt() {
    *state.address_book.borrow_mut() = copy_address_book(inst.book);
    state.secure_store.borrow_mut()->emplace(std::move(inst.store));
    services.save = [](const AddressBook&) { return TextResult<void>{}; };
    services.unix_now = [this] { return TextResult<std::uint64_t>(now); };
    services.open_contact = [](window::MainWindowPort& w, const AddressBook&, secure_store::SecureStore*,
                               const SavedContact* c) { w.set_current_contact_id(c ? c->id : -1); };
    services = with_messaging_defaults(std::move(services));
    window->set_current_contact_id(1);
  }
  void with_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }
  // Everything queued since the last call, in the worker's order.
  std::vector<BackendCommand>& drain() {
    commands.clear();
    auto backend = state.backend.borrow();
    for (;;) {
      auto popped = pop_next_job(*(*backend)->queue, Clock::now(), std::nullopt);
      if (!popped.command) break;
      commands.push_back(std::move(*popped.command));
    }
    return commands;
  }
  template <class C>
  C* command_of() {
    for (auto& c : commands) {
      if (auto* found = std::get_if<C>(&c)) return found;
    }
    return nullptr;
  }
  secure_store::SecureStore& store() { return **state.secure_store.borrow_mut(); }
  const SavedContact& contact() { return *find_contact_by_id(*state.address_book.borrow(), 1); }
  std::vector<secure_store::RetryReadyDelivery> outbox() {
    auto all = secure_store::retry_ready_deliveries(store(), static_cast<std::int64_t>(now) + 100000, false,
                                                    std::nullopt);
    EXPECT_TRUE(all) << all.error();
    return all ? all->deliveries : std::vector<secure_store::RetryReadyDelivery>{};
  }
  // The delivery context this side records for contact 1.
  DeliveryContext route() {
    auto book = state.address_book.borrow();
    auto r = resolve_delivery_route(*book, *find_contact_by_id(*book, 1));
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // A packet the other side queued, as this side's poll reads it from slot `slot`.
  mailbox::ReceivedMailboxPacket read_packet(const brisel::Bytes& packet, std::uint16_t slot) {
    auto book = state.address_book.borrow();
    auto target = messaging_target_for_contact(*book, *find_contact_by_id(*book, 1));
    EXPECT_TRUE(target) << target.error();
    auto key = incoming_packet_key(target->pair);
    auto opened = mailbox::open_message_packet(packet, *key, now);
    EXPECT_TRUE(opened) << opened.error();
    return mailbox::ReceivedMailboxPacket{std::move(*opened), packet, slot};
  }
};

class MessagingRoad : public ::testing::Test {
 protected:
  RoadSide a{3}, b{4};
  void SetUp() override {
    conversation_testing::befriend(a.inst, b.inst);
    for (auto* side : {&a, &b}) side->inst.contact_mut().roster_record_key = brisel::SecretString(std::string_view("ZZZ0-key"));
  }
  RoadSide& inviter() {
    return local_device_invites(a.inst.book.identity_id, a.inst.book.device_id, b.inst.book.identity_id,
                                b.inst.book.device_id)
               ? a
               : b;
  }
  RoadSide& joiner() { return &inviter() == &a ? b : a; }
  // The inviter's key-package lookup answered with one of the joiner's packages: its conversation
  // starts and the invitation is queued. The joiner's backend runs too with `both_backends`.
  RoadSide& invitation_queued(bool both_backends) {
    RoadSide& inv = inviter();
    auto packages = conversation_testing::published_packages(joiner().inst, inv.inst, 1);
    a.adopt();
    b.adopt();
    if (both_backends) {
      a.with_backend();
      b.with_backend();
    } else {
      inv.with_backend();
    }
    answer_key_package_lookup(inv, packages);
    inv.drain();
    return inv;
  }
  std::string roster_json(RoadSide& of) {
    return records::encode_record_compact(*of.state.address_book.borrow()->device_roster)->str();
  }
  // The inviter's key-package lookup (request 7) answered with `packages`.
  template <class Packages>
  static void answer_key_package_lookup(RoadSide& inv, const Packages& packages) {
    inv.state.messaging.borrow_mut()->key_package_lookups[7] = 1;
    std::vector<mailbox::OpenedKeyPackage> fetched;
    for (auto& p : packages) fetched.push_back(mailbox::OpenedKeyPackage{p.bytes, p.digest, p.slot});
    apply_key_package_lookup(inv.state, inv.ref, inv.services, event::PeerKeyPackagesFetched{7, std::move(fetched)});
  }
};

TEST_F(MessagingRoad, InvitationSendAckAndAQueuedMessageReachTheOtherSide) {
  RoadSide& inv = inviter();
  RoadSide& joi = joiner();
  auto packages = conversation_testing::published_packages(joi.inst, inv.inst, 1);
  a.adopt();
  b.adopt();
  a.with_backend();
  b.with_backend();

  // The inviter's key-package lookup result starts the conversation and queues the invitation and
  // the claim under the lookup's request ID.
  answer_key_package_lookup(inv, packages);
  EXPECT_EQ(inv.window->conversation_status(), kInvitationQueued);
  inv.drain();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  EXPECT_EQ(invitation->request_id, 7u);
  ASSERT_NE(inv.command_of<command::ClaimPeerKeyPackage>(), nullptr);
  EXPECT_TRUE(inv.state.messaging.borrow()->mailbox_sends.contains(7));
  EXPECT_FALSE(inv.contact().conversation_id.empty());

  // The joiner's poll takes the Welcome in and acknowledges it under the poll's request ID.
  joi.state.messaging.borrow_mut()->mailbox_polls.emplace(9, joi.route());
  std::vector<mailbox::ReceivedMailboxPacket> items;
  items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
  apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{9, std::move(items)});
  EXPECT_EQ(joi.window->conversation_status(), "Received 1 encrypted item(s); 0 expired item(s) were acknowledged.");
  joi.drain();
  auto* ack = joi.command_of<command::PublishMailboxAck>();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->request_id, 9u);
  EXPECT_EQ(ack->ack.status, mailbox::kAckDelivered);
  {
    auto book = joi.state.address_book.borrow();
    EXPECT_TRUE(contact_has_active_session(*book, *find_contact_by_id(*book, 1), &joi.store()));
  }

  // The send result records the attempt; a second result for the same ID finds nothing.
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{7, std::nullopt});
  ASSERT_EQ(inv.outbox().size(), 1u);
  EXPECT_EQ(inv.outbox()[0].attempts, 1u);
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{7, std::nullopt});
  EXPECT_EQ(inv.outbox()[0].attempts, 1u);

  // The acknowledgement releases the delivery.
  inv.state.messaging.borrow_mut()->ack_lookups.emplace(11, inv.route());
  apply_ack_lookup_result(inv.state, inv.ref, inv.services,
                          event::MailboxAcksCollected{11, std::vector{mailbox::CollectedAck{ack->slot, ack->ack}}});
  EXPECT_EQ(inv.window->conversation_status(), "Brisel confirmed delivery of 1 encrypted item(s).");
  EXPECT_TRUE(inv.outbox().empty());

  // The joiner writes a message: without a rich session it waits in the pending queue; the
  // dispatcher picks "send" for it, and the refreshed roster commits and queues it.
  joi.window->set_composer_text("  hello over the road ");
  send_message(joi.state, joi.ref, joi.services, 1, "  hello over the road ");
  EXPECT_EQ(joi.window->conversation_status(), kMessageSaved);
  EXPECT_EQ(joi.window->composer_text(), "");
  joi.state.flags.network_connected.set(true);
  dispatch_pending_messages(joi.state, joi.ref, joi.services);
  joi.drain();
  auto* lookup = joi.command_of<command::LookupPeerRoster>();
  ASSERT_NE(lookup, nullptr);
  ASSERT_EQ(joi.state.messaging.borrow()->peer_roster_lookups.at(lookup->request_id).step, DispatchStep::Send);
  apply_peer_roster_result(joi.state, joi.ref, joi.services,
                           event::PeerRosterLookedUp{lookup->request_id, inv.inst.book.identity_id, roster_json(inv)});
  EXPECT_EQ(joi.window->conversation_status(), kMessageCommitted);
  joi.drain();
  auto* message = joi.command_of<command::SendMailboxPacket>();
  ASSERT_NE(message, nullptr);

  inv.state.messaging.borrow_mut()->mailbox_polls.emplace(12, inv.route());
  std::vector<mailbox::ReceivedMailboxPacket> second;
  second.push_back(inv.read_packet(message->packet, static_cast<std::uint16_t>(message->slot)));
  apply_mailbox_poll_result(inv.state, inv.ref, inv.services, event::MailboxPolled{12, std::move(second)});
  EXPECT_EQ(inv.window->conversation_status(), "Received 1 encrypted item(s); 0 expired item(s) were acknowledged.");
  auto shown = secure_store::load_local_messages(inv.store(), inv.contact().conversation_id);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(std::any_of(shown->begin(), shown->end(),
                          [](const LocalMessage& m) { return m.content == "hello over the road"; }));

  // The same poll result again: its request is gone, nothing changes.
  inv.window->set_conversation_status("kept");
  apply_mailbox_poll_result(inv.state, inv.ref, inv.services, event::MailboxPolled{12, std::vector<mailbox::ReceivedMailboxPacket>{}});
  EXPECT_EQ(inv.window->conversation_status(), "kept");
}

// With a fill body to wake, a received poll and the pump's session check leave the lists' refresh
// and the open conversation's redraw to it: each done once however often it was asked for, the
// redraw first, only for the conversation open when the fill runs, and nothing without a window.
TEST_F(MessagingRoad, PollsAndTheSessionCheckLeaveTheWindowFillsToABodyOfTheirOwn) {
  RoadSide& inv = invitation_queued(true);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  int wakes = 0, lists = 0;
  std::vector<std::int32_t> redrawn;
  joi.services.wake_window_fills = [&] { ++wakes; };
  joi.services.refresh_contact_lists = [&](window::MainWindowPort&, const AddressBook&, secure_store::SecureStore* s) {
    EXPECT_NE(s, nullptr);
    ++lists;
  };
  joi.services.open_contact = [&](window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*,
                                  const SavedContact* c) { redrawn.push_back(c ? c->id : -1); };
  const auto fills = [&] { return joi.state.messaging.borrow()->deferred_fills.woken; };
  const auto poll = [&](std::uint64_t id, std::vector<mailbox::ReceivedMailboxPacket> items) {
    joi.state.messaging.borrow_mut()->mailbox_polls.emplace(id, joi.route());
    apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{id, std::move(items)});
  };

  // The Welcome is stored and acknowledged and its status shown at once; the window fills wait.
  std::vector<mailbox::ReceivedMailboxPacket> items;
  items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
  poll(9, std::move(items));
  EXPECT_EQ(joi.window->conversation_status(), "Received 1 encrypted item(s); 0 expired item(s) were acknowledged.");
  joi.drain();
  EXPECT_NE(joi.command_of<command::PublishMailboxAck>(), nullptr);
  poll(10, {});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(lists, 0);
  EXPECT_TRUE(redrawn.empty());

  // The open conversation first, the lists in a second body.
  run_deferred_window_fills(joi.state, joi.ref, joi.services);
  EXPECT_EQ(redrawn, std::vector<std::int32_t>{1});
  EXPECT_EQ(lists, 0);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(fills());
  run_deferred_window_fills(joi.state, joi.ref, joi.services);
  EXPECT_EQ(lists, 1);
  EXPECT_FALSE(fills());
  run_deferred_window_fills(joi.state, joi.ref, joi.services);
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(redrawn.size(), 1u);

  // The session check shows the session at once and leaves the lists to the fill.
  joi.state.flags.network_connected.set(true);
  pump_secure_delivery(joi.state, joi.ref, joi.services, PumpClock::now());
  EXPECT_TRUE(joi.window->secure_session_active());
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(wakes, 3);
  run_deferred_window_fills(joi.state, joi.ref, joi.services);
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(redrawn.size(), 1u);

  // A conversation closed before the fill runs is not drawn: the lists come in the first body.
  poll(11, {});
  joi.window->set_current_contact_id(-1);
  run_deferred_window_fills(joi.state, joi.ref, joi.services);
  EXPECT_EQ(lists, 3);
  EXPECT_EQ(redrawn.size(), 1u);
  EXPECT_EQ(wakes, 4);
  EXPECT_FALSE(fills());

  // Without a window the fills are dropped, and the next ask wakes the body again.
  joi.window->set_current_contact_id(1);
  poll(12, {});
  auto window = std::move(joi.window);
  window.reset();
  run_deferred_window_fills(joi.state, joi.ref, joi.services);
  EXPECT_EQ(lists, 3);
  EXPECT_FALSE(joi.state.messaging.borrow()->deferred_fills.lists);
  EXPECT_TRUE(joi.state.messaging.borrow()->deferred_fills.redraw.empty());
  EXPECT_TRUE(defer_window_fills(joi.state, joi.services, std::nullopt));
  EXPECT_EQ(wakes, 6);
}

// A packet stays in its slot until the sender collects its acknowledgement, so every poll reads it
// again. A poll while its acknowledgement still waits in the queue adds no second copy (the copies
// would queue ahead of the acknowledgements of the packets that follow); once the worker has taken
// it, the next poll acknowledges it again (the first write may have failed).
TEST_F(MessagingRoad, APacketReadAgainBeforeItsAcknowledgementIsWrittenIsAcknowledgedOnce) {
  RoadSide& inv = invitation_queued(true);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);

  auto poll = [&](std::uint64_t id) {
    joi.state.messaging.borrow_mut()->mailbox_polls.emplace(id, joi.route());
    std::vector<mailbox::ReceivedMailboxPacket> items;
    items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
    apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{id, std::move(items)});
  };
  auto acks = [&] {
    std::vector<command::PublishMailboxAck> out;
    for (auto& c : joi.drain()) {
      if (auto* a = std::get_if<command::PublishMailboxAck>(&c)) out.push_back(std::move(*a));
    }
    return out;
  };
  poll(9);
  poll(10);
  poll(11);
  EXPECT_EQ(joi.window->conversation_status(), "Received 1 encrypted item(s); 0 expired item(s) were acknowledged.");
  const auto first = acks();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].request_id, 9u);
  EXPECT_EQ(first[0].slot, invitation->slot);
  EXPECT_EQ(first[0].ack.status, mailbox::kAckDelivered);

  poll(12);
  const auto again = acks();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].request_id, 12u);
  EXPECT_EQ(again[0].ack, first[0].ack);
}

// The pump looks for acknowledgements while a send is awaited: the peer can read and acknowledge
// the packet before the write reports back. The late result finds the slot released (or already
// holding the next message) and is no failure; the next message's schedule is left as it was.
TEST_F(MessagingRoad, ASendResultAfterItsAcknowledgementLeavesTheConfirmedDeliveryAlone) {
  RoadSide& inv = invitation_queued(true);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  ASSERT_TRUE(inv.state.messaging.borrow()->mailbox_sends.contains(7));

  joi.state.messaging.borrow_mut()->mailbox_polls.emplace(9, joi.route());
  std::vector<mailbox::ReceivedMailboxPacket> items;
  items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
  apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{9, std::move(items)});
  joi.drain();
  auto* ack = joi.command_of<command::PublishMailboxAck>();
  ASSERT_NE(ack, nullptr);

  // The acknowledgement first, then the send's result.
  inv.state.messaging.borrow_mut()->ack_lookups.emplace(11, inv.route());
  apply_ack_lookup_result(inv.state, inv.ref, inv.services,
                          event::MailboxAcksCollected{11, std::vector{mailbox::CollectedAck{ack->slot, ack->ack}}});
  ASSERT_EQ(inv.window->conversation_status(), "Brisel confirmed delivery of 1 encrypted item(s).");
  ASSERT_TRUE(inv.outbox().empty());
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{7, std::nullopt});
  EXPECT_EQ(inv.window->conversation_status(), "Brisel confirmed delivery of 1 encrypted item(s).");
  EXPECT_TRUE(inv.outbox().empty());
  EXPECT_FALSE(inv.state.messaging.borrow()->mailbox_sends.contains(7));

  // A message queued after it: a stale result naming its slot under another message counts no
  // attempt for it.
  send_message(inv.state, inv.ref, inv.services, 1, "ZZZ0 after the ack");
  inv.state.flags.network_connected.set(true);
  dispatch_pending_messages(inv.state, inv.ref, inv.services);
  inv.drain();
  auto* lookup = inv.command_of<command::LookupPeerRoster>();
  ASSERT_NE(lookup, nullptr);
  apply_peer_roster_result(inv.state, inv.ref, inv.services,
                           event::PeerRosterLookedUp{lookup->request_id, joi.inst.book.identity_id, roster_json(joi)});
  ASSERT_EQ(inv.window->conversation_status(), kMessageCommitted);
  ASSERT_EQ(inv.outbox().size(), 1u);
  const auto queued = inv.outbox()[0];
  inv.state.messaging.borrow_mut()->mailbox_sends.emplace(
      20, PendingMailboxSend{inv.route(), queued.slot, "00000000-0000-4000-8000-00000000aaaa"});
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{20, std::nullopt});
  EXPECT_EQ(inv.window->conversation_status(), kMessageCommitted);
  ASSERT_EQ(inv.outbox().size(), 1u);
  EXPECT_EQ(inv.outbox()[0].attempts, queued.attempts);
  EXPECT_EQ(inv.outbox()[0].next_attempt_at, queued.next_attempt_at);

  // A failure that leaves the message in its slot is still reported: the store closed meanwhile.
  inv.state.messaging.borrow_mut()->mailbox_sends.emplace(21, PendingMailboxSend{inv.route(), queued.slot,
                                                                                 queued.delivery.message_id});
  std::optional<secure_store::SecureStore> held;
  std::swap(held, *inv.state.secure_store.borrow_mut());
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{21, std::nullopt});
  std::swap(held, *inv.state.secure_store.borrow_mut());
  EXPECT_NE(inv.window->conversation_status().find("retry schedule could not be saved"), std::string::npos);
  // And the real result for the queued message counts its attempt.
  inv.state.messaging.borrow_mut()->mailbox_sends.emplace(22, PendingMailboxSend{inv.route(), queued.slot,
                                                                                 queued.delivery.message_id});
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{22, std::nullopt});
  ASSERT_EQ(inv.outbox().size(), 1u);
  EXPECT_EQ(inv.outbox()[0].attempts, queued.attempts + 1);
}

TEST_F(MessagingRoad, ThePumpPollsAndSendsEachDeliveryOnceWhileItsResultIsAwaited) {
  RoadSide& inv = invitation_queued(false);
  ASSERT_EQ(inv.outbox().size(), 1u);
  // The outbox admitted the invitation at the wall clock's second, which may be past the side's
  // clock taken when the fixture was made: the pump reads from there on, so the row is due.
  inv.now = *unix_now_checked();

  const auto t0 = std::chrono::steady_clock::now();
  pump_secure_delivery(inv.state, inv.ref, inv.services, t0);
  EXPECT_TRUE(inv.drain().empty()) << "offline: only the session check runs";
  inv.state.flags.network_connected.set(true);
  pump_secure_delivery(inv.state, inv.ref, inv.services, t0);
  inv.drain();
  EXPECT_NE(inv.command_of<command::PollMailbox>(), nullptr);
  EXPECT_EQ(inv.command_of<command::SendMailboxPacket>(), nullptr) << "the invitation's send is still awaited";
  EXPECT_NE(inv.command_of<command::CollectMailboxAcks>(), nullptr) << "its acknowledgement is looked for";
  EXPECT_EQ(inv.state.messaging.borrow()->mailbox_polls.size(), 1u);

  // The send's result arrived with an error: the outbox keeps the delivery, due again at once.
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{7, std::string("ZZZ0 lost")});
  pump_secure_delivery(inv.state, inv.ref, inv.services, t0 + std::chrono::seconds(1));
  inv.drain();
  EXPECT_EQ(inv.command_of<command::PollMailbox>(), nullptr) << "a poll is awaited for this device";
  auto* resend = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(resend, nullptr);
  EXPECT_EQ(resend->packet, inv.outbox()[0].delivery.packet);
  pump_secure_delivery(inv.state, inv.ref, inv.services, t0 + std::chrono::seconds(2));
  inv.drain();
  EXPECT_EQ(inv.command_of<command::SendMailboxPacket>(), nullptr) << "sent once while awaited";

  // Going offline cancels the poll, the send and the acknowledgement lookup and says how many.
  {
    auto r = inv.state.messaging.borrow_mut();
    EXPECT_EQ(cancel_inflight_requests(*r), 3u);
  }
}

// An outbox row damaged in its sealed payload, its plain queue columns or a column's storage class,
// met by the running pump: the listing passes it over, the next tick checks it again on the
// writer's connection and sets it aside, so it stops holding its peer's slot, and the open
// conversation says which message will not be sent and why.
struct OutboxDamage {
  const char* name;
  const char* sql;
  const char* reason;
};
class DamagedOutboxRoad : public MessagingRoad, public ::testing::WithParamInterface<OutboxDamage> {};

TEST_P(DamagedOutboxRoad, TheRowIsSetAsideAndItsMessageNamed) {
  RoadSide& inv = invitation_queued(false);
  ASSERT_EQ(inv.outbox().size(), 1u);
  const std::string message_id = inv.outbox()[0].delivery.message_id;
  inv.now = *unix_now_checked();
  ASSERT_TRUE(secure_store::execute_store_statement(inv.store().db, GetParam().sql, {}));
  inv.state.flags.network_connected.set(true);
  inv.window->set_conversation_status("kept");

  const auto t0 = std::chrono::steady_clock::now();
  for (int tick = 0; tick < 3; ++tick) {
    pump_secure_delivery(inv.state, inv.ref, inv.services, t0 + std::chrono::seconds(tick));
    inv.drain();
    EXPECT_EQ(inv.command_of<command::SendMailboxPacket>(), nullptr) << tick;
  }
  const auto count = [&](const char* table) {
    return *secure_store::query_store_count(inv.store().db, std::string("SELECT COUNT(*) FROM ") + table, {});
  };
  EXPECT_EQ(count("delivery_outbox"), 0);
  EXPECT_EQ(count("delivery_outbox_damaged"), 1);
  auto shown = secure_store::load_local_messages(inv.store(), inv.contact().conversation_id);
  ASSERT_TRUE(shown) << shown.error();
  const auto message = std::find_if(shown->begin(), shown->end(),
                                    [&](const LocalMessage& m) { return m.message_id == message_id; });
  const std::string reason = GetParam().reason;
  EXPECT_EQ(inv.window->conversation_status(),
            message != shown->end()
                ? "Your message of " + message_time_text(message->created_at_unix) + " could not be sent: " + reason
                : "A message could not be sent: " + reason);

  // Told once: the row is no longer in the outbox for a later tick to meet.
  inv.window->set_conversation_status("kept");
  pump_secure_delivery(inv.state, inv.ref, inv.services, t0 + std::chrono::seconds(3));
  EXPECT_EQ(inv.window->conversation_status(), "kept");
}
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedOutboxRoad,
    ::testing::Values(OutboxDamage{"Payload", "UPDATE delivery_outbox SET ciphertext = zeroblob(length(ciphertext))",
                                   "A secure-state record failed authentication."},
                      OutboxDamage{"QueueColumn", "UPDATE delivery_outbox SET attempts = 4294967296",
                                   "A durable outgoing delivery has invalid queue metadata."},
                      OutboxDamage{"StorageClass", "UPDATE delivery_outbox SET nonce = 'ZZZ0'",
                                   "A queued delivery index is invalid: column 6 is not a blob"}),
    [](const ::testing::TestParamInfo<OutboxDamage>& p) { return std::string(p.param.name); });

TEST_F(MessagingRoad, APeerRosterChangedBetweenTwoTicksIsCheckedAnew) {
  RoadSide& inv = invitation_queued(false);
  ASSERT_EQ(inv.outbox().size(), 1u);
  inv.now = *unix_now_checked();
  inv.state.flags.network_connected.set(true);
  // The invitation's own send failed: the delivery is due again at once.
  apply_mailbox_send_result(inv.state, inv.ref, inv.services, event::MailboxWriteFinished{7, std::string("ZZZ0 lost")});

  // Each tick's send, failed at once so that the delivery is due for the next tick.
  const auto t0 = std::chrono::steady_clock::now();
  const auto tick = [&](int second) {
    pump_secure_delivery(inv.state, inv.ref, inv.services, t0 + std::chrono::seconds(second));
    inv.drain();
    auto* send = inv.command_of<command::SendMailboxPacket>();
    if (send) {
      apply_mailbox_send_result(inv.state, inv.ref, inv.services,
                                event::MailboxWriteFinished{send->request_id, std::string("ZZZ0 lost")});
    }
    return send != nullptr;
  };
  ASSERT_TRUE(tick(0));
  ASSERT_TRUE(tick(1)) << "the same roster sends again";

  // Contact 1's peer roster signature, swapped in the book between ticks.
  const auto swap_signature = [&](std::string signature) {
    auto book = inv.state.address_book.borrow_mut();
    for (auto& c : book->contacts) {
      if (c.id == 1) std::swap(c.peer_roster->root_signature, signature);
    }
    return signature;
  };
  std::string forged = swap_signature("");
  const std::string signature = forged;
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  swap_signature(forged);
  EXPECT_FALSE(tick(2)) << "a roster that no longer verifies sends nothing";
  EXPECT_EQ(inv.outbox().size(), 1u) << "and the delivery stays queued";

  swap_signature(signature);
  EXPECT_TRUE(tick(3)) << "the roster restored sends again";
}

TEST_F(MessagingRoad, AnInvitationWhoseSendCannotBeQueuedStaysCommittedAndItsConversationSaved) {
  RoadSide& inv = inviter();
  RoadSide& joi = joiner();
  auto packages = conversation_testing::published_packages(joi.inst, inv.inst, 1);
  inv.inst.contact_mut().conversation_id.clear();
  a.adopt();
  b.adopt();
  answer_key_package_lookup(inv, packages);
  EXPECT_EQ(inv.window->conversation_status(), kNodeStoppedBeforeInvitation);
  EXPECT_FALSE(inv.contact().conversation_id.empty()) << "a later invitation would be refused as existing";
  EXPECT_EQ(inv.outbox().size(), 1u) << "the outbox sends it once the node runs";
  EXPECT_TRUE(inv.state.messaging.borrow()->mailbox_sends.empty());
}

TEST_F(MessagingRoad, SendMessageRefusesInOrderAndKeepsADifferentDraft) {
  a.adopt();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"protected update", [&] { a.state.flags.protected_update_pending.set(true); }, "hi",
       std::string(kDraftKeptDuringProtectedUpdate)},
      {"16385 bytes", [&] { a.state.flags.protected_update_pending.set(false); }, std::string(16385, 'x'),
       std::string(kMessageTooLong)},
      {"white space only", [] {}, " \t\xe3\x80\x80 ", std::string(kEnterMessageOrFile)},
      {"no store", [&] { a.state.secure_store.borrow_mut()->reset(); }, "hi",
       std::string("Protected message storage is unavailable.")},
  };
  for (const auto& c : cases) {
    c.arrange();
    send_message(a.state, a.ref, a.services, 1, c.text);
    EXPECT_EQ(a.window->conversation_status(), c.expected) << c.name;
  }
  send_message(a.state, a.ref, a.services, 99, "hi");
  EXPECT_EQ(a.window->conversation_status(), kContactNotVerified) << "an unknown contact";
}

TEST_F(MessagingRoad, SixteenKibibytesPassAndTheComposerIsClearedOnlyWhenUnchanged) {
  a.adopt();
  const std::string full(16384, 'y');
  a.window->set_composer_text("something newer");
  send_message(a.state, a.ref, a.services, 1, full);
  EXPECT_EQ(a.window->conversation_status(), kMessageSaved);
  EXPECT_EQ(a.window->composer_text(), "something newer");
  auto book = a.state.address_book.borrow();
  auto queued = secure_store::load_pending_messages(a.store(), book->identity_id, book->device_id, 1,
                                                    a.inst.contact().zantle_address);
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].content, full);
}

// A sent text reconciles the store's owner once for its identity and device, as the dispatcher
// does; an owner reconciled for another identity or device stands for nothing here, and neither
// does one from before the identity's caches were reset.
TEST_F(MessagingRoad, ASentTextReconcilesTheStoresOwnerOnceForItsIdentityAndDevice) {
  a.adopt();
  const auto owner = [&] {
    auto book = a.state.address_book.borrow();
    return std::pair<std::string, std::string>{book->identity_id, book->device_id};
  }();
  const auto forget_owner = [&] { ASSERT_TRUE(a.store().db.exec("DELETE FROM messaging_owner")); };
  const auto stored_owner = [&] {
    auto read = secure_store::read_messaging_owner(a.store());
    EXPECT_TRUE(read) << read.error();
    using Owner = std::pair<std::string, std::string>;
    return read && *read ? std::optional<Owner>(Owner{(*read)->identity_id, (*read)->device_id}) : std::nullopt;
  };
  a.state.messaging.borrow_mut()->dispatch_owner.emplace("ZZZ0-identity", "ZZZ0-device");
  forget_owner();
  send_message(a.state, a.ref, a.services, 1, "first");
  EXPECT_EQ(a.window->conversation_status(), kMessageSaved);
  EXPECT_EQ(stored_owner(), owner) << "another owner's mark does not stand for this one";
  EXPECT_EQ(a.state.messaging.borrow()->dispatch_owner, owner);

  forget_owner();
  send_message(a.state, a.ref, a.services, 1, "second");
  EXPECT_EQ(a.window->conversation_status(), kMessageSaved);
  EXPECT_EQ(stored_owner(), std::nullopt) << "reconciled once for this owner";

  reset_identity_caches(a.state);
  send_message(a.state, a.ref, a.services, 1, "third");
  EXPECT_EQ(stored_owner(), owner) << "the reset caches reconcile again";
}

TEST_F(MessagingRoad, RosterRefreshRequestsUseUpTheirNumberAndRecordTheStep) {
  a.adopt();
  request_contact_roster_refresh(a.state, a.ref, 1, DispatchStep::Start);
  EXPECT_EQ(a.window->conversation_status(), "Wait for Brisel to connect before starting a secure conversation.");
  a.state.flags.network_connected.set(true);
  request_contact_roster_refresh(a.state, a.ref, 1, DispatchStep::Keys);
  EXPECT_EQ(a.window->conversation_status(), "The Brisel node is not running.");
  EXPECT_EQ(a.state.flags.message_request_counter.get(), 1u) << "the number is used up";
  a.with_backend();
  request_contact_roster_refresh(a.state, a.ref, 1, DispatchStep::Keys);
  EXPECT_EQ(a.state.messaging.borrow()->peer_roster_lookups.at(2).step, DispatchStep::Keys);
  a.state.flags.message_request_counter.set(UINT64_MAX);
  request_contact_roster_refresh(a.state, a.ref, 1, DispatchStep::Start);
  EXPECT_EQ(a.window->conversation_status(), "The messaging request counter is exhausted.");
  EXPECT_EQ(a.state.flags.message_request_counter.get(), UINT64_MAX);
}

TEST_F(MessagingRoad, DispatchAsksForKeysAgainOnlyAfter299SecondsAndRateLimitsEachStep) {
  a.adopt();
  a.with_backend();
  a.state.flags.network_connected.set(true);
  const std::string scope = key_package_scope(*a.state.address_book.borrow(), a.inst.contact());
  const auto step_of_last = [&]() {
    a.drain();
    auto* lookup = a.command_of<command::LookupPeerRoster>();
    EXPECT_NE(lookup, nullptr);
    auto r = a.state.messaging.borrow_mut();
    const DispatchStep step = r->peer_roster_lookups.at(lookup->request_id).step;
    r->peer_roster_lookups.clear();  // the result arrived
    return step;
  };
  dispatch_pending_messages(a.state, a.ref, a.services);
  EXPECT_EQ(step_of_last(), DispatchStep::Keys) << "never published";
  dispatch_pending_messages(a.state, a.ref, a.services);
  EXPECT_TRUE(a.drain().empty()) << "keys again within 30 s";

  const bool sorts_first = std::pair(a.inst.book.identity_id, a.inst.book.device_id) <
                           std::pair(b.inst.book.identity_id, b.inst.book.device_id);
  a.state.messaging.borrow_mut()->key_package_publication_times[scope] = a.now - 299;
  dispatch_pending_messages(a.state, a.ref, a.services);
  EXPECT_EQ(step_of_last(), sorts_first ? DispatchStep::Start : DispatchStep::Refresh);
  a.state.messaging.borrow_mut()->key_package_publication_times[scope] = a.now - 300;
  a.now += 30;  // past the keys step's interval
  a.state.messaging.borrow_mut()->key_package_publication_times[scope] = a.now - 300;
  dispatch_pending_messages(a.state, a.ref, a.services);
  EXPECT_EQ(step_of_last(), DispatchStep::Keys);
}

TEST_F(MessagingRoad, SendResultsReportTheBackendAndTheRetrySchedule) {
  a.adopt();
  a.state.messaging.borrow_mut()->mailbox_sends.emplace(5, PendingMailboxSend{a.route(), 3, "ZZZ0-message"});
  a.state.messaging.borrow_mut()->mailbox_sends.emplace(6, PendingMailboxSend{a.route(), 3, "ZZZ0-message"});
  a.state.messaging.borrow_mut()->mailbox_sends.emplace(8, PendingMailboxSend{a.route(), 3, "ZZZ0-message"});
  const std::string before = a.window->conversation_status();
  apply_mailbox_send_result(a.state, a.ref, a.services, event::MailboxWriteFinished{4, std::string("ignored")});
  EXPECT_EQ(a.window->conversation_status(), before) << "an unknown request changes nothing";
  apply_mailbox_send_result(a.state, a.ref, a.services, event::MailboxWriteFinished{5, std::string("no route")});
  EXPECT_EQ(a.window->conversation_status(),
            "Brisel could not publish the encrypted packet; it remains in the protected retry queue. no route");
  // Slot 3 holds nothing (as after an acknowledgement): nothing to schedule, nothing to report.
  a.window->set_conversation_status("kept");
  apply_mailbox_send_result(a.state, a.ref, a.services, event::MailboxWriteFinished{6, std::nullopt});
  EXPECT_EQ(a.window->conversation_status(), "kept");
  a.state.secure_store.borrow_mut()->reset();
  apply_mailbox_send_result(a.state, a.ref, a.services, event::MailboxWriteFinished{8, std::nullopt});
  EXPECT_EQ(a.window->conversation_status(),
            "Brisel accepted the send attempt, but its retry schedule could not be saved: Protected message storage "
            "is unavailable.");
}

// ---- the failure roads of a poll result ----

// The acknowledgements one side queued since the last drain, by slot.
std::vector<command::PublishMailboxAck> poll_acks_of(RoadSide& side) {
  std::vector<command::PublishMailboxAck> out;
  for (auto& c : side.drain()) {
    if (auto* a = std::get_if<command::PublishMailboxAck>(&c)) out.push_back(std::move(*a));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.slot < y.slot; });
  return out;
}

std::int64_t inbox_rows_of(RoadSide& side) {
  auto n = secure_store::query_store_count(side.store().db, "SELECT COUNT(*) FROM delivery_inbox", {});
  EXPECT_TRUE(n);
  return n ? *n : -1;
}

// An acknowledgement tells the sender to delete its packet: an item whose processing fails must
// not get one, or a message that was never stored is lost. The others of the poll still go
// through, and the failure's text replaces the count.
TEST_F(MessagingRoad, APollItemThatFailsIsNotAcknowledgedAndItsErrorReplacesTheCount) {
  RoadSide& inv = invitation_queued(true);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  const auto slot = static_cast<std::uint16_t>(invitation->slot);
  const auto poll = [&](std::uint64_t id, bool foreign_second) {
    std::vector<mailbox::ReceivedMailboxPacket> items;
    items.push_back(joi.read_packet(invitation->packet, slot));
    // An authenticated packet of another conversation: refused before anything is stored.
    auto foreign = joi.read_packet(invitation->packet, static_cast<std::uint16_t>(slot + 1));
    if (foreign_second) {
      foreign.packet.metadata.conversation_id[15] ^= 0x01;
      foreign.packet.metadata.message_id[15] ^= 0x01;
    }
    items.push_back(std::move(foreign));
    // The Welcome read again from a third slot: already processed, acknowledged again.
    items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(slot + 2)));
    joi.state.messaging.borrow_mut()->mailbox_polls.emplace(id, joi.route());
    apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{id, std::move(items)});
  };

  poll(9, true);
  EXPECT_EQ(joi.window->conversation_status(),
            "One or more mailbox items were left available for retry. The authenticated Brisel packet belongs to "
            "another conversation.");
  const auto acks = poll_acks_of(joi);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].slot, slot);
  EXPECT_EQ(acks[1].slot, slot + 2) << "the failed item's slot is not acknowledged";
  for (const auto& a : acks) {
    EXPECT_EQ(a.request_id, 9u);
    EXPECT_EQ(a.ack.status, mailbox::kAckDelivered);
  }
  {
    auto book = joi.state.address_book.borrow();
    EXPECT_TRUE(contact_has_active_session(*book, *find_contact_by_id(*book, 1), &joi.store()))
        << "the item before the failure stays processed";
  }

  // The same three items without the failure: all three counted.
  poll(10, false);
  EXPECT_EQ(joi.window->conversation_status(), "Received 3 encrypted item(s); 0 expired item(s) were acknowledged.");
  EXPECT_EQ(poll_acks_of(joi).size(), 3u);

  // A poll of a conversation that is not open still leaves the failed item alone, and says nothing.
  joi.window->set_current_contact_id(-1);
  joi.window->set_conversation_status("ZZZ0 kept");
  poll(11, true);
  EXPECT_EQ(joi.window->conversation_status(), "ZZZ0 kept");
  const auto unseen = poll_acks_of(joi);
  ASSERT_EQ(unseen.size(), 2u);
  EXPECT_NE(unseen[1].slot, slot + 1);
}

// With the node stopped, nothing of the poll is processed: an item stored but never acknowledged
// would sit in the inbox while the sender keeps it too; the next poll reads it again.
TEST_F(MessagingRoad, APollResultAfterTheNodeStoppedProcessesNothing) {
  RoadSide& inv = invitation_queued(false);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  ASSERT_FALSE(joi.state.backend.borrow()->has_value());
  int refreshed = 0;
  joi.services.refresh_contact_lists = [&](window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*) {
    ++refreshed;
  };
  const auto poll = [&](std::uint64_t id) {
    std::vector<mailbox::ReceivedMailboxPacket> items;
    items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
    joi.state.messaging.borrow_mut()->mailbox_polls.emplace(id, joi.route());
    apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{id, std::move(items)});
  };
  poll(9);
  EXPECT_EQ(joi.window->conversation_status(),
            "Could not process the Brisel mailbox item; it was left available for retry. The Brisel node stopped "
            "before mailbox acknowledgements could be sent.");
  EXPECT_EQ(inbox_rows_of(joi), 0);
  {
    auto book = joi.state.address_book.borrow();
    EXPECT_FALSE(contact_has_active_session(*book, *find_contact_by_id(*book, 1), &joi.store()));
  }
  EXPECT_EQ(refreshed, 0);
  EXPECT_TRUE(joi.state.messaging.borrow()->mailbox_polls.empty()) << "the result is applied once";

  joi.window->set_current_contact_id(-1);
  joi.window->set_conversation_status("ZZZ0 kept");
  poll(10);
  EXPECT_EQ(joi.window->conversation_status(), "ZZZ0 kept") << "shown only for the open contact";
  EXPECT_EQ(inbox_rows_of(joi), 0);
}

// An expired item's inbox record is its only trace until the sender learns of the expiry: it is
// released only once its acknowledgement is queued. A refused queue keeps it, and the next poll
// acknowledges and releases it.
TEST_F(MessagingRoad, AnExpiredItemIsReleasedOnlyAfterItsAcknowledgementIsQueued) {
  RoadSide& inv = invitation_queued(true);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  // The joiner's clock past the packet's lifetime: the poll reads it as expired.
  joi.now = joi.read_packet(invitation->packet, 0).packet.metadata.expires_at_unix + 1;
  const auto poll = [&](std::uint64_t id) {
    std::vector<mailbox::ReceivedMailboxPacket> items;
    items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
    ASSERT_FALSE(items.back().packet.current());
    joi.state.messaging.borrow_mut()->mailbox_polls.emplace(id, joi.route());
    apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{id, std::move(items)});
  };

  close_backend_queue(*(*joi.state.backend.borrow())->queue);
  poll(9);
  EXPECT_TRUE(joi.window->conversation_status().starts_with(
      "One or more mailbox items were left available for retry. Could not queue a Brisel mailbox acknowledgement: "))
      << joi.window->conversation_status();
  EXPECT_EQ(inbox_rows_of(joi), 1) << "kept until its acknowledgement is queued";

  joi.with_backend();
  poll(10);
  EXPECT_EQ(joi.window->conversation_status(), "Received 0 encrypted item(s); 1 expired item(s) were acknowledged.");
  const auto acks = poll_acks_of(joi);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack.status, mailbox::kAckExpired);
  EXPECT_EQ(acks[0].ack.digest, mailbox::packet_digest(invitation->packet));
  EXPECT_EQ(inbox_rows_of(joi), 0);
}

// ---- the dispatch tick's choices ----

// A message queued under the contact's earlier conversation belongs to a session that is gone: it
// is never the one a "send" step names, even when it is first in the queue.
TEST_F(MessagingRoad, DispatchSendsOnlyAMessageOfTheCurrentConversation) {
  RoadSide& inv = invitation_queued(true);
  RoadSide& joi = joiner();
  auto* invitation = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(invitation, nullptr);
  std::vector<mailbox::ReceivedMailboxPacket> items;
  items.push_back(joi.read_packet(invitation->packet, static_cast<std::uint16_t>(invitation->slot)));
  joi.state.messaging.borrow_mut()->mailbox_polls.emplace(9, joi.route());
  apply_mailbox_poll_result(joi.state, joi.ref, joi.services, event::MailboxPolled{9, std::move(items)});
  joi.drain();
  joi.state.flags.network_connected.set(true);
  const std::string current = joi.contact().conversation_id;
  const std::string older = "00000000-0000-4000-8000-0000000000aa";
  ASSERT_NE(current, older);
  const auto queue = [&](std::string conversation, std::string message_id) {
    auto book = joi.state.address_book.borrow();
    ASSERT_TRUE(secure_store::queue_pending_message(
        joi.store(), PendingMessage{book->identity_id, book->device_id, joi.contact().zantle_address, 1,
                                    std::move(conversation), std::move(message_id), joi.now, "ZZZ0"}));
  };
  // The tick's one roster lookup: its step and the message it names.
  const auto tick = [&]() -> std::pair<std::optional<DispatchStep>, std::optional<std::string>> {
    dispatch_pending_messages(joi.state, joi.ref, joi.services);
    joi.drain();
    auto* lookup = joi.command_of<command::LookupPeerRoster>();
    if (!lookup) return {};
    auto r = joi.state.messaging.borrow_mut();
    std::pair<std::optional<DispatchStep>, std::optional<std::string>> out{
        r->peer_roster_lookups.at(lookup->request_id).step, std::nullopt};
    if (auto it = r->message_references.find(lookup->request_id); it != r->message_references.end()) {
      out.second = it->second;
    }
    r->peer_roster_lookups.clear();  // the result arrived
    r->message_references.clear();
    return out;
  };

  queue(older, "00000000-0000-4000-8000-0000000000a1");
  auto only_older = tick();
  EXPECT_EQ(only_older.first, DispatchStep::Refresh) << "nothing of this conversation to send";
  EXPECT_EQ(only_older.second, std::nullopt);

  queue(current, "00000000-0000-4000-8000-0000000000a2");
  queue("", "00000000-0000-4000-8000-0000000000a3");
  auto chosen = tick();
  EXPECT_EQ(chosen.first, DispatchStep::Send);
  EXPECT_EQ(chosen.second, "00000000-0000-4000-8000-0000000000a2") << "the first of this conversation, in queue order";
}

// While a request for the contact's identity is in flight the contact gets no step, and its rate
// limit is not used up; a request naming a contact the book does not hold holds nothing back.
TEST_F(MessagingRoad, DispatchSkipsAContactWithARequestInFlight) {
  a.adopt();
  a.with_backend();
  a.state.flags.network_connected.set(true);
  const struct {
    const char* name;
    std::function<void(MessagingRequests&)> in_flight;
    bool queued;
  } cases[] = {
      {"roster lookup",
       [](MessagingRequests& r) { r.peer_roster_lookups[50] = PeerRosterLookup{1, DispatchStep::Keys}; }, false},
      {"key-package lookup", [](MessagingRequests& r) { r.key_package_lookups[50] = 1; }, false},
      {"key-package publication",
       [](MessagingRequests& r) {
         r.key_package_publications[50] = PendingKeyPackagePublication{{}, {}, {}, {}, {}, 1};
       },
       false},
      {"another contact's lookup", [](MessagingRequests& r) { r.key_package_lookups[50] = 42; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto r = a.state.messaging.borrow_mut();
      r->peer_roster_lookups.clear();
      r->key_package_lookups.clear();
      r->key_package_publications.clear();
      r->step_queued_times.clear();
      c.in_flight(*r);
    }
    dispatch_pending_messages(a.state, a.ref, a.services);
    a.drain();
    EXPECT_EQ(a.command_of<command::LookupPeerRoster>() != nullptr, c.queued);
    EXPECT_EQ(a.state.messaging.borrow()->step_queued_times.empty(), !c.queued);
  }
}

// A contact that is not verified, or whose card gave no roster key, is never touched.
TEST_F(MessagingRoad, DispatchLeavesUnverifiedAndKeylessContactsAlone) {
  const struct {
    const char* name;
    std::function<void(SavedContact&)> change;
  } cases[] = {
      {"not verified here", [](SavedContact& c) { c.locally_verified = false; }},
      {"roster not trusted", [](SavedContact& c) { c.peer_roster_locally_trusted = false; }},
      {"another safety number", [](SavedContact& c) { c.verified_safety_number = "ZZZ0"; }},
      {"no roster key", [](SavedContact& c) { c.roster_record_key = brisel::SecretString(std::string_view("")); }},
  };
  a.adopt();
  a.with_backend();
  a.state.flags.network_connected.set(true);
  const auto with_contact = [&](const std::function<void(SavedContact&)>& change) {
    auto book = a.state.address_book.borrow_mut();
    for (auto& contact : book->contacts) {
      if (contact.id == 1) change(contact);
    }
  };
  const SavedContact& kept = a.inst.contact();
  const auto restore = [&](SavedContact& c) {
    c.locally_verified = kept.locally_verified;
    c.peer_roster_locally_trusted = kept.peer_roster_locally_trusted;
    c.verified_safety_number = kept.verified_safety_number;
    c.roster_record_key = kept.roster_record_key.clone();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_contact([&](SavedContact& contact) {
      restore(contact);
      c.change(contact);
    });
    dispatch_pending_messages(a.state, a.ref, a.services);
    EXPECT_TRUE(a.drain().empty());
    EXPECT_TRUE(a.state.messaging.borrow()->step_queued_times.empty());
    EXPECT_TRUE(a.state.messaging.borrow()->peer_roster_lookups.empty());
  }
  // The contact as it was: its step is queued.
  with_contact(restore);
  dispatch_pending_messages(a.state, a.ref, a.services);
  a.drain();
  EXPECT_NE(a.command_of<command::LookupPeerRoster>(), nullptr);
}

// The rate limits and publication times are kept per scope; a scope no contact has any more is
// forgotten at the next tick, so the maps do not grow with every contact and pairing ever seen.
TEST_F(MessagingRoad, DispatchForgetsTheScopesOfRemovedContacts) {
  a.adopt();
  a.with_backend();
  a.state.flags.network_connected.set(true);
  const std::string scope = key_package_scope(*a.state.address_book.borrow(), a.inst.contact());
  {
    auto r = a.state.messaging.borrow_mut();
    r->key_package_publication_times["ZZZ0-gone"] = a.now;
    r->key_package_publication_times[scope] = a.now - 1000;
    r->step_queued_times["refresh:ZZZ0-gone"] = a.now;
    r->step_queued_times["start:" + scope] = a.now;
  }
  dispatch_pending_messages(a.state, a.ref, a.services);
  {
    auto r = a.state.messaging.borrow();
    EXPECT_EQ(r->key_package_publication_times, (std::map<std::string, std::uint64_t>{{scope, a.now - 1000}}));
    EXPECT_EQ(r->step_queued_times, (std::map<std::string, std::uint64_t>{{"keys:" + scope, a.now},
                                                                         {"start:" + scope, a.now}}));
  }
  // The contact removed: everything of its scope goes at the next tick.
  a.state.address_book.borrow_mut()->contacts.clear();
  a.state.messaging.borrow_mut()->peer_roster_lookups.clear();
  dispatch_pending_messages(a.state, a.ref, a.services);
  EXPECT_TRUE(a.state.messaging.borrow()->key_package_publication_times.empty());
  EXPECT_TRUE(a.state.messaging.borrow()->step_queued_times.empty());
}

// ---- key-package publication results ----

// A publication is for the pairing it was made for: one that arrives after the local identity was
// replaced or the contact's messaging target moved to another device records nothing, since its
// time would hold back the publication the new pairing needs. A failure records nothing either,
// so the next tick asks for keys again instead of waiting 300 s for packages that are not there.
TEST_F(MessagingRoad, AKeyPackagePublicationCountsOnlyForItsPairingAndOnlyOnSuccess) {
  a.adopt();
  const PendingKeyPackagePublication recorded = [&] {
    auto book = a.state.address_book.borrow();
    const SavedContact& contact = *find_contact_by_id(*book, 1);
    auto target = messaging_target_for_contact(*book, contact);
    EXPECT_TRUE(target) << target.error();
    return PendingKeyPackagePublication{book->identity_id,   book->device_id,
                                        key_package_scope(*book, contact), contact.zantle_address,
                                        target->peer_device.body.device_id, 1};
  }();
  const auto publish = [&](std::uint64_t id, PendingKeyPackagePublication p, bool ok) {
    a.state.messaging.borrow_mut()->key_package_publications.emplace(id, std::move(p));
    apply_key_package_publication(a.state, a.ref, a.services,
                                  ok ? event::KeyPackagesPublished{id, std::vector<mailbox::KeyPackageClaim>{}}
                                     : event::KeyPackagesPublished{id, brisel::Err(std::string("ZZZ0 no route"))});
    EXPECT_FALSE(a.state.messaging.borrow()->key_package_publications.contains(id));
  };
  const auto times = [&] { return a.state.messaging.borrow()->key_package_publication_times; };

  const struct {
    const char* name;
    std::function<void(PendingKeyPackagePublication&)> stale;
  } stale_cases[] = {
      {"another local identity", [](auto& p) { p.identity_id = "ZZZ0-replaced"; }},
      {"another local device", [](auto& p) { p.device_id = "ZZZ0-replaced"; }},
      {"the target moved to another device", [](auto& p) { p.peer_device_id = "ZZZ0-moved"; }},
      {"another peer identity", [](auto& p) { p.peer_identity_id = "ZZZ0-other"; }},
      {"another scope", [](auto& p) { p.scope = "ZZZ0-scope"; }},
      {"an unknown contact", [](auto& p) { p.contact_id = 42; }},
  };
  std::uint64_t id = 30;
  for (const auto& c : stale_cases) {
    SCOPED_TRACE(c.name);
    a.window->set_conversation_status("ZZZ0 kept");
    auto p = recorded;
    c.stale(p);
    publish(++id, p, true);
    EXPECT_TRUE(times().empty());
    EXPECT_EQ(a.window->conversation_status(), "ZZZ0 kept");
  }

  // A failure keeps the earlier time as it was and says why.
  a.state.messaging.borrow_mut()->key_package_publication_times[recorded.scope] = a.now - 400;
  publish(++id, recorded, false);
  EXPECT_EQ(times(), (std::map<std::string, std::uint64_t>{{recorded.scope, a.now - 400}}));
  EXPECT_EQ(a.window->conversation_status(),
            "The one-time key package could not be published. Select Enable secure messaging to retry. ZZZ0 no route");

  // A success records the time and says so.
  a.now += 5;
  publish(++id, recorded, true);
  EXPECT_EQ(times(), (std::map<std::string, std::uint64_t>{{recorded.scope, a.now}}));
  EXPECT_EQ(a.window->conversation_status(), kKeyPackagePublished);

  // For a contact that is not open: recorded, nothing shown.
  a.window->set_current_contact_id(-1);
  a.window->set_conversation_status("ZZZ0 kept");
  a.now += 5;
  publish(++id, recorded, true);
  EXPECT_EQ(times().at(recorded.scope), a.now);
  EXPECT_EQ(a.window->conversation_status(), "ZZZ0 kept");
}

TEST_F(MessagingRoad, GoingOfflineCountsEveryRequestAndDueClaimWatchesAgain) {
  MessagingRequests r;
  r.mailbox_polls.emplace(1, DeliveryContext{});
  r.key_package_publications.emplace(2, PendingKeyPackagePublication{});
  r.message_references.emplace(3, "ZZZ0");
  r.claim_watch[1] = ClaimWatch{"scope", "device", 99};
  EXPECT_EQ(cancel_inflight_requests(r), 2u);
  EXPECT_TRUE(r.mailbox_polls.empty());
  EXPECT_TRUE(r.message_references.empty());
  EXPECT_EQ(r.claim_watch.at(1).next_check, 0u);
}

TEST_F(MessagingRoad, ClaimChecksLookUpOnceRetireClaimedPackagesAndDropStaleWatches) {
  // a published one package for b's device and watches its claims.
  auto packages = conversation_testing::published_packages(a.inst, b.inst, 1);
  a.adopt();
  a.with_backend();
  a.state.flags.network_connected.set(true);
  const std::string scope = key_package_scope(*a.state.address_book.borrow(), a.inst.contact());
  const std::string package_key = b.inst.book.device_id;
  a.state.messaging.borrow_mut()->claim_watch[1] = ClaimWatch{scope, package_key, a.now};
  const auto t0 = std::chrono::steady_clock::now();

  pump_secure_delivery(a.state, a.ref, a.services, t0);
  a.drain();
  auto* lookup = a.command_of<command::RefreshKeyPackageClaims>();
  ASSERT_NE(lookup, nullptr);
  const std::uint64_t lookup_id = lookup->request_id;
  EXPECT_EQ(a.state.messaging.borrow()->claim_lookups.at(lookup_id).contact_id, 1);
  EXPECT_GE(a.state.messaging.borrow()->claim_watch.at(1).next_check, a.now + 60);

  // While the lookup is awaited no other is queued, even when the watch is due again.
  a.state.messaging.borrow_mut()->claim_watch.at(1).next_check = 0;
  pump_secure_delivery(a.state, a.ref, a.services, t0 + std::chrono::seconds(1));
  a.drain();
  EXPECT_EQ(a.command_of<command::RefreshKeyPackageClaims>(), nullptr);

  // A failed lookup keeps the package and the watch.
  const PendingClaimLookup awaited = a.state.messaging.borrow()->claim_lookups.at(lookup_id);
  a.state.messaging.borrow_mut()->claim_lookups.emplace(lookup_id + 100, awaited);
  apply_claim_lookup(a.state, a.ref, event::KeyPackageClaimsRefreshed{lookup_id + 100, brisel::Err(std::string("ZZZ0 down"))});
  EXPECT_EQ(a.window->conversation_status(),
            "Could not verify or retire a one-time key-package claim; it will be checked again. ZZZ0 down");
  EXPECT_TRUE(a.state.messaging.borrow()->claim_watch.contains(1));

  // The claim of the published package retires it; with none left pending the watch ends.
  apply_claim_lookup(a.state, a.ref,
                     event::KeyPackageClaimsRefreshed{lookup_id, std::vector{mailbox::KeyPackageClaim{0, packages[0].digest}}});
  EXPECT_EQ(a.window->conversation_status(),
            "Retired 1 one-time package(s) after verifying their authenticated peer claims.");
  EXPECT_FALSE(a.state.messaging.borrow()->claim_watch.contains(1));
  {
    auto book = a.state.address_book.borrow();
    auto provider =
        secure_store::load_mls_provider(a.store(), book->identity_id, book->device_id, book->device_keypair.view());
    ASSERT_TRUE(provider) << provider.error();
    EXPECT_FALSE(has_pending_key_packages(*provider, package_key));
  }

  // Watches of another scope or of an unknown contact go without a lookup.
  a.state.messaging.borrow_mut()->claim_watch[1] = ClaimWatch{"ZZZ0-old-scope", package_key, 0};
  a.state.messaging.borrow_mut()->claim_watch[42] = ClaimWatch{scope, package_key, 0};
  pump_secure_delivery(a.state, a.ref, a.services, t0 + std::chrono::seconds(2));
  a.drain();
  EXPECT_EQ(a.command_of<command::RefreshKeyPackageClaims>(), nullptr);
  EXPECT_TRUE(a.state.messaging.borrow()->claim_watch.empty());
}

TEST_F(MessagingRoad, AContactMovingToANewDeviceMovesTheConversationAndARefusedSaveRunsTheMoveAgain) {
  RoadSide& inv = inviter();
  RoadSide& joi = joiner();
  // The inviter's conversation with the joiner's first device exists, its invitation still queued.
  auto invitation = send_conversation_invitation(inv.inst.book, inv.inst.contact(), inv.inst.store,
                                                 conversation_testing::published_packages(joi.inst, inv.inst, 1));
  ASSERT_TRUE(invitation) << invitation.error();
  // The joiner's identity adds a device and revokes the first one.
  const auto second = identity_testing::new_device(joi.inst.keys);
  auto moved = add_device_to_roster(joi.inst.keys.identity_keypair.view(), *joi.inst.book.device_roster,
                                    second.device_credential, secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  moved = revoke_roster_device(joi.inst.keys.identity_keypair.view(), *moved, joi.inst.book.device_id,
                               secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  const std::string moved_json = records::encode_record_compact(*moved)->str();
  inv.adopt();
  inv.with_backend();
  const std::string before = inv.contact().conversation_id;
  const std::string after = derive_conversation_id(inv.inst.book.identity_id, inv.inst.book.device_id,
                                                   joi.inst.book.identity_id, second.device_id);
  ASSERT_EQ(before, invitation->conversation_id);

  // The save is refused: the contact keeps its conversation and roster, the refusal is the status.
  int refusals = 1;
  inv.services.save = [&refusals](const AddressBook&) -> TextResult<void> {
    if (refusals-- > 0) return brisel::Err(std::string("ZZZ0 disk full."));
    return {};
  };
  inv.state.messaging.borrow_mut()->peer_roster_lookups[5] = PeerRosterLookup{1, DispatchStep::Start};
  apply_peer_roster_result(inv.state, inv.ref, inv.services,
                           event::PeerRosterLookedUp{5, joi.inst.book.identity_id, moved_json});
  EXPECT_EQ(inv.window->conversation_status(), "ZZZ0 disk full.");

  // After a restart the book on disk still names the first device's conversation: the next result
  // runs the move again, the old group already gone counting as done, and saves it.
  {
    auto book = inv.state.address_book.borrow_mut();
    for (auto& c : book->contacts) {
      if (c.id != 1) continue;
      c.conversation_id = before;
      c.peer_roster = joi.inst.book.device_roster;
    }
  }
  inv.state.messaging.borrow_mut()->peer_roster_lookups[6] = PeerRosterLookup{1, DispatchStep::Start};
  apply_peer_roster_result(inv.state, inv.ref, inv.services,
                           event::PeerRosterLookedUp{6, joi.inst.book.identity_id, moved_json});
  EXPECT_EQ(inv.contact().conversation_id, after);
  EXPECT_EQ(*inv.contact().peer_roster, *moved);
  EXPECT_TRUE(inv.window->conversation_status().starts_with(kLookingForKeyPackage)) << inv.window->conversation_status();
  inv.drain();
  auto* lookup = inv.command_of<command::FetchPeerKeyPackages>();
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->pair.peer_credential.body.device_id, second.device_id) << "the new device's packages are fetched";
}

// A plain refresh shows no text of its own, but when it moves the conversation to the contact's new
// device the deliveries left queued for the old one (here the invitation) are named, so the user
// knows to resend them.
TEST_F(MessagingRoad, APlainRefreshThatMovesTheConversationNamesTheMessagesLeftBehind) {
  RoadSide& inv = inviter();
  RoadSide& joi = joiner();
  auto invitation = send_conversation_invitation(inv.inst.book, inv.inst.contact(), inv.inst.store,
                                                 conversation_testing::published_packages(joi.inst, inv.inst, 1));
  ASSERT_TRUE(invitation) << invitation.error();
  const auto second = identity_testing::new_device(joi.inst.keys);
  auto moved = add_device_to_roster(joi.inst.keys.identity_keypair.view(), *joi.inst.book.device_roster,
                                    second.device_credential, secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  moved = revoke_roster_device(joi.inst.keys.identity_keypair.view(), *moved, joi.inst.book.device_id,
                               secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  inv.adopt();
  inv.with_backend();
  inv.window->set_conversation_status("ZZZ0 earlier");
  inv.state.messaging.borrow_mut()->peer_roster_lookups[5] = PeerRosterLookup{1, DispatchStep::Refresh};
  apply_peer_roster_result(inv.state, inv.ref, inv.services,
                           event::PeerRosterLookedUp{5, joi.inst.book.identity_id,
                                                     records::encode_record_compact(*moved)->str()});
  EXPECT_EQ(inv.contact().conversation_id, derive_conversation_id(inv.inst.book.identity_id, inv.inst.book.device_id,
                                                                  joi.inst.book.identity_id, second.device_id));
  EXPECT_EQ(inv.window->conversation_status(),
            "1 queued message(s) for the previous device remain in history and will not be sent to the new device. "
            "Review and resend if needed.");
}

// A failed roster lookup is told only in its contact's open conversation, takes its message
// reference with it whatever the step, and neither stores nor queues anything; a second answer
// to the same request finds nothing.
TEST_F(MessagingRoad, ARosterLookupFailureIsToldOnlyInItsOpenConversation) {
  a.adopt();
  a.with_backend();
  {
    auto r = a.state.messaging.borrow_mut();
    r->peer_roster_lookups[5] = PeerRosterLookup{1, DispatchStep::Send};
    r->message_references[5] = "ZZZ0-reference";
    r->peer_roster_lookups[6] = PeerRosterLookup{2, DispatchStep::Start};
    r->message_references[6] = "ZZZ0-stale";
  }
  const auto before = a.outbox().size();
  a.window->set_conversation_status("kept");
  apply_peer_roster_failure(a.state, a.ref, event::PeerRosterLookupFailed{6, "ZZZ0 lost"});
  EXPECT_EQ(a.window->conversation_status(), "kept") << "contact 2 is not open";
  apply_peer_roster_failure(a.state, a.ref, event::PeerRosterLookupFailed{5, "ZZZ0 lost"});
  EXPECT_EQ(a.window->conversation_status(),
            "Device membership could not be checked. Saved messages remain queued and Zantle will retry "
            "automatically. ZZZ0 lost");
  {
    auto r = a.state.messaging.borrow();
    EXPECT_TRUE(r->peer_roster_lookups.empty());
    EXPECT_TRUE(r->message_references.empty());
  }
  a.window->set_conversation_status("kept");
  apply_peer_roster_failure(a.state, a.ref, event::PeerRosterLookupFailed{5, "ZZZ0 again"});
  EXPECT_EQ(a.window->conversation_status(), "kept");
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(a.outbox().size(), before);
}

// The "keys" step publishes one fresh package for the contact's device, keeps only this request
// among the contact's publications (another contact's stays) and watches its claim from now.
TEST_F(MessagingRoad, TheKeysStepQueuesOnePackageAndWatchesItsClaim) {
  a.adopt();
  a.with_backend();
  {
    auto r = a.state.messaging.borrow_mut();
    r->key_package_publications[3] = PendingKeyPackagePublication{"ZZZ0", "ZZZ0", "ZZZ0-old", "ZZZ0", "ZZZ0", 1};
    r->key_package_publications[4] = PendingKeyPackagePublication{"ZZZ0", "ZZZ0", "ZZZ0-two", "ZZZ0", "ZZZ0", 2};
    r->claim_watch[1] = ClaimWatch{"ZZZ0-old", "ZZZ0-old", 1};
    r->peer_roster_lookups[5] = PeerRosterLookup{1, DispatchStep::Keys};
  }
  apply_peer_roster_result(a.state, a.ref, a.services,
                           event::PeerRosterLookedUp{5, b.inst.book.identity_id,
                                                     records::encode_record_compact(*b.inst.book.device_roster)->str()});
  EXPECT_EQ(a.window->conversation_status(), kKeysQueued);
  a.drain();
  auto* published = a.command_of<command::PublishKeyPackages>();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->packages.size(), 1u);
  EXPECT_EQ(published->pair.peer_credential.body.device_id, b.inst.book.device_id);
  std::string scope;
  {
    auto book = a.state.address_book.borrow();
    scope = key_package_scope(*book, *find_contact_by_id(*book, 1));
  }
  auto r = a.state.messaging.borrow();
  EXPECT_FALSE(r->key_package_publications.contains(3));
  EXPECT_TRUE(r->key_package_publications.contains(4));
  ASSERT_TRUE(r->key_package_publications.contains(published->request_id));
  const auto& publication = r->key_package_publications.at(published->request_id);
  EXPECT_EQ(publication.identity_id, a.inst.book.identity_id);
  EXPECT_EQ(publication.device_id, a.inst.book.device_id);
  EXPECT_EQ(publication.scope, scope);
  EXPECT_EQ(publication.peer_identity_id, b.inst.book.identity_id);
  EXPECT_EQ(publication.peer_device_id, b.inst.book.device_id);
  EXPECT_EQ(publication.contact_id, 1);
  ASSERT_TRUE(r->claim_watch.contains(1));
  EXPECT_EQ(r->claim_watch.at(1).scope, scope);
  EXPECT_EQ(r->claim_watch.at(1).package_key, b.inst.book.device_id);
  EXPECT_EQ(r->claim_watch.at(1).next_check, a.now);
}

// Each refusal of a refreshed contact roster in its own words, in the open conversation only: the
// roster's checks, a conversation move without a store, the request counter, the stopped node and
// the texts of the steps themselves. Nothing refused is queued.
TEST_F(MessagingRoad, ARefreshedRosterIsRefusedInEachStepsOwnWords) {
  a.adopt();
  a.with_backend();
  const std::string peer = b.inst.book.identity_id;
  const std::string current = records::encode_record_compact(*b.inst.book.device_roster)->str();
  const auto second = identity_testing::new_device(b.inst.keys);
  auto added = add_device_to_roster(b.inst.keys.identity_keypair.view(), *b.inst.book.device_roster,
                                    second.device_credential, secure_store::testing::key_of(40));
  ASSERT_TRUE(added) << added.error();
  auto moved = revoke_roster_device(b.inst.keys.identity_keypair.view(), *added, b.inst.book.device_id,
                                    secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  auto same_revision = create_initial_sync_roster(b.inst.keys.identity_keypair.view(), b.inst.keys.device_credential,
                                                  secure_store::testing::key_of(41));
  ASSERT_TRUE(same_revision) << same_revision.error();
  ASSERT_EQ(same_revision->body.revision, b.inst.book.device_roster->body.revision);

  std::uint64_t id = 100;
  const auto answer = [&](DispatchStep step, const std::string& identity, const std::string& json,
                          std::optional<std::string> reference = std::nullopt, std::int32_t contact = 1) {
    ++id;
    {
      auto r = a.state.messaging.borrow_mut();
      r->peer_roster_lookups[id] = PeerRosterLookup{contact, step};
      if (reference) r->message_references[id] = *reference;
    }
    a.window->set_conversation_status("ZZZ0 before");
    apply_peer_roster_result(a.state, a.ref, a.services, event::PeerRosterLookedUp{id, identity, json});
    EXPECT_FALSE(a.state.messaging.borrow()->message_references.contains(id));
    return a.window->conversation_status();
  };
  const auto without_store = [&](auto run) {
    std::optional<secure_store::SecureStore> held;
    std::swap(held, *a.state.secure_store.borrow_mut());
    auto text = run();
    std::swap(held, *a.state.secure_store.borrow_mut());
    return text;
  };
  const auto set_saved_roster = [&](const SignedDeviceRoster& roster) {
    auto book = a.state.address_book.borrow_mut();
    for (auto& c : book->contacts) {
      if (c.id == 1) c.peer_roster = roster;
    }
  };

  EXPECT_EQ(answer(DispatchStep::Start, peer, "ZZZ0"), kRosterMalformed);
  EXPECT_EQ(answer(DispatchStep::Start, a.inst.book.identity_id, roster_json(a)), kRosterIdentityMismatch);
  EXPECT_EQ(answer(DispatchStep::Start, peer, records::encode_record_compact(*same_revision)->str()),
            kRosterMovedBackward);
  set_saved_roster(*added);
  EXPECT_EQ(answer(DispatchStep::Start, peer, current), kRosterMovedBackward) << "an older revision";
  set_saved_roster(*b.inst.book.device_roster);
  EXPECT_EQ(without_store([&] {
              return answer(DispatchStep::Start, peer, records::encode_record_compact(*moved)->str());
            }),
            texts::kRosterNotSavedWithoutStore);
  a.window->set_current_contact_id(9);
  EXPECT_EQ(answer(DispatchStep::Start, peer, current, std::nullopt, 9), texts::kContactGone);
  a.window->set_current_contact_id(2);
  EXPECT_EQ(answer(DispatchStep::Start, peer, "ZZZ0"), "ZZZ0 before") << "contact 1 is not open";
  a.window->set_current_contact_id(1);
  EXPECT_EQ(without_store([&] { return answer(DispatchStep::Keys, peer, current); }),
            texts::kMessageStorageUnavailable);
  EXPECT_EQ(answer(DispatchStep::Send, peer, current), kReferenceUnavailable);
  EXPECT_EQ(answer(DispatchStep::Send, peer, current, "ZZZ0-gone"), texts::kQueuedMessageGone);
  EXPECT_EQ(without_store([&] { return answer(DispatchStep::Send, peer, current, "ZZZ0-gone"); }),
            texts::kMessageStorageUnavailable);
  {
    std::optional<BackendHandle> held;
    std::swap(held, *a.state.backend.borrow_mut());
    EXPECT_EQ(answer(DispatchStep::Start, peer, current), texts::kNodeNotRunning);
    std::swap(held, *a.state.backend.borrow_mut());
  }
  *a.state.flags.message_request_counter.borrow_mut() = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(answer(DispatchStep::Start, peer, current), texts::kMessagingRequestCounterExhausted);

  // A roster with every device revoked (hand-signed: maintenance never revokes the last one) is
  // stored on its contact, which can then no longer be messaged; for a contact removed while the
  // lookup was out the revocation refuses it, in its own words.
  auto body = moved->body;
  body.revision += 1;
  for (auto& e : body.devices) {
    if (!e.revoked_at_revision) e.revoked_at_revision = body.revision;
    e.sync_key_envelope.reset();
  }
  auto none_active = sign_device_roster(b.inst.keys.identity_keypair.view(), body);
  ASSERT_TRUE(none_active) << none_active.error();
  const std::string revoked = records::encode_record_compact(*none_active)->str();
  a.window->set_current_contact_id(9);
  EXPECT_EQ(answer(DispatchStep::Start, peer, revoked, std::nullopt, 9), "The contact no longer exists.");
  a.window->set_current_contact_id(1);
  EXPECT_EQ(answer(DispatchStep::Start, peer, revoked), "The contact has no active authorized devices.");
  EXPECT_EQ(find_contact_by_id(*a.state.address_book.borrow(), 1)->peer_roster, *none_active);
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(a.state.messaging.borrow()->peer_roster_lookups.empty());
}

// A contact whose saved conversation's device left its roster, before the roster refresh moved the
// conversation: the contact's own route is refused instead of carrying the remaining device's
// conversation, while that device's fan-out view still routes to its own conversation.
TEST_F(MessagingRoad, ARouteForAConversationWhoseDeviceLeftIsRefusedAndTheRemainingDeviceStillRoutes) {
  RoadSide& inv = inviter();
  RoadSide& joi = joiner();
  auto invitation = send_conversation_invitation(inv.inst.book, inv.inst.contact(), inv.inst.store,
                                                 conversation_testing::published_packages(joi.inst, inv.inst, 1));
  ASSERT_TRUE(invitation) << invitation.error();
  const auto second = identity_testing::new_device(joi.inst.keys);
  auto moved = add_device_to_roster(joi.inst.keys.identity_keypair.view(), *joi.inst.book.device_roster,
                                    second.device_credential, secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  auto both = moved;  // both devices active
  moved = revoke_roster_device(joi.inst.keys.identity_keypair.view(), *moved, joi.inst.book.device_id,
                               secure_store::testing::key_of(40));
  ASSERT_TRUE(moved) << moved.error();
  inv.adopt();
  const std::string first_conversation = inv.contact().conversation_id;
  ASSERT_EQ(first_conversation, invitation->conversation_id);
  const std::string second_conversation = derive_conversation_id(
      inv.inst.book.identity_id, inv.inst.book.device_id, joi.inst.book.identity_id, second.device_id);
  auto with_roster = [&](const SignedDeviceRoster& roster) {
    auto book = inv.state.address_book.borrow_mut();
    for (auto& c : book->contacts) {
      if (c.id == 1) c.peer_roster = roster;
    }
  };

  // The saved device still active beside a second one: the route stays on the saved conversation.
  with_roster(*both);
  EXPECT_EQ(inv.route().conversation_id, first_conversation);

  // The saved device revoked: the contact's route is refused, its saved conversation unchanged.
  with_roster(*moved);
  {
    auto book = inv.state.address_book.borrow();
    const SavedContact& contact = *find_contact_by_id(*book, 1);
    auto refused = resolve_delivery_route(*book, contact);
    ASSERT_FALSE(refused) << refused->conversation_id;
    EXPECT_EQ(refused.error(), "The selected conversation is no longer authorized.");
    EXPECT_EQ(contact.conversation_id, first_conversation);

    // The remaining device's view routes to its own conversation.
    auto views = contact_fanout_devices(*book, contact);
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(views->size(), 1u);
    auto route = resolve_delivery_route(*book, views->front());
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->conversation_id, second_conversation);
    EXPECT_EQ(route->peer_device_id, second.device_id);
  }

  // A contact with no saved conversation yet takes the chosen device's route.
  {
    auto book = inv.state.address_book.borrow_mut();
    for (auto& c : book->contacts) {
      if (c.id == 1) c.conversation_id.clear();
    }
  }
  EXPECT_EQ(inv.route().conversation_id, second_conversation);
}

// Deleting a conversation takes its group's secrets out of a provider that loads; one that will not
// load stays as stored and does not hold the deletion of the history.
class ConversationDeletionRoad : public MessagingRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(ConversationDeletionRoad, RemovesTheGroupAndAnUnusableProviderDoesNotHoldIt) {
  const bool usable = GetParam();
  {
    RoadSide& inv = invitation_queued(false);
    const std::string conversation = inv.contact().conversation_id;
    ASSERT_FALSE(inv.outbox().empty());
    const std::string_view unusable = R"({"format":"ZZZ0"})";
    if (!usable) {
      ASSERT_TRUE(secure_store::write_mls_provider_state(
          inv.store(), brisel::ByteView(reinterpret_cast<const std::uint8_t*>(unusable.data()), unusable.size())));
    }
    delete_conversation(inv.state, inv.ref, inv.services, 1);
    EXPECT_EQ(inv.window->conversation_status(), kConversationDeleted);
    EXPECT_TRUE(inv.outbox().empty());
    if (usable) {
      auto book = inv.state.address_book.borrow();
      auto provider = secure_store::load_mls_provider(inv.store(), book->identity_id, book->device_id,
                                                      book->device_keypair.view());
      ASSERT_TRUE(provider) << provider.error();
      auto has = secure_store::provider_has_group(*provider, conversation);
      ASSERT_TRUE(has) << has.error();
      EXPECT_FALSE(*has);
    } else {
      auto row = secure_store::read_mls_provider_state(inv.store());
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*row)->view().data()), (*row)->view().size()),
                unusable);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Provider, ConversationDeletionRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Usable" : "Unusable"; });

}  // namespace
}  // namespace zantle::ui
