/*
 * Implements a shared counter whose changes are staged in a guard and reach the counter only on
 * commit. Opening a guard takes the lock and copies the current value; additions and subtractions
 * then work on that copy as a sign and a magnitude, so a total may dip below zero or pass the
 * limit on the way. The limit is enforced at commit, and a refused commit leaves the counter as it
 * was. Commit and rollback both end the guard, after which staging or reading a total panics.
 */
#include "brisel-core/src/storage_manager/record_store/limited_size.hpp"

#include <fmt/format.h>

#include <limits>

#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string limit_text(const std::optional<std::uint64_t>& limit) {
  return limit ? fmt::format("Some({})", *limit) : std::string("None");
}
}  // namespace

std::string LimitError::to_string() const {
  if (auto* o = std::get_if<LimitOverLimit>(&kind)) return fmt::format("OverLimit({}>{})", o->value, o->limit);
  return fmt::format("BelowZero(-{})", std::get<LimitBelowZero>(kind).value);
}

std::string LimitOverflow::to_string() const { return fmt::format("Overflow(current={},added={})", current, added); }

std::string LimitConcurrentAccess::to_string() const { return fmt::format("ConcurrentAccess({})", description); }

Result<LimitedSize, LimitError> LimitedSize::create(std::string log_key, std::string description,
                                                    std::optional<std::uint64_t> opt_limit,
                                                    std::uint64_t initial_value) {
  // An initial value equal to the limit is accepted, as it is at commit.
  if (opt_limit && initial_value > *opt_limit) return Err(LimitError{LimitOverLimit{initial_value, *opt_limit}});
  auto unlocked = std::make_shared<LimitedSizeUnlockedInner>();
  unlocked->opt_limit = opt_limit;
  unlocked->description = std::move(description);
  unlocked->log_key = std::move(log_key);
  auto inner = std::make_shared<LimitedSizeInner>();
  inner->value = initial_value;
  return LimitedSize(std::move(unlocked), std::move(inner));
}

// Fails while a guard is open, even one held by the calling thread, so code that has a guard must
// read the total from the guard instead.
Result<std::uint64_t, LimitConcurrentAccess> LimitedSize::get() const {
  std::unique_lock lock(inner_->lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    return Err(LimitConcurrentAccess{fmt::format("Concurrent attempt to access LimitedSize({})", unlocked_->description)});
  }
  return inner_->value;
}

Result<LimitedSizeGuard, LimitConcurrentAccess> LimitedSize::modify() const {
  std::unique_lock lock(inner_->lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    return Err(LimitConcurrentAccess{fmt::format("Concurrent attempt to modify LimitedSize({})", unlocked_->description)});
  }
  // The held lock moves into the guard, so the counter stays closed to others until the guard
  // ends.
  return LimitedSizeGuard(unlocked_, inner_, std::move(lock));
}

std::string LimitedSize::debug_string(bool alternate) const {
  std::string inner = debug_mutex_with(
      inner_->lock, [&] { return DebugStruct("LimitedSizeInner", alternate).field("value", std::to_string(inner_->value)).finish(); },
      alternate);
  return DebugStruct("LimitedSize", alternate)
      .field("description", debug_quoted(unlocked_->description))
      .field("opt_limit", limit_text(unlocked_->opt_limit))
      .field("inner", inner)
      .finish();
}

// The value is read before the pointer is moved from, because members are initialised in
// declaration order and the staged value is declared first. The lock is declared after the pointer
// to the counter, so it is released before that pointer is dropped.
LimitedSizeGuard::LimitedSizeGuard(std::shared_ptr<const LimitedSizeUnlockedInner> u,
                                   std::shared_ptr<LimitedSizeInner> i, std::unique_lock<LimitedSizeLock> lock)
    : uncommitted_value_(i->value), unlocked_(std::move(u)), inner_(std::move(i)), lock_(std::move(lock)) {}

// Exchanging with nullopt matters: a moved-from optional still holds a value, and the emptied
// source would then pass for an open guard.
LimitedSizeGuard::LimitedSizeGuard(LimitedSizeGuard&& other) noexcept
    : uncommitted_value_(std::exchange(other.uncommitted_value_, std::nullopt)),
      unlocked_(std::move(other.unlocked_)),
      inner_(std::move(other.inner_)),
      lock_(std::move(other.lock_)),
      positive_(other.positive_) {}

// Discards the staged total and logs it if one was still open. The counter is untouched and the
// lock stays held; releasing it is left to the caller or to the destruction of the lock member.
void LimitedSizeGuard::drop_staged() {
  if (uncommitted_value_ && unlocked_) {
    BRISEL_STORE_LOG(LogLevel::Trace, "stor", unlocked_->log_key, "Drop of uncommitted LimitedSize({}): {} (drop {})",
                     unlocked_->description, inner_->value, *uncommitted_value_);
  }
  uncommitted_value_.reset();
}

LimitedSizeGuard::~LimitedSizeGuard() { drop_staged(); }

LimitedSizeGuard& LimitedSizeGuard::operator=(LimitedSizeGuard&& other) noexcept {
  if (this == &other) return *this;
  drop_staged();
  // Unlock before the pointer below is replaced, since this guard may be the last owner of the
  // memory the lock lives in.
  if (lock_.owns_lock()) lock_.unlock();
  uncommitted_value_ = std::exchange(other.uncommitted_value_, std::nullopt);
  unlocked_ = std::move(other.unlocked_);
  inner_ = std::move(other.inner_);
  lock_ = std::move(other.lock_);
  positive_ = other.positive_;
  return *this;
}

