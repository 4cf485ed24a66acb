// The attach sequence and the routing table's start, tick and stop, with recording stand-ins for
// the network manager and the RPC processor.
#include <gtest/gtest.h>

#include <algorithm>

#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/attach_recorders.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rt_probe_doubles.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel::rt_test {
namespace {

using Journal = std::vector<std::string>;

std::vector<PingValidation> probes(std::size_t n) {
  std::vector<PingValidation> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(testing::route_probe(1, i, PingValidationKind::RouteTest, 0));
  return out;
}

class RtAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = script;
    if (!node.ping_processor) {
      // These tests send no probes: a processor that ends at once.
      node.ping_processor = [](const BriselComponentRegistry&, StopToken, PingValidationQueue::Receiver) {
        return spawn([]() -> boost::asio::awaitable<void> { co_return; }());
      };
    }
    node.tasks_factory = [s](const BriselComponentRegistry&) { return std::make_unique<testing::RecordingTasks>(s); };
    node.extra_components = [s](BriselComponentRegistry& r) {
      r.register_with<testing::RecordingNetworkManager>(s);
      r.register_with<testing::RecordingRPCProcessor>(s);
    };
    ASSERT_TRUE(node.start().has_value());
  }
  Journal domain_journal(RoutingDomain d) {
    auto st = node.domains.state(d);
    std::lock_guard lock(st->mutex);
    return std::exchange(st->journal, {});
  }
  void clear_domain_journals() {
    domain_journal(RoutingDomain::LocalNetwork);
    domain_journal(RoutingDomain::PublicInternet);
  }

  std::shared_ptr<testing::AttachScript> script = std::make_shared<testing::AttachScript>();
  RtNode node;
};

TEST_F(RtAttach, SuccessStartsEverythingAndAStopUndoesIt) {
  testing::LogCapture logs;
  auto r = run(node.table->attach());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, StartupDisposition::Success);
  EXPECT_EQ(script->take(), (Journal{"network startup", "rpc startup", "network update"}));
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"start"}));
  EXPECT_EQ(domain_journal(RoutingDomain::PublicInternet), (Journal{"start"}));
  EXPECT_TRUE(node.table->is_started());
  EXPECT_TRUE(logs.contains("attach", "Attaching..."));
  EXPECT_TRUE(logs.contains("attach", "Attach successful"));

  // A second attach without a detach: the table refuses and unwinds the network side.
  auto again = run(node.table->attach());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Already started");
  EXPECT_EQ(script->take(), (Journal{"network startup", "rpc startup", "rpc shutdown", "network shutdown"}));
  EXPECT_TRUE(node.table->is_started());

  // The tick runs the tasks, then each domain's tick.
  clear_domain_journals();
  ASSERT_TRUE(run(node.table->tick()).has_value());
  EXPECT_EQ(script->take(), (Journal{"tasks tick"}));
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"tick"}));
  EXPECT_EQ(domain_journal(RoutingDomain::PublicInternet), (Journal{"tick"}));

  run(node.table->stop_tasks());
  EXPECT_FALSE(node.table->is_started());
  EXPECT_EQ(script->take(), (Journal{"tasks stop"}));
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"cancel_tasks", "stop"}));
  // Not started: the tick does nothing.
  ASSERT_TRUE(run(node.table->tick()).has_value());
  EXPECT_TRUE(script->take().empty());
  // The ping validation receiver is back: a new attach starts again.
  ASSERT_TRUE(run(node.table->attach()).has_value());
  EXPECT_TRUE(node.table->is_started());
  run(node.table->stop_tasks());
}

TEST_F(RtAttach, BindRetryStartsNothingElse) {
  testing::LogCapture logs;
  script->network_outcomes.push_back(StartupDisposition::BindRetry);
  auto r = run(node.table->attach());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, StartupDisposition::BindRetry);
  EXPECT_EQ(script->take(), (Journal{"network startup"}));
  EXPECT_TRUE(domain_journal(RoutingDomain::PublicInternet).empty());
  EXPECT_TRUE(logs.contains("attach", "NetworkManager bind retry"));
  EXPECT_FALSE(node.table->is_started());
}

