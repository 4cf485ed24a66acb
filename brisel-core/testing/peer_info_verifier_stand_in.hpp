#pragma once
// A stand-in for the routing table's peer-info check, for coder tests and fuzzing: it decodes the
// node-info message, verifies BRS0 signatures and picks a routing domain from a fixed set of
// domains the node info is taken to be valid in. The node id of a 32-byte BRS0 key is the key.
#include <atomic>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/rpc_processor/coders/rpc_read_context.hpp"

namespace brisel::testing {

class StandInPeerInfoVerifier final : public PeerInfoVerifier {
 public:
  explicit StandInPeerInfoVerifier(RoutingDomainSet valid_domains = RoutingDomainSet::all())
      : valid_domains_(valid_domains) {}

  APIResult<std::optional<PeerInfo>> verify_peer_info(RoutingDomain routing_domain, ByteView node_info_message,
                                                      const SignatureGroup& signatures) const override;

  int calls() const { return calls_.load(); }

 private:
  RoutingDomainSet valid_domains_;
  Brs0CryptoSystem brs0_;
  mutable std::atomic<int> calls_{0};
};

// A peer info whose node-info message is encoded by the RPC writer and signed with `signer`.
PeerInfo make_signed_peer_info(const NodeInfo& node_info, const KeyPair& signer,
                               RoutingDomain routing_domain = RoutingDomain::PublicInternet);
// The node-info message bytes of a node info (one segment).
Bytes node_info_message_bytes(const NodeInfo& node_info);

}  // namespace brisel::testing
