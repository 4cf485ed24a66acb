/*
 * Runs the pairing dialog that adds a device to an identity. The existing device creates an
 * invitation and approves a request; the new device creates that request and finishes with the
 * grant it gets back. Approving and finishing are each split in two: the first half stores a
 * pending entry with a numbered ID and queues a roster lookup, and the matching result or failure
 * handler takes the entry out and goes on or stops. The pending request and its keys live in the
 * address book, while the frames, counters and waiting entries live in the pairing state.
 */
#include "ui/controller/pairing_actions.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "src/backend/job_requests.hpp"
#include "src/conversations/conversation_view.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/pairing_grant.hpp"
#include "src/root_operations/pairing_operations.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/device_link.hpp"
#include "src/records/pairing.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/root_operations/root_commit.hpp"
#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

namespace {

// The payload once every frame is in; nothing while frames are missing (the dialog then says how
// many) or when the text is refused (its message is shown).
std::optional<std::string> feed_input(const ControllerState& state, const WindowRef& ref, std::string_view text) {
  // The transfer in the pairing state keeps the frames between calls, so each paste adds to the
  // earlier ones.
  auto received = receive_pairing_text(state.pairing.borrow_mut()->transfer, text);
  if (!received) {
    report_pairing(ref, std::move(received.error()));
    return std::nullopt;
  }
  if (auto* progress = std::get_if<PairingProgress>(&*received)) {
    if (auto window = window_on_ui_thread(ref)) {
      // The input is emptied to make room for the next frame; after two of three frames the status
      // reads "Received 2 of 3 QR frames".
      window->set_pairing_input("");
      window->set_pairing_status(fmt::format(
          "Received {} of {} QR frames. Paste the remaining frames and press this action after each one.",
          progress->received, progress->count));
    }
    return std::nullopt;
  }
  return std::move(std::get<PairingComplete>(*received).payload);
}

// Stores the frames before looking for the window, so they are kept even if it has closed, and
// starts again at the first frame.
void show_frames(const ControllerState& state, const WindowRef& ref, const PairingServices& services,
                 std::vector<std::string> frames) {
  {
    auto pairing = state.pairing.borrow_mut();
    pairing->qr_frames = std::move(frames);
    pairing->qr_frame_position = 0;
  }
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  // Works on a copy so that the pairing state is not borrowed while the frame is rendered and the
  // window is updated.
  const std::vector<std::string> shown = state.pairing.borrow()->qr_frames;
  // The returned value is the error text; an empty one means that the frame is shown.
  if (auto failed = show_pairing_qr_frame(*window, shown, 0, services.render_qr)) {
    window->set_pairing_status(*failed);
    return;
  }
  window->set_pairing_status(
      shown.size() == 1
          ? std::string("Device request ready. Send its QR or signed payload to the existing device. The private "
                        "device key was saved only in this PC's protected address book.")
          : fmt::format("Device request ready in {} QR frames. Paste each frame on the existing device. Its private "
                        "signing and encryption keys remain protected on this PC.",
                        shown.size()));
}

// The pairing dialog covers the window: its own line is the one in view, so the guard's refusal is
// written there as well as to the main status line.
bool refuse_pairing_during_protected_update(const ControllerState& state, const WindowRef& ref) {
  // True means that the caller must stop. It is tested before pasted text is read or pending data
  // is touched, so a refused action leaves both as they were.
  if (!state.flags.protected_update_pending.get()) return false;
  report_pairing(ref, std::string(texts::kProtectedUpdateBeingSaved));
  report_status(ref, std::string(texts::kProtectedUpdateBeingSaved));
  return true;
}

// Blanks the window only. The frames in the pairing state are a separate copy, which callers must
// clear themselves.
void clear_qr_display(window::MainWindowPort& window) {
  window.set_pairing_qr_text("");
  window.set_pairing_qr_caption("");
  window.set_pairing_qr_image(window::WindowImage());
  window.set_pairing_qr_frame_index(0);
  window.set_pairing_qr_frame_count(0);
}

}  // namespace

