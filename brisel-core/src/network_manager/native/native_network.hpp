#pragma once
// The desktop's platform network: binds the UDP, WS and TCP handlers (free ports from 5150 up),
// watches the host's interfaces and derives the NetworkState from them, registers the node's
// dial info in both routing domains and keeps them current from its tick. Built on the traffic
// core (handlers, listeners, sends).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/network_manager/native/confirm_dial_info.hpp"
#include "brisel-core/src/network_manager/native/discovery_context.hpp"
#include "brisel-core/src/network_manager/native/igd_manager.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/native/network_state.hpp"
#include "brisel-core/src/network_manager/network_manager_surfaces.hpp"
#include "brisel-core/src/routing_table/attach_startup_api.hpp"
#include "brisel-core/src/routing_table/routing_table_attachment_api.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

struct NativeNetworkOptions {
  // The host's adapters; read_adapter_addresses when empty. Runs on the calling thread, so the
  // listing is that of the thread's network namespace.
  std::function<IoResult<std::vector<AdapterAddresses>>()> read_adapters;
  // Whether the listing may have changed since the previous call (AdapterChangeWatch); the
  // listing is read again only then. The kernel's change notices when read_adapters is empty too;
  // otherwise, when empty, the listing is read at every refresh.
  std::function<bool()> adapters_may_have_changed;
  // Whether a UDP socket of the family can be bound on the unspecified address (the family
  // detection's probe); a real probe when empty.
  std::function<bool(AddressType)> family_bindable;
  // The routing domains; found in the registry when empty.
  std::shared_ptr<RoutingDomainsNetworkAPI> routing_domains;
  // The clock of the tick tasks (monotonic microseconds); the steady clock when empty.
  std::function<std::uint64_t()> monotonic_clock;
  // The UPnP port-mapping manager, kept by the factory across restarts; none when UPnP is off.
  std::shared_ptr<IGDManager> igd_manager;
  // What the dial-info confirmation reads of the routing domains, and the peers and questions
  // discovery uses; found in the registry when empty (no confirmation without them).
  std::shared_ptr<RoutingDomainsConfirmationAPI> confirmation_domains;
  std::shared_ptr<DiscoveryNetworkAPI> discovery_network;
  // Whether the PublicInternet domain is held offline; the network manager's detector when empty.
  std::function<bool()> public_internet_offline;
};

class NativeNetwork final : public NativeNetworkCore, public std::enable_shared_from_this<NativeNetwork> {
 public:
  explicit NativeNetwork(BriselComponentRegistry registry, NativeNetworkOptions options = {});
  ~NativeNetwork() override;
  // Gives the tick tasks their routines (once, after the network is owned by a shared pointer).
  void install_task_routines();

  // Start-up: protocols, the network state, both routing domains. BindRetry when a fixed port was
  // taken; every failure and retry is unwound by the low-level shutdown.
  boost::asio::awaitable<Result<StartupDisposition, std::string>> startup();
  boost::asio::awaitable<void> shutdown();
  boost::asio::awaitable<Result<void, std::string>> tick();
  boost::asio::awaitable<void> cancel_tasks();
  // A restart asked for from outside the network. Nothing in the node asks for one today (the UDP
  // listener, the TCP acceptor and the UPnP task set the flag themselves); it stays as the door for
  // a caller that holds only the network, and start-up's tests use it to see the flag cleared.
  void restart_network();
  bool needs_restart() const;
  bool is_started();

  // PlatformNetwork.
  std::optional<SocketAddress> get_preferred_local_address_by_routing_domain(const DialInfo& dial_info) const override;
  RoutingDomainSet routing_domain_detect_address_changes() const override;
  bool routing_domain_request_confirm_dial_info(RoutingDomain domain) override;

  // The local address towards a PublicInternet dial info (none for LocalNetwork or no domain).
  std::optional<SocketAddress> get_local_address_for_dial_info(const DialInfo& dial_info) const;
  NetworkStatePtr network_state() const;
  // The IP addresses of the running, non-loopback adapters as last listed, unfiltered (the
  // network state leaves carrier-grade NAT and DS-Lite addresses out; discovery must see them).
  std::vector<Address> listed_interface_addresses() const;
  // The bound local addresses per protocol (UDP: the listen addresses, not the default handlers).
  std::vector<SocketAddress> bound_addresses(ProtocolType protocol) const;

