// The duration recorder and the three timing wrappers, on an injected clock and timer; the
// process's deadline watcher on an injected clock and on its own thread.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

using boost::asio::awaitable;

constexpr TimestampDuration kMs = 1000;

// A gate a task can wait at until the test opens it.
class Gate {
 public:
  explicit Gate(boost::asio::any_io_executor ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void open() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class DurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_duration_timing(DurationTiming{
        [this] { return now; },
        [this](std::uint32_t ms) -> awaitable<void> {
          requested_ms.push_back(ms);
          timer_gates.push_back(std::make_shared<Gate>(ctx.get_executor()));
          auto gate = timer_gates.back();
          co_await gate->wait();
        }});
    previous_sink_ = set_log_sink([this](const LogEvent& e) {
      errors.push_back(std::string(e.target) + " " + std::string(e.message));
    });
  }
  void TearDown() override {
    set_duration_timing(std::move(previous_));
    set_log_sink(std::move(previous_sink_));
  }

  // Runs ready handlers until nothing more can run without the test's help.
  void settle() {
    ctx.restart();
    ctx.poll();
  }

  DurationLogger logger() {
    return [this](std::string_view m) { messages.emplace_back(m); };
  }

  boost::asio::io_context ctx;
  Timestamp now = 1'000'000'000;
  std::vector<std::uint32_t> requested_ms;
  std::vector<std::shared_ptr<Gate>> timer_gates;
  std::vector<std::string> messages;
  std::vector<std::string> errors;

 private:
  DurationTiming previous_;
  LogSink previous_sink_;
};

TEST_F(DurationTest, SlowOperationIsReportedWhileRunningAndAfterItEnds) {
  Gate op_gate(ctx.get_executor());
  std::optional<int> result;
  // Coroutine lambdas stay alive while their coroutines run.
  auto op = [&]() -> awaitable<int> {
    co_await op_gate.wait();
    co_return 42;
  };
  boost::asio::co_spawn(ctx, with_duration_limit<int>(200 * kMs, logger(), op()),
                        [&](std::exception_ptr, int v) { result = v; });
  settle();
  ASSERT_EQ(requested_ms, (std::vector<std::uint32_t>{200}));
  EXPECT_TRUE(messages.empty());

  now += 200 * kMs;
  timer_gates[0]->open();
  settle();
  EXPECT_EQ(messages, (std::vector<std::string>{"Duration limit exceeded: 200.000ms"}));
  EXPECT_FALSE(result);

  now += 50 * kMs;
  op_gate.open();
  settle();
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Duration limit exceeded: 200.000ms", "Excessive duration: 250.000ms"}));
  EXPECT_EQ(result, 42);  // the output is untouched
}

TEST_F(DurationTest, EndingExactlyAtTheLimitOrWithinItReportsNothing) {
  for (TimestampDuration took : {TimestampDuration{0}, 150 * kMs, 200 * kMs}) {
    messages.clear();
    Gate op_gate(ctx.get_executor());
    bool done = false;
    boost::asio::co_spawn(ctx, with_duration_limit<void>(200 * kMs, logger(), op_gate.wait()),
                          [&](std::exception_ptr) { done = true; });
    settle();
    now += took;
    op_gate.open();
    settle();
    EXPECT_TRUE(done);
    // The timer fires after the end: nothing either.
    timer_gates.back()->open();
    settle();
    EXPECT_TRUE(messages.empty()) << took;
  }
}

TEST_F(DurationTest, OperationReadyAtOnceNeverReportsTheLimitEvenAtZero) {
  std::optional<int> result;
  auto op = [&]() -> awaitable<int> {
    now += 1 * kMs;  // the first poll itself takes 1 ms
    co_return 7;
  };
  boost::asio::co_spawn(ctx, with_duration_limit<int>(0, logger(), op()),
                        [&](std::exception_ptr, int v) { result = v; });
  settle();
  for (auto& gate : timer_gates) gate->open();
  settle();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(messages, (std::vector<std::string>{"Excessive duration: 1.000ms"}));
}

TEST_F(DurationTest, ALimitBeyondThirtyTwoBitMillisecondsIsABrokenInvariant) {
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, with_duration_limit<void>(4'294'967'296'000ULL, logger(), []() -> awaitable<void> {
                          co_return;
                        }()),
                        [&](std::exception_ptr e) { failure = e; });
  settle();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), Panic);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("called `Result::unwrap_or_log()` on an `Err` value"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("could not convert to milliseconds: number too large to fit in target type"),
            std::string::npos)
      << errors[0];

  // One millisecond less fits.
  errors.clear();
  bool done = false;
  boost::asio::co_spawn(ctx, with_duration_limit<void>(4'294'967'295'999ULL, logger(), []() -> awaitable<void> {
                          co_return;
                        }()),
                        [&](std::exception_ptr e) { done = !e; });
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(requested_ms.back(), 4'294'967'295u);
}

