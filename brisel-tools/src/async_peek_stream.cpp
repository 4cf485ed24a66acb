#include "brisel-tools/src/async_peek_stream.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/must_join_handle.hpp"

namespace brisel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

IoError io_error(const error_code& ec) { return IoError::from_error_code(ec); }

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The outcome of one attempt on the socket: nothing while the socket has nothing to give.
using Attempt = std::optional<IoResult<std::size_t>>;

IoError aborted_error() { return IoError::of_kind(IoErrorKind::ConnectionAborted, "stream aborted"); }

void copy_bytes(const std::uint8_t* from, std::size_t count, std::uint8_t* to) {
  if (count != 0) std::copy_n(from, count, to);
}

}  // namespace

struct AsyncPeekStream::State {
  explicit State(TcpSocket s) : socket(std::move(s)) {
    error_code ec;
    socket.non_blocking(true, ec);
    // A socket left blocking would stall a runtime thread on every read; refuse to use it.
    if (ec) setup_error = io_error(ec);
  }

  std::mutex mutex;
  TcpSocket socket;
  std::optional<IoError> setup_error;
  // Set by abort(), under the mutex: no wait starts after it.
  bool aborted = false;
  // Its length is at least `peeked`; only the first `peeked` bytes are valid.
  Bytes peek_buffer;
  std::size_t peeked = 0;

  // One non-blocking read; end of stream reads as 0. Caller holds the mutex; `into` is not empty.
  Attempt read_once(std::span<std::uint8_t> into) {
    error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
    if (would_block(ec)) return std::nullopt;
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return Err(io_error(ec));
    return n;
  }

  Attempt poll_peek(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex);
    if (setup_error) return Err(*setup_error);
    if (aborted) return Err(aborted_error());
    const std::size_t n = buffer.size();
    if (peeked >= n) {
      copy_bytes(peek_buffer.data(), n, buffer.data());
      return n;
    }
    peek_buffer.resize(n);
    Attempt got = read_once(std::span(peek_buffer).subspan(peeked));
    if (!got || !got->has_value()) {
      peek_buffer.resize(peeked);
      return got;
    }
    peeked += **got;
    const std::size_t count = std::min(peeked, n);
    copy_bytes(peek_buffer.data(), count, buffer.data());
    return count;
  }

  Attempt poll_peek_full(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex);
    if (setup_error) return Err(*setup_error);
    if (aborted) return Err(aborted_error());
    const std::size_t n = buffer.size();
    for (;;) {
      // The caller's buffer follows the peeked bytes as they arrive.
      copy_bytes(peek_buffer.data(), std::min(peeked, n), buffer.data());
      if (peeked >= n) return n;
      peek_buffer.resize(n);
      Attempt got = read_once(std::span(peek_buffer).subspan(peeked));
      if (!got || !got->has_value()) {
        peek_buffer.resize(peeked);
        return got;
      }
      if (**got == 0) {
        // Waiting on would never end: the stream has nothing more to give.
        peek_buffer.resize(peeked);
        return Err(IoError::of_kind(IoErrorKind::UnexpectedEof, "stream ended before the peek was filled"));
      }
      peeked += **got;
    }
  }

  Attempt poll_read(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex);
    if (setup_error) return Err(*setup_error);
    if (aborted) return Err(aborted_error());
    const std::size_t p = peeked;
    const std::size_t n = buffer.size();
    if (p >= n) {
      copy_bytes(peek_buffer.data(), n, buffer.data());
      if (p == n) {
        peeked = 0;
        peek_buffer.clear();
      } else {
        peek_buffer = Bytes(peek_buffer.begin() + static_cast<std::ptrdiff_t>(n),
                            peek_buffer.begin() + static_cast<std::ptrdiff_t>(p));
        peeked = p - n;
      }
      return n;
    }
    Attempt got = read_once(buffer.subspan(p));
    if (!got) {
      if (p == 0) return std::nullopt;
      copy_bytes(peek_buffer.data(), p, buffer.data());
      peeked = 0;
      return p;
    }
    // An error keeps the peeked bytes for the next read.
    if (!got->has_value()) return got;
    copy_bytes(peek_buffer.data(), p, buffer.data());
    peeked = 0;
    return p + **got;
  }

  Attempt poll_write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    if (setup_error) return Err(*setup_error);
    if (aborted) return Err(aborted_error());
    if (bytes.empty()) return std::size_t{0};
    error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (would_block(ec)) return std::nullopt;
    if (ec) return Err(io_error(ec));
    return n;
  }

  Attempt poll_write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
    // A frame header, its payload and a little more: more pieces go in a later call.
    constexpr std::size_t kMaxPieces = 8;
    std::array<asio::const_buffer, kMaxPieces> buffers;
    std::size_t count = 0;
    for (const auto& p : pieces) {
      if (p.empty()) continue;
      if (count == kMaxPieces) break;
      buffers[count++] = asio::const_buffer(p.data(), p.size());
    }
    std::lock_guard lock(mutex);
    if (setup_error) return Err(*setup_error);
    if (aborted) return Err(aborted_error());
    if (count == 0) return std::size_t{0};
    error_code ec;
    const std::size_t n = socket.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
    if (would_block(ec)) return std::nullopt;
    if (ec) return Err(io_error(ec));
    return n;
  }
};

