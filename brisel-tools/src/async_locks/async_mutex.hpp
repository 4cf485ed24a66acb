#pragma once
// An asynchronous mutex: waiting parks the task, never the thread. Waiters are served in arrival
// order (the lock is handed to the first waiter on release). Acquisition never fails; a waiting
// task that is cancelled leaves the queue.
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

namespace detail {

class AsyncMutexCore {
 public:
  AsyncMutexCore();
  bool try_lock();
  boost::asio::awaitable<void> lock();
  void unlock();
  bool is_locked() const;

  // Shared, so that a hand-over lost with its waiter's runtime can give the lock back even when
  // that happens after the mutex is gone (it then does nothing).
  struct State {
    mutable std::mutex mutex;
    bool locked = false;
    // A list, not a deque: an empty deque still holds a map and a 512-byte block, and a node keeps
    // hundreds of these locks that nobody waits on.
    std::list<std::shared_ptr<WaitNode>> waiters;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T = std::monostate>
class AsyncMutex {
 public:
  // Borrowed guard: valid while the mutex lives.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    explicit operator bool() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->core_.unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Owned guard: keeps the mutex alive; can be moved to other tasks and stored.
  class ArcGuard {
   public:
    ArcGuard() = default;
    explicit ArcGuard(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
    ArcGuard(ArcGuard&& o) noexcept = default;
    ArcGuard& operator=(ArcGuard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::move(o.m_);
      }
      return *this;
    }
    ~ArcGuard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    explicit operator bool() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->core_.unlock();
    }

   private:
    std::shared_ptr<AsyncMutex> m_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  static boost::asio::awaitable<ArcGuard> lock_arc(std::shared_ptr<AsyncMutex> self) {
    co_await self->core_.lock();
    co_return ArcGuard(std::move(self));
  }
  static std::optional<ArcGuard> try_lock_arc(std::shared_ptr<AsyncMutex> self) {
    if (!self->core_.try_lock()) return std::nullopt;
    return ArcGuard(std::move(self));
  }
  bool is_locked() const { return core_.is_locked(); }

 private:
  detail::AsyncMutexCore core_;
  T value_{};
};

// "AsyncMutex { inner: Mutex { data: <value> } }", with "<locked>" as the data while another holder
// has the lock. The lock is tried once and released at once; printing never waits.
template <class T>
std::string debug_form(const AsyncMutex<T>& mutex, bool alternate = false) {
  // Trying the lock is the only change made, and it is undone before returning.
  auto guard = const_cast<AsyncMutex<T>&>(mutex).try_lock();
  const std::string data = guard ? debug_value(**guard, alternate) : std::string(kDebugLocked);
  const std::string inner = DebugStruct("Mutex", alternate).field("data", data).finish();
  return DebugStruct("AsyncMutex", alternate).field("inner", inner).finish();
}

}  // namespace brisel

template <class T>
struct fmt::formatter<brisel::AsyncMutex<T>> : fmt::formatter<std::string_view> {
  auto format(const brisel::AsyncMutex<T>& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(debug_form(m), ctx);
  }
};
