// The hop candidate test (each step it can fail, the shared-address reduction, the relay filter),
// the two routing-table entry walks, and the flows an entry forgets when its node changes relays.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/route_spec_store/entry_walks.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_hop_candidate.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

DialInfoDetail hop_detail(DialInfoClass c, ProtocolType p, Address a, std::uint16_t port = 5150) {
  SocketAddress sa{a, port};
  DialInfo d;
  switch (p) {
    case ProtocolType::UDP: d = DialInfoUDP{sa}; break;
    case ProtocolType::TCP: d = DialInfoTCP{sa}; break;
    case ProtocolType::WS: d = DialInfoWS{sa, "x/ws"}; break;
  }
  return DialInfoDetail{c, d};
}

Address hop_v6(std::uint8_t last_prefix_byte, std::uint8_t tail) {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, 0, 0, last_prefix_byte, 0, 0, 0, 0, 0, 0, 0, tail};
  return Address::ipv6(o);
}

RPCStats healthy_transport() {
  RPCStats s;
  s.first_steady_answer_ts = kStart;
  return s;
}

class RouteHopCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.start().has_value());
    const NodeId id = id_in_bucket(node.own_id(), 3, 1);
    auto ref = node.table->register_node_with_id(id, kStart);
    ASSERT_TRUE(ref.has_value());
    base.emplace(take_node_snapshot(*ref, kStart));
    base->state_reason.state = BucketEntryState::Reliable;
    auto pi = peer_info(id, RoutingDomain::PublicInternet,
                        {hop_detail(DialInfoClass::Direct, ProtocolType::UDP, Address::ipv4({11, 0, 0, 9}))}, kStart, true,
                        {Capability("RLAY"), Capability("ROUT")});
    base->public_internet.peer_info = pi;
    base->per_transport_stats[TransportKey{ProtocolType::UDP, AddressType::IPV4}] = healthy_transport();

    own_id = node.own_id();
    constraints.own_peer_info = peer_info(own_id, RoutingDomain::PublicInternet,
                                          {hop_detail(DialInfoClass::Direct, ProtocolType::UDP, Address::ipv4({11, 0, 0, 1})),
                                           hop_detail(DialInfoClass::Direct, ProtocolType::UDP, hop_v6(1, 1))});
    constraints.ipv6_prefix_size = 64;
  }

  // The base snapshot with its PublicInternet peer info changed by `edit`.
  EntrySnapshot with_info(const std::function<void(NodeInfo&)>& edit) const {
    EntrySnapshot s = *base;
    auto pi = std::make_shared<PeerInfo>(*base->public_internet.peer_info);
    edit(pi->node_info);
    s.public_internet.peer_info = pi;
    return s;
  }

  RtNode node;
  std::optional<EntrySnapshot> base;
  HopConstraints constraints;
  NodeId own_id;
};

