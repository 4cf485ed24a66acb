#include "brisel-tools/src/wait_node.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::detail {

struct WaitNode::Pending {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(bool)> handler;
};

namespace {

void complete(WaitNode::Pending pending, bool value) {
  auto ex = pending.executor;
  boost::asio::post(ex, [h = std::move(pending.handler), value]() mutable { std::move(h)(value); });
}

}  // namespace

bool WaitNode::wake() {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || woken_) return !cancelled_;
    woken_ = true;
    pending = std::move(pending_);
  }
  if (pending) complete(std::move(*pending), true);
  return true;
}

void WaitNode::cancel() {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (woken_ || cancelled_ || !pending_) return;
    cancelled_ = true;
    pending = std::move(pending_);
  }
  complete(std::move(*pending), false);
}

bool WaitNode::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

namespace {

// Kept out of any coroutine body: g++ 12 destroys some temporaries of a co_await expression twice.
struct Initiation {
  std::shared_ptr<WaitNode> self;
  template <class Handler>
  void operator()(Handler handler) const {
    self->start_wait(std::move(handler));
  }
};

}  // namespace

template <class Handler>
void WaitNode::start_wait(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  // Erase first: the erased handler puts its own cancellation state in the caller's slot, so
  // ours goes in the erased handler's slot.
  boost::asio::any_completion_handler<void(bool)> erased(std::move(handler));
  auto slot = boost::asio::get_associated_cancellation_slot(erased);
  std::unique_lock lock(mutex_);
  if (woken_ || cancelled_) {
    const bool value = woken_;
    lock.unlock();
    complete(Pending{ex, std::move(erased)}, value);
    return;
  }
  if (slot.is_connected()) {
    std::weak_ptr<WaitNode> weak = weak_from_this();
    slot.assign([weak](boost::asio::cancellation_type) {
      if (auto node = weak.lock()) node->cancel();
    });
  }
  pending_ = std::make_shared<Pending>(Pending{ex, std::move(erased)});
}

boost::asio::awaitable<bool> WaitNode::wait() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
      Initiation{shared_from_this()}, boost::asio::use_awaitable);
}

}  // namespace brisel::detail
