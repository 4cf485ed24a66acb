/*
 * Constructing the double wires a lambda to each window callback these screens use, and each
 * lambda goes through record, which appends to calls_ and then emits called; names reads the same
 * list back. A lambda that also changes the window does so after record returns, so a slot
 * connected directly to called sees the state from before the change. The frame handlers and
 * show_frames share frames_ and frame_, and frame_ is the position the next step starts from. The
 * registration at the end runs at application startup, and its factory needs harness_window in the
 * engine's root context before QML first uses the singleton.
 */
#include "ui/tests/qml/screens_controller_double.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QVariantMap>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqml.h>

#include "ui/controller/pairing_callbacks.hpp"
#include "ui/qt/main_window.hpp"

namespace zantle::ui {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
// The length is passed explicitly because a view promises no terminating zero. The result is an
// ordinary QString, so a test can compare a recorded passphrase with plain text.
QString qs(const brisel::SecretString& text) {
  return QString::fromUtf8(text.view().data(), static_cast<qsizetype>(text.view().size()));
}

// The window's limit on a pasted pairing text, and its message.
constexpr qsizetype kPasteLimit = 1048576;

}  // namespace

// The window must not be null, since it is dereferenced at once. The lambdas capture this, so they
// may run only while the double is alive.
ScreensControllerDouble::ScreensControllerDouble(MainWindow* window, QObject* parent)
    : QObject(parent), window_(window) {
  MainWindow& w = *window_;
  w.on_open_chat([this](std::int32_t id) { record("open_chat", {id}); });
  w.on_import_contact_card([this] { record("import_contact_card", {}); });
  w.on_save_contact([this](std::int32_t id, std::string name, std::string phone, std::string email,
                           std::string address) {
    record("save_contact", {id, qs(name), qs(phone), qs(email), qs(address)});
  });
  w.on_remove_contact([this](std::int32_t id) { record("remove_contact", {id}); });
  w.on_mark_identity_verified([this](std::int32_t id) { record("mark_identity_verified", {id}); });
  w.on_reset_pairing_dialog([this] { record("reset_pairing_dialog", {}); });
  w.on_create_pairing_invitation([this] { record("create_pairing_invitation", {}); });
  w.on_create_pairing_request([this](std::string payload) { record("create_pairing_request", {qs(payload)}); });
  w.on_approve_pairing_request([this](std::string payload) { record("approve_pairing_request", {qs(payload)}); });
  w.on_finish_pairing([this](std::string payload) { record("finish_pairing", {qs(payload)}); });
  w.on_copy_pairing_payload([this](std::string text) { record("copy_pairing_payload", {qs(text)}); });
  w.on_paste_pairing_payload([this] {
    record("paste_pairing_payload", {});
    // The limit counts UTF-8 bytes, not characters: 600,000 two-byte letters make 1,200,000 bytes
    // and are refused, while exactly 1,048,576 bytes still pass.
    if (clipboard_text_.toUtf8().size() > kPasteLimit) {
      window_->set_pairing_status(
          "The clipboard text is larger than a pairing payload can be; the input was left unchanged.");
      return;
    }
    window_->qml_set_pairing_input(clipboard_text_);
  });
  w.on_clear_pending_pairing([this] { record("clear_pending_pairing", {}); });
  w.on_show_previous_qr_frame([this] {
    record("show_previous_qr_frame", {});
    // Stepping back stops at frame 0 instead of wrapping round; the call is recorded either way.
    if (frame_ > 0) show_frames(frames_, frame_ - 1);
  });
  w.on_show_next_qr_frame([this] {
    record("show_next_qr_frame", {});
    // With three frames and frame_ at 2 the test is 3 < 3, so the last frame stays. An empty list
    // fails the test too.
    if (frame_ + 1 < static_cast<int>(frames_.size())) show_frames(frames_, frame_ + 1);
  });
  w.on_refresh_cameras([this] { record("refresh_cameras", {}); });
  w.on_scan_qr_with_camera([this] { record("scan_qr_with_camera", {}); });
  w.on_stop_camera([this] { record("stop_camera", {}); });
  w.on_browse_recovery_file([this] { record("browse_recovery_file", {}); });
  w.on_choose_recovery_export_path([this] { record("choose_recovery_export_path", {}); });
  w.on_export_recovery_file([this](std::string path, brisel::SecretString passphrase,
                                   brisel::SecretString confirmation) {
    // The arguments are recorded before the two fields are emptied, so the test keeps what was
    // passed.
    record("export_recovery_file", {qs(path), qs(passphrase), qs(confirmation)});
    window_->set_recovery_passphrase(brisel::SecretString());
    window_->set_recovery_passphrase_confirmation(brisel::SecretString());
  });
  w.on_import_recovery_file([this](std::string path, brisel::SecretString passphrase) {
    record("import_recovery_file", {qs(path), qs(passphrase)});
    window_->set_recovery_passphrase(brisel::SecretString());
    window_->set_recovery_passphrase_confirmation(brisel::SecretString());
  });
}

