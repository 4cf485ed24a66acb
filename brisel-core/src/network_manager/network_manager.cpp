#include "brisel-core/src/network_manager/network_manager.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <source_location>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/crypto_system.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/network_manager/send_data/send_data.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {

namespace {

constexpr FourCC kBoot{"BOOT"};
constexpr FourCC kBootV1{"B01T"};
// How long a version-1 bootstrap answer is used before it is looked up again; a lookup that found
// nothing is not repeated for a minute.
constexpr TimestampDuration kBootV1AnswerLifetimeUs = 300'000'000;
constexpr TimestampDuration kBootV1FailedAnswerLifetimeUs = 60'000'000;
constexpr TimestampDuration kSlowEnvelopeBuildUs = 1'000'000;
constexpr TimestampDuration kEnvelopeEncryptLimit = 500'000;
constexpr TimestampDuration kPerAddressStatsLifetimeUs = 300'000'000;

SendDataResult refusal(std::string text) {
  return SendDataResult{NetworkResult<UniqueFlow>::no_connection(IoError::other(std::move(text))),
                        NodeContactMethodResultKind::NoContactMethod, {}, std::nullopt};
}

FourCC selector_of(ByteView data) {
  return FourCC(std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]});
}

bool is_stream(const Flow& flow) { return flow.remote.protocol_type != ProtocolType::UDP; }

// How many of the leading items fit when each costs its size and one separator between items.
std::size_t items_within(const std::vector<std::size_t>& sizes, std::size_t room) {
  std::size_t used = 0;
  std::size_t n = 0;
  for (const std::size_t s : sizes) {
    const std::size_t need = s + (n == 0 ? 0 : 1);
    if (need > room - used) break;
    used += need;
    ++n;
  }
  return n;
}

// The version-0 answer with as many of the leading peer infos as fit in `limit` bytes.
std::optional<std::string> boot_v0_reply_within(std::vector<PeerInfoPtr> peers, std::size_t limit) {
  std::string reply = write_boot_v0_reply(peers);
  if (reply.size() <= limit) return reply;
  const std::string empty = write_boot_v0_reply({});
  if (empty.size() > limit) return std::nullopt;
  std::vector<std::size_t> sizes;
  for (const auto& p : peers) sizes.push_back(write_boot_v0_reply({p}).size() - empty.size());
  peers.resize(items_within(sizes, limit - empty.size()));
  reply = write_boot_v0_reply(peers);
  while (reply.size() > limit && !peers.empty()) {
    peers.pop_back();
    reply = write_boot_v0_reply(peers);
  }
  return reply.size() <= limit ? std::optional<std::string>(std::move(reply)) : std::nullopt;
}

// The version-1 answer in `limit` bytes: peer infos left out from the end first, then records.
std::optional<std::string> boot_v1_reply_within(BootV1Response response, std::size_t limit) {
  std::string reply = write_boot_v1_reply(response);
  if (reply.size() <= limit) return reply;
  BootV1Response empty;
  const std::string base = write_boot_v1_reply(empty);
  if (base.size() > limit) return std::nullopt;
  std::vector<std::size_t> record_sizes;
  for (const auto& r : response.records) {
    BootV1Response one;
    one.records = {r};
    record_sizes.push_back(write_boot_v1_reply(one).size() - base.size());
  }
  response.records.resize(items_within(record_sizes, limit - base.size()));
  std::size_t used = base.size();
  for (std::size_t i = 0; i < response.records.size(); ++i) used += record_sizes[i] + (i == 0 ? 0 : 1);
  std::vector<std::size_t> peer_sizes;
  for (const auto& p : response.peers) {
    BootV1Response one;
    one.peers = {p};
    peer_sizes.push_back(write_boot_v1_reply(one).size() - base.size());
  }
  response.peers.resize(items_within(peer_sizes, limit - used));
  reply = write_boot_v1_reply(response);
  while (reply.size() > limit && (!response.peers.empty() || !response.records.empty())) {
    if (!response.peers.empty()) {
      response.peers.pop_back();
    } else {
      response.records.pop_back();
    }
    reply = write_boot_v1_reply(response);
  }
  return reply.size() <= limit ? std::optional<std::string>(std::move(reply)) : std::nullopt;
}

std::string network_result_text(NetworkResultKind kind, const std::string& detail) {
  switch (kind) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return "ServiceUnavailable(" + detail + ")";
    case NetworkResultKind::NoConnection: return "No connection(" + detail + ")";
    case NetworkResultKind::AlreadyExists: return "Already exists(" + detail + ")";
    case NetworkResultKind::InvalidMessage: return "Invalid message(" + detail + ")";
    case NetworkResultKind::Value: return "Value";
  }
  return "Value";
}

constexpr std::size_t kSelfTransferIntervals = 10;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Closes the open interval of the node's own transfer into the ring and recomputes its rates (an
// interval under a millisecond leaves the rates as they were; the totals still grow).
void roll_self_transfer(NetworkManagerStats& s, TimestampDuration span) {
  auto& ring = s.self_rolling_transfers;
  while (ring.size() >= kSelfTransferIntervals) ring.pop_front();
  ring.emplace_back(s.window_received, s.window_sent);
  s.self_transfer.down.total = saturating_add(s.self_transfer.down.total, s.window_received);
  s.self_transfer.up.total = saturating_add(s.self_transfer.up.total, s.window_sent);
  const std::uint64_t interval_ms = span / 1000;
  if (interval_ms == 0) return;
  auto rate = [&](std::uint64_t bytes) {
    return bytes > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() / interval_ms
                                                                    : bytes * 1000 / interval_ms;
  };
  TransferStats down{s.self_transfer.down.total, 0, 0, std::numeric_limits<std::uint64_t>::max()};
  TransferStats up{s.self_transfer.up.total, 0, 0, std::numeric_limits<std::uint64_t>::max()};
  std::uint64_t down_sum = 0;
  std::uint64_t up_sum = 0;
  for (const auto& [d_bytes, u_bytes] : ring) {
    const std::uint64_t d = rate(d_bytes);
    const std::uint64_t u = rate(u_bytes);
    down.maximum = std::max(down.maximum, d);
    down.minimum = std::min(down.minimum, d);
    up.maximum = std::max(up.maximum, u);
    up.minimum = std::min(up.minimum, u);
    down_sum = saturating_add(down_sum, d);
    up_sum = saturating_add(up_sum, u);
  }
  down.average = down_sum / ring.size();
  up.average = up_sum / ring.size();
  s.self_transfer.down = down;
  s.self_transfer.up = up;
}

}  // namespace

std::string_view node_contact_method_result_name(NodeContactMethodResultKind k) {
  switch (k) {
    case NodeContactMethodResultKind::Resolved: return "Resolved";
    case NodeContactMethodResultKind::NoRoutingDomain: return "NoRoutingDomain";
    case NodeContactMethodResultKind::NoPeerInfo: return "NoPeerInfo";
    case NodeContactMethodResultKind::NoContactMethod: return "NoContactMethod";
    case NodeContactMethodResultKind::Punished: return "Punished";
  }
  return "NoContactMethod";
}

std::string NetFilteredNodeRef::debug_string() const {
  return fmt::format("FilteredNodeRef {{ node: {}, domains: {:#x}, protocols: {:#x}, address_types: {:#x}, sequencing: {} }}",
                     node ? node->debug_string() : std::string("None"), routing_domain_set.bits,
                     protocol_type_set.bits, address_type_set.bits, static_cast<int>(sequencing));
}

