/*
 * Passes an asynchronous lock from task to task, with a std::mutex guarding the flag and the
 * waiter queue. A task that finds the flag clear sets it and goes on; otherwise it queues a node
 * and suspends with that mutex released. Unlocking keeps the flag set while a waiter takes over,
 * so try_lock cannot slip in before that waiter resumes.
 */
#include "brisel-tools/src/async_locks/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisel::detail {

namespace {

void unlock_state(const std::shared_ptr<AsyncMutexCore::State>& state) {
  std::lock_guard lock(state->mutex);
  while (!state->waiters.empty()) {
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    // Handed over; stays locked. A waiter whose runtime dies before it resumes hands it on.
    std::weak_ptr<AsyncMutexCore::State> weak = state;
    if (next->wake([weak] {
          if (auto s = weak.lock()) unlock_state(s);
        })) {
      return;
    }
  }
  // Reached only when no queued waiter accepted the lock.
  state->locked = false;
}

}  // namespace

AsyncMutexCore::AsyncMutexCore() : state_(std::make_shared<State>()) {}

bool AsyncMutexCore::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return false;
  state_->locked = true;
  return true;
}

bool AsyncMutexCore::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

boost::asio::awaitable<void> AsyncMutexCore::lock() {
  std::shared_ptr<WaitNode> node;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      co_return;
    }
    node = WaitNode::make();
    // Queued under the same hold that saw the lock taken, so an unlock cannot fall in between and
    // miss this waiter.
    state_->waiters.push_back(node);
  }
  if (co_await node->wait()) co_return;  // the lock was handed to us
  {
    std::lock_guard lock(state_->mutex);
    // The node may already have been popped by unlock_state, so not finding it is normal.
    auto it = std::find(state_->waiters.begin(), state_->waiters.end(), node);
    if (it != state_->waiters.end()) state_->waiters.erase(it);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void AsyncMutexCore::unlock() { unlock_state(state_); }

}  // namespace brisel::detail
