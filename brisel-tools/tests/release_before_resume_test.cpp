// What awaited work holds (a coroutine's parameters, a handler's or routine's captures, a queued
// operation) is released before the task that waited for that work resumes: a caller that goes on
// to remove what those resources pointed at (a database's files) must never race their release.
//
// A HeldProbe stands for such a resource. Its destructor gives a caller resumed too early a bounded
// time to show itself, then records whether it had; a sound build only waits out the bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/strand.hpp>

#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/deferred_stream_processor.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/interval.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/tick_task.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using testing::Gate;

// Shared between a probe and the test: when the probe died relative to the caller's resumption.
struct ReleaseWatch {
  std::atomic<bool> resumed{false};
  std::atomic<int> released{0};  // 0 alive, 1 gone before the caller resumed, 2 after

  // Called by the test right after the awaited call returns; false when a probe was still alive.
  bool released_before_resume() {
    const bool ok = released.load() == 1;
    resumed.store(true);
    return ok;
  }
};

class HeldProbe {
 public:
  explicit HeldProbe(std::shared_ptr<ReleaseWatch> w) : watch_(std::move(w)) {}
  HeldProbe(const HeldProbe&) = delete;
  HeldProbe& operator=(const HeldProbe&) = delete;
  ~HeldProbe() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!watch_->resumed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    watch_->released.store(watch_->resumed.load() ? 2 : 1);
  }

 private:
  std::shared_ptr<ReleaseWatch> watch_;
};

std::shared_ptr<HeldProbe> held_probe_of(const std::shared_ptr<ReleaseWatch>& w) { return std::make_shared<HeldProbe>(w); }

// Holds the probe until `gate` opens.
Task<void> held_until_gate(std::shared_ptr<HeldProbe> probe, StopToken gate) {
  co_await gate.wait();
  (void)probe;
}

// Holds the probe and returns a value once `gate` opens.
Task<int> held_then_seven(std::shared_ptr<HeldProbe> probe, StopToken gate) {
  co_await gate.wait();
  (void)probe;
  co_return 7;
}

// Holds the probe until cancelled.
Task<void> held_until_cancelled(std::shared_ptr<HeldProbe> probe) {
  co_await StopToken().wait();
  (void)probe;
}

class ReleaseBeforeResume : public ::testing::Test {
 protected:
  Runtime rt{2};
  void run(Task<void> t) { rt.block_on(std::move(t)); }
};

TEST_F(ReleaseBeforeResume, JoinedTaskFrame) {
  for (const bool own_strand : {false, true}) {
    SCOPED_TRACE(own_strand ? "on a strand" : "on the runtime");
    run([](bool strand) -> Task<void> {
      auto w = std::make_shared<ReleaseWatch>();
      Gate gate;
      auto handle = strand ? spawn_on(Executor(boost::asio::make_strand(current_executor())),
                                      held_then_seven(held_probe_of(w), gate.token()))
                           : spawn(held_then_seven(held_probe_of(w), gate.token()));
      gate.open();
      const int out = co_await handle.join();
      EXPECT_TRUE(w->released_before_resume());
      EXPECT_EQ(out, 7);
    }(own_strand));
  }
}

// A task destroyed unfinished with its runtime: its join reports it cancelled only once its frames
// (and what they hold) are gone. The joiner waits on another runtime, so it can resume while the
// first one is still tearing the task down. (g++ 12 keeps an awaited task in a temporary of the
// await, destroyed before the awaiting frame's locals, so it shows the fault only where a compiler
// awaits the task object itself, as clang does.)
TEST_F(ReleaseBeforeResume, JoinedTaskDroppedWithItsRuntime) {
  testing::LogCapture quiet;
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    auto doomed = std::make_unique<Runtime>(1);
    auto began = std::make_shared<Gate>();
    auto handle = spawn_on(doomed->executor(), [](std::shared_ptr<HeldProbe> p, std::shared_ptr<Gate> b) -> Task<void> {
      b->open();
      co_await held_until_cancelled(std::move(p));
    }(held_probe_of(w), began));
    CO_ASSERT_TRUE(co_await testing::opened(*began));
    auto joiner = spawn([](MustJoinHandle<void> h, std::shared_ptr<ReleaseWatch> watch) -> Task<bool> {
      bool cancelled = false;
      try {
        co_await h.join();
      } catch (const Panic&) {
        cancelled = true;  // a task dropped unfinished
      }
      const bool gone = watch->released_before_resume();
      co_return cancelled && gone;
    }(std::move(handle), w));
    // Blocks this runtime thread until the other runtime is gone; the joiner runs on the second.
    doomed->shutdown();
    EXPECT_TRUE(co_await joiner.join());
  }());
}

