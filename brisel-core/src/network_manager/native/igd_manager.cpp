/*
 * Finds a UPnP gateway, obtains port mappings from it and keeps them from lapsing. A queued
 * address type travels through the probe worker to external_address_query, which files the local
 * address, gateway and external address that map_port and tick later look up. The coroutines pass
 * their blocking work to igd_run_blocking, which runs it in the caller's network namespace. State
 * is shared under one mutex that is released during gateway requests, so a generation number tells
 * afterwards whether a result may still be stored. A mapping needs start, then a completed probe
 * of its address type, then map_port, and lasts only if tick is called regularly. The manager must
 * be owned by a shared_ptr, because its coroutines call shared_from_this.
 */
#include "brisel-core/src/network_manager/native/igd_manager.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>


#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/tick_task.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace asio = boost::asio;

namespace {

// Gateway requests block for seconds, so they run on the blocking threads. A blocking thread
// joins the caller's network namespace (the node's) for the request and goes back to its own
// afterwards: a thread of the shared pool would otherwise search for gateways from whatever
// namespace it was made in.
class IgdNamespaceVisit {
 public:
  // When the switch fails, the descriptor is closed at once and the work simply runs in the
  // thread's own namespace.
  explicit IgdNamespaceVisit(int target) {
    if (target < 0) return;
    // A network namespace belongs to a thread, so the path names the calling thread rather than
    // the process.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && ::setns(target, CLONE_NEWNET) != 0) {
      ::close(home_);
      // Tells the destructor that there is no namespace to go back to and nothing to close.
      home_ = -1;
    }
  }
  ~IgdNamespaceVisit() {
    if (home_ < 0) return;
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  // A copy would switch back and close the same descriptor a second time.
  IgdNamespaceVisit(const IgdNamespaceVisit&) = delete;
  IgdNamespaceVisit& operator=(const IgdNamespaceVisit&) = delete;

 private:
  int home_ = -1;
};

// The caller's namespace, held open until the job that visits it is gone.
struct IgdNamespaceFd {
  // Opened by whichever thread constructs the object, so it must be made before the job moves to
  // another thread. A failed open leaves a negative value, which IgdNamespaceVisit takes as no
  // visit.
  int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ~IgdNamespaceFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs work on a blocking thread inside the awaiting thread's network namespace and resumes the
// caller with its result.
template <class R>
asio::awaitable<R> igd_run_blocking(std::function<R()> work) {
  // Shared because std::function copies its target: the copies use one descriptor, which is closed
  // when the last of them goes.
  auto ns = std::make_shared<IgdNamespaceFd>();
  // The visit is a local of the job, so the thread returns to its own namespace after work has
  // finished, also when work throws.
  std::function<R()> job = [ns, work = std::move(work)]() -> R {
    IgdNamespaceVisit visit(ns->fd);
    return work();
  };
  co_return co_await run_on_blocking_threads(std::move(job));
}

IgdProtocol igd_protocol_of(LowLevelProtocolType p) {
  return p == LowLevelProtocolType::UDP ? IgdProtocol::UDP : IgdProtocol::TCP;
}

AddressType igd_address_type_of(const IpAddr& ip) {
  if (ip.is_v6() && !ip.to_v6().is_v4_mapped()) return AddressType::IPV6;
  return AddressType::IPV4;
}

// The lease asked of a new mapping, from the microsecond constant: whole milliseconds as a u32,
// then whole seconds rounded up.
std::uint32_t igd_lease_seconds() {
  // With the 120,000,000 µs constant this gives 120,000 ms, and (120,000 + 999) / 1000 = 120 s.
  // Rounding up means that a lease of 1,500 ms would be asked for as 2 s, not 1 s.
  constexpr TimestampDuration ms = kUpnpMappingLeaseUs / 1000;
  static_assert(ms <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>((ms + 999) / 1000);
}

class SystemIgdClient final : public IgdClient {
 public:
  explicit SystemIgdClient(IgdRouteProbe probe) : probe_(probe) {}

  // Connecting a UDP socket sends nothing but makes the system choose a route and a source
  // address, which local_endpoint then reads back. The calls are synchronous, so the private
  // io_context is never run.
  std::optional<IpAddr> find_local_ip(AddressType type) override {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    const asio::ip::udp::endpoint any = type == AddressType::IPV4
                                            ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                            : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
    socket.open(any.protocol(), ec);
    // Skipped after a failed open, so that one check below covers both steps and reports the first
    // error.
    if (!ec) socket.bind(any, ec);
    if (ec) {
      BRISEL_DEBUG("net", "failed to bind to unspecified address: {}", ec.message());
      return std::nullopt;
    }
    // Fails when the host has no route for the family, for example IPv6 on an IPv4-only host; the
    // caller then sees no local address.
    socket.connect(type == AddressType::IPV4 ? probe_.ipv4 : probe_.ipv6, ec);
    if (ec) {
      BRISEL_DEBUG("net", "failed to connect to dummy address: {}", ec.message());
      return std::nullopt;
    }
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address();
  }

  Result<IgdGateway, IgdError> search_gateway(const IpAddr& local_ip, AddressType type,
                                              std::uint64_t timeout_ms) override {
    IgdSearchOptions options = type == AddressType::IPV4 ? IgdSearchOptions::ipv4(timeout_ms)
                                                         : IgdSearchOptions::ipv6(timeout_ms, 0);
    // Ties the search to the address found by find_local_ip, so that the gateway filed under that
    // address is one that answers from there. Port 0 lets the system pick a free port.
    options.bind_address = asio::ip::udp::endpoint(local_ip, 0);
    return search_igd_gateway(options);
  }
  Result<IpAddr, IgdError> get_external_ip(const IgdGateway& gateway) override {
    return get_external_ip_address(gateway);
  }
  Result<std::uint16_t, IgdError> add_any_port(const IgdGateway& gateway, IgdProtocol protocol,
                                               const asio::ip::tcp::endpoint& local, std::uint32_t lease_s,
                                               std::string_view description) override {
    return add_any_port_mapping(gateway, protocol, local, lease_s, description);
  }
  // Here the caller names the external port, which tick needs to renew a mapping in place;
  // add_any_port instead returns the port that was obtained.
  Result<void, IgdError> add_port(const IgdGateway& gateway, IgdProtocol protocol, std::uint16_t external_port,
                                  const asio::ip::tcp::endpoint& local, std::uint32_t lease_s,
                                  std::string_view description) override {
    return add_port_mapping(gateway, protocol, external_port, local, lease_s, description);
  }
  Result<void, IgdError> remove_port(const IgdGateway& gateway, IgdProtocol protocol,
                                     std::uint16_t external_port) override {
    return delete_port_mapping(gateway, protocol, external_port);
  }

 private:
  IgdRouteProbe probe_;
};

}  // namespace

std::string_view low_level_protocol_name(LowLevelProtocolType p) {
  return p == LowLevelProtocolType::UDP ? "UDP" : "TCP";
}

std::string port_map_key_debug(const PortMapKey& key) {
  return fmt::format("PortMapKey {{ protocol_type: {}, address_type: {}, local_port: {} }}",
                     low_level_protocol_name(key.protocol_type), address_type_name(key.address_type), key.local_port);
}

std::string port_map_value_debug(const PortMapValue& value) {
  return fmt::format(
      "PortMapValue {{ ext_ip: {}, mapped_port: {}, timestamp: {}, renewal_lifetime: {}, renewal_attempts: {} }}",
      value.ext_ip.to_string(), value.mapped_port, value.timestamp, value.renewal_lifetime, value.renewal_attempts);
}

std::shared_ptr<IgdClient> system_igd_client(IgdRouteProbe probe) { return std::make_shared<SystemIgdClient>(probe); }

struct IGDManager::State {
  // Guards the fields below. It is not held during a gateway request or across a co_await, and
  // where request_mutex_ is needed too, that one is taken first.
  mutable std::mutex mutex;
  // No entry means that the type has not been probed; an entry without a value means that a probe
  // found no routable address.
  std::map<AddressType, std::optional<IpAddr>> local_ip_addrs;
  // Keyed by local address, with a null pointer after a search that found nothing. Shared
  // ownership lets a request go on using a gateway after the lock is released, even if reset
  // clears the map.
  std::map<IpAddr, std::shared_ptr<const IgdGateway>> gateways;
  std::map<IpAddr, std::optional<IpAddr>> gateway_external_addrs;
  std::map<PortMapKey, PortMapValue> port_maps;
  // One lock per address type, held by the worker during a query and by map_port during a mapping,
  // so the two do not overlap for one type. Reset keeps these locks.
  std::map<AddressType, std::shared_ptr<AsyncMutex<>>> probe_locks;
  // Set from start until stop; its presence is what counts as a running worker.
  std::shared_ptr<AsyncQueue<AddressType>> probe_sender;
  std::optional<StopSource> worker_stop_source;
  std::optional<MustJoinHandle<void>> worker_handle;
  // Advanced by reset: a request that started under an older generation keeps none of its results.
  std::uint64_t generation = 0;
};

IGDManager::IGDManager(std::string program_name, IGDManagerOptions options)
    : program_name_(std::move(program_name)), options_(std::move(options)), state_(std::make_shared<State>()) {
  if (!options_.client) options_.client = system_igd_client();
  if (!options_.monotonic_clock) options_.monotonic_clock = &steady_clock_micros;
}

// A running worker holds the manager, so only a stopped (or never started) one is destroyed.
IGDManager::~IGDManager() = default;

std::uint64_t IGDManager::now() const { return options_.monotonic_clock(); }

std::string IGDManager::description(LowLevelProtocolType protocol, std::uint16_t port) const {
  return fmt::format("{} map {} for port {}", program_name_, low_level_protocol_name(protocol), port);
}

// May be called again after stop, which leaves the three worker fields empty; a fresh queue and
// stop source are then made.
void IGDManager::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->probe_sender) return;
  auto queue = std::make_shared<AsyncQueue<AddressType>>();
  StopSource source;
  StopToken token = source.token();
  state_->probe_sender = queue;
  state_->worker_stop_source.emplace(std::move(source));
  state_->worker_handle.emplace(spawn(probe_worker(queue, std::move(token))));
}

