// Whole nodes started through the composition root: the real routing table, network manager and
// RPC processor joined by their bridges, with stand-ins only for the routing domains, the platform
// network's lifecycle and the choice of contact method. Two nodes attach, learn each other's
// signed peer info, ask each other a StatusQ over real sockets and shut down; the asker keeps what
// the answer says of its address.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/events/socket_address_change_event.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/node/rpc_network_bridge.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/src/routing_table/recent_peers.hpp"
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

// A node listening on IPv4 loopback, which it counts as its local network.
WiredNodeConfig loopback_node_config(std::string name) {
  WiredNodeConfig c;
  c.program_name = std::move(name);
  c.listen = {Address::ipv4({127, 0, 0, 1})};
  c.local_network = node_wiring_is_loopback_v4;
  return c;
}

// The node as the program assembles it has a handler for every question and statement kind the
// coders read: one without would refuse every such message as unimplemented.
TEST(NodeWiring, TheAssembledNodeHandlesEveryQuestionAndStatementKind) {
  auto config = std::make_shared<const BriselConfig>(
      new_default_config("wired-kinds", "org", "org", "/tmp/brisel-wired-kinds", "/tmp/brisel-wired-kinds"));
  BriselComponentRegistry registry(BriselStartupOptions{[](BriselUpdate) {}, config});
  register_node_components(registry);
  auto rpc = registry.lookup<RPCProcessor>();
  ASSERT_TRUE(rpc);
  std::size_t kinds = 0;
  for (std::size_t kind : {0u, 1u}) {  // questions, statements
    for (std::size_t v = 0; !rpc_kind_name(kind, v).empty(); ++v) {
      EXPECT_TRUE(rpc->has_operation_handler(rpc_kind_name(kind, v))) << rpc_kind_name(kind, v);
      ++kinds;
    }
  }
  EXPECT_EQ(kinds, 15u);
  EXPECT_FALSE(rpc->has_operation_handler("StatusA"));
  registry.release_components();
}

TEST(NodeWiring, LoopbackNodesAttachExchangeStatusAndShutDown) {
  WiredNode a(loopback_node_config("wired-a"));
  WiredNode b(loopback_node_config("wired-b"));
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

  // Each reached the other: its network state lists that node as a recent peer, at the flow used.
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const BriselStateNetwork state = self->registry->lookup<NetworkManager>()->network_state();
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].node_ids, std::vector<NodeId>{other->node_id()});
    EXPECT_NE(state.peers[0].peer_address.find("127.0.0.1"), std::string::npos) << state.peers[0].peer_address;
  }

  a.shutdown();
  b.shutdown();
  EXPECT_TRUE(shutdown_seen(a));
  EXPECT_TRUE(shutdown_seen(b));
}

