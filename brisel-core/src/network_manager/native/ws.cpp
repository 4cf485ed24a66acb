// The one translation unit that instantiates the WebSocket layer (Boost.Beast). Keep it alone:
// each instantiation costs tens of seconds and gigabytes to compile.
#include "brisel-core/src/network_manager/native/ws.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-core/src/network_manager/native/native_network_core.hpp"
#include "brisel-core/src/network_manager/native/raw_tcp.hpp"
#include "brisel-core/src/network_manager/native/ws_handshake_limits.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/socket_tools.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/split_url.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using error_code = boost::system::error_code;

namespace {

// Ends every pending and later operation of one connection's stream: the stream's own abort
// (its pending waits end at once, every later operation fails). One flag more ends only the
// receive side, after a ping or pong.
struct AbortSignal {
  explicit AbortSignal(AsyncPeekStream s) : stream(std::move(s)) {}

  const AsyncPeekStream stream;
  std::atomic<bool> reads_aborted{false};

  bool stop_requested() const { return stream.aborted(); }
  // Any thread.
  void fire() { stream.abort(); }
};

// The masking buffer of an outbound connection: a whole message of the largest size.
constexpr std::size_t kWsWriteBufferBytes = 64 * 1024;

// The stream below the WebSocket layer: an AsyncPeekStream (so an accepted stream keeps the bytes
// that detection peeked), driven by completion handlers. An operation tries the socket once; only
// when the socket has nothing for it does it wait for readiness and try again. Its handler is
// posted when the first try decides, dispatched after a wait, always through the handler's
// executor (the connection's strand).
class PeekStreamAdapter {
 public:
  using executor_type = asio::any_io_executor;

  PeekStreamAdapter(AsyncPeekStream stream, executor_type executor, std::shared_ptr<AbortSignal> abort)
      : stream_(std::move(stream)), executor_(std::move(executor)), abort_(std::move(abort)) {}

  executor_type get_executor() const noexcept { return executor_; }
  const AsyncPeekStream& stream() const { return stream_; }
  const std::shared_ptr<AbortSignal>& abort() const { return abort_; }

