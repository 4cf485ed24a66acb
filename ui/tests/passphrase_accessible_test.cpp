// The recovery dialog's inputs as assistive tools see them: the passphrases are editable password
// fields without value, text or selection to read, whose set-value and set-selection still act; the
// path input keeps Qt's own description.
// Before Qt's headers, whose keyword macros (slots) the backend's field names meet.
#include "ui/controller/controller.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/qt/passphrase_accessible.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;

TEST(PassphraseAccessibility, PasswordInputsTellNothingOfTheirText) {
  // As with a screen reader running: Qt Quick describes its items only then.
  QAccessible::setActive(true);
  Shell shell;
  MainWindow& win = shell.win();
  win.set_recovery_file_path("/tmp/ZZZ0.zantle-recovery");
  win.set_recovery_dialog_open(true);
  shell.settle();
  win.qml_set_recovery_passphrase(QStringLiteral("\u00e9\u20aca sixteen bytes"));
  win.qml_set_recovery_passphrase_confirmation(QStringLiteral("second secret text"));
  shell.settle();
  const auto inputs = testing_support::find_items(shell.root(), QStringLiteral("RecoveryPassphraseInput"));
  ASSERT_EQ(inputs.size(), 2u);
  for (QQuickItem* input : inputs) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(input);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::EditableText);
    EXPECT_TRUE(a->state().passwordEdit);
    EXPECT_TRUE(a->state().editable);
    for (auto t : {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help})
      EXPECT_TRUE(a->text(t).isEmpty());
    QAccessibleTextInterface* text = a->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), 0);
    EXPECT_TRUE(text->text(0, 8).isEmpty());
    int start = -1, end = -1;
    EXPECT_TRUE(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).isEmpty());
    EXPECT_EQ(a->valueInterface(), nullptr);
    ASSERT_NE(a->parent(), nullptr);
  }
  // Set-value replaces the whole text and reaches the window; set-selection moves the selection.
  for (QQuickItem* input : inputs) {
    const bool confirmation = input->parentItem()->objectName() == QStringLiteral("RecoveryConfirmationBox");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(input);
    a->setText(QAccessible::Value, QStringLiteral("set by a tool"));
    shell.settle();
    EXPECT_EQ(confirmation ? win.qml_recovery_passphrase_confirmation() : win.qml_recovery_passphrase(),
              QStringLiteral("set by a tool"));
    a->textInterface()->setSelection(0, 1, 4);
    EXPECT_EQ(input->property("selectionStart").toInt(), 1);
    EXPECT_EQ(input->property("selectionEnd").toInt(), 4);
  }
  // The path is no secret: the factory leaves it to Qt's own description.
  QQuickItem* path = shell.item(QStringLiteral("RecoveryPathInput"));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(passphrase_accessible_factory(QStringLiteral("QQuickTextInput"), path), nullptr);
  QAccessible::setActive(false);
}

// Typed passphrases reach the real controller's handlers and are gone from the window and the inputs
// afterwards, whatever the handler answered.
TEST(RecoveryWindow, TypedPassphrasesReachTheHandlersAndAreEmptied) {
  Shell shell;
  auto [sender, receiver] = backend_event_channel();
  ControllerOptions options;
  options.backend.finished = [](const BackendHandle&) { return false; };
  AddressBook book;
  book.identity_id = "ZZZ0-identity";
  Controller controller(std::move(book), std::nullopt, BackendHandle{}, std::move(receiver),
                        std::make_shared<platform::MemoryClipboard>(), std::move(options));
  controller.install(shell.host().shared_window());
  MainWindow& win = shell.win();
  win.set_local_identity_id("ZZZ0-identity");
  win.set_local_device_authorized(true);
  win.set_root_key_available(true);
  win.set_recovery_file_path("/tmp/ZZZ0-never-written.zantle-recovery");
  win.set_recovery_dialog_open(true);
  shell.settle();
  const auto inputs = testing_support::find_items(shell.root(), QStringLiteral("RecoveryPassphraseInput"));
  ASSERT_EQ(inputs.size(), 2u);
  const auto type_into = [&](QQuickItem* input, const char* text) {
    input->forceActiveFocus();
    for (const char* c = text; *c; ++c) QTest::keyClick(shell.host().quick_window(), *c);
    shell.settle();
  };
  type_into(inputs[0], "first passphrase text");
  type_into(inputs[1], "other passphrase text");
  EXPECT_EQ(win.recovery_passphrase().view(), "first passphrase text");
  shell.click(shell.item(QStringLiteral("RecoveryExport")));
  EXPECT_EQ(win.recovery_status(), "The recovery passphrases do not match.");
  EXPECT_TRUE(win.recovery_passphrase().view().empty());
  EXPECT_TRUE(win.recovery_passphrase_confirmation().view().empty());
  for (QQuickItem* input : inputs) EXPECT_TRUE(input->property("text").toString().isEmpty());
  // An import while the node is not connected is refused, and empties them too.
  type_into(inputs[0], "first passphrase text");
  shell.click(shell.item(QStringLiteral("RecoveryImport")));
  EXPECT_EQ(win.recovery_status(),
            "Wait for Brisel to connect before importing recovery so Zantle can check the latest device revocations.");
  EXPECT_TRUE(win.recovery_passphrase().view().empty());
  EXPECT_TRUE(win.recovery_dialog_open());
  controller.join_workers();
}

}  // namespace
}  // namespace zantle::ui
