#pragma once
// Tests of the stream transport below the node's send gate: a permit made without asking it.
#include "brisel-core/src/network_manager/types/stream_send_permit.hpp"

namespace brisel {

struct StreamSendPermitTestAccess {
  static StreamSendPermit issue(const SocketAddress& to, std::uint64_t bytes) { return StreamSendPermit(to, bytes); }
};

}  // namespace brisel
