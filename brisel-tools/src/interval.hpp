#pragma once
// Repeats a callback on a fixed grid (start + k * period) until stopped. A callback that overruns
// makes the next tick fall on the next grid point after it ends; missed ticks are skipped. The
// grid is kept on the monotonic clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

class IntervalStop {
 public:
  IntervalStop(IntervalStop&&) noexcept;
  IntervalStop& operator=(IntervalStop&&) noexcept;
  ~IntervalStop();
  // Ends the loop (a running callback finishes first) and waits for the loop task. The call
  // itself empties this object (a later stop() does nothing), so it may be moved or dropped while
  // the returned wait runs.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  friend IntervalStop interval(std::string, std::uint32_t, bool, std::function<boost::asio::awaitable<void>()>,
                               MonotonicClock);
  explicit IntervalStop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the loop task at once on the current runtime. `name` is informational. The period must
// be at least 1 ms.
IntervalStop interval(std::string name, std::uint32_t period_ms, bool immediate,
                      std::function<boost::asio::awaitable<void>()> callback, MonotonicClock clock = {});

}  // namespace brisel
