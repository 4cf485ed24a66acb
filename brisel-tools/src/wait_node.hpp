#pragma once
// The one parking primitive behind every async lock, signal and queue of the tools: a task
// registers a WaitNode with the primitive (under the primitive's own mutex), then awaits it.
// wake() completes the wait once; a cancellation of the waiting task (time-out, stop-token race)
// completes it with `false` instead. Whichever comes first wins; the loser is a no-op.
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace brisel::detail {

class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  static std::shared_ptr<WaitNode> make() { return std::make_shared<WaitNode>(); }

  // Completes the wait with `true`. Returns false when the wait had already been cancelled (the
  // caller then hands whatever it meant to grant to somebody else).
  bool wake();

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
  mutable std::mutex mutex_;
  bool woken_ = false;
  bool cancelled_ = false;
  std::shared_ptr<Pending> pending_;
};

}  // namespace brisel::detail
