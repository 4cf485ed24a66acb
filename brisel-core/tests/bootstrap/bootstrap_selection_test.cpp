// The choice of peers a bootstrap responder names: only public, directly reachable nodes with the
// four capabilities, and a quota per protocol and address type.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/bootstrap/select_bootstrap_peers.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {
namespace {

// The text is tried as IPv4 first and as IPv6 only if that fails. The result is dereferenced
// unchecked, so ip must be a valid literal of one of the two families.
DialInfoDetail bsel_detail(ProtocolType p, const char* ip, DialInfoClass c = DialInfoClass::Direct) {
  auto a = Address::parse_ipv4(ip);
  if (!a) a = Address::parse_ipv6(ip);
  const SocketAddress s{*a, 5150};
  switch (p) {
    case ProtocolType::UDP:
      return DialInfoDetail{c, DialInfoUDP{s}};
    case ProtocolType::TCP:
      return DialInfoDetail{c, DialInfoTCP{s}};
    // WS leaves the switch for the return below it, which also gives the function a return value
    // after the switch.
    case ProtocolType::WS:
      break;
  }
  return DialInfoDetail{c, DialInfoWS{s, std::string(a->type == AddressType::IPV4 ? ip : "[" + std::string(ip) + "]") + ":5150/ws"}};
}

// The default list holds all four required capabilities, so a test that is not about capabilities
// can leave it out.
NodeInfo bsel_node(std::vector<DialInfoDetail> details,
                   std::vector<Capability> caps = {Capability{"ROUT"}, Capability{"SGNL"}, Capability{"RLAY"},
                                                   Capability{"DIAL"}}) {
  NodeInfo n;
  n.capabilities = std::move(caps);
  n.dial_info_detail_list = std::move(details);
  return n;
}

TEST(BootstrapSelection, OnlyPublicDirectNodesWithEveryCapabilityWithinTheQuota) {
  const std::vector<CryptoKind> brs0 = {CRYPTO_KIND_BRS0};
  struct Case {
    const char* name;
    bool local;
    std::vector<CryptoKind> kinds;
    std::optional<NodeInfo> pi;
    bool accepted;
  };
  // Each refused row departs from the accepted first row in one respect, so its refusal has one
  // cause. The port-restricted row keeps its direct UDP detail and is still refused: one
  // unsuitable detail rejects the whole node.
  const std::vector<Case> cases = {
      {"public direct node", false, brs0, bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1")}), true},
      {"known on the local network", true, brs0, bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1")}), false},
      {"no BRS0", false, {CryptoKind{"ZZZ0"}}, bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1")}), false},
      {"no public node info", false, brs0, std::nullopt, false},
      {"one port-restricted detail",
       false,
       brs0,
       bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1"),
                  bsel_detail(ProtocolType::TCP, "11.0.0.1", DialInfoClass::PortRestrictedNAT)}),
       false},
      {"blocked", false, brs0, bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1", DialInfoClass::Blocked)}), false},
      {"mapped and full cone pass",
       false,
       brs0,
       bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1", DialInfoClass::Mapped),
                  bsel_detail(ProtocolType::TCP, "11.0.0.1", DialInfoClass::FullConeNAT)}),
       true},
      {"no DIAL",
       false,
       brs0,
       bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1")}, {Capability{"ROUT"}, Capability{"SGNL"}, Capability{"RLAY"}}),
       false},
      {"no dial info raises nothing", false, brs0, bsel_node({}), false},
  };
  for (const auto& c : cases) {
    // A new selection per case keeps the counters apart. With a shared one, the two accepted rows
    // would fill UDP over IPv4, and "no DIAL" would be refused by the quota whatever its
    // capabilities.
    BootstrapPeerSelection selection(2);
    // A case without node info is offered as a null pointer, which must be refused.
    EXPECT_EQ(selection.offer(c.local, c.kinds, c.pi ? &*c.pi : nullptr), c.accepted) << c.name;
  }
}

TEST(BootstrapSelection, TheQuotaIsPerProtocolAndAddressType) {
  const std::vector<CryptoKind> brs0 = {CRYPTO_KIND_BRS0};
  BootstrapPeerSelection selection(kBootstrapPeersPerCombination);
  // Three protocols times two address types times two places each gives 12.
  EXPECT_EQ(selection.wanted(), 12u);
  const NodeInfo udp4 = bsel_node({bsel_detail(ProtocolType::UDP, "11.0.0.1")});
  EXPECT_TRUE(selection.offer(false, brs0, &udp4));
  // The same node is counted again: the quota counts offers, not distinct nodes.
  EXPECT_TRUE(selection.offer(false, brs0, &udp4));
  EXPECT_FALSE(selection.offer(false, brs0, &udp4));
  const NodeInfo udp6 = bsel_node({bsel_detail(ProtocolType::UDP, "3fff::1")});
  // UDP over IPv4 is full by now, but IPv6 has its own counter.
  EXPECT_TRUE(selection.offer(false, brs0, &udp6));
  EXPECT_EQ(selection.count(ProtocolType::UDP, AddressType::IPV4), 2u);
  EXPECT_EQ(selection.count(ProtocolType::UDP, AddressType::IPV6), 1u);

  // One node with every protocol on both families fills one place of each counter.
  BootstrapPeerSelection fresh(2);
  std::vector<DialInfoDetail> all;
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    all.push_back(bsel_detail(p, "11.0.0.1"));
    all.push_back(bsel_detail(p, "3fff::1"));
  }
  const NodeInfo everything = bsel_node(all);
  EXPECT_TRUE(fresh.offer(false, brs0, &everything));
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    for (AddressType a : {AddressType::IPV4, AddressType::IPV6}) EXPECT_EQ(fresh.count(p, a), 1u);
  }
  // Two details of one pair raise its counter twice, up to the quota.
  BootstrapPeerSelection twice(2);
  const NodeInfo two = bsel_node({bsel_detail(ProtocolType::TCP, "11.0.0.1"), bsel_detail(ProtocolType::TCP, "11.0.0.2"),
                                  bsel_detail(ProtocolType::TCP, "11.0.0.3")});
  // The first two details take the counter from 0 to 2 and the third finds it full, yet the offer
  // is accepted because it raised something.
  EXPECT_TRUE(twice.offer(false, brs0, &two));
  EXPECT_EQ(twice.count(ProtocolType::TCP, AddressType::IPV4), 2u);
  // With the pair full, the same node raises no counter, and that makes the offer a refusal.
  EXPECT_FALSE(twice.offer(false, brs0, &two));
}

}  // namespace
}  // namespace brisel
