#pragma once
// Set-once values that any number of tasks can await. A value waiter completes once the value is
// set; a resolution waiter completes once the value is set and no value waiter is left.
// The state operations decide whom to wake; the caller wakes them after releasing the mutex.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

namespace detail {

using Waker = std::shared_ptr<WaitNode>;

template <class Slot>
struct WaiterState {
  Slot slot{};  // std::optional<T> for a value, bool `resolved` for a flag
  std::vector<std::size_t> free_ids;
  std::map<std::size_t, Waker> value_waiters;
  std::map<std::size_t, Waker> resolution_waiters;
  std::size_t next_id = 0;

  std::size_t allocate_id() {
    if (!free_ids.empty()) {
      const std::size_t id = free_ids.back();
      free_ids.pop_back();
      return id;
    }
    return next_id++;
  }
};

template <class T>
bool is_set(const std::optional<T>& slot) {
  return slot.has_value();
}
inline bool is_set(bool resolved) { return resolved; }

// Releases a value waiter; the resolution waiters to wake when it was the last one and the value
// is set.
template <class Slot>
std::vector<Waker> release_value_waiter(WaiterState<Slot>& state, std::size_t id) {
  state.free_ids.push_back(id);
  state.value_waiters.erase(id);
  std::vector<Waker> out;
  if (state.value_waiters.empty() && is_set(state.slot)) {
    for (const auto& [wid, waker] : state.resolution_waiters) out.push_back(waker);
  }
  return out;
}

// Stores the value unless one is there: nothing (already set), or the value waiters to wake. The
// waiters stay registered until each releases itself.
template <class T>
std::optional<std::vector<Waker>> set_value(WaiterState<std::optional<T>>& state, T value) {
  if (state.slot.has_value()) return std::nullopt;
  state.slot.emplace(std::move(value));
  std::vector<Waker> out;
  for (const auto& [id, waker] : state.value_waiters) out.push_back(waker);
  return out;
}

inline void wake_all(const std::vector<Waker>& wakers) {
  for (const auto& w : wakers) w->wake();
}

[[noreturn]] void throw_waitable_cancelled();

}  // namespace detail

template <class T>
class WaitableValue {
 public:
  WaitableValue() : s_(std::make_shared<Shared>()) {}

  // False when a value was already set (the first one stays).
  bool set(T value) {
    std::optional<std::vector<detail::Waker>> wake;
    {
      std::lock_guard lock(s_->mutex);
      wake = detail::set_value(s_->state, std::move(value));
    }
    if (!wake) return false;
    detail::wake_all(*wake);
    return true;
  }

  std::optional<T> try_get() const {
    std::lock_guard lock(s_->mutex);
    return s_->state.slot;
  }

  // Completes with the value once it is set.
  boost::asio::awaitable<T> wait() const {
    auto s = s_;
    auto node = detail::WaitNode::make();
    std::size_t id;
    {
      std::lock_guard lock(s->mutex);
      if (s->state.slot) co_return *s->state.slot;
      id = s->state.allocate_id();
      s->state.value_waiters.emplace(id, node);
    }
    const bool woken = co_await node->wait();
    std::vector<detail::Waker> wake;
    std::optional<T> value;
    {
      std::lock_guard lock(s->mutex);
      wake = detail::release_value_waiter(s->state, id);
      value = s->state.slot;
    }
    detail::wake_all(wake);
    if (!woken || !value) detail::throw_waitable_cancelled();
    co_return std::move(*value);
  }

  // Completes once the value is set and every value waiter has gone.
  boost::asio::awaitable<void> wait_resolved() const {
    auto s = s_;
    for (;;) {
      auto node = detail::WaitNode::make();
      std::size_t id;
      {
        std::lock_guard lock(s->mutex);
        if (s->state.slot && s->state.value_waiters.empty()) co_return;
        id = s->state.allocate_id();
        s->state.resolution_waiters.emplace(id, node);
      }
      const bool woken = co_await node->wait();
      {
        std::lock_guard lock(s->mutex);
        s->state.resolution_waiters.erase(id);
        s->state.free_ids.push_back(id);
      }
      if (!woken) detail::throw_waitable_cancelled();
    }
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    detail::WaiterState<std::optional<T>> state;
  };
  std::shared_ptr<Shared> s_;
};

// A WaitableValue without a value.
class WaitableFlag {
 public:
  bool set() { return value_.set(true); }
  bool is_set() const { return value_.try_get().has_value(); }
  boost::asio::awaitable<void> wait() const { co_await value_.wait(); }
  boost::asio::awaitable<void> wait_resolved() const { return value_.wait_resolved(); }

 private:
  WaitableValue<bool> value_;
};

}  // namespace brisel
