#pragma once
// What the stream transport's sends take: a permit that the node's send gate (AddressFilter) issued
// for so many bytes to one remote address, as a datagram's. Only the gate can make one, so nothing
// is queued on a TCP or WebSocket connection, or written on a one-shot stream, that the gate did
// not see.
#include <cstdint>
#include <utility>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/send_permit.hpp"

namespace brisel {

class AddressFilter;
struct StreamSendPermitTestAccess;

// What the stream a send goes over shows of the node the send is for. Who made the connection
// shows nothing of it: a connection an honest peer made to this node comes from that peer's own
// dial info (it binds its listen port), which any peer info may name as its own.
struct StreamSendOver {
  SocketAddress remote;
  // A verified envelope of the node the send is for came over this very connection, and the node is
  // shown at its far end (its own dial info is the connection's remote address): a stream's far end
  // is not forged, so the node is there, and talks to this node over it.
  bool node_spoke_over_it = false;
  // Its envelopes came over the connection, but it is not shown at the far end: the far end (a
  // relay) passed them on, and what goes to the node over it goes into that relay.
  bool node_passed_on_over_it = false;
};

using StreamSendPermit = SendPermit<StreamSendPermitTestAccess>;

}  // namespace brisel
