// The RPC operations between test nodes on the in-process wire: the status call's four ends and
// what it believes of a reported address, FindNode with its answer limit, app calls (the 65th
// waiting call refused while the worker stays free), Signal and ReturnReceipt, and the Route
// statement's refusals over hop data sealed here with the real coders and libsodium.
#include <functional>

#include <gtest/gtest.h>

#include <sodium.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/network_statements.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_fanout_double.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-tools/src/timeout.hpp"

#include "rpc.capnp.h"

namespace brisel {
namespace {

using testing::RpcWiredNode;

RPCProcessorOptions options(std::uint32_t timeout_ms = 5000) {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = timeout_ms};
  return o;
}

std::string dump(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& e : logs.events()) out += "\n  " + e.target + ": " + e.message;
  return out;
}

class RpcOperations : public ::testing::Test {
 protected:
  RpcOperations() {
    for (auto* n : {&a, &b}) {
      n->publish_peer_info();
      EXPECT_TRUE(n->node.start_rpc().has_value());
    }
    a_to_b = a.know(b);
    b_to_a = b.know(a);
  }
  RPCResult<StatusCallResult> status(Destination d) { return a.node.run(a.node.rpc->rpc_call_status(std::move(d))); }
  // b answers StatusQ with this sender info.
  void b_reports(std::optional<SocketAddress> reported) {
    std::weak_ptr<RPCProcessor> weak = b.node.rpc;
    b.node.rpc->set_operation_handler(
        "StatusQ", [weak, reported](RPCMessage m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
          auto rpc = weak.lock();
          RPCOperationStatusA a;
          a.node_status = NodeStatus{};
          if (reported) a.sender_info = SenderInfo{*reported};
          RPCAnswer answer{RPCAnswerDetail{a}};
          co_return co_await rpc->answer(std::move(m), std::move(answer));
        });
  }

  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  RpcWiredNode a{wire, options()};
  RpcWiredNode b{wire, options()};
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_b;
  std::shared_ptr<testing::FakeRPCNodeRef> b_to_a;
};

TEST_F(RpcOperations, StatusDirectAnswerReportsTheAddressAndMarksBothSides) {
  auto r = status(Destination::direct(a_to_b, Sequencing::PreferUnordered));
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto* answered = std::get_if<StatusAnswered>(&*r);
  ASSERT_NE(answered, nullptr);
  // b saw a's question come from a's wire address.
  ASSERT_TRUE(answered->sender_info.opt_sender_info);
  EXPECT_EQ(*answered->sender_info.opt_sender_info, a.script->address);
  EXPECT_FALSE(answered->sender_info.opt_previous_sender_info);
  EXPECT_EQ(answered->unique_flow.flow.remote.socket_address, b.script->address);
  {
    std::lock_guard lock(a_to_b->entry()->mutex);
    EXPECT_TRUE(a_to_b->entry()->node_status[static_cast<int>(RoutingDomain::PublicInternet)]);
  }
  // The question carried a's node status: b marked a.
  std::lock_guard lock(b_to_a->entry()->mutex);
  EXPECT_TRUE(b_to_a->entry()->node_status[static_cast<int>(RoutingDomain::PublicInternet)]);
}

TEST_F(RpcOperations, StatusSenderInfoIsBelievedOnlyWhenItCouldBeThisNodes) {
  const SocketAddress first{Address::ipv4({192, 0, 2, 200}), 4000};
  const SocketAddress second{Address::ipv4({192, 0, 2, 201}), 4000};
  struct Case {
    std::string name;
    std::optional<SocketAddress> reported;
    bool believed;
  };
  const std::vector<Case> cases = {
      {"public address", first, true},
      {"same address again: no previous", first, true},
      {"changed address: the old one is previous", second, true},
      {"port 0", SocketAddress{Address::ipv4({192, 0, 2, 9}), 0}, false},
      {"outside the exchange's domain", SocketAddress{Address::ipv4({10, 0, 0, 9}), 4000}, false},
      {"other address family", SocketAddress{Address::ipv6({0x20, 0x01, 0x0d, 0xb8}), 4000}, false},
      {"no sender info", std::nullopt, false},
  };
  std::optional<SocketAddress> last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_reports(c.reported);
    auto r = status(Destination::direct(a_to_b, Sequencing::PreferUnordered));
    ASSERT_TRUE(r.has_value());
    const auto* answered = std::get_if<StatusAnswered>(&*r);
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->sender_info.opt_sender_info.has_value(), c.believed);
    if (c.believed) {
      EXPECT_EQ(answered->sender_info.opt_previous_sender_info,
                last && !(*last == *c.reported) ? last : std::optional<SocketAddress>());
      last = c.reported;
    } else {
      EXPECT_FALSE(answered->sender_info.opt_previous_sender_info);
    }
  }
}

// The reported address is where b saw the question's datagram come from: it holds whichever of
// b's flows to a the answer comes back over (b, a's relay, answers over its most recent one).
TEST_F(RpcOperations, StatusSenderInfoIsBelievedOverAnyOfTheTargetsFlows) {
  for (const ProtocolType answer_over : {ProtocolType::UDP, ProtocolType::TCP}) {
    SCOPED_TRACE(protocol_type_name(answer_over));
    {
      std::lock_guard lock(b.script->mutex);
      b.script->send_protocol = answer_over;
    }
    auto r = status(Destination::direct(a_to_b, Sequencing::PreferUnordered));
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto* answered = std::get_if<StatusAnswered>(&*r);
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->unique_flow.flow.remote.protocol_type, ProtocolType::UDP);
    ASSERT_TRUE(answered->sender_info.opt_sender_info);
    EXPECT_EQ(*answered->sender_info.opt_sender_info, a.script->address);
  }
}

TEST_F(RpcOperations, StatusFourEnds) {
  // Not sent: b has no routing domain; nothing leaves and the failure is recorded on b.
  auto unreachable = std::make_shared<testing::FakeRPCNodeRef>(
      NodeIdGroup{{b.id()}}, RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
      std::nullopt, Sequencing::PreferUnordered, a_to_b->entry());
  auto r = status(Destination::direct(unreachable, Sequencing::PreferUnordered));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<StatusNotSent>(*r));
  EXPECT_EQ(std::get<StatusNotSent>(*r).network_result.to_string(), "NoConnection(Other)");
  {
    std::lock_guard lock(a.script->mutex);
    EXPECT_TRUE(a.script->sent.empty());
  }
  // No answer: b answers with another kind, which counts as none.
  std::weak_ptr<RPCProcessor> weak = b.node.rpc;
  b.node.rpc->set_operation_handler("StatusQ", testing::find_node_handler(weak, [] { return std::vector<PeerInfoPtr>{}; }));
  r = status(Destination::direct(a_to_b, Sequencing::PreferUnordered));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<StatusNoAnswer>(*r));
  EXPECT_TRUE(std::get<StatusNoAnswer>(*r).send_data_result.network_result.is_value());
  // Not started: the error.
  a.node.run(a.node.rpc->shutdown());
  r = status(Destination::direct(a_to_b, Sequencing::PreferUnordered));
  EXPECT_EQ(r.error(), RPCError::try_again("not started up: Not started"));
}

// b's handler of `kind` waits for the gate before it runs `inner`.
RPCOperationHandler gated(std::shared_ptr<testing::RpcGate> gate, RPCOperationHandler inner) {
  return [gate, inner](RPCMessage m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_await gate->wait();
    co_return co_await inner(std::move(m));
  };
}

// A caller that stops waiting (a fanout's end, its own time-out) leaves the exchange running: the
// late answer is matched to its question and counted for the node and the online detector.
TEST_F(RpcOperations, ALateAnswerToACallerThatStoppedWaitingIsStillMatchedAndCounted) {
  const HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 7))};
  std::weak_ptr<RPCProcessor> weak = b.node.rpc;
  struct Case {
    std::string kind;
    RPCOperationHandler answer;
    std::function<boost::asio::awaitable<bool>()> call;
  };
  auto dest = [this] { return Destination::direct(a_to_b, Sequencing::PreferUnordered); };
  const std::vector<Case> cases = {
      {"StatusQ",
       [weak](RPCMessage m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
         RPCAnswer answer{RPCAnswerDetail{RPCOperationStatusA{NodeStatus{}, std::nullopt}}};
         co_return co_await weak.lock()->answer(std::move(m), std::move(answer));
       },
       [&]() -> boost::asio::awaitable<bool> {
         auto r = co_await timeout(1, a.node.rpc->rpc_call_status(dest()));
         co_return r.has_value();
       }},
      {"FindNodeQ", testing::find_node_handler(weak, [] { return std::vector<PeerInfoPtr>{}; }),
       [&]() -> boost::asio::awaitable<bool> {
         auto r = co_await timeout(1, a.node.rpc->rpc_call_find_node(dest(), key, {}));
         co_return r.has_value();
       }},
  };
  int answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto gate = std::make_shared<testing::RpcGate>();
    b.node.rpc->set_operation_handler(c.kind, gated(gate, c.answer));
    // b holds its answer until the caller has given up.
    EXPECT_FALSE(a.node.run(c.call()));
    gate->open();
    ++answers;
    ASSERT_TRUE(testing::test_notifier().wait_until(
        [&] {
          std::lock_guard lock(a.script->mutex);
          return static_cast<int>(a.script->answered_exchanges.size()) == answers;
        },
        std::chrono::seconds(5)));
    std::lock_guard lock(a_to_b->entry()->mutex);
    EXPECT_EQ(a_to_b->entry()->answers_rcvd, answers);
    EXPECT_EQ(a_to_b->entry()->questions_lost, 0);
  }
  EXPECT_EQ(a.node.rpc->waiting_rpc_table().len(), 0u);
}