  // Refreshes the interface listing and, when the address state changed, builds, registers and
  // stores a new state (none when unchanged).
  boost::asio::awaitable<Result<std::optional<NetworkStatePtr>, std::string>> update_network_state();
  // The interface watch's routine (one run).
  boost::asio::awaitable<Result<void, std::string>> network_interfaces_task_routine();
  // The UPnP renewal's routine (one run): a mapping that could not be made afresh asks for a restart.
  boost::asio::awaitable<Result<void, std::string>> upnp_task_routine();
  const std::shared_ptr<IGDManager>& igd_manager() const { return options_.igd_manager; }

  // Dial-info confirmation: whether the domain needs it now, and the two tasks' routines.
  bool needs_dial_info_confirmation(RoutingDomain domain);
  boost::asio::awaitable<Result<void, std::string>> confirm_local_network_dial_info();
  boost::asio::awaitable<Result<void, std::string>> confirm_public_internet_dial_info(StopToken stop,
                                                                                      std::uint64_t tick_now);
  // Registers the dial info of the bound sockets and the configured public addresses.
  boost::asio::awaitable<Result<void, std::string>> register_dial_info_details(NetworkState& state);
  Result<void, std::string> update_public_internet_routing_domain(const NetworkState* previous, const NetworkState& next);
  Result<void, std::string> update_local_network_routing_domain(const NetworkState* previous, const NetworkState& next);

  struct Inner;

 private:
  enum class ProtocolsOutcome : std::uint8_t { Bound, BindRetry };
  boost::asio::awaitable<Result<ProtocolsOutcome, std::string>> start_protocols();
  boost::asio::awaitable<Result<StartupDisposition, std::string>> startup_internal();
  boost::asio::awaitable<void> low_level_shutdown();
  // Refreshes the interface table: whether the address state changed.
  Result<bool, std::string> refresh_interfaces();
  AddressFamilies detect_families();
  std::shared_ptr<RoutingDomainsNetworkAPI> routing_domains() const;
  std::shared_ptr<RoutingDomainsConfirmationAPI> confirmation_domains() const;
  std::uint64_t confirm_now() const;
  void reset_confirmation_state();
  struct ConfirmState;

  NativeNetworkOptions options_;
  std::shared_ptr<Inner> inner_;
  TickTask<std::string> network_interfaces_task_;
  TickTask<std::string> upnp_task_;
  TickTask<std::string> confirm_local_network_task_;
  TickTask<std::string> confirm_public_internet_task_;
  std::shared_ptr<ConfirmState> confirm_;
  AsyncRwLock<bool> interfaces_lock_{false};
};

// The confirmation's counters: the PublicInternet hold-off after a success (monotonic
// microseconds) and the failed runs in a row; both start afresh at every low-level shutdown.
struct NativeNetwork::ConfirmState {
  std::mutex mutex;
  std::uint64_t next_public_dial_info_check = 0;
  std::map<RoutingDomain, std::uint64_t> dial_info_failure_counts;
};

// The network manager's handle on one run of the native network.
class NativeManagedPlatformNetwork final : public ManagedPlatformNetwork {
 public:
  NativeManagedPlatformNetwork(const BriselComponentRegistry& registry, NativeNetworkOptions options = {});
  std::shared_ptr<PlatformNetwork> net() const override { return net_; }
  boost::asio::awaitable<Result<bool, std::string>> startup() override;
  boost::asio::awaitable<void> stop_tasks() override;
  boost::asio::awaitable<void> shutdown() override;
  boost::asio::awaitable<Result<void, std::string>> tick() override;
  bool is_started() const override { return net_->is_started(); }
  bool needs_restart() const override { return net_->needs_restart(); }
  const std::shared_ptr<NativeNetwork>& native() const { return net_; }

 private:
  std::shared_ptr<NativeNetwork> net_;
};

// The default platform factory: a native network per start of the network. The node's one UPnP
// manager is made at the first start when the configuration enables it (unless the options bring
// one) and handed to every later run, so its mappings outlive restarts.
PlatformNetworkFactory native_platform_factory(NativeNetworkOptions options = {});

}  // namespace brisel
