// Routes into traffic: the choice of an own route set for a safety spec, the assembly of an own
// private route (one sealed layer per hop, the innermost naming this node), and the compilation of
// a safety route in front of a destination's private route, with the cache of compiled routes.
#include <mutex>

#include <capnp/message.h>
#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/hop_encryption.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "rpc.capnp.h"

namespace brisel {

namespace {

constexpr std::uint8_t kSafetyLayerHop = 0x00;
constexpr std::uint8_t kSafetyLayerPrivateRoute = 0x01;
// The AEAD tag the encryption appends in place.
constexpr std::size_t kRouteLayerTagBytes = 16;

BriselAPIError route_error_from_rpc(const RPCError& e) {
  switch (e.kind()) {
    case RPCError::Kind::Unimplemented:
      return BriselAPIError::unimplemented(e.message());
    case RPCError::Kind::Internal:
      return BriselAPIError::internal(e.message());
    case RPCError::Kind::TryAgain:
      return BriselAPIError::try_again(e.message());
    case RPCError::Kind::Ignore:
      return BriselAPIError::generic(e.message());
    case RPCError::Kind::InvalidFormat:
    case RPCError::Kind::Protocol:
    case RPCError::Kind::Network:
      break;
  }
  return BriselAPIError::no_connection(e.message());
}

// One layer's plaintext in a buffer with room for the tag and `marker_bytes` more, so that the
// marker and the in-place encryption never grow it.
template <class Root, class Value, class Encode>
APIResult<Bytes> encode_route_layer(const Value& value, Encode encode, std::size_t marker_bytes) {
  capnp::MallocMessageBuilder message;
  auto encoded = capnp_guard([&] { return encode(value, message.initRoot<Root>()); });
  if (!encoded) return Err(route_error_from_rpc(encoded.error()));
  auto bytes = message_to_single_segment_bytes(message);
  if (!bytes) return Err(route_error_from_rpc(bytes.error()));
  Bytes out;
  out.reserve(bytes->size() + kRouteLayerTagBytes + marker_bytes);
  out.insert(out.end(), bytes->begin(), bytes->end());
  return out;
}

// What a hop contributes to a layer: its node id and public key of the route's kind, and its
// PublicInternet peer info, read under the entry's lock.
struct RouteHopNodeKeys {
  NodeId node_id;
  PublicKey public_key;
  PeerInfoPtr peer_info;
};

std::optional<PublicKey> peer_info_public_key(const PeerInfoPtr& peer_info, const CryptoKind& kind) {
  if (!peer_info) return std::nullopt;
  for (const auto& info : peer_info->node_info.crypto_info_list) {
    if (info.kind == kind) return PublicKey{kind, info.public_key};
  }
  return std::nullopt;
}

APIResult<RouteHopNodeKeys> hop_node_keys_for_kind(const NodeRef& hop, const CryptoKind& kind) {
  return hop.operate([&](const BucketEntryLiveState& st) -> APIResult<RouteHopNodeKeys> {
    auto id = typed_key_group_get(st.node_ids, kind);
    if (!id) return Err(BriselAPIError::invalid_argument("no hop node id for route hop", "crypto_kind", kind.to_string()));
    const PeerInfoPtr& peer_info = st.peer_info(RoutingDomain::PublicInternet);
    auto key = peer_info_public_key(peer_info, kind);
    if (!key) {
      return Err(BriselAPIError::invalid_argument("no hop public key for route hop", "crypto_kind", kind.to_string()));
    }
    return RouteHopNodeKeys{*id, *key, peer_info};
  });
}

bool route_set_has_any_node(const AllocatedRouteSet& set, const std::vector<NodeId>& ids) {
  if (ids.empty()) return false;
  for (const auto& hop : set.hop_node_refs) {
    for (const auto& id : hop.node_ids()) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
    }
  }
  return false;
}

std::optional<PublicKey> set_key_of_kind(const PublicKeyGroup& keys, const CryptoKind& kind) {
  for (const auto& k : keys) {
    if (k.kind == kind) return k;
  }
  return std::nullopt;
}

Sequencing selection_sequencing_of(const SafetySelection& selection) {
  if (const auto* seq = std::get_if<Sequencing>(&selection)) return *seq;
  return std::get<SafetySpec>(selection).sequencing;
}

// The first hop's node id of the route's kind: none for sealed or empty hops, or a first-hop peer
// info that lists no id of that kind.
std::optional<NodeId> compile_first_hop_node(const PrivateRoute& route) {
  const auto* hop = std::get_if<RouteHop>(&route.hops);
  if (!hop) return std::nullopt;
  if (const auto* id = std::get_if<NodeId>(&hop->node)) return *id;
  const auto& peer = std::get<PeerInfoPtr>(hop->node);
  return peer ? typed_key_group_get(peer->node_ids, route.public_key.kind) : std::nullopt;
}

// A private route of one node with nothing after it: the far end adds no hops of its own.
bool compile_route_is_stub(const PrivateRoute& route) {
  const auto* hop = std::get_if<RouteHop>(&route.hops);
  return hop && !hop->next_hop;
}

// The own set chosen to carry a safe compilation: its hops, its key and secret, and the first hop.
struct SafetyRouteMaterial {
  std::vector<NodeRef> hops;
  std::optional<FilteredNodeRef> first_hop;
  PublicKey public_key;
  SecretKey secret;
};

}  // namespace