// A body nobody waits for any more does not hold up the shutdown until its answer's time-out, and
// a caller still waiting when the shutdown begins gets the lost-result error.
TEST_F(RpcOperations, ShutdownEndsTheCallsItWouldOtherwiseWaitOut) {
  auto gate = std::make_shared<testing::RpcGate>();
  std::weak_ptr<RPCProcessor> weak = b.node.rpc;
  b.node.rpc->set_operation_handler("FindNodeQ",
                                    gated(gate, testing::find_node_handler(weak, [] { return std::vector<PeerInfoPtr>{}; })));
  a.node.rpc->set_timeout(600'000'000);
  const HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 7))};
  auto dest = Destination::direct(a_to_b, Sequencing::PreferUnordered);
  auto given_up = a.node.run([&]() -> boost::asio::awaitable<bool> {
    auto r = co_await timeout(1, a.node.rpc->rpc_call_find_node(dest, key, {}));
    co_return r.has_value();
  }());
  EXPECT_FALSE(given_up);
  auto waiting = a.node.start(a.node.rpc->rpc_call_find_node(dest, key, {}));
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return a.node.rpc->waiting_rpc_table().len() == 2; },
                                                  std::chrono::seconds(5)));
  auto shutdown = a.node.start(a.node.rpc->shutdown());
  ASSERT_TRUE(testing::rpc_ready(shutdown));
  ASSERT_TRUE(testing::rpc_ready(waiting));
  auto r = waiting.get();
  EXPECT_EQ(r.error(), RPCError::ignore("receiving on a closed channel"));
  gate->open();
}

TEST_F(RpcOperations, StatusOverSafetyRouteHasNodeStatusButNoSenderInfo) {
  testing::LogCapture logs;
  SafetySpec spec;
  spec.hop_count = 1;
  auto r = status(Destination::direct(a_to_b, spec));
  ASSERT_TRUE(r.has_value()) << r.error() << dump(logs);
  const auto* answered = std::get_if<StatusAnswered>(&*r);
  ASSERT_NE(answered, nullptr) << dump(logs);
  EXPECT_FALSE(answered->sender_info.opt_sender_info);
  // The question carried no node status, so b did not mark a.
  std::lock_guard lock(b_to_a->entry()->mutex);
  EXPECT_FALSE(b_to_a->entry()->node_status[static_cast<int>(RoutingDomain::PublicInternet)]);
}

