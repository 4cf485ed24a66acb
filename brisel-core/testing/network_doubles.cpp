/*
 * Runs connection-layer tests against scripted fakes and real loopback sockets. The fakes take
 * their answers from a RoutingScript and a NetworkScript that they share with the test, each
 * guarded by its own mutex. NetworkTestNode registers the fakes, builds the filter, the connection
 * manager and the platform from the same registry, and puts those three into the network script so
 * that the fake manager can hand them out. A message that reaches on_recv_envelope lands in the
 * script, where wait_received picks it up. The connection manager starts before the listeners and
 * stops after them.
 */
#include "brisel-core/testing/network_doubles.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/sleep.hpp"

namespace brisel::testing {

namespace asio = boost::asio;

namespace {

// The network namespace of the asking thread and that of process 1, for the failure text of a
// refused bind: a socket made on a thread outside the test's namespace is refused its address.
std::string thread_namespace() {
  // readlink writes no terminator, so the buffers start zeroed and their last byte is kept out of
  // its reach.
  char host_ns[64] = {}, own_ns[64] = {};
  const ssize_t h = ::readlink("/proc/1/ns/net", host_ns, sizeof host_ns - 1);
  const ssize_t o = ::readlink("/proc/thread-self/ns/net", own_ns, sizeof own_ns - 1);
  // A link that cannot be read gives -1 and shows as "?" instead of an empty name.
  return fmt::format(" [thread netns {}, pid 1's {}]", o > 0 ? own_ns : "?", h > 0 ? host_ns : "?");
}

// The sockets of the asking thread's namespace on the refused port, and the namespace's socket
// counts: whether anything visible holds the port, for the failure text.
std::string sockets_on_port(const BindRefused& refusal) {
  const std::string_view endpoint = refusal.endpoint;
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:5150" gives 5150.
  const auto colon = endpoint.rfind(':');
  unsigned port = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(endpoint.data() + colon + 1, endpoint.data() + endpoint.size(), port).ec != std::errc{}) {
    return {};
  }
  // The kernel's socket tables print a port as four upper-case hex digits, so 5150 is searched for
  // as ":141E ". The trailing blank makes the match end with the field.
  const std::string needle = fmt::format(":{:04X} ", port);
  std::string out;
  // The paths go through thread-self because a network namespace belongs to a thread, and the
  // threads of one process may be in different ones.
  for (const char* file : {"/proc/thread-self/net/tcp6", "/proc/thread-self/net/tcp", "/proc/thread-self/net/udp6",
                           "/proc/thread-self/net/udp", "/proc/thread-self/net/sockstat", "/proc/thread-self/net/sockstat6"}) {
    std::FILE* f = std::fopen(file, "r");
    if (!f) continue;
    char line[512];
    int n = 0;
    const bool stat = std::string_view(file).find("sockstat") != std::string_view::npos;
    while (std::fgets(line, sizeof line, f)) {
      ++n;
      std::string_view text(line);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      // The sockstat files are quoted whole. Of the socket tables only the lines with the port
      // are, and their first line, the column heads, is skipped.
      if (stat || (n > 1 && text.find(needle) != std::string_view::npos)) out += fmt::format("\n  {}: {}", file, text);
    }
    std::fclose(f);
  }
  return out;
}

// Both helpers read /proc/thread-self, so the text describes the thread that builds it.
std::string address_taken_text(std::string_view what, const BindRefused& refusal) {
  return fmt::format("{} address taken: {}{}{}", what, refusal.to_string(), thread_namespace(), sockets_on_port(refusal));
}

}  // namespace

// Every call into a double signals the test notifier once the double's own state has changed.
void FakeNodeRef::record_connection_lifetime(TimestampDuration lifetime) {
  {
    // The lock ends before the notify, so a test that wakes and calls lifetimes() does not run
    // into a mutex still held here.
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
    // Only setting a punishment counts as clearing the flows; lifting it with nullopt leaves the
    // count alone. Punish, lift and punish again gives 2.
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
  // The hook runs before the lock is taken, so it may lock the script itself. It is also read
  // without the lock, so a test sets it before lookups begin.
  if (script_->on_lookup) script_->on_lookup(node_id);
  std::lock_guard lock(script_->mutex);
  auto it = script_->nodes.find(node_id);
  return it == script_->nodes.end() ? nullptr : it->second;
}

std::vector<EventBusSubscription> FakeRoutingTable::subscribe_relay_changes(
    EventBus& bus, std::function<asio::awaitable<void>()> handler) {
  // The lambda is a coroutine and reaches h through the lambda object, not through its own frame,
  // so that object has to live until the handler has finished.
  return {bus.subscribe<FakeRelayChangeEvent>(
      [h = std::move(handler)](std::shared_ptr<const FakeRelayChangeEvent>) -> asio::awaitable<void> { co_await h(); })};
}

bool NetworkScript::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex);
  // The predicate is tested before the first wait, so a count already reached returns at once. It
  // looks at the total received so far: after 3 messages, waiting for 2 more means asking for 5.
  return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
}

