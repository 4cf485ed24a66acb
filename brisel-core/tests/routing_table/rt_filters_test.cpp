// Dial-info questions, candidate filters and orderings.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/candidate_filters.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rt_test {
namespace {

Address v6(std::initializer_list<std::uint8_t> head) {
  std::array<std::uint8_t, 16> o{};
  std::size_t i = 0;
  for (auto b : head) o[i++] = b;
  return Address::ipv6(o);
}

TEST(RtDialInfo, AccessorsOverALIst) {
  const std::vector<DialInfoDetail> empty;
  EXPECT_FALSE(has_dial_info(empty));
  EXPECT_TRUE(all_dial_info_direct(empty));
  EXPECT_TRUE(ip_blocks(empty, 56).empty());
  EXPECT_FALSE(shares_ip_block(empty, empty, 56));
  EXPECT_FALSE(all_dial_info_direct({DialInfoDetail{DialInfoClass::Blocked, DialInfoUDP{}}}));

  Address a = v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3});
  Address b = a;
  b.octets[7] = 0x80;  // after the 56th bit
  const DialInfoDetail da{DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 1}}};
  const DialInfoDetail db{DialInfoClass::Direct, DialInfoUDP{SocketAddress{b, 2}}};
  EXPECT_TRUE(shares_ip_block({da}, {db}, 56));
  EXPECT_FALSE(shares_ip_block({udp({1, 1, 1, 1}, 1)}, {udp({1, 1, 1, 2}, 1)}, 56));

  const Address v4a = Address::ipv4({9, 9, 9, 9});
  auto info = low_level_port_info({DialInfoDetail{DialInfoClass::Direct, DialInfoWS{SocketAddress{v4a, 80}, "x"}},
                                   DialInfoDetail{DialInfoClass::Direct, DialInfoTCP{SocketAddress{v4a, 80}}}});
  EXPECT_EQ(info.low_level_protocol_ports.size(), 1u);
  EXPECT_EQ(info.protocol_to_port.size(), 2u);
}

TEST(RtDialInfo, FilteredQueriesWalkTheOrderingStablyOrTheStoredList) {
  const DialInfoDetail tcp1{DialInfoClass::Mapped, DialInfoTCP{SocketAddress{Address::ipv4({9, 9, 9, 1}), 1}}};
  const DialInfoDetail udp2{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({9, 9, 9, 2}), 2}}};
  const DialInfoDetail udp3{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({9, 9, 9, 3}), 3}}};
  const DialInfoDetail ws4{DialInfoClass::Blocked, DialInfoWS{SocketAddress{Address::ipv4({9, 9, 9, 4}), 4}, "x"}};
  const std::vector<DialInfoDetail> list{tcp1, udp2, udp3, ws4};
  const DialInfoDetailFilter any = [](const DialInfoDetail&) { return true; };
  const DialInfoDetailFilter not_blocked = [](const DialInfoDetail& d) { return d.class_ != DialInfoClass::Blocked; };
  // By class only: udp2 and udp3 tie and keep their stored order.
  const DialInfoDetailOrdering by_class = [](const DialInfoDetail& a, const DialInfoDetail& b) { return a.class_ < b.class_; };
  auto ports = [](const std::vector<DialInfoDetail>& l) {
    std::vector<std::uint16_t> out;
    for (const auto& d : l) out.push_back(dial_info_socket_address(d.dial_info).port);
    return out;
  };
  EXPECT_EQ(ports(filtered_dial_info_details(list, nullptr, not_blocked)), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(ports(filtered_dial_info_details(list, by_class, any)), (std::vector<std::uint16_t>{2, 3, 1, 4}));
  EXPECT_EQ(first_filtered_dial_info_detail(list, nullptr, not_blocked), tcp1);
  EXPECT_EQ(first_filtered_dial_info_detail(list, by_class, not_blocked), udp2);
  EXPECT_EQ(first_filtered_dial_info_detail(list, by_class, [](const DialInfoDetail& d) { return d.class_ == DialInfoClass::Blocked; }),
            ws4);
  const std::vector<DialInfoDetail> empty;
  EXPECT_FALSE(first_filtered_dial_info_detail(empty, by_class, any));
  EXPECT_TRUE(filtered_dial_info_details(empty, nullptr, any).empty());
  EXPECT_FALSE(first_filtered_dial_info_detail(list, nullptr, [](const DialInfoDetail&) { return false; }));
}

