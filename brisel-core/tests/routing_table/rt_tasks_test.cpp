// The routing table's periodic tasks: their cadence on an injected clock, the tick over both
// routing domains, the stop sequence, the keep sets of bucket kicks and the roll-ups.
#include <gtest/gtest.h>

#include <algorithm>

#include "brisel-core/src/routing_table/tasks/routing_table_tasks.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rt_probe_doubles.hpp"
#include "brisel-tools/src/spawn.hpp"

namespace brisel::rt_test {
namespace {

using Journal = std::vector<std::string>;
// Each simulated answer or failed send in this file is recorded under this one transport, so the
// state an entry reaches follows from the times and the number of calls alone.
constexpr TransportKey kTasksUdp4{ProtocolType::UDP, AddressType::IPV4};

// A processor that ends at once (these tests send no probes).
PingValidationProcessor idle_processor() {
  return [](const BriselComponentRegistry&, StopToken, PingValidationQueue::Receiver) {
    // The coroutine lambda is called on the spot and its closure dies at the end of the statement.
    // That is sound only because it captures nothing: a capture would live in the closure, not in
    // the coroutine frame, and would dangle once the coroutine ran.
    return spawn([]() -> boost::asio::awaitable<void> { co_return; }());
  };
}

// Record shared by the test body and the counting routines. The fixture writes the event number
// before a tick, and each routine that runs appends that number under its own name. The table is
// held weakly because the routines own this struct through their captures and must not prolong the
// table's life.
struct Cadence {
  std::mutex mutex;
  int event = 0;
  std::map<std::string, std::vector<int>> runs;
  std::weak_ptr<RoutingTable> table;
  // Stores the event number rather than a time, so the expected lists in the tests read as "ran at
  // events 1, 31, 61".
  void ran(const std::string& task) {
    std::lock_guard lock(mutex);
    runs[task].push_back(event);
  }
};

RoutingTableRoutine counting(std::shared_ptr<Cadence> c, std::string name, bool takes_queue = false) {
  return [c, name, takes_queue](StopToken, Timestamp, Timestamp) -> boost::asio::awaitable<Result<void, std::string>> {
    c->ran(name);
    if (takes_queue) {
      auto table = c->table.lock();
      if (table) table->take_kick_queue();
    }
    co_return Result<void, std::string>{};
  };
}

class RtTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory gets its own shared pointers to the record and the clock, so nothing it builds
    // refers back to the fixture object.
    auto c = cadence;
    auto mono = mono_us;
    // The factory and the ping processor are set before start(), and the record learns the table
    // before startup(), so the first tick already finds all of them in place.
    node.tasks_factory = [c, mono](const BriselComponentRegistry& registry) -> std::unique_ptr<RoutingTableTasks> {
      // The routines are matched by position: the labels have to follow the field order of the
      // struct, or a run would be counted under another task's name.
      RoutingTableTaskRoutines r{counting(c, "flush"), counting(c, "transfers"), counting(c, "state"),
                                 counting(c, "answers"), counting(c, "kick", true)};
      // The task set reads its time from the test's counter, so time passes for it only when
      // event() stores a new value.
      return std::make_unique<RoutingTableTaskSet>(registry, std::move(r), [mono] { return mono->load(); });
    };
    node.ping_processor = idle_processor();
    ASSERT_TRUE(node.start().has_value());
    cadence->table = node.table;
    ASSERT_TRUE(run(node.table->startup()).has_value());
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so the table may be missing or
  // not started. The check also avoids a second stop when a test has left the table stopped.
  void TearDown() override {
    if (node.table && node.table->is_started()) run(node.table->stop_tasks());
  }
  // Takes the entries out as it reads them, so each call returns only what happened since the
  // previous one. Tests call it once and drop the result to get rid of the entries from the start.
  Journal domain_journal(RoutingDomain d) {
    auto st = node.domains.state(d);
    std::lock_guard lock(st->mutex);
    return std::exchange(st->journal, {});
  }
  // One TickEvent: the monotonic clock stands at `event` seconds.
  ComponentResult event(int n) {
    {
      // The inner scope releases the mutex before the tick. The routines lock the same mutex in
      // ran(), so holding it across tick() would block them.
      std::lock_guard lock(cadence->mutex);
      cadence->event = n;
    }
    // Event n stands n seconds after a base of 1,000 seconds: event 5 stores 1,005,000,000
    // microseconds, and neighbouring events are exactly one second apart.
    mono_us->store(1'000'000'000ull + std::uint64_t(n) * 1'000'000ull);
    return run(node.table->tick());
  }

  std::shared_ptr<std::atomic<std::uint64_t>> mono_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Cadence> cadence = std::make_shared<Cadence>();
  RtNode node;
};

TEST_F(RtTasks, SixtyOneEventsRunEachTaskOnItsPeriodAndKicksOnlyWithAQueuedBucket) {
  // 61 is the first event at which a 60-second task runs again: it runs at event 1, with no
  // earlier run to wait for, and then at 1 + 60. A 30-second task runs at 1, 31 and 61.
  for (int n = 1; n <= 61; ++n) {
    if (n == 5) {
      // A new node queues its bucket for a kick; from then on the health pass's snapshot, whose
      // release drops the entry's last reference, queues it again on every pass.
      ASSERT_TRUE(node.table->create_node_ref({id_in_bucket(node.own_id(), 3, static_cast<std::uint32_t>(n))}).has_value());
    }
    ASSERT_TRUE(event(n).has_value());
  }
  std::vector<int> every(61);
  for (int i = 0; i < 61; ++i) every[i] = i + 1;
  EXPECT_EQ(cadence->runs["flush"], (std::vector<int>{1, 31, 61}));
  EXPECT_EQ(cadence->runs["answers"], (std::vector<int>{1, 61}));
  EXPECT_EQ(cadence->runs["transfers"], every);
  EXPECT_EQ(cadence->runs["state"], every);
  // The list holds 1 to 61, so an offset of 4 starts it at 5, the event before which the node was
  // created. Events 1 to 4 had an empty queue and ran no kick.
  EXPECT_EQ(cadence->runs["kick"], std::vector<int>(every.begin() + 4, every.end()));
}

TEST_F(RtTasks, AFailingControllerLeavesTheOtherTickedAndTheNextPassTicksBoth) {
  // Both controllers fail with different texts, which shows whose error the pass hands back.
  node.domains.local_network->tick_result = Err(ComponentError::message("ZZZ0 refused"));
  node.domains.public_internet->tick_result = Err(ComponentError::message("second"));
  domain_journal(RoutingDomain::LocalNetwork);
  domain_journal(RoutingDomain::PublicInternet);
  auto r = event(1);
  ASSERT_FALSE(r.has_value());
  // The LocalNetwork error is returned although PublicInternet was ticked and failed too; the
  // second error does not replace the first.
  EXPECT_EQ(r.error().to_string(), "ZZZ0 refused");
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"tick"}));
  EXPECT_EQ(domain_journal(RoutingDomain::PublicInternet), (Journal{"tick"}));
  node.domains.local_network->tick_result = ComponentResult{};
  node.domains.public_internet->tick_result = ComponentResult{};
  ASSERT_TRUE(event(2).has_value());
  EXPECT_EQ(domain_journal(RoutingDomain::LocalNetwork), (Journal{"tick"}));
  EXPECT_EQ(domain_journal(RoutingDomain::PublicInternet), (Journal{"tick"}));
  // Tasks ran on both passes.
  EXPECT_EQ(cadence->runs["transfers"], (std::vector<int>{1, 2}));
}

