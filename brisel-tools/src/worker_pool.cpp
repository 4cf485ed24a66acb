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

bool WorkerPool::Worker::sleep(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  if (limit.count() == 0) {
    cv.wait(lock, [&] { return woken; });
  } else if (!cv.wait_for(lock, limit, [&] { return woken; })) {
    return false;
  }
  woken = false;
  return true;
}

WorkerPool::WorkerPool(Options options)
    : limit_(std::max<std::size_t>(1, options.threads)),
      prefix_(std::move(options.prefix)),
      on_idle_(std::move(options.on_idle)),
      spawn_failure_(std::move(options.spawn_failure)),
      start_thread_(std::move(options.start_thread)),
      retire_after_(options.retire_after),
      on_retired_(std::move(options.on_retired)) {
  running_.reserve(limit_);
  if (!options.start_all) return;
  std::unique_lock lock(mutex_);
  try {
    while (running_.size() < limit_) start_thread_locked();
  } catch (const std::system_error& e) {
    // The threads already running are stopped and joined before the failure is reported.
    stopping_ = true;
    std::vector<Worker*> sleeping;
    sleeping.swap(idle_);
    lock.unlock();
    for (Worker* w : sleeping) w->wake();
    for (auto& slot : running_) slot.thread.join();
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
  // No thread starts or retires once stopping_ is set.
  for (auto& slot : running_) slot.thread.join();
  for (auto& slot : retired_) slot.thread.join();
}

std::size_t WorkerPool::started() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

void WorkerPool::start_thread_locked() {
  auto worker = std::make_unique<Worker>();
  // The lowest index no running thread has: a thread started after another retired takes its name.
  std::vector<bool> taken(running_.size() + 1, false);
  for (const auto& slot : running_) {
    if (slot.worker->index < taken.size()) taken[slot.worker->index] = true;
  }
  worker->index = static_cast<std::size_t>(std::find(taken.begin(), taken.end(), false) - taken.begin());
  Worker* self = worker.get();
  std::function<void()> body = [this, self, name = prefix_ + std::to_string(worker->index)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    work(*self);
  };
  // The slot is in place before the thread runs: a thread that retires at once finds itself.
  running_.push_back(Slot{std::move(worker), std::thread()});
  try {
    running_.back().thread = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
  } catch (...) {
    running_.pop_back();
    throw;
  }
}

bool WorkerPool::retire_locked(Worker& self, std::vector<Slot>& to_join) {
  if (stopping_) return false;
  // A submitter that took this worker off the idle list is waking it: it stays for that job.
  const auto idle = std::find(idle_.begin(), idle_.end(), &self);
  if (idle == idle_.end()) return false;
  const auto mine = std::find_if(running_.begin(), running_.end(), [&](const Slot& s) { return s.worker.get() == &self; });
  if (mine == running_.end()) panic("cpu_pool", "a retiring worker is not among the running ones");
  idle_.erase(idle);
  to_join.swap(retired_);
  retired_.push_back(std::move(*mine));
  running_.erase(mine);
  return true;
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
    } else if (running_.size() < limit_) {
      // Every thread is busy: one more takes the job (it waits for this lock first).
      try {
        start_thread_locked();
      } catch (const std::system_error& e) {
        // The running ones take the job in turn; with none running it could never run. The job
        // goes back out (its awaiting task learns it was dropped) before the failure is reported.
        if (running_.empty()) {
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
        if (self.sleep(retire_after_)) continue;
        // No job for retire_after_: leave, unless a job is being handed over right now.
        std::vector<Slot> to_join;
        lock.lock();
        const bool retired = retire_locked(self, to_join);
        lock.unlock();
        if (!retired) {
          // Its wake-up is on the way (a job handed to it, or the pool stopping).
          self.sleep(std::chrono::milliseconds{0});
          continue;
        }
        // Threads that retired before this one have left their work loop: joining them is brief.
        for (auto& slot : to_join) slot.thread.join();
        if (on_retired_) on_retired_();
        return;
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
