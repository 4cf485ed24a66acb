/*
 * Starts root operations and applies what their runner sends back on the UI thread. A start
 * records the pairing and network generations; a commit request is allowed only while that context
 * still holds, and permission raises the protected-update flag. A persisted book is kept as a
 * checkpoint, so a later failure can still adopt what was saved. The finished message replaces the
 * address book first and carries out its detail second, because the details read the new book.
 * Recovery takes a second trip: the file is staged, its roster looked up, and a further root
 * operation applies it.
 */
#include "ui/controller/root_operation_results.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "src/address_book/contact_card.hpp"
#include "src/backend/job_requests.hpp"
#include "src/device_history/private_history.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_operations/context_digests.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/startup/startup_state.hpp"
#include "src/startup/window_refresh.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/identity_caches.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {

using brisel::Err;

// The returned function keeps its own copies of the state, runner and services, so it can be
// called after this call returns.
StartRootOperation root_operation_starter(const ControllerState& state, std::shared_ptr<RootOperationController> runner,
                                          RootOperationServices services) {
  return [state, runner, services](const AddressBook& stored, AddressBook copy, RootOperation operation,
                                   ResultSurface surface) -> brisel::Result<void, std::string> {
    if (!runner) return Err(std::string("Root operations are unavailable."));
    // One operation at a time: the flag is raised below once a start succeeds and lowered by
    // `apply_final`.
    if (state.flags.root_operation_pending.get()) return Err(std::string(texts::kAnotherRootOperationPending));
    // Both generations are read before the start and travel with the operation, so a pairing or
    // network change during verification can be noticed when its messages come back.
    const std::uint64_t pairing = state.pairing.borrow()->pairing_generation;
    const std::uint64_t network = state.network.borrow()->network_generation;
    auto started = start_root_operation_with_context(*runner, stored, std::move(copy),
                                                     root_operation_body(std::move(operation), services), pairing,
                                                     network, static_cast<std::uint8_t>(surface));
    // A refused start leaves the flag down; no finished message would arrive to lower it, and
    // every later start would be turned away.
    if (started) state.flags.root_operation_pending.set(true);
    return started;
  };
}

