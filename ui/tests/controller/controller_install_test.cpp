// The controller as the program installs it: the close request, a callback reaching its handler
// through the window, and the result timer's body applying the backend's events.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"
#include "ui/controller/controller.hpp"

namespace zantle::ui {
namespace {

// Installs a real Controller on a recording window and an in-memory clipboard, then works it the
// way a user and a backend would. The fixture gives the channel's receiver to the controller and
// keeps the sender, so a test queues events itself and applies them by calling
// apply_worker_results instead of waiting for a timer. Window callbacks go in through the
// recording window, and the outcome is read from its recorded texts and from the controller's live
// state. Setting protected_update_pending in that state is enough to make the guarded callbacks
// refuse, with no update running.
struct InstalledController {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
  BackendEventSender events;
  std::unique_ptr<Controller> controller;

  InstalledController() {
    AddressBook book;
    book.identity_id = "ZZZ0-identity";
    auto [sender, receiver] = backend_event_channel();
    events = sender;
    ControllerOptions options;
    options.backend.finished = [](const BackendHandle&) { return false; };
    // Saving reports success and writes nothing, so a contact save can reach its success text
    // without a file on disk.
    options.contacts.save = [](const AddressBook&) { return brisel::Result<void, std::string>{}; };
    controller = std::make_unique<Controller>(std::move(book), std::nullopt, BackendHandle{}, std::move(receiver),
                                              clipboard, std::move(options));
    controller->install(window);
  }
};

TEST(ControllerInstallTest, TheCloseRequestWaitsForAProtectedUpdate) {
  InstalledController c;
  c.controller->state().flags.protected_update_pending.set(true);
  // False keeps the window open. The same call also leaves the reason in the status line, which
  // the next check reads.
  EXPECT_FALSE(c.window->close_requested());
  EXPECT_EQ(c.window->status_text(), "Finishing a protected local update. Close the window after it completes.");
  c.controller->state().flags.protected_update_pending.set(false);
  EXPECT_TRUE(c.window->close_requested());
}

TEST(ControllerInstallTest, CallbacksAndTheResultTimerReachTheirHandlers) {
  InstalledController c;
  c.window->copy_identity_id();
  EXPECT_EQ(*c.clipboard->read_text(), "ZZZ0-identity");
  // The address book starts empty and holds one contact afterwards, so an ID of -1 adds a contact.
  // No contact needs to exist first.
  c.window->save_contact(-1, "  Ann ", "", "", "");
  EXPECT_EQ(c.window->status_text(), kContactSaved);
  EXPECT_EQ(c.controller->state().address_book.borrow()->contacts.size(), 1u);

  // Both events are queued before the single apply call below, so one run has to apply the two of
  // them, not just the first.
  c.events.send(event::NodeState{1});
  c.events.send(event::RosterStatus{"Roster text"});
  c.controller->apply_worker_results();
  EXPECT_EQ(c.window->network_status(), "connected");
  EXPECT_TRUE(c.controller->state().flags.network_connected.get());
  EXPECT_EQ(c.window->roster_status(), "Roster text");
  // The constructor was given a handle, so the first call has one to hand over. The second finds
  // it gone, which means a backend can be taken once.
  EXPECT_TRUE(c.controller->take_backend());
  EXPECT_FALSE(c.controller->take_backend());
}

TEST(ControllerInstallTest, EveryGuardedCallbackWaitsForAProtectedUpdate) {
  struct Case {
    const char* name;
    std::function<void(window::MainWindowPort&)> call;
    // The profile page shows its own lines, not the main one: "Save profile" and "Sync devices"
    // write the refusal there too.
    std::size_t changes = 1;
  };
  const Case cases[] = {
      {"save_profile", [](window::MainWindowPort& w) { w.save_profile("Ann", "", ""); }, 2},
      {"remove_contact", [](window::MainWindowPort& w) { w.remove_contact(1); }},
      {"mark_identity_verified", [](window::MainWindowPort& w) { w.mark_identity_verified(1); }},
      {"save_contact", [](window::MainWindowPort& w) { w.save_contact(-1, "Bea", "", "", ""); }},
      {"sync_devices", [](window::MainWindowPort& w) { w.sync_devices(); }, 2},
      {"import_contact_card", [](window::MainWindowPort& w) { w.import_contact_card(); }},
  };
  for (const Case& c : cases) {
    InstalledController installed;
    // Saved while the flag is still clear, so this one goes through and gives the book the single
    // contact that the last check expects to survive.
    installed.window->save_contact(-1, "Ann", "", "", "");
    // The contact count alone would miss an edit such as marking a contact verified, which leaves
    // one contact either way. An unchanged clock covers that case.
    const std::uint64_t clock = installed.controller->state().address_book.borrow()->clock;
    installed.controller->state().flags.protected_update_pending.set(true);
    // Drops what the installation and the first save recorded. The count below then holds only the
    // refusal's own writes: one for remove_contact, two for save_profile.
    installed.window->clear_record();
    c.call(*installed.window);
    EXPECT_EQ(installed.window->status_text(), "A protected update is being saved. Retry this action after it completes.") << c.name;
    EXPECT_EQ(installed.window->changes().size(), c.changes) << c.name;
    EXPECT_EQ(installed.controller->state().address_book.borrow()->clock, clock) << c.name;
    EXPECT_EQ(installed.controller->state().address_book.borrow()->contacts.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zantle::ui
