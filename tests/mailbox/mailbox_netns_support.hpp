#pragma once
// Two devices' nodes in a network of twelve whole nodes in namespaces (root only), bootstrapped
// from one signed TXT record through their own routing domains, taken as up once every node holds
// every other and both devices' nodes are online; the mailbox jobs run on them
// through the API's default, safety-routed, routing context. A write that the fanout could not
// place with enough nodes still succeeds (its node queues it and pushes it again on its tick), so
// `write_settled` waits, bounded, until the writing node has nothing queued: the read after it
// looks for a value the network holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "src/mailbox/record_access.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox::testing {

class NetnsMailboxNodes {
 public:
  static constexpr std::size_t kNodes = 12;
  // Neither device runs on the node the others bootstrap from.
  static constexpr std::size_t kFirst = 4;
  static constexpr std::size_t kSecond = 9;
  // A bound for each job, far above what one takes: a job that hangs fails the test instead.
  static constexpr std::uint32_t kJobLimitMs = 120'000;

  // Why the network cannot run here, or nothing.
  static std::optional<std::string> unavailable_reason() {
    if (auto reason = brisel::testing::NetnsHarness::unavailable_reason()) return reason;
    if (brisel::testing::NetnsHarness::sh("command -v dnsmasq").first != 0) return "dnsmasq is not installed";
    return std::nullopt;
  }

  // Starts the network and waits until every node holds every other; what failed, or empty.
  std::string bring_up() {
    if (auto failed = net.start_bootstrapped(kNodes); !failed.empty()) return failed;
    if (!net.wait_each_held(brisel::BucketEntryState::Unreliable, std::chrono::seconds(120))) {
      return "the nodes did not converge";
    }
    // A node's storage manager takes values to the network only once its public routing domain
    // is ready both ways, which can come a little after the tables are full: until then an open
    // is refused "offline, try again later".
    const auto online = [&](std::size_t i) { return node(i).registry->lookup<brisel::StorageManager>()->is_online(); };
    if (!net.wait_until([&] { return online(kFirst) && online(kSecond); }, std::chrono::seconds(60), {}, false)) {
      return "the devices' nodes did not go online";
    }
    a_context.emplace(context_of(kFirst));
    b_context.emplace(context_of(kSecond));
    return {};
  }
  // The job contexts go before the nodes whose APIs and executors they hold; false when a
  // namespace was left.
  bool stop() {
    a_context.reset();
    b_context.reset();
    return net.stop();
  }

  brisel::testing::WiredNode& node(std::size_t i) { return *net.nodes[i]; }
  brisel::testing::WiredNode& first() { return node(kFirst); }
  brisel::testing::WiredNode& second() { return node(kSecond); }

  JobContext context_of(std::size_t i) {
    return JobContext{*node(i).api,      node(i).runtime->executor(), nullptr, RecordLockTable::create(),
                      system_unix_clock, accepting_roster_checks(),   {}};
  }

  // Runs a job on node i, bounded.
  template <class T>
  T run_job(std::size_t i, boost::asio::awaitable<T> job) {
    auto bounded = node(i).run(brisel::timeout(kJobLimitMs, std::move(job)));
    if (!bounded) {
      ADD_FAILURE() << "a job on node " << i << " did not end in time";
      return T(brisel::Err(std::string("the job did not end in time")));
    }
    return std::move(*bounded);
  }

  // Waits (bounded, on the network's ticks) until node i has no write queued for a later push;
  // `what` names the write in the test's output.
  void settle_node(const char* what, std::size_t i) {
    auto storage = node(i).registry->lookup<brisel::StorageManager>();
    const bool queued = storage->has_offline_subkey_writes();
    const bool settled =
        net.wait_until([&] { return !storage->has_offline_subkey_writes(); }, std::chrono::seconds(60), {}, false);
    std::printf("%s: %s\n", what, !queued ? "written" : settled ? "queued, then pushed" : "still queued");
    std::fflush(stdout);
    EXPECT_TRUE(settled) << what << ": the write stayed queued at its node";
  }

  // A write job on node i, then the wait for its node to have nothing queued.
  template <class T>
  T write_settled(const char* what, std::size_t i, boost::asio::awaitable<T> job) {
    T out = run_job<T>(i, std::move(job));
    settle_node(what, i);
    return out;
  }

  // Before a job that the network asked to try again later runs again: waits, bounded, until node
  // i is online again and every node holds every other as at bring-up. On a loaded machine a node
  // whose questions went unanswered can lose its peers and bootstrap again, and a job run again at
  // once would meet the same gap; the messenger's timers come back on a later pass. All waits of a
  // run share one budget, so that a network that does not come back fails the test well inside
  // its time limit, with the job's own error.
  void recover(std::size_t i) {
    const auto began = std::chrono::steady_clock::now();
    const auto left = [&] {
      const auto spent = recovery_spent_ + (std::chrono::steady_clock::now() - began);
      return std::chrono::duration_cast<std::chrono::milliseconds>(kRecoveryBudget - spent);
    };
    auto storage = node(i).registry->lookup<brisel::StorageManager>();
    const bool online = left().count() > 0 &&
                        net.wait_until([&] { return storage->is_online(); }, left(), {}, false);
    const bool held = online && left().count() > 0 && net.wait_each_held(brisel::BucketEntryState::Unreliable, left());
    recovery_spent_ += std::chrono::steady_clock::now() - began;
    std::printf("node %zu: %s\n", i, !online ? "still offline" : held ? "online, the network held" : "online");
    std::fflush(stdout);
  }

  // The device of `a_context` (first) or of `b_context`: its job, and the settling of its write.
  template <class T>
  T run_as(bool first_device, boost::asio::awaitable<T> job) {
    return run_job<T>(first_device ? kFirst : kSecond, std::move(job));
  }
  void settle(const char* what, bool first_device) { settle_node(what, first_device ? kFirst : kSecond); }
  void recover_as(bool first_device) { recover(first_device ? kFirst : kSecond); }

  brisel::testing::RtNetnsCluster net;
  std::optional<JobContext> a_context;
  std::optional<JobContext> b_context;

 private:
  static constexpr std::chrono::seconds kRecoveryBudget{180};
  std::chrono::steady_clock::duration recovery_spent_{};
};

}  // namespace zantle::mailbox::testing
