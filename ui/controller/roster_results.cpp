/*
 * Applies the backend's answers about this identity's own roster to the address book. A lookup
 * answer enters through apply_own_roster_result, which passes tagged ones on and gives the rest to
 * apply_refreshed_roster; there the roster is checked before the book is touched, changed in
 * memory, then saved, with the old values put back if saving fails. Device sync is queued only
 * after that succeeded, and the window is redrawn last. The book stays write-borrowed meanwhile,
 * so the service functions must use the reference they are given rather than borrow the cell
 * again.
 */
#include "ui/controller/roster_results.hpp"

#include <fmt/format.h>

#include <utility>

#include "src/identity/device_roster.hpp"
#include "src/records/pairing.hpp"
#include "ui/controller/controller_texts.hpp"
#include "ui/controller/roster_callbacks.hpp"

namespace zantle::ui {

namespace {

// Epoch 0 needs no key: an empty key with sync_epoch 0 passes, the same key with sync_epoch 3 does
// not.
bool sync_key_usable(const brisel::SecretString& key, const SignedDeviceRoster& roster) {
  return !key.view().empty() || roster.body.sync_epoch == 0;
}

}  // namespace

// check_update, open_sync_key and save must be set, since calling an empty std::function throws;
// apply_own_roster_result tests them first.
brisel::Result<std::string, std::string> apply_refreshed_roster(std::string_view roster_json, AddressBook& book,
                                                                bool for_device_sync,
                                                                const RosterUpdateServices& services) {
  auto decoded = deserialize_signed_device_roster(roster_json);
  if (!decoded) return brisel::Err(std::string(kRefreshedRosterUndecodable));
  SignedDeviceRoster fetched = std::move(*decoded);
  const std::optional<SignedDeviceRoster> stored = book.device_roster;

  auto format = for_device_sync ? require_fresh_device_roster(book.identity_id, fetched)
                                : require_messaging_roster(book.identity_id, fetched);
  if (!format) return brisel::Err(std::move(format.error()));
  // A null pointer says that no roster is stored. Unchanged must not be answered in that case, as
  // the branch for it reads the stored roster.
  auto change = services.check_update(book.identity_id, stored ? &*stored : nullptr, fetched);
  if (!change) return brisel::Err(std::move(change.error()));

  // A book without its own credential still takes in a roster that passed the checks above (signed
  // by its identity, not older than the stored one) and says this device is not authorized; no
  // sync key is opened for it.
  bool authorized = false;
  // Stays empty unless this device is authorized, and the empty value is stored too: a revoked
  // device loses the sync key it had.
  brisel::SecretString new_sync_key;
  if (book.device_credential) {
    auto valid = verify_signed_device_roster(book.identity_id, fetched);
    if (!valid) return brisel::Err(std::move(valid.error()));
    authorized = *valid && roster_lists_this_device(book, fetched);
    // A listed entry whose sync-key envelope does not open still takes the newer roster in, with
    // sync off and said so: refusing it would keep an older roster, with its revoked devices still
    // active, on this device.
    if (authorized) new_sync_key = services.open_sync_key(book, fetched);
  }

  if (*change == RosterChange::New) {
    brisel::SecretString old_sync_key = std::exchange(book.sync_key, new_sync_key.clone());
    const SequenceMap old_floors = book.device_sync_sequence_floors;
    for (const auto& entry : fetched.body.devices) {
      if (entry.revoked_at_revision) continue;
      const std::string& id = entry.credential.body.device_id;
      // With A and B stored and A, B and C fetched, only C gets floor 1; emplace leaves a floor
      // that C already had, say 7, as it is. Without a stored roster every unrevoked device is
      // treated as new.
      if (!stored || !roster_lists_device(stored->body.devices, id)) book.device_sync_sequence_floors.emplace(id, 1);
    }
    const std::uint64_t revision = fetched.body.revision;
    const std::uint64_t epoch = fetched.body.sync_epoch;
    std::optional<SignedDeviceRoster> old_roster = std::exchange(book.device_roster, std::move(fetched));
    // Roster, key and floors go back together, so the book in memory does not run ahead of the
    // saved one.
    if (auto saved = services.save(book); !saved) {
      book.device_roster = std::move(old_roster);
      book.sync_key = std::move(old_sync_key);
      book.device_sync_sequence_floors = old_floors;
      return brisel::Err(fmt::format("The refreshed roster was valid but could not be saved: {}", saved.error()));
    }
    if (!authorized) {
      return fmt::format("Accepted roster revision {}. This device is revoked or unlisted and must not send or accept "
                         "messages.",
                         revision);
    }
    // The rule of sync_key_usable, written with the epoch read earlier since fetched has been
    // moved from.
    if (!new_sync_key.view().empty() || epoch == 0) {
      return fmt::format("Accepted roster revision {}. This device remains authorized.", revision);
    }
    return fmt::format("Accepted roster revision {}. This device remains authorized, but its sync key could not be "
                       "opened. Sync is disabled on this device.",
                       revision);
  }

  // The same roster: at most the sync key changes.
  const std::uint64_t revision = stored->body.revision;
  // A key that failed to open is empty and replaces the stored one; a key that opens now fills an
  // empty one. Equal keys skip the save.
  if (new_sync_key.view() != book.sync_key.view()) {
    brisel::SecretString old_sync_key = std::exchange(book.sync_key, new_sync_key.clone());
    if (auto saved = services.save(book); !saved) {
      book.sync_key = std::move(old_sync_key);
      return brisel::Err(fmt::format("The roster is current, but its local sync key could not be saved: {}", saved.error()));
    }
  }
  if (!authorized) {
    return fmt::format("Roster revision {} is current, but this device is revoked or unlisted. Sync is disabled.",
                       revision);
  }
  if (sync_key_usable(new_sync_key, *stored)) return fmt::format("Roster revision {} is already current.", revision);
  return fmt::format("Roster revision {} is current and this device remains authorized, but its sync key could not "
                     "be opened. Sync is disabled on this device.",
                     revision);
}

void apply_own_roster_result(const ControllerState& state, const WindowRef& ref, const RosterUpdateServices& services,
                             event::OwnRosterLookedUp result) {
  // Handled before the book is borrowed, so the handler is free to borrow it.
  if (result.recovery_check || result.completion_check || result.approval_check) {
    // Without the waiting action's handler there is nothing it could resume: dropped.
    if (services.tagged_result) services.tagged_result(std::move(result));
    return;
  }
  auto book = state.address_book.borrow_mut();
  if (result.identity_id != book->identity_id) return report_status(ref, std::string(kOtherIdentityRoster));
  if (!services.check_update || !services.open_sync_key || !services.save) return;
  auto applied = apply_refreshed_roster(result.roster_json, *book, result.for_device_sync, services);
  std::optional<std::string> sync_refusal;
  bool sync_queued = false;
  // Sync waits for an accepted roster. If no queue_device_sync is set, neither a refusal nor a
  // success is noted and the plain roster text is shown.
  if (applied && result.for_device_sync) {
    auto backend = state.backend.borrow_mut();
    if (!backend->has_value()) {
      sync_refusal = std::string(texts::kNodeNotRunning);
    } else if (services.queue_device_sync) {
      auto queued = services.queue_device_sync(*book, **backend);
      if (queued) sync_queued = true;
      else sync_refusal = std::move(queued.error());
    }
  }
  // Looked up only now, so a closed window does not stop the roster from being applied.
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  if (!applied) return window->set_roster_status(std::move(applied.error()));
  if (services.refresh_identity_view) {
    auto store = state.secure_store.borrow_mut();
    services.refresh_identity_view(*window, *book, store->has_value() ? &**store : nullptr);
  }
  if (sync_refusal) return window->set_roster_status(std::move(*sync_refusal));
  if (sync_queued) {
    return window->set_roster_status(fmt::format("{} Encrypted sync was queued after roster verification.", *applied));
  }
  window->set_roster_status(std::move(*applied));
}

void apply_roster_publication(const ControllerState& state, const WindowRef& ref,
                              const std::function<brisel::Result<void, std::string>(const AddressBook&)>& save,
                              event::RosterPublished published) {
  auto book = state.address_book.borrow_mut();
  // If revision 5 is stored by the time the answer for revision 4 arrives, the key of revision 4
  // is not taken.
  if (book->identity_id != published.identity_id || !book->device_roster ||
      book->device_roster->body.revision != published.revision) {
    return;  // the unused key wipes itself
  }
  brisel::SecretString old_key = std::exchange(book->roster_record_key, std::move(published.roster_record_key));
  auto saved = save ? save(*book) : brisel::Result<void, std::string>{};
  auto window = window_on_ui_thread(ref);
  if (saved) {
    if (window) {
      window->set_roster_status(fmt::format(
          "Roster revision {} is published and its DHT encryption key is protected on this device.", published.revision));
    }
    return;
  }
  // The new key was not saved, so the previous one returns to the book, with or without a window.
  book->roster_record_key = std::move(old_key);
  if (window) {
    window->set_roster_status(fmt::format("Roster revision {} reached Brisel, but its DHT encryption key could not be "
                                          "saved locally: {}. The record may need to be republished.",
                                          published.revision, saved.error()));
  }
}

void apply_own_roster_failure(const RosterUpdateServices& services, event::OwnRosterLookupFailed failure) {
  // No book or window is touched here; without a handler the failure ends silently.
  if (services.tagged_failure) services.tagged_failure(std::move(failure));
}

}  // namespace zantle::ui
