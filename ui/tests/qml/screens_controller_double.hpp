#pragma once
// A scripted stand-in for the controller behind the contacts, pairing and recovery screens in the QML
// tests: it installs a handler on each of their window callbacks that records the call (name and
// arguments, in order) and announces it with `called`, so a test can read the window's state at the
// moment the handler runs. A few handlers also have the controller's effect on the window where a
// screen's behaviour depends on it (the recovery handlers empty both passphrases; "paste" writes the
// scripted clipboard text, refused over a megabyte with the window's text; the frame handlers show
// the neighbouring scripted frame).
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace zantle::ui {

class MainWindow;

class ScreensControllerDouble : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString clipboard_text MEMBER clipboard_text_ FINAL)

 public:
  explicit ScreensControllerDouble(MainWindow* window, QObject* parent = nullptr);

  // Every call since the last `clear`, each [name, argument...].
  Q_INVOKABLE QVariantList calls() const { return calls_; }
  // The names alone, in order.
  Q_INVOKABLE QStringList names() const;
  Q_INVOKABLE void clear() { calls_.clear(); }
  // Replaces `contact_rows` as the controller does; each row a map of ContactEntry's fields.
  Q_INVOKABLE void set_contacts(const QVariantList& rows);
  // Replaces `camera_names` (read-only in QML).
  Q_INVOKABLE void set_camera_names(const QStringList& names);
  // Shows frame `index` of `frames` as the controller does (text, index, count, caption).
  Q_INVOKABLE void show_frames(const QStringList& frames, int index);

 Q_SIGNALS:
  void called(const QString& name, const QVariantList& arguments);

 private:
  void record(const QString& name, QVariantList arguments);

  MainWindow* window_;
  QVariantList calls_;
  QString clipboard_text_;
  QStringList frames_;
  int frame_ = 0;
};

}  // namespace zantle::ui
