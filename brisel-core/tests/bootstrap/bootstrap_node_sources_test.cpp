// The node's joints of bootstrap: the routing domains' bootstrap sources (a dial-info URL, a TXT
// name, a failing name, over scripted network and resolver doubles) and the peers the routing
// table's network bridge names to a newcomer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/node/bootstrap_bridge.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

// ---- the bootstrap sources ----

PeerInfoPtr boot_src_peer(std::uint8_t n) {
  // n is both the key byte and the last address byte, so peers with different n differ, and a
  // second call with the same n gives an equal value to compare against.
  NodeId id{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))};
  return rt_test::peer_info(id, RoutingDomain::PublicInternet, {rt_test::udp({192, 0, 2, n}, 5150)});
}

// Scripted doubles: the network answers dial infos, the TXT resolver names, the host resolver
// host-and-port texts; each records what it was asked and on which thread.
struct BootSrcScript {
  std::vector<DialInfo> dialled;
  std::vector<std::string> named;
  std::vector<std::string> resolved;
  std::thread::id resolver_thread;

  // The three doubles keep a bare pointer to this script, so it has to outlive the sources; the
  // tests declare it first. Its fields have no lock although the host resolver writes from another
  // thread: the tests read them only after block_on has returned.
  std::shared_ptr<NodeBootstrapSources> make() {
    NodeBootstrapSources::Direct direct = [this](DialInfo d) -> NodeBootstrapSources::PeersAnswer {
      dialled.push_back(d);
      // Port 5999 is the server that fails; any other port gets peer 1. The dial info is noted
      // before this check, so failed attempts are listed as well.
      if (dial_info_socket_address(d).port == 5999) co_return Err(std::string("no answer from server"));
      co_return std::vector<PeerInfoPtr>{boot_src_peer(1)};
    };
    NodeBootstrapSources::Txt txt = [this](std::string name) -> NodeBootstrapSources::PeersAnswer {
      named.push_back(name);
      if (name == "bootstrap.test") co_return std::vector<PeerInfoPtr>{boot_src_peer(2), boot_src_peer(3)};
      co_return Err(std::string("no bootstrap records for " + name));
    };
    DialInfoConverter::Resolver resolver = [this](const std::string& host_port) -> Result<std::vector<SocketAddress>, std::string> {
      resolved.push_back(host_port);
      resolver_thread = std::this_thread::get_id();
      // One name with two addresses, to show that an URL becomes one dial info per address, each
      // with the port of the URL.
      if (host_port == "zzz0.test:5150") {
        return std::vector<SocketAddress>{SocketAddress{Address::ipv4({192, 0, 2, 10}), 5150},
                                          SocketAddress{Address::ipv4({192, 0, 2, 11}), 5150}};
      }
      return Err(std::string("name does not resolve"));
    };
    return std::make_shared<NodeBootstrapSources>(std::move(direct), std::move(txt), std::move(resolver));
  }
};

TEST(BootstrapNodeSources, EntriesAreSplitIntoDialInfoUrlsAndNamesHostNamesResolvedOffTheRuntime) {
  Runtime runtime{2};
  BootSrcScript script;
  auto sources = script.make();
  struct Case {
    std::string entry;
    bool ok;
    std::vector<DialInfo> dial_infos;
    std::vector<std::string> resolved;  // what the host resolver was asked
  };
  const std::vector<Case> cases = {
      {"udp://zzz0.test:5150",
       true,
       {DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 10}), 5150}},
        DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 11}), 5150}}},
       {"zzz0.test:5150"}},
      {"tcp://192.0.2.12:5151", true, {DialInfoTCP{SocketAddress{Address::ipv4({192, 0, 2, 12}), 5151}}}, {}},
      // A name is no URL: the task takes it as a TXT name; nothing is resolved for it.
      {"bootstrap.test", false, {}, {}},
      {"udp://missing.test:5150", false, {}, {"missing.test:5150"}},
      {"udp://zzz0.test", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The script is shared by the rows, so without this a row that resolves nothing would still
    // show the lookup of the one before.
    script.resolved.clear();
    std::thread::id runtime_thread;
    // The thread is noted inside the coroutine, because that is where url_to_dial_info_list is
    // started. The closure is a temporary that lives until block_on returns, so its reference
    // captures stay valid for the whole run.
    auto got = runtime.block_on([&]() -> boost::asio::awaitable<Result<std::vector<DialInfo>, std::string>> {
      runtime_thread = std::this_thread::get_id();
      co_return co_await sources->url_to_dial_info_list(c.entry);
    }());
    EXPECT_EQ(script.resolved, c.resolved);
    // resolver_thread is not reset between rows, so it says something about this row only if the
    // row did a lookup.
    if (!c.resolved.empty()) {
      EXPECT_NE(script.resolver_thread, runtime_thread) << "host name resolved on a runtime thread";
    }
    // Has to stop the test on a mismatch, since the lines below read either the value or the error
    // of got.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string() : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.dial_infos);
    } else {
      EXPECT_FALSE(got.error().empty());
    }
  }
}

