// g++ 12 reports the coroutine frame's sized delete as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-tools/src/assembly_buffer.hpp"
#include "brisel-tools/src/log.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Endpoint = AssemblyBuffer::Endpoint;

Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

Endpoint ep(const char* ip, unsigned short port) { return Endpoint(asio::ip::make_address(ip), port); }

// Runs a coroutine to completion on a fresh io_context, rethrowing its exception.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ioc, optional_of(std::move(aw)), [&](std::exception_ptr e, std::optional<T> v) {
    error = e;
    if (!e) out = std::move(v);
  });
  ioc.run();
  ioc.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Collects the frames handed to `send` instead of transmitting them.
struct Recorder {
  std::vector<Bytes> frames;
  std::optional<std::size_t> fail_at;  // frame index answered with NoConnection
  AssemblyBuffer::SendFn fn() {
    return [this](Bytes frame, Endpoint) -> asio::awaitable<IoResult<NetworkResult<>>> {
      const std::size_t index = frames.size();
      frames.push_back(std::move(frame));
      if (fail_at && *fail_at == index) co_return NetworkResult<>::no_connection(IoError::other("gone"));
      co_return NetworkResult<>::value();
    };
  }
};

std::uint16_t be16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]); }

TEST(FragmentAssembly, FrameLayoutAtTheBoundaries) {
  asio::io_context ioc;
  AssemblyBuffer buffer;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frame_sizes;
  };
  const Case cases[] = {
      {1, {9}},
      {1272, {1280}},
      {1273, {1280, 9}},
      {2544, {1280, 1280}},
      {2545, {1280, 1280, 9}},
  };
  std::optional<std::uint16_t> previous_sequence;
  for (const auto& c : cases) {
    Recorder rec;
    const Bytes message = pattern(c.size);
    auto r = run(ioc, buffer.send_fragmented(message, ep("127.0.0.1", 9), rec.fn()));
    ASSERT_TRUE(r.has_value() && r->is_value()) << c.size;
    ASSERT_EQ(rec.frames.size(), c.frame_sizes.size()) << c.size;
    const std::uint16_t sequence = be16(rec.frames[0], 2);
    if (previous_sequence) {
      EXPECT_EQ(sequence, static_cast<std::uint16_t>(*previous_sequence + 1));
    }
    previous_sequence = sequence;
    for (std::size_t i = 0; i < rec.frames.size(); ++i) {
      const Bytes& f = rec.frames[i];
      EXPECT_EQ(f.size(), c.frame_sizes[i]) << c.size;
      EXPECT_EQ(f[0], 1);
      EXPECT_EQ(f[1], 0);
      EXPECT_EQ(be16(f, 2), sequence);
      EXPECT_EQ(be16(f, 4), i * kFragmentMaxChunkLen);
      EXPECT_EQ(be16(f, 6), c.size);
      EXPECT_TRUE(std::equal(f.begin() + 8, f.end(), message.begin() + static_cast<std::ptrdiff_t>(i * 1272)));
    }
  }

  Recorder max;
  auto r = run(ioc, buffer.send_fragmented(pattern(65535), ep("127.0.0.1", 9), max.fn()));
  ASSERT_TRUE(r.has_value() && r->is_value());
  EXPECT_EQ(max.frames.size(), 52u);
  EXPECT_EQ(max.frames.back().size(), 8u + 65535 - 51 * 1272);

  Recorder too_long;
  auto refused = run(ioc, buffer.send_fragmented(pattern(65536), ep("127.0.0.1", 9), too_long.fn()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(too_long.frames.empty());

  Recorder empty;
  auto e = run(ioc, buffer.send_fragmented(Bytes{}, ep("127.0.0.1", 9), empty.fn()));
  ASSERT_TRUE(e.has_value() && e->is_value());
  ASSERT_EQ(empty.frames.size(), 1u);
  EXPECT_TRUE(empty.frames[0].empty());  // a zero-length datagram, no header

  Recorder failing;
  failing.fail_at = 1;
  auto stopped = run(ioc, buffer.send_fragmented(pattern(5000), ep("127.0.0.1", 9), failing.fn()));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->kind(), NetworkResultKind::NoConnection);
  EXPECT_EQ(failing.frames.size(), 2u);  // sending stopped at the failed frame
}

