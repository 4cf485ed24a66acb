// The attachment manager's state machine on a test clock: attach and detach wishes, the published
// states, the bind-retry window, start-up failures, network restarts, readiness and the tick.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "brisel-core/src/attachment_manager/attachment_manager.hpp"
#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/events/network_events.hpp"
#include "brisel-core/src/events/routing_domain_commit_event.hpp"
#include "brisel-core/src/events/socket_address_change_event.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/test_node.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/startup_lock.hpp"

namespace brisel {

// The internal state updates, which the running node only ever calls with the states they take.
struct AttachmentManagerTestAccess {
  // Locks the manager's mutex and hands the lock over by value, so the update owns it from then on
  // and decides when to let go. The reader, if filled, receives the record that was published.
  static void update_non_attached_state(AttachmentManager& m, AttachmentState state,
                                        std::optional<BriselStateAttachment>* reader) {
    m.update_non_attached_state(std::unique_lock<std::mutex>(m.mutex_), state, reader);
  }
  static bool inner_unlocked(AttachmentManager& m) {
    // Tries instead of waiting, so a mutex left locked shows up as a failed expectation rather
    // than a hung test. The lock ends with this function, leaving the mutex free again. The
    // calling thread must not hold the mutex itself, as trying a std::mutex one already owns is
    // undefined.
    std::unique_lock lock(m.mutex_, std::try_to_lock);
    return lock.owns_lock();
  }
};

namespace {

using testing::LogCapture;
using testing::TestNode;
using S = AttachmentState;

// Runs a whole node on a manual clock and scripted components, with the maintainer driven by hand.
// The log capture is declared first and so destroyed last, after the node and the handles that may
// still log.
class AttachmentTest : public ::testing::Test {
 protected:
  // Start-up has to succeed before the other members are filled; a failed assertion leaves api
  // empty, which TearDown checks for.
  void SetUp() override {
    auto started = runtime.block_on(
        api_startup_with(node.update_callback(), testing::test_node_config("h9-attach"), node.components()));
    ASSERT_TRUE(started) << started.error().to_string();
    api.emplace(std::move(*started));
    registry.emplace(*api->core_context());
    manager = registry->lookup<AttachmentManager>();
    ASSERT_TRUE(manager);
    // Start-up leaves its own journal entries and log lines; dropping them lets the tests compare
    // complete lists.
    node.script->take_journal();
    logs.clear();
  }
  void TearDown() override {
    // The fixture's own references go before the shutdown, so it does not keep the manager alive
    // while the node takes its components down.
    manager.reset();
    registry.reset();
    if (api) runtime.block_on(api->shutdown());
  }

  // One maintainer run a second after the previous one.
  void step() {
    // The clock moves before the run and the same time is passed in, so the manager's clock and
    // the maintainer's argument agree. Counting calls to this helper gives elapsed seconds.
    node.clock->advance(1'000'000);
    runtime.block_on(manager->attachment_maintainer(node.clock->now.load()));
  }
  // Scripted routing-table health that grades AttachedFair (10 live, 4 responsive, estimate 20).
  void script_fair() {
    // Live is 6 + 2 + 2 = 10 and responsive is 2 + 2 = 4. An estimate of 20 gives a target of 10,
    // so the score is 5 x 4 / 10 = 2, which is Fair.
    node.script->set_count(BucketEntryState::Initial, 6);
    node.script->set_count(BucketEntryState::Unreliable, 2);
    node.script->set_count(BucketEntryState::Reliable, 2);
    std::lock_guard lock(node.script->mutex);
    node.script->estimate = 20;
  }
  std::size_t attach_calls() {
    // Counts start-up attempts since the journal was last taken, whatever their outcome; the
    // journal is left in place, so repeated calls give running totals.
    std::size_t n = 0;
    for (const auto& e : node.script->journal) n += e == "attach" ? 1 : 0;
    return n;
  }