namespace {

// Waits until the socket is ready for `what`; an error of the wait itself is returned. A
// cancelled wait unwinds the calling operation. The caller keeps `state` alive across the wait.
// (Taken by pointer: g++ 12 destroys some by-value temporaries of a co_await expression twice.)
asio::awaitable<std::optional<IoError>> wait_ready(AsyncPeekStream::State* state, asio::socket_base::wait_type what) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [state, what](auto handler) {
        // Socket calls of all copies go through the mutex, the start of a wait included.
        std::lock_guard lock(state->mutex);
        if (state->aborted) {
          asio::post(state->socket.get_executor(), asio::append(std::move(handler), error_code(asio::error::operation_aborted)));
          return;
        }
        state->socket.async_wait(what, std::move(handler));
      },
      token);
  if (ec == asio::error::operation_aborted) {
    bool aborted = false;
    {
      std::lock_guard lock(state->mutex);
      aborted = state->aborted;
    }
    // The stream's abort fails the operation; anything else cancelled the caller.
    if (aborted) co_return aborted_error();
    detail::throw_operation_aborted();
  }
  if (ec) co_return io_error(ec);
  co_return std::nullopt;
}

// Tries `poll` until it has an outcome, waiting for readiness (`what`) whenever the socket has
// nothing for it. Holds the state for the whole operation.
template <class Span>
asio::awaitable<IoResult<std::size_t>> poll_until_done(std::shared_ptr<AsyncPeekStream::State> state,
                                                       Attempt (AsyncPeekStream::State::*poll)(Span), Span buffer,
                                                       asio::socket_base::wait_type what) {
  for (;;) {
    Attempt got = ((*state).*poll)(buffer);
    if (got) co_return std::move(*got);
    std::optional<IoError> failed = co_await wait_ready(state.get(), what);
    if (failed) co_return Err(std::move(*failed));
  }
}

}  // namespace

AsyncPeekStream::AsyncPeekStream(TcpSocket socket) : state_(std::make_shared<State>(std::move(socket))) {}

asio::awaitable<IoResult<std::size_t>> AsyncPeekStream::peek(std::span<std::uint8_t> buffer) const {
  return poll_until_done(state_, &State::poll_peek, buffer, asio::socket_base::wait_read);
}

asio::awaitable<IoResult<std::size_t>> AsyncPeekStream::peek_full(std::span<std::uint8_t> buffer) const {
  return poll_until_done(state_, &State::poll_peek_full, buffer, asio::socket_base::wait_read);
}

asio::awaitable<IoResult<std::size_t>> AsyncPeekStream::read(std::span<std::uint8_t> buffer) const {
  return poll_until_done(state_, &State::poll_read, buffer, asio::socket_base::wait_read);
}

asio::awaitable<IoResult<std::size_t>> AsyncPeekStream::write(std::span<const std::uint8_t> bytes) const {
  return poll_until_done(state_, &State::poll_write, bytes, asio::socket_base::wait_write);
}

asio::awaitable<IoResult<void>> AsyncPeekStream::flush() const {
  std::lock_guard lock(state_->mutex);
  if (state_->setup_error) co_return Err(*state_->setup_error);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> AsyncPeekStream::close() const {
  std::optional<IoError> failed;
  {
    std::lock_guard lock(state_->mutex);
    error_code ec;
    state_->socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) failed = io_error(ec);
  }
  if (failed) co_return Err(std::move(*failed));
  co_return IoResult<void>{};
}

std::optional<IoResult<std::size_t>> AsyncPeekStream::try_read(std::span<std::uint8_t> buffer) const {
  return state_->poll_read(buffer);
}

std::optional<IoResult<std::size_t>> AsyncPeekStream::try_write(std::span<const std::span<const std::uint8_t>> pieces) const {
  return state_->poll_write_pieces(pieces);
}

void AsyncPeekStream::when_ready(Readiness what, std::move_only_function<void(std::optional<IoError>)> ready) const {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  if (state->aborted) {
    asio::post(state->socket.get_executor(), [ready = std::move(ready)]() mutable { ready(aborted_error()); });
    return;
  }
  state->socket.async_wait(what == Readiness::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                           [state, ready = std::move(ready)](const error_code& ec) mutable {
                             if (!ec) return ready(std::nullopt);
                             bool aborted = false;
                             {
                               std::lock_guard l(state->mutex);
                               aborted = state->aborted;
                             }
                             ready(aborted && ec == asio::error::operation_aborted ? aborted_error() : io_error(ec));
                           });
}

void AsyncPeekStream::abort() const {
  std::lock_guard lock(state_->mutex);
  state_->aborted = true;
  error_code ignored;
  state_->socket.cancel(ignored);
}

bool AsyncPeekStream::aborted() const {
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

}  // namespace brisel