std::vector<ReceivedMessage> NetworkScript::received_messages() const {
  std::lock_guard lock(mutex);
  return received;
}

std::uint64_t NetworkScript::sent_to(const Address& address) const {
  std::lock_guard lock(mutex);
  // The key is the address without a port, so traffic to different ports of one address adds up in
  // one entry.
  auto it = sent_bytes.find(address.to_string());
  return it == sent_bytes.end() ? 0 : it->second;
}

asio::awaitable<Result<bool, std::string>> FakeNetworkManager::on_recv_envelope(Bytes message, Flow flow) {
  std::optional<std::string> failure;
  std::uint32_t delay = 0;
  {
    std::lock_guard lock(script_->mutex);
    // Each message uses up one entry, and an entry may be nullopt: a list of nullopt and "x" lets
    // the first message through and fails the second. With the list empty, messages succeed.
    if (!script_->recv_failures.empty()) {
      failure = script_->recv_failures.front();
      script_->recv_failures.erase(script_->recv_failures.begin());
    }
    // The delay is read and not used up, so it holds for later messages too until the test changes
    // it.
    delay = script_->recv_delay_ms;
  }
  // The mutex is free during the sleep: a coroutine may resume on another thread, and a std::mutex
  // has to be unlocked by the thread that locked it.
  if (delay) co_await sleep(delay);
  {
    // The message is recorded even when a scripted failure follows, so wait_received counts failed
    // messages as well.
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
  // A missing platform is reported through log_expect_failed, as is a missing connection manager
  // below, while address_filter() hands out a null pointer without a report.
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
    // There are two layers of failure: the outer one is an error of the call itself, the inner one
    // a refused address, which gets the long text with namespace and sockets.
    if (!r) co_return Err(r.error().message);
    if (!*r) co_return Err(address_taken_text("WS", r->error()));
  }
  if (config.tcp) {
    std::uint16_t port = config.tcp_port;
    // Shares the WebSocket socket when asked for the same port (0 means: the port WS got).
    if (config.ws && config.tcp_port == config.ws_port) {
      auto ws = listening_addresses(ProtocolType::WS);
      // This is why WS is bound first: with both ports 0 the real number exists only after its
      // bind. If WS got 40123, TCP asks for 40123 too. With several addresses the first listener's
      // port stands for them.
      if (!ws.empty()) port = ws.front().port;
    }
    BindSet bind{config.addresses, port, false};
    auto r = co_await start_tcp_protocol_listener(std::move(bind), ProtocolType::TCP, new_tcp_accept_handler);
    if (!r) co_return Err(r.error().message);
    if (!*r) co_return Err(address_taken_text("TCP", r->error()));
  }
  if (config.udp) {
    for (const Address& a : config.addresses) {
      auto r = create_udp_protocol_handler(SocketAddress{a, config.udp_port});
      if (!r) co_return Err(r.error().message);
      if (!*r) co_return Err(address_taken_text("UDP", r->error()));
    }
    // The addresses are read back from the handlers because with port 0 the configuration does not
    // know the bound port.
    for (const SocketAddress& bound : udp_handler_addresses()) set_preferred_local_address(ProtocolType::UDP, bound);
    start_udp_listener_task();
  }
  // The start is committed only once each requested protocol is bound; the early returns above
  // leave the guard uncommitted.
  guard->commit();
  co_return Result<void, std::string>{};
}

asio::awaitable<void> LoopbackPlatformNetwork::shutdown() {
  auto guard = co_await startup_lock().shutdown();
  // The core is stopped whether or not a guard was given, so a shutdown after a startup that
  // failed half-way still stops what had begun.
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
    // The request is only counted, and the answer is true each time; the count per domain is read
    // with confirm_requests.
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
  // The fakes go into the registry before the filter, the manager and the platform are built from
  // it, so that these can find them.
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
    // The registry holds the fake manager, which holds the script, which holds these three objects
    // built from the registry. Emptying the script breaks that ring before the components are
    // released.
    std::lock_guard lock(network->mutex);
    network->address_filter.reset();
    network->connection_manager.reset();
    network->net.reset();
  }
  if (registry) registry->release_components();
}

asio::awaitable<Result<void, std::string>> NetworkTestNode::start(LoopbackListenConfig config) {
  // A manager that fails to start ends the call before a socket is bound.
  if (auto r = manager->startup(); !r) co_return Err(r.error());
  co_return co_await platform->startup(std::move(config));
}

asio::awaitable<void> NetworkTestNode::stop() {
  // The listeners stop first, so that no new connection arrives at a manager already shut down.
  co_await platform->shutdown();
  co_await manager->shutdown();
}

Address loopback_v4() { return Address::ipv4({127, 0, 0, 1}); }
Address loopback_v6() {
  std::array<std::uint8_t, 16> o{};
  // The IPv6 loopback address ::1 is fifteen zero bytes and a final 1.
  o[15] = 1;
  return Address::ipv6(o);
}

}  // namespace brisel::testing
