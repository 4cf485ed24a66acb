#pragma once
// An asynchronous reader-writer lock that favours writers: once a writer waits, readers that
// arrive after it wait too (and try_read fails), so a stream of readers cannot starve a writer.
// Waiters are served in arrival order: a writer alone, or every reader at the front together.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

namespace detail {

class AsyncRwLockCore {
 public:
  AsyncRwLockCore();
  bool try_read();
  bool try_write();
  boost::asio::awaitable<void> read();
  boost::asio::awaitable<void> write();
  void unlock_read();
  void unlock_write();
  void set_wait_observer(std::function<void(bool writer)> observer);

  // Shared, so that a grant lost with its waiter's runtime can be given back even when that
  // happens after the lock is gone (it then does nothing).
  struct State {
    struct Waiter {
      std::shared_ptr<WaitNode> node;
      bool writer;
    };
    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    // A list: unlike a deque it allocates nothing while nobody waits.
    std::list<Waiter> waiters;
    std::function<void(bool writer)> on_wait;
  };

 private:
  boost::asio::awaitable<void> wait_for(bool writer);

  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class T>
class AsyncRwLock {
 public:
  template <bool Write, bool Owned>
  class BasicGuard {
    using Ref = std::conditional_t<Owned, std::shared_ptr<AsyncRwLock>, AsyncRwLock*>;

   public:
    BasicGuard() = default;
    explicit BasicGuard(Ref lock) : lock_(std::move(lock)) {}
    BasicGuard(BasicGuard&& o) noexcept : lock_(std::exchange(o.lock_, Ref{})) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, Ref{});
      }
      return *this;
    }
    ~BasicGuard() { release(); }
    std::conditional_t<Write, T&, const T&> operator*() const { return lock_->value_; }
    std::conditional_t<Write, T*, const T*> operator->() const { return &lock_->value_; }
    explicit operator bool() const { return static_cast<bool>(lock_); }
    void release() {
      if (!lock_) return;
      auto l = std::exchange(lock_, Ref{});
      if constexpr (Write) {
        l->core_.unlock_write();
      } else {
        l->core_.unlock_read();
      }
    }

   private:
    Ref lock_{};
  };
  using ReadGuard = BasicGuard<false, false>;
  using WriteGuard = BasicGuard<true, false>;
  using ArcReadGuard = BasicGuard<false, true>;
  using ArcWriteGuard = BasicGuard<true, true>;

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    co_await core_.read();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await core_.write();
    co_return WriteGuard(this);
  }
  static boost::asio::awaitable<ArcReadGuard> read_arc(std::shared_ptr<AsyncRwLock> self) {
    co_await self->core_.read();
    co_return ArcReadGuard(std::move(self));
  }
  static boost::asio::awaitable<ArcWriteGuard> write_arc(std::shared_ptr<AsyncRwLock> self) {
    co_await self->core_.write();
    co_return ArcWriteGuard(std::move(self));
  }
  // Fails at once while a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read() {
    if (!core_.try_read()) return std::nullopt;
    return ReadGuard(this);
  }
  // Runs each time a task has joined the queue (on that task's thread, the lock's own mutex not
  // held): from then on try_read fails. Lets a test order its steps on the lock without polling.
  void set_wait_observer(std::function<void(bool writer)> observer) { core_.set_wait_observer(std::move(observer)); }
  // Fails at once unless the lock is completely free.
  std::optional<WriteGuard> try_write() {
    if (!core_.try_write()) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::AsyncRwLockCore core_;
  T value_{};
};

// "AsyncRwLock { inner: RwLock { data: <value> } }", with "<locked>" as the data while a writer
// holds or awaits the lock. A read side is tried once and released at once; printing never waits.
template <class T>
std::string debug_form(const AsyncRwLock<T>& lock, bool alternate = false) {
  // Trying the read side is the only change made, and it is undone before returning.
  auto guard = const_cast<AsyncRwLock<T>&>(lock).try_read();
  const std::string data = guard ? debug_value(**guard, alternate) : std::string(kDebugLocked);
  const std::string inner = DebugStruct("RwLock", alternate).field("data", data).finish();
  return DebugStruct("AsyncRwLock", alternate).field("inner", inner).finish();
}

}  // namespace brisel
