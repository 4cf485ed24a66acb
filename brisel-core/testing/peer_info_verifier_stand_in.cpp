/*
 * Decodes a node-info message, collects the public keys it declares, checks the signatures over
 * the raw bytes and picks a routing domain for the resulting peer info. A malformed message, a bad
 * key count or a failed signature is an error, while an empty optional means that no signature
 * could be checked or no domain fits. The free functions go the other way, encoding and signing a
 * node info, and throw Panic on failure.
 */
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"

#include <capnp/message.h>
#include <fmt/format.h>

#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel::testing {

namespace {

// Two lowercase digits per byte: 0x0a 0xff gives "0aff".
std::string hex(ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

APIResult<std::optional<PeerInfo>> StandInPeerInfoVerifier::verify_peer_info(RoutingDomain routing_domain,
                                                                             ByteView node_info_message,
                                                                             const SignatureGroup& signatures) const {
  // Counted before decoding, so calls() includes messages that are then refused.
  ++calls_;
  auto message = message_reader_from_bytes(node_info_message);
  if (!message) return Err(BriselAPIError::parse_error(message.error().message(), hex(node_info_message)));
  auto node_info = capnp_guard([&] { return decode_node_info((*message)->root<rpc_schema::NodeInfo>()); });
  if (!node_info) return Err(rpc_error_to_api_error(node_info.error()));

  PublicKeyGroup keys;
  for (const auto& ci : node_info->crypto_info_list) typed_key_group_add(keys, PublicKey{ci.kind, ci.public_key});
  if (keys.empty()) return Err(BriselAPIError::internal(fmt::format("no public keys for peer info ({})", routing_domain_name(routing_domain))));
  if (keys.size() > MAX_CRYPTO_KINDS) {
    return Err(BriselAPIError::internal(fmt::format("too many public keys for peer info ({})", routing_domain_name(routing_domain))));
  }

  bool any_verified = false;
  for (const auto& sig : signatures) {
    for (const auto& key : keys) {
      // Signatures of another kind are passed over, not refused. If nothing but those came,
      // any_verified stays false and the result is empty.
      if (key.kind != sig.kind || key.kind != CRYPTO_KIND_BRS0) continue;
      auto ok = brs0_.verify(key, node_info_message, sig);
      if (!ok) return Err(ok.error());
      if (!*ok) return Err(BriselAPIError::generic("invalid signature for node info"));
      any_verified = true;
    }
  }
  if (!any_verified) return std::optional<PeerInfo>{};

  // LocalNetwork shares flows with itself only; PublicInternet with both.
  std::optional<RoutingDomain> chosen;
  for (auto domain : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    if (!valid_domains_.contains(domain)) continue;
    // The first compatible domain wins. With both valid, a LocalNetwork request gets LocalNetwork
    // and a PublicInternet request skips it for PublicInternet.
    const bool compatible = domain == RoutingDomain::PublicInternet || routing_domain == RoutingDomain::LocalNetwork;
    if (compatible) {
      chosen = domain;
      break;
    }
  }
  if (!chosen) return std::optional<PeerInfo>{};

  NodeIdGroup node_ids;
  for (const auto& key : keys) typed_key_group_add(node_ids, NodeId{key.kind, BareNodeId(key.value.bytes)});
  // The domain is the chosen one, which can differ from the one passed in. The message is copied
  // because the caller's view may not outlive the result.
  return std::optional<PeerInfo>(PeerInfo{*chosen, std::move(node_ids), std::move(*node_info),
                                          Bytes(node_info_message.begin(), node_info_message.end()), signatures});
}

Bytes node_info_message_bytes(const NodeInfo& node_info) {
  capnp::MallocMessageBuilder message;
  auto r = encode_node_info(node_info, message.initRoot<rpc_schema::NodeInfo>());
  if (!r) throw Panic(r.error().to_string());
  auto bytes = message_to_single_segment_bytes(message);
  if (!bytes) throw Panic(bytes.error().to_string());
  return std::move(*bytes);
}

PeerInfo make_signed_peer_info(const NodeInfo& node_info, const KeyPair& signer, RoutingDomain routing_domain) {
  Brs0CryptoSystem brs0;
  // These exact bytes are signed and then stored. For verify_peer_info to accept them, node_info
  // must list the signer's public key.
  Bytes message = node_info_message_bytes(node_info);
  auto sig = brs0.sign(keypair_public_key(signer), keypair_secret_key(signer), message);
  if (!sig) throw Panic(sig.error().to_string());
  SignatureGroup signatures;
  typed_key_group_add(signatures, std::move(*sig));
  NodeIdGroup node_ids;
  typed_key_group_add(node_ids, NodeId{signer.kind, BareNodeId(signer.value.key.bytes)});
  return PeerInfo{routing_domain, std::move(node_ids), node_info, std::move(message), std::move(signatures)};
}

}  // namespace brisel::testing