LatencyStats record_relay_latency(RelayLatencyAccounting& accounting, TimestampDuration latency) {
  auto& ring = accounting.rolling_latencies;
  while (ring.size() > 49) ring.pop_front();
  ring.push_back(latency);
  std::vector<TimestampDuration> sorted(ring.begin(), ring.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  LatencyStats out;
  TimestampDuration sum = 0;
  for (auto v : sorted) sum = sum > std::numeric_limits<TimestampDuration>::max() - v ? std::numeric_limits<TimestampDuration>::max() : sum + v;
  out.fastest = sorted.front();
  out.slowest = sorted.back();
  out.average = sum / n;
  auto mean_of_smallest = [&](std::size_t k) {
    TimestampDuration t = 0;
    for (std::size_t i = 0; i < k; ++i) t += sorted[i];
    return t / k;
  };
  const std::size_t k90 = n * 45 / 50;
  const std::size_t k75 = n * 75 / 100;
  out.tm90 = k90 >= 1 ? mean_of_smallest(k90) : out.average;
  out.tm75 = k75 >= 1 ? mean_of_smallest(k75) : out.average;
  out.p90 = k90 >= 1 ? sorted[k90 - 1] : sorted.front();
  out.p75 = k75 >= 1 ? sorted[k75 - 1] : sorted.front();
  return out;
}

namespace {

boost::asio::awaitable<void> on_tick_event(WeakBriselComponentRegistry weak) {
  auto r = weak.lock();
  if (!r) co_return;
  auto self = lookup_component_as<NetworkManager>(*r);
  if (!self) log_expect_failed(kOptionUnwrapMessage);
  if (auto ticked = co_await self->tick(); !ticked) {
    BRISEL_ERROR_K("brisel_core::network_manager::tasks", r->log_key(), "Error in network manager tick: {}",
                   ticked.error());
  }
}

}  // namespace

// ---- construction and component hooks ----

NetworkManager::NetworkManager(const BriselComponentRegistry& registry, NetworkManagerOptions options)
    : BriselComponent(registry),
      options_(std::move(options)),
      address_filter_(std::make_shared<AddressFilter>(registry, options_.filter_clock)),
      online_detector_(registry, options_.online_clock),
      rolling_transfers_task_("rolling_transfers_task", 1),
      address_filter_task_("address_filter_task", 60) {
  online_detector_.set_transition_hooks(
      [this](RoutingDomain domain, OnlineState state, Timestamp at) { record_online_transition(domain, state, at); },
      [this](RoutingDomain domain, OnlineState state) { on_online_transition(domain, state); });
  // No node runs without a sender: every RPC message leaves through it.
  if (!options_.send_data) options_.send_data = std::make_shared<SendData>(network_manager_send_data_host(registry));
  const auto& config = *registry.config();
  if (config.network.network_key_password && !config.network.network_key_password->empty()) {
    BRISEL_INFO_K("net", registry.log_key(), "Using network key");
    auto crypto = registry.crypto();
    auto system = crypto->get(CRYPTO_KIND_BRS0);
    const std::string_view password = config.network.network_key_password->view();
    const ByteView password_bytes{reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
    const HashDigest salt = system->generate_hash(password_bytes);
    auto key = system->derive_shared_secret(password_bytes, salt.value.view());
    if (!key) log_expect_failed("failed to derive network key");
    network_key_ = std::move(*key);
  }
  const auto& tuning = builtin_internal_config().network;
  concurrency_ = tuning.rpc.concurrency;
  // The threads this process may run on (its affinity mask), as the rest of the node counts them.
  if (concurrency_ == 0) concurrency_ = 16u * std::max(1u, get_concurrency());
  queue_size_ = tuning.rpc.queue_size;

  WeakBriselComponentRegistry weak(registry);
  rolling_transfers_task_.set_routine([weak](StopToken, Timestamp last, Timestamp now)
                                          -> boost::asio::awaitable<Result<void, std::string>> {
    auto r = weak.lock();
    if (!r) co_return Result<void, std::string>{};
    auto self = lookup_component_as<NetworkManager>(*r);
    if (!self) co_return Result<void, std::string>{};
    {
      std::lock_guard lock(self->stats_mutex_);
      auto& s = self->stats_;
      const TimestampDuration span = now > last ? now - last : 0;
      if (span >= 1000) {
        s.bps_down = s.window_received * 1'000'000u / span;
        s.bps_up = s.window_sent * 1'000'000u / span;
      }
      roll_self_transfer(s, span);
      s.window_received = 0;
      s.window_sent = 0;
      // Addresses silent for 300 s leave the table.
      s.address_transfer_table.erase_if([now](const Address&, const AddressTransferEntry& e) {
        return (now > e.last_ts ? now - e.last_ts : 0) >= kPerAddressStatsLifetimeUs;
      });
    }
    NetworkManagerStatsChangeEvent event;
    {
      std::lock_guard lock(self->stats_mutex_);
      event.self_transfer = self->stats_.self_transfer;
      event.bps_down = self->stats_.bps_down;
      event.bps_up = self->stats_.bps_up;
    }
    if (auto posted = r->event_bus().post(std::move(event)); !posted) {
      BRISEL_DEBUG_K("net", r->log_key(), "failed to post network stats change event: {}", posted.error());
    }
    self->send_network_update();
    co_return Result<void, std::string>{};
  });
  address_filter_task_.set_routine([weak](StopToken, Timestamp, Timestamp)
                                       -> boost::asio::awaitable<Result<void, std::string>> {
    auto r = weak.lock();
    if (!r) co_return Result<void, std::string>{};
    if (auto self = lookup_component_as<NetworkManager>(*r)) self->address_filter_->address_filter_task_routine();
    co_return Result<void, std::string>{};
  });
}

NetworkManager::~NetworkManager() = default;

std::vector<LogFacility> NetworkManager::log_facilities() const {
  auto make = [](std::string_view name, std::initializer_list<std::string_view> tags) {
    return unwrap_or_log(LogFacility::try_new(name, tags));
  };
  return {make("net", {"#common"}), make("protocol", {}), make("receipt", {}), make("network_result", {"#verbose"}),
          make("contact_method", {"#verbose"})};
}

boost::asio::awaitable<ComponentResult> NetworkManager::init() { co_return ComponentResult{}; }
boost::asio::awaitable<ComponentResult> NetworkManager::post_init() { co_return ComponentResult{}; }
boost::asio::awaitable<void> NetworkManager::terminate() { co_return; }

boost::asio::awaitable<void> NetworkManager::pre_terminate() {
  if (startup_lock_.is_started()) {
    BRISEL_ERROR_K("net", registry().log_key(), "network manager should have shut down by now");
  }
  co_return;
}

// ---- components ----

std::optional<NetworkComponents> NetworkManager::components() const {
  std::shared_lock lock(components_mutex_);
  return components_;
}

std::shared_ptr<PlatformNetwork> NetworkManager::net() const {
  auto c = components();
  if (!c) log_expect_failed(kOptionUnwrapMessage);
  return c->platform->net();
}

boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> NetworkManager::direct_bootstrap(DialInfo dial_info) {
  auto c = components();
  if (!c) co_return Err(std::string("network is not started"));
  std::shared_ptr<PlatformNetwork> platform = c->platform->net();
  DirectBootstrapHooks hooks;
  hooks.v1 = !registry().config()->network.routing_table.bootstrap_keys.empty();
  hooks.timeout_ms = builtin_internal_config().network.rpc.timeout_ms;
  hooks.send_recv = [platform](DialInfo d, Bytes data, std::uint32_t timeout_ms) {
    // For no node yet: a bootstrap host the configuration names (its request is padded to let the
    // whole answer come back, more than a first contact's bytes).
    return platform->send_recv_oneshot_to_dial_info(std::move(d), std::move(data), timeout_ms,
                                                    UdpSendFor::configured_address());
  };
  std::shared_ptr<BootstrapResolver> resolver = options_.bootstrap;
  hooks.process_records = [resolver](std::vector<std::string> texts)
      -> boost::asio::awaitable<Result<std::vector<BootstrapRecord>, std::string>> {
    if (!resolver) co_return Err(std::string("no bootstrap resolver"));
    co_return co_await resolver->process_v1_records(std::move(texts));
  };
  hooks.records_to_peers = [resolver](std::vector<BootstrapRecord> records, const std::vector<PeerInfoPtr>& peers) {
    return resolver ? resolver->v1_records_to_peer_infos(std::move(records), peers) : std::vector<PeerInfoPtr>{};
  };
  co_return co_await brisel::direct_bootstrap(std::move(dial_info), std::move(hooks));
}

std::shared_ptr<ConnectionManager> NetworkManager::connection_manager() const {
  auto c = components();
  if (!c) log_expect_failed(kOptionUnwrapMessage);
  return c->connection_manager;
}

std::shared_ptr<ReceiptManager> NetworkManager::receipt_manager() const {
  auto c = components();
  if (!c) log_expect_failed(kOptionUnwrapMessage);
  return c->receipt_manager;
}

bool NetworkManager::is_started() const {
  auto c = components();
  return c && c->platform->is_started();
}

bool NetworkManager::network_needs_restart() const {
  auto c = components();
  return c && c->platform->needs_restart();
}

BriselStateNetwork NetworkManager::network_state() const {
  BriselStateNetwork state;
  if (!is_started()) return state;  // the empty form, whatever the recent-peers cache holds
  state.started = true;
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  {
    std::lock_guard lock(stats_mutex_);
    state.bps_down = stats_.bps_down;
    state.bps_up = stats_.bps_up;
  }
  state.peers = routing_table->recent_peer_table();
  state.node_ids = routing_table->own_node_ids();
  return state;
}

void NetworkManager::send_network_update() {
  auto callback = registry().update_callback();
  if (!callback) return;
  callback(BriselUpdate{network_state()});
}

// ---- statistics ----

void NetworkManager::stats_packet_sent(const Address& address, std::uint64_t bytes) {
  std::lock_guard lock(stats_mutex_);
  stats_.total_sent += bytes;
  stats_.window_sent += bytes;
  auto& r = stats_.address_transfer_table.touch(address);
  r.sent += bytes;
  r.last_ts = get_monotonic_timestamp();
}

void NetworkManager::stats_packet_rcvd(const Address& address, std::uint64_t bytes) {
  std::lock_guard lock(stats_mutex_);
  stats_.total_received += bytes;
  stats_.window_received += bytes;
  auto& r = stats_.address_transfer_table.touch(address);
  r.received += bytes;
  r.last_ts = get_monotonic_timestamp();
}

NetworkManagerStats NetworkManager::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

// ---- client allowlist and flows ----

bool NetworkManager::check_client_allowlist(const NodeId& node_id) {
  std::lock_guard lock(inner_mutex_);
  auto& list = inner_.client_allowlist;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == node_id; });
  if (it == list.end()) return false;
  auto entry = *it;
  entry.second.last_seen_ts = get_monotonic_timestamp();
  list.erase(it);
  list.push_back(std::move(entry));
  return true;
}

