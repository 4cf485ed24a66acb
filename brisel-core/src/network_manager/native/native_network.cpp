/*
 * Runs the node's network on the host's own sockets: it binds UDP handlers and TCP and WS
 * listeners, works out from the host's interfaces which addresses the node can offer, and writes
 * them to the PublicInternet and LocalNetwork routing domains. Start-up binds first, then builds a
 * network state that lists the bound addresses as dial info, then updates both domains; an error
 * or a port in use undoes the partial start. Afterwards tick() drives the interface refresh, the
 * dial info confirmations and the UPnP renewal. State shared between these paths sits in Inner
 * behind one mutex, and a factory hands the network to its manager.
 */
#include "brisel-core/src/network_manager/native/native_network.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/online_detector.hpp"
#include "brisel-core/src/routing_table/types/network_task_tables.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/listen_address.hpp"
#include "brisel-tools/src/split_url.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {

namespace asio = boost::asio;

namespace {

// Taken when the listen text is empty or names port 0; in both cases it is the start of a search
// and not a fixed choice.
constexpr std::uint16_t kNativeDefaultPort = 5150;
// Host-name resolution runs on the blocking threads and is waited for at most this long (two tries
// of the resolver's 2,000 ms).
constexpr std::uint32_t kNativeResolveLimitMs = 4000;
// Log target of the failure and retry messages in startup(); the other messages here go to "net".
constexpr std::string_view kNativeModuleTarget = "brisel_core::network_manager::network::native";

// What a listen text comes to: one port shared by all its addresses. The defaults describe an
// empty text, which searches from 5150.
struct NativeListenAddresses {
  std::vector<Address> addresses;
  std::uint16_t port = kNativeDefaultPort;
  // When set, an occupied port moves the bind on to the next one. When clear, the named port is
  // the one candidate, and finding it in use ends start-up with BindRetry.
  bool search = true;
};

// Every socket address of a host-and-port text, by the system resolver; an error text otherwise.
Result<std::vector<SocketAddress>, std::string> native_resolve_host_port(const std::string& text) {
  // The last colon separates the port, so that the colons inside a bracketed IPv6 host stay with
  // the host: "[::1]:5150" gives "[::1]" and "5150".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Err(fmt::format("Unable to resolve address: {}", text));
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // The resolver takes an IPv6 literal without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type. TCP and WS
  // addresses are resolved here as well, since just the address and port of an entry are used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return Err(fmt::format("Unable to resolve address: {}", text));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const auto ip = sockaddr_ip_address(a->ai_addr);
    if (!ip) continue;
    std::uint16_t p = 0;
    // Ports in a sockaddr are in network byte order, and the two families keep theirs in different
    // structures.
    if (a->ai_family == AF_INET) p = ntohs(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_port);
    if (a->ai_family == AF_INET6) p = ntohs(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_port);
    const SocketAddress s{address_from_asio(*ip), p};
    // Drops repeats while keeping the resolver's order.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  ::freeaddrinfo(list);
  // The list can be empty without an error, when no entry held an IP address; callers that need at
  // least one address must check for it.
  return out;
}

// Resolution without blocking a runtime thread, bounded.
asio::awaitable<Result<std::vector<SocketAddress>, std::string>> native_resolve_bounded(
    std::function<Result<std::vector<SocketAddress>, std::string>()> resolve, std::string text) {
  // The callables given here capture their text by value, so what they read does not depend on the
  // caller's frame while they run on another thread.
  auto job = run_on_blocking_threads(std::move(resolve));
  auto done = co_await timeout(kNativeResolveLimitMs, std::move(job));
  // Running out of time gives the same error text as a name that does not resolve, so callers
  // handle both alike.
  if (!done) co_return Err(fmt::format("Unable to resolve address: {}", text));
  co_return std::move(*done);
}

// Turns a configured listen text into addresses, a port and the search flag. Empty text gives the
// default IPs with a search from 5150; port 0 gives the named addresses with the same search; port
// 6000 gives 6000 and no search. `config` is a reference used again after the wait, so the caller
// has to keep the configuration alive until this finishes, as start_protocols() does with its own
// `config`.
asio::awaitable<Result<NativeListenAddresses, std::string>> native_resolve_listen_addresses(const BriselConfig& config,
                                                                             std::string text) {
  NativeListenAddresses out;
  if (text.empty()) {
    for (const auto& ip : default_listen_ips()) out.addresses.push_back(address_from_asio(ip));
  } else {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    std::function<Result<std::vector<SocketAddress>, std::string>()> resolve =
        [text]() -> Result<std::vector<SocketAddress>, std::string> {
      auto parsed = parse_listen_address(text);
      if (!parsed) return Err(parsed.error());
      std::vector<SocketAddress> v;
      for (const auto& e : *parsed) v.push_back(SocketAddress{address_from_asio(e.address()), e.port()});
      return v;
    };
    auto resolved = co_await native_resolve_bounded(std::move(resolve), text);
    if (!resolved) co_return Err(resolved.error());
    if (resolved->empty()) co_return Err(fmt::format("No valid listen address: {}", text));
    // The first address decides the port for all of them. The search flag must be read from it
    // before 0 is replaced by the default, or a request for any port would turn into a demand for
    // 5150.
    out.port = resolved->front().port;
    out.search = out.port == 0;
    if (out.port == 0) out.port = kNativeDefaultPort;
    for (const auto& s : *resolved) out.addresses.push_back(s.address);
  }
  // Addresses of families the configuration leaves out are dropped. If none remain that is an
  // error, as the bind loops would otherwise run over an empty list and report success with
  // nothing bound.
  std::erase_if(out.addresses, [&](const Address& a) { return !address_type_wanted(config, a.type); });
  if (out.addresses.empty()) {
    co_return Err(fmt::format("listen address '{}' has no address family enabled in network.address_types", text));
  }
  co_return out;
}

// Steps through the ports in a circle that leaves out those below 1024: 5150 gives 5151, and 65535
// gives 1024. A search that starts at 5150 therefore comes back to 5150 after trying each port
// from 1024 to 65535 once, which is how start_protocols() knows that it has run out.
std::uint16_t native_next_port(std::uint16_t port) { return port == 65535 ? 1024 : static_cast<std::uint16_t>(port + 1); }

// Tells whether the host can use a family by opening a throwaway UDP socket and binding it to the
// unspecified address with port 0, where the system picks a free port, so a busy port cannot spoil
// the answer. The calls are synchronous, so the io_context is not run, and the socket closes on
// return.
bool native_probe_family(AddressType type) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  const auto ep = type == AddressType::IPV4 ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                            : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  s.open(ep.protocol(), ec);
  if (ec) return false;
  s.bind(ep, ec);
  return !ec;
}

}  // namespace

