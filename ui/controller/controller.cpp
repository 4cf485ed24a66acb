#include "ui/controller/controller.hpp"

#include <utility>

#include "src/address_book/address_book_file.hpp"

namespace zantle::ui {

Controller::Controller(AddressBook book, std::optional<secure_store::SecureStore> store,
                       std::optional<BackendHandle> backend, BackendEventReceiver events,
                       std::shared_ptr<platform::Clipboard> clipboard, ControllerOptions options)
    : clipboard_(std::move(clipboard)), options_(std::move(options)), pending_events_(std::move(events)) {
  *state_.address_book.borrow_mut() = std::move(book);
  *state_.secure_store.borrow_mut() = std::move(store);
  *state_.backend.borrow_mut() = std::move(backend);
  auto [sender, receiver] = CameraChannel::make();
  camera_sender_ = std::move(sender);
  pending_camera_ = std::move(receiver);
}

void Controller::install(const std::shared_ptr<window::MainWindowPort>& window) {
  const WindowRef ref = WindowRef::on_this_thread(window);
  const ControllerState state = state_;

  WorkerResultHandlers handlers;
  handlers.network.queue_roster_refresh = [state] { return queue_attached_roster_refresh(state); };
  handlers.camera = [camera = state.camera, ref](qr_scan::CameraWorkerMessage m) {
    apply_camera_event(camera, ref, std::move(m));
  };
  RosterUpdateServices roster_updates = options_.roster_updates;
  if (!roster_updates.save) roster_updates.save = [](const AddressBook& book) { return save_address_book(book); };
  handlers.backend_events[3] = [state, ref, roster_updates](BackendEvent e) {
    apply_own_roster_result(state, ref, roster_updates, std::move(std::get<event::OwnRosterLookedUp>(e)));
  };
  handlers.backend_events[2] = [state, ref, save = roster_updates.save](BackendEvent e) {
    apply_roster_publication(state, ref, save, std::move(std::get<event::RosterPublished>(e)));
  };
  handlers.backend_events[4] = [roster_updates](BackendEvent e) {
    apply_own_roster_failure(roster_updates, std::move(std::get<event::OwnRosterLookupFailed>(e)));
  };
  applier_ = std::make_unique<WorkerResultApplier>(state_, ref, std::move(pending_events_), std::move(pending_camera_),
                                                   std::move(handlers), options_.backend, options_.now);

  window->on_close_requested([flags = state.flags, ref] { return answer_close_request(flags, ref); });

  const auto start = options_.start_root_operation;
  window->on_revoke_device([state, ref, start](std::string device_id) { revoke_device(state, ref, start, device_id); });
  window->on_copy_identity_id([state, ref, clipboard = clipboard_] {
    if (clipboard) copy_identity_id(state, ref, *clipboard);
  });
  window->on_publish_device_roster([state, ref, start] { publish_device_roster(state, ref, start); });
  window->on_refresh_device_roster([state, ref] { refresh_device_roster(state, ref); });
  window->on_sync_devices([state, ref] { sync_devices(state, ref); });

  ContactServices contacts = options_.contacts;
  if (!contacts.save) contacts.save = [](const AddressBook& book) { return save_address_book(book); };
  window->on_remove_contact([state, ref, contacts](std::int32_t id) { remove_contact(state, ref, contacts, id); });
  window->on_mark_identity_verified(
      [state, ref, contacts](std::int32_t id) { mark_identity_verified(state, ref, contacts, id); });
  window->on_save_contact([state, ref, contacts](std::int32_t id, std::string name, std::string phone,
                                                 std::string email, std::string address) {
    save_contact(state, ref, contacts, id, name, phone, email, address);
  });
  window->on_import_contact_card([state, ref, contacts, clipboard = clipboard_] {
    if (clipboard) import_contact_card(state, ref, contacts, *clipboard);
  });

  ProfileServices profile{contacts.save, start, options_.recovery_import_pending, options_.file_dialog};
  window->on_save_profile([state, ref, profile](std::string name, std::string phone, std::string email) {
    save_profile(state, ref, profile, name, phone, email);
  });
  window->on_copy_contact_card([state, ref, profile](std::string name, std::string phone, std::string email) {
    copy_contact_card(state, ref, profile, name, phone, email);
  });
  window->on_export_recovery_file([state, ref, profile](std::string path, brisel::SecretString passphrase,
                                                        brisel::SecretString confirmation) {
    export_recovery_file(state, ref, profile, path, std::move(passphrase), std::move(confirmation));
  });
  window->on_import_recovery_file([state, ref, profile](std::string path, brisel::SecretString passphrase) {
    import_recovery_file(state, ref, profile, path, std::move(passphrase));
  });
  window->on_set_history_sharing([state, ref, profile](std::string device_id, bool enabled) {
    set_history_sharing(state, ref, profile, device_id, enabled);
  });
  window->on_choose_recovery_export_path([ref, profile] { choose_recovery_export_path(ref, profile); });
  window->on_browse_recovery_file([ref, profile] { browse_recovery_file(ref, profile); });

  const UiCell<LockedIdentity> locked(options_.locked_identity);
  window->on_unlock_identity([state, locked, ref, start] { unlock_identity(state, locked, ref, start); });
  window->on_replace_identity([state, ref, start] { replace_identity(state, ref, start); });

  const QrRenderer render = options_.render_qr;
  window->on_copy_pairing_payload([ref, clipboard = clipboard_](std::string text) {
    if (clipboard) copy_pairing_payload(ref, *clipboard, text);
  });
  window->on_paste_pairing_payload([ref, clipboard = clipboard_] {
    if (clipboard) paste_pairing_payload(ref, *clipboard);
  });
  window->on_reset_pairing_dialog([pairing = state.pairing, ref] { reset_pairing_dialog(pairing, ref); });
  window->on_show_next_qr_frame([pairing = state.pairing, ref, render] { show_next_qr_frame(pairing, ref, render); });
  window->on_show_previous_qr_frame(
      [pairing = state.pairing, ref, render] { show_previous_qr_frame(pairing, ref, render); });

  const auto cameras = options_.cameras;
  window->on_refresh_cameras([camera = state.camera, sender = camera_sender_, cameras, ref] {
    refresh_cameras(camera, sender, cameras, ref);
  });
  window->on_scan_qr_with_camera([camera = state.camera, sender = camera_sender_, cameras, ref] {
    scan_qr_with_camera(camera, sender, cameras, ref);
  });
  window->on_stop_camera([camera = state.camera, ref] { stop_camera(camera, ref); });
}

void Controller::queue_periodic_roster_refresh() { ui::queue_periodic_roster_refresh(state_); }

// The dispatcher and the delivery pump wait for the conversations' services.
void Controller::dispatch_pending_messages() {}
void Controller::pump_secure_delivery() {}

void Controller::apply_worker_results() {
  if (applier_) applier_->tick();
}

std::optional<BackendHandle> Controller::take_backend() {
  std::optional<BackendHandle> handle;
  std::swap(handle, *state_.backend.borrow_mut());
  return handle;
}

}  // namespace zantle::ui
