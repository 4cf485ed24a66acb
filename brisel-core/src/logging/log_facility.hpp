#pragma once
// Log facilities: a facility name with the tags (groups) through which its events are switched
// on and off, and the syntax checks every name and tag passes.
#include <string>
#include <string_view>
#include <vector>
#include <initializer_list>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/log_facility.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// A refused facility name or tag as the API's ParseError (message, refused text).
BriselAPIError api_error_from_facility_error(const LogFacilityParseError& error);

// One facility declaration of a component.
struct LogFacility {
  std::string name;
  std::vector<std::string> tags;

  // Checks the name and every tag, syntax and reserved words (first failure wins). Components
  // build theirs from constant texts and unwrap the result.
  static Result<LogFacility, BriselAPIError> try_new(std::string_view name,
                                                     std::initializer_list<std::string_view> tags);

  friend bool operator==(const LogFacility&, const LogFacility&) = default;
};

}  // namespace brisel