// State shared by the tasks, start-up, shutdown and outside callers. The mutex is not recursive
// and is held for short copies and swaps, not across a co_await; methods here that lock it must
// not be called with it held.
struct NativeNetwork::Inner {
  mutable std::mutex mutex;
  // Filled from the configured listen addresses in start_protocols(). The default handlers on port
  // 0 are left out, so no dial info is made from them.
  std::vector<SocketAddress> bound_udp;
  // Domains whose addresses are watched for change. Chosen at the first update of a run and kept
  // until shutdown; later interface changes do not revise it.
  RoutingDomainSet address_change_domains;
  // Null until the first update of a run has finished, and again after shutdown.
  // routing_domain_detect_address_changes() takes null to mean that the network has not started.
  NetworkStatePtr network_state;
  // The listing: interfaces and the address state computed from them.
  std::vector<AdapterAddresses> adapters;
  // `adapters` is the host's current listing as far as the change watch knows: false before the
  // first read of a run and after a failed one.
  bool adapters_current = false;
  // An immutable snapshot that is replaced whole, so a reader can copy the pointer under the lock
  // and use it afterwards without. It is never null: the empty state stands for "nothing known
  // yet" and is what the first refresh is compared with.
  NetworkInterfaceAddressStatePtr address_state = std::make_shared<const NetworkInterfaceAddressState>();
  AddressSupport support;
};

NativeNetwork::NativeNetwork(BriselComponentRegistry registry, NativeNetworkOptions options)
    : NativeNetworkCore(std::move(registry)),
      options_(std::move(options)),
      inner_(std::make_shared<Inner>()),
      network_interfaces_task_(make_tick_task<std::string>(network_interfaces_task_spec(), options_.monotonic_clock)),
      upnp_task_(make_tick_task<std::string>(upnp_task_spec(), options_.monotonic_clock)),
      confirm_local_network_task_(
          make_tick_task<std::string>(confirm_dial_info_task_specs().at(0).second, options_.monotonic_clock)),
      confirm_public_internet_task_(
          make_tick_task<std::string>(confirm_dial_info_task_specs().at(1).second, options_.monotonic_clock)),
      confirm_(std::make_shared<ConfirmState>()) {
  // The host's change watch is paired with the host's own reader. A caller who supplies a reader
  // without a watch gets one that says "maybe changed" each time, so that reader is asked on every
  // refresh.
  if (!options_.read_adapters) {
    options_.read_adapters = read_adapter_addresses;
    if (!options_.adapters_may_have_changed) options_.adapters_may_have_changed = watched_adapter_changes();
  }
  if (!options_.adapters_may_have_changed) options_.adapters_may_have_changed = [] { return true; };
  if (!options_.family_bindable) options_.family_bindable = native_probe_family;
}

NativeNetwork::~NativeNetwork() = default;

// Must run once a shared_ptr owns the object, because weak_from_this() yields nothing usable
// inside the constructor. The routines hold weak pointers since the tasks are members of the
// network, and a shared one would keep it alive forever. Each run locks its pointer first, which
// keeps the network in being until the run ends; if it is already gone, the run succeeds without
// doing anything.
void NativeNetwork::install_task_routines() {
  std::weak_ptr<NativeNetwork> weak = weak_from_this();
  network_interfaces_task_.set_routine(
      [weak](StopToken, Timestamp, Timestamp) -> asio::awaitable<Result<void, std::string>> {
        auto self = weak.lock();
        if (!self) co_return Result<void, std::string>{};
        co_return co_await self->network_interfaces_task_routine();
      });
  confirm_local_network_task_.set_routine(
      [weak](StopToken, Timestamp, Timestamp) -> asio::awaitable<Result<void, std::string>> {
        auto self = weak.lock();
        if (!self) co_return Result<void, std::string>{};
        co_return co_await self->confirm_local_network_dial_info();
      });
  // The stop token is passed on for this task alone, so its routine can see a request to stop
  // while it is running.
  confirm_public_internet_task_.set_routine(
      [weak](StopToken stop, Timestamp, Timestamp) -> asio::awaitable<Result<void, std::string>> {
        auto self = weak.lock();
        if (!self) co_return Result<void, std::string>{};
        // The run's start on the clock its end is read on (the tick's own time is the wall clock's).
        co_return co_await self->confirm_public_internet_dial_info(std::move(stop), self->confirm_now());
      });
  upnp_task_.set_routine([weak](StopToken, Timestamp, Timestamp) -> asio::awaitable<Result<void, std::string>> {
    auto self = weak.lock();
    if (!self) co_return Result<void, std::string>{};
    co_return co_await self->upnp_task_routine();
  });
}

// Renews the port mappings. An error from the manager becomes the task's error, whereas a plain
// false means that the renewal failed and asks for a restart of the whole network.
asio::awaitable<Result<void, std::string>> NativeNetwork::upnp_task_routine() {
  const auto igd = options_.igd_manager;
  if (!igd) co_return Result<void, std::string>{};
  auto renewed = co_await igd->tick();
  if (!renewed) co_return Err(renewed.error());
  if (!*renewed) {
    BRISEL_INFO("net", "upnp port mapping renew failed, triggering network restart");
    request_restart();
  }
  co_return Result<void, std::string>{};
}

// A routing domain object given in the options takes precedence over the one registered as a
// component.
std::shared_ptr<RoutingDomainsNetworkAPI> NativeNetwork::routing_domains() const {
  if (options_.routing_domains) return options_.routing_domains;
  return required_component_as<RoutingDomainsNetworkAPI>(registry());
}

bool NativeNetwork::is_started() { return startup_lock().is_started(); }
bool NativeNetwork::needs_restart() const { return restart_requested(); }

// Leaves a request and returns; nothing is stopped here. tick() does no work while needs_restart()
// holds.
void NativeNetwork::restart_network() {
  BRISEL_DEBUG("net", "restart_network() called externally, triggering network restart");
  request_restart();
}