TEST_F(RtTasks, StopLogsEachStepInOrderAndAStoppedTableTicksNothing) {
  // The capture has to exist before the stop begins. The comparison covers the whole list, so an
  // added, missing or reordered message fails it, and the two leading spaces of the per-domain
  // lines count as well.
  testing::LogCapture logs;
  run(node.table->stop_tasks());
  EXPECT_EQ(logs.messages("rtab"),
            (Journal{"stopping routing table tasks", "cancelling routing table tasks", "stopping flush task",
                     "stopping rolling transfers task", "stopping update state stats task",
                     "stopping rolling answers task", "stopping kick buckets task",
                     "stopping routing domain controller task", "stopping ping validation processor",
                     "shutting down routing domain controllers", "  shutting down routing domain controller: LocalNetwork",
                     "  shutting down routing domain controller: PublicInternet",
                     "finished shutting down routing domain controllers"}));
  // The journal was not emptied after SetUp, so "start" is still in it. Tasks are cancelled before
  // the controller is stopped.
  EXPECT_EQ(domain_journal(RoutingDomain::PublicInternet), (Journal{"start", "cancel_tasks", "stop"}));
  // Ticking a stopped table is a success that does nothing, not an error.
  ASSERT_TRUE(event(1).has_value());
  EXPECT_TRUE(cadence->runs.empty());
  // A new start finds a fresh receiver and ticks again.
  ASSERT_TRUE(run(node.table->startup()).has_value());
  ASSERT_TRUE(event(2).has_value());
  // Flush runs at event 2 at once: event 1 reached no task, so there is no earlier run whose 30
  // seconds would have to pass.
  EXPECT_EQ(cadence->runs["flush"], (std::vector<int>{2}));
}

