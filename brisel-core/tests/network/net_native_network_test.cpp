// The native network's lifecycle on loopback sockets with an injected interface listing and fake
// routing domains: start-up with its port search and bind retry, the refusals of hosts without
// usable addresses, the routing-domain commands, the interface watch driven by injected ticks, the
// confirmation request, and shutdown.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/native/native_network.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using testing::FakeDomains;
using testing::FakeRoutingDomainController;
using testing::LogCapture;

IfAddress nn_if(const char* text, int prefix) {
  const IpAddr ip = boost::asio::ip::make_address(text);
  if (ip.is_v4()) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return IfAddress{Ifv4Addr{ip.to_v4(), Ipv4Addr(mask), std::nullopt}};
  }
  Ipv6Addr::bytes_type m{};
  for (int i = 0; i < prefix; ++i) m[static_cast<std::size_t>(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return IfAddress{Ifv6Addr{ip.to_v6(), Ipv6Addr(m), std::nullopt}};
}

AdapterAddresses nn_adapter(std::string name, std::vector<std::pair<const char*, int>> addresses,
                            std::vector<const char*> gateways, bool loopback = false) {
  AdapterAddresses a;
  a.name = std::move(name);
  a.loopback = loopback;
  a.running = true;
  for (const auto& [text, prefix] : addresses) a.unicast.push_back(InterfaceAddressEntry{nn_if(text, prefix), {}, {}});
  for (const char* g : gateways) a.gateways.push_back(boost::asio::ip::make_address(g));
  return a;
}

// The routing domains the native network edits: fakes over shared states.
class NnDomains final : public RoutingDomainsNetworkAPI {
 public:
  FakeDomains domains;
  std::unique_ptr<RoutingDomainEditor> edit(RoutingDomain d) override { return controller(d).edit(); }
  void publish_peer_info(RoutingDomain d) override { controller(d).publish_peer_info(); }
  bool dial_info_confirmed(RoutingDomain d) const override { return controller(d).dial_info_confirmed(); }
  std::optional<RoutingDomain> routing_domain_for_address(const Address& a) const override {
    return dial_info_routing_domain(a);
  }
  std::vector<std::string> commands(RoutingDomain d) const {
    auto s = domains.state(d);
    std::lock_guard lock(s->mutex);
    std::vector<std::string> out;
    for (const auto& c : s->committed) out.push_back(routing_domain_change_text(c));
    return out;
  }

 private:
  FakeRoutingDomainController& controller(RoutingDomain d) const {
    return d == RoutingDomain::PublicInternet ? public_internet_ : local_network_;
  }
  mutable FakeRoutingDomainController local_network_{RoutingDomain::LocalNetwork, domains.local_network};
  mutable FakeRoutingDomainController public_internet_{RoutingDomain::PublicInternet, domains.public_internet};
};

// What the confirmation reads of the routing domains, set by the test.
class NnConfirmDomains final : public RoutingDomainsConfirmationAPI {
 public:
  mutable std::mutex mutex;
  std::map<RoutingDomain, DialInfoConfirmationStage> stages;
  std::optional<std::uint64_t> peers;
  bool own_dial_info = false;
  int unpublished = 0;
  DialInfoConfirmationStage inbound_stage(RoutingDomain d) const override {
    std::lock_guard lock(mutex);
    auto it = stages.find(d);
    return it == stages.end() ? DialInfoConfirmationStage::Invalid : it->second;
  }
  std::optional<std::uint64_t> peer_count(RoutingDomain, const CryptoKind&) const override {
    std::lock_guard lock(mutex);
    return peers;
  }
  bool own_peer_info_has_dial_info(RoutingDomain) const override {
    std::lock_guard lock(mutex);
    return own_dial_info;
  }
  RoutingDomainNetworkConfig network_config(RoutingDomain) const override { return {}; }
  void unpublish_peer_info(RoutingDomain) override {
    std::lock_guard lock(mutex);
    ++unpublished;
  }
};

// Five survey peers that see the node at the addresses set per protocol and validate everything.
// With `hold` set, each status request waits until it is set (or the request is cancelled);
// `held` counts the requests that reached that wait.
class NnDiscoveryPeers final : public DiscoveryNetworkAPI {
 public:
  std::mutex mutex;
  std::map<ProtocolType, SocketAddress> seen;
  std::optional<WaitableValue<bool>> hold;
  std::atomic<int> held{0};
  std::vector<DiscoveryPeer> find_survey_peers(ProtocolType, AddressType, std::size_t) override {
    std::vector<DiscoveryPeer> out;
    for (int i = 0; i < 5; ++i) out.push_back(DiscoveryPeer{fmt::format("q{}", i), nullptr});
    return out;
  }
  boost::asio::awaitable<DiscoveryStatusOutcome> request_status(const DiscoveryPeer&, ProtocolType protocol,
                                                                AddressType) override {
    std::optional<WaitableValue<bool>> wait_for;
    {
      std::lock_guard lock(mutex);
      wait_for = hold;
    }
    if (wait_for) {
      ++held;
      testing::test_notifier().notify();
      (void)co_await wait_for->wait();
    }
    std::lock_guard lock(mutex);
    auto it = seen.find(protocol);
    if (it == seen.end()) co_return DiscoveryStatusNoValue{"Timeout"};
    co_return DiscoveryStatusAnswer{"StatusA", it->second};
  }
  boost::asio::awaitable<Result<bool, std::string>> validate_dial_info(const DiscoveryPeer&, const DialInfo&,
                                                                       bool) override {
    co_return true;
  }
};

struct NnListing {
  std::mutex mutex;
  std::vector<AdapterAddresses> adapters;
  std::optional<std::string> failure;
  int reads = 0;
  // What the change watch answers; none: no watch (the listing is read at every refresh).
  std::optional<bool> may_have_changed;
};

// A registry with the fake network manager and routing table, a connection manager and a native
// network listening on 127.0.0.1 (IPv4 only) over the injected listing.
struct NnNode {
  std::shared_ptr<testing::RoutingScript> routing = std::make_shared<testing::RoutingScript>();
  std::shared_ptr<testing::NetworkScript> network = std::make_shared<testing::NetworkScript>();
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<AddressFilter> filter;
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<NnDomains> domains = std::make_shared<NnDomains>();
  std::shared_ptr<NnListing> listing = std::make_shared<NnListing>();
  std::shared_ptr<NnConfirmDomains> confirm = std::make_shared<NnConfirmDomains>();
  std::shared_ptr<NnDiscoveryPeers> peers = std::make_shared<NnDiscoveryPeers>();
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::shared_ptr<NativeNetwork> net;

  explicit NnNode(std::string listen = "127.0.0.1", std::function<void(BriselConfig&)> customize = {},
                  std::shared_ptr<IGDManager> igd = nullptr) {
    BriselConfig config;
    config.program_name = "ZZZ0-native";
    config.network.address_types = {BriselConfigAddressType::Ipv4};
    config.network.protocol.udp.listen_address = listen;
    config.network.protocol.tcp.listen_address = listen;
    config.network.protocol.ws.listen_address = listen;
    if (customize) customize(config);
    registry.emplace(BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
    registry->register_with<testing::FakeRoutingTable>(routing);
    registry->register_with<testing::FakeNetworkManager>(network);
    filter = std::make_shared<AddressFilter>(*registry, AddressFilter::Clock{});
    manager = std::make_shared<ConnectionManager>(*registry, ConnectionManager::Clock{});
    NativeNetworkOptions options;
    options.read_adapters = [l = listing]() -> IoResult<std::vector<AdapterAddresses>> {
      std::lock_guard lock(l->mutex);
      ++l->reads;
      if (l->failure) return std::unexpected(IoError::other(*l->failure));
      return l->adapters;
    };
    options.adapters_may_have_changed = [l = listing] {
      std::lock_guard lock(l->mutex);
      return l->may_have_changed.value_or(true);
    };
    options.family_bindable = [](AddressType) { return true; };
    options.routing_domains = domains;
    options.monotonic_clock = [c = clock] { return c->load(); };
    options.igd_manager = std::move(igd);
    options.confirmation_domains = confirm;
    options.discovery_network = peers;
    options.public_internet_offline = [] { return false; };
    net = std::make_shared<NativeNetwork>(*registry, options);
    net->install_task_routines();
    std::lock_guard lock(network->mutex);
    network->address_filter = filter;
    network->connection_manager = manager;
    network->net = net;
  }
  ~NnNode() {
    {
      std::lock_guard lock(network->mutex);
      network->address_filter.reset();
      network->connection_manager.reset();
      network->net.reset();
    }
    registry->release_components();
  }
  void list(std::vector<AdapterAddresses> adapters) {
    std::lock_guard lock(listing->mutex);
    listing->adapters = std::move(adapters);
  }
  // The watch's next answers, the listing's failure, and the reads so far.
  void watch(std::optional<bool> may_have_changed, std::optional<std::string> failure = std::nullopt) {
    std::lock_guard lock(listing->mutex);
    listing->may_have_changed = may_have_changed;
    listing->failure = std::move(failure);
  }
  int reads() {
    std::lock_guard lock(listing->mutex);
    return listing->reads;
  }
};

std::vector<AdapterAddresses> nn_lan_with_gateway() {
  return {nn_adapter("lo", {{"127.0.0.1", 8}}, {}, true), nn_adapter("eth0", {{"10.0.0.5", 8}}, {"10.0.0.1"})};
}

// A UDP socket that holds 127.0.0.1:<port> for the test; none when the port is taken already.
std::optional<boost::asio::ip::udp::socket> nn_hold_udp(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  s.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  return s;
}

TEST(NativeNetwork, StartUpBindsAppliesBothDomainsAndShutsDownCleanly) {
  Runtime runtime{2};
  NnNode node;
  node.list(nn_lan_with_gateway());
  LogCapture logs;
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, StartupDisposition::Success);
  EXPECT_TRUE(node.net->is_started());
  ASSERT_EQ(node.net->bound_addresses(ProtocolType::UDP).size(), 1u);
  EXPECT_GE(node.net->bound_addresses(ProtocolType::UDP)[0].port, 5150);
  // WS and TCP share one listener.
  EXPECT_EQ(node.net->bound_addresses(ProtocolType::WS), node.net->bound_addresses(ProtocolType::TCP));
  // Detection is on by the defaults: PublicInternet waits for confirmation, LocalNetwork does not.
  const RoutingDomainSet detect = node.net->routing_domain_detect_address_changes();
  EXPECT_TRUE(detect.contains(RoutingDomain::PublicInternet));
  EXPECT_TRUE(detect.contains(RoutingDomain::LocalNetwork));
  EXPECT_EQ(node.domains->commands(RoutingDomain::PublicInternet),
            (std::vector<std::string>{"set_interface_addresses(1)", "setup_network", "clear_dial_info_details",
                                      "set_confirmed(false)"}));
  EXPECT_EQ(node.domains->commands(RoutingDomain::LocalNetwork),
            (std::vector<std::string>{"set_interface_addresses(1)", "setup_network", "clear_dial_info_details",
                                      "set_confirmed(true)"}));
  // Loopback sockets have no routing domain: refused one by one, start-up goes on.
  EXPECT_TRUE(logs.contains("net", fmt::format("Failed to add udp interface dial info detail: No routing domain for "
                                               "interface dial info: udp|{}",
                                               socket_address_to_string(node.net->bound_addresses(ProtocolType::UDP)[0]))));
  EXPECT_TRUE(logs.contains("net", "Network started"));
  EXPECT_TRUE(node.net->get_preferred_local_address(ProtocolType::UDP, AddressType::IPV4));
  node.net->restart_network();
  runtime.block_on(node.net->cancel_tasks());
  logs.clear();
  runtime.block_on(node.net->shutdown());
  EXPECT_FALSE(node.net->is_started());
  EXPECT_TRUE(node.net->bound_addresses(ProtocolType::UDP).empty());
  EXPECT_TRUE(node.net->bound_addresses(ProtocolType::TCP).empty());
  EXPECT_TRUE(node.net->udp_handler_addresses().empty());
  // The record is back to that of a network never started.
  EXPECT_FALSE(node.net->needs_restart());
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    EXPECT_FALSE(node.net->get_preferred_local_address(p, AddressType::IPV4)) << protocol_type_name(p);
  }
  const auto shutdown_messages = logs.messages("net");
  ASSERT_GE(shutdown_messages.size(), 3u);
  EXPECT_EQ(shutdown_messages.front(), "starting low level network shutdown");
  EXPECT_EQ(std::count_if(shutdown_messages.begin(), shutdown_messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("stopping ") && m.ends_with(" low level network tasks");
                          }),
            1);
  EXPECT_EQ(std::count(shutdown_messages.begin(), shutdown_messages.end(), "finished low level network shutdown"), 1);
  logs.clear();
  EXPECT_TRUE(node.net->routing_domain_detect_address_changes().empty());
  EXPECT_TRUE(logs.contains(
      "net", "ignoring 'routing_domain_detect_address_changes' due to not started up or initialized yet"));
  runtime.block_on(node.net->shutdown());
  EXPECT_TRUE(logs.contains("net", "low level network was not started, nothing to shut down"));
  auto tick = runtime.block_on(node.net->tick());
  EXPECT_TRUE(tick);
  EXPECT_TRUE(logs.contains("net", "ignoring 'Network::tick' due to not started up"));
}