QStringList ScreensControllerDouble::names() const {
  QStringList out;
  // value(0) yields an invalid variant for an empty entry, which becomes an empty string rather
  // than an out-of-range access.
  for (const QVariant& call : calls_) out.push_back(call.toList().value(0).toString());
  return out;
}

void ScreensControllerDouble::record(const QString& name, QVariantList arguments) {
  QVariantList call{name};
  // Appending a list to a list joins their elements, so remove_contact with id 5 is stored as the
  // flat entry [remove_contact, 5], not as a nested list.
  call.append(arguments);
  // The entry is stored before the signal goes out, so a slot that reads calls finds the current
  // call as the last one.
  calls_.push_back(call);
  Q_EMIT called(name, arguments);
}

void ScreensControllerDouble::set_contacts(const QVariantList& rows) {
  std::vector<window::ContactEntry> entries;
  for (const QVariant& row : rows) {
    // A key absent from the map gives an invalid variant, which converts to 0, an empty text or
    // false, so a test row needs just the fields it cares about.
    const QVariantMap m = row.toMap();
    entries.push_back(window::ContactEntry{.id = m.value("id").toInt(),
                                           .name = m.value("name").toString().toStdString(),
                                           .phone = m.value("phone").toString().toStdString(),
                                           .email = m.value("email").toString().toStdString(),
                                           .address = m.value("address").toString().toStdString(),
                                           .safety_number = m.value("safety_number").toString().toStdString(),
                                           .session_active = m.value("session_active").toBool(),
                                           .verified = m.value("verified").toBool()});
  }
  window_->set_contact_rows(std::move(entries));
}

void ScreensControllerDouble::set_camera_names(const QStringList& names) {
  std::vector<std::string> out;
  for (const QString& n : names) out.push_back(n.toStdString());
  window_->set_camera_names(std::move(out));
}

void ScreensControllerDouble::show_frames(const QStringList& frames, int index) {
  // The step handlers pass frames_ itself, so this can be a self-assignment, which QStringList
  // allows.
  frames_ = frames;
  frame_ = index;
  std::vector<std::string> texts;
  for (const QString& f : frames) texts.push_back(f.toStdString());
  // The controller's own frame display, with a plain square for the code.
  const QrRenderer square = [](std::string_view) -> brisel::Result<window::WindowImage, std::string> {
    // The renderer ignores the frame's text and always succeeds, so the picture is the same for
    // every frame and only the texts around it tell frames apart.
    return window::WindowImage::svg(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 8 8\"><rect width=\"8\" height=\"8\"/></svg>");
  };
  // A negative index stores the frames without showing one, and the check also keeps it out of the
  // unsigned cast. From -1 the next step shows frame 0.
  if (index >= 0) show_pairing_qr_frame(*window_, texts, static_cast<std::size_t>(index), square);
}

}  // namespace zantle::ui

// The double as the singleton "ScreensDouble" of the test-only module "ZantleTest", one per test
// file's engine, over that engine's window.
static void register_screens_double() {
  qmlRegisterSingletonType<zantle::ui::ScreensControllerDouble>(
      "ZantleTest", 1, 0, "ScreensDouble", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
        // The context property comes back as a variant holding a QObject pointer. The cast gives
        // null when it is missing or of another type, and the constructor cannot take null.
        auto* window = qobject_cast<zantle::ui::MainWindow*>(
            engine->rootContext()->contextProperty(QStringLiteral("harness_window")).value<QObject*>());
        // No parent is given because the QML engine takes ownership of a singleton its factory
        // returns.
        return new zantle::ui::ScreensControllerDouble(window);
      });
}

// The function runs when the application object is constructed, which is before an engine resolves
// the import in a test file.
Q_COREAPP_STARTUP_FUNCTION(register_screens_double)
