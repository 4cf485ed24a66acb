// Whole nodes started through the composition root: the real routing table, network manager and
// RPC processor joined by their bridges, with stand-ins only for the routing domains, the platform
// network's lifecycle and the sending of data. Two nodes attach, learn each other's signed peer
// info, ask each other a StatusQ over real sockets and shut down.
#include <gtest/gtest.h>

#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/testing/netns_node_pair.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;
using testing::WiredNode;
using testing::WiredNodeConfig;
using testing::netns_node_config;

bool node_wiring_is_loopback_v4(const Address& a) { return a.type == AddressType::IPV4 && a.octets[0] == 127; }

bool shutdown_seen(const WiredNode& node) {
  std::lock_guard lock(node.updates->mutex);
  for (const auto& u : node.updates->updates) {
    if (std::holds_alternative<BriselShutdown>(u.detail)) return true;
  }
  return false;
}

// Asks `to` a StatusQ from `from` over the reference `from` holds; checks that the answer came
// from `to` in the expected routing domain and was answered by `to`'s handler.
void expect_status_round_trip(WiredNode& from, WiredNode& to, const FilteredNodeRef& ref, RoutingDomain domain) {
  const int answered_before = to.status_answers->load();
  auto answer = from.ask_status(ref);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_value()) << answer->to_string();
  const RPCMessage& message = (*answer)->value;
  ASSERT_TRUE(std::holds_alternative<RPCAnswer>(message.operation.kind.value));
  const auto& direct = std::get<RPCMessageHeaderDetailDirect>(message.header.detail);
  EXPECT_EQ(direct.envelope.sender_id(), to.node_id());
  EXPECT_EQ(direct.envelope.recipient_id(), from.node_id());
  EXPECT_EQ(direct.routing_domain, domain);
  EXPECT_EQ(to.status_answers->load(), answered_before + 1);
}

TEST(NodeWiring, LoopbackNodesAttachExchangeStatusAndShutDown) {
  auto config = [](std::string name) {
    WiredNodeConfig c;
    c.program_name = std::move(name);
    c.listen = {Address::ipv4({127, 0, 0, 1})};
    c.local_network = node_wiring_is_loopback_v4;
    return c;
  };
  WiredNode a(config("wired-a"));
  WiredNode b(config("wired-b"));
  for (auto* n : {&a, &b}) {
    auto started = n->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(n->attach()) << "the node's network did not start";
  }
  EXPECT_NE(a.node_id(), b.node_id());

  auto a_knows_b = a.know(b.signed_peer_info(RoutingDomain::LocalNetwork));
  ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
  auto b_knows_a = b.know(a.signed_peer_info(RoutingDomain::LocalNetwork));
  ASSERT_TRUE(b_knows_a.has_value()) << b_knows_a.error();

  expect_status_round_trip(a, b, *a_knows_b, RoutingDomain::LocalNetwork);
  expect_status_round_trip(b, a, *b_knows_a, RoutingDomain::LocalNetwork);

  a.shutdown();
  b.shutdown();
  EXPECT_TRUE(shutdown_seen(a));
  EXPECT_TRUE(shutdown_seen(b));
}

TEST(NodeWiring, NodeThatCannotReachItsPeerReportsNoAnswer) {
  WiredNodeConfig c;
  c.program_name = "wired-lonely";
  c.listen = {Address::ipv4({127, 0, 0, 1})};
  c.local_network = node_wiring_is_loopback_v4;
  // The question is never answered: the shortest timeout a configuration may set (1 s) ends the
  // wait instead of the built-in 5 s.
  c.customize = [](NodeComponentOptions& options) {
    BriselConfigInternalRPC tuning = builtin_internal_config().network.rpc;
    tuning.timeout_ms = 1000;
    options.rpc_processor.tuning = tuning;
  };
  WiredNode a(c);
  c.program_name = "wired-gone";
  WiredNode b(c);
  ASSERT_TRUE(a.start().has_value());
  ASSERT_TRUE(b.start().has_value());
  ASSERT_TRUE(a.attach());
  ASSERT_TRUE(b.attach());
  auto b_info = b.signed_peer_info(RoutingDomain::LocalNetwork);
  b.shutdown();
  auto a_knows_b = a.know(b_info);
  ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
  // b's listeners are closed: the question is sent (UDP) or refused (streams), never answered.
  auto answer = a.ask_status(*a_knows_b);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(answer->is_value());
  a.shutdown();
}

class NodeWiringNetns : public testing::NetnsNodePair {
 protected:
  void SetUp() override { make_nodes("wired-ns"); }
};

TEST_F(NodeWiringNetns, TwoNamespaceNodesExchangeStatusInBothDomains) {
  WiredNode& a = *nodes[0];
  WiredNode& b = *nodes[1];
  for (auto* n : {&a, &b}) {
    auto started = n->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(n->attach()) << "the node's network did not start";
  }
  for (auto domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}) {
    SCOPED_TRACE(std::string(routing_domain_name(domain)));
    auto a_knows_b = a.know(b.signed_peer_info(domain));
    ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
    auto b_knows_a = b.know(a.signed_peer_info(domain));
    ASSERT_TRUE(b_knows_a.has_value()) << b_knows_a.error();
    // One domain at a time: the references are filtered to it.
    expect_status_round_trip(a, b, *a_knows_b, domain);
    expect_status_round_trip(b, a, *b_knows_a, domain);
  }
  a.shutdown();
  b.shutdown();
  EXPECT_TRUE(shutdown_seen(a));
  EXPECT_TRUE(shutdown_seen(b));
}

}  // namespace
}  // namespace brisel
