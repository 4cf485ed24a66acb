#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/deferred_stream_processor.hpp"
#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/interval.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/startup_lock.hpp"
#include "brisel-tools/src/tick_task.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using testing::Gate;
using testing::LogCapture;

class LifecycleTools : public ::testing::Test {
 protected:
  Runtime rt{2};
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
};

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// ---- startup lock ----

TEST_F(LifecycleTools, StartupLockNewIsShutDown) {
  StartupLock lock;
  EXPECT_FALSE(lock.enter());
  EXPECT_EQ(fmt::format("{}", lock.enter().error()), "Not started");
  EXPECT_FALSE(lock.stop_token());
  EXPECT_TRUE(lock.is_shut_down());
  EXPECT_FALSE(lock.is_started());
}

TEST_F(LifecycleTools, StartupGuardDroppedUncommittedLeavesItShutDownWithSource) {
  StartupLock lock;
  {
    auto guard = lock.startup();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(lock.enter());  // starting
    auto second = lock.startup();
    ASSERT_FALSE(second);
    EXPECT_EQ(fmt::format("{}", second.error()), "Already started");
    EXPECT_FALSE(lock.is_started());
    EXPECT_FALSE(lock.is_shut_down());
  }
  EXPECT_TRUE(lock.is_shut_down());
  EXPECT_TRUE(lock.stop_token());  // the failed startup's source stays until replaced
}

TEST_F(LifecycleTools, ShutdownFiresTokensFirstThenWaitsForEntries) {
  run([]() -> Task<void> {
    StartupLock lock;
    auto g = lock.startup();
    CO_ASSERT_TRUE(g);
    g->commit();
    EXPECT_TRUE(lock.is_started());
    auto token = *lock.stop_token();
    auto entered = lock.enter();
    CO_ASSERT_TRUE(entered);
    auto shutdown = spawn(lock.shutdown());
    // The token fires before the write side is had, so the shutdown cannot finish while `entered` lives.
    CO_ASSERT_TRUE(co_await timeout(3000, token.wait()));
    EXPECT_FALSE(shutdown.is_finished());
    EXPECT_FALSE(lock.enter());  // refused while the shutdown waits
    { auto done = std::move(*entered); }
    auto sg = co_await shutdown.join();
    CO_ASSERT_TRUE(sg);
    sg->commit();
    EXPECT_TRUE(lock.is_shut_down());
    auto again = co_await lock.shutdown();
    EXPECT_FALSE(again);  // already shut down
    // Restart works, with a fresh source.
    auto g2 = lock.startup();
    CO_ASSERT_TRUE(g2);
    g2->commit();
    EXPECT_FALSE(lock.stop_token()->stop_requested());
    // An abandoned shutdown leaves it started without a source.
    { auto abandoned = co_await lock.shutdown(); }
    EXPECT_TRUE(lock.is_started());
    EXPECT_FALSE(lock.stop_token());
  }());
}

// ---- tick task ----

struct LifecycleClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  MonotonicClock clock() const {
    return [n = now] { return n->load(); };
  }
  void advance_secs(std::uint64_t s) { *now += s * 1'000'000; }
};

struct RoutineProbe {
  std::atomic<int> runs{0};
  std::vector<std::pair<Timestamp, Timestamp>> args;
  std::mutex mutex;
  std::optional<Gate> hold;  // runs wait on it while set
  std::atomic<int> fail_next{0};
};

TickTask<std::string>::Routine make_routine(std::shared_ptr<RoutineProbe> p) {
  return [p](StopToken stop, Timestamp last, Timestamp now) -> Task<Result<void, std::string>> {
    return [](std::shared_ptr<RoutineProbe> probe, StopToken token, Timestamp l,
              Timestamp n) -> Task<Result<void, std::string>> {
      int run_no = ++probe->runs;
      std::optional<StopToken> hold;
      {
        std::lock_guard lock(probe->mutex);
        probe->args.emplace_back(l, n);
        if (probe->hold) hold = probe->hold->token();
      }
      if (hold) co_await timeout_at_stop_token(token, hold->wait());
      if (probe->fail_next.exchange(0)) co_return Err("run " + std::to_string(run_no) + " failed");
      co_return Result<void, std::string>{};
    }(p, stop, last, now);
  };
}

