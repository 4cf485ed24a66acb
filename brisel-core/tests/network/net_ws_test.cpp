// The WebSocket accept handler and connection against an independent RFC 6455 client written with
// Python's standard library: message sizes, control and text frames from the peer, handshake
// limits (answered 404) and a client that never finishes its handshake. Between two connections
// of our own: a message leaves in one TCP segment either way, a close the peer never answers
// ends in time, ending a pending receive with it, and a receive whose caller stopped waiting does
// not keep the connection from closing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/native/ws.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/testing/stream_send_permit_for_tests.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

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
    auto too_large = co_await (*c)->send(Bytes(65508), StreamSendPermitTestAccess::issue((*c)->flow().remote.socket_address, 1u << 20));
    results.push_back(too_large ? "sent" : too_large.error().to_string());
    for (std::size_t n : {0u, 65507u}) {
      auto r = co_await (*c)->send(pattern(n), StreamSendPermitTestAccess::issue((*c)->flow().remote.socket_address, 1u << 20));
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
    testing::LogCapture logs;
    auto lines = serve(c.actions, [&detected](std::optional<ProtocolNetworkConnectionPtr>& conn) -> Task<void> {
      detected = conn.has_value();
      if (conn) co_await (*conn)->close();
    });
    EXPECT_EQ(detected, c.upgraded) << c.actions;
    ASSERT_FALSE(lines.empty()) << c.actions;
    EXPECT_EQ(lines[0], c.upgraded ? "status HTTP/1.1 101 Switching Protocols" : "status HTTP/1.1 404 Not Found")
        << c.actions;
    // A refused handshake is declined with its reason, not reported as a failure of the stream.
    const auto messages = logs.messages("net");
    const auto handshake_failed = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.starts_with("failed websockets handshake: ");
    });
    EXPECT_EQ(handshake_failed, c.upgraded ? 0 : 1) << c.actions;
    const auto starting = [&messages](std::string_view prefix) {
      return std::count_if(messages.begin(), messages.end(), [prefix](const std::string& m) { return m.starts_with(prefix); });
    };
    EXPECT_EQ(starting("failed to negotiate connection from "), 0) << c.actions;
    EXPECT_EQ(starting("Connection accepted from: "), c.upgraded ? 1 : 0) << c.actions;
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

// Data-carrying segments a socket has sent, less retransmissions (a tail-loss probe on a slow,
// loaded machine resends a segment). glibc's tcp_info stops before the count; the kernel appends
// its later fields in this order.
std::uint32_t fresh_data_segments_out(int fd) {
  struct Info {
    tcp_info base;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  } info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < offsetof(Info, data_segs_out) + 4) {
    ADD_FAILURE() << "TCP_INFO without data segment counts";
    return 0;
  }
  return info.data_segs_out - info.base.tcpi_total_retrans;
}

// The TCP socket of this process bound to local IPv4 port `port`, found among the open descriptors.
int stream_socket_on_port(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0 || address.sin_family != AF_INET) continue;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) continue;
    if (ntohs(address.sin_port) == port) return fd;
  }
  return -1;
}

// An outbound connection (ws_connect) and the connection the accept handler made of it, with the
// accepted socket's descriptor (valid while the accepted connection lives).
struct WsPair {
  ProtocolNetworkConnectionPtr client;
  ProtocolNetworkConnectionPtr server;
  int client_fd = -1;
  int server_fd = -1;
};

Task<std::optional<WsPair>> connect_pair(const BriselComponentRegistry& registry) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const SocketAddress to = to_socket_address(acceptor.local_endpoint());
  auto client = spawn(ws_connect(registry, std::nullopt, DialInfoWS{to, fmt::format("127.0.0.1:{}/ws", to.port)}, 2000));
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));  // as the listener sets it
  const int fd = socket.native_handle();
  const SocketAddress peer = to_socket_address(socket.remote_endpoint());
  std::vector<std::unique_ptr<AcceptHandler>> handlers;
  handlers.push_back(new_ws_accept_handler(registry));
  auto server = co_await detect_inbound_protocol(AsyncPeekStream(std::move(socket)), peer, to, std::move(handlers), 2000);
  auto connected = co_await client.join();
  if (!server || !connected || !connected->is_value()) co_return std::nullopt;
  co_return WsPair{std::move(*connected).get(), std::move(*server), stream_socket_on_port(peer.port), fd};
}