// The returned pointer keeps its state alive even if an update replaces it meanwhile, so a caller
// should fetch it once and work from that copy.
NetworkStatePtr NativeNetwork::network_state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->network_state;
}

// Reads the raw listing and not the address state. refresh_interfaces() replaces the listing even
// when it reports no change, so addresses that do not count as a change, such as temporary ones,
// can appear here.
std::vector<Address> NativeNetwork::listed_interface_addresses() const {
  std::lock_guard lock(inner_->mutex);
  std::vector<Address> out;
  for (const auto& adapter : inner_->adapters) {
    if (adapter.loopback || !adapter.running) continue;
    for (const auto& entry : adapter.unicast) out.push_back(address_from_asio(entry.if_addr.ip()));
  }
  return out;
}

std::vector<SocketAddress> NativeNetwork::bound_addresses(ProtocolType protocol) const {
  // The list kept here covers UDP; the listeners of the other protocols report their own
  // addresses.
  if (protocol != ProtocolType::UDP) return listening_addresses(protocol);
  std::lock_guard lock(inner_->mutex);
  return inner_->bound_udp;
}

// Answers with an empty set until the first network state is stored, which makes tick() and the
// interfaces task pass over their address work.
RoutingDomainSet NativeNetwork::routing_domain_detect_address_changes() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->network_state) {
    BRISEL_DEBUG("net", "ignoring 'routing_domain_detect_address_changes' due to not started up or initialized yet");
    return {};
  }
  return inner_->address_change_domains;
}

// Withdraws a domain's confirmation so that its dial info can be confirmed afresh. True means that
// this call withdrew it; false means that the network is not started or the domain was already
// unconfirmed, in which case nothing is edited.
bool NativeNetwork::routing_domain_request_confirm_dial_info(RoutingDomain domain) {
  auto entered = startup_lock().enter();
  if (!entered) {
    BRISEL_DEBUG("net", "ignoring 'routing_domain_request_confirm_dial_info' due to not started up");
    return false;
  }
  auto domains = routing_domains();
  if (!domains->dial_info_confirmed(domain)) return false;
  auto editor = domains->edit(domain);
  editor->set_confirmed(false);
  editor->commit();
  return true;
}

std::optional<SocketAddress> NativeNetwork::get_local_address_for_dial_info(const DialInfo& dial_info) const {
  const SocketAddress& remote = dial_info_socket_address(dial_info);
  const auto domain = routing_domains()->routing_domain_for_address(remote.address);
  if (!domain || *domain == RoutingDomain::LocalNetwork) return std::nullopt;
  const AddressType family = canonical_address(remote.address).type;
  const auto preferred = get_preferred_local_address(dial_info_protocol_type(dial_info), family);
  if (!preferred) return std::nullopt;
  if (!address_is_unspecified(preferred->address)) return preferred;
  // An unspecified bound address stands for the first global interface address of the family
  // (never a multicast one), with the bound port.
  const std::uint16_t port = preferred->port;
  // Locked this late because the calls above work without the mutex; from here on just the stored
  // address state is read.
  std::lock_guard lock(inner_->mutex);
  for (const auto& a : inner_->address_state->interface_addresses) {
    const IpAddr ip = a.ip();
    const bool global = ip.is_v4() ? ipv4addr_is_global(ip.to_v4()) && !ip.to_v4().is_multicast()
                                   : ipv6addr_is_global(ip.to_v6());
    if (!global) continue;
    const Address address = address_from_asio(ip);
    // The first match in the order of the address state wins. A global address of the other family
    // cannot reach this peer and is skipped.
    if (address.type == family) return SocketAddress{address, port};
  }
  return std::nullopt;
}

// The domain is worked out from the dial info itself, so this is the same lookup under another
// name.
std::optional<SocketAddress> NativeNetwork::get_preferred_local_address_by_routing_domain(const DialInfo& dial_info) const {
  return get_local_address_for_dial_info(dial_info);
}

// ---- Interfaces and the network state ------------------------------------------------------------

Result<bool, std::string> NativeNetwork::refresh_interfaces() {
  // Asked every time, so that the notices of a change are taken before the listing that shows it.
  const bool may_have_changed = options_.adapters_may_have_changed();
  // The read is skipped when no change was noticed and the last listing is still good. Both are
  // needed: at the first read of a run, or after a failed one, there may be no notice although the
  // listing is missing or stale.
  if (!may_have_changed) {
    std::lock_guard lock(inner_->mutex);
    if (inner_->adapters_current) return false;
  }
  auto adapters = options_.read_adapters();
  if (!adapters) {
    std::lock_guard lock(inner_->mutex);
    // The notice behind this read has already been taken and may not come again. Clearing the flag
    // makes the next call read the interfaces even if no new change is reported.
    inner_->adapters_current = false;
    return Err(fmt::format("failed to refresh network interfaces: {}", adapters.error().to_string()));
  }
  // Worked out before locking, so that other users of the mutex do not wait for it. Both results
  // must be taken before the listing is moved from below.
  auto state = std::make_shared<const NetworkInterfaceAddressState>(network_interface_address_state(*adapters));
  const AddressSupport support = address_support_of(host_interfaces_of(*adapters));
  std::lock_guard lock(inner_->mutex);
  // The listing and the family support are stored even when the address state turns out equal, so
  // a return of false means "nothing to rebuild" and not "nothing was updated".
  inner_->adapters = std::move(*adapters);
  inner_->adapters_current = true;
  inner_->support = support;
  // Only a changed address state counts: interfaces that changed names or flags, or gained only
  // temporary addresses, rebuild nothing. A loopback-only host has nothing to start with.
  if (*inner_->address_state == *state) return false;
  inner_->address_state = std::move(state);
  return true;
}

// Combines the host's support, its gateways and a bind probe into the usable families. The stored
// inputs are copied under the lock, and the probes, which open sockets, run after it is released.
AddressFamilies NativeNetwork::detect_families() {
  AddressFamilyInputs inputs;
  {
    std::lock_guard lock(inner_->mutex);
    inputs.support = inner_->support;
    inputs.gateway_addresses = inner_->address_state->gateway_addresses;
  }
  const auto config = registry().config();
  // The configuration is asked first, so a family that is not wanted is not probed and counts as
  // not bindable.
  inputs.ipv4_bindable = address_type_wanted(*config, AddressType::IPV4) && options_.family_bindable(AddressType::IPV4);
  inputs.ipv6_bindable = address_type_wanted(*config, AddressType::IPV6) && options_.family_bindable(AddressType::IPV6);
  return detect_address_families(*config, inputs);
}

