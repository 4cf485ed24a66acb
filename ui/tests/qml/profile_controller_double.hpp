#pragma once
// ProfileControllerDouble: a scripted stand-in for the UI controller's profile handlers, for the
// profile screens' Qt Quick tests. Given a MainWindow it installs a handler on every callback the
// profile page and panel invoke, records each call (name, arguments, and whether a dialog flag was
// already set at that moment) and writes the effects the real handlers write first (busy flags,
// waiting texts, stored privacy values), so a test sees the labels follow. It also replaces the
// roster rows (a list property QML cannot write) and runs a loopback listener that must stay silent
// while the page shows markup-like texts. Registered for QML as ZantleTest.ProfileControllerDouble.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

class QTcpServer;

namespace zantle::ui {

class MainWindow;

class ProfileControllerDouble : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* window READ window WRITE set_window NOTIFY window_changed)
  Q_PROPERTY(QVariantList calls READ calls NOTIFY calls_changed)
  // While true the privacy and retention handlers refuse as during a protected update.
  Q_PROPERTY(bool refusing MEMBER refusing_ NOTIFY refusing_changed)
  Q_PROPERTY(int connections READ connections NOTIFY connections_changed)

 public:
  explicit ProfileControllerDouble(QObject* parent = nullptr);
  ~ProfileControllerDouble() override;

  QObject* window() const;
  void set_window(QObject* window);
  QVariantList calls() const { return calls_; }
  int connections() const { return connections_; }

  Q_INVOKABLE void clear_calls();
  // Each row a JS object with the RosterEntry fields; missing fields are empty or false.
  Q_INVOKABLE void set_roster_rows(const QVariantList& rows);
  // The identity worker's success: the id is set and the busy state ends.
  Q_INVOKABLE void finish_identity(const QString& identity_id, const QString& device_id);
  // Starts a listener on 127.0.0.1 and returns its port (0 when it cannot listen).
  Q_INVOKABLE int listen();

 Q_SIGNALS:
  void window_changed();
  void calls_changed();
  void refusing_changed();
  void connections_changed();

 private:
  void install();
  void uninstall();
  void record(const QString& name, const QVariantList& args);

  QPointer<MainWindow> window_;
  QVariantList calls_;
  bool refusing_ = false;
  int connections_ = 0;
  QTcpServer* server_ = nullptr;
};

}  // namespace zantle::ui
