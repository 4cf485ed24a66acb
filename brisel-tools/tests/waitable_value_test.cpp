#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

TEST(WaiterState, SetTwiceKeepsTheFirstAndWakesNobody) {
  detail::WaiterState<std::optional<int>> state;
  auto w0 = detail::WaitNode::make();
  auto w1 = detail::WaitNode::make();
  state.value_waiters.emplace(3, w1);
  state.value_waiters.emplace(1, w0);
  auto first = detail::set_value(state, 7);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0], w0);  // id order
  EXPECT_EQ(state.value_waiters.size(), 2u);  // they stay until released
  EXPECT_FALSE(detail::set_value(state, 8));
  EXPECT_EQ(*state.slot, 7);
}

TEST(WaiterState, LastValueWaiterReleaseWakesResolutionWaiters) {
  detail::WaiterState<bool> flag;
  auto r = detail::WaitNode::make();
  flag.value_waiters.emplace(0, detail::WaitNode::make());
  flag.value_waiters.emplace(1, detail::WaitNode::make());
  flag.resolution_waiters.emplace(2, r);
  EXPECT_TRUE(detail::release_value_waiter(flag, 0).empty());  // not resolved yet
  flag.slot = true;
  EXPECT_TRUE(detail::release_value_waiter(flag, 7).empty());  // unknown id, one waiter left
  auto wake = detail::release_value_waiter(flag, 1);
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_EQ(wake[0], r);
  EXPECT_EQ(flag.free_ids, (std::vector<std::size_t>{0, 7, 1}));
}

// The last value waiter leaving before the value is set wakes nobody; the resolution waiter is
// woken by a later release once the value is set. `set` is the slot of a set value: both forms,
// which differ only in how they tell that.
template <class Slot>
void last_release_before_the_value_wakes_nobody(Slot set) {
  detail::WaiterState<Slot> state;
  auto r = detail::WaitNode::make();
  state.value_waiters.emplace(0, detail::WaitNode::make());
  state.resolution_waiters.emplace(1, r);
  EXPECT_TRUE(detail::release_value_waiter(state, 0).empty());
  EXPECT_TRUE(state.value_waiters.empty());
  state.slot = set;
  state.value_waiters.emplace(2, detail::WaitNode::make());
  auto wake = detail::release_value_waiter(state, 2);
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_EQ(wake[0], r);
}

TEST(WaiterState, LastValueWaiterLeavingBeforeTheValueIsSetWakesNobody) {
  last_release_before_the_value_wakes_nobody(std::optional<int>(7));
  last_release_before_the_value_wakes_nobody(true);
}

// Starts `wait` after opening `arrived`. On one worker the test resumes only once the wait has
// registered and parked, since nothing else runs on that thread between the two.
template <class T>
Task<T> announced(std::shared_ptr<testing::Gate> arrived, Task<T> wait) {
  arrived->open();
  co_return co_await std::move(wait);
}

TEST(WaitableValue, WaitersGetTheValueAndResolutionFollows) {
  Runtime rt(1);
  rt.block_on([]() -> Task<void> {
    WaitableValue<std::string> v;
    std::array<std::shared_ptr<testing::Gate>, 3> arrived{
        std::make_shared<testing::Gate>(), std::make_shared<testing::Gate>(), std::make_shared<testing::Gate>()};
    auto a = spawn(announced(arrived[0], v.wait()));
    auto b = spawn(announced(arrived[1], v.wait()));
    auto resolved = spawn(announced(arrived[2], v.wait_resolved()));
    for (const auto& g : arrived) CO_ASSERT_TRUE(co_await testing::opened(*g));
    EXPECT_FALSE(resolved.is_finished());
    EXPECT_TRUE(v.set("ready"));
    EXPECT_FALSE(v.set("later"));
    EXPECT_EQ(co_await a.join(), "ready");
    EXPECT_EQ(co_await b.join(), "ready");
    co_await resolved.join();
    EXPECT_EQ(co_await v.wait(), "ready");  // after the fact: at once
    // A waiter cancelled by a time-out leaves without blocking resolution.
    WaitableFlag f;
    auto r = co_await timeout(2, f.wait());
    EXPECT_FALSE(r);
    f.set();
    auto res = co_await timeout(1000, f.wait_resolved());
    EXPECT_TRUE(res);
  }());
}

}  // namespace
}  // namespace brisel
