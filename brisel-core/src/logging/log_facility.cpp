#include "brisel-core/src/logging/log_facility.hpp"

namespace brisel {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<void, BriselAPIError> parse_facility_name(std::string_view text) {
  if (text.empty()) return Err(BriselAPIError::parse_error("log facility name can not be empty", ""));
  if (!(ascii_alnum(text[0]) || text[0] == '_')) {
    return Err(BriselAPIError::parse_error(
        "first character of log facility name must be ASCII alphanumeric or '_'", std::string(text)));
  }
  for (char c : text.substr(1)) {
    if (!(ascii_alnum(c) || c == '-' || c == '_' || c == ':')) {
      return Err(BriselAPIError::parse_error(
          "characters of log facility name must be ASCII alphanumeric or one of '-_:'", std::string(text)));
    }
  }
  return {};
}

Result<void, BriselAPIError> parse_facility_tag(std::string_view text) {
  if (text.size() <= 1) {
    return Err(BriselAPIError::parse_error("log facility tag can not be empty", std::string(text)));
  }
  if (text[0] != '#') {
    return Err(BriselAPIError::parse_error("log facility tags must begin with '#'", std::string(text)));
  }
  return parse_facility_name(text.substr(1));
}

Result<LogFacility, BriselAPIError> LogFacility::try_new(std::string_view name,
                                                         std::initializer_list<std::string_view> tags) {
  if (auto r = parse_facility_name(name); !r) return Err(r.error());
  LogFacility facility;
  facility.name = std::string(name);
  for (auto tag : tags) {
    if (auto r = parse_facility_tag(tag); !r) return Err(r.error());
    facility.tags.emplace_back(tag);
  }
  return facility;
}

}  // namespace brisel
