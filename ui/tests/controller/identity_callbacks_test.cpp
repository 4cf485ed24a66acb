// Unlock and replacement hand their root operation to the runner (a recording double).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/identity_callbacks.hpp"

namespace zantle::ui {
namespace {

// Runs the unlock and replace callbacks against a start function that records the operation and
// returns a preset answer. Each callback builds its root operation, passes it on with the surface
// where its result belongs, and then shows either a waiting text or the returned error. The double
// checks the pairing: an unlock must come with the Status surface, a replacement with Identity.
// Tests change the answer between calls to go from an accepted start to a refused one.
struct IdentityFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  UiCell<LockedIdentity> locked{LockedIdentity{}};
  int starts = 0;
  std::optional<std::array<std::uint8_t, 32>> unlock_digest;
  // Default-constructed, this is a success, so a start is accepted until a test assigns an error.
  brisel::Result<void, std::string> answer{};
  // The lambda captures this, so the fixture must stay where it was built; a copy would still
  // count into the original.
  StartRootOperation start = [this](const AddressBook&, AddressBook, RootOperation op, ResultSurface surface) {
    ++starts;
    if (auto* unlock = std::get_if<root_op::UnlockSavedIdentity>(&op)) {
      unlock_digest = unlock->file_digest;
      EXPECT_EQ(surface, ResultSurface::Status);
    } else {
      // Anything other than an unlock has to be a replacement, so a third kind of operation fails
      // here.
      EXPECT_TRUE(std::holds_alternative<root_op::ReplaceIdentity>(op));
      EXPECT_EQ(surface, ResultSurface::Identity);
    }
    return answer;
  };
};

TEST(IdentityCallbacksTest, UnlockNeedsALockedIdentityAndCarriesItsFingerprint) {
  IdentityFixture f;
  unlock_identity(f.state, f.locked, f.ref, f.start);  // nothing locked: nothing at all
  EXPECT_EQ(f.starts, 0);
  EXPECT_TRUE(f.window->changes().empty());
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 7;
  f.locked.set(digest);
  unlock_identity(f.state, f.locked, f.ref, f.start);
  // The digest set in the locked cell arrives unchanged in the operation, which ties the unlock to
  // the file that was found locked.
  EXPECT_EQ(f.unlock_digest, digest);
  EXPECT_TRUE(f.window->identity_busy());
  EXPECT_EQ(f.window->identity_status(), kWaitingForVerification);
  f.answer = brisel::Err(std::string("Another Windows verification or root operation is still pending. Finish it before retrying."));
  // The accepted start left the window busy. Clearing it by hand lets the next attempt begin from
  // an idle window.
  f.window->set_identity_busy(false);
  // The cell still holds the digest, so this attempt reaches the start function again. Its refusal
  // must show as an error and must not leave the window busy.
  unlock_identity(f.state, f.locked, f.ref, f.start);
  EXPECT_TRUE(f.window->identity_status_is_error());
  EXPECT_EQ(f.window->identity_status(), "Another Windows verification or root operation is still pending. Finish it before retrying.");
  EXPECT_FALSE(f.window->identity_busy());
}

// The replacement is asked from the profile page's identity card: its answers reach the card's line
// (the page shows no main status line) as well as the main status line.
TEST(IdentityCallbacksTest, ReplacementAnswersInTheStatusLineAndOnTheIdentityCard) {
  IdentityFixture f;
  replace_identity(f.state, f.ref, f.start);
  EXPECT_EQ(f.window->status_text(), kWaitingToReplace);
  EXPECT_EQ(f.window->identity_status(), kWaitingToReplace);
  EXPECT_FALSE(f.window->identity_status_is_error());
  // The same fixture goes on with a refusal, so the error text has to replace the waiting text in
  // both places and turn the card's error mark on.
  f.answer = brisel::Err(std::string("The previous root-operation worker is still finishing. Retry the action shortly."));
  replace_identity(f.state, f.ref, f.start);
  EXPECT_EQ(f.window->status_text(), "The previous root-operation worker is still finishing. Retry the action shortly.");
  EXPECT_EQ(f.window->identity_status(), "The previous root-operation worker is still finishing. Retry the action shortly.");
  EXPECT_TRUE(f.window->identity_status_is_error());
}

}  // namespace
}  // namespace zantle::ui