  // The first buffer with room in it: an operation on an empty one moves nothing and would read as
  // the end of the stream, or as a finished write to the composed write that issued it.
  template <class Buffers>
  static auto first_non_empty(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::buffer_size(*it) != 0) return *it;
    }
    return *asio::buffer_sequence_begin(buffers);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const asio::mutable_buffer first(first_non_empty(buffers));
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, first](auto handler) {
          // A ping or pong seen ends the receive side (the layer has answered a ping by then).
          if (abort_->reads_aborted.load()) {
            post_completion(std::move(handler), executor_, error_code(asio::error::operation_aborted), 0);
            return;
          }
          Reading<std::decay_t<decltype(handler)>>{stream_, executor_,
                                                   std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), first.size()),
                                                   std::move(handler)}
              .start();
        },
        token);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // A frame header and its payload leave in one call, so in one segment when they fit.
    Pieces pieces;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (pieces.count == pieces.items.size()) break;
      pieces.items[pieces.count++] = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), b.size());
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, pieces](auto handler) {
          Writing<std::decay_t<decltype(handler)>>{stream_, executor_, pieces, std::move(handler)}.start();
        },
        token);
  }

 private:
  struct Pieces {
    std::array<std::span<const std::uint8_t>, 4> items;
    std::size_t count = 0;
  };

  static error_code to_error_code(const IoError& e) {
    if (e.kind == IoErrorKind::ConnectionAborted) return error_code(asio::error::operation_aborted);
    if (e.raw_os_error) return error_code(*e.raw_os_error, boost::system::system_category());
    if (e.kind == IoErrorKind::UnexpectedEof) return error_code(asio::error::eof);
    return error_code(asio::error::connection_reset);
  }

  template <class Handler>
  static void post_completion(Handler handler, const executor_type& fallback, error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::post(ex, asio::append(std::move(handler), ec, n));
  }
  template <class Handler>
  static void dispatch_completion(Handler handler, const executor_type& fallback, error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::dispatch(ex, asio::append(std::move(handler), ec, n));
  }

  // One read: tries, and waits for readiness while the socket has nothing.
  template <class Handler>
  struct Reading {
    AsyncPeekStream stream;
    executor_type executor;
    std::span<std::uint8_t> into;
    Handler handler;

    // `waited`: the handler was not called from its initiating function, so it may be dispatched.
    void attempt(bool waited) {
      auto got = stream.try_read(into);
      if (!got) {
        // The stream is named before this object moves into the wait.
        const AsyncPeekStream s = stream;
        s.when_ready(AsyncPeekStream::Readiness::Read, [self = std::move(*this)](std::optional<IoError> e) mutable {
          if (e) return dispatch_completion(std::move(self.handler), self.executor, to_error_code(*e), 0);
          self.attempt(true);
        });
        return;
      }
      error_code ec;
      std::size_t n = 0;
      if (!*got) {
        ec = to_error_code(got->error());
      } else if (**got == 0 && !into.empty()) {
        ec = asio::error::eof;
      } else {
        n = **got;
      }
      if (waited) return dispatch_completion(std::move(handler), executor, ec, n);
      post_completion(std::move(handler), executor, ec, n);
    }
    void start() { attempt(false); }
  };

  template <class Handler>
  struct Writing {
    AsyncPeekStream stream;
    executor_type executor;
    Pieces pieces;
    Handler handler;

    void attempt(bool waited) {
      auto got = stream.try_write(std::span<const std::span<const std::uint8_t>>(pieces.items.data(), pieces.count));
      if (!got) {
        // The stream is named before this object moves into the wait.
        const AsyncPeekStream s = stream;
        s.when_ready(AsyncPeekStream::Readiness::Write, [self = std::move(*this)](std::optional<IoError> e) mutable {
          if (e) return dispatch_completion(std::move(self.handler), self.executor, to_error_code(*e), 0);
          self.attempt(true);
        });
        return;
      }
      error_code ec;
      std::size_t n = 0;
      if (!*got) {
        ec = to_error_code(got->error());
      } else {
        n = **got;
      }
      if (waited) return dispatch_completion(std::move(handler), executor, ec, n);
      post_completion(std::move(handler), executor, ec, n);
    }
    void start() { attempt(false); }
  };

  AsyncPeekStream stream_;
  executor_type executor_;
  std::shared_ptr<AbortSignal> abort_;
};

// Closing the TCP side of the WebSocket layer: the sending side is shut down.
template <class Handler>
void async_teardown(beast::role_type, PeekStreamAdapter& stream, Handler&& handler) {
  auto s = stream.stream();
  asio::co_spawn(stream.get_executor(), [s]() -> asio::awaitable<void> { co_await s.close(); },
                 [h = std::forward<Handler>(handler)](std::exception_ptr) mutable { std::move(h)(error_code{}); });
}
[[maybe_unused]] void teardown(beast::role_type, PeekStreamAdapter&, error_code& ec) { ec = {}; }
// The layer's hard close (after a failure): every pending operation of the stream ends.
[[maybe_unused]] void beast_close_socket(PeekStreamAdapter& stream) { stream.abort()->fire(); }

using WsStream = websocket::stream<PeekStreamAdapter>;
using WsStreamPtr = std::shared_ptr<WsStream>;

