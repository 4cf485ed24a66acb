#include "brisel-tools/src/cpu_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/tools.hpp"
#include "brisel-tools/src/worker_pool.hpp"

namespace brisel {
namespace {

// A thread idle this long leaves (a job that finds none idle starts one again): a burst (start-up,
// a busy minute) would otherwise leave every thread it started holding a stack and a cache of heap
// for good, while an idle node keeps one or two of them busy.
constexpr std::chrono::milliseconds kRetireAfter{30'000};

detail::WorkerPool& cpu_pool() {
  // One thread per processor at most, each started when a job finds every started one busy: an
  // idle node signs and checks a few messages a second, so most of them would only hold a stack.
  static detail::WorkerPool pool({.threads = get_concurrency(), .prefix = "brisel-cpu-", .start_all = false,
                                  .retire_after = kRetireAfter, .on_idle = {},
                                  .spawn_failure = "failed to spawn cpu pool thread", .start_thread = {}, .on_retired = {}});
  return pool;
}

detail::WorkerPool& blocking_pool() {
  // Blocking work seldom overlaps in a node (table reads and writes, gateway requests): its threads
  // start as overlapping jobs need them rather than all at once.
  static detail::WorkerPool pool({.threads = std::max<std::size_t>(4, get_concurrency()),
                          .prefix = "brisel-blocking-",
                          .start_all = false,
                          .retire_after = kRetireAfter,
                          .on_idle = {},
                          .spawn_failure = "failed to spawn blocking pool thread",
                          .start_thread = {}, .on_retired = {}});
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