TEST_F(DurationTest, ReportIfSlowReportsOnlyStrictlyLongerOperations) {
  struct Case {
    TimestampDuration took;
    std::vector<TimestampDuration> reported;
  };
  for (const Case& c : {Case{1000 * kMs, {}}, Case{1200 * kMs, {1200 * kMs}}, Case{0, {}}}) {
    std::vector<TimestampDuration> reported;
    Gate op_gate(ctx.get_executor());
    boost::asio::co_spawn(ctx,
                          report_if_slow<void>(1000 * kMs, [&](TimestampDuration e) { reported.push_back(e); },
                                               op_gate.wait()),
                          boost::asio::detached);
    settle();
    now += c.took;
    op_gate.open();
    settle();
    EXPECT_EQ(reported, c.reported) << c.took;
  }
}

TEST_F(DurationTest, AClockThatStoodStillOrStartsAheadGivesZeroNotAWrappedValue) {
  DurationRecorder recorder("Still");
  EXPECT_EQ(recorder.record(), 0u);

  DurationRecorder ahead("Ahead");
  now -= 5 * kMs;  // the clock now reads before the start
  EXPECT_EQ(ahead.record(), 0u);

  std::vector<TimestampDuration> reported;
  auto op = [&]() -> awaitable<void> {
    now -= 1 * kMs;
    co_return;
  };
  boost::asio::co_spawn(ctx, report_if_slow<void>(0, [&](TimestampDuration e) { reported.push_back(e); }, op()),
                        boost::asio::detached);
  settle();
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(DurationTest, RecorderRecordsElapsedAndPrintsItsFields) {
  DurationRecorder recorder("RecordLockTable::lock_record");
  EXPECT_EQ(recorder.debug_string(),
            "DurationRecorder { name: \"RecordLockTable::lock_record\", start_ts: 1000000000, finished: false }");
  now += 1500;
  EXPECT_EQ(recorder.record(), 1500u);
  EXPECT_TRUE(recorder.finished());
  EXPECT_EQ(recorder.debug_string(),
            "DurationRecorder { name: \"RecordLockTable::lock_record\", start_ts: 1000000000, finished: true }");
}

TEST_F(DurationTest, AnUnrecordedRecorderReportsItselfOnceWhenDropped) {
  {
    DurationRecorder recorder("Lonely \"one\"");
    DurationRecorder moved = std::move(recorder);  // the moved-from one stays silent
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "brisel_core::logging::duration_recorder DurationRecorder dropped with no recording: "
                        "DurationRecorder { name: \"Lonely \\\"one\\\"\", start_ts: 1000000000, finished: false }"}));
}

TEST_F(DurationTest, DroppingRecordDurationWhilePendingReportsOnceAfterCompletionNothing) {
  {
    boost::asio::io_context local;
    Gate never(local.get_executor());
    boost::asio::co_spawn(local, record_duration<void>("StorageManager::end_transaction_locked", never.wait()),
                          boost::asio::detached);
    local.poll();  // pending at the gate; the context's end drops it
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("DurationRecorder dropped with no recording: DurationRecorder { name: "
                           "\"StorageManager::end_transaction_locked\""),
            std::string::npos);

  errors.clear();
  std::optional<int> result;
  boost::asio::co_spawn(ctx, record_duration<int>("Done", []() -> awaitable<int> { co_return 5; }()),
                        [&](std::exception_ptr, int v) { result = v; });
  settle();
  EXPECT_EQ(result, 5);
  EXPECT_TRUE(errors.empty());
}


// ---- The deadline watcher ----

using WatchClock = detail::DeadlineWatcher::Clock;

