// Two real network managers, each in a network namespace of its own joined by a bridge, with real
// UDP, TCP and WebSocket listeners on a PublicInternet IPv6 address and a LocalNetwork IPv4
// address. The routing table, RPC processor and sending of data are the stand-ins of nm_doubles.
// Needs root (namespaces); skips visibly otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brisel-core/src/rpc_processor/network_statements.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::LogCapture;
using testing::NetnsHarness;
using testing::NmNode;
using testing::NmNodeConfig;
using nmtest::eventually;

constexpr std::uint16_t kPort = 5150;
constexpr std::uint16_t kRestartPort = 5160;
constexpr std::size_t kThreads = 2;

// Start-ups of one node: a listener address the system refuses is, for the node itself, a start
// to repeat later (its attachment retries a refused bind). Rarely, on a loaded machine, a fresh
// address of a fresh namespace is refused once and binds at the next attempt; the test repeats
// the start at once, at most this often, and prints each refusal with the system's error.
constexpr int kStartAttempts = 3;

bool log_has(const LogCapture& log, std::string_view needle) {
  for (const auto& m : log.messages("net"))
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

// A node: its runtime (threads inside its namespace) and its network manager.
struct NetnsNode {
  NetnsNode(const NetnsHarness& h, std::size_t index, bool own_sender = false) : v6(h.ipv6(index)), v4(h.ipv4(index)) {
    entered = h.enter_runtime(runtime, kThreads, index);
    NmNodeConfig config;
    config.own_sender = own_sender;
    config.name = "ZZZ" + std::to_string(index);
    config.listen = {v6, v4};
    config.listen_port = kPort;
    node.emplace(std::move(config));
  }
  std::vector<DialInfo> dial_info(RoutingDomain domain, std::uint16_t port = kPort) const {
    const Address& a = domain == RoutingDomain::PublicInternet ? v6 : v4;
    const SocketAddress sa{a, port};
    const SocketAddress ws_sa{a, static_cast<std::uint16_t>(port + 1)};  // WS listens on the next port
    const std::string host = a.type == AddressType::IPV6 ? "[" + a.to_string() + "]" : a.to_string();
    auto ws = try_ws(ws_sa, fmt::format("ws://{}:{}/ws", host, port + 1));
    return {DialInfoUDP{sa}, DialInfoTCP{sa}, *ws};
  }
  // Makes the other node known, reachable at its dial info in both domains.
  std::shared_ptr<testing::NmNodeRef> know(const NetnsNode& other, std::uint16_t port = kPort) {
    auto entry = node->routing->add_node(other.node->node_id());
    entry->set_envelope_support({kEnvelopeMagicEnv0});
    entry->set_dial_info(RoutingDomain::PublicInternet, other.dial_info(RoutingDomain::PublicInternet, port));
    entry->set_dial_info(RoutingDomain::LocalNetwork, other.dial_info(RoutingDomain::LocalNetwork, port));
    return entry;
  }

  // Starts the network manager; the failure text, or nothing once it runs.
  std::optional<std::string> start_network() {
    std::string refusals;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
      const auto started = runtime.block_on(node->manager->startup());
      if (started && *started == StartupDisposition::Success) return std::nullopt;
      const std::string text = started ? std::string("asked to retry binding") : started.error().to_string();
      if (text.find("address taken") == std::string::npos) return text;
      std::printf("TwoNode: start-up attempt %d refused: %s\n", attempt, text.c_str());
      refusals += "\n" + text;
    }
    return fmt::format("every one of {} start-ups refused:{}", kStartAttempts, refusals);
  }

  Runtime runtime{kThreads};
  Address v6;
  Address v4;
  bool entered = false;
  std::optional<NmNode> node;
};

