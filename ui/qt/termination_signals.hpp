#pragma once
// SIGTERM and SIGINT (a logout, `kill`, Ctrl+C) end the program as closing its window does: the
// handler only wakes the UI thread, which asks the window to close; the event loop then returns
// and the program's own shutdown runs (timers stopped, workers and the backend joined). A close
// the window refuses for now (a protected update still running) is asked again until it goes.
#include <QObject>
#include <QTimer>

class QSocketNotifier;
class QWindow;

namespace zantle::ui {

class TerminationSignals final : public QObject {
 public:
  // Installs the handlers for `window`; one instance per process (a second one installs nothing).
  explicit TerminationSignals(QWindow* window);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  bool installed() const { return installed_; }

 private:
  void woken();
  void try_close();

  QWindow* window_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer retry_;
  bool installed_ = false;
};

}  // namespace zantle::ui