TEST_F(RouteHopCandidate, EachStepRefusesOnItsOwn) {
  ASSERT_TRUE(is_hop_candidate(constraints, *base));
  struct Case {
    const char* what;
    std::function<EntrySnapshot()> make;
  };
  const std::vector<Case> cases = {
      {"initial state", [&] { auto s = *base; s.state_reason.state = BucketEntryState::Initial; return s; }},
      {"known on the local network too",
       [&] {
         auto s = *base;
         s.local_network.peer_info = peer_info(s.node_ids.items[0], RoutingDomain::LocalNetwork, {udp({10, 0, 0, 7}, 1)});
         return s;
       }},
      {"no node id", [&] { auto s = *base; s.node_ids.items.clear(); return s; }},
      {"protected drop span 19,999,999 us",
       [&] { auto s = *base; s.protected_drop_span = LatencyStats{}; s.protected_drop_span->tm90 = 19'999'999; return s; }},
      {"no PublicInternet record", [&] { auto s = *base; s.public_internet.peer_info.reset(); return s; }},
      {"lists us as its relay",
       [&] {
         return with_info([&](NodeInfo& n) {
           RelayInfo r;
           r.node_ids.items.push_back(own_id);
           n.relay_info_list.push_back(r);
         });
       }},
      {"no RLAY", [&] { return with_info([](NodeInfo& n) { n.capabilities = {Capability("ROUT")}; }); }},
      {"misses one of our envelope versions",
       [&] {
         auto pi = std::make_shared<PeerInfo>(*constraints.own_peer_info);
         pi->node_info.envelope_support.push_back(EnvelopeVersion("ENV9"));
         constraints.own_peer_info = pi;
         return *base;
       }},
      {"only a port-restricted detail",
       [&] {
         return with_info([](NodeInfo& n) { n.dial_info_detail_list[0].class_ = DialInfoClass::PortRestrictedNAT; });
       }},
      {"one lost question on its only transport",
       [&] { auto s = *base; s.per_transport_stats.begin()->second.recent_lost_questions = 1; return s; }},
      {"one failed send on its only transport",
       [&] { auto s = *base; s.per_transport_stats.begin()->second.failed_to_send = 1; return s; }},
      {"no steady answer on its only transport",
       [&] { auto s = *base; s.per_transport_stats.begin()->second.first_steady_answer_ts.reset(); return s; }},
      {"its protocol not allowed",
       [&] { constraints.protocol_types = set_of<ProtocolTypeSet>(ProtocolType::TCP); return *base; }},
      {"its address type not allowed",
       [&] { constraints.address_types = set_of<AddressTypeSet>(AddressType::IPV6); return *base; }},
  };
  for (const auto& c : cases) {
    const HopConstraints saved = constraints;
    const EntrySnapshot s = c.make();
    EXPECT_FALSE(is_hop_candidate(constraints, s)) << c.what;
    constraints = saved;
  }
}

TEST_F(RouteHopCandidate, ProtectedDropSpanOfTwentySecondsPassesAndNoneIsNoBar) {
  auto s = *base;
  s.protected_drop_span = LatencyStats{};
  s.protected_drop_span->tm90 = 20'000'000;
  EXPECT_TRUE(is_hop_candidate(constraints, s));
  s.protected_drop_span.reset();
  EXPECT_TRUE(is_hop_candidate(constraints, s));
}

TEST_F(RouteHopCandidate, AnUnhealthyDetailIsSkippedForTheNextOne) {
  auto s = with_info([](NodeInfo& n) {
    n.dial_info_detail_list.push_back(hop_detail(DialInfoClass::Direct, ProtocolType::TCP, Address::ipv4({11, 0, 0, 9})));
  });
  s.per_transport_stats[TransportKey{ProtocolType::UDP, AddressType::IPV4}].recent_lost_questions = 1;
  s.per_transport_stats[TransportKey{ProtocolType::TCP, AddressType::IPV4}] = healthy_transport();
  EXPECT_TRUE(is_hop_candidate(constraints, s));
}

TEST_F(RouteHopCandidate, SharedAddressLooksAtEveryDetailOfTheNode) {
  // A blocked detail, and one of a protocol we do not allow, still share our address.
  for (auto extra : {hop_detail(DialInfoClass::Blocked, ProtocolType::UDP, Address::ipv4({11, 0, 0, 1}), 9),
                     hop_detail(DialInfoClass::Direct, ProtocolType::WS, Address::ipv4({11, 0, 0, 1}), 9)}) {
    constraints.protocol_types = set_of<ProtocolTypeSet>(ProtocolType::UDP, ProtocolType::TCP);
    auto s = with_info([&](NodeInfo& n) { n.dial_info_detail_list.push_back(extra); });
    EXPECT_FALSE(is_hop_candidate(constraints, s));
  }
  // IPv4: any differing bit is another address; the port plays no part.
  auto other_v4 = with_info([](NodeInfo& n) {
    n.dial_info_detail_list.push_back(hop_detail(DialInfoClass::Blocked, ProtocolType::UDP, Address::ipv4({11, 0, 0, 3}), 1));
  });
  EXPECT_TRUE(is_hop_candidate(constraints, other_v4));
  auto same_v4_other_port = with_info([](NodeInfo& n) {
    n.dial_info_detail_list.push_back(hop_detail(DialInfoClass::Blocked, ProtocolType::UDP, Address::ipv4({11, 0, 0, 1}), 1));
  });
  EXPECT_FALSE(is_hop_candidate(constraints, same_v4_other_port));
}

