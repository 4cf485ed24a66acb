#pragma once
// What every RPC reader is handed: the check that turns a received node-info message and its
// signatures into a PeerInfo (the routing table's), and the routing domain the message came in on.
#include <memory>
#include <optional>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

// The routing table's peer-info check, as the readers need it. The result is the peer info, none
// (no signature verified, or the node info fits no routing domain compatible with the arrival
// domain), or the error that made the check fail.
class PeerInfoVerifier {
 public:
  virtual ~PeerInfoVerifier() = default;
  virtual APIResult<std::optional<PeerInfo>> verify_peer_info(RoutingDomain routing_domain,
                                                              ByteView node_info_message,
                                                              const SignatureGroup& signatures) const = 0;
  // The same check with the peer info shared (null where verify_peer_info gives none), so a check
  // that knows the peer info already can hand back the one it made.
  virtual APIResult<PeerInfoPtr> verify_shared_peer_info(RoutingDomain routing_domain, ByteView node_info_message,
                                                         const SignatureGroup& signatures) const {
    auto checked = verify_peer_info(routing_domain, node_info_message, signatures);
    if (!checked) return Err(std::move(checked.error()));
    if (!*checked) return PeerInfoPtr{};
    return PeerInfoPtr(std::make_shared<const PeerInfo>(std::move(**checked)));
  }
};

struct RPCReadContext {
  // Not owned: the caller keeps it alive while it reads.
  const PeerInfoVerifier& peer_info_verifier;
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
};

}  // namespace brisel
