// Address check: contradicting reports of five distinct networks move our idea of the published
// address, agreement of five networks reveals it when nothing is published; a confirming report
// resets the count.
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/address_check.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"

namespace brisel {
namespace {

// Feeds an AddressCheck with made-up reports of how other nodes see our address and watches when
// it asks the platform to confirm a change. A test first publishes dial info, which sets what
// reports are compared with, then sends reports from chosen networks. Results are read from the
// inconsistency count for one cache key, the number of confirm requests and the captured log.
SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return {Address::ipv4({a, b, c, d}), port};
}

struct CheckFixture : ::testing::Test {
  testing::NetworkTestNode node{"ZZZ0-check"};
  // One reporter serves nearly all reports: votes are told apart by the remote address in the
  // flow, not by the node that sends them.
  std::shared_ptr<testing::FakeNodeRef> reporter = std::make_shared<testing::FakeNodeRef>("ZZZ0-reporter");
  const SocketAddress listener = v4(10, 0, 0, 1, 5150);
  const SocketAddress published = v4(198, 51, 100, 7, 5150);
  // Held as an optional because the check can only be built in SetUp, after the platform has been
  // configured.
  std::optional<AddressCheck> check;
  const AddressCheckCacheKey key{RoutingDomain::PublicInternet, {ProtocolType::UDP, AddressType::IPV4}};

  // The platform gets its domains and its listener address before the check is built on it, so
  // they are in place however early the check reads them.
  void SetUp() override {
    RoutingDomainSet domains;
    domains.insert(RoutingDomain::PublicInternet);
    node.platform->set_detect_address_changes(domains);
    node.platform->set_preferred_local_address(ProtocolType::UDP, listener);
    check.emplace(*node.registry, node.platform);
  }

  // Replaces what was published before. An empty list still sets a peer info, but one with no
  // address to contradict, which leads to the agreement path.
  void publish(std::vector<DialInfoDetail> details) {
    auto info = std::make_shared<PeerInfo>();
    info->routing_domain = RoutingDomain::PublicInternet;
    info->node_info.dial_info_detail_list = std::move(details);
    check->set_published_peer_info(RoutingDomain::PublicInternet, info);
  }
  // A report from a node on network 203.0.n.x.
  void report(std::uint8_t network, SocketAddress seen, std::optional<SocketAddress> old,
              std::uint16_t local_port = 5150, RoutingDomain domain = RoutingDomain::PublicInternet) {
    const Flow flow{PeerAddress{v4(203, 0, network, 9, 5150), ProtocolType::UDP}, v4(10, 0, 0, 1, local_port)};
    check->on_socket_address_report(domain, seen, old, flow, reporter);
  }
  std::size_t confirms() const { return node.platform->confirm_requests(RoutingDomain::PublicInternet); }
};

TEST_F(CheckFixture, FiveContradictingNetworksTriggerAndAConfirmingReportResets) {
  publish({DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{published}}});
  const SocketAddress moved = v4(198, 51, 100, 8, 5150);
  testing::LogCapture logs;
  for (std::uint8_t n = 1; n <= 4; ++n) report(n, moved, published);
  EXPECT_EQ(confirms(), 0u);
  EXPECT_EQ(check->inconsistency_count(key), 4u);
  report(0, published, std::nullopt);  // confirming
  EXPECT_EQ(check->inconsistency_count(key), 0u);
  EXPECT_TRUE(logs.messages("net").back().starts_with("Resetting address inconsistency for AddressCheckCacheKey(PublicInternet"));
  // Networks 1 to 4 have voted before, yet they count again: the reset forgets the voters as well
  // as the number, and all five are needed anew.
  for (std::uint8_t n = 1; n <= 5; ++n) report(n, moved, published);
  EXPECT_EQ(confirms(), 1u);
  EXPECT_TRUE(logs.contains("net", "PublicInternet address has changed, detecting dial info"));
  report(6, moved, published);  // the same new address does not trigger twice
  EXPECT_EQ(confirms(), 1u);
}

TEST_F(CheckFixture, ManyNodesOfOneNetworkCountOnce) {
  publish({DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{published}}});
  for (int i = 0; i < 10; ++i) report(1, v4(198, 51, 100, 8, 5150), published);
  EXPECT_EQ(check->inconsistency_count(key), 1u);
  EXPECT_EQ(confirms(), 0u);
}

TEST_F(CheckFixture, PortsCountOnlyForUdpBehindRestrictedNat) {
  publish({DialInfoDetail{DialInfoClass::PortRestrictedNAT, DialInfoUDP{published}}});
  // The address matches and only the port differs, 6000 against 5150. With PortRestrictedNAT that
  // makes it another address; with Direct, below, it is still the current one.
  EXPECT_FALSE(check->is_current_address(key, v4(198, 51, 100, 7, 6000)));
  publish({DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{published}}});
  EXPECT_TRUE(check->is_current_address(key, v4(198, 51, 100, 7, 6000)));
}

TEST_F(CheckFixture, FiveAgreeingNetworksRevealTheAddressWhenNothingIsPublished) {
  publish({});
  const SocketAddress seen = v4(198, 51, 100, 9, 1234);
  for (std::uint8_t n = 1; n <= 4; ++n) report(n, seen, std::nullopt);
  EXPECT_EQ(confirms(), 0u);
  // Five reports are in by now but from four networks, so nothing is triggered yet.
  report(4, seen, std::nullopt);  // the same network again replaces its vote
  EXPECT_EQ(confirms(), 0u);
  report(5, v4(198, 51, 100, 9, 999), std::nullopt);  // ports are not compared
  EXPECT_EQ(confirms(), 1u);
  // A sixth agreeing network must not ask for confirmation again, so the request count stays at 1.
  report(6, seen, std::nullopt);
  EXPECT_EQ(confirms(), 1u);
}

// Each report breaks one condition and comes from a network not used by the others, so any that
// slipped through would lift the final count above zero.
TEST_F(CheckFixture, UnusableReportsChangeNothing) {
  publish({DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{published}}});
  const SocketAddress moved = v4(198, 51, 100, 8, 5150);
  testing::LogCapture logs;
  report(1, moved, published, 6000);  // another local port than the listener's
  EXPECT_TRUE(logs.contains("network_result", "ignoring address report because local port did not match listener: 6000 != 5150"));
  report(2, moved, published, 5150, RoutingDomain::LocalNetwork);
  // The flag is raised for this one report and lowered again, so that the later reports are turned
  // down for their own reasons.
  node.network->public_internet_offline = true;
  report(3, moved, published);
  node.network->public_internet_offline = false;
  // A reporter in the same network as the address it reports.
  const Flow flow{PeerAddress{v4(198, 51, 100, 8, 1), ProtocolType::UDP}, listener};
  check->on_socket_address_report(RoutingDomain::PublicInternet, moved, published, flow, reporter);
  // The flow is acceptable here, with a remote network of its own and the listener's port; what
  // differs is the reporter, built with false as its second argument.
  check->on_socket_address_report(RoutingDomain::PublicInternet, moved, published,
                                  Flow{PeerAddress{v4(203, 0, 9, 9, 1), ProtocolType::UDP}, listener},
                                  std::make_shared<testing::FakeNodeRef>("ZZZ0-no-dial-info", false));
  EXPECT_EQ(check->inconsistency_count(key), 0u);
}

}  // namespace
}  // namespace brisel
