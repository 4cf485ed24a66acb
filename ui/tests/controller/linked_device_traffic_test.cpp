// Traffic between two devices of one identity through the linked-device hook, on two real instances
// (secure stores, address books, MLS, history consent): fetched key packages start the conversation
// and are claimed, a poll takes the invitation in and acknowledges it, and the pump sends what waits.
// The network is left out: queued packets are opened and handed to the other side's poll by the test.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/backend/backend_queue.hpp"
#include "src/device_history/private_history.hpp"
#include "src/device_sync/protected_records.hpp"
#include "src/identity/device_roster.hpp"
#include "src/records/record_json.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/conversation_support.hpp"
#include "ui/controller/delivery_timers.hpp"
#include "ui/controller/linked_device_traffic.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {
namespace {

using conversation_testing::Instance;
using LinkedClock = LinkedRequests::Clock;

struct LinkedSide {
  Instance inst;
  ControllerState state;
  MessagingServices services = with_messaging_defaults(MessagingServices{});
  LinkedDeviceServices hook_services;
  std::vector<BackendCommand> commands;
  std::string linked_device;

  explicit LinkedSide(std::uint8_t fill) : inst(fill) { install(); }
  LinkedSide(LocalDeviceKeys device, std::uint8_t fill) : inst(std::move(device), fill) { install(); }
  void install() {
    hook_services.apply_traffic = [this](LinkedTraffic& t, BackendEvent& e, const LinkedRequest& r) {
      return apply_linked_device_traffic(services, t, e, r);
    };
    hook_services.check_roster = [](const AddressBook& book, const SignedDeviceRoster& roster) {
      return roster_lists_active_credential(book.identity_id, roster, *book.device_credential);
    };
  }
  void adopt(std::string linked) {
    linked_device = std::move(linked);
    *state.address_book.borrow_mut() = copy_address_book(inst.book);
    state.secure_store.borrow_mut()->emplace(std::move(inst.store));
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }
  secure_store::SecureStore& store() { return **state.secure_store.borrow_mut(); }
  SavedContact route() {
    auto r = own_device_route_contact(*state.address_book.borrow(), linked_device);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  std::uint64_t revision() { return state.address_book.borrow()->device_roster->body.revision; }
  // A request of `op` for the linked device, as the pump registers it, after a fresh roster check.
  std::uint64_t register_op(LinkedOperation op, LinkedClock::time_point now, std::uint16_t slot = 0,
                            const std::string& label = "") {
    auto tracker = state.linked_device_requests.borrow_mut();
    tracker->reset_linked_device_owner(LinkedDeviceOwner{inst.book.identity_id, inst.book.device_id});
    tracker->record_roster_check(revision(), now);
    auto counter = state.flags.message_request_counter.borrow_mut();
    auto id = tracker->register_request(messaging_target_for_contact(*state.address_book.borrow(), route()), op, slot,
                                        label, *counter, revision(), now);
    EXPECT_TRUE(id) << id.error();
    return *id;
  }
  // The hook as the result timer calls it.
  std::optional<BackendEvent> hook(BackendEvent e, LinkedClock::time_point now) {
    auto backend = state.backend.borrow_mut();
    auto store = state.secure_store.borrow_mut();
    auto book = state.address_book.borrow_mut();
    auto tracker = state.linked_device_requests.borrow_mut();
    auto counter = state.flags.message_request_counter.borrow_mut();
    return linked_device_hook(std::move(e), **store, *book, *tracker, **backend, *counter, hook_services, now);
  }
  // One run of the pump's linked-device step.
  std::vector<BackendCommand>& pump(std::uint64_t now_unix, LinkedClock::time_point now) {
    {
      auto backend = state.backend.borrow_mut();
      auto store = state.secure_store.borrow_mut();
      auto book = state.address_book.borrow();
      pump_linked_devices(state, **store, *book, **backend, now_unix, now);
    }
    return drain();
  }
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
  std::vector<secure_store::RetryReadyDelivery> outbox() {
    auto all = secure_store::retry_ready_deliveries(store(), static_cast<std::int64_t>(*unix_now_checked()) + 100000,
                                                    false, std::nullopt);
    EXPECT_TRUE(all) << all.error();
    return all ? all->deliveries : std::vector<secure_store::RetryReadyDelivery>{};
  }
  // A packet the other device queued, as this side's poll reads it from `slot`.
  mailbox::ReceivedMailboxPacket read_packet(const brisel::Bytes& packet, std::uint16_t slot) {
    auto target = messaging_target_for_contact(*state.address_book.borrow(), route());
    EXPECT_TRUE(target) << target.error();
    auto key = incoming_packet_key(target->pair);
    auto opened = mailbox::open_message_packet(packet, *key, *unix_now_checked());
    EXPECT_TRUE(opened) << opened.error();
    return mailbox::ReceivedMailboxPacket{std::move(*opened), packet, slot};
  }
  // Whether the tracker holds a request of `op` (and nothing else).
  bool holds_only(LinkedOperation op) {
    auto tracker = state.linked_device_requests.borrow();
    return tracker->size() == 1 && tracker->any_request([&](const LinkedRequest& r) { return r.operation == op; });
  }
};

class LinkedDeviceRoad : public ::testing::Test {
 protected:
  std::unique_ptr<LinkedSide> a = std::make_unique<LinkedSide>(5);
  std::unique_ptr<LinkedSide> b = std::make_unique<LinkedSide>(identity_testing::new_device(a->inst.keys), 6);

