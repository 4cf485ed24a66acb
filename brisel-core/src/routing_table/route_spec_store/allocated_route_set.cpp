#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"

#include <algorithm>
#include <mutex>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {

namespace {

constexpr std::string_view kRouteSetTarget = "rtab";
constexpr std::string_view kRouteSetRouteTarget = "rtab::route";

std::string route_set_id_text(const RouteId& id) { return typed_key_display(id); }

// "[k1,k2]" in key text form.
std::string keys_list_text(const PublicKeyGroup& keys) {
  std::string out = "[";
  bool first = true;
  for (const auto& k : keys) {
    if (!first) out += ",";
    first = false;
    out += typed_key_display(k);
  }
  return out + "]";
}

void count_down(std::map<std::pair<NodeId, std::uint64_t>, std::uint64_t>& counts,
                const std::pair<NodeId, std::uint64_t>& key, std::string_view missing, std::string_view log_key) {
  auto it = counts.find(key);
  if (it == counts.end()) {
    BRISEL_ERROR_K(kRouteSetRouteTarget, log_key, "{}", missing);
    return;
  }
  if (--it->second == 0) counts.erase(it);
}

bool stats_ordering_works(const std::map<Ordering, OrderingStats>& by_ordering, Ordering o) {
  auto it = by_ordering.find(o);
  return it == by_ordering.end() || ordering_is_live(it->second);
}

}  // namespace

bool AllocatedRouteSet::in_use() const {
  if (lock_count.load() != 0) return true;
  return std::any_of(key_lock_counts.begin(), key_lock_counts.end(), [](const auto& kv) { return kv.second.load() != 0; });
}

APIResult<RouteId> generate_allocated_route_id(const RouteSetSpecDetail& detail, const CryptoSystem& brs0) {
  const PublicKeyGroup keys = route_set_public_keys(detail);
  if (keys.empty()) return Err(BriselAPIError::internal("no compatible crypto kinds in route"));
  Bytes buffer;
  std::size_t total = 0;
  for (const auto& k : keys) total += k.value.view().size();
  buffer.reserve(total);
  CryptoKind best = keys.items.front().kind;
  for (const auto& k : keys) {
    const ByteView v = k.value.view();
    buffer.insert(buffer.end(), v.begin(), v.end());
    if (best != CRYPTO_KIND_BRS0 && (k.kind == CRYPTO_KIND_BRS0 || compare_crypto_kind(k.kind, best) < 0)) best = k.kind;
  }
  if (best != CRYPTO_KIND_BRS0) panic(kRouteSetTarget, "route set key of an unsupported crypto kind");
  const HashDigest digest = brs0.generate_hash(buffer);
  return RouteId{CRYPTO_KIND_BRS0, BareRouteId(digest.value.view())};
}

APIResult<SecretKey> route_secret_key_for_public_key(const AllocatedRouteSet& set, const PublicKey& key) {
  const bool known = std::any_of(set.keys.begin(), set.keys.end(), [&](const PublicKey& k) { return k == key; });
  if (!known) return Err(BriselAPIError::internal(fmt::format("route set key not found: {}", typed_key_display(key))));
  for (const auto& s : set.secrets)
    if (s.kind == key.kind) return s;
  return Err(BriselAPIError::internal(fmt::format("route set secret not found for key: {}", typed_key_display(key))));
}

void add_detail(RouteSpecStoreContentData& content, const RouteId& id, RouteSetSpecDetail detail, std::string_view log_key) {
  if (content.details.contains(id))
    BRISEL_ERROR_K(kRouteSetRouteTarget, log_key, "route set detail already exists, overwriting: {}", route_set_id_text(id));
  for (const auto& [key, route] : detail.route_set) content.id_by_key[key] = id;
  content.details.insert_or_assign(id, std::move(detail));
}

std::vector<RouteId> rebuild_id_by_key(RouteSpecStoreContentData& content) {
  content.id_by_key.clear();
  std::vector<RouteId> clashing;
  for (const auto& [id, detail] : content.details) {
    const bool taken = std::any_of(detail.route_set.begin(), detail.route_set.end(),
                                   [&](const auto& kv) { return content.id_by_key.contains(kv.first); });
    if (taken) {
      clashing.push_back(id);
      continue;
    }
    for (const auto& [key, route] : detail.route_set) content.id_by_key.emplace(key, id);
  }
  for (const auto& id : clashing) content.details.erase(id);
  return clashing;
}