// Runs `op` on the connection's strand: the WebSocket layer is driven from one strand only. The
// caller's cancellation is not carried over to the strand (Asio's cross-executor cancellation
// races on a multi-threaded runtime): a cancelled caller stops waiting, and the operation, which
// keeps the stream alive, ends when the connection aborts its stream.
template <class T>
asio::awaitable<T> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  using Outcome = std::variant<T, std::exception_ptr>;
  auto result = std::make_shared<WaitableValue<std::shared_ptr<Outcome>>>();
  asio::co_spawn(strand, std::move(op), [result](std::exception_ptr e, T value) {
    result->set(e ? std::make_shared<Outcome>(std::in_place_index<1>, e)
                  : std::make_shared<Outcome>(std::in_place_index<0>, std::move(value)));
  });
  std::shared_ptr<Outcome> outcome = co_await result->wait();
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  co_return std::move(std::get<0>(*outcome));
}

// A caller's wait for one operation of the WebSocket layer, which runs on the connection's strand.
// The operation starts there at once when the strand is free (no task, no hand-off), and its end
// resumes the caller through the caller's own executor. The operation owns what it works on
// (`Payload`): a cancelled caller stops waiting at once, as operation_aborted, and the operation
// goes on to its end, which the connection's abort brings about at the latest.
template <class Payload, class... Args>
struct StrandCall {
  template <class Handler>
  struct State : std::enable_shared_from_this<State<Handler>> {
    State(Handler h, Payload p) : handler(std::move(h)), payload(std::move(p)) {}
    std::mutex mutex;
    std::optional<Handler> handler;
    Payload payload;
    asio::cancellation_slot slot;

    std::optional<Handler> take() {
      std::lock_guard lock(mutex);
      std::optional<Handler> h = std::move(handler);
      handler.reset();
      return h;
    }
    // The caller resumes on its own executor, never inside the strand (it may drop the
    // connection there), queued as a continuation of the running handler: no other runtime
    // thread is woken for it. The slot is cleared there, where its cancellation is emitted.
    void resume(Handler h, Args... args) {
      auto ex = asio::get_associated_executor(h);
      asio::defer(ex, [self = this->shared_from_this(), h = std::move(h), ... a = std::move(args)]() mutable {
        if (self->slot.is_connected()) self->slot.clear();
        std::move(h)(std::move(a)...);
      });
    }
    // On the strand.
    void finish(Args... args) {
      if (auto h = take()) resume(std::move(*h), std::move(args)...);
    }
  };

  // `start(state)` runs on the strand and ends by calling state->finish(...).
  template <class Token, class Start>
  static auto run(const asio::any_io_executor& strand, Payload payload, Start start, Token&& token,
                  Args... aborted) {
    return asio::async_initiate<Token, void(Args...)>(
        [strand, start = std::move(start)](auto handler, Payload p, Args... a) mutable {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto state = std::make_shared<State<H>>(std::move(handler), std::move(p));
          if (slot.is_connected()) {
            state->slot = slot;
            slot.assign([w = std::weak_ptr<State<H>>(state), ... a = std::move(a)](asio::cancellation_type) mutable {
              auto st = w.lock();
              if (!st) return;
              // Queued: the emit that called this is still running.
              if (auto h = st->take()) st->resume(std::move(*h), a...);
            });
          }
          asio::dispatch(strand, [state = std::move(state), start = std::move(start)]() mutable { start(std::move(state)); });
        },
        token, std::move(payload), std::move(aborted)...);
  }
};

// Fires the abort signal unless disarmed within `ms`.
class Deadline {
 public:
  Deadline(std::shared_ptr<AbortSignal> abort, std::uint32_t ms) {
    spawn_detached([](std::shared_ptr<AbortSignal> a, StopToken done, std::uint32_t t) -> asio::awaitable<void> {
      auto slept = co_await timeout_at_stop_token(done, sleep(t));
      if (slept) a->fire();
    }(std::move(abort), done_.token(), ms));
  }

 private:
  StopSource done_;
};

