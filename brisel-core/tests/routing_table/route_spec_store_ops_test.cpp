// The route store's own operations: allocation refusals in their order, release with its
// event, the management views, readiness counts and the dead-route marking.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/routing_table/tasks/route_tests.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::rt_test {
namespace {

class FixedAllocationDomain final : public RouteAllocationDomain {
 public:
  PeerInfoPtr own;
  PeerInfoPtr published_peer_info() const override { return own; }
  std::vector<NodeIdGroup> relay_node_ids() const override { return {}; }
  HopConstraints hop_constraints() const override { return HopConstraints{own}; }
  bool has_contact_method(const PeerInfoPtr&, const PeerInfoPtr&, Sequencing) const override { return true; }
};

class RouteSpecStoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start().has_value());
    domain = std::make_shared<FixedAllocationDomain>();
    store.configure(*node.registry, domain, 4, 2);
    for (std::uint32_t i = 0; i < 4; ++i) {
      auto ref = node.table->register_node_with_id(id_in_bucket(node.own_id(), 20 + i, i + 1), kStart);
      ASSERT_TRUE(ref.has_value());
      nodes.push_back(*ref);
    }
  }

  RouteAllocationRequest request(std::uint64_t hops) const {
    RouteAllocationRequest r;
    r.crypto_kinds = {CRYPTO_KIND_BRS0};
    r.hop_count = hops;
    r.directions = set_of<DirectionSet>(Direction::Inbound, Direction::Outbound);
    r.automatic = true;
    return r;
  }
  APIResult<AllocatedRouteSetKeys> allocate(RouteAllocationRequest r) { return run(store.allocate_route_set(std::move(r))); }

  // Adds a set directly (as a load does).
  RouteId add(std::uint8_t key, std::vector<std::size_t> hops, bool automatic,
              OrderingSet orderings = set_of<OrderingSet>(Ordering::Unordered)) {
    std::map<PublicKey, RouteSpecDetail> set;
    RouteSpecDetail route{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, key))}, {}};
    std::vector<NodeRef> refs;
    for (auto h : hops) {
      const NodeId id = nodes[h].best_node_id();
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
      refs.push_back(nodes[h]);
    }
    set.emplace(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, key))}, std::move(route));
    auto d = new_route_set_spec_detail(std::move(set), request(1).directions, Stability::Reliable, orderings,
                                       automatic);
    const RouteId id{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, key))};
    std::unique_lock a(store.content_lock);
    std::unique_lock b(store.cache_lock);
    EXPECT_TRUE(cache_add_allocated_route_set(store.cache, id, *d, refs).has_value());
    add_detail(store.content, id, std::move(*d));
    return id;
  }
  PublicKey key_of(std::uint8_t key) const { return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, key))}; }

  RtNode node;
  std::shared_ptr<FixedAllocationDomain> domain;
  RouteSpecStore store;
  std::vector<NodeRef> nodes;
};

// The two walks roll every held set and copy an allocated set's fresh figures into its stored
// detail; a detail without a held set keeps what it had.
TEST_F(RouteSpecStoreOps, WalksCopyTheRolledStatisticsIntoTheStoredDetails) {
  const RouteId held = add(5, {0}, true);
  const RouteId stored_only{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 6))};
  {
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(key_of(6), RouteSpecDetail{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, 6))}, {}});
    auto d = new_route_set_spec_detail(std::move(set), request(1).directions, Stability::Reliable,
                                       set_of<OrderingSet>(Ordering::Unordered), true);
    ASSERT_TRUE(d.has_value());
    d->stats->stats.latency.average = 777;
    std::unique_lock a(store.content_lock);
    add_detail(store.content, stored_only, std::move(*d));
  }
  store.with_allocated_route_stats(key_of(5), [](RouteStats& s) {
    record_question_received(s, Ordering::Unordered, kStart + 10, 1000);
    record_answer_received(s, Ordering::Unordered, kStart + 20, 500, 40'000, 0);
  });
  store.roll_transfers(kStart, kStart + 1'000'000);
  store.roll_answers(kStart + 1'000'000);
  RouteStats live;
  store.with_allocated_route_stats(key_of(5), [&](RouteStats& s) { live = s; });
  EXPECT_GT(live.transfer.down.maximum, 0u);
  ASSERT_EQ(live.answer_by_ordering.size(), 1u);
  std::shared_lock c(store.content_lock);
  const auto& saved = store.content.details.at(held).stats->stats;
  EXPECT_EQ(saved.transfer, live.transfer);
  EXPECT_EQ(saved.latency, live.latency);
  EXPECT_GT(saved.latency.average, 0u);
  ASSERT_EQ(saved.answer_by_ordering.size(), 1u);
  EXPECT_EQ(saved.answer_by_ordering[0].first, Ordering::Unordered);
  EXPECT_EQ(saved.answer_by_ordering[0].second, live.answer_by_ordering.at(Ordering::Unordered).answer_stats);
  EXPECT_EQ(store.content.details.at(stored_only).stats->stats.latency.average, 777u);
}

