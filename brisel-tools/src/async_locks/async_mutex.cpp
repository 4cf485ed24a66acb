#include "brisel-tools/src/async_locks/async_mutex.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisel::detail {

bool AsyncMutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutexCore::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

boost::asio::awaitable<void> AsyncMutexCore::lock() {
  std::shared_ptr<WaitNode> node;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    node = WaitNode::make();
    waiters_.push_back(node);
  }
  if (co_await node->wait()) co_return;  // the lock was handed to us
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), node);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void AsyncMutexCore::unlock() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->wake()) return;  // handed over; stays locked
  }
  locked_ = false;
}

}  // namespace brisel::detail
