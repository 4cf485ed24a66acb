#pragma once
// A set of named threads taking jobs from one queue: the CPU pool and the blocking threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-tools/src/cpu_pool.hpp"

namespace brisel::detail {

// Idle workers are woken in LIFO order: the one that went to sleep last is the one most likely
// still to have a fast core and warm caches (a FIFO wake rotates every job onto the coldest core of
// the set, which costs more than the hand-off itself). Workers do not spin for more work before
// they sleep: measured on a loaded machine, a spinning worker delays the very task that would hand
// it the next job. A job the pool can no longer take (once it is shutting down) is dropped unrun.
class WorkerPool {
 public:
  struct Options {
    // The most threads the pool runs (at least 1).
    std::size_t threads = 1;
    // Thread names: the prefix and the thread's index from 0.
    std::string prefix;
    // True: every thread starts with the pool. False: a thread starts when a job finds no idle
    // one, up to `threads`, and then stays; a pool whose work seldom overlaps keeps few threads
    // (each costs a stack and, once it allocates, a malloc arena).
    bool start_all = true;
    // A started thread that has had no job for this long ends (its stack and its share of the
    // heap go back); a later job that finds no idle thread starts one again, so the pool still
    // runs up to `threads` at once. Zero: threads stay for the pool's life.
    std::chrono::milliseconds retire_after{0};
    // Told each time a worker has gone idle (tests order their steps on it); called on the
    // worker's thread, outside the pool's lock.
    std::function<void()> on_idle;
    // The broken-invariant text when a thread cannot start and none runs to take the work.
    std::string spawn_failure;
    // Starts one thread of the pool (tests make it fail); empty: a plain std::thread.
    std::function<std::thread(std::function<void()>)> start_thread;
    // Told each time a thread has retired, on that thread, after it left the pool.
    std::function<void()> on_retired;
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(CpuJob job);

  // The most threads the pool runs.
  std::size_t size() const { return limit_; }
  // The threads running now (started and not retired).
  std::size_t started() const;

 private:
  // A sleeping worker's own wake-up (a plain condition variable: the library's semaphore yields
  // the processor before it sleeps, which costs a loaded machine far more than the sleep).
  struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    // The index in the thread's name, the lowest one no running thread has.
    std::size_t index = 0;
    void wake();
    // False when `limit` (non-zero) passed without a wake-up.
    bool sleep(std::chrono::milliseconds limit);
  };
  struct Slot {
    std::unique_ptr<Worker> worker;
    std::thread thread;
  };

  // Under mutex_.
  void start_thread_locked();
  // Under mutex_: true when `self`, idle and not being woken, has left the pool.
  bool retire_locked(Worker& self, std::vector<Slot>& to_join);
  void work(Worker& self);
  static void run(CpuJob& job);

  const std::size_t limit_;
  const std::string prefix_;
  const std::function<void()> on_idle_;
  const std::string spawn_failure_;
  const std::function<std::thread(std::function<void()>)> start_thread_;
  const std::chrono::milliseconds retire_after_;
  const std::function<void()> on_retired_;
  mutable std::mutex mutex_;
  std::deque<CpuJob> queue_;                       // guarded by mutex_
  std::vector<Worker*> idle_;                      // guarded by mutex_; the last one pushed is woken first
  bool stopping_ = false;                          // guarded by mutex_
  std::vector<Slot> running_;                      // guarded by mutex_ until stopping_
  // Retired threads not joined yet (at most the last one: each retiring thread joins those before
  // it, once it has let go of the lock).
  std::vector<Slot> retired_;                      // guarded by mutex_ until stopping_
};

}  // namespace brisel::detail
