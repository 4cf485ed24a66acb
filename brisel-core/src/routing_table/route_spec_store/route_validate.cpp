// The end of an own private route: a routed operation proves it came over the route by one
// signature of each hop but the last over its data, and by arriving from the last hop.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

namespace {

constexpr std::string_view kValidateTarget = "rtab";

std::optional<PublicKey> validate_hop_key_of_kind(const NodeRef& hop, const CryptoKind& kind) {
  return hop.operate([&](const BucketEntryLiveState& st) -> std::optional<PublicKey> {
    const PeerInfoPtr& peer_info = st.peer_info(RoutingDomain::PublicInternet);
    if (!peer_info) return std::nullopt;
    for (const auto& info : peer_info->node_info.crypto_info_list) {
      if (info.kind == kind) return PublicKey{kind, info.public_key};
    }
    return std::nullopt;
  });
}

}  // namespace

boost::asio::awaitable<std::optional<VerifiedPrivateRoute>> RouteSpecStore::verify_private_route_hops(
    PublicKey private_route_key, std::vector<Signature> signatures, Bytes data, NodeId sender, Sequencing sequencing) {
  const std::string key_text = typed_key_display(private_route_key);
  SecretKey secret;
  std::vector<NodeRef> hops;
  SafetySpec spec;
  {
    std::shared_lock lock(cache_lock);
    auto by_key = cache.allocated_routes_by_key.find(private_route_key);
    if (by_key == cache.allocated_routes_by_key.end()) {
      BRISEL_DEBUG_K("network_result", log_key(), "route id does not exist for key: {}", key_text);
      co_return std::nullopt;
    }
    auto found = cache.allocated_routes.find(by_key->second);
    if (found == cache.allocated_routes.end()) {
      BRISEL_DEBUG_K(kValidateTarget, log_key(), "route does not exist for id: {}", typed_key_display(by_key->second));
      co_return std::nullopt;
    }
    const AllocatedRouteSetPtr& set = found->second;
    auto found_secret = route_secret_key_for_public_key(*set, private_route_key);
    if (!found_secret) {
      BRISEL_ERROR_K(kValidateTarget, log_key(), "no secret key for public key: {}", key_text);
      co_return std::nullopt;
    }
    const std::size_t hop_count = set->hop_node_refs.size();
    if (hop_count == 0 || signatures.size() != hop_count - 1) {
      BRISEL_DEBUG_K(kValidateTarget, log_key(),
                     "wrong number of signatures ({} should be {}) for routed operation on private route {}",
                     signatures.size(), hop_count == 0 ? 0 : hop_count - 1, key_text);
      co_return std::nullopt;
    }
    secret = std::move(*found_secret);
    hops = set->hop_node_refs;
    spec = SafetySpec{by_key->second, hop_count, set->stability, sequencing};
  }
  auto crypto = registry_ ? registry_->lookup<Crypto>() : nullptr;
  if (!crypto) co_return std::nullopt;
  const CryptoGuard guard(crypto->brs0());
  // Signature k belongs to the hop at position n-1-k; the hop at position 0 signs nothing and must
  // be the node that handed the operation over.
  for (std::size_t hop_number = 0; hop_number < hops.size(); ++hop_number) {
    const NodeRef& hop = hops[hops.size() - 1 - hop_number];
    if (hop_number == signatures.size()) {
      const NodeIdGroup ids = hop.node_ids();
      bool is_sender = false;
      for (const auto& id : ids) is_sender = is_sender || id == sender;
      if (!is_sender) {
        BRISEL_DEBUG_K(kValidateTarget, log_key(),
                       "received routed operation from the wrong hop ({} should be {}) on private route {}",
                       hop.to_string(), typed_key_display(sender), key_text);
        co_return std::nullopt;
      }
      continue;
    }
    const Signature& signature = signatures[hop_number];
    auto key = validate_hop_key_of_kind(hop, signature.kind);
    if (!key) {
      BRISEL_DEBUG_K(kValidateTarget, log_key(),
                     "no hop public key matching signature kind {} at hop {} for routed operation on private route {}",
                     signature.kind.to_string(), hop_number, key_text);
      co_return std::nullopt;
    }
    if (key->kind != CRYPTO_KIND_BRS0) {
      BRISEL_DEBUG_K(kValidateTarget, log_key(), "can't handle route hop with public key: {}", key->kind.to_string());
      co_return std::nullopt;
    }
    auto valid = co_await guard.verify(*key, data, signature);
    if (!valid) {
      BRISEL_DEBUG_K(kValidateTarget, log_key(), "error verifying signature for hop {} at {} on private route {}: {}",
                     hop_number, hop.to_string(), key_text, valid.error());
      co_return std::nullopt;
    }
    if (!*valid) {
      BRISEL_DEBUG_K(kValidateTarget, log_key(), "invalid signature for hop {} at {} on private route {}", hop_number,
                     hop.to_string(), key_text);
      co_return std::nullopt;
    }
  }
  co_return VerifiedPrivateRoute{std::move(secret), std::move(spec)};
}

}  // namespace brisel
