// The operation waiter: registration, completion, time-outs, collisions, and who may answer.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "brisel-core/src/rpc_processor/operation_waiter.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-tools/src/resume_here.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using Waiter = OperationWaiter<std::string, int>;

TEST(RpcOpWaitTimeout, MicrosecondsToWholeMilliseconds) {
  struct Case {
    TimestampDuration us;
    std::uint32_t ms;
  };
  for (const Case& c : {Case{5'000'000, 5000}, Case{999, 0}, Case{1'999, 1}, Case{4'294'967'295'999, 4'294'967'295u},
                        Case{4'294'967'296'000, 4'294'967'295u}, Case{~std::uint64_t{0}, 4'294'967'295u}}) {
    EXPECT_EQ(op_wait_timeout_ms(c.us), c.ms) << c.us;
  }
}

class RpcWaiter : public ::testing::Test {
 protected:
  Runtime rt{2};
  testing::RpcTestClock clock;
  Waiter waiter{"k", clock.clock()};
};

TEST_F(RpcWaiter, CompletionHandsTheResultWithTheWaitsLatency) {
  auto handle = waiter.add_op_waiter(7, std::make_shared<const std::string>("ctx"));
  EXPECT_EQ(**waiter.get_op_context(7), "ctx");
  clock.advance(250);
  ASSERT_TRUE(waiter.complete_op_waiter(7, 42).has_value());
  auto r = rt.block_on(waiter.wait_for_op(std::move(handle), 5'000'000));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->is_value());
  EXPECT_EQ(r->get().value, 42);
  EXPECT_EQ(waiter.len(), 0u);
  // Completed once: a second answer finds nothing.
  EXPECT_EQ(waiter.complete_op_waiter(7, 43).error(), RPCError::ignore("Unmatched operation id: 7"));
  EXPECT_EQ(waiter.get_op_context(7).error(), RPCError::ignore("Missing operation id getting op context: id=7"));
}

TEST_F(RpcWaiter, TimeOutRemovesTheEntryAndALateAnswerIsUnmatched) {
  auto handle = waiter.add_op_waiter(9, nullptr);
  auto r = rt.block_on(waiter.wait_for_op(std::move(handle), 1'000));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_timeout());
  EXPECT_EQ(waiter.len(), 0u);
  EXPECT_EQ(waiter.complete_op_waiter(9, 1).error(), RPCError::ignore("Unmatched operation id: 9"));
}

TEST_F(RpcWaiter, DroppedHandleRemovesItsEntryOnly) {
  { auto h = waiter.add_op_waiter(1, nullptr); }
  EXPECT_EQ(waiter.len(), 0u);
  // A waiting task that has gone: completion reports the closed channel.
  {
    auto h = waiter.add_op_waiter(2, nullptr);
    EXPECT_EQ(waiter.len(), 1u);
  }
  EXPECT_FALSE(waiter.complete_op_waiter(2, 5).has_value());
}

TEST_F(RpcWaiter, CollisionEndsTheFirstWaitAndTheSecondGetsTheAnswer) {
  testing::LogCapture logs;
  auto first = waiter.add_op_waiter(5, std::make_shared<const std::string>("a"));
  auto second = waiter.add_op_waiter(5, std::make_shared<const std::string>("b"));
  EXPECT_TRUE(logs.contains("brisel_core::rpc_processor::operation_waiter",
                            "add_op_waiter collision should not happen for op_id 5"));
  EXPECT_EQ(**waiter.get_op_context(5), "b");
  auto r1 = rt.block_on(waiter.wait_for_op(std::move(first), 5'000'000));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), RPCError::ignore("receiving on a closed channel"));
  // The first handle's end left the newer entry alone.
  EXPECT_EQ(waiter.len(), 1u);
  ASSERT_TRUE(waiter.complete_op_waiter(5, 77).has_value());
  auto r2 = rt.block_on(waiter.wait_for_op(std::move(second), 5'000'000));
  ASSERT_TRUE(r2.has_value() && r2->is_value());
  EXPECT_EQ(r2->get().value, 77);
}

