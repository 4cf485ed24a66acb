// Entry filters by dial info: which peers (and whether the own node) pass the inbound filter (a dial
// info of a kind) and the outbound filter (can connect to a dial info).
#include <gtest/gtest.h>

#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

Address v6_addr(std::uint8_t first) {
  std::array<std::uint8_t, 16> o{};
  o[0] = 0x20;
  o[1] = 0x01;
  o[15] = first;
  return Address::ipv6(o);
}
DialInfoDetail tcp(const Address& a) { return DialInfoDetail{DialInfoClass::Direct, DialInfoTCP{SocketAddress{a, 5150}}}; }
DialInfoDetail udp_at(const Address& a) { return DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 5150}}}; }
const Address kV4 = Address::ipv4({8, 8, 4, 4});

TEST(RtEntryFilters, DialInfoFilterNeedsBothTheProtocolAndTheAddressType) {
  const DialInfoFilter tcp_v4{set_of<ProtocolTypeSet>(ProtocolType::TCP), set_of<AddressTypeSet>(AddressType::IPV4)};
  const DialInfo ws_v4 = DialInfoWS{SocketAddress{kV4, 80}, "8.8.4.4/ws"};
  struct Case {
    DialInfoFilter filter;
    DialInfo dial_info;
    bool matches;
  } cases[] = {
      {tcp_v4, tcp(kV4).dial_info, true},
      {tcp_v4, udp_at(kV4).dial_info, false},
      {tcp_v4, tcp(v6_addr(1)).dial_info, false},
      {tcp_v4, ws_v4, false},
      {DialInfoFilter{}, ws_v4, true},
      {DialInfoFilter{ProtocolTypeSet{}, AddressTypeSet::all()}, tcp(kV4).dial_info, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_info_filter_matches(c.filter, c.dial_info), c.matches);
}

class RtEntryFilterTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.start().has_value()); }

  // Registers a peer and returns its id.
  NodeId add(unsigned bucket, PeerInfoPtr (*make)(const NodeId&)) {
    const NodeId id = id_in_bucket(node.own_id(), bucket, 1);
    auto r = node.table->register_node_with_peer_info(make(id), false);
    EXPECT_TRUE(r) << r.error();
    return id;
  }
  // Whether the entry of `id` passes `filter` (the entry must be known).
  bool passes(const CandidateFilter& filter, const NodeId& id) {
    auto set = node.table->take_entry_snapshot(node.table->now(), BucketEntryState::Punished);
    for (const auto& s : *set) {
      if (s.node_id(CRYPTO_KIND_BRS0) == id) return filter(&s, node.table->now());
    }
    ADD_FAILURE() << "entry not in the snapshot";
    return false;
  }
  RtNode node;
};

PeerInfoPtr public_tcp_v4(const NodeId& id) { return peer_info(id, RoutingDomain::PublicInternet, {tcp(kV4)}); }
PeerInfoPtr public_udp_v4_tcp_v6(const NodeId& id) {
  return peer_info(id, RoutingDomain::PublicInternet, {udp_at(Address::ipv4({8, 8, 8, 8})), tcp(v6_addr(2))});
}
PeerInfoPtr local_tcp_v4(const NodeId& id) {
  return peer_info(id, RoutingDomain::LocalNetwork, {tcp(Address::ipv4({10, 0, 0, 9}))});
}
PeerInfoPtr public_without_ws(const NodeId& id) {
  auto p = peer_info(id, RoutingDomain::PublicInternet, {udp_at(Address::ipv4({8, 8, 8, 9}))});
  std::const_pointer_cast<PeerInfo>(p)->node_info.outbound_protocols = set_of<ProtocolTypeSet>(ProtocolType::UDP, ProtocolType::TCP);
  return p;
}
PeerInfoPtr public_v4_only(const NodeId& id) {
  auto p = peer_info(id, RoutingDomain::PublicInternet, {udp_at(Address::ipv4({8, 8, 8, 10}))});
  std::const_pointer_cast<PeerInfo>(p)->node_info.address_types = set_of<AddressTypeSet>(AddressType::IPV4);
  return p;
}

