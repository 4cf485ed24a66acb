#pragma once
// platform::FileDialog on the window: Qt Quick's file dialog, shown modally over the window while
// the caller waits in a nested event loop. The UI timers pause meanwhile, so no timer body runs
// inside a callback that asked for a file.
#include <filesystem>
#include <functional>
#include <optional>

#include <QObject>
#include <QStringList>

#include "platform/src/file_dialog.hpp"

class QEventLoop;
class QQmlEngine;
class QQuickWindow;

namespace zantle::ui {

class UiTimers;

// Ends the nested loop once the dialog is answered, or hidden after it was shown.
class FileDialogWaiter final : public QObject {
  Q_OBJECT

 public:
  FileDialogWaiter(QObject* dialog, QEventLoop& loop);
  bool finished() const { return finished_; }

 public Q_SLOTS:
  void answered();
  void visibility_changed();

 private:
  QObject* dialog_;
  QEventLoop& loop_;
  bool finished_ = false;
  bool shown_ = false;
};

class QtFileDialog final : public platform::FileDialog {
 public:
  // `timers` may be null (nothing to pause).
  QtFileDialog(QQmlEngine& engine, QQuickWindow* parent, UiTimers* timers);
  std::optional<std::filesystem::path> show(const platform::FileDialogRequest& request) override;

  // The timers to pause (they may be made after the dialog).
  void set_timers(UiTimers* timers) { timers_ = timers; }

  // Called with the dialog once it is open, for tests that answer it.
  void on_open_for_tests(std::function<void(QObject*)> hook) { open_hook_ = std::move(hook); }

 private:
  QQmlEngine& engine_;
  QQuickWindow* parent_;
  UiTimers* timers_;
  std::function<void(QObject*)> open_hook_;
};

// "Recovery files (*.zrf)" from a filter; "All files (*)" without filters.
QStringList file_dialog_name_filters(const platform::FileDialogRequest& request);

}  // namespace zantle::ui
