// g++ 12 reports the coroutine frame's sized delete as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "brisel-tools/src/async_peek_stream.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Bound for every stream operation the tests expect to finish, so a wrong wait fails instead
// of hanging.
constexpr std::uint32_t kBoundMs = 3000;

std::string text_of(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Bytes the kernel holds for the server end, not yet taken by the stream.
int queued(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The low-water mark makes the kernel report the socket readable only once `n` bytes wait (or
// the peer's end of stream came), so one bounded poll waits for exactly that; the mark is put
// back to one byte before the stream reads again.
bool wait_queued(int fd, int n) {
  if (n <= 0) return true;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n) != 0) return false;
  pollfd p{fd, POLLIN, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, 3000);
  } while (rc < 0 && errno == EINTR);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  return rc == 1 && queued(fd) >= n;
}

// Nothing signals that the stream took the bytes out of the kernel, so this one polls, bounded.
bool wait_drained(int fd) {
  for (int i = 0; i < 3000; ++i) {
    if (queued(fd) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits until the peer's end of stream or reset has reached the server end.
bool wait_hangup(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 3000) == 1;
}

// One loopback TCP connection: the client socket the test drives, and the accepted end wrapped
// in the stream under test.
class AsyncPeekStreamTest : public ::testing::Test {
 protected:
  AsyncPeekStreamTest() { connect(); }

  // A fresh connection (the previous one, if any, is released).
  void connect() {
    stream.reset();
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = tcp::socket(rt.executor());
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket server(rt.executor());
    acceptor.accept(server);
    fd = server.native_handle();
    stream.emplace(std::move(server));
  }

  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }

  // Sends from the client and waits until the bytes wait at the server end.
  void send(const std::string& bytes) {
    const int before = queued(fd);
    asio::write(client, asio::buffer(bytes));
    ASSERT_TRUE(wait_queued(fd, before + static_cast<int>(bytes.size())));
  }

  // Runs one stream operation under the bound; its count and the bytes it left in `buffer`.
  IoResult<std::string> op(std::size_t n, asio::awaitable<IoResult<std::size_t>> (AsyncPeekStream::*what)(
                                              std::span<std::uint8_t>) const) {
    std::vector<std::uint8_t> buffer(n, 0);
    auto bounded = run(timeout(kBoundMs, (*stream.*what)(buffer)));
    if (!bounded.has_value()) return Err(IoError::other("still pending"));
    if (!bounded->has_value()) return Err(bounded->error());
    return text_of(buffer, **bounded);
  }

  Runtime rt{2};
  tcp::socket client{rt.executor()};
  int fd = -1;
  std::optional<AsyncPeekStream> stream;
};

// ---- peek and read sequences over one connection ----

enum class Do { Send, PeerClose, PeerReset, Peek, PeekFull, Read, Queued };

struct Step {
  Do what;
  std::size_t n = 0;
  // Send: the bytes; Peek/PeekFull/Read: the bytes expected.
  std::string bytes;
  std::optional<IoErrorKind> error;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

Step send(std::string b) { return {Do::Send, 0, std::move(b), std::nullopt}; }
// The client shuts down its sending side / closes abortively (reset).
Step peer_close() { return {Do::PeerClose, 0, {}, std::nullopt}; }
Step peer_reset() { return {Do::PeerReset, 0, {}, std::nullopt}; }
Step peek(std::size_t n, std::string want) { return {Do::Peek, n, std::move(want), std::nullopt}; }
Step peek_full(std::size_t n, std::string want) { return {Do::PeekFull, n, std::move(want), std::nullopt}; }
Step read(std::size_t n, std::string want) { return {Do::Read, n, std::move(want), std::nullopt}; }
Step fails(Do what, std::size_t n, IoErrorKind kind) { return {what, n, {}, kind}; }
// The bytes still waiting in the kernel (the stream has not taken them).
Step kernel_holds(std::size_t n) { return {Do::Queued, n, {}, std::nullopt}; }

const SequenceCase kSequences[] = {
    {"peek then read the same bytes",
     {send("hello"), peek(5, "hello"), read(5, "hello"), send("X"), read(10, "X")}},
    {"peek larger than what arrived returns what one read gives",
     {send("ab"), peek(4, "ab"), send("cd"), peek(4, "abcd"), send("efg"), read(10, "abcdefg")}},
    {"read with the stream pending returns the peeked bytes at once",
     {send("ab"), peek(4, "ab"), send("cd"), peek(4, "abcd"), read(10, "abcd"), kernel_holds(0)}},
    {"smaller peek is served from the buffer without touching the socket",
     {send("abcdef"), peek(6, "abcdef"), send("gh"), peek(4, "abcd"), kernel_holds(2), read(3, "abc"),
      read(10, "defgh")}},
    {"reads drain the peek buffer in parts",
     {send("12345"), peek(5, "12345"), read(3, "123"), read(1, "4"), read(10, "5")}},
    {"read of exactly the peeked count leaves the socket alone",
     {send("abc"), peek(3, "abc"), send("d"), read(3, "abc"), kernel_holds(1), peek(1, "d"), read(1, "d")}},
    {"peek after a partial read sees the remainder first",
     {send("abcdef"), peek(6, "abcdef"), read(2, "ab"), peek(2, "cd"), send("gh"), peek(10, "cdefgh"),
      read(10, "cdefgh")}},
    {"full peek reads as often as needed and consumes nothing",
     {send("ab"), send("cd"), peek_full(4, "abcd"), peek_full(2, "ab"), read(4, "abcd")}},
    {"full peek after a short peek",
     {send("ab"), peek(8, "ab"), send("cdefgh"), peek_full(8, "abcdefgh"), kernel_holds(0), read(8, "abcdefgh")}},
    {"zero-length buffers", {peek(0, ""), peek_full(0, ""), read(0, ""), send("a"), peek(0, ""), read(1, "a")}},
    {"end of stream after peeked bytes",
     {send("ab"), peer_close(), peek(4, "ab"), read(10, "ab"), read(10, ""), peek(4, "")}},
    {"full peek cut short by the end of stream keeps the peeked bytes",
     {send("ab"), peer_close(), fails(Do::PeekFull, 4, IoErrorKind::UnexpectedEof), peek(4, "ab"),
      read(10, "ab")}},
    {"reset with nothing peeked", {peer_reset(), fails(Do::Peek, 4, IoErrorKind::ConnectionReset)}},
    {"peeked bytes survive a read error",
     {send("ab"), peek(2, "ab"), peer_reset(), fails(Do::Read, 10, IoErrorKind::ConnectionReset),
      read(2, "ab")}},
    {"full peek ends with the reset",
     {send("ab"), peek(2, "ab"), peer_reset(), fails(Do::PeekFull, 4, IoErrorKind::ConnectionReset),
      peek(2, "ab")}},
};

TEST_F(AsyncPeekStreamTest, PeekAndReadSequences) {
  for (const auto& c : kSequences) {
    SCOPED_TRACE(c.name);
    connect();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i);
      std::optional<IoResult<std::string>> got;
      switch (s.what) {
        case Do::Send: send(s.bytes); break;
        case Do::PeerClose:
          client.shutdown(tcp::socket::shutdown_send);
          ASSERT_TRUE(wait_hangup(fd));
          break;
        case Do::PeerReset:
          client.set_option(asio::socket_base::linger(true, 0));
          client.close();
          ASSERT_TRUE(wait_hangup(fd));
          break;
        case Do::Queued: EXPECT_EQ(queued(fd), static_cast<int>(s.n)); break;
        case Do::Peek: got = op(s.n, &AsyncPeekStream::peek); break;
        case Do::PeekFull: got = op(s.n, &AsyncPeekStream::peek_full); break;
        case Do::Read: got = op(s.n, &AsyncPeekStream::read); break;
      }
      if (!got) continue;
      if (s.error) {
        ASSERT_FALSE(got->has_value()) << "got " << **got;
        EXPECT_EQ(got->error().kind, *s.error) << got->error().to_string();
      } else {
        ASSERT_TRUE(got->has_value()) << got->error().to_string();
        EXPECT_EQ(**got, s.bytes);
      }
    }
  }
}