void NetworkManager::purge_client_allowlist() {
  const TimestampDuration timeout = TimestampDuration{builtin_internal_config().network.client_allowlist_timeout_ms} * 1000u;
  const Timestamp now = get_monotonic_timestamp();
  const Timestamp cutoff = now > timeout ? now - timeout : 0;
  std::lock_guard lock(inner_mutex_);
  auto& list = inner_.client_allowlist;
  while (!list.empty() && list.front().second.last_seen_ts < cutoff) {
    BRISEL_TRACE_K("net", registry().log_key(), "purge_client_allowlist: remove_lru: {}", typed_key_display(list.front().first));
    list.pop_front();
  }
}

void NetworkManager::flow_routing_domain(const NetNodeRefPtr& node, const Flow& flow, Timestamp ts) {
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto domain = routing_table->routing_domain_for_flow(flow);
  if (!domain) {
    node->set_last_flow(flow, ts);
    BRISEL_DEBUG_K("net", registry().log_key(), "flow found with no routing domain: {} for {}", flow_debug(flow),
                   node->to_string());
    return;
  }
  flow_routing_domain(node, flow, *domain, ts);
}

void NetworkManager::flow_routing_domain(const NetNodeRefPtr& node, const Flow& flow, RoutingDomain domain,
                                         Timestamp ts) {
  node->set_last_flow(flow, ts);
  if (!node->relays_through_this_node(domain) || !is_stream(flow)) return;
  auto c = components();
  if (!c) return;
  auto guard = c->connection_manager->startup_lock().enter();
  if (!guard) return;
  c->connection_manager->connection_table().add_priority_flow(flow);
}

// ---- start-up ----

boost::asio::awaitable<Result<StartupDisposition, ComponentError>> NetworkManager::startup() {
  if (components()) {
    BRISEL_DEBUG_K("net", registry().log_key(), "NetworkManager::internal_startup already started");
    co_return StartupDisposition::Success;
  }
  auto guard = startup_lock_.startup();
  if (!guard) co_return Err(ComponentError::message("network manager already started"));
  if (!options_.platform_factory) co_return Err(ComponentError::message("no platform network"));

  // The online detector keeps its records across restarts: the shutdown left them offline, and
  // the native network's start reports offline again.
  address_filter_->reset_connection_counts();
  NetworkComponents made;
  made.platform = options_.platform_factory(registry());
  made.connection_manager = std::make_shared<ConnectionManager>(registry(), options_.connection_clock);
  made.receipt_manager = std::make_shared<ReceiptManager>(registry(), options_.receipt_clock);
  {
    std::unique_lock lock(components_mutex_);
    components_ = made;
  }

  // Relay workers: the queue now, the workers as relays arrive (start_relay_worker_if_needed_locked),
  // up to `concurrency_`; a worker that was never needed keeps no task frame.
  {
    auto queue = std::make_shared<RelayQueue>(queue_size_);
    BRISEL_DEBUG_K("net", registry().log_key(), "Starting {} relay workers", concurrency_);
    std::lock_guard lock(inner_mutex_);
    inner_.relay_send_channel = queue;
    inner_.relay_stop_source.emplace();
    inner_.relay_worker_join_handles.clear();
    inner_.relay_worker_executor.emplace(current_executor());
  }

  std::optional<ComponentError> failure;
  bool bind_retry = false;
  if (auto r = made.connection_manager->startup(); !r) failure = ComponentError::message(r.error());
  if (!failure) {
    if (auto r = made.receipt_manager->startup(); !r) failure = ComponentError::message("receipt manager already started");
  }
  if (!failure) {
    auto started = co_await made.platform->startup();
    if (!started) {
      failure = ComponentError::message(started.error());
    } else if (!*started) {
      bind_retry = true;
    }
  }
  if (failure || bind_retry) {
    co_await internal_shutdown();
    if (failure) co_return Err(std::move(*failure));
    co_return StartupDisposition::BindRetry;
  }

  {
    std::lock_guard lock(inner_mutex_);
    inner_.address_check.emplace(registry(), made.platform->net());
    WeakBriselComponentRegistry weak(registry());
    // The handlers are plain lambdas that hand their captures to coroutines by value: a coroutine
    // lambda's frame refers to the closure, which unsubscribing destroys while a run may still be
    // in flight.
    auto bus = registry().event_bus();
    inner_.tick_subscription = bus.subscribe<TickEvent>(
        [weak](std::shared_ptr<const TickEvent>) { return on_tick_event(weak); });
    // Captureless, so that their coroutines hold nothing but their copied arguments.
    static constexpr auto on_peer_info = [](WeakBriselComponentRegistry w,
                                            std::shared_ptr<const PeerInfoChangeEvent> event) -> boost::asio::awaitable<void> {
      auto r = w.lock();
      if (!r) co_return;
      auto self = lookup_component_as<NetworkManager>(*r);
      if (!self) log_expect_failed(kOptionUnwrapMessage);
      self->on_peer_info_change(*event);
    };
    static constexpr auto on_socket_address =
        [](WeakBriselComponentRegistry w, std::shared_ptr<const SocketAddressChangeEvent> event) -> boost::asio::awaitable<void> {
      auto r = w.lock();
      if (!r) co_return;
      auto self = lookup_component_as<NetworkManager>(*r);
      if (!self) log_expect_failed(kOptionUnwrapMessage);
      self->on_socket_address_change(*event);
    };
    inner_.peer_info_change_subscription = bus.subscribe<PeerInfoChangeEvent>(
        [weak](std::shared_ptr<const PeerInfoChangeEvent> event) { return on_peer_info(weak, std::move(event)); });
    inner_.socket_address_change_subscription = bus.subscribe<SocketAddressChangeEvent>(
        [weak](std::shared_ptr<const SocketAddressChangeEvent> event) { return on_socket_address(weak, std::move(event)); });
  }
  guard->commit();
  BRISEL_TRACE_K("net", registry().log_key(), "NetworkManager::internal_startup end");
  co_return StartupDisposition::Success;
}

// ---- shutdown ----

boost::asio::awaitable<void> NetworkManager::shutdown() {
  BRISEL_DEBUG_K("net", registry().log_key(), "starting network manager shutdown");
  // The body runs on its own task to its end, so that an abandoned shutdown can never leave the
  // lock reading "started" on a half torn-down manager.
  WaitableValue<bool> done;
  auto executor = co_await boost::asio::this_coro::executor;
  auto self = lookup_component_as<NetworkManager>(registry());
  auto body = [](NetworkManager* manager, std::shared_ptr<NetworkManager> keep, WaitableValue<bool> finished)
      -> boost::asio::awaitable<void> {
    auto guard = co_await manager->startup_lock_.shutdown();
    if (!guard) {
      BRISEL_ERROR_K("net", manager->registry().log_key(), "should be started up: {}", guard.error());
      finished.set(false);
      co_return;
    }
    co_await manager->internal_shutdown();
    guard->commit();
    BRISEL_DEBUG_K("net", manager->registry().log_key(), "finished network manager shutdown");
    finished.set(true);
    (void)keep;
  };
  boost::asio::co_spawn(executor, body(this, self, done), boost::asio::detached);
  (void)co_await done.wait();
}

boost::asio::awaitable<void> NetworkManager::relay_worker(WeakBriselComponentRegistry weak_registry,
                                                         std::shared_ptr<RelayQueue> relay_queue, StopToken token) {
  // Started under `inner_mutex_`, and a spawn on this thread's own runtime runs the task at once:
  // it begins only after its starter let go of the lock, which relaying takes.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  for (;;) {
    auto request = co_await relay_queue->receive(token);
    if (!request) co_return;
    auto r = weak_registry.lock();
    if (!r) co_return;
    auto self = lookup_component_as<NetworkManager>(*r);
    if (!self || !self->options_.send_data) continue;
    const std::string key(r->log_key());
    const Timestamp dequeued = get_monotonic_timestamp();
    if (request->kind == RelayWorkerRequestKind::Outbound) {
      NetFilteredNodeRef target{request->node_ref};
      target.sequencing = request->sequencing;
      BRISEL_TRACE_K("net", key, "outbound relaying {} bytes to {}", request->data.size(), target.debug_string());
      // Without the routing domains' computation only the sender's own fallbacks remain.
      auto method = self->contact_methods_available()
                        ? self->get_contact_method(target)
                        : Result<NodeContactMethodResult, std::string>(
                              NodeContactMethodResult::refused(NodeContactMethodResultKind::NoContactMethod));
      if (!method) {
        BRISEL_DEBUG_K("net", key, "failed to outbound relay envelope: {}", method.error());
      } else {
        auto sent = co_await self->options_.send_data->send_data_via_contact_method(std::move(target), *method,
                                                                                    std::move(request->data));
        if (!sent) BRISEL_DEBUG_K("net", key, "failed to outbound relay envelope: {}", sent.error());
      }
    } else {
      BRISEL_TRACE_K("net", key, "inbound relaying {} bytes to {}", request->data.size(),
                     request->node_ref->to_string());
      auto sent = co_await self->options_.send_data->send_data_cm_existing(
          request->node_ref, request->sequencing, std::move(request->data));
      if (!sent) {
        BRISEL_DEBUG_K("net", key, "failed to inbound relay envelope: {}", sent.error());
      } else if (!sent->is_value()) {
        BRISEL_DEBUG_K("net", key, "failed to inbound relay envelope: {}", sent->to_string());
      }
    }
    const Timestamp done = get_monotonic_timestamp();
    {
      std::lock_guard lock(self->stats_mutex_);
      auto& s = self->stats_;
      s.relay_worker_dequeue_latency = record_relay_latency(
          s.relay_worker_dequeue_latency_accounting, dequeued > request->enqueued_ts ? dequeued - request->enqueued_ts : 0);
      s.relay_worker_process_latency =
          record_relay_latency(s.relay_worker_process_latency_accounting, done > dequeued ? done - dequeued : 0);
    }
  }
}

