#include "brisel-tools/src/network_result.hpp"

#include <cerrno>
#include <cstring>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
  }
  return "Other";
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return {io_error_kind_from_errno(err), std::strerror(err), err};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return {IoErrorKind::Other, ec.message(), std::nullopt};
}

std::string IoError::to_string() const {
  if (raw_os_error) return fmt::format("{} (os error {})", message, *raw_os_error);
  return message;
}

void network_result_cast_of_value() {
  panic("brisel_tools::network_result", "a Value network result cannot change its value type");
}

std::optional<NetworkResult<void>> classify_io_error(const IoError& error) {
  switch (error.kind) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::UnexpectedEof:
    // This host's own codes for an unreachable host or network.
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
      return NetworkResult<void>::no_connection(error);
    case IoErrorKind::AddrInUse:
    case IoErrorKind::AddrNotAvailable:
      return NetworkResult<void>::already_exists(error);
    case IoErrorKind::InvalidData:
      return NetworkResult<void>::invalid_message(error.to_string());
    case IoErrorKind::TimedOut:
      return NetworkResult<void>::timeout();
    default:
      break;
  }
  if (error.raw_os_error) {
    switch (*error.raw_os_error) {
      case 110:
      case 118:
      case 10051:
      case 10052:
        return NetworkResult<void>::no_connection(error);
      default:
        break;
    }
  }
  return std::nullopt;
}

void log_network_result_text(std::string_view target, NetworkResultKind kind, std::string_view payload,
                             std::string_view operation, std::string_view extra, const std::source_location& location) {
  if (!log_enabled(LogLevel::Debug, target)) return;
  std::string head;
  switch (kind) {
    case NetworkResultKind::Timeout: head = "Timeout"; break;
    case NetworkResultKind::ServiceUnavailable: head = fmt::format("ServiceUnavailable({})", payload); break;
    case NetworkResultKind::NoConnection: head = fmt::format("No connection({})", payload); break;
    case NetworkResultKind::AlreadyExists: head = fmt::format("Already exists({})", payload); break;
    case NetworkResultKind::InvalidMessage: head = fmt::format("Invalid message({})", payload); break;
    case NetworkResultKind::Value: return;
  }
  emit_log(LogLevel::Debug, target,
           fmt::format("{} at {}@{}:{} in {}{}", head, location.file_name(), location.line(), location.column(),
                       operation, extra));
}

}  // namespace brisel
