#pragma once
// The two delivery timers. Every 8 s the dispatcher picks one next step for each verified contact
// ("keys", "start", "send" or "refresh") within that step's rate limit and queues a refresh of the
// contact's signed roster tagged with it; the result carries the step out. Every 1 s the pump
// checks the open conversation's session, polls the mailboxes, drops expired deliveries, serves the
// linked devices, advances the rich sessions, hands retry-ready deliveries to the backend, asks for
// acknowledgements and checks whether this device's one-time key packages were claimed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/controller/controller_state.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

inline constexpr std::uint64_t kKeysInterval = 30;
inline constexpr std::uint64_t kStartInterval = 30;
inline constexpr std::uint64_t kSendInterval = 8;
inline constexpr std::uint64_t kRefreshInterval = 60;
// A publication older than this asks for fresh key packages.
inline constexpr std::uint64_t kPublicationFreshSeconds = 299;

inline constexpr std::string_view kLostSession =
    "The authorized device or encryption context changed. Encryption will reconnect automatically when an "
    "authorized device is available.";

std::string_view dispatch_step_name(DispatchStep step);

void dispatch_pending_messages(const ControllerState& state, const WindowRef& ref, const MessagingServices& services);

// What the pump's clock reads: the monotonic instant for the session check's cadence.
using PumpClock = std::chrono::steady_clock;
void pump_secure_delivery(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                          PumpClock::time_point now_instant);

// Queues the outbox plan the planner finished since the last call, if any (the results timer and
// the pump call it). A plan is dropped while an update is protected, offline, without a backend
// or when the book now belongs to another identity or device.
void apply_finished_delivery_plan(const ControllerState& state, const MessagingServices& services);

// With services.wake_window_fills: the contact lists' refresh and, when `redraw` names the open
// contact once the fill runs, its conversation's redraw are asked for (and the fill body woken if
// it is not yet); true. Without: false, nothing asked, and the caller fills the window itself.
bool defer_window_fills(const ControllerState& state, const MessagingServices& services,
                        std::optional<std::int32_t> redraw);
// One deferred fill, the open conversation's redraw before the lists' refresh; wakes itself again
// while the other is left, so that each is a body of its own.
void run_deferred_window_fills(const ControllerState& state, const WindowRef& ref, const MessagingServices& services);

// The pump's step for this identity's other devices (history sharing), with the store, the book
// and the tracker it needs. The first failure ends the step for this tick; its text is returned for
// the caller to drop (nothing of it is shown).
std::optional<std::string> pump_linked_devices(const ControllerState& state, secure_store::SecureStore& store,
                                               const AddressBook& book, BackendHandle& backend,
                                               std::uint64_t now_unix, PumpClock::time_point now_instant);

}  // namespace zantle::ui
