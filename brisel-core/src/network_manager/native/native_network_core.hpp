#pragma once
// The parts of the node's native network that carry traffic: the UDP handlers with their receive
// loops and outbound source handlers, the TCP listeners with inbound protocol detection, the
// protocol dispatch of connects and hole punches, and the sending of data to a dial info.
//
// The desktop's native network (start-up, interface watching, address discovery, port mapping)
// builds on this core; so does the loopback stand-in the tests use.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/native/accept_slots.hpp"
#include "brisel-core/src/network_manager/native/platform_network.hpp"
#include "brisel-core/src/network_manager/native/raw_udp.hpp"
#include "brisel-tools/src/async_peek_stream.hpp"
#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/socket_tools.hpp"
#include "brisel-tools/src/startup_lock.hpp"

namespace brisel {

inline constexpr std::uint32_t kHolePunchTtl = 3;
inline constexpr int kMaxConsecutiveErrors = 16;

enum class Recognition : std::uint8_t { Yes, No, NeedMore };

// Recognises one stream protocol on an accepted stream.
class AcceptHandler {
 public:
  virtual ~AcceptHandler() = default;
  virtual std::unique_ptr<AcceptHandler> clone() const = 0;
  // Whether the first bytes of a stream (all that has arrived so far) are this protocol's.
  virtual Recognition recognise(ByteView first_bytes) const = 0;
  // Nothing when the stream does not speak this protocol; an error when it does but setting it
  // up failed.
  virtual boost::asio::awaitable<IoResult<std::optional<ProtocolNetworkConnectionPtr>>> on_accept_async(
      AsyncPeekStream stream, SocketAddress peer_address, SocketAddress local_address) = 0;
};
using AcceptHandlerFactory = std::function<std::unique_ptr<AcceptHandler>(const BriselComponentRegistry&)>;

// Raw TCP: a stream whose first two bytes are the frame magic.
std::unique_ptr<AcceptHandler> new_tcp_accept_handler(const BriselComponentRegistry& registry);
// WebSocket: a stream that begins with "GET /" plus the configured path.
std::unique_ptr<AcceptHandler> new_ws_accept_handler(const BriselComponentRegistry& registry);

struct TcpListenerState {
  mutable std::shared_mutex mutex;
  SocketAddress listen_address;
  std::vector<std::unique_ptr<AcceptHandler>> accept_handlers;
};

// Handlers handed to a running UDP listener task.
class UdpListenerCommandChannel;

struct BindSet {
  std::vector<Address> addresses;
  std::uint16_t port = 0;
  bool search = false;
};

class NativeNetworkCore : public PlatformNetwork {
 public:
  explicit NativeNetworkCore(BriselComponentRegistry registry);
  ~NativeNetworkCore() override;

  const BriselComponentRegistry& registry() const { return registry_; }
  StartupLock& startup_lock() { return startup_lock_; }

  // Traffic (PlatformNetwork).
  boost::asio::awaitable<Result<NetworkResult<UniqueFlow>, NetworkError>> send_data_to_dial_info(
      DialInfo dial_info, Bytes data, UdpSendFor send_for) override;
  boost::asio::awaitable<Result<NetworkResult<ProtocolNetworkConnectionPtr>, NetworkError>> connect_to_dial_info(
      std::optional<SocketAddress> local_address, DialInfo dial_info, std::uint32_t timeout_ms) override;
  boost::asio::awaitable<Result<NetworkResult<Flow>, NetworkError>> send_hole_punch_to_dial_info(
      DialInfo dial_info, UdpSendFor send_for) override;
  boost::asio::awaitable<Result<NetworkResult<void>, NetworkError>> send_oneshot_to_dial_info(
      DialInfo dial_info, Bytes data, UdpSendFor send_for) override;
  boost::asio::awaitable<Result<NetworkResult<Bytes>, NetworkError>> send_recv_oneshot_to_dial_info(
      DialInfo dial_info, Bytes data, std::uint32_t timeout_ms, UdpSendFor send_for) override;
  boost::asio::awaitable<Result<ExistingFlowSendResult, NetworkError>> send_data_to_existing_flow(
      Flow flow, Bytes data, UdpSendFor send_for) override;
  std::optional<Result<ExistingFlowSendResult, NetworkError>> try_send_data_to_existing_flow_now(
      const Flow& flow, Bytes& data, const UdpSendFor& send_for) override;
  std::optional<SocketAddress> get_preferred_local_address(const DialInfo& dial_info) const override;
  std::optional<SocketAddress> get_preferred_local_address(ProtocolType protocol,
                                                           AddressType address_type) const override;

  // UDP sockets and their receive loops. The address's refusal when it cannot be bound now.
  Result<Bound<void>, NetworkError> create_udp_protocol_handler(SocketAddress address);
  void update_udp_outbound_source_handlers();
  std::optional<RawUdpProtocolHandler> find_best_udp_protocol_handler(bool ipv6,
                                                                      std::optional<SocketAddress> local) const;
  // Starts the task that runs one receive loop per registered handler (and per handler added
  // later); the network must be started.
  void start_udp_listener_task();
  void set_interface_addresses(std::vector<Address> addresses);

  // TCP listeners. Without a port search, the first address that cannot be bound ends the start
  // with its refusal.
  boost::asio::awaitable<Result<Bound<void>, NetworkError>> start_tcp_protocol_listener(BindSet bind_set,
                                                                                 ProtocolType protocol,
                                                                                 AcceptHandlerFactory factory);
  void set_preferred_local_address(ProtocolType protocol, SocketAddress address);

  // Lifecycle of the traffic parts: a fresh stop source at start; stopping stops every UDP
  // handler, then fires it, and joins the tasks.
  Result<void, std::string> start_core();
  boost::asio::awaitable<void> stop_core();
  // The network-wide stop token of the current start (one that never fires while stopped).
  StopToken stop_token_for_tests() const;
  bool restart_requested() const;
  std::vector<SocketAddress> udp_handler_addresses() const;
  std::vector<SocketAddress> listening_addresses(ProtocolType protocol) const;
  // The slots of accepted streams still in protocol detection, shared by every listener.
  const AcceptSlots& accept_slots() const { return *accept_slots_; }
  bool inbound_stream_in_progress_from(const Address& remote) const override;

  struct State;

 protected:
  void request_restart();

 private:
  BriselComponentRegistry registry_;
  StartupLock startup_lock_;
  std::shared_ptr<State> state_;
  std::shared_ptr<AcceptSlots> accept_slots_;
};

// The receive loop of one handler: hands every message to the receive path until stopped
// (success) or until 16 receive errors in a row (that error).
boost::asio::awaitable<IoResult<void>> udp_recv_loop(BriselComponentRegistry registry, RawUdpProtocolHandler handler,
                                                     StopToken stop);

// The accepted-stream handling of one listener (exposed for the detection tests).
boost::asio::awaitable<std::optional<ProtocolNetworkConnectionPtr>> detect_inbound_protocol(
    AsyncPeekStream stream, SocketAddress peer, SocketAddress local,
    std::vector<std::unique_ptr<AcceptHandler>> handlers, std::uint32_t initial_timeout_ms);

}  // namespace brisel