// ---- the built-in routines ----

class RtRoutines : public ::testing::Test {
 protected:
  // There is no startup() here. The tests call the routine functions directly and pass the times
  // themselves.
  void SetUp() override {
    node.ping_processor = idle_processor();
    ASSERT_TRUE(node.start().has_value());
  }
  // A DHT-capable public peer in `bucket`.
  NodeRef add_peer(unsigned bucket, std::uint32_t salt, std::optional<BucketEntryState> state, bool dht = true) {
    // The bucket and salt decide the id, so peers of one bucket need different salts. Without a
    // state no answer is recorded and the entry stays as registered.
    const NodeId id = id_in_bucket(node.own_id(), bucket, salt);
    std::vector<Capability> caps;
    if (dht) caps.push_back(Capability("DHTV"));
    node.advance(1000);
    auto ref = node.table->register_node_with_peer_info(public_peer(id, salt, node.clock->load(), caps), false);
    EXPECT_TRUE(ref.has_value());
    const Timestamp now = node.clock->load();
    // The age of a single answer makes the difference: one received 90 seconds ago gives Reliable,
    // one received a second ago gives Unreliable.
    if (state == BucketEntryState::Reliable) {
      ref->node_ref.operate_mut([&](BucketEntryLiveState& st) { st.answer_rcvd(now - 100'000'000, now - 90'000'000, 1, kTasksUdp4); });
    } else if (state == BucketEntryState::Unreliable) {
      ref->node_ref.operate_mut([&](BucketEntryLiveState& st) { st.answer_rcvd(now - 2'000'000, now - 1'000'000, 1, kTasksUdp4); });
    }
    return ref->node_ref;
  }
  // XOR distance with the most significant byte first, so comparing two results byte by byte
  // orders them as 256-bit numbers.
  static Bytes distance(const NodeId& a, const NodeId& b) {
    Bytes d(32);
    for (std::size_t i = 0; i < 32; ++i) d[i] = a.value.view()[i] ^ b.value.view()[i];
    return d;
  }
  RtNode node;
};