TEST(NativeNetwork, AConfiguredWebSocketUrlIsStaticDialInfoOfItsAddressesDomain) {
  struct Row {
    std::string url;
    std::optional<std::string> error;       // the start-up's error, if it fails
    std::optional<SocketAddress> detail;    // the PublicInternet static detail made of the URL
    std::optional<SocketAddress> refused;   // an address without a domain, refused at ERROR
  };
  const SocketAddress public_addr{Address::ipv4({1, 2, 3, 4}), 5150};
  const std::vector<Row> rows{
      {"ws://1.2.3.4:5150/zzz0", std::nullopt, public_addr, std::nullopt},
      // No port: 80, the URL's own default.
      {"ws://1.2.3.4/zzz0", std::nullopt, SocketAddress{Address::ipv4({1, 2, 3, 4}), 80}, std::nullopt},
      {"ws://198.51.100.7:5150/zzz0", std::nullopt, std::nullopt, SocketAddress{Address::ipv4({198, 51, 100, 7}), 5150}},
      {"wss://1.2.3.4:5150/zzz0", "WS URL must use 'ws://' scheme", std::nullopt, std::nullopt},
      // Passes the scheme check in capitals, but a WS dial info is written in small letters.
      {"WS://1.2.3.4:5150/zzz0", "try_ws failed", std::nullopt, std::nullopt},
  };
  Runtime runtime{2};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    NnNode node("127.0.0.1", [&](BriselConfig& c) { c.network.protocol.ws.url = row.url; });
    node.list(nn_lan_with_gateway());
    LogCapture logs;
    auto started = runtime.block_on(node.net->startup());
    if (row.error) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().starts_with(*row.error)) << started.error();
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    const auto state = node.net->network_state();
    ASSERT_TRUE(state);
    const auto& statics = state->routing_domain_network_state.at(RoutingDomain::PublicInternet).static_dial_info_details;
    if (row.detail) {
      auto expected = try_ws(*row.detail, row.url);
      ASSERT_TRUE(expected);
      ASSERT_EQ(statics.size(), 1u);
      EXPECT_EQ(statics[0], (DialInfoDetail{DialInfoClass::Direct, *expected}));
    } else {
      EXPECT_TRUE(statics.empty());
    }
    if (row.refused) {
      auto refused = try_ws(*row.refused, row.url);
      ASSERT_TRUE(refused);
      EXPECT_TRUE(logs.contains("net", "Failed to add ws static dial info detail: No routing domain for static dial info: " +
                                           dial_info_to_string(*refused)));
    }
    runtime.block_on(node.net->shutdown());
  }
}