// The same for a caller blocked on block_on: it learns of the loss once the task's frames are gone.
TEST(ReleaseBeforeResumeBlockOn, TaskDroppedWithItsRuntime) {
  auto w = std::make_shared<ReleaseWatch>();
  auto doomed = std::make_unique<Runtime>(1);
  auto began = std::make_shared<std::promise<void>>();
  auto began_future = began->get_future();
  std::atomic<int> verdict{0};  // 1 released before the caller went on, 2 not
  std::thread caller([&, task = [](std::shared_ptr<HeldProbe> p, std::shared_ptr<std::promise<void>> b) -> Task<void> {
                        b->set_value();
                        co_await held_until_cancelled(std::move(p));
                      }(held_probe_of(w), began)]() mutable {
    try {
      doomed->block_on(std::move(task));
    } catch (const std::future_error&) {
      // The task was dropped unfinished.
    }
    verdict.store(w->released_before_resume() ? 1 : 2);
  });
  const bool started = began_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  doomed->shutdown();
  caller.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(verdict.load(), 1);
}

// A pool job's captures: a caller closing a database and removing its files right after must not
// race the last handle dying on a pool thread.
TEST_F(ReleaseBeforeResume, PoolJobCaptures) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking threads" : "CPU pool");
    run([](bool on_blocking) -> Task<void> {
      auto w = std::make_shared<ReleaseWatch>();
      auto job = [probe = held_probe_of(w)] { return 1; };
      const int out = on_blocking ? co_await run_on_blocking_threads(std::move(job))
                                  : co_await run_on_cpu_pool(std::move(job));
      EXPECT_TRUE(w->released_before_resume());
      EXPECT_EQ(out, 1);
    }(blocking));
  }
}

TEST_F(ReleaseBeforeResume, TaskGroupChildren) {
  for (const bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finish_all" : "wait_all");
    run([](bool use_finish) -> Task<void> {
      auto w = std::make_shared<ReleaseWatch>();
      Gate gate;
      detail::TaskGroup group(co_await boost::asio::this_coro::executor);
      group.spawn(held_until_gate(held_probe_of(w), gate.token()));
      gate.open();
      if (use_finish) {
        co_await group.finish_all();
      } else {
        co_await group.wait_all();
      }
      EXPECT_TRUE(w->released_before_resume());
    }(finish));
  }
}

TEST_F(ReleaseBeforeResume, TaskGroupChildrenStoppedByCancelAll) {
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn(held_until_cancelled(held_probe_of(w)));
    group.cancel_all();
    co_await group.wait_all();
    EXPECT_TRUE(w->released_before_resume());
  }());
}

// Opens `began`, then holds the probe until cancelled.
Task<void> opens_then_held(std::shared_ptr<HeldProbe> probe, std::shared_ptr<Gate> began) {
  began->open();
  auto held = held_until_cancelled(std::move(probe));
  co_await std::move(held);
}

// A group child bounded by a stop token; the token fires and, in the same turn of the strand, the
// group cancels its children, before the child's race has resumed (a processor stopping on the
// token its queued operations are bounded by). The group's wait ends only once the operation has
// been stopped and its frames are gone.
TEST_F(ReleaseBeforeResume, TaskGroupChildCancelledJustAfterItsBoundFired) {
  run([]() -> Task<void> {
    auto strand = Executor(boost::asio::make_strand(current_executor()));
    auto on_strand = spawn_on(strand, []() -> Task<void> {
      auto w = std::make_shared<ReleaseWatch>();
      Gate stop;
      auto began = std::make_shared<Gate>();
      detail::TaskGroup group(co_await boost::asio::this_coro::executor);
      group.spawn([](StopToken token, std::shared_ptr<HeldProbe> probe, std::shared_ptr<Gate> b) -> Task<void> {
        auto op = opens_then_held(std::move(probe), std::move(b));
        (void)co_await timeout_at_stop_token(std::move(token), std::move(op));
      }(stop.token(), held_probe_of(w), began));
      CO_ASSERT_TRUE(co_await testing::opened(*began));
      // No co_await in between: the race's resumption stays queued behind this turn.
      stop.open();
      group.cancel_all();
      co_await group.wait_all();
      EXPECT_TRUE(w->released_before_resume());
    }());
    co_await on_strand.join();
  }());
}

