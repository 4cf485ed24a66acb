/*
 * Brings a saved address book up to the present identity layout. check_saved_identity only reads,
 * and reports what is out of date and whether the user must verify; migrate_saved_identity runs
 * that check first, then works through the book in order: old sync data, root key, device keys,
 * roster, sync key. The order matters, since new device keys need a stored root key and the roster
 * needs the device credential. Changes go into the passed book step by step, and `changed` tells
 * the caller that there is something to save.
 */
#include "src/identity/saved_identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/sync_key_envelope.hpp"

namespace zantle {
namespace {

constexpr const char* kLegacyMismatch =
    "The saved public identity does not match its legacy root key. The old address book was left unchanged.";
constexpr const char* kRootMigrationNeedsVerification = "Root-key migration requires Windows verification.";

brisel::Err<std::string> saved_identity_fail(std::string_view text) { return brisel::Err(std::string(text)); }

// The saved device-sync key is the one the local device's roster entry carries.
bool saved_sync_key_is_in_roster(const AddressBook& book) {
  // Gives false for a missing piece or a failed check as well as for a wrong key. When a root key
  // is at hand, the caller takes each of these as a reason to make a new sync key.
  if (!book.device_roster || book.device_roster->body.sync_epoch == 0 || !book.device_credential) return false;
  const auto& roster = *book.device_roster;
  const auto& credential = *book.device_credential;
  auto valid = verify_signed_device_roster(book.identity_id, roster);
  if (!valid || !*valid || !credential.body.encryption_public_key) return false;
  // Matches the whole credential and not just the device ID, so an entry with an older credential
  // for this device does not count.
  auto entry = std::find_if(roster.body.devices.begin(), roster.body.devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential == credential &&
           e.credential.body.encryption_public_key == credential.body.encryption_public_key;
  });
  if (entry == roster.body.devices.end() || !entry->sync_key_envelope) return false;
  auto saved = decode_key32_base64url(book.sync_key.view(), "The saved device-sync key is invalid");
  if (!saved) return false;
  // Opens the envelope with this device's secret key and the same purpose, identity, device and
  // epoch used for sealing, then compares the key inside with the saved one.
  auto opened = open_device_sync_key(*entry->sync_key_envelope, kSyncKeyPurpose, book.identity_id, book.device_id,
                                     roster.body.sync_epoch, book.device_encryption_key.view(),
                                     *credential.body.encryption_public_key);
  return opened && *opened == *saved;
}

}  // namespace

brisel::Result<SavedIdentityCheck, std::string> check_saved_identity(const AddressBook& book,
                                                                     const RootKeyPlatform& platform) {
  const bool legacy = book.identity_keypair.has_value();
  if (legacy) {
    auto derived = identity_id_from_keypair(book.identity_keypair->view());
    if (!derived) return brisel::Err(derived.error());
    if (!book.identity_id.empty() && book.identity_id != *derived) return saved_identity_fail(kLegacyMismatch);
  }
  // With neither an identity ID nor a root key in the book there is nothing to migrate, and each
  // flag is false.
  if (book.identity_id.empty()) return SavedIdentityCheck{legacy, false, legacy};

  auto storage = root_key_needs_migration(book.identity_id, platform);
  if (!storage) return brisel::Err(storage.error());
  bool at_hand = legacy;
  if (!legacy) {
    auto present = root_key_is_stored(book.identity_id, platform);
    if (!present) return brisel::Err(present.error());
    at_hand = *present;
  }
  bool sync_migration = at_hand;
  if (sync_migration && saved_sync_key_is_in_roster(book)) sync_migration = false;
  // Without a root key at hand nothing can be re-issued, and the flag is already clear.

  SavedIdentityCheck out;
  out.sync_migration = sync_migration;
  if (legacy || *storage) {
    out.verification_needed = true;
    out.storage_migration = *storage;
    return out;
  }
  out.verification_needed = !book.device_roster || book.device_keypair.empty() || !book.device_credential || sync_migration;
  return out;
}