  void SetUp() override {
    Instance& first = a->inst;
    Instance& second = b->inst;
    auto both = add_device_to_roster(first.keys.identity_keypair.view(), *first.book.device_roster,
                                     second.keys.device_credential, secure_store::testing::key_of(40));
    ASSERT_TRUE(both) << both.error();
    first.book.device_roster = *both;
    second.book.device_roster = *both;
    for (auto [from, to] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
      ASSERT_TRUE(device_history::set_private_history_consent(from->store, from->book, to->book.device_id, true));
    }
    a->adopt(second.book.device_id);
    b->adopt(first.book.device_id);
  }
  // The device whose ID sorts first fetches the other's packages and invites.
  LinkedSide& inviter() { return a->inst.book.device_id < b->inst.book.device_id ? *a : *b; }
  LinkedSide& joiner() { return &inviter() == a.get() ? *b : *a; }
  std::vector<mailbox::OpenedKeyPackage> packages_of(LinkedSide& owner, const LinkedSide& peer) {
    auto book = owner.state.address_book.borrow();
    auto provider = secure_store::load_mls_provider(owner.store(), book->identity_id, book->device_id,
                                                    book->device_keypair.view());
    EXPECT_TRUE(provider) << provider.error();
    auto made = create_key_packages(*provider, owner.store(), peer.inst.book.device_id, 1);
    EXPECT_TRUE(made) << made.error();
    std::vector<mailbox::OpenedKeyPackage> out;
    for (auto& p : *made) out.push_back(mailbox::OpenedKeyPackage{p.bytes, sha256(p.bytes), 0});
    return out;
  }
};

TEST_F(LinkedDeviceRoad, FetchedPackagesInviteAndClaimAndThePollTakesTheInvitationIn) {
  LinkedSide& inv = inviter();
  LinkedSide& joi = joiner();
  const auto t0 = LinkedClock::now();

  // The fetched packages start the conversation: consumed without a text, the claim queued under a
  // request of its own, the invitation left in the outbox for the pump.
  const std::uint64_t lookup = inv.register_op(LinkedOperation::KeyPackageLookup, t0);
  auto answered = inv.hook(event::PeerKeyPackagesFetched{lookup, packages_of(joi, inv)}, t0);
  EXPECT_FALSE(answered) << std::get<event::RosterStatus>(*answered).text;
  inv.drain();
  auto* claim = inv.command_of<command::ClaimPeerKeyPackage>();
  ASSERT_NE(claim, nullptr);
  EXPECT_NE(claim->request_id, lookup);
  EXPECT_TRUE(inv.holds_only(LinkedOperation::ClaimPublication));
  EXPECT_EQ(inv.command_of<command::SendMailboxPacket>(), nullptr) << "the pump sends the invitation";
  ASSERT_EQ(inv.outbox().size(), 1u);
  const auto invitation = inv.outbox()[0];

  // The claim's result is answered silently and leaves the tracker.
  EXPECT_FALSE(inv.hook(event::KeyPackageClaimed{claim->request_id, std::nullopt}, t0));
  EXPECT_EQ(inv.state.linked_device_requests.borrow()->size(), 0u);

  // The joiner's poll takes the Welcome in and queues its acknowledgement.
  const std::uint64_t poll = joi.register_op(LinkedOperation::MailboxPoll, t0);
  std::vector<mailbox::ReceivedMailboxPacket> items;
  items.push_back(joi.read_packet(invitation.delivery.packet, invitation.slot));
  answered = joi.hook(event::MailboxPolled{poll, std::move(items)}, t0);
  EXPECT_FALSE(answered) << std::get<event::RosterStatus>(*answered).text;
  joi.drain();
  auto* ack = joi.command_of<command::PublishMailboxAck>();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->slot, invitation.slot);
  EXPECT_EQ(ack->ack.status, mailbox::kAckDelivered);
  EXPECT_TRUE(joi.holds_only(LinkedOperation::AckPublication));
  EXPECT_TRUE(contact_has_active_session(*joi.state.address_book.borrow(), joi.route(), &joi.store()));