std::uint64_t& LimitedSizeGuard::magnitude() {
  if (!uncommitted_value_) panic("stor", "called `Option::unwrap_or_log()` on a `None` value");
  return *uncommitted_value_;
}

std::uint64_t LimitedSizeGuard::staged() const {
  if (!uncommitted_value_) panic("stor", "called `Option::unwrap_or_log()` on a `None` value");
  return *uncommitted_value_;
}

// Returns the new magnitude without its sign. From -5, adding 3 gives -2 and returns 2; adding 8
// crosses zero and gives 3. Reaching exactly zero counts as positive, so a negative total never
// has magnitude 0.
Result<std::uint64_t, LimitOverflow> LimitedSizeGuard::add(std::uint64_t amount) {
  auto& m = magnitude();
  if (positive_) {
    // Compared by subtraction so that the test itself cannot wrap. On overflow the staged total is
    // unchanged and the guard stays open.
    if (amount > kMax - m) return Err(LimitOverflow{m, amount});
    m += amount;
  } else if (amount >= m) {
    positive_ = true;
    m = amount - m;
  } else {
    m -= amount;
  }
  return m;
}

// Mirrors the addition: from 5, taking 8 stages -3, which is allowed until commit. Overflow is
// possible only when the total is already negative, as its magnitude then grows.
Result<std::uint64_t, LimitOverflow> LimitedSizeGuard::sub(std::uint64_t amount) {
  auto& m = magnitude();
  if (positive_) {
    if (amount <= m) {
      m -= amount;
    } else {
      positive_ = false;
      m = amount - m;
    }
  } else {
    if (amount > kMax - m) return Err(LimitOverflow{m, amount});
    m += amount;
  }
  return m;
}

void LimitedSizeGuard::set(std::uint64_t value) {
  magnitude() = value;
  positive_ = true;
}

bool LimitedSizeGuard::within_limit() const { return !check_limit().has_value(); }

// Applies the same tests as commit but keeps the guard open, so a caller can still adjust the
// total or roll back.
std::optional<LimitError> LimitedSizeGuard::check_limit() const {
  const std::uint64_t m = staged();
  if (!positive_) return LimitError{LimitBelowZero{m}};
  if (unlocked_->opt_limit && m > *unlocked_->opt_limit) return LimitError{LimitOverLimit{m, *unlocked_->opt_limit}};
  return std::nullopt;
}

Result<std::uint64_t, LimitError> LimitedSizeGuard::commit() && {
  const std::uint64_t m = magnitude();
  // Cleared up front so that the destructor does not report a drop as well. With a limit of 100
  // and a counter of 90, adding 20 stages 110: the commit returns OverLimit(110>100), the counter
  // stays 90 and the guard is spent all the same.
  uncommitted_value_.reset();
  const auto& key = unlocked_->log_key;
  Result<std::uint64_t, LimitError> out = std::uint64_t{0};
  if (!positive_) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", key, "Commit under zero failed, rolled back LimitedSize({}): -{} < 0",
                     unlocked_->description, m);
    out = Err(LimitError{LimitBelowZero{m}});
  } else if (unlocked_->opt_limit && m > *unlocked_->opt_limit) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", key, "Commit over limit failed, rolled back LimitedSize({}): {} > {}",
                     unlocked_->description, m, *unlocked_->opt_limit);
    out = Err(LimitError{LimitOverLimit{m, *unlocked_->opt_limit}});
  } else {
    BRISEL_STORE_LOG(LogLevel::Trace, "stor", key, "Commit LimitedSize({}): {} => {}", unlocked_->description,
                     inner_->value, m);
    inner_->value = m;
    out = m;
  }
  // Released on success and failure alike, so the counter can be opened again at once even if the
  // guard object lives on.
  lock_.unlock();
  return out;
}

void LimitedSizeGuard::rollback() && {
  const std::uint64_t m = magnitude();
  uncommitted_value_.reset();
  BRISEL_STORE_LOG(LogLevel::Trace, "stor", unlocked_->log_key, "Rollback LimitedSize({}): {} (drop {}{})",
                   unlocked_->description, inner_->value, positive_ ? "" : "-", m);
  lock_.unlock();
}

std::string LimitedSizeGuard::debug_string(bool alternate) const {
  const std::string unlocked = DebugStruct("LimitedSizeUnlockedInner", alternate)
                                   .field("description", debug_quoted(unlocked_->description))
                                   .field("opt_limit", limit_text(unlocked_->opt_limit))
                                   .finish();
  // The guard holds the lock itself, so the value is read directly.
  const std::string inner = DebugStruct("LimitedSizeInner", alternate).field("value", std::to_string(inner_->value)).finish();
  return DebugStruct("LimitedSizeGuard", alternate)
      .field("unlocked_inner", unlocked)
      .field("inner", inner)
      .field("uncommitted_value", uncommitted_value_ ? fmt::format("Some({})", *uncommitted_value_) : "None")
      .field("positive", positive_ ? "true" : "false")
      .finish();
}

std::string debug_form(const LimitedSize& v, bool alternate) { return v.debug_string(alternate); }
std::string debug_form(const LimitedSizeGuard& v, bool alternate) { return v.debug_string(alternate); }

}  // namespace brisel
