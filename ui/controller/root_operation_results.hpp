#pragma once
// The UI thread's side of root operations: starting one on the start-up code's runner with the
// context it was based on, and the runner's messages applied by the 150 ms timer: a commit request
// answered after checking that nothing changed, a saved state remembered, and the final outcome
// adopted (its saved address book, the window redrawn) with its detail carried out: QR frames,
// the contact card on the clipboard, the history consent, a recovery import staged for its roster
// check, the renewed roster queued for publication.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/clipboard.hpp"
#include "src/backend/backend_events.hpp"
#include "src/records/recovery.hpp"
#include "src/root_operations/root_operations.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/identity_callbacks.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/pairing_callbacks.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {

inline constexpr std::string_view kRootResultNoLongerApplies =
    "The local state, pairing request, or network changed during Windows verification; retry the action.";
inline constexpr std::string_view kRecoveryFileCreated =
    "Encrypted recovery file created. Keep the passphrase separate; Zantle cannot recover it.";
inline constexpr std::string_view kCardCopied = "Signed contact card copied to clipboard.";
inline constexpr std::string_view kHistorySharingEnabled =
    "Private Brisel history sharing enabled for this linked device. SMS/MMS, groups and attachment bytes remain "
    "separate.";
inline constexpr std::string_view kRecoveryAlreadyWaiting =
    "A recovery import is already waiting for its signed roster check.";
inline constexpr std::string_view kRecoveryChecking =
    "Recovery file authenticated. Checking the latest signed device roster before restoring\xe2\x80\xa6";
inline constexpr std::string_view kOfflineRenewLater = "Brisel is offline. Renew and publish after reconnecting.";

// A recovery file read and authenticated, waiting for the latest roster of its identity.
struct PendingRecoveryImport {
  std::shared_ptr<RecoveryPayload> recovered;
  std::string identity_id;
  std::string device_id;
  std::uint64_t check_id = 0;
};

// What waits on the UI thread between a root operation and the roster check after it.
struct RootOperationWaits {
  std::optional<PendingRecoveryImport> recovery_import;
  std::uint64_t recovery_request_counter = 0;
  // The book the worker saved for the current operation.
  std::optional<std::pair<std::uint64_t, AddressBook>> checkpoint;
};

struct RootResultServices {
  MessagingServices::StoreView refresh_contact_lists;
  MessagingServices::ContactView open_contact;
  MessagingServices::StoreView refresh_identity_view;
  QrRenderer render_qr;
  std::shared_ptr<platform::Clipboard> clipboard;
  // This identity's own card kept as the installation's account code; its text when refused.
  std::function<TextResult<void>(secure_store::SecureStore&, const AddressBook&, const ContactShareCard&)>
      apply_own_contact_code;
  // The rich contact code for the card; its text when it cannot be made.
  std::function<TextResult<std::string>(secure_store::SecureStore&, const AddressBook&, const ContactShareCard&)>
      build_rich_contact_code;
  // Queues the renewed roster's publication (the result's roster and root key pair, taken); the
  // refusal text. Unset: `queue_renewed_roster_publication`.
  std::function<TextResult<void>(BackendHandle&, const AddressBook&, root_result::RosterChanged&)> queue_publication;
};

// The book's identity ID and roster record key with the result's roster and root key pair, as the
// backend's roster publication job; the key pair is moved into the command, so a refused queue wipes it.
TextResult<void> queue_renewed_roster_publication(BackendHandle& backend, const AddressBook& book,
                                                  root_result::RosterChanged& changed);

// The runner of the start-up code as the handlers start operations on it.
StartRootOperation root_operation_starter(const ControllerState& state, std::shared_ptr<RootOperationController> runner,
                                          RootOperationServices services);

// The timer's third step: every message of the runner's channel.
void apply_root_operation_messages(const ControllerState& state, const WindowRef& ref, RootOperationController& runner,
                                   const UiCell<RootOperationWaits>& waits, const UiCell<LockedIdentity>& locked,
                                   const RootResultServices& services);

inline constexpr std::string_view kRecoveryRosterChecked =
    "Latest roster checked; waiting for Windows verification to apply recovery\xe2\x80\xa6";

// An own-roster lookup tied to the waiting recovery import: the import is taken out and, when the
// local identity is unchanged and the fetched roster moves forward, applied by a root operation.
void apply_recovery_roster_check(const ControllerState& state, const WindowRef& ref,
                                 const UiCell<RootOperationWaits>& waits, const StartRootOperation& start,
                                 const event::OwnRosterLookedUp& result);
void apply_recovery_roster_failure(const WindowRef& ref, const UiCell<RootOperationWaits>& waits,
                                   const event::OwnRosterLookupFailed& failure);

}  // namespace zantle::ui
