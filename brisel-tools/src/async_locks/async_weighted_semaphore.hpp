#pragma once
// A semaphore where each acquisition takes a weight of its own. An idle semaphore grants any
// weight (even one above the capacity); every release or capacity raise wakes all waiters and the
// first to retry successfully wins (no queue order).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

class AsyncWeightedSemaphore;

class AsyncWeightedSemaphoreGuard {
 public:
  AsyncWeightedSemaphoreGuard() = default;
  AsyncWeightedSemaphoreGuard(std::shared_ptr<AsyncWeightedSemaphore> sem, std::uint64_t weight)
      : sem_(std::move(sem)), weight_(weight) {}
  AsyncWeightedSemaphoreGuard(AsyncWeightedSemaphoreGuard&& o) noexcept = default;
  AsyncWeightedSemaphoreGuard& operator=(AsyncWeightedSemaphoreGuard&& o) noexcept;
  ~AsyncWeightedSemaphoreGuard();
  std::uint64_t weight() const { return weight_; }
  void release();

 private:
  std::shared_ptr<AsyncWeightedSemaphore> sem_;
  std::uint64_t weight_ = 0;
};

class AsyncWeightedSemaphore : public std::enable_shared_from_this<AsyncWeightedSemaphore> {
  struct Private {};

 public:
  explicit AsyncWeightedSemaphore(Private, std::uint64_t capacity) : capacity_(capacity) {}
  static std::shared_ptr<AsyncWeightedSemaphore> create(std::uint64_t capacity);

  // Never waits: a guard, or nothing when refused.
  static std::optional<AsyncWeightedSemaphoreGuard> try_acquire(const std::shared_ptr<AsyncWeightedSemaphore>& self,
                                                                std::uint64_t weight);
  // Waits until the weight is granted; never fails.
  static boost::asio::awaitable<AsyncWeightedSemaphoreGuard> acquire(std::shared_ptr<AsyncWeightedSemaphore> self,
                                                                     std::uint64_t weight);
  // Raises (never lowers) the capacity; wakes every waiter when it grew. Returns the previous one.
  std::uint64_t raise_capacity(std::uint64_t value);

  std::uint64_t used() const { return used_.load(); }
  std::uint64_t capacity() const { return capacity_.load(); }

 private:
  friend class AsyncWeightedSemaphoreGuard;
  bool try_take(std::uint64_t weight);
  void give_back(std::uint64_t weight);
  void wake_all();

  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> capacity_;
  std::mutex waiters_mutex_;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters_;
};

}  // namespace brisel