TEST_F(RtRoutines, KeepSetsHoldTheSixteenClosestReliableAndEightUnreliableDhtNodes) {
  const unsigned bucket = 4;  // keeps 16
  std::vector<NodeId> reliable;
  for (std::uint32_t i = 0; i < 20; ++i) reliable.push_back(add_peer(bucket, 100 + i, BucketEntryState::Reliable).best_node_id());
  const NodeId unreliable = add_peer(bucket, 300, BucketEntryState::Unreliable).best_node_id();
  const NodeId no_dht = add_peer(bucket, 301, BucketEntryState::Reliable, false).best_node_id();
  const NodeId initial = add_peer(bucket, 302, std::nullopt).best_node_id();
  const Timestamp now = node.clock->load();
  ASSERT_EQ((**node.table->lookup_node_ref(unreliable)).state(now), BucketEntryState::Unreliable);
  ASSERT_EQ((**node.table->lookup_node_ref(reliable[0])).state(now), BucketEntryState::Reliable);

  auto keep = node.table->kick_keep_sets(now).at(CRYPTO_KIND_BRS0);
  std::vector<NodeId> by_distance = reliable;
  std::sort(by_distance.begin(), by_distance.end(),
            [&](const NodeId& a, const NodeId& b) { return distance(a, node.own_id()) < distance(b, node.own_id()); });
  std::set<BareNodeId> expected;
  // Sixteen Reliable ids plus the one Unreliable id make 17. The Unreliable node has its own
  // allowance and takes no place from the sixteen.
  for (std::size_t i = 0; i < 16; ++i) expected.insert(by_distance[i].value);
  expected.insert(unreliable.value);
  EXPECT_EQ(keep, expected);

  // The queued bucket (23 entries, depth 16): the far Reliable, the one without DHT and the
  // Initial one are the only candidates; all 6 go and the bucket stays above its depth.
  kick_buckets_task_routine(*node.table, now);
  EXPECT_EQ(node.table->kick_queue_len(), 0u);
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0)[bucket], 17u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(node.table->lookup_node_ref(by_distance[i])->has_value());
  for (std::size_t i = 16; i < 20; ++i) EXPECT_FALSE(node.table->lookup_node_ref(by_distance[i])->has_value());
  EXPECT_TRUE(node.table->lookup_node_ref(unreliable)->has_value());
  EXPECT_FALSE(node.table->lookup_node_ref(no_dht)->has_value());
  EXPECT_FALSE(node.table->lookup_node_ref(initial)->has_value());
}

TEST_F(RtRoutines, ABucketOverItsDepthKeepsItsBestEntryAndReferencedOnes) {
  const unsigned bucket = 8;  // keeps 1
  auto dead = [&](const NodeRef& r) {
    r.operate_mut([](BucketEntryLiveState& st) {
      // Nine failed sends with no answer between them bring an entry to Dead, as the assertion on
      // `held` below confirms.
      for (int k = 0; k < 9; ++k) st.failed_send(1, false, kTasksUdp4);
    });
  };
  // Three unprotected entries: the one with the highest state stays.
  add_peer(bucket, 1, BucketEntryState::Reliable, false);
  // The returned references are dropped at the end of each statement, so nothing holds these three
  // when the kick runs, and without DHT no keep set covers them.
  add_peer(bucket, 2, std::nullopt, false);
  dead(add_peer(bucket, 3, std::nullopt, false));
  kick_buckets_task_routine(*node.table, node.clock->load());
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0)[bucket], 1u);
  EXPECT_TRUE(node.table->lookup_node_ref(id_in_bucket(node.own_id(), bucket, 1))->has_value());
  // A Dead entry somebody still references is never removed: the Reliable one goes instead.
  auto held = add_peer(bucket, 4, std::nullopt, false);
  dead(held);
  ASSERT_EQ(held.state(node.clock->load()), BucketEntryState::Dead);
  kick_buckets_task_routine(*node.table, node.clock->load());
  EXPECT_EQ(node.table->bucket_entry_counts(CRYPTO_KIND_BRS0)[bucket], 1u);
  EXPECT_TRUE(node.table->lookup_node_ref(held.best_node_id())->has_value());
}