// A signal's receipt returned through the network manager's RPC network bridge: one of 130 or 1380
// bytes reaches the other node's handler over real sockets at the dial info named; 129 and 1381
// bytes are refused with the call's texts and nothing is sent.
TEST(NodeWiring, AReturnedReceiptOf130To1380BytesReachesTheOtherNodeAndOthersAreRefused) {
  struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> receipts;
  };
  auto received = std::make_shared<Received>();
  WiredNodeConfig cb = loopback_node_config("wired-receipt-b");
  cb.customize = [received](NodeComponentOptions& o) {
    o.rpc_handlers = [before = o.rpc_handlers, received](const std::shared_ptr<RPCProcessor>& rpc) {
      if (before) before(rpc);
      rpc->set_operation_handler("ReturnReceipt", [received](RPCMessage m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
        const auto& statement = std::get<RPCStatement>(m.operation.kind.value);
        {
          std::lock_guard lock(received->mutex);
          received->receipts.push_back(std::get<RPCOperationReturnReceipt>(statement.detail.value).receipt);
        }
        received->changed.notify_all();
        co_return NetworkResult<void>::value();
      });
    };
  };
  WiredNode a(loopback_node_config("wired-receipt-a"));
  WiredNode b(cb);
  for (auto* n : {&a, &b}) {
    auto started = n->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(n->attach()) << "the node's network did not start";
  }
  const PeerInfoPtr b_info = b.signed_peer_info(RoutingDomain::LocalNetwork);
  auto a_knows_b = a.know(b_info);
  ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
  ASSERT_TRUE(b.know(a.signed_peer_info(RoutingDomain::LocalNetwork)).has_value());
  ASSERT_FALSE(b_info->node_info.dial_info_detail_list.empty());
  const DialInfo to = b_info->node_info.dial_info_detail_list.front().dial_info;
  auto bridge = a.registry->lookup<RPCNetworkBridge>();
  ASSERT_TRUE(bridge);

  struct Case {
    std::size_t size;
    std::optional<std::string> refusal;
  };
  std::vector<Bytes> sent;
  for (const Case& c : std::vector<Case>{{129, "ReturnReceipt receipt too short to set"},
                                         {130, std::nullopt},
                                         {1381, "ReturnReceipt receipt too long to set"},
                                         {1380, std::nullopt}}) {
    SCOPED_TRACE(c.size);
    const Bytes receipt(c.size, static_cast<std::uint8_t>(c.size));
    NetFilteredNodeRef node{table_net_node_ref(*a_knows_b)};
    auto r = a.run(bridge->rpc_call_return_receipt(std::move(node), Sequencing::PreferUnordered, to, receipt));
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RPCError::protocol(*c.refusal).to_string());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(r->is_value()) << r->to_string();
      sent.push_back(receipt);
    }
  }
  {
    std::unique_lock lock(received->mutex);
    ASSERT_TRUE(received->changed.wait_for(lock, std::chrono::seconds(20), [&] { return received->receipts.size() >= 2; }));
    EXPECT_EQ(received->receipts, sent);
  }
  a.shutdown();
  b.shutdown();
}

TEST(RecentPeers, KeepsTheSixtyFourLastTouchedAndDropsWhatTheListerRefuses) {
  auto id = [](std::uint8_t n) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))}; };
  auto flow = [](std::uint16_t port) {
    Flow f;
    f.remote.socket_address.port = port;
    return f;
  };
  RecentPeers peers;
  for (std::uint8_t n = 0; n < 65; ++n) peers.touch(id(n), flow(n));
  EXPECT_EQ(peers.size(), kRecentPeersCapacity);
  peers.touch(id(1), flow(1000));  // the oldest moves to the most recent end, still once
  EXPECT_EQ(peers.size(), kRecentPeersCapacity);
  std::vector<NodeId> order;
  auto listed = peers.list([&](const NodeId& n) -> std::optional<Flow> {
    order.push_back(n);
    if (n == id(2)) return std::nullopt;  // no longer known
    return flow(7);
  });
  // Id 0 was evicted; the rest come least recent first, the one touched again last.
  ASSERT_EQ(order.size(), 64u);
  EXPECT_EQ(order.front(), id(2));
  EXPECT_EQ(order.back(), id(1));
  EXPECT_EQ(listed.size(), 63u);
  EXPECT_EQ(peers.size(), 63u);
  EXPECT_EQ(listed.back().second, flow(7));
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

// The processor's own StatusQ answer (the wired node's stand-in answers with an empty one).
boost::asio::awaitable<RPCResult<NetworkResult<void>>> answer_as_a_node(std::weak_ptr<RPCProcessor> processor,
                                                                        RPCMessage message) {
  auto rpc = processor.lock();
  if (!rpc) co_return Err(RPCError::try_again("not started up"));
  co_return co_await rpc->process_status_q(std::move(message));
}