namespace {

// Compares the present book, generations and connection with what the header recorded at the
// start. The reply kind is passed along, so the answer may depend on where the result is to be
// shown.
bool still_applies(const ControllerState& state, const AddressBook& book, const RootOperationHeader& header) {
  const RootOperationWindowState now{&book, state.pairing.borrow()->pairing_generation,
                                     state.network.borrow()->network_generation,
                                     state.flags.network_connected.get()};
  return root_operation_still_applies(now, header.context_digest, header.pairing_generation,
                                      header.network_generation, header.reply_kind);
}

// On the identity section only a failure is drawn as an error; a success (an unlock's text) is not.
void show_on(window::MainWindowPort& window, std::uint8_t surface, std::string text, bool failure = false) {
  // The error colour is set on success as well, which clears one left by an earlier failure.
  if (surface == 0 || surface == 1) window.set_identity_status_is_error(failure);
  // A replacement is started from the profile page's identity card, and that page does not show
  // the main status line: its texts go to the card's line as well.
  if (surface == 1) window.set_identity_status(text);
  show_root_operation_message(window, surface, std::move(text));
}

// The contact card signed by the operation: checked against the window, kept as the account code
// and put on the clipboard (as a rich contact code when asked).
std::string copy_signed_card(const ControllerState& state, window::MainWindowPort& window,
                             const RootResultServices& services, const root_result::ContactCardSigned& card) {
  // Returns the text for the profile page in every case. The profile is already saved by now, so
  // each refusal says so and concerns only the copying of the card.
  auto book = state.address_book.borrow();
  if (!book->device_roster || !require_messaging_roster(book->identity_id, *book->device_roster)) {
    return "Profile saved; the device membership is invalid. Review the identity before sharing.";
  }
  // The fields stay editable while verification runs. If the user typed a new phone number
  // meanwhile, the signed card holds the saved one, and copying it would hand out something other
  // than what the page shows.
  if (window.profile_name() != book->profile.name || window.profile_phone() != book->profile.phone ||
      window.profile_email() != book->profile.email) {
    return "Profile saved; its fields changed during verification. Copy the contact card again.";
  }
  // Gathers the steps that can fail into one result, so parsing, storage, account code and rich
  // code errors all get the same prefix below.
  const auto prepared = [&]() -> TextResult<std::string> {
    auto parsed = parse_contact_card_text(card.card_text);
    if (!parsed) return Err(std::move(parsed.error()));
    auto cell = state.secure_store.borrow_mut();
    if (!cell->has_value()) return Err(std::string(texts::kStorageUnavailable));
    // Kept as the account code before anything reaches the clipboard; a refusal here stops the
    // copy. With the service unset this step is skipped.
    if (services.apply_own_contact_code) {
      if (auto applied = services.apply_own_contact_code(**cell, *book, *parsed); !applied) {
        return Err(std::move(applied.error()));
      }
    }
    // The plain card is copied exactly as signed; only a request for a rich code needs the second
    // service.
    if (!card.rich_code) return card.card_text;
    if (!services.build_rich_contact_code) return Err(std::string("Rich contact codes are unavailable."));
    return services.build_rich_contact_code(**cell, *book, *parsed);
  }();
  if (!prepared) return fmt::format("Profile saved, but the contact card was not copied: {}", prepared.error());
  if (!services.clipboard) return fmt::format("Profile saved, but the contact card was not copied: {}", "no clipboard");
  if (auto written = services.clipboard->write_text(*prepared); !written) {
    return fmt::format("Profile saved, but the contact card was not copied: {}", written.error());
  }
  return std::string(kCardCopied);
}

// Stores the frames for the pairing dialog and draws the first. With `grant` the outcome is
// appended to `text`, which already tells of the roster change; otherwise it replaces `text`.
void show_frames(const ControllerState& state, window::MainWindowPort& window, const RootResultServices& services,
                 std::vector<std::string> frames, std::string& text, bool grant) {
  // Counted before the move below empties the vector; the messages need the number afterwards.
  const std::size_t count = frames.size();
  {
    auto pairing = state.pairing.borrow_mut();
    pairing->qr_frames = std::move(frames);
    // Reset together with the frames: a position left from a longer earlier set could lie past the
    // end of this one.
    pairing->qr_frame_position = 0;
  }
  const auto failed = show_pairing_qr_frame(window, state.pairing.borrow()->qr_frames, 0, services.render_qr);
  if (grant) {
    text += failed ? " " + *failed : fmt::format(" Send all {} signed grant QR frame(s) to the new device.", count);
  } else {
    text = failed ? *failed : fmt::format("Signed invitation ready in {} QR frame(s). It expires in five minutes.", count);
  }
}

// Carries out what a finished operation asks for beyond its saved book. Exactly one branch runs,
// chosen by the type held in the result; `apply_final` calls it after adopting the book.
void apply_detail(const ControllerState& state, window::MainWindowPort& window, const RootOperationHeader& header,
                  const UiCell<RootOperationWaits>& waits, const RootResultServices& services,
                  RootOperationResult result) {
  const std::uint8_t surface = header.reply_kind;
  if (auto* done = std::get_if<root_result::Done>(&result)) return show_on(window, surface, done->message);
  if (auto* invitation = std::get_if<root_result::InvitationReady>(&result)) {
    std::string text;
    show_frames(state, window, services, std::move(invitation->frames), text, false);
    return window.set_pairing_status(std::move(text));
  }
  if (std::holds_alternative<root_result::RecoveryExported>(result)) {
    return show_on(window, surface, std::string(kRecoveryFileCreated));
  }
  if (auto* card = std::get_if<root_result::ContactCardSigned>(&result)) {
    return window.set_profile_status(copy_signed_card(state, window, services, *card));
  }
  if (auto* history = std::get_if<root_result::HistorySharingApproved>(&result)) {
    auto book = state.address_book.borrow();
    auto cell = state.secure_store.borrow_mut();
    if (!cell->has_value()) return window.set_roster_status(std::string(texts::kStorageUnavailable));
    // Consent is written to the store before the switch is drawn as on, so a failed write leaves
    // the switch unchanged and shows only the error.
    auto set = device_history::set_private_history_consent(**cell, *book, history->device_id, true);
    if (!set) return window.set_roster_status(std::move(set.error()));
    show_history_sharing(window, history->device_id, true);
    return window.set_roster_status(std::string(kHistorySharingEnabled));
  }
  if (auto* read = std::get_if<root_result::RecoveryRead>(&result)) {
    // One import waits at a time. A second file read meanwhile is dropped, and the first keeps its
    // check number.
    if (waits.borrow()->recovery_import) return window.set_recovery_status(std::string(kRecoveryAlreadyWaiting));
    const std::uint64_t counter = waits.borrow()->recovery_request_counter;
    // Refused at the maximum, since adding one would wrap to 0 and numbers already used would come
    // round again, letting an old lookup match a new import.
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      return window.set_recovery_status(std::string(texts::kRecoveryCounterExhausted));
    }
    const std::uint64_t check_id = counter + 1;
    auto book = state.address_book.borrow();
    auto backend = state.backend.borrow_mut();
    if (!backend->has_value()) return window.set_recovery_status(std::string(texts::kNodeNotRunning));
    if (!read->recovered) return window.set_recovery_status(std::string(texts::kRecoveryRosterUndecodable));
    // The record key is cloned because the recovered payload stays whole for the import that
    // follows the check.
    auto queued = queue_roster_check_for_recovery(**backend, read->recovered->identity_id,
                                                  read->recovered->roster_record_key.clone(), check_id);
    if (!queued) return window.set_recovery_status(std::move(queued.error()));
    auto w = waits.borrow_mut();
    // The counter and the waiting import change only after the lookup is queued. With the counter
    // at 7, a queued lookup gets 8 and stores 8; a refused one leaves 7 and nothing waiting.
    w->recovery_request_counter = check_id;
    // The local identity and device are noted as they are now, so `apply_recovery_roster_check`
    // can tell whether they changed during the lookup.
    w->recovery_import = PendingRecoveryImport{std::move(read->recovered), book->identity_id, book->device_id, check_id};
    return window.set_recovery_status(std::string(kRecoveryChecking));
  }
  if (auto* roster = std::get_if<root_result::RosterChanged>(&result)) {
    // A failed publication does not turn the result into an error: the reason is appended to the
    // operation's own message, and the grant frames are still shown.
    std::optional<std::string> failure;
    if (!state.flags.network_connected.get()) {
      failure = std::string(kOfflineRenewLater);
    } else {
      auto backend = state.backend.borrow_mut();
      if (!backend->has_value()) {
        failure = std::string(texts::kNodeNotRunning);
      } else {
        auto book = state.address_book.borrow();
        // The key pair may be moved out of the result here; the code below uses just its message
        // and grant frames.
        auto queued = services.queue_publication ? services.queue_publication(**backend, *book, *roster)
                                                 : queue_renewed_roster_publication(**backend, *book, *roster);
        if (!queued) failure = std::move(queued.error());
      }
    }
    std::string text = failure ? fmt::format("{} Publication could not be queued: {}", roster->message, *failure)
                               : fmt::format("{} The signed roster is queued for Brisel publication.", roster->message);
    if (!roster->grant_frames.empty()) show_frames(state, window, services, std::move(roster->grant_frames), text, true);
    return show_on(window, surface, std::move(text));
  }
  if (auto* failure = std::get_if<root_result::Failure>(&result)) show_on(window, surface, failure->message, true);
}

