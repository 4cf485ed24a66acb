#pragma once
// What the UDP transport's sends take: a permit that the node's send gate (AddressFilter) issued
// for so many bytes to one address. Only the gate can make one, so no road of the node writes a
// datagram the gate did not see: answers, statements, notifications, receipts, relayed and routed
// sends, pings, Signals, punches and bootstrap replies all leave through it.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

class AddressFilter;
struct UdpSendPermitTestAccess;

// The road of a send made on another party's word to a node that did not ask for it. The node's
// answers to this node show it talks to this node for itself; they free nothing sent on such a road.
enum class OnWordRoad : std::uint8_t {
  // An answer or a watch's notification to the first hop of a reply route another node built.
  reply_route = 0,
  // A datagram into a relay for a node behind it.
  relay_client = 1,
};

// Whose word a send is made on: the road, and where known the requester and where it showed itself
// (its stream, the address it answered at, the route's last hop).
struct OnWordOf {
  OnWordRoad road = OnWordRoad::reply_route;
  std::optional<NodeId> requester;
  std::optional<SocketAddress> requester_at;
};

// Who a datagram is for, as the gate keys it: a node (any of its ids), or no node at all. A send
// for no node is a reply within what its address sent (a bootstrap answer), this node's own
// request to an address its configuration names (a bootstrap host: no peer chose it), or this
// node's own first word to an address. A send for a node on another party's word (`on_word_of`)
// is held to that road's bytes, whatever the node answered.
struct UdpSendFor {
  std::vector<NodeId> node_ids;
  // A reply to a request of this many bytes from the address (no node).
  std::optional<std::uint64_t> reply_to_bytes;
  bool configured = false;
  std::optional<OnWordOf> on_word_of;

  static UdpSendFor node(std::vector<NodeId> ids) { return UdpSendFor{std::move(ids), std::nullopt, false, std::nullopt}; }
  static UdpSendFor on_word(std::vector<NodeId> ids, OnWordOf word) {
    return UdpSendFor{std::move(ids), std::nullopt, false, std::move(word)};
  }
  static UdpSendFor reply(std::uint64_t request_bytes) { return UdpSendFor{{}, request_bytes, false, std::nullopt}; }
  static UdpSendFor configured_address() { return UdpSendFor{{}, std::nullopt, true, std::nullopt}; }
  static UdpSendFor no_node() { return UdpSendFor{}; }
};

// One datagram's: the gate charged it once, so it passes one send. A move takes it whole and leaves
// the source covering nothing, and the transport's sends take it by value, so no permit carries a
// second datagram.
class UdpSendPermit {
 public:
  UdpSendPermit(UdpSendPermit&& other) noexcept
      : to_(other.to_), bytes_(std::exchange(other.bytes_, 0)), spent_(std::exchange(other.spent_, true)) {}
  UdpSendPermit& operator=(UdpSendPermit&& other) noexcept {
    if (this != &other) {
      to_ = other.to_;
      bytes_ = std::exchange(other.bytes_, 0);
      spent_ = std::exchange(other.spent_, true);
    }
    return *this;
  }
  UdpSendPermit(const UdpSendPermit&) = delete;
  UdpSendPermit& operator=(const UdpSendPermit&) = delete;

  // The address it was issued for (its canonical form) and the bytes it covers (none once moved
  // from).
  const SocketAddress& to() const { return to_; }
  std::uint64_t bytes() const { return bytes_; }
  // Whether it covers a datagram of `bytes` to `to` (compared in canonical form); a permit moved
  // from covers nothing, not even an empty hole punch.
  bool covers(const SocketAddress& to, std::uint64_t bytes) const {
    return !spent_ && bytes <= bytes_ && socket_address_to_canonical(to) == to_;
  }

 private:
  friend class AddressFilter;
  friend struct UdpSendPermitTestAccess;
  UdpSendPermit(const SocketAddress& to, std::uint64_t bytes) : to_(socket_address_to_canonical(to)), bytes_(bytes) {}

  SocketAddress to_;
  std::uint64_t bytes_;
  bool spent_ = false;
};

}  // namespace brisel
