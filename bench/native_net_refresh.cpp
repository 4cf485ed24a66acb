// The native network's interface watch on an idle host (one run of its routine: the host's
// adapters listed, the address state rebuilt and found unchanged) against read_adapter_addresses
// alone (at most 1.2). The network is started on the host's real listing but binds only on
// 127.0.0.1, with stand-in routing domains: nothing is sent.
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/native/native_network.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/network_interfaces/adapters.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace bench_native_net_refresh {
namespace {

// The routing domains the network edits: fakes that keep what they are told.
class RefreshDomains final : public RoutingDomainsNetworkAPI {
 public:
  // Must stay declared before the two controllers: members are initialised in declaration order,
  // and the controllers are built from parts of this one.
  testing::FakeDomains domains;
  std::unique_ptr<RoutingDomainEditor> edit(RoutingDomain d) override { return controller(d).edit(); }
  void publish_peer_info(RoutingDomain d) override { controller(d).publish_peer_info(); }
  bool dial_info_confirmed(RoutingDomain d) const override { return controller(d).dial_info_confirmed(); }
  std::optional<RoutingDomain> routing_domain_for_address(const Address& a) const override {
    return dial_info_routing_domain(a);
  }

 private:
  // Any domain other than PublicInternet goes to the local network controller. The function is
  // const yet returns a modifiable reference, which works because both controllers are mutable;
  // the const query dial_info_confirmed needs that.
  testing::FakeRoutingDomainController& controller(RoutingDomain d) const {
    return d == RoutingDomain::PublicInternet ? public_internet_ : local_network_;
  }
  mutable testing::FakeRoutingDomainController local_network_{RoutingDomain::LocalNetwork, domains.local_network};
  mutable testing::FakeRoutingDomainController public_internet_{RoutingDomain::PublicInternet, domains.public_internet};
};

// A native network over the host's adapters, listening on 127.0.0.1 only, among stand-ins.
struct RefreshNode {
  std::shared_ptr<testing::RoutingScript> routing = std::make_shared<testing::RoutingScript>();
  std::shared_ptr<testing::NetworkScript> network = std::make_shared<testing::NetworkScript>();
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<AddressFilter> filter;
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<RefreshDomains> domains = std::make_shared<RefreshDomains>();
  std::shared_ptr<NativeNetwork> net;

  // Builds from the bottom up: registry, the fakes in it, then the filter and manager that take
  // the registry, then the network. The shared script is filled in last, when the objects it
  // points to exist.
  RefreshNode() {
    BriselConfig config;
    config.program_name = "ZZZ0-refresh";
    config.network.address_types = {BriselConfigAddressType::Ipv4};
    config.network.protocol.udp.listen_address = "127.0.0.1";
    config.network.protocol.tcp.listen_address = "127.0.0.1";
    config.network.protocol.ws.listen_address = "127.0.0.1";
    // The configuration is moved into a shared constant object, so it must be complete before this
    // line.
    registry.emplace(BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
    registry->register_with<testing::FakeRoutingTable>(routing);
    registry->register_with<testing::FakeNetworkManager>(network);
    filter = std::make_shared<AddressFilter>(*registry, AddressFilter::Clock{});
    manager = std::make_shared<ConnectionManager>(*registry, ConnectionManager::Clock{});
    NativeNetworkOptions options;
    // The same function that the comparison benchmark calls alone, so the difference between the
    // two is the routine's own work.
    options.read_adapters = [] { return read_adapter_addresses(); };
    options.family_bindable = [](AddressType) { return true; };
    options.routing_domains = domains;
    options.public_internet_offline = [] { return false; };
    net = std::make_shared<NativeNetwork>(*registry, options);
    // The routines are installed before the benchmark calls startup.
    net->install_task_routines();
    std::lock_guard lock(network->mutex);
    network->address_filter = filter;
    network->connection_manager = manager;
    network->net = net;
  }
  // The script shared with the fake network manager holds strong references to the network, filter
  // and manager, so these are dropped first; otherwise the network would survive the reset below.
  // The registry releases its components once the network is gone.
  ~RefreshNode() {
    {
      // The lock covers just the clearing of the script. The members of this struct still hold
      // their own references, so no destructor of the three objects runs while the mutex is held.
      std::lock_guard lock(network->mutex);
      network->address_filter.reset();
      network->connection_manager.reset();
      network->net.reset();
    }
    net.reset();
    registry->release_components();
  }
  // A copy would share the same script and network, and its destructor would tear them down under
  // the other object.
  RefreshNode(const RefreshNode&) = delete;
  RefreshNode& operator=(const RefreshNode&) = delete;
};

void BM_IdleRefresh(benchmark::State& state) {
  Runtime runtime{2};
  RefreshNode node;
  auto started = runtime.block_on(node.net->startup());
  // Two failures are told apart: an error from startup, and a startup that finished with another
  // disposition than Success.
  if (!started || *started != StartupDisposition::Success) {
    state.SkipWithError(started ? "the network did not start on this host's listing" : started.error().c_str());
    return;
  }
  if (node.net->routing_domain_detect_address_changes().empty()) {
    state.SkipWithError("no routing domain watches its addresses: the routine would return at once");
    // The network is already running on this path, so it is shut down before the early return.
    runtime.block_on(node.net->shutdown());
    return;
  }
  runtime.block_on([&]() -> Task<void> {
    // The first run may still see the listing change from the one start-up read.
    (void)co_await node.net->network_interfaces_task_routine();
    // Taken after the warm-up run, so it is the state that an idle routine should leave in place.
    const NetworkStatePtr before = node.net->network_state();
    for (auto _ : state) {
      auto run = co_await node.net->network_interfaces_task_routine();
      if (!run) {
        state.SkipWithError(run.error().c_str());
        break;
      }
    }
    // Compares state pointers, not contents: a round that installed a new state object did more
    // than the idle check, and its time would not describe an idle host.
    if (node.net->network_state() != before) state.SkipWithError("the host's interfaces changed during the run");
  }());
  // The background tasks are cancelled before the network they work on is shut down.
  runtime.block_on(node.net->cancel_tasks());
  runtime.block_on(node.net->shutdown());
}

void BM_ReadAdapterAddresses(benchmark::State& state) {
  for (auto _ : state) {
    auto adapters = read_adapter_addresses();
    if (!adapters) {
      state.SkipWithError("no adapter listing");
      // Stops at the first failed listing, as a failing call would give a misleadingly short time
      // to compare against.
      break;
    }
    benchmark::DoNotOptimize(adapters);
  }
}

ZANTLE_BENCHMARK(BM_IdleRefresh)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_ReadAdapterAddresses)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_native_net_refresh
}  // namespace brisel
