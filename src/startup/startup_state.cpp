/*
 * Builds the program's state at start-up in a fixed order: load the address book, check and
 * migrate its identity, sort the contacts, open the secure store, then tie that store to the
 * identity. The identity phase overwrites the notice, while the store steps append to it, so an
 * identity problem stays readable above a store problem. Failures handled here end up as notice
 * text, a locked book or an empty store slot, and the caller still gets a state back.
 */
#include "src/startup/startup_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/identity/saved_identity.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/secure_store/key_file.hpp"
#include "src/secure_store/owner.hpp"

namespace zantle {
namespace {

constexpr const char* kLockedText =
    "Your saved identity is locked. Choose Unlock identity in Profile to verify with Windows; existing keys and "
    "messages are kept.";
constexpr const char* kLegacySyncText =
    "Legacy sync was disabled. Review the identity warning before using secure messaging.";

// Keeps the text already there and puts the new one on a line of its own; an empty slot takes the
// text without a leading line break.
void join_notice(std::optional<std::string>& notice, std::string_view text) {
  if (notice)
    *notice = fmt::format("{}\n{}", *notice, text);
  else
    notice = std::string(text);
}

// Start-up's identity phase: each text replaces the one before it.
void check_and_migrate(StartupState& state, const StartupPlaces& places) {
  AddressBook& book = state.book;
  // Locks only the book in memory. The lambda returns nothing, so `return refuse(...)` both
  // records the reason and ends the phase.
  auto refuse = [&](std::string_view text) {
    state.notice = fmt::format("The saved identity could not be opened. Original protected data remains read-only. {}",
                               text);
    book.storage_locked = true;
  };
  auto check = check_saved_identity(book, places.root_keys);
  if (!check) return refuse(check.error());
  // Nothing is migrated here. The lock is filled in only once a digest was taken: an unreadable or
  // missing file is refused with `state.lock` still unlocked.
  if (check->verification_needed) {
    auto digest = address_book_file_digest(places.book_path);
    if (!digest) return refuse(digest.error());
    if (!*digest) return refuse("The saved identity file is missing; it was not replaced.");
    state.notice = kLockedText;
    book.storage_locked = true;
    state.lock = SavedIdentityLock{true, **digest};
    return;
  }
  // Migration works on a copy, so when it or the save fails the loaded book keeps its contents and
  // only gains the lock flag.
  AddressBook copy = copy_address_book(book);
  auto migrated = migrate_saved_identity(copy, nullptr, places.root_keys);
  if (!migrated) return refuse(migrated.error());
  // The file is written before the copy replaces the book, so memory never holds a migrated
  // identity that failed to save.
  if (migrated->changed) {
    if (auto saved = save_address_book(copy, places.book_path, places.protector); !saved) return refuse(saved.error());
  }
  book = std::move(copy);  // the replaced book's secret texts wipe themselves
  if (migrated->legacy_sync_removed) state.notice = kLegacySyncText;
}

}  // namespace

StartupPlaces system_startup_places() {
  return StartupPlaces{address_book_path(), nullptr, system_root_key_platform(),
                       [] { return secure_store::open_secure_store(); }};
}

void sort_contacts_for_run(AddressBook& book) {
  if (book.contacts.size() < 2) return;
  std::stable_sort(book.contacts.begin(), book.contacts.end(), [](const SavedContact& a, const SavedContact& b) {
    return lower_case_name(a.name) < lower_case_name(b.name);
  });
}

std::optional<std::string> reconcile_store_owner(const AddressBook& book,
                                                 std::optional<secure_store::SecureStore>& store) {
  if (book.identity_id.empty() || !store) return std::nullopt;
  auto reconciled = secure_store::reconcile_messaging_owner(*store, book.identity_id, book.device_id);
  if (reconciled) return std::nullopt;
  store.reset();
  return fmt::format(
      "Protected messaging state could not be reconciled with this device. Messaging is disabled and the files were "
      "preserved. {}",
      reconciled.error());
}

StartupState open_startup_state(const StartupPlaces& places) {
  StartupState state;
  auto loaded = load_address_book(places.book_path, places.protector);
  state.book = std::move(loaded.book);
  state.notice = std::move(loaded.load_error);
  // A book that loading has already locked skips this phase, which keeps the load error as the
  // notice.
  if (!state.book.storage_locked) check_and_migrate(state, places);
  sort_contacts_for_run(state.book);

  // An unset opener becomes an ordinary error result and takes the same path as a store that
  // failed to open.
  auto store = places.open_store ? places.open_store()
                                 : secure_store::StoreResult<secure_store::SecureStore>(
                                       brisel::Err(std::string("No secure-state store is configured.")));
  if (store) {
    state.store.emplace(std::move(*store));
  } else {
    join_notice(state.notice,
                fmt::format("Protected message storage could not be opened. Existing secure-state files were preserved, "
                            "and messaging must remain disabled. {}",
                            store.error()));
  }
  // Runs after migration, which may have replaced the book, so the store is reconciled with the
  // final identity and device.
  if (auto text = reconcile_store_owner(state.book, state.store)) join_notice(state.notice, *text);
  return state;
}

}  // namespace zantle