// Refreshes the interfaces and, if the address state changed, builds and stores a new network
// state. The result has three forms: an error, an empty optional when nothing changed, and the new
// state. Start-up treats the empty form as a failure, while the interfaces task treats it as
// nothing to do. Dial info is made from the bound addresses, so the protocols must be bound before
// the first call.
asio::awaitable<Result<std::optional<NetworkStatePtr>, std::string>> NativeNetwork::update_network_state() {
  NetworkStatePtr previous;
  {
    std::lock_guard lock(inner_->mutex);
    previous = inner_->network_state;
  }
  auto changed = refresh_interfaces();
  if (!changed) co_return Err(changed.error());
  if (!*changed) co_return std::optional<NetworkStatePtr>{};
  // Started, or the interfaces changed: what the node knew of its reachability no longer holds,
  // so it counts itself offline until the next sign of life (and charges no failures to peers).
  connection_network_manager(registry())->online_detector().update_online_state(RoutingDomain::PublicInternet,
                                                                               OnlineReport::force_offline());
  NetworkInterfaceAddressStatePtr address_state;
  {
    std::lock_guard lock(inner_->mutex);
    address_state = inner_->address_state;
  }
  const auto config = registry().config();
  RoutingDomainSet detection;
  if (previous) {
    BRISEL_DEBUG("net", "Network interface address state changed: \nFrom:\n{}\n  To:\n{}\n",
                 indent_lines(previous->interface_address_state->to_string()), indent_lines(address_state->to_string()));
    // Connections are held against the addresses the host has now, and those on an address that
    // has gone are closed.
    std::set<Address, AddressLess> live;
    for (const auto& a : address_state->interface_addresses) live.insert(address_from_asio(a.ip()));
    connection_network_manager(registry())->connection_manager()->close_connections_not_on_addresses(live);
    // These sets serve the log lines below. They hold text in sorted order, which
    // std::set_difference requires of both inputs.
    std::set<std::string> old_routable;
    std::set<std::string> new_routable;
    for (const auto& a : previous->interface_address_state->interface_addresses) {
      if (address_is_routable(a.ip())) old_routable.insert(a.ip().to_string());
    }
    for (const auto& a : address_state->interface_addresses) {
      if (address_is_routable(a.ip())) new_routable.insert(a.ip().to_string());
    }
    if (old_routable != new_routable) {
      std::vector<std::string> removed;
      std::vector<std::string> added;
      std::set_difference(old_routable.begin(), old_routable.end(), new_routable.begin(), new_routable.end(),
                          std::back_inserter(removed));
      std::set_difference(new_routable.begin(), new_routable.end(), old_routable.begin(), old_routable.end(),
                          std::back_inserter(added));
      if (!removed.empty()) BRISEL_DEBUG("net", "Routable addresses removed: {}", fmt::join(removed, ", "));
      if (!added.empty()) BRISEL_DEBUG("net", "Routable addresses added: {}", fmt::join(added, ", "));
    }
    // Mappings made for the old interfaces are dropped here, before the gateways are probed again
    // for the new state at the end of this method.
    if (options_.igd_manager) options_.igd_manager->reset();
    detection = routing_domain_detect_address_changes();
  } else {
    BRISEL_DEBUG("net", "Network interface address state:\n{}\n", indent_lines(address_state->to_string()));
    const AddressFamilies families = detect_families();
    detection = address_change_domains_policy(*config, families, *address_state);
    // Stored before the network state, because routing_domain_detect_address_changes() starts to
    // answer once that state exists. The other order would let a reader see a running network with
    // no watched domains.
    std::lock_guard lock(inner_->mutex);
    inner_->address_change_domains = detection;
  }
  const AddressFamilies families = detect_families();
  const ProtocolConfig protocol_config = make_protocol_config(*config, families);
  {
    // Datagrams for UDP, connections for TCP and WS: the detector waits for failures of each
    // framing in use before it takes the node for offline.
    const ProtocolTypeSet used = protocol_config.outbound_protocols | protocol_config.inbound_protocols;
    std::set<FramingType> framings;
    if (used.contains(ProtocolType::UDP)) framings.insert(FramingType::Message);
    if (used.contains(ProtocolType::TCP) || used.contains(ProtocolType::WS)) framings.insert(FramingType::Connection);
    connection_network_manager(registry())->online_detector().set_enabled_framing_types(std::move(framings));
  }
  auto state = std::make_shared<NetworkState>(make_network_state(*config, protocol_config, families, address_state, detection));
  // The state is completed before it is stored, so readers of network_state() do not see one
  // without its dial info. If this fails, the previous state stays in place.
  if (auto registered = co_await register_dial_info_details(*state); !registered) co_return Err(registered.error());
  NetworkStatePtr stored = state;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->network_state = stored;
  }
  std::vector<Address> addresses;
  for (const auto& a : address_state->interface_addresses) addresses.push_back(address_from_asio(a.ip()));
  set_interface_addresses(std::move(addresses));
  update_udp_outbound_source_handlers();
  if (const auto& igd = options_.igd_manager) {
    // A gateway is looked for in each family that is in use, be it locally or globally.
    if (stored->families.local_ipv4 || stored->families.global_ipv4) igd->probe(AddressType::IPV4);
    if (stored->families.local_ipv6 || stored->families.global_ipv6) igd->probe(AddressType::IPV6);
  }
  co_return std::optional<NetworkStatePtr>(std::move(stored));
}

