/*
 * Turns plain texts into an owned LogFacility, testing the name before the tags and passing the
 * first refusal through api_error_from_facility_error, so a partly built facility never reaches
 * the caller.
 */
#include "brisel-core/src/logging/log_facility.hpp"

namespace brisel {

BriselAPIError api_error_from_facility_error(const LogFacilityParseError& error) {
  return BriselAPIError::parse_error(error.message, error.value);
}

Result<LogFacility, BriselAPIError> LogFacility::try_new(std::string_view name,
                                                         std::initializer_list<std::string_view> tags) {
  if (auto r = log_facility_from_str(name); !r) return Err(api_error_from_facility_error(r.error()));
  LogFacility facility;
  facility.name = std::string(name);
  for (auto tag : tags) {
    if (auto r = log_facility_tag_from_str(tag); !r) return Err(api_error_from_facility_error(r.error()));
    // Tags keep the given order and any duplicates, so both count when facilities are compared.
    facility.tags.emplace_back(tag);
  }
  return facility;
}

}  // namespace brisel
