#pragma once
// Sockets of the network layer with the options it needs, and the probes of the local address
// the system would use to reach the IPv4 or IPv6 Internet.
//
// "Not available" (the address cannot be bound now) is no error: those operations return an
// empty optional so that callers move on to the next port or address.
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-tools/src/network_interfaces/ip_address.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

inline constexpr int kTcpListenBacklog = 128;

// Tests the address with a plain bind (no address reuse), then returns open_shared_udp_socket.
IoResult<std::optional<boost::asio::ip::udp::socket>> open_udp_socket(const boost::asio::any_io_executor& executor,
                                                                      const boost::asio::ip::udp::endpoint& local);
// IPv6-only for IPv6, reuse-address, bound, non-blocking on `executor`.
IoResult<std::optional<boost::asio::ip::udp::socket>> open_shared_udp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& local);
// Tests the address with a plain bind, then binds a socket with linger 0, no-delay, IPv6-only and
// reuse-address and listens with a backlog of 128.
IoResult<std::optional<boost::asio::ip::tcp::acceptor>> open_tcp_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& local);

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
