#pragma once
// Timing of slow operations. Slow operations are reported, never cancelled: the wrappers hand
// back the operation's output unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// A named record of when an operation began. Its holder records it when the operation ends; a
// recorder dropped unrecorded reports itself at ERROR.
class DurationRecorder {
 public:
  explicit DurationRecorder(std::string_view name);
  ~DurationRecorder();
  DurationRecorder(DurationRecorder&& other) noexcept;
  DurationRecorder& operator=(DurationRecorder&& other) noexcept;
  DurationRecorder(const DurationRecorder&) = delete;
  DurationRecorder& operator=(const DurationRecorder&) = delete;

  // Marks the recorder recorded and returns the time since it began (0 if the start lies ahead).
  TimestampDuration record();

  std::string_view name() const { return name_; }
  Timestamp start_ts() const { return start_ts_; }
  bool finished() const { return finished_; }
  // DurationRecorder { name: "...", start_ts: N, finished: false }
  std::string debug_string() const;

 private:
  std::string_view name_;
  Timestamp start_ts_;
  bool finished_ = false;
};

// Receives the finished message of `with_duration_limit`.
using DurationLogger = std::function<void(std::string_view message)>;
// Receives the elapsed time of `report_if_slow`.
using DurationReporter = std::function<void(TimestampDuration elapsed)>;

// The clock and timer behind the timing wrappers. Production uses the process-wide monotonic
// clock and the runtime's timers; tests install their own (an empty member keeps the default).
struct DurationTiming {
  std::function<Timestamp()> now;
  std::function<boost::asio::awaitable<void>(std::uint32_t ms)> sleep;
};
// Returns the previous timing.
DurationTiming set_duration_timing(DurationTiming timing);
Timestamp duration_now();

namespace detail {

// The deadlines of the running duration watches. The process keeps one, served by a thread of its
// own that sleeps until the earliest deadline: a watch costs a map entry, not a timer task and a
// strand post, and most watches end long before their deadline. The thread is woken only when a
// deadline earlier than the one it sleeps for comes in, so a steady stream of watches with the
// same limit wakes it about once a limit. A watcher built without the thread is driven by its
// owner's fire_due (tests, on an injected clock).
class DeadlineWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // Names an entry: its deadline and a sequence number that tells equal deadlines apart.
  struct Id {
    Clock::time_point deadline;
    std::uint64_t sequence = 0;
    auto operator<=>(const Id&) const = default;
  };

  explicit DeadlineWatcher(bool with_thread);
  // Stops the thread; entries still held are dropped unfired.
  ~DeadlineWatcher();
  DeadlineWatcher(const DeadlineWatcher&) = delete;
  DeadlineWatcher& operator=(const DeadlineWatcher&) = delete;

  // `on_due` runs once on the watcher's thread (or in fire_due) at or after `deadline`, unless
  // removed first.
  Id add(Clock::time_point deadline, std::function<void()> on_due);
  // Forgets the entry (a no-op when it fired already). An `on_due` already running may still be
  // running when this returns: callers guard what it touches themselves.
  void remove(Id id);
  // Runs every entry due at `now`, earliest first; returns how many ran.
  std::size_t fire_due(Clock::time_point now);
  std::size_t pending() const;
  // How often the thread woke (the cost the watcher exists to keep low).
  std::uint64_t wake_ups() const;

  // The process's watcher (with its thread), built on first use and never torn down, so that a
  // watch ending during the process's exit still finds it.
  static DeadlineWatcher& process();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reports "Duration limit exceeded: " once the limit passes while the operation runs (on the
// awaiting task's executor, when the process's DeadlineWatcher or the injected timer finds the
// limit passed), and "Excessive duration: " when finish() finds the limit passed. An operation
// whose step that was running at the deadline completes it gets no "Duration limit exceeded: ".
// Dropped unfinished, it reports nothing more.
class DurationLimitWatch {
 public:
  DurationLimitWatch(TimestampDuration limit, DurationLogger logger);
  ~DurationLimitWatch();
  DurationLimitWatch(const DurationLimitWatch&) = delete;
  DurationLimitWatch& operator=(const DurationLimitWatch&) = delete;
  // Starts the timer: an entry in the process's DeadlineWatcher, or a task on the calling task's
  // executor for an injected timer.
  boost::asio::awaitable<void> start();
  void finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Runs `op` under a recorder named `name`; the time is not logged. Dropped before `op`
// completes, the recorder reports itself.
template <class T>
boost::asio::awaitable<T> record_duration(std::string_view name, boost::asio::awaitable<T> op) {
  DurationRecorder recorder(name);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    recorder.record();
  } else {
    T out = co_await std::move(op);
    recorder.record();
    co_return out;
  }
}

// After `op` ends, hands its elapsed time to `reporter` when it took strictly longer than `limit`.
template <class T>
boost::asio::awaitable<T> report_if_slow(TimestampDuration limit, DurationReporter reporter,
                                         boost::asio::awaitable<T> op) {
  const Timestamp start = duration_now();
  auto done = [&] {
    const Timestamp now = duration_now();
    const TimestampDuration elapsed = now > start ? now - start : 0;
    if (elapsed > limit) reporter(elapsed);
  };
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    done();
  } else {
    T out = co_await std::move(op);
    done();
    co_return out;
  }
}

// Reports once while `op` still runs after `limit` ("Duration limit exceeded: <limit>"), keeps
// waiting for it, and reports again after it ends if it took strictly longer than `limit`
// ("Excessive duration: <elapsed>"). A limit that does not fit 32-bit milliseconds is a broken
// invariant.
template <class T>
boost::asio::awaitable<T> with_duration_limit(TimestampDuration limit, DurationLogger logger,
                                              boost::asio::awaitable<T> op) {
  detail::DurationLimitWatch watch(limit, std::move(logger));
  co_await watch.start();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    watch.finish();
  } else {
    T out = co_await std::move(op);
    watch.finish();
    co_return out;
  }
}

}  // namespace brisel
