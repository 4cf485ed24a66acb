// The routing domains' pure rules: address classes, relay needs, the low water mark merge, the
// stages, the crypto-kind needs, the publication equality and contact-method selection.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/routing_domains/contact_methods.hpp"
#include "brisel-core/src/routing_table/routing_domains/domain_state.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_detail.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel::rd_test {
namespace {

// The octets are written from most to least significant, so {10, 1, 2, 3} reads as 10.1.2.3.
Address rd_v4(std::array<std::uint8_t, 4> o) { return Address::ipv4(o); }
// The text must be an IPv6 literal that parse_ipv6 accepts, because its result is dereferenced
// without a check.
Address rd_v6(std::string_view text) { return *Address::parse_ipv6(text); }

// UDP and TCP wrap the socket address directly. A protocol other than those two reaches the last
// return, which builds a WS URL from the same address and port, so the two agree.
DialInfoDetail rd_detail(DialInfoClass c, ProtocolType p, Address a, std::uint16_t port) {
  const SocketAddress sa{a, port};
  if (p == ProtocolType::UDP) return {c, DialInfoUDP{sa}};
  if (p == ProtocolType::TCP) return {c, DialInfoTCP{sa}};
  return {c, *try_ws(sa, "ws://" + (a.type == AddressType::IPV6 ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                            std::to_string(port) + "/ws")};
}

IfAddress rd_if4(std::array<std::uint8_t, 4> ip, std::array<std::uint8_t, 4> mask) {
  return IfAddress{Ifv4Addr{Ipv4Addr(ip), Ipv4Addr(mask), std::nullopt}};
}

// ---- address rules ----

TEST(RoutingDomainRules, PublicInternetAddressBlocksAtTheirEdges) {
  struct Case {
    Address address;
    bool global;
  };
  const Case cases[] = {
      {rd_v4({9, 255, 255, 255}), true},   {rd_v4({10, 0, 0, 0}), false},      {rd_v4({11, 0, 0, 0}), true},
      {rd_v4({100, 63, 255, 255}), true},  {rd_v4({100, 64, 0, 0}), false},    {rd_v4({100, 127, 255, 255}), false},
      {rd_v4({100, 128, 0, 0}), true},     {rd_v4({172, 15, 255, 255}), true}, {rd_v4({172, 16, 0, 0}), false},
      {rd_v4({172, 31, 255, 255}), false}, {rd_v4({172, 32, 0, 0}), true},     {rd_v4({192, 0, 0, 8}), false},
      {rd_v4({192, 0, 0, 9}), true},       {rd_v4({192, 0, 0, 10}), true},     {rd_v4({192, 0, 0, 11}), false},
      {rd_v4({192, 168, 1, 10}), false},   {rd_v4({198, 17, 255, 255}), true}, {rd_v4({198, 18, 0, 0}), false},
      {rd_v4({198, 19, 255, 255}), false}, {rd_v4({198, 20, 0, 0}), true},     {rd_v4({223, 255, 255, 255}), true},
      {rd_v4({224, 0, 0, 1}), false},      {rd_v4({239, 255, 255, 255}), false}, {rd_v4({240, 0, 0, 0}), false},
      {rd_v4({127, 0, 0, 1}), false},      {rd_v4({169, 254, 0, 1}), false},   {rd_v4({0, 1, 2, 3}), false},
      {rd_v4({8, 8, 8, 8}), true},         {rd_v6("2001:db8::1"), false},      {rd_v6("2001:db9::1"), true},
      {rd_v6("fe80::1"), false},           {rd_v6("fc00::1"), false},          {rd_v6("ff02::1"), false},
      {rd_v6("::1"), false},               {rd_v6("::"), false},               {rd_v6("2a00::1"), true},
  };
  for (const auto& c : cases) {
    // The address is streamed so that a failure names its row, and EXPECT lets the remaining rows
    // still run.
    EXPECT_EQ(public_internet_address_is_global(c.address), c.global) << c.address.to_string();
  }
}

TEST(RoutingDomainRules, LocalNetworkContainsItsInterfaceNetworksAndLoopbackOnly) {
  RoutingDomainDetail local(RoutingDomain::LocalNetwork);
  // Only local-scope interface addresses are kept.
  EXPECT_TRUE(local.update_interface_addresses({rd_if4({8, 8, 8, 1}, {255, 255, 255, 0}),
                                                rd_if4({10, 1, 2, 3}, {255, 255, 0, 0})}));
  ASSERT_EQ(local.interface_addresses().size(), 1u);
  EXPECT_FALSE(local.update_interface_addresses({rd_if4({10, 1, 2, 3}, {255, 255, 0, 0})}));
  EXPECT_TRUE(local.can_contain_address(rd_v4({10, 1, 200, 7})));
  EXPECT_FALSE(local.can_contain_address(rd_v4({10, 2, 0, 1})));
  // Loopback is accepted although no stored interface covers it.
  EXPECT_TRUE(local.can_contain_address(rd_v4({127, 0, 0, 1})));
  EXPECT_FALSE(local.can_contain_address(rd_v4({8, 8, 8, 8})));

  // With no interfaces at all, an empty update is no change and both loopback addresses are still
  // contained.
  RoutingDomainDetail bare(RoutingDomain::LocalNetwork);
  EXPECT_TRUE(bare.update_interface_addresses({}) == false);
  EXPECT_TRUE(bare.can_contain_address(rd_v4({127, 0, 0, 1})));
  EXPECT_TRUE(bare.can_contain_address(rd_v6("::1")));
}

TEST(RoutingDomainRules, EnsureDialInfoIsValidLogsOnlyContainedInvalidDialInfo) {
  // The capture has to exist before the calls whose messages are checked.
  testing::LogCapture logs;
  RoutingDomainDetail pub(RoutingDomain::PublicInternet);
  // A private address is not contained in PublicInternet, so it is refused without a message.
  EXPECT_FALSE(pub.ensure_dial_info_is_valid(rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({192, 168, 1, 10}), 5150).dial_info, ""));
  EXPECT_TRUE(logs.messages("rtab").empty());
  const auto zero_port = rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({8, 8, 8, 8}), 0).dial_info;
  EXPECT_FALSE(pub.ensure_dial_info_is_valid(zero_port, ""));
  EXPECT_EQ(logs.messages("rtab"),
            std::vector<std::string>{"shouldn't be registering invalid addresses: " + dial_info_to_string(zero_port)});
  EXPECT_TRUE(pub.ensure_dial_info_is_valid(rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({8, 8, 8, 8}), 5150).dial_info, ""));
}

