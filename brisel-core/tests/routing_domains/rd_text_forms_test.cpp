// Text forms of peer infos and domain counters, the short forms, the key-group merge, and the
// routing table's crypto-kind filter and fastest-first order, against fixed strings and cases.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/routing_domains/entry_filters.hpp"
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"

namespace brisel::rd_text_forms_test {
namespace {

NodeId tf_id(std::uint8_t b) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, b))}; }

DialInfoDetail tf_udp(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  return DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4(a), port}}};
}

TEST(RoutingDomainTextForms, PeerInfoNodeInfoAndRelays) {
  PeerInfo peer;
  peer.routing_domain = RoutingDomain::PublicInternet;
  peer.node_ids.items = {tf_id(1)};
  NodeInfo& info = peer.node_info;
  info.timestamp = 42;
  info.envelope_support = {FourCC("ENV0")};
  info.capabilities = {FourCC("RLAY"), FourCC("DHTV")};
  info.outbound_protocols.insert(ProtocolType::TCP);
  info.outbound_protocols.insert(ProtocolType::UDP);
  info.address_types.insert(AddressType::IPV4);
  const std::string id_text = typed_key_display(tf_id(1));
  // Nothing in the lists: "None" under each, indented inside the peer info.
  EXPECT_EQ(peer_info_text(peer),
            "routing_domain: PublicInternet\n"
            "node_ids: [" + id_text + "]\n"
            "node_info:\n"
            "    timestamp:          42\n"
            "    envelope_support:   [ENV0]\n"
            "    crypto_info_list:\n"
            "\n"
            "    capabilities:       [RLAY, DHTV]\n"
            "    outbound_protocols: UDP | TCP\n"
            "    address_types:      IPV4\n"
            "    dial_info_detail_list:\n"
            "    None\n"
            "    relay_info_list:\n"
            "    None");

  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 1))}};
  info.dial_info_detail_list = {tf_udp({11, 0, 0, 1}, 5150), tf_udp({11, 0, 0, 2}, 5151)};
  RelayInfo relay;
  relay.timestamp = 7;
  relay.node_ids.items = {tf_id(2)};
  relay.outbound_protocols.insert(ProtocolType::WS);
  relay.dial_info_detail_list = {tf_udp({11, 0, 0, 3}, 1)};
  info.relay_info_list = {relay};
  info.outbound_protocols = ProtocolTypeSet{};
  const std::string key_text = bare_key_to_text(Bytes(32, 1));
  EXPECT_EQ(node_info_text(info),
            "timestamp:          42\n"
            "envelope_support:   [ENV0]\n"
            "crypto_info_list:\n"
            "    0: BRS0: " + key_text + "\n"
            "capabilities:       [RLAY, DHTV]\n"
            "outbound_protocols: \n"
            "address_types:      IPV4\n"
            "dial_info_detail_list:\n"
            "    0: Direct:udp|11.0.0.1:5150\n"
            "    1: Direct:udp|11.0.0.2:5151\n"
            "relay_info_list:\n"
            "    0:\n"
            "        timestamp: 7\n"
            "        node_ids: [" + typed_key_display(tf_id(2)) + "]\n"
            "        outbound_protocols: WS\n"
            "        address_types: \n"
            "        dial_info_detail_list:\n"
            "            Direct:udp|11.0.0.3:1\n"
            "        relay_kind: inbound");
  EXPECT_EQ(relay_info_text(relay, true).substr(relay_info_text(relay, true).rfind('\n') + 1), "relay_kind: Inbound");
  EXPECT_EQ(indent_text("a\r\n\nb\n"), "    a\n\n    b\n");
}

TEST(RoutingDomainTextForms, CountersAndTheLowWaterMark) {
  LowWaterMark mark;
  EXPECT_EQ(low_water_mark_text(mark), "None");
  EXPECT_EQ(low_water_mark_text(mark, true), "None");
  mark.per_crypto_kind[CRYPTO_KIND_BRS0] = CapabilityCounts{1, 0, 1};
  EXPECT_EQ(low_water_mark_text(mark), "BRS0({any=1, connectivity=0, distance_metric=1})");
  mark.per_crypto_kind[FourCC("ZZZ0")] = CapabilityCounts{2, 2, 2};
  EXPECT_EQ(low_water_mark_text(mark, true),
            "BRS0: {any=1, connectivity=0, distance_metric=1}\nZZZ0: {any=2, connectivity=2, distance_metric=2}");
  EXPECT_EQ(capability_counts_text(CapabilityCounts{3, 2, 1}, true), "any=3\nconnectivity=2\ndistance_metric=1");
  EntrySummaryDetail d;
  d.live.any_capabilities = 5;
  EXPECT_EQ(entry_summary_detail_text(d),
            "total:{any=0, connectivity=0, distance_metric=0} / maybe_live:{any=0, connectivity=0, distance_metric=0} / "
            "live:{any=5, connectivity=0, distance_metric=0} / live_external:{any=0, connectivity=0, distance_metric=0} / "
            "responsive:{any=0, connectivity=0, distance_metric=0}");
  EXPECT_EQ(entry_summary_detail_text(d, true).substr(0, 51), "total: {any=0, connectivity=0, distance_metric=0}\nm");
}