TEST_F(RpcOperations, FindNodeAnswersWithCapablePeersAndRefusesBadCalls) {
  auto capable = testing::rpc_fresh_peer_info({}, {FourCC{"DHTV"}});
  auto plain = testing::rpc_fresh_peer_info();
  {
    std::lock_guard lock(b.script->mutex);
    b.script->closest_peers = std::vector<PeerInfoPtr>{capable, plain};
  }
  const HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 7))};
  auto r = a.node.run(a.node.rpc->rpc_call_find_node(Destination::direct(a_to_b, Sequencing::PreferUnordered), key,
                                                     {FourCC{"DHTV"}}));
  ASSERT_TRUE(r.has_value() && r->is_value()) << (r ? r->to_string() : r.error().to_string());
  ASSERT_EQ((*r)->peers.size(), 1u);
  EXPECT_EQ((*r)->peers[0]->node_ids, capable->node_ids);

  // An answer naming a peer without the asked capability fails the whole call.
  b.node.rpc->set_operation_handler("FindNodeQ", testing::find_node_handler(b.node.rpc, [plain] {
                                      return std::vector<PeerInfoPtr>{plain};
                                    }));
  r = a.node.run(a.node.rpc->rpc_call_find_node(Destination::direct(a_to_b, Sequencing::PreferUnordered), key,
                                                {FourCC{"DHTV"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_string(), "InvalidMessage(find_node response does not meet peer criteria)");

  std::vector<Capability> too_many(65, FourCC{"ABCD"});
  r = a.node.run(a.node.rpc->rpc_call_find_node(Destination::direct(a_to_b, Sequencing::PreferUnordered), key, too_many));
  EXPECT_EQ(r.error(), RPCError::internal("capabilities length too long"));
  auto pr = std::make_shared<const PrivateRoute>(new_stub_private_route(b.public_key(), b.id()));
  r = a.node.run(a.node.rpc->rpc_call_find_node(Destination::private_route(pr, Sequencing::PreferUnordered), key, {}));
  EXPECT_EQ(r.error(), RPCError::internal("Never send find node requests over private routes"));
}

TEST(RpcFindNodeLimiter, AnswersPerSourceAndOverall) {
  testing::RpcTestClock clock;
  RateWindowLimiter limiter(8, 20, 1'000'000, clock.clock());
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += limiter.allow("192.0.2.1");
  EXPECT_EQ(allowed, 8);
  // Other sources share the overall limit: 12 more.
  for (int s = 2; s < 10; ++s) {
    for (int i = 0; i < 3; ++i) allowed += limiter.allow(fmt::format("192.0.2.{}", s));
  }
  EXPECT_EQ(allowed, 20);
  EXPECT_EQ(limiter.refused(), 2u + 12u);
  // A new window starts afresh.
  clock.advance(1'000'000);
  EXPECT_TRUE(limiter.allow("192.0.2.1"));
}

// An answer at one UDP port shows the node's host: any port of it counts, for that node alone, and
// only while the answer is fresh.
TEST(AnsweredAddressesHost, AnAnswerAtOnePortShowsTheHostForThatNodeOnly) {
  AnsweredAddresses table(64, 16, 10'000'000);
  const NodeId node = testing::rpc_test_node_id(1);
  const NodeId other = testing::rpc_test_node_id(2);
  const Address host = Address::ipv4({11, 0, 0, 7});
  const Address v6 = Address::ipv6(std::array<std::uint8_t, 16>{0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  EXPECT_FALSE(table.answered_at_host(node, host, 1'000));
  table.record(node, SocketAddress{host, 5150}, 1'000);
  table.record(node, SocketAddress{v6, 5150}, 1'000);
  table.record(other, SocketAddress{Address::ipv4({11, 0, 0, 70}), 5150}, 1'000);
  struct Case {
    const char* what;
    NodeId id;
    Address at;
    std::uint64_t now;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the host", node, host, 2'000, true},
      {"its IPv6 address as well", node, v6, 2'000, true},
      {"another node at the host (it answered at 11.0.0.70, whose text begins as this host's)", other, host, 2'000,
       false},
      {"the other node at its own host", other, Address::ipv4({11, 0, 0, 70}), 2'000, true},
      {"a neighbouring host", node, Address::ipv4({11, 0, 0, 70}), 2'000, false},
      {"at the end of the keep", node, host, 10'001'000, true},
      {"past the keep", node, host, 10'001'001, false},
  };
  for (const Case& c : cases) EXPECT_EQ(table.answered_at_host(c.id, c.at, c.now), c.expected) << c.what;
  // The exact lookup keeps its port.
  EXPECT_TRUE(table.answered(node, SocketAddress{host, 5150}, 2'000));
  EXPECT_FALSE(table.answered(node, SocketAddress{host, 5151}, 2'000));
}

// One address block (an IPv4 address, an IPv6 /56) keeps its newest `per_block` entries: a new
// one there pushes out that block's own oldest, however much older the rest of the table is; a
// full table gives up its oldest over all blocks. A fresh answer makes an entry the newest again.
TEST(AnsweredAddressesAge, TheOldestGivesWayInItsBlockThenInTheTable) {
  AnsweredAddresses table(8, 3, 1'000'000'000);
  // Block `b` of 3fff::/48 (octet 6), host `h` inside it (octet 7 is still within the /56).
  auto v6 = [](std::uint8_t b, std::uint8_t h) {
    return SocketAddress{Address::ipv6(std::array<std::uint8_t, 16>{0x3f, 0xff, 0, 0, 0, 0, b, h}), 5150};
  };
  auto v4 = [](std::uint8_t h) { return SocketAddress{Address::ipv4({11, 0, 0, h}), 5150}; };
  struct Named {
    std::string name;
    SocketAddress at;
  };
  std::vector<Named> all;
  std::uint64_t now = 0;
  auto answer = [&](const std::string& name, const SocketAddress& at) {
    all.push_back({name, at});
    table.record(testing::rpc_test_node_id(static_cast<std::uint8_t>(all.size())), at, ++now);
  };
  auto again = [&](const std::string& name) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].name == name) table.record(testing::rpc_test_node_id(static_cast<std::uint8_t>(i + 1)), all[i].at, ++now);
    }
  };
  auto kept = [&] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (table.answered(testing::rpc_test_node_id(static_cast<std::uint8_t>(i + 1)), all[i].at, now)) out.push_back(all[i].name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  answer("b4", v4(1));
  answer("a1", v6(1, 1));
  answer("a2", v6(1, 2));
  answer("a3", v6(1, 3));
  again("a1");
  // The block's oldest goes, not the table's (b4).
  answer("a4", v6(1, 4));
  EXPECT_EQ(kept(), (Names{"b4", "a1", "a3", "a4"}));
  // Another /56 is a block of its own.
  answer("c1", v6(2, 1));
  answer("d1", v4(2));
  answer("e1", v4(3));
  answer("f1", v4(4));
  EXPECT_EQ(table.size(), 8u);
  // Full: the table's oldest goes, whatever its block.
  answer("g1", v4(5));
  EXPECT_EQ(kept(), (Names{"a1", "a3", "a4", "c1", "d1", "e1", "f1", "g1"}));
  answer("h1", v4(6));
  // The block now holds two: a new entry there takes the table's oldest (a1), not one of its own.
  answer("a5", v6(1, 5));
  EXPECT_EQ(kept(), (Names{"a4", "c1", "d1", "e1", "f1", "g1", "h1", "a5"}));
  again("a4");
  answer("a6", v6(1, 6));
  EXPECT_EQ(kept(), (Names{"a4", "d1", "e1", "f1", "g1", "h1", "a5", "a6"}));
  // Full in its block and in the table: the block's oldest (a5) goes, and d1, the table's, stays.
  answer("a7", v6(1, 7));
  EXPECT_EQ(kept(), (Names{"a4", "d1", "e1", "f1", "g1", "h1", "a6", "a7"}));
  EXPECT_EQ(table.size(), 8u);
  // An answer recorded with an earlier time than the newest takes its place by time: it pushes
  // out the oldest (d1), then is the first to go.
  table.record(testing::rpc_test_node_id(200), v4(7), 1);
  EXPECT_TRUE(table.answered(testing::rpc_test_node_id(200), v4(7), now));
  answer("i1", v4(8));
  EXPECT_FALSE(table.answered(testing::rpc_test_node_id(200), v4(7), now));
  EXPECT_EQ(kept(), (Names{"a4", "e1", "f1", "g1", "h1", "a6", "a7", "i1"}));
}

// A hop passes each safety-routed operation on once, by the route's key and the operation's nonce:
// its second pass is refused, another key's or another nonce's is not. The table is any sender's
// to fill: a flood of fresh operations only pushes out the oldest, never grows it past its size,
// and a pass it pushed out is taken again (so a loop gets through again only after that many
// other operations passed this node between two of its passes, each sent by someone).
TEST(PassedOnRoutedOperations, AnOperationPassesOnceAndAFloodOnlyAgesTheTable) {
  PassedOnRoutedOperations passed(4);
  auto key = [](std::uint8_t b) { return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, b))}; };
  auto nonce = [](std::uint8_t b) { return Nonce(Bytes(24, b)); };
  EXPECT_TRUE(passed.first_pass(key(1), nonce(1)));
  EXPECT_FALSE(passed.first_pass(key(1), nonce(1)));
  EXPECT_TRUE(passed.first_pass(key(2), nonce(1)));
  EXPECT_TRUE(passed.first_pass(key(1), nonce(2)));
  for (std::uint8_t b = 10; b < 110; ++b) EXPECT_TRUE(passed.first_pass(key(b), nonce(b)));
  EXPECT_EQ(passed.size(), 4u);
  EXPECT_FALSE(passed.first_pass(key(109), nonce(109)));
  EXPECT_TRUE(passed.first_pass(key(1), nonce(1)));
}

// An entry lasts the keep after its latest answer; the key is the node id with the exact address
// (an IPv4-mapped IPv6 address being its IPv4 one) and port.
TEST(AnsweredAddressesAge, AnEntryLastsTheKeepAfterItsLatestAnswer) {
  constexpr std::uint64_t keep = 10'000'000;
  AnsweredAddresses table(64, 16, keep);
  const NodeId node = testing::rpc_test_node_id(1);
  const SocketAddress at{Address::ipv4({11, 0, 0, 7}), 5150};
  const SocketAddress mapped{Address::ipv6(std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 11, 0, 0, 7}), 5150};
  table.record(node, at, 1'000);
  struct Case {
    const char* what;
    NodeId id;
    SocketAddress where;
    std::uint64_t now;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the address", node, at, 2'000, true},
      {"its IPv4-mapped form", node, mapped, 2'000, true},
      {"another port", node, SocketAddress{at.address, 5151}, 2'000, false},
      {"another node", testing::rpc_test_node_id(2), at, 2'000, false},
      {"at the end of the keep", node, at, 1'000 + keep, true},
      {"past it", node, at, 1'001 + keep, false},
  };
  for (const Case& c : cases) EXPECT_EQ(table.answered(c.id, c.where, c.now), c.expected) << c.what;
  // A later answer keeps it as long again from then.
  table.record(node, mapped, 5'000);
  EXPECT_TRUE(table.answered(node, at, 5'000 + keep));
  EXPECT_FALSE(table.answered(node, at, 5'001 + keep));
  EXPECT_EQ(table.size(), 1u);
  // A node id of another length than the cryptosystem's is never recorded.
  const NodeId odd{CRYPTO_KIND_BRS0, BareNodeId(Bytes(31, 1))};
  table.record(odd, at, 6'000);
  EXPECT_FALSE(table.answered(odd, at, 6'000));
  EXPECT_FALSE(table.answered_at_host(odd, at.address, 6'000));
  EXPECT_EQ(table.size(), 1u);
}

// The cut of a FindNode answer's peers to an envelope bound: the longest list that fits, found
// with a few measures (the whole list, none, and next to the estimate between them) however the
// peers' sizes fall, and still right when the weights mislead the estimate.
TEST(FindNodePeersWithin, TheLongestListThatFitsInAFewMeasures) {
  // Each peer's share of the envelope, uneven as compression leaves it, beside the weight its
  // encoding gives (about three times that, give or take).
  std::vector<std::size_t> shares;
  std::vector<std::size_t> weights;
  for (std::size_t i = 0; i < 20; ++i) {
    shares.push_back(130 + (i * 37) % 61);
    weights.push_back(3 * shares.back() + (i * 53) % 40);
  }
  constexpr std::size_t kEmpty = 420;
  auto envelope_of = [&](std::size_t k) {
    std::size_t size = kEmpty;
    for (std::size_t i = 0; i < k; ++i) size += shares[i];
    return size;
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> weights;
    std::size_t most_measures;
  };
  const std::vector<Case> cases = {
      {"weights about as the shares", weights, 5},
      // Equal weights against shares from 130 to 190: the estimate strays, the measures walk on.
      {"weights that mislead", std::vector<std::size_t>(20, 1), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t bound = 300; bound <= envelope_of(20) + 100; bound += 23) {
      SCOPED_TRACE(bound);
      std::size_t expected = 0;
      while (expected < 20 && envelope_of(expected + 1) <= bound) ++expected;
      std::size_t measures = 0;
      const std::size_t got = find_node_peers_within(c.weights, bound, [&](std::size_t k) -> std::optional<std::size_t> {
        ++measures;
        return envelope_of(k);
      });
      EXPECT_EQ(got, expected);
      EXPECT_LE(measures, c.most_measures);
    }
  }
  // No peers: nothing measured. An answer that cannot be made: not cut (its making says why).
  std::size_t measures = 0;
  auto counted = [&](std::size_t) -> std::optional<std::size_t> {
    ++measures;
    return std::nullopt;
  };
  EXPECT_EQ(find_node_peers_within({}, 1000, counted), 0u);
  EXPECT_EQ(measures, 0u);
  EXPECT_EQ(find_node_peers_within(weights, 1000, counted), 20u);
  EXPECT_EQ(measures, 1u);
}

TEST_F(RpcOperations, FindNodeBeyondTheSourceLimitGoesUnanswered) {
  testing::LogCapture logs;
  RpcWiredNode asker{wire, options(200)};
  RPCProcessorOptions o = options();
  o.find_node_answers_per_source = 2;
  RpcWiredNode limited{wire, o};
  for (auto* n : {&asker, &limited}) {
    n->publish_peer_info();
    ASSERT_TRUE(n->node.start_rpc().has_value());
  }
  auto to_limited = asker.know(limited);
  limited.know(asker);
  const HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 7))};
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    auto r = asker.node.run(
        asker.node.rpc->rpc_call_find_node(Destination::direct(to_limited, Sequencing::PreferUnordered), key, {}));
    ASSERT_TRUE(r.has_value());
    outcomes.push_back(r->is_value() ? "answer" : r->to_string());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"answer", "answer", "Timeout"}));
  bool counted = false;
  for (const auto& m : logs.messages("rpc")) counted = counted || m.find("find node answer dropped for 192.0.2.") == 0;
  EXPECT_TRUE(counted) << dump(logs);
  // Other questions are still answered.
  auto st = asker.node.run(asker.node.rpc->rpc_call_status(Destination::direct(to_limited, Sequencing::PreferUnordered)));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(std::holds_alternative<StatusAnswered>(*st));
}

TEST_F(RpcOperations, SignalAndReturnReceiptChecks) {
  auto run = [&](auto op) { return a.node.run(std::move(op)); };
  const auto direct = Destination::direct(a_to_b, Sequencing::PreferUnordered);
  struct Case {
    std::size_t size;
    std::optional<std::string> refusal;
  };
  for (const Case& c : std::vector<Case>{{129, "ReturnReceipt receipt too short to set"},
                                         {130, std::nullopt},
                                         {1380, std::nullopt},
                                         {1381, "ReturnReceipt receipt too long to set"}}) {
    SCOPED_TRACE(c.size);
    std::size_t before;
    {
      std::lock_guard lock(a.script->mutex);
      before = a.script->sent.size();
    }
    auto r = run(a.node.rpc->rpc_call_return_receipt(direct, Bytes(c.size, 0x33)));
    std::lock_guard lock(a.script->mutex);
    if (c.refusal) {
      EXPECT_EQ(r.error(), RPCError::protocol(*c.refusal));
      EXPECT_EQ(a.script->sent.size(), before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(a.script->sent.size(), before + 1);
    }
  }
  auto pr = std::make_shared<const PrivateRoute>(new_stub_private_route(b.public_key(), b.id()));
  SignalInfo signal{SignalInfoReverseConnect{Bytes(130, 1), a.peer_info}};
  for (SafetySelection s : {SafetySelection{Sequencing::PreferOrdered}, SafetySelection{SafetySpec{}}}) {
    auto r = run(a.node.rpc->rpc_call_signal(Destination::private_route(pr, s), signal));
    EXPECT_EQ(r.error(), RPCError::internal("Never send signal requests over private routes"));
  }
  a.node.run(a.node.rpc->shutdown());
  EXPECT_EQ(run(a.node.rpc->rpc_call_signal(direct, signal)).error(), RPCError::try_again("not started up: Not started"));
  EXPECT_EQ(run(a.node.rpc->rpc_call_return_receipt(direct, Bytes(130, 1))).error(),
            RPCError::try_again("not started up: Not started"));
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// Messages as they reach b's handlers: over a's safety route (no sender reference), or straight
// from a.
class RpcHandlers : public RpcOperations {
 protected:
  RPCMessageHeaderDetailDirect direct_from_a() {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    e.bare_recipient_id = b.id().value;
    return RPCMessageHeaderDetailDirect{e, b_to_a, Flow{PeerAddress{a.script->address, ProtocolType::UDP}, b.script->address},
                                        RoutingDomain::PublicInternet};
  }
  MessageHeader safety_routed() {
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailSafetyRouted{direct_from_a(), a.public_key(), Sequencing::PreferUnordered, 7};
    return h;
  }
  MessageHeader direct() {
    MessageHeader h;
    h.detail = direct_from_a();
    return h;
  }
  // A's safety-routed message as if delivered from another address (IPv4 10.9.0.<address>), by
  // another node and over another route, each numbered.
  MessageHeader safety_routed_from(std::uint8_t address, std::uint8_t node, std::uint8_t route) {
    auto d = direct_from_a();
    d.flow.remote.socket_address.address = Address::ipv4({10, 9, 0, address});
    Bytes id(32, 0x61);
    id[0] = node;
    d.envelope.bare_sender_id = BareNodeId(std::move(id));
    PublicKey key = a.public_key();
    Bytes k(32, 0x62);
    k[0] = route;
    key.value = BarePublicKey(std::move(k));
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailSafetyRouted{std::move(d), key, Sequencing::PreferUnordered, 7};
    return h;
  }
  static RPCOperation app_call(Bytes payload) {
    return rpc_operation_new_question(
        RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationAppCallQ{std::move(payload)}}},
        SenderPeerInfo{});
  }
  RPCResult<NetworkResult<void>> app_call_at_b(MessageHeader h, RPCNodeRefPtr sender = nullptr) {
    return b.node.run(b.node.rpc->process_app_call_q(RPCMessage{std::move(h), app_call(Bytes{1, 2, 3}), sender}));
  }
};

TEST_F(RpcHandlers, The65thWaitingAppCallIsRefusedAndTheWorkersStayFree) {
  for (int i = 0; i < 64; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    auto r = app_call_at_b(safety_routed_from(n, n, n));
    ASSERT_TRUE(r.has_value() && r->is_value()) << i;
  }
  EXPECT_EQ(b.node.rpc->pending_app_calls(), 64u);
  auto refused = app_call_at_b(safety_routed_from(200, 200, 200));
  EXPECT_EQ(refused.error(), RPCError::ignore("too many pending app calls"));
  // b's workers are not held by the waiting calls: a status question is answered.
  auto st = status(Destination::direct(a_to_b, Sequencing::PreferUnordered));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(std::holds_alternative<StatusAnswered>(*st));
  // Shutdown ends the waits at once.
  b.node.run(b.node.rpc->shutdown());
  EXPECT_EQ(b.node.rpc->pending_app_calls(), 0u);
}

// One source holds at most 16 of the 64 places, whichever of its address block, delivering node
// or route it keeps: fresh node ids or routes from one address fill only that address's share.
class AppCallShares : public RpcHandlers {
 protected:
  // `nth(i)`: the source's i-th call, its varying parts numbered i.
  void expect_share(const std::function<MessageHeader(std::uint8_t)>& nth) {
    for (std::uint8_t i = 0; i < 16; ++i) {
      auto r = app_call_at_b(nth(static_cast<std::uint8_t>(100 + i)));
      ASSERT_TRUE(r.has_value() && r->is_value()) << int(i);
    }
    auto refused = app_call_at_b(nth(150));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), RPCError::ignore("too many pending app calls"));
    // Another peer is still served.
    auto other = app_call_at_b(safety_routed_from(250, 250, 250));
    ASSERT_TRUE(other.has_value() && other->is_value());
    EXPECT_EQ(b.node.rpc->pending_app_calls(), 17u);
    b.node.run(b.node.rpc->shutdown());
    EXPECT_EQ(b.node.rpc->pending_app_calls(), 0u);
  }
};

TEST_F(AppCallShares, OneAddressWithFreshNodesAndRoutes) {
  expect_share([&](std::uint8_t i) { return safety_routed_from(1, i, i); });
}
TEST_F(AppCallShares, OneNodeFromFreshAddressesAndRoutes) {
  expect_share([&](std::uint8_t i) { return safety_routed_from(i, 1, i); });
}
TEST_F(AppCallShares, OneRouteFromFreshAddressesAndNodes) {
  expect_share([&](std::uint8_t i) { return safety_routed_from(i, i, 1); });
}

TEST_F(RpcHandlers, AppOperationsRefusals) {
  // From a directly known sender.
  auto r = app_call_at_b(direct(), b_to_a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_string(),
            "InvalidMessage(Direct BareNodeId senders are not allowed for AppCall when footgun is disabled)");
  RPCOperation message = rpc_operation_new_statement(
      RPCStatement{RPCStatementDetail{RPCOperationAppMessage{Bytes{9}}}}, SenderPeerInfo{});
  auto m = b.node.run(b.node.rpc->process_app_message(RPCMessage{direct(), message, b_to_a}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->to_string(),
            "InvalidMessage(Direct BareNodeId senders are not allowed for AppMessage when footgun is disabled)");
  // Over a private route this node does not have.
  MessageHeader over_unknown;
  over_unknown.detail = RPCMessageHeaderDetailPrivateRouted{direct_from_a(), a.public_key(), a.public_key(),
                                                            SafetySpec{}, 3};
  m = b.node.run(b.node.rpc->process_app_message(RPCMessage{over_unknown, message, nullptr}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->to_string().rfind("InvalidMessage(private route does not exist for key: ", 0), 0u) << m->to_string();
  // Without "APPM", before anything else.
  b.publish_peer_info_with({FourCC{"ROUT"}});
  r = app_call_at_b(direct(), b_to_a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_string(), "ServiceUnavailable(app call is not available)");
  m = b.node.run(b.node.rpc->process_app_message(RPCMessage{safety_routed(), message, nullptr}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->to_string(), "ServiceUnavailable(app message is not available)");
}

// ---- App calls to their end ----

// An app call over a's safety route that asks for its answer over a's stub private route: b hands
// it to the application, and the application's reply decides what b sends back.
class RpcAppCalls : public RpcHandlers {
 protected:
  RpcAppCalls() {
    quick.publish_peer_info();
    EXPECT_TRUE(quick.node.start_rpc().has_value());
    quick.know(a);
  }
  RPCMessage routed_call(std::uint64_t id) {
    auto route = std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}});
    RPCOperation op = rpc_operation_new_question(
        RPCQuestion{RespondTo{route}, RPCQuestionDetail{RPCOperationAppCallQ{Bytes{1, 2, 3}}}}, SenderPeerInfo{});
    op.op_id = id;
    return RPCMessage{safety_routed(), std::move(op), nullptr};
  }
  static std::vector<NodeId> sent_to(RpcWiredNode& n) {
    std::lock_guard lock(n.script->mutex);
    std::vector<NodeId> out;
    for (const auto& [to, _] : n.script->sent) out.push_back(to);
    return out;
  }
  static bool settled(RpcWiredNode& n) {
    return testing::test_notifier().wait_until([&] { return n.node.rpc->pending_app_calls() == 0; },
                                               std::chrono::seconds(10));
  }

  // A node whose calls time out soon.
  RpcWiredNode quick{wire, options(300)};
};

TEST_F(RpcAppCalls, RepliesAtAndOverTheLimitAndACallNobodyAnswers) {
  struct Case {
    std::string name;
    RpcWiredNode* node;
    std::optional<std::size_t> reply;  // none: the application never replies
    bool answered;
    std::string logged;  // a debug line of target "rpc" that starts so, followed by the call id
  };
  const std::vector<Case> cases = {
      {"a short reply", &b, 5, true, ""},
      {"a reply of 32768 bytes", &b, 32768, true, ""},
      {"a reply of 32769 bytes", &b, 32769, false, "App call {} not answered: "},
      {"no reply", &quick, std::nullopt, false, "App call timed out for id {}"},
  };
  std::uint64_t id = 0x5a00;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto& n = *c.node;
    const std::size_t sent_before = sent_to(n).size();
    auto r = n.node.run(n.node.rpc->process_app_call_q(routed_call(++id)));
    ASSERT_TRUE(r.has_value() && r->is_value()) << (r ? r->to_string() : r.error().to_string());
    if (c.reply) {
      auto replied = n.node.rpc->app_call_reply(id, Bytes(*c.reply, 0x41));
      EXPECT_TRUE(replied.has_value()) << replied.error();
    }
    ASSERT_TRUE(settled(n));
    const auto sent = sent_to(n);
    if (c.answered) {
      ASSERT_EQ(sent.size(), sent_before + 1);
      EXPECT_EQ(sent.back(), a.id());
    } else {
      EXPECT_EQ(sent.size(), sent_before);
      const std::string line = fmt::format(fmt::runtime(c.logged), id);
      const auto rpc_lines = logs.messages("rpc");
      EXPECT_TRUE(std::any_of(rpc_lines.begin(), rpc_lines.end(),
                              [&](const std::string& m) { return m.rfind(line, 0) == 0; }))
          << line << dump(logs);
    }
  }
  // The 32769-byte reply failed for its length.
  EXPECT_EQ(RPCOperationAppCallA::create(Bytes(32769, 0)).error(), RPCError::ignore("AppCallA message too long to set"));
}

TEST_F(RpcAppCalls, ARepeatedIdIsRefusedAndCountedWhileTheFirstCallWaits) {
  testing::LogCapture logs;
  auto first = b.node.run(b.node.rpc->process_app_call_q(routed_call(77)));
  ASSERT_TRUE(first.has_value() && first->is_value());
  for (int i = 0; i < 3; ++i) {
    auto again = b.node.run(b.node.rpc->process_app_call_q(routed_call(77)));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), RPCError::ignore("app call id already waiting"));
  }
  EXPECT_EQ(b.node.rpc->waiting_app_call_table().refused_repeats(), 3u);
  EXPECT_EQ(b.node.rpc->pending_app_calls(), 1u);
  // The first call still gets its reply, and no repeat made an error line.
  ASSERT_TRUE(b.node.rpc->app_call_reply(77, Bytes{7}).has_value());
  ASSERT_TRUE(settled(b));
  EXPECT_EQ(sent_to(b), std::vector<NodeId>{a.id()});
  for (const auto& e : logs.events()) EXPECT_NE(e.level, LogLevel::Error) << e.target << ": " << e.message;
  // Once the call has ended its id may be used again.
  auto later = b.node.run(b.node.rpc->process_app_call_q(routed_call(77)));
  EXPECT_TRUE(later.has_value() && later->is_value());
  ASSERT_TRUE(b.node.rpc->app_call_reply(77, Bytes{8}).has_value());
  EXPECT_TRUE(settled(b));
}

// ---- Route statements with hop data sealed here ----

class RpcRouteStatement : public RpcHandlers {
 protected:
  // Seals `plain` for b under the shared secret of `sender` and b's key, with libsodium's
  // XChaCha20-Poly1305 directly.
  RouteHopData seal_for_b(const Bytes& plain) {
    auto shared = a.node.registry->lookup<Crypto>()->brs0()->cached_dh(b.public_key(), keypair_secret_key(sender));
    EXPECT_TRUE(shared.has_value());
    RouteHopData out;
    out.nonce = Brs0CryptoSystem().random_nonce();
    out.blob.resize(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.blob.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               out.nonce.bytes.data(), shared->value.bytes.data());
    out.blob.resize(len);
    return out;
  }
  static Bytes route_hop_bytes(const RouteHop& hop, std::optional<std::uint8_t> tag) {
    capnp::MallocMessageBuilder message;
    EXPECT_TRUE(encode_route_hop(hop, message.initRoot<rpc_schema::RouteHop>()).has_value());
    auto bytes = message_to_single_segment_bytes(message);
    EXPECT_TRUE(bytes.has_value());
    if (tag) bytes->push_back(*tag);
    return *bytes;
  }
  static Bytes private_route_bytes(const PrivateRoute& route) {
    capnp::MallocMessageBuilder message;
    EXPECT_TRUE(encode_private_route(route, message.initRoot<rpc_schema::PrivateRoute>()).has_value());
    auto bytes = message_to_single_segment_bytes(message);
    bytes->push_back(1);
    return *bytes;
  }
  RPCMessage route_message(SafetyRoute safety_route, MessageHeader header) {
    RoutedOperation op;
    op.nonce = Brs0CryptoSystem().random_nonce();
    op.data = Bytes(40, 0x5a);
    RPCOperationRoute route{std::make_shared<const SafetyRoute>(std::move(safety_route)), std::move(op)};
    return RPCMessage{std::move(header),
                      rpc_operation_new_statement(RPCStatement{RPCStatementDetail{std::move(route)}}, SenderPeerInfo{}),
                      b_to_a};
  }
  std::string at_b(SafetyRoute safety_route, std::optional<MessageHeader> header = std::nullopt) {
    auto r = b.node.run(b.node.rpc->process_route_statement(route_message(std::move(safety_route), header ? *header : direct())));
    if (!r) return "error: " + r.error().to_string();
    return r->to_string();
  }
  SafetyRoute data_hop(const Bytes& plain) { return SafetyRoute{keypair_public_key(sender), seal_for_b(plain)}; }
  std::size_t sent_by_b() {
    std::lock_guard lock(b.script->mutex);
    return b.script->sent.size();
  }

  KeyPair sender = Brs0CryptoSystem().generate_keypair();
};

TEST_F(RpcRouteStatement, RefusalsInTheirOrder) {
  const RouteHopData junk{Brs0CryptoSystem().random_nonce(), Bytes(48, 1)};
  const NodeId unknown = testing::rpc_test_node_id(0x99);
  RouteHop with_next{unknown, RouteHopData{Brs0CryptoSystem().random_nonce(), Bytes(20, 2)}};
  PublicKey other_kind = keypair_public_key(sender);
  other_kind.kind = CryptoKind(std::array<std::uint8_t, 4>{'Z', 'Z', 'Z', '0'});
  PrivateRoute empty_private{a.public_key(), PrivateRouteEmpty{}};
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inside a route", [&] { return at_b(SafetyRoute{keypair_public_key(sender), junk}, safety_routed()); },
       "InvalidMessage(route operation can not be inside route)"},
      {"other crypto kind", [&] { return at_b(SafetyRoute{other_kind, junk}); },
       "InvalidMessage(routed operation crypto is not supported)"},
      {"does not decrypt", [&] { return at_b(SafetyRoute{keypair_public_key(sender), junk}); },
       "InvalidMessage(failed to decrypt route hop data for safety route hop)"},
      {"empty plaintext", [&] { return at_b(data_hop({})); }, "InvalidMessage(no bytes in blob)"},
      {"a tag alone", [&] { return at_b(data_hop({0})); },
       "InvalidMessage(Failed to decode RPCMessageData from blob)"},
      {"tag 2", [&] { return at_b(data_hop(route_hop_bytes(with_next, 2))); }, "InvalidMessage(invalid blob tag)"},
      {"tag 0 without next hop", [&] { return at_b(data_hop(route_hop_bytes(RouteHop{unknown, std::nullopt}, 0))); },
       "InvalidMessage(safety route hop requires next hop)"},
      {"tag 0 to an unknown node", [&] { return at_b(data_hop(route_hop_bytes(with_next, 0))); },
       "InvalidMessage(could not get route node hop ref: " + typed_key_display(unknown) + ")"},
      {"tag 1 without first hop", [&] { return at_b(data_hop(private_route_bytes(empty_private))); },
       "InvalidMessage(switching from safety route to private route requires first hop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
  EXPECT_EQ(sent_by_b(), 0u);
  // A node without "ROUT" refuses to relay but still takes what ends at it.
  b.publish_peer_info_with({});
  EXPECT_EQ(at_b(data_hop(route_hop_bytes(with_next, 0))), "ServiceUnavailable(route is not available)");
  // (The end of the route is the route store's: here its double, which cannot open this unsealed
  // data, only shows that the operation reached it; the real one's texts are RouteStoreBridge's tests.)
  EXPECT_EQ(at_b(SafetyRoute{keypair_public_key(sender), PrivateRoute{b.public_key(), PrivateRouteEmpty{}}}),
            "InvalidMessage(decryption of routed operation failed)");
  {
    std::lock_guard lock(b.script->mutex);
    EXPECT_EQ(b.script->deliveries, 1);
  }
  // Without published peer info, nothing is routed.
  {
    std::lock_guard lock(b.script->mutex);
    b.script->own_peer_infos[static_cast<int>(RoutingDomain::PublicInternet)] = nullptr;
  }
  EXPECT_EQ(at_b(SafetyRoute{keypair_public_key(sender), PrivateRoute{b.public_key(), PrivateRouteEmpty{}}}),
            "ServiceUnavailable(Own node info must be published to route)");
}

TEST_F(RpcRouteStatement, ASafetyHopForwardsToTheNextNodeWithTheSameKeyAndSequencing) {
  RouteHopData next{Brs0CryptoSystem().random_nonce(), Bytes(64, 3)};
  EXPECT_EQ(at_b(data_hop(route_hop_bytes(RouteHop{a.id(), next}, 0))), "Value");
  // b forwarded one Route statement to a; a (not published "ROUT"? it has) cannot open the
  // junk layer and refuses it, which is a's business.
  std::lock_guard lock(b.script->mutex);
  ASSERT_EQ(b.script->sent.size(), 1u);
  EXPECT_EQ(b.script->sent[0].first, a.id());
}


// The node's statement services as the processor finds them in the registry: they publish "SGNL"
// and serve as the network manager, recording what reached it. A signal waits until the test lets
// it go (or until it is cancelled).
class StatementServicesDouble final : public BriselComponent,
                                      public NetworkStatementServices,
                                      public NetworkManagerStatementAPI {
 public:
  StatementServicesDouble(const BriselComponentRegistry& registry, PeerInfoPtr own)
      : BriselComponent(registry), own_(std::move(own)) {}
  std::string_view name() const override { return "StatementServicesDouble"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  PeerInfoPtr published_peer_info(RoutingDomain) const override { return own_; }
  std::vector<NetNodeRefPtr> find_non_local_peers(RoutingDomain, std::size_t,
                                                  std::function<bool(const PeerInfoPtr&)>) const override {
    return {};
  }
  std::uint32_t max_find_node_count() const override { return 20; }
  boost::asio::awaitable<RPCResult<NetworkResult<void>>> send_validate_dial_info(
      NetNodeRefPtr, RPCOperationValidateDialInfo) override {
    co_return NetworkResult<void>::timeout();
  }
  NetworkManagerStatementAPI& network_manager() override { return *this; }
  NetNodeRefPtr sender_node_ref(const RPCNodeRefPtr& sender) const override {
    std::lock_guard lock(mutex_);
    senders_.push_back(sender);
    return nullptr;
  }

  boost::asio::awaitable<NetworkResult<void>> accept_in_band_receipt(Bytes receipt, NetNodeRefPtr, Flow) override {
    note([&] { in_band_.push_back(std::move(receipt)); });
    co_return NetworkResult<void>::value();
  }
  boost::asio::awaitable<NetworkResult<void>> accept_safety_routed_receipt(Bytes) override {
    co_return NetworkResult<void>::value();
  }
  boost::asio::awaitable<NetworkResult<void>> accept_private_routed_receipt(Bytes, RouteId) override {
    co_return NetworkResult<void>::value();
  }
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> send_out_of_band_receipt(
      DialInfo dial_info, Bytes receipt, OutOfBandReceiptAsker asker) override {
    // As the network manager: a stream receipt asks its gate before it connects.
    const bool stream = dial_info_protocol_type(dial_info) != ProtocolType::UDP;
    if (stream && asker.before_connect && !asker.before_connect(dial_info)) {
      note([&] { ++connects_refused_; });
      co_return NetworkResult<void>::service_unavailable("too many validation connects in progress");
    }
    std::optional<OneShot<bool>::Receiver> hold;
    note([&] {
      out_of_band_.emplace_back(std::move(dial_info), std::move(receipt));
      out_of_band_askers_.push_back(std::move(asker));
      if (hold_receipts_ || (stream && hold_stream_connects_)) {
        auto [sender, receiver] = OneShot<bool>::make();
        releases_.push_back(std::move(sender));
        hold.emplace(std::move(receiver));
      }
    });
    // Held as a connect to an address that drops connection attempts holds it.
    if (hold) (void)co_await hold->recv();
    co_return NetworkResult<void>::value();
  }
  boost::asio::awaitable<Result<NetworkResult<void>, std::string>> handle_signal(NetworkSignal signal, Flow) override {
    // Connects back to the first dial info the asker lists; over a stream only once its gate allows.
    std::optional<DialInfo> to;
    if (signal.peer_info && !signal.peer_info->node_info.dial_info_detail_list.empty()) {
      to = signal.peer_info->node_info.dial_info_detail_list.front().dial_info;
    }
    const bool stream = to && dial_info_protocol_type(*to) != ProtocolType::UDP;
    if (stream && signal.before_connect && !signal.before_connect(*to)) {
      note([&] { ++connects_refused_; });
      co_return NetworkResult<void>::service_unavailable("too many connect-backs in progress");
    }
    std::optional<OneShot<bool>::Receiver> hold;
    note([&] {
      signals_.push_back(std::move(signal));
      if (hold_signals_ || (stream && hold_stream_connects_)) {
        auto [sender, receiver] = OneShot<bool>::make();
        releases_.push_back(std::move(sender));
        hold.emplace(std::move(receiver));
      }
    });
    if (hold) (void)co_await hold->recv();
    co_return NetworkResult<void>::value();
  }

  // Waits (bounded) until `done` holds under the double's lock.
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), done);
  }
  void hold_signals() {
    std::lock_guard lock(mutex_);
    hold_signals_ = true;
  }
  void hold_receipts() {
    std::lock_guard lock(mutex_);
    hold_receipts_ = true;
  }
  // Holds only the work that connected over a stream, as an address that drops connection
  // attempts would; the rest ends at once.
  void hold_stream_connects() {
    std::lock_guard lock(mutex_);
    hold_stream_connects_ = true;
  }

  mutable std::mutex mutex_;
  mutable std::vector<RPCNodeRefPtr> senders_;
  std::vector<Bytes> in_band_;
  std::vector<NetworkSignal> signals_;
  std::vector<std::pair<DialInfo, Bytes>> out_of_band_;
  std::vector<OutOfBandReceiptAsker> out_of_band_askers_;
  std::size_t connects_refused_ = 0;

 private:
  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  PeerInfoPtr own_;
  std::condition_variable cv_;
  bool hold_signals_ = false;
  bool hold_receipts_ = false;
  bool hold_stream_connects_ = false;
  std::vector<OneShot<bool>::Sender> releases_;
};

PeerInfoPtr signalling_peer_info() {
  auto own = std::make_shared<PeerInfo>();
  own->routing_domain = RoutingDomain::PublicInternet;
  own->node_info.capabilities = {CAP_SIGNAL, CAP_VALIDATE_DIAL_INFO};
  return own;
}

// b serves the network statements over its statement services.
class RpcNetworkStatements : public RpcHandlers {
 protected:
  RpcNetworkStatements() {
    statements = b_statements.node.registry->lookup<StatementServicesDouble>();
    b_statements.publish_peer_info();
    EXPECT_TRUE(b_statements.node.start_rpc().has_value());
    a_to_bs = a.know(b_statements);
    bs_to_a = b_statements.know(a);
  }
  RpcWiredNode b_statements{wire, options(), 2, [](BriselComponentRegistry& r) {
                              r.register_with<StatementServicesDouble>(signalling_peer_info());
                            }};
  std::shared_ptr<StatementServicesDouble> statements;
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_bs;
  std::shared_ptr<testing::FakeRPCNodeRef> bs_to_a;

  // A's reverse-connect signal as it reaches b's handler straight from `sender_id`, whose entry in
  // b's table is `sender` (b's reference to a when none is given).
  RPCResult<NetworkResult<void>> signal_at_b(const NodeId& sender_id, PeerInfoPtr peer_info,
                                             std::shared_ptr<testing::FakeRPCNodeRef> sender = nullptr) {
    if (!sender) sender = bs_to_a;
    auto d = direct_from_a();
    d.envelope.bare_sender_id = sender_id.value;
    d.sender_noderef = sender;
    MessageHeader h;
    h.detail = std::move(d);
    RPCStatement s{RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{Bytes(130, 7), std::move(peer_info)}}}}};
    return b_statements.node.run(b_statements.node.rpc->process_signal_statement(
        RPCMessage{std::move(h), rpc_operation_new_statement(std::move(s), SenderPeerInfo{}), sender}));
  }
  // A ValidateDialInfo of a fresh node id, from `from` (port 5150) over `over`, for a receipt at
  // `dial_info`: b's table holds the asker as an entry judged alive as `alive` says (as usable when
  // not said), and answering b steadily unless it is a `stranger`.
  RPCResult<NetworkResult<void>> validation_at_b(const Address& from, ProtocolType over, DialInfo dial_info,
                                                 bool stranger, std::optional<bool> alive = true) {
    const PeerInfoPtr asker = testing::rpc_fresh_peer_info();
    auto entry = std::make_shared<testing::FakeNodeEntry>();
    entry->alive = alive;
    entry->reliable = !stranger;
    auto sender = std::make_shared<testing::FakeRPCNodeRef>(asker->node_ids, bs_to_a->routing_domain_set(),
                                                            RoutingDomain::PublicInternet, Sequencing::PreferUnordered,
                                                            std::move(entry));
    auto d = direct_from_a();
    d.envelope.bare_sender_id = asker->node_ids.items.front().value;
    d.sender_noderef = sender;
    d.flow.remote = PeerAddress{SocketAddress{from, 5150}, over};
    MessageHeader h;
    h.detail = std::move(d);
    RPCStatement s{RPCStatementDetail{RPCOperationValidateDialInfo{std::move(dial_info), Bytes(130, 0x55), false}}};
    return b_statements.node.run(b_statements.node.rpc->process_validate_dial_info_statement(
        RPCMessage{std::move(h), rpc_operation_new_statement(std::move(s), SenderPeerInfo{}), sender}));
  }
  // A signal of a fresh node id, which b's table holds as an entry that never answered b, or (with
  // `answered_ping`) that answered the one ping b's table sends every new entry: alive, not reliable.
  RPCResult<NetworkResult<void>> stranger_signal_at_b(bool answered_ping = false, std::vector<DialInfo> dial_infos = {}) {
    const PeerInfoPtr asker = testing::rpc_fresh_peer_info(std::move(dial_infos));
    auto entry = std::make_shared<testing::FakeNodeEntry>();
    entry->alive = answered_ping;
    entry->reliable = false;
    auto sender = std::make_shared<testing::FakeRPCNodeRef>(asker->node_ids, bs_to_a->routing_domain_set(),
                                                            RoutingDomain::PublicInternet, Sequencing::PreferUnordered,
                                                            std::move(entry));
    return signal_at_b(asker->node_ids.items.front(), asker, std::move(sender));
  }
};

TEST_F(RpcNetworkStatements, TheDispatchHandsSignalAndReturnReceiptToTheirHandlers) {
  const auto direct = Destination::direct(a_to_bs, Sequencing::PreferUnordered);
  auto sent = a.node.run(a.node.rpc->rpc_call_return_receipt(direct, Bytes(130, 0x33)));
  ASSERT_TRUE(sent.has_value() && sent->is_value()) << (sent ? sent->to_string() : sent.error().to_string());
  ASSERT_TRUE(statements->wait_for([&] { return !statements->in_band_.empty(); })) << "no ReturnReceipt handled";
  EXPECT_EQ(statements->in_band_.front(), Bytes(130, 0x33));

  auto signalled = a.node.run(a.node.rpc->rpc_call_signal(direct, SignalInfo{SignalInfoReverseConnect{Bytes(131, 0x44), a.peer_info}}));
  ASSERT_TRUE(signalled.has_value() && signalled->is_value());
  ASSERT_TRUE(statements->wait_for([&] { return !statements->signals_.empty(); })) << "no Signal handled";
  const NetworkSignal& got = statements->signals_.front();
  EXPECT_EQ(got.kind, NetworkSignal::Kind::ReverseConnect);
  EXPECT_EQ(got.receipt, Bytes(131, 0x44));
  ASSERT_TRUE(got.peer_info);
  EXPECT_EQ(got.peer_info->node_ids, a.peer_info->node_ids);
  // Both reached the handlers with the envelope sender's reference.
  std::lock_guard lock(statements->mutex_);
  ASSERT_EQ(statements->senders_.size(), 2u);
  for (const auto& s : statements->senders_) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->best_node_id(), a.id());
  }
}

// A ValidateDialInfo that reaches b's dispatch has its receipt sent to the dial info it names; a
// redirect for an address other than the asker's is refused before anything is sent.
TEST_F(RpcNetworkStatements, TheDispatchHandsValidateDialInfoToItsHandler) {
  const auto direct = Destination::direct(a_to_bs, Sequencing::PreferUnordered);
  const DialInfo target = DialInfoUDP{SocketAddress{*Address::parse_ipv6("3fff::9"), 5150}};
  auto vdi = [&](bool redirect) {
    return RPCStatement{RPCStatementDetail{RPCOperationValidateDialInfo{target, Bytes(130, 0x55), redirect}}};
  };
  auto sent = a.node.run(a.node.rpc->statement(direct, vdi(false)));
  ASSERT_TRUE(sent.has_value() && sent->is_value()) << (sent ? sent->to_string() : sent.error().to_string());
  ASSERT_TRUE(statements->wait_for([&] { return !statements->out_of_band_.empty(); })) << "no ValidateDialInfo handled";
  {
    std::lock_guard lock(statements->mutex_);
    EXPECT_EQ(statements->out_of_band_.front().first, target);
    EXPECT_EQ(statements->out_of_band_.front().second, Bytes(130, 0x55));
    // The send learns who asked and over which flow: what it holds the dial info to.
    ASSERT_EQ(statements->out_of_band_askers_.size(), 1u);
    EXPECT_EQ(statements->out_of_band_askers_.front().id, a.id());
    EXPECT_FALSE(statements->out_of_band_askers_.front().validator);
  }

  MessageHeader h;
  h.detail = direct_from_a();
  auto redirected = b_statements.node.run(b_statements.node.rpc->process_validate_dial_info_statement(
      RPCMessage{std::move(h), rpc_operation_new_statement(vdi(true), SenderPeerInfo{}), bs_to_a}));
  ASSERT_TRUE(redirected.has_value());
  EXPECT_EQ(redirected->text(), "redirected dial info is not the sender's address");
  std::lock_guard lock(statements->mutex_);
  EXPECT_EQ(statements->out_of_band_.size(), 1u);
}

TEST_F(RpcNetworkStatements, AnAskersConcurrentSignalsAreActedOnUpToItsShareOffTheWorkersUntilShutdown) {
  statements->hold_signals();
  // A node with no flow to b signals once for each send that finds none (its pings over each
  // protocol and its questions at once): all of them are acted on while the first still is.
  constexpr std::size_t kShare = 4;
  for (std::size_t k = 0; k < kShare; ++k) {
    auto taken = signal_at_b(a.id(), a.peer_info);
    ASSERT_TRUE(taken.has_value() && taken->is_value()) << "signal " << k << ": " << (taken ? taken->to_string() : taken.error().to_string());
  }
  ASSERT_TRUE(statements->wait_for([&] { return statements->signals_.size() == kShare; }));
  // Beyond its share the node is refused, not queued.
  EXPECT_EQ(signal_at_b(a.id(), a.peer_info).error(), RPCError::ignore("signal already in progress"));
  // Another node's signal is taken.
  const PeerInfoPtr other = testing::rpc_fresh_peer_info();
  ASSERT_TRUE(signal_at_b(other->node_ids.items.front(), other).value().is_value());
  ASSERT_TRUE(statements->wait_for([&] { return statements->signals_.size() == kShare + 1; }));
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), kShare + 1);
  // A peer info that is not the sender's is refused before anything is acted on.
  auto foreign = signal_at_b(a.id(), testing::rpc_fresh_peer_info());
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->kind(), NetworkResultKind::InvalidMessage);
  EXPECT_EQ(foreign->text(), "signal peer info is not the sender's");
  // The workers are free while the signals wait: a status question is answered.
  auto st = status(Destination::direct(a_to_bs, Sequencing::PreferUnordered));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(std::holds_alternative<StatusAnswered>(*st));
  // Shutdown ends the signals in progress instead of waiting for them.
  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "shutdown waited for the signals";
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), 0u);
  EXPECT_EQ(statements->signals_.size(), kShare + 1);
}

// Sixteen signals are acted on at once over all asking nodes; one more is refused, whoever sends it.
TEST_F(RpcNetworkStatements, SignalsInFlightAreBoundedOverAllAskers) {
  statements->hold_signals();
  std::size_t taken = 0;
  for (int k = 0; k < 16; ++k) {
    const PeerInfoPtr asker = testing::rpc_fresh_peer_info();
    auto r = signal_at_b(asker->node_ids.items.front(), asker);
    ASSERT_TRUE(r.has_value() && r->is_value()) << "asker " << k;
    ++taken;
  }
  ASSERT_TRUE(statements->wait_for([&] { return statements->signals_.size() == taken; }));
  const PeerInfoPtr late = testing::rpc_fresh_peer_info();
  EXPECT_EQ(signal_at_b(late->node_ids.items.front(), late).error(), RPCError::ignore("signal already in progress"));
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), 16u);
  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), 0u);
}