// Takes the worker's parts out under the lock but waits outside it: the worker needs the same
// mutex to finish its query, so joining with the lock held would deadlock. A second call finds
// nothing and returns.
asio::awaitable<void> IGDManager::stop() {
  std::shared_ptr<AsyncQueue<AddressType>> sender;
  std::optional<StopSource> source;
  std::optional<MustJoinHandle<void>> handle;
  {
    std::lock_guard lock(state_->mutex);
    sender = std::move(state_->probe_sender);
    source = std::move(state_->worker_stop_source);
    handle = std::move(state_->worker_handle);
    state_->probe_sender.reset();
    // A moved-from optional still holds a value, so without these resets a second stop would join
    // a handle that was already given away.
    state_->worker_stop_source.reset();
    state_->worker_handle.reset();
  }
  if (sender) sender->close();
  source.reset();  // fires the worker's token
  // A query already under way is finished first, so this wait can last as long as its gateway
  // requests.
  if (handle) co_await handle->join();
}

bool IGDManager::worker_running() const {
  std::lock_guard lock(state_->mutex);
  return state_->probe_sender != nullptr;
}

// Returns without waiting for the result. A queued probe holds no lock until the worker reaches
// it, so a map_port that gets ahead of it sees what the maps held before.
void IGDManager::probe(AddressType type) {
  std::lock_guard lock(state_->mutex);
  // Made once and then kept: with a replaced lock, the worker and map_port could hold different
  // ones and no longer exclude each other.
  if (!state_->probe_locks.contains(type)) state_->probe_locks.emplace(type, std::make_shared<AsyncMutex<>>());
  if (!state_->probe_sender) return;
  if (!state_->probe_sender->push(AddressType{type})) {
    BRISEL_DEBUG("net", "failed to send IGD probe command: {}", "sending on a closed channel");
  }
}

