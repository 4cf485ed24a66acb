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

// Who a datagram is for, as the gate keys it: a node (any of its ids), or no node at all. A send
// for no node is a reply within what its address sent (a bootstrap answer), this node's own
// request to an address its configuration names (a bootstrap host: no peer chose it), or this
// node's own first word to an address.
struct UdpSendFor {
  std::vector<NodeId> node_ids;
  // A reply to a request of this many bytes from the address (no node).
  std::optional<std::uint64_t> reply_to_bytes;
  bool configured = false;

  static UdpSendFor node(std::vector<NodeId> ids) { return UdpSendFor{std::move(ids), std::nullopt, false}; }
  static UdpSendFor reply(std::uint64_t request_bytes) { return UdpSendFor{{}, request_bytes, false}; }
  static UdpSendFor configured_address() { return UdpSendFor{{}, std::nullopt, true}; }
  static UdpSendFor no_node() { return UdpSendFor{}; }
};

class UdpSendPermit {
 public:
  UdpSendPermit(UdpSendPermit&&) noexcept = default;
  UdpSendPermit& operator=(UdpSendPermit&&) noexcept = default;
  UdpSendPermit(const UdpSendPermit&) = delete;
  UdpSendPermit& operator=(const UdpSendPermit&) = delete;

  // The address it was issued for (its canonical form) and the bytes it covers.
  const SocketAddress& to() const { return to_; }
  std::uint64_t bytes() const { return bytes_; }
  // Whether it covers a datagram of `bytes` to `to` (compared in canonical form).
  bool covers(const SocketAddress& to, std::uint64_t bytes) const {
    return bytes <= bytes_ && socket_address_to_canonical(to) == to_;
  }

 private:
  friend class AddressFilter;
  friend struct UdpSendPermitTestAccess;
  UdpSendPermit(const SocketAddress& to, std::uint64_t bytes) : to_(socket_address_to_canonical(to)), bytes_(bytes) {}

  SocketAddress to_;
  std::uint64_t bytes_;
};

}  // namespace brisel
