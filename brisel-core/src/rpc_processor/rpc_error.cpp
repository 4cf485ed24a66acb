/*
 * Renders RPC errors as text and converts them from and to API errors. Both text forms take the
 * kind's name from the same switch. A round trip loses the kind: Network leaves as no_connection,
 * and the inbound helpers return Protocol or Internal without looking at the API error's own kind.
 */
#include "brisel-core/src/rpc_processor/rpc_error.hpp"

#include <ostream>

namespace brisel {

std::string_view kind_name(RPCError::Kind kind) {
  switch (kind) {
    case RPCError::Kind::Unimplemented: return "Unimplemented";
    case RPCError::Kind::InvalidFormat: return "InvalidFormat";
    case RPCError::Kind::Protocol: return "Protocol";
    case RPCError::Kind::Internal: return "Internal";
    case RPCError::Kind::Network: return "Network";
    case RPCError::Kind::TryAgain: return "TryAgain";
    case RPCError::Kind::Ignore: return "Ignore";
  }
  // Reached only by a value outside the enumerators, such as a Kind cast from 7.
  return "Unknown";
}

RPCError RPCError::internal_length_overflow(std::string_view message) {
  return internal(fmt::format("{}: {}", message, kNumberTooLarge));
}

RPCError RPCError::protocol_length_overflow(std::string_view message) {
  return protocol(fmt::format("{}: {}", message, kNumberTooLarge));
}

std::string RPCError::to_string() const { return fmt::format("[RPCError: {}({})]", kind_name(kind_), message_); }

std::string RPCError::debug_string() const {
  std::string escaped;
  for (char c : message_) {
    // Only quotes and backslashes are escaped: the message a"b under Protocol gives
    // Protocol("a\"b"). Newlines and other control characters pass through unchanged.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("{}(\"{}\")", kind_name(kind_), escaped);
}

RPCError rpc_error_from_api_error(const BriselAPIError& error) { return RPCError::protocol(error.to_string()); }

// The kind chosen here matters later: rpc_error_to_api_error turns Internal into internal, but
// Protocol into no_connection.
RPCError rpc_error_internal_from_api_error(const BriselAPIError& error) {
  return RPCError::internal(error.to_string());
}

RPCError rpc_error_from_capnp_text(std::string_view text) { return RPCError::protocol(std::string(text)); }

RPCError rpc_error_protocol_length_overflow(std::string_view message) {
  return RPCError::protocol_length_overflow(message);
}

BriselAPIError rpc_error_to_api_error(const RPCError& error) {
  switch (error.kind()) {
    case RPCError::Kind::Unimplemented: return BriselAPIError::unimplemented(error.message());
    case RPCError::Kind::InvalidFormat:
    case RPCError::Kind::Protocol:
    case RPCError::Kind::Network: return BriselAPIError::no_connection(error.message());
    case RPCError::Kind::Internal: return BriselAPIError::internal(error.message());
    case RPCError::Kind::TryAgain: return BriselAPIError::try_again(error.message());
    case RPCError::Kind::Ignore: return BriselAPIError::generic(error.message());
  }
  // A kind outside the enumerators counts as internal, with its message kept.
  return BriselAPIError::internal(error.message());
}

std::ostream& operator<<(std::ostream& os, const RPCError& error) { return os << error.to_string(); }

}  // namespace brisel
