// Two loopback nodes with real listeners: sending to TCP, WS and UDP dial info, connection reuse,
// one port for raw TCP and WebSocket, own-address refusals, punishment of bad framing,
// inactivity and the shutdown order.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-tools/src/socket_tools.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel {
namespace {

using nettest::eventually;
using nettest::PythonPeer;
using testing::LogCapture;
using testing::LoopbackListenConfig;
using testing::NetworkTestNode;

using nettest::pattern;

LoopbackListenConfig loopback_config() {
  LoopbackListenConfig c;
  c.addresses = {testing::loopback_v4()};
  return c;  // WS and TCP share one port
}

struct TwoNodes : ::testing::Test {
  Runtime runtime{3};
  NetworkTestNode a{"ZZZ0-a"};
  NetworkTestNode b{"ZZZ0-b"};

  void SetUp() override {
    auto ra = runtime.block_on(a.start(loopback_config()));
    ASSERT_TRUE(ra) << ra.error();
    auto rb = runtime.block_on(b.start(loopback_config()));
    ASSERT_TRUE(rb) << rb.error();
  }
  void TearDown() override {
    runtime.block_on(a.stop());
    runtime.block_on(b.stop());
  }
  SocketAddress b_address(ProtocolType p) { return b.platform->listening_addresses(p).front(); }
  SocketAddress b_udp() { return b.platform->udp_handler_addresses().front(); }
  Result<NetworkResult<UniqueFlow>, NetworkError> send(DialInfo d, Bytes data) {
    return runtime.block_on(a.platform->send_data_to_dial_info(std::move(d), std::move(data), UdpSendFor::no_node()));
  }
};

TEST_F(TwoNodes, TcpSendsReuseOneConnectionAndCountTheMessageBytes) {
  const SocketAddress to = b_address(ProtocolType::TCP);
  ASSERT_EQ(to.port, b_address(ProtocolType::WS).port) << "one socket serves both protocols";
  auto first = send(DialInfoTCP{to}, pattern(1000));
  ASSERT_TRUE(first && first->is_value()) << (first ? first->to_string() : first.error().message);
  auto second = send(DialInfoTCP{to}, pattern(65507));
  ASSERT_TRUE(second && second->is_value());
  EXPECT_EQ(first->get().connection_id, second->get().connection_id);
  ASSERT_TRUE(first->get().connection_id.has_value());
  ASSERT_TRUE(b.network->wait_received(2));
  auto got = b.network->received_messages();
  EXPECT_EQ(got[0].message, pattern(1000));
  EXPECT_EQ(got[1].message, pattern(65507));
  EXPECT_EQ(got[0].flow.remote.protocol_type, ProtocolType::TCP);
  EXPECT_EQ(got[0].flow.local, to);
  EXPECT_EQ(a.network->sent_to(to.address), 1000u + 65507u);
}

TEST_F(TwoNodes, AWebSocketDialInfoIsServedByTheWebSocketListener) {
  const SocketAddress to = b_address(ProtocolType::WS);
  const DialInfo ws = DialInfoWS{to, fmt::format("127.0.0.1:{}/ws", to.port)};
  for (std::size_t n : {0u, 4096u, 65507u}) {
    auto sent = send(ws, pattern(n));
    ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().message);
  }
  ASSERT_TRUE(b.network->wait_received(3));
  auto got = b.network->received_messages();
  EXPECT_EQ(got[0].message.size(), 0u);
  EXPECT_EQ(got[2].message, pattern(65507));
  EXPECT_EQ(got[0].flow.remote.protocol_type, ProtocolType::WS);
  // A raw TCP dial info to the same socket address reuses the WebSocket connection.
  auto tcp = send(DialInfoTCP{to}, pattern(3));
  ASSERT_TRUE(tcp && tcp->is_value());
  EXPECT_EQ(tcp->get().flow.remote.protocol_type, ProtocolType::WS);
}

TEST_F(TwoNodes, AWholeUdpMessageArrivesWithoutAConnection) {
  auto sent = send(DialInfoUDP{b_udp()}, pattern(65507));
  ASSERT_TRUE(sent && sent->is_value());
  EXPECT_FALSE(sent->get().connection_id.has_value());
  ASSERT_TRUE(b.network->wait_received(1));
  EXPECT_EQ(b.network->received_messages()[0].message, pattern(65507));
  auto too_large = send(DialInfoUDP{b_udp()}, pattern(65508));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "failed to send data to dial info: sending too large UDP message");
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  auto no_handler = send(DialInfoUDP{SocketAddress{Address::ipv6(v6), 9}}, pattern(3));
  ASSERT_TRUE(no_handler);
  EXPECT_EQ(no_handler->io_error()->message, "no appropriate UDP protocol handler for dial_info");
}

