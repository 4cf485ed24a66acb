#include "ui/demo/identity_scenarios.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "platform/src/user_verification.hpp"
#include "src/backend/backend_events.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_operations/root_operation_worker.hpp"
#include "src/startup/startup_state.hpp"
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller.hpp"
#include "ui/qt/consent_prompt.hpp"
#include "ui/qt/main_window.hpp"
#include "ui/qt/qt_clipboard.hpp"
#include "ui/qt/ui_timers.hpp"
#include "ui/qt/window_host.hpp"

// Qt after the backend headers, whose field names meet Qt's keyword macros (slots).
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

namespace zantle::ui::demo {

namespace {

QQuickItem* find_visible(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name && item->isVisible()) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = find_visible(child, name)) return found;
  }
  return nullptr;
}

// The other frame of a run beside the last one: "out/identity.png" → "out/identity-consent.png".
QString beside(const QString& screenshot, const char* suffix) {
  const QFileInfo info(screenshot);
  return info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1String(suffix) + QLatin1Char('.') +
         info.suffix();
}

// The home of the run: the address book, the vault and the key provider live in a folder that goes
// with the run; the consent card answers (no verification setting).
class DemoHome {
 public:
  DemoHome() {
    setenv("ZANTLE_HOME", dir_.path().toLocal8Bit().constData(), 1);
    unsetenv("ZANTLE_USER_VERIFICATION");
  }
  bool valid() const { return dir_.isValid(); }

 private:
  QTemporaryDir dir_;
};

// "create-identity": Create identity asks the consent card (first frame), Continue makes the identity
// over the software key provider and vault, and the card shows it (last frame).
int run_create_identity(const QString& screenshot) {
  DemoHome home;
  if (!home.valid()) {
    std::fprintf(stderr, "zantle_ui_demo: no temporary home\n");
    return 1;
  }
  WindowHost host;
  if (!host.load()) {
    for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  MainWindow& win = host.window();
  platform::set_consent_verifier(host.consent());
  platform::set_foreground_query([&host] { return std::optional<bool>(host.foreground()); });
  const StartupPlaces places = system_startup_places();
  StartupState state = open_startup_state(places);
  refresh_identity_view(win, state.book, state.store ? &*state.store : nullptr);
  auto [sender, receiver] = backend_event_channel();
  ControllerOptions options;
  options.roster_updates.refresh_identity_view = [](window::MainWindowPort& w, const AddressBook& book,
                                                    secure_store::SecureStore* store) {
    refresh_identity_view(w, book, store);
  };
  auto runner = std::make_shared<RootOperationController>(places.book_path, places.protector);
  options.root_runner = runner;
  options.root_services.root_keys = places.root_keys;
  Controller controller(std::move(state.book), std::move(state.store), std::nullopt, std::move(receiver),
                        std::make_shared<QtClipboard>(), std::move(options));
  controller.install(host.shared_window());
  win.set_active_page(2);
  // Only the result timer: there is no backend to pump or dispatch for.
  UiTimers timers(UiTimerBodies{[] {}, [] {}, [] {}, [&controller] { controller.apply_worker_results(); }});
  timers.start();

  int result = 0;
  if (screenshot.isEmpty()) {
    result = host.run();
  } else {
    std::vector<std::string> failures;
    const auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
    QQuickWindow& window = *host.quick_window();
    window.show();
    window.requestActivate();
    // The verification asks for the window to be in front.
    if (!QTest::qWaitForWindowActive(&window, 20000)) fail("the window was not active within 20 s");
    int frames = 0;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
    const auto settle = [&] {
      const int seen = frames;
      window.requestUpdate();
      if (!QTest::qWaitFor([&] { return frames > seen; }, 5000)) fail("no frame within 5 s");
    };
    const auto click = [&](QQuickItem* item, const char* what) {
      if (!item) return fail(std::string("no ") + what + " to click");
      const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
      QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
      settle();
    };
    const auto item = [&](const char* name) { return find_visible(window.contentItem(), QString::fromLatin1(name)); };
    const auto text_of = [&](const char* name) {
      QQuickItem* found = item(name);
      return found ? found->property("text").toString() : QString();
    };
    settle();
    settle();
    if (text_of("IdentityActionButton") != QStringLiteral("Create identity")) fail("no Create identity button");
    click(item("IdentityActionButton"), "Create identity");
    if (!QTest::qWaitFor([&] { return item("ConsentPrompt") != nullptr; }, 20000)) fail("no consent card");
    settle();
    settle();
    const QImage card = window.grabWindow();
    if (card.isNull() || !card.save(beside(screenshot, "-consent"))) fail("the consent frame was not saved");
    if (text_of("IdentityActionButton") != QStringLiteral("Creating\u2026")) fail("the card does not say Creating");
    click(find_visible(item("ConsentPrompt"), QStringLiteral("ConfirmationConfirm")), "Continue");
    if (!QTest::qWaitFor([&] { return !win.local_identity_id().empty() && !win.identity_busy(); }, 60000)) {
      fail("no identity within 60 s: " + win.identity_status());
    }
    settle();
    settle();
    if (text_of("IdentityStateText") != QStringLiteral("Zantle identity created")) fail("the card does not say created");
    if (text_of("IdentityHint") != QString::fromStdString("Zantle ID: " + win.local_identity_id())) {
      fail("the card does not show the new Zantle ID");
    }
    if (text_of("IdentityActionButton") != QStringLiteral("Copy Zantle ID")) fail("no Copy Zantle ID button");
    if (win.identity_status_is_error()) fail("the identity status is an error: " + win.identity_status());
    const QImage done = window.grabWindow();
    if (done.isNull() || !done.save(screenshot)) fail("the last frame was not saved");
    for (const auto& f : failures) std::fprintf(stderr, "zantle_ui_demo create-identity: %s\n", f.c_str());
    for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    result = failures.empty() && host.errors().empty() ? 0 : 1;
  }
  timers.stop();
  runner->stop_root_operation_worker();
  controller.join_workers();
  platform::set_consent_verifier(nullptr);
  platform::set_foreground_query(nullptr);
  drain_root_key_cleanups();
  return result;
}

// A mouse drag over an item from its left edge to its right edge, as a user selects text.
void drag_across(QQuickWindow& window, QQuickItem* item) {
  const QPoint from = item->mapToScene(QPointF(2, item->height() / 2)).toPoint();
  const QPoint to = item->mapToScene(QPointF(item->width() - 2, item->height() / 2)).toPoint();
  QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, from);
  for (int step = 1; step <= 8; ++step) QTest::mouseMove(&window, from + (to - from) * step / 8);
  QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, to);
}

