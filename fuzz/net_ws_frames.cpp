// Feeds an arbitrary byte stream to the WebSocket listener as a connecting peer would send it, and
// reads node messages from the accepted connection until it ends. The stream runs over a local
// socket pair, so the listener's own upgrade and frame reading (and the limits set on them) are
// what is exercised. Checks: every message read respects the node's message size limit, all the
// messages together never hold more bytes than the peer sent, and the reads end.
//
// The first byte chooses the mode: even, a valid upgrade request is sent first and the rest of the
// input follows as frames; odd, the rest of the input is the whole stream, upgrade request included.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace fuzz_net_ws_frames {

namespace {

using namespace brisel;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\n"
    "Host: 127.0.0.1:5150\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// Inputs beyond this would not fit the socket pair's buffers in one go; they add nothing a
// shorter one does not reach.
constexpr std::size_t kMaxInput = 64 * 1024;
// A connection yields at most one message per frame, and a frame takes at least two bytes.
constexpr std::size_t kReadBound = kMaxInput / 2 + 2;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Outcome {
  std::size_t messages = 0;
  std::size_t message_bytes = 0;
  bool finished = false;
};

// Accepts the stream as the listener does and reads messages until the connection ends.
boost::asio::awaitable<void> accept_and_read(AsyncPeekStream stream, Outcome& out) {
  static const BriselComponentRegistry registry(BriselStartupOptions{});
  static const auto handler = new_ws_accept_handler(registry);
  const SocketAddress peer{Address::ipv4({127, 0, 0, 1}), 40000};
  const SocketAddress local{Address::ipv4({127, 0, 0, 1}), 5150};
  auto accepted = co_await handler->on_accept_async(std::move(stream), peer, local);
  if (accepted && *accepted) {
    ProtocolNetworkConnectionPtr connection = std::move(**accepted);
    for (;;) {
      auto r = co_await connection->recv();
      if (!r || !r->is_value()) break;
      const Bytes& message = r->get();
      if (message.size() > kMaxNodeMessageLen) __builtin_trap();
      out.message_bytes += message.size();
      if (++out.messages > kReadBound) __builtin_trap();
    }
  }
  out.finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
  const int client = fds[1];
  // The whole input is written before the listener runs, and its answers (upgrade response,
  // pongs, close frames) are never read: both directions need room for all of it.
  const int buffer_size = 1 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  }
  const bool raw = (data[0] & 1) != 0;
  bool sent = raw || write_all(client, reinterpret_cast<const std::uint8_t*>(kUpgrade.data()), kUpgrade.size());
  sent = sent && write_all(client, data + 1, size - 1);
  // The peer stops sending: every read ends at the end of the stream instead of waiting.
  ::shutdown(client, SHUT_WR);
  if (!sent) __builtin_trap();

  boost::asio::io_context io;
  RuntimeScope scope(io.get_executor());
  TcpSocket socket(io.get_executor());
  socket.assign(boost::asio::ip::tcp::v4(), fds[0]);
  AsyncPeekStream stream(std::move(socket));

  Outcome outcome;
  boost::asio::co_spawn(io, accept_and_read(std::move(stream), outcome), boost::asio::detached);
  io.run();
  ::close(client);
  if (!outcome.finished) __builtin_trap();
  if (outcome.message_bytes > size) __builtin_trap();
  return 0;
}

}  // namespace fuzz_net_ws_frames
