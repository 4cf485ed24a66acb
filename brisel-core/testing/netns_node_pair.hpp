#pragma once
// Two whole nodes, each in a network namespace of its own, for tests between namespaces. Skips
// where namespaces cannot be made; no namespace outlives the test.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel::testing {

class NetnsNodePair : public ::testing::Test {
 protected:
  // Makes the namespaces and the two nodes ("<name>0", "<name>1"), not yet started; `customize`
  // adjusts each node's configuration.
  void make_nodes(const std::string& name, const std::function<void(WiredNodeConfig&)>& customize = {}) {
    if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    harness.emplace(2);
    ASSERT_EQ(harness->error(), "");
    for (std::size_t i = 0; i < 2; ++i) {
      WiredNodeConfig c = netns_node_config(*harness, i, name + std::to_string(i));
      if (customize) customize(c);
      nodes[i].emplace(std::move(c));
      ASSERT_TRUE(harness->enter_runtime(*nodes[i]->runtime, 2, i)) << "runtime threads did not enter namespace " << i;
    }
  }

  void TearDown() override {
    for (auto& n : nodes) n.reset();
    if (!harness) return;
    const std::string prefix = harness->prefix();
    harness.reset();
    EXPECT_EQ(NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos);
  }

  std::optional<NetnsHarness> harness;
  std::optional<WiredNode> nodes[2];
};

}  // namespace brisel::testing
