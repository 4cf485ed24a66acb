/*
 * Runs named scenes of the chats, group and new-chat screens in a real window whose data comes
 * from a controller double. A scene is a row in one table, holding a step that fills the window,
 * an optional step that plays the user and a step that checks the result. The runner loads the
 * window, binds the double to it and fills it; without a screenshot path it then hands over to the
 * normal window loop. Otherwise it shows the window, plays the user, grabs one frame, saves it and
 * checks both that frame and the live items. Failed checks gather in one shared list, which is
 * read at the end to decide the exit code.
 */
#include "ui/demo/chats_scenarios.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantList>
#include <QVariantMap>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"
#include "ui/tests/qml/chats_controller_double.hpp"

namespace zantle::ui::demo {

namespace {

using testing::ChatsControllerDouble;

// The window while a scenario runs: finds items by objectName, clicks and types like a user, waits for
// frames, samples colours of the saved frame and collects every failed check.
class Stage {
 public:
  Stage(QQuickWindow& window, MainWindow& win) : window_(window), win_(win) {
    QObject::connect(&window_, &QQuickWindow::frameSwapped, [this] { ++frames_; });
  }

  MainWindow& win() { return win_; }

  QQuickItem* find(const QString& name) const { return find_in(window_.contentItem(), name); }

  // Waits (bounded) until the window has drawn a new frame, so layouts and new items are in place.
  void settle() {
    // The count is read before the update is requested, so the wait ends only on a swap counted
    // after this point. The wait keeps processing events, which lets the window draw meanwhile.
    const int seen = frames_;
    window_.requestUpdate();
    if (!QTest::qWaitFor([&] { return frames_ > seen; }, 5000)) fail("no frame within 5 s");
  }

  void click(const QString& name) {
    QQuickItem* item = find(name);
    if (!item) return fail("no item " + name.toStdString() + " to click");
    // The centre is in logical scene units, which is what the mouse event takes: an unscaled 80 by
    // 30 item at (100, 200) is clicked at (140, 215). Unlike the colour samples, it is not
    // multiplied by the pixel ratio.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }

  void type(const QString& text) {
    // Keys go to the window and not to a named item, so the caller must focus the input first,
    // usually with click. Text must stay within Latin-1, because toLatin1 turns other characters
    // into 0.
    for (const QChar ch : text) QTest::keyClick(&window_, ch.toLatin1());
    settle();
  }

  // The colour at a point of an item, given as fractions of its width and height, in the saved frame.
  void expect_colour(const QImage& frame, const QString& name, double fx, double fy, const char* colour) {
    QQuickItem* item = find(name);
    if (!item) return fail("no item " + name.toStdString() + " to sample");
    // The saved frame is in device pixels while items are laid out in logical units. With a ratio
    // of 2, the middle of a 200 wide item at x = 100 is logical 200 and pixel 400.
    const QPointF at = item->mapToScene(QPointF(item->width() * fx, item->height() * fy)) * window_.devicePixelRatio();
    const QColor seen = frame.pixelColor(at.toPoint());
    const QColor want(QString::fromLatin1(colour));
    // The distance is the sum of the three channel differences, and up to 24 passes, which leaves
    // room for small rendering differences. The two shield colours used below, #143a2d and
    // #3a1c20, are 38 + 30 + 13 = 81 apart, so one cannot pass for the other.
    const int off = std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) +
                    std::abs(seen.blue() - want.blue());
    if (off > 24) {
      fail(name.toStdString() + " is " + seen.name().toStdString() + ", expected " + colour);
    }
  }

  void expect(bool held, const std::string& what) {
    if (!held) fail(what);
  }

  // Recording a failure does not stop the scenario: later steps still run and may add follow-on
  // failures, so the first message printed is the one to read first.
  void fail(const std::string& what) { failures_.push_back(what); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  static QQuickItem* find_in(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    // Visibility here includes the parents', so an item inside a hidden parent is not found. A
    // null result therefore means absent or hidden, which the checks for a missing composer rely
    // on. Where several items share a name, the first in depth-first order wins.
    if (item->objectName() == name && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = find_in(child, name)) return found;
    }
    return nullptr;
  }