class TwoNode : public ::testing::Test {
 protected:
  // Whether the nodes send through the network manager's own sender.
  virtual bool own_sender() const { return false; }
  void SetUp() override {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    harness.emplace(2);
    ASSERT_EQ(harness->error(), "");
    a.emplace(*harness, 0, own_sender());
    b.emplace(*harness, 1, own_sender());
    ASSERT_TRUE(a->entered && b->entered) << "runtime threads did not enter their namespaces";
    for (auto* n : {&*a, &*b}) {
      const auto failed = n->start_network();
      // With the namespaces' inodes, to compare with the thread namespace a refused bind names.
      ASSERT_FALSE(failed.has_value()) << *failed << "\nnamespaces:\n"
                                       << NetnsHarness::sh("stat -L -c '%n %i' /var/run/netns/" + harness->prefix() + "*").second;
    }
    a_knows_b = a->know(*b);
    b_knows_a = b->know(*a);
  }
  void TearDown() override {
    if (a && a->node) a->runtime.block_on(a->node->manager->shutdown());
    if (b && b->node) b->runtime.block_on(b->node->manager->shutdown());
    b.reset();
    a.reset();
    if (!harness) return;
    const std::string prefix = harness->prefix();
    harness.reset();
    // Nothing of this run is left behind.
    EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos);
  }

  // Sends one envelope from `from` to the node behind `entry`, over one protocol of one domain,
  // and waits for `to`'s RPC stand-in to hold `expected` messages.
  testing::DirectMessage deliver(NetnsNode& from, NetnsNode& to, const std::shared_ptr<testing::NmNodeRef>& entry,
                        RoutingDomain domain, ProtocolType protocol, const Bytes& body, std::size_t expected) {
    NetFilteredNodeRef target{entry};
    target.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(domain));
    target.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(protocol));
    auto sent = from.runtime.block_on(from.node->manager->send_envelope(target, std::nullopt, body));
    EXPECT_TRUE(sent.has_value());
    if (sent) {
      EXPECT_TRUE(sent->network_result.is_value()) << sent->network_result.to_string();
    }
    EXPECT_TRUE(to.node->rpc->wait_messages(expected));
    auto got = to.node->rpc->received();
    return got.size() >= expected ? got[expected - 1] : testing::DirectMessage{};
  }

  std::optional<NetnsHarness> harness;
  std::optional<NetnsNode> a;
  std::optional<NetnsNode> b;
  std::shared_ptr<testing::NmNodeRef> a_knows_b;
  std::shared_ptr<testing::NmNodeRef> b_knows_a;
};

TEST_F(TwoNode, EnvelopesBothWaysOverEveryProtocolAndFamily) {
  std::size_t to_a = 0, to_b = 0;
  for (auto domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}) {
    for (auto protocol : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
      SCOPED_TRACE(fmt::format("{} {}", routing_domain_name(domain), protocol_type_name(protocol)));
      Bytes body(1200 + to_b);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + to_b);

      const auto at_b = deliver(*a, *b, a_knows_b, domain, protocol, body, ++to_b);
      EXPECT_EQ(at_b.body, body);
      EXPECT_EQ(at_b.envelope.sender_id(), a->node->node_id());
      EXPECT_EQ(at_b.routing_domain, domain);
      EXPECT_EQ(at_b.flow.remote.protocol_type, protocol);
      EXPECT_EQ(at_b.flow.remote.socket_address.address, domain == RoutingDomain::PublicInternet ? a->v6 : a->v4);
      std::printf("TwoNode: A->B %s envelope of %zu bytes on %s in %s\n", std::string(protocol_type_name(protocol)).c_str(),
                  body.size(), flow_debug(at_b.flow).c_str(), std::string(routing_domain_name(at_b.routing_domain)).c_str());

      std::reverse(body.begin(), body.end());
      const auto at_a = deliver(*b, *a, b_knows_a, domain, protocol, body, ++to_a);
      EXPECT_EQ(at_a.body, body);
      EXPECT_EQ(at_a.envelope.sender_id(), b->node->node_id());
      EXPECT_EQ(at_a.routing_domain, domain);
      EXPECT_EQ(at_a.flow.remote.protocol_type, protocol);
      std::printf("TwoNode: B->A %s envelope of %zu bytes on %s in %s\n", std::string(protocol_type_name(protocol)).c_str(),
                  body.size(), flow_debug(at_a.flow).c_str(), std::string(routing_domain_name(at_a.routing_domain)).c_str());
    }
  }
}

// The same nodes sending through the network manager's own sender: each envelope goes by the
// contact method chosen for the node; the first opens a flow and the second goes over it.
class TwoNodeOwnSender : public TwoNode {
 protected:
  bool own_sender() const override { return true; }
};

