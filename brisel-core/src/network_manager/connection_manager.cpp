#include "brisel-core/src/network_manager/connection_manager.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-core/src/network_manager/async_queue.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

namespace asio = boost::asio;

namespace {

struct AcceptedEvent {
  ProtocolNetworkConnectionPtr connection;
  AddressLockGuard guard;
};
struct DeadEvent {
  std::unique_ptr<NetworkConnection> connection;
};
using ConnectionManagerEvent = std::variant<AcceptedEvent, DeadEvent>;

using EventChannel = AsyncQueue<ConnectionManagerEvent>;

struct Inner {
  ProtectedAddresses protected_addresses;
  std::uint64_t next_id = 0;
  std::optional<StopSource> stop_source;
  std::shared_ptr<EventChannel> sender;
  MustJoinHandle<void> async_processor_jh;
};

}  // namespace

struct ConnectionManager::Arc {
  ConnectionTable connection_table;
  std::shared_ptr<AddressLockTable> address_lock_table = AddressLockTable::create();
  StartupLock startup_lock;
  DeferredStreamProcessor reconnection_processor;
  std::mutex flap_mutex;
  FlapDetector<bool> flap_detector{4.0, 60'000'000.0};
  std::mutex inner_mutex;
  std::optional<Inner> inner;
  std::mutex subscriptions_mutex;
  std::vector<EventBusSubscription> subscriptions;
  std::atomic<std::uint32_t> connection_initial_timeout_ms;
  std::atomic<std::uint32_t> connection_inactivity_timeout_ms;
  Clock clock;

  Arc(BriselComponentRegistry registry, std::uint32_t max_connections, Clock c)
      : connection_table(std::move(registry), max_connections),
        connection_initial_timeout_ms(builtin_internal_config().network.connection_initial_timeout_ms),
        connection_inactivity_timeout_ms(builtin_internal_config().network.connection_inactivity_timeout_ms),
        clock(std::move(c)) {}
};

