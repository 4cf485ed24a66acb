#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/async_locks/async_weighted_semaphore.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/must_join_single_future.hpp"
#include "brisel-tools/src/one_shot_notifier.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/stop_cancellation.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using testing::Gate;
using testing::LogCapture;

constexpr std::string_view kDropMessage = "MustJoinHandle was not completed upon drop.";

class AsyncTools : public ::testing::Test {
 protected:
  Runtime rt{2};
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
};

// Tests whose order matters run on a one-thread runtime the test steps: after settle(), every task
// is parked or ended.
class SteppedTools : public ::testing::Test {
 protected:
  testing::SteppedRuntime rt;
};

// ---- spawn and join handles ----

TEST_F(SteppedTools, JoinDeliversOutputAndLogsNothing) {
  LogCapture log;
  auto h = rt.start([]() -> Task<int> { co_return 41; }());
  rt.settle();
  // The task has finished before the first join.
  EXPECT_TRUE(h.is_finished());
  auto v = rt.run([](MustJoinHandle<int> handle) -> Task<int> { co_return co_await handle.join() + 1; }(std::move(h)));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(log.events().size(), 0u);
}

TEST_F(AsyncTools, JoinRethrowsTheTasksOwnFailure) {
  LogCapture log;
  EXPECT_THROW(run([]() -> Task<void> {
                 auto h = spawn([]() -> Task<int> {
                   panic("test", "task broke");
                   co_return 1;
                 }());
                 co_await h.join();
               }()),
               Panic);
  EXPECT_EQ(log.count(kDropMessage), 0u);
}

