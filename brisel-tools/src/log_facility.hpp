#pragma once
// Checks of log facility names and tags. The errors are the API's ParseError (message and the
// offending value); the core turns LogFacilityParseError into its BriselAPIError.
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"

namespace brisel {

struct LogFacilityParseError {
  std::string message;
  std::string value;
  friend bool operator==(const LogFacilityParseError&, const LogFacilityParseError&) = default;
};

// Syntax: not empty; first character ASCII alphanumeric or '_'; the rest ASCII alphanumeric or
// one of "-_:".
Result<void, LogFacilityParseError> parse_facility_name(std::string_view name);
// Syntax: '#' followed by a facility name.
Result<void, LogFacilityParseError> parse_facility_tag(std::string_view tag);

// The syntax, then no reserved word as a prefix ("all", "error", "common", ...).
Result<void, LogFacilityParseError> log_facility_from_str(std::string_view name);
// The syntax, then not one of the reserved tags (whole-text comparison).
Result<void, LogFacilityParseError> log_facility_tag_from_str(std::string_view tag);

}  // namespace brisel
