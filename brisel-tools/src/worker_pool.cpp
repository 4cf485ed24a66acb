#include "brisel-tools/src/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel::detail {
namespace {

constexpr std::string_view kCpuPoolTarget = "cpu_pool";

}  // namespace

void WorkerPool::Worker::wake() {
  {
    std::lock_guard lock(mutex);
    woken = true;
  }
  cv.notify_one();
}

void WorkerPool::Worker::sleep() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return woken; });
  woken = false;
}

WorkerPool::WorkerPool(Options options)
    : limit_(std::max<std::size_t>(1, options.threads)),
      prefix_(std::move(options.prefix)),
      on_idle_(std::move(options.on_idle)),
      spawn_failure_(std::move(options.spawn_failure)),
      start_thread_(std::move(options.start_thread)) {
  workers_.reserve(limit_);
  threads_.reserve(limit_);
  if (!options.start_all) return;
  std::unique_lock lock(mutex_);
  try {
    while (threads_.size() < limit_) start_thread_locked();
  } catch (const std::system_error& e) {
    // The threads already running are stopped and joined before the failure is reported.
    stopping_ = true;
    std::vector<Worker*> sleeping;
    sleeping.swap(idle_);
    lock.unlock();
    for (Worker* w : sleeping) w->wake();
    for (auto& t : threads_) t.join();
    log_unwrap_failed(spawn_failure_, e.what());
  }
}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> sleeping;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    sleeping.swap(idle_);
  }
  for (Worker* w : sleeping) w->wake();
  // No thread starts once stopping_ is set.
  for (auto& t : threads_) t.join();
}

std::size_t WorkerPool::started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::start_thread_locked() {
  workers_.push_back(std::make_unique<Worker>());
  Worker* self = workers_.back().get();
  try {
    std::function<void()> body = [this, self, name = prefix_ + std::to_string(threads_.size())] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      work(*self);
    };
    threads_.push_back(start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body)));
  } catch (...) {
    workers_.pop_back();
    throw;
  }
}

void WorkerPool::submit(CpuJob job) {
  Worker* sleeper = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // The last worker to fall asleep is the one woken.
    if (!idle_.empty()) {
      sleeper = idle_.back();
      idle_.pop_back();
    } else if (threads_.size() < limit_) {
      // Every thread is busy: one more takes the job (it waits for this lock first).
      try {
        start_thread_locked();
      } catch (const std::system_error& e) {
        // The running ones take the job in turn; with none running it could never run. The job
        // goes back out (its awaiting task learns it was dropped) before the failure is reported.
        if (threads_.empty()) {
          CpuJob dropped = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          dropped = nullptr;
          log_unwrap_failed(spawn_failure_, e.what());
        }
        BRISEL_ERROR(kCpuPoolTarget, "could not start another {} thread: {}", prefix_, e.what());
      }
    }
  }
  if (sleeper) sleeper->wake();
}

void WorkerPool::work(Worker& self) {
  for (;;) {
    CpuJob job;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (queue_.empty()) {
        idle_.push_back(&self);
        lock.unlock();
        if (on_idle_) on_idle_();
        self.sleep();
        continue;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(job);
  }
}

void WorkerPool::run(CpuJob& job) {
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

}  // namespace brisel::detail