Bytes make_cache_key(const CryptoKind& kind, const std::vector<NodeRef>& hops) {
  Bytes key;
  key.reserve(hops.size() * 32);
  for (const auto& hop : hops) {
    const NodeIdGroup ids = hop.node_ids();
    auto id = typed_key_group_get(ids, kind);
    if (!id) panic(kRouteSetTarget, "hop node should have a node id of the route's crypto kind");
    const ByteView v = id->value.view();
    key.insert(key.end(), v.begin(), v.end());
  }
  return key;
}

APIResult<AllocatedRouteSetPtr> cache_add_allocated_route_set(RouteSpecStoreCache& cache, const RouteId& id,
                                                              const RouteSetSpecDetail& detail,
                                                              std::vector<NodeRef> hop_node_refs) {
  PublicKeyGroup keys = route_set_public_keys(detail);
  SecretKeyGroup secrets = route_set_secret_keys(detail);
  const std::string id_text = route_set_id_text(id);
  if (keys.empty()) return Err(BriselAPIError::internal(fmt::format("route set keys should not be empty: id={}", id_text)));
  bool same_kinds = keys.size() == secrets.size();
  for (std::size_t i = 0; same_kinds && i < keys.size(); ++i) same_kinds = keys.items[i].kind == secrets.items[i].kind;
  if (!same_kinds) {
    return Err(BriselAPIError::internal(
        fmt::format("route set secrets should have the same kinds as route set keys: id={}", id_text)));
  }
  if (hop_node_refs.empty())
    return Err(BriselAPIError::internal(fmt::format("hop node refs should not be empty: id={}", id_text)));
  for (const auto& k : keys) {
    if (cache.allocated_routes_by_key.contains(k)) {
      return Err(BriselAPIError::internal(
          fmt::format("route with duplicate public key: key={}, id={}", typed_key_display(k), id_text)));
    }
  }

  auto set = std::make_shared<AllocatedRouteSet>();
  set->cache_key = make_cache_key(keys.items.front().kind, hop_node_refs);
  cache.hop_cache[set->cache_key] += 1;
  set->keys = std::move(keys);
  set->secrets = std::move(secrets);
  set->hop_node_refs = std::move(hop_node_refs);
  for (const auto& k : set->keys) set->key_lock_counts[k].store(0);
  set->stats.stats = route_stats_from_stored(route_set_stats(detail));
  set->automatic = detail.automatic;
  set->stability = detail.stability;
  set->directions = detail.directions;
  set->orderings = detail.orderings;

  for (const auto& k : set->keys) cache.allocated_routes_by_key.insert_or_assign(k, id);
  cache.allocated_routes.insert_or_assign(id, set);
  const std::uint64_t n = set->hop_count();
  for (std::uint64_t i = 0; i < n; ++i) {
    for (const auto& node_id : set->hop_node_refs[i].node_ids()) {
      if (i == n - 1) cache.used_end_nodes[{node_id, n}] += 1;
      cache.used_nodes[{node_id, n}] += 1;
    }
  }
  return set;
}

std::uint64_t used_node_count(const RouteSpecStoreCache& cache, const std::vector<NodeId>& ids, std::uint64_t hop_count) {
  std::uint64_t sum = 0;
  for (const auto& id : ids) {
    auto it = cache.used_nodes.find({id, hop_count});
    if (it != cache.used_nodes.end()) sum += it->second;
  }
  return sum;
}

bool release_allocated_route_locked(RouteSpecStoreContentData& content, RouteSpecStoreCache& cache, const RouteId& id,
                                    std::string_view log_key) {
  auto detail = remove_detail(content, id);
  if (!detail) return false;
  BRISEL_DEBUG_K(kRouteSetTarget, log_key, "releasing allocated route {}: keys={}", route_set_id_text(id),
                 keys_list_text(route_set_public_keys(*detail)));
  auto found = cache.allocated_routes.find(id);
  if (found == cache.allocated_routes.end()) {
    BRISEL_ERROR_K(kRouteSetTarget, log_key, "hop cache should have contained cache key");
    return true;
  }
  AllocatedRouteSetPtr set = std::move(found->second);
  cache.allocated_routes.erase(found);
  cache.hop_node_refs.erase(id);
  for (const auto& k : set->keys) {
    if (cache.allocated_routes_by_key.erase(k) == 0) {
      BRISEL_ERROR_K(kRouteSetRouteTarget, log_key, "allocated_routes_by_key should have contained key: key={}, id={}",
                     typed_key_display(k), route_set_id_text(id));
    }
  }
  auto hop = cache.hop_cache.find(set->cache_key);
  if (hop == cache.hop_cache.end()) {
    BRISEL_ERROR_K(kRouteSetRouteTarget, log_key, "hop cache should have contained cache key: id={}", route_set_id_text(id));
  } else if (--hop->second == 0) {
    cache.hop_cache.erase(hop);
  }
  const std::uint64_t n = set->hop_count();
  for (std::uint64_t i = 0; i < n; ++i) {
    for (const auto& node_id : set->hop_node_refs[i].node_ids()) {
      if (i == n - 1) count_down(cache.used_end_nodes, {node_id, n}, "used_end_nodes cache should have contained hop", log_key);
      count_down(cache.used_nodes, {node_id, n}, "used_nodes cache should have contained hop", log_key);
    }
  }
  if (!detail->automatic) cache.dead_routes.push_back(id);
  return true;
}

