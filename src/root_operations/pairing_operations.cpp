/*
 * Carries out both ends of device pairing on an address book. On the approving device,
 * grant_pairing_request checks the fetched roster, recovers the sync key from it through
 * device_sync_key_from_roster, issues the grant and commits the new roster through
 * finish_root_operation. On the joining device, complete_pairing checks the accepted material
 * against the pending request and installs it as the book's identity. Both finish their checks
 * before changing the book, and both put the earlier values back if the change cannot be saved.
 */
#include "src/root_operations/pairing_operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/contacts.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/sync_key_envelope.hpp"

namespace zantle {
namespace {

brisel::Err<std::string> pairing_operations_fail(std::string_view text) { return brisel::Err(std::string(text)); }

}  // namespace

// Returns the key as base64url text, or an empty secret for any failure, whatever its cause;
// callers must test for empty. It reads only the book's two IDs, credential, roster and encryption
// key.
SecretString device_sync_key_from_roster(const AddressBook& book) {
  if (!book.device_credential || !book.device_roster) return {};
  const auto& credential = *book.device_credential;
  const auto& roster = *book.device_roster;
  // The signature check comes before anything in the roster is used. The result has two layers, an
  // error or a plain false, and both mean no key.
  auto valid = verify_signed_device_roster(book.identity_id, roster);
  if (!valid || !*valid || roster.body.sync_epoch == 0 || !credential.body.encryption_public_key) return {};
  // The whole credential must match, not just the device ID, so an entry that lists this device
  // under a different credential yields no key.
  auto entry = std::find_if(roster.body.devices.begin(), roster.body.devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential == credential;
  });
  if (entry == roster.body.devices.end() || !entry->sync_key_envelope) return {};
  auto key = open_device_sync_key(*entry->sync_key_envelope, kSyncKeyPurpose, book.identity_id, book.device_id,
                                  roster.body.sync_epoch, book.device_encryption_key.view(),
                                  *credential.body.encryption_public_key);
  if (!key) return {};
  // The plain string still holds the encoded key once the secret holder is built, so it is wiped
  // before returning.
  std::string text = brisel::encode_base64url(key->view());
  SecretString out(text);
  brisel::secure_wipe(text.data(), text.size());
  return out;
}

// The last gate before a commit: the book must hold a roster, and that roster must pass the
// freshness check, or nothing is committed. Callers put the new roster into `working` first.
brisel::Result<void, std::string> finish_root_operation(RootOperationContext& context, const AddressBook& working) {
  if (!working.device_roster) return pairing_operations_fail("The root operation produced no signed device roster.");
  if (auto fresh = require_fresh_device_roster(working.identity_id, *working.device_roster); !fresh)
    return brisel::Err(fresh.error());
  return commit_root_operation(context, working);
}

// The authorization is never read; requiring it means a caller must already hold one. `working` is
// left untouched until the grant has been issued, so every earlier return needs no undoing.
brisel::Result<PairingGrant, std::string> grant_pairing_request(AddressBook& working, std::string_view identity_keypair_text,
                                                                const PairingRequest& request,
                                                                const SignedDeviceRoster& fetched,
                                                                const RootKeyAuthorization&,
                                                                RootOperationContext& context) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  // The identity derived from the key text must equal both the book's and the roster's, so a key
  // of another identity cannot sign this grant.
  if (*identity_id != working.identity_id || fetched.body.identity_id != *identity_id)
    return pairing_operations_fail("The current root key or fetched roster does not match this Zantle identity.");
  if (auto ok = accept_roster_update(*identity_id, working.device_roster, fetched); !ok) return brisel::Err(ok.error());
  if (auto ok = require_fresh_device_roster(*identity_id, fetched); !ok) return brisel::Err(ok.error());
  if (!working.device_credential) return pairing_operations_fail("This installation has no signed device credential.");
  // An error means the listing could not be checked, while false means it was checked and this
  // device is not active.
  auto listed = roster_lists_active_credential(*identity_id, fetched, *working.device_credential);
  if (!listed) return brisel::Err(listed.error());
  if (!*listed) return pairing_operations_fail("A revoked or unlisted device cannot approve a new pairing.");

  // The sync key as the fetched roster gives it to this device.
  AddressBook probe;
  // The probe holds just the fields the helper reads, with the fetched roster in place of the
  // stored one. This way the key is looked up in the new roster while `working` keeps its own.
  probe.identity_id = working.identity_id;
  probe.device_id = working.device_id;
  probe.device_credential = working.device_credential;
  probe.device_roster = fetched;
  probe.device_encryption_key = working.device_encryption_key.clone();
  SecretString sync_text = device_sync_key_from_roster(probe);
  if (sync_text.empty()) return pairing_operations_fail("The latest signed roster does not provide a sync key for this device.");
  // The grant takes the decoded key, while the text form is kept to be stored in the book below.
  auto sync_key = decode_key32_base64url(sync_text.view(), "The protected device-sync key is malformed");
  if (!sync_key) return brisel::Err(sync_key.error());
  auto record_key = decode_key32_base64url(working.roster_record_key.view(), "The protected roster record key is malformed");
  if (!record_key) return brisel::Err(record_key.error());

  // Every unrevoked device needs a recorded sequence above zero. With A at 7, B at 3 and C
  // revoked, the floors are A:7 and B:3; if B had no record or stood at 0, pairing would be
  // refused. This device is on the roster too, so it needs a record of its own.
  SyncFloors floors;
  for (const auto& e : fetched.body.devices) {
    if (e.revoked_at_revision) continue;
    auto seq = working.device_sync_sequences.find(e.credential.body.device_id);
    if (seq == working.device_sync_sequences.end() || seq->second == 0)
      return pairing_operations_fail(
          "Sync now from every active device before pairing. Zantle has no trusted snapshot checkpoint for one or more "
          "active devices.");
    floors[e.credential.body.device_id] = seq->second;
  }
  auto grant = issue_pairing_grant(identity_keypair_text, fetched, request, *sync_key, *record_key, floors);
  if (!grant) return brisel::Err(grant.error());

  // Saved for the rollback below. The roster and floors are copied, the floors because they are
  // edited in place; the sync key is moved out, as it is about to be replaced.
  auto previous_roster = working.device_roster;
  auto previous_floors = working.device_sync_sequence_floors;
  SecretString previous_sync = std::move(working.sync_key);
  working.device_roster = grant->body.roster;
  // The newly granted device gets a floor of 1; the other devices' stored floors stay as they
  // were.
  working.device_sync_sequence_floors[grant->body.device_id] = 1;
  working.sync_key = std::move(sync_text);
  // All three fields go back together, so the book never pairs a new roster with an old key or old
  // floors. The grant is not handed out, since the roster that lists its device was not saved.
  if (auto committed = finish_root_operation(context, working); !committed) {
    working.device_roster = std::move(previous_roster);
    working.device_sync_sequence_floors = std::move(previous_floors);
    working.sync_key = std::move(previous_sync);
    return brisel::Err(fmt::format("The device grant was valid, but the updated roster could not be saved locally: {}",
                                   committed.error()));
  }
  return std::move(*grant);
}

