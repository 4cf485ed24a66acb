#pragma once
// The saved identity as an older program may have left it: the root key in the clear, legacy sync
// state, a root key in an older protected form, no device credential or roster, a device-sync key
// the roster no longer carries. The check says what must happen; the migration brings the book
// to the current form, with the user's verification where the root key is needed. The caller
// migrates a copy and keeps it only on success.
#include <string>

#include "brisel-tools/src/result.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/records/contacts.hpp"
#include "src/root_key/root_key_store.hpp"

namespace zantle {

struct SavedIdentityCheck {
  bool verification_needed = false;
  // The root key sits in the credential vault in a legacy form.
  bool storage_migration = false;
  // The local device's roster entry does not carry the saved device-sync key.
  bool sync_migration = false;
  friend bool operator==(const SavedIdentityCheck&, const SavedIdentityCheck&) = default;
};

struct SavedIdentityMigration {
  bool changed = false;
  bool legacy_sync_removed = false;
  friend bool operator==(const SavedIdentityMigration&, const SavedIdentityMigration&) = default;
};

// Reads only.
brisel::Result<SavedIdentityCheck, std::string> check_saved_identity(
    const AddressBook& book, const RootKeyPlatform& platform = system_root_key_platform());

// `verification` null: no root key can be reached (start-up).
brisel::Result<SavedIdentityMigration, std::string> migrate_saved_identity(
    AddressBook& book, const RootKeyAuthorization* verification,
    const RootKeyPlatform& platform = system_root_key_platform());

}  // namespace zantle
