// zantle_ui_demo: the real window filled with one scenario's state, for a look at it or a screenshot.
//   zantle_ui_demo [--scenario NAME] [--screenshot FILE.png] [--list]
// With --screenshot the demo saves the first frame drawn and quits (at most 20 s).
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"
#include "ui/demo/chats_scenarios.hpp"
#include "ui/demo/identity_scenarios.hpp"

// A statically linked QML plugin registers its types only if the program refers to it. This macro
// makes that reference; without it the linker may drop the plugin. It has to stand outside any
// namespace.
Q_IMPORT_QML_PLUGIN(ZantlePlugin)

namespace {

using zantle::ui::MainWindow;
namespace w = zantle::window;

// The rows refer to each other by number: a direct chat names its contact in contact_id and leaves
// group_id empty, while the group has a group_id and contact_id -1. So the chat with contact_id 1
// belongs to the unverified Bo and is not ready. Scenarios that select, edit or remove a contact
// rely on the ids given here.
void fill_contacts(MainWindow& win) {
  win.set_contact_rows({
      w::ContactEntry{.id = 0, .name = "Ada Placeholder", .phone = "", .email = "ada@example.invalid",
                      .address = "ZZZ0:aaaa", .safety_number = "11111 22222", .session_active = true, .verified = true},
      w::ContactEntry{.id = 1, .name = "Bo Sample", .phone = "", .email = "", .address = "ZZZ0:bbbb",
                      .safety_number = "33333 44444", .session_active = false, .verified = false},
  });
  win.set_chat_rows({
      w::ChatEntry{.title = "Ada Placeholder", .subtitle = "Brisel \xc2\xb7 encrypted", .group_id = "",
                   .contact_id = 0, .ready = true},
      w::ChatEntry{.title = "Bo Sample", .subtitle = "Identity not verified", .group_id = "", .contact_id = 1,
                   .ready = false},
      w::ChatEntry{.title = "Reading circle", .subtitle = "Brisel \xc2\xb7 group", .group_id = "g-1",
                   .contact_id = -1, .ready = true},
  });
}

// The rows come first, so that contact 0 exists when it is selected. The name and the verified and
// session flags repeat Ada's row by hand; nothing here looks them up from the id, so a change to
// that row must be made here too.
void open_conversation(MainWindow& win) {
  fill_contacts(win);
  win.set_current_contact_id(0);
  win.set_selected_contact_name("Ada Placeholder");
  win.set_contact_verified(true);
  win.set_secure_session_active(true);
  win.set_conversation_status("Secure session active.");
  // These entries are filled by position, unlike the named fields above, so a field moved in
  // MessageEntry changes their meaning without a compile error as long as the types still fit.
  win.set_message_rows({
      w::MessageEntry{"", "m1", "Hello from the placeholder device.", "Delivered", true, false, false},
      w::MessageEntry{"", "m2", "And hello back.", "Sent", true, false, true},
  });
}

// The map is built on the first call and lives until exit, so the iterator that main keeps stays
// valid. Being sorted, it makes --list print address-book first and shell last, whatever the order
// here. Each entry sets only what should differ from a fresh window.
const std::map<std::string, std::function<void(MainWindow&)>>& scenarios() {
  static const std::map<std::string, std::function<void(MainWindow&)>> all = {
      {"shell", [](MainWindow& win) { win.set_network_status("connecting"); }},
      {"chats",
       [](MainWindow& win) {
         win.set_network_status("connected");
         open_conversation(win);
       }},
      {"profile", [](MainWindow& win) { win.set_active_page(2); }},
      {"profile-full",
       [](MainWindow& win) {
         win.set_local_identity_id("ZZZ0-IDENTITY-0001");
         win.set_local_device_id("dev-0001");
         win.set_legacy_identity_warning(
             "This identity used a legacy sync code that included its root key. Rotate it before trusting it for "
             "secure messaging.");
         win.set_local_device_authorized(true);
         win.set_root_key_available(true);
         win.set_roster_status("Revision 3 \xc2\xb7 2/3 active \xc2\xb7 this device is authorized");
         // Three rows with one revoked give the "2/3 active" of the status above, and the row
         // marked this_device carries the local device id, dev-0001. The texts are fixed, so they
         // must be kept in step by hand.
         win.set_roster_rows({
             w::RosterEntry{.device_id = "dev-0001", .label = "dev-0001 \xc2\xb7 ACTIVE", .history_sharing = false,
                            .this_device = true, .revoked = false},
             w::RosterEntry{.device_id = "dev-0002", .label = "dev-0002 \xc2\xb7 ACTIVE", .history_sharing = true,
                            .this_device = false, .revoked = false},
             w::RosterEntry{.device_id = "dev-0003", .label = "dev-0003 \xc2\xb7 REVOKED", .history_sharing = false,
                            .this_device = false, .revoked = true},
         });
         win.set_profile_name("Ada Placeholder");
         win.set_profile_email("ada@example.invalid");
         win.set_profile_status("Profile saved. Copy the card to share it.");
         win.set_read_receipts_enabled(true);
         win.set_retention_days(30);
         win.set_active_page(2);
       }},
      {"preview",
       [](MainWindow& win) {
         open_conversation(win);
         win.set_preview_image(zantle::window::person_icon());
         win.set_preview_open(true);
       }},
      {"remove_contact",
       [](MainWindow& win) {
         fill_contacts(win);
         win.set_active_page(1);
         win.set_pending_remove_contact_id(1);
         win.set_pending_remove_contact_name("Bo Sample");
         win.set_remove_contact_confirmation_open(true);
       }},
      {"delete_conversation",
       [](MainWindow& win) {
         open_conversation(win);
         win.set_delete_conversation_confirmation_open(true);
       }},
      {"new_identity",
       [](MainWindow& win) {
         win.set_active_page(2);
         win.set_new_identity_confirmation_open(true);
       }},
      {"address-book",
       [](MainWindow& win) {
         fill_contacts(win);
         win.set_active_page(1);
         win.set_current_contact_id(1);
         win.set_selected_contact_name("Bo Sample");
         win.set_selected_contact_address("ZZZ0:bbbb");
         win.set_selected_contact_safety_number("33333 44444");
         win.set_conversation_status("Compare and verify this contact's safety number before messaging.");
         win.set_status_text("Signed contact card imported. Compare its safety number out of band before trusting it.");
       }},
      {"address-book-empty", [](MainWindow& win) { win.set_active_page(1); }},
      {"contact-editor",
       [](MainWindow& win) {
         fill_contacts(win);
         win.set_active_page(1);
         win.set_editing_contact_id(1);
         win.set_contact_form_name("Bo Sample");
         win.set_contact_form_address("ZZZ0:bbbb");
         win.set_contact_editor_open(true);
       }},
  };
  return all;
}

}  // namespace

