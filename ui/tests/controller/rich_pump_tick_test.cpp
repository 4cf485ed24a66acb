// The delivery pump's ticks over a Ready rich pair (real stores, MLS, negotiated codes): each tick
// reads the privacy settings once for every pair's rich pump and sending checks, and the next tick
// reads them again, so a change made between two ticks (here written straight into the store, as a
// change from outside the settings page's own save is) decides the next tick's sends. Each case runs
// with the outbox pass on the tick's own thread and on the planner's thread (its plan applied by the
// results timer's call), which must send the same packets. The composer's send over the same pair
// chooses the rich road by the session alone.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/backend/backend_queue.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/rich/rich_records.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/window/recording_window.hpp"
#include "tests/conversations/rich_pair.hpp"
#include "ui/controller/conversation_callbacks.hpp"
#include "ui/controller/delivery_plan.hpp"
#include "ui/controller/delivery_timers.hpp"
#include "ui/controller/messaging_results.hpp"

namespace zantle::ui {
namespace {

class PumpTickFixture : public conversation_testing::RichPair {
 protected:
  explicit PumpTickFixture(bool planner) : with_planner(planner) {}
  const bool with_planner;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  MessagingServices services;

  // `a`'s book and store move into the controller's cells.
  void adopt_a() {
    *state.address_book.borrow_mut() = copy_address_book(a.book);
    state.secure_store.borrow_mut()->emplace(std::move(a.store));
    services.save = [](const AddressBook&) { return TextResult<void>{}; };
    services.unix_now = [this] { return TextResult<std::uint64_t>(static_cast<std::uint64_t>(clock.now())); };
    services.groups = std::make_shared<RefusingGroupEvents>();
    services.attachments = std::make_shared<UnavailableAttachmentServices>();
    if (with_planner) services.delivery_planner = std::make_shared<DeliveryPlanner>();
    services = with_messaging_defaults(std::move(services));
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    state.backend.borrow_mut()->emplace(std::move(handle));
    state.flags.network_connected.set(true);
  }
  secure_store::SecureStore& store() { return **state.secure_store.borrow_mut(); }
  std::string scope() { return rich::rich_scope(a.book.identity_id, a.book.device_id); }
  std::optional<brisel::Bytes> packet_of(const std::string& message_id) {
    auto all = secure_store::retry_ready_deliveries(store(), clock.now(), false, std::nullopt);
    EXPECT_TRUE(all) << all.error();
    for (auto& d : all->deliveries) {
      if (d.delivery.message_id == message_id) return d.delivery.packet;
    }
    return std::nullopt;
  }
  void put_privacy(std::string_view json) {
    secure_store::ExtensionUpdate u{scope(), {}, {}};
    u.writes.push_back({"privacy", brisel::SecretBytes(brisel::ByteView(
                                       reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))});
    ASSERT_TRUE(secure_store::commit_extension_updates(store(), std::span(&u, 1)));
  }
  // One tick at `second`; the packets it handed to the backend, each send failed at once so that
  // its delivery is due again for the next tick.
  std::vector<brisel::Bytes> tick(int second) {
    pump_secure_delivery(state, ref, services, t0 + std::chrono::seconds(second));
    if (services.delivery_planner) {
      EXPECT_TRUE(store_database_path(store())) << "the planner needs the store's file";
      services.delivery_planner->wait_finished();
      apply_finished_delivery_plan(state, services);
    }
    std::vector<brisel::Bytes> sent;
    std::vector<std::uint64_t> requests;
    {
      auto backend = state.backend.borrow();
      for (;;) {
        auto popped = pop_next_job(*(*backend)->queue, Clock::now(), std::nullopt);
        if (!popped.command) break;
        if (auto* send = std::get_if<command::SendMailboxPacket>(&*popped.command)) {
          sent.push_back(send->packet);
          requests.push_back(send->request_id);
        }
      }
    }
    for (auto id : requests) {
      apply_mailbox_send_result(state, ref, services, event::MailboxWriteFinished{id, std::string("ZZZ0 lost")});
    }
    return sent;
  }
  // The message intents of `a`'s rich scope, and its plain queued messages for the contact.
  std::size_t intents() {
    auto records = secure_store::list_extension_records(store(), scope());
    EXPECT_TRUE(records) << records.error();
    return records ? static_cast<std::size_t>(std::count_if(records->begin(), records->end(), [](const auto& r) {
      return r.first.starts_with("intent-");
    }))
                   : 0u;
  }
  std::size_t plain_queued() {
    auto queued = secure_store::load_pending_messages(store(), a.book.identity_id, a.book.device_id, a.contact().id,
                                                      a.contact().zantle_address);
    EXPECT_TRUE(queued) << queued.error();
    return queued ? queued->size() : 0u;
  }
  bool sent_in(const std::vector<brisel::Bytes>& sent, const std::optional<brisel::Bytes>& packet) {
    return packet && std::find(sent.begin(), sent.end(), *packet) != sent.end();
  }
  const PumpClock::time_point t0 = PumpClock::now();
};

class RichPumpTicks : public PumpTickFixture, public ::testing::WithParamInterface<bool> {
 protected:
  RichPumpTicks() : PumpTickFixture(GetParam()) {}
};

class PlannedPumpTicks : public PumpTickFixture {
 protected:
  PlannedPumpTicks() : PumpTickFixture(true) {}
};

class ReadyPairSend : public PumpTickFixture {
 protected:
  ReadyPairSend() : PumpTickFixture(false) {}
};

// A text to a pair whose session carries replies becomes a rich intent. One whose envelope is too
// large for the session (under the composer's 16 KB) is refused in the session's own words and
// stays in the composer: it never leaves as a plain message that could not be edited or deleted.
TEST_F(ReadyPairSend, ATextTooLongForTheSessionIsRefusedAndStaysInTheComposer) {
  negotiate();
  adopt_a();
  const std::int32_t id = a.contact().id;
  window->set_current_contact_id(id);
  const std::string long_text(6000, 'z');
  window->set_composer_text(long_text);
  send_message(state, ref, services, id, long_text);
  EXPECT_EQ(window->conversation_status(), "Message is too long. Shorten it or attach a document.");
  EXPECT_EQ(window->composer_text(), long_text);
  EXPECT_EQ(intents(), 0u);
  EXPECT_EQ(plain_queued(), 0u);

  window->set_composer_text("ZZZ0 short");
  send_message(state, ref, services, id, "ZZZ0 short");
  EXPECT_EQ(window->conversation_status(), kMessageSaved);
  EXPECT_EQ(window->composer_text(), "");
  EXPECT_EQ(intents(), 1u);
  EXPECT_EQ(plain_queued(), 0u);
}

TEST_P(RichPumpTicks, PrivacySettingsChangedBetweenTwoTicksDecideTheNextTicksSends) {
  negotiate();
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  const std::string target_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e61";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, target_id, RichEvent{RichEvent::Text{"to read"}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  const std::string read_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e62";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, read_id, RichEvent{RichEvent::Read{target_id}}));
  adopt_a();