namespace {

// Under the state lock: wraps the protocol connection, protects it when its address is a relay's,
// and enters it in the table.
Result<NetworkResult<ConnectionHandle>, NetworkError> on_new_protocol_network_connection(
    const ConnectionManager& manager, Inner& inner, ProtocolNetworkConnectionPtr protocol_connection,
    std::optional<DialInfo> dial_info) {
  const std::uint64_t id = inner.next_id++;
  BRISEL_TRACE("net", "on_new_protocol_network_connection: id={} prot_conn={}", id, protocol_connection->debug_string());
  if (!inner.stop_source) return Err(NetworkError{"not creating connection because we are stopping"});
  auto connection = NetworkConnection::from_protocol(manager, inner.stop_source->token(), std::move(protocol_connection),
                                                     id, std::move(dial_info));
  ConnectionHandle handle = connection->get_handle();
  if (auto p = inner.protected_addresses.find(connection->flow().remote.socket_address);
      p != inner.protected_addresses.end()) {
    BRISEL_DEBUG("net", "== Protecting new connection: {} -> {} for node {}", id, connection->debug_print(manager.now_us()),
                 p->second.node_ref->to_string());
    connection->protect(p->second.node_ref);
  }
  const std::string flow_text = flow_debug(connection->flow());
  auto added = manager.connection_table().add_connection(std::move(connection));
  using Out = NetworkResult<ConnectionHandle>;
  if (added) {
    if (*added) inner.sender->push(DeadEvent{std::move(*added)});
    return Out::value(std::move(handle));
  }
  auto& error = added.error();
  switch (error.kind) {
    case ConnectionTableAddErrorKind::AlreadyExists:
      BRISEL_DEBUG("net", "== Connection already exists: {}", error.connection->debug_print(manager.now_us()));
      inner.sender->push(DeadEvent{std::move(error.connection)});
      return Out::no_connection(IoError::other(fmt::format("connection already exists: {}", flow_text)));
    case ConnectionTableAddErrorKind::AddressFiltered:
      inner.sender->push(DeadEvent{std::move(error.connection)});
      return Out::no_connection(IoError::other(
          fmt::format("connection filtered: {} ({})", flow_text, address_filter_error_text(*error.filter_error))));
    case ConnectionTableAddErrorKind::TableFull:
      BRISEL_DEBUG("net", "== Connection table full: {}", error.connection->debug_print(manager.now_us()));
      inner.sender->push(DeadEvent{std::move(error.connection)});
      return Out::no_connection(IoError::other(fmt::format("connection table is full: {}", flow_text)));
  }
  return Out::no_connection(IoError::other("connection table refused the connection"));
}

// The outcome of a connect whose local address and port, with this remote, are already one
// connection's.
bool local_address_pair_taken(const NetworkResult<ProtocolNetworkConnectionPtr>& connected) {
  const IoError* error = connected.io_error();
  return connected.kind() == NetworkResultKind::AlreadyExists && error != nullptr &&
         error->kind == IoErrorKind::AddrNotAvailable;
}

asio::awaitable<void> handle_event(ConnectionManager manager, ConnectionManager::Arc& arc, ConnectionManagerEvent event,
                                   bool allow_accepted) {
  if (auto* accepted = std::get_if<AcceptedEvent>(&event)) {
    if (!allow_accepted) co_return;
    auto entered = arc.startup_lock.enter();
    if (!entered) co_return;
    std::lock_guard lock(arc.inner_mutex);
    if (!arc.inner) co_return;
    (void)on_new_protocol_network_connection(manager, *arc.inner, std::move(accepted->connection), std::nullopt);
    co_return;
  }
  auto& dead = std::get<DeadEvent>(event);
  dead.connection->close();
  co_await dead.connection->join();
}

asio::awaitable<void> async_processor(ConnectionManager manager, std::shared_ptr<ConnectionManager::Arc> arc,
                                      std::shared_ptr<EventChannel> channel, StopToken stop) {
  for (;;) {
    std::optional<ConnectionManagerEvent> event = channel->try_pop();
    if (!event) {
      if (stop.stop_requested()) break;
      try {
        auto got = co_await timeout_at_stop_token(stop, channel->pop());
        if (!got || !*got) break;
        event.emplace(std::move(**got));
      } catch (...) {
        break;
      }
    }
    co_await handle_event(manager, *arc, std::move(*event), true);
  }
  channel->close();
  while (auto event = channel->try_pop()) co_await handle_event(manager, *arc, std::move(*event), false);
}

asio::awaitable<void> reconnect(ConnectionManager manager, DialInfo dial_info) {
  const std::string text = dial_info_log_text(dial_info);
  auto outcome = co_await manager.get_or_create_connection(dial_info);
  if (!outcome) {
    BRISEL_DEBUG("net", "Reconnection error to {}: {}", text, outcome.error().message);
  } else if (outcome->is_value()) {
    BRISEL_DEBUG("net", "Reconnection successful to {}: {}", text, outcome->get().debug_string());
  } else {
    BRISEL_DEBUG("net", "Reconnection unsuccessful to {}: {}", text, outcome->to_string());
  }
}

}  // namespace

ConnectionManager::ConnectionManager(BriselComponentRegistry registry, Clock clock)
    : registry_(registry),
      arc_(std::make_shared<Arc>(registry, registry.config() ? registry.config()->network.max_connections : 32,
                                 clock ? std::move(clock) : Clock(steady_now_us))) {}

Timestamp ConnectionManager::now_us() const { return arc_->clock(); }
ConnectionTable& ConnectionManager::connection_table() const { return arc_->connection_table; }
const std::shared_ptr<AddressLockTable>& ConnectionManager::address_lock_table() const { return arc_->address_lock_table; }
StartupLock& ConnectionManager::startup_lock() const { return arc_->startup_lock; }
std::uint32_t ConnectionManager::connection_initial_timeout_ms() const { return arc_->connection_initial_timeout_ms; }
std::uint32_t ConnectionManager::connection_inactivity_timeout_ms() const {
  return arc_->connection_inactivity_timeout_ms;
}
void ConnectionManager::set_timeouts_for_tests(std::uint32_t initial_ms, std::uint32_t inactivity_ms) const {
  arc_->connection_initial_timeout_ms = initial_ms;
  arc_->connection_inactivity_timeout_ms = inactivity_ms;
}