TEST_F(RouteSpecStoreOps, HopCountsFromTheDefault) {
  EXPECT_EQ(store.default_route_hop_count(), 2u);
  EXPECT_EQ(store.long_route_hop_count(), 4u);
  RouteSpecStore other;
  other.configure(*node.registry, domain, 4, 3);
  EXPECT_EQ(other.long_route_hop_count(), 4u);
}

TEST_F(RouteSpecStoreOps, AllocationRefusalsInOrder) {
  auto zero = allocate(request(0));
  EXPECT_EQ(zero.error(), BriselAPIError::invalid_argument("Not allocating route less than one hop in length", "hop_count", "0"));
  EXPECT_FALSE(allocate(request(4)).error().message().starts_with("Not allocating"));
  auto five = allocate(request(5));
  EXPECT_EQ(five.error(),
            BriselAPIError::invalid_argument("Not allocating route longer than max route hop count", "hop_count", "5"));
  auto no_kinds = request(1);
  no_kinds.crypto_kinds.clear();
  EXPECT_EQ(allocate(no_kinds).error(), BriselAPIError::missing_argument("No crypto kinds provided", "crypto_kinds"));
  // Nothing published yet.
  EXPECT_EQ(allocate(request(1)).error(),
            BriselAPIError::try_again("unable to allocate route until we have a valid PublicInternet network class"));
  // Published, but no live candidate in the table: the counts go to the log.
  domain->own = peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp({11, 0, 0, 1}, 5150)});
  testing::LogCapture logs;
  EXPECT_EQ(allocate(request(2)).error(), BriselAPIError::try_again("not enough nodes to construct route at this time"));
  EXPECT_EQ(logs.messages("rtab"), std::vector<std::string>{"not enough nodes to construct route at this time: (0/2)"});
  EXPECT_TRUE(store.allocated_route_views().empty());
}

TEST_F(RouteSpecStoreOps, ReleaseByIdPostsAndListsNonAutomaticSets) {
  const RouteId manual = add(1, {0, 1}, false);
  const RouteId automatic = add(2, {2}, true);
  auto views = store.allocated_route_views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, std::min(manual, automatic));
  EXPECT_FALSE(views[0].in_use);
  EXPECT_TRUE(store.remove_remote_route_from_cache(manual));
  EXPECT_FALSE(store.remove_remote_route_from_cache(manual));
  EXPECT_TRUE(store.release_allocated_route(automatic));
  {
    std::shared_lock lock(store.cache_lock);
    EXPECT_EQ(store.cache.dead_routes, std::vector<RouteId>{manual});
    EXPECT_TRUE(store.cache.hop_cache.empty());
  }
  store.send_route_change_update();
  std::shared_lock lock(store.cache_lock);
  EXPECT_TRUE(store.cache.dead_routes.empty());
}

