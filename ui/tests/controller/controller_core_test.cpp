// The controller's frame without Qt: cells, the reporting guard, the protected-update guard, the
// close request, request IDs, the event deferral and the backend restart schedule.
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-tools/src/panic.hpp"
#include "src/window/recording_window.hpp"
#include "ui/controller/controller_guards.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/result_timer.hpp"
#include "ui/controller/ui_cell.hpp"

namespace zantle::ui {
namespace {

// Checks the small parts the controller is built from, each on its own and with a recording window
// where one is needed. The cell and the flags share their state between copies, which is what lets
// a handler registered early see a later change. The guards read that state at the moment of the
// call and answer through the window's status text. Event deferral and the restart schedule get a
// hand-made channel and chosen time points, so no test sleeps.
TEST(UiCellTest, ReadersShareAndAWriterIsAlone) {
  UiCell<int> cell(1);
  UiCell<int> copy = cell;  // one cell, two holders
  {
    auto a = cell.borrow();
    auto b = copy.borrow();
    EXPECT_EQ(*a + *b, 2);
    // Refused because `a` and `b` are still alive; the end of the block releases them, and without
    // it the writer below would panic too.
    EXPECT_THROW(cell.borrow_mut(), brisel::Panic);
  }
  {
    auto w = cell.borrow_mut();
    *w = 5;
    // The borrow belongs to the shared cell and not to one holder, so a writer taken through
    // `cell` also locks out readers of `copy`.
    EXPECT_THROW(copy.borrow(), brisel::Panic);
  }
  EXPECT_EQ(copy.get(), 5);
  EXPECT_EQ(cell.holders(), 2);
}

// `window` is the only owner and `ref` merely watches it, so resetting the pointer ends the window
// while the reference stays usable.
struct Fixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerFlags flags;
};

TEST(ReportingGuard, WritesOnlyOnTheUiThreadWhileTheWindowLives) {
  Fixture f;
  report_status(f.ref, "one");
  EXPECT_EQ(f.window->status_text(), "one");
  // Joined before the check, so the unchanged text shows that the report was dropped and not that
  // it was late.
  std::thread other([&] { report_status(f.ref, "from another thread"); });
  other.join();
  EXPECT_EQ(f.window->status_text(), "one");
  std::weak_ptr<window::RecordingWindow> gone = f.window;
  f.window.reset();
  // Proves that neither the reference nor an earlier report kept the window alive.
  EXPECT_TRUE(gone.expired());
  report_status(f.ref, "nobody reads this");  // dropped silently
  EXPECT_EQ(window_on_ui_thread(f.ref), nullptr);
}

TEST(ProtectedUpdateGuard, RefusesWhileSavingAndOtherwiseRuns) {
  Fixture f;
  int ran = 0;
  // Wrapped and registered while the flag is still false: the refusal below shows that the guard
  // reads the flag on each call, not once when it is made.
  auto handler = guarded_by_protected_update<std::int32_t>(f.flags, f.ref, [&](std::int32_t) { ++ran; });
  f.window->on_remove_contact(handler);
  f.flags.protected_update_pending.set(true);
  f.window->remove_contact(3);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(f.window->status_text(), "A protected update is being saved. Retry this action after it completes.");
  f.flags.protected_update_pending.set(false);
  f.window->remove_contact(3);
  EXPECT_EQ(ran, 1);
  // Adding a callback to the guarded list or taking one out changes this count, so the number here
  // must change with it.
  EXPECT_EQ(std::size(kProtectedUpdateGuarded), 11u);
}

TEST(CloseRequest, KeepsTheWindowOpenWhileAProtectedUpdateIsSaved) {
  Fixture f;
  // The handler holds copies of the flags and the reference. It still sees the changes made
  // through f.flags below because the copies share one state.
  f.window->on_close_requested([flags = f.flags, ref = f.ref] { return answer_close_request(flags, ref); });
  f.flags.protected_update_pending.set(true);
  EXPECT_FALSE(f.window->close_requested());
  EXPECT_EQ(f.window->status_text(), "Finishing a protected local update. Close the window after it completes.");
  f.flags.protected_update_pending.set(false);
  // The earlier refusal leaves nothing behind: the same request is granted once the flag is
  // cleared.
  EXPECT_TRUE(f.window->close_requested());
}

TEST(RequestIds, CountUpAndStopAtTheMaximum) {
  ControllerFlags flags;
  EXPECT_EQ(next_request_id(flags), 1u);
  EXPECT_EQ(next_request_id(flags), 2u);
  // The counter holds the last ID given out, so from one below the maximum exactly one ID is left.
  flags.message_request_counter.set(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(next_request_id(flags), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next_request_id(flags), std::nullopt);
  // The refused call leaves the counter at the maximum. Wrapping round to 0 would hand out used
  // IDs again.
  EXPECT_EQ(flags.message_request_counter.get(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Texts, Utf8OrNothing) {
  // The last three bytes are one character, a check mark. Neither array ends in a zero, so the
  // length has to come from the array itself.
  const unsigned char good[] = {'o', 'k', 0xe2, 0x9c, 0x93};
  const unsigned char bad[] = {'o', 0xff};
  EXPECT_EQ(texts::text_from_utf8(good), "ok\xe2\x9c\x93");
  // The byte 0xff never occurs in UTF-8. The whole text is refused, and the valid "o" before it is
  // not returned either.
  EXPECT_EQ(texts::text_from_utf8(bad), std::nullopt);
}

// Events are (kind, number); kinds 0 and 1 pass while a protected update is saved.
using Event = std::pair<std::size_t, int>;

// With the update pending, 9 and 8 are held back while 0 and 1 pass, giving 2 and 4. Once it is
// over, the held events 1 and 3 come out before the new event 5, so they keep their order among
// themselves but arrive after those let through.
TEST(EventDeferralTest, HoldsBackAllButStatusAndAttachmentThenReplaysInOrder) {
  EventDeferral<Event> deferral;
  std::deque<Event> channel = {{9, 1}, {0, 2}, {8, 3}, {1, 4}};
  // Stands in for the channel: an empty optional means nothing is waiting, and that is also what
  // ends the loops below.
  auto receive = [&]() -> std::optional<Event> {
    if (channel.empty()) return std::nullopt;
    Event e = channel.front();
    channel.pop_front();
    return e;
  };
  auto kind = [](const Event& e) { return e.first; };
  std::vector<int> applied;
  while (auto e = deferral.next(true, receive, kind)) applied.push_back(e->second);
  EXPECT_EQ(applied, (std::vector<int>{2, 4}));
  EXPECT_EQ(deferral.deferred(), 2u);
  channel = {{5, 5}};
  while (auto e = deferral.next(false, receive, kind)) applied.push_back(e->second);
  EXPECT_EQ(applied, (std::vector<int>{2, 4, 1, 3, 5}));
}

TEST(BackendRestartScheduleTest, BacksOffFromTwoToSixtySeconds) {
  using namespace std::chrono_literals;
  BackendRestartSchedule schedule;
  // A fixed starting point; the schedule gets the time as an argument, so the test moves it by
  // hand.
  auto now = BackendRestartSchedule::Clock::time_point{};
  // With no last status to show, the general text is used; a given status, as in the loop below,
  // gets the retry suffix appended instead.
  EXPECT_EQ(schedule.worker_stopped(now, std::nullopt, ""), "Brisel is unavailable. Retrying automatically.");
  std::vector<long> waits;
  // Each round uses up the restart planned by the stop before it and then reports the next stop.
  // The first round therefore measures the wait set by the call above the loop.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(schedule.restart_at());
    auto at = *schedule.restart_at();
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - now).count());
    EXPECT_FALSE(schedule.restart_due(at - 1ms));
    EXPECT_TRUE(schedule.restart_due(at));
    // Asking is not free of effect: a true answer uses up the planned restart, so a caller must
    // act on it at once.
    EXPECT_FALSE(schedule.restart_due(at + 1s));  // spent
    now = at;
    EXPECT_EQ(schedule.worker_stopped(now, std::nullopt, "Brisel node stopped."),
              "Brisel node stopped. Retrying automatically.");
  }
  // The wait doubles with each stop; after 32 s it would be 64 s, but it is capped at 60 s.
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60}));
  // A successful attach resets the wait, so the next stop starts again at 2 s and not at the cap.
  schedule.attached();
  schedule.worker_stopped(now, std::nullopt, "");
  EXPECT_EQ(*schedule.restart_at() - now, 2s);
}

