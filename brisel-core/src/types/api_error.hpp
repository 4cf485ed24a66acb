#pragma once
// BriselAPIError: the one error type of the framework's public operations. A plain value that owns
// its texts; never written to a document or the wire (its display text is carried instead).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class BriselAPIError {
 public:
  // Declaration order is the kind's index.
  enum class Kind : std::uint8_t {
    NotInitialized = 0,
    AlreadyInitialized = 1,
    Timeout = 2,
    TryAgain = 3,
    InvalidTarget = 4,
    NoConnection = 5,
    Shutdown = 6,
    KeyNotFound = 7,
    Internal = 8,
    Unimplemented = 9,
    ParseError = 10,
    InvalidArgument = 11,
    MissingArgument = 12,
    Generic = 13,
    TransactionNotFound = 14,
  };

  static BriselAPIError not_initialized() { return BriselAPIError(Kind::NotInitialized); }
  static BriselAPIError already_initialized() { return BriselAPIError(Kind::AlreadyInitialized); }
  static BriselAPIError timeout() { return BriselAPIError(Kind::Timeout); }
  static BriselAPIError shutdown() { return BriselAPIError(Kind::Shutdown); }
  static BriselAPIError try_again(std::string message) { return with_message(Kind::TryAgain, std::move(message)); }
  static BriselAPIError invalid_target(std::string message) { return with_message(Kind::InvalidTarget, std::move(message)); }
  static BriselAPIError no_connection(std::string message) { return with_message(Kind::NoConnection, std::move(message)); }
  static BriselAPIError key_not_found(OpaqueRecordKey key);
  static BriselAPIError internal(std::string message) { return with_message(Kind::Internal, std::move(message)); }
  static BriselAPIError unimplemented(std::string message) { return with_message(Kind::Unimplemented, std::move(message)); }
  static BriselAPIError parse_error(std::string message, std::string value);
  static BriselAPIError invalid_argument(std::string context, std::string argument, std::string value);
  static BriselAPIError missing_argument(std::string context, std::string argument);
  static BriselAPIError generic(std::string message) { return with_message(Kind::Generic, std::move(message)); }
  static BriselAPIError transaction_not_found(std::string message) {
    return with_message(Kind::TransactionNotFound, std::move(message));
  }

  // Any displayable value's display text becomes the message.
  template <class T>
  static BriselAPIError internal_from(const T& value) { return internal(fmt::format("{}", value)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& value() const { return value_; }
  const std::string& context() const { return context_; }
  const std::string& argument() const { return argument_; }
  const std::optional<OpaqueRecordKey>& key() const { return key_; }

  // Display text ("Parse error: 'm' with value 'v'", "TryAgain: m", ...).
  std::string to_string() const;
  // Diagnostic form for logs ("ParseError { message: \"m\", value: \"v\" }", "Timeout").
  std::string debug_string(bool alternate = false) const;
  // The level at which a failing API entry point logs "error = <display>".
  LogLevel log_level() const;

  friend bool operator==(const BriselAPIError&, const BriselAPIError&) = default;

 private:
  explicit BriselAPIError(Kind kind) : kind_(kind) {}
  static BriselAPIError with_message(Kind kind, std::string message) {
    BriselAPIError e(kind);
    e.message_ = std::move(message);
    return e;
  }

  Kind kind_;
  std::string message_;
  std::string value_;
  std::string context_;
  std::string argument_;
  std::optional<OpaqueRecordKey> key_;
};

std::string_view kind_name(BriselAPIError::Kind kind);

// InvalidArgument with the context (what was being done) and the argument's name; the value as the
// caller already formatted it.
inline BriselAPIError api_error_invalid_argument_fmt(std::string_view context, std::string_view argument,
                                                     std::string value) {
  return BriselAPIError::invalid_argument(std::string(context), std::string(argument), std::move(value));
}
// The same with any displayable value's display text (invalid_argument_typed_key in
// rpc_processor/coders/typed_key.hpp renders a typed key).
template <class T>
BriselAPIError api_error_invalid_argument_display(std::string_view context, std::string_view argument, const T& value) {
  return api_error_invalid_argument_fmt(context, argument, fmt::format("{}", value));
}

// Logs "error = <display>" under "brisel_api" at the kind's level; API entry points call it on failure.
void log_api_error(const BriselAPIError& error);

// The display text (test failure messages, streams).
std::ostream& operator<<(std::ostream& os, const BriselAPIError& error);

template <class T>
using APIResult = Result<T, BriselAPIError>;

}  // namespace brisel

template <>
struct fmt::formatter<brisel::BriselAPIError> : fmt::formatter<std::string_view> {
  auto format(const brisel::BriselAPIError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
