#include "brisel-core/src/rpc_processor/rpc_log.hpp"

#include <fmt/format.h>

#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

std::vector<LogFacility> rpc_log_facilities() {
  // Fixed names and tags: a refusal here is a broken invariant.
  return {
      unwrap_or_log(LogFacility::try_new(kRpcTarget, {"#common"})),
      unwrap_or_log(LogFacility::try_new(kRpcMessageTarget, {"#dht", "#fanout", "#verbose"})),
      unwrap_or_log(LogFacility::try_new(kDhtTarget, {"#dht"})),
      unwrap_or_log(LogFacility::try_new(kNetworkResultTarget, {"#dht", "#fanout", "#verbose"})),
      unwrap_or_log(LogFacility::try_new(kFanoutTarget, {"#fanout"})),
  };
}

RateLimitedLog::RateLimitedLog(std::uint32_t burst, std::uint64_t window_us, MonotonicClock clock)
    : burst_(burst), window_us_(window_us), clock_(clock ? std::move(clock) : MonotonicClock(&steady_clock_micros)) {}

void RateLimitedLog::log(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level, target)) return;
  std::uint64_t released = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = clock_();
    auto it = windows_.find(target);
    if (it == windows_.end()) it = windows_.emplace(std::string(target), Window{now, 0, 0}).first;
    Window& w = it->second;
    if (now - w.start >= window_us_ || now < w.start) {
      released = w.suppressed;
      w = Window{now, 0, 0};
    }
    if (w.passed >= burst_) {
      ++w.suppressed;
      return;
    }
    ++w.passed;
  }
  if (released > 0) emit_log(level, target, fmt::format("{} similar log lines suppressed", released));
  emit_log(level, target, message);
}

std::uint64_t RateLimitedLog::suppressed(std::string_view target) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(target);
  return it == windows_.end() ? 0 : it->second.suppressed;
}

}  // namespace brisel