// The worker, its queue and the probe locks stay, so probes already queued still run and fill the
// emptied maps. The gateway is not told to drop its mappings.
void IGDManager::reset() {
  std::lock_guard lock(state_->mutex);
  state_->local_ip_addrs.clear();
  state_->gateways.clear();
  state_->gateway_external_addrs.clear();
  state_->port_maps.clear();
  // Advanced under the same lock that clears the maps, so no request can pair old contents with
  // the new number.
  ++state_->generation;
}

// Handles one address type at a time, in queue order, until the token fires or the queue yields
// nothing more.
asio::awaitable<void> IGDManager::probe_worker(std::shared_ptr<AsyncQueue<AddressType>> queue, StopToken token) {
  auto self = shared_from_this();
  for (;;) {
    auto next = co_await timeout_at_stop_token(token, queue->pop());
    // The outer value is absent when the token fired, the inner one when the queue has no more to
    // give; both end the worker.
    if (!next || !*next) co_return;
    const AddressType type = **next;
    std::shared_ptr<AsyncMutex<>> probe_lock;
    {
      std::lock_guard lock(state_->mutex);
      if (auto it = state_->probe_locks.find(type); it != state_->probe_locks.end()) probe_lock = it->second;
    }
    if (!probe_lock) continue;
    // Waits for a map_port of the same type that is in progress, yet still gives way to a stop.
    auto locked = co_await timeout_at_stop_token(token, probe_lock->lock());
    if (!locked) co_return;
    // Lives to the end of the loop pass, so the lock covers the whole query and is free again
    // before the next pop.
    AsyncMutex<>::Guard guard = std::move(*locked);
    // The query is awaited to its end even when the token fires meanwhile (a search is bounded by
    // its 3 s time-out): a query left running could finish after the runtime that awaits it is gone.
    std::function<bool()> query = [self, type] {
      self->external_address_query(type);
      // The value is ignored; the worker only needs to learn that the query has ended.
      return true;
    };
    co_await igd_run_blocking<bool>(std::move(query));
    // Leaves the remaining queued types unprobed after a stop.
    if (token.stop_requested()) co_return;
  }
}

