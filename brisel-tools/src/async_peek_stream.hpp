#pragma once
// A TCP stream whose first bytes can be looked at without consuming them: the bytes peeked are
// delivered again, first, by the following reads. The listener and the accept handlers use it to
// recognise a protocol before handing the same stream to the connection that speaks it.
//
// Copies share one socket and one peek buffer behind one mutex. Each operation tries the socket
// once, without blocking, under the mutex; when the socket has nothing for it, it waits for
// readiness outside the mutex and tries again. So a peek and a read never interleave, and no
// copy's wait holds up another copy. The socket closes when the last copy is released.
//
// End of stream reads as 0 bytes, as a plain socket read does. Errors of the socket are returned
// to the caller of the operation that met them; peeked bytes survive a read error. A pending
// wait that is cancelled (a time-out around the operation) unwinds the operation and leaves the
// peeked bytes in place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/network_result.hpp"

namespace boost::asio {
namespace ip {
class tcp;
}
template <typename Protocol, typename Executor>
class basic_stream_socket;
}  // namespace boost::asio

namespace brisel {

// boost::asio::ip::tcp::socket, named without pulling in the socket headers.
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

class AsyncPeekStream {
 public:
  // Takes over a connected or accepted socket (switched to non-blocking mode here). The socket's
  // options (linger, no-delay) stay as the caller set them.
  explicit AsyncPeekStream(TcpSocket socket);

  // Copies bytes into `buffer` without consuming them: the peeked bytes, after at most one read
  // of the socket when fewer than `buffer.size()` are peeked. Returns how many were copied (at
  // most `buffer.size()`); fewer is normal, 0 means the stream ended before anything was peeked.
  // Waits only while the socket has nothing to give.
  boost::asio::awaitable<IoResult<std::size_t>> peek(std::span<std::uint8_t> buffer) const;

  // Fills `buffer` with exactly `buffer.size()` peeked bytes, reading as often as needed; waits
  // while the socket has nothing to give (callers bound it with a time-out). An end of stream
  // before the buffer is full is an UnexpectedEof error.
  boost::asio::awaitable<IoResult<std::size_t>> peek_full(std::span<std::uint8_t> buffer) const;

  // Reads into `buffer`, peeked bytes first. With enough peeked bytes the socket is not touched;
  // otherwise one read of the socket follows the peeked bytes, and when the socket has nothing
  // yet the peeked bytes are returned at once (it waits only when none are peeked). Returns the
  // count; 0 at end of stream.
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) const;

  // Writes as many of `bytes` as the socket takes at once (at least one, waiting while it takes
  // none); returns the count. Callers loop for a whole buffer.
  boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes) const;
  // TCP keeps no buffer of its own above the socket: succeeds at once.
  boost::asio::awaitable<IoResult<void>> flush() const;
  // Shuts down the sending side (the peer reads end of stream); reading stays possible.
  boost::asio::awaitable<IoResult<void>> close() const;

  // The same operations for a layer that drives the stream with completion callbacks (the
  // WebSocket layer): one attempt that never waits (nothing when the socket has nothing for it
  // yet), and a wait for readiness that calls `ready` once, on the socket's executor, with
  // nothing or the wait's error. No task and no timer stands behind either.
  std::optional<IoResult<std::size_t>> try_read(std::span<std::uint8_t> buffer) const;
  // Writes what the socket takes at once of the pieces, in order, in one call (one segment for
  // a frame header and its payload).
  std::optional<IoResult<std::size_t>> try_write(std::span<const std::span<const std::uint8_t>> pieces) const;
  enum class Readiness : std::uint8_t { Read, Write };
  void when_ready(Readiness what, std::move_only_function<void(std::optional<IoError>)> ready) const;

  // Any thread: the pending waits of every copy end, and every operation from now on fails, with
  // ConnectionAborted. Peeked bytes and the socket stay until the last copy goes.
  void abort() const;
  bool aborted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brisel
