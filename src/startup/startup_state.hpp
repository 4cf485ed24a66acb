#pragma once
// The program's local state at start-up, before the window is filled: the protected address book
// (checked, migrated without verification where that needs no root key, or left read-only and
// locked), the secure-state store bound to this identity and device, and the notice that tells the
// user what went wrong. Nothing here needs a window; `main` shows the result.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/data_protection.hpp"
#include "src/records/contacts.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/secure_store/store.hpp"

namespace zantle {

// Set when start-up left the saved identity locked: the file's digest then, so an unlock can tell
// whether the file changed meanwhile.
struct SavedIdentityLock {
  bool locked = false;
  std::optional<std::array<std::uint8_t, 32>> digest;
};

struct StartupPlaces {
  std::optional<std::filesystem::path> book_path;
  const platform::DataProtector* protector = nullptr;
  RootKeyPlatform root_keys;
  std::function<secure_store::StoreResult<secure_store::SecureStore>()> open_store;
};
// The user's own folders, vault, TPM and store.
StartupPlaces system_startup_places();

struct StartupState {
  // Read-only when `storage_locked` is set.
  AddressBook book;
  std::optional<secure_store::SecureStore> store;
  SavedIdentityLock lock;
  // Becomes the window's status line.
  std::optional<std::string> notice;
};

StartupState open_startup_state(const StartupPlaces& places);

// Ascending by lower-cased name, bytewise, stable. The order holds for the run only.
void sort_contacts_for_run(AddressBook& book);

// Closes the store and empties the slot when the store's recorded messaging owner cannot be
// reconciled with this identity and device; the text then says so.
std::optional<std::string> reconcile_store_owner(const AddressBook& book,
                                                 std::optional<secure_store::SecureStore>& store);

}  // namespace zantle