void NetworkManager::start_relay_worker_if_needed_locked() {
  if (!inner_.relay_stop_source || !inner_.relay_send_channel || !inner_.relay_worker_executor) return;
  if (inner_.relay_worker_join_handles.size() >= concurrency_ || !inner_.relay_send_channel->wants_receiver()) return;
  inner_.relay_worker_join_handles.push_back(
      spawn_on(*inner_.relay_worker_executor, relay_worker(WeakBriselComponentRegistry(registry()),
                                                           inner_.relay_send_channel, inner_.relay_stop_source->token())));
}

std::size_t NetworkManager::relay_workers_receiving() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.relay_send_channel ? inner_.relay_send_channel->receiving() : 0;
}

boost::asio::awaitable<void> NetworkManager::stop_relay_workers() {
  std::vector<MustJoinHandle<void>> handles;
  {
    std::lock_guard lock(inner_mutex_);
    handles = std::move(inner_.relay_worker_join_handles);
    inner_.relay_worker_join_handles.clear();
    inner_.relay_stop_source.reset();
    inner_.relay_worker_executor.reset();
  }
  BRISEL_DEBUG_K("net", registry().log_key(), "Stopping {} relay workers", handles.size());
  for (auto& h : handles) co_await h.join();
}

boost::asio::awaitable<void> NetworkManager::internal_shutdown() {
  const std::string key(registry().log_key());
  {
    std::lock_guard lock(inner_mutex_);
    auto bus = registry().event_bus();
    for (auto* sub : {&inner_.tick_subscription, &inner_.socket_address_change_subscription,
                      &inner_.peer_info_change_subscription}) {
      if (*sub) bus.unsubscribe(**sub);
      sub->reset();
    }
  }
  auto c = components();
  BRISEL_DEBUG_K("net", key, "stopping network manager tasks");
  if (c) {
    BRISEL_DEBUG_K("net", key, "stopping receipt manager tasks");
    co_await c->receipt_manager->stop_tasks();
    co_await c->platform->stop_tasks();
  }
  BRISEL_DEBUG_K("net", key, "stopping rolling transfers task");
  if (auto r = co_await rolling_transfers_task_.stop(); !r)
    BRISEL_WARN_K("net", key, "rolling_transfers_task not stopped: {}", r.error());
  BRISEL_DEBUG_K("net", key, "stopping address filter task");
  if (auto r = co_await address_filter_task_.stop(); !r)
    BRISEL_WARN_K("net", key, "address_filter_task not stopped: {}", r.error());
  co_await stop_relay_workers();

  BRISEL_DEBUG_K("net", key, "shutting down network components");
  if (c) {
    co_await c->platform->shutdown();
    {
      std::lock_guard lock(inner_mutex_);
      inner_.address_check.reset();
    }
    co_await c->receipt_manager->shutdown();
    co_await c->connection_manager->shutdown();
    c.reset();
  }
  {
    std::unique_lock lock(components_mutex_);
    components_.reset();
  }
  online_detector_.update_online_state(RoutingDomain::LocalNetwork, OnlineReport::force_offline_reset());
  online_detector_.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline_reset());
  BRISEL_DEBUG_K("net", key, "resetting network manager state");
  NetworkManagerInner fresh;
  {
    std::lock_guard lock(inner_mutex_);
    std::swap(inner_, fresh);
  }
  if (fresh.relay_send_channel) fresh.relay_send_channel->close();
}

// ---- address check events and exchange reports ----

void NetworkManager::on_peer_info_change(const PeerInfoChangeEvent& event) {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.address_check) return;
  inner_.address_check->set_published_peer_info(event.routing_domain, event.peer_info);
}

void NetworkManager::on_socket_address_change(const SocketAddressChangeEvent& event) {
  // The reporter's entry is looked up before the lock: the routing table has locks of its own.
  ConnectionNodeRefPtr reporter;
  if (!event.reporting_node_ids.empty()) {
    auto routing_table = connection_routing_table(registry());
    for (const auto& id : event.reporting_node_ids) {
      if ((reporter = routing_table->lookup_node_ref(id))) break;
    }
  }
  std::lock_guard lock(inner_mutex_);
  if (!inner_.address_check) return;
  inner_.address_check->on_socket_address_report(event.routing_domain, event.socket_address, event.old_socket_address,
                                                 event.flow, std::move(reporter));
}

std::optional<bool> NetworkManager::address_check_is_current(const AddressCheckCacheKey& key,
                                                            SocketAddress address) const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.address_check) return std::nullopt;
  return inner_.address_check->is_current_address(key, address);
}

std::optional<std::uint64_t> NetworkManager::address_check_inconsistency_count(const AddressCheckCacheKey& key) const {
  std::lock_guard lock(inner_mutex_);
  if (!inner_.address_check) return std::nullopt;
  return inner_.address_check->inconsistency_count(key);
}

void NetworkManager::record_online_transition(RoutingDomain domain, OnlineState state, Timestamp at) {
  if (domain != RoutingDomain::PublicInternet) return;
  if (state == OnlineState::Offline) {
    span_record_.open(kOfflineSpanKind, at);
  } else {
    span_record_.close(kOfflineSpanKind, at);
  }
}

void NetworkManager::on_online_transition(RoutingDomain domain, OnlineState state) {
  if (domain != RoutingDomain::PublicInternet || state != OnlineState::Online) return;
  // Peers that asked this node while it was cut off hold it dead, and nothing of its own changed
  // to make it tell them otherwise: it renews its peer info (every peer it asks next takes the
  // newer one and revives it) and takes the peer infos it hears again as news (reviving the
  // entries it charged before it knew it was offline).
  if (auto routing_table = lookup_component_as<RoutingTableNetworkAPI>(registry())) {
    routing_table->own_network_returned(domain);
  }
}

void NetworkManager::report_answered_exchange(bool success, const std::vector<NodeId>& node_ids) {
  if (!success) return;
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto known = routing_table->known_node_ids(node_ids);
  if (known.empty()) return;
  online_detector_.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
}

// ---- tick ----

boost::asio::awaitable<Result<void, std::string>> NetworkManager::tick() {
  auto guard = startup_lock_.enter();
  if (!guard) co_return Result<void, std::string>{};
  auto c = components();
  if (!c) co_return Result<void, std::string>{};
  if (auto r = co_await rolling_transfers_task_.tick(); !r) co_return Err(r.error());
  if (auto r = co_await address_filter_task_.tick(); !r) co_return Err(r.error());
  if (auto r = co_await c->platform->tick(); !r) co_return Err(r.error());
  c->receipt_manager->receipt_tick();
  purge_client_allowlist();
  send_due_socket_probes();
  co_return Result<void, std::string>{};
}

// ---- sending ----

boost::asio::awaitable<Result<Bytes, std::string>> NetworkManager::build_envelope(NodeId recipient, FourCC version,
                                                                                  ByteView body, Timestamp timestamp) {
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto crypto = registry().crypto();
  if (recipient.kind != CRYPTO_KIND_BRS0) {
    co_return Err(std::string("should not have a destination with incompatible crypto here"));
  }
  auto sender = routing_table->own_node_id(recipient.kind);
  auto secret = routing_table->secret_key(recipient.kind);
  if (!sender || !secret) co_return Err(std::string("no node id of the recipient's crypto kind"));
  auto system = crypto->get(recipient.kind);
  if (!system) co_return Err(std::string("unsupported crypto kind"));
  const Nonce nonce = system->random_nonce();
  if (version != kEnvelopeMagicEnv0) co_return Err(fmt::format("unsupported envelope version: {}", version.to_string()));
  auto envelope = Envelope::try_new(*crypto, recipient.kind, timestamp, nonce, *sender, recipient);
  if (!envelope) co_return Err(envelope.error().to_string());
  const std::string key(registry().log_key());
  auto sealed = co_await report_if_slow(
      kEnvelopeEncryptLimit, slow_operation_reporter("net", key, "NetworkManager::build_envelope to_encrypted_data"),
      to_encrypted_data(*envelope, *crypto, body, *secret, network_key_));
  if (!sealed) co_return Err(fmt::format("envelope failed to encode: {}", sealed.error().to_string()));
  co_return std::move(*sealed);
}

boost::asio::awaitable<Result<SendDataResult, std::string>> NetworkManager::send_envelope(
    NetFilteredNodeRef node_ref, std::optional<DialInfo> opt_relay_di, Bytes body) {
  co_return co_await send_envelope_to(std::move(node_ref), std::move(opt_relay_di), std::nullopt, std::move(body));
}

