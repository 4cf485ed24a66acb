#pragma once
// Tests of the UDP transport below the node's send gate: a permit made without asking it.
#include "brisel-core/src/network_manager/types/udp_send_permit.hpp"

namespace brisel {

struct UdpSendPermitTestAccess {
  static UdpSendPermit issue(const SocketAddress& to, std::uint64_t bytes) { return UdpSendPermit(to, bytes); }
};

}  // namespace brisel
