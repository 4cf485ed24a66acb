#include "brisel-tools/src/task_group.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/wait_node.hpp"

namespace brisel::detail {

struct TaskGroup::State {
  struct Child {
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    Executor executor;
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Child> running;
  std::vector<std::shared_ptr<WaitNode>> idle_waiters;
  std::exception_ptr first_failure;
};

TaskGroup::TaskGroup(Executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(boost::asio::awaitable<void> op) {
  spawn(std::move(op), std::make_shared<boost::asio::cancellation_signal>());
}

void TaskGroup::spawn(boost::asio::awaitable<void> op, std::shared_ptr<boost::asio::cancellation_signal> signal) {
  // A child's cancellation handlers are installed and cleared by the child as it runs, and asio
  // does not guard them: a stop may only be emitted where the child cannot run at the same time.
  // On a strand that is the group's executor; on an executor run by several threads each child
  // gets a strand of its own, and its stop is emitted there.
  const Executor executor = is_strand(executor_) ? executor_ : Executor(boost::asio::make_strand(executor_));
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->running.emplace(id, State::Child{signal, executor});
  }
  auto state = state_;
  // co_spawn installs its handler in the signal's slot: do it on the child's executor, where
  // every stop is emitted, so the two never overlap.
  boost::asio::dispatch(executor, [op = std::move(op), state, id, signal, executor]() mutable {
    boost::asio::co_spawn(
        executor, std::move(op),
        boost::asio::bind_cancellation_slot(signal->slot(), [state, id, signal, executor](std::exception_ptr e) {
          // The spawn machinery still touches the slot after this returns: keep the signal a while.
          boost::asio::post(executor, [keep = signal] {});
          std::vector<std::shared_ptr<WaitNode>> wake;
          {
            std::lock_guard lock(state->mutex);
            state->running.erase(id);
            if (e && !state->first_failure) {
              try {
                std::rethrow_exception(e);
              } catch (const boost::system::system_error& se) {
                // A child ended by cancellation is not a failure.
                if (se.code() != boost::asio::error::operation_aborted) state->first_failure = e;
              } catch (...) {
                state->first_failure = e;
              }
            }
            if (state->running.empty()) wake.swap(state->idle_waiters);
          }
          for (auto& w : wake) w->wake();
        }));
  });
}

boost::asio::awaitable<void> TaskGroup::wait_all() {
  auto node = WaitNode::make();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running.empty()) co_return;
    state_->idle_waiters.push_back(node);
  }
  if (!co_await node->wait()) {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->idle_waiters, node);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

boost::asio::awaitable<void> TaskGroup::finish_all(bool stop_children) {
  // A cancellation of the caller still pending when a wait begins (one that came after the last
  // wake, or while the caller was not parked here) refuses that wait at once (operation_aborted).
  // The refusal counts as the cancellation it stands for: it must not end the wait while a child
  // still runs.
  bool cancelled = false;
  for (;;) {
    auto node = WaitNode::make();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running.empty()) break;
      state_->idle_waiters.push_back(node);
    }
    bool woken = false;
    try {
      woken = co_await node->wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    if (!woken) {
      {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->idle_waiters, node);
      }
      if (!cancelled && stop_children) cancel_all();
      cancelled = true;
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void TaskGroup::cancel_all() {
  std::vector<std::pair<std::uint64_t, State::Child>> children;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, c] : state_->running) children.emplace_back(id, c);
  }
  for (auto& [id, c] : children) {
    // Runs at once when the caller is on the child's executor already (a strand group).
    boost::asio::dispatch(c.executor, [state = state_, id, signal = c.signal] {
      {
        // The child ends on this executor too: one that has ended is not running.
        std::lock_guard lock(state->mutex);
        if (!state->running.contains(id)) return;
      }
      signal->emit(boost::asio::cancellation_type::terminal);
    });
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

void TaskGroup::rethrow_first_failure() {
  std::exception_ptr e;
  {
    std::lock_guard lock(state_->mutex);
    e = state_->first_failure;
  }
  if (e) std::rethrow_exception(e);
}

}  // namespace brisel::detail
