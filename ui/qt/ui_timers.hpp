#pragma once
// The four repeating UI timers. Their bodies are the controller's (Qt-free); these only tick them on
// the UI thread, started in this order and stopped together at shutdown.
#include <chrono>
#include <functional>

#include <QObject>
#include <QTimer>

namespace zantle::ui {

struct UiTimerBodies {
  std::function<void()> queue_periodic_roster_refresh;  // every 300 s
  std::function<void()> dispatch_pending_messages;      // every 8 s
  std::function<void()> pump_secure_delivery;           // every 1 s
  std::function<void()> apply_worker_results;           // every 150 ms
  std::function<void()> run_deferred_window_fills;      // once after each wake_fills()
};

class UiTimers final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kRosterRefresh{300'000};
  static constexpr std::chrono::milliseconds kDispatch{8'000};
  static constexpr std::chrono::milliseconds kPump{1'000};
  static constexpr std::chrono::milliseconds kResults{150};

  explicit UiTimers(UiTimerBodies bodies, QObject* parent = nullptr);
  void start();
  void stop();
  bool running() const { return results_.isActive(); }
  // The deferred window fills run once the events waiting now are handled, as a body of their
  // own; while the timers are stopped they wait for the next start.
  void wake_fills();
  const QTimer& timer_for_tests(int index) const;

 private:
  UiTimerBodies bodies_;
  QTimer roster_;
  QTimer dispatch_;
  QTimer pump_;
  QTimer results_;
  QTimer fills_;
};

}  // namespace zantle::ui
