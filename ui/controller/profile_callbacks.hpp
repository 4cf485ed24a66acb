#pragma once
// The profile page, the roster's history-sharing switch and the recovery dialog: the profile is
// saved at once; signing the card, exporting or importing a recovery file and enabling history
// sharing go to the root-operation worker; the two file pickers use the platform's dialog.
#include <functional>
#include <string>
#include <string_view>

#include "brisel-tools/src/secret.hpp"
#include "platform/src/file_dialog.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {

inline constexpr std::string_view kProfileSaved = "Profile saved on this PC.";
inline constexpr std::string_view kProfileSavedCopyCard = "Profile saved. Copy the card to share it.";
inline constexpr std::string_view kSigningCard =
    "Saving the profile and waiting for Windows verification to sign its card\xe2\x80\xa6";
inline constexpr std::string_view kPassphrasesDiffer = "The recovery passphrases do not match.";
inline constexpr std::string_view kRotateExposedIdentity =
    "Rotate this exposed legacy identity before creating a recovery file.";
inline constexpr std::string_view kEncryptingRecovery =
    "Waiting for Windows verification to encrypt the recovery file\xe2\x80\xa6";
inline constexpr std::string_view kConnectBeforeImport =
    "Wait for Brisel to connect before importing recovery so Zantle can check the latest device revocations.";
inline constexpr std::string_view kImportAlreadyWaiting = "A recovery import is already waiting for its signed roster check.";
inline constexpr std::string_view kReadingRecovery = "Reading and authenticating the encrypted recovery file\xe2\x80\xa6";
inline constexpr std::string_view kSharingHistory =
    "Waiting for Windows verification to share private Brisel history. SMS/MMS and attachment bytes are excluded.";
inline constexpr std::string_view kWaitForAccountUpdate = "Wait for the protected account update.";
inline constexpr std::string_view kSharingDisabled = "History sharing disabled. Existing copies cannot be recalled.";
inline constexpr std::string_view kNewFilenameEachExport =
    "Choose a new filename for each export. Existing recovery files are never overwritten.";

struct ProfileServices {
  std::function<brisel::Result<void, std::string>(const AddressBook&)> save;
  StartRootOperation start;
  // Whether a recovery import waits for its roster check (kept by the recovery continuation).
  std::function<bool()> recovery_import_pending;
  // Empty: no dialog can be shown and the pickers do nothing.
  std::shared_ptr<platform::FileDialog> file_dialog;
};

void save_profile(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                  std::string_view name, std::string_view phone, std::string_view email);
void copy_contact_card(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                       std::string_view name, std::string_view phone, std::string_view email);
void export_recovery_file(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                          std::string_view path, brisel::SecretString passphrase, brisel::SecretString confirmation);
void import_recovery_file(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                          std::string_view path, brisel::SecretString passphrase);
void set_history_sharing(const ControllerState& state, const WindowRef& ref, const ProfileServices& services,
                         std::string_view device_id, bool enabled);
void choose_recovery_export_path(const WindowRef& ref, const ProfileServices& services);
void browse_recovery_file(const WindowRef& ref, const ProfileServices& services);

}  // namespace zantle::ui