TEST(NativeNetwork, OnlyAListenAddressGivesItsFamilyAPreferredUdpAddress) {
  {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::udp::v6(), ec);
    if (!ec) probe.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 on this host: " << ec.message();
  }
  Runtime runtime{2};
  // Listening on an IPv4 address with both families allowed: IPv6 gets a default handler.
  NnNode node("127.0.0.1", [](BriselConfig& c) { c.network.address_types = {}; });
  node.list(nn_lan_with_gateway());
  LogCapture logs;
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started) << started.error();
  const auto bound = node.net->bound_addresses(ProtocolType::UDP);
  ASSERT_EQ(bound.size(), 1u);
  const auto handlers = node.net->udp_handler_addresses();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(node.net->get_preferred_local_address(ProtocolType::UDP, AddressType::IPV4), bound[0]);
  EXPECT_FALSE(node.net->get_preferred_local_address(ProtocolType::UDP, AddressType::IPV6));
  const auto messages = logs.messages("net");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) {
                            return m.starts_with("set_preferred_local_address: UDP " + socket_address_to_string(bound[0]));
                          }),
            1);
  runtime.block_on(node.net->shutdown());
}

TEST(NativeNetwork, ATakenPortIsSearchedPastButAFixedOneAsksForARetry) {
  Runtime runtime{2};
  boost::asio::io_context io;
  auto held = nn_hold_udp(io, 5150);
  if (!held) GTEST_SKIP() << "127.0.0.1:5150 is in use on this host";
  {
    NnNode node;
    node.list(nn_lan_with_gateway());
    auto started = runtime.block_on(node.net->startup());
    ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
    EXPECT_GT(node.net->bound_addresses(ProtocolType::UDP)[0].port, 5150);
    runtime.block_on(node.net->shutdown());
  }
  NnNode fixed("127.0.0.1:5150");
  fixed.list(nn_lan_with_gateway());
  LogCapture logs;
  auto retry = runtime.block_on(fixed.net->startup());
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, StartupDisposition::BindRetry);
  EXPECT_TRUE(logs.contains("net", "unable to bind to udp 127.0.0.1:5150"));
  EXPECT_TRUE(logs.contains("brisel_core::network_manager::network::native", "network bind retry"));
  EXPECT_FALSE(fixed.net->is_started());
  EXPECT_TRUE(fixed.net->udp_handler_addresses().empty());
  // Everything was unwound: once the port is free the same network starts.
  held->close();
  auto again = runtime.block_on(fixed.net->startup());
  if (again && *again == StartupDisposition::BindRetry && !nn_hold_udp(io, 5150)) {
    // Other tests of this host search from 5150 too: one of them took the port in between.
    GTEST_SKIP() << "another process took 127.0.0.1:5150 once it was free";
  }
  ASSERT_TRUE(again && *again == StartupDisposition::Success) << (again ? "" : again.error());
  EXPECT_EQ(fixed.net->bound_addresses(ProtocolType::UDP)[0].port, 5150);
  runtime.block_on(fixed.net->shutdown());
}

