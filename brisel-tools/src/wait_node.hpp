#pragma once
// The one parking primitive behind every async lock, signal and queue of the tools: a task
// registers a WaitNode with the primitive (under the primitive's own mutex), then awaits it.
// wake() completes the wait once; a cancellation of the waiting task (time-out, stop-token race)
// completes it with `false` instead. Whichever comes first wins; the loser is a no-op.
//
// A parked wait is known to the execution context (runtime) of the waiting task. When that context
// shuts down, the wait ends as cancelled and the parked task is destroyed with the context's other
// pending work; left alone, it would never be freed (the task and its node hold each other) and a
// later wake() would post into a context that no longer exists.
//
// A wake() may grant something (a lock handed over at release). The grant is lost when the woken
// task's context is destroyed before the task resumes; the waker passes a `GrantLost` routine that
// then runs, once, to give the grant back.
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace brisel::detail {

class WaitNodeRegistry;

class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  // Runs when a successful wake() never reaches its task. It must not assume any lock of the waker
  // is held, and must tolerate running on any thread (that of the context's destruction).
  using GrantLost = std::function<void()>;

  WaitNode() = default;
  ~WaitNode();
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  static std::shared_ptr<WaitNode> make() { return std::make_shared<WaitNode>(); }

  // Completes the wait with `true`. Returns false when the wait had already been cancelled (the
  // caller then hands whatever it meant to grant to somebody else). When it returns true,
  // `on_lost` runs later if and only if the woken task is destroyed without resuming.
  bool wake(GrantLost on_lost = {});

  // Completes with true when woken (also when wake() ran before the wait started), false when
  // the waiting task was cancelled first.
  boost::asio::awaitable<bool> wait();

  bool woken() const;

  // Implementation detail (cancellation of the pending wait).
  void cancel();

  struct Pending;
  template <class Handler>
  void start_wait(Handler handler);

 private:
  friend class WaitNodeRegistry;
  // The context is shutting down: ends a parked wait as cancelled and destroys the parked task.
  void abandon();

  mutable std::mutex mutex_;
  bool woken_ = false;
  bool cancelled_ = false;
  std::shared_ptr<Pending> pending_;
  // A grant made by a wake() that came before the wait started; passed on when it starts.
  GrantLost on_lost_;
  // Where the parked wait is registered; set exactly while pending_ is.
  WaitNodeRegistry* registry_ = nullptr;
};

}  // namespace brisel::detail