TEST_F(TwoNodes, ConcurrentRequestsForANewAddressOpenOneConnection) {
  LogCapture logs;
  const DialInfo d = DialInfoTCP{b_address(ProtocolType::TCP)};
  auto ids = runtime.block_on([&]() -> Task<std::pair<std::uint64_t, std::uint64_t>> {
    auto first = spawn(a.manager->get_or_create_connection(d));
    auto second = spawn(a.manager->get_or_create_connection(d));
    auto r1 = co_await first.join();
    auto r2 = co_await second.join();
    if (!r1 || !r2 || !r1->is_value() || !r2->is_value()) co_return std::pair<std::uint64_t, std::uint64_t>{1, 2};
    co_return std::pair{r1->get().connection_id(), r2->get().connection_id()};
  }());
  EXPECT_EQ(ids.first, ids.second);
  EXPECT_EQ(a.manager->connection_table().connection_count(), 1u);
}

// Both nodes leave from their listen ports, so a's connect to b needs the very address pair of
// b's connection to a. Here b's connection reaches a's kernel while a's send holds the address
// lock, ahead of a's listener: a's connect is refused with "address not available", and the send
// must go out on b's connection once a's listener has registered it.
TEST_F(TwoNodes, ASendCrossingTheRemotesConnectionGoesOutOnThatConnection) {
  const SocketAddress a_tcp = a.platform->listening_addresses(ProtocolType::TCP).front();
  const SocketAddress b_tcp = b_address(ProtocolType::TCP);
  const auto& locks = a.manager->address_lock_table();
  auto held = runtime.block_on(AddressLockTable::lock_tag(locks, b_tcp));
  auto a_send = std::async(std::launch::async, [&] { return send(DialInfoTCP{b_tcp}, pattern(11)); });
  ASSERT_TRUE(eventually([&] { return locks->count(b_tcp) == 2; })) << "a's send waits for the address lock";
  auto b_send = runtime.block_on(b.platform->send_data_to_dial_info(DialInfoTCP{a_tcp}, pattern(7), UdpSendFor::no_node()));
  ASSERT_TRUE(b_send && b_send->is_value()) << (b_send ? b_send->to_string() : b_send.error().message);
  EXPECT_EQ(b_send->get().flow.local, std::optional<SocketAddress>(b_tcp));
  // a's listener has taken b's stream in and waits for the address lock with it.
  ASSERT_TRUE(eventually([&] { return a.platform->accept_slots().in_progress() == 1; }));
  held = AddressLockGuard{};
  auto sent = a_send.get();
  ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().message);
  EXPECT_EQ(sent->get().flow.remote.socket_address, b_tcp);
  EXPECT_EQ(sent->get().flow.local, std::optional<SocketAddress>(a_tcp));
  EXPECT_EQ(a.manager->connection_table().connection_count(), 1u);
  ASSERT_TRUE(b.network->wait_received(1));
  EXPECT_EQ(b.network->received_messages()[0].message, pattern(11));
  EXPECT_EQ(b.network->received_messages()[0].flow.local, b_tcp);
  ASSERT_TRUE(a.network->wait_received(1));
  EXPECT_EQ(a.network->received_messages()[0].message, pattern(7));
}

// The same refusal with no stream of the remote's crossing: the pair is held by a socket of
// this host that is no connection of a's (as a pair still closing would be). The send neither
// waits for a connection that is not coming nor is lost: it leaves from another port.
TEST_F(TwoNodes, ARefusedPairThatNoRemoteConnectionHoldsIsSentFromAnotherPort) {
  const SocketAddress a_tcp = a.platform->listening_addresses(ProtocolType::TCP).front();
  const SocketAddress b_tcp = b_address(ProtocolType::TCP);
  auto stray = runtime.block_on(connect_tcp_stream(to_tcp_endpoint(a_tcp), to_tcp_endpoint(b_tcp), 2000));
  ASSERT_TRUE(stray && stray->is_value()) << "the stray socket could not take the pair";
  LogCapture logs;
  auto sent = send(DialInfoTCP{b_tcp}, pattern(5));
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(sent->is_value()) << sent->to_string();
  ASSERT_TRUE(sent->get().flow.local.has_value());
  EXPECT_EQ(sent->get().flow.local->address, a_tcp.address);
  EXPECT_NE(sent->get().flow.local->port, a_tcp.port);
  EXPECT_EQ(sent->get().flow.remote.socket_address, b_tcp);
  for (const auto& m : logs.messages("net")) EXPECT_EQ(m.find("waiting for it"), std::string::npos) << m;
  EXPECT_EQ(a.manager->connection_table().connection_count(), 1u);
  ASSERT_TRUE(b.network->wait_received(1));
  EXPECT_EQ(b.network->received_messages()[0].message, pattern(5));
  EXPECT_EQ(b.network->received_messages()[0].flow.remote.socket_address.port, sent->get().flow.local->port);
  // The next send reuses that connection rather than trying the taken pair again.
  auto again = send(DialInfoTCP{b_tcp}, pattern(6));
  ASSERT_TRUE(again && again->is_value());
  EXPECT_EQ(again->get().connection_id, sent->get().connection_id);
}