// Tick-task tests run on a one-thread runtime the test steps: after settle(), a run that waits on
// nothing has ended and its end is recorded.
class TickTasks : public ::testing::Test {
 protected:
  testing::SteppedRuntime rt;
  // The tick's (or stop's) output; a test failure when it did not end.
  template <class E>
  Result<void, E> run(Task<Result<void, E>> op) {
    auto out = rt.run(std::move(op));
    if (!out) return Err(E{});
    return std::move(*out);
  }
};

TEST_F(TickTasks, RunsFirstTickAndRespectsThePeriod) {
  LifecycleClock clock;
  TickTask<std::string> task("flush_task", 10, clock.clock());
  EXPECT_EQ(task.tick_period_us(), 10'000'000u);
  EXPECT_EQ(TickTask<std::string>::new_ms("t", 1500).tick_period_us(), 1'500'000u);
  auto probe = std::make_shared<RoutineProbe>();
  task.set_routine(make_routine(probe));
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_EQ(probe->runs, 1);
  EXPECT_FALSE(task.is_running());
  EXPECT_EQ(probe->args[0].first, 0u);  // previous start of the first run
  clock.advance_secs(9);
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_EQ(probe->runs, 1);
  clock.advance_secs(1);
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_EQ(probe->runs, 2);
  EXPECT_FALSE(task.is_running());
  EXPECT_EQ(probe->args[1].first, probe->args[0].second);
  EXPECT_TRUE(run(task.stop()));
}

TEST_F(TickTasks, RoutineMayBeACoroutineLambdaWithCaptures) {
  LifecycleClock clock;
  TickTask<std::string> task("captures", 10, clock.clock());
  auto seen = std::make_shared<std::atomic<int>>(0);
  const std::string label = "captured text that lives in the closure";
  Gate resume;
  // The captures live in the closure object, which must outlive the suspended run.
  task.set_routine([seen, label, t = resume.token()](StopToken, Timestamp, Timestamp) -> Task<Result<void, std::string>> {
    co_await t.wait();
    if (label.size() > 10) seen->fetch_add(1);
    co_return Result<void, std::string>{};
  });
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_TRUE(task.is_running());
  resume.open();
  rt.settle();
  EXPECT_EQ(*seen, 1);
  EXPECT_FALSE(task.is_running());
  EXPECT_TRUE(run(task.stop()));
}

TEST_F(TickTasks, LeavesARunningRunAloneAndStartsRightAfterIt) {
  LifecycleClock clock;
  TickTask<std::string> task("slow", 10, clock.clock());
  auto probe = std::make_shared<RoutineProbe>();
  probe->hold.emplace();
  task.set_routine(make_routine(probe));
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_TRUE(task.is_running());
  const Timestamp first_start = task.last_timestamp_us();
  for (int i = 0; i < 3; ++i) {
    clock.advance_secs(10);
    EXPECT_TRUE(run(task.tick()));  // due, but the run is still going
  }
  EXPECT_EQ(probe->runs, 1);
  EXPECT_EQ(task.last_timestamp_us(), first_start);
  {
    std::lock_guard lock(probe->mutex);
    probe->hold.reset();  // opens the gate
  }
  rt.settle();
  EXPECT_FALSE(task.is_running());
  EXPECT_TRUE(run(task.tick()));  // no time passed since, still starts at once
  rt.settle();
  EXPECT_EQ(probe->runs, 2);
  EXPECT_FALSE(task.is_running());
  EXPECT_TRUE(run(task.stop()));
}

// A run error whose move can park, once, at the first move made after the task reports the run as
// no longer running. The run's output is still moved on its way into the run's join record after
// that, so parking there holds the run between its routine's end and the end being recorded.
struct ParkingError {
  struct Park {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<bool()> running;
    bool armed = false;
    bool parked = false;
    bool released = false;
    Gate parked_gate;  // opened once parked
  };
  std::shared_ptr<Park> park;
  std::string text;

  ParkingError(std::shared_ptr<Park> p, std::string t) : park(std::move(p)), text(std::move(t)) {}
  ParkingError(ParkingError&& other) noexcept : park(std::move(other.park)), text(std::move(other.text)) {
    maybe_park();
  }
  ParkingError& operator=(ParkingError&& other) noexcept {
    park = std::move(other.park);
    text = std::move(other.text);
    maybe_park();
    return *this;
  }

