#pragma once
// Raw TCP transport: each message travels as one frame, "BR", a 16-bit little-endian payload
// length (0 to 65,507), then the payload.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/network_manager/native/protocol_connection.hpp"
#include "brisel-tools/src/async_peek_stream.hpp"

namespace brisel {

inline constexpr std::size_t kRawTcpHeaderLen = 4;

// The payload length a frame header announces, or InvalidMessage for a wrong magic or a length
// above the limit (the magic is tested first).
NetworkResult<std::uint16_t> decode_raw_tcp_header(const std::array<std::uint8_t, kRawTcpHeaderLen>& header);
// One frame holding `message` (at most 65,507 bytes; the caller checks).
Bytes encode_raw_tcp_frame(ByteView message);
// Reads frames from a byte stream held whole, as the connection reads them from a socket: the
// frames in order, then how the stream ended (Value when it ended on a frame boundary,
// NoConnection when it ended inside one, InvalidMessage at a bad header).
struct RawTcpStreamParse {
  std::vector<Bytes> frames;
  NetworkResult<> end;
};
RawTcpStreamParse parse_raw_tcp_stream(ByteView stream);

class RawTcpNetworkConnection final : public ProtocolNetworkConnection {
 public:
  RawTcpNetworkConnection(AsyncPeekStream stream, BriselComponentRegistry registry, Flow flow,
                          ConnectionDirection direction);

  std::string debug_string() const override;
  const Flow& flow() const override { return flow_; }
  ConnectionDirection direction() const override { return direction_; }
  boost::asio::awaitable<IoResult<NetworkResult<>>> close() override;
  boost::asio::awaitable<IoResult<NetworkResult<Bytes>>> recv() override;

 private:
  boost::asio::awaitable<IoResult<NetworkResult<>>> send_message(Bytes message) override;
  std::optional<AsyncPeekStream> stream_handle() const;

  mutable std::mutex stream_mutex_;
  std::optional<AsyncPeekStream> stream_;
  BriselComponentRegistry registry_;
  Flow flow_;
  ConnectionDirection direction_;
};

// A TCP connection to `remote` (from `local` when given) within `timeout_ms`, with connect
// failures classified: the socket and its flow of the given protocol.
struct ConnectedStream;
boost::asio::awaitable<IoResult<NetworkResult<std::shared_ptr<ConnectedStream>>>> connect_stream(
    std::optional<SocketAddress> local, SocketAddress remote, std::uint32_t timeout_ms, ProtocolType protocol);

// Connects to `remote` (from `local` when given) within `timeout_ms`.
boost::asio::awaitable<IoResult<NetworkResult<ProtocolNetworkConnectionPtr>>> raw_tcp_connect(
    BriselComponentRegistry registry, std::optional<SocketAddress> local, SocketAddress remote,
    std::uint32_t timeout_ms);

}  // namespace brisel