TEST(DeadlineWatcher, FiresDueEntriesOnceEarliestFirstAndNeverARemovedOne) {
  detail::DeadlineWatcher watcher(false);
  const WatchClock::time_point t0{};
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  std::vector<std::string> fired;
  auto note = [&](std::string name) { return [&fired, name] { fired.push_back(name); }; };
  watcher.add(ms(30), note("c"));
  const auto removed = watcher.add(ms(10), note("removed"));
  watcher.add(ms(20), note("b1"));
  watcher.add(ms(20), note("b2"));  // an equal deadline is its own entry
  watcher.add(ms(10), note("a"));
  EXPECT_EQ(watcher.pending(), 5u);
  watcher.remove(removed);
  EXPECT_EQ(watcher.pending(), 4u);

  struct Step {
    int at_ms;
    std::vector<std::string> fired;
  };
  for (const Step& step : {Step{9, {}}, Step{10, {"a"}}, Step{25, {"a", "b1", "b2"}}, Step{25, {"a", "b1", "b2"}},
                           Step{1000, {"a", "b1", "b2", "c"}}}) {
    watcher.fire_due(ms(step.at_ms));
    EXPECT_EQ(fired, step.fired) << step.at_ms;
  }
  EXPECT_EQ(watcher.pending(), 0u);
  watcher.remove(removed);  // gone already: nothing happens
  EXPECT_EQ(watcher.fire_due(ms(2000)), 0u);
}

TEST(DeadlineWatcher, AnEntryAddedWhileOthersFireIsKeptForItsOwnDeadline) {
  detail::DeadlineWatcher watcher(false);
  const WatchClock::time_point t0{};
  int late = 0;
  watcher.add(t0 + std::chrono::milliseconds(1), [&] {
    watcher.add(t0 + std::chrono::milliseconds(50), [&] { ++late; });
  });
  EXPECT_EQ(watcher.fire_due(t0 + std::chrono::milliseconds(10)), 1u);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(watcher.pending(), 1u);
  EXPECT_EQ(watcher.fire_due(t0 + std::chrono::milliseconds(50)), 1u);
  EXPECT_EQ(late, 1);
}

// The production path: the injected clock measures the elapsed time, the process's watcher (on
// the monotonic clock, with its own thread) reports the limit.
class ProcessWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_duration_timing(DurationTiming{[this] { return now.load(); }, {}});
  }
  void TearDown() override { set_duration_timing(std::move(previous_)); }

  DurationLogger logger() {
    return [this](std::string_view m) {
      std::lock_guard lock(mutex);
      messages.emplace_back(m);
      reporting_threads.push_back(std::this_thread::get_id());
    };
  }
  // Runs the handlers the watcher hands over until `count` messages are in (bounded).
  void run_until_messages(std::size_t count) {
    ctx.restart();
    while (messages_now().size() < count && ctx.run_one_for(std::chrono::seconds(20)) > 0) {
    }
  }
  std::vector<std::string> messages_now() {
    std::lock_guard lock(mutex);
    return messages;
  }

  boost::asio::io_context ctx;
  std::atomic<Timestamp> now{1'000'000'000};
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::thread::id> reporting_threads;

 private:
  DurationTiming previous_;
};

