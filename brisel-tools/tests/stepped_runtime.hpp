#pragma once
#include <chrono>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/runtime.hpp"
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
