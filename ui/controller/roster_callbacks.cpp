/*
 * Turns roster clicks and timer ticks into work for others: a device action reads the shared
 * controller state, refuses when a precondition is missing, and otherwise starts a root operation
 * through the supplied function or queues an own-roster lookup for the backend. The address book
 * is only read here; lookup answers are applied later by apply_own_roster_result. State cells are
 * borrowed through guards that last until they leave scope, and a conflicting borrow panics, so
 * the scopes matter.
 */
#include "ui/controller/roster_callbacks.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "src/backend/backend_queue.hpp"
#include "src/identity/device_roster.hpp"
#include "src/root_operations/root_commit.hpp"
#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

namespace {

void report_roster(const WindowRef& ref, std::string text) {
  if (auto window = window_on_ui_thread(ref)) window->set_roster_status(std::move(text));
}

// A plain or device-sync lookup of the own roster; the queue's reason when it refuses.
std::optional<std::string> push_own_roster_lookup(BackendHandle& backend, const AddressBook& book,
                                                  bool for_device_sync) {
  // The command owns a clone of the record key, so the book can be released or changed while the
  // lookup waits in the queue.
  command::LookupOwnRoster lookup;
  lookup.identity_id = book.identity_id;
  lookup.roster_record_key = book.roster_record_key.clone();
  lookup.for_device_sync = for_device_sync;
  auto pushed = backend_queue_push(*backend.queue, BackendCommand(std::move(lookup)));
  if (pushed) return std::nullopt;
  return std::string(pushed.error().reason);
}

// The callers still hold their read borrow of the book while `start` runs, so `start` may read
// that cell but must not write it: borrow_mut would panic. An empty function returns without
// touching the roster line.
void start_roster_operation(const StartRootOperation& start, const AddressBook& book, RootOperation operation,
                            ResultSurface surface, const WindowRef& ref, std::string_view waiting) {
  if (!start) return;
  auto started = start(book, copy_address_book(book), std::move(operation), surface);
  report_roster(ref, started ? std::string(waiting) : std::move(started.error()));
}

}  // namespace

// Edits a copy of the rows and hands it back only after a change, so an unknown device or a choice
// already shown leaves the window untouched.
void show_history_sharing(window::MainWindowPort& window, std::string_view device_id, bool enabled) {
  std::vector<window::RosterEntry> rows = window.roster_rows();
  bool changed = false;
  for (auto& row : rows) {
    if (row.device_id != device_id || row.history_sharing == enabled) continue;
    row.history_sharing = enabled;
    changed = true;
  }
  if (changed) window.set_roster_rows(std::move(rows));
}

bool roster_lists_this_device(const AddressBook& book, const SignedDeviceRoster& roster) {
  if (!book.device_credential) return false;
  for (const auto& entry : roster.body.devices) {
    // The whole credential must match, so an entry with this device's id but another credential
    // does not count. Any set revocation mark excludes the entry, whatever its revision.
    if (!entry.revoked_at_revision && entry.credential == *book.device_credential) return true;
  }
  return false;
}

void revoke_device(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start,
                   std::string_view device_id) {
  auto book = state.address_book.borrow();
  if (device_id.empty() || device_id == book->device_id) return report_roster(ref, std::string(kCannotRevokeSelf));
  if (!book->device_roster) return report_roster(ref, std::string(texts::kNoSignedRoster));
  if (auto fresh = require_fresh_device_roster(book->identity_id, *book->device_roster); !fresh) {
    return report_roster(ref, std::move(fresh.error()));
  }
  start_roster_operation(start, *book, root_op::RevokeDevice{std::string(device_id)}, ResultSurface::Revocation, ref,
                         kWaitingToRevoke);
}

void copy_identity_id(const ControllerState& state, const WindowRef& ref, platform::Clipboard& clipboard) {
  // The borrow is a temporary that ends with this statement, so the cell is free again while the
  // clipboard and the window are used.
  const std::string id = state.address_book.borrow()->identity_id;
  auto written = clipboard.write_text(id);
  std::string text = written ? std::string(kIdCopied) : fmt::format("Clipboard unavailable: {}", written.error());
  // "Copy Zantle ID" sits on the profile page's identity card, which shows its own line, not the
  // main one.
  if (auto window = window_on_ui_thread(ref)) {
    window->set_identity_status_is_error(!written);
    window->set_identity_status(text);
  }
  report_status(ref, std::move(text));
}

