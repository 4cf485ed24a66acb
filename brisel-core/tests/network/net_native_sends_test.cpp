// The native sends on two loopback nodes: along an existing flow (UDP, a live stream, a stream
// that is gone), the one-shot sends with and without a reply (a raw Asio socket answers), the
// refusals (not started, a punished host's streams, a reply from the wrong port), and a one-shot
// stream's connect time-out; the log line of a datagram the socket would not send.
#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using nettest::pattern;
using testing::LoopbackListenConfig;
using testing::NetworkTestNode;

LoopbackListenConfig native_sends_config() {
  LoopbackListenConfig c;
  c.addresses = {testing::loopback_v4()};
  return c;
}

struct NativeSends : ::testing::Test {
  Runtime runtime{3};
  NetworkTestNode a{"ZZZ0-sa"};
  NetworkTestNode b{"ZZZ0-sb"};

  void SetUp() override {
    auto ra = runtime.block_on(a.start(native_sends_config()));
    ASSERT_TRUE(ra) << ra.error();
    auto rb = runtime.block_on(b.start(native_sends_config()));
    ASSERT_TRUE(rb) << rb.error();
  }
  void TearDown() override {
    runtime.block_on(a.stop());
    runtime.block_on(b.stop());
  }
  SocketAddress b_udp() { return b.platform->udp_handler_addresses().front(); }
  SocketAddress b_tcp() { return b.platform->listening_addresses(ProtocolType::TCP).front(); }
  Result<ExistingFlowSendResult, NetworkError> along(Flow flow, Bytes data) {
    return runtime.block_on(a.platform->send_data_to_existing_flow(std::move(flow), std::move(data), UdpSendFor::no_node()));
  }
};

TEST_F(NativeSends, AUdpFlowIsSentFromTheSocketItWasSeenOnAndAccounted) {
  const Flow flow{PeerAddress{b_udp(), ProtocolType::UDP}, a.platform->udp_handler_addresses().front()};
  auto sent = along(flow, pattern(1200));
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(sent->is_sent()) << sent->to_string();
  EXPECT_EQ(sent->unique_flow().flow, flow);
  EXPECT_FALSE(sent->unique_flow().connection_id.has_value());
  ASSERT_TRUE(b.network->wait_received(1));
  const auto got = b.network->received_messages();
  EXPECT_EQ(got[0].message, pattern(1200));
  EXPECT_EQ(got[0].flow.remote.socket_address, a.platform->udp_handler_addresses().front());
  EXPECT_EQ(a.network->sent_to(b_udp().address), 1200u);
  // The receiving loop hands the datagram on without counting it: the envelope receive path
  // counts every datagram and stream frame once (a second count doubles the download rate).
  std::lock_guard lock(b.network->mutex);
  EXPECT_EQ(b.network->received_bytes.count(a.platform->udp_handler_addresses().front().address.to_string()), 0u);
}

TEST_F(NativeSends, UdpFlowsThatCannotLeaveFallBackOrComeBackNotSent) {
  // A local address that is no longer bound: the first handler of the family carries it.
  const Flow stale{PeerAddress{b_udp(), ProtocolType::UDP}, SocketAddress{testing::loopback_v4(), 1}};
  auto sent = along(stale, pattern(5));
  ASSERT_TRUE(sent && sent->is_sent());
  ASSERT_TRUE(b.network->wait_received(1));
  // No handler of the remote's family (only IPv4 is bound): NotSent with the data.
  const Flow v6{PeerAddress{SocketAddress{testing::loopback_v6(), 9}, ProtocolType::UDP}, std::nullopt};
  auto refused = along(v6, pattern(7));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->is_sent());
  EXPECT_EQ(refused->data(), pattern(7));
  // One byte over the largest message is the handler's I/O error.
  auto too_large = along(stale, pattern(65508));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "sending data to existing flow: sending too large UDP message");
}