  // The acknowledgement, read back by the inviter, releases the invitation; both sides have the session.
  const std::uint64_t acks = inv.register_op(LinkedOperation::AckLookup, t0);
  EXPECT_FALSE(inv.hook(event::MailboxAcksCollected{acks, std::vector{mailbox::CollectedAck{ack->slot, ack->ack}}}, t0));
  EXPECT_TRUE(inv.outbox().empty());
  EXPECT_TRUE(contact_has_active_session(*inv.state.address_book.borrow(), inv.route(), &inv.store()));

  // The invitation's send result, come after its acknowledgement, finds the slot released: no failure.
  const std::uint64_t late = inv.register_op(LinkedOperation::MailboxSend, t0, invitation.slot,
                                             invitation.delivery.message_id);
  answered = inv.hook(event::MailboxWriteFinished{late, std::nullopt}, t0);
  EXPECT_FALSE(answered) << std::get<event::RosterStatus>(*answered).text;
  EXPECT_TRUE(inv.outbox().empty());
}

TEST_F(LinkedDeviceRoad, AnItemThatCannotBeTakenInIsTheAnswerAndNothingIsAcknowledged) {
  LinkedSide& inv = inviter();
  LinkedSide& joi = joiner();
  const auto t0 = LinkedClock::now();
  const std::uint64_t lookup = inv.register_op(LinkedOperation::KeyPackageLookup, t0);
  ASSERT_FALSE(inv.hook(event::PeerKeyPackagesFetched{lookup, packages_of(joi, inv)}, t0));
  const auto invitation = inv.outbox().at(0);

  // A damaged item is the answer: nothing is taken in or acknowledged.
  const std::uint64_t poll = joi.register_op(LinkedOperation::MailboxPoll, t0);
  auto item = joi.read_packet(invitation.delivery.packet, invitation.slot);
  auto tampered = item;
  tampered.packet.payload.back() ^= 1;
  std::vector<mailbox::ReceivedMailboxPacket> items{tampered};
  auto answered = joi.hook(event::MailboxPolled{poll, std::move(items)}, t0);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(std::get<event::RosterStatus>(*answered).text.empty());
  EXPECT_TRUE(joi.drain().empty()) << "nothing acknowledged";
  EXPECT_EQ(joi.state.linked_device_requests.borrow()->size(), 0u);

  // A poll answered after the context expired applies nothing: the item stays for a later poll.
  const std::uint64_t late = joi.register_op(LinkedOperation::MailboxPoll, t0);
  std::vector<mailbox::ReceivedMailboxPacket> again{item};
  answered = joi.hook(event::MailboxPolled{late, std::move(again)}, t0 + std::chrono::seconds(150));
  ASSERT_TRUE(answered);
  EXPECT_EQ(std::get<event::RosterStatus>(*answered).text, kLinkedContextExpired);
  EXPECT_TRUE(joi.drain().empty());
  EXPECT_FALSE(contact_has_active_session(*joi.state.address_book.borrow(), joi.route(), &joi.store()));

  // A closed queue undoes the acknowledgement's registration; the item itself is taken in.
  close_backend_queue(*joi.state.backend.borrow()->value().queue);
  const std::uint64_t closed = joi.register_op(LinkedOperation::MailboxPoll, t0);
  std::vector<mailbox::ReceivedMailboxPacket> third{item};
  EXPECT_FALSE(joi.hook(event::MailboxPolled{closed, std::move(third)}, t0));
  EXPECT_EQ(joi.state.linked_device_requests.borrow()->size(), 0u);
  EXPECT_TRUE(contact_has_active_session(*joi.state.address_book.borrow(), joi.route(), &joi.store()));
}

TEST_F(LinkedDeviceRoad, ThePumpChecksTheOwnRosterFirstThenPublishesFetchesPollsAndSendsTheInvitation) {
  LinkedSide& inv = inviter();
  LinkedSide& joi = joiner();
  const auto t0 = LinkedClock::now();
  const std::uint64_t unix0 = *unix_now_checked();

  // Without a roster check only the own roster is looked up, at most once every 10 s per device.
  inv.pump(unix0, t0);
  ASSERT_EQ(inv.commands.size(), 1u);
  auto* lookup = inv.command_of<command::LookupPeerRoster>();
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->identity_id, inv.inst.book.identity_id);
  const std::uint64_t lookup_id = lookup->request_id;
  EXPECT_TRUE(inv.pump(unix0, t0 + std::chrono::seconds(9)).empty());