// ---- the detail's changes ----

TEST(RoutingDomainRules, DialInfoListStaysSortedWithoutDuplicates) {
  RoutingDomainDetail pub(RoutingDomain::PublicInternet);
  // The TCP entry is added first and the UDP one second, against the sorted order, so that keeping
  // insertion order would fail the test.
  const auto a = rd_detail(DialInfoClass::Direct, ProtocolType::TCP, rd_v4({8, 8, 8, 8}), 5150);
  const auto b = rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({8, 8, 8, 8}), 5150);
  EXPECT_TRUE(pub.add_dial_info_detail(a));
  EXPECT_TRUE(pub.add_dial_info_detail(b));
  // An equal entry is not stored again, and false tells the caller that nothing changed.
  EXPECT_FALSE(pub.add_dial_info_detail(a));
  EXPECT_EQ(pub.dial_info_details(), (std::vector<DialInfoDetail>{b, a}));
  // Only UDP on IPv4 goes; then everything.
  EXPECT_FALSE(pub.clear_dial_info_details(std::nullopt, ProtocolTypeSet::from_bits(0b100)));
  // An entry must match both filters to be removed. The two entries share an IPv4 address, so the
  // address filter matches both, and the protocol filter then picks out b alone.
  EXPECT_TRUE(pub.clear_dial_info_details(AddressTypeSet::from_bits(0b10), ProtocolTypeSet::from_bits(0b001)));
  EXPECT_EQ(pub.dial_info_details(), (std::vector<DialInfoDetail>{a}));
  // A filter of nullopt puts no limit on its side, so two of them empty the list.
  EXPECT_TRUE(pub.clear_dial_info_details(std::nullopt, std::nullopt));
  EXPECT_TRUE(pub.dial_info_details().empty());
}