// `accepted` is taken by value and its secrets are moved into the book, so after a failed save the
// caller must supply the material again to retry.
brisel::Result<void, std::string> complete_pairing(AddressBook& book, AcceptedPairing accepted, const BookSaver& save) {
  if (!book.identity_id.empty()) return pairing_operations_fail("This device already has an identity.");
  if (book.storage_locked) return pairing_operations_fail("The local address book is read-only; pairing will not overwrite it.");
  if (!book.pending_pairing_request) return pairing_operations_fail("The local pairing request is no longer available.");
  constexpr std::string_view mismatch = "The paired material does not match the saved request and signed roster.";
  // A reference into the book's pending request; it must not be used once that request is reset
  // further down.
  const auto& pending = book.pending_pairing_request->body;
  // The identity must agree in three places: the accepted material, the invitation and the roster.
  // The device ID must be the one this device asked for.
  if (accepted.identity_id != pending.invitation.body.identity_id || accepted.device_id != pending.device_id ||
      accepted.roster.body.identity_id != accepted.identity_id)
    return pairing_operations_fail(mismatch);
  auto listed = roster_lists_active_credential(accepted.identity_id, accepted.roster, accepted.credential);
  if (!listed) return brisel::Err(listed.error());
  if (!*listed) return pairing_operations_fail(mismatch);

  // Taken before the marker is rebound, so both failure paths below can restore the book as it was
  // before any change.
  AddressBook previous = copy_address_book(book);
  // What this device stamped before it had an identity (its profile, at least, from the first
  // start) names its provisional marker, which no roster lists: the stamps move to the paired
  // device's ID, as at identity creation, or its own snapshots would never pass the stamp check.
  if (auto bound = rebind_provisional_device_marker(book, book.device_id, accepted.device_id); !bound) {
    book = std::move(previous);
    return brisel::Err(std::move(bound.error()));
  }
  book.identity_id = accepted.identity_id;
  book.device_id = accepted.device_id;
  book.device_keypair = std::move(accepted.device_keypair);
  book.device_encryption_key = std::move(accepted.device_encryption_key);
  book.sync_key = std::move(accepted.sync_key);
  book.roster_record_key = std::move(accepted.roster_record_key);
  book.device_credential = std::move(accepted.credential);
  book.device_roster = std::move(accepted.roster);
  book.device_sync_sequence_floors = std::move(accepted.sync_sequence_floors);
  book.identity_format_version = 3;
  book.identity_may_be_shared = false;
  // The pending request and its keys are cleared before the save, so the stored book holds either
  // the request or the finished identity, not both.
  book.pending_pairing_request.reset();
  book.pending_pairing_device_keypair = SecretString();
  book.pending_pairing_encryption_key = SecretString();
  if (auto saved = save(book); !saved) {
    // Putting the whole copy back also brings back the pending request and its keys, so the
    // pairing can be tried again.
    book = std::move(previous);
    return brisel::Err(fmt::format(
        "The pairing was verified, but local identity storage failed and the pending request was restored: {}",
        saved.error()));
  }
  return {};
}

}  // namespace zantle