  // The lookup's result confirms this device: the next tick serves the device.
  const std::string roster =
      records::encode_record_compact(*inv.state.address_book.borrow()->device_roster)->str();
  auto answered = inv.hook(event::PeerRosterLookedUp{lookup_id, inv.inst.book.identity_id, roster}, t0);
  EXPECT_FALSE(answered) << std::get<event::RosterStatus>(*answered).text;
  ASSERT_TRUE(inv.state.linked_device_requests.borrow()->roster_check());

  inv.pump(unix0, t0 + std::chrono::seconds(1));
  auto* published = inv.command_of<command::PublishKeyPackages>();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->packages.size(), 1u);
  auto* fetch = inv.command_of<command::FetchPeerKeyPackages>();
  ASSERT_NE(fetch, nullptr) << "the device whose ID sorts first fetches";
  EXPECT_NE(inv.command_of<command::PollMailbox>(), nullptr);
  EXPECT_EQ(inv.command_of<command::SendMailboxPacket>(), nullptr);
  const std::uint64_t fetch_id = fetch->request_id;

  // The other device publishes and polls but never fetches.
  {
    auto tracker = joi.state.linked_device_requests.borrow_mut();
    tracker->reset_linked_device_owner(LinkedDeviceOwner{joi.inst.book.identity_id, joi.inst.book.device_id});
    tracker->record_roster_check(joi.revision(), t0);
  }
  joi.pump(unix0, t0 + std::chrono::seconds(1));
  EXPECT_NE(joi.command_of<command::PublishKeyPackages>(), nullptr);
  EXPECT_NE(joi.command_of<command::PollMailbox>(), nullptr);
  EXPECT_EQ(joi.command_of<command::FetchPeerKeyPackages>(), nullptr);

  // A publication's error is the answer; the package stays pooled for the next publication.
  const std::uint64_t published_id = published->request_id;
  answered = inv.hook(event::KeyPackagesPublished{published_id, brisel::Err(std::string("ZZZ0 no route"))},
                      t0 + std::chrono::seconds(1));
  ASSERT_TRUE(answered);
  EXPECT_EQ(std::get<event::RosterStatus>(*answered).text, "ZZZ0 no route");
  {
    auto book = inv.state.address_book.borrow();
    auto provider = secure_store::load_mls_provider(inv.store(), book->identity_id, book->device_id,
                                                    book->device_keypair.view());
    ASSERT_TRUE(provider) << provider.error();
    EXPECT_TRUE(has_pending_key_packages(*provider, joi.inst.book.device_id));
  }

  // The fetched packages start the conversation; the next tick sends the invitation once.
  ASSERT_FALSE(inv.hook(event::PeerKeyPackagesFetched{fetch_id, packages_of(joi, inv)}, t0 + std::chrono::seconds(2)));
  inv.drain();
  // The wall clock has moved on since `unix0` by the time the invitation was stored.
  const std::uint64_t unix1 = *unix_now_checked() + 1;
  inv.pump(unix1, t0 + std::chrono::seconds(2));
  auto* send = inv.command_of<command::SendMailboxPacket>();
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->packet, inv.outbox().at(0).delivery.packet);
  const std::uint64_t send_id = send->request_id;
  EXPECT_EQ(inv.command_of<command::PollMailbox>(), nullptr) << "the first poll is still awaited";
  inv.pump(unix1, t0 + std::chrono::seconds(3));
  EXPECT_EQ(inv.command_of<command::SendMailboxPacket>(), nullptr) << "sent once while awaited";

  // The send's result records the attempt.
  ASSERT_FALSE(inv.hook(event::MailboxWriteFinished{send_id, std::nullopt}, t0 + std::chrono::seconds(3)));
  EXPECT_EQ(inv.outbox().at(0).attempts, 1u);

  // Requests older than 149 s are forgotten; the steps may be registered again.
  inv.pump(unix1, t0 + std::chrono::seconds(200));
  EXPECT_NE(inv.command_of<command::LookupPeerRoster>(), nullptr) << "the roster check is stale by then";
  EXPECT_EQ(inv.state.linked_device_requests.borrow()->size(), 1u);
}

