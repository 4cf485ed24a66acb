/*
 * The log call comes before the throw, so a swallowed Panic is still logged.
 */
#include "brisel-tools/src/panic.hpp"

#include "brisel-tools/src/log.hpp"

namespace brisel {

void panic(std::string_view target, const std::string& message) {
  emit_log(LogLevel::Error, target, message);
  throw Panic(message);
}

}  // namespace brisel