TEST_F(TwoNodeOwnSender, EnvelopesReachTheNodeAndTheSecondTakesTheFlowOfTheFirst) {
  std::size_t to_b = 0;
  for (auto domain : {RoutingDomain::PublicInternet, RoutingDomain::LocalNetwork}) {
    for (auto protocol : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
      SCOPED_TRACE(fmt::format("{} {}", routing_domain_name(domain), protocol_type_name(protocol)));
      NetFilteredNodeRef target{a_knows_b};
      target.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(domain));
      target.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(protocol));
      const Bytes body(600, static_cast<std::uint8_t>(to_b));
      auto first = a->runtime.block_on(a->node->manager->send_envelope(target, std::nullopt, body));
      ASSERT_TRUE(first.has_value()) << first.error();
      ASSERT_TRUE(first->network_result.is_value()) << first->network_result.to_string();
      EXPECT_TRUE(first->contact_method.starts_with("Direct(")) << first->contact_method;
      EXPECT_TRUE(b->node->rpc->wait_messages(++to_b));
      // B never answered A: neither a datagram's flow nor the connection A made to B's dial info is
      // B's flow (it is only B's word until B answers or speaks over it). The second envelope goes
      // the same way, over the same connection.
      if (protocol != ProtocolType::UDP) {
        const auto last = a_knows_b->last_flow();
        EXPECT_FALSE(last && last->first == (*first->network_result).flow);
      }
      auto second = a->runtime.block_on(a->node->manager->send_envelope(target, std::nullopt, body));
      ASSERT_TRUE(second.has_value()) << second.error();
      ASSERT_TRUE(second->network_result.is_value()) << second->network_result.to_string();
      EXPECT_EQ((*second->network_result).flow, (*first->network_result).flow);
      if (protocol != ProtocolType::UDP) {
        EXPECT_EQ((*second->network_result).connection_id, (*first->network_result).connection_id);
      }
      EXPECT_TRUE(b->node->rpc->wait_messages(++to_b));
      const auto got = b->node->rpc->received();
      ASSERT_EQ(got.size(), to_b);
      EXPECT_EQ(got.back().body, body);
      EXPECT_EQ(got.back().flow.remote.protocol_type, protocol);
    }
  }
  const auto stats = a->node->manager->contact_method_cache();
  EXPECT_EQ(stats.kind_stats(ContactMethodKind::Direct).hit, 12u);
}

TEST_F(TwoNode, DamagedForeignAndReplayedEnvelopesAreRefused) {
  LogCapture log;
  const DialInfo b_udp = b->dial_info(RoutingDomain::PublicInternet)[0];
  auto raw_to_b = [&](Bytes bytes) {
    auto sent = a->runtime.block_on(a->node->manager->net()->send_data_to_dial_info(b_udp, std::move(bytes), UdpSendFor::no_node()));
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(sent->is_value());
  };
  nmtest::Peer sealer(a->node->registry->lookup<Crypto>());
  const Bytes body = nmtest::text_bytes("ZZZ0 payload");

  Bytes valid = a->runtime.block_on(sealer.seal(b->node->node_id(), body, get_unique_timestamp()));
  Bytes flipped = valid;
  flipped[120] ^= 0x10;
  raw_to_b(flipped);
  ASSERT_TRUE(eventually([&] { return log_has(log, "signature verification of envelope failed"); }));

  const NetworkKey other_key = SharedSecret{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32, 0x42))};
  raw_to_b(a->runtime.block_on(sealer.seal(b->node->node_id(), body, get_unique_timestamp(), other_key)));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& m : log.messages("net")) n += m.rfind("envelope failed to decode: ", 0) == 0;
    return n >= 2;
  }));

  raw_to_b(valid);
  ASSERT_TRUE(b->node->rpc->wait_messages(1));
  raw_to_b(valid);
  ASSERT_TRUE(eventually([&] { return log_has(log, "Duplicate envelope from " + typed_key_display(sealer.id())); }));
  EXPECT_EQ(b->node->rpc->received().size(), 1u);
  // A datagram's source can be forged: none of this punishes A's address.
  EXPECT_FALSE(b->node->manager->address_filter()->is_address_punished(a->v6));
}

