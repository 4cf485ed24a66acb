#pragma once
// The per-node log key and the process-wide log facility table. Every log event of a node
// carries its key in "__BRISEL_LOG_KEY"; the facility table keeps one facility map per key so
// the facilities of several nodes in one process never mix.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/logging/log_facility.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

// Copies the text once into a process-wide set that is never freed; the same text always
// yields the same stored copy.
std::string_view intern_text(std::string_view text);

// program_name, or program_name "|" namespace when the namespace is not empty; interned.
std::string_view make_log_key(std::string_view program_name, std::string_view namespace_);

// facility name -> its tags
using LogFacilityMap = std::map<std::string, std::set<std::string>, std::less<>>;
// log key -> facility map
using LogFacilityTable = std::map<std::string, LogFacilityMap, std::less<>>;

// What a key's facility map starts with: eight names, each tagged "#common" and "#brisel".
const LogFacilityMap& default_log_facility_map();

// Adds every declaration (in order) to the key's facility map, each name also tagged "#brisel";
// the key enters with the default map. Never fails in this form.
Result<void, BriselAPIError> register_log_facilities(std::string_view log_key,
                                                     const std::vector<std::vector<LogFacility>>& declarations);
// Removes the key's entry; absent keys are fine.
Result<void, BriselAPIError> unregister_log_facilities(std::string_view log_key);
// A lock-free snapshot of the current table.
std::shared_ptr<const LogFacilityTable> log_facility_table();

}  // namespace brisel

// Log with a node's key in "__BRISEL_LOG_KEY" (for code that is not running under the node's
// key already). Never spans a suspension point.
#define BRISEL_LOG_K(level, target, key, ...)                        \
  do {                                                               \
    ::brisel::ScopedLogKey brisel_scoped_log_key_{std::string(key)}; \
    BRISEL_LOG(level, target, __VA_ARGS__);                          \
  } while (0)
#define BRISEL_ERROR_K(target, key, ...) BRISEL_LOG_K(::brisel::LogLevel::Error, target, key, __VA_ARGS__)
#define BRISEL_WARN_K(target, key, ...) BRISEL_LOG_K(::brisel::LogLevel::Warn, target, key, __VA_ARGS__)
#define BRISEL_INFO_K(target, key, ...) BRISEL_LOG_K(::brisel::LogLevel::Info, target, key, __VA_ARGS__)
#define BRISEL_DEBUG_K(target, key, ...) BRISEL_LOG_K(::brisel::LogLevel::Debug, target, key, __VA_ARGS__)
#define BRISEL_TRACE_K(target, key, ...) BRISEL_LOG_K(::brisel::LogLevel::Trace, target, key, __VA_ARGS__)
