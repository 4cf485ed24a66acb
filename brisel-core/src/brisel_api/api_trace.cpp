/*
 * Writes the debug entry and exit lines of one API call and the error line of a failed one, under
 * the node's log key. Construction writes the entry; finish must be called for the exit.
 */
#include "brisel-core/src/brisel_api/api_trace.hpp"

#include "brisel-core/src/logging/log_key.hpp"

namespace brisel {

namespace {
constexpr std::string_view kApiTraceTarget = "brisel_api";
}  // namespace

ApiCallTrace::ApiCallTrace(std::string log_key, std::string_view label, const std::string& arguments)
    : log_key_(std::move(log_key)), label_(label), recorder_(label) {
  BRISEL_DEBUG_K(kApiTraceTarget, log_key_, "{}[start={}]({})", label_, format_timestamp(recorder_.start_ts()), arguments);
}

bool ApiCallTrace::lines_enabled(const std::string& log_key) {
  // The check takes no key itself, so the key is put in scope around it.
  ScopedLogKey scoped(log_key);
  return log_enabled(LogLevel::Debug, kApiTraceTarget);
}

void ApiCallTrace::finish(const std::string& result) {
  // Taken outside the log macro, so the duration is recorded even when debug lines are off.
  const TimestampDuration elapsed = recorder_.record();
  BRISEL_DEBUG_K(kApiTraceTarget, log_key_, "{}[start={} dur={}](ret: {})", label_, format_timestamp(recorder_.start_ts()),
                 format_duration(elapsed), result);
}

void log_api_failure(const std::string& log_key, const BriselAPIError& error) {
  ScopedLogKey scoped(log_key);
  log_api_error(error);
}

std::string result_debug_ok(const std::string& value) { return "Ok(" + value + ")"; }
std::string result_debug_err(const BriselAPIError& error) { return "Err(" + error.debug_string() + ")"; }

}  // namespace brisel
