#include "brisel-core/src/network_manager/relay_queue.hpp"

#include "brisel-tools/src/timeout.hpp"

namespace brisel {

Result<void, std::string> RelayQueue::try_send(RelayRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Err(std::string("sending on a closed channel"));
    if (items_.size() >= capacity_) return Err(std::string("sending on a full channel"));
    items_.push_back(std::move(request));
  }
  wake_all();
  return {};
}

void RelayQueue::wake_all() {
  std::vector<std::shared_ptr<detail::WaitNode>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake();
}

boost::asio::awaitable<std::optional<RelayRequest>> RelayQueue::receive(StopToken stop) {
  for (;;) {
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        RelayRequest r = std::move(items_.front());
        items_.pop_front();
        co_return r;
      }
      if (closed_ || stop.stop_requested()) co_return std::nullopt;
      node = detail::WaitNode::make();
      waiters_.push_back(node);
    }
    (void)co_await timeout_at_stop_token(stop, node->wait());
  }
}

void RelayQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_all();
}

std::size_t RelayQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace brisel
