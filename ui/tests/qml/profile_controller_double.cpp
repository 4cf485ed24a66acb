/*
 * Answers a MainWindow's identity, device, profile and privacy callbacks in QML tests, logging
 * each one and setting the properties a screen would wait for. Binding a window installs the
 * handlers, and binding another or destroying the object takes them out again. Identity creation
 * has two steps: the callback leaves the window busy, and the test ends the wait with
 * finish_identity(). Several handlers do nothing but record, and refusing_ turns the privacy and
 * retention handlers into refusals.
 */
#include "ui/tests/qml/profile_controller_double.hpp"

#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVariantMap>
#include <QtQml/qqml.h>

#include "ui/qt/main_window.hpp"

namespace zantle::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ProfileControllerDouble::ProfileControllerDouble(QObject* parent) : QObject(parent) {}

ProfileControllerDouble::~ProfileControllerDouble() { uninstall(); }

QObject* ProfileControllerDouble::window() const { return window_.data(); }

void ProfileControllerDouble::set_window(QObject* window) {
  // An object that isn't a MainWindow casts to null and so counts as detaching, with no error
  // raised.
  auto* next = qobject_cast<MainWindow*>(window);
  if (next == window_.data()) return;
  // Has to come before the assignment, as it works on the window still held in window_.
  uninstall();
  window_ = next;
  install();
  Q_EMIT window_changed();
}

void ProfileControllerDouble::record(const QString& name, const QVariantList& args) {
  // Each entry is a map with name, args and pairing_open, so tests read fields by key. The dialog
  // state is sampled at the time of the call, which is why handlers record before they change
  // anything.
  QVariantMap call;
  call.insert(QStringLiteral("name"), name);
  call.insert(QStringLiteral("args"), args);
  // What the openers must have left for last: a handler run while the dialog already shows is a fault.
  call.insert(QStringLiteral("pairing_open"), window_ ? window_->pairing_dialog_open() : false);
  calls_.append(call);
  Q_EMIT calls_changed();
}

void ProfileControllerDouble::clear_calls() {
  calls_.clear();
  Q_EMIT calls_changed();
}

void ProfileControllerDouble::install() {
  // The lambdas keep this raw pointer. They belong to the same window's callbacks, and uninstall()
  // removes them before window_ moves on to another.
  MainWindow* w = window_.data();
  if (!w) return;
  w->on_create_identity([this, w] {
    record(QStringLiteral("create_identity"), {});
    // A second request during the wait is logged but changes nothing. The busy flag set below
    // stays up until finish_identity() lowers it.
    if (w->identity_busy()) return;
    w->set_identity_busy(true);
    w->set_identity_status_is_error(false);
    w->set_identity_status("Waiting for Windows Security approval…");
    w->set_status_text("Approve this request in Windows Security to create an identity.");
  });
  w->on_unlock_identity([this, w] {
    record(QStringLiteral("unlock_identity"), {});
    // On an identity that isn't locked, the call is only recorded. Otherwise the window is left
    // waiting: the locked flag isn't cleared here.
    if (!w->identity_locked()) return;
    w->set_identity_busy(true);
    w->set_identity_status_is_error(false);
    w->set_identity_status("Waiting for Windows verification…");
  });
  w->on_copy_identity_id([this, w] {
    record(QStringLiteral("copy_identity_id"), {});
    w->set_status_text("Public Zantle ID copied.");
  });
  w->on_reset_pairing_dialog([this] { record(QStringLiteral("reset_pairing_dialog"), {}); });
  w->on_publish_device_roster([this] { record(QStringLiteral("publish_device_roster"), {}); });
  w->on_refresh_device_roster([this] { record(QStringLiteral("refresh_device_roster"), {}); });
  w->on_sync_devices([this] { record(QStringLiteral("sync_devices"), {}); });
  w->on_revoke_device([this](std::string id) { record(QStringLiteral("revoke_device"), {q(id)}); });
  w->on_set_history_sharing(
      [this](std::string id, bool on) { record(QStringLiteral("set_history_sharing"), {q(id), on}); });
  // The values are recorded but not stored or checked, so empty fields report success too.
  // refusing_ has no effect on this handler.
  w->on_save_profile([this, w](std::string name, std::string phone, std::string email) {
    record(QStringLiteral("save_profile"), {q(name), q(phone), q(email)});
    w->set_profile_status("Profile saved. Copy the card to share it.");
    w->set_status_text("Profile saved on this PC.");
  });
  w->on_copy_contact_card([this](std::string name, std::string phone, std::string email) {
    record(QStringLiteral("copy_contact_card"), {q(name), q(phone), q(email)});
  });
  w->on_copy_rich_contact_code([this] { record(QStringLiteral("copy_rich_contact_code"), {}); });
  w->on_set_privacy_indicators([this, w](bool receipts, bool typing) {
    record(QStringLiteral("set_privacy_indicators"), {receipts, typing});
    // The window's two flags keep their old values on refusal, so a test can check that the
    // switches fall back to them.
    if (refusing_) {
      w->set_profile_status("Wait for the protected update.");
      return;
    }
    w->set_read_receipts_enabled(receipts);
    w->set_typing_indicators_enabled(typing);
  });
  w->on_set_media_retention([this, w](std::int32_t days) {
    record(QStringLiteral("set_media_retention"), {days});
    // Tested before the interval, so an unsupported number also gets the waiting text while
    // refusing_ is true.
    if (refusing_) {
      w->set_profile_status("Wait for the protected update.");
      return;
    }
    // 0 is accepted along with 7, 30 and 90. A value such as 14 sets only the status and leaves
    // retention_days unchanged.
    if (days != 0 && days != 7 && days != 30 && days != 90) {
      w->set_profile_status("Choose a supported retention interval.");
      return;
    }
    w->set_retention_days(days);
    w->set_profile_status("Local retention updated. Remote and exported copies cannot be recalled.");
  });
}