  LogCapture logs;
  Runtime runtime{1};
  TestNode node;
  // Optional because the node is started in SetUp, after the fixture has been constructed.
  std::optional<BriselAPI> api;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<AttachmentManager> manager;
};

// Both calls report whether the wish changed, not whether the node is attached. Acting on the wish
// is left to the next maintainer run, hence the empty journal.
TEST_F(AttachmentTest, WishesChangeOnlyOnce) {
  EXPECT_FALSE(manager->detach());  // never attached
  EXPECT_TRUE(manager->attach());
  EXPECT_FALSE(manager->attach());
  EXPECT_TRUE(manager->detach());
  EXPECT_FALSE(manager->detach());
  // Wishes alone start nothing.
  EXPECT_TRUE(node.script->take_journal().empty());
}

TEST_F(AttachmentTest, QueryOnADetachedNodePublishesNothing) {
  // The uptime below is exactly this advance, because the node started at the clock's initial
  // reading.
  node.clock->advance(5'000'000);
  const BriselStateAttachment s = manager->get_brisel_state_attachment();
  EXPECT_EQ(s.state, S::Detached);
  EXPECT_EQ(s.uptime, 5'000'000u);
  EXPECT_FALSE(s.attached_uptime.has_value());
  EXPECT_EQ(s.live_peer_count, 0u);
  EXPECT_FALSE(s.median_latency.has_value());
  EXPECT_TRUE(node.updates->attachment_states().empty());
}

TEST_F(AttachmentTest, AttachGradeAndDetachPublishTheStatesInOrder) {
  ASSERT_TRUE(manager->attach());
  step();
  EXPECT_EQ(manager->attachment_state(), S::Attaching);
  {
    auto updates = node.updates->all();
    ASSERT_EQ(updates.size(), 1u);
    const auto& a = std::get<BriselStateAttachment>(updates[0].detail);
    EXPECT_EQ(a.state, S::Attaching);
    // The attach time is taken from the same clock reading as this record, so the uptime is
    // present but zero; on a node that has not attached it is absent.
    EXPECT_EQ(a.attached_uptime, std::optional<TimestampDuration>(0));
    EXPECT_FALSE(a.public_internet_ready);
    EXPECT_FALSE(a.local_network_ready);
  }
  EXPECT_TRUE(logs.contains("attach", "attachment starting"));
  EXPECT_TRUE(logs.contains("attach", "started maintaining peers"));

  step();  // empty routing table: still Attaching, nothing published
  EXPECT_EQ(manager->attachment_state(), S::Attaching);
  EXPECT_EQ(node.updates->attachment_states().size(), 1u);

  // Until now the table was empty, which keeps the node at Attaching.
  script_fair();
  step();
  EXPECT_EQ(manager->attachment_state(), S::AttachedFair);
  // Peer figures alone make no change.
  node.script->set_count(BucketEntryState::Initial, 7);
  // Live rises to 11 but responsive stays at 4, so the level is still Fair and nothing is
  // published. The query below nevertheless reports 11, since it does not depend on a publication.
  step();
  EXPECT_EQ(node.updates->attachment_states(), (std::vector<S>{S::Attaching, S::AttachedFair}));
  const auto state = manager->get_brisel_state_attachment();
  EXPECT_EQ(state.live_peer_count, 11u);
  EXPECT_EQ(state.reliable_peer_count, 2u);
  EXPECT_EQ(state.estimated_network_size, 20u);
  // Attached in the first step, with three more steps since, one second apart.
  EXPECT_EQ(state.attached_uptime, std::optional<TimestampDuration>(3'000'000));

  // Drops the entries made while attaching, so the list compared below holds just the detach
  // sequence.
  node.script->take_journal();
  ASSERT_TRUE(manager->detach());
  logs.clear();
  step();
  EXPECT_EQ(manager->attachment_state(), S::Detached);
  // One run passes through Detaching and on to Detached, and both are published even though the
  // test sees just the end state.
  EXPECT_EQ(node.updates->attachment_states(),
            (std::vector<S>{S::Attaching, S::AttachedFair, S::Detaching, S::Detached}));
  EXPECT_EQ(logs.messages("attach"), (std::vector<std::string>{"stopped maintaining peers", "shutting down attachment",
                                                               "Detaching...", "Detach successful"}));
  // Detach order: routing table tasks, network manager, RPC processor, then the network update.
  EXPECT_EQ(node.script->take_journal(),
            (std::vector<std::string>{"stop_tasks", "network shutdown", "rpc shutdown", "network update"}));
  // The network update reached the application too.
  EXPECT_EQ(node.updates->count_of_kind(4), 1u);
}

TEST_F(AttachmentTest, BindRetryWaitsTenSecondsBeforeTheNextStart) {
  {
    std::lock_guard lock(node.script->mutex);
    // A single scripted outcome: the first start asks for a retry, and the later one finds the
    // list used up and succeeds.
    node.script->attach_outcomes.push_back(StartupDisposition::BindRetry);
  }
  ASSERT_TRUE(manager->attach());
  step();  // bind asked for a retry at this time
  EXPECT_TRUE(logs.contains("attach", "waiting for network to bind..."));
  // A bind retry is no failure, but it leaves the node Detached with the attach wish still
  // standing, so later runs try again without another call to attach.
  EXPECT_EQ(manager->attachment_state(), S::Detached);
  EXPECT_EQ(attach_calls(), 1u);
  // The retry was asked for at second 1 of the test; these nine steps end at second 10, just 9 s
  // later and still inside the window.
  for (int i = 1; i <= 9; ++i) step();
  EXPECT_EQ(attach_calls(), 1u) << "no start-up inside the 10 s window";
  step();  // exactly 10 s later
  // The step to second 11 makes exactly 10 s, so the end of the window already counts as over.
  EXPECT_EQ(attach_calls(), 2u);
  EXPECT_EQ(manager->attachment_state(), S::Attaching);
}

TEST_F(AttachmentTest, FailedStartIsLoggedAndRetriedOnTheNextRun) {
  {
    std::lock_guard lock(node.script->mutex);
    // Unlike a bind retry, an error opens no waiting window: the run one second later starts
    // again.
    node.script->attach_outcomes.push_back(Err(ComponentError::message("no interfaces")));
  }
  ASSERT_TRUE(manager->attach());
  step();
  EXPECT_EQ(manager->attachment_state(), S::Detached);
  // This line is logged under the module's own target, not under "attach" like the other messages.
  EXPECT_TRUE(logs.contains("brisel_core::attachment_manager", "attachment startup failed: no interfaces"));
  step();
  EXPECT_EQ(attach_calls(), 2u);
  EXPECT_EQ(manager->attachment_state(), S::Attaching);
}

TEST_F(AttachmentTest, NetworkThatNeedsARestartIsDetachedAndStartedAgain) {
  ASSERT_TRUE(manager->attach());
  step();
  script_fair();
  step();
  {
    std::lock_guard lock(node.script->mutex);
    // Set while attached at Fair, so the next run has a working attachment to take down.
    node.script->needs_restart = true;
  }
  logs.clear();
  step();
  // The run that notices the restart just detaches. The attach wish is untouched, so the following
  // run does the starting.
  EXPECT_EQ(manager->attachment_state(), S::Detached);
  // The list has no "stopped maintaining peers", which a detach by wish does log.
  EXPECT_EQ(logs.messages("attach"),
            (std::vector<std::string>{"Restarting network", "shutting down attachment", "Detaching...",
                                      "Detach successful"}));
  step();
  EXPECT_TRUE(logs.contains("attach", "attachment starting"));
  EXPECT_EQ(node.updates->attachment_states(),
            (std::vector<S>{S::Attaching, S::AttachedFair, S::Detaching, S::Detached, S::Attaching}));
}

TEST_F(AttachmentTest, ReadinessChangeIsLoggedWithTheTimeSinceAttaching) {
  ASSERT_TRUE(manager->attach());
  step();
  // No maintainer run follows, so this is exactly the time since attaching that the log line must
  // show.
  node.clock->advance(1'500'000);
  {
    std::lock_guard lock(node.script->mutex);
    node.script->public_internet_ready = true;
  }
  // One live entry and none responsive gives a score of 0, which grades as Weak because the table
  // is not empty.
  node.script->set_count(BucketEntryState::Initial, 1);
  // Called directly, the handler grades at once, so the readiness flag and the new level arrive
  // together in one update instead of two.
  manager->on_routing_domain_ready();
  EXPECT_TRUE(logs.contains("attach", "PublicInternet ready in " + format_duration(1'500'000)));
  auto updates = node.updates->all();
  ASSERT_EQ(updates.size(), 2u);
  const auto& a = std::get<BriselStateAttachment>(updates[1].detail);
  EXPECT_TRUE(a.public_internet_ready);
  EXPECT_EQ(a.state, S::AttachedWeak);
}

// The routing table stays empty here, so the level remains Attaching and the readiness flag alone
// causes the second update.
TEST_F(AttachmentTest, ReadinessEventOnTheBusRegradesAnAttachedNode) {
  ASSERT_TRUE(manager->attach());
  step();
  {
    std::lock_guard lock(node.script->mutex);
    node.script->local_network_ready = true;
  }
  ASSERT_TRUE(registry->event_bus().post(RoutingDomainReadyEvent{}));
  // The bus delivers on its own task; each update wakes the wait.
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return node.updates->attachment_states().size() >= 2; },
                                                  std::chrono::seconds(10)));
  auto updates = node.updates->all();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(std::get<BriselStateAttachment>(updates[1].detail).local_network_ready);
}

