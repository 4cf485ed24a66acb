#pragma once
// An unbounded many-producer, one-consumer queue whose consumer waits without blocking a thread:
// the send queue of a connection, the connection manager's event queue, the UDP listener's
// command channel.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/wait_node.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

template <class T>
class AsyncQueue {
 public:
  // False, leaving `value` with the caller, once the queue is closed.
  bool push(T& value) {
    std::shared_ptr<detail::WaitNode> w;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      w = std::move(waiter_);
    }
    if (w) w->wake();
    return true;
  }
  bool push(T&& value) { return push(value); }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next item; nothing once the queue is closed and empty. Throws when the waiting task is
  // cancelled.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
        node = detail::WaitNode::make();
        waiter_ = node;
      }
      if (!co_await node->wait()) detail::throw_waitable_cancelled();
    }
  }

  // Refuses further pushes; what is queued can still be taken.
  void close() {
    std::shared_ptr<detail::WaitNode> w;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      w = std::move(waiter_);
    }
    if (w) w->wake();
  }
  // Refuses further pushes and drops what is queued.
  void close_and_clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(items_);
    }
    close();
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::shared_ptr<detail::WaitNode> waiter_;
  bool closed_ = false;
};

}  // namespace brisel
