#pragma once
// What each root operation does on the root-operation worker: its checks before the user's
// verification, the root-key work after it, its commit point and the result the UI gets. Only the
// worker's copy of the address book changes; the UI installs what the outcome carries.
#include <array>
#include <cstdint>
#include <string>
#include <memory>
#include <variant>

#include "src/identity/identity_creation.hpp"
#include "src/records/pairing.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_operations/root_operation_worker.hpp"

namespace zantle {

namespace root_op {
struct UnlockSavedIdentity {
  std::array<std::uint8_t, 32> file_digest{};  // taken when start-up left the identity locked
};
struct ReplaceIdentity {};
struct RenewRoster {};
struct RevokeDevice {
  std::string device_id;
};
struct ApproveHistorySharing {
  std::string device_id;
};
struct ExportRecoveryFile {
  std::string path;
  brisel::SecretString passphrase;
};
struct ReadRecoveryFile {
  std::string path;
  brisel::SecretString passphrase;
};
struct CreatePairingInvitation {};
struct SignContactCard {
  bool rich_code = false;
};
// A signed contact card of the own identity that this installation holds.
struct InstallAccountCode {
  std::string card_text;
};
struct ApplyRecovery {
  std::shared_ptr<RecoveryPayload> recovered;  // taken by the one run
  SignedDeviceRoster fetched;
};
struct ApprovePairingRequest {
  PairingRequest request;
  SignedDeviceRoster fetched;
};
}  // namespace root_op
using RootOperation =
    std::variant<root_op::UnlockSavedIdentity, root_op::ReplaceIdentity, root_op::CreatePairingInvitation,
                 root_op::RenewRoster, root_op::RevokeDevice, root_op::ExportRecoveryFile, root_op::SignContactCard,
                 root_op::InstallAccountCode, root_op::ApproveHistorySharing, root_op::ReadRecoveryFile,
                 root_op::ApplyRecovery, root_op::ApprovePairingRequest>;

// The identity checks a recovery file's content goes through.
RecoveryVerifiers recovery_verifiers();

// The export's file bytes sealed from `payload`, the export's own copy of the record; that copy is
// wiped (identity, keys, profile, contacts) on every path before this returns.
brisel::Result<brisel::Bytes, std::string> seal_recovery_export(RecoveryPayload& payload, std::string_view passphrase);

// The result handler and the context checks the UI applies to an operation's messages.
std::uint8_t root_operation_reply_kind(const RootOperation& operation);

struct RootOperationServices {
  // The user's verification (the platform's when empty).
  IdentityVerification verify;
  RootKeyPlatform root_keys = system_root_key_platform();
};

// The roster in the copy must exist and be fresh; then the handshake and the save.
brisel::Result<void, std::string> commit_roster_change(RootWorkerState& state, const AddressBook& copy);

RootOperationOutcome run_root_operation(AddressBook& copy, const RootOperation& operation, RootWorkerState& state,
                                        const RootOperationServices& services = {});

// The body the controller runs for an operation.
RootOperationBody root_operation_body(RootOperation operation, RootOperationServices services = {});

}  // namespace zantle
