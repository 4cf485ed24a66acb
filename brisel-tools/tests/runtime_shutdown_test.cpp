// What a runtime's end does to the tasks still parked on the tools' waits: every such task is
// destroyed with the runtime (its locals run their destructors), and a lock that outlives the
// runtime is not handed to a task that no longer exists.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/async_locks/async_weighted_semaphore.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using Sentinel = std::shared_ptr<int>;

// One kind of wait: `hold` takes the resource from outside any task and returns its release;
// `wait` parks a task on it; `free_again` says whether the resource can be taken at once.
struct ParkedWait {
  std::string name;
  std::function<std::function<void()>()> hold;
  std::function<Task<void>(Sentinel)> wait;
  std::function<bool()> free_again;
};

std::vector<ParkedWait> parked_waits() {
  std::vector<ParkedWait> out;
  {
    auto m = std::make_shared<AsyncMutex<>>();
    out.push_back({"mutex",
                   [m] {
                     auto g = std::make_shared<AsyncMutex<>::ArcGuard>(*AsyncMutex<>::try_lock_arc(m));
                     return [g] { g->release(); };
                   },
                   [m](Sentinel s) -> Task<void> {
                     return [](std::shared_ptr<AsyncMutex<>> mm, Sentinel) -> Task<void> {
                       auto g = co_await AsyncMutex<>::lock_arc(mm);
                     }(m, std::move(s));
                   },
                   [m] { return m->try_lock().has_value(); }});
  }
  {
    auto l = std::make_shared<AsyncRwLock<int>>(0);
    out.push_back({"rwlock",
                   [l] {
                     auto g = std::make_shared<AsyncRwLock<int>::ReadGuard>(*l->try_read());
                     return [g] { g->release(); };
                   },
                   [l](Sentinel s) -> Task<void> {
                     return [](std::shared_ptr<AsyncRwLock<int>> ll, Sentinel) -> Task<void> {
                       auto g = co_await ll->write();
                     }(l, std::move(s));
                   },
                   [l] { return l->try_write().has_value(); }});
  }
  {
    auto sem = AsyncWeightedSemaphore::create(1);
    out.push_back({"semaphore",
                   [sem] {
                     auto g = std::make_shared<AsyncWeightedSemaphoreGuard>(
                         *AsyncWeightedSemaphore::try_acquire(sem, 1));
                     return [g] { g->release(); };
                   },
                   [sem](Sentinel s) -> Task<void> {
                     return [](std::shared_ptr<AsyncWeightedSemaphore> ss, Sentinel) -> Task<void> {
                       auto g = co_await AsyncWeightedSemaphore::acquire(ss, 1);
                     }(sem, std::move(s));
                   },
                   [sem] { return AsyncWeightedSemaphore::try_acquire(sem, 1).has_value(); }});
  }
  {
    auto source = std::make_shared<std::optional<StopSource>>(std::in_place);
    auto token = (*source)->token();
    out.push_back({"stop token",
                   [source] { return [source] { source->reset(); }; },
                   [token](Sentinel s) -> Task<void> {
                     return [](StopToken t, Sentinel) -> Task<void> { co_await t.wait(); }(token, std::move(s));
                   },
                   [token] { return token.stop_requested(); }});
  }
  {
    // A task joining another that waits on a stop token.
    auto source = std::make_shared<std::optional<StopSource>>(std::in_place);
    auto token = (*source)->token();
    out.push_back({"join handle",
                   [source] { return [source] { source->reset(); }; },
                   [token](Sentinel s) -> Task<void> {
                     return [](StopToken t, Sentinel) -> Task<void> {
                       auto h = spawn([](StopToken tt) -> Task<void> { co_await tt.wait(); }(std::move(t)));
                       co_await h.join();
                     }(token, std::move(s));
                   },
                   [token] { return token.stop_requested(); }});
  }
  return out;
}