void publish_device_roster(const ControllerState& state, const WindowRef& ref, const StartRootOperation& start) {
  auto book = state.address_book.borrow();
  if (!state.flags.network_connected.get()) return report_roster(ref, std::string(kWaitToPublish));
  if (!book->device_roster) return report_roster(ref, std::string(texts::kNoSignedRoster));
  if (!book->device_credential) return report_roster(ref, std::string(kNoLocalCredential));
  // The answer has two layers: an error carries its own text, which is shown, while a plain false
  // is treated below like a device that is not listed.
  auto valid = verify_signed_device_roster(book->identity_id, *book->device_roster);
  if (!valid) return report_roster(ref, std::move(valid.error()));
  if (!*valid || book->device_roster->body.devices.empty() || !roster_lists_this_device(*book, *book->device_roster)) {
    return report_roster(ref, std::string(kRevokedOrUnlisted));
  }
  start_roster_operation(start, *book, root_op::RenewRoster{}, ResultSurface::RosterRenewal, ref, kWaitingToRenew);
}

// The roster card's buttons: the profile page shows the roster line, not the main status line, so
// a refusal is written to both; a refusal seen nowhere reads as a click that did nothing.
namespace {
void refuse_roster_action(const WindowRef& ref, std::string text) {
  report_roster(ref, text);
  report_status(ref, std::move(text));
}
}  // namespace

void refresh_device_roster(const ControllerState& state, const WindowRef& ref) {
  auto book = state.address_book.borrow();
  if (!state.flags.network_connected.get()) return refuse_roster_action(ref, std::string(kWaitToRefresh));
  if (book->identity_id.empty()) return refuse_roster_action(ref, std::string(kCreateBeforeRefresh));
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return refuse_roster_action(ref, std::string(texts::kNodeNotRunning));
  // An answer without for_device_sync is later checked with require_messaging_roster and queues no
  // device sync.
  if (auto refused = push_own_roster_lookup(**backend, *book, false)) {
    return refuse_roster_action(ref, fmt::format("Could not queue the Brisel roster refresh: {}", *refused));
  }
  report_roster(ref, std::string(kRefreshingRoster));
}

void sync_devices(const ControllerState& state, const WindowRef& ref) {
  // Tested before the book or the backend is borrowed; get() copies the flag and releases its cell
  // at once.
  if (state.flags.protected_update_pending.get()) {
    return refuse_roster_action(ref, std::string(texts::kProtectedUpdateBeingSaved));
  }
  auto book = state.address_book.borrow();
  if (!state.flags.network_connected.get()) return report_roster(ref, std::string(kWaitToSync));
  if (book->identity_id.empty()) return report_roster(ref, std::string(kCreateBeforeSync));
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return report_roster(ref, std::string(texts::kNodeNotRunning));
  // Sync itself does not start here: the flag asks for a roster lookup first, and
  // apply_own_roster_result queues the sync once that roster is accepted.
  if (auto refused = push_own_roster_lookup(**backend, *book, true)) {
    return report_roster(ref, fmt::format("Could not queue a fresh roster check for device sync: {}", *refused));
  }
  report_roster(ref, std::string(kRefreshingBeforeSync));
}

void queue_periodic_roster_refresh(const ControllerState& state) {
  if (!state.flags.network_connected.get()) return;
  // Only the two fields that push_own_roster_lookup reads are copied out, in a block of their own,
  // so the book's borrow ends before the backend is borrowed.
  AddressBook lookup_book;
  {
    auto book = state.address_book.borrow();
    lookup_book.identity_id = book->identity_id;
    lookup_book.roster_record_key = book->roster_record_key.clone();
  }
  if (lookup_book.identity_id.empty()) return;
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return;
  (void)push_own_roster_lookup(**backend, lookup_book, false);
}

bool queue_attached_roster_refresh(const ControllerState& state) {
  AddressBook lookup_book;
  {
    auto book = state.address_book.borrow();
    lookup_book.identity_id = book->identity_id;
    lookup_book.roster_record_key = book->roster_record_key.clone();
  }
  // Unlike the periodic refresh, this one needs a roster record key as well as an identity, and it
  // does not look at the network flag.
  if (lookup_book.identity_id.empty() || lookup_book.roster_record_key.view().empty()) return false;
  auto backend = state.backend.borrow_mut();
  if (!backend->has_value()) return false;
  (void)push_own_roster_lookup(**backend, lookup_book, false);
  return true;
}

}  // namespace zantle::ui