TEST(NativeNetwork, HostsWithoutUsableAddressesDoNotStart) {
  struct Row {
    const char* name;
    std::vector<AdapterAddresses> adapters;
    std::optional<std::string> failure;
    std::string error;
    std::string info;
  };
  const std::vector<Row> rows = {
      {"loopback only", {nn_adapter("lo", {{"127.0.0.1", 8}}, {}, true)}, std::nullopt,
       "No network state returned from initial refresh", ""},
      {"no default route", {nn_adapter("eth0", {{"10.0.0.5", 8}}, {})}, std::nullopt,
       "No PublicInternet routing domain support",
       "PublicInternet routing domain can not be started because neither IPV4 nor IPV6 are enabled"},
      {"listing fails", {}, std::string("ZZZ0 listing refused"), "failed to refresh network interfaces: ZZZ0 listing refused",
       ""},
  };
  Runtime runtime{2};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NnNode node;
    node.list(row.adapters);
    {
      std::lock_guard lock(node.listing->mutex);
      node.listing->failure = row.failure;
    }
    LogCapture logs;
    auto started = runtime.block_on(node.net->startup());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.error);
    if (!row.info.empty()) {
      EXPECT_TRUE(logs.contains("net", row.info));
    }
    EXPECT_TRUE(logs.contains("brisel_core::network_manager::network::native", "network failed to start"));
    EXPECT_FALSE(node.net->is_started());
    EXPECT_TRUE(node.net->udp_handler_addresses().empty());
  }
}

TEST(NativeNetwork, TheInterfaceWatchAppliesChangesWithinTwoInjectedTicks) {
  Runtime runtime{2};
  NnNode node;
  node.list(nn_lan_with_gateway());
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
  const std::size_t commits_before = [&] {
    auto s = node.domains->domains.local_network;
    std::lock_guard lock(s->mutex);
    return s->commits;
  }();
  // The start put the node offline; a sign of life brings it back.
  OnlineDetector& detector = node.registry->lookup<testing::FakeNetworkManager>()->online_detector();
  EXPECT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Offline);
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  ASSERT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Online);
  LogCapture logs;
  // The first tick runs the watch at once; nothing changed, so no new state.
  ASSERT_TRUE(runtime.block_on(node.net->tick()));
  EXPECT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Online);
  const NetworkStatePtr first = node.net->network_state();
  auto adapters = nn_lan_with_gateway();
  adapters[1].unicast.push_back(InterfaceAddressEntry{nn_if("192.168.1.20", 24), {}, {}});
  node.list(adapters);
  bool seen = false;
  for (int i = 0; i < 2 && !seen; ++i) {
    node.clock->fetch_add(1'000'000);
    ASSERT_TRUE(runtime.block_on(node.net->tick()));
    seen = testing::test_notifier().wait_until(
        [&] { return logs.contains("net", "Routable addresses added: 192.168.1.20"); }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(seen);
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] {
        auto s = node.domains->domains.local_network;
        std::lock_guard lock(s->mutex);
        return s->commits > commits_before;
      },
      std::chrono::seconds(5)));
  EXPECT_NE(node.net->network_state(), first);
  EXPECT_EQ(node.net->network_state()->interface_address_state->interface_addresses.size(), 2u);
  // Changed interfaces put it offline again.
  EXPECT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Offline);
  EXPECT_TRUE(logs.contains("net", "PublicInternet offline detected"));
  runtime.block_on(node.net->cancel_tasks());
  runtime.block_on(node.net->shutdown());
}

