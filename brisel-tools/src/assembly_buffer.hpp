#pragma once
// UDP fragment assembly: carries messages of up to 65,535 bytes over UDP as frames of at most
// 1,280 bytes, and reassembles received frames per remote socket address.
//
// Frame: version (1), reserved (0), then big-endian sequence, offset and total length (u16 each),
// then the chunk. An empty message travels as a zero-length datagram without a header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/network_result.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::size_t kFragmentHeaderLen = 8;
inline constexpr std::size_t kFragmentMaxChunkLen = 1272;  // 1,280 minus the header
inline constexpr std::size_t kMaxFragmentedMessageLen = 65535;
inline constexpr std::size_t kMaxAssemblyPeers = 256;
// Socket addresses with pending messages from one host (an IPv4 address, an IPv6 /64) and from
// one network (an IPv4 /24, an IPv6 /56): one host with many source ports, or one network with
// many hosts, holds only its share of the table.
inline constexpr std::size_t kMaxAssemblyPeersPerHost = 8;
inline constexpr std::size_t kMaxAssemblyPeersPerNetwork = 32;
inline constexpr std::size_t kMaxPendingMessagesPerPeer = 256;
inline constexpr std::size_t kMaxBufferedBytesPerPeer = 262144;
inline constexpr TimestampDuration kPendingMessageMaxAgeUs = 10'000'000;

// One framed chunk: chunk length plus 8 bytes.
Bytes build_fragment_frame(ByteView chunk, std::uint16_t offset, std::uint16_t message_len,
                           std::uint16_t sequence);

class AssemblyBuffer {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  // Transmits one datagram to the address.
  using SendFn = std::function<boost::asio::awaitable<IoResult<NetworkResult<>>>(Bytes, Endpoint)>;
  using Clock = std::function<Timestamp()>;

  // Ages pending messages on get_raw_timestamp.
  AssemblyBuffer();
  // Ages pending messages on the given clock (tests).
  explicit AssemblyBuffer(Clock clock);

  // Sends `message` as frames to `remote` through `send`. Frames of two messages to one address
  // never interleave; sending stops at the first frame that fails. A message longer than
  // 65,535 bytes is an I/O error of kind InvalidData and nothing is sent.
  boost::asio::awaitable<IoResult<NetworkResult<>>> send_fragmented(Bytes message, Endpoint remote,
                                                                     SendFn send) const;

  // Transmits one datagram now, or gives nothing back when the socket could not take it without a
  // wait (nothing was sent then).
  using SendNowFn = std::function<std::optional<IoResult<NetworkResult<>>>(ByteView frame, const Endpoint& to)>;
  // The same message as one frame, sent on the calling thread: nothing when it would have to wait,
  // for the address's frames of another message still going out, for the socket, or because it
  // needs more than one frame (a later frame may have to wait after the first went out). Nothing
  // was sent then, and send_fragmented takes it.
  std::optional<IoResult<NetworkResult<>>> try_send_whole(ByteView message, const Endpoint& remote,
                                                          const SendNowFn& send) const;

  // Takes one received datagram: Value(message) when a message is complete, Value(nothing) when
  // the frame was stored or dropped, InvalidMessage for a malformed frame. Pending messages older
  // than kPendingMessageMaxAgeUs are dropped from every address, not only the sender's. A new
  // address always finds room: past its host's or network's share it takes the place of that
  // host's (network's) least recently heard address, and in a full table that of the least
  // recently heard address of the network holding the most.
  NetworkResult<std::optional<Bytes>> insert_frame(ByteView frame, const Endpoint& remote) const;

  // Addresses with pending messages (diagnostics and tests).
  std::size_t peer_count() const;
  // Pending messages and buffered bytes of one address; zeros when it has none.
  std::pair<std::size_t, std::size_t> peer_usage(const Endpoint& remote) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace brisel