// ---- waiting ----

TEST_F(AsyncPeekStreamTest, FullPeekCompletesWhenTheLaterBytesArrive) {
  send("ab");
  std::vector<std::uint8_t> buffer(4, 0);
  auto pending = run([&]() -> Task<MustJoinHandle<IoResult<std::size_t>>> {
    co_return spawn(stream->peek_full(buffer));
  }());
  // Let the task take the two bytes there are and start waiting.
  EXPECT_TRUE(wait_drained(fd));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(pending.is_finished());
  asio::write(client, asio::buffer(std::string("cd")));
  auto joined = run(timeout(kBoundMs, pending.join()));
  ASSERT_TRUE(joined.has_value()) << "the full peek is still pending";
  auto& got = *joined;
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(text_of(buffer, 4), "abcd");
  EXPECT_EQ(op(10, &AsyncPeekStream::read).value_or("?"), "abcd");
}

TEST_F(AsyncPeekStreamTest, PeekAndReadWithNothingBufferedWaitForData) {
  for (auto what : {&AsyncPeekStream::peek, &AsyncPeekStream::read}) {
    std::vector<std::uint8_t> buffer(8, 0);
    auto pending = run([&]() -> Task<MustJoinHandle<IoResult<std::size_t>>> {
      co_return spawn((*stream.*what)(buffer));
    }());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(pending.is_finished());
    asio::write(client, asio::buffer(std::string("xyz")));
    auto joined = run(timeout(kBoundMs, pending.join()));
    ASSERT_TRUE(joined.has_value()) << "the wait is still pending";
    auto& got = *joined;
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(text_of(buffer, *got), "xyz");
    // Drain what the peek left behind before the next round.
    if (what == &AsyncPeekStream::peek) {
      EXPECT_EQ(op(3, &AsyncPeekStream::read).value_or("?"), "xyz");
    }
  }
}

