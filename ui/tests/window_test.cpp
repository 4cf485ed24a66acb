// The window on the offscreen platform: MainWindow against the table, the shell's content switching,
// the confirmations, the preview, the backdrops, and what the window refuses to load.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QColor>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMetaMethod>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>

#include "src/window/recording_window.hpp"
#include "ui/qt/main_window.hpp"
#include "ui/qt/qt_clipboard.hpp"
#include "ui/qt/ui_timers.hpp"
#include "ui/qt/window_image_store.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;
using testing_support::take_warnings;
using window::WindowProperty;

// Both objects are freshly made and compared through the same textual description, so a differing
// initial value fails with the property's name.
TEST(MainWindowTable, StartsWithTheTablesValues) {
  MainWindow win;
  window::RecordingWindow reference;
  for (std::size_t i = 0; i < window::kWindowPropertyCount; ++i) {
    auto p = static_cast<WindowProperty>(i);
    EXPECT_EQ(window::describe_property(win, p), window::describe_property(reference, p))
        << window::window_property_name(p);
  }
  // Every property is a Qt property of the same name.
  for (std::size_t i = 0; i < window::kWindowPropertyCount; ++i) {
    auto name = window::window_property_name(static_cast<WindowProperty>(i));
    // The name is copied into a std::string because indexOfProperty needs a terminated string; it
    // returns -1 for an unknown name.
    EXPECT_GE(win.metaObject()->indexOfProperty(std::string(name).c_str()), 0) << name;
  }
}

TEST(MainWindowTable, EqualWritesWakeNothing) {
  MainWindow win;
  QSignalSpy composer(&win, &MainWindow::composer_text_changed);
  QSignalSpy image(&win, &MainWindow::pairing_qr_image_changed);
  QSignalSpy cameras(&win, &MainWindow::camera_names_changed);
  win.set_composer_text("draft");
  win.set_composer_text("draft");
  // The QML setter converts its text and must reach the same equality check as the C++ setter, so
  // three writes of one text still make one signal.
  win.qml_set_composer_text(QStringLiteral("draft"));
  win.set_pairing_qr_image(window::WindowImage::svg("<svg/>"));
  win.set_pairing_qr_image(window::WindowImage::svg("<svg/>"));
  // This equals the list the window starts with, so even the first write is silent.
  win.set_camera_names({"Refresh camera list"});
  EXPECT_EQ(composer.count(), 1);
  EXPECT_EQ(image.count(), 1);
  EXPECT_EQ(cameras.count(), 0);
  // The revision in the address counts real changes: the second, equal picture leaves it at 1, so
  // QML has no reason to load it again.
  EXPECT_EQ(win.qml_pairing_qr_image(), QStringLiteral("image://zantle/pairing_qr_image?rev=1"));
  win.set_pairing_qr_image(window::WindowImage());
  // An empty image gives an empty address, which tells a QML Image that it has nothing to load.
  EXPECT_EQ(win.qml_pairing_qr_image(), QString());
}

TEST(MainWindowTable, SecretTextsRoundTripWithoutPlainCopies) {
  MainWindow win;
  QSignalSpy spy(&win, &MainWindow::recovery_passphrase_changed);
  win.set_recovery_passphrase(brisel::SecretString(std::string_view("sixteen bytes or more")));
  win.set_recovery_passphrase(brisel::SecretString(std::string_view("sixteen bytes or more")));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(win.recovery_passphrase().view(), "sixteen bytes or more");
  // The description is what a failing comparison prints, so it holds a placeholder instead of the
  // passphrase.
  EXPECT_EQ(window::describe_property(win, WindowProperty::recovery_passphrase), "<redacted>");
}

// The generic lambda takes any number and type of arguments, so one macro fits every callback
// signature. It expects win and calls in the enclosing scope and records the callback's own name.
#define ZANTLE_HOOK(name) win.on_##name([&](auto&&...) { calls.push_back(#name); })