IoResult<NetworkResult<>> ws_error_to_network_result(const error_code& ec) {
  if (ec == websocket::error::closed) return NetworkResult<>::no_connection(IoError::other(ec.message()));
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_misc_category() ||
      ec == asio::error::operation_aborted) {
    IoError e = IoError::from_error_code(ec);
    if (ec == asio::error::eof) e = IoError::of_kind(IoErrorKind::UnexpectedEof, ec.message());
    if (ec == asio::error::operation_aborted) e = IoError::of_kind(IoErrorKind::ConnectionAborted, ec.message());
    auto classified = classify_io_error(e);
    if (classified) return *classified;
    return NetworkResult<>::no_connection(std::move(e));
  }
  return NetworkResult<>::invalid_message(ec.message());
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

class WebsocketNetworkConnection final : public ProtocolNetworkConnection {
 public:
  WebsocketNetworkConnection(WsStreamPtr ws, std::shared_ptr<AbortSignal> abort,
                             asio::any_io_executor strand, BriselComponentRegistry registry, Flow flow, bool accepted)
      : ws_(std::move(ws)),
        abort_(std::move(abort)),
        strand_(std::move(strand)),
        registry_(std::move(registry)),
        flow_(std::move(flow)),
        accepted_(accepted),
        control_(std::make_shared<Control>()) {
    auto control = control_;
    auto abort_signal = abort_;
    ws_->control_callback([control, abort_signal](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(control->mutex);
      if (control->seen) return;
      control->seen = true;
      control->kind = kind;
      control->payload = std::string(payload);
      // A ping or pong ends the receive side; the layer answers the ping first.
      if (kind != websocket::frame_type::close) abort_signal->reads_aborted = true;
    });
  }

  ~WebsocketNetworkConnection() override { abort_->fire(); }

  std::string debug_string() const override {
    return fmt::format("{}(WebsocketNetworkConnection {{ flow: {} }})", accepted_ ? "WsAccepted" : "Ws",
                       flow_debug(flow_));
  }
  const Flow& flow() const override { return flow_; }
  ConnectionDirection direction() const override { return accepted_ ? ConnectionDirection::In : ConnectionDirection::Out; }

  asio::awaitable<IoResult<NetworkResult<>>> close() override {
    auto ws = ws_;
    Deadline deadline(abort_, builtin_internal_config().network.connection_initial_timeout_ms);
    auto abort = abort_;
    auto ec = co_await on_strand(strand_, [](WsStreamPtr w) -> asio::awaitable<error_code> {
      auto [e] = co_await w->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      co_return e;
    }(ws));
    if (!ec) co_return NetworkResult<>::value();
    if (abort->stop_requested()) co_return NetworkResult<>::timeout();
    co_return ws_error_to_network_result(ec);
  }

 private:
  asio::awaitable<IoResult<NetworkResult<>>> send_message(Bytes message) override {
    if (message.size() > kMaxNodeMessageLen) co_return Err(IoError::other("sending too large WS message"));
    auto ws = ws_;
    // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
    auto written = StrandCall<Bytes, error_code>::run(
        strand_, std::move(message),
        [ws, strand = strand_](auto state) {
          ws->binary(true);
          auto* st = state.get();
          ws->async_write(asio::buffer(st->payload),
                          asio::bind_executor(strand, [state = std::move(state)](error_code e, std::size_t) {
                            state->finish(e);
                          }));
        },
        asio::as_tuple(asio::use_awaitable), error_code(asio::error::operation_aborted));
    auto [ec] = co_await std::move(written);
    if (ec) co_return ws_error_to_network_result(ec);
    co_return NetworkResult<>::value();
  }