TEST(RtDialInfo, LoopbackAndLinkLocal) {
  for (auto a : {Address::ipv4({127, 0, 0, 1}), Address::ipv4({127, 255, 255, 255}), Address::ipv4({169, 254, 1, 1}),
                 v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), v6({0xfe, 0x80}), v6({0xfe, 0xbf})}) {
    EXPECT_FALSE(address_is_not_loopback_or_link_local(a)) << a.to_string();
  }
  for (auto a : {Address::ipv4({128, 0, 0, 1}), Address::ipv4({169, 253, 0, 1}), Address::ipv4({10, 0, 0, 1}),
                 Address::ipv4({0, 0, 0, 0}), v6({}), v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), v6({0xfe, 0xc0}),
                 v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1})}) {
    EXPECT_TRUE(address_is_not_loopback_or_link_local(a)) << a.to_string();
  }
}

TEST(RtOrderings, SocketAddressesPreferThePort) {
  const SocketAddress a{Address::ipv4({10, 0, 0, 1}), 5150};
  const SocketAddress b{Address::ipv4({10, 0, 0, 1}), 80};
  EXPECT_TRUE(order_socket_addresses_preferring_port(a, b, 5150));
  EXPECT_FALSE(order_socket_addresses_preferring_port(b, a, 5150));
  EXPECT_TRUE(order_socket_addresses_preferring_port(SocketAddress{Address::ipv4({192, 168, 0, 2}), 1},
                                                     SocketAddress{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1}, 0));
}

class RtFilters : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.start().has_value()); }
  RtNode node;
};

TEST_F(RtFilters, RelayCandidatesNeedASteadyDirectTransport) {
  const std::vector<Capability> rlay{Capability("RLAY")};
  const NodeId a = id_in_bucket(node.own_id(), 0, 1);
  auto r = node.table->register_node_with_peer_info(public_peer(a, 1, kStart, rlay), false);
  ASSERT_TRUE(r.has_value());
  const TransportKey udp4{ProtocolType::UDP, AddressType::IPV4};
  auto own = peer_info(node.own_id(), RoutingDomain::PublicInternet, {udp({1, 2, 3, 4}, 5150)});
  auto filter = relay_candidate_filter(own, ProtocolTypeSet::all(), AddressTypeSet::all(), 56);
  auto snapshot = [&] { return (*node.table->take_entry_snapshot(kStart, BucketEntryState::Punished))[0]; };
  // Initial: refused.
  const auto initial = snapshot();
  EXPECT_FALSE(filter(&initial, kStart));
  r->node_ref.operate_mut([&](BucketEntryLiveState& st) { st.answer_rcvd(kStart - 2, kStart - 1, 1, udp4); });
  auto s = snapshot();
  ASSERT_EQ(s.state(), BucketEntryState::Unreliable);
  EXPECT_TRUE(filter(&s, kStart));
  // One lost question on that transport since its last answer: refused.
  s.per_transport_stats[udp4].recent_lost_questions = 1;
  EXPECT_FALSE(filter(&s, kStart));
  // Sharing our block: refused.
  // Sharing our block (our own dial info on the candidate's address): refused.
  const auto fresh = snapshot();
  auto same_block = peer_info(node.own_id(), RoutingDomain::PublicInternet,
                              {fresh.peer_info(RoutingDomain::PublicInternet)->node_info.dial_info_detail_list[0]});
  auto near = relay_candidate_filter(same_block, ProtocolTypeSet::all(), AddressTypeSet::all(), 56);
  EXPECT_TRUE(filter(&fresh, kStart));
  EXPECT_FALSE(near(&fresh, kStart));
  EXPECT_FALSE(filter(nullptr, kStart));

  EXPECT_EQ(node_id_of_kind(r->node_ref, CRYPTO_KIND_BRS0), a);
  EXPECT_EQ(node_id_of_kind(r->node_ref, CryptoKind("ZZZ0")), std::nullopt);
}

