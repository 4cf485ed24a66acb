/*
 * Carries node messages over a TCP byte stream by putting a four-byte header before each one, and
 * opens the outbound connections that do so. A message to send first passes the permit check in
 * the base class, then is framed and written whole; a receive reads the header, checks it, and
 * only then reads the payload. Send and receive both work on a copy of the stream handle, which
 * closing takes away, so that calls made later fail with "already closed". The parser for a stream
 * held in memory applies the same header check as the live connection.
 */
#include "brisel-core/src/network_manager/native/raw_tcp.hpp"

#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/network_manager/native/endpoint.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/socket_tools.hpp"

namespace brisel {

namespace asio = boost::asio;

std::string_view connection_direction_name(ConnectionDirection d) { return d == ConnectionDirection::In ? "In" : "Out"; }

// The permit is weighed against the message alone, without the header or framing a protocol adds
// later. Since send_message is protected, outside callers cannot reach a protocol's write without
// this check.
asio::awaitable<IoResult<NetworkResult<>>> ProtocolNetworkConnection::send(Bytes message, StreamSendPermit permit) {
  if (!permit.covers(flow().remote.socket_address, message.size())) {
    co_return Err(IoError::other("stream message not covered by its send permit"));
  }
  co_return co_await send_message(std::move(message));
}

namespace {

std::string header_list(const std::array<std::uint8_t, kRawTcpHeaderLen>& h) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", h[0], h[1], h[2], h[3]);
}

// Reads exactly buffer.size() bytes; an end of stream before that is UnexpectedEof. Errors go
// through the I/O classification.
asio::awaitable<IoResult<NetworkResult<>>> read_exact(const AsyncPeekStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // One read may give fewer bytes than asked for, so the loop goes on from where the last one
  // stopped. An empty buffer succeeds without touching the stream, which is how a zero-length
  // payload is read.
  while (filled < buffer.size()) {
    auto n = co_await stream.read(buffer.subspan(filled));
    // A read of zero bytes means the peer has ended the stream. Left as a success it would add
    // nothing to `filled`, and the loop would never end.
    if (n && *n == 0) n = Err(IoError::of_kind(IoErrorKind::UnexpectedEof, "unexpected end of stream"));
    if (!n) co_return io_error_to_network_result<void>(Err(std::move(n.error())));
    filled += *n;
  }
  co_return NetworkResult<>::value();
}

asio::awaitable<IoResult<NetworkResult<>>> write_all(const AsyncPeekStream& stream, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = co_await stream.write(bytes.subspan(written));
    // As with reads, a write that takes nothing must become an error, or the loop would repeat it
    // for ever.
    if (n && *n == 0) n = Err(IoError::of_kind(IoErrorKind::WriteZero, "failed to write whole buffer"));
    if (!n) co_return io_error_to_network_result<void>(Err(std::move(n.error())));
    written += *n;
  }
  co_return io_error_to_network_result(co_await stream.flush());
}

}  // namespace

NetworkResult<std::uint16_t> decode_raw_tcp_header(const std::array<std::uint8_t, kRawTcpHeaderLen>& header) {
  if (header[0] != 'B' || header[1] != 'R') {
    return NetworkResult<std::uint16_t>::invalid_message("received invalid TCP frame header: " + header_list(header));
  }
  // The low byte comes first: header bytes 2 and 3 of 0x2c and 0x01 give 0x012c, a payload of 300
  // bytes.
  const std::uint16_t len = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
  // Sixteen bits can announce up to 65,535, so 65,508 to 65,535 are the lengths refused here,
  // before a payload buffer is made for them.
  if (len > kMaxNodeMessageLen) {
    return NetworkResult<std::uint16_t>::invalid_message(
        fmt::format("received too large TCP frame: len={} header={}", len, header_list(header)));
  }
  return NetworkResult<std::uint16_t>::value(len);
}

Bytes encode_raw_tcp_frame(ByteView message) {
  Bytes frame(message.size() + kRawTcpHeaderLen);
  frame[0] = 'B';
  frame[1] = 'R';
  // Only the low 16 bits of the size are written: 300 bytes become 0x2c, 0x01. A message of 65,536
  // bytes would announce a length of 0, so the limit must be checked before this call, as
  // send_message does.
  frame[2] = static_cast<std::uint8_t>(message.size() & 0xff);
  frame[3] = static_cast<std::uint8_t>((message.size() >> 8) & 0xff);
  // An empty message may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!message.empty()) std::memcpy(frame.data() + kRawTcpHeaderLen, message.data(), message.size());
  return frame;
}

RawTcpStreamParse parse_raw_tcp_stream(ByteView stream) {
  RawTcpStreamParse out{{}, NetworkResult<>::value()};
  std::size_t pos = 0;
  // `pos` stands on a frame boundary at the top of each round and does not pass the end. Six bytes
  // made of a header announcing 2 and a two-byte payload give one frame and leave `pos` at 6, so
  // the end is a Value; an empty stream ends the same way, with no frames.
  while (pos < stream.size()) {
    if (stream.size() - pos < kRawTcpHeaderLen) {
      out.end = NetworkResult<>::no_connection(IoError::of_kind(IoErrorKind::UnexpectedEof, "unexpected end of stream"));
      return out;
    }
    std::array<std::uint8_t, kRawTcpHeaderLen> header{};
    std::memcpy(header.data(), stream.data() + pos, kRawTcpHeaderLen);
    auto len = decode_raw_tcp_header(header);
    if (!len) {
      // The frames read before the bad header stay in the result. Parsing cannot go on, because
      // the next frame's start is unknown without a valid length.
      out.end = len.cast<void>();
      return out;
    }
    pos += kRawTcpHeaderLen;
    if (stream.size() - pos < *len) {
      out.end = NetworkResult<>::no_connection(IoError::of_kind(IoErrorKind::UnexpectedEof, "unexpected end of stream"));
      return out;
    }
    out.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                            stream.begin() + static_cast<std::ptrdiff_t>(pos + *len));
    pos += *len;
  }
  return out;
}

