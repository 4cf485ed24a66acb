#pragma once
// The wall clock in whole Unix seconds, read by every signed-record check and timestamp. Tests
// replace it for their duration with `ScopedUnixClock` (one replacement at a time, process-wide).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"

namespace zantle {

inline constexpr std::string_view kClockBeforeEpoch = "The system clock is before the Unix epoch.";

// Whole seconds since the Unix epoch, or "The system clock is before the Unix epoch.".
brisel::Result<std::uint64_t, std::string> unix_now_checked();

// Nanoseconds since the Unix epoch (wrapping at 2^64), or the same message. A replaced clock gives
// its seconds times 1,000,000,000.
brisel::Result<std::uint64_t, std::string> unix_now_nanos_checked();

// Replaces the clock while it lives; the function gives signed seconds (negative: before the epoch).
class ScopedUnixClock {
 public:
  explicit ScopedUnixClock(std::function<std::int64_t()> now);
  ~ScopedUnixClock();
  ScopedUnixClock(const ScopedUnixClock&) = delete;
  ScopedUnixClock& operator=(const ScopedUnixClock&) = delete;
};

}  // namespace zantle