TEST(BackendRestartScheduleTest, AFailedWorkerIsNotRestarted) {
  BackendRestartSchedule schedule;
  const std::string panic = "The Brisel worker stopped unexpectedly; reopen Zantle to restart safely.";
  // The failure text is returned unchanged: it replaces the last status and gets no retry suffix,
  // as no restart will follow.
  EXPECT_EQ(schedule.worker_stopped({}, panic, "last"), panic);
  EXPECT_FALSE(schedule.restart_at());
  // Even the latest possible time is not due, so nothing is planned at all, rather than something
  // far ahead.
  EXPECT_FALSE(schedule.restart_due(BackendRestartSchedule::Clock::time_point::max()));
}

// Every fixed text as a person reads it, spelled out here: a typo in the shared constant (which the
// other tests compare against) fails here.
TEST(ControllerTexts, EveryFixedTextReadsAsWritten) {
  // Each row pairs the constant with its text written out. A constant without a row is not
  // checked, so a new one needs a row here.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {texts::kMessageRequestCounterExhausted, "The message request counter is exhausted."},
      {texts::kMessagingRequestCounterExhausted, "The messaging request counter is exhausted."},
      {texts::kNoSignedDeviceCredential, "This installation has no signed device credential."},
      {texts::kApprovalCounterExhausted, "The pairing approval request counter is exhausted."},
      {texts::kNoSignedRoster, "This identity has no signed device roster yet."},
      {texts::kCompletionCounterExhausted, "The pairing completion counter is exhausted."},
      {texts::kNodeNotRunning, "The Brisel node is not running."},
      {texts::kContactGone, "The selected contact no longer exists."},
      {texts::kRefreshedRosterWithoutDevices, "The refreshed contact roster has no active devices."},
      {texts::kRosterNotSavedWithoutStore, "Protected message storage is unavailable. The refreshed device roster was not saved, so the existing conversation history remains linked."},
      {texts::kMessageStorageUnavailable, "Protected message storage is unavailable."},
      {texts::kStorageUnavailable, "Protected storage is unavailable."},
      {texts::kQueuedMessageGone, "The queued message was already sent or removed."},
      {texts::kRecoveryRosterUndecodable, "The refreshed recovery roster could not be decoded."},
      {texts::kRecoveryCounterExhausted, "The recovery request counter is exhausted."},
      {texts::kPairingRequestCleared, "The local pairing request was cleared before the roster check completed."},
      {texts::kFetchedRosterUndecodable, "The fetched signed roster could not be decoded."},
      {texts::kFinishingProtectedUpdate, "Finishing a protected local update. Close the window after it completes."},
      {texts::kProtectedUpdateBeingSaved, "A protected update is being saved. Retry this action after it completes."},
      {texts::kAnotherRootOperationPending, "Another Windows verification or root operation is still pending. Finish it before retrying."},
      {texts::kLinkedQueueFull, "The bounded linked-device request queue is full."},
      {texts::kLinkedRequestIdReused, "A linked-device request ID was reused."},
      {texts::kLocalRosterUnavailable, "The local roster is unavailable."},
      {texts::kDisconnected, "disconnected"},
      {texts::kConnecting, "connecting"},
      {texts::kBriselUnavailableRetrying, "Brisel is unavailable. Retrying automatically."},
      {texts::kRetryingSuffix, " Retrying automatically."},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every text that differs.
  for (const auto& [shown, written] : cases) EXPECT_EQ(shown, written);
}

}  // namespace
}  // namespace zantle::ui