// Fresh node ids flooding b with signals (through its relay, as every signal comes) hold half of
// the places together, however many ids they use, and whether or not they answered the ping b's
// table sends each new entry: past that they are refused, and a node that has answered b steadily
// still gets its own places, up to the whole.
TEST_F(RpcNetworkStatements, StrangersFloodingSignalsLeaveThePlacesOfNodesThatAnswered) {
  statements->hold_signals();
  for (std::uint32_t k = 0; k < kMaxSignalsFromStrangers; ++k) {
    auto r = stranger_signal_at_b(k % 2 == 1);
    ASSERT_TRUE(r.has_value() && r->is_value()) << "stranger " << k;
  }
  ASSERT_TRUE(statements->wait_for([&] { return statements->signals_.size() == kMaxSignalsFromStrangers; }));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(stranger_signal_at_b(k % 2 == 1).error(), RPCError::ignore("signal already in progress")) << "stranger " << k;
  }
  // a answered b: its signals still find places, and so do other such nodes' up to the total.
  for (int k = 0; k < 4; ++k) {
    auto r = signal_at_b(a.id(), a.peer_info);
    ASSERT_TRUE(r.has_value() && r->is_value()) << "a's signal " << k << ": " << (r ? r->to_string() : r.error().to_string());
  }
  for (int k = 0; k < 4; ++k) {
    const PeerInfoPtr known = testing::rpc_fresh_peer_info();
    auto r = signal_at_b(known->node_ids.items.front(), known);
    ASSERT_TRUE(r.has_value() && r->is_value()) << "known asker " << k;
  }
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), kMaxSignalsInFlight);
  const PeerInfoPtr late = testing::rpc_fresh_peer_info();
  EXPECT_EQ(signal_at_b(late->node_ids.items.front(), late).error(), RPCError::ignore("signal already in progress"));
  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), 0u);
}

