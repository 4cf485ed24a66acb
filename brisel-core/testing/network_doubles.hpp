#pragma once
// Stand-ins for what the connection layer needs of the network manager and the routing table,
// and a loopback platform network that binds real listeners and handlers: a test builds a
// NetworkTestNode, starts its network on loopback addresses and watches what arrives.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/connection_manager.hpp"
#include "brisel-core/src/network_manager/connection_surfaces.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/online_detector.hpp"
#include "brisel-core/testing/quiet_component.hpp"

namespace brisel::testing {

// A routing-table entry that records what the connection layer told it.
class FakeNodeRef final : public ConnectionNodeRef, public std::enable_shared_from_this<FakeNodeRef> {
 public:
  explicit FakeNodeRef(std::string name, bool has_dial_info = true) : name_(std::move(name)), has_dial_info_(has_dial_info) {}
  bool same_entry(const ConnectionNodeRef& other) const override { return &other == this; }
  std::string to_string() const override { return name_; }
  void record_connection_lifetime(TimestampDuration lifetime) override;
  void failed_to_send(Timestamp ts, ProtocolType protocol, AddressType address_type) override;
  void set_punishment(std::optional<PunishmentCause> cause) override;
  bool has_dial_info(RoutingDomain) const override { return has_dial_info_; }

  std::vector<TimestampDuration> lifetimes() const;
  std::size_t failed_sends() const;
  std::optional<PunishmentCause> punishment() const;
  std::size_t last_flows_cleared() const;

 private:
  std::string name_;
  bool has_dial_info_;
  mutable std::mutex mutex_;
  std::vector<TimestampDuration> lifetimes_;
  std::size_t failed_sends_ = 0;
  std::optional<PunishmentCause> punishment_;
  std::size_t last_flows_cleared_ = 0;
};

// A routing domain change the fake routing table announces on the event bus.
struct FakeRelayChangeEvent {
  static constexpr std::string_view kEventTypeName = "FakeRelayChangeEvent";
};

struct RoutingScript {
  mutable std::mutex mutex;
  std::vector<SocketAddress> own_addresses;
  std::map<RoutingDomain, std::vector<RelayAddresses>> relays;
  std::map<NodeId, std::shared_ptr<FakeNodeRef>> nodes;
  // Called on every lookup, outside the script's mutex (a test watches what a caller holds then).
  std::function<void(const NodeId&)> on_lookup;
};

class FakeRoutingTable final : public QuietComponent, public RoutingTableConnectionAPI {
 public:
  FakeRoutingTable(const BriselComponentRegistry& registry, std::shared_ptr<RoutingScript> script)
      : QuietComponent(registry, "RoutingTable"), script_(std::move(script)) {}

  bool is_own_address(const SocketAddress& address) const override;
  std::vector<RelayAddresses> relays(RoutingDomain domain) const override;
  ConnectionNodeRefPtr lookup_node_ref(const NodeId& node_id) const override;
  std::vector<EventBusSubscription> subscribe_relay_changes(EventBus& bus,
                                                            std::function<boost::asio::awaitable<void>()> handler) override;

 private:
  std::shared_ptr<RoutingScript> script_;
};

// One received message and the flow it came on.
struct ReceivedMessage {
  Bytes message;
  Flow flow;
};

struct NetworkScript {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedMessage> received;
  // Failures and delays of on_recv_envelope, consumed in order.
  std::vector<std::optional<std::string>> recv_failures;
  std::uint32_t recv_delay_ms = 0;
  std::map<std::string, std::uint64_t> sent_bytes;  // by address text
  std::map<std::string, std::uint64_t> received_bytes;
  bool public_internet_offline = false;
  std::shared_ptr<AddressFilter> address_filter;
  std::shared_ptr<PlatformNetwork> net;
  std::shared_ptr<ConnectionManager> connection_manager;

  // Waits (bounded) until at least `count` messages arrived; false on time-out.
  bool wait_received(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<ReceivedMessage> received_messages() const;
  std::uint64_t sent_to(const Address& address) const;
};

class FakeNetworkManager final : public QuietComponent, public NetworkManagerConnectionAPI {
 public:
  FakeNetworkManager(const BriselComponentRegistry& registry, std::shared_ptr<NetworkScript> script)
      : QuietComponent(registry, "NetworkManager"), script_(std::move(script)) {}

  boost::asio::awaitable<Result<bool, std::string>> on_recv_envelope(Bytes message, Flow flow) override;
  void stats_packet_sent(const Address& address, std::uint64_t bytes) override;
  void stats_packet_rcvd(const Address& address, std::uint64_t bytes) override;
  std::shared_ptr<AddressFilter> address_filter() const override;
  std::shared_ptr<PlatformNetwork> net() const override;
  std::shared_ptr<ConnectionManager> connection_manager() const override;
  bool public_internet_offline() const override;
  // A real detector, beside the scripted offline flag.
  OnlineDetector& online_detector() override { return detector_; }

 private:
  std::shared_ptr<NetworkScript> script_;
  OnlineDetector detector_{registry()};
};

// What the loopback platform network listens on.
struct LoopbackListenConfig {
  std::vector<Address> addresses;  // 127.0.0.1 and/or ::1
  std::uint16_t tcp_port = 0;      // 0: any free port
  std::uint16_t ws_port = 0;       // same as tcp_port to share one socket
  std::uint16_t udp_port = 0;
  bool tcp = true;
  bool ws = true;
  bool udp = true;
};

// The platform network of tests: the real handlers and listeners on the configured addresses.
class LoopbackPlatformNetwork final : public NativeNetworkCore {
 public:
  explicit LoopbackPlatformNetwork(BriselComponentRegistry registry) : NativeNetworkCore(std::move(registry)) {}

  // Binds WS then TCP listeners, then UDP handlers, and starts the UDP listener task.
  boost::asio::awaitable<Result<void, std::string>> startup(LoopbackListenConfig config);
  boost::asio::awaitable<void> shutdown();

  std::optional<SocketAddress> get_preferred_local_address_by_routing_domain(const DialInfo&) const override {
    return std::nullopt;
  }
  RoutingDomainSet routing_domain_detect_address_changes() const override;
  bool routing_domain_request_confirm_dial_info(RoutingDomain domain) override;

  void set_detect_address_changes(RoutingDomainSet domains);
  std::size_t confirm_requests(RoutingDomain domain) const;

 private:
  mutable std::mutex mutex_;
  RoutingDomainSet detect_{};
  std::map<RoutingDomain, std::size_t> confirms_;
};

// A registry with the fake network manager and routing table, an address filter, a connection
// manager and a loopback platform network.
struct NetworkTestNode {
  explicit NetworkTestNode(std::string name, std::uint32_t max_connections = 32,
                           ConnectionManager::Clock clock = {}, AddressFilter::Clock filter_clock = {});
  ~NetworkTestNode();

  // Starts the connection manager and the platform network (on the current runtime).
  boost::asio::awaitable<Result<void, std::string>> start(LoopbackListenConfig config);
  boost::asio::awaitable<void> stop();

  std::shared_ptr<RoutingScript> routing = std::make_shared<RoutingScript>();
  std::shared_ptr<NetworkScript> network = std::make_shared<NetworkScript>();
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<LoopbackPlatformNetwork> platform;
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<AddressFilter> filter;
};

Address loopback_v4();
Address loopback_v6();

}  // namespace brisel::testing