TEST(RoutingDomainRules, RelayNeedsStartFromAllSixPairs) {
  RoutingDomainNetworkConfig config{ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}};
  // With no dial info and no mapped address types, nothing is met yet: 3 protocols times 2 address
  // types give 6 transports, and 2 ordering values times 2 address types give 4 orderings.
  const auto none = compute_relay_requirements(RoutingDomain::PublicInternet, config, {}, {});
  EXPECT_EQ(none.need_relay_transports.size(), 6u);
  EXPECT_EQ(none.need_relay_orderings.size(), 4u);
  EXPECT_TRUE(none.relays_required());

  // The Direct UDP and FullConeNAT TCP details each meet the need for their own transport on IPv4.
  // The PortRestrictedNAT detail meets none, so UDP on IPv6 is still needed.
  const std::vector<DialInfoDetail> details = {
      rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 1}), 5150),
      rd_detail(DialInfoClass::FullConeNAT, ProtocolType::TCP, rd_v4({11, 0, 0, 1}), 5150),
      rd_detail(DialInfoClass::PortRestrictedNAT, ProtocolType::UDP, rd_v6("2a00::1"), 5150),
  };
  const auto some = compute_relay_requirements(RoutingDomain::PublicInternet, config, details, {});
  // Of the 6 pairs, UDP and TCP on IPv4 are gone and 4 remain.
  const std::set<std::pair<ProtocolType, AddressType>> transports = {
      {ProtocolType::UDP, AddressType::IPV6}, {ProtocolType::TCP, AddressType::IPV6},
      {ProtocolType::WS, AddressType::IPV6}, {ProtocolType::WS, AddressType::IPV4}};
  EXPECT_EQ(some.need_relay_transports, transports);
  // UDP and TCP on IPv4 settle both ordering values there, which leaves 4 - 2 = 2 entries, both
  // for IPv6.
  const std::set<std::pair<bool, AddressType>> orderings = {{false, AddressType::IPV6}, {true, AddressType::IPV6}};
  EXPECT_EQ(some.need_relay_orderings, orderings);
  // Only the FullConeNAT detail asks for a keepalive, on its own protocol, address type and port.
  // Neither the Direct nor the PortRestrictedNAT detail adds one.
  ASSERT_EQ(some.need_nat_keepalives.size(), 1u);
  EXPECT_EQ(some.need_nat_keepalives[0], (LowLevelPort{ProtocolType::TCP, AddressType::IPV4, 5150}));

  // A mapped address type keeps its needs (the IPv6 detail is of a NAT class and changes nothing).
  AddressTypeSet mapped;
  // With IPv4 marked as mapped, the UDP and TCP details no longer remove their pairs, so the count
  // returns to 6.
  mapped.insert(AddressType::IPV4);
  EXPECT_EQ(compute_relay_requirements(RoutingDomain::PublicInternet, config, details, mapped).need_relay_transports.size(),
            6u);
}

// Relay needs depend on the interface addresses as well as on the dial info, because the two
// together decide whether an address type is mapped. A change to either must therefore discard the
// cached result.
TEST(RoutingDomainRules, InterfaceOnlyChangeDropsCachedRelayNeeds) {
  RoutingDomainDetail pub(RoutingDomain::PublicInternet);
  ASSERT_TRUE(pub.add_dial_info_detail(rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 1}), 5150)));
  // No interface has 11.0.0.1: the address counts as mapped and the needs stay.
  const auto before = pub.relay_requirements();
  EXPECT_TRUE(before->need_relay_transports.contains({ProtocolType::UDP, AddressType::IPV4}));
  ASSERT_TRUE(pub.update_interface_addresses({rd_if4({11, 0, 0, 1}, {255, 0, 0, 0})}));
  const auto after = pub.relay_requirements();
  EXPECT_FALSE(after->need_relay_transports.contains({ProtocolType::UDP, AddressType::IPV4}));
}

// ---- low water mark ----