// Fresh node ids asking b to validate dial infos whose work takes long before any connect (the
// double holds even their datagram receipts) hold at most the strangers' half of the places, and
// one a source block: a node that has answered b steadily is still validated, and so is a stranger
// of another block.
TEST_F(RpcNetworkStatements, StrangersHoldingValidationsLeaveThePlacesOfNodesThatAnswered) {
  statements->hold_receipts();
  auto own_address_validation = [&](const Address& from, bool stranger) {
    return validation_at_b(from, ProtocolType::UDP, DialInfoUDP{SocketAddress{from, 5150}}, stranger);
  };
  // Each in a /56 of its own.
  auto block = [](std::uint32_t k) { return *Address::parse_ipv6(fmt::format("3fff:0:0:{:x}00::1", k + 1)); };
  const RPCError busy = RPCError::ignore("validate dial info already in progress");
  std::size_t taken = 0;
  for (std::uint32_t k = 0; k < kMaxSignalsFromStrangers; ++k) {
    auto r = own_address_validation(block(k), true);
    ASSERT_TRUE(r.has_value() && r->is_value()) << "stranger " << k << ": " << (r ? r->to_string() : r.error().to_string());
    ++taken;
  }
  ASSERT_TRUE(statements->wait_for([&] { return statements->out_of_band_.size() == taken; }));
  // More strangers, of new blocks or of a block already holding a place, are refused.
  for (std::uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(own_address_validation(block(kMaxSignalsFromStrangers + k), true).error(), busy) << "stranger " << k;
  }
  // Nodes that answered b steadily are still validated, up to the total.
  for (std::uint32_t k = 0; k < kMaxSignalsInFlight - kMaxSignalsFromStrangers; ++k) {
    auto r = own_address_validation(*Address::parse_ipv6(fmt::format("3fff:1:0:{:x}00::1", k + 1)), false);
    ASSERT_TRUE(r.has_value() && r->is_value()) << "known asker " << k << ": " << (r ? r->to_string() : r.error().to_string());
  }
  EXPECT_EQ(b_statements.node.rpc->validations_in_flight(), kMaxSignalsInFlight);
  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b_statements.node.rpc->validations_in_flight(), 0u);
}