TEST_F(TwoNode, ValidateDialInfoSendsTheReceiptOutOfBand) {
  // B hands out a receipt and waits for it at its own UDP dial info.
  auto issued = b->runtime.block_on(b->node->manager->generate_single_shot_receipt(10'000'000, Bytes{}));
  ASSERT_TRUE(issued.has_value()) << issued.error();
  const auto& waiter = issued->waiter;
  const Bytes signed_receipt = issued->receipt;

  // A serves B's ValidateDialInfo.
  struct Services final : NetworkStatementServices {
    explicit Services(NetworkManagerStatementAPI& nm, PeerInfoPtr own) : nm_(nm), own_(std::move(own)) {}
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
    NetworkManagerStatementAPI& network_manager() override { return nm_; }
    NetNodeRefPtr sender_node_ref(const RPCNodeRefPtr&) const override { return nullptr; }
    NetworkManagerStatementAPI& nm_;
    PeerInfoPtr own_;
  };
  auto own = std::make_shared<PeerInfo>();
  own->routing_domain = RoutingDomain::PublicInternet;
  own->node_info.capabilities = {CAP_VALIDATE_DIAL_INFO};
  Services services(*a->node->manager, own);

  NetworkStatementMessage message;
  message.header.routing_domain = RoutingDomain::PublicInternet;
  message.header.sender_id = b->node->node_id();
  message.header.sender_noderef = b_knows_a;
  message.header.flow = testing::nm_flow(ProtocolType::UDP, b->v6, kPort);
  // The statement's datagram, as A's receive path counts it: what B may be sent at its address for it.
  a->node->manager->address_filter()->udp_datagram_received(b->node->node_id(), b->v6, 300);
  message.statement = RPCStatement{RPCStatementDetail{
      RPCOperationValidateDialInfo{b->dial_info(RoutingDomain::PublicInternet)[0], signed_receipt, false}}};
  auto served = a->runtime.block_on(process_validate_dial_info(services, std::move(message)));
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->is_value());

  ASSERT_TRUE(eventually([&] { return waiter.try_get().has_value(); }));
  EXPECT_EQ(waiter.try_get()->kind, ReceiptOutcomeKind::OutOfBand);
}

TEST_F(TwoNode, ShutdownMidTrafficCompletesAndTheNetworkRestarts) {
  // Both sides keep sending while A shuts down.
  auto flood = [](NetnsNode& from, std::shared_ptr<testing::NmNodeRef> entry, int count) {
    for (int i = 0; i < count; ++i) {
      NetFilteredNodeRef target{entry};
      target.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(i % 2 ? ProtocolType::TCP : ProtocolType::UDP));
      boost::asio::co_spawn(from.runtime.executor(),
                            [](std::shared_ptr<NetworkManager> m, NetFilteredNodeRef t, Bytes body) -> boost::asio::awaitable<void> {
                              (void)co_await m->send_envelope(std::move(t), std::nullopt, std::move(body));
                            }(from.node->manager, std::move(target), Bytes(900, static_cast<std::uint8_t>(i))),
                            boost::asio::detached);
    }
  };
  flood(*a, a_knows_b, 40);
  flood(*b, b_knows_a, 40);
  auto done = std::async(std::launch::async, [&] { a->runtime.block_on(a->node->manager->shutdown()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "shutdown did not complete";
  done.get();
  EXPECT_FALSE(a->node->manager->is_started());

  // A starts again on another port (the old one may still be draining); B learns it.
  a->node.reset();
  NmNodeConfig config;
  config.name = "ZZZ0";
  config.listen = {a->v6, a->v4};
  config.listen_port = kRestartPort;
  a->node.emplace(std::move(config));
  {
    // What the network said while starting goes with a failure: a bind refused here is not reproducible at will.
    LogCapture startup_log;
    if (const auto failed = a->start_network()) {
      std::string said;
      for (const auto& m : startup_log.messages("net")) said += "\n  " + m;
      FAIL() << "restart failed: " << *failed << said;
    }
  }
  a_knows_b = a->know(*b);
  b_knows_a = b->know(*a, kRestartPort);
  // Messages of the flood may still arrive: look for this one by its body.
  auto arrived = [](NetnsNode& at, const Bytes& body) {
    return eventually([&] {
      for (const auto& m : at.node->rpc->received())
        if (m.body == body) return true;
      return false;
    });
  };
  const Bytes body = nmtest::text_bytes("ZZZ0 after restart");
  NetFilteredNodeRef to_b{a_knows_b};
  to_b.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(ProtocolType::TCP));
  auto sent = a->runtime.block_on(a->node->manager->send_envelope(to_b, std::nullopt, body));
  ASSERT_TRUE(sent && sent->network_result.is_value());
  EXPECT_TRUE(arrived(*b, body));
  NetFilteredNodeRef to_a{b_knows_a};
  to_a.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::LocalNetwork));
  sent = b->runtime.block_on(b->node->manager->send_envelope(to_a, std::nullopt, body));
  ASSERT_TRUE(sent && sent->network_result.is_value());
  EXPECT_TRUE(arrived(*a, body));
}

}  // namespace
}  // namespace brisel
