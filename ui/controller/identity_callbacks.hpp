#pragma once
// Unlocking a saved identity and replacing the identity: both go to the root-operation worker,
// which asks for Windows verification first.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/controller/controller_state.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {

inline constexpr std::string_view kWaitingForVerification = "Waiting for Windows verification\xe2\x80\xa6";
inline constexpr std::string_view kWaitingToReplace =
    "Waiting for Windows verification to replace this identity\xe2\x80\xa6";

// The fingerprint of the protected address-book file while the saved identity awaits its unlock.
using LockedIdentity = std::optional<std::array<std::uint8_t, 32>>;

void unlock_identity(const ControllerState& state, const UiCell<LockedIdentity>& locked, const WindowRef& ref,
                     const StartRootOperation& start);
void replace_identity(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start);

inline constexpr std::string_view kWaitingForRichCode =
    "Waiting for Windows verification to create the rich contact code.";
// The installation's saved own share card goes out as a rich code; without a usable one a fresh
// card is signed with the rich flag.
void copy_rich_contact_code(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start);

}  // namespace zantle::ui