boost::asio::awaitable<Result<SendDataResult, std::string>> NetworkManager::send_envelope_over_flow(
    NetFilteredNodeRef node_ref, Flow flow, OverFlowSend kind, Bytes body) {
  co_return co_await send_envelope_to(std::move(node_ref), std::nullopt, std::move(flow), std::move(body), kind);
}

boost::asio::awaitable<Result<SendDataResult, std::string>> NetworkManager::send_envelope_to(
    NetFilteredNodeRef node_ref, std::optional<DialInfo> opt_relay_di, std::optional<Flow> opt_flow, Bytes body,
    OverFlowSend kind) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return refusal("network is not started");
  auto token = startup_lock_.stop_token();
  if (!token) co_return refusal("network is stopping");
  const std::string key(registry().log_key());

  const NodeId best = node_ref.node->best_node_id();
  if (!node_ref.node->supports_envelope_version(kEnvelopeMagicEnv0)) {
    co_return refusal(fmt::format("can't talk to this node {} because we dont support its envelope versions",
                                  node_ref.to_string()));
  }
  const Timestamp timestamp = get_unique_timestamp();
  const auto build_clock = options_.build_clock ? options_.build_clock : std::function<Timestamp()>(get_monotonic_timestamp);
  const Timestamp build_start = build_clock();
  // Building waits on nothing outside this node (it is the seal's own work and a yield or two), so
  // it is not raced against the stop token, which cost a task and two hand-offs an envelope. A
  // token that fired before it began ends the send here; a build that ran to its end counts as
  // completed, and a token that fired meanwhile ends the send at the send.
  if (token->stop_requested()) co_return Err(std::string("timed out"));
  auto built = co_await build_envelope(best, kEnvelopeMagicEnv0, body, timestamp);
  const Timestamp build_end = build_clock();
  const TimestampDuration build_time = build_end > build_start ? build_end - build_start : 0;
  if (build_time > kSlowEnvelopeBuildUs) {
    BRISEL_DEBUG_K("net", key, "NetworkManager::build_envelope slow: {}", build_time);
  }
  if (!built) {
    BRISEL_DEBUG_K("net", key, "couldn't build envelope: {}", built.error());
    co_return refusal("network is stopping");
  }
  Bytes envelope = std::move(*built);
  if (opt_relay_di) {
    BRISEL_TRACE_K("net", key, "sending envelope to {} via {}, len={}, timestamp={}", node_ref.debug_string(),
                   dial_info_log_text(*opt_relay_di), envelope.size(), timestamp);
  } else if (opt_flow) {
    BRISEL_TRACE_K("net", key, "sending envelope to {} over {}, len={}, timestamp={}", node_ref.debug_string(),
                   flow_to_string(*opt_flow), envelope.size(), timestamp);
  } else {
    BRISEL_TRACE_K("net", key, "sending envelope to {}, len={}, timestamp={}", node_ref.debug_string(), envelope.size(),
                   timestamp);
  }
  if (!options_.send_data) co_return refusal("network is stopping");
  // A send over a flow that takes the bytes at once waits on nothing a shutdown could end: racing
  // it would only start it as a task of its own, run after this one yields. Only a send that has to
  // wait (a dial, a signal, a full socket) is raced against the token, the send polled first.
  auto at_once = opt_flow ? options_.send_data->try_send_data_over_flow_at_once(node_ref, *opt_flow, envelope)
                          : options_.send_data->try_send_data_at_once(node_ref, opt_relay_di, envelope);
  if (at_once) co_return std::move(*at_once);
  if (token->stop_requested()) co_return refusal("network is stopping");
  auto sending = opt_flow ? options_.send_data->send_data_over_flow(std::move(node_ref), std::move(*opt_flow), kind,
                                                                    std::move(envelope))
                          : options_.send_data->send_data(std::move(node_ref), std::move(opt_relay_di), std::move(envelope));
  auto sent = co_await timeout_at_stop_token(*token, std::move(sending));
  if (!sent) co_return refusal("network is stopping");
  co_return std::move(*sent);
}

// ---- receive path ----

void NetworkManager::punish_address_of(const Flow& flow, PunishmentCause cause) {
  // A datagram's source address is trivially forged: punishing it would let anyone cut this node
  // off from its relays with one spoofed packet. Only stream peers completed a handshake.
  if (!is_stream(flow)) return;
  address_filter_->punish_address(flow.remote.socket_address.address, cause);
}

bool NetworkManager::may_be_awaited_datagram(const NodeId& sender, const Flow& flow) const {
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto found = routing_table->lookup_net_node_ref(sender);
  if (!found || !*found) return false;
  const Address at = canonical_address(flow.remote.socket_address.address);
  for (const auto& [last, ts] : (*found)->last_flow_records()) {
    if (last.remote.protocol_type == flow.remote.protocol_type && canonical_address(last.remote.socket_address.address) == at)
      return true;
  }
  return false;
}

boost::asio::awaitable<Result<bool, std::string>> NetworkManager::on_recv_envelope(Bytes data, Flow flow) {
  auto guard = startup_lock_.enter();
  if (!guard) co_return false;
  co_return co_await on_recv_envelope_inner(std::move(data), std::move(flow));
}

boost::asio::awaitable<Result<bool, std::string>> NetworkManager::on_recv_envelope_inner(Bytes data, Flow flow) {
  const std::string key(registry().log_key());
  BRISEL_TRACE_K("net", key, "envelope of {} bytes received from {}", data.size(), flow_debug(flow));
  stats_packet_rcvd(flow.remote.socket_address.address, data.size());
  if (data.empty()) co_return true;
  if (data.size() < 4) {
    BRISEL_DEBUG_K("net", key, "short packet");
    punish_address_of(flow, PunishmentCause::ShortPacket);
    co_return false;
  }
  const FourCC selector = selector_of(data);
  std::optional<RoutingDomain> domain;
  {
    auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
    domain = routing_table->routing_domain_for_flow(flow);
  }
  if (!domain) {
    BRISEL_DEBUG_K("net", key, "no routing domain for envelope received from {}", flow_debug(flow));
    co_return false;
  }
  if (selector == kBoot) co_return co_await on_boot_request(std::move(data), flow, *domain, false);
  if (selector == kBootV1) co_return co_await on_boot_request(std::move(data), flow, *domain, true);
  if (selector == kReceiptMagicRcp0) co_return co_await on_receipt(std::move(data), flow);
  co_return co_await on_envelope(std::move(data), flow, *domain);
}

