// A join that parks until its task ends: the commonest use of a handle, where the wait node is
// shared by the joiner and the task's state.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

Task<int> five_after(StopToken gate) {
  co_await gate.wait();
  co_return 5;
}

Task<void> open_gate(testing::Gate& gate) {
  gate.open();
  co_return;
}

// With one worker the spawned tasks run only once the joiner parks, so the task surely ends after
// the join began; with four the same holds most of the time, and the output must be right either way.
TEST(MustJoinHandleWait, JoinParkedUntilTheTaskEndsDeliversItsOutput) {
  for (std::size_t threads : {1u, 4u}) {
    Runtime rt{threads};
    for (int i = 0; i < 50; ++i) {
      const int v = rt.block_on([]() -> Task<int> {
        testing::Gate gate;
        auto h = spawn(five_after(gate.token()));
        auto opener = spawn(open_gate(gate));
        const int out = co_await h.join();  // the task waits for the gate: the join parks
        co_await opener.join();
        co_return out;
      }());
      ASSERT_EQ(v, 5) << threads << " threads, round " << i;
    }
  }
}

Task<int> seven_after(StopToken gate) {
  co_await gate.wait();
  co_return 7;
}

Task<int> join_of(MustJoinHandle<int>& handle) { co_return co_await handle.join(); }

// One worker: a spawned task runs only once the test coroutine waits, so the first join is surely
// parked before the second one comes.
TEST(MustJoinHandleWait, ASecondConcurrentJoinIsRefusedAndTheFirstStillGetsTheOutput) {
  Runtime rt{1};
  testing::LogCapture log;
  rt.block_on([&]() -> Task<void> {
    testing::Gate gate;
    auto handle = spawn(seven_after(gate.token()));
    auto first = spawn(join_of(handle));
    co_await sleep(0);
    bool refused = false;
    try {
      // Bounded, so that a join that parks instead of refusing fails the test rather than hangs it.
      (void)co_await timeout(100, handle.join());
      ADD_FAILURE() << "the second join was not refused";
    } catch (const Panic&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(log.count("MustJoinHandle joined by a second task while a join is under way"), 1u);
    gate.open();
    // Bounded, so that a first join left parked fails the test rather than hangs it.
    const auto got = co_await timeout(3000, first.join());
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
  }());
}

TEST(MustJoinHandleWait, AJoinAbandonedByItsTimeoutLeavesTheHandleJoinable) {
  Runtime rt{2};
  rt.block_on([]() -> Task<void> {
    testing::Gate gate;
    auto handle = spawn(seven_after(gate.token()));
    auto abandoned = co_await timeout(2, handle.join());
    EXPECT_FALSE(abandoned);
    EXPECT_FALSE(handle.completed());
    gate.open();
    EXPECT_EQ(co_await handle.join(), 7);
  }());
}

// The handle is moved away, or dropped, while a task is parked joining it. The join goes on with
// the task's state, not with the handle object it started from; a moved handle counts as completed
// once the join delivered, a dropped one was dropped uncompleted (logged once).
TEST(MustJoinHandleWait, AHandleMovedOrDroppedWhileJoinedLeavesTheJoinIntact) {
  for (const bool move_it : {true, false}) {
    SCOPED_TRACE(move_it ? "moved" : "dropped");
    Runtime rt{1};
    testing::LogCapture log;
    rt.block_on([](bool keep) -> Task<void> {
      testing::Gate gate;
      auto slot = std::make_unique<MustJoinHandle<int>>(spawn(seven_after(gate.token())));
      auto joiner = spawn(join_of(*slot));
      for (int i = 0; i < 4; ++i) co_await sleep(0);  // the joiner parks
      std::optional<MustJoinHandle<int>> moved;
      if (keep) moved.emplace(std::move(*slot));
      slot.reset();  // the joined handle object is gone
      gate.open();
      EXPECT_EQ(co_await joiner.join(), 7);
      if (moved) {
        EXPECT_TRUE(moved->completed());
        EXPECT_TRUE(moved->is_finished());
      }
    }(move_it));
    EXPECT_EQ(log.count("MustJoinHandle was not completed upon drop."), move_it ? 0u : 1u);
  }
}

}  // namespace
}  // namespace brisel
