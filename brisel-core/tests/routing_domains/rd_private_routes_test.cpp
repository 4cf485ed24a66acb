// Private-route management over a scripted route store: which routes are tested, kept alive,
// released or allocated in one pass, in which order, with which values.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/routing_domains/private_route_management.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::rd_private_routes_test {
namespace {

using test::run;

constexpr Timestamp kPrmNow = 1'700'000'000'000'000;

RouteId prm_id(std::uint8_t n) { return RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, n))}; }

OrderingSet prm_orderings(std::initializer_list<Ordering> os) {
  OrderingSet set;
  for (auto o : os) set.insert(o);
  return set;
}

// Validated `age` before now, no failures.
OrderingStats prm_validated(TimestampDuration age) {
  OrderingStats s;
  s.last_valid_ts = kPrmNow - age;
  s.last_test_ts = kPrmNow;
  return s;
}

// Routes as views; allocation and release recorded.
class PrmStore final : public RouteManagementStore {
 public:
  std::uint64_t d = 1;
  std::uint64_t s = 2;
  std::vector<ManagedRouteView> routes;
  std::vector<ManagedRemoteRouteView> remotes;
  std::vector<RouteId> released;
  std::vector<std::uint64_t> allocations;
  // Hop counts whose allocations fail.
  std::set<std::uint64_t> failing;
  // The allocation (counted from 1) that fails as a fault of the store, not as TryAgain.
  std::size_t broken_allocation = 0;
  int change_updates = 0;
  std::uint8_t next_id = 100;

  std::uint64_t default_route_hop_count() const override { return d; }
  std::uint64_t long_route_hop_count() const override { return s; }
  std::vector<ManagedRouteView> allocated_route_views() const override { return routes; }
  std::vector<ManagedRemoteRouteView> remote_route_views() const override { return remotes; }
  boost::asio::awaitable<APIResult<AllocatedRouteSetKeys>> allocate_route_set(RouteAllocationRequest request) override {
    allocations.push_back(request.hop_count);
    EXPECT_TRUE(request.automatic);
    EXPECT_EQ(request.sequencing, Sequencing::PreferOrdered);
    EXPECT_EQ(request.stability, Stability::Reliable);
    EXPECT_EQ(request.crypto_kinds, std::vector<CryptoKind>{CRYPTO_KIND_BRS0});
    if (allocations.size() == broken_allocation) co_return Err(BriselAPIError::internal("ZZZ0 store fault"));
    if (failing.contains(request.hop_count)) {
      co_return Err(BriselAPIError::try_again("not enough nodes to construct route at this time"));
    }
    AllocatedRouteSetKeys keys;
    keys.id = prm_id(next_id++);
    ManagedRouteView view;
    view.id = keys.id;
    view.hop_count = request.hop_count;
    view.automatic = true;
    view.orderings = prm_orderings({Ordering::Unordered, Ordering::Ordered});
    routes.push_back(view);
    co_return keys;
  }
  bool remove_remote_route_from_cache(const RouteId& id) override {
    released.push_back(id);
    std::erase_if(routes, [&](const ManagedRouteView& r) { return r.id == id; });
    return true;
  }
  void send_route_change_update() override { ++change_updates; }
  void invalidate_route_cache() override {}
  bool safety_routes_ready() const override { return false; }

  ManagedRouteView& add(std::uint8_t n, std::uint64_t hops, TimestampDuration latency_us) {
    ManagedRouteView v;
    v.id = prm_id(n);
    v.hop_count = hops;
    v.automatic = true;
    v.latency_average = latency_us;
    v.orderings = prm_orderings({Ordering::Unordered});
    routes.push_back(v);
    return routes.back();
  }
};

