// Routing domains of flows, the overlap purge, the ping reasons, the fast-node pick and the route
// store's removal of a route set.
#include <gtest/gtest.h>

#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::rt_test {
namespace {

class RtSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public domain refuses 203.0.113.0/24 (a documentation block), as the real one does.
    node.domains.public_internet->contains = [](const Address& a) {
      return !is_local(a) && !(a.type == AddressType::IPV4 && a.octets[0] == 203 && a.octets[1] == 0 && a.octets[2] == 113) &&
             !(a.type == AddressType::IPV4 && (a.octets[0] == 169 || a.octets[0] == 0 || a.octets[0] == 192)) &&
             !(a.type == AddressType::IPV6 && a.octets[0] == 0xfe);
    };
    ASSERT_TRUE(node.start().has_value());
  }
  RtNode node;
};

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Address::ipv4({a, b, c, d}); }

TEST_F(RtSelection, RoutingDomainOfFlows) {
  auto& t = *node.table;
  EXPECT_EQ(t.routing_domain_for_flow(v4(203, 0, 113, 7), v4(10, 0, 0, 1)), std::nullopt);
  // 0.0.0.0 and 169.254/16 (unless the remote is link-local too) say nothing about the domain.
  node.domains.local_network->contains = [](const Address& a) {
    return is_local(a) || (a.type == AddressType::IPV4 && a.octets[0] == 192) ||
           (a.type == AddressType::IPV4 && a.octets[0] == 169);
  };
  EXPECT_EQ(t.routing_domain_for_flow(v4(192, 168, 1, 20), v4(0, 0, 0, 0)), RoutingDomain::LocalNetwork);
  EXPECT_EQ(t.routing_domain_for_flow(v4(8, 8, 8, 8), v4(169, 254, 9, 9)), RoutingDomain::PublicInternet);
  EXPECT_EQ(t.routing_domain_for_flow(v4(169, 254, 3, 4), v4(169, 254, 9, 9)), RoutingDomain::LocalNetwork);
  // A local address on one side and a public one on the other: PublicInternet, either way round.
  EXPECT_EQ(t.routing_domain_for_flow(v4(8, 8, 8, 8), v4(10, 0, 0, 1)), RoutingDomain::PublicInternet);
  EXPECT_EQ(t.routing_domain_for_flow(v4(10, 0, 0, 1), v4(8, 8, 8, 8)), RoutingDomain::PublicInternet);
  EXPECT_EQ(t.routing_domain_for_flow(v4(10, 0, 0, 1), std::nullopt), RoutingDomain::LocalNetwork);

  NodeInfo relayed;
  relayed.dial_info_detail_list = {udp({10, 0, 0, 5}, 1)};
  RelayInfo relay;
  relay.dial_info_detail_list = {udp({8, 8, 8, 8}, 1)};
  relayed.relay_info_list = {relay};
  EXPECT_FALSE(t.valid_routing_domains_of_node_info(relayed).contains(RoutingDomain::LocalNetwork));
  EXPECT_TRUE(t.valid_routing_domains_of_node_info(NodeInfo{}).empty());
}

TEST_F(RtSelection, OverlapPurgeComparesSocketAddressesOnly) {
  testing::LogCapture logs;
  const NodeId a = id_in_bucket(node.own_id(), 2, 1);
  const NodeId b = id_in_bucket(node.own_id(), 3, 1);
  ASSERT_TRUE(node.table->register_node_with_peer_info(
      peer_info(a, RoutingDomain::PublicInternet,
                {DialInfoDetail{DialInfoClass::Direct, DialInfoTCP{SocketAddress{v4(1, 2, 3, 4), 5150}}}}),
      false));
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(b, 7), false));
  NodeInfo own;
  EXPECT_EQ(node.table->purge_entries_overlapping_own_dial_info(RoutingDomain::PublicInternet, own), 0u);
  own.dial_info_detail_list = {udp({1, 2, 3, 4}, 5150)};
  node.table->take_kick_queue();
  EXPECT_EQ(node.table->purge_entries_overlapping_own_dial_info(RoutingDomain::PublicInternet, own), 1u);
  // Checked before the lookups below, whose released references queue kicks of their own.
  EXPECT_EQ(node.table->take_kick_queue(), (std::set<BucketIndex>{{CRYPTO_KIND_BRS0, 2}}));
  EXPECT_FALSE(node.table->lookup_node_ref(a)->has_value());
  EXPECT_TRUE(node.table->lookup_node_ref(b)->has_value());
  EXPECT_TRUE(logs.contains("rtab", "Purging entry " + typed_key_group_display(NodeIdGroup{{a}}) + " (dial info overlap with our own)"));
}