TEST(RoutingDomainRules, LowWaterMarkKeepsCurrentCountsUnlessReset) {
  LowWaterMark current, offer;
  current.per_crypto_kind[CRYPTO_KIND_BRS0] = {5, 4, 3};
  offer.per_crypto_kind[CRYPTO_KIND_BRS0] = {9, 9, 9};
  // This kind is missing from current, so it shows that a merge without reset still adds new
  // kinds.
  const CryptoKind other{"ZZZ0"};
  offer.per_crypto_kind[other] = {1, 1, 1};
  const auto merged = merge_low_water_mark(false, current, offer);
  // The higher offer of {9, 9, 9} does not raise a mark that is already held for the kind.
  EXPECT_EQ(merged.per_crypto_kind.at(CRYPTO_KIND_BRS0), (CapabilityCounts{5, 4, 3}));
  EXPECT_EQ(merged.per_crypto_kind.at(other), (CapabilityCounts{1, 1, 1}));
  // With reset set, the offer replaces the current mark as a whole and nothing of {5, 4, 3}
  // survives.
  EXPECT_EQ(merge_low_water_mark(true, current, offer), offer);

  testing::LogCapture logs;
  RoutingDomainDetail pub(RoutingDomain::PublicInternet);
  // There is no mark for the kind yet, so the first update stores {5, 4, 3} and reports a change.
  EXPECT_TRUE(pub.update_low_water_mark(current, ""));
  LowWaterMark repeat;
  repeat.per_crypto_kind[CRYPTO_KIND_BRS0] = {7, 7, 7};
  // Clearing here drops the message of the first update, so the later count of 1 covers only what
  // follows.
  logs.clear();
  // {7, 7, 7} merges to the held {5, 4, 3}. Nothing changes, so the call returns false and logs
  // nothing.
  EXPECT_FALSE(pub.update_low_water_mark(repeat, ""));
  EXPECT_TRUE(logs.messages("rtab").empty());
  // The reset lets the next update take {7, 7, 7} in full. It logs nothing itself, as the single
  // message expected below is the update's.
  pub.reset_low_water_mark();
  EXPECT_TRUE(pub.update_low_water_mark(repeat, ""));
  EXPECT_EQ(*pub.low_water_mark(), repeat);
  ASSERT_EQ(logs.messages("rtab").size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(logs.messages("rtab")[0].rfind("[PUB] changed low water mark from ", 0), 0u);
}

// ---- stages and needs ----

TEST(RoutingDomainRules, InboundStageTable) {
  using S = RoutingDomainInboundStage;
  // The four flags are passed to compute_inbound_stage in this order: confirmed, usable, relays
  // required, relays present.
  struct Case {
    bool confirmed, usable, required, has;
    S want;
  };
  // Confirmation and usability are settled before relays matter. After that, what counts is
  // whether required and present agree: the last row has relays that are not required and still
  // yields NeedsRelays.
  const Case cases[] = {
      {false, false, false, false, S::Invalid},       {false, true, false, false, S::NeedsDialInfoConfirmation},
      {true, false, false, false, S::Unusable},       {true, true, false, false, S::ReadyToPublish},
      {true, true, true, true, S::ReadyToPublish},    {true, true, true, false, S::NeedsRelays},
      {true, true, false, true, S::NeedsRelays},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_inbound_stage(c.confirmed, c.usable, c.required, c.has), c.want)
        << c.confirmed << c.usable << c.required << c.has;
  }
}

// Only the distance metric count of each group is set, for one crypto kind; the other counts keep
// their defaults. Going through operator[] creates the entry, so even rd_summary(10, 0, 0) differs
// from an empty EntrySummary.
EntrySummary rd_summary(std::uint64_t maybe_live, std::uint64_t live_external, std::uint64_t responsive) {
  EntrySummary s;
  auto& d = s.per_crypto_kind[CRYPTO_KIND_BRS0];
  d.maybe_live.distance_metric_capabilities = maybe_live;
  d.live_external.distance_metric_capabilities = live_external;
  d.responsive.distance_metric_capabilities = responsive;
  return s;
}

// Gives a mark for the same crypto kind and the same count that rd_summary fills, so the two can
// be set against each other.
LowWaterMark rd_mark(std::uint64_t distance_metric) {
  LowWaterMark m;
  m.per_crypto_kind[CRYPTO_KIND_BRS0].distance_metric_capabilities = distance_metric;
  return m;
}