TEST_F(RouteHopCandidate, IPv6AddressesShareAKeyWithinThePrefix) {
  auto with_v6 = [&](Address a) {
    return with_info([&](NodeInfo& n) { n.dial_info_detail_list.push_back(hop_detail(DialInfoClass::Blocked, ProtocolType::UDP, a)); });
  };
  const auto same_64 = with_v6(hop_v6(1, 0x77));  // differs from ours only in the last 64 bits
  const auto other_64 = with_v6(hop_v6(2, 1));     // differs inside the first 64 bits
  struct Case {
    std::uint32_t prefix;
    bool same_64_passes;
    bool other_64_passes;
  };
  for (const Case c : {Case{64, false, true}, Case{128, true, true}, Case{200, true, true}, Case{0, false, false},
                       Case{56, false, false}}) {
    constraints.ipv6_prefix_size = c.prefix;
    EXPECT_EQ(is_hop_candidate(constraints, same_64), c.same_64_passes) << c.prefix;
    EXPECT_EQ(is_hop_candidate(constraints, other_64), c.other_64_passes) << c.prefix;
  }
}

TEST_F(RouteHopCandidate, RelayFilterKeepsAcceptableNodesInOrder) {
  auto a = *base;
  auto b = *base;
  b.state_reason.state = BucketEntryState::Initial;
  auto c = *base;
  c.state_reason.state = BucketEntryState::Unreliable;
  c.taken_at = 7;
  auto kept = filter_hop_candidates(constraints, {a, b, c});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].taken_at, a.taken_at);
  EXPECT_EQ(kept[1].taken_at, 7u);
  HopConstraints none;
  EXPECT_TRUE(filter_hop_candidates(none, {a, c}).empty());
}

// ---- entry walks ----

class RouteEntryWalks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.start().has_value()); }
  NodeRef add(std::uint32_t salt) {
    auto ref = node.table->register_node_with_id(id_in_bucket(node.own_id(), 5, salt), kStart);
    EXPECT_TRUE(ref.has_value());
    ref->operate_mut([](BucketEntryLiveState& st) { st.updated_since_last_network_change = true; });
    return *ref;
  }
  static bool marked(const NodeRef& r) {
    return r.operate([](const BucketEntryLiveState& st) { return st.updated_since_last_network_change; });
  }
  RtNode node;
};