boost::asio::awaitable<Result<bool, std::string>> NetworkManager::on_envelope(Bytes data, const Flow& flow,
                                                                              RoutingDomain domain) {
  const std::string key(registry().log_key());
  // A datagram's source is not punished (it is forged at will), yet each one costs a signature
  // check: a source prefix whose envelopes keep failing is not checked again until its budget refills.
  const bool datagram = !is_stream(flow);
  const Address& source = flow.remote.socket_address.address;
  // Every envelope relayed to this node comes over its flow to its relay: a stranger forging that
  // flow's source with broken envelopes must not get all of them dropped unchecked, so datagrams
  // from a relay's own address, port and protocol are always checked.
  const bool over_budget = datagram && !address_filter_->datagram_envelope_allowed(source) &&
                           !is_own_relay_flow(*connection_routing_table(registry()), flow.remote);
  auto crypto = registry().crypto();
  auto decode_failed = [&](const BriselAPIError& error, bool signature_checked) {
    BRISEL_DEBUG_K("net", key, "envelope failed to decode: {}", error.to_string());
    // Only a failed signature check cost more than the datagram did: junk that fails on its
    // header spends nothing, or a trickle of forged short datagrams would spend a prefix.
    if (datagram && signature_checked) address_filter_->datagram_envelope_failed(source);
    punish_address_of(flow, PunishmentCause::FailedToDecodeEnvelope);
  };
  auto decoded = Envelope::read_unverified_header(*crypto, data, network_key_);
  if (!decoded) {
    decode_failed(decoded.error(), false);
    co_return false;
  }
  const EnvelopeENV0& envelope = *decoded;
  const NodeId sender = envelope.sender_id();
  const NodeId recipient = envelope.recipient_id();
  // Forged junk from a peer's prefix spends that prefix's budget: an envelope that may be an
  // answer this node awaits (its header names a node this node last exchanged envelopes with at
  // this very address) is checked all the same. A forger naming such a node at its address buys
  // a signature check, no more than a valid envelope from a fresh key costs.
  if (over_budget && !may_be_awaited_datagram(sender, flow)) {
    BRISEL_DEBUG_K("net", key, "envelope datagrams from {} keep failing to decode, dropping unchecked",
                   source_prefix_of(source).to_string());
    co_return false;
  }
  auto log_timing_refusal = [&](const EnvelopeTimingError& e) {
    const std::string peer = peer_address_to_string(flow.remote);
    if (const auto* b = std::get_if<TimestampBehind>(&e)) {
      BRISEL_DEBUG_K("net", key, "Timestamp behind from {}: {} ({}): {}", typed_key_display(sender),
                     b->now - b->corrected_ts, peer, debug_form(e));
    } else if (const auto* a = std::get_if<TimestampAhead>(&e)) {
      BRISEL_DEBUG_K("net", key, "Timestamp ahead from {}: {} ({}): {}", typed_key_display(sender),
                     a->corrected_ts - a->now, peer, debug_form(e));
    } else {
      BRISEL_DEBUG_K("net", key, "Duplicate envelope from {} ({}): {}", typed_key_display(sender), peer, debug_form(e));
    }
  };
  // A repeat or a stale capture is refused on its header alone: whatever its signature, it would
  // be refused after the check too, and a rotation of captured envelopes would otherwise cost a
  // full verification each.
  const Timestamp now = options_.receive_clock ? options_.receive_clock() : get_unique_timestamp();
  if (auto refused = address_filter_->refuse_before_signature(sender, now, envelope.timestamp)) {
    log_timing_refusal(*refused);
    co_return false;
  }
  if (auto verified = Envelope::verify_signature(*crypto, data, envelope); !verified) {
    decode_failed(verified.error(), true);
    co_return false;
  }
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto rpc = required_component_as<RPCProcessorNetworkAPI>(registry());
  // Only an envelope for this node starts a sender's timing record; one passed on is judged by
  // its sender's record when there is one, else by our clock alone.
  const bool for_this_node = routing_table->matches_own_node_id({recipient});
  // A probe is answered here too: its sender's record catches a captured probe sent again.
  const bool probe = is_socket_probe_recipient(envelope.bare_recipient_id);
  if (auto timing = address_filter_->check_envelope_timing(sender, now, envelope.timestamp, source, for_this_node || probe);
      !timing) {
    log_timing_refusal(timing.error());
    co_return false;
  }
  // A signed datagram, for this node or passed on (a fragmented one whole, once), is what its
  // signer paid: that node, and no other, may be sent three times as much at the address it came
  // from, forged or not (this host's own sockets reach no third party).
  if (datagram && !address_is_loopback(source)) address_filter_->udp_datagram_received(sender, source, data.size());
  if (address_filter_->is_node_id_punished(sender)) co_return false;
  // Over a stream the signer is at the connection's far end only where its own dial info is that
  // far end's address: a relay there passes on any number of ids' envelopes, and what this node
  // sends those ids over the connection goes into the relay on their word.
  if (!datagram) {
    auto c = components();
    if (auto handle = c && c->connection_manager ? c->connection_manager->get_connection(flow) : std::nullopt) {
      bool at_far_end = false;
      if (auto known = routing_table->lookup_net_node_ref(sender); known && *known) {
        const SocketAddress remote = socket_address_to_canonical(flow.remote.socket_address);
        for (const DialInfo& di : (*known)->dial_info(domain)) {
          if (dial_info_protocol_type(di) == flow.remote.protocol_type &&
              socket_address_to_canonical(dial_info_socket_address(di)) == remote) {
            at_far_end = true;
            break;
          }
        }
      }
      handle->node_spoke(sender, at_far_end);
    }
  }

  // An envelope to no node asks this socket (or this connection's far end) who it is: answered
  // here, before the relay branch (no relay passes it on), with nothing else started: no
  // routing-table entry, no question.
  if (probe) {
    co_await answer_socket_probe(envelope, data, flow);
    co_return false;
  }

  if (!for_this_node) {
    // Relay.
    NetNodeRefPtr target;
    RelayWorkerRequestKind kind = RelayWorkerRequestKind::Inbound;
    bool to_client = false;
    if (check_client_allowlist(sender)) {
      auto resolved = co_await rpc->resolve_node(recipient, SafetySelection{Sequencing::PreferUnordered});
      if (!resolved) {
        BRISEL_DEBUG_K("net", key, "failed to resolve recipient node for relay, dropping relayed envelope: {}",
                       resolved.error());
        co_return false;
      }
      target = std::move(*resolved);
      kind = RelayWorkerRequestKind::Outbound;
    } else {
      const auto& disabled = registry().config()->capabilities.disable;
      if (std::find(disabled.begin(), disabled.end(), FourCC("RLAY")) != disabled.end()) {
        BRISEL_DEBUG_K("net", key, "node has relay capability disabled, dropping relayed envelope from {} to {}",
                       typed_key_display(sender), typed_key_display(recipient));
        co_return false;
      }
      auto found = routing_table->lookup_net_node_ref(recipient);
      if (!found) {
        BRISEL_DEBUG_K("net", key, "failed to look up recipient node for relay, dropping relayed envelope: {}",
                       found.error());
        co_return false;
      }
      target = std::move(*found);
      // Passed on only to a node whose signed node info in the flow's routing domain names this node
      // as its relay, or from one (a client's envelopes go out through its relay, its answers over
      // the flow the question came in on). Between two nodes neither of which relays through this
      // one, strangers' envelopes would reach the recipient from this node's address, spending what
      // it keeps for this node's own questions and hiding their source; and a node on the public
      // Internet could reach our local network.
      to_client = target && target->relays_through_this_node(domain);
      bool from_client = false;
      if (target && !to_client) {
        auto sending = routing_table->lookup_net_node_ref(sender);
        from_client = sending && *sending && (*sending)->relays_through_this_node(domain);
      }
      if (target && !to_client && !from_client) {
        if (!target->has_peer_info(domain)) {
          BRISEL_DEBUG_K("net", key, "refusing to relay envelope from {} to {} across routing domains",
                         typed_key_display(sender), typed_key_display(recipient));
        } else {
          BRISEL_DEBUG_K("net", key, "refusing to relay envelope from {} to {}: it does not relay through this node",
                         typed_key_display(sender), typed_key_display(recipient));
        }
        co_return false;
      }
      // What one source prefix may pass on, and what all sources together may pass on to one
      // recipient: a client takes its whole inbound this way; any other recipient no more than a
      // small part of what it allows this node's own address, since a fresh key can claim this node
      // as its relay.
      if (target && !address_filter_->relayed_envelope_allowed(source, recipient, to_client)) {
        BRISEL_DEBUG_K("net", key, "relayed envelopes from {} to {} are over their budget, dropping",
                       source_prefix_of(source).to_string(), typed_key_display(recipient));
        co_return false;
      }
    }
    if (!target) co_return false;
    // An envelope that came in on a stream goes on over one when there is one. Passed on to our
    // client, it takes a datagram flow when no stream flow of the client is left: a failed send
    // toward the client elsewhere can clear it while its datagrams still reach us.
    const Sequencing sequencing = !is_stream(flow)                           ? Sequencing::PreferUnordered
                                  : kind == RelayWorkerRequestKind::Inbound ? Sequencing::PreferOrdered
                                                                            : Sequencing::EnsureOrdered;
    RelayRequest request{std::move(target), sequencing, std::move(data), kind, get_monotonic_timestamp()};
    if (auto queued = enqueue_relay(std::move(request)); !queued) {
      BRISEL_DEBUG_K("net", key, "failed to enqueue relay: {}", queued.error());
    }
    co_return false;
  }

  // Local delivery.
  auto secret = routing_table->secret_key(envelope.crypto_kind);
  Result<Bytes, std::string> body = Err(std::string("no secret key of the envelope's crypto kind"));
  if (secret) {
    auto opened = co_await Envelope::decrypt_body(envelope, *crypto, data, *secret, network_key_);
    if (opened) {
      body = std::move(*opened);
    } else {
      body = Err(opened.error().to_string());
    }
  }
  if (!body) {
    BRISEL_DEBUG_K("net", key, "failed to decrypt envelope body: {}", body.error());
    address_filter_->punish_node_id(sender, PunishmentCause::FailedToDecryptEnvelopeBody);
    co_return false;
  }
  // A reply to a probe of a socket: it names no operation, and registers no node.
  if (socket_probe_reply_taken(sender, flow, *body)) co_return false;
  auto registered = routing_table->register_node_with_id(domain, sender, now);
  if (!registered || !*registered) {
    BRISEL_DEBUG_K("net", key, "failed to register node with existing connection: {}",
                   registered ? std::string("no node") : registered.error());
    co_return false;
  }
  NetNodeRefPtr node = std::move(*registered);
  NetFilteredNodeRef sender_ref{node};
  sender_ref.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(domain));
  sender_ref.protocol_type_set = ProtocolTypeSet::from_bits(ProtocolTypeSet::bit(flow.remote.protocol_type));
  sender_ref.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(flow.remote.socket_address.address.type));
  node->add_envelope_version(kEnvelopeMagicEnv0);
  // The flow's routing domain was found when the envelope came in; its flow has not changed since.
  flow_routing_domain(node, flow, domain, now);
  auto inbound = required_component_as<RPCProcessorInboundAPI>(registry());
  auto sender_rpc_ref = routing_table->rpc_node_ref(sender_ref);
  if (auto queued =
          inbound->enqueue_direct_message(envelope, std::move(sender_rpc_ref), flow, domain, std::move(*body), data.size());
      !queued) {
    BRISEL_DEBUG_K("net", key, "failed to enqueue direct message: {}", queued.error().to_string());
    co_return false;
  }
  co_return true;
}

namespace {
// Why a send along an existing flow did not go; nothing where it went.
std::optional<std::string> existing_flow_unsent(const Result<ExistingFlowSendResult, NetworkError>& sent) {
  if (!sent) return sent.error().message;
  if (!sent->is_sent()) return std::string(sent->refused_by_gate() ? "refused by the send gate" : "the flow is gone");
  return std::nullopt;
}

// The body of the reply to a probe envelope; empty where the envelope is no probe.
Bytes socket_probe_reply_body_for(const EnvelopeENV0& envelope, ByteView data) {
  auto body = Envelope::clear_body(envelope, data);
  if (!body) return {};
  auto nonce = decode_socket_probe_body(*body);
  return nonce ? encode_socket_probe_reply_body(*nonce) : Bytes{};
}
}  // namespace