// Does nothing if the window is already gone, since window_ then gives null. The list must match
// install(): a handler left behind would still hold this after destruction.
void ProfileControllerDouble::uninstall() {
  MainWindow* w = window_.data();
  if (!w) return;
  w->on_create_identity({});
  w->on_unlock_identity({});
  w->on_copy_identity_id({});
  w->on_reset_pairing_dialog({});
  w->on_publish_device_roster({});
  w->on_refresh_device_roster({});
  w->on_sync_devices({});
  w->on_revoke_device({});
  w->on_set_history_sharing({});
  w->on_save_profile({});
  w->on_copy_contact_card({});
  w->on_copy_rich_contact_code({});
  w->on_set_privacy_indicators({});
  w->on_set_media_retention({});
}

void ProfileControllerDouble::set_roster_rows(const QVariantList& rows) {
  if (!window_) return;
  std::vector<window::RosterEntry> next;
  next.reserve(static_cast<std::size_t>(rows.size()));
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    // Positional, so the keys must follow the field order of RosterEntry; the three bools could be
    // swapped without a compile error. Absent keys give empty text or false.
    next.push_back(window::RosterEntry{m.value(QStringLiteral("device_id")).toString().toStdString(),
                                       m.value(QStringLiteral("label")).toString().toStdString(),
                                       m.value(QStringLiteral("history_sharing")).toBool(),
                                       m.value(QStringLiteral("this_device")).toBool(),
                                       m.value(QStringLiteral("revoked")).toBool()});
  }
  window_->set_roster_rows(std::move(next));
}

void ProfileControllerDouble::finish_identity(const QString& identity_id, const QString& device_id) {
  if (!window_) return;
  // Both ids are set before busy drops, so whatever reacts to the end of the wait already finds
  // them in place.
  window_->set_local_identity_id(identity_id.toStdString());
  window_->set_local_device_id(device_id.toStdString());
  window_->set_identity_busy(false);
  window_->set_identity_status_is_error(false);
  window_->set_identity_status("Zantle identity created.");
}

// Returns 0 when listening fails, which can't be mistaken for a real port. Later calls reuse the
// server, and serverPort() is likewise 0 if it isn't listening.
int ProfileControllerDouble::listen() {
  if (!server_) {
    server_ = new QTcpServer(this);
    connect(server_, &QTcpServer::newConnection, this, [this] {
      // Takes every queued socket, as one signal can cover several. Each is closed unread.
      while (QTcpSocket* socket = server_->nextPendingConnection()) {
        socket->close();
        socket->deleteLater();
        // Raised before the signal, so a handler that reads the count sees the new value.
        ++connections_;
        Q_EMIT connections_changed();
      }
    });
    if (!server_->listen(QHostAddress::LocalHost, 0)) return 0;
  }
  return server_->serverPort();
}

}  // namespace zantle::ui

namespace {

// Called as the application object is built, ahead of any QML that imports ZantleTest.
void register_profile_double() {
  qmlRegisterType<zantle::ui::ProfileControllerDouble>("ZantleTest", 1, 0, "ProfileControllerDouble");
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(register_profile_double)
