#pragma once
// What a component's start-up step reports when it fails: an API error, which reaches the
// application unchanged, or a plain message (the registry's own refusals and components'
// general failures), which reaches it as an Internal error carrying the text.
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class ComponentError {
 public:
  // Implicit, so that `co_return Err(BriselAPIError::...)` works in a component's init.
  ComponentError(BriselAPIError error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static ComponentError message(std::string text) { return ComponentError(std::move(text)); }

  // The API error this failure carries, if it is one.
  const BriselAPIError* api_error() const { return std::get_if<BriselAPIError>(&value_); }
  bool is_api_error() const { return api_error() != nullptr; }
  // Printable text: the API error's display text or the message.
  std::string to_string() const;

  friend bool operator==(const ComponentError&, const ComponentError&) = default;

 private:
  explicit ComponentError(std::string text) : value_(std::move(text)) {}
  std::variant<BriselAPIError, std::string> value_;
};

using ComponentResult = Result<void, ComponentError>;

// A start-up failure as the application sees it: an API error unchanged, anything else as
// Internal with its printable text.
BriselAPIError api_error_from_report(ComponentError report);

}  // namespace brisel

// "{:#}" asks for the whole report with its causes: a component error is one text that already
// holds them, so it prints as "{}" does.
template <>
struct fmt::formatter<brisel::ComponentError> : fmt::formatter<std::string_view> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') ctx.advance_to(++it);
    return fmt::formatter<std::string_view>::parse(ctx);
  }
  auto format(const brisel::ComponentError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