TEST_F(AttachmentTest, TickPostsATickEvent) {
  // Shared with the handler and atomic, because the handler runs on the bus's task while the test
  // reads the count.
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto subscription = registry->event_bus().subscribe<TickEvent>(
      [seen](std::shared_ptr<const TickEvent> e) -> boost::asio::awaitable<void> {
        // The first tick has no earlier one to report, so just events without a previous time are
        // counted.
        if (!e->last_tick_ts) ++*seen;
        // Notifies after counting, so a woken waiter finds the new value.
        testing::test_notifier().notify();
        co_return;
      });
  ASSERT_TRUE(runtime.block_on(manager->tick()));
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return seen->load() > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(seen->load(), 1);
  registry->event_bus().unsubscribe(subscription);
}

// The first tick has nothing to measure from and logs no lag. The second comes 2.5 s later and is
// logged in microseconds; the third, exactly 2 s later, is not, so the limit itself is still
// accepted.
TEST_F(AttachmentTest, TickLogsLagAboveTwoSecondsOnly) {
  ASSERT_TRUE(runtime.block_on(manager->tick()));
  node.clock->advance(2'500'000);
  ASSERT_TRUE(runtime.block_on(manager->tick()));
  node.clock->advance(2'000'000);
  ASSERT_TRUE(runtime.block_on(manager->tick()));
  EXPECT_EQ(logs.messages("attach"), (std::vector<std::string>{"tick lag: 2500000"}));
}

