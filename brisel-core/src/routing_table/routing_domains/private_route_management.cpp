#include "brisel-core/src/routing_table/routing_domains/private_route_management.hpp"

#include <algorithm>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRouteMgmtTarget = "rtab";

constexpr Ordering kRouteMgmtOrderings[] = {Ordering::Unordered, Ordering::Ordered};

bool route_ordering_fresh_in(const std::map<Ordering, OrderingStats>& answers, Ordering o, Timestamp now) {
  auto it = answers.find(o);
  return it != answers.end() && route_ordering_fresh(it->second, now);
}

// Average latency ascending with no measurement (0) last, then route id.
bool route_candidate_less(const ManagedRouteView& a, const ManagedRouteView& b) {
  const bool a_none = a.latency_average == 0;
  const bool b_none = b.latency_average == 0;
  if (a_none != b_none) return b_none;
  if (a.latency_average != b.latency_average) return a.latency_average < b.latency_average;
  return a.id < b.id;
}

class TableRouteTests final : public PrivateRouteTests {
 public:
  explicit TableRouteTests(std::weak_ptr<RoutingTable> table) : table_(std::move(table)) {}

  boost::asio::awaitable<void> test_routes(std::vector<RouteId> route_ids, Timestamp now, std::uint64_t value) override {
    auto table = table_.lock();
    if (!table) co_return;
    co_await brisel::test_routes(*table, std::move(route_ids), now, value);
  }

  boost::asio::awaitable<void> send_keepalives(std::vector<std::pair<RouteId, OrderingSet>> routes,
                                               Timestamp now) override {
    auto table = table_.lock();
    if (!table) co_return;
    auto store = table->route_test_store();
    if (!store) co_return;
    std::vector<PingValidation> pings;
    for (auto& [id, orderings] : routes) {
      // A named target: g++ 12 destroys a temporary aggregate inside a co_await twice.
      RouteProbeTarget target{id, orderings, true};
      auto probes = build_route_probes(store, now, std::move(target), 0);
      auto built = co_await std::move(probes);
      for (auto& p : built) pings.push_back(std::move(p));
    }
    if (!pings.empty()) table->enqueue_ping_validations("RouteKeepalive", std::move(pings));
  }

 private:
  std::weak_ptr<RoutingTable> table_;
};

// Tops the stock of one hop count up to four, one attempt after the other. A node not yet fit to
// build routes (TryAgain) logs the attempt and goes on; any other failure ends the top-up with it.
boost::asio::awaitable<APIResult<void>> allocate_automatic_routes(RouteManagementStore& store, std::uint64_t hop_count,
                                                                  std::size_t count, std::vector<RouteId>& out,
                                                                  const std::string& log_key) {
  for (std::size_t i = count; i < kAutomaticRoutesPerHopCount; ++i) {
    RouteAllocationRequest request;
    request.crypto_kinds = {CRYPTO_KIND_BRS0};
    request.stability = Stability::Reliable;
    request.sequencing = Sequencing::PreferOrdered;
    request.hop_count = hop_count;
    request.directions.insert(Direction::Inbound);
    request.directions.insert(Direction::Outbound);
    request.automatic = true;
    auto allocated = co_await store.allocate_route_set(std::move(request));
    if (allocated) {
      out.push_back(allocated->id);
    } else if (allocated.error().kind() == BriselAPIError::Kind::TryAgain) {
      BRISEL_DEBUG_K(kRouteMgmtTarget, log_key, "Route allocation unavailable: {}", allocated.error().to_string());
    } else {
      co_return Err(allocated.error());
    }
  }
  co_return APIResult<void>{};
}

}  // namespace

std::shared_ptr<PrivateRouteTests> routing_table_route_tests(std::weak_ptr<RoutingTable> table) {
  return std::make_shared<TableRouteTests>(std::move(table));
}

bool route_ordering_fresh(const OrderingStats& stats, Timestamp now) {
  if (stats.failure_count != 0 || !stats.lost_questions.empty() || !stats.last_valid_ts) return false;
  const Timestamp valid = *stats.last_valid_ts;
  return (now > valid ? now - valid : 0) <= kRouteTestAgeUs;
}

std::vector<ManagedRouteView> routes_in_visiting_order(std::vector<ManagedRouteView> routes) {
  std::sort(routes.begin(), routes.end(), [](const ManagedRouteView& a, const ManagedRouteView& b) {
    if (a.hop_count != b.hop_count) return a.hop_count < b.hop_count;
    if (a.latency_average != b.latency_average) return a.latency_average < b.latency_average;
    return a.id < b.id;
  });
  return routes;
}

