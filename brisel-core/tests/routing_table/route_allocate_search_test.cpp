// Route allocation's candidate filter, cull, order and hop order search over fixed snapshots,
// with a scripted PublicInternet domain.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

DialInfoDetail ras_udp(std::uint8_t a, std::uint8_t b) {
  return DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({11, a, b, 1}), 5150}}};
}
DialInfoDetail ras_tcp(std::uint8_t a, std::uint8_t b) {
  return DialInfoDetail{DialInfoClass::Direct, DialInfoTCP{SocketAddress{Address::ipv4({11, a, b, 1}), 5150}}};
}

NodeId rpc_relay_id() { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 0xee))}; }

// A scripted domain: every pair reachable in both orderings unless refused.
class ScriptedAllocationDomain final : public RouteAllocationDomain {
 public:
  PeerInfoPtr own;
  std::vector<NodeIdGroup> relays;
  HopConstraints constraints;
  // (from, to, sequencing) refused when this says so.
  std::function<bool(const PeerInfoPtr&, const PeerInfoPtr&, Sequencing)> refuse;
  mutable int queries = 0;
  PeerInfoPtr published_peer_info() const override { return own; }
  std::vector<NodeIdGroup> relay_node_ids() const override { return relays; }
  HopConstraints hop_constraints() const override { return constraints; }
  bool has_contact_method(const PeerInfoPtr& a, const PeerInfoPtr& b, Sequencing s) const override {
    ++queries;
    return !(refuse && refuse(a, b, s));
  }
};

class RouteAllocateSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start().has_value());
    domain.own = peer_info(node.own_id(), RoutingDomain::PublicInternet, {ras_udp(0, 0)});
    domain.constraints.own_peer_info = domain.own;
    request.crypto_kinds = {CRYPTO_KIND_BRS0};
    request.hop_count = 2;
    request.directions = set_of<DirectionSet>(Direction::Inbound, Direction::Outbound);
    request.sequencing = Sequencing::PreferOrdered;
    request.stability = Stability::LowLatency;
  }

  // A good hop candidate n: Reliable, ROUT and RLAY, a healthy UDP transport, its own network.
  EntrySnapshot candidate(std::uint8_t n, std::optional<TimestampDuration> tm90 = std::nullopt) {
    auto ref = node.table->register_node_with_id(id_in_bucket(node.own_id(), 10 + n % 200, n + 1u), kStart);
    EXPECT_TRUE(ref.has_value());
    EntrySnapshot s = take_node_snapshot(*ref, kStart);
    s.state_reason.state = BucketEntryState::Reliable;
    s.public_internet.peer_info = peer_info(s.node_ids.items[0], RoutingDomain::PublicInternet, {ras_udp(n, 1), ras_tcp(n, 1)},
                                            kStart, true, {Capability("ROUT"), Capability("RLAY")});
    s.per_transport_stats[TransportKey{ProtocolType::UDP, AddressType::IPV4}].first_steady_answer_ts = kStart;
    if (tm90) {
      s.latency = LatencyStats{};
      s.latency->tm90 = *tm90;
    }
    return s;
  }

  RtNode node;
  ScriptedAllocationDomain domain;
  RouteAllocationRequest request;
  RouteSpecStoreCache cache;
};

