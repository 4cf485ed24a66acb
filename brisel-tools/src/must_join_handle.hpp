#pragma once
// The handle of a task started with spawn(). Its owner must await join() to the end before
// letting it go; a handle dropped early is reported (the task goes on, detached). join() delivers
// the task's output or rethrows the task's own failure (a brisel::Panic, for instance).
// A join works on the task's shared state, never on the handle object: the handle may be moved or
// dropped while a task is parked joining it, and the join still delivers.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

namespace detail {

void log_must_join_not_completed();
void log_polled_completed_join_handle();
[[noreturn]] void fail_join_cancelled();
[[noreturn]] void throw_operation_aborted();
// A handle is awaited by one task at a time: a second join while one waits is a broken invariant.
[[noreturn]] void fail_concurrent_join();

struct TaskCancelled {};

// What a task leaves for its join handle.
template <class T>
struct JoinState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  // Empty while the task runs.
  std::variant<std::monostate, Value, std::exception_ptr, TaskCancelled> result;
  bool finished = false;
  // Set for the whole of a join(), so that a second concurrent one is refused.
  bool joining = false;
  std::shared_ptr<WaitNode> waiter;
  // The handle's completed flag. It lives here, beside the output, so that a join that resumes
  // after its handle was moved marks whichever handle now owns the task.
  std::atomic<bool> completed{false};

  void finish(std::variant<std::monostate, Value, std::exception_ptr, TaskCancelled> r) {
    std::shared_ptr<WaitNode> w;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      result = std::move(r);
      finished = true;
      w = std::move(waiter);
    }
    if (w) w->wake();
  }
};

}  // namespace detail

template <class T>
class MustJoinHandle {
 public:
  MustJoinHandle() = default;
  explicit MustJoinHandle(std::shared_ptr<detail::JoinState<T>> state) : join_handle_(std::move(state)) {}
  MustJoinHandle(MustJoinHandle&& other) noexcept : join_handle_(std::move(other.join_handle_)) {}
  MustJoinHandle& operator=(MustJoinHandle&& other) noexcept {
    if (this != &other) {
      drop_check();
      join_handle_ = std::move(other.join_handle_);
    }
    return *this;
  }
  MustJoinHandle(const MustJoinHandle&) = delete;
  MustJoinHandle& operator=(const MustJoinHandle&) = delete;
  ~MustJoinHandle() { drop_check(); }

  bool completed() const { return join_handle_ && join_handle_->completed.load(); }
  bool valid() const { return join_handle_ != nullptr; }
  // Whether the task has ended (its output waits in the handle).
  bool is_finished() const {
    if (!join_handle_) return false;
    std::lock_guard lock(join_handle_->mutex);
    return join_handle_->finished;
  }

  // Waits for the task and delivers its output; rethrows its failure. One task at a time may
  // join: a join while another is under way is a broken invariant (it panics, and the first join
  // goes on undisturbed). The returned wait holds the task's state, not this handle.
  boost::asio::awaitable<T> join() { return join_state(join_handle_); }

  // Without waiting: the output when the task has ended, nothing when it still runs.
  // (Used by the single-run slot, which polls its run once.)
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> try_join() {
    if (!join_handle_) log_expect_failed(kOptionUnwrapMessage);
    {
      std::lock_guard lock(join_handle_->mutex);
      if (!join_handle_->finished) return std::nullopt;
    }
    if constexpr (std::is_void_v<T>) {
      take(*join_handle_);
      return std::monostate{};
    } else {
      return take(*join_handle_);
    }
  }

 private:
  // Static, so that nothing of the handle object is reached once the wait has begun.
  static boost::asio::awaitable<T> join_state(std::shared_ptr<detail::JoinState<T>> state) {
    if (!state) log_expect_failed(kOptionUnwrapMessage);
    std::shared_ptr<detail::WaitNode> node;
    {
      std::unique_lock lock(state->mutex);
      if (state->joining) {
        lock.unlock();
        detail::fail_concurrent_join();
      }
      state->joining = true;
      if (!state->finished) {
        node = detail::WaitNode::make();
        state->waiter = node;
      }
    }
    // Also clears the mark when the waiting task is dropped (runtime shutdown).
    struct JoiningMark {
      std::shared_ptr<detail::JoinState<T>> state;
      ~JoiningMark() {
        std::lock_guard lock(state->mutex);
        state->joining = false;
      }
    } mark{state};
    if (node && !co_await node->wait()) {
      std::lock_guard lock(state->mutex);
      if (state->waiter == node) state->waiter.reset();
      detail::throw_operation_aborted();
    }
    co_return take(*state);
  }

  static T take(detail::JoinState<T>& state) {
    std::variant<std::monostate, typename detail::JoinState<T>::Value, std::exception_ptr, detail::TaskCancelled> r;
    {
      std::lock_guard lock(state.mutex);
      r = std::move(state.result);
      state.result.template emplace<0>();
    }
    if (state.completed.exchange(true)) detail::log_polled_completed_join_handle();
    switch (r.index()) {
      case 1:
        if constexpr (std::is_void_v<T>) {
          return;
        } else {
          return std::move(std::get<1>(r));
        }
      case 2: std::rethrow_exception(std::get<2>(r));
      case 3: detail::fail_join_cancelled();
      default: break;
    }
    // The output was delivered before: nothing is left to hand out.
    log_expect_failed(kOptionUnwrapMessage);
  }

  void drop_check() {
    if (join_handle_ && !join_handle_->completed.load()) detail::log_must_join_not_completed();
    join_handle_.reset();
  }

  std::shared_ptr<detail::JoinState<T>> join_handle_;
};

}  // namespace brisel

template <class T>
struct fmt::formatter<brisel::MustJoinHandle<T>> : fmt::formatter<std::string_view> {
  auto format(const brisel::MustJoinHandle<T>& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "MustJoinHandle {{ join_handle: {}, completed: {} }}",
                          h.valid() ? "Some(JoinHandle)" : "None", h.completed());
  }
};