// Between the change watch's notices the listing is not read again, except where the last read
// cannot stand for the host: at start-up and after a failed read.
TEST(NativeNetwork, TheListingIsReadAgainOnlyWhenTheWatchSaysItMayHaveChanged) {
  Runtime runtime{2};
  NnNode node;
  node.list(nn_lan_with_gateway());
  node.watch(false);
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
  EXPECT_EQ(node.reads(), 1) << "start-up reads the listing whatever the watch says";
  const NetworkStatePtr first = node.net->network_state();

  auto with_new_address = nn_lan_with_gateway();
  with_new_address[1].unicast.push_back(InterfaceAddressEntry{nn_if("192.168.1.20", 24), {}, {}});
  auto run = [&] {
    auto r = runtime.block_on(node.net->network_interfaces_task_routine());
    ASSERT_TRUE(r) << r.error();
  };
  struct Step {
    const char* what;
    std::optional<bool> may_have_changed;
    std::optional<std::string> failure;
    int reads;
    bool new_state;
  };
  // The listing already shows the new address from the first step on; only a read finds it.
  const std::vector<Step> steps = {
      {"no notice: nothing read", false, std::nullopt, 1, false},
      {"a notice: read, the address found", true, std::nullopt, 2, true},
      {"a notice, the read fails", true, std::string("ZZZ0 listing refused"), 3, false},
      {"no notice after a failed read: read again", false, std::nullopt, 4, false},
      {"then quiet again", false, std::nullopt, 4, false},
      {"a watch that cannot tell: read", std::nullopt, std::nullopt, 5, false},
  };
  node.list(with_new_address);
  NetworkStatePtr last = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    node.watch(step.may_have_changed, step.failure);
    run();
    EXPECT_EQ(node.reads(), step.reads);
    EXPECT_EQ(node.net->network_state() != last, step.new_state);
    last = node.net->network_state();
  }
  EXPECT_EQ(node.net->network_state()->interface_address_state->interface_addresses.size(), 2u);

  // A new run of the network reads afresh: its start-up needs a listing of its own.
  runtime.block_on(node.net->cancel_tasks());
  runtime.block_on(node.net->shutdown());
  node.watch(false);
  started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
  EXPECT_EQ(node.reads(), 6);
  runtime.block_on(node.net->cancel_tasks());
  runtime.block_on(node.net->shutdown());
}

