// The ping validation processor on a runtime of its own, with a status caller whose questions end
// when the test says: per-kind limits, priority and arrival order, duplicates, follow-ups and the
// stop.
#include <gtest/gtest.h>

#include <atomic>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/routing_table/tasks/ping_validation.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rt_probe_doubles.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel::rt_test {
namespace {

using testing::route_probe;
using Kind = PingValidationKind;

// The route byte a recorded question went to.
std::uint8_t route_of(const PingDestination& d) {
  return std::get<PingRouteTarget>(d.value).private_route->public_key.value.view()[0];
}

class RtPingProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<BriselConfig>(new_default_config("rt-test", "", "", dir.str()));
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_with<testing::ScriptedProbeServices>(script);
    auto [s, r] = PingValidationQueue::make();
    sender.emplace(std::move(s));
    handle.emplace(spawn_on(rt.executor(), ping_validation_processor(*registry, std::move(r), stop->token())));
  }
  void TearDown() override {
    if (handle) stop_processor();
  }
  void stop_processor() {
    stop.reset();
    rt.block_on(handle->join());
    handle.reset();
  }
  void send(std::string name, std::vector<PingValidation> items) {
    ASSERT_TRUE(sender->send(PingValidationBatch{std::move(name), std::move(items)}));
  }
  std::vector<std::uint8_t> routes_asked() {
    std::lock_guard lock(script->mutex);
    std::vector<std::uint8_t> out;
    for (const auto& c : script->calls) out.push_back(route_of(c.destination));
    return out;
  }
  // Sends a probe of a kind of its own and waits for its question: every batch sent before it has
  // been admitted and dispatched.
  void barrier(std::uint8_t route) {
    auto before = script->call_count();
    auto p = route_probe(route, 0, Kind::Keepalive, 0);
    p.kind = 9;
    std::vector<PingValidation> items;
    items.push_back(std::move(p));
    send("barrier", std::move(items));
    ASSERT_TRUE(script->wait_calls(before + 1));
  }

  test::ScratchDir dir;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<testing::ProbeScript> script = std::make_shared<testing::ProbeScript>();
  Runtime rt{1};
  std::optional<StopSource> stop{std::in_place};
  std::optional<PingValidationQueue::Sender> sender;
  std::optional<MustJoinHandle<void>> handle;
};

TEST_F(RtPingProcessor, EachKindRunsUpToItsOwnLimit) {
  std::vector<PingValidation> items;
  for (std::uint8_t r = 1; r <= 10; ++r) items.push_back(route_probe(r, 0, Kind::Keepalive, 0));
  for (std::uint8_t r = 11; r <= 20; ++r) items.push_back(route_probe(r, 0, Kind::RouteTest, 0));
  for (std::uint8_t r = 21; r <= 60; ++r) items.push_back(route_probe(r, 0, Kind::Reliability, 0));
  send("mixed", std::move(items));
  ASSERT_TRUE(script->wait_calls(40));
  barrier(99);
  auto asked = routes_asked();
  ASSERT_EQ(asked.size(), 41u);
  auto count = [&](std::uint8_t lo, std::uint8_t hi) {
    return std::count_if(asked.begin(), asked.end(), [&](std::uint8_t r) { return r >= lo && r <= hi; });
  };
  EXPECT_EQ(count(1, 10), 4);
  EXPECT_EQ(count(11, 20), 4);
  EXPECT_EQ(count(21, 60), 32);
  // A finished keepalive frees one keepalive slot only.
  script->complete(0, PingAnswered{});
  ASSERT_TRUE(script->wait_calls(42));
  barrier(98);
  asked = routes_asked();
  EXPECT_EQ(asked.size(), 43u);
  EXPECT_GE(asked[41], 1);
  EXPECT_LE(asked[41], 10);
}

