// libFuzzer target: peer infos through the routing table's own check (the other RPC targets use an
// accepting stand-in). The first byte: bit 0 picks the arrival domain (public internet or local
// network); bit 1 picks what the rest is:
//  0: a PeerInfo message as a peer sends it, with whatever signatures it carries;
//  1: a node-info message, given a registered node's real key as its first key and signed with it,
//     so that the checks behind the signature (node ids, sizes, dial infos against the domains) are reached.
// A peer info the check accepts carries the message it was given and at least one node id.
#include <cstddef>
#include <cstdint>

#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "fuzz/route_fuzz_support.hpp"

namespace fuzz_rpc_peer_info_verified {
namespace {

route_fuzz::RouteStoreNode& node() {
  static route_fuzz::RouteStoreNode n("peer-info-fuzz");
  return n;
}

void check_accepted(const brisel::PeerInfo& peer, brisel::ByteView message) {
  if (peer.node_ids.items.empty()) route_fuzz::fail();
  if (peer.node_info_message.size() != message.size() ||
      !std::equal(message.begin(), message.end(), peer.node_info_message.begin()))
    route_fuzz::fail();
}

}  // namespace
}  // namespace fuzz_rpc_peer_info_verified

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  using namespace fuzz_rpc_peer_info_verified;
  if (size == 0) return 0;
  auto& n = node();
  const RoutingTablePeerInfoVerifier verifier(*n.table);
  const RoutingDomain domain = (data[0] & 1) ? RoutingDomain::LocalNetwork : RoutingDomain::PublicInternet;
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 2) == 0) {
    auto message = message_reader_from_bytes(rest);
    if (!message) return 0;
    const RPCReadContext context{verifier, domain};
    auto peer = capnp_guard([&] { return decode_peer_info(context, (*message)->root<rpc_schema::PeerInfo>()); });
    if (peer && *peer) {
      if ((*peer)->node_ids.items.empty() || (*peer)->signatures.items.empty()) route_fuzz::fail();
    }
    return 0;
  }
  // The signing key must be one the node info lists: it goes first in the list, and the node info
  // is written again as the node writes it.
  auto message = message_reader_from_bytes(rest);
  if (!message) return 0;
  auto info = capnp_guard([&] { return decode_node_info((*message)->root<rpc_schema::NodeInfo>()); });
  if (!info) return 0;
  const KeyPair& key = n.hop_keys[0];
  const CryptoInfo ours{key.kind, BarePublicKey(keypair_public_key(key).value.view())};
  if (info->crypto_info_list.empty()) info->crypto_info_list.push_back(ours);
  else info->crypto_info_list.front() = ours;
  capnp::MallocMessageBuilder out;
  if (!encode_node_info(*info, out.initRoot<rpc_schema::NodeInfo>())) return 0;
  auto bytes = message_to_single_segment_bytes(out);
  if (!bytes) return 0;
  auto signature = n.brs0->sign(keypair_public_key(key), keypair_secret_key(key), *bytes);
  if (!signature) route_fuzz::fail();
  SignatureGroup signatures;
  typed_key_group_add(signatures, std::move(*signature));
  auto checked = verify_peer_info(*n.table, domain, *bytes, signatures);
  if (checked && *checked) check_accepted(**checked, *bytes);
  return 0;
}