double ConnectionManager::flap_penalty() const {
  std::lock_guard lock(arc_->flap_mutex);
  return arc_->flap_detector.penalty();
}
bool ConnectionManager::flapping() const {
  std::lock_guard lock(arc_->flap_mutex);
  return arc_->flap_detector.flapping();
}

std::optional<ProtectedAddress> ConnectionManager::protected_address(const SocketAddress& address) const {
  std::lock_guard lock(arc_->inner_mutex);
  if (!arc_->inner) return std::nullopt;
  auto it = arc_->inner->protected_addresses.find(address);
  if (it == arc_->inner->protected_addresses.end()) return std::nullopt;
  return it->second;
}

Result<void, std::string> ConnectionManager::startup() {
  auto guard = arc_->startup_lock.startup();
  if (!guard) return Err(std::string("Already started"));
  BRISEL_DEBUG("net", "startup connection manager");
  auto channel = std::make_shared<EventChannel>();
  StopSource stop_source;
  auto processor = spawn(async_processor(*this, arc_, channel, stop_source.token()));
  {
    std::lock_guard lock(arc_->inner_mutex);
    if (arc_->inner) {
      stop_source = StopSource();
      spawn_detached(processor.join());
      return Err(std::string("shouldn't start connection manager twice without shutting it down first"));
    }
    arc_->inner.emplace();
    arc_->inner->stop_source.emplace(std::move(stop_source));
    arc_->inner->sender = channel;
    arc_->inner->async_processor_jh = std::move(processor);
  }
  arc_->reconnection_processor.init();
  ConnectionManager self = *this;
  EventBus bus = registry_.event_bus();
  auto subs = connection_routing_table(registry_)->subscribe_relay_changes(bus, [self]() -> asio::awaitable<void> {
    self.update_protections();
    co_return;
  });
  {
    std::lock_guard lock(arc_->subscriptions_mutex);
    arc_->subscriptions = std::move(subs);
  }
  guard->commit();
  return {};
}

asio::awaitable<void> ConnectionManager::shutdown() {
  BRISEL_DEBUG("net", "starting connection manager shutdown");
  auto guard = co_await arc_->startup_lock.shutdown();
  if (!guard) {
    BRISEL_ERROR("net", "connection manager is already shut down");
    co_return;
  }
  {
    std::vector<EventBusSubscription> subs;
    {
      std::lock_guard lock(arc_->subscriptions_mutex);
      subs.swap(arc_->subscriptions);
    }
    EventBus bus = registry_.event_bus();
    for (const auto& s : subs) bus.unsubscribe(s);
  }
  BRISEL_DEBUG("net", "stopping reconnection processor task");
  co_await arc_->reconnection_processor.terminate();
  std::optional<Inner> inner;
  {
    std::lock_guard lock(arc_->inner_mutex);
    inner.swap(arc_->inner);
  }
  if (!inner) {
    BRISEL_ERROR("net", "connection manager not started");
    co_return;
  }
  BRISEL_DEBUG("net", "stopping async processor task");
  inner->stop_source.reset();
  if (!inner->async_processor_jh.valid()) log_expect_failed(kOptionUnwrapMessage);
  BRISEL_DEBUG("net", "waiting for async processor to stop");
  co_await inner->async_processor_jh.join();
  BRISEL_DEBUG("net", "waiting for connection handlers to complete");
  co_await arc_->connection_table.join();
  guard->commit();
  BRISEL_DEBUG("net", "finished connection manager shutdown");
}