  // Both references are borrowed from the window host, which must outlive the stage.
  QQuickWindow& window_;
  MainWindow& win_;
  int frames_ = 0;
  std::vector<std::string> failures_;
};

// The fill step is required and runs before the window is shown, also in a run without a
// screenshot. The other two run only with a screenshot, and may be null because the runner tests
// them before calling.
struct Scenario {
  std::function<void(ChatsControllerDouble&, MainWindow&)> fill;
  std::function<void(Stage&)> drive;
  std::function<void(Stage&, const QImage&)> check;
};

// The attachment must not be a null pointer, since its first character is read: the default empty
// text gives attachment_complete false, and "att-1" gives true.
QVariantMap message(const char* id, const char* text, const char* meta, bool outgoing, bool live,
                    const char* attachment = "") {
  return {{"id", id},           {"text", text},   {"meta", meta}, {"outgoing", outgoing},
          {"live", live},       {"attachment_id", attachment},    {"attachment_complete", attachment[0] != 0}};
}

void demo_contacts(ChatsControllerDouble& ctl) {
  ctl.set_contacts({QVariantMap{{"id", 0}, {"name", "Ada Placeholder"}, {"verified", true}, {"session", true},
                                {"eligible", true}},
                    QVariantMap{{"id", 1}, {"name", "Bo Sample"}, {"verified", false}, {"eligible", true}},
                    QVariantMap{{"id", 2}, {"name", "Cy Example"}, {"verified", true}, {"eligible", true}},
                    QVariantMap{{"id", 3}, {"name", "Di Stand-in"}, {"verified", true}, {"eligible", true}}});
  // Rows refer to contacts by contact_id and to groups by group_id, so these values must match the
  // lists above and below. Contacts 2 and 3 have no row here, yet a scenario can still open a chat
  // by contact id, as chats-chip-bar does with 2.
  ctl.set_chat_rows({QVariantMap{{"title", "Ada Placeholder"}, {"subtitle", "Brisel \u00b7 encrypted"},
                                 {"contact_id", 0}, {"ready", true}},
                     QVariantMap{{"title", "Bo Sample"}, {"subtitle", "Identity not verified"}, {"contact_id", 1}},
                     QVariantMap{{"title", "Reading circle"}, {"subtitle", "Brisel \u00b7 group"}, {"group_id", "g-1"},
                                 {"ready", true}},
                     QVariantMap{{"title", "Night shift"}, {"subtitle", "Membership needs review"},
                                 {"group_id", "g-2"}}});
  ctl.set_groups({QVariantMap{{"group_id", "g-1"}, {"title", "Reading circle"}, {"joined", true}, {"admin", true}},
                  QVariantMap{{"group_id", "g-2"}, {"title", "Night shift"}, {"joined", true}, {"frozen", true}}});
}

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid. The map keeps the names unique and sorted.
const std::map<std::string, Scenario>& all_scenarios() {
  static const std::map<std::string, Scenario> all = {
      {"chats-verified",
       {[](ChatsControllerDouble& ctl, MainWindow& win) {
          demo_contacts(ctl);
          ctl.set_conversation(0, {message("m1", "Hello from the placeholder device.", "1700000000 \u00b7 stored",
                                           false, true),
                                   message("m2", "The file you asked for.\nnotes.pdf \u00b7 2048 bytes",
                                           "1700000060 \u00b7 delivered \u00b7 read", true, true, "att-1")});
          win.set_read_receipts_enabled(true);
          win.set_network_status("connected");
          win.set_active_page(0);
          win.open_chat(0);
          win.set_rich_ready(true);
        },
        [](Stage& s) {
          s.click(QStringLiteral("ComposerInput"));
          s.type(QStringLiteral("hi"));
          s.expect(s.win().composer_text() == "hi", "typed text in the composer");
          s.click(QStringLiteral("SendButton"));
          s.expect(s.win().composer_text().empty(), "the composer is empty after Send");
          s.expect(s.win().conversation_status() ==
                       "Message saved on this device. Encryption and delivery will continue automatically when "
                       "connected.",
                   "the saved sentence after Send");
          // Two messages were filled in, so the sent one must be the third. Testing the size first
          // also keeps back() off an empty list.
          s.expect(s.win().message_rows().size() == 3 && s.win().message_rows().back().text == "hi" &&
                       s.win().message_rows().back().meta == "Waiting to encrypt and send",
                   "a row \"hi\" waiting to be sent");
        },
        [](Stage& s, const QImage& frame) {
          // Many rows can carry this name, and find gives the first visible one, so this samples a
          // single row near its right edge.
          s.expect_colour(frame, QStringLiteral("ConversationRow"), 0.98, 0.5, "#eef3fb");
          s.expect_colour(frame, QStringLiteral("ConversationHeaderShield"), 0.5, 0.3, "#143a2d");
          s.expect_colour(frame, QStringLiteral("MessageBubble"), 0.5, 0.97, "#f1f2f4");
        }}},
      {"chats-unverified",
       {[](ChatsControllerDouble& ctl, MainWindow& win) {
          demo_contacts(ctl);
          win.set_active_page(0);
          win.open_chat(1);
        },
        nullptr,
        [](Stage& s, const QImage& frame) {
          s.expect(s.find(QStringLiteral("VerificationBanner")) != nullptr, "the verification banner");
          s.expect(s.find(QStringLiteral("MessageComposer")) == nullptr, "no composer");
          s.expect_colour(frame, QStringLiteral("ConversationHeaderShield"), 0.3, 0.6, "#3a1c20");
        }}},
      {"chats-chip-bar",
       {[](ChatsControllerDouble& ctl, MainWindow& win) {
          demo_contacts(ctl);
          ctl.set_conversation(2, {message("c1", "Could you send the minutes?", "1700000100 \u00b7 stored", false,
                                           true),
                                   message("c2", "On it.", "1700000160 \u00b7 queued", true, true)});
          win.set_active_page(0);
          win.open_chat(2);
          win.set_rich_ready(true);
          win.set_staged_file_label("minutes-2026-12-17.pdf");
          // The id must be that of a message in the filled conversation; "c1" is the incoming
          // question.
          win.set_selected_message_id("c1");
          win.set_conversation_status("Reply selected. Write your reply below.");
        },
        nullptr,
        [](Stage& s, const QImage& frame) {
          s.expect(s.find(QStringLiteral("StagedAttachmentChip")) != nullptr, "the staged file chip");
          s.expect(s.find(QStringLiteral("ReplyEditBar")) != nullptr, "the reply and edit bar");
          // Contact 2 is verified but, unlike contact 0, has no session entry; the expected shield
          // colour is the one used for the unverified contact.
          s.expect_colour(frame, QStringLiteral("ConversationHeaderShield"), 0.3, 0.6, "#3a1c20");
        }}},
      {"group-member",
       {[](ChatsControllerDouble& ctl, MainWindow& win) {
          demo_contacts(ctl);
          win.set_active_page(3);
          win.open_group_conversation("g-1");
          ctl.set_group_message_rows(
              {QVariantMap{{"id", "gm-1"}, {"text", "Chapter four by Friday?"}, {"meta", "1700000200"}, {"live", true}},
               QVariantMap{{"id", "gm-2"}, {"text", "\u21aa Chapter four by Friday?\nWorks for me."},
                           {"meta", "1700000260"}, {"live", true}, {"outgoing", true}}});
        },
        [](Stage& s) {
          s.click(QStringLiteral("GroupComposerInput"));
          s.type(QStringLiteral("hi"));
          s.click(QStringLiteral("GroupSendButton"));
          s.expect(s.win().group_composer_text().empty(), "the group composer is empty after Send");
          // The emptiness test must come first, because back() on an empty list is undefined.
          s.expect(!s.win().group_message_rows().empty() && s.win().group_message_rows().back().text == "hi",
                   "the sent group message is listed");
        },
        [](Stage& s, const QImage& frame) {
          s.expect(s.find(QStringLiteral("GroupComposerRow")) != nullptr, "the group composer");
          s.expect_colour(frame, QStringLiteral("GroupMessageItem"), 0.5, 0.95, "#f1f2f4");
        }}},
      {"group-frozen",
       {[](ChatsControllerDouble& ctl, MainWindow& win) {
          demo_contacts(ctl);
          win.set_active_page(3);
          win.open_group_conversation("g-2");
          win.set_group_composer_text("A draft kept from before the freeze");
          // The details are opened here because the check looks for the Leave group button, and
          // find sees visible items only.
          win.set_group_details_open(true);
        },
        nullptr,
        [](Stage& s, const QImage&) {
          s.expect(s.find(QStringLiteral("GroupComposerRow")) == nullptr, "no composer in a frozen group");
          s.expect(s.find(QStringLiteral("ClearComposerButton")) != nullptr, "Clear composer for the kept draft");
          s.expect(s.find(QStringLiteral("LeaveGroupButton")) != nullptr, "Leave group with the details open");
        }}},
      {"new-chat",
       {[](ChatsControllerDouble& ctl, MainWindow& win) {
          demo_contacts(ctl);
          win.set_active_page(0);
          win.open_chat(0);
        },
        [](Stage& s) {
          // The composer has the focus when the dialog opens: no key may reach it behind the dialog,
          // and Escape does not close the dialog.
          s.click(QStringLiteral("ComposerInput"));
          s.type(QStringLiteral("x"));
          s.win().start_new_chat();
          s.settle();
          s.type(QStringLiteral("yz"));
          QTest::keyClick(s.find(QStringLiteral("RecipientList"))->window(), Qt::Key_Escape);
          s.settle();
          // The "x" typed earlier shows that the composer did have the focus; had the later keys
          // leaked through, the text would read "xyz".
          s.expect(s.win().composer_text() == "x", "no key reached the composer behind the dialog");
          s.expect(s.win().new_chat_dialog_open(), "Escape leaves the dialog open");
          QQuickItem* list = s.find(QStringLiteral("RecipientList"));
          if (!list) return s.fail("no recipient list");
          // Tick the first two rows, then name the group.
          for (int i = 0; i < 2; ++i) {
            QQuickItem* row = nullptr;
            // The rows share one name, so find would return the first each time; asking the list
            // by index reaches the second too. The list answers null for a row it has not created.
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
            if (!row) return s.fail("no recipient row");
            const QPointF centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
            QTest::mouseClick(row->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
            s.settle();
          }
          s.click(QStringLiteral("NewGroupNameInput"));
          s.type(QStringLiteral("Book club"));
          s.expect(s.win().new_group_title() == "Book club", "the typed group name");
          s.expect(s.win().selected_recipient_count() == 2, "two recipients ticked");
        },
        [](Stage& s, const QImage& frame) {
          // The button can be enabled only as a result of the drive step, which ticked two
          // recipients and typed a name.
          QQuickItem* action = s.find(QStringLiteral("NewChatAction"));
          s.expect(action && action->isEnabled(), "Create group enabled");
          s.expect_colour(frame, QStringLiteral("RecipientRowView"), 0.98, 0.5, "#eef3fb");
        }}},
  };
  return all;
}

}  // namespace

std::vector<std::string> chats_scenario_names() {
  std::vector<std::string> names;
  for (const auto& [name, scenario] : all_scenarios()) names.push_back(name);
  return names;
}

bool is_chats_scenario(const std::string& name) { return all_scenarios().count(name) == 1; }

int run_chats_scenario(const std::string& name, const QString& screenshot) {
  // An unknown name makes at() throw, so callers should ask is_chats_scenario first.
  const Scenario& scenario = all_scenarios().at(name);
  // Declared before the controller and the stage, the host is destroyed after them, so the window
  // they refer to outlives both.
  WindowHost host;
  if (!host.load()) {
    for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  ChatsControllerDouble controller;
  controller.set_win(&host.window());
  scenario.fill(controller, host.window());
  if (screenshot.isEmpty()) return host.run();

  QQuickWindow& window = *host.quick_window();
  window.show();
  if (!QTest::qWaitForWindowExposed(&window, 20000)) {
    std::fprintf(stderr, "zantle_ui_demo: the window was not shown within 20 s\n");
    return 1;
  }
  Stage stage(window, host.window());
  // The second wait gives changes set off by the first frame a frame of their own before input
  // starts.
  stage.settle();
  stage.settle();
  if (scenario.drive) scenario.drive(stage);
  stage.settle();
  const QImage frame = window.grabWindow();
  // A failed save sets the result to 1 but does not return, so the checks still run and report.
  // From here the result can only go from 0 to 1.
  int result = (!frame.isNull() && frame.save(screenshot)) ? 0 : 1;
  // Checks take item positions from the live window but colours from the frame already grabbed, so
  // a check must not click, type or otherwise move items.
  if (scenario.check) scenario.check(stage, frame);
  for (const auto& f : stage.failures()) std::fprintf(stderr, "zantle_ui_demo %s: %s\n", name.c_str(), f.c_str());
  for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
  // Errors collected by the host fail the run even when each check held.
  if (!stage.failures().empty() || !host.errors().empty()) result = 1;
  return result;
}

}  // namespace zantle::ui::demo