std::vector<RouteId> collect_routes_to_test(RouteManagementStore& store, Timestamp now, std::string_view log_key) {
  const std::uint64_t d = store.default_route_hop_count();
  const std::uint64_t s = store.long_route_hop_count();
  std::vector<RouteId> to_test;
  std::vector<RouteId> expired;
  std::vector<ManagedRouteView> candidates_d;
  std::vector<ManagedRouteView> candidates_s;
  for (auto& route : routes_in_visiting_order(store.allocated_route_views())) {
    if (route.dead) {
      // A dead route waits until nothing uses it; it is never tested.
      if (!route.in_use) expired.push_back(route.id);
      continue;
    }
    bool all_fresh = true;
    for (auto o : kRouteMgmtOrderings) {
      if (route.orderings.contains(o) && !route_ordering_fresh_in(route.answer_by_ordering, o, now)) all_fresh = false;
    }
    if (all_fresh) continue;
    const bool never_validated =
        std::none_of(route.answer_by_ordering.begin(), route.answer_by_ordering.end(),
                     [](const auto& entry) { return entry.second.last_valid_ts.has_value(); });
    if (route.published || never_validated) {
      to_test.push_back(route.id);
    } else if (route.automatic) {
      if (route.hop_count == d) {
        candidates_d.push_back(std::move(route));
      } else if (route.hop_count == s) {
        candidates_s.push_back(std::move(route));
      } else {
        expired.push_back(route.id);
      }
    }
  }
  std::sort(candidates_d.begin(), candidates_d.end(), route_candidate_less);
  std::sort(candidates_s.begin(), candidates_s.end(), route_candidate_less);
  for (auto* list : {&candidates_d, &candidates_s}) {
    for (std::size_t i = 0; i < list->size() && i < kAutomaticRoutesPerHopCount; ++i) to_test.push_back((*list)[i].id);
  }
  for (auto* list : {&candidates_d, &candidates_s}) {
    for (std::size_t i = kAutomaticRoutesPerHopCount; i < list->size(); ++i) expired.push_back((*list)[i].id);
  }
  for (const auto& id : expired) {
    BRISEL_DEBUG_K(kRouteMgmtTarget, log_key, "Expired route: {}", typed_key_display(id));
    (void)store.remove_remote_route_from_cache(id);
  }
  return to_test;
}

std::vector<std::pair<RouteId, OrderingSet>> routes_needing_keepalive(const RouteManagementStore& store, Timestamp now) {
  std::vector<std::pair<RouteId, OrderingSet>> out;
  for (const auto& route : routes_in_visiting_order(store.allocated_route_views())) {
    if (route.dead) continue;
    OrderingSet due;
    for (auto o : kRouteMgmtOrderings) {
      if (!route.orderings.contains(o)) continue;
      auto it = route.answer_by_ordering.find(o);
      if (it == route.answer_by_ordering.end() || !it->second.last_test_ts) {
        due.insert(o);
        continue;
      }
      const Timestamp last = *it->second.last_test_ts;
      if ((now > last ? now - last : 0) >= kRouteKeepaliveIntervalUs) due.insert(o);
    }
    if (!due.empty()) out.emplace_back(route.id, due);
  }
  return out;
}

std::pair<std::size_t, std::size_t> count_automatic_routes(const RouteManagementStore& store, std::uint64_t d,
                                                           std::uint64_t s) {
  std::pair<std::size_t, std::size_t> counts{0, 0};
  for (const auto& route : store.allocated_route_views()) {
    if (!route.automatic || route.published) continue;
    if (route.hop_count == d) {
      ++counts.first;
    } else if (route.hop_count == s) {
      ++counts.second;
    }
  }
  return counts;
}

std::vector<RouteId> remote_routes_needing_test(const RouteManagementStore& store, Timestamp now) {
  std::vector<RouteId> out;
  for (const auto& route : store.remote_route_views()) {
    const bool fresh = route_ordering_fresh_in(route.answer_by_ordering, Ordering::Unordered, now) &&
                       route_ordering_fresh_in(route.answer_by_ordering, Ordering::Ordered, now);
    if (!fresh) out.push_back(route.id);
  }
  return out;
}

boost::asio::awaitable<APIResult<void>> private_route_management(RouteManagementStore& store, PrivateRouteTests& tests,
                                                                 Timestamp now, std::string log_key) {
  auto to_test = collect_routes_to_test(store, now, log_key);
  if (!to_test.empty()) co_await tests.test_routes(std::move(to_test), now, 0);

  auto keepalives = routes_needing_keepalive(store, now);
  if (!keepalives.empty()) co_await tests.send_keepalives(std::move(keepalives), now);

  const std::uint64_t d = store.default_route_hop_count();
  const std::uint64_t s = store.long_route_hop_count();
  const auto [count_d, count_s] = count_automatic_routes(store, d, s);
  std::vector<RouteId> new_d;
  std::vector<RouteId> new_s;
  // A failed top-up leaves what it allocated for the next pass to count and test.
  if (auto r = co_await allocate_automatic_routes(store, d, count_d, new_d, log_key); !r) co_return r;
  // When both lengths are the same every such route counts under the first: keep one stock only.
  if (s != d) {
    if (auto r = co_await allocate_automatic_routes(store, s, count_s, new_s, log_key); !r) co_return r;
  }

  if (!new_d.empty() || !new_s.empty()) {
    std::vector<RouteId> interleaved;
    for (std::size_t i = 0; i < std::max(new_d.size(), new_s.size()); ++i) {
      if (i < new_d.size()) interleaved.push_back(new_d[i]);
      if (i < new_s.size()) interleaved.push_back(new_s[i]);
    }
    co_await tests.test_routes(std::move(interleaved), now, 0);
  }

  auto remote = remote_routes_needing_test(store, now);
  if (!remote.empty()) co_await tests.test_routes(std::move(remote), now, 10);

  store.send_route_change_update();
  co_return APIResult<void>{};
}

}  // namespace brisel
