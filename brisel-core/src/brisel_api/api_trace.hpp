#pragma once
// The trace every timed API entry point leaves: an entry line with the call's arguments, an exit
// line with the result's printable form, and on failure one "error = " line at the kind's level.
#include <string>
#include <string_view>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"

namespace brisel {

class ApiCallTrace {
 public:
  // `label` must be a literal: the recorder keeps a view of it.
  ApiCallTrace(std::string log_key, std::string_view label, const std::string& arguments);
  // Records the duration and writes the exit line.
  void finish(const std::string& result);
  // Whether the entry and exit lines of calls under `log_key` are written at all: a caller whose
  // argument or result text costs more than the call itself makes them only then.
  static bool lines_enabled(const std::string& log_key);

 private:
  std::string log_key_;
  std::string_view label_;
  DurationRecorder recorder_;
};

// "error = <display>" with the node's log key, at the error kind's level.
void log_api_failure(const std::string& log_key, const BriselAPIError& error);

// "Ok(<value>)" / "Err(<error's printable form>)".
std::string result_debug_ok(const std::string& value);
std::string result_debug_err(const BriselAPIError& error);

}  // namespace brisel