// One failed publication, a lost record, a restart or a session the other device lost must not end
// the publications: the pooled package goes out again every minute, the same package each time.
TEST_F(LinkedDeviceRoad, ThePooledPackageIsPublishedAgainEveryMinuteAfterAFailureARestartAndWithASession) {
  LinkedSide& joi = joiner();
  LinkedSide& inv = inviter();
  const auto t0 = LinkedClock::now();
  const std::uint64_t unix0 = *unix_now_checked();
  const auto confirm = [](LinkedSide& side, LinkedClock::time_point at) {
    auto tracker = side.state.linked_device_requests.borrow_mut();
    tracker->reset_linked_device_owner(LinkedDeviceOwner{side.inst.book.identity_id, side.inst.book.device_id});
    tracker->record_roster_check(side.revision(), at);
  };
  const auto published_bytes = [](LinkedSide& side) {
    auto* published = side.command_of<command::PublishKeyPackages>();
    EXPECT_NE(published, nullptr);
    std::vector<brisel::Bytes> bytes;
    if (published && published->packages.size() == 1) bytes.push_back(published->packages[0].bytes);
    return std::pair{published ? published->request_id : 0, bytes};
  };

  confirm(joi, t0);
  joi.pump(unix0, t0 + std::chrono::seconds(1));
  auto [first_id, first] = published_bytes(joi);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(joi.hook(event::KeyPackagesPublished{first_id, brisel::Err(std::string("ZZZ0 no route"))},
                       t0 + std::chrono::seconds(2)));

  // Within the minute nothing more is published; after it the same package goes out again.
  joi.pump(unix0, t0 + std::chrono::seconds(40));
  EXPECT_EQ(joi.command_of<command::PublishKeyPackages>(), nullptr);
  confirm(joi, t0 + std::chrono::seconds(61));
  joi.pump(unix0, t0 + std::chrono::seconds(61));
  auto [again_id, again] = published_bytes(joi);
  EXPECT_EQ(again, first);

  // A restart (a fresh tracker over the same store) publishes the pooled package too, even after a
  // publication that succeeded.
  ASSERT_FALSE(joi.hook(event::KeyPackagesPublished{again_id, std::vector<mailbox::KeyPackageClaim>{}},
                        t0 + std::chrono::seconds(62)));
  *joi.state.linked_device_requests.borrow_mut() = LinkedRequests{};
  confirm(joi, t0 + std::chrono::seconds(63));
  joi.pump(unix0, t0 + std::chrono::seconds(63));
  EXPECT_EQ(published_bytes(joi).second, first);

  // A device with a session still publishes: the other device may have lost its side of it.
  const std::uint64_t lookup = inv.register_op(LinkedOperation::KeyPackageLookup, t0);
  ASSERT_FALSE(inv.hook(event::PeerKeyPackagesFetched{lookup, packages_of(joi, inv)}, t0));
  inv.drain();
  ASSERT_TRUE(contact_has_active_session(*inv.state.address_book.borrow(), inv.route(), &inv.store()));
  confirm(inv, t0 + std::chrono::seconds(1));
  inv.pump(unix0, t0 + std::chrono::seconds(1));
  EXPECT_EQ(published_bytes(inv).second.size(), 1u);
}

