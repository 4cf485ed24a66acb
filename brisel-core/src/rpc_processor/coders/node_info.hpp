#pragma once
// Peer info, node info, crypto info and relay info in their wire forms, with the list limits the
// readers hold them to. A received peer info is made only by the routing table's check, through
// the read context.
#include <cstddef>
#include <vector>

#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/rpc_processor/coders/dial_info.hpp"
#include "brisel-core/src/rpc_processor/coders/rpc_read_context.hpp"
#include "brisel-core/src/rpc_processor/coders/typed_key.hpp"

namespace brisel {

inline constexpr std::size_t MAX_ENVELOPE_VERSIONS = 16;
inline constexpr std::size_t MAX_CRYPTO_KINDS = 3;
inline constexpr std::size_t MAX_CAPABILITIES = 64;
// The dial info details one node or relay info may list. Every one is an address a Signal's
// connect-back, the routing table's pings or a validation could be aimed at on the peer's word;
// an honest node lists one per protocol and address it listens on, far fewer.
inline constexpr std::size_t MAX_DIAL_INFO_DETAILS = 64;

inline constexpr FourCC kEnvelopeVersionENV0{"ENV0"};
inline constexpr FourCC kRelayKindInbound{"rkIB"};
inline constexpr FourCC kRelayKindOutbound{"rkOB"};

RPCResult<PeerInfoPtr> decode_peer_info(const RPCReadContext& context, rpc_schema::PeerInfo::Reader reader);
RPCResult<void> encode_peer_info(const PeerInfo& peer_info, rpc_schema::PeerInfo::Builder builder);

RPCResult<NodeInfo> decode_node_info(rpc_schema::NodeInfo::Reader reader);
RPCResult<void> encode_node_info(const NodeInfo& node_info, rpc_schema::NodeInfo::Builder builder);

RPCResult<CryptoInfo> decode_crypto_info(rpc_schema::CryptoInfo::Reader reader);
RPCResult<RelayInfo> decode_relay_info(rpc_schema::RelayInfo::Reader reader);
RPCResult<void> encode_relay_info(const RelayInfo& relay_info, rpc_schema::RelayInfo::Builder builder);

// A relay kind's wire code: "rkIB" (1919633730) is Inbound, "rkOB" (1919635266) Outbound; any
// other code is Ignore "unsupported relay kind".
RPCResult<RelayKind> decode_relay_kind(std::uint32_t code);
std::uint32_t encode_relay_kind(RelayKind kind);

// A capability list (at most 64, else Ignore "cap_reader length > MAX_CAPABILITIES"); a list that
// is not laid out as plain 32-bit elements reads as no capabilities.
RPCResult<std::vector<Capability>> decode_capability_list(capnp::AnyPointer::Reader pointer);
void encode_capability_list(const std::vector<Capability>& capabilities, capnp::List<std::uint32_t>::Builder list);

// A peer list as the answers carry it: more than `limit` entries is Ignore `limit_text`; a peer
// that fails with Ignore is left out, any other failure ends the read.
RPCResult<std::vector<PeerInfoPtr>> decode_peer_info_list(const RPCReadContext& context,
                                                          capnp::List<rpc_schema::PeerInfo>::Reader list,
                                                          std::size_t limit, std::string_view limit_text);
RPCResult<void> encode_peer_info_list(const std::vector<PeerInfoPtr>& peers,
                                      capnp::List<rpc_schema::PeerInfo>::Builder list);

}  // namespace brisel
