// The rules behind the native network's state, on injected listings: the address state of a
// listing, the family detection with its events, the protocol configuration, the routing domain of
// a dial info, the expansion of unspecified bound addresses, the detection policy and the editor
// commands that bring a routing domain in line.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/network_state.hpp"
#include "brisel-core/testing/log_capture.hpp"

namespace brisel {
namespace {

// make_address throws on malformed text, so a mistyped literal fails its test instead of turning
// into some other address. ns_addr carries the same text on to the project's own Address.
IpAddr ns_ip(const char* text) { return boost::asio::ip::make_address(text); }
Address ns_addr(const char* text) { return address_from_asio(ns_ip(text)); }

// Builds an interface address whose netmask is worked out from the prefix length, in the family
// the text parses to. The prefix must lie within 0 to 32 for IPv4 and 0 to 128 for IPv6, since
// neither branch checks it.
IfAddress ns_if(const char* text, int prefix) {
  const IpAddr ip = ns_ip(text);
  if (ip.is_v4()) {
    // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its own case. For 24 the
    // shift is 8, which gives 0xFFFFFF00, or 255.255.255.0.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return IfAddress{Ifv4Addr{ip.to_v4(), Ipv4Addr(mask), std::nullopt}};
  }
  Ipv6Addr::bytes_type m{};
  // Sets the leading bits one at a time, highest bit of each byte first. A prefix of 10 fills byte
  // 0 with 0xFF and sets the top two bits of byte 1, giving 0xC0.
  for (int i = 0; i < prefix; ++i) m[static_cast<std::size_t>(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return IfAddress{Ifv6Addr{ip.to_v6(), Ipv6Addr(m), std::nullopt}};
}

InterfaceAddressEntry ns_entry(const char* text, int prefix, bool temporary = false) {
  InterfaceAddressEntry e;
  e.if_addr = ns_if(text, prefix);
  e.attributes.temporary = temporary;
  return e;
}

TEST(NetworkState, TheAddressStateKeepsUpNonLoopbackStableAddressesSorted) {
  AdapterAddresses lo{"lo", true, true, false, {ns_entry("127.0.0.1", 8)}, {}};
  AdapterAddresses down{"eth9", false, false, false, {ns_entry("10.9.9.9", 8)}, {ns_ip("10.9.9.1")}};
  AdapterAddresses eth{"eth0",
                       false,
                       true,
                       false,
                       {ns_entry("192.168.1.20", 24), ns_entry("10.0.0.5", 8), ns_entry("169.254.3.3", 16),
                        ns_entry("100.64.1.2", 10), ns_entry("192.0.0.9", 24), ns_entry("3fff::5", 64),
                        ns_entry("3fff::99", 64, true), ns_entry("10.0.0.5", 8)},
                       {ns_ip("10.0.0.1"), ns_ip("3fff::1")}};
  const auto state = network_interface_address_state({lo, down, eth});
  std::vector<std::string> got;
  for (const auto& a : state.interface_addresses) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5/8", "192.168.1.20/24", "3fff::5/64"}));
  ASSERT_EQ(state.gateway_addresses.size(), 2u);
  EXPECT_EQ(state.gateway_addresses[0], ns_ip("10.0.0.1"));
}

// support holds IPv4 present, IPv6 present and IPv6 unicast-global, in that order. expected holds
// local IPv4, global IPv4, local IPv6 and global IPv6. An empty wanted list leaves both families
// enabled.
struct FamilyRow {
  const char* name;
  AddressSupport support;
  std::vector<const char*> gateways;
  std::vector<BriselConfigAddressType> wanted;
  AddressFamilies expected;
  std::vector<std::string> events;
};

// A local flag needs an interface address; a global flag needs a gateway on top, and for IPv6 a
// unicast-global address too. The link-local row has a gateway, fe80::1, and still gets no global
// IPv6. In the last row IPv4 has both address and gateway, yet being unwanted it sets no flag and
// logs nothing.
TEST(NetworkState, AddressFamiliesFollowAddressesGatewaysAndTheWantedList) {
  const std::vector<FamilyRow> rows = {
      {"v4 without gateway", {true, false, false}, {}, {}, {true, false, false, false},
       {"Local IPV4 detected (interface address present)"}},
      {"v4 behind a gateway", {true, false, false}, {"10.0.0.1"}, {}, {true, true, false, false},
       {"Local IPV4 detected (interface address present)", "Global IPV4 detected (default route present)"}},
      {"v6 link-local only", {false, true, false}, {"fe80::1"}, {}, {false, false, true, false},
       {"Local IPV6 detected (interface address present)",
        "Skipping global IPV6: no unicast-global address (only link-local/ULA present)"}},
      {"v6 global without route", {false, true, true}, {}, {}, {false, false, true, false},
       {"Local IPV6 detected (interface address present)", "Skipping global IPV6: no IPv6 default route"}},
      {"v6 global with route", {false, true, true}, {"3fff::1"}, {}, {false, false, true, true},
       {"Local IPV6 detected (interface address present)",
        "Global IPV6 detected (unicast-global address + default route)"}},
      {"only v6 wanted", {true, true, true}, {"10.0.0.1", "3fff::1"}, {BriselConfigAddressType::Ipv6},
       {false, false, true, true},
       {"Local IPV6 detected (interface address present)",
        "Global IPV6 detected (unicast-global address + default route)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BriselConfig config;
    config.network.address_types = row.wanted;
    AddressFamilyInputs inputs;
    inputs.support = row.support;
    for (const char* g : row.gateways) inputs.gateway_addresses.push_back(ns_ip(g));
    inputs.ipv4_bindable = true;
    inputs.ipv6_bindable = true;
    testing::LogCapture logs;
    EXPECT_EQ(detect_address_families(config, inputs), row.expected);
    EXPECT_EQ(logs.messages("net"), row.events);
  }
  // A family whose probe socket cannot be bound is unavailable, silently.
  BriselConfig config;
  // ipv4_bindable is turned off by hand while ipv6_bindable keeps its default. All four flags are
  // expected false even though support claims both families and an IPv4 gateway is present.
  AddressFamilyInputs inputs;
  inputs.support = {true, true, true};
  inputs.gateway_addresses = {ns_ip("10.0.0.1")};
  inputs.ipv4_bindable = false;
  EXPECT_EQ(detect_address_families(config, inputs), (AddressFamilies{false, false, false, false}));
}

// Disabled capabilities vanish from the public list. Turning off tcp.listen removes TCP from the
// inbound protocols but leaves it outbound, since a node that doesn't listen can still dial. The
// families passed in are local and global IPv4 plus local IPv6, so IPv6 must be in family_local
// and absent from family_global.
TEST(NetworkState, ProtocolConfigFollowsTheSettings) {
  BriselConfig config;
  config.capabilities.disable = {FourCC("RLAY"), FourCC("ROUT")};
  config.network.protocol.tcp.listen = false;
  const auto p = make_protocol_config(config, AddressFamilies{true, true, true, false});
  EXPECT_EQ(p.public_internet_capabilities,
            (std::vector<Capability>{FourCC("APPM"), FourCC("DHTV"), FourCC("DIAL"), FourCC("SGNL")}));
  EXPECT_EQ(p.local_network_capabilities, (std::vector<Capability>{FourCC("APPM")}));
  EXPECT_TRUE(p.outbound_protocols.contains(ProtocolType::TCP));
  EXPECT_FALSE(p.inbound_protocols.contains(ProtocolType::TCP));
  EXPECT_TRUE(p.family_global.contains(AddressType::IPV4));
  EXPECT_FALSE(p.family_global.contains(AddressType::IPV6));
  EXPECT_TRUE(p.family_local.contains(AddressType::IPV6));
  const auto state = make_network_state(config, p, AddressFamilies{true, true, true, false},
                                        std::make_shared<const NetworkInterfaceAddressState>(), RoutingDomainSet{});
  // A fresh state has an entry for each of two routing domains, with no dial info in either. The
  // add methods depend on those entries, because a detail whose domain has no entry is left out.
  ASSERT_EQ(state.routing_domain_network_state.size(), 2u);
  for (const auto& [domain, entry] : state.routing_domain_network_state) {
    EXPECT_TRUE(entry.static_dial_info_details.empty());
    EXPECT_TRUE(entry.interface_dial_info_details.empty());
  }
}

TEST(NetworkState, EachAddressIsFiledUnderItsRoutingDomain) {
  const std::vector<std::pair<const char*, std::optional<RoutingDomain>>> rows = {
      {"192.0.2.10", std::nullopt},
      {"100.64.1.1", RoutingDomain::LocalNetwork},
      {"100.128.1.1", RoutingDomain::PublicInternet},
      {"fe80::1", RoutingDomain::LocalNetwork},
      {"fc00::1", RoutingDomain::LocalNetwork},
      {"3fff::1", RoutingDomain::PublicInternet},
      {"192.168.1.10", RoutingDomain::LocalNetwork},
      {"11.0.0.1", RoutingDomain::PublicInternet},
      {"127.0.0.1", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"::ffff:10.1.1.1", RoutingDomain::LocalNetwork},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(dial_info_routing_domain(ns_addr(text)), expected) << text;
  }
  NetworkState state;
  state.routing_domain_network_state[RoutingDomain::LocalNetwork] = {};
  // PublicInternet absent: its details are left out without an error.
  const DialInfoDetail pi{DialInfoClass::Direct, DialInfoUDP{SocketAddress{ns_addr("3fff::1"), 5150}}};
  EXPECT_TRUE(state.add_interface_dial_info_detail(pi));
  const DialInfoDetail doc{DialInfoClass::Direct, DialInfoUDP{SocketAddress{ns_addr("192.0.2.10"), 5150}}};
  auto refused = state.add_static_dial_info_detail(doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No routing domain for static dial info: udp|192.0.2.10:5150");
  const DialInfoDetail ln{DialInfoClass::Direct, DialInfoUDP{SocketAddress{ns_addr("10.1.1.1"), 5150}}};
  EXPECT_TRUE(state.add_interface_dial_info_detail(ln));
  // Adding the same detail again succeeds but stores nothing, so the list keeps a size of 1.
  EXPECT_TRUE(state.add_interface_dial_info_detail(ln));
  EXPECT_EQ(state.routing_domain_network_state[RoutingDomain::LocalNetwork].interface_dial_info_details.size(), 1u);
}

TEST(NetworkState, UnspecifiedBoundAddressesStandForEveryInterfaceAddressOfTheirFamily) {
  NetworkInterfaceAddressState state;
  state.interface_addresses = {ns_if("192.168.1.10", 24), ns_if("192.0.2.10", 24), ns_if("fe80::1", 64)};
  const auto expanded = expand_bound_addresses(
      {SocketAddress{Address::ipv4({}), 5150}, SocketAddress{ns_addr("::"), 5151}, SocketAddress{ns_addr("::ffff:10.2.2.2"), 6000},
       SocketAddress{ns_addr("192.168.1.10"), 5150}},
      state);
  std::vector<std::string> got;
  for (const auto& s : expanded) got.push_back(socket_address_to_string(s));
  EXPECT_EQ(got, (std::vector<std::string>{"[fe80::1]:5151", "10.2.2.2:6000", "192.0.2.10:5150", "192.168.1.10:5150"}));
}

// detect has three states: true and false are a manual choice, and nullopt leaves the decision to
// the addresses. families is ordered local IPv4, global IPv4, local IPv6, global IPv6.
struct PolicyRow {
  const char* name;
  bool require_inbound_relay;
  std::optional<bool> detect;
  AddressFamilies families;
  std::vector<const char*> interface_addresses;
  bool public_internet;
  std::string message;
};

TEST(NetworkState, TheDetectionPolicyDecidesOncePerStartUp) {
  const std::vector<PolicyRow> rows = {
      {"relay required wins", true, true, {true, true, false, false}, {}, false,
       "Manually-disabled detection of PublicInternet address changes because "
       "'network.private.require_inbound_relay' is 'true'"},
      {"manually off", false, false, {true, true, false, false}, {}, false,
       "Manually-disabled detection of PublicInternet address changes because 'network.detect_address_changes' is "
       "'false'"},
      {"manually on", false, true, {true, true, false, false}, {"11.0.0.1"}, true,
       "Manually-enabled detection of PublicInternet address changes because 'network.detect_address_changes' is "
       "'true'"},
      {"behind NAT", false, std::nullopt, {true, true, false, false}, {"192.168.1.20"}, true,
       "Auto-enabled detection of PublicInternet address changes because this node supports IPv4, but does not have "
       "publicly routable addresses for IPv4"},
      {"public v4", false, std::nullopt, {true, true, false, false}, {"11.0.0.1"}, false,
       "Auto-disabled detection of PublicInternet address changes because this node has globally routable "
       "addresses for IPv4"},
      {"both lacking", false, std::nullopt, {true, true, true, true}, {"10.0.0.2", "fc00::2"}, true,
       "Auto-enabled detection of PublicInternet address changes because this node supports IPv4 and IPv6, but "
       "does not have publicly routable addresses for IPv4 and IPv6"},
      {"no connectivity", false, std::nullopt, {true, false, true, false}, {"10.0.0.2"}, false,
       "Auto-disabled detection of PublicInternet address changes because this node has globally routable "
       "addresses for "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BriselConfig config;
    config.network.privacy.require_inbound_relay = row.require_inbound_relay;
    config.network.detect_address_changes = row.detect;
    NetworkInterfaceAddressState state;
    for (const char* a : row.interface_addresses) state.interface_addresses.push_back(ns_if(a, 8));
    testing::LogCapture logs;
    const RoutingDomainSet set = address_change_domains_policy(config, row.families, state);
    // LocalNetwork is in the set in every row; the settings and addresses decide about
    // PublicInternet. The one-element list below also holds the policy to a single log line per
    // call.
    EXPECT_TRUE(set.contains(RoutingDomain::LocalNetwork));
    EXPECT_EQ(set.contains(RoutingDomain::PublicInternet), row.public_internet);
    EXPECT_EQ(logs.messages("net"), (std::vector<std::string>{row.message}));
  }
}

// Reads the changes queued in the editor as text, in queue order, without committing them.
std::vector<std::string> ns_commands(RoutingDomainEditor& editor) {
  std::vector<std::string> out;
  for (const auto& c : editor.changes()) out.push_back(routing_domain_change_text(c));
  return out;
}

TEST(NetworkState, TheEditorGetsOnlyWhatChanged) {
  BriselConfig config;
  const AddressFamilies families{true, true, true, true};
  const auto pc = make_protocol_config(config, families);
  auto make = [&](std::vector<DialInfoDetail> interface_details, std::vector<DialInfoDetail> static_details) {
    NetworkState s = make_network_state(config, pc, families, std::make_shared<const NetworkInterfaceAddressState>(),
                                        RoutingDomainSet{});
    for (const auto& d : interface_details) EXPECT_TRUE(s.add_interface_dial_info_detail(d));
    for (const auto& d : static_details) EXPECT_TRUE(s.add_static_dial_info_detail(d));
    return s;
  };
  const DialInfoDetail a{DialInfoClass::Direct, DialInfoUDP{SocketAddress{ns_addr("11.0.0.1"), 5150}}};
  const DialInfoDetail b{DialInfoClass::Direct, DialInfoTCP{SocketAddress{ns_addr("11.0.0.1"), 5150}}};
  const DialInfoDetail s{DialInfoClass::Direct, DialInfoUDP{SocketAddress{ns_addr("11.0.0.9"), 5150}}};
  const NetworkState first = make({a, b}, {});
  RoutingDomainEditor start([](std::vector<RoutingDomainChange>) {});
  // A null last state means there is nothing to compare with, so the whole sequence is queued. The
  // clear has to come before the adds, or it would wipe them, and the details keep their insertion
  // order. The final argument comes out as the value of set_confirmed.
  ASSERT_TRUE(apply_routing_domain_network_state(start, RoutingDomain::PublicInternet, nullptr, first, false));
  EXPECT_EQ(ns_commands(start), (std::vector<std::string>{"setup_network", "clear_dial_info_details",
                                                          "add_dial_info_detail(Direct:udp|11.0.0.1:5150)",
                                                          "add_dial_info_detail(Direct:tcp|11.0.0.1:5150)",
                                                          "set_confirmed(false)"}));
  RoutingDomainEditor same([](std::vector<RoutingDomainChange>) {});
  // Equal details queue nothing at all, not even set_confirmed, although the confirmed argument is
  // now true instead of false.
  ASSERT_TRUE(apply_routing_domain_network_state(same, RoutingDomain::PublicInternet, &first, make({a, b}, {}), true));
  EXPECT_TRUE(same.changes().empty());
  // A change of the static dial info alone leaves the registered dial info as it is.
  RoutingDomainEditor static_only([](std::vector<RoutingDomainChange>) {});
  ASSERT_TRUE(
      apply_routing_domain_network_state(static_only, RoutingDomain::PublicInternet, &first, make({a, b}, {s}), true));
  EXPECT_EQ(ns_commands(static_only), (std::vector<std::string>{"setup_network", "set_confirmed(true)"}));
  // A missing entry is an error and queues nothing.
  NetworkState broken = first;
  // Removes the entry from the last state while first still has it. The error must come before
  // anything is queued, so that a failed call leaves no half-built change list.
  broken.routing_domain_network_state.erase(RoutingDomain::LocalNetwork);
  RoutingDomainEditor failed([](std::vector<RoutingDomainChange>) {});
  auto r = apply_routing_domain_network_state(failed, RoutingDomain::LocalNetwork, &broken, first, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to get last network state routing domain network state");
  EXPECT_TRUE(failed.changes().empty());
}

}  // namespace
}  // namespace brisel
