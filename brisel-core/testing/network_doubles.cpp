#include "brisel-core/testing/network_doubles.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/sleep.hpp"

namespace brisel::testing {

namespace asio = boost::asio;

namespace {

// Why a listener could not bind, for the failure text: a plain bind of the same address (without
// address reuse) and the namespace of the thread asking, which the listener's own result hides.
std::string bind_probe(const std::vector<Address>& addresses, std::uint16_t port, int type = SOCK_STREAM) {
  std::string out;
  char host_ns[64] = {}, own_ns[64] = {};
  const ssize_t h = ::readlink("/proc/1/ns/net", host_ns, sizeof host_ns - 1);
  const ssize_t o = ::readlink("/proc/thread-self/ns/net", own_ns, sizeof own_ns - 1);
  out += fmt::format(" [thread netns {}, pid 1's {}]", o > 0 ? own_ns : "?", h > 0 ? host_ns : "?");
  for (const Address& a : addresses) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (a.type == AddressType::IPV6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      std::memcpy(&s6->sin6_addr, a.octets.data(), 16);
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      std::memcpy(&s4->sin_addr, a.octets.data(), 4);
      len = sizeof *s4;
    }
    const int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out += fmt::format(" [{}: socket: {}]", a.to_string(), std::strerror(errno));
      continue;
    }
    if (ss.ss_family == AF_INET6) {
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    out += fmt::format(" [{}:{}: {}]", a.to_string(), port, r == 0 ? "binds now" : std::strerror(errno));
    ::close(fd);
  }
  return out;
}

}  // namespace

// Every call into a double signals the test notifier once the double's own state has changed.
void FakeNodeRef::record_connection_lifetime(TimestampDuration lifetime) {
  {
    std::lock_guard lock(mutex_);
    lifetimes_.push_back(lifetime);
  }
  test_notifier().notify();
}
void FakeNodeRef::failed_to_send(Timestamp, ProtocolType, AddressType) {
  {
    std::lock_guard lock(mutex_);
    ++failed_sends_;
  }
  test_notifier().notify();
}
void FakeNodeRef::set_punishment(std::optional<PunishmentCause> cause) {
  {
    std::lock_guard lock(mutex_);
    punishment_ = cause;
    if (cause) ++last_flows_cleared_;
  }
  test_notifier().notify();
}
std::vector<TimestampDuration> FakeNodeRef::lifetimes() const {
  std::lock_guard lock(mutex_);
  return lifetimes_;
}
std::size_t FakeNodeRef::failed_sends() const {
  std::lock_guard lock(mutex_);
  return failed_sends_;
}
std::optional<PunishmentCause> FakeNodeRef::punishment() const {
  std::lock_guard lock(mutex_);
  return punishment_;
}
std::size_t FakeNodeRef::last_flows_cleared() const {
  std::lock_guard lock(mutex_);
  return last_flows_cleared_;
}

bool FakeRoutingTable::is_own_address(const SocketAddress& address) const {
  std::lock_guard lock(script_->mutex);
  for (const auto& own : script_->own_addresses) {
    if (own == address) return true;
  }
  return false;
}

std::vector<RelayAddresses> FakeRoutingTable::relays(RoutingDomain domain) const {
  std::lock_guard lock(script_->mutex);
  auto it = script_->relays.find(domain);
  return it == script_->relays.end() ? std::vector<RelayAddresses>{} : it->second;
}

ConnectionNodeRefPtr FakeRoutingTable::lookup_node_ref(const NodeId& node_id) const {
  std::lock_guard lock(script_->mutex);
  auto it = script_->nodes.find(node_id);
  return it == script_->nodes.end() ? nullptr : it->second;
}

std::vector<EventBusSubscription> FakeRoutingTable::subscribe_relay_changes(
    EventBus& bus, std::function<asio::awaitable<void>()> handler) {
  return {bus.subscribe<FakeRelayChangeEvent>(
      [h = std::move(handler)](std::shared_ptr<const FakeRelayChangeEvent>) -> asio::awaitable<void> { co_await h(); })};
}

bool NetworkScript::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
}

std::vector<ReceivedMessage> NetworkScript::received_messages() const {
  std::lock_guard lock(mutex);
  return received;
}

std::uint64_t NetworkScript::sent_to(const Address& address) const {
  std::lock_guard lock(mutex);
  auto it = sent_bytes.find(address.to_string());
  return it == sent_bytes.end() ? 0 : it->second;
}

asio::awaitable<Result<bool, std::string>> FakeNetworkManager::on_recv_envelope(Bytes message, Flow flow) {
  std::optional<std::string> failure;
  std::uint32_t delay = 0;
  {
    std::lock_guard lock(script_->mutex);
    if (!script_->recv_failures.empty()) {
      failure = script_->recv_failures.front();
      script_->recv_failures.erase(script_->recv_failures.begin());
    }
    delay = script_->recv_delay_ms;
  }
  if (delay) co_await sleep(delay);
  {
    std::lock_guard lock(script_->mutex);
    script_->received.push_back({std::move(message), std::move(flow)});
  }
  script_->changed.notify_all();
  test_notifier().notify();
  if (failure) co_return Err(*failure);
  co_return true;
}