RawTcpNetworkConnection::RawTcpNetworkConnection(AsyncPeekStream stream, BriselComponentRegistry registry, Flow flow,
                                                 ConnectionDirection direction)
    : stream_(std::move(stream)), registry_(std::move(registry)), flow_(std::move(flow)), direction_(direction) {}

std::string RawTcpNetworkConnection::debug_string() const {
  return fmt::format("RawTcp(RawTcpNetworkConnection {{ flow: {}, direction: {} }})", flow_debug(flow_),
                     connection_direction_name(direction_));
}

// Copies the handle out under the lock, so that the mutex is not held while a coroutine waits on
// the network.
std::optional<AsyncPeekStream> RawTcpNetworkConnection::stream_handle() const {
  std::lock_guard lock(stream_mutex_);
  return stream_;
}

asio::awaitable<IoResult<NetworkResult<>>> RawTcpNetworkConnection::close() {
  std::optional<AsyncPeekStream> taken;
  {
    std::lock_guard lock(stream_mutex_);
    // The member is emptied under the lock, and the handle is dropped once the lock is gone. A
    // second close finds nothing and succeeds as well. A send or receive already under way keeps
    // its own copy of the handle.
    taken.swap(stream_);
  }
  taken.reset();
  co_return NetworkResult<>::value();
}

asio::awaitable<IoResult<NetworkResult<>>> RawTcpNetworkConnection::send_message(Bytes message) {
  auto stream = stream_handle();
  if (!stream) co_return Err(IoError::other("already closed"));
  if (message.size() > kMaxNodeMessageLen) co_return Err(IoError::other("sending too large TCP message"));
  // write_all takes only a view, so the frame is kept in this coroutine until the last byte is
  // written.
  const Bytes frame = encode_raw_tcp_frame(message);
  co_return co_await write_all(*stream, frame);
}

// An outer error is passed on as an error, while a lost connection or bad header comes back as a
// network result. After a bad header the four bytes are already consumed, so the stream no longer
// stands at a known frame start.
asio::awaitable<IoResult<NetworkResult<Bytes>>> RawTcpNetworkConnection::recv() {
  auto stream = stream_handle();
  if (!stream) co_return Err(IoError::other("already closed"));
  std::array<std::uint8_t, kRawTcpHeaderLen> header{};
  auto got = co_await read_exact(*stream, header);
  if (!got) co_return Err(std::move(got.error()));
  if (!got->is_value()) co_return got->cast<Bytes>();
  auto len = decode_raw_tcp_header(header);
  if (!len) co_return len.cast<Bytes>();
  Bytes payload(*len);
  got = co_await read_exact(*stream, payload);
  if (!got) co_return Err(std::move(got.error()));
  if (!got->is_value()) co_return got->cast<Bytes>();
  co_return NetworkResult<Bytes>::value(std::move(payload));
}

asio::awaitable<IoResult<NetworkResult<std::shared_ptr<ConnectedStream>>>> connect_stream(
    std::optional<SocketAddress> local, SocketAddress remote, std::uint32_t timeout_ms, ProtocolType protocol) {
  using Out = NetworkResult<std::shared_ptr<ConnectedStream>>;
  std::optional<asio::ip::tcp::endpoint> local_ep;
  if (local) local_ep = to_tcp_endpoint(*local);
  auto connected = co_await connect_tcp_stream(local_ep, to_tcp_endpoint(remote), timeout_ms);
  if (!connected) {
    // Errors the classification knows as network outcomes are returned as results; the rest stay
    // errors.
    auto classified = io_error_to_network_result<void>(Err(std::move(connected.error())));
    if (!classified) co_return Err(std::move(classified.error()));
    co_return classified->cast<std::shared_ptr<ConnectedStream>>();
  }
  if (!connected->is_value()) co_return connected->cast<std::shared_ptr<ConnectedStream>>();
  asio::ip::tcp::socket socket = std::move(*connected).get();
  boost::system::error_code ec;
  // Read from the connected socket, because the system picks the local port, and the address too,
  // when the caller gives none.
  const auto local_endpoint = socket.local_endpoint(ec);
  if (ec) co_return Err(IoError::from_error_code(ec));
  Flow flow{make_peer_address(remote, protocol), to_socket_address(local_endpoint)};
  co_return Out::value(std::make_shared<ConnectedStream>(ConnectedStream{std::move(socket), std::move(flow)}));
}

asio::awaitable<IoResult<NetworkResult<ProtocolNetworkConnectionPtr>>> raw_tcp_connect(
    BriselComponentRegistry registry, std::optional<SocketAddress> local, SocketAddress remote,
    std::uint32_t timeout_ms) {
  using Out = NetworkResult<ProtocolNetworkConnectionPtr>;
  auto connected = co_await connect_stream(local, remote, timeout_ms, ProtocolType::TCP);
  if (!connected) co_return Err(std::move(connected.error()));
  if (!connected->is_value()) co_return connected->cast<ProtocolNetworkConnectionPtr>();
  auto& stream = *connected->get();
  // Logged before the return statement, which moves the registry and the flow away.
  BRISEL_TRACE_K("net", registry.log_key(), "RawTcp connect (outbound) flow: {}", flow_debug(stream.flow));
  co_return Out::value(std::make_unique<RawTcpNetworkConnection>(AsyncPeekStream(std::move(stream.socket)),
                                                                 std::move(registry), std::move(stream.flow),
                                                                 ConnectionDirection::Out));
}

}  // namespace brisel