TEST(BootstrapNodeSources, DirectAndTxtBootstrapReachTheNetworkAndTheResolverAndFailuresComeBack) {
  Runtime runtime{2};
  BootSrcScript script;
  auto sources = script.make();
  const DialInfo server = DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 10}), 5150}};
  // Same address as server and only another port, so the two calls differ in nothing but the part
  // the double decides on.
  const DialInfo silent = DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 10}), 5999}};

  auto direct = runtime.block_on(sources->direct_bootstrap(server));
  ASSERT_TRUE(direct) << direct.error();
  ASSERT_EQ(direct->size(), 1u);
  // The values are compared and not the pointers, as boot_src_peer makes a new object on each
  // call.
  EXPECT_EQ(*direct->front(), *boot_src_peer(1));
  auto no_answer = runtime.block_on(sources->direct_bootstrap(silent));
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error(), "no answer from server");
  // Both attempts are listed once and in order: a failed direct bootstrap is handed back to the
  // caller and not tried again here.
  EXPECT_EQ(script.dialled, (std::vector<DialInfo>{server, silent}));

  auto named = runtime.block_on(sources->txt_bootstrap("bootstrap.test"));
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ(*(*named)[1], *boot_src_peer(3));
  auto failing = runtime.block_on(sources->txt_bootstrap("missing.test"));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "no bootstrap records for missing.test");
  EXPECT_EQ(script.named, (std::vector<std::string>{"bootstrap.test", "missing.test"}));
}

TEST(BootstrapNodeSources, TheNodesSourcesFailCleanlyWithoutANetworkManagerOrAResolver) {
  Runtime runtime{2};
  // The weak registry refers to nothing and the TXT resolver is null. Both calls must still give
  // an awaitable that ends with an error text the caller can report.
  auto sources = node_bootstrap_sources(WeakBriselComponentRegistry(), nullptr);
  auto direct = runtime.block_on(sources->direct_bootstrap(DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 10}), 5150}}));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "network is not started");
  auto named = runtime.block_on(sources->txt_bootstrap("bootstrap.test"));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "no TXT bootstrap resolver");
}

// ---- the peers named to a newcomer ----

struct BootstrapNodeBridge : ::testing::Test {
  rt_test::RtNode node;
  std::shared_ptr<RoutingTableNetworkBridge> bridge;
  // The set a node needs to be named to a newcomer. The quota test leaves out DIAL alone to show
  // that one absent capability is enough to be passed over.
  const std::vector<Capability> all_caps = {Capability{"RLAY"}, Capability{"SGNL"}, Capability{"ROUT"},
                                            Capability{"DIAL"}};

  void SetUp() override {
    // Set before start(), so that the bridge is registered with the node's other components and
    // can be looked up afterwards.
    node.extra_components = [](BriselComponentRegistry& r) { r.register_component<RoutingTableNetworkBridge>(); };
    ASSERT_TRUE(node.start().has_value());
    bridge = node.registry->lookup<RoutingTableNetworkBridge>();
    ASSERT_TRUE(bridge);
  }
  // Gives up the test's share of the bridge while node is still whole. The order of the members
  // would do so too, as bridge is declared after node and so destroyed before it.
  void TearDown() override { bridge.reset(); }