TEST_F(AsyncTools, DroppingARunningHandleLogsOnceAndTaskStillRuns) {
  LogCapture log;
  std::promise<void> side_effect;
  Gate gate;
  run([&]() -> Task<void> {
    {
      auto h = spawn([](StopToken t, std::promise<void>* done) -> Task<void> {
        co_await t.wait();
        done->set_value();
      }(gate.token(), &side_effect));
    }
    co_return;
  }());
  EXPECT_EQ(log.count(kDropMessage), 1u);
  gate.open();
  EXPECT_EQ(side_effect.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(log.count(kDropMessage), 1u);
}

TEST_F(AsyncTools, ReplacingAnUnawaitedHandleInASlotReportsTheOldOne) {
  LogCapture log;
  run([]() -> Task<void> {
    std::optional<MustJoinHandle<void>> slot;
    Gate gate;
    slot.emplace(spawn([](StopToken t) -> Task<void> { co_await t.wait(); }(gate.token())));
    slot = spawn([]() -> Task<void> { co_return; }());
    EXPECT_EQ(LogCapture().count(kDropMessage), 0u);
    co_await slot->join();
    gate.open();
  }());
  EXPECT_EQ(log.count(kDropMessage), 1u);
}

TEST_F(AsyncTools, TaskCancelledByRuntimeShutdownIsFatalForItsJoiner) {
  std::optional<MustJoinHandle<void>> handle;
  {
    Runtime local(1);
    handle = local.block_on([]() -> Task<MustJoinHandle<void>> {
      co_return spawn([]() -> Task<void> { co_await sleep(60'000); }());
    }());
  }  // the sleeping task is destroyed
  LogCapture log;
  EXPECT_THROW(run([&]() -> Task<void> { co_await handle->join(); }()), Panic);
  EXPECT_EQ(log.count("join error was not a panic, should not poll after abort"), 1u);
}

TEST_F(AsyncTools, SpawnOutsideARuntimePanics) {
  LogCapture log;
  EXPECT_THROW(spawn([]() -> Task<void> { co_return; }()), Panic);
}

// One worker: the test resumes only after the handler that unwound the failed task has returned,
// so a report of the failure, had there been one, would already be in the log.
TEST(AsyncToolsOneWorker, DetachedTaskFailureIsSilent) {
  LogCapture log;
  Gate frame_unwound;
  bool ran = false;
  Runtime one{1};
  one.block_on([&]() -> Task<void> {
    struct OpenOnUnwind {
      Gate* gate;
      ~OpenOnUnwind() { gate->open(); }
    };
    spawn_detached([](bool* r, Gate* g) -> Task<int> {
      OpenOnUnwind signal{g};
      *r = true;
      throw std::runtime_error("ignored");
      co_return 0;
    }(&ran, &frame_unwound));
    CO_ASSERT_TRUE(co_await timeout(10'000, frame_unwound.token().wait()));
  }());
  EXPECT_TRUE(ran);
  EXPECT_EQ(log.events().size(), 0u);
}

// Work a busy runtime thread makes is taken by an idle one: while this thread is held in a long
// handler, what it posted (the next step of a hop, a datagram's handler) runs on the other thread
// instead of waiting for this one. A node's DHT operations depend on it: told of one thread, the
// scheduler left such work queued behind the busy thread and every fanout was slower.
TEST(AsyncToolsTwoWorkers, WorkPostedOnABusyRuntimeThreadRunsOnAnIdleOne) {
  Runtime two{2};
  struct Seen {
    std::thread::id here, posted_on;
    bool posted_ran_while_held = false;
  };
  const Seen seen = two.block_on([]() -> Task<Seen> {
    Seen out;
    out.here = std::this_thread::get_id();
    const auto executor = co_await boost::asio::this_coro::executor;
    auto posted = std::make_shared<std::promise<std::thread::id>>();
    auto posted_on = posted->get_future();
    boost::asio::post(executor, [posted] { posted->set_value(std::this_thread::get_id()); });
    // Held (this thread blocks on purpose): only the other thread can run the posted work meanwhile.
    out.posted_ran_while_held = posted_on.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (out.posted_ran_while_held) out.posted_on = posted_on.get();
    co_return out;
  }());
  EXPECT_TRUE(seen.posted_ran_while_held);
  EXPECT_NE(seen.posted_on, seen.here);
}

// ---- single-run slot ----

TEST_F(SteppedTools, SingleFutureRunsOneAtATimeAndHandsEachOutputOnce) {
  MustJoinSingleFuture<int> slot;
  Gate first_gate;
  int calls = 0;
  auto make = [&](int v, StopToken t) {
    return [&calls, v, t]() -> Task<int> {
      ++calls;
      return [](int value, StopToken token) -> Task<int> {
        co_await token.wait();
        co_return value;
      }(v, t);
    };
  };
  auto j0 = rt.run(slot.join());
  ASSERT_TRUE(j0);
  EXPECT_TRUE(*j0 && !(*j0)->has_value());

  auto s1 = slot.start_if_idle(make(1, first_gate.token()));
  EXPECT_TRUE(s1 && s1->started && !s1->previous);
  auto s2 = slot.start_if_idle(make(2, StopToken()));
  EXPECT_TRUE(s2 && !s2->started && !s2->previous);
  EXPECT_EQ(calls, 1);  // the second callable was never called

  first_gate.open();
  rt.settle();  // the first run has ended
  Gate never;
  Gate third_gate;
  auto s3 = slot.start_if_idle(make(3, third_gate.token()));
  ASSERT_TRUE(s3 && s3->started);
  EXPECT_EQ(s3->previous, 1);

  // join during a running run holds the slot: other calls see busy.
  auto joiner = rt.start(slot.join());
  rt.settle();
  EXPECT_FALSE(joiner.is_finished());
  EXPECT_FALSE(slot.start_if_idle(make(4, never.token())));
  auto busy = rt.run(slot.join());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  third_gate.open();
  auto joined = rt.join(joiner);
  ASSERT_TRUE(joined && *joined && (*joined)->has_value());
  EXPECT_EQ(***joined, 3);  // not the old output
  auto again = rt.run(slot.join());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again && !(*again)->has_value());
}

TEST_F(SteppedTools, SingleFutureRunFailureSurfacesAtNextPoll) {
  MustJoinSingleFuture<int> slot;
  (void)slot.start_if_idle([]() -> Task<int> {
    throw Panic("run failed");
    co_return 0;
  });
  rt.settle();  // the run has failed
  // The failure comes out of the poll that meets it.
  EXPECT_THROW((void)slot.start_if_idle([]() -> Task<int> { co_return 0; }), Panic);
}

// ---- stop tokens and time limits ----

TEST_F(SteppedTools, DroppingTheSourceFiresEveryToken) {
  std::optional<StopSource> source(std::in_place);
  auto t1 = source->token();
  auto t2 = t1;
  EXPECT_FALSE(t1.stop_requested());
  auto waiter = rt.start(t2.wait());
  rt.settle();
  EXPECT_FALSE(waiter.is_finished());  // parked on the token
  source.reset();
  EXPECT_TRUE(rt.join(waiter));
  EXPECT_TRUE(t1.stop_requested());
  rt.run([](StopToken t) -> Task<void> {
    co_await t.wait();  // completes at once after the fact
    // Replacing a source fires the old one.
    StopSource a;
    auto ta = a.token();
    a = StopSource();
    EXPECT_TRUE(ta.stop_requested());
    EXPECT_FALSE(a.token().stop_requested());
  }(t1));
}

// Work below the inline limit finishes without letting another task run; from the inline limit up
// to the yield limit it runs at once and then lets the other ready task run first, once.
TEST_F(SteppedTools, RunBySizeYieldsOnlyFromTheInlineLimit) {
  struct Case {
    std::size_t size;
    bool yields;
  } cases[] = {{0, false}, {1023, false}, {1024, true}, {8191, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto order = std::make_shared<std::vector<std::string>>();
    auto worker = rt.start([](std::size_t size, std::shared_ptr<std::vector<std::string>> log) -> Task<void> {
      // Named before the co_await: g++ 12 destroys a temporary of the awaited call twice.
      auto work = [log] { log->push_back("work"); };
      co_await run_by_size(size, kInlineLimit, kYieldLimit, std::move(work));
      log->push_back("after");
    }(c.size, order));
    auto other = rt.start([](std::shared_ptr<std::vector<std::string>> log) -> Task<void> {
      log->push_back("other");
      co_return;
    }(order));
    ASSERT_TRUE(rt.join(worker));
    ASSERT_TRUE(rt.join(other));
    const std::vector<std::string> expected =
        c.yields ? std::vector<std::string>{"work", "other", "after"} : std::vector<std::string>{"work", "after", "other"};
    EXPECT_EQ(*order, expected);
  }
}

TEST_F(SteppedTools, OneShotNotifierWakesEveryWaiterOnceAndLaterWaitsAtOnce) {
  auto notifier = OneShotNotifier::create();
  EXPECT_FALSE(notifier->fired());
  auto first = rt.start(notifier->wait());
  auto second = rt.start(notifier->wait());
  // A wait that a time limit ends leaves the list.
  auto bounded = rt.start(timeout(1, notifier->wait()));
  auto limited = rt.join(bounded);
  ASSERT_TRUE(limited);
  EXPECT_FALSE(*limited);
  rt.settle();
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  EXPECT_EQ(notifier->waiting(), 2u);
  notifier->fire();
  EXPECT_TRUE(notifier->fired());
  EXPECT_EQ(notifier->waiting(), 0u);
  EXPECT_TRUE(rt.join(first));
  EXPECT_TRUE(rt.join(second));
  // After the fire a wait completes at once and a second fire changes nothing.
  notifier->fire();
  EXPECT_TRUE(rt.run(notifier->wait()));
  EXPECT_TRUE(notifier->fired());
}

TEST_F(AsyncTools, TimeoutAndStopTokenBounds) {
  run([]() -> Task<void> {
    auto ready = co_await timeout(0, []() -> Task<int> { co_return 5; }());
    CO_ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, 5);
    Gate never;  // operations that wait on a gate nothing opens
    const StopToken never_opens = never.token();  // named: wait() refers to its token
    auto slow = co_await timeout(2, never_opens.wait());
    CO_ASSERT_FALSE(slow);
    EXPECT_EQ(fmt::format("{}", slow.error()), "TimeoutError");
    // An operation's own failure passes through.
    bool threw = false;
    try {
      co_await timeout(1000, []() -> Task<void> {
        throw std::runtime_error("own");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // Both bounds: a fired token wins even with a passed deadline.
    StopSource fired_src;
    auto fired_token = fired_src.token();
    { StopSource gone = std::move(fired_src); }
    auto both = co_await timeout(0, timeout_at_stop_token(fired_token, never_opens.wait()));
    CO_ASSERT_TRUE(both);
    EXPECT_FALSE(*both);
  }());
}

TEST_F(SteppedTools, StopTokenEndsARaceThatWaits) {
  std::optional<StopSource> source(std::in_place);
  Gate never;  // the raced operation waits on a gate nothing opens
  const StopToken never_opens = never.token();  // named: wait() refers to its token
  auto racer = rt.start(timeout_at_stop_token(source->token(), never_opens.wait()));
  rt.settle();
  EXPECT_FALSE(racer.is_finished());
  source.reset();
  auto stopped = rt.join(racer);
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(fmt::format("{}", stopped->error()), "timed out");
}

// A task nobody waits for that a token ends: left alone it runs to its own end; the wait it is in
// when the token fires ends as aborted and its frames unwind; one handed a fired token never runs.
TEST_F(SteppedTools, DetachedTaskUntilStoppedEndsWhenTheTokenFires) {
  struct Probe {
    bool ran = false;
    bool finished = false;
    bool unwound = false;
  };
  // Shared with the task: a task left running when the test fails unwinds with the runtime, later.
  auto body = [](std::shared_ptr<Probe> p, StopToken gate) -> Task<void> {
    struct MarkUnwound {
      std::shared_ptr<Probe> p;
      ~MarkUnwound() { p->unwound = true; }
    } mark{p};
    p->ran = true;
    co_await gate.wait();
    p->finished = true;
  };
  std::optional<StopSource> source(std::in_place);
  Gate opens;
  auto own = std::make_shared<Probe>();
  spawn_detached_until_stopped(current_executor(), source->token(), body(own, opens.token()));
  Gate never;
  auto stopped = std::make_shared<Probe>();
  spawn_detached_until_stopped(current_executor(), source->token(), body(stopped, never.token()));
  rt.settle();
  EXPECT_TRUE(own->ran && stopped->ran);
  EXPECT_FALSE(own->finished || stopped->finished || own->unwound || stopped->unwound);
  opens.open();
  ASSERT_TRUE(rt.run_until([&] { return own->unwound; }));
  EXPECT_TRUE(own->finished);
  EXPECT_FALSE(stopped->unwound);
  source.reset();
  ASSERT_TRUE(rt.run_until([&] { return stopped->unwound; }));
  EXPECT_FALSE(stopped->finished);
  StopToken fired;
  { fired = StopSource().token(); }
  auto late = std::make_shared<Probe>();
  spawn_detached_until_stopped(current_executor(), fired, body(late, never.token()));
  rt.settle();
  EXPECT_FALSE(late->ran);
}

// Started from a plain strand, the task runs on that strand, at once up to its first wait, and
// resumes there: what it hands back reaches a caller on the strand without another strand's turn.
// Started from a strand whose hand-offs are continuations (a race's), it resumes on a strand of its
// own (it still starts at once: its own strand is free).
TEST_F(SteppedTools, DetachedTaskUntilStoppedRunsOnItsCallersPlainStrand) {
  for (const bool continuation : {false, true}) {
    SCOPED_TRACE(continuation ? "continuation strand" : "plain strand");
    auto strand = continuation
                      ? boost::asio::make_strand(boost::asio::prefer(current_executor(),
                                                                     boost::asio::execution::relationship.continuation))
                      : boost::asio::make_strand(current_executor());
    struct Seen {
      bool at_start = false;
      bool after_wait = false;
      bool finished = false;
    };
    auto seen = std::make_shared<Seen>();
    auto body = [](std::shared_ptr<Seen> s, boost::asio::strand<Executor> on, StopToken gate) -> Task<void> {
      s->at_start = on.running_in_this_thread();
      co_await gate.wait();
      s->after_wait = on.running_in_this_thread();
      s->finished = true;
    };
    StopSource source;
    Gate opens;
    bool ran_before_return = false;
    boost::asio::post(strand, [&] {
      spawn_detached_until_stopped(Executor(strand), source.token(), body(seen, strand, opens.token()));
      ran_before_return = seen->at_start;
    });
    rt.settle();
    EXPECT_TRUE(ran_before_return);
    EXPECT_FALSE(seen->finished);
    opens.open();
    ASSERT_TRUE(rt.run_until([&] { return seen->finished; }));
    EXPECT_EQ(seen->after_wait, !continuation);
  }
}

TEST(StopBindings, RunOnceWhenTheTokenFiresAndNeverAfterTheyGo) {
  std::optional<StopSource> source(std::in_place);
  int runs = 0;
  int gone_runs = 0;
  StopBinding bound(source->token(), [&] { ++runs; });
  { StopBinding gone(source->token(), [&] { ++gone_runs; }); }
  EXPECT_FALSE(bound.stopped());
  EXPECT_EQ(runs, 0);
  source.reset();
  EXPECT_TRUE(bound.stopped());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(gone_runs, 0);  // unbound before the token fired
  // Bound to a token that has fired: the routine runs at once, here.
  StopToken fired;
  { fired = StopSource().token(); }
  int late_runs = 0;
  StopBinding late(fired, [&] { ++late_runs; });
  EXPECT_TRUE(late.stopped());
  EXPECT_EQ(late_runs, 1);
  // A default token never fires.
  StopBinding never(StopToken{}, [] { FAIL() << "a default token fired"; });
  EXPECT_FALSE(never.stopped());
}

// A receive loop binds its token once: the operation that waits when the token fires is
// cancelled, and none starts afterwards.
Task<bool> wait_bound_timer(StopCancellation& stopping, std::chrono::seconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto done = std::make_shared<Gate>();
  auto outcome = std::make_shared<boost::system::error_code>();
  const bool started = stopping.start([&](boost::asio::cancellation_slot slot) {
    timer.async_wait(boost::asio::bind_cancellation_slot(slot, [done, outcome](boost::system::error_code ec) {
      *outcome = ec;
      done->open();
    }));
  });
  if (!started) co_return false;
  const StopToken opened = done->token();  // named: wait() refers to its token
  co_await opened.wait();
  stopping.finished();
  co_return *outcome == boost::asio::error::operation_aborted;
}

TEST_F(SteppedTools, StopCancellationCancelsTheWaitingOperationAndRefusesLaterOnes) {
  std::optional<StopSource> source(std::in_place);
  StopCancellation stopping(source->token());
  // The timer would wait for an hour: only the token ends it.
  auto waiter = rt.start(wait_bound_timer(stopping, std::chrono::hours(1)));
  rt.settle();
  EXPECT_FALSE(waiter.is_finished());
  source.reset();
  EXPECT_TRUE(stopping.stopped());
  EXPECT_EQ(rt.join(waiter), std::optional<bool>(true));  // ended as cancelled
  EXPECT_EQ(rt.run(wait_bound_timer(stopping, std::chrono::seconds(0))), std::optional<bool>(false));  // refused
}

// ---- async mutex ----

// Arrival-order tests run on one worker: a task that has counted itself in has also queued on the
// lock, since nothing else runs on that thread between the two.
TEST(AsyncToolsOneWorker, MutexServesWaitersInArrivalOrder) {
  Runtime one{1};
  one.block_on([]() -> Task<void> {
    auto m = std::make_shared<AsyncMutex<std::vector<int>>>();
    auto first = co_await m->lock();
    std::vector<MustJoinHandle<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      auto arrived = std::make_shared<Gate>();
      waiters.push_back(spawn([](std::shared_ptr<AsyncMutex<std::vector<int>>> mx, std::shared_ptr<Gate> in,
                                 int id) -> Task<void> {
        in->open();
        auto g = co_await mx->lock();
        g->push_back(id);
        co_await sleep(0);
      }(m, arrived, i)));
      CO_ASSERT_TRUE(co_await testing::opened(*arrived));
    }
    EXPECT_FALSE(m->try_lock());
    first.release();
    for (auto& w : waiters) co_await w.join();
    auto g = co_await m->lock();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3, 4}));
  }());
}

TEST_F(AsyncTools, MutexWaiterCancelledByTimeoutLeavesTheQueue) {
  run([]() -> Task<void> {
    auto m = std::make_shared<AsyncMutex<>>();
    auto held = co_await m->lock();
    auto r = co_await timeout(2, m->lock());
    EXPECT_FALSE(r);
    held.release();
    // The abandoned waiter did not take the lock with it.
    auto again = co_await timeout(1000, m->lock());
    EXPECT_TRUE(again);
  }());
}

TEST_F(SteppedTools, OwnedGuardKeepsMutexHeldInAnotherTask) {
  auto m = std::make_shared<AsyncMutex<int>>(0);
  auto owned = rt.run(AsyncMutex<int>::lock_arc(m));
  ASSERT_TRUE(owned);
  std::weak_ptr<AsyncMutex<int>> weak = m;
  Gate gate;
  auto holder = rt.start([](AsyncMutex<int>::ArcGuard g, StopToken t) -> Task<void> {
    co_await t.wait();
    *g = 7;
  }(std::move(*owned), gate.token()));
  auto contender = rt.start([](std::shared_ptr<AsyncMutex<int>> mx) -> Task<int> {
    auto g = co_await mx->lock();
    co_return *g;
  }(m));
  m.reset();
  EXPECT_FALSE(weak.expired());
  rt.settle();
  EXPECT_FALSE(contender.is_finished());  // parked behind the owned guard
  gate.open();
  EXPECT_TRUE(rt.join(holder));
  EXPECT_EQ(rt.join(contender), 7);
}

TEST_F(AsyncTools, FailingHolderReleasesTheMutex) {
  run([]() -> Task<void> {
    auto m = std::make_shared<AsyncMutex<>>();
    auto failing = spawn([](std::shared_ptr<AsyncMutex<>> mx) -> Task<void> {
      auto g = co_await mx->lock();
      throw Panic("holder broke");
    }(m));
    bool threw = false;
    try {
      co_await failing.join();
    } catch (const Panic&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(m->try_lock());
  }());
}

// ---- reader-writer lock ----

TEST(AsyncToolsOneWorker, RwLockWaitingWriterHoldsBackLaterReaders) {
  Runtime one{1};
  one.block_on([]() -> Task<void> {
    using Lock = AsyncRwLock<std::vector<std::string>>;
    auto lock = std::make_shared<Lock>();
    std::array<std::shared_ptr<Gate>, 3> arrived{std::make_shared<Gate>(), std::make_shared<Gate>(),
                                                 std::make_shared<Gate>()};
    auto r1 = co_await Lock::read_arc(lock);
    auto writer = spawn([](std::shared_ptr<Lock> l, std::shared_ptr<Gate> in) -> Task<void> {
      in->open();
      auto w = co_await l->write();
      w->push_back("writer");
    }(lock, arrived[0]));
    CO_ASSERT_TRUE(co_await testing::opened(*arrived[0]));
    EXPECT_FALSE(lock->try_read());  // a writer waits
    auto reader2 = spawn([](std::shared_ptr<Lock> l, std::shared_ptr<Gate> in) -> Task<void> {
      in->open();
      auto r = co_await Lock::write_arc(l);
      r->push_back("late");
    }(lock, arrived[1]));
    CO_ASSERT_TRUE(co_await testing::opened(*arrived[1]));
    auto reader3 = spawn([](std::shared_ptr<Lock> l, std::shared_ptr<Gate> in) -> Task<std::size_t> {
      in->open();
      auto r = co_await l->read();
      co_return r->size();
    }(lock, arrived[2]));
    CO_ASSERT_TRUE(co_await testing::opened(*arrived[2]));
    r1.release();
    co_await writer.join();
    co_await reader2.join();
    EXPECT_EQ(co_await reader3.join(), 2u);
    auto r = co_await lock->read();
    EXPECT_EQ(*r, (std::vector<std::string>{"writer", "late"}));
  }());
}

TEST_F(AsyncTools, RwLockReadersShareAndTryWriteNeedsAFreeLock) {
  run([]() -> Task<void> {
    AsyncRwLock<int> lock(1);
    auto a = co_await lock.read();
    auto b = lock.try_read();
    EXPECT_TRUE(b);
    EXPECT_FALSE(lock.try_write());
    a.release();
    b.reset();
    EXPECT_TRUE(lock.try_write());
  }());
}

// ---- weighted semaphore ----

TEST_F(SteppedTools, SemaphoreIdleGrantsOversizedWeight) {
  auto sem = AsyncWeightedSemaphore::create(10);
  auto big = rt.run(AsyncWeightedSemaphore::acquire(sem, 25));
  ASSERT_TRUE(big);
  EXPECT_FALSE(AsyncWeightedSemaphore::try_acquire(sem, 1));
  auto waiter = rt.start(AsyncWeightedSemaphore::acquire(sem, 1));
  rt.settle();
  EXPECT_FALSE(waiter.is_finished());
  big->release();
  auto g = rt.join(waiter);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->weight(), 1u);
  EXPECT_EQ(sem->used(), 1u);
}

TEST_F(SteppedTools, SemaphoreWeightsAndCapacityRaise) {
  auto sem = AsyncWeightedSemaphore::create(10);
  auto six = AsyncWeightedSemaphore::try_acquire(sem, 6);
  ASSERT_TRUE(six);
  auto four = AsyncWeightedSemaphore::try_acquire(sem, 4);
  EXPECT_TRUE(four);
  four.reset();
  auto five = rt.start(AsyncWeightedSemaphore::acquire(sem, 5));
  rt.settle();
  EXPECT_FALSE(five.is_finished());
  six.reset();
  auto g5 = rt.join(five);
  ASSERT_TRUE(g5);
  EXPECT_EQ(sem->used(), 5u);
  // Weight 0 always succeeds and gives nothing back.
  auto zero = AsyncWeightedSemaphore::try_acquire(sem, 0);
  EXPECT_TRUE(zero);
  zero.reset();
  EXPECT_EQ(sem->used(), 5u);
  // A waiter beyond the capacity proceeds when it is raised.
  auto fifteen = rt.start(AsyncWeightedSemaphore::acquire(sem, 15));
  rt.settle();
  EXPECT_FALSE(fifteen.is_finished());
  EXPECT_EQ(sem->raise_capacity(20), 10u);
  EXPECT_EQ(sem->raise_capacity(5), 20u);  // never lowered
  auto g15 = rt.join(fifteen);
  ASSERT_TRUE(g15);
  EXPECT_EQ(sem->used(), 20u);
}

// ---- tag lock table ----

TEST(AsyncToolsOneWorker, TagLockSerialisesOneTagAndRemovesIdleEntries) {
  Runtime one{1};
  one.block_on([]() -> Task<void> {
    auto table = AsyncTagLockTable<std::string>::create();
    auto a = co_await AsyncTagLockTable<std::string>::lock_tag(table, "a");
    // A different tag does not wait.
    auto b = co_await timeout(1000, AsyncTagLockTable<std::string>::lock_tag(table, "b"));
    EXPECT_TRUE(b);
    std::vector<int> order;
    std::vector<MustJoinHandle<void>> waiters;
    for (int i = 0; i < 2; ++i) {
      auto arrived = std::make_shared<Gate>();
      waiters.push_back(spawn([](auto t, std::vector<int>* o, int id, std::shared_ptr<Gate> in) -> Task<void> {
        in->open();
        auto g = co_await AsyncTagLockTable<std::string>::lock_tag(t, "a");
        o->push_back(id);
      }(table, &order, i, arrived)));
      // Counted and queued in one step on the one worker, before the test runs again.
      CO_ASSERT_TRUE(co_await testing::opened(*arrived));
      CO_ASSERT_TRUE(table->count("a") == 2u + i);
    }
    EXPECT_EQ(table->count("a"), 3u);
    EXPECT_TRUE(order.empty());
    a = {};
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(table->count("a"), 0u);
    EXPECT_EQ(table->len(), 1u);  // only "b"
    b = Err(TimeoutError{});
    EXPECT_EQ(table->len(), 0u);
  }());
}

TEST_F(AsyncTools, TagLockGuardClonesKeepTheTag) {
  run([]() -> Task<void> {
    auto table = AsyncTagLockTable<int>::create();
    auto g1 = co_await AsyncTagLockTable<int>::lock_tag(table, 7);
    auto g2 = g1;
    g1 = {};
    EXPECT_FALSE(table->try_lock_tag(7));
    g2 = {};
    EXPECT_EQ(table->len(), 0u);
    auto g3 = table->try_lock_tag(7);
    EXPECT_TRUE(g3);
  }());
}

TEST_F(AsyncTools, TagLockAbandonedWaitIsUncounted) {
  run([]() -> Task<void> {
    auto table = AsyncTagLockTable<int>::create();
    auto held = co_await AsyncTagLockTable<int>::lock_tag(table, 1);
    auto r = co_await timeout(2, AsyncTagLockTable<int>::lock_tag(table, 1));
    EXPECT_FALSE(r);
    EXPECT_EQ(table->count(1), 1u);
    held = {};
    EXPECT_EQ(table->len(), 0u);
  }());
}

}  // namespace
}  // namespace brisel