  void maybe_park() {
    if (!park) return;
    std::unique_lock lock(park->mutex);
    if (!park->armed || park->running()) return;
    park->armed = false;
    park->parked = true;
    // Opened from outside the runtime: a wake made on this thread would wait in its own queue
    // behind this park, and the test goes on on the runtime's other thread meanwhile.
    std::thread([gate = &park->parked_gate] { gate->open(); }).join();
    park->cv.wait_for(lock, std::chrono::seconds(10), [&] { return park->released; });
  }
};

TEST_F(LifecycleTools, TickTaskStartsTheNextRunWhileTheEndedRunIsStillBeingRecorded) {
  run([]() -> Task<void> {
    LifecycleClock clock;
    TickTask<ParkingError> task("recording", 0, clock.clock());  // every tick is due
    auto park = std::make_shared<ParkingError::Park>();
    park->running = [&task] { return task.is_running(); };
    auto runs = std::make_shared<std::atomic<int>>(0);
    Gate gate;
    task.set_routine([park, runs, token = gate.token()](StopToken, Timestamp,
                                                        Timestamp) -> Task<Result<void, ParkingError>> {
      return [](std::shared_ptr<ParkingError::Park> p, std::shared_ptr<std::atomic<int>> n,
                StopToken hold) -> Task<Result<void, ParkingError>> {
        if (++*n == 1) {
          co_await hold.wait();
          co_return Err(ParkingError(p, "run 1 failed"));
        }
        co_return Result<void, ParkingError>{};
      }(park, runs, token);
    });
    CO_ASSERT_TRUE(co_await task.tick());
    CO_ASSERT_TRUE(task.is_running());  // marked before the tick returns
    {
      std::lock_guard lock(park->mutex);
      park->armed = true;
    }
    gate.open();
    CO_ASSERT_TRUE(co_await testing::opened(park->parked_gate));
    EXPECT_FALSE(task.is_running());
    // spawn() dispatches: from a runtime thread the new task runs here, up to its first wait,
    // before spawn returns. The tick's lock is free and nothing else waits before it joins the
    // run that is still being recorded, so the tick is parked in that join by now.
    bool entered = false;
    auto tick = spawn([](TickTask<ParkingError>& t, bool* in) -> Task<Result<void, ParkingError>> {
      *in = true;
      co_return co_await t.tick();
    }(task, &entered));
    CO_ASSERT_TRUE(entered);
    EXPECT_FALSE(tick.is_finished());
    {
      std::lock_guard lock(park->mutex);
      park->released = true;
    }
    park->cv.notify_all();
    auto reported = co_await tick.join();
    CO_ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().text, "run 1 failed");
    EXPECT_TRUE(co_await task.stop());  // awaits the second run
    EXPECT_EQ(*runs, 2);
    EXPECT_FALSE(task.is_running());
  }());
}

TEST_F(TickTasks, ReportsAFailedRunOnceFromTheNextStartingTick) {
  LifecycleClock clock;
  TickTask<std::string> task("failing", 0, clock.clock());  // period 0: every tick is due
  auto probe = std::make_shared<RoutineProbe>();
  probe->fail_next = 1;
  task.set_routine(make_routine(probe));
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_EQ(probe->runs, 1);
  EXPECT_FALSE(task.is_running());
  auto second = run(task.tick());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "run 1 failed");
  rt.settle();
  EXPECT_EQ(probe->runs, 2);  // the next run started all the same
  EXPECT_FALSE(task.is_running());
  EXPECT_TRUE(run(task.tick()));  // reported once
  EXPECT_TRUE(run(task.stop()));
}

TEST_F(TickTasks, StopFiresTheTokenAndReturnsTheRunsError) {
  LifecycleClock clock;
  TickTask<std::string> task("stoppable", 1, clock.clock());
  EXPECT_TRUE(run(task.stop()));  // never ran
  EXPECT_TRUE(run(task.stop()));
  auto probe = std::make_shared<RoutineProbe>();
  probe->hold.emplace();
  probe->fail_next = 1;
  task.set_routine(make_routine(probe));
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_TRUE(task.is_running());
  auto stopped = run(task.stop());  // the hold ends through the stop token
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "run 1 failed");
  EXPECT_FALSE(task.is_running());
  // The next due tick starts a new run with a fresh token.
  clock.advance_secs(1);
  {
    std::lock_guard lock(probe->mutex);
    probe->hold.reset();
  }
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_EQ(probe->runs, 2);
  EXPECT_FALSE(task.is_running());
  EXPECT_TRUE(run(task.stop()));
}

