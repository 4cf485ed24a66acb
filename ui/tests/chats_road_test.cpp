// The one-to-one conversation in the real window with the real controller and a real secure store: a
// verified contact is opened through its conversation row, "hi" is typed into the composer and sent
// with the Send button; the field empties, the saved sentence shows and the message is listed as
// waiting to be encrypted and sent; spaces alone are refused and stay in the field.
#include <memory>
#include <string>

#include <gtest/gtest.h>

// The application's headers come before Qt's: Qt's keyword macros would rewrite their member names.
#include "src/root_operations/root_commit.hpp"
#include "src/startup/window_refresh.hpp"
#include "tests/conversations/conversation_support.hpp"
#include "ui/controller/conversation_callbacks.hpp"
#include "ui/controller/messaging_services.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;

// Drives opening a chat and sending a message through a real window, with the callbacks wired here
// by hand. `mine` supplies the address book and secure store that go into `state`, and `peer` is
// the other side of the friendship. Clicks and keys reach the window's items, its callbacks pass
// them on to open_chat and send_message, and the tests read the outcome back from window
// properties and items. `ref` is built from the shell's window, so it must stay declared after
// `shell`.
struct ChatsRoad : ::testing::Test {
  conversation_testing::Instance mine{3};
  conversation_testing::Instance peer{4};
  Shell shell;
  ControllerState state;
  MessagingServices services;
  ContactPaneState pane;
  WindowRef ref = WindowRef::on_this_thread(shell.host().shared_window());

  void SetUp() override {
    conversation_testing::befriend(mine, peer);
    *state.address_book.borrow_mut() = copy_address_book(mine.book);
    // The store is moved while the book was copied, so `mine.store` is spent from here on and
    // `state` owns the one the tests use.
    state.secure_store.borrow_mut()->emplace(std::move(mine.store));
    services.save = [](const AddressBook&) { return TextResult<void>{}; };
    services = with_messaging_defaults(std::move(services));
    // Assigned after with_messaging_defaults, so this version replaces whatever that call left in
    // the slot. It reads build_message_rows when it runs, hence from the completed services.
    services.open_contact = [this](window::MainWindowPort& w, const AddressBook& book, secure_store::SecureStore* store,
                                   const SavedContact* contact) {
      ConversationViews views;
      views.build_message_rows = services.build_message_rows;
      show_selected_contact(w, pane, book, contact, store, views);
    };
    MainWindow& win = shell.win();
    win.on_open_chat([this](std::int32_t id) { open_chat(state, ref, services, id); });
    win.on_send_message([this](std::int32_t id, std::string text) { send_message(state, ref, services, id, text); });
    // Contact 1 has to be in the book copied above, because the pointer is dereferenced directly.
    const SavedContact& contact = *find_contact_by_id(*state.address_book.borrow(), 1);
    // The row is given to the window directly rather than built from the book. `ready = false`
    // does not keep it from opening: the first test clicks it and gets contact 1.
    win.set_chat_rows({window::ChatEntry{.title = contact.name, .subtitle = "Securing conversation\xe2\x80\xa6",
                                         .group_id = "", .contact_id = contact.id, .ready = false}});
    win.set_active_page(3);
    shell.settle();
  }

  // Sends one key click per char to the window, not to an item, so the field must have been
  // clicked first. "hi" makes two clicks; a multi-byte character would be split, so pass ASCII.
  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(shell.host().quick_window(), *c);
    shell.settle();
  }
};

TEST_F(ChatsRoad, TypedTextIsSentSavedAndListedAsWaiting) {
  MainWindow& win = shell.win();
  QQuickItem* row = shell.item(QStringLiteral("ConversationRow"));
  ASSERT_NE(row, nullptr);
  shell.click(row);
  shell.settle();
  EXPECT_EQ(win.active_page(), 0);
  EXPECT_EQ(win.current_contact_id(), 1);
  ASSERT_TRUE(win.contact_verified());
  ASSERT_TRUE(testing_support::wait_until([&] { return shell.exists(QStringLiteral("ComposerInput")); }));
  shell.click(shell.item(QStringLiteral("ComposerInput")));
  type("hi");
  EXPECT_EQ(win.composer_text(), "hi");
  QQuickItem* send = shell.item(QStringLiteral("SendButton"));
  ASSERT_NE(send, nullptr);
  EXPECT_TRUE(send->isEnabled());
  shell.click(send);
  shell.settle();
  EXPECT_EQ(win.composer_text(), "");
  // The window property and the input's own text are checked separately, since clearing one does
  // not prove that the other followed.
  EXPECT_EQ(shell.item(QStringLiteral("ComposerInput"))->property("text").toString(), QString());
  EXPECT_EQ(win.conversation_status(),
            "Message saved on this device. Encryption and delivery will continue automatically when connected.");
  const auto rows = win.message_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "hi");
  EXPECT_EQ(rows[0].meta, "Waiting to encrypt and send");
  EXPECT_TRUE(rows[0].outgoing);
  EXPECT_FALSE(rows[0].live);
  // The row data is already there, but its bubble may be created a little later, hence the wait.
  EXPECT_TRUE(testing_support::wait_until([&] { return shell.exists(QStringLiteral("MessageBubbleRow")); }));
}

// Opens the chat through the window's callback instead of a row, so the test has to select page 0
// itself.
TEST_F(ChatsRoad, SendingSpacesOnlyIsRefusedAndTheFieldKeepsThem) {
  MainWindow& win = shell.win();
  win.set_active_page(0);
  win.open_chat(1);
  shell.settle();
  ASSERT_TRUE(testing_support::wait_until([&] { return shell.exists(QStringLiteral("ComposerInput")); }));
  shell.click(shell.item(QStringLiteral("ComposerInput")));
  type("  ");
  shell.click(shell.item(QStringLiteral("SendButton")));
  shell.settle();
  EXPECT_EQ(win.composer_text(), "  ");
  EXPECT_EQ(win.conversation_status(), "Enter a message or choose a file.");
  // The refusal comes before anything is listed: no row is left waiting for the two spaces.
  EXPECT_TRUE(win.message_rows().empty());
}

}  // namespace
}  // namespace zantle::ui
