#pragma once
// Log facilities: a facility name with the tags (groups) through which its events are switched
// on and off, and the syntax checks every name and tag passes.
#include <string>
#include <string_view>
#include <vector>
#include <initializer_list>

#include "brisel-core/src/brisel_api/api_error.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Tag: '#' followed by a facility name. Refusals are ParseError with the refused text as value.
Result<void, BriselAPIError> parse_facility_tag(std::string_view text);
// Name: ASCII; first a letter, a digit or '_'; then letters, digits, '-', '_' or ':'.
Result<void, BriselAPIError> parse_facility_name(std::string_view text);

// One facility declaration of a component.
struct LogFacility {
  std::string name;
  std::vector<std::string> tags;

  // Checks the name and every tag (first failure wins). Components build theirs from constant
  // texts and unwrap the result.
  static Result<LogFacility, BriselAPIError> try_new(std::string_view name,
                                                     std::initializer_list<std::string_view> tags);

  friend bool operator==(const LogFacility&, const LogFacility&) = default;
};

}  // namespace brisel