// Returns 2 for a wrong command line or an unknown scenario, 1 when the window fails to load, no
// picture is saved or the host holds errors, and 0 after --list or a saved picture. The chats and
// identity scenarios and the interactive run return their own codes.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  zantle::ui::configure_application(app);
  std::string scenario = "shell";
  QString screenshot;
  // Taken after the application exists, whose constructor removes the options meant for Qt itself,
  // such as -platform; they would otherwise end in the usage error below.
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    // An option needs a word after it: a trailing --scenario fails the size check, matches no
    // later branch and ends in the usage error. The ++i takes the value, so --scenario --list asks
    // for a scenario named "--list".
    if (args[i] == QLatin1String("--scenario") && i + 1 < args.size()) {
      scenario = args[++i].toStdString();
    } else if (args[i] == QLatin1String("--screenshot") && i + 1 < args.size()) {
      screenshot = args[++i];
    } else if (args[i] == QLatin1String("--list")) {
      for (const auto& [name, fill] : scenarios()) std::printf("%s\n", name.c_str());
      for (const auto& name : zantle::ui::demo::chats_scenario_names()) std::printf("%s\n", name.c_str());
      for (const auto& name : zantle::ui::demo::identity_scenario_names()) std::printf("%s\n", name.c_str());
      return 0;
    } else {
      std::fprintf(stderr, "usage: zantle_ui_demo [--scenario NAME] [--screenshot FILE.png] [--list]\n");
      return 2;
    }
  }
  if (zantle::ui::demo::is_chats_scenario(scenario)) return zantle::ui::demo::run_chats_scenario(scenario, screenshot);
  if (zantle::ui::demo::is_identity_scenario(scenario)) {
    return zantle::ui::demo::run_identity_scenario(scenario, screenshot);
  }
  auto found = scenarios().find(scenario);
  if (found == scenarios().end()) {
    std::fprintf(stderr, "zantle_ui_demo: unknown scenario '%s' (--list shows them)\n", scenario.c_str());
    return 2;
  }
  zantle::ui::WindowHost host;
  if (!host.load()) {
    for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  found->second(host.window());
  if (screenshot.isEmpty()) return host.run();

  QQuickWindow* window = host.quick_window();
  // Stays 1 unless a picture is saved, so closing the window early counts as a failure too.
  int result = 1;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &app, [&] {
    std::fprintf(stderr, "zantle_ui_demo: no frame within 20 s\n");
    app.exit(1);
  });
  deadline.start(20000);
  int frames = 0;
  // The render thread may emit frameSwapped; naming app as the context runs the lambda on the UI
  // thread, where grabWindow must be called. Frame 1 makes the count 1 and asks for another, since
  // a still scene need not redraw by itself; frame 2 makes it 2 and is saved.
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
    // The second frame: images requested by the first are in place.
    if (++frames < 2) {
      window->update();
      return;
    }
    QImage image = window->grabWindow();
    result = (!image.isNull() && image.save(screenshot)) ? 0 : 1;
    app.exit(result);
  });
  window->show();
  app.exec();
  for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
  // Errors gathered by the host turn the result into 1 even when the picture was saved.
  return host.errors().empty() ? result : 1;
}
