#include "brisel-tools/src/wait_node.hpp"

#include "brisel-tools/src/resume_here.hpp"

#include <condition_variable>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::detail {

struct WaitNode::Pending {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void(bool)> handler;
};

// The parked waits of one execution context. The context shuts its services down before it
// destroys its queued work, so the tasks abandoned here are unwound along with that work.
class WaitNodeRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitNodeRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  // False once the context is shutting down: nothing may park there any more.
  bool add(WaitNode* node, std::weak_ptr<WaitNode> weak) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    parked_.emplace(node, std::move(weak));
    return true;
  }

  void remove(WaitNode* node) {
    std::lock_guard lock(mutex_);
    parked_.erase(node);
  }

  // Called under the node's lock by the wake() or cancel() that took its parked wait: the node
  // leaves the parked set and its hand-off to the context begins. Until hand_off_ended(), the
  // context is not destroyed: the waker still holds copies of the task's executor (a strand's
  // share of its service), and may still be inside the post, when the task it resumed has already
  // run on another thread and its owner has gone on to destroy the context.
  void hand_off_began(WaitNode* node) {
    std::lock_guard lock(mutex_);
    parked_.erase(node);
    ++handing_off_;
  }

  // The waker's last touch of this context (and of this registry).
  void hand_off_ended() {
    std::lock_guard lock(mutex_);
    // Notified under the lock: once it is released, shutdown() may return and the registry go.
    if (--handing_off_ == 0) all_handed_off_.notify_all();
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WaitNode>> nodes;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      nodes.reserve(parked_.size());
      // A node that cannot be locked is being destroyed; its destructor frees its wait.
      for (auto& [raw, weak] : parked_) {
        if (auto node = weak.lock()) nodes.push_back(std::move(node));
      }
      parked_.clear();
    }
    // Outside the lock: unwinding a task may wake or end other waits.
    for (auto& node : nodes) node->abandon();
    nodes.clear();
    // Hand-offs still running on other threads end before any service of the context is destroyed.
    std::unique_lock lock(mutex_);
    all_handed_off_.wait(lock, [this] { return handing_off_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable all_handed_off_;
  bool shut_down_ = false;
  std::size_t handing_off_ = 0;
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> parked_;
};

namespace {

// The queued resumption of a waiting task. When the context destroys it unrun (the context went
// away first), the task never learns of its grant, so the grant is given back here.
class Resumption {
 public:
  Resumption(boost::asio::any_completion_handler<void(bool)> handler, bool value, WaitNode::GrantLost on_lost)
      : handler_(std::move(handler)), value_(value), on_lost_(std::move(on_lost)) {}
  Resumption(Resumption&& other) noexcept
      : handler_(std::move(other.handler_)), value_(other.value_), on_lost_(std::exchange(other.on_lost_, nullptr)) {}
  Resumption(const Resumption&) = delete;
  Resumption& operator=(const Resumption&) = delete;
  Resumption& operator=(Resumption&&) = delete;
  // Runs before the handler (and the task frames it owns) is destroyed.
  ~Resumption() {
    if (auto lost = std::exchange(on_lost_, nullptr)) lost();
  }

  void operator()() {
    on_lost_ = nullptr;  // delivered: the task now owns its grant
    std::move(handler_)(value_);
  }

 private:
  boost::asio::any_completion_handler<void(bool)> handler_;
  bool value_;
  WaitNode::GrantLost on_lost_;
};

void complete(WaitNode::Pending pending, bool value, WaitNode::GrantLost on_lost = {}) {
  Resumption resumption(std::move(pending.handler), value, std::move(on_lost));
  // A continuation stays in the calling thread's own queue when that thread runs the task's
  // runtime; from anywhere else it is posted.
  if (ResumeHere::active()) {
    boost::asio::defer(pending.executor, std::move(resumption));
  } else {
    boost::asio::post(pending.executor, std::move(resumption));
  }
}

// Resumes a parked wait taken by wake() or cancel(), which may run on any thread: every copy of
// the task's executor is gone before the registry hears that the hand-off has ended.
void hand_off(WaitNodeRegistry& registry, std::shared_ptr<WaitNode::Pending> pending, bool value,
              WaitNode::GrantLost on_lost = {}) {
  {
    WaitNode::Pending taken = std::move(*pending);
    pending.reset();
    complete(std::move(taken), value, std::move(on_lost));
  }
  registry.hand_off_ended();
}

}  // namespace

WaitNode::~WaitNode() {
  if (registry_ != nullptr) registry_->remove(this);
}

bool WaitNode::wake(GrantLost on_lost) {
  std::shared_ptr<Pending> pending;
  WaitNodeRegistry* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || woken_) return !cancelled_;
    woken_ = true;
    if (!pending_) {
      on_lost_ = std::move(on_lost);
      return true;
    }
    // Under the node's lock: a shutdown of the context either abandoned this wait already (and
    // it is cancelled) or waits for this hand-off to end.
    pending = std::move(pending_);
    registry = std::exchange(registry_, nullptr);
    registry->hand_off_began(this);
  }
  hand_off(*registry, std::move(pending), true, std::move(on_lost));
  return true;
}

void WaitNode::cancel() {
  std::shared_ptr<Pending> pending;
  WaitNodeRegistry* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (woken_ || cancelled_ || !pending_) return;
    cancelled_ = true;
    pending = std::move(pending_);
    registry = std::exchange(registry_, nullptr);
    registry->hand_off_began(this);
  }
  hand_off(*registry, std::move(pending), false);
}

void WaitNode::abandon() {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (woken_ || cancelled_ || !pending_) return;
    // A later wake() reports the wait as gone, so locks pass over it.
    cancelled_ = true;
    pending = std::move(pending_);
    registry_ = nullptr;
  }
  // Dropping the handler hands the task's frames to the context for destruction.
  pending.reset();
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
  auto& registry = boost::asio::use_service<WaitNodeRegistry>(
      boost::asio::query(ex, boost::asio::execution::context_as_t<boost::asio::execution_context&>()));
  // Erase first: the erased handler puts its own cancellation state in the caller's slot, so
  // ours goes in the erased handler's slot.
  boost::asio::any_completion_handler<void(bool)> erased(std::move(handler));
  auto slot = boost::asio::get_associated_cancellation_slot(erased);
  std::unique_lock lock(mutex_);
  if (woken_ || cancelled_) {
    const bool value = woken_;
    GrantLost on_lost = std::exchange(on_lost_, nullptr);
    lock.unlock();
    complete(Pending{ex, std::move(erased)}, value, std::move(on_lost));
    return;
  }
  if (!registry.add(this, weak_from_this())) {
    // The runtime is going away: the wait ends as cancelled, and the context drops the task.
    cancelled_ = true;
    lock.unlock();
    complete(Pending{ex, std::move(erased)}, false);
    return;
  }
  registry_ = &registry;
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

namespace brisel {

namespace {
thread_local bool t_resume_here = false;
}  // namespace

ResumeHere::ResumeHere() : previous_(std::exchange(t_resume_here, true)) {}
ResumeHere::~ResumeHere() { t_resume_here = previous_; }
bool ResumeHere::active() { return t_resume_here; }

}  // namespace brisel
