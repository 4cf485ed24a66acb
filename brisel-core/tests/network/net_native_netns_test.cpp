// The native network of whole nodes inside network namespaces (as root; skipped elsewhere): a node
// with the default platform network attaches and registers its interface dial info, a host without
// a default route or with loopback only refuses to start, and the port comes back after shutdown.
#include <chrono>

#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/native/native_network.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;
using testing::WiredNode;
using testing::WiredNodeConfig;

std::vector<std::string> netns_dial_info_texts(const std::shared_ptr<testing::FakeDomainState>& state) {
  std::lock_guard lock(state->mutex);
  std::vector<std::string> out;
  for (const auto& d : state->dial_info_details) out.push_back(dial_info_to_string(d.dial_info));
  return out;
}

TEST(DefaultNodeAttach, ANodeWithTheDefaultPlatformNetworkAttachesInANamespace) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  NetnsHarness harness(1, NetnsHarness::Options{.public_ipv4 = true});
  ASSERT_EQ(harness.error(), "");
  WiredNodeConfig config;
  config.program_name = "ZZZ0-attach";
  config.native_network = true;
  auto node = std::make_unique<WiredNode>(std::move(config));
  ASSERT_TRUE(harness.enter_runtime(*node->runtime, 2, 0));
  testing::LogCapture logs;
  auto started = node->start();
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(node->attach());
  EXPECT_TRUE(logs.contains("net", "Network started"));
  const std::string v6 = harness.ipv6(0).to_string();
  const std::string v11 = harness.public_ipv4(0).to_string();
  const std::string v10 = harness.ipv4(0).to_string();
  const auto pi = netns_dial_info_texts(node->domains.public_internet);
  const auto ln = netns_dial_info_texts(node->domains.local_network);
  // Both families bound on the unspecified addresses at 5150, registered per interface address.
  EXPECT_NE(std::find(pi.begin(), pi.end(), fmt::format("udp|[{}]:5150", v6)), pi.end()) << fmt::format("{}", fmt::join(pi, " "));
  EXPECT_NE(std::find(pi.begin(), pi.end(), fmt::format("udp|{}:5150", v11)), pi.end());
  EXPECT_NE(std::find(pi.begin(), pi.end(), fmt::format("tcp|{}:5150", v11)), pi.end());
  EXPECT_NE(std::find(pi.begin(), pi.end(), fmt::format("ws|{}:5150/ws", v11)), pi.end());
  EXPECT_NE(std::find(ln.begin(), ln.end(), fmt::format("udp|{}:5150", v10)), ln.end()) << fmt::format("{}", fmt::join(ln, " "));
  {
    std::lock_guard lock(node->domains.public_internet->mutex);
    // Detection off: the public dial info is its own interfaces', confirmed.
    EXPECT_TRUE(node->domains.public_internet->confirmed);
  }
  node->shutdown();
  // After shutdown the port binds again.
  node.reset();
  WiredNodeConfig again;
  again.program_name = "ZZZ0-attach2";
  again.native_network = true;
  auto second = std::make_unique<WiredNode>(std::move(again));
  ASSERT_TRUE(harness.enter_runtime(*second->runtime, 2, 0));
  ASSERT_TRUE(second->start());
  ASSERT_TRUE(second->attach());
  const auto pi2 = netns_dial_info_texts(second->domains.public_internet);
  EXPECT_NE(std::find(pi2.begin(), pi2.end(), fmt::format("udp|{}:5150", v11)), pi2.end());
  second->shutdown();
}

TEST(NativeNetworkNetns, HostsWithoutAGatewayOrWithLoopbackOnlyDoNotStart) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  NetnsHarness harness(2);
  ASSERT_EQ(harness.error(), "");
  ASSERT_EQ(NetnsHarness::sh("ip -n " + harness.namespace_name(0) + " route del default").first, 0);
  ASSERT_EQ(NetnsHarness::sh("ip -n " + harness.namespace_name(0) + " -6 route del default").first, 0);
  ASSERT_EQ(NetnsHarness::sh("ip -n " + harness.namespace_name(1) + " link set eth0 down").first, 0);
  struct Row {
    std::size_t node;
    std::string error;
  };
  for (const Row& row : {Row{0, "No PublicInternet routing domain support"},
                         Row{1, "No network state returned from initial refresh"}}) {
    SCOPED_TRACE(row.error);
    Runtime runtime{2};
    ASSERT_TRUE(harness.enter_runtime(runtime, 2, row.node));
    testing::NetworkTestNode node{"ZZZ0-nogw"};
    // The routing domains are never reached: both hosts fail before the state is applied.
    auto net = std::make_shared<NativeNetwork>(*node.registry);
    net->install_task_routines();
    auto started = runtime.block_on(net->startup());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.error);
    EXPECT_FALSE(net->is_started());
  }
}

}  // namespace
}  // namespace brisel