// A frame header written apart from its payload costs a segment (and a wake-up of the reader) of
// its own: each message, masked from the client or plain from the server, must leave in one.
TEST(WsWrites, EachMessageLeavesInOneSegmentEitherWay) {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-wsw"};
  constexpr std::uint32_t kMessages = 8;
  runtime.block_on([&]() -> Task<void> {
    auto pair = co_await connect_pair(*node.registry);
    if (!pair) {
      ADD_FAILURE() << "no WebSocket pair";
      co_return;
    }
    if (pair->client_fd < 0) {
      ADD_FAILURE() << "the outbound socket was not found";
      co_return;
    }
    for (std::size_t n : {1u, 125u, 126u, 1000u, 4000u}) {
      const std::uint32_t client_before = fresh_data_segments_out(pair->client_fd);
      for (std::uint32_t i = 0; i < kMessages; ++i) {
        auto sent = co_await pair->client->send(pattern(n), StreamSendPermitTestAccess::issue(pair->client->flow().remote.socket_address, n));
        EXPECT_TRUE(sent && sent->is_value());
        auto got = co_await pair->server->recv();
        EXPECT_TRUE(got && got->is_value() && got->get() == pattern(n)) << n;
      }
      EXPECT_EQ(fresh_data_segments_out(pair->client_fd) - client_before, kMessages) << "client to server, " << n;
      const std::uint32_t server_before = fresh_data_segments_out(pair->server_fd);
      for (std::uint32_t i = 0; i < kMessages; ++i) {
        auto sent = co_await pair->server->send(pattern(n), StreamSendPermitTestAccess::issue(pair->server->flow().remote.socket_address, n));
        EXPECT_TRUE(sent && sent->is_value());
        auto got = co_await pair->client->recv();
        EXPECT_TRUE(got && got->is_value() && got->get() == pattern(n)) << n;
      }
      EXPECT_EQ(fresh_data_segments_out(pair->server_fd) - server_before, kMessages) << "server to client, " << n;
    }
  }());
}

// The peer neither reads nor answers: the close frame is written, the wait for the peer's close
// ends at the initial time-out with Timeout, and a receive pending meanwhile ends with it.
TEST(WsClose, AnUnansweredCloseTimesOutAndEndsAPendingReceive) {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-wsx"};
  runtime.block_on([&]() -> Task<void> {
    auto pair = co_await connect_pair(*node.registry);
    if (!pair) {
      ADD_FAILURE() << "no WebSocket pair";
      co_return;
    }
    auto* server = pair->server.get();
    auto pending = spawn([](ProtocolNetworkConnection* c) -> Task<IoResult<NetworkResult<Bytes>>> {
      co_return co_await c->recv();
    }(server));
    auto closed = co_await timeout(10000, server->close());
    if (!closed) {
      ADD_FAILURE() << "close did not end";
      co_return;
    }
    EXPECT_TRUE(*closed && (*closed)->is_timeout()) << (*closed ? (*closed)->to_string() : closed->error().to_string());
    auto received = co_await timeout(10000, pending.join());
    if (!received) {
      ADD_FAILURE() << "the pending receive did not end";
      co_return;
    }
    if (!*received) {
      ADD_FAILURE() << "receive error: " << received->error().to_string();
      co_return;
    }
    EXPECT_EQ((**received).kind(), NetworkResultKind::NoConnection) << (**received).to_string();
  }());
}

// A time-out around a receive releases its caller when it passes, with nothing received (the
// receive itself goes on inside the connection); the connection then still closes with its peer:
// the pending read takes the peer's answer to the close frame.
TEST(WsReceive, ATimeOutAroundAReceiveReleasesItsCallerAndTheConnectionStillCloses) {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-wsr"};
  runtime.block_on([&]() -> Task<void> {
    auto pair = co_await connect_pair(*node.registry);
    if (!pair) {
      ADD_FAILURE() << "no WebSocket pair";
      co_return;
    }
    auto* server = pair->server.get();
    auto abandoned = spawn([](ProtocolNetworkConnection* c) -> Task<bool> {
      auto r = co_await timeout(20, c->recv());
      co_return !r.has_value();
    }(server));
    auto released = co_await timeout(10000, abandoned.join());
    if (!released) {
      ADD_FAILURE() << "the caller was not released";
      co_return;
    }
    EXPECT_TRUE(*released) << "the receive ended before its time-out";
    auto* client = pair->client.get();
    auto peer = spawn([](ProtocolNetworkConnection* c) -> Task<IoResult<NetworkResult<Bytes>>> {
      co_return co_await c->recv();
    }(client));
    auto closed = co_await timeout(10000, server->close());
    if (!closed) {
      ADD_FAILURE() << "close did not end";
      co_return;
    }
    EXPECT_TRUE(*closed && (*closed)->is_value()) << (*closed ? (*closed)->to_string() : closed->error().to_string());
    auto answered = co_await timeout(10000, peer.join());
    if (!answered || !*answered) {
      ADD_FAILURE() << "the peer's receive did not end with the close";
      co_return;
    }
    EXPECT_EQ((**answered).kind(), NetworkResultKind::NoConnection) << (**answered).to_string();
  }());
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