TEST_F(TickTasks, DueTestIgnoresTheWallClockStepping) {
  LifecycleClock clock;
  Timestamp wall = 5'000'000'000'000'000ull;
  auto previous = set_wall_clock_source([&wall] { return wall; });
  TickTask<std::string> task("wall", 10, clock.clock());
  auto probe = std::make_shared<RoutineProbe>();
  task.set_routine(make_routine(probe));
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  wall -= 3'600'000'000ull;  // wall clock set back one hour
  clock.advance_secs(10);
  EXPECT_TRUE(run(task.tick()));
  rt.settle();
  EXPECT_EQ(probe->runs, 2);
  EXPECT_FALSE(task.is_running());
  // The routine still sees wall-clock times.
  ASSERT_EQ(probe->args.size(), 2u);
  EXPECT_EQ(probe->args[1].first, 5'000'000'000'000'000ull);
  EXPECT_EQ(probe->args[1].second, wall);
  set_wall_clock_source(previous);
  EXPECT_TRUE(run(task.stop()));
}

TEST_F(LifecycleTools, TickTaskRoutineMisuseIsFatal) {
  LogCapture log;
  TickTask<std::string> twice("twice", 1);
  twice.set_routine(make_routine(std::make_shared<RoutineProbe>()));
  EXPECT_THROW(twice.set_routine(make_routine(std::make_shared<RoutineProbe>())), Panic);
  EXPECT_EQ(log.count("called `Result::unwrap_or_log()` on an `Err` value"), 1u);
  TickTask<std::string> none("none", 1);
  EXPECT_THROW(run(none.tick()), Panic);
  EXPECT_EQ(log.count("called `Option::unwrap_or_log()` on a `None` value"), 1u);
}

// ---- event bus ----

struct EventA {
  int n;
};
struct EventB {
  static constexpr std::string_view kEventTypeName = "brisel_tools::tests::EventB";
};
struct EventNobodyWants {
  static constexpr std::string_view kEventTypeName = "tests::EventNobodyWants";
};

TEST_F(LifecycleTools, EventBusPostNeedsAStartedBus) {
  run([]() -> Task<void> {
    Gate handled;
    EventBus bus;
    std::atomic<int> calls{0};
    bus.subscribe<EventA>([&](std::shared_ptr<const EventA>) -> Task<void> {
      ++calls;
      handled.open();
      co_return;
    });
    auto refused = bus.post(EventA{1});
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "Not started");
    CO_ASSERT_TRUE(bus.startup());
    EXPECT_FALSE(bus.startup());
    EXPECT_TRUE(bus.post(EventA{2}));
    EXPECT_TRUE(co_await testing::opened(handled));
    EXPECT_EQ(calls, 1);
    co_await bus.shutdown();
    EXPECT_FALSE(bus.post(EventA{3}));
    co_await bus.shutdown();  // a second shutdown returns at once
  }());
}

TEST_F(LifecycleTools, EventBusDispatchesInOrderAndHandlersOfOneEventConcurrently) {
  run([]() -> Task<void> {
    EventBus bus;
    std::mutex m;
    std::vector<std::string> trace;
    auto note = [&](std::string s) {
      std::lock_guard lock(m);
      trace.push_back(std::move(s));
    };
    // Two handlers of A that each wait for the other's side effect.
    auto gate1 = std::make_shared<Gate>();
    auto gate2 = std::make_shared<Gate>();
    bus.subscribe<EventA>([&, gate1, gate2](std::shared_ptr<const EventA>) -> Task<void> {
      note("A1 start");
      gate1->open();
      co_await gate2->token().wait();
      note("A1 end");
    });
    bus.subscribe<EventA>([&, gate1, gate2](std::shared_ptr<const EventA>) -> Task<void> {
      note("A2 start");
      gate2->open();
      co_await gate1->token().wait();
      note("A2 end");
    });
    auto b_done = std::make_shared<Gate>();
    bus.subscribe<EventB>([&, b_done](std::shared_ptr<const EventB>) -> Task<void> {
      note("B");
      b_done->open();
      co_return;
    });
    CO_ASSERT_TRUE(bus.startup());
    EXPECT_TRUE(bus.post(EventA{1}));
    EXPECT_TRUE(bus.post(EventB{}));
    EXPECT_TRUE(co_await testing::opened(*b_done));
    co_await bus.shutdown();
    CO_ASSERT_TRUE(trace.size() == 5u);
    EXPECT_EQ(trace.back(), "B");  // every handler of A finished before B started
    EXPECT_EQ(trace[0], "A1 start");
  }());
}

