#pragma once
// The outcome of a network operation. Expected network failures (a peer gone, a bad frame, a
// time-out) are NetworkResult kinds; an IoError is a failure of the operation itself.
// Network operations return IoResult<NetworkResult<T>>.
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brisel-tools/src/result.hpp"

namespace brisel {

enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  HostUnreachable,
  NetworkUnreachable,
};

// "Other", "ConnectionRefused", ...
std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  // The OS error code, when the error came from the OS.
  std::optional<int> raw_os_error;

  static IoError other(std::string message) { return {IoErrorKind::Other, std::move(message), std::nullopt}; }
  static IoError of_kind(IoErrorKind kind, std::string message) { return {kind, std::move(message), std::nullopt}; }
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);

  // Display text: the message, or for an OS error its description and code.
  std::string to_string() const;
};

template <class T>
using IoResult = Result<T, IoError>;

enum class NetworkResultKind : std::uint8_t { Timeout, ServiceUnavailable, NoConnection, AlreadyExists, InvalidMessage, Value };

template <class T = void>
class NetworkResult {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // Timeout; exists for containers and for Asio's plumbing, which default-constructs results.
  NetworkResult() = default;

  static NetworkResult timeout() { return NetworkResult(std::in_place_index<0>, std::monostate{}); }
  static NetworkResult service_unavailable(std::string text) { return NetworkResult(std::in_place_index<1>, std::move(text)); }
  static NetworkResult no_connection(IoError e) { return NetworkResult(std::in_place_index<2>, std::move(e)); }
  static NetworkResult already_exists(IoError e) { return NetworkResult(std::in_place_index<3>, std::move(e)); }
  static NetworkResult invalid_message(std::string text) { return NetworkResult(std::in_place_index<4>, std::move(text)); }
  static NetworkResult value(value_type v = {}) { return NetworkResult(std::in_place_index<5>, std::move(v)); }

  NetworkResultKind kind() const { return static_cast<NetworkResultKind>(v_.index()); }
  bool is_value() const { return v_.index() == 5; }
  bool is_timeout() const { return v_.index() == 0; }
  explicit operator bool() const { return is_value(); }

  value_type& get() & { return std::get<5>(v_); }
  const value_type& get() const& { return std::get<5>(v_); }
  value_type&& get() && { return std::get<5>(std::move(v_)); }
  value_type* operator->() { return &std::get<5>(v_); }
  value_type& operator*() { return std::get<5>(v_); }
  const value_type& operator*() const { return std::get<5>(v_); }

  // The text of ServiceUnavailable / InvalidMessage; empty otherwise.
  std::string_view text() const {
    if (v_.index() == 1) return std::get<1>(v_);
    if (v_.index() == 4) return std::get<4>(v_);
    return {};
  }
  // The I/O error of NoConnection / AlreadyExists; null otherwise.
  const IoError* io_error() const {
    if (v_.index() == 2) return &std::get<2>(v_);
    if (v_.index() == 3) return &std::get<3>(v_);
    return nullptr;
  }

  // Carries a non-value outcome over to another value type. Must not be called on a Value.
  template <class U>
  NetworkResult<U> cast() const {
    switch (v_.index()) {
      case 0: return NetworkResult<U>::timeout();
      case 1: return NetworkResult<U>::service_unavailable(std::get<1>(v_));
      case 2: return NetworkResult<U>::no_connection(std::get<2>(v_));
      case 3: return NetworkResult<U>::already_exists(std::get<3>(v_));
      case 4: return NetworkResult<U>::invalid_message(std::get<4>(v_));
      default: break;
    }
    cast_of_value_failed();
  }

  // Printable form: "Timeout", "ServiceUnavailable(text)", "NoConnection(Kind)",
  // "AlreadyExists(Kind)", "InvalidMessage(text)" or "Value" (never the value itself).
  std::string to_string() const {
    switch (v_.index()) {
      case 0: return "Timeout";
      case 1: return fmt::format("ServiceUnavailable({})", std::get<1>(v_));
      case 2: return fmt::format("NoConnection({})", io_error_kind_name(std::get<2>(v_).kind));
      case 3: return fmt::format("AlreadyExists({})", io_error_kind_name(std::get<3>(v_).kind));
      case 4: return fmt::format("InvalidMessage({})", std::get<4>(v_));
      default: return "Value";
    }
  }

 private:
  template <std::size_t I, class A>
  NetworkResult(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
  [[noreturn]] static void cast_of_value_failed();

  std::variant<std::monostate, std::string, IoError, IoError, std::string, value_type> v_;
};

[[noreturn]] void network_result_cast_of_value();
template <class T>
void NetworkResult<T>::cast_of_value_failed() { network_result_cast_of_value(); }

// The structured printer's form of a network result: its printable form above.
template <class T>
std::string debug_form(const NetworkResult<T>& result, bool = false) {
  return result.to_string();
}

// InvalidMessage carrying the text (input from a peer that is malformed or fails a check).
template <class T = void>
NetworkResult<T> network_result_invalid_message(std::string_view text) {
  return NetworkResult<T>::invalid_message(std::string(text));
}
// NoConnection carrying an I/O error of kind Other with the text.
template <class T = void>
NetworkResult<T> network_result_no_connection_other(std::string_view text) {
  return NetworkResult<T>::no_connection(IoError::other(std::string(text)));
}

// Classifies an I/O error: the NetworkResult it stands for, or nothing when it stays an error.
std::optional<NetworkResult<void>> classify_io_error(const IoError& error);

// Success becomes Value; a classified error its NetworkResult; any other error stays an error.
template <class T>
IoResult<NetworkResult<T>> io_error_to_network_result(IoResult<T>&& result) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return NetworkResult<T>::value();
    } else {
      return NetworkResult<T>::value(std::move(*result));
    }
  }
  auto classified = classify_io_error(result.error());
  if (!classified) return Err(std::move(result.error()));
  return classified->template cast<T>();
}

// Logs a non-Value outcome at DEBUG under `target` (only when that target is enabled):
// "No connection(...) at file@line:column in operation" followed by `extra`.
void log_network_result_text(std::string_view target, NetworkResultKind kind, std::string_view payload,
                             std::string_view operation, std::string_view extra, const std::source_location& location);

// The same line under a caller's own target (the native network logs its outcomes under "net").
template <class T>
void log_network_result_under(std::string_view target, const NetworkResult<T>& result, std::string_view operation,
                              std::string_view extra = {},
                              std::source_location location = std::source_location::current()) {
  if (result.is_value()) return;
  std::string payload;
  if (const IoError* e = result.io_error()) {
    payload = e->to_string();
  } else {
    payload = std::string(result.text());
  }
  log_network_result_text(target, result.kind(), payload, operation, extra, location);
}

// Under "network_result", the target that switches the logging of network outcomes on.
template <class T>
void log_network_result(const NetworkResult<T>& result, std::string_view operation, std::string_view extra = {},
                        std::source_location location = std::source_location::current()) {
  log_network_result_under("network_result", result, operation, extra, location);
}

}  // namespace brisel

template <class T>
struct fmt::formatter<brisel::NetworkResult<T>> : fmt::formatter<std::string_view> {
  auto format(const brisel::NetworkResult<T>& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<brisel::IoError> : fmt::formatter<std::string_view> {
  auto format(const brisel::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