namespace {

// The WS dial info the configured URL declares: every address its host resolves to, with the URL's
// port (80 when it names none), under the domain of each address.
asio::awaitable<Result<void, std::string>> register_static_ws_dial_info(NetworkState& state, std::string url) {
  auto split = split_url_parse(url);
  if (!split) co_return Err(fmt::format("couldn't split url: {}", split.error().to_string()));
  std::string scheme = split->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "ws") co_return Err(std::string("WS URL must use 'ws://' scheme"));
  const std::string host_port = split_url_host_and_port(*split, 80);
  std::function<Result<std::vector<SocketAddress>, std::string>()> resolve = [host_port] {
    return native_resolve_host_port(host_port);
  };
  auto resolved = co_await native_resolve_bounded(std::move(resolve), host_port);
  if (!resolved) co_return Err(fmt::format("failed to resolve ws url: {}", resolved.error()));
  std::vector<SocketAddress> addresses;
  // Addresses are brought to one form and sorted before std::unique, which removes equal
  // neighbours and nothing else. If the resolver returns B, A, A, the list becomes A, B, and its
  // order no longer depends on the resolver.
  for (const auto& s : *resolved) addresses.push_back(socket_address_to_canonical(s));
  std::sort(addresses.begin(), addresses.end(),
            [](const SocketAddress& x, const SocketAddress& y) { return compare_socket_address(x, y) < 0; });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  for (const SocketAddress& s : addresses) {
    // The dial info pairs a resolved address with the URL as configured. A pair that is rejected
    // here fails the registration, whereas one that cannot be added to the state below is logged
    // and the rest go on.
    auto ws = try_ws(s, url);
    if (!ws) co_return Err(fmt::format("try_ws failed: {}", ws.error().to_string()));
    if (auto added = state.add_static_dial_info_detail(DialInfoDetail{DialInfoClass::Direct, std::move(*ws)}); !added) {
      BRISEL_ERROR("net", "Failed to add ws static dial info detail: {}", added.error());
    }
  }
  co_return Result<void, std::string>{};
}

}  // namespace

// Fills `state` in place with two kinds of dial info for each inbound protocol: static ones from
// configured public addresses or the WS URL, and interface ones from the sockets really bound. A
// configured address that cannot be resolved fails the whole update; an entry that the state
// refuses is logged and passed over.
asio::awaitable<Result<void, std::string>> NativeNetwork::register_dial_info_details(NetworkState& state) {
  const auto config = registry().config();
  const auto& address_state = *state.interface_address_state;
  const ProtocolTypeSet inbound = state.protocol_config.inbound_protocols;
  for (ProtocolType protocol : {ProtocolType::UDP, ProtocolType::WS, ProtocolType::TCP}) {
    if (!inbound.contains(protocol)) continue;
    const std::vector<SocketAddress> bound = bound_addresses(protocol);
    // A protocol with no bound address is skipped entirely, its configured public address
    // included, since nothing would answer there.
    if (bound.empty()) continue;
    const std::string name = protocol == ProtocolType::UDP ? "udp" : protocol == ProtocolType::TCP ? "tcp" : "ws";
    // WS has no such setting and declares a URL instead, handled further down. As that arm is a
    // temporary, the whole conditional yields a temporary copy, which the reference keeps alive to
    // the end of the loop body.
    const std::optional<std::string>& public_address = protocol == ProtocolType::UDP   ? config->network.protocol.udp.public_address
                                                       : protocol == ProtocolType::TCP ? config->network.protocol.tcp.public_address
                                                                                       : std::optional<std::string>{};
    if (public_address) {
      // Copied so that the callable below owns its text while it runs on a blocking thread.
      const std::string text = *public_address;
      std::function<Result<std::vector<SocketAddress>, std::string>()> resolve = [text] {
        return native_resolve_host_port(text);
      };
      auto resolved = co_await native_resolve_bounded(std::move(resolve), text);
      if (!resolved) co_return Err(fmt::format("failed to resolve {} address: {}", name, resolved.error()));
      for (const auto& s : *resolved) {
        const SocketAddress c = socket_address_to_canonical(s);
        // Choosing between two types is enough here, because WS does not get past the check on
        // public_address.
        const DialInfo d = protocol == ProtocolType::UDP ? DialInfo{DialInfoUDP{c}} : DialInfo{DialInfoTCP{c}};
        if (auto added = state.add_static_dial_info_detail(DialInfoDetail{DialInfoClass::Direct, d}); !added) {
          BRISEL_ERROR("net", "Failed to add {} static dial info detail: {}", name, added.error());
        }
      }
    }
    if (protocol == ProtocolType::WS && config->network.protocol.ws.url) {
      if (auto r = co_await register_static_ws_dial_info(state, *config->network.protocol.ws.url); !r) {
        co_return Err(r.error());
      }
    }
    for (const SocketAddress& s : expand_bound_addresses(bound, address_state)) {
      DialInfo d;
      if (protocol == ProtocolType::WS) {
        // The format supplies the slash after the port, so a configured path of "ws" gives a URL
        // that ends in "/ws".
        const std::string url = fmt::format("ws://{}/{}", socket_address_to_string(s), config->network.protocol.ws.path);
        auto ws = try_ws(s, url);
        if (!ws) co_return Err(fmt::format("try_ws failed: {}", ws.error().to_string()));
        d = std::move(*ws);
      } else if (protocol == ProtocolType::UDP) {
        d = DialInfoUDP{s};
      } else {
        d = DialInfoTCP{s};
      }
      if (auto added = state.add_interface_dial_info_detail(DialInfoDetail{DialInfoClass::Direct, d}); !added) {
        BRISEL_ERROR("net", "Failed to add {} interface dial info detail: {}", name, added.error());
      }
    }
  }
  co_return Result<void, std::string>{};
}

// Writes a network state into the PublicInternet domain; `previous` is null at start-up. The edits
// are gathered in the editor and take effect with commit(), so a failure to apply returns before
// anything is committed or published.
Result<void, std::string> NativeNetwork::update_public_internet_routing_domain(const NetworkState* previous,
                                                                                const NetworkState& next) {
  auto editor = routing_domains()->edit(RoutingDomain::PublicInternet);
  editor->changes().push_back(SetInterfaceAddressesChange{next.interface_address_state->interface_addresses});
  // If the domain is watched for address changes, its dial info starts out unconfirmed and is left
  // to the confirmation task. If it is not, tick() runs no confirmation for it, so the dial info
  // counts as confirmed at once.
  const bool confirmed = !routing_domain_detect_address_changes().contains(RoutingDomain::PublicInternet);
  if (auto applied = apply_routing_domain_network_state(*editor, RoutingDomain::PublicInternet, previous, next, confirmed);
      !applied) {
    return applied;
  }
  editor->commit();
  // Published after the commit, so that the peer info reflects the new state.
  routing_domains()->publish_peer_info(RoutingDomain::PublicInternet);
  return {};
}

