/*
 * Turns node infos into peer infos, both for sending and on arrival. Signatures cover the encoded
 * bytes, so each peer info carries that message beside the decoded node info. On the way out,
 * make_signed_peer_info has new_peer_info encode the node info and then signs the result. On the
 * way in, verify_shared_peer_info first looks among recently verified peer infos and falls back to
 * verify_peer_info for the full check. Both directions derive the node ids from the public keys in
 * the node info. An arriving message ends as an error, as an empty result, or as a peer info.
 */
#include "brisel-core/src/routing_table/peer_info_validation.hpp"

#include <capnp/message.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <utility>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/core_context_crypto.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"

namespace brisel {
namespace {

// Errors echo at most this many bytes of what arrived.
constexpr std::size_t kEchoLimit = 64;

// A message of 100 bytes gives 128 hex digits, for the first 64 bytes, and then "..", so a huge
// message cannot swell the error text.
std::string hex_of(ByteView bytes) {
  std::string out;
  const std::size_t n = std::min(bytes.size(), kEchoLimit);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  if (bytes.size() > n) out += "..";
  return out;
}

// Succeeds only with between one and MAX_CRYPTO_KINDS keys, a bound that the callers rely on
// without checking again. The size is taken from the finished group, not from the raw list.
APIResult<PublicKeyGroup> collect_public_keys(RoutingDomain d, const NodeInfo& ni) {
  PublicKeyGroup keys;
  for (const auto& ci : ni.crypto_info_list) typed_key_group_add(keys, PublicKey{ci.kind, ci.public_key});
  if (keys.empty()) {
    return Err(BriselAPIError::internal(
        fmt::format("no public keys for peer info ({})\n{}", routing_domain_name(d), debug_value(ni, true))));
  }
  if (keys.size() > MAX_CRYPTO_KINDS) {
    std::vector<std::string> items;
    for (const auto& k : keys) items.push_back(typed_key_display(k));
    return Err(BriselAPIError::internal(fmt::format("too many public keys for peer info ({}): PublicKeyGroup {{ items: [{}] }}\n{}",
                                                    routing_domain_name(d), fmt::join(items, ", "), debug_value(ni, true))));
  }
  return keys;
}

// A node id is the hash of the public key of the same kind, so it is computed here and never taken
// from the sender. One failing digest fails the whole group.
APIResult<NodeIdGroup> node_ids_of(const BriselComponentRegistryAccessor& core_context, const PublicKeyGroup& keys) {
  NodeIdGroup ids;
  for (const auto& k : keys) {
    auto digest = hash_digest_from_bytes(core_context, k);
    if (!digest) return Err(digest.error());
    typed_key_group_add(ids, NodeId{digest->kind, BareNodeId(std::move(digest->value.bytes))});
  }
  return ids;
}

// The routing domain a node info that arrived in `arrival` is kept in: the first whose dial infos
// it fits that is compatible with the arrival domain.
std::optional<RoutingDomain> choose_routing_domain(const RoutingTable& routing_table, RoutingDomain arrival,
                                                   const NodeInfo& node_info) {
  const RoutingDomainSet valid = routing_table.valid_routing_domains_of_node_info(node_info);
  // The order matters: a node info that fits both domains is kept in LocalNetwork if that is
  // compatible with the arrival domain, and only otherwise in PublicInternet.
  for (auto d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    if (!valid.contains(d)) continue;
    if (routing_table.routing_domain_controller(d)->compatible_routing_domains().contains(arrival)) return d;
  }
  return std::nullopt;
}

// The slot of a peer info among the recent ones: a keyed hash of its first signature (random per
// process, so a peer cannot aim its entries at another's slot).
std::size_t recent_slot(const Signature& first) {
  // A static local is initialised once, even when several threads arrive together, so the slots
  // stay stable for the life of the process.
  static const std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<std::uint8_t, crypto_shorthash_BYTES> h;
  crypto_shorthash(h.data(), first.value.bytes.data(), first.value.bytes.size(), key.data());
  // Two hash bytes give a number from 0 to 65535: bytes 0x34 and 0x12 make 0x1234, or 4660, which
  // is then reduced to a slot. Two peer infos may share a slot, so a hit still has to be compared
  // in full.
  return (std::size_t{h[0]} | std::size_t{h[1]} << 8) % kRecentPeerInfos;
}

}  // namespace

// Builds a peer info without signatures. The node info is encoded before it is moved into the
// result, and the keys are collected first, so a node info with none or too many fails before any
// encoding.
APIResult<PeerInfo> new_peer_info(const BriselComponentRegistryAccessor& core_context, RoutingDomain routing_domain,
                                  NodeInfo node_info) {
  auto keys = collect_public_keys(routing_domain, node_info);
  if (!keys) return Err(keys.error());
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<rpc_schema::NodeInfo>();
  if (auto r = encode_node_info(node_info, root); !r) return Err(rpc_error_to_api_error(r.error()));
  auto bytes = message_to_single_segment_bytes(message);
  if (!bytes) return Err(rpc_error_to_api_error(bytes.error()));
  auto ids = node_ids_of(core_context, *keys);
  if (!ids) return Err(ids.error());
  PeerInfo pi;
  pi.routing_domain = routing_domain;
  pi.node_ids = std::move(*ids);
  pi.node_info = std::move(node_info);
  pi.node_info_message = std::move(*bytes);
  return pi;
}

APIResult<PeerInfo> make_signed_peer_info(const BriselComponentRegistryAccessor& core_context,
                                          RoutingDomain routing_domain, const std::vector<SecretKey>& secret_keys,
                                          NodeInfo node_info) {
  // Has to run before node_info is moved into new_peer_info below.
  auto keys = collect_public_keys(routing_domain, node_info);
  if (!keys) return Err(keys.error());
  // The pairs hold copies of the secrets, which wipe themselves when the pairs go.
  KeyPairGroup pairs;
  for (const auto& key : *keys) {
    // Each public key needs a secret of its own kind, and one missing fails the whole call rather
    // than leaving a key unsigned. If several secrets share a kind the first is used; secrets of
    // other kinds are ignored.
    auto secret = std::find_if(secret_keys.begin(), secret_keys.end(),
                               [&](const SecretKey& s) { return s.kind == key.kind; });
    if (secret == secret_keys.end()) {
      return Err(BriselAPIError::internal(fmt::format("secret key not found for public key: {}", typed_key_display(key))));
    }
    key_pair_group_add(pairs, make_keypair(key.kind, key.value, secret->value));
  }
  auto unsigned_info = new_peer_info(core_context, routing_domain, std::move(node_info));
  if (!unsigned_info) return Err(unsigned_info.error());
  // Signs the very bytes that new_peer_info stored. Encoding the node info again for signing or
  // sending could give other bytes, which the signatures would not match.
  auto signatures = generate_signatures(*core_context.crypto()->brs0(), unsigned_info->node_info_message, pairs.items);
  if (!signatures) return Err(signatures.error());
  for (auto& s : *signatures) typed_key_group_add(unsigned_info->signatures, std::move(s));
  return std::move(*unsigned_info);
}

// Does the full check of an arriving node info. An error means that it is malformed or its
// signatures are invalid; an empty optional means that it was readable but is not accepted, either
// by the signature check or because no routing domain suits it.
APIResult<std::optional<PeerInfo>> verify_peer_info(const RoutingTable& routing_table, RoutingDomain routing_domain,
                                                    ByteView node_info_message, const SignatureGroup& signatures) {
  // The size limit comes first, so an oversized message costs no parsing or signature work.
  if (node_info_message.size() > kMaxNodeInfoMessageSize) {
    return Err(BriselAPIError::parse_error(
        fmt::format("node info message of {} bytes is over the limit of {}", node_info_message.size(),
                    kMaxNodeInfoMessageSize),
        hex_of(node_info_message)));
  }
  // A node info is a few hundred bytes: read where it lies, on the stack.
  InlineMessageReader reader;
  if (auto opened = reader.open(node_info_message); !opened) {
    return Err(BriselAPIError::parse_error(fmt::format("{}", opened.error()), hex_of(node_info_message)));
  }
  // Cap'n Proto reports malformed data by throwing while fields are read, so both fetching the
  // root and decoding run inside the guard.
  auto decoded = capnp_guard([&]() -> RPCResult<NodeInfo> { return decode_node_info(reader.root<rpc_schema::NodeInfo>()); });
  if (!decoded) return Err(rpc_error_to_api_error(decoded.error()));
  auto keys = collect_public_keys(routing_domain, *decoded);
  if (!keys) return Err(keys.error());
  auto crypto = routing_table.registry().crypto();
  // The result is unpacked in three steps: a check that could not be carried out returns its own
  // error, an empty answer is refused as an invalid signature, and a false one gives the empty
  // optional instead of an error.
  auto verified = any_signature_verifies(*crypto, keys->items, node_info_message, signatures.items);
  if (!verified) return Err(verified.error());
  if (!*verified) return Err(BriselAPIError::generic("invalid signature for node info"));
  if (!**verified) return std::optional<PeerInfo>{};

  // The peer info is filed under the chosen domain, which may differ from the one it arrived in.
  const std::optional<RoutingDomain> chosen = choose_routing_domain(routing_table, routing_domain, *decoded);
  if (!chosen) return std::optional<PeerInfo>{};
  auto ids = node_ids_of(routing_table, *keys);
  if (!ids) return Err(ids.error());
  PeerInfo pi;
  pi.routing_domain = *chosen;
  pi.node_ids = std::move(*ids);
  pi.node_info = std::move(*decoded);
  // The peer info takes its own copy of the bytes because the caller's view may not outlive this
  // call. verify_shared_peer_info later compares new arrivals with this copy.
  pi.node_info_message = Bytes(node_info_message.begin(), node_info_message.end());
  pi.signatures = signatures;
  return std::optional<PeerInfo>(std::move(pi));
}

}  // namespace brisel

