// Running an RPC call as its own task: results pass through, a lost task is reported, the body
// outlives a caller that stopped waiting, and a shutdown waits for the body it let in.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using testing::RpcTestNode;

RPCProcessorOptions one_worker() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 1};
  return o;
}

TEST(RpcSpawn, BodyResultsPassThroughUnchanged) {
  RpcTestNode node(one_worker());
  ASSERT_TRUE(node.start_rpc().has_value());
  auto protocol = node.run([&]() -> boost::asio::awaitable<RPCResult<int>> {
    auto entered = unwrap_or_log(node.rpc->enter());
    co_return co_await rpc_spawn_and_await<int>(
        std::move(entered), []() -> boost::asio::awaitable<RPCResult<int>> { co_return Err(RPCError::protocol("x")); }());
  }());
  EXPECT_EQ(protocol.error(), RPCError::protocol("x"));
  auto value = node.run([&]() -> boost::asio::awaitable<RPCResult<int>> {
    auto entered = unwrap_or_log(node.rpc->enter());
    co_return co_await rpc_spawn_and_await<int>(std::move(entered),
                                                []() -> boost::asio::awaitable<RPCResult<int>> { co_return 3; }());
  }());
  EXPECT_EQ(*value, 3);
}

TEST(RpcSpawn, ABodyThatEndsWithoutAResultIsReported) {
  RpcTestNode node(one_worker());
  ASSERT_TRUE(node.start_rpc().has_value());
  auto lost = node.run([&]() -> boost::asio::awaitable<RPCResult<int>> {
    auto entered = unwrap_or_log(node.rpc->enter());
    co_return co_await rpc_spawn_and_await<int>(std::move(entered), []() -> boost::asio::awaitable<RPCResult<int>> {
      throw std::runtime_error("task dropped");
      co_return 0;
    }());
  }());
  EXPECT_EQ(lost.error(), RPCError::ignore("receiving on a closed channel"));
}

TEST(RpcSpawn, BodyGoesOnAfterTheCallerStopsWaitingAndShutdownWaitsForIt) {
  RpcTestNode node(one_worker());
  ASSERT_TRUE(node.start_rpc().has_value());
  auto gate = std::make_shared<testing::RpcGate>();
  auto body_done = std::make_shared<std::promise<void>>();
  auto caller = node.run([&]() -> boost::asio::awaitable<bool> {
    auto entered = unwrap_or_log(node.rpc->enter());
    auto body = [](std::shared_ptr<testing::RpcGate> g,
                   std::shared_ptr<std::promise<void>> done) -> boost::asio::awaitable<RPCResult<int>> {
      co_await g->wait();
      done->set_value();
      co_return 1;
    }(gate, body_done);
    auto r = co_await timeout(1, rpc_spawn_and_await<int>(std::move(entered), std::move(body)));
    co_return r.has_value();
  }());
  EXPECT_FALSE(caller);
  // The body still holds its entry: the shutdown waits for it.
  auto shutdown = node.start(node.rpc->shutdown());
  EXPECT_NE(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  gate->open();
  auto finished = body_done->get_future();
  ASSERT_TRUE(testing::rpc_ready(finished));
  ASSERT_TRUE(testing::rpc_ready(shutdown));
  shutdown.get();
}

// Three callers share one strand, as a fanout's lanes do, and their bodies run there. The callers
// stop waiting: the bodies go on; the one whose answer then comes takes it (on the callers'
// strand), and the shutdown ends the two nobody waits for instead of waiting for their answers.
TEST(RpcSpawn, BodiesOnTheirCallersStrandOutliveTheCallersAndEndWithTheProcessor) {
  struct Probe {
    std::atomic<int> started{0};
    std::atomic<int> answered{0};
    std::atomic<int> on_callers_strand{0};
    std::atomic<int> unwound{0};
    std::atomic<int> callers_resumed{0};
  };
  RpcTestNode node(one_worker());
  ASSERT_TRUE(node.start_rpc().has_value());
  auto probe = std::make_shared<Probe>();
  std::vector<std::shared_ptr<testing::RpcGate>> gates;
  for (int i = 0; i < 3; ++i) gates.push_back(std::make_shared<testing::RpcGate>());
  auto body = [](std::shared_ptr<testing::RpcGate> g, std::shared_ptr<Probe> p,
                 Executor callers) -> boost::asio::awaitable<RPCResult<int>> {
    struct Unwind {
      Probe& p;
      bool answered = false;
      ~Unwind() {
        if (!answered) ++p.unwound;
        testing::test_notifier().notify();
      }
    } unwind{*p};
    ++p->started;
    testing::test_notifier().notify();
    co_await g->wait();
    if (callers.target<boost::asio::strand<Executor>>()->running_in_this_thread()) ++p->on_callers_strand;
    unwind.answered = true;
    ++p->answered;
    co_return 1;
  };
  auto caller = [](std::shared_ptr<RPCProcessor> rpc, boost::asio::awaitable<RPCResult<int>> b,
                   std::shared_ptr<Probe> p) -> boost::asio::awaitable<void> {
    auto entered = unwrap_or_log(rpc->enter());
    (void)co_await rpc_spawn_and_await<int>(std::move(entered), std::move(b), rpc->run_stop_token());
    ++p->callers_resumed;
  };
  Executor strand;
  std::shared_ptr<detail::TaskGroup> callers;
  node.run([&]() -> boost::asio::awaitable<void> {
    strand = Executor(boost::asio::make_strand(co_await boost::asio::this_coro::executor));
    callers = std::make_shared<detail::TaskGroup>(strand);
    for (auto& g : gates) callers->spawn(caller(node.rpc, body(g, probe, strand), probe));
    co_return;
  }());
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return probe->started == 3; }, std::chrono::seconds(5)));
  // The callers stop waiting (their stop emitted on their strand, as the fanout does it).
  boost::asio::post(strand, [callers] { callers->cancel_all(); });
  node.run(callers->wait_all());
  EXPECT_EQ(probe->callers_resumed, 0);
  EXPECT_EQ(probe->unwound, 0);
  gates[0]->open();
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return probe->answered == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(probe->on_callers_strand, 1);
  auto shutdown = node.start(node.rpc->shutdown());
  ASSERT_TRUE(testing::rpc_ready(shutdown));
  shutdown.get();
  EXPECT_EQ(probe->unwound, 2);
  EXPECT_EQ(probe->answered, 1);
}

TEST(RpcSpawn, EntryIsRefusedWhenNotStarted) {
  RpcTestNode node(one_worker());
  EXPECT_EQ(node.rpc->enter().error(), RPCError::try_again("not started up: Not started"));
}

}  // namespace
}  // namespace brisel
