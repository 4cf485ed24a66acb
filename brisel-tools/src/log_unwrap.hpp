#pragma once
// The logged failure path for broken invariants: an ERROR event under "brisel_tools::log_unwrap"
// carrying the message and the caller's source location, then a Panic with the same message.
// Never used for bad input from outside.
#include <concepts>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "brisel-tools/src/result.hpp"

namespace brisel {

inline constexpr std::string_view kResultUnwrapMessage = "called `Result::unwrap_or_log()` on an `Err` value";
inline constexpr std::string_view kOptionUnwrapMessage = "called `Option::unwrap_or_log()` on a `None` value";

// An operation that must succeed failed: message ": " error.
[[noreturn]] void log_unwrap_failed(std::string_view message, std::string_view error_debug,
                                    std::source_location location = std::source_location::current());
// A value that must be present is missing.
[[noreturn]] void log_expect_failed(std::string_view message,
                                    std::source_location location = std::source_location::current());

namespace detail {
template <class E>
std::string unwrap_error_text(const E& error) {
  if constexpr (fmt::is_formattable<E>::value) {
    return fmt::format("{}", error);
  } else {
    return "<error>";
  }
}
}  // namespace detail

template <class T, class E>
T unwrap_or_log(Result<T, E>&& result, std::source_location location = std::source_location::current()) {
  if (!result.has_value()) log_unwrap_failed(kResultUnwrapMessage, detail::unwrap_error_text(result.error()), location);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T unwrap_or_log(std::optional<T>&& value, std::source_location location = std::source_location::current()) {
  if (!value.has_value()) log_expect_failed(kOptionUnwrapMessage, location);
  return std::move(*value);
}

// With the caller's own text in place of the standard message.
template <class T, class E>
T expect_or_log(Result<T, E>&& result, std::string_view message,
                std::source_location location = std::source_location::current()) {
  if (!result.has_value()) log_unwrap_failed(message, detail::unwrap_error_text(result.error()), location);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T expect_or_log(std::optional<T>&& value, std::string_view message,
                std::source_location location = std::source_location::current()) {
  if (!value.has_value()) log_expect_failed(message, location);
  return std::move(*value);
}

}  // namespace brisel
