#pragma once
// The controller as the program installs it: the shared state, the handlers on the window's
// callbacks and close request, and the bodies of the four UI timers.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/src/clipboard.hpp"
#include "src/window/main_window_port.hpp"
#include "ui/controller/apply_worker_results.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/roster_callbacks.hpp"
#include "ui/controller/roster_results.hpp"
#include "ui/controller/contact_callbacks.hpp"
#include "ui/controller/profile_callbacks.hpp"
#include "ui/controller/identity_callbacks.hpp"
#include "ui/controller/messaging_services.hpp"
#include "ui/controller/identity_creation.hpp"
#include "ui/controller/root_operation_results.hpp"

namespace zantle::ui {

struct ControllerOptions {
  BackendControl backend = real_backend_control();
  std::function<WorkerResultApplier::Clock::time_point()> now = [] { return WorkerResultApplier::Clock::now(); };
  // The root-operation runner (the start-up code's): the handlers start operations on it and the
  // 150 ms timer applies its messages. `start_root_operation` replaces the start (tests).
  std::shared_ptr<RootOperationController> root_runner;
  RootOperationServices root_services;
  StartRootOperation start_root_operation;
  // Details of root-operation results; empty window members take the contacts' ones.
  RootResultServices root_results;
  IdentityCreationServices identity_creation;
  CameraStarters cameras = system_camera_starters();
  RosterUpdateServices roster_updates;
  // Empty `save`: the address-book file in its usual place.
  ContactServices contacts;
  // The platform's file dialog for the recovery pickers; empty: the pickers do nothing.
  std::shared_ptr<platform::FileDialog> file_dialog;
  std::function<bool()> recovery_import_pending;
  // Draws the pairing QR codes; empty: frames show their text only.
  QrRenderer render_qr;
  // Set when start-up left the saved identity locked: the protected file's fingerprint.
  LockedIdentity locked_identity;
  // The conversations' window fill and the steps not built yet; empty window members take the
  // contacts' ones.
  MessagingServices messaging;
};

class Controller {
 public:
  // `backend` was started with the sending end of `events`.
  Controller(AddressBook book, std::optional<secure_store::SecureStore> store, std::optional<BackendHandle> backend,
             BackendEventReceiver events, std::shared_ptr<platform::Clipboard> clipboard,
             ControllerOptions options = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Installs the handlers on the window, on the UI thread (the calling thread), before its loop runs.
  void install(const std::shared_ptr<window::MainWindowPort>& window);

  // The timer bodies (valid after install).
  void queue_periodic_roster_refresh();
  void dispatch_pending_messages();
  void pump_secure_delivery();
  void apply_worker_results();
  // The window fills the other bodies left to a body of their own (options.messaging.wake_window_fills).
  void run_deferred_window_fills();

  // After the event loop: the identity-creation worker joined.
  void join_workers();
  // After the event loop: the backend handle for the orderly shutdown.
  std::optional<BackendHandle> take_backend();

  const ControllerState& state() const { return state_; }
  // The sending end the camera workers report to.
  const CameraChannel::Sender& camera_sender() const { return camera_sender_; }

 private:
  ControllerState state_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  ControllerOptions options_;
  BackendEventReceiver pending_events_;
  CameraChannel::Sender camera_sender_;
  CameraChannel::Receiver pending_camera_;
  std::unique_ptr<WorkerResultApplier> applier_;
  MessagingServices messaging_;
  WindowRef window_;
  UiCell<IdentityCreationState> identity_creation_;
  UiCell<RootOperationWaits> root_waits_;
};

}  // namespace zantle::ui
