#pragma once
// The node's UPnP port mappings: per address type, the local address that reaches the Internet,
// the gateway that answers a search from it and the external address that gateway reports (a
// probe); a mapping made on request for a bound port, renewed before its 120 s lease ends and made
// afresh after three failed renewals or a lapsed lease. Every gateway request blocks, so it runs on
// the blocking threads; requests are serialised there, the maps sit behind a short lock, and a
// reset makes the results of requests already in flight void.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brisel-core/src/network_manager/async_queue.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/igd/igd.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

// The transport of a mapped port: TCP also carries WebSocket.
enum class LowLevelProtocolType : std::uint8_t { UDP = 0, TCP = 1 };
std::string_view low_level_protocol_name(LowLevelProtocolType p);  // "UDP", "TCP"

struct PortMapKey {
  LowLevelProtocolType protocol_type = LowLevelProtocolType::UDP;
  AddressType address_type = AddressType::IPV4;
  std::uint16_t local_port = 0;
  friend auto operator<=>(const PortMapKey&, const PortMapKey&) = default;
};
struct PortMapValue {
  IpAddr ext_ip;
  std::uint16_t mapped_port = 0;
  // Monotonic microseconds of the last creation or renewal.
  Timestamp timestamp = 0;
  TimestampDuration renewal_lifetime = 0;
  std::uint32_t renewal_attempts = 0;
  friend bool operator==(const PortMapValue&, const PortMapValue&) = default;
};
// "PortMapKey { protocol_type: UDP, address_type: IPV4, local_port: 5150 }"
std::string port_map_key_debug(const PortMapKey& key);
// "PortMapValue { ext_ip: 11.0.0.1, mapped_port: 40000, timestamp: 1, renewal_lifetime: 60000000, renewal_attempts: 0 }"
std::string port_map_value_debug(const PortMapValue& value);

inline constexpr TimestampDuration kUpnpMappingLeaseUs = 120'000'000;
inline constexpr TimestampDuration kUpnpRenewalLifetimeUs = 60'000'000;
inline constexpr std::uint32_t kUpnpMaxRenewalAttempts = 3;
inline constexpr std::uint64_t kUpnpSearchTimeoutMs = 3000;

// The blocking gateway work the manager does; the real client, or a scripted one in tests.
class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // The local address through which the host would reach the Internet (no datagram is sent).
  virtual std::optional<IpAddr> find_local_ip(AddressType type) = 0;
  virtual Result<IgdGateway, IgdError> search_gateway(const IpAddr& local_ip, AddressType type,
                                                      std::uint64_t timeout_ms) = 0;
  virtual Result<IpAddr, IgdError> get_external_ip(const IgdGateway& gateway) = 0;
  virtual Result<std::uint16_t, IgdError> add_any_port(const IgdGateway& gateway, IgdProtocol protocol,
                                                       const boost::asio::ip::tcp::endpoint& local,
                                                       std::uint32_t lease_s, std::string_view description) = 0;
  virtual Result<void, IgdError> add_port(const IgdGateway& gateway, IgdProtocol protocol, std::uint16_t external_port,
                                          const boost::asio::ip::tcp::endpoint& local, std::uint32_t lease_s,
                                          std::string_view description) = 0;
  virtual Result<void, IgdError> remove_port(const IgdGateway& gateway, IgdProtocol protocol,
                                             std::uint16_t external_port) = 0;
};

// Where the local-address choice aims its unsent connect: a public resolver's address by default,
// something reachable inside a test network otherwise.
struct IgdRouteProbe {
  boost::asio::ip::udp::endpoint ipv4{boost::asio::ip::make_address_v4("8.8.8.8"), 80};
  boost::asio::ip::udp::endpoint ipv6{boost::asio::ip::make_address_v6("2001:4860:4860::8888"), 80};
};
std::shared_ptr<IgdClient> system_igd_client(IgdRouteProbe probe = {});

struct IGDManagerOptions {
  std::shared_ptr<IgdClient> client;  // the system client when empty
  // Monotonic microseconds (renewals fall due on it); the steady clock when empty.
  std::function<std::uint64_t()> monotonic_clock;
};

class IGDManager : public std::enable_shared_from_this<IGDManager> {
 public:
  IGDManager(std::string program_name, IGDManagerOptions options = {});
  ~IGDManager();

  // Starts the probe worker unless it runs.
  void start();
  // Ends the worker and waits for it; the maps stay.
  boost::asio::awaitable<void> stop();
  // Queues a probe of the address type (only its lock is made before start).
  void probe(AddressType type);
  // Forgets every address, gateway and mapping; results of requests in flight are dropped.
  void reset();
  // The external socket address of a mapping for the port, made when there is none; none when the
  // manager lacks what a mapping needs or the gateway refuses.
  boost::asio::awaitable<std::optional<SocketAddress>> map_port(LowLevelProtocolType protocol, AddressType type,
                                                                std::uint16_t local_port);
  // Renews what is due: false when a mapping could not be made afresh, an error when the maps
  // lack the local address or gateway of a due mapping.
  boost::asio::awaitable<Result<bool, std::string>> tick();

  // For tests and diagnostics.
  std::map<PortMapKey, PortMapValue> port_maps() const;
  std::optional<std::optional<IpAddr>> local_ip_addr(AddressType type) const;
  std::optional<IpAddr> gateway_external_addr(const IpAddr& local_ip) const;
  bool has_gateway(const IpAddr& local_ip) const;
  bool worker_running() const;

  struct State;

 private:
  boost::asio::awaitable<void> probe_worker(std::shared_ptr<AsyncQueue<AddressType>> queue, StopToken token);
  void external_address_query(AddressType type);
  std::uint64_t now() const;
  std::string description(LowLevelProtocolType protocol, std::uint16_t port) const;

  std::string program_name_;
  IGDManagerOptions options_;
  std::shared_ptr<State> state_;
  // Serialises the gateway requests of map_port and tick (held on a blocking thread only).
  std::mutex request_mutex_;
};

}  // namespace brisel
