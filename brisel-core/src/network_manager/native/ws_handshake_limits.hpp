#pragma once
// Bounds on an incoming WebSocket upgrade request, checked before the upgrade answer: at most 24
// header lines, each at most 512 bytes of name plus value. A refused request is answered with a
// bare HTTP 404 and never upgraded.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace brisel {

inline constexpr std::size_t kWsMaxHeaderLines = 24;
inline constexpr std::size_t kWsMaxHeaderLineBytes = 512;
inline constexpr unsigned kWsRefusedStatus = 404;

// One (name, value) pair per header line, repeated names included.
inline bool ws_handshake_headers_acceptable(std::span<const std::pair<std::string_view, std::string_view>> headers) {
  if (headers.size() > kWsMaxHeaderLines) return false;
  for (const auto& [name, value] : headers) {
    if (name.size() + value.size() > kWsMaxHeaderLineBytes) return false;
  }
  return true;
}

}  // namespace brisel
