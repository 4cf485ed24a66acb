#pragma once
// LimitedSize: a shared byte counter with an optional upper limit. Every change goes through a
// LimitedSizeGuard that keeps the counter locked, stages a signed new total and is then committed
// (only a total from 0 to the limit), rolled back or dropped. The lock is only ever tried: a second
// change or a read while a guard is open fails at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brisel-tools/src/result.hpp"

namespace brisel {

struct LimitOverLimit {
  std::uint64_t value = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const LimitOverLimit&, const LimitOverLimit&) = default;
};
struct LimitBelowZero {
  std::uint64_t value = 0;
  friend bool operator==(const LimitBelowZero&, const LimitBelowZero&) = default;
};
// The outcome of a refused commit: "OverLimit(v>l)" or "BelowZero(-v)".
struct LimitError {
  std::variant<LimitOverLimit, LimitBelowZero> kind;
  bool is_over_limit() const { return std::holds_alternative<LimitOverLimit>(kind); }
  std::string to_string() const;
  friend bool operator==(const LimitError&, const LimitError&) = default;
};
// "Overflow(current=c,added=a)": a staged magnitude would pass 2^64 - 1.
struct LimitOverflow {
  std::uint64_t current = 0;
  std::uint64_t added = 0;
  std::string to_string() const;
  friend bool operator==(const LimitOverflow&, const LimitOverflow&) = default;
};
// "ConcurrentAccess(<description>)".
struct LimitConcurrentAccess {
  std::string description;
  std::string to_string() const;
  friend bool operator==(const LimitConcurrentAccess&, const LimitConcurrentAccess&) = default;
};

struct LimitedSizeUnlockedInner {
  std::optional<std::uint64_t> opt_limit;
  std::string description;
  std::string log_key;
};

// The counter's exclusive lock, only ever tried. A flag rather than a mutex: a try by the thread
// that holds it already (a read of the counter while that thread has a guard open) is then a plain
// refusal, where a mutex leaves it undefined; and a guard may end on another thread than the one
// that opened it (a coroutine resumed elsewhere), which a mutex does not allow either.
class LimitedSizeLock {
 public:
  bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct LimitedSizeInner {
  LimitedSizeLock lock;
  std::uint64_t value = 0;
};

class LimitedSizeGuard;

class LimitedSize {
 public:
  static Result<LimitedSize, LimitError> create(std::string log_key, std::string description,
                                                std::optional<std::uint64_t> opt_limit, std::uint64_t initial_value);

  std::optional<std::uint64_t> limit() const { return unlocked_->opt_limit; }
  const std::string& description() const { return unlocked_->description; }
  Result<std::uint64_t, LimitConcurrentAccess> get() const;
  Result<LimitedSizeGuard, LimitConcurrentAccess> modify() const;

  // "LimitedSize { description: .., opt_limit: .., inner: Mutex { data: LimitedSizeInner { value: .. } } }"
  std::string debug_string(bool alternate = false) const;

 private:
  LimitedSize(std::shared_ptr<const LimitedSizeUnlockedInner> u, std::shared_ptr<LimitedSizeInner> i)
      : unlocked_(std::move(u)), inner_(std::move(i)) {}
  std::shared_ptr<const LimitedSizeUnlockedInner> unlocked_;
  std::shared_ptr<LimitedSizeInner> inner_;
};

class LimitedSizeGuard {
 public:
  LimitedSizeGuard(LimitedSizeGuard&& other) noexcept;
  // An open guard being replaced is dropped (its staged total discarded).
  LimitedSizeGuard& operator=(LimitedSizeGuard&& other) noexcept;
  LimitedSizeGuard(const LimitedSizeGuard&) = delete;
  ~LimitedSizeGuard();

  Result<std::uint64_t, LimitOverflow> add(std::uint64_t amount);
  Result<std::uint64_t, LimitOverflow> sub(std::uint64_t amount);
  void set(std::uint64_t value);
  bool within_limit() const;
  std::optional<LimitError> check_limit() const;
  // Ends the guard; the counter takes the staged total only when it lies from 0 to the limit.
  Result<std::uint64_t, LimitError> commit() &&;
  void rollback() &&;

  // The staged total as sign and magnitude.
  bool positive() const { return positive_; }
  std::uint64_t staged() const;
  std::string debug_string(bool alternate = false) const;

 private:
  friend class LimitedSize;
  LimitedSizeGuard(std::shared_ptr<const LimitedSizeUnlockedInner> u, std::shared_ptr<LimitedSizeInner> i,
                   std::unique_lock<LimitedSizeLock> lock);
  std::uint64_t& magnitude();
  void drop_staged();

  std::optional<std::uint64_t> uncommitted_value_;
  std::shared_ptr<const LimitedSizeUnlockedInner> unlocked_;
  std::shared_ptr<LimitedSizeInner> inner_;
  std::unique_lock<LimitedSizeLock> lock_;
  bool positive_ = true;
};

std::string debug_form(const LimitedSize& v, bool alternate = false);
std::string debug_form(const LimitedSizeGuard& v, bool alternate = false);

}  // namespace brisel
