// The CPU pool's own queue: jobs beyond the busy workers wait for a free one, every job runs once
// under load from several submitters, and a job that fails leaves its worker serving. A pool that
// starts its threads on demand (the blocking threads) starts one only when every running one is
// busy, and never more than its size.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <memory>
#include <functional>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/worker_pool.hpp"
#include "brisel-tools/tests/tools_test_support.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

std::string current_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A count that tests wait on, with a bound.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for_at_least(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return count_ >= n; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Occupies every worker with a job that waits for `release`; returns once all have started.
void occupy_all_workers(Counter& started, std::shared_future<void> release) {
  const int n = static_cast<int>(cpu_pool_thread_count());
  for (int i = 0; i < n; ++i)
    blocking_pool_submit([&started, release] {
      started.add();
      release.wait_for(kBound);
    });
  ASSERT_TRUE(started.wait_for_at_least(n));
}

TEST(CpuPool, AJobBeyondTheBusyWorkersWaitsForAFreeOne) {
  Counter started;
  std::promise<void> release;
  occupy_all_workers(started, release.get_future().share());
  std::promise<std::string> extra;
  auto extra_done = extra.get_future();
  blocking_pool_submit([&extra] { extra.set_value(current_thread_name()); });
  // Every worker is held: the job is queued, not run.
  EXPECT_EQ(extra_done.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(extra_done.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(extra_done.get().starts_with("brisel-cpu-"));
}

TEST(CpuPool, EveryJobFromSeveralSubmittersRunsOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 2000;
  std::vector<std::atomic<int>> runs(kSubmitters * kJobsEach);
  Counter done;
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s)
    submitters.emplace_back([&, s] {
      for (int j = 0; j < kJobsEach; ++j)
        blocking_pool_submit([&, k = s * kJobsEach + j] {
          runs[static_cast<std::size_t>(k)].fetch_add(1);
          done.add();
        });
    });
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(done.wait_for_at_least(kSubmitters * kJobsEach));
  for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << "job " << k;
}

TEST(CpuPool, FailedJobsLeaveEveryWorkerServing) {
  const int n = static_cast<int>(cpu_pool_thread_count());
  Counter failed;
  for (int i = 0; i < 2 * n; ++i)
    blocking_pool_submit([&failed] {
      failed.add();
      throw Panic("job broke");
    });
  ASSERT_TRUE(failed.wait_for_at_least(2 * n));
  // n jobs that can only finish together: each needs all n workers alive at once.
  Counter arrived;
  Counter met;
  for (int i = 0; i < n; ++i)
    blocking_pool_submit([&, n] {
      arrived.add();
      if (arrived.wait_for_at_least(n)) met.add();
    });
  ASSERT_TRUE(met.wait_for_at_least(n));
  EXPECT_EQ(met.value(), n);
}

TEST(WorkerPoolOnDemand, StartsAThreadOnlyWhenEveryRunningOneIsBusy) {
  Counter idle;
  Counter done;
  Counter held;
  std::promise<void> release;
  auto released = release.get_future().share();
  detail::WorkerPool pool({.threads = 3, .prefix = "ZZZ0-", .start_all = false, .on_idle = [&idle] { idle.add(); },
                           .spawn_failure = "ZZZ0 spawn", .start_thread = {}, .on_retired = {}});
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.started(), 0u);
  // One job at a time, each submitted once the worker is idle again: one thread serves them all.
  for (int k = 1; k <= 10; ++k) {
    pool.submit([&done] { done.add(); });
    ASSERT_TRUE(done.wait_for_at_least(k));
    ASSERT_TRUE(idle.wait_for_at_least(k));
    EXPECT_EQ(pool.started(), 1u) << "job " << k;
  }
  // Jobs that overlap: each finds the others busy and starts a thread, up to the size.
  std::promise<std::string> names[3];
  for (auto& name : names) {
    pool.submit([&held, &name, released] {
      name.set_value(current_thread_name());
      held.add();
      released.wait_for(kBound);
    });
  }
  ASSERT_TRUE(held.wait_for_at_least(3));
  EXPECT_EQ(pool.started(), 3u);
  std::set<std::string> distinct;
  for (auto& name : names) distinct.insert(name.get_future().get());
  EXPECT_EQ(distinct, (std::set<std::string>{"ZZZ0-0", "ZZZ0-1", "ZZZ0-2"}));
  // Every thread is held and the pool is at its size: the next job waits for one.
  std::promise<void> extra;
  auto extra_done = extra.get_future();
  pool.submit([&extra] { extra.set_value(); });
  EXPECT_EQ(extra_done.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(pool.started(), 3u);
  release.set_value();
  EXPECT_EQ(extra_done.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pool.started(), 3u);
}

// Threads that had no job for the pool's idle limit leave; later jobs start threads again, up to the
// pool's size, under the lowest free names. The limit is 1 ms so that retiring is prompt: each step
// waits on what the pool reports (a retirement, a job that runs), never on the clock.
TEST(WorkerPoolOnDemand, IdleThreadsRetireAndLaterJobsStartThemAgainUpToTheSize) {
  Counter retired;
  detail::WorkerPool pool({.threads = 3, .prefix = "ZZZ5-", .start_all = false, .retire_after = 1ms, .on_idle = {},
                           .spawn_failure = "ZZZ5 spawn", .start_thread = {}, .on_retired = [&retired] { retired.add(); }});
  // Three jobs held at once: three threads, none of which can retire while it works.
  auto hold_three = [&pool](std::set<std::string>& names) {
    Counter held;
    std::mutex names_mutex;
    std::promise<void> release;
    auto released = release.get_future().share();
    Counter done;
    for (int i = 0; i < 3; ++i) {
      pool.submit([&, released] {
        {
          std::lock_guard lock(names_mutex);
          names.insert(current_thread_name());
        }
        held.add();
        released.wait_for(kBound);
        done.add();
      });
    }
    ASSERT_TRUE(held.wait_for_at_least(3));
    EXPECT_EQ(pool.started(), 3u);
    release.set_value();
    ASSERT_TRUE(done.wait_for_at_least(3));
  };
  std::set<std::string> first;
  hold_three(first);
  EXPECT_EQ(first, (std::set<std::string>{"ZZZ5-0", "ZZZ5-1", "ZZZ5-2"}));
  ASSERT_TRUE(retired.wait_for_at_least(3));
  EXPECT_EQ(pool.started(), 0u);

  // A job after every thread left starts one, under the first name.
  std::promise<std::string> lone;
  pool.submit([&lone] { lone.set_value(current_thread_name()); });
  auto lone_name = lone.get_future();
  ASSERT_EQ(lone_name.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(lone_name.get(), "ZZZ5-0");
  ASSERT_TRUE(retired.wait_for_at_least(4));

  // And the pool grows to its size again.
  std::set<std::string> second;
  hold_three(second);
  EXPECT_EQ(second, first);
  ASSERT_TRUE(retired.wait_for_at_least(7));
  EXPECT_EQ(pool.started(), 0u);
}

TEST(WorkerPoolOnDemand, APoolStartedWholeHasEveryThreadAtOnce) {
  detail::WorkerPool pool({.threads = 2, .prefix = "ZZZ1-", .start_all = true, .on_idle = {},
                           .spawn_failure = "ZZZ1 spawn", .start_thread = {}, .on_retired = {}});
  EXPECT_EQ(pool.started(), 2u);
  // Two jobs that can only finish together need both threads.
  Counter arrived;
  Counter met;
  for (int i = 0; i < 2; ++i)
    pool.submit([&] {
      arrived.add();
      if (arrived.wait_for_at_least(2)) met.add();
    });
  ASSERT_TRUE(met.wait_for_at_least(2));
}

TEST(WorkerPoolOnDemand, TheBlockingThreadsGrowToTheirCountWhenAllAreHeld) {
  const int n = static_cast<int>(blocking_thread_count());
  ASSERT_GE(n, 4);
  Counter started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex names_mutex;
  std::set<std::string> names;
  std::set<std::thread::id> threads;
  for (int i = 0; i < n; ++i)
    blocking_threads_submit([&, released] {
      {
        std::lock_guard lock(names_mutex);
        names.insert(current_thread_name());
        threads.insert(std::this_thread::get_id());
      }
      started.add();
      released.wait_for(kBound);
    });
  // Jobs that only finish once released: all n run at once, each on a thread of its own.
  ASSERT_TRUE(started.wait_for_at_least(n));
  release.set_value();
  std::lock_guard lock(names_mutex);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(n));
  // The name is cut to the system's 15 characters.
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("brisel-blocking")) << name;
}


// A thread that cannot start: a pool started whole stops the threads it has and reports the
// broken invariant with its text; a pool started on demand with no thread at all gives the job
// back (its awaiting task learns it was dropped) and reports the same.
TEST(WorkerPoolSpawnFailure, ReportsItsTextAndLeavesNoThreadOrJobBehind) {
  auto failing_after = [](int allowed) {
    auto started = std::make_shared<int>(0);
    return [started, allowed](std::function<void()> body) {
      if ((*started)++ >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
  };
  {
    testing::LogCapture logs;
    EXPECT_THROW(detail::WorkerPool({.threads = 3, .prefix = "ZZZ2-", .start_all = true, .on_idle = {},
                                     .spawn_failure = "failed to spawn cpu pool thread",
                                     .start_thread = failing_after(1), .on_retired = {}}),
                 Panic);
    EXPECT_EQ(logs.count("failed to spawn cpu pool thread: "), 1u);
  }
  {
    detail::WorkerPool pool({.threads = 2, .prefix = "ZZZ3-", .start_all = false, .on_idle = {},
                             .spawn_failure = "failed to spawn cpu pool thread", .start_thread = failing_after(0), .on_retired = {}});
    auto dropped = std::make_shared<bool>(false);
    struct OnDrop {
      std::shared_ptr<bool> flag;
      ~OnDrop() {
        if (flag) *flag = true;
      }
    };
    testing::LogCapture logs;
    EXPECT_THROW(pool.submit([probe = std::make_shared<OnDrop>(OnDrop{dropped})] {}), Panic);
    EXPECT_TRUE(*dropped);
    EXPECT_EQ(logs.count("failed to spawn cpu pool thread: "), 1u);
    EXPECT_EQ(pool.started(), 0u);
  }
}

// A job dropped unrun (as the pool does once it is stopping) fails its awaiting task with the
// broken-invariant report instead of leaving it parked for ever; the same whether it is dropped
// at once or later from another thread.
std::vector<CpuJob>* g_kept_jobs = nullptr;
std::promise<void>* g_job_kept = nullptr;
void drop_at_once(CpuJob job) { job = nullptr; }
void keep_for_later(CpuJob job) {
  g_kept_jobs->push_back(std::move(job));
  g_job_kept->set_value();
}

TEST(CpuPoolDroppedJob, TheAwaitingTaskFailsInsteadOfWaitingForEver) {
  std::vector<CpuJob> kept;
  g_kept_jobs = &kept;
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "dropped later from another thread" : "dropped at once");
    std::promise<void> job_kept;
    g_job_kept = &job_kept;
    Runtime runtime(1);
    testing::LogCapture logs;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::async(std::launch::async, [&, ran] {
      try {
        runtime.block_on([](bool keep, std::shared_ptr<std::atomic<bool>> r) -> Task<void> {
          // Chosen before the await: this compiler frees a temporary twice when a conditional
          // sits inside the awaited expression.
          void (*submit)(CpuJob) = keep ? &keep_for_later : &drop_at_once;
          std::move_only_function<int()> job = [r] {
            r->store(true);
            return 1;
          };
          co_await detail::run_with_submit<int>(std::move(job), submit);
        }(later, ran));
        return std::string("returned");
      } catch (const Panic& p) {
        return std::string(p.what());
      } catch (const std::future_error&) {
        return std::string("parked until the runtime went");
      }
    });
    if (later) {
      // Dropped once the task waits for it.
      ASSERT_EQ(job_kept.get_future().wait_for(kBound), std::future_status::ready) << "the job was never submitted";
      ASSERT_EQ(kept.size(), 1u);
      std::thread([&] { kept.clear(); }).join();
    }
    if (outcome.wait_for(kBound) != std::future_status::ready) runtime.shutdown();
    EXPECT_EQ(outcome.get(), "called `Result::unwrap_or_log()` on an `Err` value: Disconnected");
    EXPECT_FALSE(ran->load());
    EXPECT_EQ(logs.count("called `Result::unwrap_or_log()` on an `Err` value: Disconnected"), 1u);
  }
  g_kept_jobs = nullptr;
  g_job_kept = nullptr;
}

}  // namespace
}  // namespace brisel