// Every callback is an invokable of its name that reaches the handler installed through the port.
TEST(MainWindowCallbacks, EveryInvokableReachesItsHandler) {
  MainWindow win;
  std::vector<std::string> calls;
  ZANTLE_HOOK(open_chat); ZANTLE_HOOK(send_message); ZANTLE_HOOK(message_action);
  ZANTLE_HOOK(send_typing_indicator); ZANTLE_HOOK(attach_file); ZANTLE_HOOK(remove_attachment);
  ZANTLE_HOOK(save_attachment); ZANTLE_HOOK(preview_attachment); ZANTLE_HOOK(delete_conversation);
  ZANTLE_HOOK(start_secure_conversation); ZANTLE_HOOK(enable_secure_messaging); ZANTLE_HOOK(import_contact_card);
  ZANTLE_HOOK(save_contact); ZANTLE_HOOK(remove_contact); ZANTLE_HOOK(mark_identity_verified);
  ZANTLE_HOOK(start_new_chat); ZANTLE_HOOK(toggle_recipient); ZANTLE_HOOK(create_group);
  ZANTLE_HOOK(open_group_conversation); ZANTLE_HOOK(retain_group_composer); ZANTLE_HOOK(group_action);
  ZANTLE_HOOK(set_privacy_indicators); ZANTLE_HOOK(set_media_retention); ZANTLE_HOOK(create_identity);
  ZANTLE_HOOK(unlock_identity); ZANTLE_HOOK(copy_identity_id); ZANTLE_HOOK(replace_identity);
  ZANTLE_HOOK(save_profile); ZANTLE_HOOK(copy_contact_card); ZANTLE_HOOK(copy_rich_contact_code);
  ZANTLE_HOOK(publish_device_roster); ZANTLE_HOOK(refresh_device_roster); ZANTLE_HOOK(sync_devices);
  ZANTLE_HOOK(revoke_device); ZANTLE_HOOK(set_history_sharing); ZANTLE_HOOK(reset_pairing_dialog);
  ZANTLE_HOOK(create_pairing_invitation); ZANTLE_HOOK(create_pairing_request); ZANTLE_HOOK(approve_pairing_request);
  ZANTLE_HOOK(finish_pairing); ZANTLE_HOOK(copy_pairing_payload); ZANTLE_HOOK(paste_pairing_payload);
  ZANTLE_HOOK(clear_pending_pairing); ZANTLE_HOOK(show_previous_qr_frame); ZANTLE_HOOK(show_next_qr_frame);
  ZANTLE_HOOK(refresh_cameras); ZANTLE_HOOK(scan_qr_with_camera); ZANTLE_HOOK(stop_camera);
  ZANTLE_HOOK(browse_recovery_file); ZANTLE_HOOK(choose_recovery_export_path); ZANTLE_HOOK(export_recovery_file);
  ZANTLE_HOOK(import_recovery_file);

  // The invokables are called in table order and their names collected alongside. The final
  // comparison therefore fails on a missing call, a doubled call or a call that reaches another
  // handler.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < window::kWindowCallbackCount; ++i) {
    const std::string name(window::window_callback_name(static_cast<window::WindowCallback>(i)));
    expected.push_back(name);
    const QMetaObject* meta = win.metaObject();
    int found = -1;
    // Starting at methodOffset skips what the base classes declare, so an inherited method of the
    // same name cannot satisfy the search.
    for (int m = meta->methodOffset(); m < meta->methodCount(); ++m) {
      if (meta->method(m).name() == QByteArray::fromStdString(name)) found = m;
    }
    ASSERT_GE(found, 0) << name;
    QMetaMethod method = meta->method(found);
    // Signals and slots appear in the same method list; this accepts only a plain invokable.
    ASSERT_EQ(method.methodType(), QMetaMethod::Method) << name;
    // Arguments by type: a text, 7, true.
    std::vector<QVariant> values;
    // A parameter that is neither a text nor an int is given true, so a callback with a further
    // parameter type needs its own branch here.
    for (int a = 0; a < method.parameterCount(); ++a) {
      const int type = method.parameterType(a);
      values.push_back(type == QMetaType::QString ? QVariant(QStringLiteral("x"))
                       : type == QMetaType::Int   ? QVariant(7)
                                                  : QVariant(true));
    }
    std::vector<QGenericArgument> args;
    // A QGenericArgument only points at its value, so values is filled completely first and must
    // neither grow nor go away before the invoke.
    for (auto& v : values) args.push_back(QGenericArgument(v.typeName(), v.constData()));
    while (args.size() < 10) args.emplace_back();
    // invoke takes up to ten arguments and ignores the empty ones used as padding. The direct
    // connection runs the handler before invoke returns, which keeps calls in step with expected.
    ASSERT_TRUE(method.invoke(&win, Qt::DirectConnection, args[0], args[1], args[2], args[3], args[4], args[5],
                              args[6], args[7], args[8], args[9]))
        << name;
  }
  EXPECT_EQ(calls, expected);
}