// Needs a roster record key that decodes to exactly 32 bytes. The signing is left to the root
// operation, which gets the current book and a copy to work on, and whose result is directed to
// the pairing surface.
void create_pairing_invitation(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start) {
  brisel::Result<void, std::string> started;
  {
    auto book = state.address_book.borrow();
    auto key = decode_rich_key32(book->roster_record_key.view());
    if (!key || key->size() != 32) return report_pairing(ref, std::string(kPublishBeforeInvitation));
    if (!start) return;
    started = start(*book, copy_address_book(*book), root_op::CreatePairingInvitation{}, ResultSurface::Pairing);
  }
  // Reported outside the block, once the book is no longer borrowed. Success here means only that
  // the operation was started.
  report_pairing(ref, started ? std::string(kWaitingToSignInvitation) : std::move(started.error()));
}

// Runs on the joining device, which must not have an identity yet. Everything that can fail before
// the save, from decoding the invitation to cutting the frames, is done before the book is
// changed, so those errors leave an earlier pending request intact.
void create_pairing_request(const ControllerState& state, const WindowRef& ref, const PairingServices& services,
                            std::string_view text) {
  if (refuse_pairing_during_protected_update(state, ref)) return;
  // Checked before the text is fed in, so a refused attempt adds no frame to the transfer.
  if (!state.address_book.borrow()->identity_id.empty()) return report_pairing(ref, std::string(kAlreadyHasIdentity));
  auto payload = feed_input(state, ref, text);
  if (!payload) return;
  auto invitation = deserialize_pairing_invitation(*payload);
  if (!invitation) return report_pairing(ref, std::string(kNotAnInvitation));
  auto pending = build_pairing_request(std::move(*invitation));
  if (!pending) return report_pairing(ref, std::move(pending.error()));
  auto encoded = records::encode_record_compact(pending->request);
  if (!encoded) return report_pairing(ref, fmt::format("Could not encode the device request: {}", encoded.error()));
  auto frames = pairing_qr_frames(encoded->view());
  if (!frames) return report_pairing(ref, std::move(frames.error()));
  {
    auto book = state.address_book.borrow_mut();
    // The request and its two keys belong together and are set aside as a group, so that a failed
    // save can restore all three.
    auto old_request = std::move(book->pending_pairing_request);
    brisel::SecretString old_key = std::move(book->pending_pairing_device_keypair);
    brisel::SecretString old_encryption = std::move(book->pending_pairing_encryption_key);
    book->pending_pairing_request = pending->request;
    // The book gets clones; the originals in the local pending value end with this function.
    book->pending_pairing_device_keypair = pending->device_keypair.clone();
    book->pending_pairing_encryption_key = pending->encryption_secret_key.clone();
    if (services.save) {
      if (auto saved = services.save(*book); !saved) {
        // The previous request stays usable; the new keys wipe themselves as they go.
        book->pending_pairing_request = std::move(old_request);
        book->pending_pairing_device_keypair = std::move(old_key);
        book->pending_pairing_encryption_key = std::move(old_encryption);
        return report_pairing(ref, std::move(saved.error()));
      }
    }
  }
  // Shown only after the save has succeeded. A request sent out without its saved private keys
  // could not be finished after a restart.
  show_frames(state, ref, services, std::move(*frames));
}

