// g++ 12 reports the coroutine frame's sized delete as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "brisel-tools/src/socket_tools.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using asio::ip::udp;

template <class T>
asio::awaitable<std::optional<T>> socket_result_of(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

IoResult<NetworkResult<tcp::socket>> connect(asio::io_context& ioc, std::optional<tcp::endpoint> local,
                                             tcp::endpoint remote, std::uint32_t ms) {
  std::optional<IoResult<NetworkResult<tcp::socket>>> out;
  asio::co_spawn(ioc, socket_result_of(connect_tcp_stream(local, remote, ms)),
                 [&](std::exception_ptr e, std::optional<IoResult<NetworkResult<tcp::socket>>> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  ioc.run();
  ioc.restart();
  return std::move(*out);
}

TEST(SocketTools, UdpAvailabilityIsDecidedWithoutAddressReuse) {
  asio::io_context ioc;
  auto first = open_udp_socket(ioc.get_executor(), udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.has_value() && first->has_value());
  const auto taken = (*first)->local_endpoint();
  // The kept socket has reuse-address, but the test bind of a second one still fails.
  auto second = open_udp_socket(ioc.get_executor(), taken);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  asio::socket_base::reuse_address reuse;
  (*first)->get_option(reuse);
  EXPECT_TRUE(reuse.value());
  // The shared form skips the test and binds beside the first.
  auto shared = open_shared_udp_socket(ioc.get_executor(), taken);
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->has_value());
}

// A socket that asks the system for any port and reuses its address can be given the port of
// another reusing socket (a listener), which then takes the datagrams meant for it. The private form
// shares with no one: the system refuses it a reusing socket's port, so never picks one for it.
TEST(SocketTools, PrivateUdpSocketNeverSharesAPort) {
  asio::io_context ioc;
  auto listener = open_shared_udp_socket(ioc.get_executor(), udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener.has_value() && listener->has_value());
  const std::uint16_t port = (*listener)->local_endpoint().port();
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    auto shared = open_shared_udp_socket(ioc.get_executor(), udp::endpoint(make_address(address), port));
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->has_value()) << address;
    auto mine = open_private_udp_socket(ioc.get_executor(), udp::endpoint(make_address(address), port));
    ASSERT_TRUE(mine.has_value());
    EXPECT_FALSE(mine->has_value()) << address;
  }
  auto mine = open_private_udp_socket(ioc.get_executor(), udp::endpoint(make_address("0.0.0.0"), 0));
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  asio::socket_base::reuse_address reuse;
  (*mine)->get_option(reuse);
  EXPECT_FALSE(reuse.value());
}

TEST(SocketTools, TcpListenerAndConnect) {
  asio::io_context ioc;
  auto listener = open_tcp_listener(ioc.get_executor(), tcp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener.has_value() && listener->has_value());
  const auto at = (*listener)->local_endpoint();
  auto again = open_tcp_listener(ioc.get_executor(), at);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());  // held by the first listener

  auto connected = connect(ioc, std::nullopt, at, 2000);
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  ASSERT_TRUE(connected->is_value());
  tcp::no_delay nd;
  connected->get().get_option(nd);
  EXPECT_TRUE(nd.value());
  asio::socket_base::linger linger;
  connected->get().get_option(linger);
  EXPECT_TRUE(linger.enabled());
  EXPECT_EQ(linger.timeout(), 0);
  ASSERT_TRUE(set_stream_linger(connected->get(), std::chrono::seconds(3)).has_value());
  connected->get().get_option(linger);
  EXPECT_EQ(linger.timeout(), 3);
  ASSERT_TRUE(set_stream_linger(connected->get(), std::nullopt).has_value());
  connected->get().get_option(linger);
  EXPECT_FALSE(linger.enabled());

  // A local address in use (by a socket without address reuse) gives the address-in-use error.
  tcp::acceptor plain(ioc);
  plain.open(tcp::v4());
  plain.bind(tcp::endpoint(make_address("127.0.0.1"), 0));
  plain.listen();
  const auto in_use = plain.local_endpoint();
  auto busy = connect(ioc, in_use, at, 2000);
  ASSERT_FALSE(busy.has_value()) << busy->to_string();
  EXPECT_EQ(busy.error().kind, IoErrorKind::AddrInUse);

  // A refused connect is an I/O error.
  const auto closed = (*listener)->local_endpoint();
  (*listener)->close();
  auto refused = connect(ioc, std::nullopt, closed, 2000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);
}

TEST(SocketTools, ConnectToAFullBacklogTimesOut) {
  // A listener that never accepts, with its queue full: further SYNs are dropped, so the
  // connect can only time out.
  asio::io_context ioc;
  tcp::acceptor full(ioc, tcp::endpoint(make_address("127.0.0.1"), 0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  std::optional<IoResult<NetworkResult<tcp::socket>>> outcome;
  for (int i = 0; i < 8; ++i) {
    auto r = connect(ioc, std::nullopt, full.local_endpoint(), 100);
    const bool timed_out = r.has_value() && r->is_timeout();
    if (r.has_value() && r->is_value()) fillers.push_back(std::move(r->get()));
    if (timed_out) {
      outcome = std::move(r);
      break;
    }
  }
  ASSERT_TRUE(outcome.has_value()) << "the backlog never filled";
  EXPECT_TRUE((*outcome)->is_timeout());
}

TEST(SocketTools, Ipv6ListenerIsIpv6Only) {
  asio::io_context ioc;
  auto listener = open_tcp_listener(ioc.get_executor(), tcp::endpoint(make_address("::"), 0));
  if (!listener.has_value() || !listener->has_value()) GTEST_SKIP() << "no IPv6 on this host";
  asio::ip::v6_only v6only;
  (*listener)->get_option(v6only);
  EXPECT_TRUE(v6only.value());
  const auto port = (*listener)->local_endpoint().port();
  auto v4 = connect(ioc, std::nullopt, tcp::endpoint(make_address("127.0.0.1"), port), 1000);
  EXPECT_FALSE(v4.has_value() && v4->is_value());  // IPv4 does not reach the IPv6 listener
}

TEST(SocketTools, RouteProbesGiveAddressesOfTheirFamily) {
  // No packet is sent: connecting a UDP socket only asks the routing table.
  if (auto v4 = probe_ipv4_route_address()) {
    EXPECT_FALSE(v4->is_unspecified());
  }
  if (auto v6 = probe_ipv6_route_address()) {
    EXPECT_FALSE(v6->is_unspecified());
  }
}

}  // namespace
}  // namespace brisel