TEST_F(AttachmentTest, TickFailsWithNotStartedWhenTheBusIsDown) {
  // With the bus down the tick event cannot be posted. This variant logs the tick's error instead
  // of returning it to the caller.
  runtime.block_on(registry->event_bus().shutdown());
  runtime.block_on(manager->tick_and_log());
  EXPECT_TRUE(logs.contains("attach", "attachment maintainer tick failed: Not started"));
}

// An attached level is refused by the non-attached update: the error is logged, the lock is
// released, the reader gets nothing and neither the state nor the published record changes.
TEST_F(AttachmentTest, NonAttachedUpdateRefusesEveryAttachedLevel) {
  ASSERT_TRUE(manager->attach());
  step();  // Attaching, published once
  const auto before = manager->get_brisel_state_attachment();
  for (S level : {S::AttachedWeak, S::AttachedFair, S::AttachedGood, S::AttachedStrong, S::AttachedFull}) {
    SCOPED_TRACE(attachment_state_name(level));
    logs.clear();
    // Fresh for each level, so a value seen below can come just from this call.
    std::optional<BriselStateAttachment> reader;
    AttachmentManagerTestAccess::update_non_attached_state(*manager, level, &reader);
    EXPECT_EQ(logs.messages("attach"),
              (std::vector<std::string>{"don't use this for attached states, use update_attached_state()"}));
    EXPECT_FALSE(reader.has_value());
    // Ownership of the lock went into the call, so the refusal path too must have given it up by
    // the time it returns.
    EXPECT_TRUE(AttachmentManagerTestAccess::inner_unlocked(*manager));
    EXPECT_EQ(manager->attachment_state(), S::Attaching);
  }
  EXPECT_EQ(node.updates->attachment_states(), (std::vector<S>{S::Attaching}));
  // The clock has not moved since the first query, so an equal uptime also shows that the attach
  // time was not reset.
  const auto after = manager->get_brisel_state_attachment();
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.attached_uptime, before.attached_uptime);
  // The states it does take still publish through the same call.
  std::optional<BriselStateAttachment> reader;
  // Moves the state directly, without taking the network down, which is why no Detaching appears
  // in the list.
  AttachmentManagerTestAccess::update_non_attached_state(*manager, S::Detached, &reader);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->state, S::Detached);
  EXPECT_EQ(node.updates->attachment_states(), (std::vector<S>{S::Attaching, S::Detached}));
}