TEST_F(RouteAllocateSearch, FilterRefusesEachRuleOnItsOwn) {
  auto good = candidate(1);
  ASSERT_TRUE(route_candidate_filter(good, request, domain.own, domain.relays));
  struct Case {
    const char* what;
    std::function<void(EntrySnapshot&, RouteAllocationRequest&, std::vector<NodeIdGroup>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"initial", [](EntrySnapshot& s, auto&, auto&) { s.state_reason.state = BucketEntryState::Initial; }},
      {"our relay", [](EntrySnapshot& s, auto&, std::vector<NodeIdGroup>& r) { r.push_back(s.node_ids); }},
      {"lacks a kind", [](EntrySnapshot&, RouteAllocationRequest& q, auto&) { q.crypto_kinds.push_back(CryptoKind("ZZZ0")); }},
      {"excluded", [](EntrySnapshot& s, RouteAllocationRequest& q, auto&) { q.excluded_nodes = s.node_ids.items; }},
      {"known locally",
       [](EntrySnapshot& s, auto&, auto&) { s.local_network.peer_info = s.public_internet.peer_info; }},
      {"no public peer info", [](EntrySnapshot& s, auto&, auto&) { s.public_internet.peer_info.reset(); }},
      {"no ROUT",
       [](EntrySnapshot& s, auto&, auto&) {
         auto pi = std::make_shared<PeerInfo>(*s.public_internet.peer_info);
         pi->node_info.capabilities = {Capability("RLAY")};
         s.public_internet.peer_info = pi;
       }},
      {"UDP only for EnsureOrdered",
       [](EntrySnapshot& s, RouteAllocationRequest& q, auto&) {
         auto pi = std::make_shared<PeerInfo>(*s.public_internet.peer_info);
         pi->node_info.dial_info_detail_list.pop_back();
         s.public_internet.peer_info = pi;
         q.sequencing = Sequencing::EnsureOrdered;
       }},
      {"our address",
       [](EntrySnapshot& s, auto&, auto&) {
         auto pi = std::make_shared<PeerInfo>(*s.public_internet.peer_info);
         pi->node_info.dial_info_detail_list.push_back(ras_udp(0, 0));
         s.public_internet.peer_info = pi;
       }},
      {"an excluded relay",
       [](EntrySnapshot& s, RouteAllocationRequest& q, auto&) {
         auto pi = std::make_shared<PeerInfo>(*s.public_internet.peer_info);
         RelayInfo r;
         r.node_ids.items.push_back(rpc_relay_id());
         pi->node_info.relay_info_list.push_back(r);
         s.public_internet.peer_info = pi;
         q.excluded_nodes = {rpc_relay_id()};
       }},
  };
  for (const auto& c : cases) {
    auto s = good;
    auto q = request;
    auto relays = domain.relays;
    c.spoil(s, q, relays);
    EXPECT_FALSE(route_candidate_filter(s, q, domain.own, relays)) << c.what;
  }
}

TEST_F(RouteAllocateSearch, CullDropsTheSlowestFifth) {
  struct Case {
    std::size_t n;
    std::size_t dropped;
  };
  for (const Case c : {Case{5, 0}, Case{6, 1}, Case{10, 1}, Case{11, 2}, Case{15, 2}, Case{16, 3}, Case{20, 3}, Case{100, 19}}) {
    std::vector<EntrySnapshot> list;
    auto base = candidate(1);
    for (std::size_t i = 0; i < c.n; ++i) {
      auto s = base;
      s.latency = LatencyStats{};
      s.latency->tm90 = 1000 * ((i * 7) % c.n);  // distinct latencies in a scrambled order
      list.push_back(s);
    }
    drop_slowest_candidates(list, 1);
    EXPECT_EQ(list.size(), c.n - c.dropped) << c.n;
    for (const auto& s : list) EXPECT_LT(s.latency->tm90, 1000 * (c.n - c.dropped)) << c.n;
  }
  // Never below the hop count; entries without latency are the slowest.
  std::vector<EntrySnapshot> ten(10, candidate(2));
  drop_slowest_candidates(ten, 10);
  EXPECT_EQ(ten.size(), 10u);
  std::vector<EntrySnapshot> mixed(5, candidate(3, 5));
  mixed.push_back(candidate(4));
  drop_slowest_candidates(mixed, 1);
  ASSERT_EQ(mixed.size(), 5u);
  for (const auto& s : mixed) EXPECT_TRUE(s.latency.has_value());
}

TEST_F(RouteAllocateSearch, ComparatorKeys) {
  auto a = candidate(1, 50);
  auto b = candidate(2, 10);
  // Latency decides for LowLatency.
  EXPECT_GT(compare_route_candidates(a, b, cache, request, domain.own), 0);
  // Reliable before Unreliable beats latency.
  b.state_reason.state = BucketEntryState::Unreliable;
  EXPECT_LT(compare_route_candidates(a, b, cache, request, domain.own), 0);
  // Sharing our network block sorts later.
  auto pi = std::make_shared<PeerInfo>(*a.public_internet.peer_info);
  RelayInfo r;
  r.dial_info_detail_list.push_back(ras_udp(0, 0));
  pi->node_info.relay_info_list.push_back(r);
  a.public_internet.peer_info = pi;
  EXPECT_GT(compare_route_candidates(a, b, cache, request, domain.own), 0);
  // Fewer uses first beats everything.
  cache.used_nodes[{b.node_ids.items[0], 2}] = 1;
  EXPECT_LT(compare_route_candidates(a, b, cache, request, domain.own), 0);
  cache.used_nodes[{a.node_ids.items[0], 3}] = 5;  // another hop count does not count
  EXPECT_LT(compare_route_candidates(a, b, cache, request, domain.own), 0);
  // Reliable stability: earlier steady answers first.
  auto c = candidate(3);
  auto d = candidate(4);
  request.stability = Stability::Reliable;
  c.rpc_stats.first_steady_answer_ts = kStart + 5;
  d.rpc_stats.first_steady_answer_ts = kStart + 1;
  EXPECT_GT(compare_route_candidates(c, d, cache, request, domain.own), 0);
  d.rpc_stats.first_steady_answer_ts.reset();
  EXPECT_LT(compare_route_candidates(c, d, cache, request, domain.own), 0);
}