TEST(RoutingDomainRules, CryptoKindNeeds) {
  const std::vector<CryptoKind> brs0 = {CRYPTO_KIND_BRS0};
  const std::vector<CryptoKind> none;
  // Times are in microseconds, so the 10 s grace is 10'000'000.
  constexpr Timestamp t0 = 1'000'000'000;
  {
    // compute_crypto_kind_needs remembers through this object when the period without responsive
    // nodes began. Each block makes its own, so that no period carries over from one case to the
    // next.
    NoResponsiveNodesSince since;
    const auto n = compute_crypto_kind_needs(EntrySummary{}, LowWaterMark{}, since, t0);
    // With no entries at all the bootstrap need arises at once, with no grace, and the other two
    // needs stay empty.
    EXPECT_EQ(n.needs_bootstrap, brs0);
    EXPECT_EQ(n.needs_more_tested_nodes, none);
    EXPECT_EQ(n.needs_peer_minimum_refresh, none);
  }
  {
    // The 10 s grace with no responsive node.
    NoResponsiveNodesSince since;
    // This call starts the period at t0, and the next two are measured from it.
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(10, 0, 0), LowWaterMark{}, since, t0).needs_bootstrap, none);
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(10, 0, 0), LowWaterMark{}, since, t0 + 9'999'999).needs_bootstrap, none);
    // The grace ends at exactly 10'000'000 elapsed; one microsecond earlier, on the line above, it
    // still held.
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(10, 0, 0), LowWaterMark{}, since, t0 + 10'000'000).needs_bootstrap, brs0);
    // A responsive node ends the period; the next zero starts a new one.
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(10, 0, 1), LowWaterMark{}, since, t0 + 11'000'000).needs_bootstrap, none);
    // The responsive node at 11 s cleared the old start. A period counted from t0 would be 12 s
    // old and ask for bootstrap, but the new one is 0 s old.
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(10, 0, 0), LowWaterMark{}, since, t0 + 12'000'000).needs_bootstrap, none);
  }
  {
    NoResponsiveNodesSince since;
    // Three responsive nodes rule out bootstrap, but they fall short of the tested node target of
    // 10 for a mark of 10.
    const auto n = compute_crypto_kind_needs(rd_summary(10, 40, 3), rd_mark(10), since, t0);
    EXPECT_EQ(n.needs_bootstrap, none);
    EXPECT_EQ(n.needs_peer_minimum_refresh, brs0);
    EXPECT_EQ(n.needs_more_tested_nodes, brs0);
  }
  // In these three cases the target is the second argument capped at 12: 10 stays 10, while 100
  // and 30 become 12. The first argument, be it 40, 100 or 0, does not move it.
  EXPECT_EQ(tested_node_target(40, 10), 10u);
  EXPECT_EQ(tested_node_target(100, 100), 12u);
  EXPECT_EQ(tested_node_target(0, 30), 12u);
  {
    // A remembered mark of 30: 14 responsive peers are enough, 11 are not.
    NoResponsiveNodesSince since;
    // The mark of 30 gives a target of 12, so 14 meets it and 11 on the next line does not.
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(30, 0, 14), rd_mark(30), since, t0).needs_more_tested_nodes, none);
    EXPECT_EQ(compute_crypto_kind_needs(rd_summary(30, 0, 11), rd_mark(30), since, t0).needs_more_tested_nodes, brs0);
  }
}