// Takes the same steps as the public update, but marks the dial info confirmed whether or not this
// domain is watched.
Result<void, std::string> NativeNetwork::update_local_network_routing_domain(const NetworkState* previous,
                                                                              const NetworkState& next) {
  auto editor = routing_domains()->edit(RoutingDomain::LocalNetwork);
  editor->changes().push_back(SetInterfaceAddressesChange{next.interface_address_state->interface_addresses});
  if (auto applied = apply_routing_domain_network_state(*editor, RoutingDomain::LocalNetwork, previous, next, true);
      !applied) {
    return applied;
  }
  editor->commit();
  routing_domains()->publish_peer_info(RoutingDomain::LocalNetwork);
  return {};
}

asio::awaitable<Result<void, std::string>> NativeNetwork::network_interfaces_task_routine() {
  // Taken before the previous state is read, so that no confirmation holding the lock for reading
  // sees the state and the domains change halfway through.
  auto guard = co_await interfaces_lock_.write();
  const RoutingDomainSet detection = routing_domain_detect_address_changes();
  if (detection.empty()) co_return Result<void, std::string>{};
  NetworkStatePtr previous = network_state();
  if (!previous) {
    BRISEL_ERROR("net", "No previous network state available during update tick");
    co_return Err(std::string("No previous network state available during update tick"));
  }
  auto updated = co_await update_network_state();
  // A failed update is logged and the run still counts as a success, so a passing fault in reading
  // the interfaces does not make tick() fail.
  if (!updated) {
    BRISEL_DEBUG("net", "Skipping network state update: {}", updated.error());
    co_return Result<void, std::string>{};
  }
  if (!*updated) co_return Result<void, std::string>{};
  // The stars go through the result, the optional and the pointer in turn. The reference stays
  // valid because `updated` holds the state until this coroutine ends.
  const NetworkState& next = ***updated;
  // Just the watched domains are rewritten; the other keeps what start-up gave it.
  if (detection.contains(RoutingDomain::PublicInternet)) {
    if (auto r = update_public_internet_routing_domain(previous.get(), next); !r) co_return r;
  }
  if (detection.contains(RoutingDomain::LocalNetwork)) {
    if (auto r = update_local_network_routing_domain(previous.get(), next); !r) co_return r;
  }
  co_return Result<void, std::string>{};
}

// ---- Protocol start-up ---------------------------------------------------------------------------

asio::awaitable<Result<NativeNetwork::ProtocolsOutcome, std::string>> NativeNetwork::start_protocols() {
  const auto config = registry().config();
  const auto& proto = config->network.protocol;
  if (proto.udp.enabled) {
    BRISEL_TRACE("net", "UDP: binding protocol handlers");
    auto listen = co_await native_resolve_listen_addresses(*config, proto.udp.listen_address);
    if (!listen) co_return Err(listen.error());
    if (listen->search) {
      BRISEL_INFO("net", "UDP: searching for free port starting with {}", listen->port);
    } else {
      BRISEL_INFO("net", "UDP: binding protocol handlers at port {}", listen->port);
    }
    // Each address runs its own search from the same first port, so two addresses can end up on
    // different ports.
    for (const Address& ip : listen->addresses) {
      std::uint16_t port = listen->port;
      for (;;) {
        const SocketAddress at{ip, port};
        const auto existing = udp_handler_addresses();
        // An address that already has a handler counts as occupied without a bind being tried.
        bool taken = std::find(existing.begin(), existing.end(), at) != existing.end();
        if (!taken) {
          auto created = create_udp_protocol_handler(at);
          // Creation has three outcomes: an error ends start-up, true means bound, and false means
          // that the address is in use, which leads to the next port or to a retry.
          if (!created) co_return Err(created.error().message);
          if (*created) {
            {
              std::lock_guard lock(inner_->mutex);
              inner_->bound_udp.push_back(at);
            }
            // The listen addresses only: a default handler gives no preferred address.
            set_preferred_local_address(ProtocolType::UDP, at);
            break;
          }
          taken = true;
        }
        if (!listen->search) {
          BRISEL_DEBUG("net", "unable to bind to udp {}", socket_address_to_string(at));
          // Handlers already bound for earlier addresses are not released here; startup() shuts
          // everything down when it sees this result.
          co_return ProtocolsOutcome::BindRetry;
        }
        port = native_next_port(port);
        // Back at the first port, so the circle is complete: a search from 5150 runs up to 65535,
        // goes on from 1024 to 5149 and then gives up.
        if (port == listen->port) co_return Err(fmt::format("unable to find a free port for udp {}", ip.to_string()));
      }
    }
    // Gives each wanted and usable family without a handler one on the unspecified address with a
    // port picked by the system, so that the node can still send in that family. A failure here is
    // an error and not a retry, since no particular port was asked for.
    for (AddressType family : {AddressType::IPV4, AddressType::IPV6}) {
      if (!address_type_wanted(*config, family) || !options_.family_bindable(family)) continue;
      const auto handlers = udp_handler_addresses();
      if (std::any_of(handlers.begin(), handlers.end(), [family](const SocketAddress& s) { return s.address.type == family; })) {
        continue;
      }
      const SocketAddress any{family == AddressType::IPV4 ? Address::ipv4({}) : Address::ipv6({}), 0};
      auto created = create_udp_protocol_handler(any);
      if (!created) co_return Err(created.error().message);
      if (!*created) {
        co_return Err(fmt::format("unable to bind {} default udp handler", family == AddressType::IPV4 ? "ipv4" : "ipv6"));
      }
    }
    const std::uint32_t pool = builtin_internal_config().network.protocol.udp.socket_pool_size;
    // A configured pool size other than 0 wins. Otherwise it is half the concurrency but at least
    // one: 8 gives 4, while 1 would give 0 and is raised to 1, without which nothing would read
    // the UDP sockets.
    const std::uint32_t count = pool != 0 ? pool : std::max(1u, get_concurrency() / 2);
    BRISEL_TRACE("net", "task_count: {}", count);
    for (std::uint32_t i = 0; i < count; ++i) {
      BRISEL_TRACE("net", "Spawning UDP listener task");
      start_udp_listener_task();
    }
  }
  // One row for each protocol that accepts connections, so WS and TCP share the loop below. The
  // address pointer leads into the configuration, which `config` keeps alive during the waits.
  struct Section {
    bool on;
    ProtocolType protocol;
    const std::string* listen_address;
    AcceptHandlerFactory factory;
    const char* name;
  };
  const std::array<Section, 2> sections{
      Section{proto.ws.listen, ProtocolType::WS, &proto.ws.listen_address, new_ws_accept_handler, "WS"},
      Section{proto.tcp.listen, ProtocolType::TCP, &proto.tcp.listen_address, new_tcp_accept_handler, "TCP"}};
  for (const Section& section : sections) {
    if (!section.on) continue;
    BRISEL_TRACE("net", "{}: binding protocol handlers", section.name);
    auto listen = co_await native_resolve_listen_addresses(*config, *section.listen_address);
    if (!listen) co_return Err(listen.error());
    if (listen->search) {
      BRISEL_INFO("net", "{}: searching for free port starting with {}", section.name, listen->port);
    } else {
      BRISEL_INFO("net", "{}: binding protocol handlers at port {}", section.name, listen->port);
    }
    // Unlike for UDP, the port search is handed to the listener along with the addresses. A result
    // of false again means that the bind should be tried later.
    BindSet bind{listen->addresses, listen->port, listen->search};
    auto started = co_await start_tcp_protocol_listener(std::move(bind), section.protocol, section.factory);
    if (!started) co_return Err(started.error().message);
    if (!*started) co_return ProtocolsOutcome::BindRetry;
  }
  co_return ProtocolsOutcome::Bound;
}