TEST_F(RtEntryFilterTable, InboundFilterLooksForAMatchingDialInfoInTheDomain) {
  const NodeId a = add(1, public_tcp_v4);
  const NodeId b = add(2, public_udp_v4_tcp_v6);
  const NodeId c = add(3, local_tcp_v4);
  const DialInfoFilter tcp_v4{set_of<ProtocolTypeSet>(ProtocolType::TCP), set_of<AddressTypeSet>(AddressType::IPV4)};
  auto pub = node.table->make_inbound_dial_info_entry_filter(RoutingDomain::PublicInternet, tcp_v4);
  EXPECT_TRUE(passes(pub, a));
  EXPECT_FALSE(passes(pub, b));
  // c has a matching dial info, but only in LocalNetwork.
  EXPECT_FALSE(passes(pub, c));
  auto loc = node.table->make_inbound_dial_info_entry_filter(RoutingDomain::LocalNetwork, tcp_v4);
  EXPECT_TRUE(passes(loc, c));
  EXPECT_FALSE(passes(loc, a));
}

TEST_F(RtEntryFilterTable, InboundFilterJudgesTheOwnNodeWhenMade) {
  const DialInfoFilter tcp_v4{set_of<ProtocolTypeSet>(ProtocolType::TCP), set_of<AddressTypeSet>(AddressType::IPV4)};
  auto before = node.table->make_inbound_dial_info_entry_filter(RoutingDomain::PublicInternet, tcp_v4);
  EXPECT_FALSE(before(nullptr, node.table->now()));
  {
    std::lock_guard lock(node.domains.public_internet->mutex);
    node.domains.public_internet->own_peer_info =
        peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp_at(kV4), tcp(kV4)});
  }
  auto after = node.table->make_inbound_dial_info_entry_filter(RoutingDomain::PublicInternet, tcp_v4);
  EXPECT_TRUE(after(nullptr, node.table->now()));
  // A filter already made keeps its answer.
  EXPECT_FALSE(before(nullptr, node.table->now()));
  EXPECT_FALSE(node.table->make_inbound_dial_info_entry_filter(RoutingDomain::LocalNetwork, tcp_v4)(nullptr, 0));
}

TEST_F(RtEntryFilterTable, OutboundFilterReadsTheOutboundProtocolsAndAddressTypes) {
  const NodeId no_ws = add(1, public_without_ws);
  const NodeId v4_only = add(2, public_v4_only);
  const NodeId all = add(3, public_tcp_v4);
  const NodeId local = add(4, local_tcp_v4);
  const DialInfo ws_v6 = DialInfoWS{SocketAddress{v6_addr(3), 80}, "[2001::3]/ws"};
  auto filter = node.table->make_outbound_dial_info_entry_filter(RoutingDomain::PublicInternet, ws_v6);
  EXPECT_FALSE(passes(filter, no_ws));
  EXPECT_FALSE(passes(filter, v4_only));
  EXPECT_TRUE(passes(filter, all));
  EXPECT_FALSE(passes(filter, local));
  EXPECT_TRUE(filter(nullptr, 0));

  {
    std::lock_guard lock(node.domains.public_internet->mutex);
    node.domains.public_internet->outbound_protocols = set_of<ProtocolTypeSet>(ProtocolType::UDP);
  }
  EXPECT_TRUE(filter(nullptr, 0));
  EXPECT_FALSE(node.table->make_outbound_dial_info_entry_filter(RoutingDomain::PublicInternet, ws_v6)(nullptr, 0));
}

TEST_F(RtEntryFilterTable, SelectionThroughTheFilterSkipsPeersWithoutAMatch) {
  const NodeId a = add(1, public_tcp_v4);
  add(2, public_udp_v4_tcp_v6);
  add(3, local_tcp_v4);
  const DialInfoFilter tcp_v4{set_of<ProtocolTypeSet>(ProtocolType::TCP), set_of<AddressTypeSet>(AddressType::IPV4)};
  auto found = node.table->find_closest_nodes(
      10, as_typed_coordinate(node.own_id()), {node.table->make_inbound_dial_info_entry_filter(RoutingDomain::PublicInternet, tcp_v4)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].best_node_id(), a);
}

}  // namespace
}  // namespace brisel::rt_test
