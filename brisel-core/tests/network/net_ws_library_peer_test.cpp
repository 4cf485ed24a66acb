// The WebSocket listener and dialer against a second independent peer, Debian's python3-websockets
// (ws_library_peer.py): its client against the accept handler, its server against ws_connect.
// Messages of 1 KiB and of the largest size (65,507 bytes) each way, a close from either side, a
// masked frame from the server and a message over the limit, both refused.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/native/ws.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-core/testing/stream_send_permit_for_tests.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nettest::pattern;
using nettest::PythonPeer;

constexpr std::string_view kLibraryPeer = "ws_library_peer.py";

// One step of ours on a connection, and what it gave: "recv <n>" (with " bad" for a wrong
// payload), "sent", or the result's text for anything else.
using Step = std::function<Task<std::string>(ProtocolNetworkConnection&)>;

Step recv_step() {
  return [](ProtocolNetworkConnection& c) -> Task<std::string> {
    auto r = co_await timeout(10000, c.recv());
    if (!r) co_return "recv timed out";
    if (!*r) co_return "error " + r->error().to_string();
    if (!(*r)->is_value()) co_return (*r)->to_string();
    const Bytes& got = (*r)->get();
    co_return "recv " + std::to_string(got.size()) + (got == pattern(got.size()) ? "" : " bad");
  };
}
Step send_step(std::size_t n) {
  return [n](ProtocolNetworkConnection& c) -> Task<std::string> {
    auto r = co_await c.send(pattern(n), StreamSendPermitTestAccess::issue(c.flow().remote.socket_address, n));
    if (!r) co_return "error " + r.error().to_string();
    co_return r->is_value() ? "sent" : r->to_string();
  };
}
Step close_step() {
  return [](ProtocolNetworkConnection& c) -> Task<std::string> {
    auto r = co_await timeout(10000, c.close());
    if (!r) co_return "close timed out";
    if (!*r) co_return "error " + r->error().to_string();
    co_return "closed " + (*r)->to_string();
  };
}

struct Outcome {
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
};

Task<std::vector<std::string>> run_steps(ProtocolNetworkConnection& c, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(co_await step(c));
  co_return out;
}

struct WsLibraryPeer : ::testing::Test {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-wsl"};

  // The library's client, run with `actions`, against the accept handler; our steps on the
  // accepted connection.
  Outcome against_our_listener(const std::string& actions, const std::vector<Step>& steps) {
    Outcome o;
    std::optional<PythonPeer> peer;
    runtime.block_on([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      peer.emplace(fmt::format("client {} {}", acceptor.local_endpoint().port(), actions), kLibraryPeer);
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      const SocketAddress remote = to_socket_address(socket.remote_endpoint());
      const SocketAddress local = to_socket_address(socket.local_endpoint());
      std::vector<std::unique_ptr<AcceptHandler>> handlers;
      handlers.push_back(new_ws_accept_handler(*node.registry));
      auto connection = co_await detect_inbound_protocol(AsyncPeekStream(std::move(socket)), remote, local,
                                                         std::move(handlers), 5000);
      if (!connection) {
        o.ours.push_back("not detected");
        co_return;
      }
      o.ours = co_await run_steps(**connection, steps);
    }());
    o.theirs = peer->rest();
    return o;
  }

  // The library's server, run with `actions`, dialled by ws_connect; our steps on the connection.
  Outcome against_our_dialer(const std::string& actions, const std::vector<Step>& steps) {
    Outcome o;
    PythonPeer peer("server " + actions, kLibraryPeer);
    const std::string first = peer.line();
    if (!first.starts_with("port ")) {
      ADD_FAILURE() << "the server did not start: " << first;
      return o;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(first.substr(5)));
    const SocketAddress to{testing::loopback_v4(), port};
    // Built apart: a temporary inside the awaited call is destroyed twice by the compiler in use.
    const DialInfo dial = DialInfoWS{to, fmt::format("127.0.0.1:{}/ws", port)};
    runtime.block_on([&]() -> Task<void> {
      auto connected = co_await ws_connect(*node.registry, std::nullopt, dial, 5000);
      if (!connected || !connected->is_value()) {
        o.ours.push_back("not connected");
        co_return;
      }
      auto connection = std::move(*connected).get();
      o.ours = co_await run_steps(*connection, steps);
    }());
    o.theirs = peer.rest();
    return o;
  }
};

TEST_F(WsLibraryPeer, TheLibrarysClientAgainstOurListener) {
  struct Case {
    std::string name;
    std::string actions;
    std::vector<Step> steps;
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
  };
  const std::vector<Case> cases = {
      {"messages to us, then the client closes", "send:1024 send:65507 close",
       {recv_step(), recv_step(), recv_step()},
       {"recv 1024", "recv 65507", "NoConnection(ConnectionReset)"},
       {"open", "closed 1000"}},
      {"messages from us, then we close", "expect expect wait",
       {send_step(1024), send_step(65507), close_step()},
       {"sent", "sent", "closed Value"},
       {"open", "recv 1024 ok", "recv 65507 ok", "closed by peer 1000"}},
      // Refused as too big (close code 1009).
      {"a message over the limit", "send:65508 wait", {recv_step()}, {"error too large ws message"},
       {"open", "closed by peer 1009"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = against_our_listener(c.actions, c.steps);
    EXPECT_EQ(o.ours, c.ours);
    EXPECT_EQ(o.theirs, c.theirs);
  }
}

TEST_F(WsLibraryPeer, OurDialerAgainstTheLibrarysServer) {
  struct Case {
    std::string name;
    std::string actions;
    std::vector<Step> steps;
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
  };
  const std::vector<Case> cases = {
      {"messages both ways, then the server closes", "send:1024 send:65507 expect close",
       {recv_step(), recv_step(), send_step(1024), recv_step()},
       {"recv 1024", "recv 65507", "sent", "NoConnection(ConnectionReset)"},
       {"open", "recv 1024 ok", "closed 1000"}},
      {"a message from us, then we close", "expect wait",
       {send_step(65507), close_step()},
       {"sent", "closed Value"},
       {"open", "recv 65507 ok", "closed by peer 1000"}},
      // Refused as a protocol error (close code 1002).
      {"a masked frame from the server", "masked", {recv_step()}, {"InvalidMessage(The WebSocket frame was masked)"},
       {"open", "closed by peer 1002"}},
      {"a message over the limit", "send:65508 wait", {recv_step()}, {"error too large ws message"},
       {"open", "closed by peer 1009"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = against_our_dialer(c.actions, c.steps);
    EXPECT_EQ(o.ours, c.ours);
    EXPECT_EQ(o.theirs, c.theirs);
  }
}

}  // namespace
}  // namespace brisel