// Blocks, so it runs through igd_run_blocking. It does not take request_mutex_, so tick may talk
// to a gateway at the same time; a change of the maps in between is caught by the generation.
void IGDManager::external_address_query(AddressType type) {
  std::uint64_t generation = 0;
  const std::optional<IpAddr> local_ip = options_.client->find_local_ip(type);
  {
    std::lock_guard lock(state_->mutex);
    // Stored even when empty, so that map_port stops using an address that no longer has a route.
    state_->local_ip_addrs[type] = local_ip;
    // Noted before the slow requests, for comparison once they are done.
    generation = state_->generation;
  }
  if (!local_ip) {
    BRISEL_DEBUG("net", "no routable local ip for address_type={}", address_type_name(type));
    return;
  }
  std::shared_ptr<const IgdGateway> gateway;
  std::optional<IpAddr> external;
  auto found = options_.client->search_gateway(*local_ip, type, kUpnpSearchTimeoutMs);
  // A failed search still goes on to the store below, with a null gateway and no external address.
  if (!found) {
    BRISEL_DEBUG("net", "couldn't find {} igd: {}", type == AddressType::IPV4 ? "ipv4" : "ipv6", found.error().text);
  } else {
    gateway = std::make_shared<const IgdGateway>(std::move(*found));
    auto ext = options_.client->get_external_ip(*gateway);
    // The gateway is kept without an external address: tick can still renew through it, while
    // map_port makes no new mapping.
    if (!ext) {
      BRISEL_DEBUG("net", "couldn't get external ip from igd: {}", ext.error().text);
    } else {
      external = *ext;
    }
  }
  std::lock_guard lock(state_->mutex);
  // A reset while the query ran: the knowledge belongs to a network state that is gone.
  if (state_->generation != generation) return;
  // Overwrites the earlier entries even with empty results, so the maps show the latest probe and
  // not the last successful one.
  state_->gateways[*local_ip] = gateway;
  state_->gateway_external_addrs[*local_ip] = external;
}