TEST_F(RouteSpecStoreOps, ReadinessNeedsTwoTestedAutomaticSetsOfEachLength) {
  const RouteId a = add(1, {0, 1}, true);
  add(2, {1, 2}, true);
  add(3, {0, 1, 2, 3}, true);
  const RouteId d = add(4, {3, 2, 1, 0}, true);
  add(5, {2, 3}, false);
  EXPECT_FALSE(store.safety_routes_ready());
  for (std::uint8_t k : {1, 2, 3, 5})
    store.with_allocated_route_stats(key_of(k), [](RouteStats& s) { record_test_sent(s, OrderingSet::all(), kStart); });
  EXPECT_EQ(store.count_ready_routes(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_FALSE(store.safety_routes_ready());
  store.with_allocated_route_stats(key_of(4), [](RouteStats& s) { record_test_sent(s, OrderingSet::all(), kStart); });
  EXPECT_TRUE(store.safety_routes_ready());
  // The node's own key records nothing.
  int calls = 0;
  store.with_allocated_route_stats(node.table->public_key(CRYPTO_KIND_BRS0), [&](RouteStats&) { ++calls; });
  EXPECT_EQ(calls, 0);
  (void)a;
  (void)d;
}

TEST_F(RouteSpecStoreOps, DeadSetIsMarkedOnceAndReleasedWhenUnused) {
  const RouteId held = add(1, {0}, true);
  const RouteId free_set = add(2, {1}, true);
  auto held_set = store.allocated_route_set(held);
  held_set->lock_count = 1;
  for (std::uint8_t k : {1, 2})
    store.with_allocated_route_stats(key_of(k), [](RouteStats& s) { record_test_failure(s, Ordering::Unordered); });
  testing::LogCapture logs;
  store.mark_dead_route_for_release(key_of(1));
  store.mark_dead_route_for_release(key_of(1));
  store.mark_dead_route_for_release(key_of(2));
  std::size_t markings = 0;
  for (const auto& m : logs.messages("rtab")) markings += m.rfind("Marking dead route for release: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(markings, 2u);  // once per set, however often asked
  EXPECT_TRUE(held_set->dead.load());
  EXPECT_NE(store.allocated_route_set(held), nullptr);
  EXPECT_EQ(store.allocated_route_set(free_set), nullptr);
  // A dead set is not offered for the sequencing any more.
  EXPECT_FALSE(route_set_serves_sequencing(*held_set, Sequencing::PreferOrdered));
}

// The loopback outcomes of the route tests, on this store: a set tested for both orderings dies
// only once each has failed; an answer in between brings its ordering back.
TEST_F(RouteSpecStoreOps, ARouteSetTestedForBothOrderingsDiesOnlyOnceEachFailed) {
  const RouteId id = add(1, {0, 1}, true, set_of<OrderingSet>(Ordering::Unordered, Ordering::Ordered));
  const std::shared_ptr<RouteTestStore> unowned(std::shared_ptr<void>(), &store);
  auto end = [&](Ordering o, PingStatusResult r) {
    route_loopback_outcome_handler(unowned, RouteLoopbackOutcome{{}, key_of(1), id, o})(*node.registry, std::move(r));
  };
  auto failures = [&](Ordering o) {
    std::uint32_t n = 0;
    store.with_allocated_route_stats(key_of(1), [&](RouteStats& s) { n = s.answer_by_ordering[o].failure_count; });
    return n;
  };
  testing::LogCapture logs;
  end(Ordering::Ordered, PingNoAnswer{});
  end(Ordering::Ordered, PingAnswered{});
  EXPECT_EQ(failures(Ordering::Ordered), 0u);
  end(Ordering::Unordered, PingNoAnswer{});
  EXPECT_EQ(failures(Ordering::Unordered), 1u);
  EXPECT_FALSE(logs.contains("rtab", "Marking dead route for release: " + typed_key_display(key_of(1))));
  // Nothing holds it, and still it is kept.
  ASSERT_NE(store.allocated_route_set(id), nullptr);
  EXPECT_FALSE(store.allocated_route_set(id)->dead.load());
  end(Ordering::Ordered, PingNoAnswer{});
  EXPECT_TRUE(logs.contains("rtab", "Marking dead route for release: " + typed_key_display(key_of(1))));
  EXPECT_EQ(store.allocated_route_set(id), nullptr);
}

TEST_F(RouteSpecStoreOps, InvalidationClearsPublishedMarks) {
  const RouteId id = add(1, {0}, true);
  store.allocated_route_set(id)->published = true;
  store.invalidate_route_cache();
  EXPECT_FALSE(store.allocated_route_set(id)->published.load());
}

}  // namespace
}  // namespace brisel::rt_test

namespace brisel::rt_test {
namespace {

TEST_F(RouteSpecStoreOps, LoadRebuildsKeysResolvesAndDropsWhatItCannotAdd) {
  RouteSpecStoreContentData loaded;
  auto make = [&](std::uint8_t key, std::vector<std::size_t> hops) {
    std::map<PublicKey, RouteSpecDetail> set;
    RouteSpecDetail route{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, key))}, {}};
    for (auto h : hops) {
      const NodeId id = nodes[h].best_node_id();
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
    }
    set.emplace(key_of(key), std::move(route));
    return *new_route_set_spec_detail(std::move(set), request(1).directions, Stability::Reliable,
                                      set_of<OrderingSet>(Ordering::Unordered), true);
  };
  auto id_of = [](std::uint8_t n) { return RouteId{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, n))}; };
  loaded.details.emplace(id_of(1), make(1, {0, 1}));
  loaded.details.emplace(id_of(2), make(2, {}));      // no hops: refused by the cache
  loaded.details.emplace(id_of(3), make(3, {2}));     // resolves nowhere: dropped silently
  loaded.details.emplace(id_of(4), make(1, {3}));     // claims key 1 again
  // A stale key left in the stored map is not trusted.
  loaded.id_by_key[key_of(9)] = id_of(9);
  testing::LogCapture logs;
  store.load_content(std::move(loaded), [&](const RouteSetSpecDetail& d) -> std::optional<std::vector<NodeRef>> {
    std::vector<NodeRef> out;
    for (const auto& hop : d.route_set.begin()->second.hops) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (BarePublicKey(nodes[i].best_node_id().value.view()) != hop.value) continue;
        if (i == 2) return std::nullopt;
        out.push_back(nodes[i]);
      }
    }
    return out;
  });
  const auto errors = logs.messages("rtab");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Error adding allocated route: ", 0), 0u);
  EXPECT_NE(errors[1].find("hop node refs should not be empty"), std::string::npos);
  std::shared_lock a(store.content_lock);
  EXPECT_EQ(store.content.details.size(), 1u);
  EXPECT_TRUE(store.content.details.contains(id_of(1)));
  EXPECT_EQ(store.content.id_by_key.size(), 1u);
  EXPECT_EQ(store.content.id_by_key.at(key_of(1)), id_of(1));
  std::shared_lock b(store.cache_lock);
  EXPECT_EQ(store.cache.allocated_routes.size(), 1u);
  EXPECT_EQ(store.cache.hop_cache.size(), 1u);
}

}  // namespace
}  // namespace brisel::rt_test

