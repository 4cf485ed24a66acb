/*
 * Makes new versions of a signed device roster and decides whether a received version may replace
 * a kept one. The functions that change a roster derive the identity ID from the key pair, verify
 * the roster they were given, work on a copy and sign it with the revision raised by one. Enabling
 * sync, adding and revoking end in reseal_and_sign_roster, which encrypts the sync key for each
 * active device that has an encryption key. The sync epoch numbers the sync key in use: 0 means
 * there is none yet, and a replaced key needs a higher epoch.
 */
#include "src/identity/roster_maintenance.hpp"

#include <algorithm>

#include "src/identity/device_credential.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/sync_key_envelope.hpp"
#include "src/records/pairing.hpp"

namespace zantle {
namespace {

// Counters are refused at this value before 1 is added, as an unsigned wrap to 0 would look like a
// rollback for a revision and like sync never turned on for an epoch.
constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::string_view kRevisionExhausted = "The device roster revision is exhausted.";
constexpr std::string_view kEpochExhausted = "The sync-key epoch is exhausted.";

brisel::Err<std::string> roster_maintenance_fail(std::string_view text) { return brisel::Err(std::string(text)); }

// Verifies the current roster, turning "invalid" into `invalid_text`.
brisel::Result<void, std::string> require_valid(std::string_view identity_id, const SignedDeviceRoster& roster,
                                                std::string_view invalid_text) {
  auto valid = verify_signed_device_roster(identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return roster_maintenance_fail(invalid_text);
  return {};
}

}  // namespace

// Starts the chain at revision 1 with one active device and no sync-key envelope. The credential
// is verified against the identity first, as signing the roster vouches for what it lists.
RosterResult create_initial_device_roster(std::string_view identity_keypair_text, const DeviceCredential& credential) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  auto valid = verify_device_credential(*identity_id, credential);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return roster_maintenance_fail("The initial device credential is invalid.");
  DeviceRosterBody body;
  body.identity_id = *identity_id;
  body.revision = 1;
  body.devices.push_back(DeviceRosterEntry{credential, {}, {}});
  return sign_device_roster(identity_keypair_text, std::move(body));
}

RosterResult create_initial_sync_roster(std::string_view identity_keypair_text, const DeviceCredential& credential,
                                        const brisel::SecretBytes& sync_key) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  auto valid = verify_device_credential(*identity_id, credential);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return roster_maintenance_fail("The initial device credential is invalid.");
  if (!credential.body.encryption_public_key) return roster_maintenance_fail("The initial device has no sync encryption key.");
  // The envelope is sealed for epoch 1, the same number written to sync_epoch below. The two must
  // match, because the opener passes the roster's epoch.
  auto envelope = seal_device_sync_key(kSyncKeyPurpose, *identity_id, credential.body.device_id, 1,
                                       *credential.body.encryption_public_key, sync_key);
  if (!envelope) return brisel::Err(envelope.error());
  DeviceRosterBody body;
  body.identity_id = *identity_id;
  body.revision = 1;
  body.sync_epoch = 1;
  body.devices.push_back(DeviceRosterEntry{credential, {}, std::move(*envelope)});
  return sign_device_roster(identity_keypair_text, std::move(body));
}

// Makes no checks of its own on the revision, epoch or old entries; callers verify the old roster
// and work out both numbers first. The entries arrive by value, so the caller's roster stays as it
// was if a seal fails, and nothing is signed then.
RosterResult reseal_and_sign_roster(std::string_view identity_keypair_text, std::string_view identity_id,
                                    std::uint64_t revision, std::uint64_t sync_epoch,
                                    std::vector<DeviceRosterEntry> entries, const brisel::SecretBytes& sync_key) {
  for (auto& entry : entries) {
    const auto& key = entry.credential.body.encryption_public_key;
    // Of an active device with an encryption key, an active one without and a revoked one, just
    // the first gets an envelope; the others lose what they had.
    if (!entry.revoked_at_revision && key) {
      auto envelope =
          seal_device_sync_key(kSyncKeyPurpose, identity_id, entry.credential.body.device_id, sync_epoch, *key, sync_key);
      if (!envelope) return brisel::Err(envelope.error());
      entry.sync_key_envelope = std::move(*envelope);
    } else {
      entry.sync_key_envelope.reset();
    }
  }
  DeviceRosterBody body;
  body.identity_id = std::string(identity_id);
  body.revision = revision;
  body.sync_epoch = sync_epoch;
  body.devices = std::move(entries);
  return sign_device_roster(identity_keypair_text, std::move(body));
}

