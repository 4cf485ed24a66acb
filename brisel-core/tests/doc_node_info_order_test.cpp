// Orderings of addresses and dial info, and the node info / relay info constructors that sort by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <string>
#include <vector>

#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {
namespace {

Address v4(const char* text) { return *Address::parse_ipv4(text); }
Address v6(const char* text) { return *Address::parse_ipv6(text); }
DialInfo udp(Address a, std::uint16_t port) { return DialInfoUDP{SocketAddress{a, port}}; }
DialInfo tcp(Address a, std::uint16_t port) { return DialInfoTCP{SocketAddress{a, port}}; }
DialInfo ws(Address a, std::uint16_t port, std::string request) {
  return DialInfoWS{SocketAddress{a, port}, std::move(request)};
}
DialInfoDetail detail(DialInfoClass c, DialInfo d) { return DialInfoDetail{c, std::move(d)}; }

NodeId node_id(const char* kind, std::uint8_t first) {
  std::array<std::uint8_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(kind[i]);
  return NodeId{FourCC{k}, BareNodeId{Bytes(32, first)}};
}
NodeIdGroup ids(std::vector<NodeId> v) {
  NodeIdGroup g;
  for (auto& id : v) typed_key_group_add(g, std::move(id));
  return g;
}

TEST(DocNodeInfoOrder, AddressOrder) {
  struct Case {
    Address a, b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {v6("::1"), v4("0.0.0.0"), std::strong_ordering::less},  // every IPv6 before every IPv4
      {v4("10.0.0.2"), v4("10.0.0.10"), std::strong_ordering::less},
      {v4("10.0.0.10"), v4("9.255.255.255"), std::strong_ordering::greater},
      {v4("1.2.3.4"), v4("1.2.3.4"), std::strong_ordering::equal},
      {v6("1::"), v6("::ffff"), std::strong_ordering::greater},  // first group decides
      {v6("::2"), v6("::10"), std::strong_ordering::less},
      {v6("fe80::1"), v6("fe80::1"), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string() + " vs " + c.b.to_string());
    EXPECT_EQ(compare_address(c.a, c.b), c.want);
    EXPECT_EQ(compare_address(c.b, c.a), 0 <=> c.want);
  }
}

TEST(DocNodeInfoOrder, DialInfoAndDetailOrder) {
  struct Case {
    const char* name;
    DialInfoDetail a, b;
    std::strong_ordering want;
  };
  const auto D = DialInfoClass::Direct;
  const Case cases[] = {
      {"port after address", detail(D, udp(v4("1.1.1.1"), 9)), detail(D, udp(v4("1.1.1.2"), 1)),
       std::strong_ordering::less},
      {"port", detail(D, udp(v4("1.1.1.1"), 2)), detail(D, udp(v4("1.1.1.1"), 10)), std::strong_ordering::less},
      {"protocol before address", detail(D, tcp(v6("::1"), 1)), detail(D, udp(v4("9.9.9.9"), 9)),
       std::strong_ordering::greater},
      {"UDP TCP WS", detail(D, tcp(v4("9.9.9.9"), 9)), detail(D, ws(v6("::1"), 1, "a")),
       std::strong_ordering::less},
      {"ws request", detail(D, ws(v4("1.1.1.1"), 80, "h/a")), detail(D, ws(v4("1.1.1.1"), 80, "h/b")),
       std::strong_ordering::less},
      {"ws request prefix first", detail(D, ws(v4("1.1.1.1"), 80, "h")), detail(D, ws(v4("1.1.1.1"), 80, "h/")),
       std::strong_ordering::less},
      {"ws request unsigned bytes", detail(D, ws(v4("1.1.1.1"), 80, "\xc3")),
       detail(D, ws(v4("1.1.1.1"), 80, "z")), std::strong_ordering::greater},
      {"socket address before request", detail(D, ws(v4("1.1.1.1"), 81, "a")),
       detail(D, ws(v4("1.1.1.1"), 80, "z")), std::strong_ordering::greater},
      {"class first", detail(DialInfoClass::Mapped, udp(v6("::1"), 1)),
       detail(DialInfoClass::FullConeNAT, udp(v6("::1"), 1)), std::strong_ordering::less},
      {"class beats dial info", detail(DialInfoClass::Blocked, udp(v6("::1"), 1)),
       detail(DialInfoClass::Direct, ws(v4("9.9.9.9"), 9, "z")), std::strong_ordering::greater},
      {"equal", detail(D, ws(v4("1.1.1.1"), 80, "x")), detail(D, ws(v4("1.1.1.1"), 80, "x")),
       std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare_dial_info_detail(c.a, c.b), c.want);
    EXPECT_EQ(compare_dial_info_detail(c.b, c.a), 0 <=> c.want);
  }
}

TEST(DocNodeInfoOrder, RelayInfoNewSortsAndKeepsReachableClasses) {
  const auto r = relay_info_new(
      7, ids({node_id("BRS0", 1)}), ProtocolTypeSet::all(), AddressTypeSet::all(),
      {detail(DialInfoClass::FullConeNAT, udp(v4("1.1.1.1"), 1)),
       detail(DialInfoClass::Blocked, udp(v4("2.2.2.2"), 2)),
       detail(DialInfoClass::PortRestrictedNAT, tcp(v4("3.3.3.3"), 3)),
       detail(DialInfoClass::AddressRestrictedNAT, tcp(v4("4.4.4.4"), 4)),
       detail(DialInfoClass::Mapped, ws(v4("5.5.5.5"), 5, "x")),
       detail(DialInfoClass::Direct, tcp(v4("6.6.6.6"), 6)),
       detail(DialInfoClass::Direct, udp(v4("7.7.7.7"), 7))},
      RelayKind::Outbound);
  const std::vector<DialInfoDetail> want = {
      detail(DialInfoClass::Direct, udp(v4("7.7.7.7"), 7)),
      detail(DialInfoClass::Direct, tcp(v4("6.6.6.6"), 6)),
      detail(DialInfoClass::Mapped, ws(v4("5.5.5.5"), 5, "x")),
      detail(DialInfoClass::FullConeNAT, udp(v4("1.1.1.1"), 1)),
  };
  EXPECT_EQ(r.dial_info_detail_list, want);
  EXPECT_EQ(r.timestamp, 7u);
  EXPECT_EQ(r.relay_kind, RelayKind::Outbound);
  EXPECT_EQ(r.node_ids, ids({node_id("BRS0", 1)}));
}

TEST(DocNodeInfoOrder, NodeInfoNewSortsEveryList) {
  const auto relay = [](Timestamp ts, NodeIdGroup g) {
    return relay_info_new(ts, std::move(g), ProtocolTypeSet::all(), AddressTypeSet::all(), {}, RelayKind::Inbound);
  };
  const auto crypto = [](std::vector<std::uint8_t> key) { return CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey{Bytes(key)}}; };
  const auto r_late = relay(9, ids({node_id("BRS0", 0)}));
  const auto r_aaaa = relay(5, ids({node_id("AAA0", 0)}));
  const auto r_brs0_hi = relay(5, ids({node_id("BRS0", 2)}));
  const auto r_brs0_lo = relay(5, ids({node_id("BRS0", 1), node_id("ZZZ9", 0)}));