namespace brisel::rt_test {
namespace {

// Through the real table store: a stored set comes back live with its hop references after a
// restart; one over a node the table no longer knows is dropped, and the next save forgets it.
TEST(RouteSpecStoreLoad, SetsSurviveARestartAndAnUnresolvableOneIsDropped) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  std::vector<NodeId> hops;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const NodeId id = id_in_bucket(node.own_id(), 30 + i, i + 1);
    ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(id, i + 1), false).has_value());
    hops.push_back(id);
  }
  const NodeId unknown = id_in_bucket(node.own_id(), 40, 9);
  auto detail_over = [](std::uint8_t key, const std::vector<NodeId>& ids) {
    std::map<PublicKey, RouteSpecDetail> set;
    RouteSpecDetail route{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, key))}, {}};
    for (const auto& id : ids) route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
    set.emplace(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, key))}, std::move(route));
    return *new_route_set_spec_detail(std::move(set), set_of<DirectionSet>(Direction::Inbound, Direction::Outbound),
                                      Stability::Reliable, set_of<OrderingSet>(Ordering::Unordered), true);
  };
  const RouteId kept{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 1))};
  const RouteId lost{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 2))};
  {
    auto& store = node.table->route_spec_store();
    std::unique_lock lock(store.content_lock);
    add_detail(store.content, kept, detail_over(1, hops));
    add_detail(store.content, lost, detail_over(2, {unknown}));
  }
  run(node.table->flush());
  node.stop();
  ASSERT_TRUE(node.start().has_value());
  auto& store = node.table->route_spec_store();
  auto set = store.allocated_route_set(kept);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->hop_count(), 2u);
  EXPECT_EQ(set->hop_node_refs[1].best_node_id(), hops[1]);
  EXPECT_EQ(store.allocated_route_set(lost), nullptr);
  set.reset();  // its hop references must not outlive the table
  {
    std::shared_lock lock(store.content_lock);
    EXPECT_EQ(store.content.details.size(), 1u);
  }
  EXPECT_EQ(store.default_route_hop_count(), 1u);
  EXPECT_EQ(store.long_route_hop_count(), 2u);
  run(node.table->flush());
  node.stop();
  ASSERT_TRUE(node.start().has_value());
  std::shared_lock lock(node.table->route_spec_store().content_lock);
  EXPECT_EQ(node.table->route_spec_store().content.details.size(), 1u);
}

}  // namespace
}  // namespace brisel::rt_test