// While alive, DEBUG is on for the named targets alone (INFO and above for every target).
class DebugOnlyFor {
 public:
  explicit DebugOnlyFor(std::vector<std::string> targets) {
    previous_ = set_log_filter([targets = std::move(targets)](LogLevel level, std::string_view target) {
      if (level <= LogLevel::Info) return true;
      return level == LogLevel::Debug && std::find(targets.begin(), targets.end(), target) != targets.end();
    });
  }
  ~DebugOnlyFor() { set_log_filter(previous_); }
  DebugOnlyFor(const DebugOnlyFor&) = delete;
  DebugOnlyFor& operator=(const DebugOnlyFor&) = delete;

 private:
  LogFilter previous_;
};

TEST_F(NativeSends, AnUnsentUdpFlowIsLoggedUnderNetWithItsDetailOnlyForNetworkResult) {
  // Port 0: the socket refuses the datagram itself (invalid argument, no connection), nothing leaves.
  const Flow flow{PeerAddress{SocketAddress{testing::loopback_v4(), 0}, ProtocolType::UDP}, std::nullopt};
  const std::string detail = ": data.len=5, flow=" + flow_to_string(flow);
  struct Case {
    const char* name;
    std::vector<std::string> debug;
    bool logged;
    bool with_detail;
  };
  const Case cases[] = {
      {"net alone", {"net"}, true, false},
      {"net and network_result", {"net", "network_result"}, true, true},
      {"network_result alone", {"network_result"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    DebugOnlyFor only(c.debug);
    auto sent = along(flow, pattern(5));
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_FALSE(sent->is_sent());
    EXPECT_EQ(sent->data(), pattern(5));
    auto of_this_send = [&](std::string_view target) {
      std::vector<std::string> lines;
      for (auto& m : logs.messages(target)) {
        if (m.find(" in send_data_to_existing_flow") != std::string::npos) lines.push_back(std::move(m));
      }
      return lines;
    };
    EXPECT_TRUE(of_this_send("network_result").empty());
    const auto lines = of_this_send("net");
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1u) continue;
    const std::string& line = lines.front();
    EXPECT_TRUE(line.starts_with("No connection(")) << line;
    EXPECT_NE(line.find(" at "), std::string::npos) << line;
    EXPECT_NE(line.find("native_network_core.cpp@"), std::string::npos) << line;
    const std::string tail = c.with_detail ? " in send_data_to_existing_flow" + detail : " in send_data_to_existing_flow";
    EXPECT_TRUE(line.ends_with(tail)) << line;
  }
}

TEST_F(NativeSends, AStreamFlowIsSentOnlyOnItsLiveConnection) {
  // No connection yet: NotSent, byte for byte.
  const Flow unknown{PeerAddress{b_tcp(), ProtocolType::TCP}, std::nullopt};
  auto before = along(unknown, pattern(300));
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->is_sent());
  EXPECT_EQ(before->data(), pattern(300));
  // A connection made by a send to the dial info; its exact flow carries the next message.
  auto opened = runtime.block_on(a.platform->send_data_to_dial_info(DialInfoTCP{b_tcp()}, pattern(10), UdpSendFor::no_node()));
  ASSERT_TRUE(opened && opened->is_value());
  const UniqueFlow live = opened->get();
  ASSERT_TRUE(live.connection_id.has_value());
  auto sent = along(live.flow, pattern(20));
  ASSERT_TRUE(sent && sent->is_sent()) << (sent ? sent->to_string() : sent.error().message);
  EXPECT_EQ(sent->unique_flow(), live);
  ASSERT_TRUE(b.network->wait_received(2));
  EXPECT_EQ(b.network->received_messages()[1].message, pattern(20));
  // Once the connection manager has stopped, the flow has no connection: NotSent, not an error.
  runtime.block_on(a.manager->shutdown());
  auto after = along(live.flow, pattern(30));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->is_sent());
  EXPECT_EQ(after->data(), pattern(30));
}