  // The first tick promotes the receipt and sends it; so does the next, the send having failed.
  const auto first = tick(0);
  const auto read_packet = packet_of(read_id);
  ASSERT_TRUE(sent_in(first, read_packet));
  ASSERT_TRUE(sent_in(tick(1), read_packet)) << "the same settings send the receipt again";

  // Read receipts off between two ticks: the next tick retires the receipt and sends nothing of it.
  put_privacy(R"({"read_receipts":false,"typing_indicators":true})");
  EXPECT_FALSE(sent_in(tick(2), read_packet));
  EXPECT_FALSE(packet_of(read_id)) << "the retired receipt left the outbox";
  auto intent = read_rich_record<rich::Intent>(store(), scope(), rich::intent_record_id(read_id));
  ASSERT_TRUE(intent && *intent);
  EXPECT_TRUE((*intent)->canceled);

  // A typing indicator queued while typing is on goes out at the next tick; typing off between
  // the ticks after that holds it back.
  const std::string typing_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e63";
  {
    auto book = state.address_book.borrow();
    ASSERT_TRUE(queue_rich_intent(*book, *find_contact_by_id(*book, a.contact().id), store(), typing_id,
                                  RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}}));
  }
  const auto third = tick(3);
  const auto typing_packet = packet_of(typing_id);
  ASSERT_TRUE(sent_in(third, typing_packet));
  put_privacy(R"({"read_receipts":false,"typing_indicators":false})");
  EXPECT_FALSE(sent_in(tick(4), typing_packet));
  EXPECT_FALSE(packet_of(typing_id));
  if (services.delivery_planner) {
    EXPECT_EQ(services.delivery_planner->passes(), 5u);
  }
}

