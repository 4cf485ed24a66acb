#include "brisel-tools/src/one_shot_notifier.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

std::shared_ptr<OneShotNotifier> OneShotNotifier::create() { return std::make_shared<OneShotNotifier>(Private{}); }

void OneShotNotifier::fire() {
  std::vector<std::shared_ptr<detail::WaitNode>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake();
}

bool OneShotNotifier::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::size_t OneShotNotifier::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

boost::asio::awaitable<void> OneShotNotifier::wait() {
  const auto self = shared_from_this();
  auto node = detail::WaitNode::make();
  {
    std::lock_guard lock(mutex_);
    if (fired_) co_return;
    waiters_.push_back(node);
  }
  if (co_await node->wait()) co_return;
  {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, node);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace brisel
