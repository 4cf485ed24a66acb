// The profile page over the real controller: "Create identity" asks the consent card, Continue makes
// the identity over the software key provider and vault in a temporary home, the saved address book
// holds it, and "Copy Zantle ID" puts it on the clipboard.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/src/user_verification.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/backend/backend_events.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_operations/root_operation_worker.hpp"
#include "src/startup/startup_state.hpp"
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller.hpp"
#include "ui/qt/consent_prompt.hpp"
#include "ui/qt/qt_clipboard.hpp"
#include "ui/tests/window_test_support.hpp"
#include "tests/identity/saved_identity_support.hpp"

// Qt after the backend headers, whose field names meet Qt's keyword macros (slots).
#include <QAccessible>
#include <QQuickItem>

namespace zantle::ui {
namespace {

using testing_support::find_item;
using testing_support::Shell;
using testing_support::wait_until;

// A home of its own for the address book, the vault and the key provider; the consent card answers.
class ProfileRoadHome {
 public:
  ProfileRoadHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zantle-profile-road-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    if (const char* home = std::getenv("ZANTLE_HOME")) old_home_ = home;
    if (const char* forced = std::getenv("ZANTLE_USER_VERIFICATION")) old_forced_ = forced;
    setenv("ZANTLE_HOME", dir_.c_str(), 1);
    unsetenv("ZANTLE_USER_VERIFICATION");
  }
  ~ProfileRoadHome() {
    if (old_home_) setenv("ZANTLE_HOME", old_home_->c_str(), 1); else unsetenv("ZANTLE_HOME");
    if (old_forced_) setenv("ZANTLE_USER_VERIFICATION", old_forced_->c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_forced_;
};

// The privacy switches' handlers beside the controller, as the program installs them: their cells
// borrow the controller's live book and store (none while the store is closed).
void install_privacy_handlers(MainWindow& win, const ControllerState& live) {
  desktop::DesktopContext context;
  context.cells = std::make_shared<desktop::DesktopCells>();
  context.cells->book = [book = live.address_book]() -> const AddressBook* { return &*book.borrow(); };
  context.cells->store = [cell = live.secure_store]() -> secure_store::SecureStore* {
    auto opened = cell.borrow_mut();
    return opened->has_value() ? &**opened : nullptr;
  };
  context.protected_update_running = [flags = live.flags] { return flags.protected_update_pending.get(); };
  context.backend_ready = [backend = live.backend] { return backend.borrow()->has_value(); };
  desktop::install_group_handlers(win, context);
}

// Scrolls the page so that `item` is in view, then clicks it (the privacy choices sit below the fold).
void click_in_view(Shell& shell, QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  QQuickItem* flickable = item->parentItem();
  while (flickable && flickable->metaObject()->indexOfProperty("contentY") < 0) flickable = flickable->parentItem();
  ASSERT_NE(flickable, nullptr);
  auto* content = flickable->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);
  const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
  const qreal most = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
  flickable->setProperty("contentY", std::clamp<qreal>(top - 20, 0, most));
  shell.settle();
  shell.click(item);
}

QString profile_line(Shell& shell) {
  QQuickItem* line = shell.item(QStringLiteral("ProfileStatus"));
  return line ? line->property("text").toString() : QStringLiteral("<no ProfileStatus>");
}

TEST(ProfileRoad, CreateIdentityThroughTheConsentCardSavesItAndCopiesTheId) {
  ProfileRoadHome home;
  Shell shell;
  MainWindow& win = shell.win();
  platform::set_consent_verifier(shell.host().consent());
  platform::set_foreground_query([] { return std::optional<bool>(true); });
  {
    StartupState state = open_startup_state(system_startup_places());
    ASSERT_TRUE(state.book.identity_id.empty());
    auto [sender, receiver] = backend_event_channel();
    auto clipboard = std::make_shared<QtClipboard>();
    // The program's identity refresh: the created identity reaches the window through it.
    ControllerOptions options;
    options.roster_updates.refresh_identity_view = [](window::MainWindowPort& w, const AddressBook& book,
                                                      secure_store::SecureStore* store) {
      refresh_identity_view(w, book, store);
    };
    Controller controller(std::move(state.book), std::move(state.store), std::nullopt, std::move(receiver), clipboard,
                          std::move(options));
    controller.install(shell.host().shared_window());
    win.set_active_page(2);
    shell.settle();

    // A retention chosen before there is an identity is kept under no identity; the identity made
    // next shows its own choices (none stored: Keep), not the ones the window held.
    install_privacy_handlers(win, controller.state());
    click_in_view(shell, shell.item(QStringLiteral("Retention7")));
    EXPECT_EQ(profile_line(shell),
              QStringLiteral("Local retention updated. Remote and exported copies cannot be recalled."));
    EXPECT_EQ(shell.item(QStringLiteral("Retention7"))->property("text").toString(), QStringLiteral("\u2713 7 days"));

    QQuickItem* action = shell.item(QStringLiteral("IdentityActionButton"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Create identity"));
    click_in_view(shell, action);
    ASSERT_TRUE(wait_until([&] { return shell.exists(QStringLiteral("ConsentPrompt")); }));
    EXPECT_TRUE(win.identity_busy());
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Creating\u2026"));
    EXPECT_FALSE(action->isEnabled());
    shell.click(find_item(shell.item(QStringLiteral("ConsentPrompt")), QStringLiteral("ConfirmationConfirm")));
    const bool created = wait_until(
        [&] {
          controller.apply_worker_results();
          return !win.local_identity_id().empty() && !win.identity_busy();
        },
        std::chrono::seconds(60));
    if (!created) {
      ADD_FAILURE() << "no identity: " << win.identity_status() << " | " << win.status_text() << " | card "
                    << shell.exists(QStringLiteral("ConsentPrompt"));
      controller.join_workers();
      platform::set_consent_verifier(nullptr);
      platform::set_foreground_query(nullptr);
      return;
    }
    const std::string id = win.local_identity_id();
    EXPECT_FALSE(win.identity_status_is_error()) << win.identity_status();
    shell.settle();
    EXPECT_EQ(shell.item(QStringLiteral("IdentityStateText"))->property("text").toString(),
              QStringLiteral("Zantle identity created"));
    EXPECT_EQ(shell.item(QStringLiteral("IdentityHint"))->property("text").toString(),
              QString::fromStdString("Zantle ID: " + id));
    EXPECT_EQ(shell.item(QStringLiteral("ProfilePanelExplanation"))->property("text").toString(),
              QStringLiteral("Your Zantle address is included in your signed contact card. Phone and email are optional."));

    EXPECT_EQ(win.retention_days(), 0);
    EXPECT_EQ(shell.item(QStringLiteral("Retention7"))->property("text").toString(), QStringLiteral("7 days"));
    EXPECT_EQ(shell.item(QStringLiteral("Retention0"))->property("text").toString(), QStringLiteral("\u2713 Keep"));

    // The address book on disk holds the identity.
    EXPECT_EQ(open_startup_state(system_startup_places()).book.identity_id, id);

    action = shell.item(QStringLiteral("IdentityActionButton"));
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Copy Zantle ID"));
    shell.click(action);
    auto copied = clipboard->read_text();
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(*copied, id);
    EXPECT_EQ(win.status_text(), "Public Zantle ID copied.");
    controller.join_workers();
  }
  platform::set_consent_verifier(nullptr);
  platform::set_foreground_query(nullptr);
  drain_root_key_cleanups();
}

// A saved identity with a second, linked device whose saved sync key is not the one its roster
// carries: start-up leaves it locked until the user verifies.
void save_locked_two_device_identity(const StartupPlaces& places) {
  AddressBook book = identity_testing::created_identity_book(places.root_keys);
  ASSERT_FALSE(book.identity_id.empty());
  auto root = unlock_root_key(RootKeyAuthorizationTestAccess::make(), book.identity_id, places.root_keys);
  ASSERT_TRUE(root) << root.error();
  auto other = create_device_keys(root->view());
  ASSERT_TRUE(other) << other.error();
  auto sync = decode_key32_base64url(book.sync_key.view(), "The saved sync key is invalid");
  ASSERT_TRUE(sync) << sync.error();
  auto roster = add_device_to_roster(root->view(), *book.device_roster, other->device_credential, *sync);
  ASSERT_TRUE(roster) << roster.error();
  book.device_roster = std::move(*roster);
  book.sync_key = SecretString(identity_testing::b64_of(32, 0x33));
  ASSERT_TRUE(save_address_book(book, places.book_path, places.protector));
}

// The roster row of the device that is not this one.
QQuickItem* other_device_history_button(Shell& shell) {
  auto buttons = testing_support::find_items(shell.root(), QStringLiteral("HistorySharingButton"));
  return buttons.size() == 1 ? buttons.front() : nullptr;
}

// A restart finds the saved identity locked; "Unlock identity" asks the consent card and Continue
// unlocks it over the real root-operation runner. History sharing with the linked device is turned on
// through the card, survives a refresh of the roster, and is turned off again; the privacy choices
// answer on the profile's own line.
TEST(ProfileRoad, LockedRestartUnlocksThroughTheCardAndHistorySharingTurnsOnAndOff) {
  ProfileRoadHome home;
  const StartupPlaces places = system_startup_places();
  save_locked_two_device_identity(places);
  if (::testing::Test::HasFatalFailure()) return;
  Shell shell;
  MainWindow& win = shell.win();
  platform::set_consent_verifier(shell.host().consent());
  platform::set_foreground_query([] { return std::optional<bool>(true); });
  {
    StartupState state = open_startup_state(places);
    ASSERT_TRUE(state.lock.locked);
    ASSERT_TRUE(state.book.storage_locked);
    const std::string id = state.book.identity_id;
    auto [sender, receiver] = backend_event_channel();
    ControllerOptions options;
    options.roster_updates.refresh_identity_view = [](window::MainWindowPort& w, const AddressBook& book,
                                                      secure_store::SecureStore* store) {
      refresh_identity_view(w, book, store);
    };
    options.locked_identity = state.lock.digest;
    auto runner = std::make_shared<RootOperationController>(places.book_path, places.protector);
    options.root_runner = runner;
    options.root_services.root_keys = places.root_keys;
    secure_store::SecureStore* store = state.store ? &*state.store : nullptr;
    refresh_identity_view(win, state.book, store);
    win.set_identity_locked(true);
    if (state.notice) win.set_status_text(*state.notice);
    Controller controller(std::move(state.book), std::move(state.store), std::nullopt, std::move(receiver),
                          std::make_shared<QtClipboard>(), std::move(options));
    controller.install(shell.host().shared_window());
    install_privacy_handlers(win, controller.state());
    win.set_active_page(2);
    shell.settle();
    const auto finish = [&] {
      runner->stop_root_operation_worker();
      controller.join_workers();
    };
    const auto consent_continue = [&] {
      if (!wait_until([&] { return shell.exists(QStringLiteral("ConsentPrompt")); })) return false;
      shell.click(find_item(shell.item(QStringLiteral("ConsentPrompt")), QStringLiteral("ConfirmationConfirm")));
      return true;
    };

    EXPECT_EQ(shell.item(QStringLiteral("IdentityStateText"))->property("text").toString(),
              QStringLiteral("Saved identity locked"));
    EXPECT_TRUE(win.local_storage_locked());
    QQuickItem* action = shell.item(QStringLiteral("IdentityActionButton"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Unlock identity"));
    // The secure store is open while the book waits for the root key: the privacy choices are kept
    // in it (they never need the root key), answered on the profile's own line.
    click_in_view(shell, shell.item(QStringLiteral("Retention30")));
    EXPECT_EQ(profile_line(shell),
              QStringLiteral("Local retention updated. Remote and exported copies cannot be recalled."));
    EXPECT_EQ(shell.item(QStringLiteral("Retention30"))->property("text").toString(), QStringLiteral("\u2713 30 days"));
    EXPECT_EQ(win.retention_days(), 30);
    click_in_view(shell, action);  // back at the top of the page
    EXPECT_TRUE(win.identity_busy());
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Unlocking\u2026"));
    ASSERT_TRUE(consent_continue()) << win.identity_status();
    const bool unlocked = wait_until(
        [&] {
          controller.apply_worker_results();
          return !win.identity_locked() && !win.identity_busy();
        },
        std::chrono::seconds(60));
    if (!unlocked) {
      ADD_FAILURE() << "still locked: " << win.identity_status() << " | " << win.status_text();
      return finish();
    }
    shell.settle();
    EXPECT_FALSE(win.identity_status_is_error()) << win.identity_status();
    EXPECT_EQ(win.identity_status(), "Saved identity unlocked. Your existing identity and conversations were kept.");
    EXPECT_FALSE(win.local_storage_locked());
    EXPECT_EQ(win.local_identity_id(), id);
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Copy Zantle ID"));
    // The unlocked book is the one on disk, no longer locked at the next start.
    EXPECT_FALSE(open_startup_state(places).lock.locked);

    // History sharing with the linked device: on through the card, kept across a refresh, then off.
    ASSERT_EQ(win.roster_rows().size(), 2u);
    QQuickItem* history = other_device_history_button(shell);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->property("text").toString(), QStringLiteral("Share Brisel history"));
    EXPECT_TRUE(history->isEnabled());
    shell.click(history);
    ASSERT_TRUE(consent_continue()) << win.roster_status();
    const bool shared = wait_until(
        [&] {
          controller.apply_worker_results();
          QQuickItem* b = other_device_history_button(shell);
          return b && b->property("text").toString() == QStringLiteral("Stop history sharing");
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(shared) << win.roster_status();
    EXPECT_EQ(win.roster_status(), std::string(kHistorySharingEnabled));
    {
      // Another refresh of the roster reads the consent again.
      auto book = controller.state().address_book.borrow();
      auto cell = controller.state().secure_store.borrow_mut();
      refresh_identity_view(win, *book, cell->has_value() ? &**cell : nullptr);
    }
    shell.settle();
    history = other_device_history_button(shell);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->property("text").toString(), QStringLiteral("Stop history sharing"));
    shell.click(history);
    shell.settle();
    history = other_device_history_button(shell);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->property("text").toString(), QStringLiteral("Share Brisel history"));
    EXPECT_EQ(win.roster_status(), std::string(kSharingDisabled));
    EXPECT_FALSE(shell.exists(QStringLiteral("ConsentPrompt")));

    // Unlocked, a toggle is saved beside the retention chosen before and written back to its label;
    // a successful toggle leaves the profile's line as it was.
    win.set_profile_status("");
    QQuickItem* receipts = shell.item(QStringLiteral("ReadReceiptsToggle"));
    ASSERT_NE(receipts, nullptr);
    const bool receipts_on = win.read_receipts_enabled();
    click_in_view(shell, receipts);
    EXPECT_EQ(win.read_receipts_enabled(), !receipts_on);
    EXPECT_EQ(receipts->property("text").toString(),
              receipts_on ? QStringLiteral("Read receipts: off") : QStringLiteral("Read receipts: on"));
    EXPECT_EQ(profile_line(shell), QString());
    {
      auto book = controller.state().address_book.borrow();
      auto cell = controller.state().secure_store.borrow_mut();
      ASSERT_TRUE(cell->has_value());
      auto saved = load_privacy_settings(*book, **cell);
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->retention_seconds, std::optional<std::uint64_t>(30 * 86400));
      EXPECT_EQ(saved->read_receipts, !receipts_on);
    }
    finish();
  }
  platform::set_consent_verifier(nullptr);
  platform::set_foreground_query(nullptr);
  drain_root_key_cleanups();
}

// "Save profile" whose save fails: the page's own line shows the failure, not the earlier
// "Profile saved." of a save that went through.
TEST(ProfileRoad, AFailedSaveShowsItsErrorOnTheProfileLine) {
  Shell shell;
  MainWindow& win = shell.win();
  bool fail = false;
  {
    auto [sender, receiver] = backend_event_channel();
    ControllerOptions options;
    options.contacts.save = [&fail](const AddressBook&) -> brisel::Result<void, std::string> {
      if (fail) return brisel::Err(std::string("ZZZ0 the disk is full"));
      return {};
    };
    AddressBook book;
    book.device_id = "ZZZ0-device";
    Controller controller(std::move(book), std::nullopt, std::nullopt, std::move(receiver),
                          std::make_shared<QtClipboard>(), std::move(options));
    controller.install(shell.host().shared_window());
    win.set_active_page(2);
    win.set_profile_name("Ann");
    shell.settle();
    QQuickItem* save = shell.item(QStringLiteral("SaveProfileButton"));
    click_in_view(shell, save);
    shell.settle();
    EXPECT_EQ(profile_line(shell), QStringLiteral("Profile saved. Copy the card to share it."));

    fail = true;
    win.set_profile_name("Bea");
    click_in_view(shell, save);
    shell.settle();
    EXPECT_EQ(profile_line(shell), QStringLiteral("ZZZ0 the disk is full"));
    controller.join_workers();
  }
  win.set_active_page(0);
  shell.settle();
}

// The three contact-card inputs as assistive tools see them: text inputs with their text as value,
// never read-only, switched off while the local store is locked; a set-value reaches the window property.
TEST(ProfileAccessibility, CardInputsAreTextInputsThatFollowTheLockedStore) {
  QAccessible::setActive(true);
  Shell shell;
  MainWindow& win = shell.win();
  win.set_profile_name("Kept name");
  win.set_active_page(2);
  shell.settle();
  const char* fields[] = {"DisplayNameField", "PhoneField", "EmailField"};
  for (bool locked : {false, true}) {
    win.set_local_storage_locked(locked);
    shell.settle();
    for (const char* name : fields) {
      QQuickItem* field = shell.item(QString::fromLatin1(name));
      ASSERT_NE(field, nullptr) << name;
      auto* input = field->property("input").value<QQuickItem*>();
      ASSERT_NE(input, nullptr) << name;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(input);
      ASSERT_NE(a, nullptr) << name;
      EXPECT_EQ(a->role(), QAccessible::EditableText) << name;
      // Qt 6.4 does not put an item's disabled state into its accessible state; the input itself is off.
      EXPECT_EQ(input->isEnabled(), !locked) << name;
      EXPECT_FALSE(a->state().readOnly) << name;
    }
  }
  win.set_local_storage_locked(false);
  shell.settle();
  auto* name_input = shell.item(QStringLiteral("DisplayNameField"))->property("input").value<QQuickItem*>();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(name_input);
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Kept name"));
  a->setText(QAccessible::Value, QStringLiteral("Set by a tool"));
  shell.settle();
  EXPECT_EQ(win.profile_name(), "Set by a tool");
  EXPECT_EQ(shell.item(QStringLiteral("PreviewName"))->property("text").toString(), QStringLiteral("Set by a tool"));
  win.set_active_page(0);
  shell.settle();
  QAccessible::setActive(false);
}

}  // namespace
}  // namespace zantle::ui