boost::asio::awaitable<void> NetworkManager::answer_socket_probe(const EnvelopeENV0& envelope, ByteView data,
                                                                 const Flow& flow) {
  const std::string key(registry().log_key());
  const Bytes reply_body = socket_probe_reply_body_for(envelope, data);
  if (reply_body.empty()) {
    BRISEL_DEBUG_K("net", key, "envelope to no node from {} is no probe, dropped", peer_address_to_string(flow.remote));
    co_return;
  }
  // Each reply costs a key agreement and a signature: a source block and all sources together are
  // answered only so often, whatever ids sign the probes. The two datagram roads of the budget hold
  // a block and everyone alone (no network share: a LAN's nodes all probe one peer at once), so
  // streams take the one and datagrams the other. A probe signed by the node that holds its source
  // socket here spends a budget of its own first: probes forged from its address in other ids'
  // names would otherwise keep it from ever being answered. Past it, a holder is answered as a
  // stranger would be, so a few held blocks spending it leave the others no worse off. Loopback is
  // held for every id, so it is no holder here: this host's processes spend the strangers' budget.
  const NodeId prober = envelope.sender_id();
  const BootRequestRoad road = is_stream(flow) ? BootRequestRoad::ShortDatagram : BootRequestRoad::PaddedDatagram;
  const Address& source = flow.remote.socket_address.address;
  const Timestamp now = socket_probe_now();
  const bool holder = !address_is_loopback(source) && address_filter_->holds_socket_at(prober, flow.remote);
  if (!(holder && holder_probe_replies_.try_spend(road, source, now)) && !probe_replies_.try_spend(road, source, now)) {
    BRISEL_DEBUG_K("net", key, "probe from {} not answered: probe reply rate exceeded", peer_address_to_string(flow.remote));
    co_return;
  }
  auto c = components();
  if (!c) co_return;
  auto reply = co_await build_envelope(prober, kEnvelopeMagicEnv0, reply_body, get_unique_timestamp());
  if (!reply) {
    BRISEL_DEBUG_K("net", key, "probe reply could not be built: {}", reply.error());
    co_return;
  }
  // Back from the socket the probe came to (over a stream, along its connection), for its signer:
  // the gate lets a datagram go on what the probe bought at its source (three times its bytes), so a
  // probe forged from another's address reflects no more than that there.
  std::vector<NodeId> for_prober;
  for_prober.push_back(prober);
  auto sent = co_await c->platform->net()->send_data_to_existing_flow(flow, std::move(*reply),
                                                                      UdpSendFor::node(std::move(for_prober)));
  if (auto unsent = existing_flow_unsent(sent)) {
    BRISEL_DEBUG_K("net", key, "probe reply to {} not sent: {}", peer_address_to_string(flow.remote), *unsent);
  }
}

bool NetworkManager::socket_probe_reply_taken(const NodeId& sender, const Flow& flow, ByteView body) {
  auto nonce = decode_socket_probe_reply_body(body);
  if (!nonce) return false;
  socket_probe_replied(sender, flow.remote, *nonce);
  return true;
}

void NetworkManager::socket_probe_replied(const NodeId& signer, const PeerAddress& from, const SocketProbeNonce& nonce) {
  std::optional<NodeId> asker;
  {
    std::lock_guard lock(socket_probes_mutex_);
    SocketProbes& table = from.protocol_type == ProtocolType::UDP ? socket_probes_ : stream_socket_probes_;
    asker = table.answered(from.socket_address, nonce, socket_probe_now());
  }
  const std::string key(registry().log_key());
  if (!asker) {
    BRISEL_DEBUG_K("net", key, "probe reply from {} answers no pending probe of it", peer_address_to_string(from));
    return;
  }
  // The reply's signer reads what comes to that socket: it holds it, and a node whose answer from
  // there asked for the probe, if another, answered through it.
  std::vector<NodeId> ids;
  ids.push_back(signer);
  address_filter_->node_answered_at(ids, from);
  BRISEL_DEBUG_K("net", key, "socket {} is {}'s (asked by {}'s answer)", peer_address_to_string(from),
                 typed_key_display(signer), typed_key_display(*asker));
}

void NetworkManager::node_answered_at(const NodeId& node, const Flow& over) {
  std::vector<NodeId> ids;
  ids.push_back(node);
  if (!address_filter_->answered_from(ids, over.remote)) return;
  const bool stream = over.remote.protocol_type != ProtocolType::UDP;
  SocketProbeNonce nonce{};
  random_bytes(nonce);
  bool wanted = false;
  {
    std::lock_guard lock(socket_probes_mutex_);
    SocketProbes& table = stream ? stream_socket_probes_ : socket_probes_;
    // From the local socket the answer came to: a firewall or NAT passes back only what answers it.
    wanted = table.want(over.remote.socket_address, node, nonce, socket_probe_now(),
                        stream || over.local ? std::optional<Flow>(over) : std::nullopt);
  }
  if (wanted) send_due_socket_probes();
}

bool NetworkManager::socket_probe_pending(const SocketAddress& at) const {
  std::lock_guard lock(socket_probes_mutex_);
  return socket_probes_.pending(at) || stream_socket_probes_.pending(at);
}

Timestamp NetworkManager::socket_probe_now() const {
  return options_.filter_clock ? options_.filter_clock() : steady_now_us();
}

Result<Bytes, std::string> NetworkManager::build_socket_probe(const SocketProbeNonce& nonce) {
  auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
  auto crypto = registry().crypto();
  auto sender = routing_table->own_node_id(CRYPTO_KIND_BRS0);
  auto secret = routing_table->secret_key(CRYPTO_KIND_BRS0);
  if (!sender || !secret) return Err(std::string("no node id of the probe's crypto kind"));
  auto system = crypto->get(CRYPTO_KIND_BRS0);
  if (!system) return Err(std::string("unsupported crypto kind"));
  auto envelope = Envelope::try_new(*crypto, CRYPTO_KIND_BRS0, get_unique_timestamp(), system->random_nonce(), *sender,
                                    NodeId{CRYPTO_KIND_BRS0, socket_probe_recipient()});
  if (!envelope) return Err(envelope.error().to_string());
  auto sealed = to_clear_data(*envelope, *crypto, encode_socket_probe_body(nonce), *secret, network_key_);
  if (!sealed) return Err(sealed.error().to_string());
  return std::move(*sealed);
}

void NetworkManager::send_due_socket_probes() {
  std::vector<SocketProbeSend> due;
  {
    std::lock_guard lock(socket_probes_mutex_);
    const Timestamp now = socket_probe_now();
    due = socket_probes_.due(now);
    for (SocketProbeSend& s : stream_socket_probes_.due(now)) due.push_back(std::move(s));
  }
  if (due.empty()) return;
  auto guard = startup_lock_.enter();
  auto self = lookup_component_as<NetworkManager>(registry());
  if (!guard || !self) return;
  spawn_detached(send_socket_probes(std::move(self), std::move(*guard), std::move(due)));
}

boost::asio::awaitable<void> NetworkManager::send_socket_probes(std::shared_ptr<NetworkManager> self,
                                                                StartupLockEnterGuard guard,
                                                                std::vector<SocketProbeSend> probes) {
  (void)guard;
  auto c = self->components();
  if (!c) co_return;
  const std::string key(self->registry().log_key());
  for (const SocketProbeSend& probe : probes) {
    auto bytes = self->build_socket_probe(probe.nonce);
    if (!bytes) {
      BRISEL_DEBUG_K("net", key, "probe of {} could not be built: {}", socket_address_to_string(probe.to), bytes.error());
      continue;
    }
    // This node's own word to the socket, for no node: on the host's first-contact bytes. Along the
    // flow the answer came by (over a stream, its connection's far end is who is asked).
    std::optional<std::string> failed;
    if (probe.over) {
      failed = existing_flow_unsent(
          co_await c->platform->net()->send_data_to_existing_flow(*probe.over, std::move(*bytes), UdpSendFor::no_node()));
    } else {
      auto sent = co_await c->platform->net()->send_data_to_dial_info(DialInfoUDP{probe.to}, std::move(*bytes),
                                                                      UdpSendFor::no_node());
      if (!sent) failed = sent.error().message;
    }
    const std::string to = probe.over ? peer_address_to_string(probe.over->remote) : socket_address_to_string(probe.to);
    if (failed) {
      BRISEL_DEBUG_K("net", key, "probe of {} not sent: {}", to, *failed);
    } else {
      BRISEL_DEBUG_K("net", key, "probe of {} sent", to);
    }
  }
}

Result<void, std::string> NetworkManager::enqueue_relay(RelayRequest request) {
  auto guard = startup_lock_.enter();
  if (!guard) return Err(std::string("not started up"));
  std::shared_ptr<RelayQueue> queue;
  {
    std::lock_guard lock(inner_mutex_);
    queue = inner_.relay_send_channel;
  }
  if (!queue) return Err(std::string("send channel is closed"));
  if (auto r = queue->try_send(std::move(request)); !r) return Err("failed to enqueue relay: " + r.error());
  std::lock_guard lock(inner_mutex_);
  start_relay_worker_if_needed_locked();
  return {};
}