 public:
  asio::awaitable<IoResult<NetworkResult<Bytes>>> recv() override {
    using Out = NetworkResult<Bytes>;
    auto ws = ws_;
    struct Read {
      error_code ec;
      Bytes data;
      bool text = false;
    };
    // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
    auto reading = StrandCall<ReadInto, error_code, Bytes, bool>::run(
        strand_, ReadInto{},
        [ws, strand = strand_](auto state) {
          auto* st = state.get();
          // The message is read straight into the bytes handed on: no copy after the read.
          st->payload.buffer.emplace(st->payload.data);
          ws->async_read(*st->payload.buffer,
                         asio::bind_executor(strand, [ws, state = std::move(state)](error_code e, std::size_t) {
                           if (e) return state->finish(e, Bytes{}, false);
                           state->finish(e, std::move(state->payload.data), ws->got_text());
                         }));
        },
        asio::as_tuple(asio::use_awaitable), error_code(asio::error::operation_aborted), Bytes{}, false);
    auto [ec, data, text] = co_await std::move(reading);
    Read r{ec, std::move(data), text};
    {
      std::lock_guard lock(control_->mutex);
      if (control_->seen) {
        if (control_->kind == websocket::frame_type::close) {
          co_return Out::no_connection(IoError::of_kind(IoErrorKind::ConnectionReset, "closeframe"));
        }
        const char* name = control_->kind == websocket::frame_type::ping ? "Ping" : "Pong";
        std::string bytes;
        for (char c : control_->payload) {
          if (!bytes.empty()) bytes += ", ";
          bytes += fmt::format("{:02x}", static_cast<unsigned char>(c));
        }
        co_return Out::no_connection(IoError::of_kind(
            IoErrorKind::ConnectionReset, fmt::format("Unexpected WS message type: {}({})", name, bytes)));
      }
    }
    if (r.ec == websocket::error::message_too_big || r.ec == websocket::error::buffer_overflow) {
      co_return Err(IoError::of_kind(IoErrorKind::InvalidData, "too large ws message"));
    }
    if (r.ec == websocket::error::closed) {
      co_return Out::no_connection(IoError::of_kind(IoErrorKind::ConnectionReset, "closeframe"));
    }
    if (r.ec == asio::error::eof || r.ec == http::error::end_of_stream) {
      co_return Out::no_connection(IoError::of_kind(IoErrorKind::ConnectionReset, "connection ended normally"));
    }
    if (r.ec) {
      auto mapped = ws_error_to_network_result(r.ec);
      if (!mapped) co_return Err(std::move(mapped.error()));
      co_return mapped->cast<Bytes>();
    }
    if (r.text) {
      co_return Out::no_connection(IoError::of_kind(
          IoErrorKind::ConnectionReset,
          fmt::format("Unexpected WS message type: Text(\"{}\")",
                      printable(std::string_view(reinterpret_cast<const char*>(r.data.data()), r.data.size())))));
    }
    if (r.data.size() > kMaxNodeMessageLen) co_return Err(IoError::of_kind(IoErrorKind::InvalidData, "too large ws message"));
    co_return Out::value(std::move(r.data));
  }

 private:
  // What a receive reads into; the layer keeps a reference to the buffer while it reads.
  struct ReadInto {
    Bytes data;
    std::optional<asio::dynamic_vector_buffer<std::uint8_t, std::allocator<std::uint8_t>>> buffer;
  };
  struct Control {
    std::mutex mutex;
    bool seen = false;
    websocket::frame_type kind = websocket::frame_type::close;
    std::string payload;
  };

  WsStreamPtr ws_;
  std::shared_ptr<AbortSignal> abort_;
  asio::any_io_executor strand_;
  BriselComponentRegistry registry_;
  Flow flow_;
  bool accepted_;
  std::shared_ptr<Control> control_;
};

void configure(WsStream& ws) {
  // Larger messages fail at their frame header, before anything is buffered.
  ws.read_message_max(kMaxNodeMessageLen);
  ws.auto_fragment(false);
  // An outbound (masking) endpoint masks into this buffer and writes it whole: at the layer's
  // 4 KiB a large message left in 16 writes and as many wake-ups of the reader. Allocated on the
  // first masked write only, so accepted connections never hold it.
  ws.write_buffer_bytes(kWsWriteBufferBytes);
}

bool request_text_acceptable(std::string_view request) {
  for (char c : request) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) return false;
  }
  return !request.empty();
}

