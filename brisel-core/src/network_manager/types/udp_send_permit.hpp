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
#include "brisel-core/src/network_manager/types/send_permit.hpp"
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

// Whose word a send is made on: its road. No credit of the requester's is kept: 3 times a routed
// question (about 1 KB) buys about 3 KB, less than one honest 30 KB read, and credit keyed on a last
// hop would let strangers choosing many last hops multiply what one host is sent.
struct OnWordOf {
  OnWordRoad road = OnWordRoad::reply_route;
};

// Who a datagram is for, as the gate keys it: a node (any of its ids), or no node at all. A send
// for no node is a reply within what its address sent (a bootstrap answer), this node's own
// request to an address its configuration names (a bootstrap host: no peer chose it), or this
// node's own first word to an address. A send for a node on another party's word (`on_word_of`)
// is never free by the node's answers: where it answered, that road's bytes hold it; elsewhere it
// is a first contact.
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

using UdpSendPermit = SendPermit<UdpSendPermitTestAccess>;

}  // namespace brisel