void FakeNetworkManager::stats_packet_sent(const Address& address, std::uint64_t bytes) {
  {
    std::lock_guard lock(script_->mutex);
    script_->sent_bytes[address.to_string()] += bytes;
  }
  test_notifier().notify();
}
void FakeNetworkManager::stats_packet_rcvd(const Address& address, std::uint64_t bytes) {
  {
    std::lock_guard lock(script_->mutex);
    script_->received_bytes[address.to_string()] += bytes;
  }
  test_notifier().notify();
}
std::shared_ptr<AddressFilter> FakeNetworkManager::address_filter() const {
  std::lock_guard lock(script_->mutex);
  return script_->address_filter;
}
std::shared_ptr<PlatformNetwork> FakeNetworkManager::net() const {
  std::lock_guard lock(script_->mutex);
  if (!script_->net) log_expect_failed(kOptionUnwrapMessage);
  return script_->net;
}
std::shared_ptr<ConnectionManager> FakeNetworkManager::connection_manager() const {
  std::lock_guard lock(script_->mutex);
  if (!script_->connection_manager) log_expect_failed(kOptionUnwrapMessage);
  return script_->connection_manager;
}
bool FakeNetworkManager::public_internet_offline() const {
  std::lock_guard lock(script_->mutex);
  return script_->public_internet_offline;
}

asio::awaitable<Result<void, std::string>> LoopbackPlatformNetwork::startup(LoopbackListenConfig config) {
  auto guard = startup_lock().startup();
  if (!guard) co_return Err(std::string("Already started"));
  if (auto r = start_core(); !r) co_return Err(r.error());
  if (config.ws) {
    // A named bind set: g++ 12 destroys a braced temporary inside a co_await expression twice.
    BindSet bind{config.addresses, config.ws_port, false};
    auto r = co_await start_tcp_protocol_listener(std::move(bind), ProtocolType::WS, new_ws_accept_handler);
    if (!r) co_return Err(r.error().message);
    if (!*r) co_return Err("WS address taken" + bind_probe(config.addresses, config.ws_port));
  }
  if (config.tcp) {
    std::uint16_t port = config.tcp_port;
    // Shares the WebSocket socket when asked for the same port (0 means: the port WS got).
    if (config.ws && config.tcp_port == config.ws_port) {
      auto ws = listening_addresses(ProtocolType::WS);
      if (!ws.empty()) port = ws.front().port;
    }
    BindSet bind{config.addresses, port, false};
    auto r = co_await start_tcp_protocol_listener(std::move(bind), ProtocolType::TCP, new_tcp_accept_handler);
    if (!r) co_return Err(r.error().message);
    if (!*r) co_return Err("TCP address taken" + bind_probe(config.addresses, port));
  }
  if (config.udp) {
    for (const Address& a : config.addresses) {
      auto r = create_udp_protocol_handler(SocketAddress{a, config.udp_port});
      if (!r) co_return Err(r.error().message);
      if (!*r) co_return Err("UDP address taken" + bind_probe({a}, config.udp_port, SOCK_DGRAM));
    }
    start_udp_listener_task();
  }
  guard->commit();
  co_return Result<void, std::string>{};
}

asio::awaitable<void> LoopbackPlatformNetwork::shutdown() {
  auto guard = co_await startup_lock().shutdown();
  co_await stop_core();
  if (guard) guard->commit();
}

RoutingDomainSet LoopbackPlatformNetwork::routing_domain_detect_address_changes() const {
  std::lock_guard lock(mutex_);
  return detect_;
}

bool LoopbackPlatformNetwork::routing_domain_request_confirm_dial_info(RoutingDomain domain) {
  {
    std::lock_guard lock(mutex_);
    ++confirms_[domain];
  }
  test_notifier().notify();
  return true;
}

void LoopbackPlatformNetwork::set_detect_address_changes(RoutingDomainSet domains) {
  std::lock_guard lock(mutex_);
  detect_ = domains;
}

std::size_t LoopbackPlatformNetwork::confirm_requests(RoutingDomain domain) const {
  std::lock_guard lock(mutex_);
  auto it = confirms_.find(domain);
  return it == confirms_.end() ? 0 : it->second;
}

NetworkTestNode::NetworkTestNode(std::string name, std::uint32_t max_connections, ConnectionManager::Clock clock,
                                 AddressFilter::Clock filter_clock) {
  BriselConfig config;
  config.program_name = std::move(name);
  config.network.max_connections = max_connections;
  registry.emplace(BriselStartupOptions{UpdateCallback{}, std::make_shared<const BriselConfig>(std::move(config))});
  registry->register_with<FakeRoutingTable>(routing);
  registry->register_with<FakeNetworkManager>(network);
  filter = std::make_shared<AddressFilter>(*registry, std::move(filter_clock));
  manager = std::make_shared<ConnectionManager>(*registry, std::move(clock));
  platform = std::make_shared<LoopbackPlatformNetwork>(*registry);
  std::lock_guard lock(network->mutex);
  network->address_filter = filter;
  network->connection_manager = manager;
  network->net = platform;
}

NetworkTestNode::~NetworkTestNode() {
  {
    std::lock_guard lock(network->mutex);
    network->address_filter.reset();
    network->connection_manager.reset();
    network->net.reset();
  }
  if (registry) registry->release_components();
}

asio::awaitable<Result<void, std::string>> NetworkTestNode::start(LoopbackListenConfig config) {
  if (auto r = manager->startup(); !r) co_return Err(r.error());
  co_return co_await platform->startup(std::move(config));
}

asio::awaitable<void> NetworkTestNode::stop() {
  co_await platform->shutdown();
  co_await manager->shutdown();
}

Address loopback_v4() { return Address::ipv4({127, 0, 0, 1}); }
Address loopback_v6() {
  std::array<std::uint8_t, 16> o{};
  o[15] = 1;
  return Address::ipv6(o);
}

}  // namespace brisel::testing