// Checks the request and this device's right to approve it, then only queues a lookup of the
// latest roster. The approval itself starts in apply_approval_roster_check once that roster has
// arrived.
void approve_pairing_request(const ControllerState& state, const WindowRef& ref, std::string_view text) {
  if (refuse_pairing_during_protected_update(state, ref)) return;
  auto payload = feed_input(state, ref, text);
  if (!payload) return;
  // Comes after feed_input, so the frames of a request can be collected while offline; only a
  // complete payload is held to the connection.
  if (!state.flags.network_connected.get()) return report_pairing(ref, std::string(kWaitBeforeApproving));
  // There is a single slot for a waiting approval, and a second request would overwrite the first.
  if (state.pairing.borrow()->pending_approval) return report_pairing(ref, std::string(kApprovalWaiting));
  auto request = deserialize_pairing_request(*payload);
  if (!request) return report_pairing(ref, std::string(kNotARequest));
  // Two different outcomes: an error means that the check could not be carried out, while false
  // means that it ran and the request did not pass.
  auto valid = verify_pairing_request(*request);
  if (!valid) return report_pairing(ref, std::move(valid.error()));
  if (!*valid) return report_pairing(ref, std::string(kRequestInvalid));
  auto book = state.address_book.borrow();
  // The request carries the invitation it answers, which must have been issued for the identity in
  // this book.
  if (request->body.invitation.body.identity_id != book->identity_id) {
    return report_pairing(ref, std::string(kRequestOtherIdentity));
  }
  if (!book->device_roster) return report_pairing(ref, std::string(texts::kNoSignedRoster));
  if (!book->device_credential) return report_pairing(ref, std::string(texts::kNoSignedDeviceCredential));
  // This device must itself still be active in its roster, or it may not admit another one.
  auto listed = roster_lists_active_credential(book->identity_id, *book->device_roster, *book->device_credential);
  if (!listed) return report_pairing(ref, std::move(listed.error()));
  if (!*listed) return report_pairing(ref, std::string(kRevokedCannotApprove));
  const std::uint64_t counter = state.pairing.borrow()->approval_request_counter;
  // Refuses at the maximum because the next ID would wrap to 0 and could match an earlier number
  // again. Normally the ID is the counter plus one: after 4 comes 5.
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return report_pairing(ref, std::string(texts::kApprovalCounterExhausted));
  }
  const std::uint64_t approval_id = counter + 1;
  {
    auto backend = state.backend.borrow_mut();
    if (!backend->has_value()) return report_pairing(ref, std::string(texts::kNodeNotRunning));
    auto queued = queue_roster_check_for_approval(**backend, book->identity_id, book->roster_record_key.clone(),
                                                  approval_id);
    if (!queued) return report_pairing(ref, std::move(queued.error()));
  }
  {
    // Reached only when the lookup was queued, so a refused one uses up no number and leaves no
    // waiting entry. The identity and device are stored to detect a change before the result
    // arrives.
    auto pairing = state.pairing.borrow_mut();
    pairing->approval_request_counter = approval_id;
    pairing->pending_approval =
        PairingDialogState::PendingApproval{std::move(*request), book->identity_id, book->device_id, approval_id};
  }
  report_pairing(ref, std::string(kCheckingBeforeApproval));
}

// Drops both halves of pairing: the waiting entries and frames in the pairing state, and the
// request with its keys in the book. A lookup already on its way is not recalled, but its result
// finds no entry and is ignored.
void clear_pending_pairing(const ControllerState& state, const WindowRef& ref, const PairingServices& services) {
  if (refuse_pairing_during_protected_update(state, ref)) return;
  {
    auto pairing = state.pairing.borrow_mut();
    ++pairing->pairing_generation;
    pairing->pending_approval.reset();
    // The waiting finish holds copies of the pending device keys; they go with it (wiped).
    pairing->pending_finish.reset();
    reset_pairing_transfer(pairing->transfer);
    pairing->qr_frames.clear();
    pairing->qr_frame_position = 0;
  }
  // Declared outside the block so that the status can be written after the book is released. A
  // failed save does not bring the request back: it stays cleared in memory and the dialog shows
  // the error.
  TextResult<void> saved;
  {
    auto book = state.address_book.borrow_mut();
    book->pending_pairing_request.reset();
    book->pending_pairing_device_keypair = brisel::SecretString();
    book->pending_pairing_encryption_key = brisel::SecretString();
    if (services.save) saved = services.save(*book);
  }
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  window->set_pairing_input("");
  clear_qr_display(*window);
  window->set_pairing_status(saved ? std::string(kPendingCleared) : std::move(saved.error()));
}

