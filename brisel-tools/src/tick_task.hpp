#pragma once
// A component's periodic routine. The owner calls tick() often; a run starts when the period has
// passed since the last start (always at the first tick), never while the previous run is still
// going, and a run's error is handed back by the tick that starts the next run (or by stop()).
//
// Due-ness is measured on the monotonic clock, so a wall clock set back stalls nothing; the
// routine still receives wall-clock timestamps (previous start, this start).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/must_join_single_future.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// Microseconds on a clock that never goes back (steady_clock by default).
using MonotonicClock = std::function<std::uint64_t()>;
std::uint64_t steady_clock_micros();

struct TickTaskRoutineAlreadySet {};

template <class E>
class TickTask {
 public:
  using RunResult = Result<void, E>;
  using Routine = std::function<boost::asio::awaitable<RunResult>(StopToken, Timestamp last, Timestamp now)>;

  // `new`: a period in whole seconds.
  TickTask(std::string name, std::uint32_t period_secs, MonotonicClock clock = {})
      : TickTask(std::move(name), std::uint64_t{period_secs} * 1'000'000u, std::move(clock), 0) {}
  static TickTask new_ms(std::string name, std::uint32_t period_ms, MonotonicClock clock = {}) {
    return TickTask(std::move(name), std::uint64_t{period_ms} * 1'000u, std::move(clock), 0);
  }

  const std::string& name() const { return s_->name; }
  std::uint64_t tick_period_us() const { return s_->tick_period_us; }
  // Wall-clock start of the latest run; 0 before the first.
  Timestamp last_timestamp_us() const { return s_->last_timestamp_us.load(); }
  bool is_running() const { return s_->running->load(); }

  // Installs the routine; a second call is a broken invariant.
  void set_routine(Routine routine) {
    std::lock_guard lock(s_->routine_mutex);
    if (s_->routine) {
      log_unwrap_failed(kResultUnwrapMessage, "TickTaskRoutineAlreadySet");
    }
    s_->routine = std::move(routine);
  }

  boost::asio::awaitable<RunResult> tick() {
    auto s = s_;
    const std::uint64_t mono_now = s->clock();
    if (s->has_run.load() && saturating_sub(mono_now, s->last_mono_us.load()) < s->tick_period_us) {
      co_return RunResult{};
    }
    auto slot = co_await s->stop_source.lock();
    std::optional<StopSource> fresh(std::in_place);
    const Timestamp last = s->last_timestamp_us.load();
    const Timestamp now = get_raw_timestamp();
    auto make_run = [&]() -> boost::asio::awaitable<RunResult> {
      Routine routine;
      {
        std::lock_guard lock(s->routine_mutex);
        routine = s->routine;
      }
      if (!routine) log_expect_failed(kOptionUnwrapMessage);
      // Marked before the task exists, so `running` is never false while a started run is pending.
      return run_routine(RunningMark(s->running), std::move(routine), fresh->token(), last, now);
    };
    auto started = s->single_future.start_if_idle(make_run);
    if (!started) co_return RunResult{};  // busy
    std::optional<RunResult> previous = std::move(started->previous);
    if (!started->started) {
      if (s->running->load()) co_return RunResult{};  // the run is still going: leave it alone
      // The routine has finished; its task is only recording the end. Collect that output now
      // rather than skipping a run that is due.
      auto joined = co_await s->single_future.join();
      if (!joined) co_return RunResult{};
      previous = std::move(*joined);
      started = s->single_future.start_if_idle(make_run);
      if (!started || !started->started) {
        if (previous) co_return std::move(*previous);
        co_return RunResult{};
      }
    }
    s->last_timestamp_us.store(now);
    s->last_mono_us.store(mono_now);
    s->has_run.store(true);
    *slot = std::move(fresh);  // the previous run's source (its run has ended) fires harmlessly
    if (previous) co_return std::move(*previous);
    co_return RunResult{};
  }

  // Fires the current run's stop token and waits for the run; returns its error if it had one.
  boost::asio::awaitable<RunResult> stop() {
    auto s = s_;
    {
      auto slot = co_await s->stop_source.lock();
      if (!slot->has_value()) co_return RunResult{};
      slot->reset();
    }
    auto joined = co_await s->single_future.join();
    if (joined && joined->has_value()) co_return std::move(**joined);
    co_return RunResult{};
  }

 private:
  TickTask(std::string name, std::uint64_t period_us, MonotonicClock clock, int) : s_(std::make_shared<State>()) {
    s_->name = std::move(name);
    s_->tick_period_us = period_us;
    s_->clock = clock ? std::move(clock) : MonotonicClock(&steady_clock_micros);
  }

  static std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

  // Holds `running` true from the moment a run is started until the run's frame is gone: after
  // its routine has finished, or when the run is dropped without having run.
  class RunningMark {
   public:
    explicit RunningMark(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) { flag_->store(true); }
    RunningMark(RunningMark&& other) noexcept : flag_(std::move(other.flag_)) {}
    RunningMark& operator=(RunningMark&&) = delete;
    ~RunningMark() {
      if (flag_) flag_->store(false);
    }

   private:
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // The routine is a parameter so its copy lives in this frame for the whole run: a routine that
  // is itself a coroutine lambda keeps its captures in the closure object.
  static boost::asio::awaitable<RunResult> run_routine([[maybe_unused]] RunningMark mark, Routine routine,
                                                       StopToken token, Timestamp last, Timestamp now) {
    co_return co_await routine(std::move(token), last, now);
  }

  struct State {
    std::string name;
    std::uint64_t tick_period_us = 0;
    MonotonicClock clock;
    std::atomic<Timestamp> last_timestamp_us{0};
    std::atomic<std::uint64_t> last_mono_us{0};
    std::atomic<bool> has_run{false};
    std::mutex routine_mutex;
    Routine routine;
    AsyncMutex<std::optional<StopSource>> stop_source;
    MustJoinSingleFuture<RunResult> single_future;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  };
  std::shared_ptr<State> s_;
};

}  // namespace brisel