TEST(NativeNetwork, AConfirmationRequestUnconfirmsOnlyAConfirmedDomain) {
  Runtime runtime{2};
  NnNode node;
  node.list(nn_lan_with_gateway());
  LogCapture logs;
  EXPECT_FALSE(node.net->routing_domain_request_confirm_dial_info(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(logs.contains("net", "ignoring 'routing_domain_request_confirm_dial_info' due to not started up"));
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success);
  EXPECT_TRUE(node.domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(node.net->routing_domain_request_confirm_dial_info(RoutingDomain::LocalNetwork));
  EXPECT_FALSE(node.domains->dial_info_confirmed(RoutingDomain::LocalNetwork));
  // PublicInternet is not confirmed yet: nothing to ask for.
  EXPECT_FALSE(node.net->routing_domain_request_confirm_dial_info(RoutingDomain::PublicInternet));
  runtime.block_on(node.net->shutdown());
}

// A gateway whose mappings work until told to fail.
class NnUpnpGateway final : public IgdClient {
 public:
  std::atomic<bool> fail{false};
  std::atomic<int> searches{0};
  std::optional<IpAddr> find_local_ip(AddressType) override { return boost::asio::ip::make_address("10.0.0.5"); }
  Result<IgdGateway, IgdError> search_gateway(const IpAddr&, AddressType, std::uint64_t) override {
    ++searches;
    return IgdGateway{};
  }
  Result<IpAddr, IgdError> get_external_ip(const IgdGateway&) override { return boost::asio::ip::make_address("11.0.0.1"); }
  Result<std::uint16_t, IgdError> add_any_port(const IgdGateway&, IgdProtocol, const boost::asio::ip::tcp::endpoint&,
                                               std::uint32_t, std::string_view) override {
    if (fail) return std::unexpected(IgdError::plain("gateway gone"));
    return std::uint16_t{40000};
  }
  Result<void, IgdError> add_port(const IgdGateway&, IgdProtocol, std::uint16_t, const boost::asio::ip::tcp::endpoint&,
                                  std::uint32_t, std::string_view) override {
    if (fail) return std::unexpected(IgdError::plain("gateway gone"));
    return {};
  }
  Result<void, IgdError> remove_port(const IgdGateway&, IgdProtocol, std::uint16_t) override { return {}; }
};

TEST(NativeNetwork, TheUpnpTaskRenewsMappingsAndAFailedFullRenewalAsksForARestart) {
  Runtime runtime{2};
  auto gateway = std::make_shared<NnUpnpGateway>();
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  auto igd = std::make_shared<IGDManager>("ZZZ0", IGDManagerOptions{gateway, [clock] { return clock->load(); }});
  NnNode node("127.0.0.1", {}, igd);
  // The manager's clock and that of the node's tick tasks move together.
  const auto advance = [&](std::uint64_t us) {
    clock->fetch_add(us);
    node.clock->fetch_add(us);
  };
  node.list(nn_lan_with_gateway());
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started) << started.error();
  // Start-up started the manager and asked it to probe IPv4 (the host has IPv4 only).
  EXPECT_TRUE(igd->worker_running());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!igd->gateway_external_addr(boost::asio::ip::make_address("10.0.0.5")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(igd->gateway_external_addr(boost::asio::ip::make_address("10.0.0.5")).has_value());
  EXPECT_EQ(gateway->searches.load(), 1);
  ASSERT_TRUE(runtime.block_on(igd->map_port(LowLevelProtocolType::UDP, AddressType::IPV4, 5150)));

  // Due after 60 s: the task renews, nothing else happens.
  advance(60'000'000);
  LogCapture logs;
  ASSERT_TRUE(runtime.block_on(node.net->tick()));
  // The tick starts the routine; the renewal lands when its gateway request has run.
  EXPECT_TRUE(testing::test_notifier().wait_until(
      [&] { return igd->port_maps().begin()->second.timestamp == clock->load(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(node.net->needs_restart());

  // The gateway stops mapping and the lease lapses: the full renewal fails and the network asks to
  // be restarted; further ticks do nothing until it is.
  gateway->fail = true;
  advance(120'000'000);
  // The renewal above may still be finishing its run when this tick comes; the task then leaves the
  // due run to the next tick, so tick again until the failed renewal has asked for the restart.
  bool restart_requested = false;
  for (int attempt = 0; attempt < 50 && !restart_requested; ++attempt) {
    ASSERT_TRUE(runtime.block_on(node.net->tick()));
    restart_requested = testing::test_notifier().wait_until([&] { return node.net->needs_restart(); },
                                                            std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(restart_requested);
  EXPECT_TRUE(logs.contains("net", "upnp port mapping renew failed, triggering network restart"));
  EXPECT_TRUE(igd->port_maps().empty());
  advance(120'000'000);
  ASSERT_TRUE(runtime.block_on(node.net->tick()));
  const auto messages = logs.messages("net");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "upnp port mapping renew failed, triggering network restart"), 1);

  runtime.block_on(node.net->cancel_tasks());
  EXPECT_TRUE(logs.contains("net", "stopping upnp task"));
  runtime.block_on(node.net->shutdown());
  // The manager outlives the run: its worker is stopped, the manager itself is kept for the next.
  EXPECT_FALSE(igd->worker_running());
}

TEST(NativeNetworkConfirm, WhenADomainNeedsConfirmation) {
  using S = DialInfoConfirmationStage;
  struct Case {
    const char* name;
    RoutingDomain domain;
    ConfirmationInputs in;
    bool needs;
  };
  const auto pi = [](S stage, std::optional<std::uint64_t> peers, bool own = false, std::uint64_t next = 0,
                     bool relay = false) {
    ConfirmationInputs in;
    in.stage = stage;
    in.brs0_peer_count = peers;
    in.own_peer_info_has_dial_info = own;
    in.next_public_dial_info_check = next;
    in.now = 100;
    in.require_inbound_relay = relay;
    return in;
  };
  const std::vector<Case> cases = {
      {"local, waiting", RoutingDomain::LocalNetwork, pi(S::NeedsDialInfoConfirmation, std::nullopt), true},
      {"local, published", RoutingDomain::LocalNetwork, pi(S::ReadyToPublish, 9), false},
      {"inbound relay required", RoutingDomain::PublicInternet, pi(S::NeedsDialInfoConfirmation, 9, false, 0, true), false},
      {"four peers", RoutingDomain::PublicInternet, pi(S::NeedsDialInfoConfirmation, 4), false},
      {"five peers", RoutingDomain::PublicInternet, pi(S::NeedsDialInfoConfirmation, 5), true},
      {"no BRS0 entry", RoutingDomain::PublicInternet, pi(S::NeedsDialInfoConfirmation, std::nullopt), false},
      {"waiting ignores the hold-off", RoutingDomain::PublicInternet, pi(S::NeedsDialInfoConfirmation, 5, false, 200), true},
      {"invalid", RoutingDomain::PublicInternet, pi(S::Invalid, 9), false},
      {"unusable", RoutingDomain::PublicInternet, pi(S::Unusable, 9), false},
      {"published with dial info", RoutingDomain::PublicInternet, pi(S::ReadyToPublish, 9, true), false},
      {"published, inside the hold-off", RoutingDomain::PublicInternet, pi(S::ReadyToPublish, 9, false, 101), false},
      {"published, after the hold-off", RoutingDomain::PublicInternet, pi(S::ReadyToPublish, 5, false, 100), true},
      {"needs relays, four peers", RoutingDomain::PublicInternet, pi(S::NeedsRelays, 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_dial_info_confirmation_decision(c.domain, c.in), c.needs) << c.name;
}

TEST(NativeNetworkConfirm, OneDiscoveryPerPortAndItsResultStandsForEveryProtocolThere) {
  std::map<std::pair<ProtocolType, AddressType>, SocketAddress> preferred = {
      {{ProtocolType::UDP, AddressType::IPV4}, SocketAddress{*Address::parse_ipv4("0.0.0.0"), 5150}},
      {{ProtocolType::TCP, AddressType::IPV4}, SocketAddress{*Address::parse_ipv4("0.0.0.0"), 5151}},
      {{ProtocolType::WS, AddressType::IPV4}, SocketAddress{*Address::parse_ipv4("0.0.0.0"), 5151}},
      {{ProtocolType::UDP, AddressType::IPV6}, SocketAddress{*Address::parse_ipv6("::"), 5150}},
  };
  // A static UDP detail on IPv6 takes that pair out of discovery.
  const std::vector<DialInfoDetail> statics = {
      DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{*Address::parse_ipv6("3fff::9"), 5150}}}};
  const SharedPortProtocols shared =
      make_shared_port_protocols(AddressTypeSet::all(), ProtocolTypeSet::all(), statics, preferred);
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared.at({AddressType::IPV4, LowLevelProtocolType::UDP, 5150}), std::vector<ProtocolType>{ProtocolType::UDP});
  EXPECT_EQ(shared.at({AddressType::IPV4, LowLevelProtocolType::TCP, 5151}),
            (std::vector<ProtocolType>{ProtocolType::TCP, ProtocolType::WS}));

  std::vector<DialInfoDetail> detected;
  const SocketAddress seen{*Address::parse_ipv4("11.0.0.5"), 5151};
  expand_shared_port_dial_info(
      detected, shared,
      DetectionResult{DetectedDialInfo{DialInfoDetail{DialInfoClass::FullConeNAT, DialInfoTCP{seen}}},
                      DiscoveryContextConfig{5151, ProtocolType::TCP, AddressType::IPV4}, {}},
      "ws");
  expand_shared_port_dial_info(detected, shared,
                               DetectionResult{DetectedDialInfo{}, DiscoveryContextConfig{5150, ProtocolType::UDP, AddressType::IPV4}, {}},
                               "ws");
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(dial_info_to_string(detected[0].dial_info), "tcp|11.0.0.5:5151");
  EXPECT_EQ(dial_info_to_string(detected[1].dial_info), "ws|11.0.0.5:5151/ws");
  EXPECT_EQ(detected[1].class_, DialInfoClass::FullConeNAT);
  AddressTypeSet both = AddressTypeSet::all();
  EXPECT_EQ(address_type_set_text(both), "EnumSet(IPV6 | IPV4)");
}

std::vector<AdapterAddresses> nn_public_host() {
  auto adapters = nn_lan_with_gateway();
  adapters.push_back(nn_adapter("eth1", {{"11.0.0.5", 8}}, {"11.0.0.1"}));
  return adapters;
}

std::vector<std::string> nn_commands_since(NnNode& node, RoutingDomain d, std::size_t from) {
  auto all = node.domains->commands(d);
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

TEST(NativeNetworkConfirm, TheTasksConfirmLocalNetworkAndDiscoverPublicInternet) {
  Runtime runtime{2};
  // One port of this process's own for all three protocols: searched from the default port, WS
  // and TCP land on different ports whenever another test holds the default one for a moment.
  // Below the ephemeral range (32768 and up), where other tests' outgoing connections take ports.
  NnNode node(fmt::format("127.0.0.1:{}", 20000 + ::getpid() % 10000));
  node.list(nn_public_host());
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
  const std::uint16_t udp = node.net->bound_addresses(ProtocolType::UDP).at(0).port;
  const std::uint16_t tcp = node.net->bound_addresses(ProtocolType::TCP).at(0).port;

  // LocalNetwork waiting for confirmation: its task commits the flag alone.
  {
    std::lock_guard lock(node.confirm->mutex);
    node.confirm->stages[RoutingDomain::LocalNetwork] = DialInfoConfirmationStage::NeedsDialInfoConfirmation;
  }
  std::size_t ln = node.domains->commands(RoutingDomain::LocalNetwork).size();
  ASSERT_TRUE(runtime.block_on(node.net->confirm_local_network_dial_info()));
  EXPECT_EQ(nn_commands_since(node, RoutingDomain::LocalNetwork, ln), std::vector<std::string>{"set_confirmed(true)"});

  // PublicInternet with four peers: nothing to do.
  {
    std::lock_guard lock(node.confirm->mutex);
    node.confirm->stages[RoutingDomain::PublicInternet] = DialInfoConfirmationStage::NeedsDialInfoConfirmation;
    node.confirm->peers = 4;
  }
  std::size_t pi = node.domains->commands(RoutingDomain::PublicInternet).size();
  ASSERT_TRUE(runtime.block_on(node.net->confirm_public_internet_dial_info(StopToken{}, node.clock->load())));
  EXPECT_TRUE(nn_commands_since(node, RoutingDomain::PublicInternet, pi).empty());

  // Five peers that see nothing: two failures that only announce the configuration, a third that
  // withdraws the peer info.
  {
    std::lock_guard lock(node.confirm->mutex);
    node.confirm->peers = 5;
  }
  LogCapture logs;
  for (int n = 1; n <= 3; ++n) {
    pi = node.domains->commands(RoutingDomain::PublicInternet).size();
    ASSERT_TRUE(runtime.block_on(node.net->confirm_public_internet_dial_info(StopToken{}, node.clock->load())));
    const auto since = nn_commands_since(node, RoutingDomain::PublicInternet, pi);
    if (n < 3) {
      EXPECT_EQ(since, std::vector<std::string>{"setup_network"}) << n;
      EXPECT_TRUE(logs.contains("net", fmt::format("DialInfo confirmation failed {} time(s) consecutively for "
                                                   "PublicInternet, will retry before unpublishing",
                                                   n)));
    } else {
      EXPECT_EQ(since, (std::vector<std::string>{"setup_network", "setup_network", "set_confirmed(false)"}));
      EXPECT_TRUE(logs.contains(
          "net", "DialInfo confirmation failed 3 times consecutively for PublicInternet, unpublishing peer info"));
      EXPECT_EQ(node.confirm->unpublished, 1);
    }
  }

  // The peers see the node at its public address: direct dial info for UDP, TCP and (sharing the
  // TCP port) WS, confirmed and published; the count starts again and the hold-off begins.
  {
    std::lock_guard lock(node.peers->mutex);
    node.peers->seen[ProtocolType::UDP] = SocketAddress{*Address::parse_ipv4("11.0.0.5"), udp};
    node.peers->seen[ProtocolType::TCP] = SocketAddress{*Address::parse_ipv4("11.0.0.5"), tcp};
  }
  pi = node.domains->commands(RoutingDomain::PublicInternet).size();
  ASSERT_TRUE(runtime.block_on(node.net->confirm_public_internet_dial_info(StopToken{}, node.clock->load())));
  auto since = nn_commands_since(node, RoutingDomain::PublicInternet, pi);
  ASSERT_EQ(since.size(), 7u) << fmt::format("{}", fmt::join(since, ", "));
  EXPECT_EQ(since[0], "setup_network");
  EXPECT_EQ(since[1], "setup_network");
  EXPECT_EQ(since[2], "clear_dial_info_details");
  std::vector<std::string> added(since.begin() + 3, since.begin() + 6);
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{fmt::format("add_dial_info_detail(Direct:tcp|11.0.0.5:{})", tcp),
                                             fmt::format("add_dial_info_detail(Direct:udp|11.0.0.5:{})", udp),
                                             fmt::format("add_dial_info_detail(Direct:ws|11.0.0.5:{}/ws)", tcp)}));
  EXPECT_EQ(since[6], "set_confirmed(true)");
  {
    const auto messages = logs.messages("net");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("DialInfo discovery finished in ", 0) == 0 && m.ends_with(" with address_types EnumSet(IPV4)");
    }));
  }
  // Within the hold-off a published domain without dial info is not confirmed again.
  {
    std::lock_guard lock(node.confirm->mutex);
    node.confirm->stages[RoutingDomain::PublicInternet] = DialInfoConfirmationStage::ReadyToPublish;
  }
  EXPECT_FALSE(node.net->needs_dial_info_confirmation(RoutingDomain::PublicInternet));
  node.clock->fetch_add(10'000'000);
  EXPECT_TRUE(node.net->needs_dial_info_confirmation(RoutingDomain::PublicInternet));
  // A failure now counts from one again.
  {
    std::lock_guard lock(node.peers->mutex);
    node.peers->seen.clear();
  }
  logs.clear();
  ASSERT_TRUE(runtime.block_on(node.net->confirm_public_internet_dial_info(StopToken{}, node.clock->load())));
  EXPECT_TRUE(logs.contains("net", "DialInfo confirmation failed 1 time(s) consecutively for PublicInternet, will "
                                   "retry before unpublishing"));
  runtime.block_on(node.net->cancel_tasks());
  EXPECT_TRUE(logs.contains("net", "stopping confirm dial info task for routing domain: PublicInternet"));
  runtime.block_on(node.net->shutdown());
}

TEST(NativeNetworkConfirm, ACarrierGradeNatAddressOfTheHostReachesDiscovery) {
  // The network state leaves 100.64.1.2 out of its interface addresses; discovery still sees it
  // and classes the node as behind a symmetric NAT without asking any peer to validate.
  Runtime runtime{2};
  NnNode node;
  auto adapters = nn_public_host();
  adapters.push_back(nn_adapter("eth2", {{"100.64.1.2", 10}}, {}));
  node.list(adapters);
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
  const std::uint16_t udp = node.net->bound_addresses(ProtocolType::UDP).at(0).port;
  const std::uint16_t tcp = node.net->bound_addresses(ProtocolType::TCP).at(0).port;
  {
    std::lock_guard lock(node.confirm->mutex);
    node.confirm->stages[RoutingDomain::PublicInternet] = DialInfoConfirmationStage::NeedsDialInfoConfirmation;
    node.confirm->peers = 5;
  }
  {
    std::lock_guard lock(node.peers->mutex);
    node.peers->seen[ProtocolType::UDP] = SocketAddress{*Address::parse_ipv4("11.0.0.9"), udp};
    node.peers->seen[ProtocolType::TCP] = SocketAddress{*Address::parse_ipv4("11.0.0.9"), tcp};
  }
  LogCapture logs;
  const std::size_t pi = node.domains->commands(RoutingDomain::PublicInternet).size();
  ASSERT_TRUE(runtime.block_on(node.net->confirm_public_internet_dial_info(StopToken{}, node.clock->load())));
  EXPECT_EQ(nn_commands_since(node, RoutingDomain::PublicInternet, pi),
            (std::vector<std::string>{"setup_network", "setup_network", "clear_dial_info_details", "set_confirmed(true)"}));
  EXPECT_TRUE(logs.contains("net", "Local interface address indicates carrier-grade NAT or DS-Lite; classifying as "
                                   "SymmetricNAT for UDP:IPV4"));
  runtime.block_on(node.net->cancel_tasks());
  runtime.block_on(node.net->shutdown());
}

// A public-internet confirmation holds the interfaces lock for reading while its survey peers are
// slow to answer (a node behind NAT waits out every validation); an interface refresh that came
// due meanwhile waits for that lock to write. Cancelling the tasks must stop the confirmation as
// well as the refresh: waited for one after the other, the refresh would never get its lock and
// the network's shutdown would hang on it.
TEST(NativeNetworkConfirm, CancellingTheTasksEndsARefreshQueuedBehindADiscoveryInFlight) {
  Runtime runtime{2};
  NnNode node;
  node.list(nn_public_host());
  auto started = runtime.block_on(node.net->startup());
  ASSERT_TRUE(started && *started == StartupDisposition::Success) << (started ? "" : started.error());
  {
    std::lock_guard lock(node.confirm->mutex);
    node.confirm->stages[RoutingDomain::PublicInternet] = DialInfoConfirmationStage::NeedsDialInfoConfirmation;
    node.confirm->peers = 5;
  }
  WaitableValue<bool> release;
  {
    std::lock_guard lock(node.peers->mutex);
    node.peers->hold = release;
  }
  LogCapture logs;
  // The first tick starts a refresh and the confirmation, whose discovery the peers hold.
  ASSERT_TRUE(runtime.block_on(node.net->tick()));
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return node.peers->held.load() > 0; }, std::chrono::seconds(10)))
      << "the discovery asked no peer";
  // The next refresh comes due while the confirmation still reads: it queues for the lock.
  node.clock->fetch_add(1'000'000);
  ASSERT_TRUE(runtime.block_on(node.net->tick()));

  auto done = std::make_shared<std::promise<void>>();
  auto cancelled = done->get_future();
  boost::asio::co_spawn(
      runtime.executor(),
      [](std::shared_ptr<NativeNetwork> net, std::shared_ptr<std::promise<void>> p) -> boost::asio::awaitable<void> {
        co_await net->cancel_tasks();
        p->set_value();
      }(node.net, done),
      boost::asio::detached);
  const bool ended = cancelled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A run that hung is let go here, so that it still ends and the node can be taken down.
  release.set(true);
  if (!ended) cancelled.wait();
  EXPECT_TRUE(ended) << "cancel_tasks waited on a refresh queued behind the confirmation";
  EXPECT_TRUE(logs.contains("net", "Stopped public internet dial info detection"));
  runtime.block_on(node.net->shutdown());
  EXPECT_FALSE(node.net->is_started());
}

}  // namespace
}  // namespace brisel
