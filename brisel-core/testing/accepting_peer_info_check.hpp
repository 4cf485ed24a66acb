#pragma once
// Header-only stand-in for the routing table's peer-info check, for fuzz targets and benchmarks
// (which do not link the test doubles' library): it decodes the node-info message and accepts it
// in the arrival domain with the node ids of its keys, without verifying signatures, so the
// readers behind it are reached and timed without the signature cost. A peer info without
// signatures gives none.
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"

namespace brisel::testing {

class AcceptingPeerInfoCheck final : public PeerInfoVerifier {
 public:
  APIResult<std::optional<PeerInfo>> verify_peer_info(RoutingDomain routing_domain, ByteView node_info_message,
                                                      const SignatureGroup& signatures) const override {
    auto message = message_reader_from_bytes(node_info_message);
    if (!message) return Err(rpc_error_to_api_error(message.error()));
    auto info = capnp_guard([&] { return decode_node_info((*message)->root<rpc_schema::NodeInfo>()); });
    if (!info) return Err(rpc_error_to_api_error(info.error()));
    if (signatures.empty()) return std::optional<PeerInfo>{};
    // The node id of a key is the key, as for BRS0.
    NodeIdGroup node_ids;
    for (const auto& ci : info->crypto_info_list) typed_key_group_add(node_ids, NodeId{ci.kind, BareNodeId(ci.public_key.view())});
    return std::optional<PeerInfo>(PeerInfo{routing_domain, std::move(node_ids), std::move(*info),
                                            Bytes(node_info_message.begin(), node_info_message.end()), signatures});
  }
};

}  // namespace brisel::testing
