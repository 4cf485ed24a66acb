// Raw TCP frames and the raw UDP handler against an independent Python peer on loopback.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/raw_tcp.hpp"
#include "brisel-core/src/network_manager/native/raw_udp.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/testing/udp_send_permit_for_tests.hpp"
#include "brisel-core/testing/stream_send_permit_for_tests.hpp"
#include "brisel-core/tests/network/net_test_support.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/stop_cancellation.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

// A permit for any message to `to`: these tests are of the transport, below the send gate.
UdpSendPermit permit_to(const SocketAddress& to) { return UdpSendPermitTestAccess::issue(to, 1u << 20); }

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using nettest::PythonPeer;

using nettest::pattern;

// The header is four bytes: two of magic, then the payload length in little-endian order. A
// payload of 300 is 0x012C, so byte 2 is 0x2C and byte 3 is 0x01, and the frame is 304 bytes long.
// An empty payload still makes a frame, of the header alone.
TEST(RawTcpFrames, HeaderAndFramesDecodeAsTheConnectionReadsThem) {
  const Bytes frame = encode_raw_tcp_frame(pattern(300));
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(frame[2], 0x2C);
  EXPECT_EQ(frame[3], 0x01);
  EXPECT_EQ(encode_raw_tcp_frame({}).size(), 4u);

  // The bytes e4 ff read as 0xFFE4, or 65508, one above the limit; e3 ff is 65507 and passes.
  auto too_large = decode_raw_tcp_header({'B', 'R', 0xe4, 0xff});
  EXPECT_EQ(too_large.to_string(), "InvalidMessage(received too large TCP frame: len=65508 header=[42, 52, e4, ff])");
  EXPECT_TRUE(decode_raw_tcp_header({'B', 'R', 0xe3, 0xff}).is_value());
  // The magic is tested before the length.
  EXPECT_EQ(decode_raw_tcp_header({'G', 'E', 'T', ' '}).to_string(),
            "InvalidMessage(received invalid TCP frame header: [47, 45, 54, 20])");

  // Two frames back to back must be split by their lengths alone, and the end is a value because
  // the bytes stop on a frame border. Dropping the last byte cuts the second frame short, which
  // counts as NoConnection.
  Bytes two = encode_raw_tcp_frame(pattern(5));
  const Bytes second = encode_raw_tcp_frame(pattern(7));
  two.insert(two.end(), second.begin(), second.end());
  auto parsed = parse_raw_tcp_stream(two);
  ASSERT_EQ(parsed.frames.size(), 2u);
  EXPECT_EQ(parsed.frames[1], pattern(7));
  EXPECT_TRUE(parsed.end.is_value());
  two.pop_back();
  EXPECT_EQ(parse_raw_tcp_stream(two).end.kind(), NetworkResultKind::NoConnection);
}

// Runs a real RawTcpNetworkConnection on loopback with a Python process at the other end, so the
// framing is checked against a second implementation and not just against its own encoder.
struct RawTcpFixture : ::testing::Test {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-rawtcp"};

  // Accepts one connection from a Python peer run with `args` (its port appended by the caller
  // through the callback) and hands the raw TCP connection to `body`.
  template <class Body>
  std::vector<std::string> with_peer(const std::string& command, const std::string& args, Body body) {
    // Declared outside the coroutine because the process can start only once the acceptor has its
    // port, while its output is read after the coroutine has finished.
    std::optional<PythonPeer> peer;
    runtime.block_on([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      peer.emplace(fmt::format("{} {} {}", command, acceptor.local_endpoint().port(), args));
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Both endpoints are read here because the next statement moves the socket into the
      // connection, after which it can no longer be asked.
      const Flow flow{make_peer_address(to_socket_address(socket.remote_endpoint()), ProtocolType::TCP),
                      to_socket_address(socket.local_endpoint())};
      RawTcpNetworkConnection connection(AsyncPeekStream(std::move(socket)), *node.registry, flow,
                                         ConnectionDirection::In);
      co_await body(connection);
    }());
    return peer->rest();
  }