TEST(MainWindowCallbacks, ArgumentsArriveInTheirOrder) {
  MainWindow win;
  std::string seen;
  win.on_save_contact([&](std::int32_t id, std::string name, std::string phone, std::string email,
                          std::string address) {
    seen = std::to_string(id) + "|" + name + "|" + phone + "|" + email + "|" + address;
  });
  // The accented letter is one QString character and arrives as the two UTF-8 bytes c3 a9; the id
  // -1 must pass through unchanged.
  win.save_contact(-1, QStringLiteral("N\u00e9"), QStringLiteral("P"), QStringLiteral("E"), QStringLiteral("A"));
  EXPECT_EQ(seen, "-1|N\xc3\xa9|P|E|A");
  brisel::SecretString passphrase;
  win.on_import_recovery_file([&](std::string, brisel::SecretString p) { passphrase = std::move(p); });
  win.import_recovery_file(QStringLiteral("/tmp/f"), QStringLiteral("long passphrase here"));
  // The passphrase enters as a QString from QML and reaches the handler as a SecretString with the
  // same bytes.
  EXPECT_EQ(passphrase.view(), "long passphrase here");
}

// active_page against the seven page slots: which components exist.
TEST(ShellContent, PagesSelectTheirPanelAndView) {
  Shell shell;
  // The set names the components that must exist on the page; the others in the list below must
  // not.
  struct Case {
    int page;
    std::set<std::string> present;
  };
  // Pages 0 and 3 share the chats panel but differ in their pane. For 4 and -1 none of the listed
  // components may exist.
  const std::vector<Case> cases = {
      {0, {"ChatsPanel", "ConversationPane"}},     {1, {"ContactsPanel", "AddressBookPage"}},
      {2, {"ProfilePanel", "ProfilePage"}},        {3, {"ChatsPanel", "GroupPane"}},
      {4, {}},                                     {-1, {}},
  };
  const std::vector<std::string> all = {"ChatsPanel",  "ContactsPanel",   "ProfilePanel",
                                        "ConversationPane", "GroupPane", "AddressBookPage",
                                        "ProfilePage"};
  // One shell goes through all the cases, so each step also checks that the previous page's
  // components are gone.
  for (const auto& c : cases) {
    shell.win().set_active_page(c.page);
    shell.settle();
    for (const auto& name : all) {
      EXPECT_EQ(shell.exists(QString::fromStdString(name)), c.present.count(name) == 1)
          << "page " << c.page << ": " << name;
    }
  }
  EXPECT_TRUE(take_warnings().empty());
}

TEST(ShellContent, ChatsPanelSurvivesMovingBetweenOneToOneAndGroup) {
  Shell shell;
  QQuickItem* panel = shell.item(QStringLiteral("ChatsPanel"));
  QQuickItem* pane = shell.item(QStringLiteral("ConversationPane"));
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(pane, nullptr);
  // The guarded pointer turns null when the pane is destroyed. Comparing addresses would not prove
  // that, since a new pane could be given the old address.
  QPointer<QQuickItem> old_pane(pane);
  shell.win().set_active_page(3);
  shell.settle();
  // The same address means that the panel was kept, along with the state it holds, rather than
  // built again.
  EXPECT_EQ(shell.item(QStringLiteral("ChatsPanel")), panel);
  shell.win().set_active_page(0);
  shell.settle();
  EXPECT_EQ(shell.item(QStringLiteral("ChatsPanel")), panel);
  // Destruction may be deferred to a later turn of the event loop, so the test waits instead of
  // checking once.
  EXPECT_TRUE(testing_support::wait_until([&] { return old_pane.isNull(); }));
}