// Ends the current operation: decides whether its result still counts, adopts the saved book,
// redraws the window and carries out the detail. Every way out goes through `clear`, or the
// pending flags would block all further operations.
void apply_final(const ControllerState& state, const WindowRef& ref, RootOperationController& runner,
                 const UiCell<RootOperationWaits>& waits, const UiCell<LockedIdentity>& locked,
                 const RootResultServices& services, root_message::Finished finished) {
  const RootOperationHeader& header = finished.header;
  bool applies = false;
  {
    auto book = state.address_book.borrow();
    // Once a commit was permitted the worker may have saved already, so only the book's digest is
    // compared. A network generation going from 4 to 5 after the permission therefore does not
    // discard the result, while before it the full check applies.
    if (state.flags.protected_update_pending.get()) {
      auto digest = root_operation_context_digest(*book);
      applies = digest && *digest == header.context_digest;
    } else {
      applies = still_applies(state, *book, header);
    }
  }
  std::optional<std::pair<std::uint64_t, AddressBook>> checkpoint;
  // Taken out whatever the outcome, so no checkpoint is left behind for the next operation.
  std::swap(checkpoint, waits.borrow_mut()->checkpoint);
  const auto clear = [&] {
    runner.finish_current();
    state.flags.protected_update_pending.set(false);
    state.flags.root_operation_pending.set(false);
  };
  auto window = window_on_ui_thread(ref);
  // Without a window the result is not adopted in memory; the runner and both flags are still
  // released.
  if (!window) return clear();
  if (header.reply_kind == 0) window->set_identity_busy(false);

  std::optional<std::string> failed;
  std::optional<AddressBook> saved;
  std::optional<RootOperationResult> detail;
  if (!applies) {
    failed = std::string(kRootResultNoLongerApplies);
  } else if (auto* f = std::get_if<RootOperationOutcome::Failed>(&finished.outcome.value)) {
    failed = std::move(f->message);
  } else {
    auto& completed = std::get<RootOperationOutcome::Completed>(finished.outcome.value);
    saved = std::move(completed.saved);
    detail = std::move(completed.result);
  }
  // A failure after the worker saved: the saved state is what is on disk.
  if (failed && applies && checkpoint && checkpoint->first == header.operation_id) {
    saved = std::move(checkpoint->second);
    detail = root_result::Failure{
        fmt::format("The protected local update was saved, but later root work failed: {}", *failed)};
    failed.reset();
  }
  if (failed) {
    show_on(*window, header.reply_kind, std::move(*failed), true);
    return clear();
  }
  if (saved) {
    {
      auto cell = state.secure_store.borrow_mut();
      // A refusal is reported but does not stop the adoption, as the book has been saved already.
      if (auto refused = reconcile_store_owner(*saved, *cell)) window->set_status_text(std::move(*refused));
    }
    // A saved book from the identity section ends the locked state: the kept locked identity is
    // dropped and the window told.
    if (header.reply_kind == 0) {
      locked.set(std::nullopt);
      window->set_identity_locked(false);
      window->set_identity_status_is_error(false);
    }
    bool other_owner = false;
    {
      // Compared before the assignment below, which overwrites the old identifiers. The inner
      // scope ends this borrow before the book is borrowed for writing.
      auto previous = state.address_book.borrow();
      other_owner = previous->identity_id != saved->identity_id || previous->device_id != saved->device_id;
    }
    *state.address_book.borrow_mut() = std::move(*saved);
    // Requests and times kept for the previous identity or device answer nothing of the new one.
    if (other_owner) reset_identity_caches(state);
    auto book = state.address_book.borrow();
    auto cell = state.secure_store.borrow_mut();
    secure_store::SecureStore* store = cell->has_value() ? &**cell : nullptr;
    if (services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
    // The open contact may be missing from the new book. The first contact is then opened, or null
    // is passed when the book has none.
    const SavedContact* open = find_contact_by_id(*book, window->current_contact_id());
    if (!open && !book->contacts.empty()) open = &book->contacts.front();
    if (services.open_contact) services.open_contact(*window, *book, store, open);
    if (header.reply_kind != 6 && services.refresh_identity_view) services.refresh_identity_view(*window, *book, store);
  }
  // Runs after the new book is in place: the card check compares the window with its profile, and
  // the roster publication takes its identity and record key.
  if (detail) apply_detail(state, *window, header, waits, services, std::move(*detail));
  // Released last, so no new root operation can start while the book and window are being updated.
  clear();
}

}  // namespace