TEST_F(ReleaseBeforeResume, RaceSides) {
  // The operation wins; the bound wins (the operation is cancelled and unwinds); the token fires.
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    Gate gate;
    gate.open();
    auto r = co_await timeout(60'000, held_then_seven(held_probe_of(w), gate.token()));
    EXPECT_TRUE(w->released_before_resume());
    EXPECT_TRUE(r.has_value());
  }());
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    auto r = co_await timeout(1, held_until_cancelled(held_probe_of(w)));
    EXPECT_TRUE(w->released_before_resume());
    EXPECT_FALSE(r.has_value());
  }());
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    Gate stop;
    auto raced = spawn(timeout_at_stop_token(stop.token(), held_until_cancelled(held_probe_of(w))));
    stop.open();
    auto r = co_await raced.join();
    EXPECT_TRUE(w->released_before_resume());
    EXPECT_FALSE(r.has_value());
  }());
}

struct HeldProbeEvent {
  std::shared_ptr<HeldProbe> probe;
};

TEST_F(ReleaseBeforeResume, EventBusShutdown) {
  // A running handler's captures and its event.
  run([]() -> Task<void> {
    auto handler_watch = std::make_shared<ReleaseWatch>();
    auto event_watch = std::make_shared<ReleaseWatch>();
    EventBus bus;
    auto began = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    bus.subscribe<HeldProbeEvent>(
        [probe = held_probe_of(handler_watch), began, release](std::shared_ptr<const HeldProbeEvent>) -> Task<void> {
          began->open();
          co_await release->token().wait();
        });
    CO_ASSERT_TRUE(bus.startup());
    CO_ASSERT_TRUE(bus.post(HeldProbeEvent{held_probe_of(event_watch)}));
    CO_ASSERT_TRUE(co_await testing::opened(*began));
    release->open();
    co_await bus.shutdown();
    const bool handler_gone = handler_watch->released_before_resume();
    const bool event_gone = event_watch->released_before_resume();
    EXPECT_TRUE(handler_gone);
    EXPECT_TRUE(event_gone);
  }());
}

TEST_F(ReleaseBeforeResume, DeferredProcessorTerminate) {
  run([]() -> Task<void> {
    auto running = std::make_shared<ReleaseWatch>();
    DeferredStreamProcessor dsp;
    dsp.init();
    auto began = std::make_shared<Gate>();
    CO_ASSERT_TRUE(dsp.add_future([](std::shared_ptr<HeldProbe> p, std::shared_ptr<Gate> b) -> Task<void> {
      b->open();
      co_await held_until_cancelled(std::move(p));
    }(held_probe_of(running), began)));
    CO_ASSERT_TRUE(co_await testing::opened(*began));
    co_await dsp.terminate();
    EXPECT_TRUE(running->released_before_resume());
  }());
}

// Operations queued and never started: terminate right after adding them.
TEST_F(ReleaseBeforeResume, DeferredProcessorTerminateWithQueuedWork) {
  run([]() -> Task<void> {
    auto first = std::make_shared<ReleaseWatch>();
    auto second = std::make_shared<ReleaseWatch>();
    DeferredStreamProcessor dsp;
    dsp.init();
    CO_ASSERT_TRUE(dsp.add_future(held_until_cancelled(held_probe_of(first))));
    CO_ASSERT_TRUE(dsp.add_future(held_until_cancelled(held_probe_of(second))));
    co_await dsp.terminate();
    const bool first_gone = first->released_before_resume();
    const bool second_gone = second->released_before_resume();
    EXPECT_TRUE(first_gone);
    EXPECT_TRUE(second_gone);
  }());
}

TEST_F(ReleaseBeforeResume, IntervalStop) {
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    auto ticked = std::make_shared<Gate>();
    auto stop = interval("zzz0", 60'000, true, [probe = held_probe_of(w), ticked]() -> Task<void> {
      ticked->open();
      co_return;
    });
    CO_ASSERT_TRUE(co_await testing::opened(*ticked));
    co_await stop.stop();
    EXPECT_TRUE(w->released_before_resume());
  }());
}

TEST_F(ReleaseBeforeResume, TickTaskRunStop) {
  run([]() -> Task<void> {
    auto w = std::make_shared<ReleaseWatch>();
    auto began = std::make_shared<Gate>();
    TickTask<std::string> task("zzz1", 3600);
    // The run's own frame holds the probe; the routine object (kept by the task) holds nothing.
    task.set_routine([w, began](StopToken stop, Timestamp, Timestamp) -> Task<Result<void, std::string>> {
      return [](std::shared_ptr<HeldProbe> probe, StopToken s, std::shared_ptr<Gate> b) -> Task<Result<void, std::string>> {
        b->open();
        co_await s.wait();
        (void)probe;
        co_return Result<void, std::string>{};
      }(held_probe_of(w), std::move(stop), began);
    });
    CO_ASSERT_TRUE((co_await task.tick()).has_value());
    CO_ASSERT_TRUE(co_await testing::opened(*began));
    (void)co_await task.stop();
    EXPECT_TRUE(w->released_before_resume());
  }());
}

}  // namespace
}  // namespace brisel