namespace brisel {

// Saves decoding and signature checks when the same peer info arrives again, and lets callers
// share one object. The mutex is held only to read or write a slot, never during verification, so
// two threads may verify the same message at once; whichever stores last keeps the slot.
APIResult<PeerInfoPtr> RoutingTablePeerInfoVerifier::verify_shared_peer_info(RoutingDomain routing_domain,
                                                                             ByteView node_info_message,
                                                                             const SignatureGroup& signatures) const {
  // Without a signature nothing verifies, and there is nothing to find the peer info by.
  if (signatures.empty()) {
    auto checked = verify_peer_info(routing_domain, node_info_message, signatures);
    if (!checked) return Err(std::move(checked.error()));
    if (!*checked) return PeerInfoPtr{};
    return PeerInfoPtr(std::make_shared<const PeerInfo>(std::move(**checked)));
  }
  const std::size_t slot = recent_slot(signatures.items.front());
  PeerInfoPtr known;
  {
    std::lock_guard lock(mutex_);
    known = recent_[slot];
  }
  // The earlier verdict holds only for identical input, so both signatures and message must match.
  // With both end iterators given, std::equal also compares the lengths, and a message that is
  // merely a prefix does not match.
  if (known && known->signatures == signatures &&
      std::equal(known->node_info_message.begin(), known->node_info_message.end(), node_info_message.begin(),
                 node_info_message.end())) {
    // The domain is chosen again on each hit, because it depends on where the message arrived this
    // time and not on its bytes alone.
    const auto chosen = choose_routing_domain(table_, routing_domain, known->node_info);
    if (!chosen) return PeerInfoPtr{};
    if (*chosen == known->routing_domain) return known;
    // The known peer info is const and may be in use elsewhere, so the domain is changed on a
    // copy, which then takes over the slot.
    PeerInfo moved = *known;
    moved.routing_domain = *chosen;
    known = std::make_shared<const PeerInfo>(std::move(moved));
  } else {
    auto checked = verify_peer_info(routing_domain, node_info_message, signatures);
    // Errors and refusals return before the slot is written, so recent_ holds only peer infos that
    // passed verification.
    if (!checked) return Err(std::move(checked.error()));
    if (!*checked) return PeerInfoPtr{};
    known = std::make_shared<const PeerInfo>(std::move(**checked));
  }
  // Declared outside the locked scope so that the replaced peer info, if this was its last owner,
  // is destroyed after the mutex is released.
  PeerInfoPtr released;
  {
    std::lock_guard lock(mutex_);
    released = std::exchange(recent_[slot], known);
  }
  return known;
}

}  // namespace brisel