// ---- Start-up, shutdown, tick --------------------------------------------------------------------

asio::awaitable<Result<StartupDisposition, std::string>> NativeNetwork::startup_internal() {
  // The order matters. The UPnP manager is started before update_network_state() probes it, and
  // the protocols are bound before that call because it makes dial info from the bound addresses.
  // Both domains are updated last, from the finished state.
  if (auto r = start_core(); !r) co_return Err(r.error());
  if (options_.igd_manager) options_.igd_manager->start();
  auto protocols = co_await start_protocols();
  if (!protocols) co_return Err(protocols.error());
  if (*protocols == ProtocolsOutcome::BindRetry) co_return StartupDisposition::BindRetry;
  auto updated = co_await update_network_state();
  if (!updated) co_return Err(updated.error());
  // An empty result on the first run means that the host's address state equals the empty one, as
  // on a host with nothing but loopback.
  if (!*updated) {
    BRISEL_ERROR("net", "No network state returned from initial refresh");
    co_return Err(std::string("No network state returned from initial refresh"));
  }
  const NetworkState& state = ***updated;
  // At least one family must serve the public domain and, below, at least one the local domain; a
  // node that lacks either does not start.
  if (!state.families.global_ipv4 && !state.families.global_ipv6) {
    BRISEL_INFO("net", "PublicInternet routing domain can not be started because neither IPV4 nor IPV6 are enabled");
    co_return Err(std::string("No PublicInternet routing domain support"));
  }
  if (!state.families.local_ipv4 && !state.families.local_ipv6) {
    BRISEL_INFO("net", "LocalNetwork routing domain can not be started because neither IPV4 nor IPV6 are enabled");
    co_return Err(std::string("No LocalNetwork routing domain support"));
  }
  // There is no previous state to compare with, hence the null. A failure in either domain is
  // logged, and start-up still succeeds.
  if (auto r = update_public_internet_routing_domain(nullptr, state); !r) {
    BRISEL_ERROR("net", "Failed to update PublicInternet routing domain: {}", r.error());
  }
  if (auto r = update_local_network_routing_domain(nullptr, state); !r) {
    BRISEL_ERROR("net", "Failed to update LocalNetwork routing domain: {}", r.error());
  }
  co_return StartupDisposition::Success;
}

// Wraps startup_internal() so that it takes effect fully or not at all: an error or a bind retry
// shuts down whatever had come up, and the start-up guard is committed on success alone. A second
// call on a running network is refused before anything is touched.
asio::awaitable<Result<StartupDisposition, std::string>> NativeNetwork::startup() {
  auto guard = startup_lock().startup();
  if (!guard) co_return Err(std::string("Already started"));
  auto started = co_await startup_internal();
  if (!started) {
    BRISEL_DEBUG(kNativeModuleTarget, "network failed to start");
    co_await low_level_shutdown();
    co_return Err(started.error());
  }
  if (*started == StartupDisposition::BindRetry) {
    BRISEL_DEBUG(kNativeModuleTarget, "network bind retry");
    co_await low_level_shutdown();
    co_return StartupDisposition::BindRetry;
  }
  BRISEL_DEBUG("net", "Network started");
  guard->commit();
  NetworkStatePtr state = network_state();
  // The warning is limited to a domain that is not watched, because for a watched one dial info
  // may still be found by the confirmation task. A node that requires an inbound relay is not
  // expected to have any.
  if (state && !routing_domain_detect_address_changes().contains(RoutingDomain::PublicInternet)) {
    const auto& pi = state->routing_domain_network_state.at(RoutingDomain::PublicInternet);
    if (pi.static_dial_info_details.empty() && pi.interface_dial_info_details.empty() &&
        !registry().config()->network.privacy.require_inbound_relay) {
      BRISEL_WARN("net",
                  "This node has no valid PublicInternet dial info. Configure this node with a static public IP "
                  "address and correct firewall rules.");
    }
  }
  co_return StartupDisposition::Success;
}

// Undoes a full or a partial start, as startup() calls it after failures too. The sockets and the
// UPnP manager are stopped before the records about them are cleared, and the mutex is taken after
// the last wait.
asio::awaitable<void> NativeNetwork::low_level_shutdown() {
  co_await stop_core();
  if (options_.igd_manager) co_await options_.igd_manager->stop();
  reset_confirmation_state();
  std::lock_guard lock(inner_->mutex);
  inner_->bound_udp.clear();
  inner_->address_change_domains = {};
  inner_->network_state.reset();
  inner_->adapters.clear();
  // This and the empty address state below make the next start-up read the interfaces and find a
  // change. If they were kept, a restart with the same interfaces would look unchanged, and
  // startup_internal() would fail for want of a network state.
  inner_->adapters_current = false;
  inner_->address_state = std::make_shared<const NetworkInterfaceAddressState>();
}

asio::awaitable<void> NativeNetwork::shutdown() {
  BRISEL_DEBUG("net", "starting low level network shutdown");
  auto guard = co_await startup_lock().shutdown();
  // With no running network there is no state to clear, so this counts as done and not as an
  // error.
  if (!guard) {
    BRISEL_DEBUG("net", "low level network was not started, nothing to shut down");
    co_return;
  }
  co_await low_level_shutdown();
  guard->commit();
  BRISEL_DEBUG("net", "finished low level network shutdown");
}

