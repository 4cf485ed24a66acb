#include "brisel-tools/src/async_locks/async_rwlock.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisel::detail {

bool AsyncRwLockCore::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool AsyncRwLockCore::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
  writer_ = true;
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
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back({node, writer});
    grant_locked();  // the lock may have come free meanwhile
  }
  if (co_await node->wait()) co_return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.node == node; });
    if (it != waiters_.end()) waiters_.erase(it);
    // A writer that leaves the queue may let the readers behind it in.
    grant_locked();
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void AsyncRwLockCore::grant_locked() {
  while (!waiters_.empty() && !writer_) {
    Waiter& front = waiters_.front();
    if (front.writer) {
      if (readers_ != 0) return;
      auto node = std::move(front.node);
      waiters_.pop_front();
      if (node->wake()) {
        writer_ = true;
        return;
      }
      continue;
    }
    auto node = std::move(front.node);
    waiters_.pop_front();
    if (node->wake()) ++readers_;
  }
}

void AsyncRwLockCore::unlock_read() {
  std::lock_guard lock(mutex_);
  if (readers_ > 0) --readers_;
  grant_locked();
}

void AsyncRwLockCore::unlock_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

}  // namespace brisel::detail