TEST_F(RtFilters, PeerRefreshCandidatesPassEveryTestOrAreRefusedForTheOneThatFails) {
  const std::vector<Capability> all{Capability("RLAY"), Capability("SGNL"), Capability("ROUT"), Capability("DIAL")};
  const NodeId id = id_in_bucket(node.own_id(), 0, 1);
  ASSERT_TRUE(node.table->register_node_with_peer_info(public_peer(id, 1, kStart, all), false).has_value());
  EntrySnapshot base = (*node.table->take_entry_snapshot(kStart, BucketEntryState::Punished))[0];
  ASSERT_EQ(base.state(), BucketEntryState::Initial);
  base.rpc_stats.first_steady_answer_ts = kStart - 1;
  base.rpc_stats.last_question_ts = std::nullopt;
  constexpr TimestampDuration kMinAge = 10'000'000;
  struct Case {
    std::string name;
    std::function<void(EntrySnapshot&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"every test passes (Initial, never asked)", [](EntrySnapshot&) {}, true},
      {"Reliable", [](EntrySnapshot& e) { e.state_reason = BucketEntryStateReason::reliable(); }, true},
      {"asked exactly the minimum age ago", [](EntrySnapshot& e) { e.rpc_stats.last_question_ts = kStart - kMinAge; }, true},
      {"Dead", [](EntrySnapshot& e) { e.state_reason = BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveSendFailures); }, false},
      {"no id of the kind", [](EntrySnapshot& e) { e.node_ids.items[0].kind = CryptoKind("ZZZ0"); }, false},
      {"a capability short",
       [&](EntrySnapshot& e) {
         auto pi = std::make_shared<PeerInfo>(*e.public_internet.peer_info);
         pi->node_info.capabilities = {Capability("RLAY"), Capability("SGNL"), Capability("ROUT")};
         e.public_internet.peer_info = pi;
       },
       false},
      {"a LocalNetwork peer info only",
       [](EntrySnapshot& e) {
         e.local_network.peer_info = e.public_internet.peer_info;
         e.public_internet.peer_info = nullptr;
       },
       false},
      {"asked 1 s ago", [](EntrySnapshot& e) { e.rpc_stats.last_question_ts = kStart - 1'000'000; }, false},
      {"not in a run of answers", [](EntrySnapshot& e) { e.rpc_stats.first_steady_answer_ts = std::nullopt; }, false},
  };
  auto refresh = peer_refresh_candidate_filter(CRYPTO_KIND_BRS0, kStart, kMinAge);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntrySnapshot e = base;
    c.change(e);
    EXPECT_EQ(refresh(&e, kStart), c.accepted);
  }
  EXPECT_FALSE(refresh(nullptr, kStart));
}

TEST(RtOrderings, ByDistanceToTheKeyAndByCountThenDistance) {
  auto id = [](std::initializer_list<std::uint8_t> head) {
    Bytes b(32, 0);
    std::size_t i = 0;
    for (auto x : head) b[i++] = x;
    return NodeId{CRYPTO_KIND_BRS0, BareNodeId(b)};
  };
  Bytes k(32, 0);
  k[0] = 0x80;
  const HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(k)};
  // Distances to the key: 0x81.. -> 0x01, 0x90.. -> 0x10, 0x01.. -> 0x81, 0x80 0x01 -> 0x00 0x01.
  const NodeId near = id({0x80, 0x01}), n1 = id({0x81}), n2 = id({0x90}), far = id({0x01});
  std::vector<NodeId> ids{far, n2, near, n1};
  std::stable_sort(ids.begin(), ids.end(), [&](const NodeId& a, const NodeId& b) { return order_by_distance_to_key(a, b, key); });
  EXPECT_EQ(ids, (std::vector<NodeId>{near, n1, n2, far}));
  EXPECT_FALSE(order_by_distance_to_key(n1, n1, key));

  struct Counted {
    std::size_t count;
    NodeId id;
  };
  std::vector<Counted> items{{1, near}, {3, far}, {1, n1}, {3, n2}, {0, near}};
  std::stable_sort(items.begin(), items.end(), [&](const Counted& a, const Counted& b) {
    return order_by_count_then_distance(a.count, a.id, b.count, b.id, key);
  });
  std::vector<std::pair<std::size_t, NodeId>> got;
  for (const auto& c : items) got.emplace_back(c.count, c.id);
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, NodeId>>{{3, n2}, {3, far}, {1, near}, {1, n1}, {0, near}}));
}

}  // namespace
}  // namespace brisel::rt_test
