// The 150 ms timer's frame: drain order, the deferral of backend events during a protected update,
// the linked-device hook's place before the ordinary handlers, and the supervision of the worker.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/testing/scratch_folder.hpp"
#include "src/window/recording_window.hpp"
#include "ui/controller/apply_worker_results.hpp"

namespace zantle::ui {
namespace {

using namespace std::chrono_literals;

// Steps a WorkerResultApplier by hand: a test puts events into the channels, moves a fake clock,
// calls tick() and compares the handlers' log with the state and a recording window. Most of the
// tests share a fixture whose worker is a few fields, so a stop, a failure or a restart is a
// matter of setting them. A restart replaces the event channel, and the fixture's `sender` follows
// it. One test runs a real worker that fails at start-up, and another a real secure store. This
// helper makes a poll result without packets, told apart by its id.
event::MailboxPolled applier_poll_event(std::uint64_t id) {
  return event::MailboxPolled{id, std::vector<mailbox::ReceivedMailboxPacket>{}};
}

// The handlers append to `log`, which therefore shows the order of a frame. The lambdas capture
// `this`, so the fixture must not be copied or moved. `applier` is declared last and destroyed
// first, while the state and log it works on still exist.
struct ApplierFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  ControllerState state;
  // Time stands still unless a test adds to it, so a deadline can be checked to the millisecond.
  WorkerResultApplier::Clock::time_point now{std::chrono::hours(1)};
  BackendEventSender sender;
  CameraChannel::Sender camera;
  std::vector<std::string> log;
  // The fake worker.
  bool finished = false;
  // What joining the ended worker yields: empty means an orderly stop, which is retried, and a
  // text means a failure, which is not.
  std::optional<std::string> join_text;
  int starts = 0;
  std::unique_ptr<WorkerResultApplier> applier;

  explicit ApplierFixture(bool with_backend = true) {
    // An empty handle is enough to count as a running worker, because `finished` and `join_text`
    // answer for it.
    if (with_backend) state.backend.borrow_mut()->emplace();
    auto [s, r] = backend_event_channel();
    sender = s;
    auto [cs, cr] = CameraChannel::make();
    camera = cs;
    WorkerResultHandlers handlers;
    handlers.identity_creation = [this] { log.push_back("identity"); };
    handlers.root_operations = [this] { log.push_back("root"); };
    handlers.camera = [this](qr_scan::CameraWorkerMessage m) { log.push_back("camera " + std::to_string(m.index())); };
    // Slot 9 must be the one that receives MailboxPolled, and slot 8 below MailboxWriteFinished:
    // std::get throws on any other alternative. If the order of the event types changes, these
    // numbers have to change too.
    handlers.backend_events[9] = [this](BackendEvent e) {
      log.push_back("poll " + std::to_string(std::get<event::MailboxPolled>(e).request_id));
    };
    handlers.backend_events[8] = [this](BackendEvent e) {
      log.push_back("send " + std::to_string(std::get<event::MailboxWriteFinished>(e).request_id));
    };
    handlers.linked_devices.history_consent = [](auto&, const auto&, auto) { return brisel::Result<bool, std::string>(true); };
    BackendControl control{
        [this](const BackendHandle&) { return finished; },
        [this](BackendHandle&) { return join_text; },
        [this](BackendEventSender events) {
          // A start makes the worker count as running again, or the next tick would see another
          // stop. It also takes over the new sender, since the old channel is dropped at the
          // restart.
          ++starts;
          finished = false;
          sender = std::move(events);
          return BackendHandle{};
        },
    };
    applier = std::make_unique<WorkerResultApplier>(state, WindowRef::on_this_thread(window), std::move(r),
                                                    std::move(cr), std::move(handlers), std::move(control),
                                                    [this] { return now; });
  }
  void tick() { applier->tick(); }
  bool backend_present() { return state.backend.borrow()->has_value(); }
};

TEST(ApplyWorkerResultsTest, DrainsEveryChannelInItsOrder) {
  ApplierFixture f;
  // The camera message is sent first but logged last: the order between channels is the applier's,
  // and only within one channel does the order of sending count. The roster text has no log entry
  // because it goes to the window.
  f.camera.send(qr_scan::CameraList{});
  f.sender.send(applier_poll_event(1));
  f.sender.send(applier_poll_event(2));
  f.sender.send(event::RosterStatus{"Roster text"});
  f.tick();
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "poll 1", "poll 2", "root", "camera 0"}));
  EXPECT_EQ(f.window->roster_status(), "Roster text");
  f.log.clear();
  f.tick();  // nothing left: only the two drains that have no channel of their own here
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "root"}));
}

