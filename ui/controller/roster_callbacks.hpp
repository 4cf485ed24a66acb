#pragma once
// The profile page's roster actions and the 300 s refresh: two root operations (revocation and
// renewal, handed to the root-operation worker), three own-roster lookups queued for the backend,
// and the copy of the public ID.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "platform/src/clipboard.hpp"
#include "src/records/contacts.hpp"
#include "src/root_operations/root_operations.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

// Which status line a root operation reports to.
enum class ResultSurface : std::uint8_t {
  Status = 0,
  Identity = 1,
  Pairing = 2,
  RosterRenewal = 3,
  Revocation = 4,
  RecoveryExport = 5,
  ContactCard = 6,
  RecoveryImport = 8,
};

// Captures the operation's context from the stored book and starts the root-operation worker on
// `copy` (edited where the operation says so); its refusal text otherwise.
using StartRootOperation = std::function<brisel::Result<void, std::string>(const AddressBook& stored, AddressBook copy,
                                                                           RootOperation, ResultSurface)>;

inline constexpr std::string_view kCannotRevokeSelf = "Choose another active device; this device cannot revoke itself.";
inline constexpr std::string_view kWaitingToRevoke = "Waiting for Windows verification to revoke the device\xe2\x80\xa6";
inline constexpr std::string_view kWaitToPublish = "Wait for Brisel to connect before publishing the roster.";
inline constexpr std::string_view kNoLocalCredential = "This installation has no local device credential.";
inline constexpr std::string_view kRevokedOrUnlisted = "This device is revoked or unlisted and cannot publish the roster.";
inline constexpr std::string_view kWaitingToRenew =
    "Waiting for Windows verification to renew the signed roster\xe2\x80\xa6";
inline constexpr std::string_view kIdCopied = "Public Zantle ID copied.";
inline constexpr std::string_view kWaitToRefresh = "Wait for Brisel to connect before refreshing the roster.";
inline constexpr std::string_view kCreateBeforeRefresh = "Create or pair this device before refreshing a roster.";
inline constexpr std::string_view kRefreshingRoster = "Refreshing and verifying the signed roster from Brisel\xe2\x80\xa6";
inline constexpr std::string_view kWaitToSync = "Wait for Brisel to connect before syncing contacts.";
inline constexpr std::string_view kCreateBeforeSync = "Create or pair this device before syncing.";
inline constexpr std::string_view kRefreshingBeforeSync = "Refreshing the signed roster before device sync\xe2\x80\xa6";

// This device's active entry: the first unrevoked entry whose credential equals the book's.
bool roster_lists_this_device(const AddressBook& book, const SignedDeviceRoster& roster);

// After the consent for `device_id` was stored: its roster row shows the new choice, so the same
// button can switch it back (the rows are otherwise rebuilt only by an identity refresh).
void show_history_sharing(window::MainWindowPort& window, std::string_view device_id, bool enabled);

void revoke_device(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start,
                   std::string_view device_id);
void copy_identity_id(const ControllerState& state, const WindowRef& ref, platform::Clipboard& clipboard);
void publish_device_roster(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start);
void refresh_device_roster(const ControllerState& state, const WindowRef& ref);
void sync_devices(const ControllerState& state, const WindowRef& ref);
// The 300 s timer's body: a silent lookup while connected with an identity and a backend.
void queue_periodic_roster_refresh(const ControllerState& state);
// The lookup the node's attachment asks for: queued only with an identity, its roster record key
// and a backend; whether one was queued.
bool queue_attached_roster_refresh(const ControllerState& state);

}  // namespace zantle::ui