TEST(RoutingDomainRules, PublicInternetOutboundStageOrder) {
  using S = RoutingDomainOutboundStage;
  // This has the bootstrap need and the tested node need together, so the stage it yields shows
  // which of them is looked at first.
  CryptoKindNeeds boot{{CRYPTO_KIND_BRS0}, {}, {CRYPTO_KIND_BRS0}};
  CryptoKindNeeds tested{{}, {}, {CRYPTO_KIND_BRS0}};
  CryptoKindNeeds nothing;
  // Either of the first two flags being false gives Invalid, even with all else in place.
  EXPECT_EQ(compute_public_internet_outbound_stage({false, true, true, true, &nothing}), S::Invalid);
  EXPECT_EQ(compute_public_internet_outbound_stage({true, false, true, true, &nothing}), S::Invalid);
  EXPECT_EQ(compute_public_internet_outbound_stage({true, true, true, true, &boot}), S::NeedsBootstrap);
  // The tested node need is pending here too, yet missing publication is reported first. One line
  // below, with publication in place, the same needs give NeedsMoreTestedNodes.
  EXPECT_EQ(compute_public_internet_outbound_stage({true, true, false, true, &tested}), S::NeedsPublishedPeerInfo);
  EXPECT_EQ(compute_public_internet_outbound_stage({true, true, true, true, &tested}), S::NeedsMoreTestedNodes);
  // Safety routes come last: they are reported only once no crypto kind need is left.
  EXPECT_EQ(compute_public_internet_outbound_stage({true, true, true, false, &nothing}), S::NeedsSafetyRoutes);
  EXPECT_EQ(compute_public_internet_outbound_stage({true, true, true, true, &nothing}), S::ReadyToOperate);
}

// ---- publication equality ----

TEST(RoutingDomainRules, PeerInfoEqualityIgnoresTimestampsAndSignatures) {
  PeerInfo a;
  a.routing_domain = RoutingDomain::PublicInternet;
  a.node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 1))});
  a.node_info.timestamp = 1;
  a.node_info.dial_info_detail_list = {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({8, 8, 8, 8}), 1)};
  RelayInfo relay;
  relay.timestamp = 5;
  relay.relay_kind = RelayKind::Inbound;
  a.node_info.relay_info_list = {relay};
  // b starts as a full copy, so each later difference is one that the test makes on purpose.
  PeerInfo b = a;
  b.node_info.timestamp = 2;
  b.node_info.relay_info_list[0].timestamp = 6;
  // The relay kind is left out of the comparison too: Inbound in a and Outbound in b still count
  // as equal.
  b.node_info.relay_info_list[0].relay_kind = RelayKind::Outbound;
  // The serialized message is not compared, so a set of bytes on one side alone makes no
  // difference.
  b.node_info_message = Bytes{1, 2, 3};
  EXPECT_TRUE(peer_info_eq_ignoring_timestamp(a, b));
  // The address and port stay the same, so the dial info class alone is enough to break equality.
  b.node_info.dial_info_detail_list[0].class_ = DialInfoClass::Mapped;
  EXPECT_FALSE(peer_info_eq_ignoring_timestamp(a, b));
  // c is taken from a and not from the altered b, which leaves the routing domain as the only
  // difference.
  PeerInfo c = a;
  c.routing_domain = RoutingDomain::LocalNetwork;
  EXPECT_FALSE(peer_info_eq_ignoring_timestamp(a, c));
}

// ---- contact methods ----

struct RdPeer {
  NodeId id;
  NodeInfo info;
};

// The seed fills all 32 bytes of the id, so peers need different seeds to count as different
// nodes. All protocols and address types are allowed, which leaves the dial info and the
// sequencing to decide the candidates.
RdPeer rd_peer(std::uint8_t seed, std::vector<DialInfoDetail> details) {
  RdPeer p{NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, seed))}, {}};
  p.info.outbound_protocols = ProtocolTypeSet::all();
  p.info.address_types = AddressTypeSet::all();
  p.info.dial_info_detail_list = std::move(details);
  return p;
}

// The peer's info is copied, so a test that changes an RdPeer has to build a new request for the
// change to count.
PeerInfoPtr rd_pi(const RdPeer& p) {
  auto pi = std::make_shared<PeerInfo>();
  pi->routing_domain = RoutingDomain::PublicInternet;
  pi->node_ids.items.push_back(p.id);
  pi->node_info = p.info;
  return pi;
}

// The relay entry carries the id and dial info that p has at this moment. That id is what lets the
// selection recognise a relay as the sender or the target.
RelayInfo rd_relay(const RdPeer& p, RelayKind kind) {
  RelayInfo r;
  r.node_ids.items.push_back(p.id);
  r.outbound_protocols = ProtocolTypeSet::all();
  r.address_types = AddressTypeSet::all();
  r.dial_info_detail_list = p.info.dial_info_detail_list;
  r.relay_kind = kind;
  return r;
}

