// The network's listeners on loopback: a start refused its address says what the system refused
// and why, and a start on the port of an earlier run binds while that run's connections wait out
// TIME_WAIT.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/socket_tools.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// A port of 127.0.0.1 held by a socket of another program: a TCP listener without address reuse,
// a TCP listener with address and port reuse (as a second node's would be), or a bound UDP socket.
enum class Holder { TcpListener, SharedTcpListener, UdpSocket };

struct HeldPort {
  explicit HeldPort(Holder holder) {
    const auto any = asio::ip::make_address("127.0.0.1");
    if (holder == Holder::UdpSocket) {
      udp_.emplace(io_, udp::endpoint(any, 0));
      port = udp_->local_endpoint().port();
      return;
    }
    tcp_.emplace(io_);
    tcp_->open(tcp::v4());
    if (holder == Holder::SharedTcpListener) {
      tcp_->set_option(asio::socket_base::reuse_address(true));
      const int one = 1;
      ::setsockopt(tcp_->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    tcp_->bind(tcp::endpoint(any, 0));
    tcp_->listen();
    port = tcp_->local_endpoint().port();
  }
  asio::io_context io_;
  std::optional<tcp::acceptor> tcp_;
  std::optional<udp::socket> udp_;
  std::uint16_t port = 0;
};

std::string start_error(testing::LoopbackListenConfig config) {
  Runtime runtime{1};
  testing::NetworkTestNode node{"ZZZ0-bind"};
  auto started = runtime.block_on(node.start(std::move(config)));
  runtime.block_on(node.stop());
  return started ? std::string() : started.error();
}

TEST(ListenerBind, ARefusedStartSaysWhichAddressTheSystemRefusedAndWhy) {
  struct Case {
    const char* name;
    Holder holder;
    bool ws, tcp, udp;
    const char* expected;  // {} is the held port
  };
  const Case cases[] = {
      {"WS port held by a listener", Holder::TcpListener, true, false, false,
       "WS address taken: test bind of 127.0.0.1:{}: Address already in use (os error 98)"},
      {"TCP port held by a reusing listener", Holder::SharedTcpListener, false, true, false,
       "TCP address taken: test bind of 127.0.0.1:{}: Address already in use (os error 98)"},
      {"UDP port held", Holder::UdpSocket, false, false, true,
       "UDP address taken: plain bind of 127.0.0.1:{}: Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort held(c.holder);
    testing::LoopbackListenConfig config;
    config.addresses = {testing::loopback_v4()};
    config.ws = c.ws;
    config.tcp = c.tcp;
    config.udp = c.udp;
    config.ws_port = config.tcp_port = config.udp_port = held.port;
    const std::string error = start_error(config);
    EXPECT_TRUE(error.starts_with(fmt::format(fmt::runtime(c.expected), held.port))) << error;
  }
}

TEST(ListenerBind, AnAddressOfNoInterfaceIsRefusedAsNotAvailable) {
  testing::LoopbackListenConfig config;
  config.addresses = {Address::ipv4({192, 0, 2, 1})};  // documentation range, on no interface here
  config.udp = false;
  const std::string error = start_error(config);
  EXPECT_TRUE(error.starts_with("WS address taken: test bind of 192.0.2.1:0: Cannot assign requested address (os error 99)"))
      << error;
}

TEST(ListenerBind, AStartOnThePortOfAnEarlierRunBindsWhileItsConnectionWaitsOutTimeWait) {
  // The earlier run: a listener as the network makes it, one accepted connection that this side
  // ends first. Once the peer's end arrives, that connection waits out TIME_WAIT on the port.
  asio::io_context io;
  auto listener = open_tcp_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener && *listener);
  tcp::acceptor& acceptor = **listener;
  acceptor.non_blocking(false);
  const tcp::endpoint at = acceptor.local_endpoint();
  {
    tcp::socket peer(io);
    peer.connect(at);
    tcp::socket accepted = acceptor.accept();
    accepted.shutdown(tcp::socket::shutdown_send);
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code ec;
    EXPECT_EQ(peer.read_some(asio::buffer(byte), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
    peer.close();  // the peer's end: the accepted side moves to TIME_WAIT
    EXPECT_EQ(accepted.read_some(asio::buffer(byte), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
  acceptor.close();
  {
    // The fixture holds: a bind without address reuse is refused while the connection waits.
    tcp::socket plain(io);
    plain.open(tcp::v4());
    boost::system::error_code ec;
    plain.bind(at, ec);
    ASSERT_EQ(ec, asio::error::address_in_use) << "no connection in TIME_WAIT on the port";
  }

  testing::LoopbackListenConfig config;
  config.addresses = {testing::loopback_v4()};
  config.ws = false;
  config.udp = false;
  config.tcp_port = at.port();
  EXPECT_EQ(start_error(config), "");
}

}  // namespace
}  // namespace brisel
