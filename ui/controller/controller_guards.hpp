#pragma once
// The flags every handler may consult, the guard that refuses work while a protected local update is
// being saved, and the window's close request.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/ui_cell.hpp"

namespace zantle::ui {

struct ControllerFlags {
  // A Windows verification or root operation is running.
  UiCell<bool> root_operation_pending{false};
  // Root-key work and the rewrite of the protected address book are being saved.
  UiCell<bool> protected_update_pending{false};
  // The node reports itself connected.
  UiCell<bool> network_connected{false};
  // The last request ID handed out.
  UiCell<std::uint64_t> message_request_counter{std::uint64_t{0}};
};

// The callbacks that the guard stops while a protected update is saved.
inline constexpr std::string_view kProtectedUpdateGuarded[] = {
    "save_profile",           "finish_pairing", "approve_pairing_request", "create_pairing_request",
    "remove_contact",         "mark_identity_verified", "delete_conversation", "save_contact",
    "sync_devices",           "clear_pending_pairing",  "import_contact_card",
};

// True, after telling the user, when a protected update is being saved and the action must wait.
bool refuse_during_protected_update(const ControllerFlags& flags, const WindowRef& ref);

// Wraps `handler` so that it first applies the guard.
template <class... A>
std::function<void(A...)> guarded_by_protected_update(ControllerFlags flags, WindowRef ref,
                                                      std::type_identity_t<std::function<void(A...)>> handler) {
  return [flags = std::move(flags), ref = std::move(ref), handler = std::move(handler)](A... args) {
    if (refuse_during_protected_update(flags, ref)) return;
    if (handler) handler(std::move(args)...);
  };
}

// The window's close request: close, unless a protected update is being saved.
bool answer_close_request(const ControllerFlags& flags, const WindowRef& ref);

// The next request ID, or nothing (the counter keeps its value) when it is exhausted.
std::optional<std::uint64_t> next_request_id(const ControllerFlags& flags);

}  // namespace zantle::ui
