#pragma once
// The lanes of fanouts that answered their caller before their stopped lanes ended (a call with
// await_stopped_lanes off) and are still winding down beside it. A lane that winds down may still
// be putting its last question on the wire, so whoever needs to know that no more questions of
// these fanouts can leave this node waits here until none is left.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace brisel {

class FanoutWindDown {
 public:
  // One run's stopped lanes, counted while the hold lives.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<FanoutWindDown> owner) : owner_(std::move(owner)) {
      if (owner_) owner_->change(+1);
    }
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release() {
      if (auto owner = std::move(owner_)) owner->change(-1);
    }

   private:
    std::shared_ptr<FanoutWindDown> owner_;
  };

  static Hold hold(const std::shared_ptr<FanoutWindDown>& self) { return Hold(self); }

  // Blocks until no run is winding down or `limit` passes; whether none is. Never on a runtime
  // thread: the lanes it waits for need those threads to end.
  bool wait_drained(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, limit, [this] { return pending_ == 0; });
  }

 private:
  void change(int step) {
    std::lock_guard lock(mutex_);
    pending_ = static_cast<std::size_t>(static_cast<long long>(pending_) + step);
    if (pending_ == 0) drained_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable drained_;
  std::size_t pending_ = 0;
};

}  // namespace brisel