  const auto n = node_info_new(
      1, {FourCC{"ZZZ1"}, FourCC{"ZZZ0"}}, {crypto({2}), crypto({1, 5}), crypto({1})},
      {FourCC{"ZZZ5"}, FourCC{"APPM"}, FourCC{"SGNL"}}, ProtocolTypeSet::all(), AddressTypeSet::all(),
      {detail(DialInfoClass::Mapped, udp(v4("1.1.1.1"), 1)), detail(DialInfoClass::Direct, tcp(v4("2.2.2.2"), 2)),
       detail(DialInfoClass::Direct, udp(v6("::2"), 3))},
      {r_late, r_aaaa, r_brs0_hi, r_brs0_lo});

  EXPECT_EQ(n.envelope_support, (std::vector<EnvelopeVersion>{FourCC{"ZZZ0"}, FourCC{"ZZZ1"}}));
  EXPECT_EQ(n.capabilities, (std::vector<Capability>{FourCC{"APPM"}, FourCC{"SGNL"}, FourCC{"ZZZ5"}}));
  EXPECT_EQ(n.crypto_info_list, (std::vector<CryptoInfo>{crypto({1}), crypto({1, 5}), crypto({2})}));
  EXPECT_EQ(n.dial_info_detail_list,
            (std::vector<DialInfoDetail>{detail(DialInfoClass::Direct, udp(v6("::2"), 3)),
                                         detail(DialInfoClass::Direct, tcp(v4("2.2.2.2"), 2)),
                                         detail(DialInfoClass::Mapped, udp(v4("1.1.1.1"), 1))}));
  // Timestamp first; then node ids with BRS0 before other kinds.
  EXPECT_EQ(n.relay_info_list, (std::vector<RelayInfo>{r_brs0_lo, r_brs0_hi, r_aaaa, r_late}));

  // The same elements in another order build an equal value.
  const auto m = node_info_new(
      2, {FourCC{"ZZZ0"}, FourCC{"ZZZ1"}}, {crypto({1}), crypto({2}), crypto({1, 5})},
      {FourCC{"SGNL"}, FourCC{"ZZZ5"}, FourCC{"APPM"}}, ProtocolTypeSet::all(), AddressTypeSet::all(),
      {detail(DialInfoClass::Direct, udp(v6("::2"), 3)), detail(DialInfoClass::Mapped, udp(v4("1.1.1.1"), 1)),
       detail(DialInfoClass::Direct, tcp(v4("2.2.2.2"), 2))},
      {r_brs0_lo, r_late, r_brs0_hi, r_aaaa});
  EXPECT_TRUE(node_info_eq(n, m));
  EXPECT_EQ(n.relay_info_list, m.relay_info_list);
}

}  // namespace
}  // namespace brisel
