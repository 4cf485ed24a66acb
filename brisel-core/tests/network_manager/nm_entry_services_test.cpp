// Entry services and counters the network manager keeps beside the routing table: a node's key
// per routing domain, clearing last flows and route transfer accounting.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/routing_table/bucket_entry/entry_flows.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_use.hpp"

namespace brisel {
namespace {

Flow flow_of(ProtocolType p, AddressType a) {
  const Address addr = a == AddressType::IPV4 ? Address::ipv4({10, 0, 0, 1}) : Address::ipv6({0x3f, 0xff});
  return Flow{PeerAddress{SocketAddress{addr, 5150}, p}, std::nullopt};
}

BucketEntryLiveState entry_with_all_flows() {
  BucketEntryLiveState e;
  for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    for (auto a : {AddressType::IPV6, AddressType::IPV4}) e.last_flows[TransportKey{p, a}] = {flow_of(p, a), 7};
  }
  return e;
}

TEST(EntryLastFlows, ClearByFilterAndByTransport) {
  struct Case {
    std::uint8_t protocols;
    std::uint8_t addresses;
    std::size_t left;
  };
  const Case cases[] = {{7, 3, 0}, {0x2, 0x1, 5}, {0, 3, 6}, {0x2, 0x2, 5}, {0x5, 0x3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.protocols) << "/" << int(c.addresses));
    auto e = entry_with_all_flows();
    DialInfoFilter f{ProtocolTypeSet::from_bits(c.protocols), AddressTypeSet::from_bits(c.addresses)};
    clear_last_flows(e, f);
    EXPECT_EQ(e.last_flows.size(), c.left);
    for (const auto& [key, flow] : e.last_flows) {
      EXPECT_FALSE(f.protocol_type_set.contains(key.protocol_type) && f.address_type_set.contains(key.address_type));
    }
  }
  // TCP over IPv4 only: UDP, WS and TCP over IPv6 stay.
  auto e = entry_with_all_flows();
  clear_last_flows(e, make_filter(DialInfoTCP{SocketAddress{Address::ipv4({10, 0, 0, 1}), 1}}));
  EXPECT_FALSE(e.last_flows.contains(TransportKey{ProtocolType::TCP, AddressType::IPV4}));
  EXPECT_TRUE(e.last_flows.contains(TransportKey{ProtocolType::TCP, AddressType::IPV6}));

  clear_last_flow(e, TransportKey{ProtocolType::UDP, AddressType::IPV6});
  clear_last_flow(e, TransportKey{ProtocolType::UDP, AddressType::IPV6});  // nothing left to remove
  EXPECT_EQ(e.last_flows.size(), 4u);
}

TEST(EntryLastFlows, MakeFilterNamesOneProtocolAndAddressType) {
  const auto f = make_filter(DialInfoWS{SocketAddress{Address::ipv6({0x3f, 0xff}), 80}, "x"});
  EXPECT_EQ(f.protocol_type_set.bits, 4);
  EXPECT_EQ(f.address_type_set.bits, 1);
}

TEST(EntryPublicKey, LastKeyOfTheDomainsPeerInfo) {
  BucketEntryLiveState e;
  EXPECT_FALSE(public_key_for_routing_domain(e, RoutingDomain::PublicInternet));
  auto info = std::make_shared<PeerInfo>();
  info->routing_domain = RoutingDomain::PublicInternet;
  e.domain(RoutingDomain::PublicInternet).peer_info = info;
  EXPECT_FALSE(public_key_for_routing_domain(e, RoutingDomain::PublicInternet));  // no keys

  auto two = std::make_shared<PeerInfo>(*info);
  two->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 1))},
                                     CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 2))}};
  e.domain(RoutingDomain::PublicInternet).peer_info = two;
  auto key = public_key_for_routing_domain(e, RoutingDomain::PublicInternet);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->value.bytes, Bytes(32, 2));
  EXPECT_FALSE(public_key_for_routing_domain(e, RoutingDomain::LocalNetwork));
}

TEST(RouteAccounting, BytesUpStartAndAccumulate) {
  std::map<RouteId, PerRouteStats> stats;
  const RouteId route{CRYPTO_KIND_BRS0, BareRouteId(Bytes(32, 9))};
  add_route_bytes_up(stats, route, 100);
  EXPECT_EQ(stats[route].transfer_accounting.current_transfer.up, 100u);
  EXPECT_EQ(stats[route].transfer_accounting.current_transfer.down, 0u);
  add_route_bytes_up(stats, route, 50);
  EXPECT_EQ(stats[route].transfer_accounting.current_transfer.up, 150u);
  EXPECT_TRUE(stats[route].transfer_accounting.rolling_transfers.empty());
}

TEST(RelayLatency, StatisticsOverTheLatestFifty) {
  RelayLatencyAccounting acc;
  LatencyStats st;
  for (TimestampDuration v = 10; v >= 1; --v) st = record_relay_latency(acc, v);
  EXPECT_EQ(st.fastest, 1u);
  EXPECT_EQ(st.slowest, 10u);
  EXPECT_EQ(st.average, 5u);  // 55 / 10
  EXPECT_EQ(st.tm90, 5u);     // mean of the 9 smallest
  EXPECT_EQ(st.p90, 9u);
  EXPECT_EQ(st.tm75, 4u);     // mean of the 7 smallest
  EXPECT_EQ(st.p75, 7u);
  for (int i = 0; i < 50; ++i) st = record_relay_latency(acc, 0);
  EXPECT_EQ(acc.rolling_latencies.size(), 50u);
  EXPECT_EQ(st.slowest, 0u);  // the ten older values fell out
}

}  // namespace
}  // namespace brisel