  // Turns a whole receive session into strings: the payload size per frame, marked bad if the
  // bytes differ from the pattern, then one final entry saying why receiving ended. A failed
  // receive and a network result without a value both end the loop.
  std::vector<std::string> receive_all(const std::string& specs) {
    std::vector<std::string> got;
    with_peer("tcp-send", specs, [&got](RawTcpNetworkConnection& c) -> Task<void> {
      for (;;) {
        auto r = co_await c.recv();
        if (!r) {
          got.push_back("error " + r.error().to_string());
          break;
        }
        if (!r->is_value()) {
          got.push_back(r->kind() == NetworkResultKind::NoConnection ? "NoConnection" : r->to_string());
          break;
        }
        got.push_back(fmt::format("{}{}", r->get().size(), r->get() == pattern(r->get().size()) ? "" : " bad"));
      }
    });
    return got;
  }
};

// Each case gets its own peer and connection. An empty frame is a message of size 0 and doesn't
// end the stream. A refused header is the last entry, while a stream that ends counts as
// NoConnection whether it stops on a frame border, inside the header or inside the payload.
TEST_F(RawTcpFixture, ReceivesFramesFromAnIndependentPeer) {
  struct Case {
    std::string specs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"frame:0 frame:300 frame:65507", {"0", "300", "65507", "NoConnection"}},
      {"frame:5 frame:7", {"5", "7", "NoConnection"}},  // one segment, two frames
      {"frame:65508", {"InvalidMessage(received too large TCP frame: len=65508 header=[42, 52, e4, ff])"}},
      {"raw:47455420", {"InvalidMessage(received invalid TCP frame header: [47, 45, 54, 20])"}},
      {"raw:4252", {"NoConnection"}},        // ends inside the header
      {"partial:10/4", {"NoConnection"}},    // ends inside the payload
  };
  for (const auto& c : cases) EXPECT_EQ(receive_all(c.specs), c.expected) << c.specs;
}

// The peer reads three frames and reports the empty one first, which shows that the refused
// 65508-byte message put no bytes on the wire.
TEST_F(RawTcpFixture, SendsFramesThePeerReadsAndRefusesTooLargeOnes) {
  std::vector<std::string> results;
  auto lines = with_peer("tcp-recv", "3", [&results](RawTcpNetworkConnection& c) -> Task<void> {
    // The permit covers 1 << 20 bytes, or 1,048,576, so the refusal comes from the frame limit and
    // not from the permit.
    auto too_large = co_await c.send(Bytes(65508), StreamSendPermitTestAccess::issue(c.flow().remote.socket_address, 1u << 20));
    results.push_back(too_large ? "sent" : too_large.error().to_string());
    for (std::size_t n : {0u, 300u, 65507u}) {
      auto r = co_await c.send(pattern(n), StreamSendPermitTestAccess::issue(c.flow().remote.socket_address, 1u << 20));
      results.push_back(r && r->is_value() ? "Value" : "failed");
    }
    // The second close must report a value as well, so closing twice is not an error.
    auto closed = co_await c.close();
    auto closed_again = co_await c.close();
    results.push_back(closed && closed->is_value() && closed_again && closed_again->is_value() ? "closed" : "close failed");
    // 70000 bytes is over the limit too, yet the expected error is about the closed connection:
    // that check comes before the size check.
    auto after = co_await c.send(Bytes(70000), StreamSendPermitTestAccess::issue(c.flow().remote.socket_address, 1u << 20));
    results.push_back(after ? "sent" : after.error().to_string());
  });
  EXPECT_EQ(results, (std::vector<std::string>{"sending too large TCP message", "Value", "Value", "Value", "closed",
                                               "already closed"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"connected", "frame 0 ok", "frame 300 ok", "frame 65507 ok"}));
}

// The outbound connect's trace carries the node's log key, as the node's other lines do.
TEST_F(RawTcpFixture, AnOutboundConnectTracesUnderTheNodesLogKey) {
  testing::LogCapture logs;
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nothing accepts the connection here. The listening socket's backlog lets the system complete
    // the handshake, and that is enough for the connect to succeed.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketAddress to{testing::loopback_v4(), acceptor.local_endpoint().port()};
    auto connected = co_await raw_tcp_connect(*node.registry, std::nullopt, to, 5000);
    EXPECT_TRUE(connected && connected->is_value());
  }());
  std::vector<std::string> keys;
  for (const auto& e : logs.events())
    if (e.message.starts_with("RawTcp connect (outbound) flow: ")) keys.push_back(e.log_key);
  EXPECT_EQ(keys, std::vector<std::string>{std::string(node.registry->log_key())});
}