// A status question that went straight to the target's own dial info: what the target saw of this
// node is kept on the target's entry under the flow's transport, and an answer that sees this node
// elsewhere than the target saw it before names the earlier address, in the answer and in the
// report to the address check.
TEST(NodeWiring, AStatusAnswerOverADirectContactRecordsWhereTheTargetSeesThisNode) {
  WiredNode a(loopback_node_config("wired-asker"));
  WiredNode b(loopback_node_config("wired-target"));
  for (auto* n : {&a, &b}) {
    ASSERT_TRUE(n->start().has_value());
    ASSERT_TRUE(n->attach()) << "the node's network did not start";
  }
  auto a_knows_b = a.know(b.signed_peer_info(RoutingDomain::LocalNetwork));
  ASSERT_TRUE(a_knows_b.has_value()) << a_knows_b.error();
  std::weak_ptr<RPCProcessor> b_rpc = b.registry->lookup<RPCProcessor>();
  b.registry->lookup<RPCProcessor>()->set_operation_handler(
      "StatusQ", [b_rpc](RPCMessage m) { return answer_as_a_node(b_rpc, std::move(m)); });

  struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SocketAddressChangeEvent> seen;
  };
  auto reports = std::make_shared<Reports>();
  auto subscription = a.registry->event_bus().subscribe<SocketAddressChangeEvent>(
      [reports](std::shared_ptr<const SocketAddressChangeEvent> e) -> boost::asio::awaitable<void> {
        {
          std::lock_guard lock(reports->mutex);
          reports->seen.push_back(*e);
        }
        reports->changed.notify_all();
        co_return;
      });

  auto rpc = a.registry->lookup<RPCProcessor>();
  auto status = [&]() -> std::optional<StatusAnswered> {
    auto r = a.run([](std::shared_ptr<RPCProcessor> processor,
                      RPCNodeRefPtr target) -> boost::asio::awaitable<RPCResult<StatusCallResult>> {
      co_return co_await processor->rpc_call_status(Destination::direct(std::move(target), Sequencing::PreferUnordered));
    }(rpc, table_rpc_node_ref(*a_knows_b)));
    if (!r) {
      ADD_FAILURE() << r.error();
      return std::nullopt;
    }
    auto* answered = std::get_if<StatusAnswered>(&*r);
    if (!answered) ADD_FAILURE() << "not answered";
    return answered ? std::optional<StatusAnswered>(std::move(*answered)) : std::nullopt;
  };

  auto first = status();
  ASSERT_TRUE(first.has_value());
  // Sent to b's own dial info, not through a relay.
  ASSERT_TRUE(first->send_data_result.contact_dial_info.has_value());
  EXPECT_TRUE(first->send_data_result.direct_contact);
  EXPECT_EQ(dial_info_socket_address(*first->send_data_result.contact_dial_info),
            first->unique_flow.flow.remote.socket_address);
  ASSERT_TRUE(first->sender_info.opt_sender_info.has_value());
  const SocketAddress seen = *first->sender_info.opt_sender_info;
  EXPECT_EQ(seen.address, Address::ipv4({127, 0, 0, 1}));
  EXPECT_FALSE(first->sender_info.opt_previous_sender_info.has_value());

  const Flow& flow = first->unique_flow.flow;
  const auto key = std::make_pair(RoutingDomain::LocalNetwork,
                                  TransportKey{flow.remote.protocol_type, flow.remote.socket_address.address.type});
  auto stored = [&] {
    return a_knows_b->node_ref.operate([&](const BucketEntryLiveState& st) -> std::optional<SocketAddress> {
      auto it = st.last_sender_info.find(key);
      return it == st.last_sender_info.end() ? std::nullopt : std::optional<SocketAddress>(it->second);
    });
  };
  EXPECT_EQ(stored(), std::optional<SocketAddress>(seen));

  // As though b had seen this node at another address before.
  const SocketAddress before{Address::ipv4({127, 0, 0, 9}), 4000};
  a_knows_b->node_ref.operate_mut([&](BucketEntryLiveState& st) { st.last_sender_info[key] = before; });
  auto second = status();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sender_info.opt_sender_info, std::optional<SocketAddress>(seen));
  EXPECT_EQ(second->sender_info.opt_previous_sender_info, std::optional<SocketAddress>(before));
  EXPECT_EQ(stored(), std::optional<SocketAddress>(seen));

  // The address check hears of both answers, the second with the earlier address.
  {
    std::unique_lock lock(reports->mutex);
    ASSERT_TRUE(reports->changed.wait_for(lock, std::chrono::seconds(20), [&] { return reports->seen.size() >= 2; }))
        << reports->seen.size() << " reports";
    for (const auto& e : reports->seen) {
      EXPECT_EQ(e.socket_address, seen);
      EXPECT_EQ(e.routing_domain, RoutingDomain::LocalNetwork);
    }
    EXPECT_EQ(std::count_if(reports->seen.begin(), reports->seen.end(),
                            [&](const SocketAddressChangeEvent& e) { return e.old_socket_address == before; }),
              1);
  }
  a.registry->event_bus().unsubscribe(subscription);
  a.shutdown();
  b.shutdown();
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