TEST_F(AttachmentTest, ReadinessEventOnADetachedNodePublishesNothing) {
  {
    std::lock_guard lock(node.script->mutex);
    node.script->public_internet_ready = true;
  }
  // While detached, a readiness change is neither published nor logged; the same call on an
  // attached node does both.
  manager->on_routing_domain_ready();
  EXPECT_EQ(manager->attachment_state(), S::Detached);
  EXPECT_TRUE(node.updates->attachment_states().empty());
  EXPECT_TRUE(logs.messages("attach").empty());
}

TEST(AttachmentManagerInterval, TicksAtOnceAndStopsAtShutdown) {
  Runtime runtime{1};
  LogCapture logs;
  TestNode node;
  // Has to be set before components() is called for the start-up, since the manager's options come
  // from this node.
  node.start_tick_interval = true;
  auto api = runtime.block_on(
      api_startup_with(node.update_callback(), testing::test_node_config("h9-interval"), node.components()));
  ASSERT_TRUE(api) << api.error().to_string();
  auto manager = (*api->core_context()).lookup<AttachmentManager>();
  // The interval's first tick runs at once, without waiting a period.
  auto ticked = [&] { return manager->debug_string().find("last_tick_ts: Some(") != std::string::npos; };
  EXPECT_TRUE(testing::test_notifier().wait_until(ticked, std::chrono::seconds(10)));
  manager.reset();
  runtime.block_on(api->shutdown());
  // The task is told to stop during shutdown, and the missing second message shows that it did
  // end.
  EXPECT_TRUE(logs.contains("attach", "stopping attachment maintainer task"));
  EXPECT_FALSE(logs.contains("attach", "attachment_maintainer not stopped: "));
}

TEST(AttachmentManagerAlone, AttachBeforePostInitIsRefused) {
  Runtime runtime{1};
  TestNode node;
  BriselComponentRegistry registry(BriselStartupOptions{
      node.update_callback(), std::make_shared<const BriselConfig>(testing::test_node_config("h9-alone"))});
  registry.register_with<AttachmentManager>(node.attachment_options());
  // Runs init but not post-init, which leaves the manager present yet not ready to take a wish.
  ASSERT_TRUE(runtime.block_on(registry.registry_init()));
  auto manager = registry.lookup<AttachmentManager>();
  EXPECT_FALSE(manager->attach());
  manager.reset();
  // There is no pre-terminate step because post-init did not run; pre-terminating a manager whose
  // lock was not started is fatal.
  runtime.block_on(registry.registry_terminate());
  registry.release_components();
}