// Makes raw UDP handlers that are built on one node's registry. Each call to handler binds a free
// loopback port of its own, so two handlers can talk to each other within a test.
struct UdpFixture : ::testing::Test {
  Runtime runtime{2};
  testing::NetworkTestNode node{"ZZZ0-udp"};

  RawUdpProtocolHandler handler(const asio::any_io_executor& ex) {
    udp::socket socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return RawUdpProtocolHandler(*node.registry, std::move(socket), false);
  }
};

// Uses up the peer's remaining output, so it is called once, after the port line has been read and
// the sends are done. Lines of other kinds are dropped.
std::vector<std::string> datagram_lines(PythonPeer& peer) {
  std::vector<std::string> out;
  for (auto& l : peer.rest()) {
    if (l.starts_with("dgram")) out.push_back(l);
  }
  return out;
}

// A frame has an 8-byte header and up to 1272 bytes of message, 1280 together. 65507 bytes are 51
// full chunks, 64872 bytes, plus 635, so the last datagram has 643. One byte over a full chunk
// gives a second datagram of 9. An empty message goes out as an empty datagram without a header.
TEST_F(UdpFixture, AWholeMessageLeavesAsFramesOfAtMost1280Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> datagrams;
  };
  std::vector<std::size_t> full(51, 1280);
  full.push_back(635 + 8);
  const Case cases[] = {{65507, full}, {1272, {1280}}, {1273, {1280, 9}}, {0, {0}}};
  for (const auto& c : cases) {
    PythonPeer peer("udp-recv 4 1");
    const std::string first = peer.line();
    ASSERT_TRUE(first.starts_with("port ")) << first;
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
    std::string outcome;
    runtime.block_on([&]() -> Task<void> {
      auto h = handler(co_await asio::this_coro::executor);
      auto sent = co_await h.send_message(pattern(c.size), SocketAddress{testing::loopback_v4(), port}, permit_to(SocketAddress{testing::loopback_v4(), port}));
      outcome = sent ? sent->to_string() : sent.error().to_string();
      if (sent && sent->is_value()) outcome += " " + std::string(protocol_type_name(sent->get().remote.protocol_type));
    }());
    EXPECT_EQ(outcome, "Value UDP");
    auto lines = datagram_lines(peer);
    ASSERT_EQ(lines.size(), c.datagrams.size()) << c.size;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(fmt::format("dgram {} ", c.datagrams[i])));
  }
}