  // n tells apart the ids that are made in one bucket, so the tests pass a different n for each
  // node. The id is returned for looking the node up in the result.
  NodeId add(std::uint32_t n, std::vector<DialInfoDetail> dials, std::vector<Capability> caps) {
    const NodeId id = rt_test::id_in_bucket(node.own_id(), 4, n);
    auto ref = node.table->register_node_with_peer_info(
        rt_test::peer_info(id, RoutingDomain::PublicInternet, std::move(dials), rt_test::kStart, true, std::move(caps)),
        false);
    // ASSERT_TRUE returns without a value, which does not compile in a function returning NodeId,
    // so a refused registration is reported and the test goes on.
    EXPECT_TRUE(ref.has_value()) << ref.error();
    return id;
  }
};

TEST_F(BootstrapNodeBridge, NewcomersGetDirectFullServiceNodesWithAQuotaPerProtocolAndAddressType) {
  std::vector<NodeId> udp4;
  // One more node than the quota of 2 that is asked for below, so that the limit has something to
  // cut off.
  for (std::uint32_t n = 1; n <= 3; ++n) udp4.push_back(add(n, {rt_test::udp({192, 0, 2, static_cast<std::uint8_t>(n)}, 5150)}, all_caps));
  const NodeId udp6 = add(4, {DialInfoDetail{DialInfoClass::Direct,
                                             DialInfoUDP{SocketAddress{Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
                                                                                      0, 0, 0, 0, 0, 4}),
                                                                       5150}}}},
                          all_caps);
  // Like the three above in address and dial info class, so the absent DIAL capability is all that
  // can keep it out besides the quota.
  const NodeId no_dial_cap = add(5, {rt_test::udp({192, 0, 2, 5}, 5150)},
                                 {Capability{"RLAY"}, Capability{"SGNL"}, Capability{"ROUT"}});
  // Its UDP entry is direct and would do alone; the port-restricted TCP entry beside it is enough
  // to leave out the whole node.
  const NodeId restricted = add(6,
                                {rt_test::udp({192, 0, 2, 6}, 5150),
                                 DialInfoDetail{DialInfoClass::PortRestrictedNAT,
                                                DialInfoTCP{SocketAddress{Address::ipv4({192, 0, 2, 6}), 5150}}}},
                                all_caps);
  const NodeId tcp4 = add(7, {DialInfoDetail{DialInfoClass::Direct, DialInfoTCP{SocketAddress{Address::ipv4({192, 0, 2, 7}), 5150}}}},
                          all_caps);

  // The 2 is the limit for each pair of protocol and address type, not for the whole answer: 2
  // over UDP/IPv4, 1 over UDP/IPv6 and 1 over TCP/IPv4 make 4.
  const auto peers = bridge->find_bootstrap_peer_infos(2);
  std::vector<NodeId> named;
  for (const auto& p : peers) named.push_back(p->node_ids.items.front());
  const auto has = [&](const NodeId& id) { return std::find(named.begin(), named.end(), id) != named.end(); };
  // Two of the three UDP/IPv4 nodes fill that quota; the IPv6 and TCP ones have quotas of their own.
  EXPECT_EQ(peers.size(), 4u);
  // Which two of the three are chosen is left open; only their number is fixed.
  EXPECT_EQ(std::count_if(udp4.begin(), udp4.end(), has), 2);
  EXPECT_TRUE(has(udp6));
  EXPECT_TRUE(has(tcp4));
  EXPECT_FALSE(has(no_dial_cap));
  EXPECT_FALSE(has(restricted));
  for (const auto& p : peers) EXPECT_EQ(p->routing_domain, RoutingDomain::PublicInternet);
}

