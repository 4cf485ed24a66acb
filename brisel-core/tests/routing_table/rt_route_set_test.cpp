// Route sets of the route store: construction checks, keys, statistics and the hop references
// rebuilt from the table.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/privacy.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

PublicKey route_key(std::uint8_t n, CryptoKind kind = CRYPTO_KIND_BRS0) {
  return PublicKey{kind, BarePublicKey(Bytes(32, n))};
}
RouteSpecDetail route(std::uint8_t secret, std::vector<PublicKey> hops = {}) {
  return RouteSpecDetail{SecretKey{CRYPTO_KIND_BRS0, BareSecretKey(Bytes(32, secret))}, std::move(hops)};
}
const DirectionSet kBoth = set_of<DirectionSet>(Direction::Inbound, Direction::Outbound);
const OrderingSet kOrdered = set_of<OrderingSet>(Ordering::Ordered);

TEST(RtRouteSet, ConstructionRefusesTheFirstEmptyArgument) {
  struct Case {
    bool routes, directions, orderings;
    std::optional<BriselAPIError> error;
  } cases[] = {
      {false, false, false, BriselAPIError::missing_argument("route set is empty", "route_set")},
      {true, false, false, BriselAPIError::missing_argument("directions is empty", "directions")},
      {true, true, false, BriselAPIError::missing_argument("orderings is empty", "orderings")},
      {true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<PublicKey, RouteSpecDetail> set;
    if (c.routes) set.emplace(route_key(1), route(2));
    auto r = new_route_set_spec_detail(std::move(set), c.directions ? kBoth : DirectionSet{}, Stability::Reliable,
                                       c.orderings ? kOrdered : OrderingSet{}, true);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->directions, kBoth);
      EXPECT_EQ(r->stability, Stability::Reliable);
      EXPECT_EQ(r->orderings, kOrdered);
      EXPECT_TRUE(r->automatic);
      EXPECT_EQ(route_set_stats(*r), RouteSetSpecDetailStats{});
    }
  }
}

TEST(RtRouteSet, KeysOfEveryRoute) {
  std::map<PublicKey, RouteSpecDetail> set;
  set.emplace(route_key(5, CryptoKind("ZZZ0")), route(6));
  set.emplace(route_key(3), route(4));
  auto detail = new_route_set_spec_detail(std::move(set), kBoth, Stability::LowLatency, kOrdered, false);
  ASSERT_TRUE(detail);
  const PublicKeyGroup publics = route_set_public_keys(*detail);
  ASSERT_EQ(publics.size(), 2u);
  EXPECT_EQ(publics.items[0], route_key(3));
  EXPECT_EQ(publics.items[1], route_key(5, CryptoKind("ZZZ0")));
  // Both routes' secrets are of kind BRS0 here: one survives, the later in key order.
  const SecretKeyGroup secrets = route_set_secret_keys(*detail);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets.items[0].value.bytes, Bytes(32, 6));

  detail->stats->stats.created_ts = 77;
  detail->stats->stats.answer_by_ordering.emplace_back(Ordering::Ordered, AnswerStats{});
  const auto copy = route_set_stats(*detail);
  EXPECT_EQ(copy.created_ts, 77u);
  EXPECT_EQ(copy.answer_by_ordering.size(), 1u);
}

class RtRouteSetHops : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.start().has_value()); }
  PublicKey known(unsigned bucket) {
    const NodeId id = id_in_bucket(node.own_id(), bucket, 3);
    auto r = node.table->register_node_with_peer_info(public_peer(id, bucket), false);
    EXPECT_TRUE(r) << r.error();
    return PublicKey{id.kind, BarePublicKey(id.value.view())};
  }
  static PublicKey unknown() { return PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0xab))}; }
  static std::vector<Bytes> ids_of(const std::vector<NodeRef>& refs) {
    std::vector<Bytes> out;
    for (const auto& r : refs) out.push_back(r.best_node_id().value.bytes);
    return out;
  }
  RtNode node;
};

TEST_F(RtRouteSetHops, TheFirstRouteWhoseHopsAreAllKnownGivesTheReferences) {
  const PublicKey a = known(1), b = known(2), c = known(3);
  RouteSetSpecDetail detail;
  // Key order: the route under key 1 is tried first and lacks a hop.
  detail.route_set.emplace(route_key(1), route(9, {a, unknown()}));
  detail.route_set.emplace(route_key(2), route(9, {c, b}));
  auto refs = route_set_hop_node_refs(detail, *node.table);
  ASSERT_TRUE(refs);
  EXPECT_EQ(ids_of(*refs), (std::vector<Bytes>{c.value.bytes, b.value.bytes}));

  RouteSetSpecDetail hopeless;
  hopeless.route_set.emplace(route_key(1), route(9, {unknown()}));
  hopeless.route_set.emplace(route_key(2), route(9, {a, unknown()}));
  EXPECT_FALSE(route_set_hop_node_refs(hopeless, *node.table));
}

