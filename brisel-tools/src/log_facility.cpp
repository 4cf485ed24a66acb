/*
 * Validates log facility names and tags in two layers: the parse functions check the characters
 * alone, and the from_str functions run those first and then refuse reserved words. The first
 * failed check decides the message, and success carries no value.
 */
#include "brisel-tools/src/log_facility.hpp"

#include <array>

namespace brisel {
namespace {

// Explicit ranges keep the test independent of the locale and reject every non-ASCII byte.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Err<LogFacilityParseError> parse_error(std::string_view message, std::string_view value) {
  return Err(LogFacilityParseError{std::string(message), std::string(value)});
}

// Matched as case-sensitive prefixes, so "info" also bars "information", while "Info" passes.
constexpr std::array<std::string_view, 11> kReservedNamePrefixes = {
    "all", "external", "enabled", "brisel", "common", "default", "error", "warn", "info", "debug", "trace"};

// Compared whole, so "#info" is refused but "#infos" passes.
constexpr std::array<std::string_view, 12> kReservedTags = {
    "#all",     "#warn",    "#info",    "#error",   "#debug",    "#trace",
    "#brisel",  "#enabled", "#default", "#warning", "#external", "#unspecified"};

}  // namespace

Result<void, LogFacilityParseError> parse_facility_name(std::string_view name) {
  // Must come first, since name[0] and substr(1) need at least one character.
  if (name.empty()) return parse_error("log facility name can not be empty", name);
  if (!is_alnum(name[0]) && name[0] != '_') {
    return parse_error("first character of log facility name must be ASCII alphanumeric or '_'", name);
  }
  for (char c : name.substr(1)) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != ':') {
      return parse_error("characters of log facility name must be ASCII alphanumeric or one of '-_:'", name);
    }
  }
  return {};
}

Result<void, LogFacilityParseError> parse_facility_tag(std::string_view tag) {
  // Guards tag[0] and also catches a lone '#'.
  if (tag.size() <= 1) return parse_error("log facility tag can not be empty", tag);
  if (tag[0] != '#') return parse_error("log facility tags must begin with '#'", tag);
  // An error from here carries the value without its '#': "#a b" reports "a b".
  return parse_facility_name(tag.substr(1));
}

Result<void, LogFacilityParseError> log_facility_from_str(std::string_view name) {
  // The syntax error is passed on unchanged, so it takes precedence over the reserved-word error.
  if (auto r = parse_facility_name(name); !r) return r;
  for (std::string_view reserved : kReservedNamePrefixes) {
    if (name.starts_with(reserved)) {
      return parse_error("log facility name can not start with a reserved name", name);
    }
  }
  return {};
}

Result<void, LogFacilityParseError> log_facility_tag_from_str(std::string_view tag) {
  if (auto r = parse_facility_tag(tag); !r) return r;
  for (std::string_view reserved : kReservedTags) {
    if (tag == reserved) return parse_error("log facility tag can not be a reserved tag", tag);
  }
  return {};
}

}  // namespace brisel