// "recovery": the dialog over the profile with a path and a typed passphrase. Selecting the path
// with the mouse puts it into X11's selection buffer (the buffer works here); selecting all of the
// passphrase, with the keys or the mouse, puts nothing of it there.
int run_recovery(const QString& screenshot) {
  WindowHost host;
  if (!host.load()) {
    for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  MainWindow& win = host.window();
  const QString path = QStringLiteral("/home/placeholder/zantle-recovery-0000.zantle-recovery");
  win.set_local_identity_id("ZZZ0-IDENTITY-0001");
  win.set_local_device_authorized(true);
  win.set_root_key_available(true);
  win.set_active_page(2);
  win.set_recovery_file_path(path.toStdString());
  win.set_recovery_dialog_open(true);
  if (screenshot.isEmpty()) return host.run();

  std::vector<std::string> failures;
  const auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
  QQuickWindow& window = *host.quick_window();
  window.show();
  window.requestActivate();
  if (!QTest::qWaitForWindowActive(&window, 20000)) fail("the window was not active within 20 s");
  int frames = 0;
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  const auto settle = [&] {
    const int seen = frames;
    window.requestUpdate();
    if (!QTest::qWaitFor([&] { return frames > seen; }, 5000)) fail("no frame within 5 s");
  };
  settle();
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard->supportsSelection()) {
    fail("this display has no selection buffer");
  } else {
    QQuickItem* path_input = find_visible(window.contentItem(), QStringLiteral("RecoveryPathInput"));
    QQuickItem* secret_input = find_visible(window.contentItem(), QStringLiteral("RecoveryPassphraseInput"));
    if (!path_input || !secret_input) {
      fail("no path or passphrase input");
    } else {
      drag_across(window, path_input);
      settle();
      const QString control = clipboard->text(QClipboard::Selection);
      if (control.isEmpty() || !path.contains(control)) {
        fail("selecting the path did not reach the selection buffer: '" + control.toStdString() + "'");
      }
      const QString passphrase = QStringLiteral("ZZZ0 placeholder passphrase");
      const QPoint centre = secret_input->mapToScene(QPointF(secret_input->width() / 2, 20)).toPoint();
      QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre);
      for (const QChar ch : passphrase) QTest::keyClick(&window, ch.toLatin1());
      settle();
      if (win.recovery_passphrase().view() != passphrase.toStdString()) fail("the typed passphrase did not arrive");
      QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(&window, Qt::Key_Home, Qt::ShiftModifier);
      QTest::keyClick(&window, Qt::Key_End, Qt::ShiftModifier);
      drag_across(window, secret_input);
      QTest::mouseDClick(&window, Qt::LeftButton, Qt::NoModifier, centre);
      settle();
      const QString selected = clipboard->text(QClipboard::Selection);
      if (selected.contains(QStringLiteral("placeholder passphrase")) || selected.contains(QStringLiteral("ZZZ0"))) {
        fail("the passphrase reached the selection buffer");
      }
      if (selected != control) fail("the selection buffer changed: '" + selected.toStdString() + "'");
      const QString copied = clipboard->text(QClipboard::Clipboard);
      if (copied.contains(QStringLiteral("passphrase"))) fail("the passphrase reached the clipboard");
    }
  }
  const QImage frame = window.grabWindow();
  if (frame.isNull() || !frame.save(screenshot)) fail("the frame was not saved");
  for (const auto& f : failures) std::fprintf(stderr, "zantle_ui_demo recovery: %s\n", f.c_str());
  for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
  return failures.empty() && host.errors().empty() ? 0 : 1;
}

}  // namespace

std::vector<std::string> identity_scenario_names() { return {"create-identity", "recovery"}; }

bool is_identity_scenario(const std::string& name) { return name == "create-identity" || name == "recovery"; }

int run_identity_scenario(const std::string& name, const QString& screenshot) {
  if (name == "create-identity") return run_create_identity(screenshot);
  if (name == "recovery") return run_recovery(screenshot);
  return 2;
}

}  // namespace zantle::ui::demo
