// A node that runs without a route store: a safe send from it fails with an error, a Route
// statement that ends at it is refused as an invalid message, and it still answers afterwards.
#include <gtest/gtest.h>

#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

RPCProcessorOptions absent_store_options() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 400};
  return o;
}

class RpcRouteStoreAbsent : public ::testing::Test {
 protected:
  RpcRouteStoreAbsent() {
    for (auto* n : {&a, &b}) {
      n->publish_peer_info();
      EXPECT_TRUE(n->node.start_rpc().has_value());
    }
    a_to_b = a.know(b);
    b_to_a = b.know(a);
    b.services->drop_route_store();
  }

  static RPCResult<NetworkResult<WaitedOp<RPCMessage>>> ask_status(RpcWiredNode& from, Destination d) {
    return from.node.run([](RPCProcessor& rpc, Destination dest) -> boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> {
      auto reply = co_await rpc.question(std::move(dest), RPCQuestion{RespondTo{RespondToSender{}},
                                                                       RPCQuestionDetail{RPCOperationStatusQ{}}});
      if (!reply) co_return Err(std::move(reply.error()));
      if (!reply->is_value()) co_return reply->template cast<WaitedOp<RPCMessage>>();
      co_return co_await rpc.wait_for_reply(std::move(**reply), "StatusQ");
    }(*from.node.rpc, std::move(d)));
  }

  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  RpcWiredNode a{wire, absent_store_options()};
  RpcWiredNode b{wire, absent_store_options()};
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_b;
  std::shared_ptr<testing::FakeRPCNodeRef> b_to_a;
};

TEST_F(RpcRouteStoreAbsent, SafeSendsFailWithAnError) {
  SafetySpec spec;
  spec.hop_count = 2;
  const auto registry = b.node.registry->registry();
  // The reply target of a safe direct send, and of a private-route destination.
  auto direct = b.node.run(reply_target_for_destination(registry, Destination::direct(b_to_a, spec)));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), RPCError::internal("route store is not available"));
  auto remote = std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}});
  auto routed = b.node.run(reply_target_for_destination(registry, Destination::private_route(remote, spec)));
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error(), RPCError::internal("route store is not available"));
  // The whole question.
  auto asked = ask_status(b, Destination::direct(b_to_a, spec));
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), RPCError::internal("route store is not available"));
  // An unsafe question still goes out and is answered.
  auto unsafe = ask_status(b, Destination::direct(b_to_a, Sequencing::PreferUnordered));
  ASSERT_TRUE(unsafe.has_value()) << unsafe.error();
  EXPECT_TRUE(unsafe->is_value()) << unsafe->to_string();
}

TEST_F(RpcRouteStoreAbsent, ARouteEndingHereIsRefusedAndTheNodeStillAnswers) {
  testing::LogCapture logs;
  SafetySpec spec;
  spec.hop_count = 1;
  // a's stub safety route ends at b, whose route end has no store: no answer comes back.
  auto safe = ask_status(a, Destination::direct(a_to_b, spec));
  ASSERT_TRUE(safe.has_value()) << safe.error();
  EXPECT_EQ(safe->kind(), NetworkResultKind::Timeout);
  auto refused = [&] {
    for (const auto& e : logs.events())
      if (e.message.find("route store is not available") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(testing::test_notifier().wait_until(refused, std::chrono::seconds(5)));
  auto unsafe = ask_status(a, Destination::direct(a_to_b, Sequencing::PreferUnordered));
  ASSERT_TRUE(unsafe.has_value()) << unsafe.error();
  EXPECT_TRUE(unsafe->is_value()) << unsafe->to_string();
}

}  // namespace
}  // namespace brisel