TEST(ApplyWorkerResultsTest, AProtectedUpdateHoldsBackEverythingButStatusAndAttachment) {
  ApplierFixture f;
  f.state.flags.protected_update_pending.set(true);
  f.sender.send(applier_poll_event(1));
  f.sender.send(event::Status{"Starting the local Brisel node\xe2\x80\xa6"});
  f.sender.send(event::MailboxWriteFinished{2, std::nullopt});
  f.sender.send(event::NodeState{1});
  f.tick();
  // The identity and root drains still run during the protected update; it is the backend events
  // that are held.
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "root"}));
  EXPECT_EQ(f.state.network.borrow()->last_backend_status, "Starting the local Brisel node\xe2\x80\xa6");
  EXPECT_TRUE(f.state.flags.network_connected.get());
  // Of the four events, the poll and the write result wait, while the status and the node state
  // were applied at once.
  EXPECT_EQ(f.applier->deferred_events(), 2u);

  f.log.clear();
  f.state.flags.protected_update_pending.set(false);
  f.sender.send(applier_poll_event(3));
  f.tick();
  // The held events come first and in their old order, so poll 1 and send 2 precede poll 3, which
  // arrived after the update ended.
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "poll 1", "send 2", "poll 3", "root"}));
  EXPECT_EQ(f.applier->deferred_events(), 0u);
}

TEST(ApplyWorkerResultsTest, AnOrderlyStopRestartsOnADoublingSchedule) {
  ApplierFixture f;
  f.finished = true;
  // This tick notices the stop, drops the handle and sets the first restart 2 s ahead; it starts
  // nothing yet.
  f.tick();
  EXPECT_FALSE(f.backend_present());
  EXPECT_EQ(f.window->network_status(), "disconnected");
  EXPECT_EQ(f.window->network_detail(), "Brisel is unavailable. Retrying automatically.");
  EXPECT_EQ(f.starts, 0);

  // The old channel is drained up to the restart and dropped with it.
  BackendEventSender old = f.sender;
  old.send(event::Status{"late"});
  f.now += 1999ms;
  f.applier->tick();  // the status is applied now, the restart is not due yet
  EXPECT_EQ(f.starts, 0);
  // Sent 1 ms before the restart falls due. The tick at exactly 2000 ms drains the old channel
  // before replacing it, so poll 7 is still handled.
  old.send(applier_poll_event(7));
  f.now += 1ms;
  f.log.clear();
  f.tick();
  EXPECT_EQ(f.starts, 1);
  EXPECT_TRUE(f.backend_present());
  EXPECT_EQ(f.window->network_status(), "connecting");
  // The receiving end went with the restart, so a sender kept from before gets false and its event
  // is lost.
  EXPECT_FALSE(old.send(applier_poll_event(8)));
  f.sender.send(applier_poll_event(9));
  f.tick();
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "poll 7", "root", "identity", "poll 9", "root"}));

  // The last status text leads the detail line; each further stop waits twice as long, at most 60 s.
  for (auto wait : {4s, 8s, 16s, 32s, 60s, 60s}) {
    f.finished = true;
    f.tick();
    EXPECT_EQ(f.window->network_detail(), "late Retrying automatically.");
    const int before = f.starts;
    f.now += wait - 1ms;
    f.tick();
    EXPECT_EQ(f.starts, before);
    f.now += 1ms;
    f.tick();
    EXPECT_EQ(f.starts, before + 1) << wait.count();
  }
  // An attachment resets the delay.
  f.sender.send(event::NodeState{1});
  f.tick();
  f.finished = true;
  f.tick();
  f.now += 2s;
  f.tick();
  // One start after the first stop, six in the loop and this one make 8. Had the attachment not
  // reset the delay, 2 s would fall short of the 60 s wait and the count would stay at 7.
  EXPECT_EQ(f.starts, 8);
}

TEST(ApplyWorkerResultsTest, AStoppedWorkerEndsWhatWaitedForIt) {
  // Declared before the applier whose handlers refer to them, so they outlive it.
  std::uint64_t in_flight = 2;
  bool approval = true;
  ApplierFixture f;
  // The fixture's applier was built with empty network services: build one with them.
  auto [s, r] = backend_event_channel();
  auto [cs, cr] = CameraChannel::make();
  WorkerResultHandlers handlers;
  // std::exchange hands out the count of 2 and leaves 0, so a second call would find nothing to
  // cancel. The approval below is taken in the same way.
  handlers.network.cancel_inflight_requests = [&] { return std::exchange(in_flight, 0); };
  handlers.network.take_pending_approval = [&] { return std::exchange(approval, false); };
  BackendControl control{[](const BackendHandle&) { return true; }, [](BackendHandle&) { return std::nullopt; },
                         [](BackendEventSender) { return BackendHandle{}; }};
  // This applier shares the fixture's state, window and clock, but has its own channels. The
  // fixture's applier is not ticked here, so it cannot take the stop first.
  WorkerResultApplier applier(f.state, WindowRef::on_this_thread(f.window), std::move(r), std::move(cr),
                              std::move(handlers), std::move(control), [&f] { return f.now; });
  applier.tick();
  EXPECT_EQ(in_flight, 0u);
  EXPECT_FALSE(approval);
  EXPECT_EQ(f.state.network.borrow()->network_generation, 1u);
  // The count returned by cancel_inflight_requests ends up in the sentence shown in the
  // conversation.
  EXPECT_NE(f.window->conversation_status().find("2 pending operations were canceled"), std::string::npos);
  EXPECT_EQ(f.window->pairing_status(), kApprovalInterruptedOffline);
  EXPECT_EQ(f.window->network_status(), "disconnected");
  EXPECT_EQ(f.window->network_detail(), "Brisel is unavailable. Retrying automatically.");
}

