#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

namespace {

constexpr std::string_view kRouteStoreTarget = "rtab";

std::string route_keys_text(const std::vector<PublicKey>& keys) {
  std::string out = "[";
  // g++ 12 reads libstdc++'s insert at the front ("text" + a temporary string) as an overlapping copy.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + typed_key_display(keys[i]);
  BRISEL_GCC_FALSE_POSITIVE_END
  return out + "]";
}

}  // namespace

void RouteSpecStore::configure(BriselComponentRegistry registry, std::shared_ptr<RouteAllocationDomain> domain,
                               std::uint64_t max_route_hop_count, std::uint64_t default_route_hop_count) {
  registry_ = std::move(registry);
  domain_ = std::move(domain);
  max_route_hop_count_ = max_route_hop_count;
  default_route_hop_count_ = default_route_hop_count;
  long_route_hop_count_ = std::min(2 * default_route_hop_count, max_route_hop_count);
}

Timestamp RouteSpecStore::current_time() const {
  if (registry_) {
    if (auto table = registry_->lookup<RoutingTable>()) return table->now();
  }
  return get_raw_timestamp();
}

std::string RouteSpecStore::log_key() const { return registry_ ? std::string(registry_->log_key()) : std::string(); }

void RouteSpecStore::post_allocation_event(std::vector<RouteId> allocated, std::vector<RouteId> released) const {
  if (!registry_) return;
  auto posted = registry_->event_bus().post(RouteAllocationEvent{std::move(allocated), std::move(released)});
  if (!posted) BRISEL_WARN_K(kRouteStoreTarget, log_key(), "failed to post RouteAllocationEvent: {}", posted.error());
}

std::vector<ManagedRouteView> RouteSpecStore::allocated_route_views() const {
  std::vector<ManagedRouteView> out;
  std::shared_lock lock(cache_lock);
  out.reserve(cache.allocated_routes.size());
  for (const auto& [id, set] : cache.allocated_routes) {
    ManagedRouteView v;
    v.id = id;
    v.hop_count = set->hop_count();
    v.automatic = set->automatic;
    v.published = set->published.load();
    v.dead = set->dead.load();
    v.in_use = set->in_use();
    v.orderings = set->orderings;
    std::shared_lock stats_lock(set->stats.lock);
    v.latency_average = set->stats.stats.latency.average;
    v.answer_by_ordering = set->stats.stats.answer_by_ordering;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const ManagedRouteView& a, const ManagedRouteView& b) { return a.id < b.id; });
  return out;
}

boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> RouteSpecStore::allocate_route_set(RouteAllocationRequest request) {
  auto guard = co_await allocation_lock_.lock();
  co_return co_await allocate_route_set_locked(std::move(request));
}

boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> RouteSpecStore::allocate_route_set_locked(
    RouteAllocationRequest request) {
  if (request.hop_count == 0) {
    co_return Err(BriselAPIError::invalid_argument("Not allocating route less than one hop in length", "hop_count", "0"));
  }
  if (request.hop_count > max_route_hop_count_) {
    co_return Err(BriselAPIError::invalid_argument("Not allocating route longer than max route hop count", "hop_count",
                                                   std::to_string(request.hop_count)));
  }
  if (request.crypto_kinds.empty()) co_return Err(BriselAPIError::missing_argument("No crypto kinds provided", "crypto_kinds"));
  std::stable_sort(request.crypto_kinds.begin(), request.crypto_kinds.end(),
                   [](const CryptoKind& a, const CryptoKind& b) { return a.bytes < b.bytes; });
  if (!registry_ || !domain_) co_return Err(BriselAPIError::try_again("route store is not started"));
  auto table = registry_->lookup<RoutingTable>();
  if (!table) co_return Err(BriselAPIError::try_again("route store is not started"));
  const Timestamp now = table->now();
  const PeerInfoPtr own = domain_->published_peer_info();
  if (!own) {
    co_return Err(BriselAPIError::try_again("unable to allocate route until we have a valid PublicInternet network class"));
  }
  auto snapshot = table->take_entry_snapshot(now, BucketEntryState::Unreliable);
  const auto relays = domain_->relay_node_ids();

  std::vector<NodeRef> hops;
  OrderingSet orderings;
  {
    // The search asks the routing domain about every pair of hops, and the domain reaches this
    // store under its own locks: the search runs outside the cache lock, over a copy of the hop
    // cache (allocations cannot change it meanwhile, the allocation lock is held).
    std::vector<EntrySnapshot> candidates;
    RouteSpecStoreCache hop_view;
    {
      std::shared_lock lock(cache_lock);
      candidates = gather_route_candidates(*snapshot, request, own, relays, cache);
      hop_view.hop_cache = cache.hop_cache;
    }
    if (candidates.size() < request.hop_count) {
      BRISEL_DEBUG_K(kRouteStoreTarget, log_key(), "not enough nodes to construct route at this time: ({}/{})",
                     candidates.size(), request.hop_count);
      co_return Err(BriselAPIError::try_again("not enough nodes to construct route at this time"));
    }
    thread_local std::mt19937 rng{std::random_device{}()};
    auto found = search_hop_order(candidates, request, *domain_, hop_view, [] { return static_cast<std::uint32_t>(rng()); });
    if (!found) co_return Err(BriselAPIError::try_again("unable to find any route at this time"));
    for (auto i : found->order) hops.push_back(candidates[i].node_ref);
    orderings = found->orderings;
  }

  std::map<PublicKey, RouteSpecDetail> route_set;
  auto crypto = registry_->lookup<Crypto>();
  for (const auto& kind : request.crypto_kinds) {
    if (kind != CRYPTO_KIND_BRS0 || !crypto) {
      co_return Err(BriselAPIError::invalid_argument("no crypto system for crypto kind", "crypto_kinds", kind.to_string()));
    }
    const KeyPair pair = co_await CryptoGuard(crypto->brs0()).generate_keypair();
    RouteSpecDetail route{keypair_secret_key(pair), {}};
    for (const auto& hop : hops) {
      auto id = typed_key_group_get(hop.node_ids(), kind);
      if (!id) co_return Err(BriselAPIError::try_again("unable to find any route at this time"));
      route.hops.push_back(PublicKey{id->kind, BarePublicKey(id->value.view())});
    }
    route_set.emplace(keypair_public_key(pair), std::move(route));
  }
  auto detail = new_route_set_spec_detail(std::move(route_set), request.directions, request.stability, orderings,
                                          request.automatic);
  if (!detail) co_return Err(std::move(detail.error()));
  {
    std::unique_lock stats_lock(detail->stats->lock);
    detail->stats->stats.created_ts = now;
  }
  auto id = generate_allocated_route_id(*detail, *crypto->brs0());
  if (!id) co_return Err(std::move(id.error()));
  std::vector<PublicKey> keys;
  for (const auto& k : route_set_public_keys(*detail)) keys.push_back(k);
  BRISEL_DEBUG_K(kRouteStoreTarget, log_key(), "Allocated route: id={}\n    {}\n    keys={}", typed_key_display(*id),
                 route_set_description(*detail), route_keys_text(keys));
  {
    std::unique_lock content_guard(content_lock);
    std::unique_lock cache_guard(cache_lock);
    auto added = cache_add_allocated_route_set(cache, *id, *detail, std::move(hops));
    if (!added) co_return Err(std::move(added.error()));
    add_detail(content, *id, std::move(*detail), log_key());
  }
  post_allocation_event({*id}, {});
  co_return AllocatedRouteSetKeys{std::move(keys), *id};
}

bool RouteSpecStore::release_allocated_route(const RouteId& id) {
  bool released = false;
  {
    std::unique_lock content_guard(content_lock);
    std::unique_lock cache_guard(cache_lock);
    released = release_allocated_route_locked(content, cache, id, log_key());
  }
  if (released) post_allocation_event({}, {id});
  return released;
}

void RouteSpecStore::send_route_change_update() {
  auto update = take_route_change_update(cache_lock, cache);
  if (!update || !registry_) return;
  if (auto callback = registry_->update_callback()) callback(BriselUpdate{std::move(*update)});
}