// Pairs the setter of an overlay's flag with the component that must appear, so one loop can open
// and close them all.
struct OverlayCase {
  void (MainWindow::*open)(bool);
  const char* component;
};

// Each flag brings its overlay (and a dialog its backdrop), disables the shell, and a click where the
// rail's Contacts button lies reaches nothing.
TEST(ShellOverlays, EachFlagShowsItsOverlayAboveAnInertShell) {
  Shell shell;
  const std::vector<OverlayCase> cases = {
      {&MainWindow::set_new_chat_dialog_open, "NewChatDialog"},
      {&MainWindow::set_contact_editor_open, "ContactEditorDialog"},
      {&MainWindow::set_remove_contact_confirmation_open, "RemoveContactConfirmation"},
      {&MainWindow::set_delete_conversation_confirmation_open, "DeleteConversationConfirmation"},
      {&MainWindow::set_new_identity_confirmation_open, "NewIdentityConfirmation"},
      {&MainWindow::set_pairing_dialog_open, "PairingDialog"},
      {&MainWindow::set_recovery_dialog_open, "RecoveryDialog"},
      {&MainWindow::set_preview_open, "PreviewOverlay"},
  };
  QQuickItem* contacts_button = shell.item(QStringLiteral("ContactsNavButton"));
  ASSERT_NE(contacts_button, nullptr);
  // The point is taken in scene coordinates while the shell is uncovered, then reused for the
  // clicks with an overlay open and for the last click without one.
  const QPointF contacts_at = contacts_button->mapToScene(QPointF(35, 29));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    (shell.win().*c.open)(true);
    shell.settle();
    EXPECT_TRUE(shell.exists(QString::fromLatin1(c.component)));
    const bool is_preview = std::string(c.component) == "PreviewOverlay";
    // The preview is the one overlay here without a ModalBackdrop; a dialog brings exactly one.
    EXPECT_EQ(testing_support::find_items(shell.root(), QStringLiteral("ModalBackdrop")).size(), is_preview ? 0u : 1u);
    // The keyboard cannot reach the shell, whose buttons keep their own look.
    QQuickItem* new_chat = shell.item(QStringLiteral("NewChatButton"));
    ASSERT_NE(new_chat, nullptr);
    EXPECT_EQ(new_chat->property("color").value<QColor>().name(), QStringLiteral("#f7f8fa"));
    // An item inside a disabled parent cannot take active focus even when forced, which is how the
    // inert shell shows up here.
    new_chat->forceActiveFocus();
    EXPECT_FALSE(new_chat->hasActiveFocus());
    shell.click_at(contacts_at);
    // Page 0 is the start page, and a click that got through to the Contacts button would have
    // made it 1.
    EXPECT_EQ(shell.win().active_page(), 0);
    (shell.win().*c.open)(false);
    shell.settle();
    EXPECT_FALSE(shell.exists(QString::fromLatin1(c.component)));
    // The same request succeeds once the overlay has closed, so the refusal above came from the
    // overlay and not from the button.
    new_chat->forceActiveFocus();
    EXPECT_TRUE(new_chat->hasActiveFocus());
  }
  // The same point now opens the contacts page, which shows that the earlier clicks were aimed at
  // the button and were really blocked.
  shell.click_at(contacts_at);
  EXPECT_EQ(shell.win().active_page(), 1);
  EXPECT_TRUE(take_warnings().empty());
}