TEST_F(RouteAllocateSearch, HeapOrdersOfThreeAndFourHops) {
  std::vector<std::vector<std::size_t>> seen;
  auto record = [&](const std::vector<std::size_t>& o) -> std::optional<OrderingSet> {
    seen.push_back(o);
    return std::nullopt;
  };
  EXPECT_FALSE(for_each_hop_order(3, 5, record).has_value());
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{{5, 6, 7}, {5, 7, 6}}));
  seen.clear();
  for_each_hop_order(4, 0, record);
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{
                      {0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {0, 1, 3, 2}, {0, 2, 3, 1}, {0, 3, 2, 1}}));
  seen.clear();
  for_each_hop_order(2, 3, record);
  EXPECT_EQ(seen, (std::vector<std::vector<std::size_t>>{{3, 4}}));
  seen.clear();
  EXPECT_FALSE(for_each_hop_order(0, 0, record).has_value());
  EXPECT_TRUE(seen.empty());
}

TEST_F(RouteAllocateSearch, SearchTakesTheBestWindowAndKeepsWorkingOrderings) {
  std::vector<EntrySnapshot> cands{candidate(1), candidate(2), candidate(3)};
  auto r = search_hop_order(cands, request, domain, cache, [] { return 0u; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->order, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r->orderings, OrderingSet::all());
  // Ordered unreachable towards hop 2: the route keeps Unordered only.
  const auto second = cands[1].public_internet.peer_info;
  domain.refuse = [&](const PeerInfoPtr&, const PeerInfoPtr& to, Sequencing s) {
    return to == second && s == Sequencing::EnsureOrdered;
  };
  r = search_hop_order(cands, request, domain, cache, [] { return 0u; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->orderings, set_of<OrderingSet>(Ordering::Unordered));
}

TEST_F(RouteAllocateSearch, AnOrderWithoutAnyOrderingIsRefused) {
  std::vector<EntrySnapshot> cands{candidate(1), candidate(2)};
  const auto second = cands[1].public_internet.peer_info;
  // The pair is reachable with the request's sequencing, but neither ordering works towards hop 2.
  domain.refuse = [&](const PeerInfoPtr&, const PeerInfoPtr& to, Sequencing s) {
    return to == second && s != Sequencing::PreferOrdered;
  };
  EXPECT_FALSE(search_hop_order(cands, request, domain, cache, [] { return 0u; }).has_value());
}

TEST_F(RouteAllocateSearch, ExistingHopSequenceIsAcceptedOnlyAtTheLastSharingLevel) {
  std::vector<EntrySnapshot> cands{candidate(1), candidate(2)};
  cache.hop_cache[make_cache_key(CRYPTO_KIND_BRS0, {cands[0].node_ref, cands[1].node_ref})] = 1;
  int calls = 0;
  auto r = search_hop_order(cands, request, domain, cache, [&] {
    ++calls;
    return 7u;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->order, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(calls, 2);  // reached the third sharing level
}

TEST_F(RouteAllocateSearch, RelayLevelsTestEveryHopThenTheLastThenNone) {
  auto a = candidate(1);
  auto b = candidate(2);
  // Without RLAY the first hop fails the hop test: level 0 refuses, level 1 (last hop only) passes.
  auto pi = std::make_shared<PeerInfo>(*a.public_internet.peer_info);
  pi->node_info.capabilities = {Capability("ROUT")};
  a.public_internet.peer_info = pi;
  std::vector<EntrySnapshot> cands{a, b};
  auto r = search_hop_order(cands, request, domain, cache, [] { return 0u; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->order, (std::vector<std::size_t>{0, 1}));
  // Two hops behind one relay are refused at every level.
  RelayInfo shared;
  shared.node_ids.items.push_back(rpc_relay_id());
  for (auto* s : {&cands[0], &cands[1]}) {
    auto p = std::make_shared<PeerInfo>(*s->public_internet.peer_info);
    p->node_info.relay_info_list.push_back(shared);
    s->public_internet.peer_info = p;
  }
  EXPECT_FALSE(search_hop_order(cands, request, domain, cache, [] { return 0u; }).has_value());
}

}  // namespace
}  // namespace brisel::rt_test