brisel::Result<SavedIdentityMigration, std::string> migrate_saved_identity(AddressBook& book,
                                                                           const RootKeyAuthorization* verification,
                                                                           const RootKeyPlatform& platform) {
  // The check must run on the untouched book, because the steps below remove the legacy key and
  // fill in fields it looks at.
  auto check = check_saved_identity(book, platform);
  if (!check) return brisel::Err(check.error());
  // Catches a missing verification before the first change; the later null checks guard the uses
  // of the pointer.
  if (check->verification_needed && !verification)
    return saved_identity_fail("Unlock the saved identity with Windows verification before migrating it.");
  SavedIdentityMigration out;

  if (book.sync) {
    book.sync.reset();  // its secret texts wipe themselves
    book.identity_may_be_shared = true;
    out.changed = true;
    out.legacy_sync_removed = true;
  }

  if (book.identity_keypair) {
    SecretString key = std::move(*book.identity_keypair);
    book.identity_keypair.reset();
    auto derived = identity_id_from_keypair(key.view());
    if (!derived) return brisel::Err(derived.error());
    if (!book.identity_id.empty() && book.identity_id != *derived) return saved_identity_fail(kLegacyMismatch);
    if (!verification) return saved_identity_fail(kRootMigrationNeedsVerification);
    if (auto stored = store_protected_root_key(*verification, *derived, key.view(), platform); !stored)
      return brisel::Err(stored.error());
    // Set after the key is stored, so a book without an ID gets one only once its key is
    // protected. An ID already present gets the same value again.
    book.identity_id = *derived;
    out.changed = true;
  }

  if (book.identity_id.empty()) return out;

  if (check->storage_migration) {
    if (!verification) return saved_identity_fail(kRootMigrationNeedsVerification);
    auto loaded = unlock_root_key(*verification, book.identity_id, platform);
    if (!loaded) return brisel::Err(loaded.error());
  }

  // Key pair and credential count only as a pair. If either is missing, all four device fields are
  // replaced together, as the ID, both keys and the credential belong to each other.
  if (!book.device_keypair.empty() && book.device_credential) {
    auto matches = device_keypair_matches_credential(book.identity_id, book.device_keypair.view(), *book.device_credential);
    if (!matches) return brisel::Err(matches.error());
    if (!*matches)
      return saved_identity_fail("The saved device credential does not match this identity. The data was left unchanged.");
  } else {
    if (!verification) return saved_identity_fail("Device migration requires Windows verification.");
    auto device = create_device_keys_from_vault(*verification, book.identity_id, platform);
    if (!device) return brisel::Err(device.error());
    book.device_id = device->device_id;
    book.device_keypair = std::move(device->device_keypair);
    book.device_encryption_key = std::move(device->device_encryption_key);
    book.device_credential = device->device_credential;
    out.changed = true;
  }

  if (book.identity_format_version == 0) {
    book.identity_format_version = 1;
    out.changed = true;
  }

  bool rotate_sync_key = false;
  // A first roster has revision 1 and no sync-key envelope. If the sync key is also due, the
  // rotation below signs revision 2 on top of it.
  if (!book.device_roster) {
    if (!book.device_credential) return saved_identity_fail("The local device has no signed credential.");
    if (!verification) return saved_identity_fail("Roster initialization requires Windows verification.");
    auto root = unlock_root_key(*verification, book.identity_id, platform);
    if (!root) return brisel::Err(root.error());
    auto roster = create_initial_device_roster(root->view(), *book.device_credential);
    if (!roster) return brisel::Err(roster.error());
    book.device_roster = std::move(*roster);
    out.changed = true;
    rotate_sync_key = check->sync_migration;
  } else {
    if (!book.device_credential) return saved_identity_fail("The device roster exists without a local device credential.");
    auto listed = roster_lists_active_credential(book.identity_id, *book.device_roster, *book.device_credential);
    if (!listed) return brisel::Err(listed.error());
    // A device that is revoked in its own roster or absent from it stops here and does not put
    // itself back in.
    if (!*listed)
      return saved_identity_fail(
          "The local device is not active in its signed device roster. The address book was left unchanged.");
    if (check->sync_migration) {
      if (!verification) return saved_identity_fail("Device-sync migration requires Windows verification.");
      rotate_sync_key = true;
    }
  }

  // Both places that set this flag have tested the verification pointer, so it can be used here
  // without another test.
  if (rotate_sync_key) {
    EncryptionKeyPairText encryption = generate_encryption_key_pair();
    brisel::SecretBytes sync_key(32);
    randombytes_buf(sync_key.data(), sync_key.size());
    auto root = unlock_root_key(*verification, book.identity_id, platform);
    if (!root) return brisel::Err(root.error());
    if (!book.device_roster) return saved_identity_fail("The signed device roster is unavailable for sync migration.");
    auto rotated = enable_local_device_sync(root->view(), *book.device_roster, book.device_id, encryption.public_key, sync_key);
    if (!rotated) return brisel::Err(rotated.error());
    // The encoded key passes through an ordinary string, which does not clear its memory when
    // freed, so it is wiped once sync_key holds the text.
    std::string sync_text = brisel::encode_base64url(sync_key.view());
    book.sync_key = SecretString(sync_text);
    brisel::secure_wipe(sync_text.data(), sync_text.size());
    // The secret, credential and roster are taken together, after the rotation has succeeded. They
    // must stay in step with sync_key, or the next check would find no match and ask for another
    // rotation.
    book.device_encryption_key = std::move(encryption.secret);
    book.device_credential = std::move(rotated->credential);
    book.device_roster = std::move(rotated->roster);
    out.changed = true;
  }

  if (book.identity_format_version < 2) {
    book.identity_format_version = 3;
    out.changed = true;
  }
  return out;
}

}  // namespace zantle
