#pragma once
// Sockets of the network layer with the options it needs, and the probes of the local address
// the system would use to reach the IPv4 or IPv6 Internet.
//
// "Not available" (the address cannot be bound now) is no error: those operations return the
// system's refusal in place of the socket, so that callers move on to the next port or address,
// and a caller that gives up can say what was refused and why.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-tools/src/network_interfaces/ip_address.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

inline constexpr int kTcpListenBacklog = 128;

// The system refused an address: which step ("plain bind", "test bind", "bind", "listen") of
// which endpoint, and its error (address in use, address not available, ...).
struct BindRefused {
  std::string step;
  std::string endpoint;  // "192.0.2.1:5150", "[2001:db8::1]:5150"
  IoError cause;
  // "<step> of <endpoint>: <error text> (os error N)"
  std::string to_string() const;
};

// A socket bound to the asked address, or the system's refusal of the address.
template <class T>
using Bound = std::expected<T, BindRefused>;

// Tests the address with a plain bind (no address reuse), then returns open_shared_udp_socket.
IoResult<Bound<boost::asio::ip::udp::socket>> open_udp_socket(const boost::asio::any_io_executor& executor,
                                                              const boost::asio::ip::udp::endpoint& local);
// IPv6-only for IPv6, reuse-address, bound, non-blocking on `executor`.
IoResult<Bound<boost::asio::ip::udp::socket>> open_shared_udp_socket(const boost::asio::any_io_executor& executor,
                                                                     const boost::asio::ip::udp::endpoint& local);
// The same without address reuse: a socket of its own, for a port the system picks. With reuse the
// system may pick the port of another socket that reuses its address, and datagrams to the port
// then reach that socket instead.
IoResult<Bound<boost::asio::ip::udp::socket>> open_private_udp_socket(const boost::asio::any_io_executor& executor,
                                                                      const boost::asio::ip::udp::endpoint& local);
// Tests the address with a bind that reuses the address but not the port (refused by a listener
// or a socket bound without reuse, not by a connection in TIME_WAIT), then binds a socket with
// linger 0, no-delay, IPv6-only, address and port reuse and listens with a backlog of 128.
IoResult<Bound<boost::asio::ip::tcp::acceptor>> open_tcp_listener(const boost::asio::any_io_executor& executor,
                                                                  const boost::asio::ip::tcp::endpoint& local);

// Connects on the calling coroutine's executor, within `timeout_ms`: the stream, Timeout, or an
// I/O error (a local address that cannot be bound is an AddrInUse error).
boost::asio::awaitable<IoResult<NetworkResult<boost::asio::ip::tcp::socket>>> connect_tcp_stream(
    std::optional<boost::asio::ip::tcp::endpoint> local, boost::asio::ip::tcp::endpoint remote,
    std::uint32_t timeout_ms);

// Linger on with the given whole seconds, or off without a duration.
IoResult<void> set_stream_linger(boost::asio::ip::tcp::socket& stream, std::optional<std::chrono::seconds> linger);

// The local address of the default route of each family (no packet is sent); nothing when
// there is no such route.
std::optional<Ipv4Addr> probe_ipv4_route_address();
std::optional<Ipv6Addr> probe_ipv6_route_address();

}  // namespace brisel