// Waits for a running probe of the type, then looks up or creates the mapping on a blocking
// thread. Without an earlier probe there is no lock to wait for and no address on file, so the
// result is none.
asio::awaitable<std::optional<SocketAddress>> IGDManager::map_port(LowLevelProtocolType protocol, AddressType type,
                                                                   std::uint16_t local_port) {
  std::shared_ptr<AsyncMutex<>> probe_lock;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->probe_locks.find(type); it != state_->probe_locks.end()) probe_lock = it->second;
  }
  // Declared outside the job so that the probe lock is held until the gateway has answered and the
  // coroutine ends.
  std::optional<AsyncMutex<>::Guard> guard;
  if (probe_lock) guard.emplace(co_await probe_lock->lock());
  auto self = shared_from_this();
  const std::string desc = description(protocol, local_port);
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  std::function<std::optional<SocketAddress>()> work = [self, protocol, type, local_port, desc]() -> std::optional<SocketAddress> {
    // Taken inside the job because waiting for it blocks, and because a std::mutex must be
    // unlocked by the thread that locked it, which a suspended coroutine cannot promise. The
    // lookup comes after it, so of two simultaneous calls for one port the second finds the first
    // one's mapping.
    std::lock_guard requests(self->request_mutex_);
    const PortMapKey key{protocol, type, local_port};
    std::optional<IpAddr> local_ip;
    std::shared_ptr<const IgdGateway> gateway;
    std::optional<IpAddr> external;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(self->state_->mutex);
      const State& s = *self->state_;
      // A known mapping is returned as recorded, without asking the gateway or looking at its age;
      // its upkeep is left to tick.
      if (auto it = s.port_maps.find(key); it != s.port_maps.end()) {
        return SocketAddress{canonical_address(address_from_asio(it->second.ext_ip)), it->second.mapped_port};
      }
      if (auto it = s.local_ip_addrs.find(type); it != s.local_ip_addrs.end()) local_ip = it->second;
      if (!local_ip) return std::nullopt;
      if (auto it = s.gateways.find(*local_ip); it != s.gateways.end()) gateway = it->second;
      if (auto it = s.gateway_external_addrs.find(*local_ip); it != s.gateway_external_addrs.end()) external = it->second;
      generation = s.generation;
    }
    if (!gateway || !external) return std::nullopt;
    const AddressType reported = igd_address_type_of(*external);
    if (reported != type) {
      BRISEL_DEBUG("net", "mismatched ip address type from igd, wanted {}, got {}",
                   type == AddressType::IPV4 ? "v4" : "v6", reported == AddressType::IPV4 ? "v4" : "v6");
      return std::nullopt;
    }
    // Serves merely as an address and port pair, for UDP mappings too; the transport is passed
    // separately.
    const asio::ip::tcp::endpoint local(*local_ip, local_port);
    auto mapped = self->options_.client->add_any_port(*gateway, igd_protocol_of(protocol), local, igd_lease_seconds(), desc);
    if (!mapped) {
      BRISEL_DEBUG("net", "upnp failed to map external port: {}", mapped.error().text);
      return std::nullopt;
    }
    std::lock_guard lock(self->state_->mutex);
    if (self->state_->generation != generation) {
      // Reset while the gateway answered: the mapping lapses there with its lease.
      return std::nullopt;
    }
    // The clock is read after the gateway's answer, and the first renewal falls due 60 s after
    // that reading.
    self->state_->port_maps[key] = PortMapValue{*external, *mapped, self->now(), kUpnpRenewalLifetimeUs, 0};
    return SocketAddress{canonical_address(address_from_asio(*external)), *mapped};
  };
  co_return co_await igd_run_blocking<std::optional<SocketAddress>>(std::move(work));
}