TEST(FragmentAssembly, SendOutlivesTheHandleItCameFrom) {
  asio::io_context ioc;
  Recorder rec;
  std::optional<asio::awaitable<IoResult<NetworkResult<>>>> pending;
  {
    AssemblyBuffer buffer;
    pending.emplace(buffer.send_fragmented(pattern(3000), ep("127.0.0.1", 9), rec.fn()));
  }
  auto r = run(ioc, std::move(*pending));
  ASSERT_TRUE(r.has_value() && r->is_value());
  EXPECT_EQ(rec.frames.size(), 3u);
}

// Sends messages through real UDP sockets on 127.0.0.1 and reassembles them on the other side.
TEST(FragmentAssembly, LoopbackRoundTripThroughUdpSockets) {
  asio::io_context ioc;
  udp::socket sender(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket receiver(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  receiver.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  const Endpoint to = receiver.local_endpoint();
  AssemblyBuffer out_buffer;
  AssemblyBuffer in_buffer;

  const std::size_t sizes[] = {0, 1, 1271, 1272, 1273, 2544, 2545, 30000, 65534, 65535};
  std::vector<Bytes> sent, received;
  AssemblyBuffer::SendFn send = [&](Bytes frame, Endpoint remote) -> asio::awaitable<IoResult<NetworkResult<>>> {
    co_await sender.async_send_to(asio::buffer(frame), remote, asio::use_awaitable);
    co_return NetworkResult<>::value();
  };
  auto receive_all = [&]() -> asio::awaitable<int> {
    std::vector<std::uint8_t> datagram(65536);
    while (received.size() < std::size(sizes)) {
      udp::endpoint from;
      const std::size_t n = co_await receiver.async_receive_from(asio::buffer(datagram), from, asio::use_awaitable);
      auto r = in_buffer.insert_frame(ByteView(datagram.data(), n), from);
      EXPECT_TRUE(r.is_value()) << r.to_string();
      if (r.is_value() && r->has_value()) received.push_back(std::move(**r));
    }
    co_return 0;
  };
  auto send_all = [&]() -> asio::awaitable<int> {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      sent.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i)));
      auto r = co_await out_buffer.send_fragmented(sent.back(), to, send);
      EXPECT_TRUE(r.has_value() && r->is_value());
    }
    co_return 0;
  };
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e, int) {
    if (e) failure = e;
  };
  asio::co_spawn(ioc, receive_all(), done);
  asio::co_spawn(ioc, send_all(), done);
  asio::steady_timer guard(ioc, std::chrono::seconds(20));
  guard.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) ioc.stop();
  });
  ioc.run_one();  // start
  while (received.size() < std::size(sizes) && !ioc.stopped()) ioc.run_one();
  guard.cancel();
  if (failure) std::rethrow_exception(failure);
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << "message " << i;
  EXPECT_EQ(in_buffer.peer_count(), 0u);  // completed messages leave no peer entry
}

struct RefusalCase {
  Bytes frame;
  const char* plain;
  const char* detailed;
};