// Methods are compared as text, in order, so a failure prints the candidates readably.
std::vector<std::string> rd_texts(const std::vector<ContactMethod>& methods) {
  std::vector<std::string> out;
  for (const auto& m : methods) out.push_back(contact_method_to_string(m));
  return out;
}

// peer_a is the sender and peer_b the target, so swapping them changes which side's relays and
// dial info are used.
ContactMethodRequest rd_request(const RdPeer& a, const RdPeer& b, Sequencing s = Sequencing::PreferUnordered,
                                bool published = true) {
  ContactMethodRequest r;
  r.peer_a = rd_pi(a);
  r.peer_b = rd_pi(b);
  r.sequencing = s;
  r.own_node_info_published = published;
  return r;
}

TEST(ContactMethods, ExistingFlowFirstWhenTheTargetRelaysThroughTheSender) {
  const auto sender = rd_peer(1, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 1}), 5150)});
  auto target = rd_peer(2, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 2}), 5150)});
  // The target's relay is the sender itself, so a flow between the two should already exist and
  // "Existing" is tried before dialling.
  target.info.relay_info_list = {rd_relay(sender, RelayKind::Inbound)};
  const auto texts = rd_texts(public_internet_contact_methods(rd_request(sender, target)));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Existing");
  EXPECT_EQ(texts[1].rfind("Direct(", 0), 0u);

  // Ordered: the sender's only UDP relay dial info sets no Existing and gives nothing.
  const auto ordered = rd_texts(public_internet_contact_methods(rd_request(sender, target, Sequencing::EnsureOrdered)));
  // The target's own dial info is UDP only as well, so the Direct candidate goes too and the list
  // is empty.
  EXPECT_TRUE(ordered.empty());
}

TEST(ContactMethods, DirectCandidatesFollowSequencingAndSkipOwnAddresses) {
  const auto sender = rd_peer(1, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 1}), 5150)});
  const auto ws = rd_detail(DialInfoClass::Direct, ProtocolType::WS, rd_v4({11, 0, 0, 2}), 5152);
  const auto tcp = rd_detail(DialInfoClass::Direct, ProtocolType::TCP, rd_v4({11, 0, 0, 2}), 5151);
  const auto udp = rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 2}), 5150);
  const auto own_ip = rd_detail(DialInfoClass::Direct, ProtocolType::TCP, rd_v4({11, 0, 0, 1}), 6000);
  // The order here matches neither expected result, so the sorting must come from the selection.
  const auto target = rd_peer(2, {udp, ws, tcp, own_ip});
  auto direct = [](const DialInfoDetail& d) { return contact_method_to_string(ContactMethodDirect{d.dial_info}); };
  // PreferOrdered puts TCP before WS and leaves out the UDP entry, while PreferUnordered below
  // starts with UDP and has WS before TCP.
  EXPECT_EQ(rd_texts(public_internet_contact_methods(rd_request(sender, target, Sequencing::PreferOrdered))),
            (std::vector<std::string>{direct(tcp), direct(ws)}));
  EXPECT_EQ(rd_texts(public_internet_contact_methods(rd_request(sender, target, Sequencing::PreferUnordered))),
            (std::vector<std::string>{direct(udp), direct(ws), direct(tcp)}));
  const auto udp_only = rd_peer(3, {udp});
  // EnsureOrdered does not fall back to UDP when the target has nothing else.
  EXPECT_TRUE(public_internet_contact_methods(rd_request(sender, udp_only, Sequencing::EnsureOrdered)).empty());
}

