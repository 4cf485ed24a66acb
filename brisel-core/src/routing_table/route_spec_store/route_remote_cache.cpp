// The cache of other nodes' private routes: registration, lookups that count as uses, leases,
// removal with the dead-route report, and the reset of statistics when our own info changes.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

namespace {

constexpr std::string_view kRemoteCacheTarget = "rtab::route";

// The first hop's node id of the route's kind; nothing when the hops are sealed or empty, or when a
// first-hop peer info lists no id of that kind (such a route cannot be reached, and is refused).
std::optional<NodeId> remote_first_hop_node(const PrivateRoute& route) {
  const auto* hop = std::get_if<RouteHop>(&route.hops);
  if (!hop) return std::nullopt;
  if (const auto* id = std::get_if<NodeId>(&hop->node)) {
    if (id->kind != route.public_key.kind) return std::nullopt;
    return *id;
  }
  const auto& peer = std::get<PeerInfoPtr>(hop->node);
  return peer ? typed_key_group_get(peer->node_ids, route.public_key.kind) : std::nullopt;
}

RemoteRouteSetPtr remote_set_lookup(RouteSpecStoreCache& cache, const RouteId& id, Timestamp now, bool promote) {
  RemoteRouteSetPtr set;
  if (promote) {
    auto* found = cache.remote_route_sets.get(id);
    if (found) set = *found;
  } else {
    const auto* found = cache.remote_route_sets.peek(id);
    if (found) set = *found;
  }
  if (!set || remote_route_set_expired(*set, now)) return nullptr;
  set->last_touched_ts.store(now);
  return set;
}

// Counts one remote set leaving the cache: its keys no longer resolve and its id is reported dead.
void remote_set_forget(RouteSpecStoreCache& cache, const RouteId& id, const RemoteRouteSet& set) {
  for (const auto& route : set.private_routes) cache.remote_route_ids_by_key.erase(route->public_key);
  cache.dead_remote_routes.push_back(id);
}

void remote_count_down(std::atomic<std::uint64_t>& count) {
  std::uint64_t current = count.load();
  while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
  }
}

class RemoteRouteSetLease final : public RouteSetLease {
 public:
  RemoteRouteSetLease(RemoteRouteSetPtr set, RouteId id, PublicKey key)
      : set_(std::move(set)), id_(std::move(id)), key_(std::move(key)) {
    set_->lock_count.fetch_add(1);
    if (auto it = set_->key_lock_counts.find(key_); it != set_->key_lock_counts.end()) it->second.fetch_add(1);
  }
  ~RemoteRouteSetLease() override {
    if (auto it = set_->key_lock_counts.find(key_); it != set_->key_lock_counts.end()) remote_count_down(it->second);
    remote_count_down(set_->lock_count);
  }
  const RouteId& id() const override { return id_; }
  const PublicKey& key() const override { return key_; }

 private:
  RemoteRouteSetPtr set_;
  RouteId id_;
  PublicKey key_;
};

}  // namespace

bool remote_route_set_expired(const RemoteRouteSet& set, Timestamp now) {
  const Timestamp touched = set.last_touched_ts.load();
  const TimestampDuration elapsed = now > touched ? now - touched : 0;
  return elapsed >= kRemoteRouteSetExpiryUs;
}

APIResult<RouteId> RouteSpecStore::register_remote_private_route(std::shared_ptr<const PrivateRoute> private_route) {
  const Timestamp now = current_time();
  if (!private_route) return Err(BriselAPIError::internal("no compatible crypto kinds in route"));
  // Only one cryptosystem exists, so a route of another kind has no id here.
  if (private_route->public_key.kind != CRYPTO_KIND_BRS0) {
    return Err(BriselAPIError::invalid_argument("crypto not supported for route", "crypto_kind",
                                                private_route->public_key.kind.to_string()));
  }
  auto crypto = registry_ ? registry_->lookup<Crypto>() : nullptr;
  if (!crypto) return Err(BriselAPIError::internal("crypto is not available"));
  if (!std::holds_alternative<RouteHop>(private_route->hops)) {
    return Err(BriselAPIError::generic("private route must have first hop"));
  }
  if (!remote_first_hop_node(*private_route)) {
    return Err(BriselAPIError::generic("compiled private route should have first hop"));
  }
  const HashDigest digest = crypto->brs0()->generate_hash(private_route->public_key.value.view());
  const RouteId id{CRYPTO_KIND_BRS0, BareRouteId(digest.value.view())};

  std::unique_lock lock(cache_lock);
  if (remote_set_lookup(cache, id, now, true)) return id;
  auto set = std::make_shared<RemoteRouteSet>();
  set->private_routes.push_back(private_route);
  set->last_touched_ts.store(now);
  set->key_lock_counts[private_route->public_key].store(0);
  set->stats.stats.created_ts = now;
  BRISEL_DEBUG_K(kRemoteCacheTarget, log_key(), "Adding remote route to cache: {}, keys=[{}]", typed_key_display(id),
                 private_route_display(*private_route));
  cache.remote_route_ids_by_key[private_route->public_key] = id;
  auto outcome = cache.remote_route_sets.insert(id, std::move(set));
  if (outcome.evicted) remote_set_forget(cache, outcome.evicted->first, *outcome.evicted->second);
  if (!remote_set_lookup(cache, id, now, false)) {
    BRISEL_ERROR_K(kRemoteCacheTarget, log_key(), "remote private route should exist");
  }
  return id;
}