// A permit is one datagram's: a move takes it whole and leaves the source covering nothing (not
// even an empty punch), and the transport's sends take it by value, so a permit kept by reference
// cannot pass a second send. (With a defaulted move the source still covered its address and bytes.)
TEST(UdpSendPermit, AMovedFromPermitCoversNothing) {
  const SocketAddress to{Address::ipv4({11, 0, 0, 9}), 5150};
  UdpSendPermit issued = UdpSendPermitTestAccess::issue(to, 1'000);
  UdpSendPermit spent = std::move(issued);
  EXPECT_TRUE(spent.covers(to, 1'000));
  EXPECT_FALSE(issued.covers(to, 1'000));  // NOLINT(bugprone-use-after-move): what is checked
  EXPECT_FALSE(issued.covers(to, 0));      // NOLINT(bugprone-use-after-move)
  // Starts out covering port 9 and one byte, so the check after the assignment can hold only if
  // that content was replaced.
  UdpSendPermit assigned = UdpSendPermitTestAccess::issue(SocketAddress{to.address, 9}, 1);
  assigned = std::move(spent);
  EXPECT_TRUE(assigned.covers(to, 1'000));
  EXPECT_FALSE(spent.covers(to, 1'000));  // NOLINT(bugprone-use-after-move)
  using TrySend = decltype(&RawUdpProtocolHandler::try_send_message_now);
  // Checked at compile time: a by-value parameter can't be filled from a const or plain lvalue
  // when the permit can't be copied, so these two calls must not be possible. The rvalue form
  // below must be, or the negative checks would also hold for a wrong argument list.
  static_assert(!std::is_invocable_v<TrySend, const RawUdpProtocolHandler&, ByteView, const SocketAddress&,
                                     const UdpSendPermit&>);
  static_assert(!std::is_invocable_v<TrySend, const RawUdpProtocolHandler&, ByteView, const SocketAddress&,
                                     UdpSendPermit&>);
  static_assert(std::is_invocable_v<TrySend, const RawUdpProtocolHandler&, ByteView, const SocketAddress&,
                                    UdpSendPermit&&>);
}

// A too large message leaves nothing. A punishment is a stream peer's and refuses only its new
// connections: sends to its address go out as to any other.
TEST_F(UdpFixture, TooLargeSendsLeaveNothingAndAPunishedAddressIsStillSentTo) {
  PythonPeer peer("udp-recv 4 1");
  const std::string first = peer.line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  const SocketAddress to{testing::loopback_v4(), static_cast<std::uint16_t>(std::stoi(first.substr(5)))};
  node.filter->punish_address(to.address, PunishmentCause::Manual);
  runtime.block_on([&]() -> Task<void> {
    auto h = handler(co_await asio::this_coro::executor);
    auto too_large = co_await h.send_message(Bytes(65508), to, permit_to(to));
    EXPECT_EQ(too_large ? std::string("sent") : too_large.error().message, "sending too large UDP message");
    // A permit covers its own address and bytes only.
    auto other = co_await h.send_message(pattern(3), to, UdpSendPermitTestAccess::issue(SocketAddress{to.address, 9}, 3));
    EXPECT_EQ(other ? std::string("sent") : other.error().message, "UDP datagram not covered by its send permit");
    // Right address this time, but two bytes of cover for a message of three.
    auto more = co_await h.send_message(pattern(3), to, UdpSendPermitTestAccess::issue(to, 2));
    EXPECT_EQ(more ? std::string("sent") : more.error().message, "UDP datagram not covered by its send permit");
    auto sent = co_await h.send_message(pattern(3), to, permit_to(to));
    EXPECT_TRUE(sent && sent->is_value());
    auto punch = co_await h.send_hole_punch(to, 3, permit_to(to));
    EXPECT_TRUE(punch && punch->is_value());
  }());
  auto lines = datagram_lines(peer);
  // The three refusals leave no trace at the peer. What arrives is the 3-byte message with its
  // 8-byte header, 11 in all, and then the punch, an empty datagram with TTL 3.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("dgram 11 "));
  EXPECT_TRUE(lines[1].starts_with("dgram 0 ttl 3"));
}

// What a hostile sender's datagrams meet before a message is handed on: a frame the reassembly
// refuses, and a message reassembled past the largest one a node sends, are dropped, and the
// receive goes on to the next one; the sender's address being punished (a stream peer's fault,
// and a datagram's source is anyone's to forge) drops nothing.
TEST_F(UdpFixture, RefusedFramesAndOversizedMessagesAreSkippedAndAPunishedSourceIsStillHeard) {
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto b = handler(ex);
    const SocketAddress to = *b.local_address();
    // A plain socket, because the malformed and oversized datagrams of this test can't be sent
    // through a handler.
    udp::socket raw(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint dest(asio::ip::address_v4::loopback(), to.port);
    auto send_raw = [&](const Bytes& datagram) { raw.send_to(asio::buffer(datagram), dest); };
    // Fragments a message as a sender does but without the size limit, so that 65508 and 65535
    // bytes can be sent. Offset and length are cast to 16 bits, which makes 65535 the largest
    // message this can express. The offset == 0 test lets an empty message enter the loop once.
    auto send_message = [&](const Bytes& message, std::uint16_t sequence) {
      for (std::size_t offset = 0; offset < message.size() || offset == 0; offset += kFragmentMaxChunkLen) {
        const std::size_t n = std::min(kFragmentMaxChunkLen, message.size() - offset);
        send_raw(build_fragment_frame(ByteView(message.data() + offset, n), static_cast<std::uint16_t>(offset),
                                      static_cast<std::uint16_t>(message.size()), sequence));
        if (message.empty()) break;
      }
    };
    std::vector<std::uint8_t> buffer(65536);
    // The time limit makes a receive that stopped show up as nullopt and not as a hanging test.
    // The first condition is the timeout, the second the receive's own error.
    auto next = [&]() -> Task<std::optional<std::size_t>> {
      auto got = co_await timeout(5000, b.recv_message(buffer));
      if (!got || !*got) co_return std::nullopt;
      co_return (*got)->first;
    };
    struct Case {
      std::string_view what;
      std::function<void()> hostile;
    };
    // The third case claims a message of 10 bytes but puts 8 bytes at offset 4, ending at 12.
    // 65508 is one more than a node sends, and 65535 is the most the 16-bit length can hold.
    // Sequence numbers 7, 8 and 9 stay clear of the good messages, which start at 101.
    const Case cases[] = {
        {"a frame of another version", [&] { send_raw(Bytes{2, 0, 0, 1, 0, 4, 0, 0, 1, 2, 3, 4}); }},
        {"a header and no chunk", [&] { send_raw(Bytes{1, 0, 0, 1, 0, 4, 0, 0}); }},
        {"a chunk past its message's length", [&] { send_raw(build_fragment_frame(pattern(8), 4, 10, 7)); }},
        {"a message of 65,508 bytes", [&] { send_message(pattern(65508), 8); }},
        {"a message of 65,535 bytes", [&] { send_message(pattern(65535), 9); }},
    };
    std::uint16_t sequence = 100;
    for (const auto& c : cases) {
      c.hostile();
      // A good message follows right behind the hostile one. Getting its 21 bytes as the very next
      // result shows both that the bad input was dropped and that the receive kept going.
      send_message(pattern(21), ++sequence);
      auto got = co_await next();
      EXPECT_EQ(got, std::optional<std::size_t>(21)) << c.what << " was handed on, or stopped the receive";
    }
    // The largest message a node sends passes.
    send_message(pattern(65507), ++sequence);
    EXPECT_EQ(co_await next(), std::optional<std::size_t>(65507));
    node.filter->punish_address(testing::loopback_v4(), PunishmentCause::InvalidFraming);
    // Makes sure the punishment took hold; otherwise the next receive would prove nothing about
    // punished sources.
    EXPECT_TRUE(node.filter->is_address_punished(testing::loopback_v4()));
    send_message(pattern(33), ++sequence);
    EXPECT_EQ(co_await next(), std::optional<std::size_t>(33)) << "a punished source's datagram was dropped";
  }());
}

// The low hop limit applies to the punch alone: it is set before the empty datagram and put back
// after it. The peer reports the TTL it saw, so the ordinary message, 10 bytes plus the 8-byte
// header, must arrive with the default read at the start.
TEST_F(UdpFixture, AHolePunchArrivesWithHopLimitThreeAndTheDefaultComesBack) {
  PythonPeer peer("udp-recv 4 1");
  const std::string first = peer.line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  std::uint32_t default_ttl = 0;
  runtime.block_on([&]() -> Task<void> {
    auto h = handler(co_await asio::this_coro::executor);
    default_ttl = h.default_ttl();
    auto punch = co_await h.send_hole_punch(SocketAddress{testing::loopback_v4(), port}, 3, permit_to(SocketAddress{testing::loopback_v4(), port}));
    EXPECT_TRUE(punch && punch->is_value());
    EXPECT_EQ(h.recorded_ttl(), default_ttl);
    auto sent = co_await h.send_message(pattern(10), SocketAddress{testing::loopback_v4(), port}, permit_to(SocketAddress{testing::loopback_v4(), port}));
    EXPECT_TRUE(sent && sent->is_value());
  }());
  auto lines = datagram_lines(peer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dgram 0 ttl 3");
  EXPECT_EQ(lines[1], fmt::format("dgram 18 ttl {}", default_ttl));
}

// If the TTL can't be put back after a punch, the handler must remember that, and a later send
// must repair it first or fail. recorded_ttl is that memory: it stays at 3 after the failed reset
// and is back at the default once a repair works.
TEST_F(UdpFixture, AFailedTtlResetIsRepairedBeforeTheNextSendOrTheSendFails) {
  PythonPeer peer("udp-recv 4 1");
  const std::string first = peer.line();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  testing::LogCapture logs;
  runtime.block_on([&]() -> Task<void> {
    auto h = handler(co_await asio::this_coro::executor);
    const std::uint32_t def = h.default_ttl();
    int resets = 0;
    // The reset after the punch fails, and so does the first repair attempt.
    h.set_ttl_setter_for_tests([def, &resets](std::uint32_t ttl) -> std::optional<IoError> {
      // Lowering to 3 passes and isn't counted. Resets 0 and 1 fail, which are the one after the
      // punch and the first repair, and the third goes through. Returning nullopt lets the real
      // setting happen, as the TTL of 3 seen by the peer shows.
      if (ttl == def && resets++ < 2) return IoError::other("injected");
      return std::nullopt;
    });
    const SocketAddress to{testing::loopback_v4(), port};
    auto punch = co_await h.send_hole_punch(to, 3, permit_to(to));
    // The punch reports failure although its datagram does reach the peer: the error is that of
    // the reset which follows it.
    EXPECT_FALSE(punch);
    EXPECT_EQ(h.recorded_ttl(), 3u);
    auto refused = co_await h.send_message(pattern(10), to, permit_to(to));
    EXPECT_FALSE(refused) << "a send never leaves with the lowered TTL";
    auto repaired = co_await h.send_message(pattern(10), to, permit_to(to));
    EXPECT_TRUE(repaired && repaired->is_value());
    EXPECT_EQ(h.recorded_ttl(), def);
  }());
  EXPECT_TRUE(logs.contains("net", fmt::format("Failed to reset TTL on holepunch UDP socket: injected remote_addr=127.0.0.1:{}", port)));
  auto lines = datagram_lines(peer);
  // These are the punch and the repaired send; the refused message in between must not show up at
  // the peer.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dgram 0 ttl 3");
  EXPECT_FALSE(lines[1].ends_with("ttl 3")) << lines[1];
}

// A send made at once leaves as the one frame the awaited send makes of the message; one that needs
// more frames, or meets the socket held by a hole punch, is left to the awaited send untouched.
TEST_F(UdpFixture, ASendMadeAtOnceLeavesAsOneFrameOrNotAtAll) {
  PythonPeer peer("udp-recv 4 1");
  const std::string first = peer.line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  const SocketAddress to{testing::loopback_v4(), static_cast<std::uint16_t>(std::stoi(first.substr(5)))};
  std::vector<std::string> outcomes;
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto h = handler(ex);
    // Unwraps three layers: an empty optional means the message is left to the awaited send, then
    // comes a send error, then the network result, cut to its first five letters so that just the
    // word Value is compared.
    auto text = [](const std::optional<IoResult<NetworkResult<Flow>>>& r) -> std::string {
      if (!r) return "must wait";
      if (!*r) return (*r).error().message;
      return (*r)->to_string().substr(0, 5);
    };
    for (std::size_t n : {1u, 1272u, 1273u}) outcomes.push_back(fmt::format("{}: {}", n, text(h.try_send_message_now(pattern(n), to, permit_to(to)))));
    // Too large is a final error and not a reason to wait, since the awaited send would refuse the
    // message as well.
    outcomes.push_back("too large: " + text(h.try_send_message_now(Bytes(65508), to, permit_to(to))));
    // A punishment refuses a stream peer's new connections, not datagrams to its address.
    node.filter->punish_address(Address::ipv4({127, 0, 0, 2}), PunishmentCause::Manual);
    outcomes.push_back("punished: " + text(h.try_send_message_now(Bytes(3), SocketAddress{Address::ipv4({127, 0, 0, 2}), 9}, permit_to(SocketAddress{Address::ipv4({127, 0, 0, 2}), 9}))));
    // The TTL setter runs while a hole punch holds the socket: no send is made at once meanwhile.
    h.set_ttl_setter_for_tests([&](std::uint32_t) -> std::optional<IoError> {
      // A punch sets the TTL twice, down to 3 and back, so this outcome is recorded twice.
      outcomes.push_back("during a punch: " + text(h.try_send_message_now(pattern(5), to, permit_to(to))));
      return std::nullopt;
    });
    auto punch = co_await h.send_hole_punch(to, 3, permit_to(to));
    EXPECT_TRUE(punch && punch->is_value());

    // Whatever a receiving handler makes of it, it is the message itself.
    auto a = handler(ex);
    auto b = handler(ex);
    std::vector<std::uint8_t> buffer(65536);
    for (std::size_t n : {1u, 700u, 1272u}) {
      auto sent = a.try_send_message_now(pattern(n), *b.local_address(), permit_to(*b.local_address()));
      EXPECT_TRUE(sent && *sent && (*sent)->is_value()) << n;
      auto got = co_await b.recv_message(buffer);
      EXPECT_TRUE(got && got->first == n) << n;
      if (!got) continue;
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), pattern(n).begin()));
      EXPECT_EQ(got->second.remote.socket_address, *a.local_address());
    }
  }());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1: Value", "1272: Value", "1273: must wait",
                                                "too large: sending too large UDP message", "punished: Value",
                                                "during a punch: must wait", "during a punch: must wait"}));
  auto lines = datagram_lines(peer);
  // The count also shows that the waiting, too large and mid-punch calls sent the peer nothing.
  // The sizes are 1 + 8 = 9 and 1272 + 8 = 1280 bytes, followed by the empty punch.
  ASSERT_EQ(lines.size(), 3u);  // the two messages, then the punch
  EXPECT_TRUE(lines[0].starts_with("dgram 9 "));
  EXPECT_TRUE(lines[1].starts_with("dgram 1280 "));
  EXPECT_TRUE(lines[2].starts_with("dgram 0 ttl 3"));
}

// The sizes are the largest message, which takes 52 frames; an empty one, which must arrive as a
// message of size 0; and one that just spills into a second frame. Each send finishes before its
// receive starts, so the frames wait in the socket buffer of b until then.
TEST_F(UdpFixture, MessagesAreReassembledByTheReceivingHandler) {
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = handler(ex);
    auto b = handler(ex);
    const SocketAddress to = *b.local_address();
    std::vector<std::uint8_t> buffer(65536);
    for (std::size_t n : {65507u, 0u, 1273u}) {
      auto sent = co_await a.send_message(pattern(n), to, permit_to(to));
      EXPECT_TRUE(sent && sent->is_value());
      auto got = co_await b.recv_message(buffer);
      EXPECT_TRUE(got);
      if (!got) continue;
      EXPECT_EQ(got->first, n);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), pattern(n).begin()));
      EXPECT_EQ(got->second.remote.socket_address, *a.local_address());
      EXPECT_EQ(got->second.local, to);
    }
  }());
}

