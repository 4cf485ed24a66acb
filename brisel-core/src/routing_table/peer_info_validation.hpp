#pragma once
// Building a peer info from a node info this node assembled, and checking one that arrived: the
// encoded node info must decode, its keys give the node ids, a signature must verify, and its
// dial infos must fit a routing domain compatible with the one it arrived in.
#include <array>
#include <mutex>
#include <optional>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/coders/rpc_read_context.hpp"

namespace brisel {

class RoutingTable;

// A node info message longer than this is refused before it is read.
inline constexpr std::size_t kMaxNodeInfoMessageSize = 65536;

// An unsigned peer info whose node_info_message is the encoded node info.
APIResult<PeerInfo> new_peer_info(const BriselComponentRegistryAccessor& core_context, RoutingDomain routing_domain,
                                  NodeInfo node_info);

// This node's peer info for `routing_domain`: `node_info` with one signature per key it lists,
// each by the first secret key of that key's kind in `secret_keys`. Refused before anything is
// signed when the node info lists no key or too many, or a key has no secret key.
APIResult<PeerInfo> make_signed_peer_info(const BriselComponentRegistryAccessor& core_context,
                                          RoutingDomain routing_domain, const std::vector<SecretKey>& secret_keys,
                                          NodeInfo node_info);

// The peer info of a received node info message and its signatures, or nothing when no signature
// verified or no compatible routing domain fits.
APIResult<std::optional<PeerInfo>> verify_peer_info(const RoutingTable& routing_table, RoutingDomain routing_domain,
                                                    ByteView node_info_message, const SignatureGroup& signatures);

// Peer infos a verifier keeps from its latest checks.
inline constexpr std::size_t kRecentPeerInfos = 64;

// The check the RPC readers are handed, over a routing table. The same signed peer infos arrive
// in answer after answer: the latest ones that verified are kept, and one that arrives again with
// the same message and signatures byte for byte is handed back as it was made, without decoding
// or checking it again; only its routing domain is chosen again, as the table's state may have
// moved since.
class RoutingTablePeerInfoVerifier final : public PeerInfoVerifier {
 public:
  explicit RoutingTablePeerInfoVerifier(const RoutingTable& table) : table_(table) {}
  APIResult<std::optional<PeerInfo>> verify_peer_info(RoutingDomain routing_domain, ByteView node_info_message,
                                                      const SignatureGroup& signatures) const override {
    return brisel::verify_peer_info(table_, routing_domain, node_info_message, signatures);
  }
  APIResult<PeerInfoPtr> verify_shared_peer_info(RoutingDomain routing_domain, ByteView node_info_message,
                                                 const SignatureGroup& signatures) const override;

 private:
  const RoutingTable& table_;
  mutable std::mutex mutex_;
  mutable std::array<PeerInfoPtr, kRecentPeerInfos> recent_{};
};

}  // namespace brisel
