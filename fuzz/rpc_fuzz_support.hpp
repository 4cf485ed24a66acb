#pragma once
// Shared by the RPC coder fuzz targets: a read context over the accepting peer-info stand-in, and
// the failure of a round trip.
#include <cstdlib>

#include "brisel-core/testing/accepting_peer_info_check.hpp"

namespace rpc_fuzz {

using namespace brisel;

inline const RPCReadContext& context() {
  static const testing::AcceptingPeerInfoCheck check;
  static const RPCReadContext ctx{check, RoutingDomain::PublicInternet};
  return ctx;
}

// A record that decoded must encode and decode again to the same record.
[[noreturn]] inline void fail() { std::abort(); }

}  // namespace rpc_fuzz
