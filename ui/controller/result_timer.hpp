#pragma once
// Pieces of the 150 ms result timer that hold state between ticks: the events held back while a
// protected update is saved, and the schedule that restarts a stopped backend worker.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zantle::ui {

// Backend events of kinds other than status (0) and attachment (1) wait while a protected update is
// saved; once it is over they are applied first, oldest first, before anything newer.
template <class Event>
class EventDeferral {
 public:
  // `receive` takes one event without blocking (nothing when the channel is empty); `kind` gives an
  // event's kind. The next event to apply now, or nothing when this tick's events are done.
  std::optional<Event> next(bool protected_update_pending, const std::function<std::optional<Event>()>& receive,
                            const std::function<std::size_t(const Event&)>& kind) {
    for (;;) {
      std::optional<Event> event;
      if (!protected_update_pending && !deferred_.empty()) {
        event = std::move(deferred_.front());
        deferred_.pop_front();
      } else {
        event = receive();
        if (!event) return std::nullopt;
      }
      if (protected_update_pending && kind(*event) > 1) {
        deferred_.push_back(std::move(*event));
        continue;
      }
      return event;
    }
  }

  std::size_t deferred() const { return deferred_.size(); }

 private:
  std::deque<Event> deferred_;
};

// When a stopped backend worker is started again: 2 s after an orderly end, doubling up to 60 s
// while the node never attaches in between; never after a worker that failed.
class BackendRestartSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The worker was found stopped. `join_text`: none after an orderly end, else why it failed.
  // Returns the detail line for the window.
  std::string worker_stopped(Clock::time_point now, const std::optional<std::string>& join_text,
                             const std::string& last_backend_status);
  // True once, when a scheduled restart is due (the schedule is then spent).
  bool restart_due(Clock::time_point now);
  // The node attached: the next stop waits 2 s again.
  void attached();

  std::optional<Clock::time_point> restart_at() const { return restart_at_; }
  std::chrono::seconds delay() const { return delay_; }

 private:
  std::optional<Clock::time_point> restart_at_;
  std::chrono::seconds delay_{2};
};

}  // namespace zantle::ui
