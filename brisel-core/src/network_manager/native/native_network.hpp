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
  // Whether a UDP socket of the family can be bound on the unspecified address (the family
  // detection's probe); a real probe when empty.
  std::function<bool(AddressType)> family_bindable;
  // The routing domains; found in the registry when empty.
  std::shared_ptr<RoutingDomainsNetworkAPI> routing_domains;
  // The clock of the tick tasks (monotonic microseconds); the steady clock when empty.
  std::function<std::uint64_t()> monotonic_clock;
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
  // The bound local addresses per protocol (UDP: the listen addresses, not the default handlers).
  std::vector<SocketAddress> bound_addresses(ProtocolType protocol) const;

  // Refreshes the interface listing and, when the address state changed, builds, registers and
  // stores a new state (none when unchanged).
  boost::asio::awaitable<Result<std::optional<NetworkStatePtr>, std::string>> update_network_state();
  // The interface watch's routine (one run).
  boost::asio::awaitable<Result<void, std::string>> network_interfaces_task_routine();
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

  NativeNetworkOptions options_;
  std::shared_ptr<Inner> inner_;
  TickTask<std::string> network_interfaces_task_;
  AsyncRwLock<bool> interfaces_lock_{false};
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

// The default platform factory: a native network per start of the network.
PlatformNetworkFactory native_platform_factory(NativeNetworkOptions options = {});

}  // namespace brisel