asio::awaitable<Result<NetworkResult<ConnectionHandle>, NetworkError>> ConnectionManager::get_or_create_connection(
    DialInfo dial_info) const {
  using Out = NetworkResult<ConnectionHandle>;
  auto entered = arc_->startup_lock.enter();
  if (!entered) co_return Out::service_unavailable("connection manager is not started");
  auto network_manager = connection_network_manager(registry_);
  auto routing_table = connection_routing_table(registry_);
  const SocketAddress& given = dial_info_socket_address(dial_info);
  // The canonical address and the dial info's protocol.
  const PeerAddress peer = to_peer_address(dial_info);
  const SocketAddress canonical = peer.socket_address;
  // Both forms: ::ffff:a.b.c.d and a.b.c.d reach the same socket.
  if (routing_table->is_own_address(given) || routing_table->is_own_address(canonical)) {
    co_return Out::no_connection(IoError::other("refusing to connect to our own address"));
  }
  const PeerAddress low_level = low_level_peer_address(peer);
  const SocketAddress lock_key = canonical;
  auto net = network_manager->net();
  std::optional<SocketAddress> preferred = net->get_preferred_local_address_by_routing_domain(dial_info);
  if (!preferred) preferred = net->get_preferred_local_address(dial_info);
  std::optional<std::uint16_t> best_port;
  if (preferred) best_port = preferred->port;
  if (auto existing = arc_->connection_table.get_best_connection_by_remote(best_port, low_level)) {
    co_return Out::value(std::move(*existing));
  }
  const std::string dial_text = dial_info_log_text(dial_info);
  auto guard = co_await timeout(arc_->connection_initial_timeout_ms,
                                AddressLockTable::lock_tag(arc_->address_lock_table, lock_key));
  if (!guard) {
    BRISEL_DEBUG("net", "== get_or_create_connection: connection timeout trying to connect to dial_info={}", dial_text);
    co_return Out::no_connection(IoError::other("connection timeout"));
  }
  BRISEL_TRACE("net", "== get_or_create_connection dial_info={}", dial_text);
  if (auto existing = arc_->connection_table.get_best_connection_by_remote(best_port, low_level)) {
    BRISEL_TRACE("net", "== Returning best existing connection {}", existing->debug_string());
    co_return Out::value(std::move(*existing));
  }
  const std::string preferred_text = optional_socket_address_debug(preferred);
  BRISEL_TRACE("net", "== get_or_create_connection connect({}) {} -> {}", 0, preferred_text, dial_text);
  auto connected = co_await net->connect_to_dial_info(preferred, dial_info, arc_->connection_initial_timeout_ms);
  if (!connected) {
    co_return Err(NetworkError{
        fmt::format("error creating connection: {} -> {}: {}", preferred_text, dial_text, connected.error().message)});
  }
  if (!connected->is_value() && preferred && preferred->port != 0 && local_address_pair_taken(*connected)) {
    // Bound to our listen port, the connect is refused when the remote's own connection to us
    // already holds this very pair of addresses: our listener has it, or is about to. That
    // connection serves the send once the listener has registered it, which needs the address
    // lock. The same refusal has other causes (the pair still closing, the address gone): the
    // wait is only worth it while a stream from the remote is being taken in, or is already in.
    if (net->inbound_stream_in_progress_from(canonical.address) ||
        arc_->connection_table.get_best_connection_by_remote(best_port, low_level)) {
      *guard = AddressLockGuard{};
      BRISEL_DEBUG("net", "== get_or_create_connection: {} -> {} is held by the remote's connection, waiting for it",
                   preferred_text, dial_text);
      auto inbound = co_await timeout(arc_->connection_initial_timeout_ms,
                                      arc_->connection_table.wait_for_connection_by_remote(best_port, low_level));
      if (inbound) {
        BRISEL_TRACE("net", "== Returning best existing connection {}", inbound->debug_string());
        co_return Out::value(std::move(*inbound));
      }
      guard = co_await timeout(arc_->connection_initial_timeout_ms,
                               AddressLockTable::lock_tag(arc_->address_lock_table, lock_key));
      if (!guard) {
        BRISEL_DEBUG("net", "== get_or_create_connection: connection timeout trying to connect to dial_info={}",
                     dial_text);
        co_return Out::no_connection(IoError::other("connection timeout"));
      }
      if (auto existing = arc_->connection_table.get_best_connection_by_remote(best_port, low_level)) {
        BRISEL_TRACE("net", "== Returning best existing connection {}", existing->debug_string());
        co_return Out::value(std::move(*existing));
      }
    }
    // No connection of the remote's holds the pair (it is still closing, most often in TIME_WAIT
    // after the remote closed first): failing here would lose the send, so connect once more from
    // an ephemeral port of the same local address.
    SocketAddress ephemeral = *preferred;
    ephemeral.port = 0;
    const std::string ephemeral_text = optional_socket_address_debug(ephemeral);
    BRISEL_DEBUG("net", "== get_or_create_connection: {} -> {} is taken, connecting from {}", preferred_text,
                 dial_text, ephemeral_text);
    auto retried = co_await net->connect_to_dial_info(ephemeral, dial_info, arc_->connection_initial_timeout_ms);
    if (!retried) {
      co_return Err(NetworkError{
          fmt::format("error creating connection: {} -> {}: {}", ephemeral_text, dial_text, retried.error().message)});
    }
    connected = std::move(retried);
  }
  if (!connected->is_value()) {
    std::string extra;
    if (log_enabled(LogLevel::Debug, "network_result")) {
      extra = fmt::format("== get_or_create_connection failed {} -> {}", preferred_text, dial_text);
    }
    log_network_result(*connected, "ConnectionManager::get_or_create_connection", extra);
    co_return connected->cast<ConnectionHandle>();
  }
  std::lock_guard lock(arc_->inner_mutex);
  if (!arc_->inner) co_return Err(NetworkError{"shutting down"});
  co_return on_new_protocol_network_connection(*this, *arc_->inner, std::move(*connected).get(), std::move(dial_info));
}

