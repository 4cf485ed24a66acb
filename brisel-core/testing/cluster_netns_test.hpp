#pragma once
// The base of the namespace suites that run whole nodes in one RtNetnsCluster: the cluster, whose
// nodes and namespaces go when the test ends, with a node's storage manager and a run on its
// runtime at hand.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"

namespace brisel::testing {

class ClusterNetnsTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }
  std::shared_ptr<StorageManager> storage(std::size_t i) { return net.nodes[i]->registry->lookup<StorageManager>(); }
  template <class T>
  T run(std::size_t i, boost::asio::awaitable<T> op) {
    return net.nodes[i]->run(std::move(op));
  }
  RtNetnsCluster net;
};

}  // namespace brisel::testing
