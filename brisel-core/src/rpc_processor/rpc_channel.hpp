#pragma once
// Bounded channels of the RPC layer, whose waiting side never blocks a thread:
// - RPCQueue: the inbound queue, many senders and many receivers, refused at once when full;
// - OneShot: carries a single value from one task to another (a waiting operation's answer, a
//   spawned call's result); its receiver sees the channel closed when the sender goes unused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/wait_node.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {

inline constexpr std::string_view kSendingOnAFullChannel = "sending on a full channel";
inline constexpr std::string_view kSendingOnAClosedChannel = "sending on a closed channel";
inline constexpr std::string_view kReceivingOnAClosedChannel = "receiving on a closed channel";

namespace detail {
// An entry of the process's deadline watcher, whose one thread sleeps until the earliest entry:
// `on_due` runs once on that thread `ms` milliseconds from now, unless the entry is dropped first
// (an `on_due` already running may still finish after that: it must hold what it touches).
class DeadlineEntry {
 public:
  DeadlineEntry(std::uint32_t ms, std::function<void()> on_due);
  ~DeadlineEntry();
  DeadlineEntry(const DeadlineEntry&) = delete;
  DeadlineEntry& operator=(const DeadlineEntry&) = delete;

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t sequence_ = 0;
};
}  // namespace detail

template <class T>
class RPCQueue {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::deque<std::shared_ptr<detail::WaitNode>> waiters;

