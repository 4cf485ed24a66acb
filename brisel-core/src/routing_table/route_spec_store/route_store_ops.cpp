// The store as route tests, the statistics roll-ups and the RPC send paths use it: probe data of a
// set, leases on a set's keys (the last use of a set marked dead releases it), and the statistics
// updates of allocated and remote route sets.
#include <mutex>

#include "brisel-core/src/routing_table/privacy.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

namespace {

void ops_count_down(std::atomic<std::uint64_t>& count) {
  std::uint64_t current = count.load();
  while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
  }
}

class AllocatedRouteSetLease final : public RouteSetLease {
 public:
  AllocatedRouteSetLease(std::optional<BriselComponentRegistry> registry, AllocatedRouteSetPtr set, RouteId id,
                         PublicKey key)
      : registry_(std::move(registry)), set_(std::move(set)), id_(std::move(id)), key_(std::move(key)) {
    set_->lock_count.fetch_add(1);
    if (auto it = set_->key_lock_counts.find(key_); it != set_->key_lock_counts.end()) it->second.fetch_add(1);
  }
  ~AllocatedRouteSetLease() override {
    if (auto it = set_->key_lock_counts.find(key_); it != set_->key_lock_counts.end()) ops_count_down(it->second);
    ops_count_down(set_->lock_count);
    // A set found dead while in use is released by its last user.
    if (!set_->dead.load() || set_->in_use() || !registry_) return;
    if (auto table = registry_->lookup<RoutingTable>()) table->route_spec_store().release_allocated_route(id_);
  }
  const RouteId& id() const override { return id_; }
  const PublicKey& key() const override { return key_; }

 private:
  std::optional<BriselComponentRegistry> registry_;
  AllocatedRouteSetPtr set_;
  RouteId id_;
  PublicKey key_;
};

}  // namespace

RouteSetLeasePtr RouteSpecStore::lease_allocated_route_set(const PublicKey& key) {
  std::shared_lock lock(cache_lock);
  auto by_key = cache.allocated_routes_by_key.find(key);
  if (by_key == cache.allocated_routes_by_key.end()) return nullptr;
  auto found = cache.allocated_routes.find(by_key->second);
  if (found == cache.allocated_routes.end()) return nullptr;
  return std::make_shared<AllocatedRouteSetLease>(registry_, found->second, by_key->second, key);
}

bool RouteSpecStore::with_route_set_stats(const RouteId& id, const std::function<void(RouteStats&)>& update) {
  std::shared_lock lock(cache_lock);
  if (auto found = cache.allocated_routes.find(id); found != cache.allocated_routes.end()) {
    std::unique_lock stats_lock(found->second->stats.lock);
    update(found->second->stats.stats);
    return true;
  }
  if (const auto* remote = cache.remote_route_sets.peek(id)) {
    std::unique_lock stats_lock((*remote)->stats.lock);
    update((*remote)->stats.stats);
    return true;
  }
  return false;
}

std::vector<NodeId> RouteSpecStore::route_set_node_ids(const RouteId& id, const std::optional<PublicKey>& key) const {
  std::shared_lock lock(cache_lock);
  if (auto found = cache.allocated_routes.find(id); found != cache.allocated_routes.end()) {
    return own_route_test_hops(id, found->second->hop_node_refs).hop_node_ids;
  }
  if (const auto* remote = cache.remote_route_sets.peek(id)) {
    for (const auto& route : (*remote)->private_routes) {
      if (!key || route->public_key == *key) return remote_route_test_hops(id, route).hop_node_ids;
    }
  }
  return {};
}

std::optional<RouteSetProbeInfo> RouteSpecStore::lookup_route_set_probe_info(const RouteId& id) const {
  std::shared_lock lock(cache_lock);
  auto found = cache.allocated_routes.find(id);
  if (found == cache.allocated_routes.end() || found->second->keys.empty()) return std::nullopt;
  const auto& set = found->second;
  return RouteSetProbeInfo{set->hop_node_refs, set->keys.items.front(), set->orderings};
}