// Signs the same devices, epoch and envelopes again, so no sync key is needed. The revision must
// still rise, because check_roster_progression refuses a different roster under an unchanged
// number.
RosterResult renew_device_roster(std::string_view identity_keypair_text, const SignedDeviceRoster& roster) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  if (auto ok = require_valid(*identity_id, roster, "The current device roster is invalid."); !ok)
    return brisel::Err(ok.error());
  if (roster.body.revision == kMax) return roster_maintenance_fail(kRevisionExhausted);
  DeviceRosterBody body = roster.body;
  body.revision += 1;
  return sign_device_roster(identity_keypair_text, std::move(body));
}

// Gives the local device a new encryption key and moves the whole roster to the sync key passed
// in. The other active devices with encryption keys receive it through their resealed envelopes.
brisel::Result<LocalSyncEnabled, std::string> enable_local_device_sync(std::string_view identity_keypair_text,
                                                                       const SignedDeviceRoster& roster,
                                                                       std::string_view local_device_id,
                                                                       std::string_view local_encryption_public_key,
                                                                       const brisel::SecretBytes& sync_key) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  auto valid = verify_signed_device_roster(*identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid || !is_valid_encryption_key_text(local_encryption_public_key))
    return roster_maintenance_fail("The current roster or local encryption key is invalid.");
  if (roster.body.revision == kMax) return roster_maintenance_fail(kRevisionExhausted);
  if (roster.body.sync_epoch == kMax) return roster_maintenance_fail(kEpochExhausted);
  // The sync key passed in gets a new epoch: 0 becomes 1 and 4 becomes 5.
  const std::uint64_t epoch = roster.body.sync_epoch == 0 ? 1 : roster.body.sync_epoch + 1;
  auto entries = roster.body.devices;
  auto local = std::find_if(entries.begin(), entries.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential.body.device_id == local_device_id;
  });
  if (local == entries.end()) return roster_maintenance_fail("The local device is not active in the signed roster.");
  // A verified entry's device ID equals its device public key.
  auto credential =
      issue_device_credential(identity_keypair_text, local->credential.body.device_public_key, local_encryption_public_key);
  if (!credential) return brisel::Err(credential.error());
  // The credential contains the encryption public key, so a new key needs a reissued credential.
  // The entry must hold the same credential that is returned, since saved_identity.cpp looks for
  // an exact match.
  for (auto& e : entries) {
    if (e.credential.body.device_id == local_device_id) e.credential = *credential;
  }
  auto signed_roster =
      reseal_and_sign_roster(identity_keypair_text, *identity_id, roster.body.revision + 1, epoch, std::move(entries), sync_key);
  if (!signed_roster) return brisel::Err(signed_roster.error());
  return LocalSyncEnabled{std::move(*credential), std::move(*signed_roster)};
}