    // Wakes one parked receiver; a wake that never reaches its task passes on to the next one.
    // Called without the mutex held.
    static void wake_one(const std::shared_ptr<State>& s) {
      for (;;) {
        std::shared_ptr<detail::WaitNode> w;
        {
          std::lock_guard lock(s->mutex);
          if (s->waiters.empty()) return;
          w = std::move(s->waiters.front());
          s->waiters.pop_front();
        }
        std::weak_ptr<State> weak = s;
        if (w->wake([weak] {
              if (auto st = weak.lock()) wake_one(st);
            }))
          return;
      }
    }
    static void wake_all(const std::shared_ptr<State>& s) {
      std::deque<std::shared_ptr<detail::WaitNode>> ws;
      {
        std::lock_guard lock(s->mutex);
        ws.swap(s->waiters);
      }
      for (auto& w : ws) w->wake();
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard lock(s_->mutex);
        last = --s_->senders == 0;
      }
      if (last) State::wake_all(s_);
    }

    // Never waits. Refused with kSendingOnAFullChannel or kSendingOnAClosedChannel (no receiver);
    // the value is dropped then.
    Result<void, std::string> try_send(T value) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receivers == 0) return Err(std::string(kSendingOnAClosedChannel));
        if (s_->items.size() >= s_->capacity) return Err(std::string(kSendingOnAFullChannel));
        s_->items.push_back(std::move(value));
      }
      State::wake_one(s_);
      return {};
    }

   private:
    void add() {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Receiver(const Receiver& o) : s_(o.s_) { add(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
    }
    Receiver& operator=(const Receiver&) = delete;

    // The next entry; nothing once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() { return recv_bound(s_, nullptr); }

    // The same for a worker that binds its stop token once (see waker()): nothing either once
    // `stop` has fired, even with entries waiting.
    boost::asio::awaitable<std::optional<T>> recv(const StopBinding& stop) { return recv_bound(s_, &stop); }

    // Wakes every parked receiver, for the routine of a worker's stop binding: a receiver woken
    // by it finds the binding stopped. Holds the queue weakly.
    std::function<void()> waker() const {
      return [weak = std::weak_ptr<State>(s_)] {
        if (auto st = weak.lock()) State::wake_all(st);
      };
    }

    std::size_t len() const {
      std::lock_guard lock(s_->mutex);
      return s_->items.size();
    }

    // The next entry when one is waiting; never waits.
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mutex);
      if (s_->items.empty()) return std::nullopt;
      std::optional<T> out(std::move(s_->items.front()));
      s_->items.pop_front();
      return out;
    }

   private:
    // The stop flag is read under the queue's mutex, and the binding's routine wakes the parked
    // receivers under it too: a receiver either sees the flag or is parked when the wake comes.
    static boost::asio::awaitable<std::optional<T>> recv_bound(std::shared_ptr<State> s, const StopBinding* stop) {
      for (;;) {
        std::shared_ptr<detail::WaitNode> node;
        std::optional<T> out;
        bool more = false;
        {
          std::lock_guard lock(s->mutex);
          if (stop != nullptr && stop->stopped()) {
            co_return std::nullopt;
          } else if (!s->items.empty()) {
            out.emplace(std::move(s->items.front()));
            s->items.pop_front();
            // Another receiver may be parked while entries remain (a wake lost to a cancelled waiter).
            more = !s->items.empty() && !s->waiters.empty();
          } else if (s->senders == 0) {
            co_return std::nullopt;
          } else {
            node = detail::WaitNode::make();
            s->waiters.push_back(node);
          }
        }
        if (out) {
          if (more) State::wake_one(s);
          co_return out;
        }
        if (!co_await node->wait()) {
          {
            std::lock_guard lock(s->mutex);
            std::erase(s->waiters, node);
          }
          detail::throw_waitable_cancelled();
        }
      }
    }

    void add() {
      std::lock_guard lock(s_->mutex);
      ++s_->receivers;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

// One value from one task to another.
template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    // The deadline of recv_within passed.
    bool timed_out = false;
    std::shared_ptr<detail::WaitNode> waiter;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // Refused with kSendingOnAClosedChannel when the receiver is gone (the value is dropped).
    Result<void, std::string> send(T value) {
      std::shared_ptr<detail::WaitNode> w;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receiver_gone) return Err(std::string(kSendingOnAClosedChannel));
        s_->value.emplace(std::move(value));
        s_->sender_gone = true;
        w = std::move(s_->waiter);
      }
      s_.reset();
      if (w) w->wake();
      return {};
    }

   private:
    void close() {
      if (!s_) return;
      std::shared_ptr<detail::WaitNode> w;
      {
        std::lock_guard lock(s_->mutex);
        s_->sender_gone = true;
        w = std::move(s_->waiter);
      }
      s_.reset();
      if (w) w->wake();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // The value, or kReceivingOnAClosedChannel when the sender went without sending.
    boost::asio::awaitable<Result<T, std::string>> recv() {
      auto s = s_;
      for (;;) {
        std::shared_ptr<detail::WaitNode> node;
        {
          std::lock_guard lock(s->mutex);
          if (s->value) {
            T v = std::move(*s->value);
            s->value.reset();
            co_return v;
          }
          if (s->sender_gone) co_return Err(std::string(kReceivingOnAClosedChannel));
          node = detail::WaitNode::make();
          s->waiter = node;
        }
        if (!co_await node->wait()) {
          {
            std::lock_guard lock(s->mutex);
            if (s->waiter == node) s->waiter.reset();
          }
          detail::throw_waitable_cancelled();
        }
      }
    }

    // recv() bounded by `ms` milliseconds: nothing when they pass first. The bound is an entry of
    // the process's deadline watcher, not a timer task raced against the wait: the wait stays one
    // parked task, which the sender (or the deadline) wakes.
    boost::asio::awaitable<std::optional<Result<T, std::string>>> recv_within(std::uint32_t ms) {
      auto s = s_;
      const detail::DeadlineEntry deadline(ms, [weak = std::weak_ptr<State>(s)] {
        auto st = weak.lock();
        if (!st) return;
        std::shared_ptr<detail::WaitNode> w;
        {
          std::lock_guard lock(st->mutex);
          st->timed_out = true;
          w = std::move(st->waiter);
        }
        if (w) w->wake();
      });
      for (;;) {
        std::shared_ptr<detail::WaitNode> node;
        {
          std::lock_guard lock(s->mutex);
          // A value that came with the deadline is still taken.
          if (s->value) {
            Result<T, std::string> v(std::move(*s->value));
            s->value.reset();
            co_return v;
          }
          if (s->sender_gone) co_return Result<T, std::string>(Err(std::string(kReceivingOnAClosedChannel)));
          if (s->timed_out) co_return std::nullopt;
          node = detail::WaitNode::make();
          s->waiter = node;
        }
        if (!co_await node->wait()) {
          {
            std::lock_guard lock(s->mutex);
            if (s->waiter == node) s->waiter.reset();
          }
          detail::throw_waitable_cancelled();
        }
      }
    }

    // The value when it has been sent, the closed-channel error when the sender went without
    // sending, nothing while neither has happened. Never waits.
    std::optional<Result<T, std::string>> try_recv() {
      std::lock_guard lock(s_->mutex);
      if (s_->value) {
        std::optional<Result<T, std::string>> out(std::move(*s_->value));
        s_->value.reset();
        return out;
      }
      if (s_->sender_gone) return Result<T, std::string>(Err(std::string(kReceivingOnAClosedChannel)));
      return std::nullopt;
    }

   private:
    void close() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
      s_->value.reset();
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace brisel
