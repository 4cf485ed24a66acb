/*
 * Creates an identity on a worker thread and moves it into the address book on the UI thread. The
 * create call raises the running and root-operation flags and starts the worker, which sends
 * progress texts and then one final update through the channel. The apply call drains that
 * channel, lowers the flags on the final update and either shows the failure or adopts the
 * material. Until adoption has been saved, the material owns the duty to remove its root key, so
 * each early exit leads to a clean-up.
 */
#include "ui/controller/identity_creation.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_key/windows_verification.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/startup/startup_state.hpp"

namespace zantle::ui {

CreatedIdentity::CreatedIdentity(NewIdentity identity, std::optional<RootKeyAuthorization> authorization,
                                 std::function<std::optional<std::string>(std::string, RootKeyAuthorization)> schedule)
    : identity_(std::move(identity)), authorization_(std::move(authorization)), schedule_cleanup_(std::move(schedule)) {
  // Armed only when both flags are set; otherwise dropping the material schedules nothing.
  cleanup_armed_ = identity_.creation_authorized && identity_.cleanup_authorized;
}

// A destructor has nobody to hand the scheduling error to, so it is discarded; callers that want
// the text call clean_up themselves first.
CreatedIdentity::~CreatedIdentity() { (void)clean_up(); }

std::optional<std::string> CreatedIdentity::clean_up() {
  if (!cleanup_armed_) return std::nullopt;
  // Disarmed before scheduling, so a second call, such as the destructor's after an explicit one,
  // returns nullopt and does not schedule the removal twice.
  cleanup_armed_ = false;
  if (!authorization_ || !schedule_cleanup_) return std::string("The root-key clean-up is unavailable.");
  return schedule_cleanup_(identity_.identity_id, *authorization_);
}

std::function<std::optional<std::string>(std::string, RootKeyAuthorization)> root_key_cleanup_scheduler(
    std::function<KeyResult<void>(RootKeyCleanupRequest)> schedule) {
  return [schedule = std::move(schedule)](std::string identity_id,
                                          RootKeyAuthorization authorization) -> std::optional<std::string> {
    // The sense flips here: a successful result becomes nullopt, and an error becomes the returned
    // text.
    auto scheduled = schedule(RootKeyCleanupRequest{std::move(identity_id), authorization});
    if (scheduled) return std::nullopt;
    // The root-key layer's text already says what could not be scheduled.
    return std::move(scheduled.error());
  };
}

namespace {

// Fills in each missing function except refresh_identity_view, which may stay empty and is tested
// before it is called.
IdentityCreationServices with_defaults(IdentityCreationServices s) {
  if (!s.create) {
    s.create = [](const IdentityProgress& progress, const IdentityVerification& verify) {
      return create_identity_keys(progress, verify);
    };
  }
  if (!s.verify) s.verify = [] { return verify_windows_user(); };
  if (!s.schedule_cleanup) {
    s.schedule_cleanup = root_key_cleanup_scheduler(
        [](RootKeyCleanupRequest request) { return schedule_root_key_cleanup(std::move(request)); });
  }
  if (!s.save) s.save = [](const AddressBook& book) { return save_address_book(book); };
  return s;
}

void identity_creation_worker(IdentityCreationChannel::Sender sender, IdentityCreationServices services) {
  ::pthread_setname_np(::pthread_self(), "zantle-identity");  // the kernel keeps 15 characters
  IdentityCreationUpdate final_update = identity_update::Failed{std::string(kCreationWorkerStopped)};
  try {
    // Filled by the verify callback while create runs. It stays empty if verification was never
    // granted, and the material's clean-up then reports that it is unavailable; after several
    // grants the last one counts.
    auto authorization = std::make_shared<std::optional<RootKeyAuthorization>>();
    const IdentityVerification verify = [&]() {
      auto granted = services.verify();
      if (granted) *authorization = *granted;
      return granted;
    };
    const IdentityProgress progress = [&](std::string_view text) {
      sender.send(identity_update::Progress{std::string(text)});
    };
    auto made = services.create(progress, verify);
    if (made) {
      final_update = identity_update::Created{
          std::make_shared<CreatedIdentity>(std::move(*made), *authorization, services.schedule_cleanup)};
    } else {
      final_update = identity_update::Failed{std::move(made.error())};
    }
  } catch (...) {
    // An exception leaving a thread's function would end the program, so it becomes a failed
    // update, which also lets the UI side lower its flags.
    final_update = identity_update::Failed{std::string(kCreationWorkerStopped)};
  }
  // With nobody listening the material drops here and schedules its own clean-up.
  sender.send(std::move(final_update));
}

// The detailed message goes to the identity status, and the short fixed sentence to the profile
// card.
void fail_creation(window::MainWindowPort& window, std::string message, std::string_view card) {
  window.set_identity_status(std::move(message));
  window.set_identity_status_is_error(true);
  window.set_profile_status(std::string(card));
}

// Steps b to f of a created identity; the window's texts on failure.
void adopt_identity(const ControllerState& state, window::MainWindowPort& window, CreatedIdentity& material,
                    const IdentityCreationServices& services) {
  // Held through the check, the save and the rollback, so no other borrower meets a half-filled
  // book.
  auto book = state.address_book.borrow_mut();
  const auto cleanup_note = [&](std::string message, std::string_view with_failure) {
    // `with_failure` is a run-time format and needs two placeholders, the message first and the
    // clean-up error second. With "disk full" and "no thread", the rebind format gives "disk full;
    // unused root-key cleanup could not be scheduled: no thread". When the clean-up is scheduled,
    // the message is returned alone.
    if (auto failed = material.clean_up()) return fmt::format(fmt::runtime(with_failure), message, *failed);
    return message;
  };
  // Tested again although create_identity did so, because the book was not borrowed while the
  // worker ran and may have gained an identity since.
  if (!book->identity_id.empty()) {
    auto failed = material.clean_up();
    return fail_creation(window,
                         failed ? fmt::format("The profile changed before identity creation completed, and the unused "
                                              "root key may remain in the OS credential vault: {}",
                                              *failed)
                                : std::string(kProfileChangedCleanupScheduled),
                         kProfileChangedCard);
  }
  // Taken before the rebind, the first step that may alter the book, so both failure paths below
  // can restore it whole.
  AddressBook before = copy_address_book(*book);
  NewIdentity& made = material.identity();
  // Must run while the book still holds its old device id, which is passed as the marker to
  // replace; the assignments below overwrite it.
  if (auto bound = rebind_provisional_device_marker(*book, book->device_id, made.device_id); !bound) {
    *book = std::move(before);
    return fail_creation(window, cleanup_note(std::move(bound.error()), "{}; unused root-key cleanup could not be "
                                                                         "scheduled: {}"),
                         kIdentityNotSaved);
  }
  book->identity_id = made.identity_id;
  book->device_keypair = made.device_keypair.clone();
  book->device_encryption_key = made.device_encryption_key.clone();
  book->sync_key = made.sync_key.clone();
  book->roster_record_key = brisel::SecretString();
  book->device_id = made.device_id;
  book->device_credential = made.device_credential;
  book->device_roster = made.device_roster;
  book->identity_format_version = 3;
  book->identity_may_be_shared = false;
  // On failure the book in memory goes back to its earlier contents, so it does not show an
  // identity that was not saved.
  if (auto saved = services.save(*book); !saved) {
    *book = std::move(before);
    return fail_creation(
        window,
        cleanup_note(saved.error(), "Could not save the identity. Its root key may remain in the OS credential vault. "
                                    "{} {}"),
        kIdentityNotSaved);
  }
  // Disarmed only once the save has succeeded. Earlier, a failed save would leave the root key
  // without a clean-up; later, an exception in the steps below would schedule removal of a saved
  // identity's key.
  material.adopted();
  {
    auto cell = state.secure_store.borrow_mut();
    // A refusal is shown but does not undo the identity, which is already saved.
    if (auto refused = reconcile_store_owner(*book, *cell)) window.set_status_text(std::move(*refused));
    if (services.refresh_identity_view) {
      services.refresh_identity_view(window, *book, cell->has_value() ? &**cell : nullptr);
    }
  }
  window.set_identity_status(std::string(kIdentityCreated));
  window.set_identity_status_is_error(false);
  window.set_profile_status(std::string(kRootKeyInVault));
}

}  // namespace

void create_identity(const ControllerState& state, const WindowRef& ref, const UiCell<IdentityCreationState>& creation,
                     const IdentityCreationServices& given) {
  if (state.flags.root_operation_pending.get() || creation.borrow()->running) return;
  {
    auto book = state.address_book.borrow();
    if (book->storage_locked || !book->identity_id.empty()) return;
  }
  // Both flags block another start, so both must be lowered on each way out: below when the thread
  // cannot start, otherwise when the final update is drained.
  state.flags.root_operation_pending.set(true);
  creation.borrow_mut()->running = true;
  if (auto window = window_on_ui_thread(ref)) {
    window->set_identity_busy(true);
    window->set_identity_status(std::string(kWaitingForSecurityApproval));
    window->set_identity_status_is_error(false);
    window->set_profile_status(std::string(kApproveToCreate));
  }
  const IdentityCreationServices services = with_defaults(given);
  auto c = creation.borrow_mut();
  // A dropped joinable thread ends the program: the previous worker (done: its final update was
  // applied) is joined before its handle is replaced.
  if (c->worker && c->worker->joinable()) c->worker->join();
  try {
    // The thread gets its own copies of the sender and services, so neither depends on the
    // caller's objects.
    c->worker = std::make_shared<std::thread>(identity_creation_worker, c->sender, services);
  } catch (const std::exception& e) {
    // Drops the handle of the previous worker, already joined above.
    c->worker.reset();
    c->running = false;
    state.flags.root_operation_pending.set(false);
    if (auto window = window_on_ui_thread(ref)) {
      window->set_identity_busy(false);
      fail_creation(*window, fmt::format("Could not start identity creation: {}", e.what()), kCreationNotStarted);
    }
  }
}

void apply_identity_creation_updates(const ControllerState& state, const WindowRef& ref,
                                     const UiCell<IdentityCreationState>& creation,
                                     const IdentityCreationServices& given) {
  // The pointer is copied so that the cell is not left borrowed during the loop, which borrows it
  // mutably.
  const std::shared_ptr<IdentityCreationChannel::Receiver> receiver = creation.borrow()->receiver;
  const IdentityCreationServices services = with_defaults(given);
  while (auto update = receiver->try_receive()) {
    if (auto* progress = std::get_if<identity_update::Progress>(&*update)) {
      if (auto window = window_on_ui_thread(ref)) window->set_identity_status(std::move(progress->text));
      continue;
    }
    // Lowered before the window is looked up, so a closed window cannot leave creation blocked.
    creation.borrow_mut()->running = false;
    state.flags.root_operation_pending.set(false);
    auto window = window_on_ui_thread(ref);
    if (!window) continue;  // a created identity drops here and schedules its clean-up
    window->set_identity_busy(false);
    if (auto* failed = std::get_if<identity_update::Failed>(&*update)) {
      fail_creation(*window, std::move(failed->message), kCreationNotCompleted);
      continue;
    }
    auto& created = std::get<identity_update::Created>(*update);
    // On return the material is either adopted or already cleaned up, so its destructor schedules
    // nothing more.
    if (created.material) adopt_identity(state, *window, *created.material, services);
  }
}

void join_identity_creation(const UiCell<IdentityCreationState>& creation) {
  // Copying the handle ends the borrow before the join, which may wait for a worker still in
  // verification.
  std::shared_ptr<std::thread> worker = creation.borrow()->worker;
  if (worker && worker->joinable()) worker->join();
}

}  // namespace zantle::ui
