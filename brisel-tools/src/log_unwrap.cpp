#include "brisel-tools/src/log_unwrap.hpp"

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

constexpr std::string_view kLogUnwrapTarget = "brisel_tools::log_unwrap";

[[noreturn]] void fail(const std::string& message, const std::source_location& location) {
  BRISEL_ERROR(kLogUnwrapTarget, "{} unwrap.filepath={} unwrap.lineno={} unwrap.columnno={}", message,
               location.file_name(), location.line(), location.column());
  throw Panic(message);
}

}  // namespace

void log_unwrap_failed(std::string_view message, std::string_view error_debug, std::source_location location) {
  fail(fmt::format("{}: {}", message, error_debug), location);
}

void log_expect_failed(std::string_view message, std::source_location location) {
  fail(std::string(message), location);
}

}  // namespace brisel