void apply_approval_roster_check(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start,
                                 const event::OwnRosterLookedUp& result) {
  std::optional<PairingDialogState::PendingApproval> approval;
  {
    auto pairing = state.pairing.borrow_mut();
    // A result for another check, or for one that was cleared, is dropped without a message. If 5
    // is waiting, a late answer to 4 changes nothing.
    if (!pairing->pending_approval || pairing->pending_approval->approval_id != result.approval_check) return;
    approval = std::move(pairing->pending_approval);
    // Moving from a std::optional leaves it engaged, so without the reset the slot would still
    // look occupied and block the next approval.
    pairing->pending_approval.reset();
  }
  auto book = state.address_book.borrow();
  // The book may have changed during the lookup. Identity and device must be those that queued it,
  // and the result must be for the same identity.
  if (book->identity_id != approval->identity_id || book->device_id != approval->device_id ||
      result.identity_id != approval->identity_id) {
    return report_pairing(ref, "The local identity changed while pairing checked the network; start approval again.");
  }
  auto fetched = deserialize_signed_device_roster(result.roster_json);
  if (!fetched) return report_pairing(ref, std::string(texts::kFetchedRosterUndecodable));
  // The fetched roster is judged against the one in the book. The waiting entry is already gone,
  // so a refusal here means starting the approval again.
  if (auto moved = accept_roster_update(result.identity_id, book->device_roster, *fetched); !moved) {
    return report_pairing(ref, std::move(moved.error()));
  }
  if (!start) return;
  // The fetched roster travels with the request to the root operation; this function does not
  // write it to the book.
  auto started = start(*book, copy_address_book(*book),
                       root_op::ApprovePairingRequest{std::move(approval->request), std::move(*fetched)},
                       static_cast<ResultSurface>(9));
  report_pairing(ref, started ? std::string(kApprovalRosterChecked) : std::move(started.error()));
}

// Here a different identity leaves the waiting entry in place, whereas the success handler takes
// the entry first and then reports the mismatch.
void apply_approval_roster_failure(const ControllerState& state, const WindowRef& ref,
                                   const event::OwnRosterLookupFailed& failure) {
  {
    auto pairing = state.pairing.borrow_mut();
    if (!pairing->pending_approval || pairing->pending_approval->approval_id != failure.approval_check ||
        pairing->pending_approval->identity_id != failure.identity_id) {
      return;
    }
    pairing->pending_approval.reset();
  }
  report_pairing(ref, fmt::format("Zantle could not check the latest signed roster; the device was not approved. {}",
                                  failure.error));
}