// The lifecycle's misuse: a second init fails with the start-up lock's error, a shut-down of a
// lock never started is fatal, and a maintainer run with the network components missing is too.
TEST(AttachmentManagerAlone, LifecycleMisuseFailsOrIsFatal) {
  Runtime runtime{1};
  LogCapture logs;
  TestNode node;
  BriselComponentRegistry registry(BriselStartupOptions{
      node.update_callback(), std::make_shared<const BriselConfig>(testing::test_node_config("h9-misuse"))});
  registry.register_with<AttachmentManager>(node.attachment_options());
  auto manager = registry.lookup<AttachmentManager>();
  // Neither lock has been started.
  EXPECT_THROW(runtime.block_on(manager->terminate()), Panic);
  EXPECT_THROW(runtime.block_on(manager->pre_terminate()), Panic);
  EXPECT_EQ(logs.messages("attach"), (std::vector<std::string>{"should be initialized", "should be initialized"}));

  ASSERT_TRUE(runtime.block_on(manager->init()));
  // A repeated start is reported as an error the caller can handle, whereas stopping something
  // that was not started panics.
  auto again = runtime.block_on(manager->init());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), fmt::format("{}", StartupLockAlreadyStartedError{}));

  ASSERT_TRUE(runtime.block_on(manager->post_init()));
  // Accepted now that post-init has run, so the maintainer has a wish to act on and reaches the
  // missing component.
  ASSERT_TRUE(manager->attach());
  logs.clear();
  // No routing table is registered: the start-up's lookup is a broken invariant.
  EXPECT_THROW(runtime.block_on(manager->attachment_maintainer(node.clock->now.load())), Panic);
  bool unwrap_logged = false;
  for (const auto& e : logs.events()) {
    // Just the beginning is compared, which leaves the rest of the message open.
    unwrap_logged = unwrap_logged || e.message.starts_with("called `Option::unwrap_or_log()` on a `None` value");
  }
  EXPECT_TRUE(unwrap_logged);
  // The panic comes before any state change, so the manager can still be shut down in the normal
  // order.
  EXPECT_EQ(manager->attachment_state(), S::Detached);
  manager.reset();
  // Stops in the reverse order of starting: post-init is undone first, then init.
  runtime.block_on(registry.registry_pre_terminate());
  runtime.block_on(registry.registry_terminate());
  registry.release_components();
}

// A post that no handler list takes names the event by its full type name.
TEST(NodeEventNames, PostsWithoutHandlersNameTheirTypes) {
  Runtime runtime{1};
  LogCapture logs;
  // A marker with a handler of its own; being handled, it adds no line to the list of unhandled
  // events.
  struct LastEvent {};
  auto handled = std::make_shared<std::atomic<bool>>(false);
  EventBus bus;
  bus.subscribe<LastEvent>([handled](std::shared_ptr<const LastEvent>) -> boost::asio::awaitable<void> {
    handled->store(true);
    testing::test_notifier().notify();
    co_return;
  });
  // The coroutine reaches bus through the closure, which is a temporary. That holds because
  // block_on finishes the coroutine before the full expression ends.
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    // The bus must be running before the first post, as a post to one that is down fails.
    EXPECT_TRUE(bus.startup());
    EXPECT_TRUE(bus.post(TickEvent{}));
    EXPECT_TRUE(bus.post(NetworkManagerStatsChangeEvent{}));
    EXPECT_TRUE(bus.post(PeerInfoChangeEvent{}));
    EXPECT_TRUE(bus.post(SocketAddressChangeEvent{}));
    EXPECT_TRUE(bus.post(RoutingDomainCommitEvent{}));
    // Events are handled in order: once this one is, the ones before it are through.
    EXPECT_TRUE(bus.post(LastEvent{}));
    co_return;
  }());
  // Posting just queues the events, so the log is read after the marker has been handled, not
  // straight after the posts.
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return handled->load(); }, std::chrono::seconds(10)));
  runtime.block_on(bus.shutdown());
  std::vector<std::string> seen;
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("no handlers for event: ")) seen.push_back(e.message);
  }
  // The order is that of the posts. The expected paths are not the C++ namespace these types are
  // used from here, so moving or renaming a type must leave its reported name as it stands.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "no handlers for event: brisel_core::attachment_manager::TickEvent",
                      "no handlers for event: brisel_core::network_manager::stats::NetworkManagerStatsChangeEvent",
                      "no handlers for event: brisel_core::routing_table::types::events::PeerInfoChangeEvent",
                      "no handlers for event: brisel_core::network_manager::types::events::SocketAddressChangeEvent",
                      "no handlers for event: brisel_core::routing_table::types::events::RoutingDomainCommitEvent"}));
}

}  // namespace
}  // namespace brisel