TextResult<void> queue_renewed_roster_publication(BackendHandle& backend, const AddressBook& book,
                                                  root_result::RosterChanged& changed) {
  command::PublishRoster publish;
  publish.identity_id = book.identity_id;
  // Moved, not copied, so the secret has one owner. The record key below is cloned because the
  // book keeps its own.
  publish.root_keypair = std::move(changed.root_keypair);
  publish.roster_record_key = book.roster_record_key.clone();
  publish.roster = changed.roster;
  return queue_roster_publication(backend, std::move(publish));
}

void apply_root_operation_messages(const ControllerState& state, const WindowRef& ref, RootOperationController& runner,
                                   const UiCell<RootOperationWaits>& waits, const UiCell<LockedIdentity>& locked,
                                   const RootResultServices& services) {
  // Drains the channel in one tick, in order, so a permission, its persisted book and the final
  // outcome may all be handled in the same call.
  while (auto message = runner.results().try_receive()) {
    if (auto* request = std::get_if<root_message::CommitRequest>(&*message)) {
      bool allowed = false;
      // A request from an operation that is no longer current is answered too, with a refusal,
      // since `allowed` stays false.
      if (runner.current_operation() == request->header.operation_id) {
        allowed = still_applies(state, *state.address_book.borrow(), request->header);
      }
      // Set before the answer: nothing may change the book between the permission and the adoption.
      if (allowed) state.flags.protected_update_pending.set(true);
      runner.answer_commit(*request, allowed);
    } else if (auto* persisted = std::get_if<root_message::Persisted>(&*message)) {
      if (runner.current_operation() == persisted->header.operation_id) {
        waits.borrow_mut()->checkpoint.emplace(persisted->header.operation_id, std::move(persisted->book));
      }
    } else {
      auto& finished = std::get<root_message::Finished>(*message);
      // Skipped without clearing anything: the flags and the checkpoint belong to the operation
      // that is current now.
      if (runner.current_operation() != finished.header.operation_id) continue;
      apply_final(state, ref, runner, waits, locked, services, std::move(finished));
    }
  }
}