TEST(ApplyWorkerResultsTest, AFailedWorkerIsNotRestarted) {
  ApplierFixture f;
  // Set by hand so that the test can see the stop clear it.
  f.state.flags.network_connected.set(true);
  f.finished = true;
  f.join_text = "The Brisel worker stopped unexpectedly; reopen Zantle to restart safely.";
  f.tick();
  EXPECT_FALSE(f.state.flags.network_connected.get());
  EXPECT_EQ(f.window->network_status(), "disconnected");
  // The join text stands alone, without the promise of a retry that an orderly stop adds.
  EXPECT_EQ(f.window->network_detail(), *f.join_text);
  // An hour is far beyond the longest wait of 60 s, so a restart that had been scheduled would
  // show.
  f.now += 1h;
  f.tick();
  EXPECT_EQ(f.starts, 0);
  EXPECT_FALSE(f.backend_present());
}

TEST(ApplyWorkerResultsTest, WithoutAWindowTheRestartIsSpent) {
  ApplierFixture f;
  f.finished = true;
  f.tick();
  // The fixture holds the owning pointer and the applier's reference does not keep the window
  // alive, so it is gone when the restart falls due.
  f.window.reset();
  f.now += 2s;
  f.tick();
  EXPECT_EQ(f.starts, 0);
  // The due time is cleared although nothing was started, so later ticks do not try again.
  EXPECT_FALSE(f.applier->restart_schedule().restart_at());
}

// The real worker control over a worker whose node start-up throws: the window shows only the join
// text and starts nothing again, and the program's log gets the join text and the failure's own.
TEST(ApplyWorkerResultsTest, AWorkerPanicIsShownAndItsOwnTextLogged) {
  // First, so that it goes after the worker that uses it, and on a failed assertion too.
  const brisel::testing::ScratchFolder folder("zantle-applier-panic-");
  auto window = std::make_shared<window::RecordingWindow>();
  ControllerState state;
  std::vector<std::string> logged;
  int starts = 0;
  BackendControl control = real_backend_control([&](const std::string& line) { logged.push_back(line); });
  // Only the start is replaced; noticing the end and joining stay real. A wrong restart would be
  // counted here instead of launching another worker.
  control.start = [&](BackendEventSender) {
    ++starts;
    return BackendHandle{};
  };
  auto [sender, receiver] = backend_event_channel();
  BackendWorkerOptions options;
  options.runtime_threads = 1;
  options.start_node = [](brisel::UpdateCallback, brisel::BriselConfig)
      -> boost::asio::awaitable<brisel::APIResult<brisel::BriselAPI>> {
    throw std::runtime_error("ZZZ0 start-up broke");
    // Not reached, but its co_return makes the lambda a coroutine. The exception is then raised
    // when the worker awaits the start-up, not in the call that creates the awaitable.
    co_return brisel::APIResult<brisel::BriselAPI>(brisel::Err(brisel::BriselAPIError::internal("unreachable")));
  };
  state.backend.borrow_mut()->emplace(start_backend_in(folder.path(), std::move(sender), std::move(options)));
  auto [camera_sender, camera_receiver] = CameraChannel::make();
  auto now = WorkerResultApplier::Clock::time_point(std::chrono::hours(1));
  WorkerResultApplier applier(state, WindowRef::on_this_thread(window), std::move(receiver), std::move(camera_receiver),
                              WorkerResultHandlers{}, std::move(control), [&] { return now; });

  // The worker ends on its own; once it has, one tick sees it.
  {
    // A shared copy keeps the mutex and condition variable alive while they are used here. The
    // block releases the lock before the tick that joins the worker.
    std::shared_ptr<WorkerEnd> end = (*state.backend.borrow())->end;
    ASSERT_NE(end, nullptr);
    std::unique_lock lock(end->mutex);
    // The predicate is checked before waiting, so a worker that ended earlier is seen at once and
    // no notification can be missed.
    ASSERT_TRUE(end->ended.wait_for(lock, 20s, [&] { return end->finished; })) << "the worker did not end";
  }
  applier.tick();
  ASSERT_FALSE(state.backend.borrow()->has_value());
  const std::string join_text = "The Brisel worker stopped unexpectedly; reopen Zantle to restart safely.";
  EXPECT_EQ(window->network_status(), "disconnected");
  EXPECT_EQ(window->network_detail(), join_text);
  // The order matters too: the text the user sees is logged first, then the exception's own
  // message.
  EXPECT_EQ(logged, (std::vector<std::string>{join_text, "The Brisel worker's failure: ZZZ0 start-up broke"}));
  now += 1h;
  applier.tick();
  EXPECT_EQ(starts, 0);
}