// A node behind a relay publishes a peer info naming another relay: the flows to the relay it no
// longer names are forgotten (sending there would reach a relay that no longer passes anything on,
// often one that stopped), those to the relay it still names and to the node itself are kept as
// an unchanged peer info keeps them (the newest one).
TEST_F(RouteEntryWalks, ANewPeerInfoForgetsTheFlowsToTheRelaysItNoLongerNames) {
  const NodeId id = id_in_bucket(node.own_id(), 7, 1);
  auto relay = [&](std::uint8_t last) {
    RelayInfo r;
    r.node_ids.items.push_back(id_in_bucket(node.own_id(), 8, last));
    r.dial_info_detail_list = {hop_detail(DialInfoClass::Direct, ProtocolType::UDP, Address::ipv4({11, 0, 0, last})),
                               hop_detail(DialInfoClass::Direct, ProtocolType::TCP, Address::ipv4({11, 0, 0, last}))};
    return r;
  };
  auto relayed_by = [&](std::vector<RelayInfo> relays, Timestamp ts) {
    auto pi = std::make_shared<PeerInfo>(*peer_info(id, RoutingDomain::PublicInternet, {}, ts));
    pi->node_info.relay_info_list = std::move(relays);
    return PeerInfoPtr(pi);
  };
  auto flow_to = [](ProtocolType p, std::uint8_t last) {
    return Flow{PeerAddress{SocketAddress{Address::ipv4({11, 0, 0, last}), 5150}, p}, std::nullopt};
  };
  constexpr TransportKey kUdp4{ProtocolType::UDP, AddressType::IPV4};
  constexpr TransportKey kTcp4{ProtocolType::TCP, AddressType::IPV4};
  struct Case {
    const char* name;
    std::vector<RelayInfo> next;
    std::map<TransportKey, Flow> flows;  // the UDP one is the newest
    std::vector<TransportKey> kept;
  };
  const std::vector<Case> cases = {
      {"the relay replaced: its flows go", {relay(6)}, {{kUdp4, flow_to(ProtocolType::UDP, 5)}, {kTcp4, flow_to(ProtocolType::TCP, 5)}}, {}},
      {"the relay kept: its newest flow stays", {relay(5)}, {{kUdp4, flow_to(ProtocolType::UDP, 5)}, {kTcp4, flow_to(ProtocolType::TCP, 5)}},
       {kUdp4}},
      {"the relay replaced, the node's own flow stays", {relay(6)},
       {{kUdp4, flow_to(ProtocolType::UDP, 2)}, {kTcp4, flow_to(ProtocolType::TCP, 5)}}, {kUdp4}},
      {"the newest flow to the former relay gives way to an older one", {relay(6)},
       {{kUdp4, flow_to(ProtocolType::UDP, 5)}, {kTcp4, flow_to(ProtocolType::TCP, 6)}}, {kTcp4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = std::make_shared<BucketEntry>(*node.registry, id, kStart);
    const std::vector<TransportKey> kept = entry->with_mut([&](BucketEntryLiveState& st) {
      entry->update_peer_info(st, RoutingDomain::PublicInternet, relayed_by({relay(5)}, kStart), kStart);
      for (const auto& [key, f] : c.flows) st.last_flows[key] = {f, key == kUdp4 ? kStart + 2 : kStart + 1};
      EXPECT_TRUE(entry->update_peer_info(st, RoutingDomain::PublicInternet, relayed_by(c.next, kStart + 10), kStart + 10));
      std::vector<TransportKey> out;
      for (const auto& [key, f] : st.last_flows) out.push_back(key);
      return out;
    });
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(RouteEntryWalks, NetworkChangeClearsEveryMarkButThePunished) {
  auto live = add(1);
  auto punished = add(2);
  punished.operate_mut([](BucketEntryLiveState& st) { st.punishment = PunishmentCause::Manual; });
  node.table->clear_network_change_marks();
  EXPECT_FALSE(marked(live));
  EXPECT_TRUE(marked(punished));
}

TEST_F(RouteEntryWalks, DroppedEntriesAreNeitherChangedNorSnapshotted) {
  BucketEntryList list;
  auto kept = std::make_shared<BucketEntry>(*node.registry, id_in_bucket(node.own_id(), 6, 1), kStart);
  std::weak_ptr<BucketEntry> gone;
  {
    auto dropped = std::make_shared<BucketEntry>(*node.registry, id_in_bucket(node.own_id(), 6, 2), kStart);
    dropped->with_mut([](BucketEntryLiveState& st) { st.updated_since_last_network_change = true; });
    gone = dropped;
    list.emplace(dropped.get(), gone);
  }
  list.emplace(kept.get(), kept);
  kept->with_mut([](BucketEntryLiveState& st) { st.updated_since_last_network_change = true; });
  clear_updated_since_last_network_change(list, kStart);
  EXPECT_FALSE(kept->with([](const BucketEntryLiveState& st) { return st.updated_since_last_network_change; }));
  auto snap = live_entry_snapshot(list, *node.registry, kStart, BucketEntryState::Punished);
  ASSERT_EQ(snap->node_refs.size(), 1u);
  EXPECT_EQ(snap->node_refs[0].entry(), kept);
  EXPECT_EQ(kept->ref_count(), 1u);
}

TEST_F(RouteEntryWalks, SnapshotByMinimumState) {
  add(1);
  add(2);
  const Timestamp t = kStart + 5;
  auto all = node.table->live_entry_snapshot(t, BucketEntryState::Punished);
  EXPECT_EQ(all->node_refs.size(), 2u);
  EXPECT_EQ(all->taken_at, t);
  auto none = node.table->live_entry_snapshot(t, BucketEntryState::Reliable);
  EXPECT_TRUE(none->node_refs.empty());
  EXPECT_EQ(none->taken_at, t);
  EXPECT_TRUE(none->registry.lookup<RoutingTable>() != nullptr);
}

}  // namespace
}  // namespace brisel::rt_test