class PrmTests final : public PrivateRouteTests {
 public:
  struct Call {
    std::vector<RouteId> ids;
    std::uint64_t value;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> tests;
  std::vector<std::vector<std::pair<RouteId, OrderingSet>>> keepalives;
  boost::asio::awaitable<void> test_routes(std::vector<RouteId> ids, Timestamp, std::uint64_t value) override {
    tests.push_back({std::move(ids), value});
    co_return;
  }
  boost::asio::awaitable<void> send_keepalives(std::vector<std::pair<RouteId, OrderingSet>> routes, Timestamp) override {
    keepalives.push_back(std::move(routes));
    co_return;
  }
};

// Four routes of each hop count, all fresh: nothing to do but the dead-route report.
void prm_fill_fresh(PrmStore& store) {
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto& r = store.add(static_cast<std::uint8_t>(200 + i), i < 4 ? store.d : store.s, 1'000);
    r.answer_by_ordering[Ordering::Unordered] = prm_validated(0);
  }
}

TEST(PrivateRouteManagement, EmptyStoreAllocatesFourOfEachLengthAndTestsThemInterleaved) {
  PrmStore store;
  PrmTests tests;
  run(private_route_management(store, tests, kPrmNow));
  EXPECT_EQ(store.allocations, (std::vector<std::uint64_t>{1, 1, 1, 1, 2, 2, 2, 2}));
  // d1 s1 d2 s2 ... with ids 100..103 for D and 104..107 for S.
  ASSERT_EQ(tests.tests.size(), 1u);
  EXPECT_EQ(tests.tests[0], (PrmTests::Call{{prm_id(100), prm_id(104), prm_id(101), prm_id(105), prm_id(102),
                                             prm_id(106), prm_id(103), prm_id(107)},
                                            0}));
  EXPECT_TRUE(tests.keepalives.empty());
  EXPECT_EQ(store.change_updates, 1);

  // The next pass finds the new routes never validated: all tested, none allocated, all kept alive.
  store.allocations.clear();
  tests.tests.clear();
  run(private_route_management(store, tests, kPrmNow + 1));
  EXPECT_TRUE(store.allocations.empty());
  ASSERT_EQ(tests.tests.size(), 1u);
  EXPECT_EQ(tests.tests[0].ids.size(), 8u);
  ASSERT_EQ(tests.keepalives.size(), 1u);
  EXPECT_EQ(tests.keepalives[0].size(), 8u);
}

TEST(PrivateRouteManagement, StaleRoutesFastestFourTestedTheRestExpiredSlowestFirst) {
  PrmStore store;
  prm_fill_fresh(store);
  // Six stale automatic routes of hop count D with 0, 5, 3, 9, 1, 7 ms.
  const std::uint8_t ids[] = {10, 11, 12, 13, 14, 15};
  const TimestampDuration latencies[] = {0, 5'000, 3'000, 9'000, 1'000, 7'000};
  for (int i = 0; i < 6; ++i) {
    store.add(ids[i], store.d, latencies[i]).answer_by_ordering[Ordering::Unordered] = prm_validated(30'000'001);
  }
  PrmTests tests;
  ::brisel::testing::LogCapture logs;
  auto to_test = collect_routes_to_test(store, kPrmNow);
  EXPECT_EQ(to_test, (std::vector<RouteId>{prm_id(14), prm_id(12), prm_id(11), prm_id(15)}));
  EXPECT_EQ(store.released, (std::vector<RouteId>{prm_id(13), prm_id(10)}));
  EXPECT_EQ(logs.messages("rtab"), (std::vector<std::string>{"Expired route: " + typed_key_display(prm_id(13)),
                                                             "Expired route: " + typed_key_display(prm_id(10))}));
}

TEST(PrivateRouteManagement, WhichRoutesAreTestedKeptAliveOrReleased) {
  PrmStore store;
  prm_fill_fresh(store);
  // A published route validated exactly 30 s ago is left alone; 30.000001 s ago it is tested.
  auto& published = store.add(20, 3, 0);
  published.published = true;
  published.automatic = false;
  published.answer_by_ordering[Ordering::Unordered] = prm_validated(30'000'000);
  auto& published_stale = store.add(21, 3, 0);
  published_stale.published = true;
  published_stale.answer_by_ordering[Ordering::Unordered] = prm_validated(30'000'001);
  // A stale automatic route of another length is released.
  store.add(22, 3, 4'000).answer_by_ordering[Ordering::Unordered] = prm_validated(40'000'000);
  // A stale, once validated route neither automatic nor published is left alone.
  auto& manual = store.add(23, 1, 4'000);
  manual.automatic = false;
  manual.answer_by_ordering[Ordering::Unordered] = prm_validated(40'000'000);
  // Both orderings, only Ordered stale: stale; never validated: tested even when not automatic.
  auto& half = store.add(24, 2, 2'000);
  half.orderings = prm_orderings({Ordering::Unordered, Ordering::Ordered});
  half.answer_by_ordering[Ordering::Unordered] = prm_validated(0);
  half.answer_by_ordering[Ordering::Ordered] = prm_validated(31'000'000);
  auto& never = store.add(25, 1, 0);
  never.automatic = false;
  // A counter counts as stale however recent the validation.
  auto& failing = store.add(26, 1, 6'000);
  failing.answer_by_ordering[Ordering::Unordered] = prm_validated(0);
  failing.answer_by_ordering[Ordering::Unordered].failure_count = 1;
  // Dead: in use, left alone; not in use, released.
  auto& dead_used = store.add(27, 1, 0);
  dead_used.dead = true;
  dead_used.in_use = true;
  store.add(28, 1, 0).dead = true;

  auto to_test = collect_routes_to_test(store, kPrmNow);
  std::set<RouteId> tested(to_test.begin(), to_test.end());
  EXPECT_EQ(tested, (std::set<RouteId>{prm_id(21), prm_id(24), prm_id(25), prm_id(26)}));
  std::set<RouteId> released(store.released.begin(), store.released.end());
  EXPECT_EQ(released, (std::set<RouteId>{prm_id(22), prm_id(28)}));

  // Keepalives: Unordered kept alive 9.999999 s ago and Ordered never: only Ordered is due.
  PrmStore quiet;
  auto& route = quiet.add(30, 1, 0);
  route.orderings = prm_orderings({Ordering::Unordered, Ordering::Ordered});
  route.answer_by_ordering[Ordering::Unordered].last_test_ts = kPrmNow - 9'999'999;
  auto& due = quiet.add(31, 1, 0);
  due.answer_by_ordering[Ordering::Unordered].last_test_ts = kPrmNow - 10'000'000;
  auto& dead = quiet.add(32, 1, 0);
  dead.dead = true;
  EXPECT_EQ(routes_needing_keepalive(quiet, kPrmNow),
            (std::vector<std::pair<RouteId, OrderingSet>>{{prm_id(30), prm_orderings({Ordering::Ordered})},
                                                         {prm_id(31), prm_orderings({Ordering::Unordered})}}));
}

TEST(PrivateRouteManagement, RemoteRoutesTestedWithTenAndFailedAllocationsLogged) {
  PrmStore store;
  prm_fill_fresh(store);
  // Drop two of the S routes: two attempts, both failing.
  store.routes.erase(store.routes.end() - 2, store.routes.end());
  store.failing.insert(store.s);
  ManagedRemoteRouteView fresh_both{prm_id(40), {}};
  fresh_both.answer_by_ordering[Ordering::Unordered] = prm_validated(0);
  fresh_both.answer_by_ordering[Ordering::Ordered] = prm_validated(0);
  ManagedRemoteRouteView half{prm_id(41), {}};
  half.answer_by_ordering[Ordering::Unordered] = prm_validated(0);
  store.remotes = {fresh_both, half};
  PrmTests tests;
  ::brisel::testing::LogCapture logs;
  run(private_route_management(store, tests, kPrmNow));
  EXPECT_EQ(store.allocations, (std::vector<std::uint64_t>{2, 2}));
  ASSERT_EQ(tests.tests.size(), 1u);
  EXPECT_EQ(tests.tests[0], (PrmTests::Call{{prm_id(41)}, 10}));
  const auto lines = logs.messages("rtab");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Route allocation unavailable: " +
                           BriselAPIError::try_again("not enough nodes to construct route at this time").to_string()),
            2);
  EXPECT_EQ(store.change_updates, 1);
}

// A failure other than TryAgain ends the pass with it: the route allocated before it stays
// untested, no remote route is tested and no dead routes are reported until the next pass.
TEST(PrivateRouteManagement, AnAllocationFaultEndsThePassWithIt) {
  PrmStore store;
  store.broken_allocation = 2;
  ManagedRemoteRouteView stale{prm_id(41), {}};
  store.remotes = {stale};
  PrmTests tests;
  ::brisel::testing::LogCapture logs;
  const auto r = run(private_route_management(store, tests, kPrmNow));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BriselAPIError::internal("ZZZ0 store fault"));
  EXPECT_EQ(store.allocations, (std::vector<std::uint64_t>{1, 1}));
  ASSERT_EQ(store.routes.size(), 1u);
  EXPECT_TRUE(tests.tests.empty());
  EXPECT_EQ(store.change_updates, 0);
  EXPECT_FALSE(logs.contains("rtab", "Route allocation unavailable"));

  // The next pass counts the route kept and tops up the rest.
  store.broken_allocation = 0;
  store.allocations.clear();
  EXPECT_TRUE(run(private_route_management(store, tests, kPrmNow + 1)).has_value());
  EXPECT_EQ(store.allocations, (std::vector<std::uint64_t>{1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(store.change_updates, 1);
}

TEST(PrivateRouteManagement, SameLengthsKeepOneStockOfFour) {
  PrmStore store;
  store.d = 4;
  store.s = 4;
  PrmTests tests;
  run(private_route_management(store, tests, kPrmNow));
  EXPECT_EQ(store.allocations, (std::vector<std::uint64_t>{4, 4, 4, 4}));
  EXPECT_EQ(count_automatic_routes(store, 4, 4), (std::pair<std::size_t, std::size_t>{4, 0}));
  store.allocations.clear();
  run(private_route_management(store, tests, kPrmNow + 1));
  EXPECT_TRUE(store.allocations.empty());
}

}  // namespace
}  // namespace brisel::rd_private_routes_test
