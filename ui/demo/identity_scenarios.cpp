#include "ui/demo/identity_scenarios.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "brisel-core/src/types/base64url.hpp"
#include "platform/src/qr_reader.hpp"
#include "platform/src/user_verification.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/backend/backend_events.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/identity/identity_creation.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_key/windows_verification.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_operations/root_operation_worker.hpp"
#include "src/startup/startup_state.hpp"
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/pairing_qr_image.hpp"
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

// A run of the window on the real controller, with a synthesized user: frames, clicks, item texts,
// and every failed check.
class Driver {
 public:
  Driver(QQuickWindow& window, MainWindow& win) : window_(window), win_(win) {
    QObject::connect(&window_, &QQuickWindow::frameSwapped, [this] { ++frames_; });
  }
  MainWindow& win() { return win_; }
  QQuickWindow& window() { return window_; }
  void settle() {
    const int seen = frames_;
    window_.requestUpdate();
    if (!QTest::qWaitFor([&] { return frames_ > seen; }, 5000)) fail("no frame within 5 s");
  }
  QQuickItem* item(const char* name) const { return find_visible(window_.contentItem(), QString::fromLatin1(name)); }
  QString text_of(const char* name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  void click(QQuickItem* target, const char* what) {
    if (!target) return fail(std::string("no ") + what + " to click");
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  void click(const char* name) { click(item(name), name); }
  // Waits for the consent card and answers Continue.
  void consent() {
    if (!QTest::qWaitFor([&] { return item("ConsentPrompt") != nullptr; }, 20000)) return fail("no consent card");
    settle();
    click(find_visible(item("ConsentPrompt"), QStringLiteral("ConfirmationConfirm")), "Continue");
  }
  void save(const QString& path) {
    settle();
    const QImage frame = window_.grabWindow();
    if (frame.isNull() || !frame.save(path)) fail("the frame was not saved to " + path.toStdString());
  }
  void fail(std::string what) { failures_.push_back(std::move(what)); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  QQuickWindow& window_;
  MainWindow& win_;
  int frames_ = 0;
  std::vector<std::string> failures_;
};

// The window with the program's own controller over a temporary home: `prepare` fills the home
// first (with the verification approved by its setting), `drive` plays the user.
int run_on_real_controller(const char* name, const QString& screenshot, const std::function<bool()>& prepare,
                           const std::function<void(Driver&)>& drive) {
  DemoHome home;
  if (!home.valid()) {
    std::fprintf(stderr, "zantle_ui_demo: no temporary home\n");
    return 1;
  }
  if (prepare) {
    setenv("ZANTLE_USER_VERIFICATION", "approve", 1);
    platform::set_foreground_query([] { return std::optional<bool>(true); });
    const bool prepared = prepare();
    platform::set_foreground_query(nullptr);
    unsetenv("ZANTLE_USER_VERIFICATION");
    if (!prepared) return 1;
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
  refresh_contacts_view(win, state.book, state.store ? &*state.store : nullptr);
  auto [sender, receiver] = backend_event_channel();
  ControllerOptions options;
  options.roster_updates.refresh_identity_view = [](window::MainWindowPort& w, const AddressBook& book,
                                                    secure_store::SecureStore* store) {
    refresh_identity_view(w, book, store);
  };
  auto runner = std::make_shared<RootOperationController>(places.book_path, places.protector);
  options.root_runner = runner;
  options.root_services.root_keys = places.root_keys;
  options.render_qr = render_pairing_qr;
  // The contact list and the selected contact as the program fills them.
  auto pane = std::make_shared<ContactPaneState>();
  options.contacts.refresh_contact_lists = [](window::MainWindowPort& w, const AddressBook& book,
                                              secure_store::SecureStore* s) { refresh_contacts_view(w, book, s); };
  options.contacts.open_contact = [pane](window::MainWindowPort& w, const AddressBook& book,
                                         secure_store::SecureStore* s, const SavedContact* contact) {
    show_selected_contact(w, *pane, book, contact, s);
  };
  Controller controller(std::move(state.book), std::move(state.store), std::nullopt, std::move(receiver),
                        std::make_shared<QtClipboard>(), std::move(options));
  controller.install(host.shared_window());
  win.set_active_page(2);
  // Only the result timer: there is no backend to pump or dispatch for.
  UiTimers timers(UiTimerBodies{[] {}, [] {}, [] {}, [&controller] { controller.apply_worker_results(); },
                                [&controller] { controller.run_deferred_window_fills(); }});
  timers.start();

  int result = 0;
  if (screenshot.isEmpty()) {
    result = host.run();
  } else {
    QQuickWindow& window = *host.quick_window();
    Driver driver(window, win);
    window.show();
    window.requestActivate();
    // The verification asks for the window to be in front.
    if (!QTest::qWaitForWindowActive(&window, 20000)) driver.fail("the window was not active within 20 s");
    driver.settle();
    driver.settle();
    drive(driver);
    driver.save(screenshot);
    for (const auto& f : driver.failures()) std::fprintf(stderr, "zantle_ui_demo %s: %s\n", name, f.c_str());
    for (const auto& e : host.errors()) std::fprintf(stderr, "%s\n", e.c_str());
    result = driver.failures().empty() && host.errors().empty() ? 0 : 1;
  }
  timers.stop();
  runner->stop_root_operation_worker();
  controller.join_workers();
  platform::set_consent_verifier(nullptr);
  platform::set_foreground_query(nullptr);
  drain_root_key_cleanups();
  return result;
}

// "create-identity": Create identity asks the consent card (a frame beside the screenshot), Continue
// makes the identity over the software key provider and vault, and the card shows it.
int run_create_identity(const QString& screenshot) {
  return run_on_real_controller("create-identity", screenshot, {}, [&](Driver& d) {
    if (d.text_of("IdentityActionButton") != QStringLiteral("Create identity")) d.fail("no Create identity button");
    d.click("IdentityActionButton");
    if (!QTest::qWaitFor([&] { return d.item("ConsentPrompt") != nullptr; }, 20000)) d.fail("no consent card");
    d.settle();
    d.save(beside(screenshot, "-consent"));
    if (d.text_of("IdentityActionButton") != QStringLiteral("Creating\u2026")) d.fail("the card does not say Creating");
    d.consent();
    MainWindow& win = d.win();
    if (!QTest::qWaitFor([&] { return !win.local_identity_id().empty() && !win.identity_busy(); }, 60000)) {
      d.fail("no identity within 60 s: " + win.identity_status());
    }
    d.settle();
    if (d.text_of("IdentityStateText") != QStringLiteral("Zantle identity created")) d.fail("the card does not say created");
    if (d.text_of("IdentityHint") != QString::fromStdString("Zantle ID: " + win.local_identity_id())) {
      d.fail("the card does not show the new Zantle ID");
    }
    if (d.text_of("IdentityActionButton") != QStringLiteral("Copy Zantle ID")) d.fail("no Copy Zantle ID button");
    if (win.identity_status_is_error()) d.fail("the identity status is an error: " + win.identity_status());
  });
}

// The code of the dialog's QR box as the reader sees it in a saved frame (twice as large, with a
// white border for the quiet zone), or nothing.
std::optional<std::string> read_shown_code(const QImage& frame, QQuickItem* image, qreal ratio) {
  if (!image) return std::nullopt;
  const QRectF box = image->mapRectToScene(QRectF(0, 0, image->width(), image->height()));
  const QImage code =
      frame.copy(QRectF(box.topLeft() * ratio, box.size() * ratio).toRect()).convertToFormat(QImage::Format_Grayscale8);
  platform::GrayImage gray;
  const int border = 16;
  for (int scale : {1, 2}) {
    gray.width = static_cast<std::uint32_t>(code.width() * scale + 2 * border);
    gray.height = static_cast<std::uint32_t>(code.height() * scale + 2 * border);
    gray.pixels.assign(std::size_t{gray.width} * gray.height, 255);
    for (int y = 0; y < code.height() * scale; ++y) {
      const uchar* line = code.constScanLine(y / scale);
      for (int x = 0; x < code.width() * scale; ++x)
        gray.pixels[std::size_t(y + border) * gray.width + std::size_t(x + border)] = line[x / scale];
    }
    auto codes = platform::make_qr_reader()->read(gray);
    if (codes.size() == 1 && codes[0]) return std::string(codes[0]->begin(), codes[0]->end());
  }
  return std::nullopt;
}

// An identity made over the home's key provider and vault, saved as after its roster's first
// publication (the record key known), as the program keeps one.
bool save_published_identity() {
  const StartupPlaces places = system_startup_places();
  auto made = create_identity_keys({}, {}, places.root_keys);
  if (!made) {
    std::fprintf(stderr, "zantle_ui_demo: %s\n", made.error().c_str());
    return false;
  }
  AddressBook book;
  book.identity_id = made->identity_id;
  book.device_id = made->device_id;
  book.device_keypair = std::move(made->device_keypair);
  book.device_encryption_key = std::move(made->device_encryption_key);
  book.sync_key = std::move(made->sync_key);
  book.device_credential = made->device_credential;
  book.device_roster = made->device_roster;
  book.identity_format_version = 3;
  book.roster_record_key = SecretString(brisel::encode_base64url(brisel::Bytes(32, 0x5a)));
  return static_cast<bool>(save_address_book(book, places.book_path, places.protector));
}

// "contacts": another person's signed card on the clipboard; Import card from clipboard adds them,
// the row opens their details with a safety number, "I compared the safety number" verifies them
// and "Open chat" goes to their conversation.
int run_contacts(const QString& screenshot) {
  std::string card_text;
  const auto prepare = [&] {
    if (!save_published_identity()) return false;
    // The other person's identity lives on their own device: made here in memory only.
    auto granted = verify_windows_user();
    if (!granted) return false;
    auto other = generate_identity_keys(*granted);
    if (!other) return false;
    brisel::SecretBytes sync_key{brisel::Bytes(32, 0x44)};
    auto roster = create_initial_sync_roster(other->identity_keypair.view(), other->device_credential, sync_key);
    if (!roster) return false;
    ContactShareCard card{0, other->identity_id, "Ada Placeholder", "+000 0000", "ada@example.invalid",
                          brisel::encode_base64url(brisel::Bytes(32, 0x33)), *roster, ""};
    if (!sign_contact_card_fields(card, other->identity_keypair.view())) return false;
    auto text = encode_contact_card_text(card);
    if (!text) return false;
    card_text = std::move(*text);
    return true;
  };
  return run_on_real_controller("contacts", screenshot, prepare, [&](Driver& d) {
    MainWindow& win = d.win();
    QGuiApplication::clipboard()->setText(QString::fromStdString(card_text));
    win.set_active_page(1);
    d.settle();
    d.click("ContactsImportCard");
    if (!QTest::qWaitFor([&] { return win.contact_rows().size() == 1; }, 10000)) {
      return d.fail("the card was not imported: " + win.status_text());
    }
    d.settle();
    d.click("ContactRowTouch");
    if (win.selected_contact_name() != "Ada Placeholder") d.fail("the row did not open the contact");
    if (win.selected_contact_safety_number().empty()) d.fail("no safety number to compare");
    d.save(beside(screenshot, "-details"));
    d.click("ContactCompared");
    if (!win.contact_verified()) return d.fail("the contact was not verified: " + win.status_text());
    d.settle();
    const std::int32_t id = win.current_contact_id();
    d.click("ContactOpenChat");
    if (win.active_page() != 0) d.fail("Open chat did not go to the chats page");
    if (win.current_contact_id() != id) d.fail("Open chat opened another contact");
  });
}

// "pairing-invitation": an identity whose roster is published; Pair a device, Create invitation QR
// through the consent card, Next QR where there are several; the saved frame's code reads as the
// frame the dialog names.
int run_pairing_invitation(const QString& screenshot) {
  return run_on_real_controller("pairing-invitation", screenshot, save_published_identity, [&](Driver& d) {
    MainWindow& win = d.win();
    d.click("PairDeviceButton");
    if (!win.pairing_dialog_open()) return d.fail("the pairing dialog did not open");
    d.click("PairingCreateInvitation");
    d.consent();
    if (!QTest::qWaitFor([&] { return win.pairing_qr_frame_count() > 0; }, 60000)) {
      return d.fail("no invitation frames within 60 s: " + win.pairing_status());
    }
    d.settle();
    if (win.pairing_qr_frame_count() > 1) {
      d.click("PairingQrNext");
      if (win.pairing_qr_frame_index() != 1) d.fail("Next QR did not show the second frame");
    }
    d.settle();
    const QImage frame = d.window().grabWindow();
    auto read = read_shown_code(frame, d.item("PairingQrImage"), frame.devicePixelRatio());
    if (!read) return d.fail("the shown code does not read");
    if (*read != win.pairing_qr_text()) d.fail("the shown code reads as another text than the frame named");
    if (win.pairing_qr_frame_count() > 1 && win.pairing_qr_caption().empty()) d.fail("no caption under the code");
  });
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

std::vector<std::string> identity_scenario_names() {
  return {"contacts", "create-identity", "pairing-invitation", "recovery"};
}

bool is_identity_scenario(const std::string& name) {
  const auto names = identity_scenario_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int run_identity_scenario(const std::string& name, const QString& screenshot) {
  if (name == "contacts") return run_contacts(screenshot);
  if (name == "create-identity") return run_create_identity(screenshot);
  if (name == "pairing-invitation") return run_pairing_invitation(screenshot);
  if (name == "recovery") return run_recovery(screenshot);
  return 2;
}

}  // namespace zantle::ui::demo
