// A whole node, one of eight bootstrapped in namespaces the test makes (root only), is shut down and
// started again on its own files: its PublicInternet low water mark, which the node's own health
// passes set while it ran, comes back from its table store before it attaches, and the node then
// joins the others again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>


#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel::rd_restart_test {
namespace {

using testing::NetnsHarness;
using testing::RtNetnsCluster;
using testing::WiredNode;

std::shared_ptr<const RoutingDomainControllerCommon> public_internet_of(WiredNode& node) {
  auto controller = node.registry->lookup<RoutingTable>()->routing_domain_controller(RoutingDomain::PublicInternet);
  return std::dynamic_pointer_cast<const RoutingDomainControllerCommon>(controller);
}

// Read from the detail itself: the summary would sign a peer info, which needs a running node.
LowWaterMark mark_of(const RoutingDomainControllerCommon& controller) {
  return *controller.with_detail([](const RoutingDomainDetail& d) { return d.low_water_mark(); });
}

bool has_brs0_counts(const LowWaterMark& mark) {
  auto it = mark.per_crypto_kind.find(CRYPTO_KIND_BRS0);
  return it != mark.per_crypto_kind.end() && it->second.any_capabilities > 0;
}

TEST(RoutingDomainsNetnsRestart, ANodeStartedAgainKeepsItsLowWaterMarkAndJoinsAgain) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) GTEST_SKIP() << "dnsmasq is not installed";
  // A node with fewer than four peers keeps bootstrapping: four nodes never held each other.
  constexpr std::size_t kNodes = 8;
  constexpr std::size_t kRestarted = 3;
  RtNetnsCluster net;
  ASSERT_EQ(net.start_bootstrapped(kNodes), "");
  ASSERT_TRUE(net.wait_each_held(BucketEntryState::Unreliable, std::chrono::seconds(90)))
      << "node " << kRestarted << ":" << net.bucket_line(kRestarted);

  WiredNode& node = *net.nodes[kRestarted];
  auto before = public_internet_of(node);
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(net.wait_until([&] { return has_brs0_counts(mark_of(*before)); }, std::chrono::seconds(60), {}, false))
      << "no low water mark set: " << low_water_mark_text(mark_of(*before));

  node.shutdown();
  // Nothing changes the mark once the node has stopped: this is what its last flush stored.
  const LowWaterMark saved = mark_of(*before);
  before.reset();
  ASSERT_TRUE(has_brs0_counts(saved)) << low_water_mark_text(saved);

  {
    // The first run's updates would satisfy the attach's wait for the network to start.
    std::lock_guard lock(node.updates->mutex);
    node.updates->updates.clear();
  }
  auto started = node.start();
  ASSERT_TRUE(started) << started.error().to_string();
  auto after = public_internet_of(node);
  ASSERT_NE(after, nullptr);
  // Before the node attaches, so that no health pass of the new run has had a say.
  EXPECT_EQ(mark_of(*after), saved) << "stored " << low_water_mark_text(saved) << ", read back "
                                    << low_water_mark_text(mark_of(*after));

  ASSERT_TRUE(node.attach());
  // Each of the others held at Unreliable once since the attach, though not all at one check, and
  // each still held: with seven peers one of them is often Missing at any one instant on a loaded
  // machine (a question unanswered in time, until its next answer).
  const std::string never_held = net.wait_node_holds_each(kRestarted, BucketEntryState::Unreliable, std::chrono::seconds(60));
  EXPECT_EQ(never_held, "") << "the restarted node holds" << net.bucket_line(kRestarted);
  EXPECT_TRUE(net.stop()) << "a namespace was left";
}

}  // namespace
}  // namespace brisel::rd_restart_test
