#pragma once
// Starting tasks on the current runtime (see runtime.hpp).
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/must_join_handle.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

namespace detail {

void co_spawn_detached(const Executor& executor, boost::asio::awaitable<void> task);

// Marks the task cancelled when its frame is destroyed before it finished (runtime shutdown).
template <class T>
struct JoinGuard {
  std::shared_ptr<JoinState<T>> state;
  ~JoinGuard() {
    if (state) state->finish(TaskCancelled{});
  }
};

template <class T>
boost::asio::awaitable<void> run_joined(boost::asio::awaitable<T> op, std::shared_ptr<JoinState<T>> state) {
  JoinGuard<T> guard{state};
  // A local declared after the guard: when the runtime destroys this frame unfinished, the task's
  // own frames (and what they hold) go before the guard lets the joiner resume.
  auto task = std::move(op);
  std::variant<std::monostate, typename JoinState<T>::Value, std::exception_ptr, TaskCancelled> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.template emplace<1>();
    } else {
      result.template emplace<1>(co_await std::move(task));
    }
  } catch (...) {
    result.template emplace<2>(std::current_exception());
  }
  state->finish(std::move(result));
  guard.state.reset();
}

template <class T>
boost::asio::awaitable<void> run_discarded(boost::asio::awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (...) {
  }
}

}  // namespace detail

// Starts `op` at once as a task on the current runtime. Panics on a thread without a runtime.
template <class T>
MustJoinHandle<T> spawn(boost::asio::awaitable<T> op) {
  auto executor = current_executor();
  auto state = std::make_shared<detail::JoinState<T>>();
  detail::co_spawn_detached(executor, detail::run_joined(std::move(op), state));
  return MustJoinHandle<T>(std::move(state));
}

// Starts `op` on the given runtime.
template <class T>
MustJoinHandle<T> spawn_on(const Executor& executor, boost::asio::awaitable<T> op) {
  auto state = std::make_shared<detail::JoinState<T>>();
  detail::co_spawn_detached(executor, detail::run_joined(std::move(op), state));
  return MustJoinHandle<T>(std::move(state));
}

// Starts `op` as a task nobody waits for; its output and failure are discarded silently.
template <class T>
void spawn_detached(boost::asio::awaitable<T> op) {
  detail::co_spawn_detached(current_executor(), detail::run_discarded(std::move(op)));
}

// Starts `op` as a task nobody waits for, which `stop` ends: once the token fires, the wait `op` is
// in (or its next one) completes as aborted and its frames unwind. When the token has fired
// already, `op` is dropped unstarted. The token is bound to the task for its life, not raced
// around it: no second task, no wait node, no strand turn to stop the loser when `op` ends on its
// own, which it does for nearly every task started this way.
//
// The task runs on `on` when that is a plain strand (a fanout's lanes run on one), and otherwise
// on a plain strand of its own over the runtime. On the caller's strand it starts inline, up to its
// first wait, and what it hands back reaches a caller on that strand in the same turn: no hand-off
// from one strand to another between an answer and its reader.
void spawn_detached_until_stopped(const Executor& on, const StopToken& stop, boost::asio::awaitable<void> op);

}  // namespace brisel