// The watcher finds the limit passed; the report is made on the operation's own executor.
TEST_F(ProcessWatcherTest, ALimitPassedWhileTheOperationWaitsIsReportedOnItsExecutor) {
  auto& watcher = detail::DeadlineWatcher::process();
  const std::size_t pending_before = watcher.pending();
  Gate op_gate(ctx.get_executor());
  std::optional<int> result;
  auto op = [&]() -> awaitable<int> {
    co_await op_gate.wait();
    co_return 9;
  };
  boost::asio::co_spawn(ctx, with_duration_limit<int>(1 * kMs, logger(), op()),
                        [&](std::exception_ptr, int v) { result = v; });
  ctx.poll();
  // The only handler that can come is the report the watcher hands over.
  ctx.restart();
  ASSERT_EQ(ctx.run_one_for(std::chrono::seconds(20)), 1u);
  EXPECT_EQ(messages_now(), (std::vector<std::string>{"Duration limit exceeded: 1.000ms"}));
  EXPECT_EQ(reporting_threads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_FALSE(result);

  now += 3 * kMs;
  op_gate.open();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(result, 9);
  EXPECT_EQ(messages_now(),
            (std::vector<std::string>{"Duration limit exceeded: 1.000ms", "Excessive duration: 3.000ms"}));
  EXPECT_EQ(watcher.pending(), pending_before);
}

// An operation whose step that is running when its deadline passes completes it: the watcher's
// turn comes during that step, and only the whole time is reported, never the limit.
TEST_F(ProcessWatcherTest, AnOperationEndingInTheStepRunningAtItsDeadlineNeverReportsTheLimit) {
  auto& watcher = detail::DeadlineWatcher::process();
  const std::size_t pending_before = watcher.pending();
  std::optional<int> result;
  auto op = [&]() -> awaitable<int> {
    // An entry due after the watch's deadline runs on the watcher's thread after the watch's turn.
    auto passed = std::make_shared<std::promise<void>>();
    auto after = passed->get_future();
    watcher.add(WatchClock::now() + std::chrono::milliseconds(2), [passed] { passed->set_value(); });
    EXPECT_EQ(after.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    now += 3 * kMs;
    co_return 5;
  };
  boost::asio::co_spawn(ctx, with_duration_limit<int>(1 * kMs, logger(), op()),
                        [&](std::exception_ptr, int v) { result = v; });
  ctx.poll();
  EXPECT_EQ(result, 5);
  ctx.restart();
  ctx.poll();  // what the watcher handed over, if anything
  EXPECT_EQ(messages_now(), (std::vector<std::string>{"Excessive duration: 3.000ms"}));
  EXPECT_EQ(watcher.pending(), pending_before);
}

TEST_F(ProcessWatcherTest, WatchesThatEndInTimeLeaveNothingAndDoNotWakeTheWatcherEachTime) {
  auto& watcher = detail::DeadlineWatcher::process();
  const std::size_t pending_before = watcher.pending();
  // One long watch holds the watcher's sleep at its deadline; every later one ends before its own.
  Gate long_gate(ctx.get_executor());
  bool long_done = false;
  boost::asio::co_spawn(ctx, with_duration_limit<void>(600'000 * kMs, logger(), long_gate.wait()),
                        [&](std::exception_ptr) { long_done = true; });
  ctx.poll();
  EXPECT_EQ(watcher.pending(), pending_before + 1);
  const std::uint64_t wakes_before = watcher.wake_ups();
  int finished = 0;
  for (int i = 0; i < 1000; ++i) {
    boost::asio::co_spawn(ctx, with_duration_limit<int>(600'000 * kMs, logger(), []() -> awaitable<int> {
                            co_return 1;
                          }()),
                          [&](std::exception_ptr e, int v) { finished += !e && v == 1; });
  }
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(finished, 1000);
  EXPECT_EQ(watcher.pending(), pending_before + 1);
  // The first watch may have woken it once to re-arm; a spurious wake-up is allowed for.
  EXPECT_LE(watcher.wake_ups() - wakes_before, 2u);

  long_gate.open();
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(long_done);
  EXPECT_EQ(watcher.pending(), pending_before);
  EXPECT_TRUE(messages_now().empty());
}

// Watches of several limits at once: those whose limit passes are reported in the order their
// deadlines come, one that ends first never is, and the one still running stays queued alone.
TEST_F(ProcessWatcherTest, WatchesOfSeveralLimitsAreReportedInDeadlineOrderAndOnlyWhileTheyRun) {
  auto& watcher = detail::DeadlineWatcher::process();
  const std::size_t pending_before = watcher.pending();
  auto named = [this](std::string name) -> DurationLogger {
    return [this, name](std::string_view m) {
      std::lock_guard lock(mutex);
      messages.push_back(name + " " + std::string(m));
    };
  };
  Gate long_gate(ctx.get_executor()), ended_gate(ctx.get_executor()), passed_gate(ctx.get_executor());
  int done = 0;
  auto spawn = [&](TimestampDuration limit, std::string name, Gate& gate) {
    boost::asio::co_spawn(ctx, with_duration_limit<void>(limit, named(std::move(name)), gate.wait()),
                          [&](std::exception_ptr) { ++done; });
  };
  spawn(600'000 * kMs, "long 1", long_gate);
  spawn(600'000 * kMs, "ended", ended_gate);
  spawn(600'000 * kMs, "long 2", long_gate);
  ctx.poll();
  EXPECT_EQ(watcher.pending(), pending_before + 3);
  // The middle one of the three long watches ends in time: taken out of the middle of its lane.
  ended_gate.open();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(watcher.pending(), pending_before + 2);
  spawn(200 * kMs, "first", passed_gate);
  spawn(200 * kMs, "second", passed_gate);
  spawn(1 * kMs, "shortest", passed_gate);
  run_until_messages(3);
  EXPECT_EQ(messages_now(), (std::vector<std::string>{"shortest Duration limit exceeded: 1.000ms",
                                                      "first Duration limit exceeded: 200.000ms",
                                                      "second Duration limit exceeded: 200.000ms"}));
  EXPECT_EQ(watcher.pending(), pending_before + 2);
  passed_gate.open();
  long_gate.open();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(watcher.pending(), pending_before);
  EXPECT_EQ(messages_now().size(), 3u);
}

}  // namespace
}  // namespace brisel
