// Whole nodes on loopback: the routing table's own probe processor pings another node through the
// real RPC processor; when that node stops answering, the lost questions come back to the routing
// table's accounting and the node ends Missing, then Dead once the steady losses last a minute on
// the table's clock.
#include <gtest/gtest.h>

#include <future>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {
namespace {

using testing::WiredNode;
using testing::WiredNodeConfig;

namespace asio = boost::asio;

bool is_loopback_v4(const Address& a) { return a.type == AddressType::IPV4 && a.octets[0] == 127; }

asio::awaitable<RPCResult<NetworkResult<void>>> gated_status(std::weak_ptr<RPCProcessor> processor,
                                                             std::shared_ptr<std::atomic<bool>> answering,
                                                             RPCMessage message) {
  auto rpc = processor.lock();
  if (!rpc) co_return Err(RPCError::try_again("not started up"));
  // A node that stops answering takes the question and says nothing.
  if (!answering->load()) co_return NetworkResult<void>::value();
  co_return co_await rpc->answer(std::move(message), RPCAnswer{RPCAnswerDetail{RPCOperationStatusA{}}});
}

WiredNodeConfig loopback_node(std::string name) {
  WiredNodeConfig c;
  c.program_name = std::move(name);
  c.listen = {Address::ipv4({127, 0, 0, 1})};
  c.local_network = is_loopback_v4;
  return c;
}

// Queues one reliability probe on the node's routing table and waits (bounded) for its end.
std::optional<PingStatusResult> probe(WiredNode& node, const FilteredNodeRef& target) {
  auto done = std::make_shared<std::promise<PingStatusResult>>();
  auto ended = done->get_future();
  const PingDestination destination = PingDestination::node(target);
  PingValidation v{destination, PingValidationKey::ping(destination), 0,
                   [done](const BriselComponentRegistry&, PingStatusResult r) -> std::vector<PingValidation> {
                     done->set_value(std::move(r));
                     return {};
                   },
                   static_cast<std::uint8_t>(PingValidationKind::Reliability)};
  std::vector<PingValidation> batch;
  batch.push_back(std::move(v));
  node.registry->lookup<RoutingTable>()->enqueue_ping_validations("Reliability(LOC)", std::move(batch));
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

TEST(NodeWiringProbes, ANodeThatStopsAnsweringEndsMissingThenDead) {
  auto table_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  WiredNodeConfig ca = loopback_node("ZZZ0-prober");
  ca.customize = [table_offset](NodeComponentOptions& o) {
    BriselConfigInternalRPC tuning;
    tuning.timeout_ms = 1500;  // each lost question costs one time-out of real time
    o.rpc_processor.tuning = tuning;
    o.routing_table.clock = [table_offset] {
      return static_cast<Timestamp>(static_cast<std::int64_t>(get_raw_timestamp()) + table_offset->load());
    };
  };
  auto answering = std::make_shared<std::atomic<bool>>(true);
  WiredNodeConfig cb = loopback_node("ZZZ0-target");
  cb.customize = [answering](NodeComponentOptions& o) {
    o.rpc_handlers = [answering](const std::shared_ptr<RPCProcessor>& rpc) {
      std::weak_ptr<RPCProcessor> weak = rpc;
      rpc->set_operation_handler("StatusQ",
                                 [weak, answering](RPCMessage m) { return gated_status(weak, answering, std::move(m)); });
    };
  };
  WiredNode a(ca);
  WiredNode b(cb);
  for (auto* n : {&a, &b}) {
    auto started = n->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(n->attach()) << "the node's network did not start";
  }
  auto a_knows_b = a.know(b.signed_peer_info(RoutingDomain::LocalNetwork));
  ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
  ASSERT_TRUE(b.know(a.signed_peer_info(RoutingDomain::LocalNetwork)).has_value());
  auto table = a.registry->lookup<RoutingTable>();
  const FilteredNodeRef& ref = *a_knows_b;
  auto reason = [&] { return ref.node_ref.state_reason(table->now()); };
  auto flows = [&] { return ref.node_ref.operate([](const BucketEntryLiveState& st) { return st.last_flows.size(); }); };

  // Answering: the probe's status question comes back answered and the node is at least Unreliable.
  auto first = probe(a, ref);
  ASSERT_TRUE(first.has_value()) << "the probe did not end";
  ASSERT_TRUE(std::holds_alternative<PingAnswered>(*first)) << first->index();
  EXPECT_GE(reason().state, BucketEntryState::Unreliable);
  EXPECT_GE(flows(), 1u);

  // Silent: each probe is lost; the routing table charges it and forgets the node's flows.
  answering->store(false);
  for (int lost = 1; lost <= 3; ++lost) {
    SCOPED_TRACE(lost);
    auto r = probe(a, ref);
    ASSERT_TRUE(r.has_value()) << "the probe did not end";
    ASSERT_TRUE(std::holds_alternative<PingNoAnswer>(*r)) << r->index();
    EXPECT_TRUE(std::get<PingNoAnswer>(*r).flow.has_value());
    EXPECT_EQ(flows(), 0u);
  }
  EXPECT_EQ(reason(), BucketEntryStateReason::missing(BucketEntryMissingReason::LostQuestions));

  // A minute of steady losses on the table's clock: Dead.
  table_offset->store(60'000'000);
  EXPECT_EQ(reason(), BucketEntryStateReason::dead(BucketEntryDeadReason::SteadyLostQuestions));

  table.reset();
  a.shutdown();
  b.shutdown();
}

}  // namespace
}  // namespace brisel
