#pragma once
// Shared helpers of the tools' tests: a log capture and a gate built on StopSource.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel::testing {

struct Captured {
  LogLevel level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    previous_filter_ = set_log_filter([](LogLevel, std::string_view) { return true; });
    previous_ = set_log_sink([this](const LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back({e.level, std::string(e.target), std::string(e.message)});
    });
  }
  ~LogCapture() {
    set_log_sink(previous_);
    set_log_filter(previous_filter_);
  }
  std::vector<Captured> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message.find(message) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
  LogSink previous_;
  LogFilter previous_filter_;
};

// A one-shot gate: tasks wait on it; open() lets them all through.
class Gate {
 public:
  Gate() : source_(std::in_place) {}
  StopToken token() const { return token_; }
  void open() { source_.reset(); }

 private:
  std::optional<StopSource> source_;
  StopToken token_ = source_->token();
};

}  // namespace brisel::testing

// ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "Expected true: " << #cond;    \
      co_return;                                      \
    }                                                 \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"

#include "brisel-tools/src/timeout.hpp"

namespace brisel::testing {
// Waits, bounded, for `gate` to open: false when the bound passed first.
inline Task<bool> opened(const Gate& gate, std::uint32_t max_ms = 3000) {
  const auto waited = co_await timeout(max_ms, gate.token().wait());
  co_return waited.has_value();
}

// For states nothing signals: polls `pred` every millisecond for up to `max_ms`; keeps timing
// assertions robust under load.
template <class Pred>
Task<bool> eventually(Pred pred, int max_ms = 3000) {
  for (int i = 0; i < max_ms; ++i) {
    if (pred()) co_return true;
    co_await brisel::sleep(1);
  }
  co_return pred();
}
}  // namespace brisel::testing

#include <chrono>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel::testing {

// A one-thread runtime the test drives itself, for ordering steps without sleeps or polls:
// settle() runs every ready handler until each task is parked (on a lock, a gate, a timer, or work
// on another thread); run_until() also sleeps on the runtime, bounded, until a handler comes (a
// timer, a blocking thread's hand-back).
class SteppedRuntime {
 public:
  SteppedRuntime() : work_(boost::asio::make_work_guard(io_)), scope_(io_.get_executor()) {}
  SteppedRuntime(const SteppedRuntime&) = delete;
  SteppedRuntime& operator=(const SteppedRuntime&) = delete;

  Executor executor() { return io_.get_executor(); }

  // Starts `op` as a task; it first runs at the next settle().
  template <class T>
  MustJoinHandle<T> start(Task<T> op) {
    return spawn(std::move(op));
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      settle();
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io_.restart();
      io_.run_one_for(deadline - now);
    }
  }

  // The task's output once it has ended; nothing (and a test failure) when it still runs at the limit.
  template <class T>
  auto join(MustJoinHandle<T>& task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const bool ended = run_until([&] { return task.is_finished(); }, limit);
    EXPECT_TRUE(ended) << "the task did not end in time";
    if (!ended) return decltype(task.try_join()){};
    return task.try_join();
  }

  // Runs `op` to its end: its output, or nothing when it did not end in time.
  template <class T>
  auto run(Task<T> op, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto task = start(std::move(op));
    return join(task, limit);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  RuntimeScope scope_;
};

}  // namespace brisel::testing
