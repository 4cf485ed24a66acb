#include "brisel-tools/src/cpu_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {

constexpr std::string_view kCpuPoolTarget = "cpu_pool";

// A fixed set of named threads taking jobs from one queue. Idle workers are woken in LIFO order:
// the one that went to sleep last is the one most likely still to have a fast core and warm caches
// (a FIFO wake rotates every job onto the coldest core of the set, which costs more than the
// hand-off itself). Workers do not spin for more work before they sleep: measured on a loaded
// machine, a spinning worker delays the very task that would hand it the next job. A job the pool
// can no longer take (once it is shutting down) is dropped unrun.
class WorkerPool {
 public:
  WorkerPool(std::size_t n, const std::string& prefix) {
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      threads_.emplace_back([this, i, name = prefix + std::to_string(i)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        work(*workers_[i]);
      });
  }

  ~WorkerPool() {
    std::vector<Worker*> sleeping;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      sleeping.swap(idle_);
    }
    for (Worker* w : sleeping) w->wake();
    for (auto& t : threads_) t.join();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(CpuJob job) {
    Worker* sleeper = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(job));
      // The last worker to fall asleep is the one woken.
      if (!idle_.empty()) {
        sleeper = idle_.back();
        idle_.pop_back();
      }
    }
    if (sleeper) sleeper->wake();
  }

  std::size_t size() const { return threads_.size(); }

 private:
  // A sleeping worker's own wake-up (a plain condition variable: the library's semaphore yields
  // the processor before it sleeps, which costs a loaded machine far more than the sleep).
  struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      {
        std::lock_guard lock(mutex);
        woken = true;
      }
      cv.notify_one();
    }
    void sleep() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return woken; });
      woken = false;
    }
  };

  // Under mutex_.
  CpuJob pop_locked() {
    CpuJob job = std::move(queue_.front());
    queue_.pop_front();
    return job;
  }

  void work(Worker& self) {
    for (;;) {
      CpuJob job;
      {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (queue_.empty()) {
          idle_.push_back(&self);
          lock.unlock();
          self.sleep();
          continue;
        }
        job = pop_locked();
      }
      run(job);
    }
  }

  static void run(CpuJob& job) {
    try {
      job();
    } catch (const Panic&) {
      // Already logged where it was raised; the worker goes on with the next job.
    } catch (const std::exception& e) {
      BRISEL_ERROR(kCpuPoolTarget, "job failed: {}", e.what());
    } catch (...) {
      BRISEL_ERROR(kCpuPoolTarget, "job failed");
    }
  }

  std::mutex mutex_;
  std::deque<CpuJob> queue_;   // guarded by mutex_
  std::vector<Worker*> idle_;  // guarded by mutex_; the last one pushed is woken first
  bool stopping_ = false;      // guarded by mutex_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

WorkerPool& cpu_pool() {
  static WorkerPool pool(get_concurrency(), "brisel-cpu-");
  return pool;
}

WorkerPool& blocking_pool() {
  static WorkerPool pool(std::max<std::size_t>(4, get_concurrency()), "brisel-blocking-");
  return pool;
}

}  // namespace

void blocking_pool_submit(CpuJob job) { cpu_pool().submit(std::move(job)); }

void blocking_threads_submit(CpuJob job) { blocking_pool().submit(std::move(job)); }

std::size_t cpu_pool_thread_count() { return cpu_pool().size(); }
std::size_t blocking_thread_count() { return blocking_pool().size(); }

namespace detail {

void fail_result_channel_disconnected() { log_unwrap_failed(kResultUnwrapMessage, "Disconnected"); }

}  // namespace detail
}  // namespace brisel
