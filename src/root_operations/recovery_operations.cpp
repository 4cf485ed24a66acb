/*
 * Replaces the address book with one built from a recovery record, or records that a contact's
 * devices are all revoked. An import checks the fetched roster, enrols a fresh device, stores the
 * root key, and assembles a new book beside the live one. It swaps the two just before the commit,
 * so that a failed commit can swap them back. A contact revocation edits a copy of the book
 * instead, and adopts that copy even when saving fails.
 */
#include "src/root_operations/recovery_operations.hpp"

#include "src/root_operations/context_digests.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/contacts.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/sync_key_envelope.hpp"

namespace zantle {
namespace {

brisel::Err<std::string> recovery_operations_fail(std::string_view text) { return brisel::Err(std::string(text)); }

// Clearing alone would leave the characters in the buffer, so they are overwritten first, while
// size() still gives their length.
void wipe(std::string& s) {
  brisel::secure_wipe(s.data(), s.size());
  s.clear();
}

SecretString key_text(const brisel::SecretBytes& key) {
  std::string text = brisel::encode_base64url(key.view());
  SecretString out(text);
  brisel::secure_wipe(text.data(), text.size());
  return out;
}

}  // namespace

// Keys are replaced by empty SecretStrings; names and contact details are plain strings and need
// wipe. The contact entries themselves remain, emptied, so the book is fit only to be dropped.
void wipe_address_book_secrets(AddressBook& book) {
  book.device_keypair = SecretString();
  book.device_encryption_key = SecretString();
  book.sync_key = SecretString();
  book.roster_record_key = SecretString();
  book.pending_pairing_device_keypair = SecretString();
  book.pending_pairing_encryption_key = SecretString();
  wipe(book.profile.name);
  wipe(book.profile.phone);
  wipe(book.profile.email);
  for (auto& c : book.contacts) {
    wipe(c.name);
    wipe(c.phone);
    wipe(c.email);
    wipe(c.zantle_address);
  }
}

// On success `sync_key` holds the key the returned roster was last built with, so the caller must
// save that one and not the key it passed in.
brisel::Result<SignedDeviceRoster, std::string> enrol_recovery_device(
    const RecoveryPayload& payload, const DeviceCredential& credential, brisel::SecretBytes& sync_key,
    const RootKeyAuthorization& authorization, std::string_view previous_identity_id,
    std::string_view previous_device_id, const RootKeyPlatform& platform) {
  auto roster = add_device_to_roster(payload.root_keypair.view(), payload.device_roster, credential, sync_key);
  if (!roster) return brisel::Err(roster.error());
  // Recovering identity A over A with device d1 revokes d1 if it is still active; recovering B
  // over A, or without an earlier device id, revokes nothing.
  if (previous_identity_id == payload.identity_id && !previous_device_id.empty()) {
    const bool still_active = std::any_of(roster->body.devices.begin(), roster->body.devices.end(), [&](const auto& e) {
      return !e.revoked_at_revision && e.credential.body.device_id == previous_device_id;
    });
    if (still_active) {
      // The device being revoked may know the current key, so 32 new random bytes take its place,
      // assigned before the call so that roster and key agree.
      brisel::SecretBytes fresh(32);
      randombytes_buf(fresh.data(), fresh.size());
      sync_key = std::move(fresh);
      roster = revoke_roster_device(payload.root_keypair.view(), *roster, previous_device_id, sync_key);
      if (!roster) return brisel::Err(roster.error());
    }
  }
  // Comes last because it changes the credential store: a failure in a step above leaves that
  // store as it was.
  if (auto stored = store_protected_root_key(authorization, payload.identity_id, payload.root_keypair.view(), platform);
      !stored)
    return brisel::Err(stored.error());
  return std::move(*roster);
}

// `live` stays untouched until the swap near the end, so earlier errors need no restoring. A
// success text may also report that the previous identity's key could not be removed.
brisel::Result<std::string, std::string> apply_recovery_import(AddressBook& live, RecoveryPayload payload,
                                                               const SignedDeviceRoster& fetched,
                                                               const RootKeyAuthorization& authorization,
                                                               RootOperationContext& context,
                                                               const RootKeyPlatform& platform) {
  // Whatever the book does not take over is wiped when the record goes, on every path.
  struct RecoveredWipe {
    RecoveryPayload& recovered;
    ~RecoveredWipe() { wipe_recovered_identity(recovered); }
  } wipe_on_exit{payload};
  if (live.storage_locked) return recovery_operations_fail("The current local address book is read-only; recovery will not overwrite it.");
  if (payload.identity_id != fetched.body.identity_id)
    return recovery_operations_fail("The fresh Brisel roster belongs to a different recovery identity.");
  if (auto fresh = require_fresh_device_roster(payload.identity_id, fetched); !fresh) return brisel::Err(fresh.error());
  const bool same_identity = !live.identity_id.empty() && live.identity_id == payload.identity_id;
  // The roster held here is a baseline for the same identity only; for another identity the check
  // gets no earlier roster.
  if (auto ok = check_roster_progression(payload.identity_id, same_identity ? live.device_roster : std::nullopt, fetched);
      !ok)
    return brisel::Err(ok.error());
  payload.device_roster = fetched;
  const std::string previous_identity = live.identity_id;
  const std::string previous_device = live.device_id;
  // Asked before enrolment, which stores the key itself; afterwards the answer could not tell
  // whether a failed commit may delete it.
  auto already_stored = root_key_is_stored(payload.identity_id, platform);
  if (!already_stored) return brisel::Err(already_stored.error());
  auto device = create_device_keys(payload.root_keypair.view());
  if (!device) return brisel::Err(device.error());
  brisel::SecretBytes sync_key;
  // A record without a sync key gets 32 random bytes, but a malformed key ends the import and is
  // not replaced.
  if (!payload.sync_key.empty()) {
    auto decoded = decode_key32_base64url(payload.sync_key.view(), "The protected device-sync key is malformed");
    if (!decoded) return brisel::Err(decoded.error());
    sync_key = std::move(*decoded);
  } else {
    sync_key = brisel::SecretBytes(32);
    randombytes_buf(sync_key.data(), sync_key.size());
  }
  // Checked before enrolment, so that a bad record key cannot end the import with the root key
  // already stored.
  if (!sync_key_text_is_valid(payload.roster_record_key.view()))
    return recovery_operations_fail("The recovery file does not contain a valid published roster record key.");
  auto roster = enrol_recovery_device(payload, device->device_credential, sync_key, authorization, previous_identity,
                                      previous_device, platform);
  if (!roster) return brisel::Err(roster.error());

  AddressBook fresh;
  fresh.identity_id = payload.identity_id;
  fresh.profile = std::move(payload.profile);
  fresh.contacts = std::move(payload.contacts);
  fresh.next_contact_id = payload.next_contact_id;
  fresh.roster_record_key = std::move(payload.roster_record_key);
  fresh.clock = payload.clock;
  fresh.deleted_contacts = std::move(payload.deleted_contacts);
  fresh.device_sync_sequences = std::move(payload.device_sync_sequences);
  fresh.device_sync_sequence_floors = std::move(payload.device_sync_sequence_floors);
  fresh.device_id = device->device_id;
  fresh.device_keypair = std::move(device->device_keypair);
  fresh.device_encryption_key = std::move(device->device_encryption_key);
  fresh.device_credential = std::move(device->device_credential);
  fresh.device_roster = std::move(*roster);
  // Read after enrolment, since revoking the previous device may have replaced the key.
  fresh.sync_key = key_text(sync_key);
  fresh.identity_format_version = 3;
  carry_local_trust_into_import(fresh, live);
  normalize_address_book(fresh);

  // From here `live` is the new book and `fresh` holds the old one, kept whole until the commit
  // succeeds.
  std::swap(fresh, live);
  AddressBook& previous = fresh;
  if (auto committed = finish_root_operation(context, live); !committed) {
    // Swapping again restores the old book, so `fresh` is now the new one and gets wiped.
    std::swap(fresh, live);
    wipe_address_book_secrets(fresh);
    // A key that was there before the import belongs to the restored state and stays. The result
    // is ignored so that the commit error is the one reported.
    if (!*already_stored) (void)delete_root_key_credential(authorization, payload.identity_id, platform);
    return brisel::Err(fmt::format(
        "The recovered data was validated, but the local address book could not be saved; the previous data was "
        "restored. {}",
        committed.error()));
  }
  wipe_address_book_secrets(previous);
  // The same identity keeps its key, which was just stored. For another one, a failed removal
  // still returns success, because the new book is already saved.
  if (!previous_identity.empty() && previous_identity != payload.identity_id) {
    if (auto removed = delete_root_key_credential(authorization, previous_identity, platform); !removed)
      return fmt::format(
          "Recovery completed and a fresh device key was created, but the previous identity key could not be removed "
          "from the credential vault: {}",
          removed.error());
  }
  return std::string("Recovery completed. A fresh device key was enrolled; review the device roster and publish it to Brisel.");
}

// Returns false and changes nothing while at least one device is active, for example with one of
// two revoked. An error from the checks leaves the book alone, but a stamp or save error arrives
// with the roster already applied in memory.
brisel::Result<bool, std::string> apply_contact_revocation(AddressBook& book, std::int32_t contact,
                                                           std::string_view identity_id, const SignedDeviceRoster& fetched,
                                                           const BookSaver& save) {
  if (std::any_of(fetched.body.devices.begin(), fetched.body.devices.end(),
                  [](const DeviceRosterEntry& e) { return !e.revoked_at_revision; }))
    return false;
  const auto find = [&](AddressBook& b) {
    return std::find_if(b.contacts.begin(), b.contacts.end(), [&](const SavedContact& c) { return c.id == contact; });
  };
  auto found = find(book);
  if (found == book.contacts.end()) return recovery_operations_fail("The contact no longer exists.");
  if (found->zantle_address != identity_id) return recovery_operations_fail("The roster belongs to a different contact.");
  if (auto ok = require_messaging_roster(identity_id, fetched); !ok) return brisel::Err(ok.error());
  auto newer = check_roster_progression(identity_id, found->peer_roster, fetched);
  if (!newer) return brisel::Err(newer.error());
  AddressBook copy = copy_address_book(book);
  // Holds a stamp, no stamp when none is needed, or an error, which is reported later and does not
  // stop the revocation.
  brisel::Result<std::optional<VersionStamp>, std::string> stamp = std::optional<VersionStamp>();
  // Applying an already trusted roster again, with nothing newer in it, keeps the contact's
  // version as it is.
  if (*newer || !found->peer_roster_locally_trusted) {
    auto next = next_version_stamp(copy);
    stamp = next ? brisel::Result<std::optional<VersionStamp>, std::string>(std::optional(*next))
                 : brisel::Result<std::optional<VersionStamp>, std::string>(brisel::Err(next.error()));
  }
  auto target = find(copy);
  if (target == copy.contacts.end()) return recovery_operations_fail("The contact no longer exists.");
  target->peer_roster = fetched;
  target->peer_roster_locally_trusted = true;
  if (stamp && *stamp) target->version = **stamp;
  // Saved before the move empties the copy; the result is examined afterwards, so the revocation
  // holds in memory even when the save fails.
  auto saved = save(copy);
  book = std::move(copy);
  if (!stamp)
    return brisel::Err(fmt::format(
        "The signed revocation was applied and messaging is disabled; the local update clock needs repair. {}",
        stamp.error()));
  if (!saved)
    return brisel::Err(fmt::format(
        "The signed revocation was applied in memory and messaging is disabled, but it could not be saved. Retry "
        "saving before closing Zantle. {}",
        saved.error()));
  return true;
}

}  // namespace zantle
