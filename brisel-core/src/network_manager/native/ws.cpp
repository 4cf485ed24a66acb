// The one translation unit that instantiates the WebSocket layer (Boost.Beast). Keep it alone:
// each instantiation costs tens of seconds and gigabytes to compile.
#include "brisel-core/src/network_manager/native/ws.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

// Ends every pending and later operation of one connection's stream. The stream's operations run on
// the connection's strand, and each one registers a cancellation signal there; `fire` marks the
// stream aborted and emits the registered signals on the strand. So an operation costs one task on
// the strand and nothing more: no timer, no race of its own.
struct AbortSignal : std::enable_shared_from_this<AbortSignal> {
  explicit AbortSignal(asio::any_io_executor s) : strand(std::move(s)) {}

  const asio::any_io_executor strand;
  std::atomic<bool> aborted{false};
  std::atomic<bool> reads_aborted{false};
  // The signals of the operations in progress; touched on the strand only.
  std::list<std::shared_ptr<asio::cancellation_signal>> pending;

  bool stop_requested() const { return aborted.load(); }

  // Any thread. Operations that start later see `aborted` on the strand before they register; the
  // emit, queued on the strand after the flag is set, reaches every one registered before it.
  void fire() {
    if (aborted.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] {
      const auto signals = self->pending;
      for (const auto& s : signals) s->emit(asio::cancellation_type::terminal);
    });
  }
};

// Keeps an operation's signal in `pending` while the operation runs (on the strand).
class PendingRegistration {
 public:
  PendingRegistration(std::shared_ptr<AbortSignal> abort, std::shared_ptr<asio::cancellation_signal> signal)
      : abort_(std::move(abort)), it_(abort_->pending.insert(abort_->pending.end(), std::move(signal))) {}
  ~PendingRegistration() { abort_->pending.erase(it_); }
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;

 private:
  std::shared_ptr<AbortSignal> abort_;
  std::list<std::shared_ptr<asio::cancellation_signal>>::iterator it_;
};

using IoOutcome = std::pair<error_code, std::size_t>;

// A write whose first buffer is at most this long (a frame header) takes the bytes after it along,
// up to kWriteGatherBytes in all, so that a small message leaves in one write and one segment
// instead of a header segment and a payload segment.
constexpr std::size_t kWriteGatherBelow = 64;
constexpr std::size_t kWriteGatherBytes = 16 * 1024;
// The masking buffer of an outbound connection: a whole message of the largest size.
constexpr std::size_t kWsWriteBufferBytes = 64 * 1024;

