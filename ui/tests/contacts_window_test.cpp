// The contacts screens in the real window with the real controller behind them: a row's click opens
// the contact (and a switch of contact drops the other contact's draft, although the row wrote the
// open contact's id before the controller ran), the editor's save reaches the address book, and a
// blank name is refused with its sentence.
#include <memory>

// Before Qt's headers, whose keyword macros (slots) the backend's field names meet.
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>

#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;

SavedContact saved(std::int32_t id, std::string name, std::string address) {
  SavedContact c;
  c.id = id;
  c.name = std::move(name);
  c.zantle_address = std::move(address);
  return c;
}

struct ControlledShell {
  Shell shell;
  std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
  std::unique_ptr<Controller> controller;
  ContactPaneState pane;
  int saves = 0;

  ControlledShell() {
    AddressBook book;
    book.identity_id = "ZZZ0-identity";
    book.contacts.push_back(saved(1, "Alice Placeholder", "ZZZ0:alice"));
    book.contacts.push_back(saved(2, "Bo Sample", "ZZZ0:bo"));
    // Start-up's fill of the list, as the program does before the controller takes over.
    refresh_contacts_view(shell.win(), book, nullptr);
    auto [sender, receiver] = backend_event_channel();
    ControllerOptions options;
    options.backend.finished = [](const BackendHandle&) { return false; };
    // The program's own wiring of the list and of the contact shown.
    options.contacts.refresh_contact_lists = [](window::MainWindowPort& w, const AddressBook& b,
                                                secure_store::SecureStore* store) { refresh_contacts_view(w, b, store); };
    options.contacts.open_contact = [this](window::MainWindowPort& w, const AddressBook& b,
                                           secure_store::SecureStore* store, const SavedContact* contact) {
      show_selected_contact(w, pane, b, contact, store);
    };
    options.contacts.save = [this](const AddressBook&) {
      ++saves;
      return brisel::Result<void, std::string>{};
    };
    controller = std::make_unique<Controller>(std::move(book), std::nullopt, BackendHandle{}, std::move(receiver),
                                              clipboard, std::move(options));
    controller->install(shell.host().shared_window());
    shell.win().set_active_page(1);
    shell.settle();
  }
  ~ControlledShell() { controller->join_workers(); }

  // The row showing `name` in the contact list.
  QQuickItem* row(const QString& name) {
    for (QQuickItem* r : testing_support::find_items(shell.root(), QStringLiteral("ContactRow"))) {
      QQuickItem* label = testing_support::find_item(r, QStringLiteral("ContactRowName"));
      if (label && label->property("text").toString() == name) return r;
    }
    return nullptr;
  }
};

TEST(ContactsWindow, SwitchingContactsByRowDropsTheOtherContactsDraft) {
  ControlledShell c;
  MainWindow& win = c.shell.win();
  QQuickItem* alice = c.row(QStringLiteral("Alice Placeholder"));
  ASSERT_NE(alice, nullptr);
  c.shell.click(alice);
  EXPECT_EQ(win.current_contact_id(), 1);
  EXPECT_EQ(win.selected_contact_name(), "Alice Placeholder");
  ASSERT_TRUE(c.shell.exists(QStringLiteral("ContactDetailsPane")));
  win.set_composer_text("a draft meant for Alice");
  c.shell.click(c.row(QStringLiteral("Bo Sample")));
  EXPECT_EQ(win.current_contact_id(), 2);
  EXPECT_EQ(win.selected_contact_name(), "Bo Sample");
  EXPECT_EQ(win.composer_text(), "");
  EXPECT_EQ(win.conversation_status(), "Compare and verify this contact's safety number before messaging.");
  // The same row again keeps a draft written for Bo.
  win.set_composer_text("for Bo");
  c.shell.click(c.row(QStringLiteral("Bo Sample")));
  EXPECT_EQ(win.composer_text(), "for Bo");
}

TEST(ContactsWindow, TheEditorSavesThroughTheController) {
  ControlledShell c;
  MainWindow& win = c.shell.win();
  c.shell.click(c.shell.item(QStringLiteral("ContactsAddButton")));
  ASSERT_TRUE(c.shell.exists(QStringLiteral("ContactEditorDialog")));
  win.set_contact_form_name("  ");
  c.shell.settle();
  c.shell.click(c.shell.item(QStringLiteral("ContactEditorSave")));
  EXPECT_FALSE(win.contact_editor_open());
  EXPECT_EQ(win.status_text(), "A contact name is required.");
  EXPECT_EQ(c.saves, 0);
  c.shell.click(c.shell.item(QStringLiteral("ContactsAddButton")));
  EXPECT_EQ(win.contact_form_name(), "");
  win.set_contact_form_name(" Cleo Example ");
  win.set_contact_form_phone("+1 000");
  c.shell.settle();
  c.shell.click(c.shell.item(QStringLiteral("ContactEditorSave")));
  EXPECT_FALSE(win.contact_editor_open());
  EXPECT_EQ(win.status_text(), "Contact saved on this PC.");
  EXPECT_EQ(c.saves, 1);
  ASSERT_EQ(win.contact_rows().size(), 3u);
  EXPECT_EQ(win.contact_rows().back().name, "Cleo Example");
  c.shell.settle();
  EXPECT_NE(c.row(QStringLiteral("Cleo Example")), nullptr);
}

// An assistive tool's set-value on a labelled field is an edit like typing: it reaches the window
// property, and an empty value brings the hint back.
TEST(LabeledFieldAccessibility, SetValueWritesThePropertyAndBringsTheHintBack) {
  QAccessible::setActive(true);
  Shell shell;
  MainWindow& win = shell.win();
  win.set_contact_form_name("Ada");
  win.set_contact_editor_open(true);
  shell.settle();
  QQuickItem* field = shell.item(QStringLiteral("ContactEditorName"));
  ASSERT_NE(field, nullptr);
  QQuickItem* input = testing_support::find_item(field, QStringLiteral("LabeledFieldInput"));
  QQuickItem* hint = testing_support::find_item(field, QStringLiteral("LabeledFieldHint"));
  ASSERT_NE(input, nullptr);
  ASSERT_NE(hint, nullptr);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(input);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("Ada"));
  EXPECT_FALSE(hint->property("active").toBool());
  a->setText(QAccessible::Value, QString());
  shell.settle();
  EXPECT_EQ(win.contact_form_name(), "");
  EXPECT_TRUE(hint->property("active").toBool());
  a->setText(QAccessible::Value, QStringLiteral(" Bo "));
  shell.settle();
  EXPECT_EQ(win.contact_form_name(), " Bo ");
  // The window's own write still reaches the input afterwards.
  win.set_contact_form_name("Cleo");
  shell.settle();
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("Cleo"));
  QAccessible::setActive(false);
}

}  // namespace
}  // namespace zantle::ui