TEST(ContactMethods, SignalledAndRelayedCandidates) {
  const auto relay = rd_peer(9, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 9}), 5150)});
  const auto relay_di = relay.info.dial_info_detail_list[0].dial_info;
  // The Direct detail lets the target connect back, which SignalReverse needs. The
  // PortRestrictedNAT one is the sender's side of the hole punch.
  auto sender = rd_peer(1, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 1}), 5150),
                            rd_detail(DialInfoClass::PortRestrictedNAT, ProtocolType::UDP, rd_v4({11, 0, 0, 3}), 5150)});
  // The target has no Direct dial info, so no Direct candidate comes ahead of those that go
  // through the relay.
  auto target = rd_peer(2, {rd_detail(DialInfoClass::PortRestrictedNAT, ProtocolType::UDP, rd_v4({11, 0, 0, 2}), 5150)});
  target.info.relay_info_list = {rd_relay(relay, RelayKind::Inbound)};
  const auto hole = target.info.dial_info_detail_list[0].dial_info;
  const auto reverse = sender.info.dial_info_detail_list[1].dial_info;
  EXPECT_EQ(rd_texts(public_internet_contact_methods(rd_request(sender, target))),
            (std::vector<std::string>{
                contact_method_to_string(ContactMethodSignalReverse{relay_di}),
                contact_method_to_string(ContactMethodSignalHolePunch{relay_di, hole, reverse}),
                contact_method_to_string(ContactMethodInboundRelay{relay_di}),
            }));
  // Not published: no signalling.
  EXPECT_EQ(rd_texts(public_internet_contact_methods(rd_request(sender, target, Sequencing::PreferUnordered, false))),
            (std::vector<std::string>{contact_method_to_string(ContactMethodInboundRelay{relay_di})}));
  // The sender's outbound relay; an inbound one or the target itself gives nothing.
  auto lone = rd_peer(4, {});
  // Only the first entry can be used: the second has the wrong kind, and the third names the
  // target as its own relay.
  sender.info.relay_info_list = {rd_relay(relay, RelayKind::Outbound), rd_relay(relay, RelayKind::Inbound),
                                 rd_relay(lone, RelayKind::Outbound)};
  // The request is marked as unpublished, which shows that an outbound relay does not depend on
  // publication as signalling does.
  EXPECT_EQ(rd_texts(public_internet_contact_methods(rd_request(sender, lone, Sequencing::PreferUnordered, false))),
            (std::vector<std::string>{contact_method_to_string(ContactMethodOutboundRelay{relay_di})}));
}

TEST(ContactMethods, NoCommonCryptoKindGivesNothing) {
  auto sender = rd_peer(1, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 1}), 5150)});
  auto target = rd_peer(2, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({11, 0, 0, 2}), 5150)});
  // Changing only the kind leaves dial info that would otherwise give a Direct candidate, so the
  // empty result is down to the crypto kinds.
  target.id.kind = CryptoKind{"ZZZ0"};
  EXPECT_TRUE(public_internet_contact_methods(rd_request(sender, target)).empty());
  testing::LogCapture logs;
  EXPECT_TRUE(local_network_contact_methods(rd_request(sender, target), "").empty());
  // The local network selection also gives up silently when no kind is shared.
  EXPECT_TRUE(logs.messages("rtab").empty());
}

TEST(ContactMethods, LocalNetworkOffersDirectOnlyAndWarnsOfOtherClasses) {
  const auto sender = rd_peer(1, {rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({10, 0, 0, 1}), 5150)});
  const auto direct = rd_detail(DialInfoClass::Direct, ProtocolType::UDP, rd_v4({10, 0, 0, 2}), 5150);
  // This has a protocol and port that could be dialled; its class alone keeps it out of the
  // result.
  const auto mapped = rd_detail(DialInfoClass::Mapped, ProtocolType::TCP, rd_v4({10, 0, 0, 2}), 5151);
  const auto target = rd_peer(2, {direct, mapped});
  testing::LogCapture logs;
  EXPECT_EQ(rd_texts(local_network_contact_methods(rd_request(sender, target), "")),
            (std::vector<std::string>{contact_method_to_string(ContactMethodDirect{direct.dial_info})}));
  const auto warnings = logs.messages("rtab");
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start of the warning is checked, up to the first line break, so the text after it may
  // vary.
  EXPECT_EQ(warnings[0].rfind("LocalNetwork dial info found with non-direct class: Mapped:" +
                                  dial_info_to_string(mapped.dial_info) + ":\n",
                              0),
            0u);
}

}  // namespace
}  // namespace brisel::rd_test
