#include "brisel-tools/src/socket_tools.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-tools/src/gcc_false_positive.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

IoError io_error(const boost::system::error_code& ec) { return IoError::from_error_code(ec); }

template <class Endpoint>
std::unexpected<BindRefused> refused(std::string step, const Endpoint& ep, const boost::system::error_code& ec) {
  const auto address = ep.address();
  // g++ 12 reads libstdc++'s insert at the front ("text" + a temporary string) as an overlapping copy.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ":" + std::to_string(ep.port());
  BRISEL_GCC_FALSE_POSITIVE_END
  return std::unexpected(BindRefused{std::move(step), std::move(text), io_error(ec)});
}

// Creates a socket of the endpoint's family with the options of a default TCP socket
// (linger on with 0 s, no-delay, IPv6-only for IPv6), plus reuse-address when `shared`.
template <class Socket, class Endpoint>
IoResult<void> open_tcp_with_options(Socket& s, const Endpoint& ep, bool shared) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.set_option(asio::socket_base::linger(true, 0), ec);
  if (!ec) s.set_option(tcp::no_delay(true), ec);
  if (!ec && ep.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec && shared) s.set_option(asio::socket_base::reuse_address(true), ec);
#ifdef SO_REUSEPORT
  // Linux refuses a second bind to a port in the listening state unless both sockets ask for it
  // (Windows' address reuse allows it): outbound connections leave from the listener's port.
  if (!ec && shared) {
    const int one = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }
#endif
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// The route probe: bind to the unspecified address, connect a UDP socket (sends nothing) and
// read the local address the system chose.
template <class SockAddr>
bool route_probe(int family, const SockAddr& target, SockAddr& local) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SockAddr any{};
  if constexpr (std::is_same_v<SockAddr, sockaddr_in>) {
    any.sin_family = AF_INET;
  } else {
    any.sin6_family = AF_INET6;
  }
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  socklen_t len = sizeof local;
  ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && len >= sizeof local;
  ::close(fd);
  return ok;
}

}  // namespace

std::string BindRefused::to_string() const { return step + " of " + endpoint + ": " + cause.to_string(); }

IoResult<Bound<udp::socket>> open_udp_socket(const asio::any_io_executor& executor, const udp::endpoint& local) {
  {
    udp::socket test(executor);
    boost::system::error_code ec;
    test.open(local.protocol(), ec);
    if (!ec && local.address().is_v6()) test.set_option(asio::ip::v6_only(true), ec);
    if (ec) return std::unexpected(io_error(ec));
    test.bind(local, ec);
    if (ec) return Bound<udp::socket>(refused("plain bind", local, ec));
  }
  return open_shared_udp_socket(executor, local);
}

namespace {

IoResult<Bound<udp::socket>> open_udp_with_options(const asio::any_io_executor& executor, const udp::endpoint& local,
                                                   bool shared) {
  udp::socket s(executor);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec && shared) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected(io_error(ec));
  s.bind(local, ec);
  if (ec) return Bound<udp::socket>(refused("bind", local, ec));
  s.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error(ec));
  return Bound<udp::socket>(std::move(s));
}

}  // namespace

IoResult<Bound<udp::socket>> open_shared_udp_socket(const asio::any_io_executor& executor, const udp::endpoint& local) {
  return open_udp_with_options(executor, local, true);
}

IoResult<Bound<udp::socket>> open_private_udp_socket(const asio::any_io_executor& executor, const udp::endpoint& local) {
  return open_udp_with_options(executor, local, false);
}

IoResult<Bound<tcp::acceptor>> open_tcp_listener(const asio::any_io_executor& executor, const tcp::endpoint& local) {
  boost::system::error_code ec;
  {
    // The test asks for address reuse (not port reuse): without it this system refuses the port
    // while a connection of an earlier listener there waits out TIME_WAIT, which is no use of the
    // address. A listener, or a socket bound without address reuse, still refuses it.
    tcp::socket test(executor);
    if (auto r = open_tcp_with_options(test, local, false); !r) return std::unexpected(std::move(r.error()));
    test.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return std::unexpected(io_error(ec));
    test.bind(local, ec);
    if (ec) return Bound<tcp::acceptor>(refused("test bind", local, ec));
  }
  tcp::acceptor acceptor(executor);
  if (auto r = open_tcp_with_options(acceptor, local, true); !r) return std::unexpected(std::move(r.error()));
  acceptor.bind(local, ec);
  if (ec) return Bound<tcp::acceptor>(refused("bind", local, ec));
  acceptor.listen(kTcpListenBacklog, ec);
  if (ec) return Bound<tcp::acceptor>(refused("listen", local, ec));
  acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error(ec));
  return Bound<tcp::acceptor>(std::move(acceptor));
}

asio::awaitable<IoResult<NetworkResult<tcp::socket>>> connect_tcp_stream(std::optional<tcp::endpoint> local,
                                                                         tcp::endpoint remote,
                                                                         std::uint32_t timeout_ms) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  if (auto r = open_tcp_with_options(s, local ? *local : remote, local.has_value()); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (local) {
    boost::system::error_code ec;
    s.bind(*local, ec);
    if (ec) co_return std::unexpected(IoError{IoErrorKind::AddrInUse, ec.message(), ec.value()});
  }
  asio::steady_timer timer(executor, std::chrono::milliseconds(timeout_ms));
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (s.async_connect(remote, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    boost::system::error_code ignored;
    s.close(ignored);
    co_return NetworkResult<tcp::socket>::timeout();
  }
  const auto [ec] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return NetworkResult<tcp::socket>::value(std::move(s));
}

IoResult<void> set_stream_linger(tcp::socket& stream, std::optional<std::chrono::seconds> linger) {
  boost::system::error_code ec;
  stream.set_option(asio::socket_base::linger(linger.has_value(), linger ? static_cast<int>(linger->count()) : 0), ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

std::optional<Ipv4Addr> probe_ipv4_route_address() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(5155);
  ::inet_pton(AF_INET, "1.2.3.4", &target.sin_addr);
  sockaddr_in local{};
  if (!route_probe(AF_INET, target, local) || local.sin_family != AF_INET) return std::nullopt;
  Ipv4Addr::bytes_type b{};
  std::memcpy(b.data(), &local.sin_addr, 4);
  return Ipv4Addr(b);
}

std::optional<Ipv6Addr> probe_ipv6_route_address() {
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(5155);
  ::inet_pton(AF_INET6, "2222::1", &target.sin6_addr);
  sockaddr_in6 local{};
  if (!route_probe(AF_INET6, target, local) || local.sin6_family != AF_INET6) return std::nullopt;
  Ipv6Addr::bytes_type b{};
  std::memcpy(b.data(), &local.sin6_addr, 16);
  return Ipv6Addr(b);
}

}  // namespace brisel
