// What a runtime's end does to the tasks still parked on the tools' waits: every such task is
// destroyed with the runtime (its locals run their destructors), and a lock that outlives the
// runtime is not handed to a task that no longer exists.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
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

}  // namespace
}  // namespace brisel
