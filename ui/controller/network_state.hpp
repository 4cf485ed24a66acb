#pragma once
// The backend's status texts and the node's network state as the UI thread applies them: the last
// status for the detail line, roster texts for the roster section, and on the attachment change the
// restart schedule, the connected flag, the roster refresh on reconnect, and on a drop the end of
// every request that waits for the backend.
#include <cstdint>
#include <functional>
#include <string>

#include "ui/controller/controller_guards.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/result_timer.hpp"

namespace zantle::ui {

struct NetworkState {
  std::string last_backend_status;
  // Advanced on every drop; root operations record it.
  std::uint64_t network_generation = 0;
};

// What the attachment change asks of the rest of the controller (doubles until those land).
struct NetworkStateServices {
  // Queues a plain own-roster lookup when an identity, its roster record key and a backend exist;
  // false when nothing could be queued for want of them.
  std::function<bool()> queue_roster_refresh;
  // Empties the maps of requests in flight; how many counted entries they held.
  std::function<std::uint64_t()> cancel_inflight_requests;
  // Takes the waiting recovery import, pairing approval, pairing finish out; whether there was one.
  std::function<bool()> take_pending_recovery_import;
  std::function<bool()> take_pending_approval;
  std::function<bool()> take_pending_finish;
};

inline constexpr std::string_view kAttachedCheckingRoster =
    "Brisel attached; checking for a newer signed device roster\xe2\x80\xa6";
inline constexpr std::string_view kRecoveryInterruptedOffline =
    "The public Brisel network became unavailable before the latest roster check; recovery was not applied. "
    "Reconnect and select the recovery file again.";
inline constexpr std::string_view kApprovalInterruptedOffline =
    "The public Brisel network became unavailable before the latest roster check; the device request was not "
    "approved.";
inline constexpr std::string_view kFinishInterruptedOffline =
    "The public Brisel network became unavailable before the published roster could be checked; pairing was not "
    "completed. The local request remains available to retry.";

// "Brisel went offline; {} pending ... canceled. ..." for `total` cancelled requests.
std::string offline_cancellation_text(std::uint64_t total);

void apply_backend_status(NetworkState& state, const WindowRef& ref, std::string text);

// 0 connecting, 1 connected, 2 disconnected (any other byte reads as disconnected).
void apply_attachment_change(NetworkState& state, const ControllerFlags& flags, BackendRestartSchedule& schedule,
                             const NetworkStateServices& services, const WindowRef& ref, std::uint8_t network_state);

}  // namespace zantle::ui