TEST(ShellOverlays, LaterDialogsStackAbove) {
  Shell shell;
  shell.win().set_new_identity_confirmation_open(true);
  shell.win().set_pairing_dialog_open(true);
  shell.settle();
  auto backdrops = testing_support::find_items(shell.root(), QStringLiteral("ModalBackdrop"));
  EXPECT_EQ(backdrops.size(), 2u);
  // Tree order is stacking order: the pairing dialog's loader comes after the confirmation's.
  QQuickItem* confirmation = shell.item(QStringLiteral("NewIdentityConfirmation"));
  QQuickItem* pairing = shell.item(QStringLiteral("PairingDialog"));
  ASSERT_TRUE(confirmation && pairing);
  // The parents are compared because they are the root's direct children. Siblings with equal z
  // are painted in child order, so the later one lies on top.
  const auto siblings = shell.root()->childItems();
  EXPECT_LT(siblings.indexOf(confirmation->parentItem()), siblings.indexOf(pairing->parentItem()));
}

// Confirmations: Remove sends the id captured with the name, "Delete here" the conversation the card
// was opened for, Cancel invokes nothing; every button closes its card.
TEST(Confirmations, ConfirmSendsTheCapturedTargetAndCancelIsInert) {
  Shell shell;
  MainWindow& win = shell.win();
  std::vector<std::string> calls;
  win.on_remove_contact([&](std::int32_t id) { calls.push_back("remove " + std::to_string(id)); });
  win.on_delete_conversation([&](std::int32_t id) { calls.push_back("delete " + std::to_string(id)); });
  win.on_replace_identity([&] { calls.push_back("replace"); });

  // Pending id 5 and current id 2 differ on purpose, so the recorded number shows which of them
  // the card uses.
  win.set_pending_remove_contact_id(5);
  win.set_pending_remove_contact_name("");
  win.set_current_contact_id(2);
  win.set_remove_contact_confirmation_open(true);
  shell.settle();
  // The empty name leaves two spaces in the sentence, which shows that it is inserted as it is,
  // with no substitute text.
  EXPECT_EQ(shell.item(QStringLiteral("ConfirmationBody"))->property("text").toString(),
            QStringLiteral("Remove  from this device's address book?"));
  win.set_current_contact_id(3);
  shell.click(shell.item(QStringLiteral("ConfirmationConfirm")));
  EXPECT_FALSE(win.remove_contact_confirmation_open());

  win.set_current_contact_id(4);
  win.set_delete_conversation_confirmation_open(true);
  // The card has to exist before the id changes, because it takes the conversation on opening;
  // settling lets it capture 4 before 9 is set.
  shell.settle();
  win.set_current_contact_id(9);  // another conversation opened under the card
  shell.click(shell.item(QStringLiteral("ConfirmationConfirm")));
  EXPECT_FALSE(win.delete_conversation_confirmation_open());

  win.set_new_identity_confirmation_open(true);
  shell.settle();
  // Cancel must close the card without adding to calls, so the single replace in the final list
  // comes from the second opening.
  shell.click(shell.item(QStringLiteral("ConfirmationCancel")));
  EXPECT_FALSE(win.new_identity_confirmation_open());
  win.set_new_identity_confirmation_open(true);
  shell.settle();
  shell.click(shell.item(QStringLiteral("ConfirmationConfirm")));

  EXPECT_EQ(calls, (std::vector<std::string>{"remove 5", "delete 4", "replace"}));
  EXPECT_TRUE(take_warnings().empty());
}

TEST(PreviewOverlayTest, CloseDropsTheAttachmentForThePersonIcon) {
  Shell shell;
  MainWindow& win = shell.win();
  // Two by two pixels with three bytes each need the 12 bytes given here.
  auto picture = window::WindowImage::rgb8(2, 2, std::vector<std::uint8_t>(12, 200));
  ASSERT_TRUE(picture);
  win.set_preview_image(*picture);
  win.set_preview_open(true);
  shell.settle();
  // The decrypted picture is shown, and kept out of the toolkit's shared pixmap cache.
  QQuickItem* shown = shell.item(QStringLiteral("PreviewPicture"));
  ASSERT_NE(shown, nullptr);
  // The picture can load after the overlay has appeared, so its status is polled rather than read
  // once.
  EXPECT_TRUE(testing_support::wait_until([&] { return shown->property("status").toInt() == 1; }));  // Ready
  EXPECT_FALSE(shown->property("cache").toBool());
  shell.click(shell.item(QStringLiteral("ClosePreviewButton")));
  EXPECT_FALSE(win.preview_open());
  // The close button replaces the decrypted picture with the icon, so the window no longer holds
  // the attachment's pixels.
  EXPECT_EQ(win.preview_image(), window::person_icon());
  // Closed from elsewhere, the picture stays.
  win.set_preview_image(*picture);
  win.set_preview_open(true);
  shell.settle();
  // Clearing the flag directly does not pass through the button, so the picture set before it is
  // unchanged.
  win.set_preview_open(false);
  EXPECT_EQ(win.preview_image(), *picture);
}

