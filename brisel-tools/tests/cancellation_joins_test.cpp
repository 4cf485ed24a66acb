// What a cancellation of the caller does to operations that run children: a race against a bound
// stops both sides at once and awaits them; a task group's finish_all waits for every child before
// it reports the cancellation; run_each_as_it_arrives stops the operations still running and
// awaits them. Driven on a one-thread io_context the test steps with poll(), so
// every ordering is fixed and nothing waits on the clock.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/future_queue.hpp"
#include "brisel-tools/src/run_each.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/stepped_runtime.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using boost::asio::awaitable;
using testing::Gate;

// An executor that runs a one-shot hook the next time work is handed to it, then hands the work
// on to the io_context: with it a test acts in the middle of an operation, at the point where the
// operation first posts (a race posting its sides), as another thread could.
template <class Inner>
class HookedExecutor {
 public:
  using Hook = std::function<void()>;
  HookedExecutor(Inner inner, std::shared_ptr<Hook> hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}

  template <class F>
  void execute(F&& f) const {
    if (hook_ && *hook_) std::exchange(*hook_, nullptr)();
    inner_.execute(std::forward<F>(f));
  }
  template <class P>
  auto query(const P& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> HookedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), hook_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> HookedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), hook_};
  }
  friend bool operator==(const HookedExecutor& a, const HookedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hook_ == b.hook_;
  }
  friend bool operator!=(const HookedExecutor& a, const HookedExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class HookedExecutor;
  Inner inner_;
  std::shared_ptr<Hook> hook_;
};