// One round of periodic work. The first task to fail ends the round, and the tasks after it wait
// for the next one. The UPnP renewal does not depend on the watched domains, so it also runs when
// neither domain is watched.
asio::awaitable<Result<void, std::string>> NativeNetwork::tick() {
  auto entered = startup_lock().enter();
  if (!entered) {
    BRISEL_DEBUG("net", "ignoring 'Network::tick' due to not started up");
    co_return Result<void, std::string>{};
  }
  // The network is about to be rebuilt, so work on the present one would be lost.
  if (needs_restart()) co_return Result<void, std::string>{};
  if (!routing_domain_detect_address_changes().empty()) {
    // Goes first because new interfaces can leave a domain unconfirmed. Both flags are read after
    // it and before either confirmation runs, so the local run does not affect whether the public
    // one takes place.
    if (auto r = co_await network_interfaces_task_.tick(); !r) co_return Err(r.error());
    const bool local = needs_dial_info_confirmation(RoutingDomain::LocalNetwork);
    const bool pub = needs_dial_info_confirmation(RoutingDomain::PublicInternet);
    if (local) {
      if (auto r = co_await confirm_local_network_task_.tick(); !r) co_return Err(r.error());
    }
    if (pub) {
      if (auto r = co_await confirm_public_internet_task_.tick(); !r) co_return Err(r.error());
    }
  }
  if (options_.igd_manager) {
    if (auto r = co_await upnp_task_.tick(); !r) co_return Err(r.error());
  }
  co_return Result<void, std::string>{};
}

asio::awaitable<void> NativeNetwork::cancel_tasks() {
  // Every task is told to stop before any is waited for: their runs wait on each other through the
  // interfaces lock. A refresh queued to write waits for a public-internet confirmation that reads
  // while its discovery waits on peers (a node behind NAT waits out every validation, and the
  // receipts it waits for no longer expire once the network stops its receipt task). Stopped one
  // after the other, the refresh would wait for a confirmation that only a later stop ends.
  auto stop_task = [](TickTask<std::string>* task, std::string stopping, std::string name) -> asio::awaitable<void> {
    BRISEL_DEBUG("net", "{}", stopping);
    // A task that fails to stop is reported, and the others are still waited for.
    if (auto r = co_await task->stop(); !r) BRISEL_WARN("net", "{} not stopped: {}", name, r.error());
  };
  detail::TaskGroup group(co_await asio::this_coro::executor);
  // The lambda captures nothing and takes its strings by value, so each spawned coroutine owns
  // what it uses. The tasks themselves are members and are reached by pointer.
  group.spawn(stop_task(&upnp_task_, "stopping upnp task", "upnp_task"));
  group.spawn(stop_task(&network_interfaces_task_, "stopping network interfaces task", "network_interfaces_task"));
  for (auto [domain, task] : {std::pair{RoutingDomain::LocalNetwork, &confirm_local_network_task_},
                              std::pair{RoutingDomain::PublicInternet, &confirm_public_internet_task_}}) {
    const std::string name(routing_domain_name(domain));
    group.spawn(stop_task(task, fmt::format("stopping confirm dial info task for routing domain: {}", name),
                          fmt::format("confirm_dial_info_task for routing domain {}", name)));
  }
  co_await group.finish_all();
}

// ---- The network manager's handle -----------------------------------------------------------------

NativeManagedPlatformNetwork::NativeManagedPlatformNetwork(const BriselComponentRegistry& registry,
                                                           NativeNetworkOptions options)
    : net_(std::make_shared<NativeNetwork>(registry, std::move(options))) {
  // Done here because the network is now owned by a shared_ptr, which the routines' weak pointers
  // need.
  net_->install_task_routines();
}

// Folds the outcome into one flag: true means started, and false means that a port was in use and
// start-up may be tried again. Other failures come back as errors.
asio::awaitable<Result<bool, std::string>> NativeManagedPlatformNetwork::startup() {
  auto started = co_await net_->startup();
  if (!started) co_return Err(started.error());
  co_return *started == StartupDisposition::Success;
}
asio::awaitable<void> NativeManagedPlatformNetwork::stop_tasks() { co_await net_->cancel_tasks(); }
asio::awaitable<void> NativeManagedPlatformNetwork::shutdown() { co_await net_->shutdown(); }
asio::awaitable<Result<void, std::string>> NativeManagedPlatformNetwork::tick() { co_return co_await net_->tick(); }

// Returns a callable that owns a copy of the options and can build several networks, one after a
// restart for instance.
PlatformNetworkFactory native_platform_factory(NativeNetworkOptions options) {
  // One UPnP manager serves every platform network this factory builds. The node's configuration
  // does not change while it runs, so the decision is the one each construction would make; and a
  // manager kept across a network restart keeps the gateway's mappings it made (stop leaves them),
  // so the next start renews or reuses them instead of mapping afresh and leaving the old ones to
  // linger on the gateway until their lease runs out.
  struct Held {
    std::mutex mutex;
    // Remembers that the choice was made even when it was to have no manager, which a null pointer
    // alone could not tell from "not yet decided". The mutex lets factory calls overlap without
    // making two managers.
    bool decided = false;
    std::shared_ptr<IGDManager> igd;
  };
  auto held = std::make_shared<Held>();
  return [options, held](const BriselComponentRegistry& registry) -> std::shared_ptr<ManagedPlatformNetwork> {
    NativeNetworkOptions run = options;
    {
      std::lock_guard lock(held->mutex);
      if (!held->decided) {
        held->decided = true;
        const auto config = registry.config();
        // A manager given in the options is used without consulting the configuration.
        if (options.igd_manager) {
          held->igd = options.igd_manager;
        } else if (native_network_has_upnp_manager(config->network.upnp, config->network.privacy.require_inbound_relay)) {
          held->igd = std::make_shared<IGDManager>(config->program_name, IGDManagerOptions{{}, options.monotonic_clock});
        }
      }
      // Null when UPnP is not in use, so each step in the network that deals with the manager
      // checks for it first.
      run.igd_manager = held->igd;
    }
    return std::make_shared<NativeManagedPlatformNetwork>(registry, std::move(run));
  };
}

}  // namespace brisel