class WebsocketProtocolHandler final : public AcceptHandler {
 public:
  WebsocketProtocolHandler(BriselComponentRegistry registry, std::string request_line, std::uint32_t timeout_ms)
      : registry_(std::move(registry)), request_line_(std::move(request_line)), timeout_ms_(timeout_ms) {}
  std::unique_ptr<AcceptHandler> clone() const override { return std::make_unique<WebsocketProtocolHandler>(*this); }

  Recognition recognise(ByteView first) const override {
    const std::string_view have(reinterpret_cast<const char*>(first.data()), first.size());
    const std::string a = request_line_ + " ";
    const std::string b = request_line_ + "/ ";
    auto check = [&have](const std::string& want) {
      const std::size_t n = std::min(have.size(), want.size());
      if (have.substr(0, n) != std::string_view(want).substr(0, n)) return Recognition::No;
      return have.size() >= want.size() ? Recognition::Yes : Recognition::NeedMore;
    };
    const Recognition ra = check(a);
    const Recognition rb = check(b);
    if (ra == Recognition::Yes || rb == Recognition::Yes) return Recognition::Yes;
    if (ra == Recognition::NeedMore || rb == Recognition::NeedMore) return Recognition::NeedMore;
    return Recognition::No;
  }

  asio::awaitable<IoResult<std::optional<ProtocolNetworkConnectionPtr>>> on_accept_async(
      AsyncPeekStream stream, SocketAddress peer, SocketAddress local) override {
    using Out = std::optional<ProtocolNetworkConnectionPtr>;
    BRISEL_TRACE("net", "WS: on_accept_async: enter");
    const std::size_t want = request_line_.size() + 2;
    if (want > 2048) co_return Out{};
    std::vector<std::uint8_t> peeked(want);
    auto got = co_await timeout(timeout_ms_, stream.peek_full(peeked));
    if (!got) co_return Err(IoError::of_kind(IoErrorKind::TimedOut, "timed out"));
    if (!*got) co_return Err(std::move(got->error()));
    const std::string_view text(reinterpret_cast<const char*>(peeked.data()), peeked.size());
    const bool matches = text.starts_with(request_line_ + " ") || text.starts_with(request_line_ + "/ ");
    if (!matches) co_return Out{};

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<AbortSignal>(stream);
    auto ws = std::make_shared<WsStream>(stream, asio::any_io_executor(strand), abort);
    configure(*ws);
    Deadline deadline(abort, timeout_ms_);
    auto accepted = co_await on_strand(asio::any_io_executor(strand), [](WsStreamPtr w) -> asio::awaitable<error_code> {
      beast::flat_buffer buffer;
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(2048 + kWsMaxHeaderLines * (kWsMaxHeaderLineBytes + 4)));
      auto [re, rn] = co_await http::async_read(w->next_layer(), buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (re) co_return re;
      const auto& req = parser.get();
      std::vector<std::pair<std::string_view, std::string_view>> headers;
      for (const auto& field : req) headers.emplace_back(field.name_string(), field.value());
      if (!ws_handshake_headers_acceptable(headers)) {
        static constexpr std::string_view kRefused = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        auto s = w->next_layer().stream();
        std::size_t sent = 0;
        while (sent < kRefused.size()) {
          auto n = co_await s.write(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(kRefused.data()) + sent, kRefused.size() - sent));
          if (!n || *n == 0) break;
          sent += *n;
        }
        co_return error_code(http::error::bad_field);
      }
      auto [ae] = co_await w->async_accept(req, asio::as_tuple(asio::use_awaitable));
      co_return ae;
    }(ws));
    if (accepted) {
      // Declined, not an error: the stream is simply not one this node serves.
      BRISEL_DEBUG("net", "failed websockets handshake: {}", accepted.message());
      co_return Out{};
    }
    Flow flow{make_peer_address(peer, ProtocolType::WS), local};
    BRISEL_TRACE("net", "Connection accepted from: {} ({})", socket_address_to_string(peer), "WS");
    co_return Out(std::make_unique<WebsocketNetworkConnection>(std::move(ws), abort, asio::any_io_executor(strand),
                                                               registry_, std::move(flow), true));
  }

 private:
  BriselComponentRegistry registry_;
  std::string request_line_;
  std::uint32_t timeout_ms_;
};

}  // namespace