// Runs on the joining device. It ties the pasted grant to the pending request and opens the roster
// key, then waits for the published roster before anything is written to the book.
void finish_pairing(const ControllerState& state, const WindowRef& ref, std::string_view text) {
  if (refuse_pairing_during_protected_update(state, ref)) return;
  if (!state.address_book.borrow()->identity_id.empty()) {
    return report_pairing(ref, "This device already has an identity.");
  }
  // Tested before the text is fed in, unlike in approve_pairing_request, so nothing is added to
  // the transfer while offline.
  if (!state.flags.network_connected.get()) {
    return report_pairing(ref, "Wait for Brisel to connect before completing pairing; Zantle must confirm the grant "
                               "roster is published and current.");
  }
  if (state.pairing.borrow()->pending_finish) {
    return report_pairing(ref, "Pairing is already waiting for the published roster check.");
  }
  auto payload = feed_input(state, ref, text);
  if (!payload) return;
  // A "ZANTLE-LINK-1:" link (grant and optional bootstrap) or a bare legacy grant.
  auto link = decode_device_link(*payload);
  if (!link) return report_pairing(ref, std::move(link.error()));
  // Points into link, which must outlive it. Only the snapshot is moved out of link below, so the
  // grant stays readable.
  const PairingGrant* grant = &link->grant;
  PairingDialogState::PendingFinish finish;
  {
    auto book = state.address_book.borrow();
    if (!book->pending_pairing_request) return report_pairing(ref, "Create a pairing request on this device first.");
    if (book->pending_pairing_device_keypair.empty()) return report_pairing(ref, "The local pending device key is missing.");
    if (book->pending_pairing_encryption_key.empty()) {
      return report_pairing(ref, "The local pending device encryption key is missing.");
    }
    const PairingRequest& request = *book->pending_pairing_request;
    auto valid = verify_pairing_request(request);
    if (!valid) return report_pairing(ref, std::move(valid.error()));
    // The nonce, the device ID and the invitation challenge must all equal those of the request. A
    // grant made for an earlier request of this device fails here even if the device ID is the
    // same.
    if (!*valid || grant->body.request_nonce != request.body.request_nonce ||
        grant->body.device_id != request.body.device_id ||
        grant->body.invitation_challenge != request.body.invitation.body.challenge) {
      return report_pairing(ref, "The pairing grant does not match this device's signed request.");
    }
    // Copies the request and clones the keys, so the waiting entry does not depend on the book,
    // which may change meanwhile. The final 0 is a placeholder until the completion ID is chosen
    // below.
    finish = PairingDialogState::PendingFinish{*grant, std::move(link->bootstrap_snapshot), request,
                                               book->pending_pairing_device_keypair.clone(),
                                               book->pending_pairing_encryption_key.clone(), 0};
  }
  // Opened now because the lookup needs the roster key, and so that an envelope which does not
  // open is reported before anything is queued.
  auto roster_key = open_roster_key_envelope(
      finish.grant, PendingPairing{finish.request, finish.device_keypair.clone(), finish.encryption_key.clone()});
  if (!roster_key) return report_pairing(ref, std::move(roster_key.error()));
  const std::uint64_t counter = state.pairing.borrow()->completion_counter;
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return report_pairing(ref, std::string(texts::kCompletionCounterExhausted));
  }
  finish.completion_id = counter + 1;
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return report_pairing(ref, std::string(texts::kNodeNotRunning));
  // The identity and the ID are copied out first, because finish is moved into the pairing state
  // before they are used.
  const std::string identity = finish.grant.body.identity_id;
  const std::uint64_t id = finish.completion_id;
  // The entry is in place before the lookup is queued and is removed again if queuing fails. The
  // counter advances only on success, so a failed attempt reuses its number: with the counter at
  // 0, the next try is 1 again.
  state.pairing.borrow_mut()->pending_finish = std::move(finish);
  if (auto queued = queue_roster_check_for_completion(**backend, identity, std::move(*roster_key), id); !queued) {
    state.pairing.borrow_mut()->pending_finish.reset();
    return report_pairing(ref, std::move(queued.error()));
  }
  state.pairing.borrow_mut()->completion_counter = id;
  report_pairing(ref, std::string(kCheckingGrantRoster));
}

