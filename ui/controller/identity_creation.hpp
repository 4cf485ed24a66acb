#pragma once
// Creating the identity: the worker thread asks for the user's verification, makes the keys and
// stores the root key in the vault, and reports progress and its one final update over a channel
// that the 150 ms timer drains. The timer writes the identity into the address book and saves it;
// a created identity that is not adopted (the profile changed, the save failed, the window is gone)
// has its root key removed again by a clean-up thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "src/identity/identity_creation.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/root_key/root_key_store.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/ui_channel.hpp"

namespace zantle::ui {

inline constexpr std::string_view kWaitingForSecurityApproval = "Waiting for Windows Security approval\xe2\x80\xa6";
inline constexpr std::string_view kApproveToCreate = "Approve this request in Windows Security to create an identity.";
inline constexpr std::string_view kCreationNotStarted = "Identity creation could not be started.";
inline constexpr std::string_view kCreationNotCompleted = "Identity creation was not completed.";
inline constexpr std::string_view kCreationWorkerStopped = "The identity-creation worker stopped unexpectedly.";
inline constexpr std::string_view kProfileChangedCleanupScheduled =
    "Identity creation was canceled because this profile changed. Unused root-key cleanup was scheduled.";
inline constexpr std::string_view kProfileChangedCard = "Identity creation was canceled because the profile changed.";
inline constexpr std::string_view kIdentityNotSaved = "Identity could not be saved to this device.";
inline constexpr std::string_view kIdentityCreated = "Identity created and saved on this device.";
inline constexpr std::string_view kRootKeyInVault =
    "The root signing key is stored in the OS credential vault; routine address-book state keeps only its public ID.";

// The clean-up the services use when none is given: `schedule` starts the thread, and its refusal
// is the text the user sees.
std::function<std::optional<std::string>(std::string, RootKeyAuthorization)> root_key_cleanup_scheduler(
    std::function<KeyResult<void>(RootKeyCleanupRequest)> schedule);

struct IdentityCreationServices {
  // Makes the identity on the worker thread; the verification it is handed keeps the authorization
  // the clean-up needs. Empty: the identity layer's, with the platform's verification.
  std::function<brisel::Result<NewIdentity, std::string>(const IdentityProgress&, const IdentityVerification&)> create;
  // The platform's verification; empty: the Windows verification stand-in.
  IdentityVerification verify;
  // Removes an unused root key on a thread of its own; its text when it cannot be scheduled.
  std::function<std::optional<std::string>(std::string identity_id, RootKeyAuthorization)> schedule_cleanup;
  std::function<TextResult<void>(const AddressBook&)> save;
  MessagingServices::StoreView refresh_identity_view;
};

// A created identity on its way to the UI thread. Dropped while its root key is stored and not
// adopted, it schedules the key's removal.
class CreatedIdentity {
 public:
  CreatedIdentity(NewIdentity identity, std::optional<RootKeyAuthorization> authorization,
                  std::function<std::optional<std::string>(std::string, RootKeyAuthorization)> schedule_cleanup);
  CreatedIdentity(const CreatedIdentity&) = delete;
  CreatedIdentity& operator=(const CreatedIdentity&) = delete;
  ~CreatedIdentity();

  NewIdentity& identity() { return identity_; }
  // The root key now belongs to the saved identity.
  void adopted() { cleanup_armed_ = false; }
  // Schedules the removal now; the scheduling error, if any.
  std::optional<std::string> clean_up();

 private:
  NewIdentity identity_;
  std::optional<RootKeyAuthorization> authorization_;
  std::function<std::optional<std::string>(std::string, RootKeyAuthorization)> schedule_cleanup_;
  bool cleanup_armed_ = true;
};

namespace identity_update {
struct Progress {
  std::string text;
};
struct Created {
  std::shared_ptr<CreatedIdentity> material;
};
struct Failed {
  std::string message;
};
}  // namespace identity_update
using IdentityCreationUpdate = std::variant<identity_update::Progress, identity_update::Created, identity_update::Failed>;
using IdentityCreationChannel = UiChannel<IdentityCreationUpdate>;

struct IdentityCreationState {
  IdentityCreationState() {
    auto [s, r] = IdentityCreationChannel::make();
    sender = std::move(s);
    receiver = std::make_shared<IdentityCreationChannel::Receiver>(std::move(r));
  }
  bool running = false;
  IdentityCreationChannel::Sender sender;
  std::shared_ptr<IdentityCreationChannel::Receiver> receiver;
  // The last worker started; a new one joins it first (it has sent its final update by then).
  std::shared_ptr<std::thread> worker;
};

void create_identity(const ControllerState& state, const WindowRef& ref, const UiCell<IdentityCreationState>& creation,
                     const IdentityCreationServices& services);
// The timer's first step.
void apply_identity_creation_updates(const ControllerState& state, const WindowRef& ref,
                                     const UiCell<IdentityCreationState>& creation,
                                     const IdentityCreationServices& services);
// Shutdown: the worker joined.
void join_identity_creation(const UiCell<IdentityCreationState>& creation);

}  // namespace zantle::ui