// A raw Asio UDP socket that answers one datagram, from its own port or from another one.
struct UdpEchoPeer {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  boost::asio::ip::udp::socket other{io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  SocketAddress address() const { return to_socket_address(socket.local_endpoint()); }
  // Answers the first datagram with its own bytes (a one-fragment message stays well formed).
  void answer_once(bool from_other_port) {
    thread = std::thread([this, from_other_port] {
      std::array<std::uint8_t, 2048> buffer{};
      boost::asio::ip::udp::endpoint from;
      const std::size_t n = socket.receive_from(boost::asio::buffer(buffer), from);
      (from_other_port ? other : socket).send_to(boost::asio::buffer(buffer.data(), n), from);
    });
  }
  ~UdpEchoPeer() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(NativeSends, AOneShotReplyMustComeFromTheDialInfo) {
  {
    UdpEchoPeer peer;
    peer.answer_once(false);
    auto reply = runtime.block_on(
        a.platform->send_recv_oneshot_to_dial_info(DialInfoUDP{peer.address()}, pattern(100), 5000, UdpSendFor::no_node()));
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(reply->is_value()) << reply->to_string();
    EXPECT_EQ(reply->get(), pattern(100));
  }
  {
    UdpEchoPeer peer;
    peer.answer_once(true);
    const Address to = peer.address().address;
    auto reply = runtime.block_on(
        a.platform->send_recv_oneshot_to_dial_info(DialInfoUDP{peer.address()}, pattern(50), 5000, UdpSendFor::no_node()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "wrong address");
    // The stray reply was still accounted as received.
    std::lock_guard lock(a.network->mutex);
    EXPECT_GE(a.network->received_bytes[to.to_string()], 50u);
  }
}

TEST_F(NativeSends, AOneShotWithoutAnswerTimesOutAndOneShotSendsReachTheListener) {
  UdpEchoPeer silent;
  auto reply = runtime.block_on(
      a.platform->send_recv_oneshot_to_dial_info(DialInfoUDP{silent.address()}, pattern(8), 0, UdpSendFor::no_node()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind(), NetworkResultKind::Timeout);
  for (const DialInfo& d : {DialInfo{DialInfoUDP{b_udp()}}, DialInfo{DialInfoTCP{b_tcp()}}}) {
    auto sent = runtime.block_on(a.platform->send_oneshot_to_dial_info(d, pattern(64), UdpSendFor::no_node()));
    ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().message);
  }
  ASSERT_TRUE(b.network->wait_received(2));
  for (const auto& m : b.network->received_messages()) {
    EXPECT_EQ(m.message, pattern(64));
    // A fresh socket, not the listener's.
    EXPECT_NE(m.flow.remote.socket_address, a.platform->udp_handler_addresses().front());
  }
  // The one-shot sends left no connection behind in the connection manager.
  auto along_tcp = along(Flow{PeerAddress{b_tcp(), ProtocolType::TCP}, std::nullopt}, pattern(1));
  ASSERT_TRUE(along_tcp);
  EXPECT_FALSE(along_tcp->is_sent());
}

// Punishment is a stream peer's: a punished host gets no one-shot stream, but its one-shot
// datagrams (receipts, bootstrap queries) go as any other's.
TEST_F(NativeSends, APunishedAddressGetsNoOneShotStreamButItsDatagrams) {
  a.filter->punish_address(testing::loopback_v4(), PunishmentCause::FailedToDecodeEnvelope);
  auto stream = runtime.block_on(a.platform->send_oneshot_to_dial_info(DialInfoTCP{b_tcp()}, pattern(4), UdpSendFor::no_node()));
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->kind(), NetworkResultKind::NoConnection);
  EXPECT_EQ(stream->io_error()->message, "punished");
  auto stream_recv =
      runtime.block_on(a.platform->send_recv_oneshot_to_dial_info(DialInfoTCP{b_tcp()}, pattern(4), 100, UdpSendFor::no_node()));
  ASSERT_TRUE(stream_recv);
  EXPECT_EQ(stream_recv->kind(), NetworkResultKind::NoConnection);

  auto datagram = runtime.block_on(a.platform->send_oneshot_to_dial_info(DialInfoUDP{b_udp()}, pattern(6), UdpSendFor::no_node()));
  ASSERT_TRUE(datagram && datagram->is_value()) << (datagram ? datagram->to_string() : datagram.error().message);
  ASSERT_TRUE(b.network->wait_received(1));
  EXPECT_EQ(b.network->received_messages()[0].message, pattern(6));
  UdpEchoPeer peer;
  peer.answer_once(false);
  auto reply =
      runtime.block_on(a.platform->send_recv_oneshot_to_dial_info(DialInfoUDP{peer.address()}, pattern(9), 5000, UdpSendFor::no_node()));
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->is_value()) << reply->to_string();
  EXPECT_EQ(reply->get(), pattern(9));
}

// A loopback listener that never accepts, with a queue of one held by a connection of its own: the
// system drops every further connection attempt's SYN, so a connect to it is never answered.
struct UnansweringListener {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};