TEST(RuntimeShutdown, TasksParkedOnAWaitAreDestroyedWithTheRuntime) {
  // A joiner destroyed this way drops its handle uncompleted, which is logged.
  testing::LogCapture log;
  for (auto& w : parked_waits()) {
    SCOPED_TRACE(w.name);
    auto release = w.hold();
    std::weak_ptr<int> watch;
    {
      Runtime rt{1};  // one thread: the yields below let the task run up to its wait
      auto sentinel = std::make_shared<int>(0);
      watch = sentinel;
      rt.block_on([](ParkedWait& pw, Sentinel s) -> Task<void> {
        spawn_detached(pw.wait(std::move(s)));
        for (int i = 0; i < 4; ++i) co_await sleep(0);
      }(w, std::move(sentinel)));
      ASSERT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "the parked task outlived its runtime";
    // Released after the runtime is gone: nobody is left to take it.
    release();
    EXPECT_TRUE(w.free_again());
  }
}

// The lock is released while its waiters' runtime is stopped: it is handed over, but the
// waiters' resumption is queued on a runtime that never runs again. Destroying that runtime must
// give the lock back, whichever lock and side the waiters asked for.
struct HandOver {
  std::string name;
  std::function<std::function<void()>()> hold;
  std::function<Task<void>(Sentinel)> wait;
  int waiters;
  std::function<bool()> free_again;
};

// Every case gets a lock of its own, so that one failing case cannot disturb the next.
HandOver mutex_case(std::string name, bool owned, int waiters) {
  auto m = std::make_shared<AsyncMutex<int>>(0);
  return {std::move(name),
          [m] {
            auto g = std::make_shared<AsyncMutex<int>::ArcGuard>(*AsyncMutex<int>::try_lock_arc(m));
            return std::function<void()>([g] { g->release(); });
          },
          [m, owned](Sentinel s) -> Task<void> {
            return [](std::shared_ptr<AsyncMutex<int>> mm, bool arc, Sentinel) -> Task<void> {
              if (arc) {
                auto g = co_await AsyncMutex<int>::lock_arc(std::move(mm));
                *g += 1;
              } else {
                auto g = co_await mm->lock();
                *g += 1;
              }
            }(m, owned, std::move(s));
          },
          waiters, [m] { return m->try_lock().has_value(); }};
}

enum class Side { read, read_arc, write, write_arc };

// `held_write`: what the lock holds while the waiters park (a writer, or else one reader).
HandOver rwlock_case(std::string name, Side side, bool held_write, int waiters) {
  using Lock = AsyncRwLock<int>;
  auto l = std::make_shared<Lock>(0);
  return {std::move(name),
          [l, held_write]() -> std::function<void()> {
            if (held_write) {
              auto g = std::make_shared<Lock::WriteGuard>(*l->try_write());
              return [g] { g->release(); };
            }
            auto g = std::make_shared<Lock::ReadGuard>(*l->try_read());
            return [g] { g->release(); };
          },
          [l, side](Sentinel s) -> Task<void> {
            return [](std::shared_ptr<Lock> ll, Side sd, Sentinel) -> Task<void> {
              switch (sd) {
                case Side::read: {
                  auto g = co_await ll->read();
                  break;
                }
                case Side::read_arc: {
                  auto g = co_await Lock::read_arc(std::move(ll));
                  break;
                }
                case Side::write: {
                  auto g = co_await ll->write();
                  *g += 1;
                  break;
                }
                case Side::write_arc: {
                  auto g = co_await Lock::write_arc(std::move(ll));
                  *g += 1;
                  break;
                }
              }
            }(l, side, std::move(s));
          },
          waiters, [l] { return l->try_write().has_value(); }};
}

std::vector<HandOver> hand_overs() {
  std::vector<HandOver> out;
  out.push_back(mutex_case("mutex lock", false, 2));
  out.push_back(mutex_case("mutex lock_arc", true, 1));
  out.push_back(rwlock_case("rwlock write behind a reader", Side::write, false, 1));
  out.push_back(rwlock_case("rwlock write_arc behind a writer", Side::write_arc, true, 2));
  // Readers at the front are granted together: every one of them must give its share back.
  out.push_back(rwlock_case("rwlock read behind a writer", Side::read, true, 3));
  out.push_back(rwlock_case("rwlock read_arc behind a writer", Side::read_arc, true, 2));
  {
    auto sem = AsyncWeightedSemaphore::create(1);
    out.push_back({"semaphore",
                   [sem] {
                     auto g = std::make_shared<AsyncWeightedSemaphoreGuard>(
                         *AsyncWeightedSemaphore::try_acquire(sem, 1));
                     return std::function<void()>([g] { g->release(); });
                   },
                   [sem](Sentinel s) -> Task<void> {
                     return [](std::shared_ptr<AsyncWeightedSemaphore> ss, Sentinel) -> Task<void> {
                       auto g = co_await AsyncWeightedSemaphore::acquire(ss, 1);
                     }(sem, std::move(s));
                   },
                   2, [sem] { return AsyncWeightedSemaphore::try_acquire(sem, 1).has_value(); }});
  }
  {
    using Table = AsyncTagLockTable<int>;
    auto table = Table::create();
    out.push_back({"tag lock",
                   [table] {
                     auto g = std::make_shared<std::optional<AsyncTagLockGuard<int>>>(table->try_lock_tag(5));
                     return std::function<void()>([g] { g->reset(); });
                   },
                   [table](Sentinel s) -> Task<void> {
                     return [](std::shared_ptr<Table> t, Sentinel) -> Task<void> {
                       auto g = co_await Table::lock_tag(std::move(t), 5);
                     }(table, std::move(s));
                   },
                   2, [table] {
                     const bool taken = table->try_lock_tag(5).has_value();
                     return taken && table->len() == 0;  // nothing counted for the dead waiters
                   }});
  }
  return out;
}

TEST(RuntimeShutdown, ALockHandedToATaskOfADeadRuntimeIsGivenBack) {
  for (auto& h : hand_overs()) {
    SCOPED_TRACE(h.name);
    auto release = h.hold();
    std::weak_ptr<int> watch;
    {
      boost::asio::io_context io;
      auto sentinel = std::make_shared<int>(0);
      watch = sentinel;
      for (int i = 0; i < h.waiters; ++i) boost::asio::co_spawn(io, h.wait(sentinel), boost::asio::detached);
      sentinel.reset();
      io.poll();  // every waiter parks
      ASSERT_FALSE(watch.expired());
      // Handed over to the first waiter(s); their resumption is queued on `io`, which never runs again.
      release();
    }
    EXPECT_TRUE(watch.expired()) << "a waiter outlived its runtime";
    EXPECT_TRUE(h.free_again()) << "the lock stayed with a task that no longer exists";
  }
}

// A waiter of a dead runtime that was handed the mutex passes it on to the next waiter, which
// lives on another runtime and goes on normally.
TEST(RuntimeShutdown, AMutexHandedToADeadWaiterPassesToTheNextOne) {
  auto m = std::make_shared<AsyncMutex<std::vector<std::string>>>();
  auto held = AsyncMutex<std::vector<std::string>>::try_lock_arc(m);
  ASSERT_TRUE(held);
  auto waiter = [](std::shared_ptr<AsyncMutex<std::vector<std::string>>> mm, std::string who) -> Task<void> {
    auto g = co_await mm->lock();
    g->push_back(std::move(who));
  };
  boost::asio::io_context live;
  {
    boost::asio::io_context dead;
    boost::asio::co_spawn(dead, waiter(m, "dead"), boost::asio::detached);
    dead.poll();
    boost::asio::co_spawn(live, waiter(m, "live"), boost::asio::detached);
    live.poll();
    held->release();  // to the waiter of `dead`, which never resumes
    live.poll();
    EXPECT_TRUE(m->is_locked());
  }
  live.poll();  // the live waiter now holds it, and gives it back when it ends
  ASSERT_FALSE(m->is_locked());
  auto g = m->try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<std::string>{"live"}));
}