TEST(FragmentAssembly, RefusesMalformedFramesWithTexts) {
  auto header = [](std::uint8_t version, std::uint16_t off, std::uint16_t len, std::size_t chunk) {
    Bytes f = {version, 0, 0, 1, static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    f.resize(8 + chunk, 0xAB);
    return f;
  };
  const RefusalCase cases[] = {
      {Bytes(8, 1), "invalid header length", "invalid header length: frame.len=8"},
      {Bytes(1, 1), "invalid header length", "invalid header length: frame.len=1"},
      {Bytes(65536, 1), "invalid header length", "invalid header length: frame.len=65536"},
      {header(2, 0, 5, 2), "invalid frame version", "invalid frame version: frame[0]=2"},
      {header(1, 5, 5, 1), "offset greater than length", "offset greater than length: off=5 >= len=5"},
      {header(1, 4, 5, 2), "chunk applied beyond message length",
       "chunk applied beyond message length: off=4 + chunk.len=2 > len=5"},
      {header(1, 0, 0, 1), "offset greater than length", "offset greater than length: off=0 >= len=0"},
  };
  AssemblyBuffer buffer;
  for (const auto& c : cases) {
    auto r = buffer.insert_frame(c.frame, ep("127.0.0.1", 1));
    EXPECT_EQ(r.kind(), NetworkResultKind::InvalidMessage);
    EXPECT_EQ(r.text(), c.plain);
  }
  const auto previous = set_log_filter([](LogLevel level, std::string_view target) {
    return target == "network_result" && level <= LogLevel::Debug;
  });
  for (const auto& c : cases) EXPECT_EQ(buffer.insert_frame(c.frame, ep("127.0.0.1", 1)).text(), c.detailed);
  set_log_filter(previous);
  EXPECT_EQ(buffer.peer_count(), 0u);  // refusals change no state

  Bytes any_reserved = build_fragment_frame(pattern(3), 0, 3, 9);
  any_reserved[1] = 0xEE;
  auto ok = buffer.insert_frame(any_reserved, ep("127.0.0.1", 1));
  ASSERT_TRUE(ok.is_value() && ok->has_value());
  EXPECT_EQ(**ok, pattern(3));
  auto empty = buffer.insert_frame(ByteView{}, ep("127.0.0.1", 1));
  ASSERT_TRUE(empty.is_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// Frames of one message cut at 1,272 bytes, with the given sequence.
std::vector<Bytes> frames_of(const Bytes& message, std::uint16_t sequence) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < message.size(); off += 1272) {
    const std::size_t len = std::min<std::size_t>(1272, message.size() - off);
    out.push_back(build_fragment_frame(ByteView(message.data() + off, len), static_cast<std::uint16_t>(off),
                                       static_cast<std::uint16_t>(message.size()), sequence));
  }
  return out;
}

// A hand-set clock, so ageing is tested without sleeping.
struct FakeClock {
  std::shared_ptr<Timestamp> now = std::make_shared<Timestamp>(1'000'000'000);
  AssemblyBuffer::Clock fn() const {
    return [n = now] { return *n; };
  }
};

class FragmentReassembly : public ::testing::Test {
 protected:
  std::optional<Bytes> insert(const Bytes& frame, const Endpoint& from) {
    auto r = buffer.insert_frame(frame, from);
    EXPECT_TRUE(r.is_value()) << r.to_string();
    return r.is_value() ? std::move(*r) : std::nullopt;
  }

  FakeClock clock;
  AssemblyBuffer buffer{clock.fn()};
  const Endpoint a = ep("127.0.0.1", 4000);
  const Endpoint b = ep("127.0.0.2", 4000);
};

TEST_F(FragmentReassembly, OutOfOrderAndInterleavedFragmentsComplete) {
  const Bytes m1 = pattern(5000, 1), m2 = pattern(3000, 2);
  auto f1 = frames_of(m1, 10);
  auto f2 = frames_of(m2, 10);  // same sequence, other address
  std::reverse(f1.begin(), f1.end());
  EXPECT_FALSE(insert(f1[0], a));
  EXPECT_FALSE(insert(f2[1], b));
  EXPECT_FALSE(insert(f1[1], a));
  EXPECT_FALSE(insert(f1[2], a));
  EXPECT_FALSE(insert(f2[2], b));
  EXPECT_EQ(buffer.peer_count(), 2u);
  EXPECT_EQ(insert(f1[3], a), m1);
  EXPECT_EQ(insert(f2[0], b), m2);
  EXPECT_EQ(buffer.peer_count(), 0u);
}

TEST_F(FragmentReassembly, DuplicateFragmentStartsTheMessageOver) {
  const Bytes m = pattern(4000);
  const auto f = frames_of(m, 3);  // 4 frames
  EXPECT_FALSE(insert(f[0], a));
  EXPECT_FALSE(insert(f[1], a));
  EXPECT_FALSE(insert(f[1], a));  // duplicate: only f[1] is kept
  EXPECT_FALSE(insert(f[2], a));
  EXPECT_FALSE(insert(f[3], a));  // f[0] is missing again
  EXPECT_EQ(insert(f[0], a), m);

  // An overlapping fragment (same sequence, shifted offset) also starts over.
  const Bytes n = pattern(3000, 9);
  EXPECT_FALSE(insert(build_fragment_frame(ByteView(n.data(), 2000), 0, 3000, 4), a));
  EXPECT_FALSE(insert(build_fragment_frame(ByteView(n.data() + 1000, 2000), 1000, 3000, 4), a));
  EXPECT_EQ(buffer.peer_usage(a).first, 1u);
  EXPECT_EQ(insert(build_fragment_frame(ByteView(n.data(), 1000), 0, 3000, 4), a), n);
}

TEST_F(FragmentReassembly, SameSequenceWithOtherLengthReplacesTheMessage) {
  const Bytes first = pattern(3000, 1), second = pattern(2600, 2);
  const auto f1 = frames_of(first, 8), f2 = frames_of(second, 8);
  EXPECT_FALSE(insert(f1[0], a));
  EXPECT_FALSE(insert(f2[1], a));
  EXPECT_EQ(buffer.peer_usage(a), std::make_pair(std::size_t{1}, std::size_t{2600}));
  EXPECT_FALSE(insert(f1[1], a));  // the 2,600-byte message goes, a 3,000-byte one starts anew
  EXPECT_EQ(buffer.peer_usage(a), std::make_pair(std::size_t{1}, std::size_t{3000}));
  EXPECT_FALSE(insert(f2[0], a));
  EXPECT_EQ(buffer.peer_usage(a), std::make_pair(std::size_t{1}, std::size_t{2600}));
  EXPECT_FALSE(insert(f2[1], a));
  EXPECT_EQ(insert(f2[2], a), second);
  EXPECT_EQ(buffer.peer_count(), 0u);
}

TEST_F(FragmentReassembly, MissingFragmentNeverCompletesAndExpiresAfterTenSeconds) {
  const Bytes old_msg = pattern(3000, 1), newer = pattern(3000, 2), newest = pattern(3000, 3);
  const auto fo = frames_of(old_msg, 1), fn = frames_of(newer, 2), fw = frames_of(newest, 3);
  EXPECT_FALSE(insert(fo[0], a));
  *clock.now += 5'000'000;
  EXPECT_FALSE(insert(fn[0], a));
  *clock.now += 5'000'000;
  EXPECT_FALSE(insert(fo[1], a));  // exactly 10 s old: still kept
  EXPECT_EQ(buffer.peer_usage(a).first, 2u);
  *clock.now += 1;
  // The oldest is now more than 10 s old; it goes even though a fragment of it just arrived.
  EXPECT_FALSE(insert(fw[0], a));
  EXPECT_EQ(buffer.peer_usage(a), std::make_pair(std::size_t{2}, std::size_t{6000}));
  EXPECT_FALSE(insert(fo[2], a));  // starts the old message over, without its first fragments
  *clock.now += 5'000'001;
  // The newer message is now older than 10 s: it and everything behind it goes.
  EXPECT_FALSE(insert(fw[1], a));
  EXPECT_EQ(buffer.peer_usage(a), std::make_pair(std::size_t{2}, std::size_t{6000}));
  EXPECT_EQ(insert(fw[2], a), newest);
  EXPECT_FALSE(insert(fn[1], a));
  EXPECT_FALSE(insert(fn[2], a));  // the newer one lost fn[0] on expiry: never completes
}

TEST_F(FragmentReassembly, PerAddressCapsEvictTheOldest) {
  // 256 pending messages: the 257th evicts the oldest.
  for (std::uint16_t seq = 0; seq < 257; ++seq) {
    EXPECT_FALSE(insert(build_fragment_frame(pattern(10), 0, 20, seq), a));
  }
  EXPECT_EQ(buffer.peer_usage(a), std::make_pair(std::size_t{256}, std::size_t{256 * 20}));
  // Sequence 0 was evicted: its second half starts it anew, which evicts sequence 1 in turn.
  EXPECT_FALSE(insert(build_fragment_frame(pattern(10), 10, 20, 0), a));
  EXPECT_FALSE(insert(build_fragment_frame(pattern(10), 10, 20, 1), a));
  EXPECT_EQ(insert(build_fragment_frame(pattern(10), 10, 20, 3), a).value_or(Bytes{}).size(), 20u);

  // Bytes: four 65,535-byte messages fill 262,140 bytes; a fifth evicts the oldest to fit.
  for (std::uint16_t seq = 100; seq < 104; ++seq) {
    EXPECT_FALSE(insert(build_fragment_frame(pattern(100), 0, 65535, seq), b));
  }
  EXPECT_EQ(buffer.peer_usage(b), std::make_pair(std::size_t{4}, std::size_t{262140}));
  EXPECT_FALSE(insert(build_fragment_frame(pattern(2), 0, 4, 104), b));  // 262,144 fits exactly
  EXPECT_EQ(buffer.peer_usage(b), std::make_pair(std::size_t{5}, std::size_t{262144}));
  EXPECT_FALSE(insert(build_fragment_frame(pattern(100), 0, 1000, 105), b));
  EXPECT_EQ(buffer.peer_usage(b), std::make_pair(std::size_t{5}, std::size_t{65535 * 3 + 4 + 1000}));
  EXPECT_FALSE(insert(build_fragment_frame(pattern(100), 100, 65535, 100), b));  // 100 was evicted: starts anew
}

// A first fragment of a two-fragment message from `from`: it stays pending.
Bytes half_of(std::uint16_t sequence) { return build_fragment_frame(pattern(10), 0, 20, sequence); }
Bytes other_half_of(std::uint16_t sequence) { return build_fragment_frame(pattern(10, 8), 10, 20, sequence); }

Endpoint v4(unsigned a, unsigned b, unsigned c, unsigned d, unsigned short port) {
  return Endpoint(asio::ip::address_v4({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                        static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)}),
                  port);
}

// Filling the table from one host, one network or many networks, and waiting (or not) on the
// injected clock: an honest address that sends a two-fragment message afterwards always has it
// complete, the filler holds no more than its share, and the table never passes its size.
TEST(FragmentAssemblyTable, AFillerNeverKeepsAnHonestSenderOut) {
  struct Case {
    const char* name;
    // The i-th filler address (256 of them).
    std::function<Endpoint(unsigned)> filler;
    TimestampDuration wait_us;  // between the filling and the honest message
    std::size_t kept_at_most;   // filler addresses left in the table afterwards
  };
  const std::vector<Case> cases{
      {"one IPv4 host, 256 ports", [](unsigned i) { return v4(11, 0, 0, 9, static_cast<unsigned short>(1000 + i)); }, 0,
       kMaxAssemblyPeersPerHost},
      {"one IPv6 /64, 256 addresses and ports",
       [](unsigned i) {
         return Endpoint(asio::ip::make_address(fmt::format("3fff:1:2:3::{:x}", i + 1)), static_cast<unsigned short>(2000 + i));
       },
       0, kMaxAssemblyPeersPerHost},
      {"one IPv4 /24, 256 hosts",
       [](unsigned i) { return v4(11, 0, 1, i % 250 + 1, static_cast<unsigned short>(3000 + i)); }, 0,
       kMaxAssemblyPeersPerNetwork},
      {"one IPv6 /56, 256 /64s",
       [](unsigned i) {
         return Endpoint(asio::ip::make_address(fmt::format("3fff:1:2:3{:02x}::1", i % 256)), static_cast<unsigned short>(4000));
       },
       0, kMaxAssemblyPeersPerNetwork},
      {"256 networks", [](unsigned i) { return v4(11, 1, i % 256, 1, 5000); }, 0, kMaxAssemblyPeers - 1},
      {"256 networks, then past the age limit", [](unsigned i) { return v4(11, 1, i % 256, 1, 5000); },
       kPendingMessageMaxAgeUs + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    AssemblyBuffer buffer{clock.fn()};
    for (unsigned i = 0; i < 256; ++i) {
      auto r = buffer.insert_frame(half_of(1), c.filler(i));
      ASSERT_TRUE(r.is_value() && !r->has_value());
      ASSERT_LE(buffer.peer_count(), kMaxAssemblyPeers);
      *clock.now += 1;
    }
    *clock.now += c.wait_us;
    const Endpoint honest = v4(11, 200, 0, 1, 5150);
    auto first = buffer.insert_frame(half_of(7), honest);
    ASSERT_TRUE(first.is_value() && !first->has_value());
    EXPECT_EQ(buffer.peer_usage(honest).first, 1u) << "the honest message was not taken";
    std::size_t kept = 0;
    for (unsigned i = 0; i < 256; ++i) kept += buffer.peer_usage(c.filler(i)).first;
    EXPECT_LE(kept, c.kept_at_most);
    auto second = buffer.insert_frame(other_half_of(7), honest);
    ASSERT_TRUE(second.is_value());
    ASSERT_TRUE(second->has_value()) << "the honest message did not complete";
    EXPECT_EQ((*second)->size(), 20u);
    EXPECT_EQ(buffer.peer_usage(honest).first, 0u);
  }
}

// Stale entries of other addresses go on the clock alone: a sweep on a later frame from anyone.
TEST(FragmentAssemblyTable, EveryAddressAgesOutNotOnlyTheOneThatSendsAgain) {
  FakeClock clock;
  AssemblyBuffer buffer{clock.fn()};
  for (unsigned i = 0; i < 40; ++i) {
    EXPECT_FALSE(buffer.insert_frame(half_of(1), v4(11, 2, i, 1, 7000))->has_value());
  }
  EXPECT_EQ(buffer.peer_count(), 40u);
  *clock.now += kPendingMessageMaxAgeUs;  // exactly the limit: kept
  EXPECT_FALSE(buffer.insert_frame(half_of(2), v4(11, 3, 0, 1, 7000))->has_value());
  EXPECT_EQ(buffer.peer_count(), 41u);
  // Past the limit, a tenth of it at the most later (the sweep's pace), the 40 go; the two recent
  // ones stay.
  *clock.now += kPendingMessageMaxAgeUs / 10;
  EXPECT_FALSE(buffer.insert_frame(half_of(3), v4(11, 3, 0, 2, 7000))->has_value());
  EXPECT_EQ(buffer.peer_count(), 2u);
  EXPECT_EQ(buffer.peer_usage(v4(11, 2, 0, 1, 7000)).first, 0u);
  // A whole message, or a completed one, leaves no entry behind.
  EXPECT_EQ(buffer.insert_frame(build_fragment_frame(pattern(10), 0, 10, 1), v4(11, 4, 0, 1, 1))->value_or(Bytes{}),
            pattern(10));
  EXPECT_EQ(buffer.insert_frame(other_half_of(3), v4(11, 3, 0, 2, 7000))->value_or(Bytes{}).size(), 20u);
  EXPECT_EQ(buffer.peer_count(), 1u);
}

// Within its share, a host's least recently heard address gives way, not the one it is sending on.
TEST(FragmentAssemblyTable, AHostPastItsShareLosesItsLeastRecentlyHeardAddress) {
  FakeClock clock;
  AssemblyBuffer buffer{clock.fn()};
  for (unsigned i = 0; i < kMaxAssemblyPeersPerHost; ++i) {
    EXPECT_FALSE(buffer.insert_frame(half_of(1), v4(11, 5, 0, 1, static_cast<unsigned short>(100 + i)))->has_value());
    *clock.now += 1;
  }
  // Port 100 is heard again: port 101 is now the least recently heard.
  EXPECT_FALSE(buffer.insert_frame(half_of(2), v4(11, 5, 0, 1, 100))->has_value());
  *clock.now += 1;
  EXPECT_FALSE(buffer.insert_frame(half_of(1), v4(11, 5, 0, 1, 999))->has_value());
  EXPECT_EQ(buffer.peer_count(), kMaxAssemblyPeersPerHost);
  EXPECT_EQ(buffer.peer_usage(v4(11, 5, 0, 1, 101)).first, 0u);
  EXPECT_EQ(buffer.peer_usage(v4(11, 5, 0, 1, 100)).first, 2u);
  EXPECT_EQ(buffer.insert_frame(other_half_of(1), v4(11, 5, 0, 1, 999))->value_or(Bytes{}).size(), 20u);
}

TEST(FragmentAssemblyTable, IPv6ScopeIdsAreDifferentPeers) {
  AssemblyBuffer scoped;
  auto s1 = ep("fe80::1", 5);
  auto s2 = s1;
  auto addr = s2.address().to_v6();
  addr.scope_id(7);
  s2.address(addr);
  EXPECT_FALSE(scoped.insert_frame(half_of(1), s1)->has_value());
  EXPECT_FALSE(scoped.insert_frame(build_fragment_frame(pattern(10), 10, 20, 1), s2)->has_value());
  EXPECT_EQ(scoped.peer_count(), 2u);
}

// Two messages to one address sent at once never interleave their frames; the sender yields
// between frames so that both tasks are in flight together.
TEST(FragmentAssembly, ConcurrentSendsToOneAddressDoNotInterleave) {
  asio::io_context ioc;
  AssemblyBuffer buffer;
  std::vector<std::uint16_t> sequences;
  AssemblyBuffer::SendFn send = [&](Bytes frame, Endpoint) -> asio::awaitable<IoResult<NetworkResult<>>> {
    sequences.push_back(be16(frame, 2));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return NetworkResult<>::value();
  };
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ioc, optional_of(buffer.send_fragmented(pattern(4000), ep("127.0.0.1", 7), send)),
                   [&](std::exception_ptr e, std::optional<IoResult<NetworkResult<>>> r) {
                     EXPECT_FALSE(e);
                     EXPECT_TRUE(r && r->has_value() && (*r)->is_value());
                     ++finished;
                   });
  }
  ioc.run();
  EXPECT_EQ(finished, 3);
  ASSERT_EQ(sequences.size(), 12u);
  for (std::size_t m = 0; m < 3; ++m) {
    for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(sequences[m * 4 + k], sequences[m * 4]) << "interleaved";
  }
}

}  // namespace
}  // namespace brisel
