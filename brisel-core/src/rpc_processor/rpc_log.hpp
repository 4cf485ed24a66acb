#pragma once
// Log targets of the RPC layer, the facilities the processor declares for them, and a per-target
// limit for the error lines that peers can provoke at will.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/logging/log_facility.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

inline constexpr std::string_view kRpcTarget = "rpc";
inline constexpr std::string_view kRpcMessageTarget = "rpc_message";
inline constexpr std::string_view kDhtTarget = "dht";
inline constexpr std::string_view kNetworkResultTarget = "network_result";
inline constexpr std::string_view kFanoutTarget = "fanout";
inline constexpr std::string_view kOperationWaiterTarget = "brisel_core::rpc_processor::operation_waiter";
inline constexpr std::string_view kRpcWorkerTarget = "brisel_core::rpc_processor::rpc_worker";

// "rpc" (#common); "rpc_message" (#dht, #fanout, #verbose); "dht" (#dht);
// "network_result" (#dht, #fanout, #verbose); "fanout" (#fanout), in this order.
std::vector<LogFacility> rpc_log_facilities();

// Lets through at most `burst` lines per target in each window of `window_us` on the monotonic
// clock. Held-back lines are counted; the first line let through after them is preceded by
// "{n} similar log lines suppressed" at the same level and target. The texts themselves never change.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::uint32_t burst = 20, std::uint64_t window_us = 1'000'000, MonotonicClock clock = {});

  // Emits `message` (with the thread's log key) unless the target's allowance is used up.
  void log(LogLevel level, std::string_view target, std::string_view message);
  // Lines held back so far in the current window of a target.
  std::uint64_t suppressed(std::string_view target) const;

 private:
  struct Window {
    std::uint64_t start = 0;
    std::uint32_t passed = 0;
    std::uint64_t suppressed = 0;
  };
  std::uint32_t burst_;
  std::uint64_t window_us_;
  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace brisel