std::string ws_request_line(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return "GET /" + std::string(path);
}

std::unique_ptr<AcceptHandler> new_ws_accept_handler(const BriselComponentRegistry& registry) {
  const auto config = registry.config();
  const std::string path = config ? config->network.protocol.ws.path : std::string("ws");
  return std::make_unique<WebsocketProtocolHandler>(registry, ws_request_line(path),
                                                    builtin_internal_config().network.connection_initial_timeout_ms);
}

asio::awaitable<IoResult<NetworkResult<ProtocolNetworkConnectionPtr>>> ws_connect(BriselComponentRegistry registry,
                                                                                 std::optional<SocketAddress> local,
                                                                                 DialInfo dial_info,
                                                                                 std::uint32_t timeout_ms) {
  using Out = NetworkResult<ProtocolNetworkConnectionPtr>;
  const auto* ws_info = std::get_if<DialInfoWS>(&dial_info);
  if (!ws_info) co_return Err(IoError::other("invalid dialinfo for websocket protocol"));
  // The request goes into an HTTP request line: nothing may break out of it.
  if (!request_text_acceptable(ws_info->request)) co_return Err(IoError::other("invalid websocket request"));
  const std::string url = "ws://" + ws_info->request;
  auto split = split_url_parse(url);
  if (!split) co_return Err(IoError::other(split.error().to_string()));
  if (split->scheme != "ws") co_return Err(IoError::other("invalid websocket url scheme"));
  auto connected = co_await connect_stream(local, ws_info->socket_address, timeout_ms, ProtocolType::WS);
  if (!connected) co_return Err(std::move(connected.error()));
  if (!connected->is_value()) co_return connected->cast<ProtocolNetworkConnectionPtr>();
  asio::ip::tcp::socket socket = std::move(connected->get()->socket);
  Flow flow = std::move(connected->get()->flow);
  BRISEL_TRACE("net", "ws::connect: {}", flow_debug(flow));

  const std::string& request = ws_info->request;
  const std::size_t slash = request.find('/');
  const std::string host = request.substr(0, slash);
  const std::string target = slash == std::string::npos ? std::string("/") : request.substr(slash);
  auto strand = asio::make_strand(socket.get_executor());
  const AsyncPeekStream stream(std::move(socket));
  auto abort = std::make_shared<AbortSignal>(stream);
  auto ws = std::make_shared<WsStream>(stream, asio::any_io_executor(strand), abort);
  configure(*ws);
  // A server that accepts TCP and never answers must not hold the connect (and its address lock).
  Deadline deadline(abort, builtin_internal_config().network.connection_initial_timeout_ms);
  auto handshake = co_await on_strand(asio::any_io_executor(strand),
                                      [](WsStreamPtr w, std::string h, std::string t) -> asio::awaitable<error_code> {
                                        auto [e] = co_await w->async_handshake(h, t, asio::as_tuple(asio::use_awaitable));
                                        co_return e;
                                      }(ws, host, target));
  if (handshake) {
    if (abort->stop_requested()) co_return Out::timeout();
    auto mapped = ws_error_to_network_result(handshake);
    if (!mapped) co_return Err(std::move(mapped.error()));
    co_return mapped->cast<ProtocolNetworkConnectionPtr>();
  }
  co_return Out::value(std::make_unique<WebsocketNetworkConnection>(std::move(ws), abort, asio::any_io_executor(strand),
                                                                    std::move(registry), std::move(flow), false));
}

}  // namespace brisel