TEST_F(TwoNodes, OwnAddressesAreRefusedInEitherForm) {
  const SocketAddress tcp = b_address(ProtocolType::TCP);
  a.routing->own_addresses = {tcp, b_udp()};
  auto refused = send(DialInfoTCP{tcp}, pattern(3));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->io_error()->message, "refusing to connect to our own address");
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  auto mapped_refused = send(DialInfoTCP{SocketAddress{Address::ipv6(mapped), tcp.port}}, pattern(3));
  ASSERT_TRUE(mapped_refused);
  EXPECT_EQ(mapped_refused->io_error()->message, "refusing to connect to our own address");
  auto udp = send(DialInfoUDP{b_udp()}, pattern(3));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->io_error()->message, "refusing to send to our own address");
}

TEST_F(TwoNodes, AShortFirstFrameIsServedAtOnceAndBadFramingPunishesTheSender) {
  PythonPeer peer(fmt::format("tcp-send {} frame:4 raw:58585858", b_address(ProtocolType::TCP).port));
  // Decided on the first bytes; a stream still undecided at the detection limit is dropped, frame and all.
  ASSERT_TRUE(b.network->wait_received(1));
  EXPECT_TRUE(eventually([&] { return b.filter->is_address_punished(testing::loopback_v4()); }));
  peer.rest();
  // A punished peer is turned away before anything else.
  auto refused = send(DialInfoTCP{b_address(ProtocolType::TCP)}, pattern(3));
  ASSERT_TRUE(refused);  // queued on a connection b drops at once, or found dead already
  EXPECT_TRUE(eventually([&] { return a.manager->connection_table().connection_count() == 0; }));
  EXPECT_EQ(b.network->received_messages().size(), 1u);
}

TEST_F(TwoNodes, AConnectionThatOnlySendsEndsAfterTheInactivityTimeout) {
  a.manager->set_timeouts_for_tests(2000, 200);
  auto sent = send(DialInfoTCP{b_address(ProtocolType::TCP)}, pattern(3));
  ASSERT_TRUE(sent && sent->is_value());
  EXPECT_TRUE(eventually([&] { return a.manager->connection_table().connection_count() == 0; }));
  // The confirmation is asked for just after the table empties, on the connection's own task.
  EXPECT_TRUE(eventually([&] { return a.platform->confirm_requests(RoutingDomain::PublicInternet) >= 1u; }));
}

TEST_F(TwoNodes, EmptyFramesDoNotKeepAConnectionAlive) {
  b.manager->set_timeouts_for_tests(2000, 300);
  // One connection sending nothing but empty frames, every 20 ms for 1.5 s.
  PythonPeer peer(fmt::format("refresh 127.0.0.1 {} 1 1.5", b_address(ProtocolType::TCP).port), "stream_flood.py");
  EXPECT_EQ(peer.line(), "open 1");
  EXPECT_EQ(peer.line(), "alive 0");
  EXPECT_EQ(b.manager->connection_table().connection_count(), 0u);
  // They are received all the same.
  EXPECT_GE(b.network->received_messages().size(), 1u);
}

TEST_F(TwoNodes, ShutdownJoinsEveryConnectionInOrder) {
  ASSERT_TRUE(send(DialInfoTCP{b_address(ProtocolType::TCP)}, pattern(3)));
  ASSERT_TRUE(b.network->wait_received(1));
  LogCapture logs;
  runtime.block_on(a.manager->shutdown());
  std::vector<std::string> order;
  for (const auto& m : logs.messages("net")) {
    if (m.find("connection manager") != std::string::npos || m.starts_with("stopping ") || m.starts_with("waiting ") ||
        m.starts_with("connection table join: ")) {
      order.push_back(m.starts_with("connection table join: ") ? "join" : m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"starting connection manager shutdown", "stopping reconnection processor task",
                                             "stopping async processor task", "waiting for async processor to stop",
                                             "waiting for connection handlers to complete", "join",
                                             "finished connection manager shutdown"}));
  EXPECT_EQ(a.manager->connection_table().connection_count(), 0u);
  logs.clear();
  runtime.block_on(a.manager->shutdown());
  EXPECT_TRUE(logs.contains("net", "starting connection manager shutdown"));
  EXPECT_TRUE(logs.contains("net", "connection manager is already shut down"));
  EXPECT_FALSE(logs.contains("net", "finished connection manager shutdown"));
  auto after = runtime.block_on(a.manager->get_or_create_connection(DialInfoTCP{b_address(ProtocolType::TCP)}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->to_string(), "ServiceUnavailable(connection manager is not started)");
  // TearDown stops it again.
  ASSERT_TRUE(runtime.block_on([&]() -> Task<bool> { co_return a.manager->startup().has_value(); }()));
}

// An IPv4-mapped IPv6 form of the address.
Address mapped_v4(const Address& v4) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  const auto bytes = v4.v4();
  std::copy(bytes.begin(), bytes.end(), mapped.begin() + 12);
  return Address::ipv6(mapped);
}