  UnansweringListener() {
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      return;
    }
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof(at));
  }
  ~UnansweringListener() {
    ::close(filler);
    ::close(listener);
  }
  SocketAddress address() const { return SocketAddress{testing::loopback_v4(), ntohs(at.sin_port)}; }
  // The listener's accept queue (a listening socket's "unacked" count) holds the filler.
  bool full() const {
    tcp_info info{};
    socklen_t len = sizeof(info);
    return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked >= 1;
  }
};

// A one-shot stream waits as long as the node's connects do (the connection manager's connect
// time-out), not a built-in one: here 100 ms, well within the 1.5 s the test allows (the built-in
// wait is 2 s).
TEST_F(NativeSends, AOneShotStreamConnectWaitsTheNodesConnectTimeout) {
  UnansweringListener silent;
  ASSERT_TRUE(nettest::eventually([&] { return silent.full(); }, std::chrono::seconds(2)));
  a.manager->set_timeouts_for_tests(100, a.manager->connection_inactivity_timeout_ms());
  const DialInfo to = DialInfoTCP{silent.address()};
  auto sent = runtime.block_on(timeout(1500, a.platform->send_oneshot_to_dial_info(to, pattern(4), UdpSendFor::no_node())));
  ASSERT_TRUE(sent) << "the one-shot send outlived the configured connect time-out";
  ASSERT_TRUE(*sent) << sent->error().message;
  EXPECT_EQ((*sent)->kind(), NetworkResultKind::Timeout);
  auto asked = runtime.block_on(timeout(1500, a.platform->send_recv_oneshot_to_dial_info(to, pattern(4), 5000, UdpSendFor::no_node())));
  ASSERT_TRUE(asked) << "the one-shot exchange outlived the configured connect time-out";
  ASSERT_TRUE(*asked) << asked->error().message;
  EXPECT_EQ((*asked)->kind(), NetworkResultKind::Timeout);
}

TEST(NativeSendsNotStarted, EverySendFailsWithNotStarted) {
  Runtime runtime{1};
  NetworkTestNode node{"ZZZ0-sn"};
  const SocketAddress to{testing::loopback_v4(), 9};
  auto existing = runtime.block_on(
      node.platform->send_data_to_existing_flow(Flow{PeerAddress{to, ProtocolType::UDP}, std::nullopt}, pattern(1), UdpSendFor::no_node()));
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message, "Not started");
  auto oneshot = runtime.block_on(node.platform->send_oneshot_to_dial_info(DialInfoUDP{to}, pattern(1), UdpSendFor::no_node()));
  ASSERT_FALSE(oneshot);
  EXPECT_EQ(oneshot.error().message, "Not started");
  auto recv = runtime.block_on(node.platform->send_recv_oneshot_to_dial_info(DialInfoUDP{to}, pattern(1), 10, UdpSendFor::no_node()));
  ASSERT_FALSE(recv);
  EXPECT_EQ(recv.error().message, "Not started");
}

}  // namespace
}  // namespace brisel