std::pair<std::uint64_t, std::uint64_t> RouteSpecStore::count_ready_routes() const {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::shared_lock lock(cache_lock);
  for (const auto& [id, set] : cache.allocated_routes) {
    bool tested = false;
    {
      std::shared_lock stats_lock(set->stats.lock);
      for (const auto& [o, e] : set->stats.stats.answer_by_ordering) tested = tested || e.last_test_ts.has_value();
    }
    if (!tested || !set->automatic) continue;
    if (set->hop_count() == default_route_hop_count_) ++a;
    else if (set->hop_count() == long_route_hop_count_) ++b;
  }
  return {a, b};
}

bool RouteSpecStore::safety_routes_ready() const {
  const auto [a, b] = count_ready_routes();
  return a > 1 && b > 1;
}

void RouteSpecStore::load_content(
    RouteSpecStoreContentData loaded,
    const std::function<std::optional<std::vector<NodeRef>>(const RouteSetSpecDetail&)>& resolve) {
  const std::string key = log_key();
  for (const auto& id : rebuild_id_by_key(loaded)) {
    BRISEL_ERROR_K(kRouteStoreTarget, key, "Error adding allocated route: {}",
                   fmt::format("route with duplicate public key: id={}", typed_key_display(id)));
  }
  RouteSpecStoreCache fresh;
  std::vector<RouteId> removals;
  for (const auto& [id, detail] : loaded.details) {
    auto hops = resolve(detail);
    if (!hops) {
      removals.push_back(id);
      continue;
    }
    auto added = cache_add_allocated_route_set(fresh, id, detail, std::move(*hops));
    if (!added) {
      BRISEL_ERROR_K(kRouteStoreTarget, key, "Error adding allocated route: {}", added.error());
      removals.push_back(id);
    }
  }
  for (const auto& id : removals) remove_detail(loaded, id);
  {
    std::unique_lock lock(content_lock);
    content = std::move(loaded);
  }
  {
    std::unique_lock lock(cache_lock);
    std::swap(cache, fresh);
  }
}

std::optional<RouteId> RouteSpecStore::route_id_by_key(const PublicKey& key) const {
  std::shared_lock lock(cache_lock);
  auto it = cache.allocated_routes_by_key.find(key);
  if (it == cache.allocated_routes_by_key.end()) return std::nullopt;
  return it->second;
}

AllocatedRouteSetPtr RouteSpecStore::allocated_route_set(const RouteId& id) const {
  std::shared_lock lock(cache_lock);
  auto it = cache.allocated_routes.find(id);
  return it == cache.allocated_routes.end() ? nullptr : it->second;
}

void RouteSpecStore::with_allocated_route_stats(const PublicKey& key, const std::function<void(RouteStats&)>& update) {
  if (registry_) {
    if (auto table = registry_->lookup<RoutingTable>()) {
      for (const auto& own : table->public_keys())
        if (own == key) return;
    }
  }
  std::shared_lock lock(cache_lock);
  auto by_key = cache.allocated_routes_by_key.find(key);
  if (by_key == cache.allocated_routes_by_key.end()) return;
  auto set = cache.allocated_routes.find(by_key->second);
  if (set == cache.allocated_routes.end()) return;
  std::unique_lock stats_lock(set->second->stats.lock);
  update(set->second->stats.stats);
}

void RouteSpecStore::mark_dead_route_for_release(const PublicKey& key) {
  std::optional<RouteId> release;
  {
    std::shared_lock lock(cache_lock);
    auto by_key = cache.allocated_routes_by_key.find(key);
    if (by_key == cache.allocated_routes_by_key.end()) return;
    auto found = cache.allocated_routes.find(by_key->second);
    if (found == cache.allocated_routes.end()) return;
    const auto& set = found->second;
    bool dead = false;
    {
      std::shared_lock stats_lock(set->stats.lock);
      dead = is_route_dead(set->orderings, set->stats.stats);
    }
    if (!dead || set->dead.load()) return;
    BRISEL_DEBUG_K(kRouteStoreTarget, log_key(), "Marking dead route for release: {}", typed_key_display(key));
    set->dead.store(true);
    if (!set->in_use()) release = by_key->second;
  }
  if (release) release_allocated_route(*release);
}

}  // namespace brisel
