#include "brisel-core/src/types/api_error.hpp"

#include <ostream>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

std::string api_error_quoted(std::string_view text) { return debug_quoted(text); }

}  // namespace

BriselAPIError BriselAPIError::key_not_found(OpaqueRecordKey key) {
  BriselAPIError e(Kind::KeyNotFound);
  e.key_ = std::move(key);
  return e;
}

BriselAPIError BriselAPIError::parse_error(std::string message, std::string value) {
  BriselAPIError e(Kind::ParseError);
  e.message_ = std::move(message);
  e.value_ = std::move(value);
  return e;
}

BriselAPIError BriselAPIError::invalid_argument(std::string context, std::string argument, std::string value) {
  BriselAPIError e(Kind::InvalidArgument);
  e.context_ = std::move(context);
  e.argument_ = std::move(argument);
  e.value_ = std::move(value);
  return e;
}

BriselAPIError BriselAPIError::missing_argument(std::string context, std::string argument) {
  BriselAPIError e(Kind::MissingArgument);
  e.context_ = std::move(context);
  e.argument_ = std::move(argument);
  return e;
}

std::string_view kind_name(BriselAPIError::Kind kind) {
  using K = BriselAPIError::Kind;
  switch (kind) {
    case K::NotInitialized: return "NotInitialized";
    case K::AlreadyInitialized: return "AlreadyInitialized";
    case K::Timeout: return "Timeout";
    case K::TryAgain: return "TryAgain";
    case K::InvalidTarget: return "InvalidTarget";
    case K::NoConnection: return "NoConnection";
    case K::Shutdown: return "Shutdown";
    case K::KeyNotFound: return "KeyNotFound";
    case K::Internal: return "Internal";
    case K::Unimplemented: return "Unimplemented";
    case K::ParseError: return "ParseError";
    case K::InvalidArgument: return "InvalidArgument";
    case K::MissingArgument: return "MissingArgument";
    case K::Generic: return "Generic";
    case K::TransactionNotFound: return "TransactionNotFound";
  }
  return "Unknown";
}

std::string BriselAPIError::to_string() const {
  using K = Kind;
  switch (kind_) {
    case K::NotInitialized: return "Not initialized";
    case K::AlreadyInitialized: return "Already initialized";
    case K::Timeout: return "Timeout";
    case K::TryAgain: return "TryAgain: " + message_;
    case K::InvalidTarget: return "Invalid target: " + message_;
    case K::NoConnection: return "No connection: " + message_;
    case K::Shutdown: return "Shutdown";
    case K::KeyNotFound: return "Key not found: " + (key_ ? typed_key_display(*key_) : std::string());
    case K::Internal: return "Internal: " + message_;
    case K::Unimplemented: return "Unimplemented: " + message_;
    case K::ParseError: return "Parse error: '" + message_ + "' with value '" + value_ + "'";
    case K::InvalidArgument:
      return "Invalid argument: '" + context_ + "' for '" + argument_ + "' with value '" + value_ + "'";
    case K::MissingArgument: return "Missing argument: '" + context_ + "' for '" + argument_ + "'";
    case K::Generic: return "Generic: " + message_;
    case K::TransactionNotFound: return "Transaction not found: " + message_;
  }
  return {};
}

std::string BriselAPIError::debug_string(bool alternate) const {
  using K = Kind;
  DebugStruct out(kind_name(kind_), alternate);
  switch (kind_) {
    case K::NotInitialized:
    case K::AlreadyInitialized:
    case K::Timeout:
    case K::Shutdown:
      break;
    case K::KeyNotFound:
      out.field("key", key_ ? debug_form(*key_) : std::string("None"));
      break;
    case K::ParseError:
      out.field("message", api_error_quoted(message_)).field("value", api_error_quoted(value_));
      break;
    case K::InvalidArgument:
      out.field("context", api_error_quoted(context_)).field("argument", api_error_quoted(argument_)).field("value", api_error_quoted(value_));
      break;
    case K::MissingArgument:
      out.field("context", api_error_quoted(context_)).field("argument", api_error_quoted(argument_));
      break;
    default:
      out.field("message", api_error_quoted(message_));
  }
  return out.finish();
}

LogLevel BriselAPIError::log_level() const {
  switch (kind_) {
    case Kind::NoConnection:
    case Kind::KeyNotFound:
    case Kind::Unimplemented:
      return LogLevel::Warn;
    case Kind::Timeout:
    case Kind::TryAgain:
    case Kind::TransactionNotFound:
      return LogLevel::Debug;
    default:
      return LogLevel::Error;
  }
}

std::ostream& operator<<(std::ostream& os, const BriselAPIError& error) { return os << error.to_string(); }

void log_api_error(const BriselAPIError& error) {
  BRISEL_LOG(error.log_level(), "brisel_api", "error = {}", error.to_string());
}

}  // namespace brisel