// A tick that began just before a whole second seals its text after the clock turned: the tick's
// own outbox pass still sends it, rather than leaving it to the next tick a second later.
TEST_P(RichPumpTicks, ATextSealedAfterTheSecondTurnedLeavesOnTheSameTick) {
  negotiate();
  const std::string id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e65";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, id, RichEvent{RichEvent::Text{"at once"}}));
  adopt_a();
  // Group operations run between the tick's start and its rich pumps.
  services.pump_group_operations = [this](const AddressBook&, secure_store::SecureStore&) { clock.advance(1); };
  const auto sent = tick(0);
  const auto packet = packet_of(id);
  ASSERT_TRUE(packet) << "the tick sealed the text";
  EXPECT_TRUE(sent_in(sent, packet));
}

// A pass is never started while the last one's plan waits: ticks do not overlap, and the plan
// applied afterwards still sends what the first tick planned, once.
TEST_F(PlannedPumpTicks, APlanWaitingToBeAppliedHoldsBackTheNextPass) {
  negotiate();
  const std::string id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e64";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, id, RichEvent{RichEvent::Text{"once"}}));
  adopt_a();
  pump_secure_delivery(state, ref, services, t0);
  services.delivery_planner->wait_finished();
  EXPECT_TRUE(services.delivery_planner->busy()) << "the finished plan waits to be applied";
  // The results timer has not run: the next pump tick applies the waiting plan first and starts a
  // pass of its own afterwards.
  auto backend_commands = [&] {
    std::size_t sends = 0;
    auto backend = state.backend.borrow();
    for (;;) {
      auto popped = pop_next_job(*(*backend)->queue, Clock::now(), std::nullopt);
      if (!popped.command) break;
      if (std::holds_alternative<command::SendMailboxPacket>(*popped.command)) ++sends;
    }
    return sends;
  };
  EXPECT_EQ(backend_commands(), 0u) << "nothing is sent before the plan is applied";
  pump_secure_delivery(state, ref, services, t0 + std::chrono::seconds(1));
  EXPECT_EQ(state.messaging.borrow()->mailbox_sends.size(), 1u);
  EXPECT_EQ(backend_commands(), 1u);
  services.delivery_planner->wait_finished();
  EXPECT_EQ(services.delivery_planner->passes(), 2u);
  // The second pass planned the same delivery again; it is still in flight, so it is not queued twice.
  apply_finished_delivery_plan(state, services);
  EXPECT_EQ(backend_commands(), 0u);
  EXPECT_FALSE(services.delivery_planner->busy());
}

// What the planner planned is checked again when its plan is applied: a read receipt turned off,
// or a text withdrawn, between the pass and the tick that applies it does not go out.
TEST_F(PlannedPumpTicks, APlanAppliedATickLaterSendsNothingThatStoppedBeingEligible) {
  negotiate();
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  const std::string target_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e71";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, target_id, RichEvent{RichEvent::Text{"to read"}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  const std::string read_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e72";
  const std::string text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e73";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, read_id, RichEvent{RichEvent::Read{target_id}}));
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"withdrawn"}}));
  adopt_a();
  pump_secure_delivery(state, ref, services, t0);
  services.delivery_planner->wait_finished();
  const auto read_packet = packet_of(read_id);
  const auto text_packet = packet_of(text_id);
  ASSERT_TRUE(read_packet && text_packet) << "the tick sealed both";

  // Between the pass and the tick that applies its plan: receipts off, the text's intent canceled.
  put_privacy(R"({"read_receipts":false,"typing_indicators":true})");
  {
    auto intent = read_rich_record<rich::Intent>(store(), scope(), rich::intent_record_id(text_id));
    ASSERT_TRUE(intent && *intent);
    rich::Intent canceled = **intent;
    canceled.canceled = true;
    auto json = records::encode_record_compact(canceled);
    ASSERT_TRUE(json);
    secure_store::ExtensionUpdate u{scope(), {}, {}};
    u.writes.push_back({rich::intent_record_id(text_id), brisel::SecretBytes(json->bytes())});
    ASSERT_TRUE(secure_store::commit_extension_updates(store(), std::span(&u, 1)));
  }
  apply_finished_delivery_plan(state, services);
  EXPECT_TRUE(state.messaging.borrow()->mailbox_sends.empty());
  auto backend = state.backend.borrow();
  for (;;) {
    auto popped = pop_next_job(*(*backend)->queue, Clock::now(), std::nullopt);
    if (!popped.command) break;
    EXPECT_FALSE(std::holds_alternative<command::SendMailboxPacket>(*popped.command));
  }
}