// Completes pairing with the published roster. Taking the entry out first means that a repeated
// result cannot complete it twice.
void apply_finish_roster_check(const ControllerState& state, const WindowRef& ref, const PairingServices& services,
                               const MessagingServices::StoreView& refresh_identity_view,
                               const event::OwnRosterLookedUp& result) {
  std::optional<PairingDialogState::PendingFinish> finish;
  {
    auto pairing = state.pairing.borrow_mut();
    if (!pairing->pending_finish || pairing->pending_finish->completion_id != result.completion_check) return;
    finish = std::move(pairing->pending_finish);
    // As with approvals, the moved-from optional must be reset or later attempts would be told
    // that a check is still waiting.
    pairing->pending_finish.reset();
  }
  std::uint64_t revision = 0;
  // Collects every failure as one text, so the dialog is written in a single place. The book and
  // store borrowed inside are released when the lambda returns, before the view refresh borrows
  // them again.
  const auto outcome = [&]() -> TextResult<void> {
    auto book = state.address_book.borrow_mut();
    // The device must still be without an identity, and the roster must belong to the identity
    // that the grant names.
    if (!book->identity_id.empty() || result.identity_id != finish->grant.body.identity_id) {
      return brisel::Err(std::string("The local identity or pairing grant changed while Zantle checked the published roster."));
    }
    if (!book->pending_pairing_request) return brisel::Err(std::string(texts::kPairingRequestCleared));
    // Catches a request that was replaced during the lookup: create_pairing_request changes the
    // book but does not remove a waiting finish.
    if (!(*book->pending_pairing_request == finish->request)) {
      return brisel::Err(std::string("The local pairing request changed while Zantle checked the published roster."));
    }
    auto fetched = deserialize_signed_device_roster(result.roster_json);
    if (!fetched) return brisel::Err(std::string(texts::kFetchedRosterUndecodable));
    // Kept outside the lambda for the success message.
    revision = fetched->body.revision;
    PendingPairing pending{finish->request, finish->device_keypair.clone(), finish->encryption_key.clone()};
    // A bare grant is accepted on its own. A link with a bootstrap snapshot takes the longer path
    // below, which may also bring a contact code to import.
    if (!finish->bootstrap_snapshot) {
      auto accepted = accept_pairing_grant(std::move(pending), finish->grant, *fetched);
      if (!accepted) return brisel::Err(std::move(accepted.error()));
      return complete_pairing(*book, std::move(*accepted), services.save);
    }
    auto applied =
        apply_device_link(std::move(pending), PairingLink{1, finish->grant, finish->bootstrap_snapshot}, *fetched);
    if (!applied) return brisel::Err(std::move(applied.error()));
    if (applied->card) {
      // The bootstrap's own contact code is kept for the identity being joined before the book is
      // saved, so a refused code leaves the pending request to finish again.
      auto cell = state.secure_store.borrow_mut();
      if (!cell->has_value()) return brisel::Err(std::string(texts::kStorageUnavailable));
      // The real book has no identity until complete_pairing, so the import gets a temporary one
      // holding just the identity, device, roster and roster key being joined.
      AddressBook joined;
      joined.identity_id = applied->accepted.identity_id;
      joined.device_id = applied->accepted.device_id;
      joined.device_roster = applied->accepted.roster;
      joined.roster_record_key = applied->accepted.roster_record_key.clone();
      auto kept = import_own_share_card(joined, **cell, *applied->card);
      if (!kept) return brisel::Err(std::move(kept.error()));
    }
    // Kept last: the earlier error returns leave the book as it was, with the pending request
    // still in it.
    return complete_pairing(*book, std::move(applied->accepted), services.save);
  }();
  // The pairing stands even if the window has closed; only the display steps are skipped.
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  // On failure the QR display and its frames are left alone, since the request they show may still
  // be needed.
  if (!outcome) return window->set_pairing_status(fmt::format("Pairing was not completed: {}", outcome.error()));
  {
    auto book = state.address_book.borrow();
    auto cell = state.secure_store.borrow_mut();
    // The view gets null when no store is open, so the callback must accept that.
    if (refresh_identity_view) refresh_identity_view(*window, *book, cell->has_value() ? &**cell : nullptr);
  }
  // The request has been fulfilled, so its QR code is removed both from the window and from the
  // pairing state.
  clear_qr_display(*window);
  {
    auto pairing = state.pairing.borrow_mut();
    pairing->qr_frames.clear();
    pairing->qr_frame_position = 0;
  }
  window->set_pairing_status(fmt::format("Pairing completed against published roster revision {}. The device private "
                                         "keys remain local; the root key was not transferred.",
                                         revision));
}

// Acts only when both the ID and the identity match the waiting entry. That entry and its key
// copies are dropped, but the request and keys in the book remain, so the same grant can be pasted
// again.
void apply_finish_roster_failure(const ControllerState& state, const WindowRef& ref,
                                 const event::OwnRosterLookupFailed& failure) {
  {
    auto pairing = state.pairing.borrow_mut();
    if (!pairing->pending_finish || pairing->pending_finish->completion_id != failure.completion_check ||
        pairing->pending_finish->grant.body.identity_id != failure.identity_id) {
      return;
    }
    pairing->pending_finish.reset();
  }
  report_pairing(ref, fmt::format("Zantle could not confirm the published pairing roster; pairing was not completed. "
                                  "The local request remains available to retry. {}",
                                  failure.error));
}

}  // namespace zantle::ui
