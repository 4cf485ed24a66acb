/*
 * Reads the system clock, or a replacement function when one is installed, and turns times before
 * the epoch into an error. The replacement is process-wide state behind one mutex, which is held
 * while the function runs, so that function must not read this clock or create a ScopedUnixClock
 * itself.
 */
#include "src/identity/unix_clock.hpp"

#include <chrono>
#include <mutex>

namespace zantle {
namespace {

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
// Empty means that the system clock is used.
std::function<std::int64_t()>& clock_override() {
  static std::function<std::int64_t()> f;
  return f;
}

}  // namespace

brisel::Result<std::uint64_t, std::string> unix_now_checked() {
  std::int64_t now = 0;
  {
    std::lock_guard lock(clock_lock());
    if (clock_override()) {
      now = clock_override()();
    } else {
      now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
      // A clock between -1 s and the epoch still counts as before it.
      if (std::chrono::system_clock::now().time_since_epoch().count() < 0) now = -1;
    }
  }
  if (now < 0) return brisel::Err(std::string(kClockBeforeEpoch));
  return static_cast<std::uint64_t>(now);
}

brisel::Result<std::uint64_t, std::string> unix_now_nanos_checked() {
  std::int64_t seconds = 0;
  std::uint64_t nanos = 0;
  {
    std::lock_guard lock(clock_lock());
    if (clock_override()) {
      seconds = clock_override()();
    } else {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return brisel::Err(std::string(kClockBeforeEpoch));
      // Splits one reading into whole seconds and the rest, so the two parts belong together: 5.25
      // s gives 5 and 250,000,000.
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
      seconds = whole.count();
      nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
    }
  }
  if (seconds < 0) return brisel::Err(std::string(kClockBeforeEpoch));
  return static_cast<std::uint64_t>(seconds) * 1'000'000'000u + nanos;
}

ScopedUnixClock::ScopedUnixClock(std::function<std::int64_t()> now) {
  std::lock_guard lock(clock_lock());
  clock_override() = std::move(now);
}

// Goes back to the system clock, not to an earlier replacement, so nested instances don't restore
// each other.
ScopedUnixClock::~ScopedUnixClock() {
  std::lock_guard lock(clock_lock());
  clock_override() = nullptr;
}

}  // namespace zantle
