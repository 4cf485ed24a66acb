/*
 * Keeps a reader count, a writer flag and one queue of waiters under a single mutex. Uncontended
 * calls take the lock through try_read or try_write; the rest queue in wait_for and suspend. Each
 * release, new arrival and cancelled wait runs grant_locked, which updates the count or flag on
 * the waiter's behalf, so a resumed task already holds its side.
 */
#include "brisel-tools/src/async_locks/async_rwlock.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisel::detail {

namespace {

using State = AsyncRwLockCore::State;

void unlock_read_state(const std::shared_ptr<State>& state);
void unlock_write_state(const std::shared_ptr<State>& state);

// Grants the lock to the waiters at the front that can have it now. Under state->mutex. A waiter
// whose runtime dies before it resumes gives its side back as if it had released it.
void grant_locked(const std::shared_ptr<State>& state) {
  std::weak_ptr<State> weak = state;
  // With the lock free and reader, reader, writer, reader queued, the first two are woken and
  // readers becomes 2; the writer then ends the loop, and the last reader stays behind it.
  while (!state->waiters.empty() && !state->writer) {
    State::Waiter& front = state->waiters.front();
    if (front.writer) {
      if (state->readers != 0) return;
      auto node = std::move(front.node);
      state->waiters.pop_front();
      if (node->wake([weak] {
            if (auto s = weak.lock()) unlock_write_state(s);
          })) {
        state->writer = true;
        return;
      }
      // This waiter did not take the grant: the state is unchanged, so the next one gets its turn.
      continue;
    }
    auto node = std::move(front.node);
    state->waiters.pop_front();
    if (node->wake([weak] {
          if (auto s = weak.lock()) unlock_read_state(s);
        })) {
      ++state->readers;
    }
  }
}

void unlock_read_state(const std::shared_ptr<State>& state) {
  std::lock_guard lock(state->mutex);
  // The count is unsigned, so decrementing it at zero would wrap to a huge value and keep writers
  // out.
  if (state->readers > 0) --state->readers;
  grant_locked(state);
}

void unlock_write_state(const std::shared_ptr<State>& state) {
  std::lock_guard lock(state->mutex);
  state->writer = false;
  grant_locked(state);
}

}  // namespace

AsyncRwLockCore::AsyncRwLockCore() : state_(std::make_shared<State>()) {}

bool AsyncRwLockCore::try_read() {
  std::lock_guard lock(state_->mutex);
  // A non-empty queue refuses new readers even while other readers hold the lock; otherwise they
  // would overtake a waiting writer.
  if (state_->writer || !state_->waiters.empty()) return false;
  ++state_->readers;
  return true;
}

bool AsyncRwLockCore::try_write() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || state_->readers != 0 || !state_->waiters.empty()) return false;
  state_->writer = true;
  return true;
}

boost::asio::awaitable<void> AsyncRwLockCore::read() {
  if (try_read()) co_return;
  co_await wait_for(false);
}

boost::asio::awaitable<void> AsyncRwLockCore::write() {
  if (try_write()) co_return;
  co_await wait_for(true);
}

boost::asio::awaitable<void> AsyncRwLockCore::wait_for(bool writer) {
  auto node = WaitNode::make();
  std::function<void(bool)> observer;
  {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back({node, writer});
    grant_locked(state_);  // the lock may have come free meanwhile
    // Copied under the mutex but called after it is released, so the observer can itself call
    // try_read without deadlocking.
    observer = state_->on_wait;
  }
  if (observer) observer(writer);
  if (co_await node->wait()) co_return;
  {
    std::lock_guard lock(state_->mutex);
    // If one reader holds the lock and a writer and a reader are queued, removing the cancelled
    // writer lets the grant below raise readers from 1 to 2.
    auto it = std::find_if(state_->waiters.begin(), state_->waiters.end(),
                           [&](const State::Waiter& w) { return w.node == node; });
    if (it != state_->waiters.end()) state_->waiters.erase(it);
    // A writer that leaves the queue may let the readers behind it in.
    grant_locked(state_);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void AsyncRwLockCore::set_wait_observer(std::function<void(bool writer)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->on_wait = std::move(observer);
}

void AsyncRwLockCore::unlock_read() { unlock_read_state(state_); }

void AsyncRwLockCore::unlock_write() { unlock_write_state(state_); }

}  // namespace brisel::detail