TEST_F(BootstrapNodeBridge, ANodeAlsoKnownOnTheLocalNetworkIsNeverNamed) {
  const NodeId id = add(1, {rt_test::udp({192, 0, 2, 1}, 5150)}, all_caps);
  // Shows that the node is named at first, so the empty answer at the end can only come from the
  // registration in between.
  ASSERT_EQ(bridge->find_bootstrap_peer_infos(2).size(), 1u);
  // The same id is registered a second time under the other routing domain, with an address there.
  // Its PublicInternet entry is not touched by the test.
  auto local = node.table->register_node_with_peer_info(
      rt_test::peer_info(id, RoutingDomain::LocalNetwork, {rt_test::udp({10, 0, 0, 1}, 5150)}, rt_test::kStart, true, all_caps),
      false);
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(bridge->find_bootstrap_peer_infos(2).empty());
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// The records a bootstrap server hands out name their nodes by host name; reading them resolves
// the names, which blocks: never on a runtime thread (the direct bootstrap's and the bootstrap
// responder's reading alike).
TEST(BootstrapRecordReading, RecordHostNamesAreResolvedOffTheRuntime) {
  Brs0CryptoSystem brs0;
  const KeyPair signer = brs0.generate_keypair();
  const KeyPair key = brs0.generate_keypair();
  rt_test::RtNode node;
  // The signer's key goes into the config before the node starts, so that there is a key to check
  // the record's signature with.
  node.configure = [&](BriselConfig& c) { c.network.routing_table.bootstrap_keys = {keypair_public_key(signer)}; };
  ASSERT_TRUE(node.start().has_value());
  // Both are atomic because the lookup writes them on a different thread from the one that reads
  // them. They are declared before resolver, whose converter holds references to them, and so
  // outlive it.
  std::atomic<std::thread::id> resolver_thread{};
  std::atomic<int> asked{0};
  DialInfoConverter converter([&](const std::string& host_port) -> Result<std::vector<SocketAddress>, std::string> {
    resolver_thread = std::this_thread::get_id();
    ++asked;
    if (host_port != "zzz0.test:5150") return Err(std::string("name does not resolve"));
    return std::vector<SocketAddress>{SocketAddress{Address::ipv4({192, 0, 2, 40}), 5150}};
  });
  auto resolver = std::make_shared<TxtBootstrapResolver>(WeakBriselComponentRegistry(*node.registry),
                                                         zantle::platform::DnsQueryOptions{}, converter);
  // The signature covers the body including its last '|' and is then appended as the final field,
  // so the separator has to be there before signing.
  const std::string body = "1|0|BRS0:" + encode_base64url(key.value.key.view()) + "|zzz0.test|U5150|1700000000|";
  auto sig = brs0.sign(keypair_public_key(signer), keypair_secret_key(signer),
                       ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(sig);
  const std::string record = body + "BRS0:" + encode_base64url(sig->value.view());
  const std::vector<std::string> texts{record};
  Runtime runtime{1};
  std::thread::id runtime_thread;
  auto records = runtime.block_on([&]() -> boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> {
    runtime_thread = std::this_thread::get_id();
    auto processing = resolver->process_v1_records(texts);
    // An asio awaitable can be moved but not copied, and co_await takes it as an rvalue, hence the
    // std::move of the local.
    co_return co_await std::move(processing);
  }());
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_NE(resolver_thread.load(), runtime_thread) << "host name resolved on a runtime thread";
  // The second way of reading gets the same text. asked going from 1 to 2 shows that it does its
  // own lookup, so resolver_thread is written anew and the last check is about this call.
  auto peers = runtime.block_on([&]() -> boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> {
    runtime_thread = std::this_thread::get_id();
    auto reading = resolver->record_peers(texts);
    co_return co_await std::move(reading);
  }());
  ASSERT_TRUE(peers) << peers.error();
  EXPECT_EQ(peers->size(), 1u);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_NE(resolver_thread.load(), runtime_thread) << "host name resolved on a runtime thread";
}

}  // namespace
}  // namespace brisel