// One block's fresh ids hold one of the strangers' validation places.
TEST_F(RpcNetworkStatements, OneBlocksStrangersHoldOneValidationPlace) {
  statements->hold_receipts();
  auto own_address_validation = [&](const Address& from) {
    return validation_at_b(from, ProtocolType::UDP, DialInfoUDP{SocketAddress{from, 5150}}, true, std::nullopt);
  };
  const Address one = *Address::parse_ipv6("3fff:0:0:100::1");
  auto first = own_address_validation(one);
  ASSERT_TRUE(first.has_value() && first->is_value());
  EXPECT_EQ(own_address_validation(one).error(), RPCError::ignore("validate dial info already in progress"));
  // Another host of the same /56 is the same block; another /56 is not.
  EXPECT_EQ(own_address_validation(*Address::parse_ipv6("3fff:0:0:1ff::7")).error(),
            RPCError::ignore("validate dial info already in progress"));
  auto other = own_address_validation(*Address::parse_ipv6("3fff:0:0:200::1"));
  ASSERT_TRUE(other.has_value() && other->is_value());
  EXPECT_EQ(b_statements.node.rpc->validations_in_flight(), 2u);
  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Fresh ids from forged source blocks naming stream addresses that drop connection attempts
// (about four statements a second keep eight of them waiting out the 2 s connect time-out): each
// gives the place that decided it up for one of the named connects', of which strangers hold
// eight. While those wait, a stranger's datagram receipt (a new node validating its own UDP
// address), a stranger's receipt to the very stream peer it asked over, and the receipts of
// nodes that answered b are all still served; only more strangers' connects to addresses known
// from their word alone are refused.
TEST_F(RpcNetworkStatements, StrangersConnectingToDroppingAddressesHoldNoPlaceThatDecides) {
  statements->hold_stream_connects();
  auto block = [](std::uint32_t k) { return *Address::parse_ipv6(fmt::format("3fff:0:0:{:x}00::1", k + 1)); };
  auto dropping = [](std::uint32_t k) { return DialInfo{DialInfoTCP{SocketAddress{*Address::parse_ipv6(fmt::format("3fff:dd::{:x}", k + 1)), 25}}}; };
  auto taken = [](const RPCResult<NetworkResult<void>>& r) { return r.has_value() && r->is_value(); };
  auto received = [&](std::size_t n) { return statements->wait_for([&] { return statements->out_of_band_.size() == n; }); };

  for (std::uint32_t k = 0; k < kMaxNamedConnectsFromStrangers; ++k) {
    ASSERT_TRUE(taken(validation_at_b(block(k), ProtocolType::UDP, dropping(k), true))) << "stranger " << k;
  }
  ASSERT_TRUE(received(kMaxNamedConnectsFromStrangers));
  EXPECT_EQ(b_statements.node.rpc->validation_connects_in_flight(), kMaxNamedConnectsFromStrangers);
  // None of them holds a place that decides.
  EXPECT_EQ(b_statements.node.rpc->validations_in_flight(), kMaxNamedConnectsFromStrangers);

  // More of them are taken and decided, then refused at the connect.
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t n = kMaxNamedConnectsFromStrangers + k;
    ASSERT_TRUE(taken(validation_at_b(block(n), ProtocolType::UDP, dropping(n), true))) << "stranger " << k;
  }
  ASSERT_TRUE(statements->wait_for([&] { return statements->connects_refused_ == 4; }));

  // A new node validating its own UDP address, from a block of its own, is served.
  const Address newcomer = *Address::parse_ipv6("3fff:2::1");
  auto own_udp = validation_at_b(newcomer, ProtocolType::UDP, DialInfoUDP{SocketAddress{newcomer, 5150}}, true);
  ASSERT_TRUE(taken(own_udp)) << (own_udp ? own_udp->to_string() : own_udp.error().to_string());
  ASSERT_TRUE(received(kMaxNamedConnectsFromStrangers + 1));
  // So is a stranger asking over a stream for its receipt at that stream peer's own address.
  const Address streamer = *Address::parse_ipv6("3fff:3::1");
  ASSERT_TRUE(taken(validation_at_b(streamer, ProtocolType::TCP, DialInfoTCP{SocketAddress{streamer, 25}}, true)));
  ASSERT_TRUE(received(kMaxNamedConnectsFromStrangers + 2));
  // And nodes that answered b steadily, whatever they name.
  constexpr std::uint32_t kKnown = 8;
  for (std::uint32_t k = 0; k < kKnown; ++k) {
    ASSERT_TRUE(taken(validation_at_b(*Address::parse_ipv6(fmt::format("3fff:1:0:{:x}00::1", k + 1)), ProtocolType::UDP,
                                      dropping(100 + k), false)))
        << "known asker " << k;
  }
  ASSERT_TRUE(received(kMaxNamedConnectsFromStrangers + 2 + kKnown));
  EXPECT_EQ(statements->connects_refused_, 4u);
  EXPECT_EQ(b_statements.node.rpc->validation_connects_in_flight(), kMaxNamedConnectsFromStrangers + 1 + kKnown);
  EXPECT_EQ(b_statements.node.rpc->validations_in_flight(), kMaxNamedConnectsFromStrangers + 1 + kKnown);

  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b_statements.node.rpc->validations_in_flight(), 0u);
}