TEST_F(LifecycleTools, EventBusSubscriptionIdsAreReusedLastFreedFirst) {
  EventBus bus;
  auto handler = [](std::shared_ptr<const EventA>) -> Task<void> { co_return; };
  auto s0 = bus.subscribe<EventA>(handler);
  auto s1 = bus.subscribe<EventA>(handler);
  auto s2 = bus.subscribe<EventA>(handler);
  EXPECT_EQ(s0.id, 0u);
  EXPECT_EQ(s2.id, 2u);
  bus.unsubscribe(s1);
  EXPECT_EQ(bus.subscribe<EventA>(handler).id, 1u);
  EXPECT_EQ(bus.subscribe<EventA>(handler).id, 3u);
  // An id missing from an existing list is a broken invariant.
  LogCapture log;
  EXPECT_THROW(bus.unsubscribe(EventBusSubscription{42, typeid(EventA)}), Panic);
}

TEST_F(LifecycleTools, EventBusLogsOnlyForTypesWithoutAList) {
  LogCapture log;
  run([&]() -> Task<void> {
    EventBus bus;
    auto sub = bus.subscribe<EventB>([](std::shared_ptr<const EventB>) -> Task<void> { co_return; });
    bus.unsubscribe(sub);
    // Events are handled in order: once the last one's handler runs, the first two are through.
    Gate last_handled;
    bus.subscribe<EventA>([&](std::shared_ptr<const EventA>) -> Task<void> {
      last_handled.open();
      co_return;
    });
    CO_ASSERT_TRUE(bus.startup());
    bus.post(EventB{});
    bus.post(EventNobodyWants{});
    bus.post(EventA{1});
    EXPECT_TRUE(co_await testing::opened(last_handled));
    co_await bus.shutdown();
  }());
  EXPECT_EQ(log.count("no handlers for event: "), 1u);
  EXPECT_EQ(log.count("no handlers for event: tests::EventNobodyWants"), 1u);
}