// A receive loop binds the handler's stop token once: a bound receive takes messages as the plain
// one does, and stopping the handler ends the one that waits (whether it had reached the socket
// yet or not); none starts after.
TEST_F(UdpFixture, StoppingTheHandlerEndsTheBoundReceiveThatWaits) {
  runtime.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = handler(ex);
    auto b = handler(ex);
    // Tied to b's stop token once and reused for three receives: one that gets a message, one that
    // is stopped and one that comes too late.
    StopCancellation stopping(b.stop_token());
    std::vector<std::uint8_t> buffer(65536);
    auto sent = co_await a.send_message(pattern(40), *b.local_address(), permit_to(*b.local_address()));
    EXPECT_TRUE(sent && sent->is_value());
    auto got = co_await b.recv_message(buffer, stopping);
    // gtest's ASSERT macros use a plain return, which a coroutine can't contain, hence the failure
    // reported by hand and the co_return.
    if (!got) {
      ADD_FAILURE() << "no got";
      co_return;
    }
    EXPECT_EQ(got->first, 40u);
    EXPECT_EQ(got->second.local, *b.local_address());
    // Handler, cancellation and buffer are passed as parameters because those are kept in the
    // coroutine's frame, while captures would die with the temporary lambda. h is a copy of b, and
    // stopping b must still end its receive, so the copies have to share the stop state. stopping
    // and buffer are references into the outer coroutine.
    auto waiting = spawn([](RawUdpProtocolHandler h, StopCancellation& s, std::vector<std::uint8_t>& buf) -> Task<bool> {
      auto r = co_await h.recv_message(buf, s);
      co_return !r;
    }(b, stopping, buffer));
    b.stop();
    auto ended = co_await timeout(5000, waiting.join());
    if (!ended) {
      ADD_FAILURE() << "no ended";
      co_return;
    }
    EXPECT_TRUE(*ended) << "the waiting receive ends as cancelled";
    EXPECT_TRUE(stopping.stopped());
    // The time limit separates two outcomes: an empty outer result means the receive hung, while a
    // failed inner one is the refusal that is wanted.
    auto later = co_await timeout(5000, b.recv_message(buffer, stopping));
    if (!later) {
      ADD_FAILURE() << "no later";
      co_return;
    }
    EXPECT_FALSE(*later) << "nothing is received once stopped";
  }());
}

}  // namespace
}  // namespace brisel