void ConnectionManager::on_accepted_protocol_network_connection(ProtocolNetworkConnectionPtr connection,
                                                                AddressLockGuard guard) const {
  std::shared_ptr<EventChannel> sender;
  {
    std::lock_guard lock(arc_->inner_mutex);
    if (!arc_->inner) return;
    sender = arc_->inner->sender;
  }
  sender->push(AcceptedEvent{std::move(connection), std::move(guard)});
}

void ConnectionManager::report_connection_finished(std::uint64_t connection_id) const {
  std::shared_ptr<EventChannel> sender;
  {
    std::lock_guard lock(arc_->inner_mutex);
    if (!arc_->inner) return;
    sender = arc_->inner->sender;
  }
  if (auto connection = arc_->connection_table.remove_connection_by_id(connection_id)) {
    if (ConnectionNodeRefPtr node = connection->protected_nr()) {
      const Timestamp now = now_us();
      const TimestampDuration lifetime = now > connection->established_time() ? now - connection->established_time() : 0;
      auto network_manager = connection_network_manager(registry_);
      if (!network_manager->public_internet_offline()) {
        node->record_connection_lifetime(lifetime);
        std::lock_guard lock(arc_->flap_mutex);
        if (arc_->flap_detector.record_event(now)) {
          BRISEL_DEBUG("net", "DEBUGWARN: protected connection FLAPPING (penalty={:.1f}): node {}",
                       arc_->flap_detector.penalty(), node->to_string());
        }
      }
      std::lock_guard lock(arc_->inner_mutex);
      if (arc_->inner) {
        for (auto& [address, entry] : arc_->inner->protected_addresses) {
          if (!entry.node_ref || !entry.node_ref->same_entry(*node)) continue;
          bool reconnect_now = true;
          const TimestampDuration since = now > entry.last_drop_ts ? now - entry.last_drop_ts : 0;
          if (since < 10'000'000) {
            ++entry.drop_count;
          } else {
            entry.drop_count = 1;
            entry.last_drop_ts = now;
          }
          BRISEL_DEBUG("net", "== Protected connection dropped (count={}, lifetime={}): {} -> {} for node {}",
                       entry.drop_count, lifetime, connection_id, connection->debug_print(now), node->to_string());
          if (since < 10'000'000 && entry.drop_count > 2) {
            const Flow& flow = connection->flow();
            node->failed_to_send(now, flow.remote.protocol_type, flow.remote.socket_address.address.type);
            entry.drop_count = 0;
            entry.last_drop_ts = now;
            reconnect_now = false;
          }
          if (reconnect_now) {
            if (const auto& dial = connection->opt_dial_info()) {
              arc_->reconnection_processor.add_future(reconnect(*this, *dial));
            } else {
              BRISEL_DEBUG("net", "Can't reconnect to accepted protected connection: {} -> {} for node {}",
                           connection_id, connection->debug_print(now), node->to_string());
            }
          }
          break;
        }
      }
    }
    sender->push(DeadEvent{std::move(connection)});
  }
  if (arc_->connection_table.connection_count() == 0) {
    BRISEL_DEBUG("net", "Connection table is empty, triggering dial info confirmation");
    connection_network_manager(registry_)->net()->routing_domain_request_confirm_dial_info(RoutingDomain::PublicInternet);
  }
}

