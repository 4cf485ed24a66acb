#pragma once
// Running synchronous work from async code without holding a runtime thread for long.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

using CpuJob = std::move_only_function<void()>;

// Hands a job to the process-wide CPU pool ("brisel-cpu-N" threads, one per hardware thread,
// started on first use). Never waits; a job the pool can no longer take is dropped unrun. A
// thread that cannot start is a broken invariant ("failed to spawn cpu pool thread").
void blocking_pool_submit(CpuJob job);
// The same for work that blocks on outside I/O: the blocking threads ("brisel-blocking-N", started
// one at a time when a job finds every running one busy).
void blocking_threads_submit(CpuJob job);

// The data size limits every caller of run_by_size uses.
inline constexpr std::size_t kInlineLimit = 1024;
inline constexpr std::size_t kYieldLimit = 8192;

namespace detail {

[[noreturn]] void fail_result_channel_disconnected();
[[noreturn]] void throw_operation_aborted();

// The one-slot result channel between a pool job and the awaiting task.
template <class R>
struct ResultSlot {
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::mutex mutex;
  std::optional<Value> value;
  bool closed = false;
  std::shared_ptr<WaitNode> waiter;

  void close(std::optional<Value> v) {
    std::shared_ptr<WaitNode> w;
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      closed = true;
      w = std::move(waiter);
    }
    if (w) w->wake();
  }
};

// The sending end of a ResultSlot, owned by the job: a job dropped unrun (the pool stopping)
// closes the slot without a value, so the awaiting task learns of it instead of waiting for ever.
template <class R>
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<ResultSlot<R>> slot) : slot_(std::move(slot)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&&) = delete;
  ~ResultSender() {
    if (slot_) slot_->close(std::nullopt);
  }
  void send(std::optional<typename ResultSlot<R>::Value> v) { std::exchange(slot_, nullptr)->close(std::move(v)); }

 private:
  std::shared_ptr<ResultSlot<R>> slot_;
};

template <class R>
boost::asio::awaitable<R> run_with_submit(std::move_only_function<R()> f, void (*submit)(CpuJob)) {
  auto slot = std::make_shared<ResultSlot<R>>();
  auto node = WaitNode::make();
  slot->waiter = node;
  submit([sender = ResultSender<R>(slot), fn = std::move(f)]() mutable {
    std::optional<typename ResultSlot<R>::Value> out;
    {
      // The job and what it captured (a database handle, a file) are gone before the awaiting
      // task resumes, so the caller never races their release.
      auto job = std::exchange(fn, nullptr);
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          out = true;
        } else {
          out.emplace(job());
        }
      } catch (...) {
        // The sender goes without a value.
      }
    }
    sender.send(std::move(out));
  });
  if (!co_await node->wait()) {
    // Cancelled: the job's result will be discarded.
    throw_operation_aborted();
  }
  std::optional<typename ResultSlot<R>::Value> out;
  {
    std::lock_guard lock(slot->mutex);
    out = std::move(slot->value);
  }
  if (!out) fail_result_channel_disconnected();
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace detail

// Heavy work: runs `f` on the CPU pool and awaits its result.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_on_cpu_pool(F f) {
  return detail::run_with_submit<R>(std::move_only_function<R()>(std::move(f)), &blocking_pool_submit);
}

// Work that blocks on outside input and output.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_on_blocking_threads(F f) {
  return detail::run_with_submit<R>(std::move_only_function<R()>(std::move(f)), &blocking_threads_submit);
}

// Cheap work: runs `f` at once, then lets the runtime run other tasks once.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_inline_then_yield(F f) {
  if constexpr (std::is_void_v<R>) {
    f();
    co_await sleep(0);
  } else {
    R r = f();
    co_await sleep(0);
    co_return r;
  }
}

// Work whose cost follows the data size: inline below `inline_limit`, inline then one yield below
// `yield_limit`, otherwise the CPU pool.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_by_size(std::size_t size, std::size_t inline_limit, std::size_t yield_limit, F f) {
  if (size < inline_limit) co_return f();
  if (size < yield_limit) co_return co_await run_inline_then_yield(std::move(f));
  co_return co_await run_on_cpu_pool(std::move(f));
}

// The size of the pool's thread set (fixed at first use).
std::size_t cpu_pool_thread_count();
// The most blocking threads that run at once (fixed at first use; they start as overlapping jobs
// need them).
std::size_t blocking_thread_count();

}  // namespace brisel
