#pragma once
// The asynchronous task runtime: a multi-threaded io_context. Code running on one of its threads
// (or inside a RuntimeScope) can start tasks with spawn() without naming the runtime.
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace brisel {

using Executor = boost::asio::any_io_executor;
template <class T>
using Task = boost::asio::awaitable<T>;

// The runtime the calling thread belongs to; panics when it belongs to none.
Executor current_executor();
bool has_current_executor();

// Whether `executor` is a strand (of the runtime, or of a polymorphic executor over it): work on
// it never runs on two threads at once.
bool is_strand(const Executor& executor);

// Makes `executor` the calling thread's current runtime for the scope's lifetime.
class RuntimeScope {
 public:
  explicit RuntimeScope(Executor executor);
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  Executor* previous_;
  Executor executor_;
};

class Runtime {
 public:
  // Starts `threads` worker threads (at least 1).
  explicit Runtime(std::size_t threads = 1);
  // Stops the workers; tasks still pending are destroyed (their join handles report them cancelled).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  // Runs `task` on the runtime and blocks the calling (non-runtime) thread for its result;
  // an exception of the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    return block_on_impl(std::move(task)).get();
  }

  // Stops the workers and destroys the pending tasks now.
  void shutdown();

 private:
  template <class T>
  std::future<T> block_on_impl(Task<T> task);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::future<void> submit_void(Task<void> task);
};

// Runs an awaitable to completion on the runtime and hands its result to a std::future.
template <class T>
std::future<T> Runtime::block_on_impl(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  auto wrapper = [](Task<T> inner, std::shared_ptr<std::promise<T>> p) -> Task<void> {
    // A local, so that when the runtime destroys this frame unfinished the task's frames go before
    // the promise, whose loss is what wakes the caller.
    auto op = std::move(inner);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        p->set_value();
      } else {
        p->set_value(co_await std::move(op));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  submit_void(wrapper(std::move(task), promise));
  return result;
}

}  // namespace brisel
