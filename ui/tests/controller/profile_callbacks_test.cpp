// The profile, history-sharing and recovery callbacks: the profile saved with a new stamp, the card
// and recovery work handed to the root-operation runner (a recording double) with their surfaces,
// the passphrase fields emptied whatever happens, and the recovery pickers over a scripted dialog.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"
#include "ui/controller/contact_callbacks.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/profile_callbacks.hpp"

namespace zantle::ui {
namespace {

// Drives the profile, recovery and history-sharing callbacks as plain function calls and reads the
// outcome back from the window double's texts, the stored address book and the list of started
// operations. A test builds one ProfileFixture and passes its state, window reference and services
// to the callback under test. The service lambdas capture the fixture's own address, so it has to
// stay where it was built. Clock, flags and recorded starts carry over from call to call within a
// test, so the order of the steps matters.
struct ProfileFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  ControllerState state;
  std::shared_ptr<platform::ScriptedFileDialog> dialog = std::make_shared<platform::ScriptedFileDialog>();
  // What is kept of a start: the operation's variant index rather than the operation itself, and
  // the profile name taken from the copy, so a test can tell the copy from the stored book.
  struct Started {
    std::size_t kind;
    ResultSurface surface;
    std::string profile_name;
  };
  std::vector<Started> started;
  int saves = 0;
  bool import_pending = false;
  ProfileServices services;

  ProfileFixture() {
    auto book = state.address_book.borrow_mut();
    book->identity_id = "ZZZ0-identity";
    book->device_id = "ZZZ0-device";
    // The starting point for stamps: the next change gets 5 + 1 = 6.
    book->clock = 5;
    services.save = [this](const AddressBook&) -> brisel::Result<void, std::string> {
      ++saves;
      return {};
    };
    // Reports success without running anything, so after a start the window keeps showing its
    // in-progress text.
    services.start = [this](const AddressBook& stored, AddressBook copy, RootOperation op,
                            ResultSurface surface) -> brisel::Result<void, std::string> {
      EXPECT_EQ(stored.identity_id, copy.identity_id);
      started.push_back({op.index(), surface, copy.profile.name});
      return {};
    };
    services.recovery_import_pending = [this] { return import_pending; };
    services.file_dialog = dialog;
  }
  void fill_passphrases() {
    window->set_recovery_passphrase(brisel::SecretString(std::string_view("a long passphrase")));
    window->set_recovery_passphrase_confirmation(brisel::SecretString(std::string_view("a long passphrase")));
  }
  bool passphrases_empty() {
    return window->recovery_passphrase().view().empty() && window->recovery_passphrase_confirmation().view().empty();
  }
  static brisel::SecretString secret(std::string_view text) { return brisel::SecretString(text); }
};

TEST(ProfileCallbacksTest, TheProfileIsStampedAndSavedAndTheCardSignedOnACopy) {
  ProfileFixture f;
  save_profile(f.state, f.ref, f.services, "Ann", "+1", "a@x");
  EXPECT_EQ(f.window->status_text(), kProfileSaved);
  EXPECT_EQ(f.window->profile_status(), kProfileSavedCopyCard);
  {
    auto book = f.state.address_book.borrow();
    EXPECT_EQ(book->profile.name, "Ann");
    // The stamp pairs the advanced clock (5 to 6) with the id of the device that made the change.
    EXPECT_EQ(book->profile.version, (VersionStamp{6, "ZZZ0-device"}));
  }
  copy_contact_card(f.state, f.ref, f.services, "Bea", "", "");
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].surface, ResultSurface::ContactCard);
  EXPECT_EQ(f.started[0].profile_name, "Bea");
  EXPECT_EQ(f.state.address_book.borrow()->profile.name, "Ann");  // the stored book is untouched
  EXPECT_EQ(f.window->profile_status(), kSigningCard);

  // Every refusal reaches the profile page's own line as well, replacing an earlier success there.
  f.state.address_book.borrow_mut()->clock = 18446744073708551614ull;
  // The success text is put back by hand because the card step overwrote it; the next check then
  // proves that a refusal replaces it.
  f.window->set_profile_status(std::string(kProfileSavedCopyCard));
  save_profile(f.state, f.ref, f.services, "Cy", "", "");
  EXPECT_EQ(f.window->status_text(), kSyncVersionExhausted);
  EXPECT_EQ(f.window->profile_status(), kSyncVersionExhausted);
  // The clock is still near its top here, so seeing the pending-update text shows that this check
  // comes before the one on the clock.
  f.state.flags.protected_update_pending.set(true);
  save_profile(f.state, f.ref, f.services, "Cy", "", "");
  EXPECT_EQ(f.window->status_text(), "A protected update is being saved. Retry this action after it completes.");
  EXPECT_EQ(f.window->profile_status(), "A protected update is being saved. Retry this action after it completes.");
  // Only Ann's save got as far as the service; both refusals returned before it.
  EXPECT_EQ(f.saves, 1);
}