TEST_F(LifecycleTools, EventBusShutdownWaitsForRunningHandlerAndClearsSubscriptions) {
  run([]() -> Task<void> {
    Gate began;
    EventBus bus;
    auto release = std::make_shared<Gate>();
    std::atomic<bool> finished{false};
    bus.subscribe<EventA>([&, release](std::shared_ptr<const EventA>) -> Task<void> {
      began.open();
      co_await release->token().wait();
      finished = true;
    });
    CO_ASSERT_TRUE(bus.startup());
    bus.post(EventA{1});
    CO_ASSERT_TRUE(co_await testing::opened(began));
    auto shutdown = spawn(bus.shutdown());
    co_await sleep(2);
    EXPECT_FALSE(shutdown.is_finished());  // the handler holds it until released
    release->open();
    CO_ASSERT_TRUE(co_await timeout(10'000, shutdown.join()));
    EXPECT_TRUE(finished);
    EXPECT_EQ(bus.handler_type_count(), 0u);
    EXPECT_EQ(bus.next_sub_id(), 0u);
    // Start again: a new processor, an empty table.
    CO_ASSERT_TRUE(bus.startup());
    auto sub = bus.subscribe<EventA>([](std::shared_ptr<const EventA>) -> Task<void> { co_return; });
    EXPECT_EQ(sub.id, 0u);
    co_await bus.shutdown();
  }());
}

TEST_F(LifecycleTools, EventBusHandlerPanicReachesShutdown) {
  LogCapture log;
  EXPECT_THROW(run([]() -> Task<void> {
                 EventBus bus;
                 auto reached = std::make_shared<Gate>();
                 bus.subscribe<EventA>([reached](std::shared_ptr<const EventA>) -> Task<void> {
                   reached->open();
                   throw Panic("handler broke");
                   co_return;
                 });
                 (void)bus.startup();
                 (void)bus.post(EventA{1});
                 co_await testing::opened(*reached);
                 co_await sleep(2);
                 co_await bus.shutdown();
               }()),
               Panic);
}

// ---- deferred stream processor ----

TEST_F(LifecycleTools, DeferredProcessorRunsQueuedWorkUntilTerminated) {
  run([]() -> Task<void> {
    DeferredStreamProcessor dsp;
    std::atomic<int> ran{0};
    EXPECT_FALSE(dsp.add_future([](std::atomic<int>* r) -> Task<void> {
      ++*r;
      co_return;
    }(&ran)));
    dsp.init();
    auto gate = std::make_shared<Gate>();
    auto waiter_done = std::make_shared<Gate>();
    // One waits for the other's side effect: they progress side by side.
    EXPECT_TRUE(dsp.add_future([](std::shared_ptr<Gate> g, std::shared_ptr<Gate> done) -> Task<void> {
      co_await g->token().wait();
      done->open();
    }(gate, waiter_done)));
    EXPECT_TRUE(dsp.add_future([](std::shared_ptr<Gate> g, std::atomic<int>* r) -> Task<void> {
      ++*r;
      g->open();
      co_return;
    }(gate, &ran)));
    EXPECT_TRUE(co_await testing::opened(*waiter_done));
    EXPECT_EQ(ran, 1);
    // A future still waiting when terminate comes is dropped unfinished.
    std::atomic<bool> never_finished{true};
    Gate never;
    dsp.add_future([](StopToken t, std::atomic<bool>* flag) -> Task<void> {
      co_await t.wait();
      *flag = false;
    }(never.token(), &never_finished));
    co_await sleep(1);
    auto r = co_await timeout(1000, dsp.terminate());
    EXPECT_TRUE(r);
    EXPECT_TRUE(never_finished);
    EXPECT_FALSE(dsp.add_future([]() -> Task<void> { co_return; }()));
    co_await dsp.terminate();  // second terminate finds nothing
  }());
}

TEST_F(LifecycleTools, DeferredProcessorReinitReportsTheReplacedTask) {
  LogCapture log;
  run([]() -> Task<void> {
    DeferredStreamProcessor dsp;
    dsp.init();
    dsp.init();
    co_await dsp.terminate();
  }());
  EXPECT_EQ(log.count("MustJoinHandle was not completed upon drop."), 1u);
}

// ---- CPU pool and blocking work ----

TEST_F(LifecycleTools, RunBySizePlacesWorkByItsSize) {
  run([]() -> Task<void> {
    const std::string runtime_thread = thread_name();
    struct Case {
      std::size_t size;
      bool on_pool;
    } cases[] = {{0, false}, {1023, false}, {1024, false}, {8191, false}, {8192, true}, {100000, true}};
    for (const auto& c : cases) {
      std::string where = co_await run_by_size(c.size, kInlineLimit, kYieldLimit, [] { return thread_name(); });
      EXPECT_EQ(where.starts_with("brisel-cpu-"), c.on_pool) << c.size << " ran on " << where;
    }
    EXPECT_EQ(co_await run_on_cpu_pool([] { return 6 * 7; }), 42);
    co_await run_on_cpu_pool([] {});
    std::string blocking = co_await run_on_blocking_threads([] { return thread_name(); });
    EXPECT_TRUE(blocking.starts_with("brisel-blocking")) << blocking;
    EXPECT_GE(cpu_pool_thread_count(), 1u);
  }());
}

TEST_F(LifecycleTools, PoolJobThatFailsIsAFatalLostResult) {
  LogCapture log;
  EXPECT_THROW(run(run_on_cpu_pool([]() -> int { throw std::runtime_error("job broke"); })), Panic);
  EXPECT_EQ(log.count("called `Result::unwrap_or_log()` on an `Err` value: Disconnected"), 1u);
}

// ---- sleep and interval ----

TEST_F(LifecycleTools, SleepZeroYieldsAndShortSleepWaits) {
  run([]() -> Task<void> {
    co_await sleep(0);
    const auto t0 = std::chrono::steady_clock::now();
    co_await sleep(2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2));
  }());
}

TEST_F(LifecycleTools, IntervalImmediateTicksOnAGridAndStopsPromptly) {
  run([]() -> Task<void> {
    std::atomic<int> ticks{0};
    Gate first, third;
    auto stop = interval("test interval", 3, true, [&]() -> Task<void> {
      const int n = ++ticks;
      if (n == 1) first.open();
      if (n == 3) third.open();
      co_return;
    });
    // The first tick comes at once, the next ones on the 3 ms grid.
    EXPECT_TRUE(co_await testing::opened(first, 1000));
    CO_ASSERT_TRUE(co_await testing::opened(third));
    co_await stop.stop();
    const int after = ticks;
    co_await sleep(5);
    EXPECT_EQ(ticks, after);
  }());
}

// The grid comes from the interval's clock, here one that the callbacks move: each leaves it just
// short of a grid point, so that a loop on the grid waits under a millisecond, or in the middle of
// a period. A loop that counted a period from each callback's end would wait a whole minute and
// fail the bounded wait; one that made up the tick an overrun missed would run again at once.
TEST_F(LifecycleTools, IntervalTicksStayOnTheGridOfItsClockAndSkipTheTicksAnOverrunMissed) {
  run([]() -> Task<void> {
    constexpr std::uint64_t kPeriodUs = 60'000'000;
    constexpr std::uint64_t kShortUs = 500;
    auto now = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Where each run leaves the clock.
    const std::vector<std::uint64_t> ends = {
        kPeriodUs - kShortUs,          // the immediate run
        2 * kPeriodUs - kShortUs,      // the next tick on the grid, not a period after this run
        4 * kPeriodUs - kShortUs,      // overruns the tick at 3 periods: skipped, the next at 4
        4 * kPeriodUs + kPeriodUs / 2  // the next tick half a period away
    };
    std::vector<std::uint64_t> seen;  // the clock as each run found it
    Gate last;
    auto stop = interval(
        "grid", static_cast<std::uint32_t>(kPeriodUs / 1000), true,
        [&]() -> Task<void> {
          seen.push_back(now->load());
          if (seen.size() <= ends.size()) now->store(ends[seen.size() - 1]);
          if (seen.size() == ends.size()) last.open();
          co_return;
        },
        [now] { return now->load(); });
    const bool reached = co_await testing::opened(last);
    // The loop now waits half a period: stopping ends the wait without another run.
    co_await stop.stop();
    CO_ASSERT_TRUE(reached);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, kPeriodUs - kShortUs, 2 * kPeriodUs - kShortUs,
                                                4 * kPeriodUs - kShortUs}));
  }());
}