// Holds one thread back right after its first post through the executor has been queued, until
// the test lets it go: the moment between a waker's hand-off and the end of its post call.
struct PostGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id held_thread;
  bool queued = false;
  bool go = false;
  void hold_here() {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != held_thread || queued) return;
    queued = true;
    changed.notify_all();
    changed.wait(lock, [this] { return go; });
  }
  void wait_queued() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return queued; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
};

// An executor that runs everything on `inner` and, on the gate's thread, pauses after the post.
template <class Inner>
struct GatedExecutor {
  Inner inner;
  std::shared_ptr<PostGate> gate;

  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
    gate->hold_here();
  }
  template <class P>
  auto require(const P& p) const -> GatedExecutor<std::decay_t<decltype(boost::asio::require(inner, p))>> {
    return {boost::asio::require(inner, p), gate};
  }
  template <class P>
  auto prefer(const P& p) const -> GatedExecutor<std::decay_t<decltype(boost::asio::prefer(inner, p))>> {
    return {boost::asio::prefer(inner, p), gate};
  }
  template <class P>
  auto query(const P& p) const -> decltype(boost::asio::query(inner, p)) {
    return boost::asio::query(inner, p);
  }
  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner == b.inner && a.gate == b.gate;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }
};

// A wake() from a thread outside the runtime hands the task over and may still be inside its post,
// holding copies of the task's executor (here a strand: a share of the runtime's strand service),
// when the task has already resumed, ended, and its owner destroys the runtime. The runtime's end
// waits for that hand-off, so the waker's last touch comes before the runtime's services are freed
// (without that, ASan reports a heap-use-after-free in the waker's destruction of its copies).
// The waker is held between its post and the end of its post call; 200 rounds, as the race is short.
TEST(RuntimeShutdown, AWakerStillHandingOverFromAnotherThreadIsAwaitedByTheRuntimesEnd) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto node = detail::WaitNode::make();
    auto gate = std::make_shared<PostGate>();
    std::optional<boost::asio::io_context> io(std::in_place);
    std::optional<bool> outcome;
    {
      GatedExecutor<boost::asio::strand<boost::asio::io_context::executor_type>> ex{
          boost::asio::make_strand(io->get_executor()), gate};
      boost::asio::co_spawn(
          ex, [](std::shared_ptr<detail::WaitNode> n, std::optional<bool>* out) -> Task<void> {
            *out = co_await n->wait();
          }(node, &outcome),
          boost::asio::detached);
    }
    io->poll();  // parks the task; from here on only its frames and the waker hold the strand
    ASSERT_FALSE(outcome.has_value());
    std::thread waker;
    {
      std::lock_guard lock(gate->mutex);
      waker = std::thread([&node] { EXPECT_TRUE(node->wake()); });
      gate->held_thread = waker.get_id();
    }
    gate->wait_queued();
    io->run();  // resumes and ends the task while the waker is still inside its post
    EXPECT_EQ(outcome, std::optional<bool>(true));
    gate->let_go();
    io.reset();  // the runtime's end, racing the waker's way out of its post
    waker.join();
  }
}