TEST(ProfileCallbacksTest, RecoveryChecksComeFirstAndThePassphrasesAreAlwaysCleared) {
  ProfileFixture f;
  f.fill_passphrases();
  // The two secrets are both 16 characters long, so only their content can tell them apart.
  export_recovery_file(f.state, f.ref, f.services, "/tmp/x", f.secret("one passphrase!!"), f.secret("another one!!!!!"));
  EXPECT_EQ(f.window->recovery_status(), kPassphrasesDiffer);
  EXPECT_TRUE(f.passphrases_empty());
  f.state.address_book.borrow_mut()->identity_may_be_shared = true;
  // The passphrases match now, which leaves the possibly shared identity as the reason for the
  // refusal.
  export_recovery_file(f.state, f.ref, f.services, "/tmp/x", f.secret("same"), f.secret("same"));
  EXPECT_EQ(f.window->recovery_status(), kRotateExposedIdentity);
  f.state.address_book.borrow_mut()->identity_may_be_shared = false;
  // The first call emptied the fields; without refilling them the check below would pass even if
  // this call cleared nothing.
  f.fill_passphrases();
  export_recovery_file(f.state, f.ref, f.services, "/tmp/x", f.secret("same"), f.secret("same"));
  EXPECT_EQ(f.window->recovery_status(), kEncryptingRecovery);
  EXPECT_TRUE(f.passphrases_empty());

  f.fill_passphrases();
  // The fixture starts disconnected, so the import is refused before anything is handed to the
  // runner.
  import_recovery_file(f.state, f.ref, f.services, "/tmp/x", f.secret("same"));
  EXPECT_EQ(f.window->recovery_status(), kConnectBeforeImport);
  EXPECT_TRUE(f.passphrases_empty());
  f.state.flags.network_connected.set(true);
  f.import_pending = true;
  import_recovery_file(f.state, f.ref, f.services, "/tmp/x", f.secret("same"));
  EXPECT_EQ(f.window->recovery_status(), kImportAlreadyWaiting);
  f.import_pending = false;
  import_recovery_file(f.state, f.ref, f.services, "/tmp/x", f.secret("same"));
  EXPECT_EQ(f.window->recovery_status(), kReadingRecovery);
  // Six calls, two starts: the four refused ones left no entry, so index 0 is the export and index
  // 1 the import.
  ASSERT_EQ(f.started.size(), 2u);
  EXPECT_EQ(f.started[0].surface, ResultSurface::RecoveryExport);
  EXPECT_EQ(f.started[1].surface, ResultSurface::RecoveryImport);
}

TEST(ProfileCallbacksTest, HistorySharingIsEnabledByARootOperationAndDisabledInTheStore) {
  ProfileFixture f;
  set_history_sharing(f.state, f.ref, f.services, "ZZZ1-device", true);
  EXPECT_EQ(f.window->roster_status(), kSharingHistory);
  ASSERT_EQ(f.started.size(), 1u);
  // The default-built operation serves only to give the variant index; its fields are not
  // compared.
  EXPECT_EQ(f.started[0].kind, RootOperation(root_op::ApproveHistorySharing{}).index());
  // The fixture puts no secure store into the state, so this text shows that switching off goes to
  // the store instead of the runner.
  set_history_sharing(f.state, f.ref, f.services, "ZZZ1-device", false);
  EXPECT_EQ(f.window->roster_status(), "Protected storage is unavailable.");
  // The store is still missing, yet the wait text appears: the pending update is checked first.
  f.state.flags.protected_update_pending.set(true);
  set_history_sharing(f.state, f.ref, f.services, "ZZZ1-device", false);
  EXPECT_EQ(f.window->roster_status(), kWaitForAccountUpdate);
}

TEST(ProfileCallbacksTest, TheRecoveryPickersFillThePathAndACancelChangesNothing) {
  ProfileFixture f;
  // Answers are used up in the order given, one per dialog, so they must match the three picker
  // calls below.
  f.dialog->answer(std::filesystem::path("/home/zzz0/backup.zantle-recovery"));
  f.dialog->answer(std::nullopt);
  f.dialog->answer(std::filesystem::path(std::string("/tmp/bad\xff name.zantle-recovery")));
  choose_recovery_export_path(f.ref, f.services);
  EXPECT_EQ(f.window->recovery_file_path(), "/home/zzz0/backup.zantle-recovery");
  EXPECT_EQ(f.window->recovery_status(), kNewFilenameEachExport);
  browse_recovery_file(f.ref, f.services);  // cancelled
  EXPECT_EQ(f.window->recovery_file_path(), "/home/zzz0/backup.zantle-recovery");
  browse_recovery_file(f.ref, f.services);
  // The byte 0xff cannot occur in UTF-8, so the window shows U+FFFD (EF BF BD) in its place and
  // the rest of the name is kept.
  EXPECT_EQ(f.window->recovery_file_path(), "/tmp/bad\xef\xbf\xbd name.zantle-recovery");

  const auto& requests = f.dialog->requests();
  // The cancelled dialog counts as a request too; the assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].title, "Save encrypted Zantle recovery file");
  // A result of 0 from rfind at position 0 means "starts with"; the rest of the suggested name is
  // left open.
  EXPECT_EQ(requests[0].default_file_name->rfind("zantle-recovery-", 0), 0u);
  EXPECT_EQ(requests[1].title, "Open encrypted Zantle recovery file");
  EXPECT_EQ(requests[1].filters, (std::vector<platform::FileDialogFilter>{{"Zantle encrypted recovery", {"zantle-recovery"}}}));
}

}  // namespace
}  // namespace zantle::ui