TEST_F(RtRouteSetHops, RouteNodesResolveByLookupOrRegistration) {
  const PublicKey a = known(4);
  const NodeId a_id{a.kind, BareNodeId(a.value.view())};
  auto by_id = route_node_node_ref(RouteNode{a_id}, *node.table);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->best_node_id(), a_id);
  EXPECT_FALSE(route_node_node_ref(RouteNode{NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0xab))}}, *node.table));

  // A peer info hop is registered, and is then in the table.
  const NodeId fresh = id_in_bucket(node.own_id(), 5, 11);
  auto by_peer = route_node_node_ref(RouteNode{public_peer(fresh, 5)}, *node.table);
  ASSERT_TRUE(by_peer);
  EXPECT_EQ(by_peer->best_node_id(), fresh);
  auto looked_up = node.table->lookup_node_ref(fresh);
  ASSERT_TRUE(looked_up && *looked_up);
  EXPECT_TRUE((*looked_up)->same_entry(*by_peer));

  // An unsigned peer info is not registered from a route.
  const NodeId unsigned_id = id_in_bucket(node.own_id(), 6, 12);
  EXPECT_FALSE(route_node_node_ref(RouteNode{peer_info(unsigned_id, RoutingDomain::PublicInternet,
                                                       {udp({30, 0, 0, 6}, 5150)}, kStart, false)},
                                   *node.table));
  auto absent = node.table->lookup_node_ref(unsigned_id);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(RtRouteSetHops, RouteTestNodesOfBothLocalRoutesAndTheRemoteFirstHop) {
  const PublicKey a = known(1), b = known(2), c = known(3);
  auto refs = [&](std::vector<PublicKey> hops) {
    RouteSetSpecDetail detail;
    detail.route_set.emplace(route_key(1), route(9, std::move(hops)));
    return *route_set_hop_node_refs(detail, *node.table);
  };
  auto id_of = [](const PublicKey& k) { return NodeId{k.kind, BareNodeId(k.value.view())}; };
  const RouteId route_a{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 1))};
  const RouteId route_b{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 2))};
  const RouteId route_c{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 3))};

  // An own set's hops are the best id of each hop reference, in hop order.
  const RouteTestHops local_a = own_route_test_hops(route_a, refs({a, b}));
  EXPECT_EQ(local_a.route_id, route_a);
  EXPECT_EQ(local_a.hop_node_ids, (std::vector<NodeId>{id_of(a), id_of(b)}));
  const RouteTestHops same_as_a = own_route_test_hops(route_a, refs({c}));
  const RouteTestHops local_b = own_route_test_hops(route_b, refs({c}));

  // A remote route gives its first hop: an id as it stands, a peer info its first id; a route
  // released before it was captured gives nothing.
  const NodeId remote_hop{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0x77))};
  auto remote = std::make_shared<const PrivateRoute>(new_stub_private_route(route_key(8), remote_hop));
  const RouteTestHops remote_c = remote_route_test_hops(route_c, remote);
  EXPECT_EQ(remote_c.hop_node_ids, std::vector<NodeId>{remote_hop});
  const NodeId peer_hop = id_in_bucket(node.own_id(), 7, 13);
  auto via_peer = std::make_shared<const PrivateRoute>(new_stub_private_route(route_key(8), public_peer(peer_hop, 7)));
  EXPECT_EQ(remote_route_test_hops(route_c, via_peer).hop_node_ids, std::vector<NodeId>{peer_hop});
  std::weak_ptr<const PrivateRoute> released = std::make_shared<const PrivateRoute>(new_stub_private_route(route_key(8), remote_hop));
  EXPECT_TRUE(remote_route_test_hops(route_c, released).hop_node_ids.empty());
  PrivateRoute no_first_hop = new_stub_private_route(route_key(8), remote_hop);
  no_first_hop.hops = PrivateRouteEmpty{};
  EXPECT_TRUE(remote_route_test_hops(route_c, std::make_shared<const PrivateRoute>(no_first_hop)).hop_node_ids.empty());

  const struct {
    const char* name;
    const RouteTestHops *a, *b, *c;
    std::set<NodeId> expected;
  } cases[] = {
      {"nothing", nullptr, nullptr, nullptr, {}},
      {"B is A's route: only A", &local_a, &same_as_a, nullptr, {id_of(a), id_of(b)}},
      {"A and B", &local_a, &local_b, nullptr, {id_of(a), id_of(b), id_of(c)}},
      {"B alone", nullptr, &local_b, nullptr, {id_of(c)}},
      {"B and C", nullptr, &local_b, &remote_c, {id_of(c), remote_hop}},
      {"a hop shared by A and B counted once", &local_b, &same_as_a, nullptr, {id_of(c)}},
  };
  for (const auto& k : cases) EXPECT_EQ(route_test_node_refs(k.a, k.b, k.c), k.expected) << k.name;
}

}  // namespace
}  // namespace brisel::rt_test
