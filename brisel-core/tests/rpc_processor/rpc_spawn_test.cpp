// Running an RPC call as its own task: results pass through, a lost task is reported, the body
// outlives a caller that stopped waiting, and a shutdown waits for the body it let in.
#include <gtest/gtest.h>

#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/testing/rpc_test_node.hpp"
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

TEST(RpcSpawn, EntryIsRefusedWhenNotStarted) {
  RpcTestNode node(one_worker());
  EXPECT_EQ(node.rpc->enter().error(), RPCError::try_again("not started up: Not started"));
}

}  // namespace
}  // namespace brisel