// Every text of the window is plain: markup shows as characters and a remote image is never fetched.
TEST(WindowText, EveryTextIsPlainAndNothingIsFetched) {
  QTcpServer listener;
  // Port 0 lets the system choose a free port, which then goes into the markup below. A fetch
  // would thus reach this listener without leaving the machine.
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  const QString remote = QStringLiteral("<img src=\"http://127.0.0.1:%1/x.png\">").arg(listener.serverPort());
  Shell shell;
  MainWindow& win = shell.win();
  win.qml_set_network_status(remote);
  win.qml_set_conversation_status(remote);
  win.qml_set_selected_contact_name(remote);
  win.qml_set_pending_remove_contact_name(remote);
  win.set_current_contact_id(1);
  win.set_chat_rows({window::ChatEntry{.title = remote.toStdString(), .subtitle = "s", .group_id = "",
                                       .contact_id = 1, .ready = true}});
  win.set_message_rows({window::MessageEntry{"", "m", remote.toStdString(), "", true, false, false}});
  // The pages are visited in turn because a text can be checked only while its component exists.
  // The two confirmations are opened on pages 1 and 2, so their texts are covered as well.
  for (int page : {0, 1, 2, 3}) {
    win.set_active_page(page);
    win.set_remove_contact_confirmation_open(page == 1);
    win.set_new_identity_confirmation_open(page == 2);
    shell.settle();
    auto texts = testing_support::items_of_class(shell.root(), "QQuickText");
    // Without this check the loop below would pass on a page that shows no text at all.
    EXPECT_FALSE(texts.empty());
    for (QQuickItem* text : texts) {
      EXPECT_EQ(text->property("textFormat").toInt(), 0 /* Text.PlainText */)
          << text->property("text").toString().toStdString();
    }
  }
  win.set_active_page(0);
  shell.settle();
  // Gives the event loop up to 200 ms, so that a connection already under way can arrive before
  // the listener is checked.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_FALSE(listener.hasPendingConnections());
}

TEST(WindowImages, SvgIsDrawnSmoothAtTheAskedSize) {
  QImage small = render_window_image(window::person_icon(), QSize(240, 240));
  EXPECT_EQ(small.size(), QSize(240, 240));
  // Antialiased: some pixel is neither transparent nor fully opaque.
  bool partial = false;
  for (int y = 0; y < small.height() && !partial; ++y) {
    for (int x = 0; x < small.width(); ++x) {
      // An alpha strictly between 0 and 255 occurs where an edge is blended; hard edges would
      // leave only the two extremes.
      const int a = qAlpha(small.pixel(x, y));
      if (a > 0 && a < 255) {
        partial = true;
        break;
      }
    }
  }
  EXPECT_TRUE(partial);
  // With no size asked for, the drawing comes out at its own size, 24 by 24.
  EXPECT_EQ(render_window_image(window::person_icon(), QSize()).size(), QSize(24, 24));
  // Text that cannot be parsed as SVG gives a null image, not a blank one of the asked size.
  EXPECT_TRUE(render_window_image(window::WindowImage::svg("not svg"), QSize(10, 10)).isNull());
  auto pixels = window::WindowImage::rgba8(1, 1, {1, 2, 3, 255});
  ASSERT_TRUE(pixels);
  // The source is a single pixel, so its colour has to be found at the origin whatever size was
  // asked for.
  EXPECT_EQ(render_window_image(*pixels, QSize(50, 50)).pixel(0, 0), qRgba(1, 2, 3, 255));

  // The store is shared with the provider, so an image published afterwards can be requested at
  // once.
  auto store = std::make_shared<WindowImageStore>();
  WindowImageProvider provider(store);
  store->publish("camera_frame", *pixels, 3);
  QSize size;
  EXPECT_FALSE(provider.requestImage(QStringLiteral("camera_frame?rev=3"), &size, QSize()).isNull());
  // Name and revision must both match what was published. Revision 2 against a stored 3, another
  // name and a request without a revision each give a null image.
  EXPECT_TRUE(provider.requestImage(QStringLiteral("camera_frame?rev=2"), &size, QSize()).isNull());
  EXPECT_TRUE(provider.requestImage(QStringLiteral("other?rev=3"), &size, QSize()).isNull());
  EXPECT_TRUE(provider.requestImage(QStringLiteral("camera_frame"), &size, QSize()).isNull());
}

}  // namespace
}  // namespace zantle::ui