bool route_set_serves_sequencing(const AllocatedRouteSet& set, Sequencing sequencing) {
  if (set.dead.load()) return false;
  if (set.orderings.empty()) return false;
  std::shared_lock lock(set.stats.lock);
  const auto& by = set.stats.stats.answer_by_ordering;
  if (sequencing == Sequencing::EnsureOrdered) {
    return set.orderings.contains(Ordering::Ordered) && stats_ordering_works(by, Ordering::Ordered);
  }
  if (by.empty()) return true;
  for (Ordering o : {Ordering::Unordered, Ordering::Ordered})
    if (set.orderings.contains(o) && stats_ordering_works(by, o)) return true;
  return false;
}

std::optional<AllocatedRouteSelection> select_allocated_route(const RouteSpecStoreCache& cache,
                                                             const RouteSelectionRequest& request,
                                                             std::atomic<std::uint64_t>& selection_counter,
                                                             Timestamp now) {
  struct Candidate {
    const RouteId* id;
    const AllocatedRouteSet* set;
    bool fresh;
    bool stable;
    TimestampDuration latency;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, set] : cache.allocated_routes) {
    if (!route_set_serves_sequencing(*set, request.sequencing)) continue;
    const std::uint64_t hops = set->hop_count();
    if (hops < request.min_hop_count || hops > request.max_hop_count) continue;
    if ((set->directions.bits & request.directions.bits) != request.directions.bits) continue;
    if (!std::any_of(set->keys.begin(), set->keys.end(), [&](const PublicKey& k) { return k.kind == request.crypto_kind; }))
      continue;
    if (set->published.load()) continue;
    bool avoided = false;
    for (const auto& hop : set->hop_node_refs) {
      for (const auto& hid : hop.node_ids())
        if (std::find(request.avoid_nodes.begin(), request.avoid_nodes.end(), hid) != request.avoid_nodes.end()) avoided = true;
      if (avoided) break;
    }
    if (avoided) continue;
    Candidate c{&id, set.get(), true, set->stability >= request.stability, 0};
    {
      std::shared_lock lock(set->stats.lock);
      const auto& by = set->stats.stats.answer_by_ordering;
      for (Ordering o : {Ordering::Unordered, Ordering::Ordered}) {
        if (!set->orderings.contains(o)) continue;
        auto it = by.find(o);
        if (it == by.end() || !ordering_is_current(it->second, now)) c.fresh = false;
      }
      c.latency = set->stats.stats.latency.average;
    }
    candidates.push_back(c);
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.fresh != b.fresh) return a.fresh;
    if (a.stable != b.stable) return a.stable;
    return a.latency < b.latency;
  });
  std::size_t leading = 0;
  while (leading < candidates.size() && candidates[leading].fresh && candidates[leading].stable) ++leading;
  std::size_t pick = 0;
  if (leading >= 2) pick = static_cast<std::size_t>(selection_counter.fetch_add(1) % leading);
  return AllocatedRouteSelection{candidates[pick].set->keys, *candidates[pick].id};
}

std::optional<BriselRouteChange> take_route_change_update(std::shared_mutex& cache_lock, RouteSpecStoreCache& cache) {
  BriselRouteChange change;
  {
    std::unique_lock lock(cache_lock);
    change.dead_routes = std::exchange(cache.dead_routes, {});
    change.dead_remote_routes = std::exchange(cache.dead_remote_routes, {});
  }
  if (change.dead_routes.empty() && change.dead_remote_routes.empty()) return std::nullopt;
  return change;
}

}  // namespace brisel