boost::asio::awaitable<Result<bool, std::string>> NetworkManager::on_receipt(Bytes data, const Flow& flow) {
  const std::string key(registry().log_key());
  const std::string suffix = fmt::format(": data.len={}", data.size());
  auto log_result = [&](NetworkResultKind kind, const std::string& detail,
                        std::source_location at = std::source_location::current()) {
    BRISEL_DEBUG_K("net", key, "{} at {}:{}:{} in NetworkManager::on_receipt{}", network_result_text(kind, detail),
                   at.file_name(), at.line(), at.column(), suffix);
  };
  auto c = components();
  if (!c) {
    log_result(NetworkResultKind::ServiceUnavailable, "network is not started");
    co_return true;
  }
  auto crypto = registry().crypto();
  auto receipt = co_await Receipt::from_signed_data(*crypto, data);
  if (!receipt) {
    log_result(NetworkResultKind::InvalidMessage, receipt.error().to_string());
    co_return true;
  }
  if (auto handled = c->receipt_manager->on_receipt_returned(ReceiptReturn::out_of_band(flow), *receipt); !handled) {
    // A receipt manager that is not running yet is no fault of the packet.
    log_result(handled.error() == "receipt manager not started" ? NetworkResultKind::ServiceUnavailable
                                                                : NetworkResultKind::InvalidMessage,
               handled.error());
  }
  co_return true;
}

bool NetworkManager::boot_reply_allowed(const Address& source, BootRequestRoad road) {
  return boot_replies_.try_spend(road, source, get_monotonic_timestamp());
}

std::uint64_t NetworkManager::boot_v1_answer_refreshes() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.boot_v1_answer.refreshes;
}

void NetworkManager::refresh_boot_v1_answer(const std::vector<std::string>& bootstrap) {
  const Timestamp now = get_monotonic_timestamp();
  {
    std::lock_guard lock(inner_mutex_);
    auto& cache = inner_.boot_v1_answer;
    const TimestampDuration lifetime = cache.failed ? kBootV1FailedAnswerLifetimeUs : kBootV1AnswerLifetimeUs;
    if (cache.refreshing || (cache.looked_up && now - cache.looked_up_at <= lifetime)) return;
    cache.refreshing = true;
  }
  auto token = startup_lock_.stop_token();
  auto guard = startup_lock_.enter();
  auto self = lookup_component_as<NetworkManager>(registry());
  if (!token || !guard || !self) {
    std::lock_guard lock(inner_mutex_);
    inner_.boot_v1_answer.refreshing = false;
    return;
  }
  std::vector<std::string> hosts;
  for (const auto& entry : bootstrap) {
    if (entry.find("://") == std::string::npos) hosts.push_back(entry);  // not a dial-info URL
  }
  spawn_detached(look_up_boot_v1_answer(std::move(self), std::move(*guard), std::move(*token), std::move(hosts)));
}

boost::asio::awaitable<void> NetworkManager::look_up_boot_v1_answer(std::shared_ptr<NetworkManager> self,
                                                                    StartupLockEnterGuard guard, StopToken token,
                                                                    std::vector<std::string> hosts) {
  const std::string key(self->registry().log_key());
  auto body = [](NetworkManager* manager, std::string log_key, std::vector<std::string> names)
      -> boost::asio::awaitable<Result<BootV1Response, std::string>> {
    std::set<std::string> texts;
    const std::uint32_t lookup_ms = builtin_internal_config().network.rpc.timeout_ms;
    for (const auto& host : names) {
      auto looked = co_await timeout(lookup_ms, manager->options_.bootstrap->txt_lookup(host));
      if (!looked || !*looked) {
        BRISEL_DEBUG_K("net", log_key, "Direct bootstrap resolution error: {}",
                       looked ? looked->error() : std::string("Timeout"));
        continue;
      }
      texts.insert((*looked)->begin(), (*looked)->end());
    }
    BootV1Response response;
    response.records.assign(texts.begin(), texts.end());
    auto peers = co_await manager->options_.bootstrap->record_peers(response.records);
    if (!peers) co_return Err(peers.error());
    response.peers = std::move(*peers);
    co_return response;
  };
  auto done = co_await timeout_at_stop_token(token, body(self.get(), key, std::move(hosts)));
  const Timestamp now = get_monotonic_timestamp();
  std::lock_guard lock(self->inner_mutex_);
  auto& cache = self->inner_.boot_v1_answer;
  cache.refreshing = false;
  ++cache.refreshes;
  if (!done) co_return;  // stopping: nothing learned
  cache.looked_up = true;
  cache.looked_up_at = now;
  if (!*done) {
    BRISEL_DEBUG_K("net", key, "bootstrap v1 answer lookup failed: {}", done->error());
    cache.failed = true;  // the answer kept before stays in use
  } else {
    cache.failed = done->value().records.empty();
    if (!cache.failed || !cache.answer) cache.answer = std::move(done->value());
  }
  (void)guard;
}

boost::asio::awaitable<Result<bool, std::string>> NetworkManager::on_boot_request(Bytes data, const Flow& flow,
                                                                                  RoutingDomain, bool v1) {
  const std::string key(registry().log_key());
  const std::string suffix = fmt::format(": {} flow={}", v1 ? "v1" : "v0", flow_debug(flow));
  auto log_result = [&](NetworkResultKind kind, const std::string& detail) {
    BRISEL_DEBUG_K("net", key, "{}{}", network_result_text(kind, detail), suffix);
  };
  // A datagram request comes from an address anyone can forge. Bounding replies per source block
  // keeps the node from being used to flood a victim; a stream asker, a padded datagram and a short
  // one each spend budgets of their own, so that cheap forged datagrams silence neither the
  // streams nor the padded askers (boot_reply_budget.hpp).
  const bool stream = flow.remote.protocol_type != ProtocolType::UDP;
  const BootRequestRoad road = boot_request_road(flow.remote.protocol_type, data.size());
  if (!boot_reply_allowed(flow.remote.socket_address.address, road)) {
    log_result(NetworkResultKind::ServiceUnavailable, "bootstrap reply rate exceeded");
    co_return true;
  }
  // A datagram's source may be forged: its answer carries no more bytes than the request did, so
  // that nobody can make this node send a victim more than the asker sent (an asker pads its
  // request). A stream's source completed a handshake and gets the whole answer.
  const std::size_t limit = stream ? std::numeric_limits<std::size_t>::max() : data.size();
  std::optional<std::string> reply;
  if (!v1) {
    auto routing_table = required_component_as<RoutingTableNetworkAPI>(registry());
    reply = boot_v0_reply_within(routing_table->find_bootstrap_peer_infos(2), limit);
    if (reply) BRISEL_TRACE_K("net", key, "BOOT reponse: {}", *reply);
  } else {
    std::vector<std::string> bootstrap = registry().config()->network.routing_table.bootstrap;
    if (bootstrap.empty()) {
      log_result(NetworkResultKind::ServiceUnavailable, "no bootstraps configured");
      co_return true;
    }
    if (!options_.bootstrap) {
      log_result(NetworkResultKind::ServiceUnavailable, "bootstrap lookups unavailable");
      co_return true;
    }
    // Answered from what the background lookup found: no DNS query, no host-name resolution and
    // no wait on this receive loop.
    refresh_boot_v1_answer(bootstrap);
    std::optional<BootV1Response> answer;
    {
      std::lock_guard lock(inner_mutex_);
      answer = inner_.boot_v1_answer.answer;
    }
    if (!answer) {
      log_result(NetworkResultKind::ServiceUnavailable, "bootstrap records are being looked up");
      co_return true;
    }
    reply = boot_v1_reply_within(std::move(*answer), limit);
    if (reply) BRISEL_TRACE_K("net", key, "B01T reponse: {}", *reply);
  }
  if (!reply) {
    log_result(NetworkResultKind::ServiceUnavailable, "bootstrap request shorter than its answer");
    co_return true;
  }

  // Back over the request's flow, opening nothing new.
  auto c = components();
  if (!c) co_return true;
  Bytes bytes(reply->begin(), reply->end());
  bool sent = false;
  if (flow.remote.protocol_type == ProtocolType::UDP) {
    // For no node: within what the request that came from there sent.
    auto out = co_await c->platform->net()->send_data_to_dial_info(DialInfoUDP{flow.remote.socket_address},
                                                                    std::move(bytes), UdpSendFor::reply(data.size()));
    if (!out) co_return Err(out.error().message);
    sent = out->is_value();
  } else if (auto handle = c->connection_manager->get_connection(flow)) {
    // For no node, over the connection the request came on: its far end asked (a stream is not
    // forged), and gets the whole answer.
    const std::uint64_t length = bytes.size();
    if (auto permit = address_filter_->stream_send_permit(UdpSendFor::reply(limit), handle->send_over({}), length)) {
      sent = handle->send_async(std::move(bytes), std::move(*permit)).sent;
    }
  }
  if (!sent) log_result(NetworkResultKind::NoConnection, "bootstrap reply could not be sent");
  co_return true;
}

}  // namespace brisel