namespace zantle::ui {
namespace {

TEST(QtClipboardTest, RoundTripsAndRefusesOversizedText) {
  QtClipboard clipboard;
  // The check mark takes three bytes in UTF-8, so the round trip also covers the conversion to
  // QString and back.
  ASSERT_TRUE(clipboard.write_text("ZZZ0 frame \xe2\x9c\x93").has_value());
  EXPECT_EQ(clipboard.read_text().value_or("?"), "ZZZ0 frame \xe2\x9c\x93");
  // The text is set through Qt directly, because write_text has a limit of its own and would
  // refuse it.
  QGuiApplication::clipboard()->setText(QString(3 * 1024 * 1024, QLatin1Char('a')));
  auto refused = clipboard.read_text();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), platform::kClipboardTooLarge);
  // One byte over the limit is the smallest text that must be refused.
  EXPECT_FALSE(clipboard.write_text(std::string(platform::kClipboardTextLimit + 1, 'b')).has_value());
}

}  // namespace
}  // namespace zantle::ui

namespace zantle::ui {
namespace {

TEST(UiTimersTest, FourTimersAtTheirPeriodsCallTheirBodies) {
  int results = 0;
  // The bodies are matched to the timers by position, so the counter in fourth place belongs to
  // timer 3, the one with the 150 ms period.
  UiTimers timers(UiTimerBodies{nullptr, nullptr, nullptr, [&] { ++results; }, nullptr});
  EXPECT_EQ(timers.timer_for_tests(0).interval(), 300000);
  EXPECT_EQ(timers.timer_for_tests(1).interval(), 8000);
  EXPECT_EQ(timers.timer_for_tests(2).interval(), 1000);
  EXPECT_EQ(timers.timer_for_tests(3).interval(), 150);
  // Its own phase: a coarse pump ticks with every other program's on the machine.
  EXPECT_EQ(timers.timer_for_tests(2).timerType(), Qt::PreciseTimer);
  timers.start();
  // Waiting for a second call shows that the timer repeats; a single-shot timer would stop at one.
  EXPECT_TRUE(testing_support::wait_until([&] { return results >= 2; }));
  timers.stop();
  EXPECT_FALSE(timers.running());
}

// The fill body runs once a wake, after the events waiting then, however often it was woken; a
// wake while the timers are stopped waits for their start.
TEST(UiTimersTest, AWokenFillRunsOnceAndAWakeWhileStoppedWaitsForTheStart) {
  int fills = 0;
  UiTimers timers(UiTimerBodies{nullptr, nullptr, nullptr, nullptr, [&] { ++fills; }});
  EXPECT_EQ(timers.timer_for_tests(4).interval(), 0);
  EXPECT_TRUE(timers.timer_for_tests(4).isSingleShot());
  timers.wake_fills();
  // Several rounds of events give a zero-interval timer ample chance to fire, so a count still at
  // 0 means that the wake is being held back.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(fills, 0);
  // No new wake follows, so the run awaited below can come only from the one made while stopped.
  timers.start();
  EXPECT_TRUE(testing_support::wait_until([&] { return fills == 1; }));
  // Two wakes before the event loop turns must merge into one run, taking the count from 1 to 2
  // and not to 3.
  timers.wake_fills();
  timers.wake_fills();
  EXPECT_TRUE(testing_support::wait_until([&] { return fills == 2; }));
  // The wait above ends as soon as the count is 2; these extra rounds would expose a surplus run.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(fills, 2);
  timers.stop();
  // Stopping brings back the initial behaviour: the wake is accepted, but its body does not run.
  timers.wake_fills();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(fills, 2);
}

}  // namespace
}  // namespace zantle::ui

