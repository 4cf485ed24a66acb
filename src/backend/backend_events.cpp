/*
 * Carries backend events from senders to a receiver through one shared state: a mutex, a deque and
 * a condition variable. Sends append at the back and the receiver takes from the front, so events
 * come out in the order they were queued. The receiver's destructor clears the alive flag under
 * the same mutex, and later sends return false.
 */
#include "src/backend/backend_events.hpp"

namespace zantle {

bool BackendEventSender::send(BackendEvent event) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  // The alive check and this push share one hold of the lock, so no event can enter the deque
  // after the destructor has emptied it.
  state_->events.push_back(std::move(event));
  state_->arrived.notify_all();
  return true;
}

BackendEventReceiver& BackendEventReceiver::operator=(BackendEventReceiver&& other) noexcept {
  if (this != &other) {
    this->~BackendEventReceiver();
    state_ = std::move(other.state_);
  }
  return *this;
}

BackendEventReceiver::~BackendEventReceiver() {
  if (!state_) return;
  // Declared outside the locked block, so the queued events are destroyed after the mutex is
  // released.
  std::deque<BackendEvent> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->events);
  }
  state_.reset();
}

std::optional<BackendEvent> BackendEventReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->events.empty()) return std::nullopt;
  BackendEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

std::optional<BackendEvent> BackendEventReceiver::receive_for(std::chrono::milliseconds limit) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // The predicate is checked again on each wake, so a spurious one doesn't end the wait early.
  if (!state_->arrived.wait_for(lock, limit, [&] { return !state_->events.empty(); })) return std::nullopt;
  BackendEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

std::vector<BackendEvent> BackendEventReceiver::drain() {
  std::vector<BackendEvent> out;
  if (!state_) return out;
  std::lock_guard lock(state_->mutex);
  out.reserve(state_->events.size());
  for (auto& e : state_->events) out.push_back(std::move(e));
  state_->events.clear();
  return out;
}

std::pair<BackendEventSender, BackendEventReceiver> backend_event_channel() {
  auto state = std::make_shared<detail::EventChannelState>();
  return {BackendEventSender(state), BackendEventReceiver(state)};
}

}  // namespace zantle