// The stream below the WebSocket layer: an AsyncPeekStream (so an accepted stream keeps the bytes
// that detection peeked), with every operation ended by the connection's abort signal.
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

  // The bytes one write sends: the first non-empty buffer, or, when that is a short header, a copy
  // of it and what follows it (up to kWriteGatherBytes). The copy travels with the write.
  template <class Buffers>
  static std::pair<asio::const_buffer, Bytes> write_chunk(const Buffers& buffers) {
    const asio::const_buffer first = first_non_empty(buffers);
    if (first.size() == 0 || first.size() > kWriteGatherBelow || asio::buffer_size(buffers) == first.size()) {
      return {first, Bytes{}};
    }
    Bytes gathered(std::min(asio::buffer_size(buffers), kWriteGatherBytes));
    const std::size_t n = asio::buffer_copy(asio::buffer(gathered), buffers);
    gathered.resize(n);
    return {asio::const_buffer{}, std::move(gathered)};
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return run(std::forward<Token>(token), asio::mutable_buffer(first_non_empty(buffers)), Bytes{},
               [](asio::mutable_buffer first, Bytes, AsyncPeekStream s,
                  std::shared_ptr<AbortSignal> a) -> asio::awaitable<IoOutcome> {
      // A ping or pong seen ends the receive side (the layer has answered a ping by then).
      if (a->reads_aborted.load()) co_return IoOutcome{error_code(asio::error::operation_aborted), 0};
      auto r = co_await s.read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), first.size()));
      if (!r) co_return IoOutcome{to_error_code(r.error()), 0};
      if (*r == 0 && first.size() > 0) co_return IoOutcome{error_code(asio::error::eof), 0};
      co_return IoOutcome{error_code{}, *r};
    });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto chunk = write_chunk(buffers);
    return run(std::forward<Token>(token), chunk.first, std::move(chunk.second),
               [](asio::const_buffer first, Bytes gathered, AsyncPeekStream s,
                  std::shared_ptr<AbortSignal>) -> asio::awaitable<IoOutcome> {
      const std::span<const std::uint8_t> bytes =
          gathered.empty() ? std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(first.data()), first.size())
                           : std::span<const std::uint8_t>(gathered);
      auto r = co_await s.write(bytes);
      if (!r) co_return IoOutcome{to_error_code(r.error()), 0};
      co_return IoOutcome{error_code{}, *r};
    });
  }

 private:
  static error_code to_error_code(const IoError& e) {
    if (e.raw_os_error) return error_code(*e.raw_os_error, boost::system::system_category());
    if (e.kind == IoErrorKind::UnexpectedEof) return error_code(asio::error::eof);
    return error_code(asio::error::connection_reset);
  }

  // Runs `op` on the strand under a fresh cancellation signal that the abort signal can emit.
  static asio::awaitable<IoOutcome> guarded(std::shared_ptr<AbortSignal> a, std::shared_ptr<asio::cancellation_signal> sig,
                                            asio::awaitable<IoOutcome> op) {
    if (a->aborted.load()) co_return IoOutcome{error_code(asio::error::operation_aborted), 0};
    PendingRegistration registered(a, std::move(sig));
    co_return co_await std::move(op);
  }

  // `op` captures nothing: a coroutine lambda's captures live in the lambda object, which is gone
  // before the coroutine runs, so the buffers travel as coroutine parameters instead.
  template <class Token, class Buffer, class Op>
  auto run(Token&& token, Buffer buffer, Bytes gathered, Op op) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffer](auto handler, Op o, Bytes g) {
          auto sig = std::make_shared<asio::cancellation_signal>();
          auto slot = sig->slot();
          asio::co_spawn(
              executor_, guarded(abort_, sig, o(buffer, std::move(g), stream_, abort_)),
              asio::bind_cancellation_slot(
                  slot, [h = std::move(handler), sig, strand = executor_](std::exception_ptr e, IoOutcome r) mutable {
                    // The signal outlives this call: the spawn still refers to its slot here.
                    asio::post(strand, [keep = std::move(sig)] {});
                    if (e) r = {error_code(asio::error::operation_aborted), 0};
                    std::move(h)(r.first, r.second);
                  }));
        },
        token, std::move(op), std::move(gathered));
  }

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

  asio::awaitable<IoResult<NetworkResult<>>> send(Bytes message) override {
    if (message.size() > kMaxNodeMessageLen) co_return Err(IoError::other("sending too large WS message"));
    auto ws = ws_;
    auto ec = co_await on_strand(strand_, [](WsStreamPtr w, Bytes m) -> asio::awaitable<error_code> {
      w->binary(true);
      auto [e, n] = co_await w->async_write(asio::buffer(m), asio::as_tuple(asio::use_awaitable));
      co_return e;
    }(ws, std::move(message)));
    if (ec) co_return ws_error_to_network_result(ec);
    co_return NetworkResult<>::value();
  }

  asio::awaitable<IoResult<NetworkResult<Bytes>>> recv() override {
    using Out = NetworkResult<Bytes>;
    auto ws = ws_;
    struct Read {
      error_code ec;
      Bytes data;
      bool text = false;
    };
    Read r = co_await on_strand(strand_, [](WsStreamPtr w) -> asio::awaitable<Read> {
      // The message is read straight into the bytes handed on: no copy after the read.
      Read out;
      auto buffer = asio::dynamic_buffer(out.data);
      auto [e, n] = co_await w->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      out.ec = e;
      if (!e) {
        out.text = w->got_text();
      } else {
        out.data.clear();
      }
      co_return out;
    }(ws));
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
    auto abort = std::make_shared<AbortSignal>(asio::any_io_executor(strand));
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
    if (accepted) co_return Err(IoError::other(accepted.message()));
    Flow flow{make_peer_address(peer, ProtocolType::WS), local};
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
  auto abort = std::make_shared<AbortSignal>(asio::any_io_executor(strand));
  auto ws = std::make_shared<WsStream>(AsyncPeekStream(std::move(socket)), asio::any_io_executor(strand), abort);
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