TEST_F(RtRoutines, RouteAnswersCountIntoTheCurrentIntervalAndRollIntoTheRouteTransfer) {
  auto store = std::make_shared<testing::RtRouteStoreDouble>();
  auto ref = add_peer(3, 1, std::nullopt);
  const PublicKey route{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 5))};
  // The 700 is first counted only in the open interval; the total stays 0 until the roll-up closes
  // that interval.
  ref.operate_mut([&](BucketEntryLiveState& st) { st.record_route_answer(route, 1'000, 2'000, 700); });
  ref.operate([&](const BucketEntryLiveState& st) {
    EXPECT_EQ(st.per_route_stats.at(route).transfer_accounting.current_transfer.down, 700u);
    EXPECT_EQ(st.per_route_stats.at(route).transfer.down.total, 0u);
  });
  rolling_transfers_task_routine(*node.table, kStart, kStart + 1'000'000);
  ref.operate([&](const BucketEntryLiveState& st) {
    const auto& prs = st.per_route_stats.at(route);
    EXPECT_EQ(prs.transfer.down.total, 700u);
    EXPECT_EQ(prs.transfer.down.maximum, 700u);
    EXPECT_EQ(prs.transfer_accounting.current_transfer.down, 0u);
  });
  // A peer cannot grow the map past its bound; the least recently used route goes first.
  ref.operate_mut([&](BucketEntryLiveState& st) {
    // The index goes into the first two bytes, which gives 200 different keys, none equal to
    // `route`. `route` is used again after every tenth key, so at most ten newer routes ever stand
    // between two of its uses.
    for (std::uint32_t i = 0; i < 200; ++i) {
      Bytes b(32, 0);
      b[0] = static_cast<std::uint8_t>(i);
      b[1] = static_cast<std::uint8_t>(i >> 8);
      b[2] = 1;
      st.record_route_answer(PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(b)}, 1, 2, 1);
      if (i % 10 == 0) st.record_route_answer(route, 1, 2, 1);  // kept in use
    }
    EXPECT_EQ(st.per_route_stats.size(), kMaxPerRouteStats);
    EXPECT_TRUE(st.per_route_stats.contains(route));
  });
}

TEST_F(RtRoutines, StateSummariesArePublishedOnce) {
  auto ref = add_peer(3, 1, std::nullopt);
  const Timestamp now = node.clock->load();
  // A state change completes the span of the previous state.
  (void)ref.state(now);
  // The first state() call opened a span. After these failures the call one second later sees a
  // different state, and that closes the span and leaves a summary pending.
  ref.operate_mut([&](BucketEntryLiveState& st) {
    for (int k = 0; k < 9; ++k) st.failed_send(now, false, kTasksUdp4);
  });
  (void)ref.state(now + 1'000'000);
  // Copied before the routine runs, because publishing clears the pending summary.
  const auto pending = ref.entry()->state_accounting().last_stats;
  ASSERT_TRUE(pending.has_value());
  update_state_stats_task_routine(*node.table);
  ref.operate([&](const BucketEntryLiveState& st) { EXPECT_EQ(st.state_stats, *pending); });
  EXPECT_FALSE(ref.entry()->state_accounting().last_stats.has_value());
  // Nothing new completed: the published summary stays as it is.
  ref.operate_mut([](BucketEntryLiveState& st) { st.state_stats = StateStats{}; });
  // The published value was blanked just before, so a second publication of the old summary would
  // show up here.
  update_state_stats_task_routine(*node.table);
  ref.operate([&](const BucketEntryLiveState& st) { EXPECT_EQ(st.state_stats, StateStats{}); });
}

// Builds its own node because the store has to be set before start(), which the fixture calls in
// SetUp. The table has no peers added, yet both roll-ups reach the store, in the order of the
// calls.
TEST(RtRoutinesStore, RollUpsReachTheRouteStore) {
  RtNode node;
  auto store = std::make_shared<testing::RtRouteStoreDouble>();
  node.ping_processor = idle_processor();
  node.route_store = store;
  ASSERT_TRUE(node.start().has_value());
  rolling_transfers_task_routine(*node.table, kStart, kStart + 1'000'000);
  rolling_answers_task_routine(*node.table, kStart + 1'000'000);
  EXPECT_EQ(store->take_journal(), (Journal{"roll transfers", "roll answers"}));
}

}  // namespace
}  // namespace brisel::rt_test