TEST_F(RpcWaiter, AnAnswerFromAThirdNodeIsIgnoredWhileTheRealOneCompletes) {
  NodeIdGroup destination, third;
  destination.items.push_back(testing::rpc_test_node_id(2));
  third.items.push_back(testing::rpc_test_node_id(3));
  auto handle = waiter.add_op_waiter(11, nullptr, destination.items);
  EXPECT_EQ(waiter.check_op_answerer(11, &third.items[0]).error(), RPCError::ignore("answer from unexpected sender"));
  // Over a route the sender is unknown: not one of the named nodes either.
  EXPECT_EQ(waiter.check_op_answerer(11, nullptr).error(), RPCError::ignore("answer from unexpected sender"));
  EXPECT_EQ(waiter.len(), 1u);
  ASSERT_TRUE(waiter.check_op_answerer(11, &destination.items[0]).has_value());
  ASSERT_TRUE(waiter.complete_op_waiter(11, 1).has_value());
  auto r = rt.block_on(waiter.wait_for_op(std::move(handle), 5'000'000));
  ASSERT_TRUE(r.has_value() && r->is_value());
  // An entry that names nobody takes any sender (routed questions).
  auto open = waiter.add_op_waiter(12, nullptr);
  EXPECT_TRUE(waiter.check_op_answerer(12, &third.items[0]).has_value());
  EXPECT_TRUE(waiter.check_op_answerer(12, nullptr).has_value());
}

// The worker that completes an entry goes back to its queue at once, and completes it as a
// continuation: the asker, parked with its deadline, resumes on that worker's thread, not on the
// runtime's other thread.
TEST_F(RpcWaiter, AnEntryCompletedAsAContinuationResumesTheAskerOnThatThread) {
  auto seen = rt.block_on([](Waiter& w) -> boost::asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    // spawn() runs the asker on this thread up to its park before it returns.
    auto asker = spawn([](Waiter& waiting, Waiter::OperationWaitHandle h) -> boost::asio::awaitable<std::thread::id> {
      auto r = co_await waiting.wait_for_op(std::move(h), 5'000'000);
      EXPECT_TRUE(r.has_value() && r->is_value());
      co_return std::this_thread::get_id();
    }(w, w.add_op_waiter(5, nullptr)));
    const std::thread::id here = std::this_thread::get_id();
    {
      const ResumeHere here_next;
      EXPECT_TRUE(w.complete_op_waiter(5, 1).has_value());
    }
    EXPECT_TRUE(testing::hold_until_posted_work_runs_elsewhere());
    auto joined = co_await timeout(5000, asker.join());
    co_return std::pair{here, joined ? *joined : std::thread::id{}};
  }(waiter));
  EXPECT_EQ(seen.second, seen.first);
}

// The bound of a wait is an entry of the process's deadline watcher: it goes with the wait,
// whether the wait was answered, timed out or cancelled by its caller.
TEST_F(RpcWaiter, AWaitLeavesNoDeadlineBehind) {
  auto& watcher = detail::DeadlineWatcher::process();
  const std::size_t before = watcher.pending();
  auto answered = waiter.add_op_waiter(21, nullptr);
  ASSERT_TRUE(waiter.complete_op_waiter(21, 3).has_value());
  auto r = rt.block_on(waiter.wait_for_op(std::move(answered), 60'000'000));
  ASSERT_TRUE(r.has_value() && r->is_value());
  EXPECT_EQ(watcher.pending(), before);

  auto cancelled = waiter.add_op_waiter(22, nullptr);
  auto bounded = rt.block_on(timeout(1, waiter.wait_for_op(std::move(cancelled), 60'000'000)));
  EXPECT_FALSE(bounded.has_value());
  EXPECT_EQ(watcher.pending(), before);
  EXPECT_EQ(waiter.len(), 0u);
}

}  // namespace
}  // namespace brisel