void ConnectionManager::close_connections_not_on_addresses(const std::set<Address, AddressLess>& addresses) const {
  auto entered = arc_->startup_lock.enter();
  if (!entered) return;
  const auto ids = arc_->connection_table.connection_ids_not_on_addresses(addresses);
  if (ids.empty()) return;
  BRISEL_DEBUG("net", "closing {} dead connections after interface change", ids.size());
  for (std::uint64_t id : ids) report_connection_finished(id);
}

std::optional<ConnectionRefScope> ConnectionManager::try_connection_ref_scope(std::uint64_t connection_id) const {
  auto entered = arc_->startup_lock.enter();
  if (!entered) return std::nullopt;
  if (!arc_->connection_table.ref_connection_by_id(connection_id, true)) return std::nullopt;
  return std::optional<ConnectionRefScope>(std::in_place, *this, connection_id);
}

std::optional<ConnectionHandle> ConnectionManager::get_connection(const Flow& flow) const {
  auto entered = arc_->startup_lock.enter();
  if (!entered) return std::nullopt;
  return arc_->connection_table.peek_connection_by_flow(flow);
}

void ConnectionManager::update_protections() const {
  auto entered = arc_->startup_lock.enter();
  if (!entered) return;
  auto routing_table = connection_routing_table(registry_);
  std::lock_guard lock(arc_->inner_mutex);
  if (!arc_->inner) return;
  ProtectedAddresses& current = arc_->inner->protected_addresses;
  ProtectedAddresses rebuilt;
  const Timestamp now = now_us();
  for (RoutingDomain domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    for (const RelayAddresses& relay : routing_table->relays(domain)) {
      for (const PeerAddress& relay_address : relay.addresses) {
        const SocketAddress& address = relay_address.socket_address;
        if (auto old = current.find(address); old != current.end()) {
          rebuilt[address] = ProtectedAddress{relay.node, old->second.last_drop_ts, old->second.drop_count};
        } else if (!rebuilt.contains(address)) {
          rebuilt[address] = ProtectedAddress{relay.node, now, 0};
        } else {
          rebuilt[address].node_ref = relay.node;
        }
      }
    }
  }
  current = std::move(rebuilt);
  arc_->connection_table.apply_protections(current, now);
}

ConnectionRefScope::ConnectionRefScope(ConnectionRefScope&& other) noexcept
    : manager_(std::move(other.manager_)), id_(other.id_) {
  other.manager_.reset();
}

ConnectionRefScope::~ConnectionRefScope() {
  if (manager_) manager_->connection_table().ref_connection_by_id(id_, false);
}

}  // namespace brisel
