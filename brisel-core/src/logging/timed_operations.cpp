/*
 * Builds callbacks that outlive the call making them: each owns its label but holds only views of
 * the target and log key.
 */
#include "brisel-core/src/logging/timed_operations.hpp"

#include "brisel-core/src/logging/log_key.hpp"

namespace brisel {

DurationLogger duration_limit_logger(std::string_view target, std::string_view log_key, std::string label) {
  // Targets and log keys are static or interned texts.
  return [target, log_key, label = std::move(label)](std::string_view message) {
    BRISEL_DEBUG_K(target, log_key, "{}: {}", label, message);
  };
}

DurationReporter slow_operation_reporter(std::string_view target, std::string_view log_key, std::string label) {
  return [target, log_key, label = std::move(label)](TimestampDuration elapsed) {
    BRISEL_DEBUG_K(target, log_key, "{} slow: {}", label, format_duration(elapsed));
  };
}

TimestampDuration rpc_timeout_limit() {
  // Milliseconds become microseconds, so 5000 gives 5'000'000; casting first makes the product a
  // TimestampDuration, not the config field's type.
  return static_cast<TimestampDuration>(builtin_internal_config().network.rpc.timeout_ms) * 1000u;
}

}  // namespace brisel
