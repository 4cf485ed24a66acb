#pragma once
// The loggers of the node's timed operations: each logs at DEBUG under its component's target
// with the node's log key, as "<label>: <message>" (with_duration_limit) or
// "<label> slow: <elapsed>" (report_if_slow).
#include <string>
#include <string_view>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"

namespace brisel {

DurationLogger duration_limit_logger(std::string_view target, std::string_view log_key, std::string label);
DurationReporter slow_operation_reporter(std::string_view target, std::string_view log_key, std::string label);

// Limits of the timed operations.
inline constexpr TimestampDuration kRenderLimit = 200'000;         // RPC renders, route hops, record locks
inline constexpr TimestampDuration kEnvelopeReceiveLimit = 500'000;
inline constexpr TimestampDuration kSendLimit = 1'000'000;         // sends over flows, table cleanup
inline constexpr TimestampDuration kRecordLockTableLimit = 10'000'000;
// The RPC time-out of the built-in tuning record: the outbound transaction commands' limit.
TimestampDuration rpc_timeout_limit();

}  // namespace brisel
