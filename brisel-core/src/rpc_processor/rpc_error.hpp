#pragma once
// RPCError: the error of the RPC layer (processor, message coders, operation handlers). A kind and
// a message; displayed as "[RPCError: Kind(message)]".
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/result.hpp"

namespace brisel {

class RPCError {
 public:
  // Declaration order is the kind's index.
  enum class Kind : std::uint8_t {
    Unimplemented = 0,
    InvalidFormat = 1,
    Protocol = 2,
    Internal = 3,
    Network = 4,
    TryAgain = 5,
    Ignore = 6,
  };

  RPCError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static RPCError unimplemented(std::string message) { return {Kind::Unimplemented, std::move(message)}; }
  static RPCError invalid_format(std::string message) { return {Kind::InvalidFormat, std::move(message)}; }
  static RPCError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
  static RPCError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static RPCError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static RPCError try_again(std::string message) { return {Kind::TryAgain, std::move(message)}; }
  static RPCError ignore(std::string message) { return {Kind::Ignore, std::move(message)}; }

  // Any displayable value (a send failure) as Network.
  template <class T>
  static RPCError network_from(const T& value) { return network(fmt::format("{}", value)); }
  // An error report of this node's own components as Internal.
  template <class T>
  static RPCError internal_from(const T& value) { return internal(fmt::format("{}", value)); }

  // A count or length that overflowed its integer type: the text, ": ", the overflow's description.
  static RPCError internal_length_overflow(std::string_view message);
  static RPCError protocol_length_overflow(std::string_view message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "[RPCError: Protocol(message)]"
  std::string to_string() const;
  // Protocol("message")
  std::string debug_string() const;

  friend bool operator==(const RPCError&, const RPCError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using RPCResult = Result<T, RPCError>;

inline constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

std::string_view kind_name(RPCError::Kind kind);

// A BriselAPIError met while decoding or validating received data: Protocol with its display text.
RPCError rpc_error_from_api_error(const BriselAPIError& error);
// A BriselAPIError of this node's own components: Internal with its display text.
RPCError rpc_error_internal_from_api_error(const BriselAPIError& error);
// The Cap'n Proto runtime's error text as Protocol.
RPCError rpc_error_from_capnp_text(std::string_view text);
// Protocol with the message, ": " and the cause's display text.
template <class Cause>
RPCError rpc_error_protocol_with_cause(std::string_view message, const Cause& cause) {
  return RPCError::protocol(fmt::format("{}: {}", message, cause));
}
// Protocol with the message, ": " and "number too large to fit in target type".
RPCError rpc_error_protocol_length_overflow(std::string_view message);

// The one conversion for callers that expect a BriselAPIError, the message kept: Unimplemented
// stays; InvalidFormat, Protocol and Network become NoConnection (a peer or the network failed,
// not this node); Internal stays; TryAgain stays; Ignore becomes Generic (so a shutdown reads
// "fanout cancelled").
BriselAPIError rpc_error_to_api_error(const RPCError& error);

std::ostream& operator<<(std::ostream& os, const RPCError& error);

}  // namespace brisel

template <>
struct fmt::formatter<brisel::RPCError> : fmt::formatter<std::string_view> {
  auto format(const brisel::RPCError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
