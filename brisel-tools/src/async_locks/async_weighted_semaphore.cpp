/*
 * Accounts for weighted permits in an atomic counter, with a mutex used just for the list of
 * waiting tasks. Acquiring tries to add the weight by compare-and-swap and, when refused,
 * registers a node and suspends. Giving weight back or raising the capacity empties the list and
 * wakes its nodes; a wake grants nothing, so each task tries again and registers a new node if
 * refused.
 */
#include "brisel-tools/src/async_locks/async_weighted_semaphore.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace brisel {

AsyncWeightedSemaphoreGuard& AsyncWeightedSemaphoreGuard::operator=(AsyncWeightedSemaphoreGuard&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
    weight_ = std::exchange(o.weight_, 0);
  }
  return *this;
}

AsyncWeightedSemaphoreGuard::~AsyncWeightedSemaphoreGuard() { release(); }

void AsyncWeightedSemaphoreGuard::release() {
  // Moving sem_ out leaves it null, so a second release does nothing, and the local pointer keeps
  // the semaphore alive until the weight is back.
  if (auto sem = std::move(sem_)) sem->give_back(std::exchange(weight_, 0));
}

std::shared_ptr<AsyncWeightedSemaphore> AsyncWeightedSemaphore::create(std::uint64_t capacity) {
  return std::make_shared<AsyncWeightedSemaphore>(Private{}, capacity);
}

bool AsyncWeightedSemaphore::try_take(std::uint64_t weight) {
  // Zero weight is granted even when full; give_back ignores it likewise.
  if (weight == 0) return true;
  std::uint64_t used = used_.load();
  for (;;) {
    // Saturates so that a very large weight cannot wrap round to a small total.
    const std::uint64_t total =
        used > std::numeric_limits<std::uint64_t>::max() - weight ? std::numeric_limits<std::uint64_t>::max() : used + weight;
    // With capacity 10, a weight of 25 is granted at used 0, after which even a weight of 1 is
    // refused (26 > 10). At used 6, a weight of 4 fits exactly and 5 does not.
    if (used != 0 && total > capacity_.load()) return false;
    // A failed exchange reloads used, so the limit is checked again against the current value.
    if (used_.compare_exchange_weak(used, total)) return true;
  }
}

std::optional<AsyncWeightedSemaphoreGuard> AsyncWeightedSemaphore::try_acquire(
    const std::shared_ptr<AsyncWeightedSemaphore>& self, std::uint64_t weight) {
  if (!self->try_take(weight)) return std::nullopt;
  return AsyncWeightedSemaphoreGuard(self, weight);
}

boost::asio::awaitable<AsyncWeightedSemaphoreGuard> AsyncWeightedSemaphore::acquire(
    std::shared_ptr<AsyncWeightedSemaphore> self, std::uint64_t weight) {
  for (;;) {
    if (auto granted = try_acquire(self, weight)) co_return std::move(*granted);
    auto node = detail::WaitNode::make();
    {
      std::lock_guard lock(self->waiters_mutex_);
      self->waiters_.push_back(node);
    }
    // A release between the first attempt and the registration is seen here.
    if (auto granted = try_acquire(self, weight)) {
      {
        std::lock_guard lock(self->waiters_mutex_);
        std::erase(self->waiters_, node);
      }
      co_return std::move(*granted);
    }
    if (!co_await node->wait()) {
      std::lock_guard lock(self->waiters_mutex_);
      std::erase(self->waiters_, node);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

std::uint64_t AsyncWeightedSemaphore::raise_capacity(std::uint64_t value) {
  std::uint64_t previous = capacity_.load();
  // A failed exchange reloads previous, so the loop also ends when another caller has already
  // raised the capacity to value or beyond; nobody is woken then.
  while (value > previous && !capacity_.compare_exchange_weak(previous, value)) {
  }
  if (value > previous) wake_all();
  return previous;
}

void AsyncWeightedSemaphore::give_back(std::uint64_t weight) {
  if (weight == 0) return;
  // Subtracted before waking, so that the retries see the freed weight.
  used_.fetch_sub(weight);
  wake_all();
}

void AsyncWeightedSemaphore::wake_all() {
  std::vector<std::shared_ptr<detail::WaitNode>> waiters;
  {
    std::lock_guard lock(waiters_mutex_);
    // Taking the whole list lets the nodes be woken without the mutex, which a refused task needs
    // to register again.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->wake();
}

}  // namespace brisel
