/*
 * Connects the main window, the worker results and the UI timers to the functions that do the
 * work, and fills in service functions that the options leave empty. The constructor stores the
 * book, store and backend in shared cells; install then builds the table of result handlers, gives
 * it with both channel receivers to the applier, and registers the window callbacks. A callback
 * starts an action on the shared state, and what workers report later comes back through
 * apply_worker_results, which ticks the applier. Handlers hold copies of the state whose cells are
 * shared, so they and the timer bodies see the same data. Services are copied into closures as
 * install goes along, so a default must be set before the closure that copies it.
 */
#include "ui/controller/controller.hpp"

#include <utility>

#include "src/address_book/address_book_file.hpp"
#include "src/conversations/conversation_view.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/device_history/private_history.hpp"
#include "src/device_sync/snapshot_merge.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/rich/offers.hpp"
#include "src/root_operations/pairing_operations.hpp"
#include "ui/controller/conversation_callbacks.hpp"
#include "ui/controller/delivery_timers.hpp"
#include "ui/controller/linked_device_traffic.hpp"
#include "ui/controller/messaging_results.hpp"
#include "ui/controller/pairing_actions.hpp"

namespace zantle::ui {

namespace {
// One function with exactly the saver's signature, so install can convert it to BookSaver in a
// conditional expression, where both branches need a common type.
brisel::Result<void, std::string> save_address_book_at_home(const AddressBook& book) { return save_address_book(book); }
}  // namespace

// Only stores what it is given: no handler exists and no event is read until install. Each
// borrow_mut lasts for its own statement, so no cell stays borrowed afterwards.
Controller::Controller(AddressBook book, std::optional<secure_store::SecureStore> store,
                       std::optional<BackendHandle> backend, BackendEventReceiver events,
                       std::shared_ptr<platform::Clipboard> clipboard, ControllerOptions options)
    : clipboard_(std::move(clipboard)), options_(std::move(options)), pending_events_(std::move(events)) {
  *state_.address_book.borrow_mut() = std::move(book);
  *state_.secure_store.borrow_mut() = std::move(store);
  *state_.backend.borrow_mut() = std::move(backend);
  // The two ends part ways: the sender stays in the controller and is copied into the camera
  // callbacks, while the receiver waits here until install moves it into the applier.
  auto [sender, receiver] = CameraChannel::make();
  camera_sender_ = std::move(sender);
  pending_camera_ = std::move(receiver);
}

// Call this once. It moves pending_events_ and pending_camera_ into the applier, so a second call
// would build an applier on receivers that have already been emptied. The order inside matters
// too: result handlers first, then the applier, then the window callbacks that use the completed
// options.
void Controller::install(const std::shared_ptr<window::MainWindowPort>& window) {
  const WindowRef ref = WindowRef::on_this_thread(window);
  const ControllerState state = state_;

  WorkerResultHandlers handlers;
  handlers.network.queue_roster_refresh = [state] { return queue_attached_roster_refresh(state); };
  handlers.camera = [camera = state.camera, ref](qr_scan::CameraWorkerMessage m) {
    apply_camera_event(camera, ref, std::move(m));
  };
  // A working copy: the defaults below go into it and not into options_. The save default comes
  // first because queue_device_sync copies save into its closure, and would otherwise keep an
  // empty function.
  RosterUpdateServices roster_updates = options_.roster_updates;
  if (!roster_updates.save) roster_updates.save = [](const AddressBook& book) { return save_address_book(book); };
  if (!roster_updates.check_update) {
    // A null stored roster becomes nullopt, meaning there is nothing to compare with. The check
    // has three outcomes: an error is passed on, true becomes New and false becomes Unchanged.
    roster_updates.check_update = [](std::string_view identity_id, const SignedDeviceRoster* stored,
                                     const SignedDeviceRoster& fetched) -> brisel::Result<RosterChange, std::string> {
      auto moved = check_roster_progression(identity_id, stored ? std::optional(*stored) : std::nullopt, fetched);
      if (!moved) return brisel::Err(std::move(moved.error()));
      return *moved ? RosterChange::New : RosterChange::Unchanged;
    };
  }
  if (!roster_updates.open_sync_key) {
    // The key is derived from a copy of the book that carries the fetched roster, so a failure to
    // derive it leaves the real book with its old roster.
    roster_updates.open_sync_key = [](const AddressBook& book, const SignedDeviceRoster& roster) {
      AddressBook probe = copy_address_book(book);
      probe.device_roster = roster;
      return device_sync_key_from_roster(probe);
    };
  }
  if (!roster_updates.queue_device_sync) {
    roster_updates.queue_device_sync = [save = roster_updates.save](AddressBook& book, BackendHandle& backend) {
      return publish_own_device_snapshot(book, snapshot_job_queue(backend), true, save);
    };
  }
  if (!roster_updates.tagged_result) {
    // Captures this because options_.start_root_operation may be filled in further down; a copy
    // taken here could still be empty. The pointer stays valid because the closure ends up in
    // applier_, which the controller owns, and the controller cannot be copied or moved. The tags
    // are tested in order and the first one set wins; a result with none of them changes nothing
    // here.
    roster_updates.tagged_result = [state, ref, waits = root_waits_, this](event::OwnRosterLookedUp result) {
      if (result.recovery_check) {
        apply_recovery_roster_check(state, ref, waits, options_.start_root_operation, result);
      } else if (result.completion_check) {
        // The contacts' save is used when there is one, otherwise the usual address-book file. The
        // second member, the QR renderer, is left empty for this path.
        apply_finish_roster_check(state, ref, PairingServices{options_.contacts.save ? options_.contacts.save
                                                                                    : BookSaver(save_address_book_at_home),
                                                              {}},
                                  options_.roster_updates.refresh_identity_view, result);
      } else if (result.approval_check) {
        apply_approval_roster_check(state, ref, options_.start_root_operation, result);
      }
    };
  }
  if (!roster_updates.tagged_failure) {
    // Unlike tagged_result, this tests no tag: the same failure goes to all three appliers in
    // turn, which is why it is passed on without being moved.
    roster_updates.tagged_failure = [state, ref, waits = root_waits_](event::OwnRosterLookupFailed failure) {
      apply_recovery_roster_failure(ref, waits, failure);
      apply_approval_roster_failure(state, ref, failure);
      apply_finish_roster_failure(state, ref, failure);
    };
  }
  // Answers whether a recovery import was waiting and clears it in the same borrow. With one
  // waiting, the first call returns true and the next returns false, so a wait is consumed once.
  handlers.network.take_pending_recovery_import = [waits = root_waits_] {
    auto w = waits.borrow_mut();
    const bool waited = w->recovery_import.has_value();
    w->recovery_import.reset();
    return waited;
  };
  // The linked devices' results: the roster check, the own-device rules and conversation; their
  // traffic is applied once the messaging services are known (below).
  handlers.linked_devices.check_roster = [](const AddressBook& book,
                                            const SignedDeviceRoster& roster) -> brisel::Result<bool, std::string> {
    // A missing credential is an error and not a false answer, because false would mean that the
    // roster had been read and does not list this device as active.
    if (!book.device_credential) return brisel::Err(std::string("The local device credential is unavailable."));
    return roster_lists_active_credential(book.identity_id, roster, *book.device_credential);
  };
  // Checks a linked-device request again against the book as it is now. The result is reversed
  // from the usual: nullopt means the request still holds, and a string is the reason it does not.
  handlers.linked_devices.revalidate = [](secure_store::SecureStore&, const AddressBook& book,
                                          const LinkedRequest& request) -> std::optional<std::string> {
    const std::string& device = request.target.pair.peer_credential.body.device_id;
    if (auto peer = device_history::own_device_history_peer(book, device); !peer) return std::move(peer.error());
    auto route = own_device_route_contact(book, device);
    if (!route) return std::move(route.error());
    // The id is derived afresh from the two identities and two device ids recorded in the request.
    // If the book's route to that device now leads to another conversation, the ids differ and the
    // request is turned down, even though the peer and the route were both found.
    if (route->conversation_id != derive_conversation_id(request.target.pair.local_identity_id,
                                                         request.target.pair.local_credential.body.device_id,
                                                         request.target.pair.peer_identity_id, device)) {
      return std::string("The linked-device conversation changed.");
    }
    return std::nullopt;
  };
  // Takes the wait once, like the recovery import above: it reports whether there was one and
  // clears it. The approval wait that follows works the same way on its own field.
  handlers.network.take_pending_finish = [pairing = state.pairing] {
    auto p = pairing.borrow_mut();
    const bool waited = p->pending_finish.has_value();
    p->pending_finish.reset();
    return waited;
  };
  handlers.network.take_pending_approval = [pairing = state.pairing] {
    auto p = pairing.borrow_mut();
    const bool waited = p->pending_approval.has_value();
    p->pending_approval.reset();
    return waited;
  };
  // The number is the slot for one kind of event, and it must match the type taken out in the
  // body, since std::get throws std::bad_variant_access for any other alternative. Slots 2 to 14
  // are filled in this method; when adding or reordering event types, change the slot and the type
  // together.
  handlers.backend_events[3] = [state, ref, roster_updates](BackendEvent e) {
    apply_own_roster_result(state, ref, roster_updates, std::move(std::get<event::OwnRosterLookedUp>(e)));
  };
  handlers.backend_events[2] = [state, ref, save = roster_updates.save](BackendEvent e) {
    apply_roster_publication(state, ref, save, std::move(std::get<event::RosterPublished>(e)));
  };
  // Needs no state or window of its own: tagged_failure, carried inside roster_updates, has
  // already captured both.
  handlers.backend_events[4] = [roster_updates](BackendEvent e) {
    apply_own_roster_failure(roster_updates, std::move(std::get<event::OwnRosterLookupFailed>(e)));
  };
  MessagingServices messaging = options_.messaging;
  // The contacts' functions are put in before with_messaging_defaults runs, so that they are
  // already in place when it looks for empty members. Code below must use this completed copy and
  // not options_.messaging.
  if (!messaging.refresh_contact_lists) messaging.refresh_contact_lists = options_.contacts.refresh_contact_lists;
  if (!messaging.open_contact) messaging.open_contact = options_.contacts.open_contact;
  if (!messaging.save) messaging.save = options_.contacts.save;
  messaging = with_messaging_defaults(std::move(messaging));
  // Kept for the timer bodies, which pass both on. They are set before applier_, so a timer body
  // that finds applier_ non-null also finds these ready.
  messaging_ = messaging;
  window_ = ref;
  handlers.linked_devices.apply_traffic = [messaging](LinkedTraffic& traffic, BackendEvent& e,
                                                      const LinkedRequest& request) {
    return apply_linked_device_traffic(messaging, traffic, e, request);
  };
  handlers.network.cancel_inflight_requests = [cell = state.messaging] {
    return cancel_inflight_requests(*cell.borrow_mut());
  };
  handlers.backend_events[5] = [state, ref, messaging](BackendEvent e) {
    apply_peer_roster_result(state, ref, messaging, std::move(std::get<event::PeerRosterLookedUp>(e)));
  };
  handlers.backend_events[6] = [state, ref](BackendEvent e) {
    apply_peer_roster_failure(state, ref, std::move(std::get<event::PeerRosterLookupFailed>(e)));
  };
  handlers.backend_events[7] = [state, ref, messaging](BackendEvent e) {
    apply_snapshot_refresh(state, ref, messaging, std::move(std::get<event::SnapshotsRefreshed>(e)));
  };
  handlers.backend_events[8] = [state, ref, messaging](BackendEvent e) {
    apply_mailbox_send_result(state, ref, messaging, std::move(std::get<event::MailboxWriteFinished>(e)));
  };
  handlers.backend_events[9] = [state, ref, messaging](BackendEvent e) {
    apply_mailbox_poll_result(state, ref, messaging, std::move(std::get<event::MailboxPolled>(e)));
  };
  handlers.backend_events[10] = [state, ref, messaging](BackendEvent e) {
    apply_ack_lookup_result(state, ref, messaging, std::move(std::get<event::MailboxAcksCollected>(e)));
  };
  handlers.backend_events[11] = [state, ref, messaging](BackendEvent e) {
    apply_key_package_publication(state, ref, messaging, std::move(std::get<event::KeyPackagesPublished>(e)));
  };
  handlers.backend_events[12] = [state, ref, messaging](BackendEvent e) {
    apply_key_package_lookup(state, ref, messaging, std::move(std::get<event::PeerKeyPackagesFetched>(e)));
  };
  // A claim publication's result changes nothing: the peer learns of the claim by its own lookups.
  handlers.backend_events[13] = [](BackendEvent) {};
  handlers.backend_events[14] = [state, ref](BackendEvent e) {
    apply_claim_lookup(state, ref, std::move(std::get<event::KeyPackageClaimsRefreshed>(e)));
  };
  IdentityCreationServices creation = options_.identity_creation;
  if (!creation.refresh_identity_view) creation.refresh_identity_view = options_.roster_updates.refresh_identity_view;
  // This handler and the create button below share one cell and one set of services, so what the
  // button starts is what the handler later collects. join_workers uses the same cell at the end.
  handlers.identity_creation = [state, ref, cell = identity_creation_, creation] {
    apply_identity_creation_updates(state, ref, cell, creation);
  };
  window->on_create_identity(
      [state, ref, cell = identity_creation_, creation] { create_identity(state, ref, cell, creation); });
  // One cell shared by the unlock callback and the root-operation results, so a change made by
  // either is seen by the other. The value in options_ is only the starting point.
  const UiCell<LockedIdentity> locked(options_.locked_identity);
  // A start function given in the options wins. With neither that nor a runner, it stays empty and
  // the callbacks below receive an empty function. This must come before start is copied for the
  // window callbacks.
  if (!options_.start_root_operation && options_.root_runner) {
    options_.start_root_operation = root_operation_starter(state, options_.root_runner, options_.root_services);
  }
  if (options_.root_runner) {
    // The window functions come from the completed messaging copy, so the fallback has two stages:
    // the root results' own function, then messaging's, which may itself have come from the
    // contacts. Without a runner none of this is built and handlers.root_operations stays unset.
    RootResultServices results = options_.root_results;
    if (!results.refresh_contact_lists) results.refresh_contact_lists = messaging.refresh_contact_lists;
    if (!results.open_contact) results.open_contact = messaging.open_contact;
    if (!results.refresh_identity_view) results.refresh_identity_view = options_.roster_updates.refresh_identity_view;
    if (!results.render_qr) results.render_qr = options_.render_qr;
    if (!results.clipboard) results.clipboard = clipboard_;
    if (!results.apply_own_contact_code) {
      results.apply_own_contact_code = [](secure_store::SecureStore& store, const AddressBook& book,
                                          const ContactShareCard& card) -> TextResult<void> {
        return import_own_share_card(book, store, card);
      };
    }
    if (!results.build_rich_contact_code) {
      // Uses the clock from the completed messaging services. A clock that cannot be read ends in
      // its error before any code is built, since the code depends on the current time.
      results.build_rich_contact_code = [unix_now = messaging.unix_now](
                                            secure_store::SecureStore& store, const AddressBook& book,
                                            const ContactShareCard& card) -> TextResult<std::string> {
        auto now = unix_now();
        if (!now) return brisel::Err(std::move(now.error()));
        return rich::current_rich_contact_code(local_identity_state(book), store, card, *now);
      };
    }
    handlers.root_operations = [state, ref, runner = options_.root_runner, waits = root_waits_, locked, results] {
      apply_root_operation_messages(state, ref, *runner, waits, locked, results);
    };
  }
  // Only looks at the wait, whereas take_pending_recovery_import clears it. It has to be set
  // before the profile services copy it further down.
  if (!options_.recovery_import_pending) {
    options_.recovery_import_pending = [waits = root_waits_] { return waits.borrow()->recovery_import.has_value(); };
  }
  // The handler table is moved away here, so every handler must be assigned above this line. From
  // here on the timer bodies that test applier_ start to act.
  applier_ = std::make_unique<WorkerResultApplier>(state_, ref, std::move(pending_events_), std::move(pending_camera_),
                                                   std::move(handlers), options_.backend, options_.now);

  window->on_close_requested([flags = state.flags, ref] { return answer_close_request(flags, ref); });

  // Copied only now, after the default has been filled in; each callback below keeps its own copy.
  const auto start = options_.start_root_operation;
  window->on_revoke_device([state, ref, start](std::string device_id) { revoke_device(state, ref, start, device_id); });
  // Without a clipboard the callback is still registered but does nothing; the other clipboard
  // callbacks in this method test for it in the same way.
  window->on_copy_identity_id([state, ref, clipboard = clipboard_] {
    if (clipboard) copy_identity_id(state, ref, *clipboard);
  });
  window->on_publish_device_roster([state, ref, start] { publish_device_roster(state, ref, start); });
  window->on_refresh_device_roster([state, ref] { refresh_device_roster(state, ref); });
  window->on_sync_devices([state, ref] { sync_devices(state, ref); });

  // Another completed copy. Its save is also handed to the profile and pairing services, so
  // contact, profile and pairing changes are written by the same function. The two window
  // functions get no default here and stay as the options gave them.
  ContactServices contacts = options_.contacts;
  if (!contacts.save) contacts.save = [](const AddressBook& book) { return save_address_book(book); };
  if (!contacts.apply_own_contact_code) {
    contacts.apply_own_contact_code = [](secure_store::SecureStore& store, const AddressBook& book,
                                         const ContactShareCard& card) -> brisel::Result<void, std::string> {
      return import_own_share_card(book, store, card);
    };
  }
  // With this default the parser is never empty for callbacks installed here, so a rich contact
  // code is opened and not left to the card parser.
  if (!contacts.parse_rich_code) contacts.parse_rich_code = open_rich_contact_code;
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

  // Filled by position, so the order must follow the struct's members. Start and the recovery
  // check have their defaults by now.
  ProfileServices profile{contacts.save, start, options_.recovery_import_pending, options_.file_dialog};
  window->on_save_profile([state, ref, profile](std::string name, std::string phone, std::string email) {
    save_profile(state, ref, profile, name, phone, email);
  });
  window->on_copy_contact_card([state, ref, profile](std::string name, std::string phone, std::string email) {
    copy_contact_card(state, ref, profile, name, phone, email);
  });
  // The secrets arrive by value and are moved on, so this closure makes no further copy of them;
  // the path is only lent for the call.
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

  window->on_copy_rich_contact_code([state, ref, start] { copy_rich_contact_code(state, ref, start); });
  window->on_unlock_identity([state, locked, ref, start] { unlock_identity(state, locked, ref, start); });
  window->on_replace_identity([state, ref, start] { replace_identity(state, ref, start); });

  const QrRenderer render = options_.render_qr;
  // Unlike the services built for the completion check above, these carry the renderer, which
  // creating a request and clearing a pairing both receive.
  const PairingServices pairing_services{contacts.save, render};
  window->on_create_pairing_invitation([state, ref, start] { create_pairing_invitation(state, ref, start); });
  window->on_create_pairing_request([state, ref, pairing_services](std::string text) {
    create_pairing_request(state, ref, pairing_services, text);
  });
  window->on_approve_pairing_request([state, ref](std::string text) { approve_pairing_request(state, ref, text); });
  window->on_finish_pairing([state, ref](std::string text) { finish_pairing(state, ref, text); });
  window->on_clear_pending_pairing(
      [state, ref, pairing_services] { clear_pending_pairing(state, ref, pairing_services); });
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

  window->on_send_message([state, ref, messaging](std::int32_t id, std::string text) {
    send_message(state, ref, messaging, id, text);
  });
  window->on_open_chat([state, ref, messaging](std::int32_t id) { open_chat(state, ref, messaging, id); });
  // This callback and the next make the same request, a refresh of the contact's roster, and
  // differ only in the step they carry: Start or Keys. The looked-up roster comes back later as a
  // PeerRosterLookedUp event in slot 5.
  window->on_start_secure_conversation(
      [state, ref](std::int32_t id) { request_contact_roster_refresh(state, ref, id, DispatchStep::Start); });
  window->on_enable_secure_messaging(
      [state, ref](std::int32_t id) { request_contact_roster_refresh(state, ref, id, DispatchStep::Keys); });
  window->on_delete_conversation(
      [state, ref, messaging](std::int32_t id) { delete_conversation(state, ref, messaging, id); });

  const auto cameras = options_.cameras;
  // The copied sender feeds the receiver now held by the applier, so camera messages are not
  // handled inside this callback but reach apply_camera_event through handlers.camera.
  window->on_refresh_cameras([camera = state.camera, sender = camera_sender_, cameras, ref] {
    refresh_cameras(camera, sender, cameras, ref);
  });
  window->on_scan_qr_with_camera([camera = state.camera, sender = camera_sender_, cameras, ref] {
    scan_qr_with_camera(camera, sender, cameras, ref);
  });
  window->on_stop_camera([camera = state.camera, ref] { stop_camera(camera, ref); });
}

// Needs no applier_ test, since it uses only state_, which the constructor has filled. The other
// timer bodies also depend on what install sets up.
void Controller::queue_periodic_roster_refresh() { ui::queue_periodic_roster_refresh(state_); }

void Controller::dispatch_pending_messages() {
  if (applier_) ui::dispatch_pending_messages(state_, window_, messaging_);
}

void Controller::pump_secure_delivery() {
  if (applier_) ui::pump_secure_delivery(state_, window_, messaging_, options_.now());
}

// The tick comes first, so the finished delivery plan is applied to the state that the worker
// results have just left. Before install there is nothing to apply and the call returns at once.
void Controller::apply_worker_results() {
  if (!applier_) return;
  applier_->tick();
  // The outbox plan the pump's planner finished since: its sends leave at this tick, not the next pump's.
  ui::apply_finished_delivery_plan(state_, messaging_);
}

void Controller::run_deferred_window_fills() {
  if (applier_) ui::run_deferred_window_fills(state_, window_, messaging_);
}

void Controller::join_workers() { join_identity_creation(identity_creation_); }

std::optional<BackendHandle> Controller::take_backend() {
  std::optional<BackendHandle> handle;
  // Swapping with an empty optional leaves the cell without a backend. Moving out of it would
  // leave an engaged optional holding a moved-from handle, which would still look present to a
  // handler. A second call therefore returns nullopt.
  std::swap(handle, *state_.backend.borrow_mut());
  return handle;
}

}  // namespace zantle::ui
