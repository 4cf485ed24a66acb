/*
 * Passes relay requests from senders to the coroutines that forward them, with one mutex guarding
 * the items, the parked waiters, the receiver count and the closed flag. A send or a close changes
 * that state and then wakes every parked waiter. A woken receiver is promised nothing: it loops,
 * looks at the queue again and parks anew if another took the request.
 */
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
    // Swapped out so the wakes run without the mutex, which a resumed receiver needs at once.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake();
}

boost::asio::awaitable<std::optional<RelayRequest>> RelayQueue::receive(StopToken stop) {
  {
    std::lock_guard lock(mutex_);
    ++receiving_;
  }
  // Left under the same lock that takes the request, so a sender never counts a receiver that
  // already has one; the guard covers a wait that ends by cancellation.
  struct Leave {
    RelayQueue* queue;
    bool counted = true;
    ~Leave() {
      if (!counted) return;
      std::lock_guard lock(queue->mutex_);
      --queue->receiving_;
    }
  } leave{this};
  for (;;) {
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        RelayRequest r = std::move(items_.front());
        items_.pop_front();
        --receiving_;
        leave.counted = false;
        co_return r;
      }
      if (closed_ || stop.stop_requested()) {
        --receiving_;
        leave.counted = false;
        co_return std::nullopt;
      }
      // Registered under the lock that saw the queue empty, so a later send finds this node to
      // wake.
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

bool RelayQueue::wants_receiver() const {
  std::lock_guard lock(mutex_);
  // With 3 queued and 2 receiving this is true; with 2 and 2 it is false.
  return items_.size() > receiving_;
}

std::size_t RelayQueue::receiving() const {
  std::lock_guard lock(mutex_);
  return receiving_;
}

std::size_t RelayQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace brisel
