/*
 * Applies backend status texts and network state changes to the controller state and the window. A
 * connection marks the node as connected and asks for a roster refresh; a drop cancels what was
 * waiting and tells the user which steps were interrupted. State is updated whether or not the
 * window still exists, and the window is looked up again for its updates because it may have
 * closed.
 */
#include "ui/controller/network_state.hpp"

#include <fmt/format.h>

#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

namespace {

// Lowers ASCII letters only, independent of the locale, so "ROSTER" and "Roster" both match while
// other bytes stay unchanged.
bool names_roster(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("roster") != std::string::npos;
}

}  // namespace

std::string offline_cancellation_text(std::uint64_t total) {
  const bool one = total == 1;
  return fmt::format(
      "Brisel went offline; {} pending {} {} canceled. Committed messages stay queued for automatic retry, and the "
      "unsent draft is unchanged. Retry any interrupted chat action after reconnect.",
      total, one ? "operation" : "operations", one ? "was" : "were");
}

void apply_backend_status(NetworkState& state, const WindowRef& ref, std::string text) {
  // Copied here because the text is still searched and then moved into the window below.
  state.last_backend_status = text;
  if (!names_roster(text)) return;
  if (auto window = window_on_ui_thread(ref)) window->set_roster_status(std::move(text));
}

void apply_attachment_change(NetworkState& state, const ControllerFlags& flags, BackendRestartSchedule& schedule,
                             const NetworkStateServices& services, const WindowRef& ref, std::uint8_t network_state) {
  if (network_state == 1) {
    schedule.attached();
    if (auto window = window_on_ui_thread(ref)) window->set_network_detail("");
    // Set before the refresh is requested, so that the callback already sees the connection.
    flags.network_connected.set(true);
    if (services.queue_roster_refresh && services.queue_roster_refresh()) {
      if (auto window = window_on_ui_thread(ref)) window->set_roster_status(std::string(kAttachedCheckingRoster));
    }
  } else if (network_state != 0) {
    flags.network_connected.set(false);
    ++state.network_generation;
    const std::uint64_t total = services.cancel_inflight_requests ? services.cancel_inflight_requests() : 0;
    auto window = window_on_ui_thread(ref);
    if (total != 0 && window) window->set_conversation_status(offline_cancellation_text(total));
    // The take callback stands before the window test, so the waiting import is removed even when
    // no window can show the message. The two checks below keep the same order.
    if (services.take_pending_recovery_import && services.take_pending_recovery_import() && window) {
      window->set_recovery_status(std::string(kRecoveryInterruptedOffline));
    }
    if (services.take_pending_approval && services.take_pending_approval() && window) {
      window->set_pairing_status(std::string(kApprovalInterruptedOffline));
    }
    if (services.take_pending_finish && services.take_pending_finish() && window) {
      window->set_pairing_status(std::string(kFinishInterruptedOffline));
    }
  }
  if (auto window = window_on_ui_thread(ref)) {
    // Larger values are folded into 2, so 7 reads as disconnected.
    const std::uint8_t word = network_state <= 2 ? network_state : 2;
    window->set_network_status(word == 0 ? std::string(texts::kConnecting)
                               : word == 1 ? std::string("connected")
                                           : std::string(texts::kDisconnected));
    // Clears only the retry notice; any other status text stays.
    if (network_state == 1 && window->status_text() == texts::kBriselUnavailableRetrying) window->set_status_text("");
  }
}

}  // namespace zantle::ui