// The epoch stays as it is once sync is on (4 stays 4, 0 becomes 1), so sync_key must be the key
// already in use for that epoch. Another key would leave two keys under one number.
RosterResult add_device_to_roster(std::string_view identity_keypair_text, const SignedDeviceRoster& roster,
                                  const DeviceCredential& credential, const brisel::SecretBytes& sync_key) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  auto roster_valid = verify_signed_device_roster(*identity_id, roster);
  if (!roster_valid) return brisel::Err(roster_valid.error());
  auto credential_valid = verify_device_credential(*identity_id, credential);
  if (!credential_valid) return brisel::Err(credential_valid.error());
  if (!*roster_valid || !*credential_valid) return roster_maintenance_fail("The current roster or new device credential is invalid.");
  const auto& entries = roster.body.devices;
  const bool listed = roster_lists_device(entries, credential.body.device_id);
  // The size limit counts revoked devices too, as revoking marks an entry and keeps it in the
  // list.
  if (!credential.body.encryption_public_key || entries.size() >= kMaxRosterDevices || listed)
    return roster_maintenance_fail("The new device is not sync-capable, already listed, or the roster is full.");
  if (roster.body.revision == kMax) return roster_maintenance_fail(kRevisionExhausted);
  auto next = entries;
  next.push_back(DeviceRosterEntry{credential, {}, {}});
  return reseal_and_sign_roster(identity_keypair_text, *identity_id, roster.body.revision + 1,
                                std::max<std::uint64_t>(roster.body.sync_epoch, 1), std::move(next), sync_key);
}

// Keeps the entry but marks it, then seals sync_key for the active devices that remain under a
// higher epoch: 4 becomes 5, and 0 becomes 2. Pass a newly made key, because the revoked device
// may already have opened the old one.
RosterResult revoke_roster_device(std::string_view identity_keypair_text, const SignedDeviceRoster& roster,
                                  std::string_view device_id, const brisel::SecretBytes& sync_key) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  if (auto ok = require_valid(*identity_id, roster, "The current device roster is invalid."); !ok)
    return brisel::Err(ok.error());
  auto entries = roster.body.devices;
  const auto active = std::count_if(entries.begin(), entries.end(),
                                    [](const DeviceRosterEntry& e) { return !e.revoked_at_revision; });
  if (active < 2) return roster_maintenance_fail("The last active device cannot be revoked.");
  if (roster.body.revision == kMax) return roster_maintenance_fail(kRevisionExhausted);
  if (roster.body.sync_epoch == kMax) return roster_maintenance_fail(kEpochExhausted);
  auto target = std::find_if(entries.begin(), entries.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential.body.device_id == device_id;
  });
  if (target == entries.end()) return roster_maintenance_fail("The device is missing or already revoked.");
  // The mark is the revision of the roster being made: revoking from revision 7 records 8 and
  // signs 8.
  target->revoked_at_revision = roster.body.revision + 1;
  return reseal_and_sign_roster(identity_keypair_text, *identity_id, roster.body.revision + 1,
                                std::max<std::uint64_t>(roster.body.sync_epoch, 1) + 1, std::move(entries), sync_key);
}

// Compares revisions without verifying the incoming roster, so that must be done first, as
// accept_roster_update does. With 7 stored, 8 or 12 is taken, the identical 7 gives false, and 6
// or a different 7 is an error. With nothing stored, any revision is accepted.
brisel::Result<bool, std::string> check_roster_progression(std::string_view identity_id,
                                                           const std::optional<SignedDeviceRoster>& stored,
                                                           const SignedDeviceRoster& incoming) {
  if (!stored) return true;
  if (auto ok = require_valid(identity_id, *stored, "The locally stored device roster is invalid."); !ok)
    return brisel::Err(ok.error());
  if (incoming.body.revision == stored->body.revision) {
    if (incoming == *stored) return false;
    return roster_maintenance_fail("Rejected a conflicting roster at the current revision.");
  }
  if (incoming.body.revision < stored->body.revision) return roster_maintenance_fail("Rejected a rollback to an older roster revision.");
  return true;
}

// The incoming roster must pass the freshness check, while the stored one just has to verify.
brisel::Result<bool, std::string> accept_roster_update(std::string_view identity_id,
                                                       const std::optional<SignedDeviceRoster>& stored,
                                                       const SignedDeviceRoster& incoming) {
  if (auto fresh = require_fresh_device_roster(identity_id, incoming); !fresh) return brisel::Err(fresh.error());
  return check_roster_progression(identity_id, stored, incoming);
}

}  // namespace zantle
