// The profile page over the real controller: "Create identity" asks the consent card, Continue makes
// the identity over the software key provider and vault in a temporary home, the saved address book
// holds it, and "Copy Zantle ID" puts it on the clipboard.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/src/user_verification.hpp"
#include "src/backend/backend_events.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/startup/startup_state.hpp"
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller.hpp"
#include "ui/qt/consent_prompt.hpp"
#include "ui/qt/qt_clipboard.hpp"
#include "ui/tests/window_test_support.hpp"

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

    QQuickItem* action = shell.item(QStringLiteral("IdentityActionButton"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->property("text").toString(), QStringLiteral("Create identity"));
    shell.click(action);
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