TEST(ApplyWorkerResultsTest, ALinkedDeviceResultNeverReachesTheOrdinaryHandler) {
  // A real store in a scratch folder, for the hook's path.
  const brisel::testing::ScratchFolder folder("zantle-applier-");
  ApplierFixture f;
  brisel::SecretBytes key(32);
  auto store = secure_store::open_secure_state_database_with_key(folder / "secure-state.db", std::move(key));
  ASSERT_TRUE(store) << store.error();
  f.state.secure_store.borrow_mut()->emplace(std::move(*store));
  {
    // The block ends the borrow before tick() uses the same book.
    auto book = f.state.address_book.borrow_mut();
    book->identity_id = "ZZZ0-identity";
    book->device_id = "ZZZ0-device";
    book->device_roster.emplace();
    // Revision 4 is also the one given to the requests and to the recorded roster check below, so
    // the fresh request is not out of step with the roster.
    book->device_roster->body.revision = 4;
  }
  std::uint64_t counter = 0;
  std::uint64_t send_id = 0, stale_id = 0;
  {
    auto tracker = f.state.linked_device_requests.borrow_mut();
    // The owner has to match the identity and device in the book; a different owner empties the
    // tracker, as the last part of this test shows.
    tracker->reset_linked_device_owner({"ZZZ0-identity", "ZZZ0-device"});
    auto target = [] {
      brisel::Result<MessagingTarget, std::string> t{MessagingTarget{}};
      t->pair.peer_credential.body.device_id = "ZZZ1-device";
      return t;
    };
    // Registered as if 150 s ago, which is past what the tracker accepts: its result brings the
    // expiry sentence instead of being applied. The next request is registered at the current time
    // and stays valid.
    stale_id = *tracker->register_request(target(), LinkedOperation::MailboxSend, 0, "m", counter, 4, f.now - 150s);
    send_id = *tracker->register_request(target(), LinkedOperation::AckPublication, 3, "ack", counter, 4, f.now);
    tracker->record_roster_check(4, f.now);
  }
  f.sender.send(event::MailboxWriteFinished{stale_id, std::nullopt});
  f.sender.send(event::MailboxWriteFinished{99, std::nullopt});  // a contact's
  f.tick();
  EXPECT_EQ(f.window->roster_status(), kLinkedContextExpired);
  f.sender.send(event::MailboxWriteFinished{send_id, std::string("Mailbox full")});
  f.sender.send(event::MailboxWriteFinished{send_id, std::nullopt});  // taken already: a contact's now
  f.tick();
  // The expired result leaves no entry in the first frame, only the contact's 99. In the second
  // frame the failure of request 2 goes to the roster status, and the repeated id 2 is logged as
  // an ordinary send.
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "send 99", "root", "identity", "send 2", "root"}));
  EXPECT_EQ(f.window->roster_status(), "Mailbox full");
  // An expired request is removed just like an answered one.
  EXPECT_EQ(f.state.linked_device_requests.borrow()->size(), 0u);

  // Another identity empties the tracker: its old requests' results go to the ordinary handlers.
  {
    auto tracker = f.state.linked_device_requests.borrow_mut();
    send_id = *tracker->register_request(brisel::Result<MessagingTarget, std::string>{MessagingTarget{}},
                                         LinkedOperation::MailboxPoll, 0, "", counter, 4, f.now);
  }
  // The book changes while the tracker still holds request 3 for the old identity; the next tick
  // has to notice the difference before it looks up the id.
  f.state.address_book.borrow_mut()->identity_id = "ZZZ2-identity";
  f.log.clear();
  f.sender.send(event::MailboxWriteFinished{send_id, std::nullopt});
  f.tick();
  EXPECT_EQ(f.log, (std::vector<std::string>{"identity", "send 3", "root"}));
}

}  // namespace
}  // namespace zantle::ui