// The same for Signals: strangers whose connect-backs go to stream addresses that drop them wait
// in the named connects' places; a stranger's connect-back over UDP (the usual one) and the
// connect-backs of nodes that answered b are acted on all the while.
TEST_F(RpcNetworkStatements, StrangersConnectingBackToDroppingAddressesLeaveTheSignalPlacesFree) {
  statements->hold_stream_connects();
  auto dropping = [](std::uint32_t k) { return DialInfo{DialInfoTCP{SocketAddress{*Address::parse_ipv6(fmt::format("3fff:dd::{:x}", k + 1)), 25}}}; };
  auto taken = [](const RPCResult<NetworkResult<void>>& r) { return r.has_value() && r->is_value(); };
  auto acted_on = [&](std::size_t n) { return statements->wait_for([&] { return statements->signals_.size() == n; }); };
  for (std::uint32_t k = 0; k < kMaxNamedConnectsFromStrangers; ++k) {
    ASSERT_TRUE(taken(stranger_signal_at_b(k % 2 == 1, {dropping(k)}))) << "stranger " << k;
  }
  ASSERT_TRUE(acted_on(kMaxNamedConnectsFromStrangers));
  EXPECT_EQ(b_statements.node.rpc->signal_connects_in_flight(), kMaxNamedConnectsFromStrangers);
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), kMaxNamedConnectsFromStrangers);
  for (std::uint32_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(taken(stranger_signal_at_b(false, {dropping(kMaxNamedConnectsFromStrangers + k)}))) << "stranger " << k;
  }
  ASSERT_TRUE(statements->wait_for([&] { return statements->connects_refused_ == 4; }));

  // Sixteen more strangers connecting back over UDP, one after another: every one is acted on.
  for (std::uint32_t k = 0; k < kMaxSignalsInFlight; ++k) {
    const DialInfo udp = DialInfoUDP{SocketAddress{*Address::parse_ipv6(fmt::format("3fff:4::{:x}", k + 1)), 5150}};
    ASSERT_TRUE(taken(stranger_signal_at_b(true, {udp}))) << "stranger over UDP " << k;
    ASSERT_TRUE(acted_on(kMaxNamedConnectsFromStrangers + k + 1));
  }
  // Nodes that answered b connect back to whatever they list.
  for (std::uint32_t k = 0; k < 4; ++k) {
    const PeerInfoPtr known = testing::rpc_fresh_peer_info({dropping(100 + k)});
    ASSERT_TRUE(taken(signal_at_b(known->node_ids.items.front(), known))) << "known asker " << k;
  }
  ASSERT_TRUE(acted_on(kMaxNamedConnectsFromStrangers + kMaxSignalsInFlight + 4));
  EXPECT_EQ(statements->connects_refused_, 4u);
  EXPECT_EQ(b_statements.node.rpc->signal_connects_in_flight(), kMaxNamedConnectsFromStrangers + 4);
  auto stopped = b_statements.node.start(b_statements.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b_statements.node.rpc->signals_in_flight(), 0u);
}

