// The backend status texts and the node's network state on the UI thread.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"
#include "ui/controller/network_state.hpp"

namespace zantle::ui {
namespace {

// Drives the attachment change handler with a recording window and scripted services, so a test
// sets fields, calls change() and reads back what was written. The service lambdas capture this,
// so a copied fixture would still act on the original's fields.
struct NetworkFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerFlags flags;
  NetworkState state;
  BackendRestartSchedule schedule;
  std::uint64_t in_flight = 0;
  bool recovery = false, approval = false, finish = false, can_refresh = true;
  int refreshes = 0;
  NetworkStateServices services{
      [this] {
        // A refusal returns before the count, so refreshes holds only the accepted requests.
        if (!can_refresh) return false;
        ++refreshes;
        return true;
      },
      [this] { return std::exchange(in_flight, 0); },
      [this] { return std::exchange(recovery, false); },
      [this] { return std::exchange(approval, false); },
      [this] { return std::exchange(finish, false); },
  };
  void change(std::uint8_t s) { apply_attachment_change(state, flags, schedule, services, ref, s); }
};

TEST(BackendStatusTest, RosterTextsReachTheRosterSectionWhateverTheirCase) {
  NetworkFixture f;
  apply_backend_status(f.state, f.ref, "Device-ROSTER lookup failed: timeout");
  EXPECT_EQ(f.window->roster_status(), "Device-ROSTER lookup failed: timeout");
  // Without the word roster in it, this text leaves the roster section as it was but still becomes
  // the last backend status.
  apply_backend_status(f.state, f.ref, "Encrypted mailbox poll failed: timeout");
  EXPECT_EQ(f.window->roster_status(), "Device-ROSTER lookup failed: timeout");
  EXPECT_EQ(f.state.last_backend_status, "Encrypted mailbox poll failed: timeout");
  // Only ASCII letters fold: a dotless capital I is not an i.
  apply_backend_status(f.state, f.ref, "R\xc3\x96STER");
  EXPECT_EQ(f.window->roster_status(), "Device-ROSTER lookup failed: timeout");
}

TEST(AttachmentChangeTest, ConnectedResetsTheScheduleAndRefreshesTheRoster) {
  NetworkFixture f;
  // Recorded stops give the connection something to undo, so the delay and restart checks below
  // test a reset rather than an untouched schedule.
  f.schedule.worker_stopped({}, std::nullopt, "");
  f.schedule.worker_stopped({}, std::nullopt, "");
  // Both texts are seeded so that finding them empty later proves they were cleared.
  f.window->set_network_detail("Brisel is unavailable. Retrying automatically.");
  f.window->set_status_text("Brisel is unavailable. Retrying automatically.");
  f.change(1);
  EXPECT_EQ(f.schedule.delay(), std::chrono::seconds(2));
  EXPECT_FALSE(f.schedule.restart_at());
  EXPECT_TRUE(f.flags.network_connected.get());
  EXPECT_EQ(f.window->network_detail(), "");
  EXPECT_EQ(f.window->status_text(), "");
  EXPECT_EQ(f.window->network_status(), "connected");
  EXPECT_EQ(f.refreshes, 1);
  EXPECT_EQ(f.window->roster_status(), kAttachedCheckingRoster);

  NetworkFixture g;  // no identity or key: nothing queued, roster text unchanged
  g.can_refresh = false;
  g.change(1);
  EXPECT_EQ(g.window->roster_status(), "No signed device roster is available.");
}

TEST(AttachmentChangeTest, ADropEndsWhatWaitsForTheNetwork) {
  struct Case {
    std::uint64_t in_flight;
    const char* sentence;
  };
  // Counts 1 and 2 cover both the singular and the plural wording.
  for (const Case& c : {Case{1, "1 pending operation was canceled"}, Case{2, "2 pending operations were canceled"}}) {
    NetworkFixture f;
    f.flags.network_connected.set(true);
    f.in_flight = c.in_flight;
    // Approval and finish are pending together to settle which sentence the pairing status ends up
    // with.
    f.recovery = f.approval = f.finish = true;
    f.change(2);
    EXPECT_FALSE(f.flags.network_connected.get());
    EXPECT_EQ(f.state.network_generation, 1u);
    // A substring search leaves the rest of the status free to change; the full text is printed on
    // failure.
    EXPECT_NE(f.window->conversation_status().find(c.sentence), std::string::npos) << f.window->conversation_status();
    EXPECT_EQ(f.window->recovery_status(), kRecoveryInterruptedOffline);
    EXPECT_EQ(f.window->pairing_status(), kFinishInterruptedOffline);  // the finish's sentence stays
    EXPECT_EQ(f.window->network_status(), "disconnected");
  }
  NetworkFixture quiet;  // nothing in flight: only the flag, the generation and the word change
  quiet.change(2);
  // Dropping the first change's record isolates the second: a repeated state 2 must raise the
  // generation from 1 to 2 yet write nothing to the window.
  quiet.window->clear_record();
  quiet.change(2);
  EXPECT_EQ(quiet.state.network_generation, 2u);
  EXPECT_TRUE(quiet.window->changes().empty());
  quiet.change(0);
  EXPECT_EQ(quiet.window->network_status(), "connecting");
}

}  // namespace
}  // namespace zantle::ui