std::size_t CompiledRouteKeyHash::operator()(const CompiledRouteKey& k) const {
  std::size_t h = PublicKeyHash{}(k.private_route_key);
  if (k.reply_private_route) h ^= PublicKeyHash{}(*k.reply_private_route) * 31u;
  h ^= std::hash<std::size_t>{}(k.safety_selection.index() + 7u) << 1u;
  if (const auto* spec = std::get_if<SafetySpec>(&k.safety_selection)) {
    h ^= std::hash<std::uint64_t>{}(spec->hop_count) << 3u;
  }
  return h;
}

boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> RouteSpecStore::select_or_allocate_route(
    SafetySpec spec, CryptoKind kind, std::vector<NodeId> excluded_nodes, bool joins_private_route,
    DirectionSet directions) {
  if (spec.hop_count == 0) {
    co_return Err(BriselAPIError::invalid_argument("safety route hop count is zero", "hop_count", "0"));
  }
  if (spec.hop_count > max_route_hop_count_) {
    co_return Err(BriselAPIError::invalid_argument("safety route hop count too long", "hop_count",
                                                   std::to_string(spec.hop_count)));
  }
  std::uint64_t hop_count = spec.hop_count;
  if (!joins_private_route && hop_count < long_route_hop_count_) {
    hop_count = std::min(2 * hop_count, max_route_hop_count_);
  }
  RouteSelectionRequest criteria;
  criteria.crypto_kind = kind;
  criteria.stability = spec.stability;
  criteria.sequencing = spec.sequencing;
  criteria.min_hop_count = hop_count;
  criteria.max_hop_count = hop_count;
  criteria.directions = directions;
  criteria.avoid_nodes = excluded_nodes;
  const Timestamp now = current_time();

  std::optional<AsyncMutex<int>::Guard> allocation;
  {
    std::shared_lock lock(cache_lock);
    if (spec.preferred_route) {
      auto it = cache.allocated_routes.find(*spec.preferred_route);
      if (it != cache.allocated_routes.end() && set_key_of_kind(it->second->keys, kind) &&
          !route_set_has_any_node(*it->second, excluded_nodes)) {
        co_return AllocatedRouteSetKeys{it->second->keys.items, *spec.preferred_route};
      }
    }
    if (auto found = select_allocated_route(cache, criteria, selection_counter, now)) {
      co_return AllocatedRouteSetKeys{found->keys.items, found->id};
    }
    allocation = allocation_lock_.try_lock();
  }
  if (!allocation) {
    allocation.emplace(co_await allocation_lock_.lock());
    std::shared_lock lock(cache_lock);
    if (auto found = select_allocated_route(cache, criteria, selection_counter, current_time())) {
      co_return AllocatedRouteSetKeys{found->keys.items, found->id};
    }
  }
  RouteAllocationRequest request;
  request.crypto_kinds = {CRYPTO_KIND_BRS0};
  request.excluded_nodes = std::move(excluded_nodes);
  request.hop_count = hop_count;
  request.stability = spec.stability;
  request.sequencing = spec.sequencing;
  request.directions.insert(Direction::Inbound);
  request.directions.insert(Direction::Outbound);
  request.automatic = true;
  co_return co_await allocate_route_set_locked(std::move(request));
}

boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> RouteSpecStore::assemble_route_for_key(
    PublicKey key, std::optional<bool> optimized) {
  SecretKey secret;
  std::vector<NodeRef> hops;
  {
    std::shared_lock lock(cache_lock);
    auto by_key = cache.allocated_routes_by_key.find(key);
    if (by_key == cache.allocated_routes_by_key.end()) co_return Err(BriselAPIError::invalid_target("route key does not exist"));
    auto found = cache.allocated_routes.find(by_key->second);
    if (found == cache.allocated_routes.end()) co_return Err(BriselAPIError::internal("route id does not exist"));
    const AllocatedRouteSetPtr& set = found->second;
    if (!optimized) {
      std::shared_lock stats_lock(set->stats.lock);
      optimized = route_stats_latest_ts(set->stats.stats).has_value();
    }
    auto found_secret = route_secret_key_for_public_key(*set, key);
    if (!found_secret) co_return Err(std::move(found_secret.error()));
    secret = std::move(*found_secret);
    hops = set->hop_node_refs;
  }
  auto crypto = registry_ ? registry_->lookup<Crypto>() : nullptr;
  if (!crypto) co_return Err(BriselAPIError::internal("crypto is not available"));
  if (key.kind != CRYPTO_KIND_BRS0) {
    co_return Err(BriselAPIError::invalid_argument("crypto not supported for route", "crypto_kind", key.kind.to_string()));
  }
  const PeerInfoPtr own = domain_ ? domain_->published_peer_info() : nullptr;
  if (!own) co_return Err(BriselAPIError::try_again("unable to assemble route until we have published peerinfo"));

  RouteHop layer;
  if (*optimized) {
    auto own_id = typed_key_group_get(own->node_ids, CRYPTO_KIND_BRS0);
    if (!own_id) co_return Err(BriselAPIError::invalid_argument("missing node id for crypto kind", "crypto_kind", "BRS0"));
    layer.node = *own_id;
  } else {
    layer.node = own;
  }
  // Every hop is checked before any cryptography runs.
  std::vector<RouteHopNodeKeys> resolved;
  resolved.reserve(hops.size());
  for (const auto& hop : hops) {
    auto keys = hop_node_keys_for_kind(hop, CRYPTO_KIND_BRS0);
    if (!keys) co_return Err(std::move(keys.error()));
    resolved.push_back(std::move(*keys));
  }
  const CryptoGuard guard(crypto->brs0());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const Nonce nonce = co_await guard.random_nonce();
    auto plain = encode_route_layer<rpc_schema::RouteHop>(layer, encode_route_hop, 0);
    if (!plain) co_return Err(std::move(plain.error()));
    auto shared = co_await guard.cached_dh(resolved[i].public_key, secret);
    if (!shared) co_return Err(std::move(shared.error()));
    // Named before the co_await: g++ 12 destroys a temporary aggregate of the awaited call twice.
    HopEncryptionJob job{std::move(*plain), nonce, std::move(*shared), {}, guard.system()};
    auto sealed = co_await seal_hop_data(std::move(job));
    if (!sealed) co_return Err(std::move(sealed.error()));
    RouteHop outer;
    if (*optimized && i + 1 < resolved.size()) {
      outer.node = resolved[i].node_id;
    } else {
      outer.node = resolved[i].peer_info;
    }
    outer.next_hop = RouteHopData{nonce, std::move(*sealed)};
    layer = std::move(outer);
  }
  co_return std::make_shared<const PrivateRoute>(PrivateRoute{key, std::move(layer)});
}

boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> RouteSpecStore::assemble_private_route(
    PublicKey key, std::optional<bool> full) {
  std::optional<bool> optimized;
  if (full) optimized = !*full;
  co_return co_await assemble_route_for_key(std::move(key), optimized);
}