TEST_F(RtAttach, FailuresUnwindInReverseOrder) {
  script->network_outcomes.push_back(Err(ComponentError::message("no sockets")));
  auto net_fail = run(node.table->attach());
  ASSERT_FALSE(net_fail.has_value());
  EXPECT_EQ(script->take(), (Journal{"network startup"}));

  script->rpc_outcomes.push_back(Err(ComponentError::message("no worker")));
  auto rpc_fail = run(node.table->attach());
  ASSERT_FALSE(rpc_fail.has_value());
  EXPECT_EQ(rpc_fail.error().to_string(), "no worker");
  EXPECT_EQ(script->take(), (Journal{"network startup", "rpc startup", "network shutdown"}));

  // The second controller to start (PublicInternet) fails: only the first is shut down.
  node.domains.public_internet->startup_result = Err(ComponentError::message("no relay"));
  clear_domain_journals();
  auto domain_fail = run(node.table->attach());
  ASSERT_FALSE(domain_fail.has_value());
  EXPECT_EQ(domain_fail.error().to_string(), "no relay");
  EXPECT_EQ(script->take(), (Journal{"network startup", "rpc startup", "rpc shutdown", "network shutdown"}));
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"start", "stop"}));
  EXPECT_EQ(domain_journal(RoutingDomain::PublicInternet), (Journal{"start"}));
  EXPECT_FALSE(node.table->is_started());

  // With the first controller failing, none is shut down.
  node.domains.public_internet->startup_result = ComponentResult{};
  node.domains.local_network->startup_result = Err(ComponentError::message("no interface"));
  auto first_fail = run(node.table->attach());
  ASSERT_FALSE(first_fail.has_value());
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"start"}));
  EXPECT_TRUE(domain_journal(RoutingDomain::PublicInternet).empty());
}

TEST_F(RtAttach, PingQueueHoldsBatchesForItsReceiverAndRefusesWithoutOne) {
  std::vector<std::string> names;
  node.table->enqueue_ping_validations("empty", {});
  node.table->enqueue_ping_validations("first", probes(2));
  node.table->enqueue_ping_validations("second", probes(5));
  // The receiver a processor would take: the batches wait there.
  auto [sender, receiver] = PingValidationQueue::make();
  ASSERT_TRUE(sender.send({"x", probes(1)}));
  auto b = receiver.try_receive();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, "x");
  {
    auto [closed_sender, closed_receiver] = PingValidationQueue::make();
    { auto gone = std::move(closed_receiver); }
    EXPECT_FALSE(closed_sender.send({"y", probes(3)}));
  }
}

// The processor this test starts drains what is queued and ends, dropping its receiving end.
class RtAttachDrainingProcessor : public RtAttach {
 protected:
  void SetUp() override {
    auto seen = seen_;
    node.ping_processor = [seen](const BriselComponentRegistry&, StopToken, PingValidationQueue::Receiver receiver) {
      return spawn([](std::shared_ptr<std::vector<std::string>> out,
                      PingValidationQueue::Receiver r) -> boost::asio::awaitable<void> {
        while (auto batch = r.try_receive()) out->push_back(batch->name + "/" + std::to_string(batch->validations.size()));
        co_return;
      }(seen, std::move(receiver)));
    };
    RtAttach::SetUp();
  }
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(RtAttachDrainingProcessor, BatchesQueuedBeforeAttachReachTheProcessorAndAClosedQueueWarns) {
  testing::LogCapture logs;
  node.table->enqueue_ping_validations("empty", {});
  node.table->enqueue_ping_validations("first", probes(2));
  node.table->enqueue_ping_validations("second", probes(5));
  ASSERT_TRUE(run(node.table->attach()).has_value());
  // The run above returns once every task of its runtime ended: the processor has drained the queue.
  EXPECT_EQ(*seen_, (std::vector<std::string>{"first/2", "second/5"}));
  auto warnings = [&logs] {
    const auto rtab = logs.messages("rtab");
    return std::count_if(rtab.begin(), rtab.end(),
                         [](const std::string& m) { return m.starts_with("Failed to enqueue ping validations"); });
  };
  EXPECT_EQ(warnings(), 0);

  node.table->enqueue_ping_validations("late", probes(3));
  EXPECT_TRUE(logs.contains("rtab", "Failed to enqueue ping validations: channel closed (3 entries dropped)"));
  node.table->enqueue_ping_validations("empty again", {});
  EXPECT_EQ(warnings(), 1);
  run(node.table->stop_tasks());
}

}  // namespace
}  // namespace brisel::rt_test