// The log key is a setting of the thread: a signal's task that waits on the network must not leave
// the node's key on the thread it waited on (its other work would log under this node), nor
// restore a key on the thread it resumes on.
TEST_F(RpcNetworkStatements, ASignalWaitingOnTheNetworkLeavesNoLogKeyOnTheThread) {
  RpcWiredNode one{wire, options(), 1, [](BriselComponentRegistry& r) {
                     r.register_with<StatementServicesDouble>(signalling_peer_info());
                   }};
  auto services = one.node.registry->lookup<StatementServicesDouble>();
  one.publish_peer_info();
  ASSERT_TRUE(one.node.start_rpc().has_value());
  auto one_to_a = one.know(a);
  services->hold_signals();
  auto probe = []() -> boost::asio::awaitable<std::string> { co_return std::string(current_log_key()); };
  const std::string before = one.node.run(probe());
  ASSERT_NE(before, std::string(one.node.registry->log_key()));

  auto d = direct_from_a();
  d.sender_noderef = one_to_a;
  MessageHeader h;
  h.detail = std::move(d);
  RPCStatement s{RPCStatementDetail{RPCOperationSignal{SignalInfo{SignalInfoReverseConnect{Bytes(130, 7), a.peer_info}}}}};
  auto r = one.node.run(one.node.rpc->process_signal_statement(
      RPCMessage{std::move(h), rpc_operation_new_statement(std::move(s), SenderPeerInfo{}), one_to_a}));
  ASSERT_TRUE(r.has_value() && r->is_value());
  ASSERT_TRUE(services->wait_for([&] { return services->signals_.size() == 1; }));
  // The runtime's one thread, while the signal waits.
  EXPECT_EQ(one.node.run(probe()), before);
  auto stopped = one.node.start(one.node.rpc->shutdown());
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(one.node.run(probe()), before);
}

}  // namespace
}  // namespace brisel