void RouteSpecStore::record_test_sent(const PublicKey& key, OrderingSet orderings, Timestamp cur_ts) {
  with_allocated_route_stats(key, [&](RouteStats& s) { brisel::record_test_sent(s, orderings, cur_ts); });
}

void RouteSpecStore::record_test_success(const PublicKey& key, Ordering ordering, Timestamp cur_ts) {
  with_allocated_route_stats(key, [&](RouteStats& s) { brisel::record_test_success(s, ordering, cur_ts); });
}

void RouteSpecStore::record_test_failure(const PublicKey& key, Ordering ordering) {
  with_allocated_route_stats(key, [&](RouteStats& s) { brisel::record_test_failure(s, ordering); });
}

void RouteSpecStore::record_question_lost(const LostQuestionRoute& route, bool remote, Ordering ordering) {
  const Timestamp now = current_time();
  auto update = [&](RouteStats& s) { brisel::record_question_lost(s, ordering, now, route.key); };
  if (remote) {
    with_route_set_stats(route.route_id, update);
  } else {
    with_allocated_route_stats(route.key, update);
  }
}

// After rolling, each allocated set's fresh figures go into its detail in the content, which is
// what the store saves: without the copy the saved statistics would stay as they were loaded.
void RouteSpecStore::roll_transfers(Timestamp last_ts, Timestamp cur_ts) {
  std::shared_lock content_guard(content_lock);
  std::shared_lock lock(cache_lock);
  for (const auto& [id, set] : cache.allocated_routes) {
    std::unique_lock stats_lock(set->stats.lock);
    roll_route_transfers(set->stats.stats, last_ts, cur_ts);
  }
  for (const auto& [id, set] : cache.remote_route_sets) {
    std::unique_lock stats_lock(set->stats.lock);
    roll_route_transfers(set->stats.stats, last_ts, cur_ts);
  }
  auto copy_to_details = [&](auto&& copy) {
    for (auto& [id, detail] : content.details) {
      auto it = cache.allocated_routes.find(id);
      if (it == cache.allocated_routes.end() || !detail.stats) continue;
      std::shared_lock stats_lock(it->second->stats.lock);
      std::unique_lock detail_lock(detail.stats->lock);
      copy(it->second->stats.stats, detail.stats->stats);
    }
  };
  copy_to_details([](const RouteStats& from, RouteSetSpecDetailStats& to) { to.transfer = from.transfer; });
  copy_to_details([](const RouteStats& from, RouteSetSpecDetailStats& to) { to.latency = from.latency; });
}

void RouteSpecStore::roll_answers(Timestamp cur_ts) {
  auto roll = [&](RouteStats& s) {
    for (auto& [ordering, entry] : s.answer_by_ordering) {
      entry.answer_stats = brisel::roll_answers(entry.answer_stats_accounting, cur_ts);
    }
  };
  std::shared_lock content_guard(content_lock);
  std::shared_lock lock(cache_lock);
  for (const auto& [id, set] : cache.allocated_routes) {
    std::unique_lock stats_lock(set->stats.lock);
    roll(set->stats.stats);
  }
  for (const auto& [id, set] : cache.remote_route_sets) {
    std::unique_lock stats_lock(set->stats.lock);
    roll(set->stats.stats);
  }
  for (auto& [id, detail] : content.details) {
    auto it = cache.allocated_routes.find(id);
    if (it == cache.allocated_routes.end() || !detail.stats) continue;
    std::shared_lock stats_lock(it->second->stats.lock);
    std::unique_lock detail_lock(detail.stats->lock);
    std::vector<std::pair<Ordering, AnswerStats>> answers;
    for (const auto& [ordering, entry] : it->second->stats.stats.answer_by_ordering) {
      answers.emplace_back(ordering, entry.answer_stats);
    }
    detail.stats->stats.answer_by_ordering = std::move(answers);
  }
}

}  // namespace brisel