TEST_F(RtPingProcessor, LowerPriorityFirstThenArrivalOrder) {
  const std::vector<std::pair<std::uint8_t, std::uint64_t>> queued{{1, 5}, {2, 1}, {3, 1}, {4, 3},
                                                                   {5, 0}, {6, 3}, {7, 1}, {8, 2}};
  std::vector<PingValidation> items;
  for (auto [r, p] : queued) items.push_back(route_probe(r, 0, Kind::RouteTest, p));
  send("RouteTest", std::move(items));
  ASSERT_TRUE(script->wait_calls(4));
  EXPECT_EQ(routes_asked(), (std::vector<std::uint8_t>{5, 2, 3, 7}));
  for (std::size_t i = 0; i < 4; ++i) {
    script->complete(i, PingNoAnswer{});
    ASSERT_TRUE(script->wait_calls(5 + i));
  }
  EXPECT_EQ(routes_asked(), (std::vector<std::uint8_t>{5, 2, 3, 7, 8, 4, 6, 1}));
}

TEST_F(RtPingProcessor, DuplicatesAreDroppedUntilTheRunEndsAndAFollowUpMayReuseTheKey) {
  testing::LogCapture logs;
  std::atomic<int> handled{0};
  std::vector<PingValidation> items;
  items.push_back(route_probe(1, 0, Kind::RouteTest, 0,
                              [&handled](const BriselComponentRegistry&, PingStatusResult r) {
                                EXPECT_TRUE(std::holds_alternative<PingAnswered>(r));
                                ++handled;
                                std::vector<PingValidation> again;
                                again.push_back(route_probe(1, 0, Kind::RouteTest, 0));
                                return again;
                              }));
  items.push_back(route_probe(1, 0, Kind::RouteTest, 0));  // same key in the same batch
  items.push_back(route_probe(1, 1, Kind::RouteTest, 0));  // another index of the same route
  send("first", std::move(items));
  ASSERT_TRUE(script->wait_calls(2));
  // Only already-known keys: nothing admitted, nothing logged.
  std::vector<PingValidation> dup;
  dup.push_back(route_probe(1, 0, Kind::RouteTest, 0));
  dup.push_back(route_probe(1, 1, Kind::RouteTest, 0));
  send("second", std::move(dup));
  barrier(99);
  EXPECT_EQ(routes_asked(), (std::vector<std::uint8_t>{1, 1, 99}));
  const auto lines = logs.messages("rtab::state::ping");
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& m) { return m.starts_with("Enqueued 2 pings for first:"); }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& m) { return m.find("for second") != std::string::npos; }), 0);

  script->complete(0, PingAnswered{});
  ASSERT_TRUE(script->wait_calls(4));
  EXPECT_EQ(handled.load(), 1);
  const auto asked = routes_asked();
  EXPECT_EQ(asked[3], 1);
  EXPECT_EQ(display(PingValidationKey::route(testing::route_id_of(1), 1)),
            "Route(" + typed_key_display(testing::route_id_of(1)) + " #1)");
}

TEST_F(RtPingProcessor, StopDiscardsQueuedAndRunningProbesWithoutCallingThem) {
  testing::LogCapture logs;
  std::atomic<int> handled{0};
  std::vector<PingValidation> items;
  for (std::uint8_t r = 1; r <= 9; ++r) {
    items.push_back(route_probe(r, 0, Kind::RouteTest, 0, [&handled](const BriselComponentRegistry&, PingStatusResult) {
      ++handled;
      return std::vector<PingValidation>{};
    }));
  }
  send("RouteTest", std::move(items));
  ASSERT_TRUE(script->wait_calls(4));
  stop_processor();
  EXPECT_TRUE(logs.contains("rtab", "Ping validation processor stopped. 5 queued, 4 in-flight remaining."));
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(script->call_count(), 4u);
}

TEST(RtPingState, AFinishedRunOfAKindWithNoCountLeavesItAtZero) {
  PingValidationState state;
  state.finished(PingValidationKey::route(testing::route_id_of(1), 0), 1);
  EXPECT_EQ(state.in_flight_count(1), 0u);
  EXPECT_TRUE(state.admit(route_probe(2, 0, Kind::Reliability, 7)));
  EXPECT_FALSE(state.admit(route_probe(2, 0, Kind::Reliability, 1)));
  EXPECT_EQ(state.dispatch().size(), 1u);
  EXPECT_FALSE(state.admit(route_probe(2, 0, Kind::Reliability, 1)));
  EXPECT_EQ(state.in_flight_count(), 1u);
  EXPECT_EQ(ping_validation_limit(2), 32u);
  EXPECT_EQ(ping_validation_limit(7), 4u);
}

}  // namespace
}  // namespace brisel::rt_test