TEST(RoutingDomainTextForms, ShortForms) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } counts[] = {{0, "0B"},          {1023, "1023B"},         {1024, "1.000KB"},       {1536, "1.500KB"},
                {1ull << 20, "1.000MB"}, {(1ull << 20) * 3 / 2, "1.500MB"}, {1ull << 30, "1.000GB"}};
  for (const auto& c : counts) EXPECT_EQ(fmt_byte_count(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(protocol_address_pair_text(ProtocolType::TCP, AddressType::IPV4), "TCP/IPV4");
  EXPECT_EQ(typed_key_with_number_text(tf_id(3), 17), typed_key_display(tf_id(3)) + ":17");
  EXPECT_EQ(send_descriptor_marker(false), "");
  EXPECT_EQ(send_descriptor_marker(true), "+senddesc");
  EXPECT_EQ(descriptor_mode_marker(DescriptorMarkerMode::Want), "+wantdesc");
  EXPECT_EQ(descriptor_mode_marker(DescriptorMarkerMode::Have), "");
  EXPECT_EQ(descriptor_mode_marker(DescriptorMarkerMode::Send), "+senddesc");
}

TEST(RoutingDomainTextForms, KeyGroupMergeReplacesAppendsAndSorts) {
  const NodeId other_a{FourCC("ZZZ0"), BareNodeId(Bytes(32, 9))};
  const NodeId other_b{FourCC("ZZZ0"), BareNodeId(Bytes(32, 8))};
  NodeIdGroup group;
  typed_key_group_merge(group, {other_a, tf_id(1)});
  EXPECT_EQ(group.items, (std::vector<NodeId>{tf_id(1), other_a}));
  // Same kind again: replaced in place, not grown; the later of two wins.
  typed_key_group_merge(group, {tf_id(2), other_b, other_a});
  EXPECT_EQ(group.items, (std::vector<NodeId>{tf_id(2), other_a}));
  typed_key_group_merge(group, {});
  EXPECT_EQ(group.items, (std::vector<NodeId>{tf_id(2), other_a}));
}

TEST(RoutingDomainTextForms, CryptoKindFilterAndFastestOrder) {
  rt_test::RtNode node;
  ASSERT_TRUE(node.start().has_value());
  auto ref = node.table->register_node_with_peer_info(rt_test::public_peer(rt_test::id_in_bucket(node.own_id(), 3, 1), 3), false);
  ASSERT_TRUE(ref.has_value());
  auto set = node.table->take_entry_snapshot(rt_test::kStart, BucketEntryState::Punished);
  ASSERT_EQ(set->size(), 1u);
  const EntrySnapshot& entry = (*set)[0];
  EXPECT_TRUE(crypto_kind_entry_filter(CRYPTO_KIND_BRS0)(&entry, 0));
  EXPECT_FALSE(crypto_kind_entry_filter(FourCC("ZZZ0"))(&entry, 0));
  EXPECT_TRUE(crypto_kind_entry_filter(CRYPTO_KIND_BRS0)(nullptr, 0));
  EXPECT_FALSE(crypto_kind_entry_filter(FourCC("ZZZ0"))(nullptr, 0));

  auto with = [&](BucketEntryStateReason reason, std::optional<TimestampDuration> average) {
    EntrySnapshot s = entry;
    s.state_reason = reason;
    if (average) {
      s.latency = LatencyStats{};
      s.latency->average = *average;
    } else {
      s.latency.reset();
    }
    return s;
  };
  const auto reliable_no_stats = with(BucketEntryStateReason::reliable(), std::nullopt);
  const auto unreliable_fast = with(BucketEntryStateReason::unreliable(), 1);
  const auto reliable_20 = with(BucketEntryStateReason::reliable(), 20'000);
  const auto reliable_10 = with(BucketEntryStateReason::reliable(), 10'000);
  const auto initial_none = with(BucketEntryStateReason::initial(), std::nullopt);
  const auto unreliable_none = with(BucketEntryStateReason::unreliable(), std::nullopt);
  EXPECT_LT(fastest_entry_order(&reliable_no_stats, &unreliable_fast), 0);
  EXPECT_GT(fastest_entry_order(&reliable_20, &reliable_10), 0);
  EXPECT_EQ(fastest_entry_order(&initial_none, &unreliable_none), 0);
  EXPECT_LT(fastest_entry_order(&initial_none, nullptr), 0);
  EXPECT_GT(fastest_entry_order(nullptr, &initial_none), 0);
  EXPECT_EQ(fastest_entry_order(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace brisel::rd_text_forms_test