namespace zantle::ui {
namespace {

TEST(WindowHostTest, ForegroundFollowsTheWindowsActivation) {
  Shell shell;
  shell.host().quick_window()->requestActivate();
  // The platform reports activation through events after the request, so both directions are
  // polled.
  EXPECT_TRUE(testing_support::wait_until([&] { return shell.host().foreground(); }));
  // A second window of the same application takes the activation, so foreground must follow this
  // one window and not the application as a whole.
  QWindow other;
  other.show();
  other.requestActivate();
  EXPECT_TRUE(testing_support::wait_until([&] { return !shell.host().foreground(); }));
}

}  // namespace
}  // namespace zantle::ui

namespace zantle::ui {
namespace {

// The conditional parts of the panels and the conversation pane: which one exists for a state.
TEST(ConditionalParts, ListsAndEmptyStatesFollowTheirModels) {
  Shell shell;
  MainWindow& win = shell.win();
  // Besides the part that must exist, a case names one that must not, so a component that never
  // goes away cannot pass.
  struct Case {
    const char* what;
    std::function<void()> set;
    const char* present;
    const char* absent;
  };
  // The cases run in order on one window and build on each other: a chat relies on page 0 set by
  // the case before it, and the conversation cases rely on the chat row still being there. Moving
  // a case changes what it tests.
  const std::vector<Case> cases = {
      {"no chats", [&] { win.set_active_page(0); win.set_chat_rows({}); }, "EmptyStateTitle", "ConversationList"},
      {"a chat",
       [&] {
         win.set_chat_rows({window::ChatEntry{.title = "ZZZ0", .subtitle = "", .group_id = "", .contact_id = 0,
                                              .ready = false}});
       },
       "ConversationList", "ConversationView"},
      {"no contacts", [&] { win.set_active_page(1); win.set_contact_rows({}); }, "ContactsEmptyTitle", "ContactsList"},
      {"a contact",
       [&] {
         // Zero is a valid contact id here, while -1 stands for no open conversation, so the later
         // case with id 0 must show the view.
         win.set_contact_rows({window::ContactEntry{.id = 0, .name = "ZZZ0", .phone = "", .email = "", .address = "",
                                                    .safety_number = "", .session_active = false,
                                                    .verified = false}});
       },
       "ContactsList", "ConversationList"},
      {"no open conversation", [&] { win.set_active_page(0); win.set_current_contact_id(-1); }, "ConversationList",
       "ConversationView"},
      {"an open conversation", [&] { win.set_current_contact_id(0); }, "ConversationView", "ContactsList"},
  };
  for (const auto& c : cases) {
    c.set();
    // Components are created and removed while the shell settles, so neither check holds directly
    // after the setters.
    shell.settle();
    EXPECT_TRUE(shell.exists(QString::fromLatin1(c.present))) << c.what;
    EXPECT_FALSE(shell.exists(QString::fromLatin1(c.absent))) << c.what;
  }
  // The pane's own empty state goes with an open conversation.
  win.set_chat_rows({});
  shell.settle();
  const auto titles = testing_support::find_items(shell.root(), QStringLiteral("EmptyStateTitle"));
  ASSERT_EQ(titles.size(), 1u);  // the chats panel's; the pane shows the conversation
  EXPECT_EQ(titles.front()->property("text").toString(), QStringLiteral("No conversations"));
}

}  // namespace
}  // namespace zantle::ui
