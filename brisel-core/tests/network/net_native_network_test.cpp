// The native network's lifecycle on loopback sockets with an injected interface listing and fake
// routing domains: start-up with its port search and bind retry, the refusals of hosts without
// usable addresses, the routing-domain commands, the interface watch driven by injected ticks, the
// confirmation request, and shutdown.
#include <atomic>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/native/native_network.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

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

struct NnListing {
  std::mutex mutex;
  std::vector<AdapterAddresses> adapters;
  std::optional<std::string> failure;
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
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::shared_ptr<NativeNetwork> net;

  explicit NnNode(std::string listen = "127.0.0.1", std::function<void(BriselConfig&)> customize = {}) {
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
      if (l->failure) return std::unexpected(IoError::other(*l->failure));
      return l->adapters;
    };
    options.family_bindable = [](AddressType) { return true; };
    options.routing_domains = domains;
    options.monotonic_clock = [c = clock] { return c->load(); };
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
  runtime.block_on(node.net->cancel_tasks());
  runtime.block_on(node.net->shutdown());
  EXPECT_FALSE(node.net->is_started());
  EXPECT_TRUE(node.net->bound_addresses(ProtocolType::UDP).empty());
  EXPECT_TRUE(node.net->udp_handler_addresses().empty());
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
  LogCapture logs;
  // The first tick runs the watch at once; nothing changed, so no new state.
  ASSERT_TRUE(runtime.block_on(node.net->tick()));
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

}  // namespace
}  // namespace brisel