TEST_F(RtSelection, PingReasonsAndGroups) {
  auto own_pi = peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp({1, 2, 3, 4}, 5150)}, kStart + 42);
  node.domains.public_internet->own_peer_info = own_pi;
  const NodeId fresh = id_in_bucket(node.own_id(), 1, 1);
  const NodeId steady = id_in_bucket(node.own_id(), 1, 2);
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(fresh, 1), false));
  auto s = node.table->register_node_with_peer_info(public_peer(steady, 2), false);
  ASSERT_TRUE(s.has_value());
  // Reliable, asked 2 s after base, seen now at base + 10 s: reachability ping (lq <= u / 2).
  const Timestamp f = kStart - 65'000'000;
  s->node_ref.operate_mut([&](BucketEntryLiveState& st) {
    st.question_sent(f + 55'000'000 + 2'000'000, 1, true, {ProtocolType::UDP, AddressType::IPV4});
    st.answer_rcvd(f - 1, f, 1, {ProtocolType::UDP, AddressType::IPV4});
    st.per_sequence_ordering_stats[Ordering::Unordered].last_question_ts = f + 55'000'000 + 2'000'000;
    st.rpc_stats.last_seen_ts = f;
  });
  auto groups = node.table->get_nodes_needing_ping(RoutingDomain::PublicInternet, kStart);
  // The fresh node (Initial, never asked) and the steady one both need a reachability ping (UDP).
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups.at(100).size(), 2u);
  // Ordered by last seen: the never-seen node first.
  EXPECT_EQ(groups.at(100)[0].node_ref.best_node_id(), fresh);
  EXPECT_EQ(groups.at(100)[0].filter.dial_info_filter.protocol_type_set.bits, 1);

  // Five seconds later without the steady run moving on, base + 15 s: lq=2 s <= 7.5 s, still pinged.
  // A question 4,999,999 us ago keeps an Unreliable node quiet; exactly 5 s ago pings it.
  EntrySnapshot snap = (*node.table->take_entry_snapshot(kStart, BucketEntryState::Initial))[0];
  snap.state_reason = BucketEntryStateReason::unreliable();
  snap.per_sequence_ordering_stats.clear();
  snap.per_sequence_ordering_stats[Ordering::Unordered].last_question_ts = kStart - 4'999'999;
  PingContext ctx{true, kStart + 42, ProtocolTypeSet::all(), AddressTypeSet::all()};
  const auto& domain_pi = snap.peer_info(RoutingDomain::PublicInternet);
  ASSERT_TRUE(domain_pi);
  EXPECT_TRUE(reachability_ping_orderings(snap, RoutingDomain::PublicInternet, ctx).empty());
  snap.per_sequence_ordering_stats[Ordering::Unordered].last_question_ts = kStart - 5'000'000;
  EXPECT_TRUE(reachability_ping_orderings(snap, RoutingDomain::PublicInternet, ctx).contains(Ordering::Unordered));
  // Without a reachability reason an Unreliable node that has not seen our node info gets code 1.
  snap.per_sequence_ordering_stats[Ordering::Unordered].last_question_ts = kStart - 1;
  auto reason = node_ping_reason(RoutingDomain::PublicInternet, snap, ctx);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->code, 1);
  snap.public_internet.last_seen_our_node_info_ts = kStart + 42;
  EXPECT_EQ(node_ping_reason(RoutingDomain::PublicInternet, snap, ctx)->code, 0);
  snap.public_internet.node_status = NodeStatus{};
  EXPECT_FALSE(node_ping_reason(RoutingDomain::PublicInternet, snap, ctx).has_value());
  node.domains.public_internet->own_peer_info = nullptr;
}

TEST_F(RtSelection, PickFastNodeStaysWithinTheBestShare) {
  std::vector<NodeRef> keep;
  for (std::uint32_t i = 0; i < 21; ++i) {
    auto r = node.table->create_node_ref({id_in_bucket(node.own_id(), 0, i + 1)});
    ASSERT_TRUE(r.has_value());
    // Latencies 1..21 ms: the best four are the four fastest.
    r->operate_mut([&](BucketEntryLiveState& st) { st.answer_rcvd(kStart - (i + 1) * 1000, kStart, 1, {ProtocolType::UDP, AddressType::IPV4}); });
    keep.push_back(std::move(*r));
  }
  auto set = node.table->take_entry_snapshot(kStart, BucketEntryState::Initial);
  auto all = [](Candidate, Timestamp) { return true; };
  std::set<TimestampDuration> seen;
  for (std::uint32_t r = 0; r < 40; ++r) {
    auto pick = node.table->pick_fast_node(*set, all, 85.0f, [r] { return r; });
    ASSERT_TRUE(pick.has_value());
    seen.insert(pick->peer_stats().latency->average);
  }
  EXPECT_EQ(seen, (std::set<TimestampDuration>{1000, 2000, 3000, 4000}));
  EXPECT_FALSE(node.table->pick_fast_node(*set, [](Candidate, Timestamp) { return false; }, 85.0f).has_value());
}

TEST(RtRouteStore, RemovingARouteSetUnlinksItsKeysOnce) {
  RouteSpecStoreContentData content;
  const RouteId id{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 1))};
  const RouteId other{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 2))};
  const PublicKey k1{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 3))};
  const PublicKey k2{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 4))};
  RouteSetSpecDetail d1;
  d1.route_set[k1] = RouteSpecDetail{};
  RouteSetSpecDetail d2;
  d2.route_set[k2] = RouteSpecDetail{};
  content.details.emplace(id, std::move(d1));
  content.details.emplace(other, std::move(d2));
  content.id_by_key[k1] = id;
  content.id_by_key[k2] = other;
  EXPECT_TRUE(remove_detail(content, id).has_value());
  EXPECT_EQ(content.id_by_key.size(), 1u);
  EXPECT_TRUE(content.id_by_key.contains(k2));
  EXPECT_FALSE(remove_detail(content, id).has_value());
}

}  // namespace
}  // namespace brisel::rt_test