// Which way each protocol takes, on the real handlers: a UDP dial info cannot be connected to, a
// stream one cannot be punched to, a punished address is not connected to, an IPv6 dial info finds
// no handler on a node of IPv4 only, and a punch records its zero bytes.
TEST_F(TwoNodes, ConnectAndHolePunchPickTheirWayByProtocol) {
  LogCapture logs;
  const SocketAddress tcp = b_address(ProtocolType::TCP);
  const DialInfo ws = DialInfoWS{tcp, fmt::format("127.0.0.1:{}/ws", tcp.port)};
  auto connect = [&](DialInfo d) {
    auto r = runtime.block_on(a.platform->connect_to_dial_info(std::nullopt, std::move(d), 2000));
    return r ? r->to_string() : "error: " + r.error().message;
  };
  auto punch = [&](DialInfo d) {
    auto r = runtime.block_on(a.platform->send_hole_punch_to_dial_info(std::move(d), UdpSendFor::no_node()));
    return r ? r->to_string() : "error: " + r.error().message;
  };
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  const SocketAddress v6_udp{Address::ipv6(v6), b_udp().port};

  EXPECT_EQ(connect(DialInfoUDP{b_udp()}), "ServiceUnavailable(UDP dialinfo does not support 'connect')");
  EXPECT_TRUE(logs.contains("net", "Should not 'connect' to UDP dialinfo"));
  EXPECT_EQ(punch(DialInfoTCP{tcp}), "ServiceUnavailable(unimplemented for this protocol)");
  EXPECT_EQ(punch(ws), "ServiceUnavailable(unimplemented for this protocol)");
  EXPECT_EQ(punch(DialInfoUDP{v6_udp}), "NoConnection(Other)");
  EXPECT_EQ(a.network->sent_to(b_udp().address), 0u);
  {
    std::lock_guard lock(a.network->mutex);
    EXPECT_TRUE(a.network->sent_bytes.empty());
  }

  // A punch goes out over the IPv4 handler, for the mapped form of the address too, and records
  // the destination with no bytes.
  EXPECT_EQ(punch(DialInfoUDP{b_udp()}), "Value");
  EXPECT_EQ(punch(DialInfoUDP{SocketAddress{mapped_v4(b_udp().address), b_udp().port}}), "Value");
  {
    std::lock_guard lock(a.network->mutex);
    ASSERT_EQ(a.network->sent_bytes.count(b_udp().address.to_string()), 1u);
    EXPECT_EQ(a.network->sent_bytes.at(b_udp().address.to_string()), 0u);
  }

  // A punished address is not connected to; a punch there, a datagram, still goes out (a
  // punishment refuses a stream peer's new connections only).
  EXPECT_EQ(connect(DialInfoTCP{tcp}).rfind("Value", 0), 0u);
  a.filter->punish_address(tcp.address, PunishmentCause::InvalidFraming);
  EXPECT_EQ(connect(DialInfoTCP{tcp}), "NoConnection(Other)");
  EXPECT_EQ(punch(DialInfoUDP{b_udp()}), "Value");
}

// A UDP message to the mapped form of an IPv4 address arrives over IPv4.
TEST_F(TwoNodes, AUdpMessageToAMappedAddressGoesOutOverIpv4) {
  auto sent = send(DialInfoUDP{SocketAddress{mapped_v4(b_udp().address), b_udp().port}}, pattern(5));
  ASSERT_TRUE(sent && sent->is_value()) << (sent ? sent->to_string() : sent.error().message);
  ASSERT_TRUE(b.network->wait_received(1));
  EXPECT_EQ(b.network->received_messages()[0].message, pattern(5));
}

TEST(NetworkNotStarted, SendsAndHolePunchesFailWithNotStarted) {
  Runtime runtime{1};
  NetworkTestNode node{"ZZZ0-idle"};
  auto sent = runtime.block_on(node.platform->send_data_to_dial_info(DialInfoUDP{SocketAddress{testing::loopback_v4(), 9}}, Bytes(1), UdpSendFor::no_node()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Not started");
  auto punch = runtime.block_on(node.platform->send_hole_punch_to_dial_info(DialInfoUDP{SocketAddress{testing::loopback_v4(), 9}}, UdpSendFor::no_node()));
  ASSERT_FALSE(punch);
  EXPECT_EQ(punch.error().message, "Not started");
}

}  // namespace
}  // namespace brisel