TEST_F(AsyncPeekStreamTest, CancelledPeeksLeaveThePeekedBytesInPlace) {
  send("ab");
  run([&]() -> Task<void> {
    std::vector<std::uint8_t> buffer(4, 0);
    // Two bytes are peeked, then the full peek waits for more and is cut off.
    auto full = co_await timeout(5, stream->peek_full(buffer));
    CO_ASSERT_FALSE(full.has_value());
    auto once = co_await timeout(5, stream->peek(std::span(buffer).first(2)));
    CO_ASSERT_TRUE(once.has_value() && once->has_value() && **once == 2u);
    // Nothing more arrives: a peek of more than is buffered waits, and is cut off too.
    auto more = co_await timeout(5, stream->peek(buffer));
    CO_ASSERT_FALSE(more.has_value());
  }());
  send("cd");
  EXPECT_EQ(op(10, &AsyncPeekStream::read).value_or("?"), "abcd");
}

// ---- writing, copies and closing ----

TEST_F(AsyncPeekStreamTest, WriteFlushAndCloseReachThePeer) {
  const std::string message = "ping";
  auto wrote = run([&]() -> Task<IoResult<std::size_t>> {
    co_return co_await stream->write(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }());
  ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
  EXPECT_EQ(*wrote, message.size());
  EXPECT_TRUE(run(stream->flush()).has_value());
  EXPECT_TRUE(run(stream->close()).has_value());

  std::string received(4, '\0');
  asio::read(client, asio::buffer(received));
  EXPECT_EQ(received, "ping");
  boost::system::error_code ec;
  char extra = 0;
  EXPECT_EQ(client.read_some(asio::buffer(&extra, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);

  // Closing shuts down the sending side only.
  send("back");
  EXPECT_EQ(op(10, &AsyncPeekStream::read).value_or("?"), "back");
}

TEST_F(AsyncPeekStreamTest, LargeWriteIsTakenInPartsAndAWriteAfterResetFails) {
  // More than the socket buffers hold while the peer reads nothing: a write takes part of it and
  // returns, it does not wait for all of it.
  std::vector<std::uint8_t> big(64 << 20, 0x5a);
  auto wrote = run(stream->write(big));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
  EXPECT_GT(*wrote, 0u);
  EXPECT_LT(*wrote, big.size());

  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  ASSERT_TRUE(wait_hangup(fd));
  auto after = run(timeout(kBoundMs, stream->write(std::span(big).first(16))));
  ASSERT_TRUE(after.has_value());
  ASSERT_FALSE(after->has_value());
  EXPECT_TRUE(after->error().kind == IoErrorKind::ConnectionReset || after->error().kind == IoErrorKind::BrokenPipe)
      << after->error().to_string();
}

TEST_F(AsyncPeekStreamTest, CopiesShareOnePeekBufferAndAWaitingReadDoesNotBlockWrites) {
  std::optional<AsyncPeekStream> copy(*stream);
  send("shared");
  EXPECT_EQ(op(6, &AsyncPeekStream::peek).value_or("?"), "shared");
  std::vector<std::uint8_t> later(4, 0);
  auto waiting = run([&]() -> Task<MustJoinHandle<IoResult<std::size_t>>> {
    std::vector<std::uint8_t> buffer(6, 0);
    auto got = co_await copy->read(buffer);
    EXPECT_TRUE(got.has_value() && *got == 6u);
    EXPECT_EQ(text_of(buffer, 6), "shared");
    // Nothing is peeked any more: this read waits for the socket.
    co_return spawn(copy->read(later));
  }());

  // A write through the other copy goes out while that read waits.
  const std::string out = "out";
  auto wrote = run(timeout(kBoundMs, stream->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))));
  ASSERT_TRUE(wrote.has_value() && wrote->has_value());
  EXPECT_EQ(**wrote, 3u);
  std::string received(3, '\0');
  asio::read(client, asio::buffer(received));
  EXPECT_EQ(received, "out");
  EXPECT_FALSE(waiting.is_finished());

  asio::write(client, asio::buffer(std::string("in")));
  auto got = run([&]() -> Task<IoResult<std::size_t>> { co_return co_await waiting.join(); }());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text_of(later, *got), "in");

  // The socket stays open while a copy lives and closes with the last one.
  stream.reset();
  asio::write(client, asio::buffer(std::string("z")));
  auto z = run([&]() -> Task<IoResult<std::size_t>> { co_return co_await copy->read(later); }());
  ASSERT_TRUE(z.has_value()) << z.error().to_string();
  EXPECT_EQ(text_of(later, *z), "z");
  copy.reset();
  boost::system::error_code ec;
  char extra = 0;
  EXPECT_EQ(client.read_some(asio::buffer(&extra, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// ---- the callback forms and the abort ----

TEST_F(AsyncPeekStreamTest, PiecesLeaveInOrderInOneCallAndReadinessIsReported) {
  const std::string head = "hd";
  const std::string body = "payload";
  const std::span<const std::uint8_t> pieces[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()),
      {},
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
  };
  auto wrote = stream->try_write(pieces);
  ASSERT_TRUE(wrote && wrote->has_value());
  EXPECT_EQ(**wrote, head.size() + body.size());
  std::string received(head.size() + body.size(), '\0');
  asio::read(client, asio::buffer(received));
  EXPECT_EQ(received, "hdpayload");

  // Nothing to read yet: the try says so; the readiness wait reports once bytes come.
  std::vector<std::uint8_t> buffer(8, 0);
  EXPECT_FALSE(stream->try_read(buffer).has_value());
  std::promise<std::optional<IoError>> ready;
  stream->when_ready(AsyncPeekStream::Readiness::Read, [&ready](std::optional<IoError> e) { ready.set_value(e); });
  asio::write(client, asio::buffer(std::string("in")));
  auto reported = ready.get_future();
  ASSERT_EQ(reported.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_FALSE(reported.get().has_value());
  auto got = stream->try_read(buffer);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(text_of(buffer, **got), "in");
}

TEST_F(AsyncPeekStreamTest, AbortEndsTheWaitsOfEveryCopyAndFailsEveryLaterOperation) {
  std::optional<AsyncPeekStream> copy(*stream);
  std::vector<std::uint8_t> buffer(4, 0);
  auto waiting = run([&]() -> Task<MustJoinHandle<IoResult<std::size_t>>> { co_return spawn(copy->read(buffer)); }());
  std::promise<std::optional<IoError>> ready;
  copy->when_ready(AsyncPeekStream::Readiness::Read, [&ready](std::optional<IoError> e) { ready.set_value(e); });
  EXPECT_FALSE(stream->aborted());

  stream->abort();
  EXPECT_TRUE(copy->aborted());
  auto reported = ready.get_future();
  ASSERT_EQ(reported.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  auto ended = reported.get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind, IoErrorKind::ConnectionAborted);
  auto read = run(timeout(kBoundMs, [&]() -> Task<IoResult<std::size_t>> { co_return co_await waiting.join(); }()));
  ASSERT_TRUE(read.has_value()) << "the waiting read did not end";
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().kind, IoErrorKind::ConnectionAborted);

  // Bytes that arrive now are not handed out, and nothing is written.
  send("late");
  auto tried = stream->try_read(buffer);
  ASSERT_TRUE(tried && !tried->has_value());
  EXPECT_EQ(tried->error().kind, IoErrorKind::ConnectionAborted);
  const std::span<const std::uint8_t> piece[] = {std::span(buffer)};
  auto wrote = stream->try_write(piece);
  ASSERT_TRUE(wrote && !wrote->has_value());
  auto peeked = op(4, &AsyncPeekStream::peek);
  ASSERT_FALSE(peeked.has_value());
  EXPECT_EQ(peeked.error().kind, IoErrorKind::ConnectionAborted);
  std::promise<std::optional<IoError>> later;
  stream->when_ready(AsyncPeekStream::Readiness::Write, [&later](std::optional<IoError> e) { later.set_value(e); });
  auto after = later.get_future();
  ASSERT_EQ(after.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  auto late = after.get();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, IoErrorKind::ConnectionAborted);
}

}  // namespace
}  // namespace brisel