// The wait primitive's side of the hand-over: the routine passed to a successful wake() runs once
// exactly when the woken task is destroyed without resuming, never when it resumes, and never
// for a wake that found the wait already ended.
TEST(RuntimeShutdown, AGrantLostWithItsTaskIsReportedOnceAndOnlyThen) {
  struct Case {
    const char* name;
    bool wake_before_wait;  // else while parked
    bool runtime_runs_on;   // the task is resumed before its runtime goes
  };
  for (const Case c : {Case{"woken before waiting, runtime gone", true, false},
                       Case{"woken while parked, runtime gone", false, false},
                       Case{"woken before waiting, resumed", true, true},
                       Case{"woken while parked, resumed", false, true}}) {
    SCOPED_TRACE(c.name);
    int lost = 0;
    std::optional<bool> outcome;
    auto node = detail::WaitNode::make();
    {
      boost::asio::io_context io;
      bool reached = false;
      boost::asio::co_spawn(
          io,
          [](std::shared_ptr<detail::WaitNode> n, bool early, int* l, bool* r, std::optional<bool>* out) -> Task<void> {
            if (early) {
              EXPECT_TRUE(n->wake([l] { ++*l; }));
            }
            *r = true;
            *out = co_await n->wait();
          }(node, c.wake_before_wait, &lost, &reached, &outcome),
          boost::asio::detached);
      while (!reached) io.run_one();  // runs the task up to its wait, and no further
      if (!c.wake_before_wait) {
        EXPECT_TRUE(node->wake([&lost] { ++lost; }));
      }
      EXPECT_EQ(lost, 0);
      if (c.runtime_runs_on) io.poll();
    }
    EXPECT_EQ(lost, c.runtime_runs_on ? 0 : 1);
    EXPECT_EQ(outcome, c.runtime_runs_on ? std::optional<bool>(true) : std::nullopt);
  }
  // A wait abandoned with its runtime refuses the wake, and the waker keeps its grant.
  auto node = detail::WaitNode::make();
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [](std::shared_ptr<detail::WaitNode> n) -> Task<void> { co_await n->wait(); }(node),
        boost::asio::detached);
    io.poll();
  }
  int lost = 0;
  EXPECT_FALSE(node->wake([&lost] { ++lost; }));
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace brisel
