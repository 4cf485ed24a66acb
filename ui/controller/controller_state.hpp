#pragma once
// The UI thread's shared state: independent single-thread cells that handlers and timer bodies hold
// as captures, each borrowed only for the step that needs it.
#include <optional>

#include "src/backend/backend_worker.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"
#include "ui/controller/camera_callbacks.hpp"
#include "ui/controller/pairing_callbacks.hpp"
#include "ui/controller/controller_guards.hpp"
#include "ui/controller/linked_device_hook.hpp"
#include "ui/controller/messaging_state.hpp"
#include "ui/controller/network_state.hpp"
#include "ui/controller/ui_cell.hpp"

namespace zantle::ui {

struct ControllerState {
  UiCell<AddressBook> address_book;
  // Absent when it could not be opened or messaging belongs to another device.
  UiCell<std::optional<secure_store::SecureStore>> secure_store;
  // Absent from the moment the result timer finds the worker stopped until it starts a new one.
  UiCell<std::optional<BackendHandle>> backend;
  // root_operation_pending, protected_update_pending, network_connected, message_request_counter.
  ControllerFlags flags;
  UiCell<LinkedRequests> linked_device_requests;
  // The delivery requests in flight and the dispatch and pump bookkeeping.
  UiCell<MessagingRequests> messaging;
  // The network generation and the last backend status.
  UiCell<NetworkState> network;
  // The camera list and the scanner.
  UiCell<CameraState> camera;
  // The pairing dialog's transfer and QR frames.
  UiCell<PairingDialogState> pairing;
};

}  // namespace zantle::ui
