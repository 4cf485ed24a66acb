// Outbound UDP source handlers over a stand-in interface list: only global, non-multicast
// addresses of a family whose listener is on the unspecified address are wanted.
#include <gtest/gtest.h>

#include <algorithm>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

Address net_udp_sources_v6(std::string_view text) { return *Address::parse_ipv6(text); }

TEST(UdpSourceHandlers, OnlyGlobalInterfaceAddressesOfAWildcardListenerAreWanted) {
  Runtime runtime{1};
  testing::NetworkTestNode node{"ZZZ0-sources"};
  // Listeners on the unspecified addresses (recorded only; nothing is bound to them).
  node.platform->set_preferred_local_address(ProtocolType::UDP, SocketAddress{Address::ipv4({0, 0, 0, 0}), 5150});
  node.platform->set_preferred_local_address(ProtocolType::UDP, SocketAddress{net_udp_sources_v6("::"), 5151});
  node.platform->set_interface_addresses({Address::ipv4({10, 0, 0, 5}), Address::ipv4({192, 168, 1, 7}),
                                          Address::ipv4({127, 0, 0, 1}), Address::ipv4({224, 0, 0, 5}),
                                          Address::ipv4({1, 2, 3, 4}), net_udp_sources_v6("fe80::1"), net_udp_sources_v6("2001:db8::1"),
                                          net_udp_sources_v6("2a00:1450::1")});
  testing::LogCapture logs;
  runtime.block_on([&]() -> Task<void> {
    node.platform->update_udp_outbound_source_handlers();
    co_return;
  }());
  std::vector<std::string> attempts;
  for (const auto& m : logs.messages("net")) {
    if (m.starts_with("failed to bind UDP outbound source handler at ") || m.starts_with("bound UDP outbound source handler at ")) {
      attempts.push_back(m.substr(0, m.find(": ")));
    }
  }
  // The stand-in addresses are not this host's, so the binds fail and are retried at the next update.
  // The attempts follow the handler table's address order, which is not what this test is about.
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(attempts, (std::vector<std::string>{"failed to bind UDP outbound source handler at 1.2.3.4:5150",
                                                "failed to bind UDP outbound source handler at [2a00:1450::1]:5151"}));
  EXPECT_TRUE(node.platform->udp_handler_addresses().empty());
}

TEST(UdpSourceHandlers, AListenerOnASpecificAddressWantsNone) {
  Runtime runtime{1};
  testing::NetworkTestNode node{"ZZZ0-sources2"};
  node.platform->set_interface_addresses({Address::ipv4({1, 2, 3, 4})});
  testing::LogCapture logs;
  runtime.block_on([&]() -> Task<void> {
    auto created = node.platform->create_udp_protocol_handler(SocketAddress{testing::loopback_v4(), 0});
    EXPECT_TRUE(created && *created);
    node.platform->update_udp_outbound_source_handlers();
    co_return;
  }());
  EXPECT_EQ(node.platform->udp_handler_addresses().size(), 1u);
  for (const auto& m : logs.messages("net")) EXPECT_FALSE(m.find("outbound source handler") != std::string::npos) << m;
  runtime.block_on(node.platform->stop_core());
}

}  // namespace
}  // namespace brisel
