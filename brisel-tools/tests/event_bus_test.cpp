// The bus's processor across start-up and shutdown: an idle processor stops when the bus shuts
// down, and events still queued then are delivered by the next run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/event_bus.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using testing::Gate;

struct Numbered {
  int n;
};
struct Probe {};

struct Seen {
  std::mutex mutex;
  std::vector<int> numbers;
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return numbers;
  }
};

// Records each number; `reached` opens once `reach_count` numbers are recorded.
void record_numbers(EventBus& bus, std::shared_ptr<Seen> seen, std::shared_ptr<Gate> hold_first,
                    std::shared_ptr<Gate> reached, std::size_t reach_count) {
  bus.subscribe<Numbered>([seen, hold_first, reached, reach_count](std::shared_ptr<const Numbered> e) -> Task<void> {
    {
      std::lock_guard lock(seen->mutex);
      seen->numbers.push_back(e->n);
      if (seen->numbers.size() == reach_count) reached->open();
    }
    if (e->n == 1 && hold_first) co_await hold_first->token().wait();
  });
}

// Runs `f`; a run that has not returned after `seconds` ends the test program, so that a hang
// fails instead of stalling the suite.
template <class F>
void within(int seconds, F f) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread watchdog([&] {
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      std::fprintf(stderr, "event bus test: no progress for %d s\n", seconds);
      std::_Exit(1);
    }
  });
  f();
  done.set_value();
  watchdog.join();
}

Task<void> shutdown_with_events_left_then_restart() {
  EventBus bus;
  auto seen = std::make_shared<Seen>();
  auto gate = std::make_shared<Gate>();
  auto first_seen = std::make_shared<Gate>();
  record_numbers(bus, seen, gate, first_seen, 1);
  CO_ASSERT_TRUE(bus.startup());
  for (int n : {1, 2, 3}) CO_ASSERT_TRUE(bus.post(Numbered{n}));
  CO_ASSERT_TRUE(co_await testing::opened(*first_seen));
  // The handler of 1 holds the dispatch; shutdown waits for it, and posting is refused from the
  // moment shutdown waits.
  // spawn() dispatches: from a runtime thread the new task runs here, up to its first wait, before
  // spawn returns. The shutdown does not wait before it queues for the dispatch's side of the
  // lock, so it is queued by now.
  auto shutdown = spawn(bus.shutdown());
  EXPECT_FALSE(shutdown.is_finished());
  EXPECT_FALSE(bus.post(Probe{})) << "posting still accepted while shutdown waits";
  gate->open();
  co_await shutdown.join();
  EXPECT_EQ(seen->get(), std::vector<int>{1});

  auto all_seen = std::make_shared<Gate>();
  record_numbers(bus, seen, nullptr, all_seen, 3);
  CO_ASSERT_TRUE(bus.startup());
  EXPECT_TRUE(co_await testing::opened(*all_seen, 2000));
  co_await bus.shutdown();
  EXPECT_EQ(seen->get(), (std::vector<int>{1, 2, 3}));
}

// Shutdown must be able to stop a processor parked on its empty queue.
TEST(EventBusQueue, IdleBusShutsDownAfterEveryStart) {
  for (std::size_t threads : {1u, 4u}) {
    Runtime rt{threads};
    EventBus bus;
    for (int round = 0; round < 20; ++round) {
      within(10, [&] {
        rt.block_on([](EventBus& b) -> Task<void> {
          CO_ASSERT_TRUE(b.startup());
          co_return;
        }(bus));
        rt.block_on(bus.shutdown());
      });
    }
  }
}

// Several rounds on several threads: the restarted processor must not take an event before the
// bus counts as started.
TEST(EventBusQueue, EventsLeftAtShutdownAreDeliveredByTheNextRun) {
  Runtime rt{4};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    within(30, [&] { rt.block_on(shutdown_with_events_left_then_restart()); });
    if (::testing::Test::HasFailure()) break;
  }
}

// An unsubscribe while a run of the handler is in flight: the run's coroutine reaches the
// handler's captures through its closure, which must stay until the run ends, and go with it.
TEST(EventBusQueue, HandlerUnsubscribedWhileRunningKeepsItsCapturesForTheRun) {
  Runtime rt{2};
  within(30, [&] {
    rt.block_on([]() -> Task<void> {
      EventBus bus;
      auto began = std::make_shared<Gate>();
      auto release = std::make_shared<Gate>();
      auto seen = std::make_shared<std::atomic<std::size_t>>(0);
      auto sub = bus.subscribe<Numbered>(
          [began, release, seen, label = std::string(40, 'z')](std::shared_ptr<const Numbered> e) -> Task<void> {
            began->open();
            co_await release->token().wait();
            seen->store(label.size() + static_cast<std::size_t>(e->n));
          });
      CO_ASSERT_TRUE(bus.startup());
      CO_ASSERT_TRUE(bus.post(Numbered{2}));
      CO_ASSERT_TRUE(co_await testing::opened(*began));
      bus.unsubscribe(sub);
      EXPECT_EQ(bus.handler_type_count(), 1u);
      release->open();
      co_await bus.shutdown();
      EXPECT_EQ(seen->load(), 42u);
      EXPECT_EQ(release.use_count(), 1) << "the closure outlived the bus' shutdown";
    }());
  });
}

}  // namespace
}  // namespace brisel