boost::asio::awaitable<APIResult<CompiledSafetyRoutePtr>> RouteSpecStore::compile_safety_route(
    SafetySelection safety_selection, std::shared_ptr<const PrivateRoute> private_route,
    std::optional<PublicKey> reply_private_route) {
  if (!private_route) co_return Err(BriselAPIError::internal("no private route to compile"));
  const PublicKey pr_key = private_route->public_key;
  // Only one cryptosystem exists: the own key pair and the layers need it.
  if (pr_key.kind != CRYPTO_KIND_BRS0) {
    co_return Err(BriselAPIError::invalid_argument("crypto not supported for route", "crypto_kind", pr_key.kind.to_string()));
  }
  const Sequencing sequencing = selection_sequencing_of(safety_selection);
  CompiledRouteKey cache_key{reply_private_route, pr_key, safety_selection};
  auto tag = co_await compiled_routes_.lock(cache_key);

  bool optimized = false;
  if (auto cached = compiled_routes_.get(cache_key)) {
    // Still usable while its safety set (and an own private route's set) can carry the sequencing
    // and a known remote route has not failed.
    std::optional<bool> has_ts;
    {
      std::shared_lock lock(cache_lock);
      auto usable_set = [&](const PublicKey& key) -> AllocatedRouteSetPtr {
        auto by_key = cache.allocated_routes_by_key.find(key);
        if (by_key == cache.allocated_routes_by_key.end()) return nullptr;
        auto found = cache.allocated_routes.find(by_key->second);
        if (found == cache.allocated_routes.end()) return nullptr;
        return route_set_serves_sequencing(*found->second, sequencing) ? found->second : nullptr;
      };
      bool fresh = false;
      if (auto set = usable_set(cached->safety_route->public_key)) {
        {
          std::shared_lock stats_lock(set->stats.lock);
          has_ts = route_stats_latest_ts(set->stats.stats).has_value();
        }
        if (cached->private_route_is_own) {
          fresh = usable_set(pr_key) != nullptr;
        } else if (auto remote = cache.remote_route_ids_by_key.find(pr_key); remote == cache.remote_route_ids_by_key.end()) {
          fresh = true;
        } else {
          const auto* entry = cache.remote_route_sets.peek(remote->second);
          const Timestamp now = current_time();
          if (entry && !remote_route_set_expired(**entry, now)) {
            (*entry)->last_touched_ts.store(now);
            std::shared_lock stats_lock((*entry)->stats.lock);
            fresh = !route_stats_failed((*entry)->stats.stats);
          }
        }
      }
      if (!fresh) has_ts.reset();
    }
    if (has_ts && cached->optimized == *has_ts) co_return cached;
    compiled_routes_.remove(cache_key);
    optimized = has_ts.value_or(false);
  }

  auto table = registry_ ? registry_->lookup<RoutingTable>() : nullptr;
  auto crypto = registry_ ? registry_->lookup<Crypto>() : nullptr;
  if (!table || !crypto) co_return Err(BriselAPIError::internal("route store is not started"));
  bool private_route_is_own = false;
  std::optional<RouteId> own_id;
  {
    std::shared_lock lock(cache_lock);
    if (auto it = cache.allocated_routes_by_key.find(pr_key); it != cache.allocated_routes_by_key.end()) {
      private_route_is_own = true;
      own_id = it->second;
    }
  }

  if (const auto* unsafe = std::get_if<Sequencing>(&safety_selection)) {
    const auto* hop = std::get_if<RouteHop>(&private_route->hops);
    if (!hop) co_return Err(BriselAPIError::generic("compiled private route should have first hop"));
    std::optional<NodeRef> first;
    if (const auto* id = std::get_if<NodeId>(&hop->node)) {
      auto found = table->lookup_node_ref(*id);
      if (!found) co_return Err(BriselAPIError::internal(found.error()));
      if (!*found) co_return Err(BriselAPIError::generic("can't reach private route any more"));
      first = std::move(**found);
    } else {
      auto registered = table->register_node_with_peer_info(std::get<PeerInfoPtr>(hop->node), false);
      if (!registered) co_return Err(BriselAPIError::internal(registered.error()));
      first = std::move(registered->node_ref);
    }
    auto compiled = std::make_shared<CompiledSafetyRoute>(CompiledSafetyRoute{
        table->secret_key(pr_key.kind),
        std::make_shared<const SafetyRoute>(SafetyRoute{table->public_key(pr_key.kind), *private_route}),
        FilteredNodeRef(std::move(*first), domain_filter(RoutingDomain::PublicInternet), *unsafe),
        private_route_is_own, true});
    compiled_routes_.insert(cache_key, compiled);
    co_return CompiledSafetyRoutePtr(std::move(compiled));
  }

  const SafetySpec& spec = std::get<SafetySpec>(safety_selection);
  std::optional<std::pair<RouteId, PublicKey>> chosen;
  if (spec.preferred_route && own_id && *spec.preferred_route == *own_id) {
    chosen.emplace(*own_id, pr_key);
  } else if (reply_private_route) {
    std::shared_lock lock(cache_lock);
    auto it = cache.allocated_routes_by_key.find(*reply_private_route);
    if (it == cache.allocated_routes_by_key.end()) {
      co_return Err(BriselAPIError::try_again("safety route id missing, try again later"));
    }
    chosen.emplace(it->second, *reply_private_route);
  } else {
    auto first_hop = compile_first_hop_node(*private_route);
    if (!first_hop) co_return Err(BriselAPIError::generic("compiled private route should have first hop"));
    DirectionSet outbound;
    outbound.insert(Direction::Outbound);
    std::vector<NodeId> avoid(1, *first_hop);
    auto selected = co_await select_or_allocate_route(spec, pr_key.kind, std::move(avoid),
                                                      !compile_route_is_stub(*private_route), outbound);
    if (!selected) co_return Err(std::move(selected.error()));
    auto key = set_key_of_kind(PublicKeyGroup{selected->public_keys}, pr_key.kind);
    if (!key) co_return Err(BriselAPIError::internal("allocated safety route has no key of the route's kind"));
    chosen.emplace(selected->id, *key);
  }

  SafetyRouteMaterial material;
  {
    std::shared_lock lock(cache_lock);
    auto found = cache.allocated_routes.find(chosen->first);
    if (found == cache.allocated_routes.end()) co_return Err(BriselAPIError::internal("safety route not in cache"));
    const AllocatedRouteSetPtr& set = found->second;
    if (set->hop_node_refs.empty()) co_return Err(BriselAPIError::internal("safety route has no hops"));
    auto secret = route_secret_key_for_public_key(*set, chosen->second);
    if (!secret) co_return Err(std::move(secret.error()));
    material.secret = std::move(*secret);
    material.public_key = chosen->second;
    material.hops = set->hop_node_refs;
    material.first_hop.emplace(set->hop_node_refs.front(), domain_filter(RoutingDomain::PublicInternet), spec.sequencing);
  }

  // The innermost layer carries the private route; each outer one names the next hop.
  auto plain = encode_route_layer<rpc_schema::PrivateRoute>(*private_route, encode_private_route, 1);
  if (!plain) co_return Err(std::move(plain.error()));
  plain->push_back(kSafetyLayerPrivateRoute);
  const CryptoGuard guard(crypto->brs0());
  Nonce nonce = co_await guard.random_nonce();
  std::vector<RouteHopNodeKeys> resolved;
  for (std::size_t pos = material.hops.size(); pos-- > 1;) {
    auto keys = hop_node_keys_for_kind(material.hops[pos], pr_key.kind);
    if (!keys) co_return Err(std::move(keys.error()));
    resolved.push_back(std::move(*keys));
  }
  const auto first_key = material.hops.front().operate([&](const BucketEntryLiveState& st) {
    return peer_info_public_key(st.peer_info(RoutingDomain::PublicInternet), pr_key.kind);
  });
  if (!first_key) {
    co_return Err(BriselAPIError::invalid_argument("no hop public key for route hop", "crypto_kind", pr_key.kind.to_string()));
  }
  for (auto& hop : resolved) {
    auto shared = co_await guard.cached_dh(hop.public_key, material.secret);
    if (!shared) co_return Err(BriselAPIError::internal(shared.error().to_string()));
    // Named before the co_await: g++ 12 destroys a temporary aggregate of the awaited call twice.
    HopEncryptionJob job{std::move(*plain), nonce, std::move(*shared), {}, guard.system()};
    auto sealed = co_await seal_hop_data(std::move(job));
    if (!sealed) co_return Err(BriselAPIError::internal(sealed.error().to_string()));
    RouteHop layer;
    if (optimized) {
      layer.node = hop.node_id;
    } else {
      layer.node = hop.peer_info;
    }
    layer.next_hop = RouteHopData{nonce, std::move(*sealed)};
    plain = encode_route_layer<rpc_schema::RouteHop>(layer, encode_route_hop, 1);
    if (!plain) co_return Err(std::move(plain.error()));
    plain->push_back(kSafetyLayerHop);
    nonce = co_await guard.random_nonce();
  }
  auto shared = co_await guard.cached_dh(*first_key, material.secret);
  if (!shared) co_return Err(BriselAPIError::internal(shared.error().to_string()));
  HopEncryptionJob job{std::move(*plain), nonce, std::move(*shared), {}, guard.system()};
  auto sealed = co_await seal_hop_data(std::move(job));
  if (!sealed) co_return Err(BriselAPIError::internal(sealed.error().to_string()));

  auto compiled = std::make_shared<CompiledSafetyRoute>(CompiledSafetyRoute{
      std::move(material.secret),
      std::make_shared<const SafetyRoute>(SafetyRoute{material.public_key, RouteHopData{nonce, std::move(*sealed)}}),
      std::move(*material.first_hop), private_route_is_own, optimized});
  compiled_routes_.insert(cache_key, compiled);
  co_return CompiledSafetyRoutePtr(std::move(compiled));
}

}  // namespace brisel