// A request lives 150 s, as long as its result could still apply, and is forgotten on the first
// tick after: the operation may then be registered again.
TEST_F(LinkedDeviceRoad, ARequestIsForgottenAtOneHundredFiftySecondsAndNotBefore) {
  LinkedSide& side = joiner();
  const auto t0 = LinkedClock::now();
  const std::uint64_t unix0 = *unix_now_checked();
  side.register_op(LinkedOperation::MailboxPoll, t0);
  const auto polls = [&] {
    return side.state.linked_device_requests.borrow()->any_request(
        [](const LinkedRequest& r) { return r.operation == LinkedOperation::MailboxPoll; });
  };
  side.pump(unix0, t0 + std::chrono::milliseconds(149'900));
  EXPECT_TRUE(polls()) << "149.9 s is 149 whole seconds";
  side.pump(unix0, t0 + std::chrono::seconds(150));
  EXPECT_FALSE(polls());
}

// Results apply only under a roster check younger than 60 s: the pump asks for the next check at
// 30 s while the current one still serves, so a result that comes back after the first check
// lapsed finds the renewed one and applies, where it was held before.
TEST_F(LinkedDeviceRoad, ThePumpRenewsTheRosterCheckBeforeItLapsesSoLateResultsStillApply) {
  LinkedSide& side = joiner();
  const auto t0 = LinkedClock::now();
  const std::uint64_t unix0 = *unix_now_checked();
  {
    auto tracker = side.state.linked_device_requests.borrow_mut();
    tracker->reset_linked_device_owner(LinkedDeviceOwner{side.inst.book.identity_id, side.inst.book.device_id});
    tracker->record_roster_check(side.revision(), t0);
  }
  side.pump(unix0, t0 + std::chrono::seconds(1));
  auto* poll = side.command_of<command::PollMailbox>();
  ASSERT_NE(poll, nullptr);
  const std::uint64_t poll_id = poll->request_id;
  EXPECT_EQ(side.command_of<command::LookupPeerRoster>(), nullptr);
  side.pump(unix0, t0 + std::chrono::seconds(29));
  EXPECT_EQ(side.command_of<command::LookupPeerRoster>(), nullptr) << "the check is young";

  side.pump(unix0, t0 + std::chrono::seconds(30));
  auto* lookup = side.command_of<command::LookupPeerRoster>();
  ASSERT_NE(lookup, nullptr) << "the check is renewed at half its life";
  const std::uint64_t lookup_id = lookup->request_id;
  EXPECT_TRUE(side.pump(unix0, t0 + std::chrono::seconds(35)).empty()) << "one lookup at a time";

  const std::string roster = records::encode_record_compact(*side.state.address_book.borrow()->device_roster)->str();
  auto answered = side.hook(event::PeerRosterLookedUp{lookup_id, side.inst.book.identity_id, roster},
                            t0 + std::chrono::seconds(45));
  EXPECT_FALSE(answered) << std::get<event::RosterStatus>(*answered).text;

  // The poll registered under the first check comes back after that check's 60 s.
  answered = side.hook(event::MailboxPolled{poll_id, std::vector<mailbox::ReceivedMailboxPacket>{}},
                       t0 + std::chrono::seconds(70));
  EXPECT_FALSE(answered) << std::get<event::RosterStatus>(*answered).text;
  EXPECT_FALSE(side.state.linked_device_requests.borrow()->any_request(
      [](const LinkedRequest& r) { return r.operation == LinkedOperation::MailboxPoll; }));

  // Without a renewal the check lapses, and a late result is held as before.
  side.pump(unix0, t0 + std::chrono::seconds(71));
  poll = side.command_of<command::PollMailbox>();
  ASSERT_NE(poll, nullptr);
  const std::uint64_t late_id = poll->request_id;
  side.state.linked_device_requests.borrow_mut()->forget_roster_check();
  answered = side.hook(event::MailboxPolled{late_id, std::vector<mailbox::ReceivedMailboxPacket>{}},
                       t0 + std::chrono::seconds(72));
  ASSERT_TRUE(answered);
  EXPECT_EQ(std::get<event::RosterStatus>(*answered).text, kLinkedContextExpired);
}

}  // namespace
}  // namespace zantle::ui
