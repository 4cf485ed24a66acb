#pragma once
// What the stream transport's sends take: a permit that the node's send gate (AddressFilter) issued
// for so many bytes to one remote address, as a datagram's. Only the gate can make one, so nothing
// is queued on a TCP or WebSocket connection, or written on a one-shot stream, that the gate did
// not see.
#include <cstdint>
#include <utility>

#include "brisel-core/src/network_manager/types/dial_info.hpp"

namespace brisel {

class AddressFilter;
struct StreamSendPermitTestAccess;

// What the stream a send goes over shows of the node the send is for. Who made the connection
// shows nothing of it: a connection an honest peer made to this node comes from that peer's own
// dial info (it binds its listen port), which any peer info may name as its own.
struct StreamSendOver {
  SocketAddress remote;
  // A verified envelope of the node the send is for came over this very connection: a stream's far
  // end is not forged, so the node (or the relay it sends through) is there, and talks to this
  // node over it (a peer that made the connection spoke first).
  bool node_spoke_over_it = false;
};

// One message's: the gate charged it once, so it passes one send. A move takes it whole and leaves
// the source covering nothing, and the transport's sends take it by value.
class StreamSendPermit {
 public:
  StreamSendPermit(StreamSendPermit&& other) noexcept
      : to_(other.to_), bytes_(std::exchange(other.bytes_, 0)), spent_(std::exchange(other.spent_, true)) {}
  StreamSendPermit& operator=(StreamSendPermit&& other) noexcept {
    if (this != &other) {
      to_ = other.to_;
      bytes_ = std::exchange(other.bytes_, 0);
      spent_ = std::exchange(other.spent_, true);
    }
    return *this;
  }
  StreamSendPermit(const StreamSendPermit&) = delete;
  StreamSendPermit& operator=(const StreamSendPermit&) = delete;

  const SocketAddress& to() const { return to_; }
  std::uint64_t bytes() const { return bytes_; }
  // Whether it covers a message of `bytes` to `to` (compared in canonical form); a permit moved
  // from covers nothing.
  bool covers(const SocketAddress& to, std::uint64_t bytes) const {
    return !spent_ && bytes <= bytes_ && socket_address_to_canonical(to) == to_;
  }

 private:
  friend class AddressFilter;
  friend struct StreamSendPermitTestAccess;
  StreamSendPermit(const SocketAddress& to, std::uint64_t bytes) : to_(socket_address_to_canonical(to)), bytes_(bytes) {}

  SocketAddress to_;
  std::uint64_t bytes_;
  bool spent_ = false;
};

}  // namespace brisel
