#pragma once
// The pairing dialog's steps on the UI thread: the existing device signs an invitation (a root
// operation) and approves a request after a check of the latest published roster; the new device
// makes its request from the invitation and keeps its keys in the protected address book; "Clear
// pending" forgets every piece of it. Pasted or scanned frames are collected until the payload is
// whole.
#include <string>
#include <string_view>

#include "src/backend/backend_events.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/pairing_callbacks.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {

inline constexpr std::string_view kPublishBeforeInvitation =
    "Publish this identity's signed roster before creating a pairing invitation.";
inline constexpr std::string_view kWaitingToSignInvitation = "Waiting for Windows verification to sign the invitation\xe2\x80\xa6";
inline constexpr std::string_view kAlreadyHasIdentity =
    "This device already has an identity. Use the existing device to create an invitation.";
inline constexpr std::string_view kNotAnInvitation = "The pasted data is not a pairing invitation.";
inline constexpr std::string_view kWaitBeforeApproving =
    "Wait for Brisel to connect before approving a device; Zantle must check the current signed roster first.";
inline constexpr std::string_view kApprovalWaiting = "A pairing approval is already waiting for the latest roster check.";
inline constexpr std::string_view kNotARequest = "The pasted data is not a pairing request.";
inline constexpr std::string_view kRequestInvalid = "The pairing request signature or invitation is invalid or expired.";
inline constexpr std::string_view kRequestOtherIdentity = "The pairing request belongs to a different Zantle identity.";
inline constexpr std::string_view kRevokedCannotApprove = "A revoked or unlisted device cannot approve a new pairing.";
inline constexpr std::string_view kCheckingBeforeApproval =
    "Checking Brisel for the latest signed roster before authorizing this device\xe2\x80\xa6";
inline constexpr std::string_view kPendingCleared = "Local pending pairing data cleared.";
inline constexpr std::string_view kApprovalRosterChecked =
    "Latest roster checked; waiting for Windows verification to approve pairing\xe2\x80\xa6";

struct PairingServices {
  std::function<TextResult<void>(const AddressBook&)> save;
  QrRenderer render_qr;
};

void create_pairing_invitation(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start);
void create_pairing_request(const ControllerState& state, const WindowRef& ref, const PairingServices& services,
                            std::string_view text);
void approve_pairing_request(const ControllerState& state, const WindowRef& ref, std::string_view text);
void clear_pending_pairing(const ControllerState& state, const WindowRef& ref, const PairingServices& services);

inline constexpr std::string_view kCheckingGrantRoster =
    "Checking Brisel to confirm the pairing grant's roster was published and has not been superseded\xe2\x80\xa6";
void finish_pairing(const ControllerState& state, const WindowRef& ref, std::string_view text);
// The roster lookup tied to the waiting finish: the grant checked against the published roster and
// the identity adopted; and its failure.
void apply_finish_roster_check(const ControllerState& state, const WindowRef& ref, const PairingServices& services,
                               const MessagingServices::StoreView& refresh_identity_view,
                               const event::OwnRosterLookedUp& result);
void apply_finish_roster_failure(const ControllerState& state, const WindowRef& ref,
                                 const event::OwnRosterLookupFailed& failure);

// The roster lookup tied to the waiting approval, and its failure.
void apply_approval_roster_check(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start,
                                 const event::OwnRosterLookedUp& result);
void apply_approval_roster_failure(const ControllerState& state, const WindowRef& ref,
                                   const event::OwnRosterLookupFailed& failure);

}  // namespace zantle::ui
