#include "ui/qt/ui_timers.hpp"

namespace zantle::ui {

UiTimers::UiTimers(UiTimerBodies bodies, QObject* parent) : QObject(parent), bodies_(std::move(bodies)) {
  const std::pair<QTimer*, std::function<void()>*> pairs[] = {
      {&roster_, &bodies_.queue_periodic_roster_refresh},
      {&dispatch_, &bodies_.dispatch_pending_messages},
      {&pump_, &bodies_.pump_secure_delivery},
      {&results_, &bodies_.apply_worker_results},
  };
  roster_.setInterval(kRosterRefresh);
  dispatch_.setInterval(kDispatch);
  pump_.setInterval(kPump);
  results_.setInterval(kResults);
  fills_.setInterval(0);
  fills_.setSingleShot(true);
  connect(&fills_, &QTimer::timeout, this, [this] {
    if (bodies_.run_deferred_window_fills) bodies_.run_deferred_window_fills();
  });
  for (auto [timer, body] : pairs) {
    // Coarse 1 s timers of every program on a machine tick at the same instant of the second, so
    // a pump's send always lands just after the other program's poll of that same tick and waits a
    // whole tick more; the pump keeps its own phase.
    timer->setTimerType(timer == &pump_ ? Qt::PreciseTimer : Qt::CoarseTimer);
    connect(timer, &QTimer::timeout, this, [body] {
      if (*body) (*body)();
    });
  }
}

void UiTimers::start() {
  roster_.start();
  dispatch_.start();
  pump_.start();
  results_.start();
  // A wake that came while the timers were stopped (or before they first started) is not lost.
  fills_.start();
}

void UiTimers::wake_fills() {
  if (running() && !fills_.isActive()) fills_.start();
}

void UiTimers::stop() {
  roster_.stop();
  dispatch_.stop();
  pump_.stop();
  results_.stop();
  fills_.stop();
}

const QTimer& UiTimers::timer_for_tests(int index) const {
  switch (index) {
    case 0:
      return roster_;
    case 1:
      return dispatch_;
    case 2:
      return pump_;
    case 4:
      return fills_;
    default:
      return results_;
  }
}

}  // namespace zantle::ui