// One worker, so the order is fixed: the stop waits for the loop, which sits in its callback; only
// then does the dropper run, destroy the IntervalStop and let the callback end.
TEST(IntervalStopLifetime, TheIntervalStopMayBeDroppedWhileItsStopWaits) {
  Runtime rt{1};
  LogCapture log;
  rt.block_on([]() -> Task<void> {
    Gate gate;
    auto in_callback = std::make_shared<std::atomic<int>>(0);
    auto entered_gate = std::make_shared<Gate>();
    auto stop = std::make_unique<IntervalStop>(interval(
        "dropped while stopping", 1000, true, [in_callback, entered_gate, token = gate.token()]() -> Task<void> {
          return [](std::shared_ptr<std::atomic<int>> entered, std::shared_ptr<Gate> signal,
                    StopToken hold) -> Task<void> {
            ++*entered;
            signal->open();
            co_await hold.wait();
          }(in_callback, entered_gate, token);
        }));
    CO_ASSERT_TRUE(co_await testing::opened(*entered_gate));
    CO_ASSERT_TRUE(*in_callback == 1);
    auto waiting = stop->stop();
    auto dropper = spawn([](std::unique_ptr<IntervalStop>& owner, Gate& g) -> Task<void> {
      owner.reset();
      g.open();
      co_return;
    }(stop, gate));
    co_await std::move(waiting);
    co_await dropper.join();
    EXPECT_EQ(*in_callback, 1);
  }());
  EXPECT_EQ(log.count("MustJoinHandle was not completed upon drop"), 0u);
}

}  // namespace
}  // namespace brisel
