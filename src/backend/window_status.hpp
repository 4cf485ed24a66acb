#pragma once
// The backend's status and node state in the window: the status line and the network status word.
// A template over the window, so the window port and the stand-in window both take it.
#include <array>
#include <string>
#include <string_view>

#include "src/backend/backend_events.hpp"

namespace zantle {

// NodeState 0, 1, 2; any other byte reads as unavailable.
inline constexpr std::array<std::string_view, 3> kNetworkStatusWords{"connecting", "connected", "disconnected"};

inline std::string_view network_status_word(std::uint8_t state) {
  return state < kNetworkStatusWords.size() ? kNetworkStatusWords[state] : kNetworkStatusWords[2];
}

// True when the event was a Status or a NodeState (and was applied).
template <class Window>
bool apply_backend_status(Window& window, const BackendEvent& e) {
  if (const auto* status = std::get_if<event::Status>(&e)) {
    window.set_status_text(status->text);
    return true;
  }
  if (const auto* node = std::get_if<event::NodeState>(&e)) {
    window.set_network_status(std::string(network_status_word(node->state)));
    return true;
  }
  return false;
}

}  // namespace zantle
