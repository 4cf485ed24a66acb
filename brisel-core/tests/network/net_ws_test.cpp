// The WebSocket accept handler and connection against an independent RFC 6455 client written with
// Python's standard library: message sizes, control and text frames from the peer, handshake
// limits (answered 404) and a client that never finishes its handshake.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/native/ws.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nettest::PythonPeer;

using nettest::pattern;

struct WsFixture : ::testing::Test {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-ws"};

  // Accepts one stream from the Python client run with `actions`, detects it with the WS and raw
  // TCP handlers and hands the connection (or nothing) to `body`. Returns the client's output.
  template <class Body>
  std::vector<std::string> serve(const std::string& actions, Body body) {
    std::optional<PythonPeer> peer;
    runtime.block_on([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      peer.emplace(fmt::format("ws {} ws {}", acceptor.local_endpoint().port(), actions));
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      const SocketAddress remote = to_socket_address(socket.remote_endpoint());
      const SocketAddress local = to_socket_address(socket.local_endpoint());
      std::vector<std::unique_ptr<AcceptHandler>> handlers;
      handlers.push_back(new_ws_accept_handler(*node.registry));
      handlers.push_back(new_tcp_accept_handler(*node.registry));
      auto connection = co_await detect_inbound_protocol(AsyncPeekStream(std::move(socket)), remote, local,
                                                         std::move(handlers), 2000);
      co_await body(connection);
    }());
    return peer->rest();
  }

  // What the accepted connection receives, one entry per recv until it stops giving values.
  std::vector<std::string> receive_all(const std::string& actions) {
    std::vector<std::string> got;
    serve(actions, [&got](std::optional<ProtocolNetworkConnectionPtr>& c) -> Task<void> {
      if (!c) {
        got.push_back("not detected");
        co_return;
      }
      got.push_back((*c)->debug_string().substr(0, 10));
      for (;;) {
        auto r = co_await (*c)->recv();
        if (!r) {
          got.push_back("error " + r.error().to_string());
          break;
        }
        if (!r->is_value()) {
          got.push_back(r->io_error() ? r->to_string() + " " + r->io_error()->message : r->to_string());
          break;
        }
        got.push_back(std::to_string(r->get().size()) + (r->get() == pattern(r->get().size()) ? "" : " bad"));
      }
      co_await (*c)->close();
    });
    return got;
  }
};

TEST_F(WsFixture, BinaryMessagesUpToTheLimitArriveWhole) {
  EXPECT_EQ(receive_all("bin:0 bin:65507 close"),
            (std::vector<std::string>{"WsAccepted", "0", "65507", "NoConnection(ConnectionReset) closeframe"}));
  EXPECT_EQ(receive_all("bin:65508"), (std::vector<std::string>{"WsAccepted", "error too large ws message"}));
}

TEST_F(WsFixture, ControlAndTextFramesFromThePeerEndTheReceiveSide) {
  auto ping = receive_all("bin:3 ping drain");
  ASSERT_EQ(ping.size(), 3u);
  EXPECT_EQ(ping[2], "NoConnection(ConnectionReset) Unexpected WS message type: Ping(7a, 7a)");
  auto pong = receive_all("pong");
  EXPECT_EQ(pong.back(), "NoConnection(ConnectionReset) Unexpected WS message type: Pong()");
  auto text = receive_all("text:hi");
  EXPECT_EQ(text.back(), "NoConnection(ConnectionReset) Unexpected WS message type: Text(\"hi\")");
}

TEST_F(WsFixture, MessagesSentReachThePeerAndTooLargeOnesAreRefused) {
  std::vector<std::string> results;
  auto lines = serve("expect expect", [&results](std::optional<ProtocolNetworkConnectionPtr>& c) -> Task<void> {
    if (!c) co_return;
    auto too_large = co_await (*c)->send(Bytes(65508));
    results.push_back(too_large ? "sent" : too_large.error().to_string());
    for (std::size_t n : {0u, 65507u}) {
      auto r = co_await (*c)->send(pattern(n));
      results.push_back(r && r->is_value() ? "Value" : "failed");
    }
    co_await (*c)->close();
  });
  EXPECT_EQ(results, (std::vector<std::string>{"sending too large WS message", "Value", "Value"}));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "status HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(lines[1], "recv 0 ok");
  EXPECT_EQ(lines[2], "recv 65507 ok");
}

TEST_F(WsFixture, HandshakeLimitsAreAnsweredWith404AndNoUpgrade) {
  struct Case {
    std::string actions;
    bool upgraded;
  };
  // The client sends five header lines of its own.
  const Case cases[] = {{"hdrs:19", true}, {"hdrs:20", false}, {"longhdr:512", true}, {"longhdr:513", false}};
  for (const auto& c : cases) {
    bool detected = false;
    auto lines = serve(c.actions, [&detected](std::optional<ProtocolNetworkConnectionPtr>& conn) -> Task<void> {
      detected = conn.has_value();
      if (conn) co_await (*conn)->close();
    });
    EXPECT_EQ(detected, c.upgraded) << c.actions;
    ASSERT_FALSE(lines.empty()) << c.actions;
    EXPECT_EQ(lines[0], c.upgraded ? "status HTTP/1.1 101 Switching Protocols" : "status HTTP/1.1 404 Not Found")
        << c.actions;
  }
}

TEST_F(WsFixture, AClientThatNeverFinishesItsHandshakeIsDroppedAfterTheInitialTimeout) {
  bool detected = true;
  auto lines = serve("silent", [&detected](std::optional<ProtocolNetworkConnectionPtr>& conn) -> Task<void> {
    detected = conn.has_value();
    co_return;
  });
  EXPECT_FALSE(detected);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("closed 2.") || lines[0].starts_with("closed 1.9")) << lines[0];
}

TEST(WsConnect, RefusesOtherDialInfoAndRequestsThatCouldBreakTheRequestLine) {
  Runtime runtime{1};
  testing::NetworkTestNode node{"ZZZ0-wsc"};
  const SocketAddress to{testing::loopback_v4(), 9};
  struct Case {
    DialInfo dial;
    std::string error;
  };
  const Case cases[] = {
      {DialInfoTCP{to}, "invalid dialinfo for websocket protocol"},
      {DialInfoUDP{to}, "invalid dialinfo for websocket protocol"},
      {DialInfoWS{to, "127.0.0.1:9/ws HTTP/1.1\r\nX-Zz: 1"}, "invalid websocket request"},
      {DialInfoWS{to, "127.0.0.1:9/w\x01s"}, "invalid websocket request"},
      {DialInfoWS{to, "127.0.0.1:9/a b"}, "invalid websocket request"},
  };
  for (const auto& c : cases) {
    auto r = runtime.block_on(ws_connect(*node.registry, std::nullopt, c.dial, 1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(WsRequestLine, TrailingSlashesAreDropped) {
  EXPECT_EQ(ws_request_line("ws"), "GET /ws");
  EXPECT_EQ(ws_request_line("ws//"), "GET /ws");
  EXPECT_EQ(ws_request_line(""), "GET /");
}

}  // namespace
}  // namespace brisel