// Sorts the mappings into lapsed and due ones under the lock, then works on the copies on a
// blocking thread. Lapsed ones are removed and mapped anew, due ones are renewed on the same
// external port.
asio::awaitable<Result<bool, std::string>> IGDManager::tick() {
  std::vector<std::pair<PortMapKey, PortMapValue>> full_renews;
  std::vector<std::pair<PortMapKey, PortMapValue>> renews;
  {
    std::lock_guard lock(state_->mutex);
    // The clock runs with the mutex held, here and where mappings are stored, so a supplied clock
    // must not call methods of the manager that lock it.
    const std::uint64_t t = now();
    for (const auto& [key, value] : state_->port_maps) {
      // A clock reading at or before the timestamp counts as no time passed; a plain unsigned
      // subtraction would wrap to a huge age and force a new mapping.
      const std::uint64_t elapsed = t > value.timestamp ? t - value.timestamp : 0;
      // For a mapping made at 0 s, a tick at 59 s does nothing, one at 60 s renews it, and one at
      // 120 s makes it afresh.
      if (elapsed >= kUpnpMappingLeaseUs || value.renewal_attempts >= kUpnpMaxRenewalAttempts) {
        full_renews.emplace_back(key, value);
      } else if (elapsed >= value.renewal_lifetime) {
        renews.emplace_back(key, value);
      }
    }
  }
  // Spares a blocking thread when nothing is due.
  if (full_renews.empty() && renews.empty()) co_return true;
  auto self = shared_from_this();
  std::function<Result<bool, std::string>()> work =
      [self, full_renews = std::move(full_renews), renews = std::move(renews)]() -> Result<bool, std::string> {
        std::lock_guard requests(self->request_mutex_);
        State& s = *self->state_;
        // The gateway and local address of a key, or the error naming what is missing.
        struct Target {
          IpAddr local_ip;
          std::shared_ptr<const IgdGateway> gateway;
          std::uint64_t generation = 0;
        };
        // Copies what a request needs and notes the generation, so that the mutex is free while
        // the gateway answers. It runs anew for each mapping, and a missing entry ends the whole
        // tick with an error.
        const auto target_of = [&](const PortMapKey& key, std::string_view no_gateway) -> Result<Target, std::string> {
          std::lock_guard lock(s.mutex);
          std::optional<IpAddr> local_ip;
          if (auto it = s.local_ip_addrs.find(key.address_type); it != s.local_ip_addrs.end()) local_ip = it->second;
          if (!local_ip) return Err(std::string("local ip missing for address type"));
          std::shared_ptr<const IgdGateway> gateway;
          if (auto it = s.gateways.find(*local_ip); it != s.gateways.end()) gateway = it->second;
          if (!gateway) return Err(std::string(no_gateway));
          return Target{*local_ip, std::move(gateway), s.generation};
        };
        for (const auto& [key, old] : full_renews) {
          auto target = target_of(key, "gateway missing for interface");
          if (!target) return Err(target.error());
          const IgdProtocol protocol = igd_protocol_of(key.protocol_type);
          (void)self->options_.client->remove_port(*target->gateway, protocol, old.mapped_port);
          {
            std::lock_guard lock(s.mutex);
            // Erased before the new mapping is asked for: if that fails, tick has no entry left to
            // retry, and a later map_port has to create the mapping.
            if (s.generation == target->generation) s.port_maps.erase(key);
          }
          const asio::ip::tcp::endpoint local(target->local_ip, key.local_port);
          auto mapped = self->options_.client->add_any_port(*target->gateway, protocol, local, igd_lease_seconds(),
                                                            self->description(key.protocol_type, key.local_port));
          // Ends the tick early. The mappings not yet reached keep their entries unchanged and
          // come up again in the next tick.
          if (!mapped) {
            BRISEL_INFO("net", "failed to full-renew mapped port {} -> {}: {}", port_map_value_debug(old),
                        port_map_key_debug(key), mapped.error().text);
            return false;
          }
          BRISEL_DEBUG("net", "full-renewed mapped port {} -> {}", port_map_value_debug(old), port_map_key_debug(key));
          std::lock_guard lock(s.mutex);
          // Without this check a reset during the request would be undone by putting the mapping
          // back into the cleared map.
          if (s.generation == target->generation) {
            // The external port may differ from the old one, while the external address is carried
            // over without asking the gateway again.
            s.port_maps[key] = PortMapValue{old.ext_ip, *mapped, self->now(), kUpnpRenewalLifetimeUs, 0};
          }
        }
        for (const auto& [key, old] : renews) {
          auto target = target_of(key, "gateway missing for address type");
          if (!target) return Err(target.error());
          const asio::ip::tcp::endpoint local(target->local_ip, key.local_port);
          // Asks for the same external port, so a successful renewal leaves the address that
          // map_port returned unchanged.
          auto renewed = self->options_.client->add_port(*target->gateway, igd_protocol_of(key.protocol_type),
                                                         old.mapped_port, local, igd_lease_seconds(),
                                                         self->description(key.protocol_type, key.local_port));
          std::lock_guard lock(s.mutex);
          // Drops just this result; the next mapping looks up its own target and generation.
          if (s.generation != target->generation) continue;
          if (renewed) {
            BRISEL_TRACE("net", "renewed mapped port {} -> {}", port_map_value_debug(old), port_map_key_debug(key));
            s.port_maps[key] = PortMapValue{old.ext_ip, old.mapped_port, self->now(), kUpnpRenewalLifetimeUs, 0};
          } else {
            BRISEL_DEBUG("net", "failed to renew mapped port {} -> {}: {}", port_map_value_debug(old),
                         port_map_key_debug(key), renewed.error().text);
            // The timestamp stays that of the last success, so the age goes on growing towards the
            // lease's end.
            PortMapValue next = old;
            // Caps the sum at the type's maximum instead of letting it overflow.
            const TimestampDuration sum = old.renewal_lifetime > std::numeric_limits<TimestampDuration>::max() - kUpnpMappingLeaseUs
                                              ? std::numeric_limits<TimestampDuration>::max()
                                              : old.renewal_lifetime + kUpnpMappingLeaseUs;
            // Moves the next try halfway towards the lease's end: from 60 s to (60 + 120) / 2 = 90
            // s, then to 105 s. A third failure brings the attempts to 3, and the next tick makes
            // the mapping afresh.
            next.renewal_lifetime = sum / 2;
            next.renewal_attempts = old.renewal_attempts + 1;
            s.port_maps[key] = next;
          }
        }
        // Also reached when plain renewals failed, as those are only counted in their entries.
        return true;
      };
  co_return co_await igd_run_blocking<Result<bool, std::string>>(std::move(work));
}

std::map<PortMapKey, PortMapValue> IGDManager::port_maps() const {
  std::lock_guard lock(state_->mutex);
  return state_->port_maps;
}

// The outer optional is empty when the type has not been probed since the last reset, the inner
// one when the probe found no address.
std::optional<std::optional<IpAddr>> IGDManager::local_ip_addr(AddressType type) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->local_ip_addrs.find(type);
  if (it == state_->local_ip_addrs.end()) return std::nullopt;
  return it->second;
}

// Gives none both for an address not on file and for one whose gateway is absent or reported no
// external address.
std::optional<IpAddr> IGDManager::gateway_external_addr(const IpAddr& local_ip) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->gateway_external_addrs.find(local_ip);
  if (it == state_->gateway_external_addrs.end()) return std::nullopt;
  return it->second;
}

bool IGDManager::has_gateway(const IpAddr& local_ip) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->gateways.find(local_ip);
  // A null entry records a search without a result and counts as no gateway.
  return it != state_->gateways.end() && it->second != nullptr;
}

}  // namespace brisel