void apply_recovery_roster_check(const ControllerState& state, const WindowRef& ref,
                                 const UiCell<RootOperationWaits>& waits, const StartRootOperation& start,
                                 const event::OwnRosterLookedUp& result) {
  std::optional<PendingRecoveryImport> pending;
  {
    auto w = waits.borrow_mut();
    // A reply to another check leaves the waiting import alone: if import 4 waits and the answer
    // to check 3 arrives, it is ignored.
    if (!w->recovery_import || w->recovery_import->check_id != result.recovery_check) return;
    pending = std::move(w->recovery_import);
    // Taken out before the checks below, so any refusal also frees the place for a new import and
    // the user has to select the file again.
    w->recovery_import.reset();
  }
  const auto report = [&](std::string text) {
    if (auto window = window_on_ui_thread(ref)) window->set_recovery_status(std::move(text));
  };
  auto book = state.address_book.borrow();
  if (book->identity_id != pending->identity_id || book->device_id != pending->device_id) {
    return report("The local identity changed while recovery checked the network; select the recovery file again.");
  }
  if (!pending->recovered || result.identity_id != pending->recovered->identity_id) {
    return report("The fetched Brisel roster belongs to a different recovery identity.");
  }
  auto fetched = deserialize_signed_device_roster(result.roster_json);
  if (!fetched) return report(std::string(texts::kRecoveryRosterUndecodable));
  // The book's roster is a baseline only when it belongs to the recovered identity. On a PC
  // holding a different identity there is none to compare with, and the fetched roster is judged
  // without one.
  const std::optional<SignedDeviceRoster> stored =
      book->identity_id == result.identity_id ? book->device_roster : std::nullopt;
  if (auto moved = accept_roster_update(result.identity_id, stored, *fetched); !moved) {
    return report(std::move(moved.error()));
  }
  if (!start) return;
  // Works on a copy; the live book stays as it is until `apply_final` adopts the saved result.
  auto started = start(*book, copy_address_book(*book),
                       root_op::ApplyRecovery{std::move(pending->recovered), std::move(*fetched)},
                       static_cast<ResultSurface>(7));
  report(started ? std::string(kRecoveryRosterChecked) : std::move(started.error()));
}

void apply_recovery_roster_failure(const WindowRef& ref, const UiCell<RootOperationWaits>& waits,
                                   const event::OwnRosterLookupFailed& failure) {
  {
    auto w = waits.borrow_mut();
    // The failure must match both the check number and the recovered identity; otherwise the
    // import goes on waiting for its own answer.
    if (!w->recovery_import || w->recovery_import->check_id != failure.recovery_check || !w->recovery_import->recovered ||
        w->recovery_import->recovered->identity_id != failure.identity_id) {
      return;
    }
    // Dropped even when the window is gone, so that a failed lookup does not block later imports.
    w->recovery_import.reset();
  }
  if (auto window = window_on_ui_thread(ref)) {
    window->set_recovery_status(
        fmt::format("Zantle could not check the latest device roster; recovery was not applied. {}", failure.error));
  }
}

}  // namespace zantle::ui
