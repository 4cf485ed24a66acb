/*
 * Implements one-shot stop signals on a StopState shared by a source, its tokens and its bindings.
 * Waiting coroutines register a WaitNode there and bindings register an Entry. fire() sets the
 * flag and takes both lists in one locked step, then wakes and calls them with the lock released.
 * Registration tests the flag under the same lock, so a newcomer is either in the lists fire()
 * takes or sees that the stop has happened.
 */
#include "brisel-tools/src/stop_token.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

struct StopBinding::Entry {
  std::atomic<bool> fired{false};
  std::function<void()> on_stop;
};

namespace detail {

struct StopState {
  std::mutex mutex;
  bool stopped = false;
  // Allocated on the first wait only.
  std::vector<std::shared_ptr<WaitNode>> waiters;
  std::vector<std::shared_ptr<StopBinding::Entry>> bindings;
};

bool park_on_stop_token(const StopToken& token, const std::shared_ptr<WaitNode>& node) {
  if (!token.state_) return true;
  std::lock_guard lock(token.state_->mutex);
  if (token.state_->stopped) return false;
  token.state_->waiters.push_back(node);
  return true;
}

void unpark_from_stop_token(const StopToken& token, const std::shared_ptr<WaitNode>& node) {
  if (!token.state_) return;
  std::lock_guard lock(token.state_->mutex);
  // Finds nothing once the source has fired, since fire() has emptied the list.
  std::erase(token.state_->waiters, node);
}

std::size_t parked_on_stop_token(const StopToken& token) {
  if (!token.state_) return 0;
  std::lock_guard lock(token.state_->mutex);
  return token.state_->waiters.size();
}

}  // namespace detail

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

StopSource::~StopSource() { fire(); }

StopSource& StopSource::operator=(StopSource&& other) noexcept {
  if (this != &other) {
    fire();
    state_ = std::move(other.state_);
  }
  return *this;
}

void StopSource::fire() {
  // A moved-from source has no state left and fires nothing.
  if (!state_) return;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters;
  std::vector<std::shared_ptr<StopBinding::Entry>> bindings;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    waiters.swap(state_->waiters);
    bindings.swap(state_->bindings);
  }
  // Runs unlocked because a routine may test the token or destroy a binding, and both take this
  // mutex.
  for (auto& w : waiters) w->wake();
  for (auto& b : bindings) {
    // Set before the routine runs, so stopped() is already true inside it.
    b->fired.store(true);
    b->on_stop();
  }
  state_.reset();
}

StopToken StopSource::token() const { return StopToken(state_); }

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

boost::asio::awaitable<void> StopToken::wait() const {
  auto state = state_;
  auto node = detail::WaitNode::make();
  if (state) {
    std::lock_guard lock(state->mutex);
    if (state->stopped) co_return;
    state->waiters.push_back(node);
  }
  // A default token never fires: the wait ends only by cancellation.
  const bool woken = co_await node->wait();
  if (woken) co_return;
  if (state) {
    std::lock_guard lock(state->mutex);
    // The wait was cancelled: without this the node would stay listed until the source fires.
    std::erase(state->waiters, node);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace brisel

namespace brisel {

StopBinding::StopBinding(const StopToken& token, std::function<void()> on_stop)
    : state_(token.state_), entry_(std::make_shared<Entry>()) {
  entry_->on_stop = std::move(on_stop);
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped) {
      state_->bindings.push_back(entry_);
      return;
    }
  }
  // Reached only when the token had fired before the binding was made; the lock is free again by
  // now.
  entry_->fired.store(true);
  entry_->on_stop();
}

StopBinding::~StopBinding() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Does not wait for a routine that is already running; the pointer fire() holds keeps the Entry
  // alive until it returns.
  std::erase(state_->bindings, entry_);
}

bool StopBinding::stopped() const { return entry_->fired.load(); }

}  // namespace brisel