// The sends of one contact are checked again together, sharing what they have in common (the
// pair's session, offer and privacy settings): each still gets its own answer, so a text withdrawn
// between the pass and the tick that applies the plan stays back while the ones around it go out.
TEST_F(PlannedPumpTicks, APlanAppliedLaterChecksEachSendOfOneContactOnItsOwn) {
  negotiate();
  const std::vector<std::string> ids{"1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e81", "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e82",
                                     "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e83"};
  for (const auto& id : ids) {
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, id, RichEvent{RichEvent::Text{"one of three"}}));
  }
  adopt_a();
  pump_secure_delivery(state, ref, services, t0);
  services.delivery_planner->wait_finished();
  std::vector<std::optional<brisel::Bytes>> packets;
  for (const auto& id : ids) packets.push_back(packet_of(id));
  ASSERT_TRUE(packets[0] && packets[1] && packets[2]) << "the tick sealed all three";
  {
    auto intent = read_rich_record<rich::Intent>(store(), scope(), rich::intent_record_id(ids[1]));
    ASSERT_TRUE(intent && *intent);
    rich::Intent canceled = **intent;
    canceled.canceled = true;
    auto json = records::encode_record_compact(canceled);
    ASSERT_TRUE(json);
    secure_store::ExtensionUpdate u{scope(), {}, {}};
    u.writes.push_back({rich::intent_record_id(ids[1]), brisel::SecretBytes(json->bytes())});
    ASSERT_TRUE(secure_store::commit_extension_updates(store(), std::span(&u, 1)));
  }
  apply_finished_delivery_plan(state, services);
  std::vector<brisel::Bytes> sent;
  {
    auto backend = state.backend.borrow();
    for (;;) {
      auto popped = pop_next_job(*(*backend)->queue, Clock::now(), std::nullopt);
      if (!popped.command) break;
      if (auto* send = std::get_if<command::SendMailboxPacket>(&*popped.command)) sent.push_back(send->packet);
    }
  }
  EXPECT_EQ(sent, (std::vector<brisel::Bytes>{*packets[0], *packets[2]}));
  EXPECT_EQ(state.messaging.borrow()->mailbox_sends.size(), 2u);
}

// A pass whose reading connection cannot be opened (the database file is not where the store
// opened it) leaves its tick's outbox. The next tick, the file back, sends from its own pass and
// still hands the planner its pass, which opens the connection anew: the passes after it are the
// planner's again rather than the window thread's for the rest of the run.
TEST_F(PlannedPumpTicks, APlannerThatCouldNotOpenItsConnectionOnceOpensItAgainAtTheNextTick) {
  negotiate();
  const std::string id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e66";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, id, RichEvent{RichEvent::Text{"again"}}));
  adopt_a();
  auto& planner = *services.delivery_planner;
  const auto path = store_database_path(store());
  ASSERT_TRUE(path);
  const std::filesystem::path away = path->string() + ".away";
  std::filesystem::rename(*path, away);
  const auto first = tick(0);
  std::filesystem::rename(away, *path);
  const auto packet = packet_of(id);
  ASSERT_TRUE(packet) << "the tick sealed the text";
  EXPECT_FALSE(sent_in(first, packet));
  EXPECT_FALSE(planner.can_read());
  EXPECT_EQ(planner.read_error().rfind("Could not open the store to read", 0), 0u) << planner.read_error();

  EXPECT_TRUE(sent_in(tick(1), packet)) << "the tick's own pass sends while the planner cannot read";
  EXPECT_EQ(planner.passes(), 2u);
  EXPECT_TRUE(planner.can_read()) << planner.read_error();
  EXPECT_EQ(planner.read_error(), "");

  // The next tick leaves its pass to the planner alone: nothing is queued before its plan is applied.
  pump_secure_delivery(state, ref, services, t0 + std::chrono::seconds(2));
  EXPECT_TRUE(state.messaging.borrow()->mailbox_sends.empty());
  planner.wait_finished();
  EXPECT_EQ(planner.passes(), 3u);
  apply_finished_delivery_plan(state, services);
  EXPECT_EQ(state.messaging.borrow()->mailbox_sends.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(OutboxPass, RichPumpTicks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "OnThePlannersThread" : "WithinTheTick";
                         });

}  // namespace
}  // namespace zantle::ui