// One task on a stepped io_context, cancellable from the test.
class SteppedTask {
 public:
  // With `hook`, the task runs on a HookedExecutor that calls it (see there).
  explicit SteppedTask(awaitable<void> op, std::shared_ptr<std::function<void()>> hook = nullptr) {
    boost::asio::co_spawn(HookedExecutor(io_.get_executor(), std::move(hook)), std::move(op),
                          boost::asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) {
                            ended_ = true;
                            error_ = e;
                          }));
  }
  ~SteppedTask() {
    // Whatever still waits is unwound with the context.
    io_.stop();
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  void cancel() { signal_.emit(boost::asio::cancellation_type::terminal); }
  // Nothing of the task is left behind, once what is ready has run: no handler queued, no
  // operation outstanding (a timer, a side of a race still parked).
  bool idle() {
    settle();
    return io_.stopped();
  }
  bool ended() const { return ended_; }
  bool aborted() const {
    if (!error_) return false;
    try {
      std::rethrow_exception(error_);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  bool failed_with(const std::string& what) const {
    if (!error_) return false;
    try {
      std::rethrow_exception(error_);
    } catch (const std::runtime_error& e) {
      return what == e.what();
    } catch (...) {
      return false;
    }
  }

 private:
  // The context goes first: the frames it destroys still detach from the signal.
  boost::asio::cancellation_signal signal_;
  bool ended_ = false;
  std::exception_ptr error_;
  boost::asio::io_context io_;
};

// Sets a flag when the frame that holds it unwinds.
struct UnwindMark {
  bool* unwound;
  ~UnwindMark() { *unwound = true; }
};

awaitable<void> wait_on(StopToken t, bool* unwound) {
  UnwindMark mark{unwound};
  co_await t.wait();
}

awaitable<int> value_after(StopToken t, int v) {
  co_await t.wait();
  co_return v;
}

// A long operation raced against a token that does not fire: the caller's cancellation ends the
// race at once, both sides unwound, for each of the tools' bounds.
TEST(RaceCancellation, CallerCancellationStopsBothSides) {
  struct Case {
    const char* name;
    awaitable<void> (*make)(StopToken op_gate, StopToken bound, bool* unwound);
  };
  const Case cases[] = {
      {"stop token", [](StopToken op_gate, StopToken bound, bool* unwound) -> awaitable<void> {
         (void)co_await timeout_at_stop_token(bound, wait_on(op_gate, unwound));
       }},
      {"deadline", [](StopToken op_gate, StopToken, bool* unwound) -> awaitable<void> {
         (void)co_await timeout(3'600'000, wait_on(op_gate, unwound));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate op_gate, never;
    bool unwound = false;
    SteppedTask task(c.make(op_gate.token(), never.token(), &unwound));
    task.settle();
    ASSERT_FALSE(task.ended());
    task.cancel();
    task.settle();
    EXPECT_TRUE(task.ended()) << "the race waited for a side to end on its own";
    EXPECT_TRUE(task.aborted());
    EXPECT_TRUE(unwound);
  }
}

// An operation that finishes what it started: it outlives a first cancellation, waits for `gate`
// again and then ends with a value.
awaitable<int> finishes_anyway(StopToken gate, int v, bool* stopped_once) {
  try {
    co_await gate.wait();
  } catch (const boost::system::system_error&) {
    *stopped_once = true;
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await gate.wait();
  co_return v;
}

// A cancellation that comes while the race is starting, after its sides are posted and before it
// has parked, makes the race's next co_await refuse at once. The race must still stop both sides
// and await them: the operation's late output then lands in state it shares with the race, not in
// a frame that has gone (a race that ended at the refusal let it write into freed memory).
TEST(RaceCancellation, ACancellationBeforeTheRaceParksStillAwaitsBothSides) {
  using Hook = std::function<void()>;
  struct Case {
    const char* name;
    awaitable<void> (*make)(std::shared_ptr<Hook> hook, Hook cancel, StopToken op_gate, StopToken bound,
                            bool* stopped_once);
  };
  const Case cases[] = {
      {"stop token",
       [](std::shared_ptr<Hook> hook, Hook cancel, StopToken op_gate, StopToken bound,
          bool* stopped_once) -> awaitable<void> {
         *hook = std::move(cancel);
         (void)co_await timeout_at_stop_token(bound, finishes_anyway(op_gate, 7, stopped_once));
       }},
      {"deadline",
       [](std::shared_ptr<Hook> hook, Hook cancel, StopToken op_gate, StopToken,
          bool* stopped_once) -> awaitable<void> {
         *hook = std::move(cancel);
         (void)co_await timeout(3'600'000, finishes_anyway(op_gate, 7, stopped_once));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate op_gate, never;
    bool stopped_once = false;
    auto hook = std::make_shared<Hook>();
    SteppedTask* task_ptr = nullptr;
    SteppedTask task(c.make(hook, [&task_ptr] { task_ptr->cancel(); }, op_gate.token(), never.token(), &stopped_once),
                     hook);
    task_ptr = &task;
    task.settle();
    EXPECT_FALSE(*hook) << "the hook did not run";
    EXPECT_TRUE(stopped_once) << "the operation was not stopped";
    EXPECT_FALSE(task.ended()) << "the race ended while its operation still ran";
    op_gate.open();
    task.settle();
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(task.aborted());
  }
}

// A token that lives as long as a node (its workers' stop token) is raced once a message: a race
// the operation wins, or that its caller cancels, leaves nothing parked on the token, or every
// message would grow the token's list until the node stops.
TEST(RaceCancellation, RacesLeaveNothingParkedOnALongLivedToken) {
  Gate bound, op_gate;
  const StopToken token = bound.token();
  SteppedTask task([](StopToken t) -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto won = co_await timeout_at_stop_token(t, []() -> awaitable<int> { co_return 1; }());
      if (!won) throw std::runtime_error("the operation lost");
    }
  }(token));
  task.settle();
  ASSERT_TRUE(task.ended());
  EXPECT_FALSE(task.aborted());
  EXPECT_EQ(detail::parked_on_stop_token(token), 0u);

  bool unwound = false;
  SteppedTask cancelled([](StopToken t, StopToken op, bool* u) -> awaitable<void> {
    (void)co_await timeout_at_stop_token(t, wait_on(op, u));
  }(token, op_gate.token(), &unwound));
  cancelled.settle();
  EXPECT_EQ(detail::parked_on_stop_token(token), 1u);
  cancelled.cancel();
  cancelled.settle();
  ASSERT_TRUE(cancelled.ended());
  EXPECT_TRUE(cancelled.aborted());
  EXPECT_TRUE(unwound);
  EXPECT_EQ(detail::parked_on_stop_token(token), 0u);
}

// Without a cancellation of the caller the race is decided as before: the operation's output when
// it ends first, the bound's error when the bound comes first, the operation's own failure.
TEST(RaceCancellation, UncancelledRacesAreDecidedByTheirSides) {
  Gate op_gate, bound_gate;
  std::optional<Result<int, TimedOutError>> first, second;
  SteppedTask task([](StopToken op, StopToken bound, std::optional<Result<int, TimedOutError>>* a,
                      std::optional<Result<int, TimedOutError>>* b) -> awaitable<void> {
    a->emplace(co_await timeout_at_stop_token(StopToken{}, value_after(op, 7)));
    b->emplace(co_await timeout_at_stop_token(bound, value_after(StopToken{}, 8)));
    co_await timeout_at_stop_token(StopToken{}, []() -> awaitable<void> {
      throw std::runtime_error("own");
      co_return;
    }());
  }(op_gate.token(), bound_gate.token(), &first, &second));
  task.settle();
  EXPECT_FALSE(first);
  op_gate.open();
  task.settle();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, 7);
  EXPECT_FALSE(second);
  bound_gate.open();
  task.settle();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(task.ended());
  EXPECT_TRUE(task.failed_with("own"));
}

// Sets `*ended` as its last act, once `gate` opens.
awaitable<void> ends_marked(StopToken gate, bool* ended) {
  co_await gate.wait();
  *ended = true;
}

// The wake that decides a race is made (its bound fired, or its operation ended first), and before
// the race resumes its caller is cancelled: a task group whose child is bounded by a stop token
// does exactly this when the token fires and the group cancels its children in the same turn of
// their strand. The cancellation is still pending when the race goes on to stop its sides, which
// would refuse that wait at once. The race must still stop both sides and await them (it ended at
// the refusal, its losing side left running with whatever it held).
TEST(RaceCancellation, ACancellationAfterTheDecidingWakeStillAwaitsBothSides) {
  using Hook = std::function<void()>;
  // Re-arms itself until `*flag` is set, then acts once: at the post that resumes the woken race.
  struct WhenSet {
    std::shared_ptr<Hook> slot;
    const bool* flag;
    Hook act;
    void operator()() const {
      if (!*flag) {
        *slot = *this;
        return;
      }
      act();
    }
  };
  struct Case {
    const char* name;
    awaitable<void> (*make)(StopToken op_gate, StopToken bound, bool* unwound, bool* op_ended);
    bool bound_decides;  // else the operation ends first and the deadline's timer is the loser
  };
  const Case cases[] = {
      {"stop token fires", [](StopToken op_gate, StopToken bound, bool* unwound, bool*) -> awaitable<void> {
         (void)co_await timeout_at_stop_token(bound, wait_on(op_gate, unwound));
       }, true},
      {"operation ends before its deadline", [](StopToken op_gate, StopToken, bool*, bool* op_ended) -> awaitable<void> {
         (void)co_await timeout(3'600'000, ends_marked(op_gate, op_ended));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate op_gate, bound;
    bool unwound = false, op_ended = false, bound_fired = false;
    auto hook = std::make_shared<Hook>();
    SteppedTask* task_ptr = nullptr;
    SteppedTask task(c.make(op_gate.token(), bound.token(), &unwound, &op_ended), hook);
    task_ptr = &task;
    task.settle();
    ASSERT_FALSE(task.ended());
    *hook = WhenSet{hook, c.bound_decides ? &bound_fired : &op_ended, [&task_ptr] { task_ptr->cancel(); }};
    if (c.bound_decides) {
      bound_fired = true;
      bound.open();
    } else {
      op_gate.open();
    }
    task.settle();
    EXPECT_FALSE(*hook) << "the hook did not act";
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(task.aborted());
    if (c.bound_decides) {
      EXPECT_TRUE(unwound) << "the operation was left running";
    }
    EXPECT_TRUE(task.idle()) << "a side of the race still ran after the race had ended";
  }
}

// finish_all: one child held, one ended. A cancellation of the caller neither stops the held
// child nor ends the wait; the wait ends, as aborted, only after the held child has.
TEST(TaskGroupFinishAll, CancellationWaitsForEveryChild) {
  Gate held;
  bool held_ended = false, quick_ended = false, held_unwound = false;
  SteppedTask task([](StopToken h, bool* he, bool* qe, bool* hu) -> awaitable<void> {
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn([](StopToken t, bool* done, bool* unwound) -> awaitable<void> {
      co_await wait_on(t, unwound);
      *done = true;
    }(h, he, hu));
    group.spawn([](bool* done) -> awaitable<void> {
      *done = true;
      co_return;
    }(qe));
    co_await group.finish_all();
  }(held.token(), &held_ended, &quick_ended, &held_unwound));
  task.settle();
  EXPECT_TRUE(quick_ended);
  EXPECT_FALSE(task.ended());
  task.cancel();
  task.settle();
  EXPECT_FALSE(task.ended()) << "finish_all returned while a child still ran";
  EXPECT_FALSE(held_unwound) << "the held child was cancelled";
  task.cancel();  // a second cancellation changes nothing either
  task.settle();
  EXPECT_FALSE(task.ended());
  held.open();
  task.settle();
  EXPECT_TRUE(held_ended);
  EXPECT_TRUE(task.ended());
  EXPECT_TRUE(task.aborted());
}

// With stop_children, the caller's cancellation stops the held child; the wait still ends only
// once the child has unwound, as aborted.
TEST(TaskGroupFinishAll, StopChildrenCancelsTheHeldChildAndWaitsForIt) {
  Gate held;
  bool held_ended = false, held_unwound = false;
  SteppedTask task([](StopToken h, bool* he, bool* hu) -> awaitable<void> {
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    group.spawn([](StopToken t, bool* done, bool* unwound) -> awaitable<void> {
      co_await wait_on(t, unwound);
      *done = true;
    }(h, he, hu));
    co_await group.finish_all(/*stop_children=*/true);
  }(held.token(), &held_ended, &held_unwound));
  task.settle();
  EXPECT_FALSE(task.ended());
  task.cancel();
  task.settle();
  EXPECT_TRUE(held_unwound) << "the held child was not asked to stop";
  EXPECT_FALSE(held_ended);
  EXPECT_TRUE(task.ended());
  EXPECT_TRUE(task.aborted());
}

awaitable<void> store_output(awaitable<int> op, std::optional<int>* out) { out->emplace(co_await std::move(op)); }

// finish_all is woken by the end of its last child, but before it resumes a new child joins the
// group and the caller is cancelled. The cancellation is still pending when finish_all parks
// again, so that wait refuses at once. finish_all must take the refusal as the cancellation it
// stands for: stop the children when asked to, await every one, and only then end as aborted (it
// ended at the refusal while the new child still ran).
TEST(TaskGroupFinishAll, ACancellationPendingWhenItParksAgainStillAwaitsEveryChild) {
  using Hook = std::function<void()>;
  using Join = std::function<void(detail::TaskGroup&)>;
  // Re-arms itself until the group has no child left, then acts once: at the post that resumes
  // the woken finish_all.
  struct WhenIdle {
    std::shared_ptr<Hook> slot;
    const detail::TaskGroup* group;
    Hook act;
    void operator()() const {
      if (group->size() != 0) {
        *slot = *this;
        return;
      }
      act();
    }
  };
  struct Case {
    const char* name;
    bool stop_children;
  };
  const Case cases[] = {{"children run on", false}, {"children stopped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate first, late;
    bool late_stopped = false;
    std::optional<int> late_output;
    auto hook = std::make_shared<Hook>();
    SteppedTask* task_ptr = nullptr;
    Join join_and_cancel = [&](detail::TaskGroup& group) {
      group.spawn(store_output(finishes_anyway(late.token(), 7, &late_stopped), &late_output));
      task_ptr->cancel();
    };
    SteppedTask task(
        [](std::shared_ptr<Hook> on_post, Join join, bool stop_children, StopToken f) -> awaitable<void> {
          detail::TaskGroup group(co_await boost::asio::this_coro::executor);
          group.spawn(f.wait());
          *on_post = WhenIdle{on_post, &group, [&group, join] { join(group); }};
          co_await group.finish_all(stop_children);
        }(hook, join_and_cancel, c.stop_children, first.token()),
        hook);
    task_ptr = &task;
    task.settle();
    EXPECT_FALSE(task.ended());
    first.open();
    task.settle();
    EXPECT_FALSE(*hook) << "the hook did not act";
    EXPECT_EQ(late_stopped, c.stop_children) << "the new child was stopped against the caller's choice";
    EXPECT_FALSE(task.ended()) << "finish_all returned while a child still ran";
    EXPECT_FALSE(late_output);
    late.open();
    task.settle();
    EXPECT_EQ(late_output, std::optional<int>(7));
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(task.aborted());
  }
}

TEST(TaskGroupFinishAll, EndsWhenEveryChildHasEnded) {
  Gate a, b;
  SteppedTask task([](StopToken ta, StopToken tb) -> awaitable<void> {
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    co_await group.finish_all();  // no children: at once
    group.spawn(ta.wait());
    group.spawn(tb.wait());
    co_await group.finish_all();
  }(a.token(), b.token()));
  task.settle();
  EXPECT_FALSE(task.ended());
  b.open();
  task.settle();
  EXPECT_FALSE(task.ended());
  a.open();
  task.settle();
  EXPECT_TRUE(task.ended());
  EXPECT_FALSE(task.aborted());
}

awaitable<int> value_marked(StopToken gate, int v, bool* delivered) {
  co_await gate.wait();
  *delivered = true;
  co_return v;
}

awaitable<int> held_value(StopToken gate, bool* unwound) {
  UnwindMark mark{unwound};
  co_await gate.wait();
  co_return 0;
}

// run_each_as_it_arrives cancelled by its caller, while it waits for a result or just after one
// arrived and before it resumed (the cancellation then refuses its next wait): the operation still
// running is stopped and has ended before the call ends, as aborted. It ended at once, the
// operation left running.
TEST(RunEachCancellation, CallerCancellationStopsAndAwaitsTheOperationsLeft) {
  using Hook = std::function<void()>;
  struct Case {
    const char* name;
    bool after_an_arrival;
  };
  const Case cases[] = {{"while it waits", false}, {"after a result arrived", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate first, never;
    bool delivered = false, unwound = false;
    std::vector<int> handled;
    auto hook = std::make_shared<Hook>();
    SteppedTask* task_ptr = nullptr;
    SteppedTask task(
        [](StopToken f, StopToken n, bool* d, bool* u, std::vector<int>* h) -> awaitable<void> {
          std::vector<awaitable<int>> ops;
          ops.push_back(value_marked(f, 1, d));
          ops.push_back(held_value(n, u));
          co_await run_each_as_it_arrives(std::move(ops), [h](int v) {
            h->push_back(v);
            return true;
          });
        }(first.token(), never.token(), &delivered, &unwound, &handled),
        hook);
    task_ptr = &task;
    task.settle();
    ASSERT_FALSE(task.ended());
    if (c.after_an_arrival) {
      // At the post that resumes the woken call, once the first result is in.
      struct WhenDelivered {
        std::shared_ptr<Hook> slot;
        const bool* flag;
        SteppedTask** task;
        void operator()() const {
          if (!*flag) {
            *slot = *this;
            return;
          }
          (*task)->cancel();
        }
      };
      *hook = WhenDelivered{hook, &delivered, &task_ptr};
      first.open();
    } else {
      task.cancel();
    }
    task.settle();
    EXPECT_FALSE(*hook) << "the hook did not act";
    EXPECT_TRUE(task.ended());
    EXPECT_TRUE(task.aborted());
    EXPECT_TRUE(unwound) << "the operation still running was not stopped";
    EXPECT_TRUE(task.idle()) << "an operation still ran after the call had ended";
    EXPECT_EQ(handled, c.after_an_arrival ? std::vector<int>{1} : std::vector<int>{});
  }
}

// ---- queues of operations driven inside one run: the in-flight limit, the order of starts, the
// stream asked only when there is room, and a stop that drops what still waits ----

// What the operations of one test did.
struct FqJournal {
  std::vector<int> started;
  std::vector<int> finished;
  std::vector<int> dropped;
  int stream_asks = 0;
};

struct FqDropMark {
  FqJournal* journal;
  int id;
  bool* done;
  ~FqDropMark() {
    if (!*done) journal->dropped.push_back(id);
  }
};

awaitable<void> fq_op(FqJournal* journal, int id, StopToken gate) {
  bool done = false;
  FqDropMark mark{journal, id, &done};
  journal->started.push_back(id);
  co_await gate.wait();
  done = true;
  journal->finished.push_back(id);
}

TEST(FutureQueue, StartsInOrderKeepingAtMostTheLimitUnfinished) {
  testing::SteppedRuntime rt;
  FqJournal j;
  std::vector<Gate> gates(5);
  std::vector<awaitable<void>> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(fq_op(&j, i, gates[i].token()));
  Gate never;
  auto run = rt.start(run_future_queue(std::move(ops), 2, never.token()));
  rt.settle();
  EXPECT_EQ(j.started, (std::vector<int>{0, 1}));
  gates[1].open();
  rt.settle();
  EXPECT_EQ(j.started, (std::vector<int>{0, 1, 2}));
  gates[0].open();
  gates[2].open();
  rt.settle();
  EXPECT_EQ(j.started, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(run.is_finished());
  gates[3].open();
  gates[4].open();
  EXPECT_TRUE(rt.join(run).has_value());
  EXPECT_EQ(j.finished.size(), 5u);
  EXPECT_TRUE(j.dropped.empty());
}

TEST(FutureQueue, EmptyListAndZeroLimit) {
  testing::SteppedRuntime rt;
  Gate never;
  EXPECT_TRUE(rt.run(run_future_queue({}, 16, never.token())).has_value());
  FqJournal j;
  Gate open;
  open.open();
  std::vector<awaitable<void>> ops;
  ops.push_back(fq_op(&j, 0, open.token()));
  ops.push_back(fq_op(&j, 1, open.token()));
  // A limit of 0 runs one at a time.
  EXPECT_TRUE(rt.run(run_future_queue(std::move(ops), 0, never.token())).has_value());
  EXPECT_EQ(j.finished, (std::vector<int>{0, 1}));
}

TEST(FutureQueue, AStopDropsWhatStillWaitsAndStartsNothingMore) {
  testing::SteppedRuntime rt;
  FqJournal j;
  Gate held, stop;
  std::vector<awaitable<void>> ops;
  for (int i = 0; i < 4; ++i) ops.push_back(fq_op(&j, i, held.token()));
  auto run = rt.start(run_future_queue(std::move(ops), 2, stop.token()));
  rt.settle();
  stop.open();
  EXPECT_TRUE(rt.join(run).has_value());
  EXPECT_EQ(j.started, (std::vector<int>{0, 1}));
  EXPECT_TRUE(j.finished.empty());
  EXPECT_EQ(j.dropped.size(), 2u);
}

TEST(FutureQueue, AnOperationEndingOnTheSameStopFinishesFirst) {
  testing::SteppedRuntime rt;
  FqJournal j;
  Gate held, stop;
  std::vector<awaitable<void>> ops;
  ops.push_back(fq_op(&j, 0, stop.token()));  // ends on the stop itself
  ops.push_back(fq_op(&j, 1, held.token()));
  auto run = rt.start(run_future_queue(std::move(ops), 2, stop.token()));
  rt.settle();
  stop.open();
  EXPECT_TRUE(rt.join(run).has_value());
  EXPECT_EQ(j.finished, std::vector<int>{0});
  EXPECT_EQ(j.dropped, std::vector<int>{1});
}

TEST(FutureStreamQueue, AsksTheStreamOnlyWhenThereIsRoomAndNeverAfterItEnded) {
  testing::SteppedRuntime rt;
  FqJournal j;
  auto gates = std::make_shared<std::vector<Gate>>(3);
  Gate never;
  FutureStream next = [&j, gates]() -> awaitable<std::optional<awaitable<void>>> {
    const int id = j.stream_asks++;
    if (id >= 3) co_return std::nullopt;
    co_return fq_op(&j, id, (*gates)[id].token());
  };
  auto run = rt.start(run_future_stream_queue(next, 2, never.token()));
  rt.settle();
  EXPECT_EQ(j.stream_asks, 2);
  (*gates)[0].open();
  rt.settle();
  EXPECT_EQ(j.stream_asks, 3);  // room for one: the third item
  (*gates)[1].open();
  rt.settle();
  EXPECT_EQ(j.stream_asks, 4);  // room again: the end
  (*gates)[2].open();
  EXPECT_TRUE(rt.join(run).has_value());
  EXPECT_EQ(j.stream_asks, 4);
  EXPECT_EQ(j.finished.size(), 3u);
}

// A group made on a two-thread io_context (no strand): its children run on either thread, and
// cancel_all is called while they are busy installing and clearing the cancellation handlers of
// their waits on the other thread. The stop must reach each child at a point where it is not
// running, so no handler is ever called while it is being replaced or after it is gone (the
// sanitizers flag it at once); every child must still stop, and the group must end.
TEST(TaskGroupCancelAll, ChildrenOnAMultiThreadExecutorStopSafely) {
  constexpr int kRounds = 3000, kChildren = 4, kTurnsPerChild = 20000;
  boost::asio::io_context ioc(2);
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  std::atomic<int> finished_all_turns{0};
  std::promise<std::exception_ptr> done;
  auto ended = done.get_future();
  boost::asio::co_spawn(
      ioc,
      [](std::atomic<int>* full) -> awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        for (int round = 0; round < kRounds; ++round) {
          detail::TaskGroup group(ex);
          auto started = std::make_shared<std::atomic<int>>(0);
          for (int c = 0; c < kChildren; ++c) {
            group.spawn([](std::shared_ptr<std::atomic<int>> s, std::atomic<int>* f) -> awaitable<void> {
              boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
              s->fetch_add(1);
              for (int turn = 0; turn < kTurnsPerChild; ++turn) {
                timer.expires_after(std::chrono::seconds(0));
                co_await timer.async_wait(boost::asio::use_awaitable);
              }
              f->fetch_add(1);
            }(started, full));
          }
          // Let every child get going so the stop meets them mid-wait on the other thread.
          while (started->load() < kChildren) co_await boost::asio::post(ex, boost::asio::use_awaitable);
          group.cancel_all();
          co_await group.finish_all();
          EXPECT_EQ(group.size(), 0u);
        }
      }(&finished_all_turns),
      [&](std::exception_ptr e) { done.set_value(e); });
  const bool in_time = ended.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  work.reset();
  if (!in_time) ioc.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(in_time) << "a child never stopped";
  EXPECT_EQ(ended.get(), nullptr);
  EXPECT_EQ(finished_all_turns.load(), 0) << "a child ran all its turns: cancel_all did not reach it";
}

}  // namespace
}  // namespace brisel