bool RouteSpecStore::is_route_id_remote(const RouteId& id) const {
  const Timestamp now = current_time();
  std::shared_lock lock(cache_lock);
  return remote_set_lookup(const_cast<RouteSpecStoreCache&>(cache), id, now, false) != nullptr;
}

std::shared_ptr<const PrivateRoute> RouteSpecStore::best_remote_private_route(const RouteId& id) {
  const Timestamp now = current_time();
  std::unique_lock lock(cache_lock);
  auto set = remote_set_lookup(cache, id, now, true);
  if (!set || set->private_routes.empty()) return nullptr;
  std::shared_ptr<const PrivateRoute> best;
  for (const auto& route : set->private_routes) {
    if (!best || route->public_key < best->public_key) best = route;
  }
  return best->public_key.kind == CRYPTO_KIND_BRS0 ? best : nullptr;
}

std::shared_ptr<const PrivateRoute> RouteSpecStore::remote_route_cache_lookup(const RouteId& id, Timestamp cur_ts) {
  std::unique_lock lock(cache_lock);
  auto set = remote_set_lookup(cache, id, cur_ts, true);
  if (!set || set->private_routes.empty()) return nullptr;
  return set->private_routes.front();
}

std::optional<RouteId> RouteSpecStore::route_store_lookup(const PublicKey& key) const {
  std::shared_lock content_guard(content_lock);
  std::shared_lock cache_guard(cache_lock);
  if (auto it = content.id_by_key.find(key); it != content.id_by_key.end()) return it->second;
  if (auto it = cache.remote_route_ids_by_key.find(key); it != cache.remote_route_ids_by_key.end()) return it->second;
  return std::nullopt;
}

bool RouteSpecStore::route_has_seen_our_node_info(const PublicKey& key, const PeerInfo& published) const {
  const Timestamp now = current_time();
  std::shared_lock lock(cache_lock);
  if (cache.allocated_routes_by_key.contains(key)) return true;
  auto it = cache.remote_route_ids_by_key.find(key);
  if (it == cache.remote_route_ids_by_key.end()) return false;
  auto set = remote_set_lookup(const_cast<RouteSpecStoreCache&>(cache), it->second, now, false);
  if (!set) return false;
  const Timestamp seen = set->last_seen_our_node_info_ts.load();
  return seen != 0 && seen == published.node_info.timestamp;
}

RouteSetLeasePtr RouteSpecStore::lease_remote_route_set(const PublicKey& key) {
  const Timestamp now = current_time();
  std::shared_lock lock(cache_lock);
  auto it = cache.remote_route_ids_by_key.find(key);
  if (it == cache.remote_route_ids_by_key.end()) return nullptr;
  auto set = remote_set_lookup(cache, it->second, now, false);
  if (!set) return nullptr;
  return std::make_shared<RemoteRouteSetLease>(std::move(set), it->second, key);
}

bool RouteSpecStore::remove_remote_route_from_cache(const RouteId& id) {
  if (!is_route_id_remote(id)) return release_allocated_route(id);
  std::unique_lock lock(cache_lock);
  auto removed = cache.remote_route_sets.remove(id);
  if (!removed) return false;
  std::string keys;
  for (const auto& route : (*removed)->private_routes) {
    keys += (keys.empty() ? "" : ",") + typed_key_display(route->public_key);
  }
  BRISEL_DEBUG_K(kRemoteCacheTarget, log_key(), "removing remote route from cache {}: keys=[{}]", typed_key_display(id),
                 keys);
  remote_set_forget(cache, id, **removed);
  return true;
}

void RouteSpecStore::release_route(const RouteId& id) { remove_remote_route_from_cache(id); }

// The listing reads the sets without touching them: route management lists every second, and a
// touch here would keep each listed set in use, so it would never expire and be tested forever
// after its last real use. A set leaves 300 s after the last lookup that wanted it.
std::vector<ManagedRemoteRouteView> RouteSpecStore::remote_route_views() const {
  const Timestamp now = current_time();
  std::vector<ManagedRemoteRouteView> out;
  std::shared_lock lock(cache_lock);
  for (const auto& [id, set] : cache.remote_route_sets) {
    if (remote_route_set_expired(*set, now)) continue;
    ManagedRemoteRouteView view;
    view.id = id;
    std::shared_lock stats_lock(set->stats.lock);
    view.answer_by_ordering = set->stats.stats.answer_by_ordering;
    out.push_back(std::move(view));
  }
  return out;
}

void RouteSpecStore::invalidate_route_cache() {
  BRISEL_DEBUG_K("rtab", log_key(), "route cache invalidated due to local node info change");
  // Compiled routes over a reset set are compiled again at their next use (their statistics lost
  // the timestamp they were compiled with), so the compiled-route cache is left alone.
  std::shared_lock lock(cache_lock);
  for (const auto& [id, set] : cache.allocated_routes) {
    if (!set->published.exchange(false)) continue;
    std::unique_lock stats_lock(set->stats.lock);
    reset_route_stats_answers(set->stats.stats);
  }
  for (const auto& [id, set] : cache.remote_route_sets) {
    std::unique_lock stats_lock(set->stats.lock);
    reset_route_stats_answers(set->stats.stats);
  }
}

}  // namespace brisel
