/*
 * Declares the issuing and accepting sides of a pairing grant and the result the new device keeps.
 * The root device calls issue_pairing_grant; the new device fetches the published roster and
 * passes it with its pending request to accept_pairing_grant, which repeats the published-roster
 * check itself.
 */
#pragma once
// Pairing, second half: the root device's signed grant (new credential, new roster, the roster
// record key sealed to the new device, the snapshot floors of the other devices) and the new
// device's acceptance of it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/records/pairing.hpp"

namespace zantle {

using SyncFloors = std::map<std::string, std::uint64_t>;

// Filled in one go after the last check has passed, so holding one means the grant was accepted.
struct AcceptedPairing {
  std::string identity_id;
  std::string device_id;
  brisel::SecretString device_keypair;
  // This and the sync key are set for version 2 requests and stay default-constructed for version
  // 1.
  brisel::SecretString device_encryption_key;
  brisel::SecretString sync_key;
  // May be default-constructed when the grant's version is below 4, so test it before use.
  brisel::SecretString roster_record_key;
  DeviceCredential credential;
  SignedDeviceRoster roster;
  SyncFloors sync_sequence_floors;
};

brisel::Result<brisel::Bytes, std::string> pairing_grant_signing_bytes(const PairingGrantBody& body);
// The floors must name exactly the active devices other than the new one, with nonzero values.
brisel::Result<void, std::string> check_sync_sequence_floors(const std::vector<DeviceRosterEntry>& entries,
                                                             std::string_view new_device_id, const SyncFloors& floors);
brisel::Result<PairingGrant, std::string> issue_pairing_grant(std::string_view identity_keypair_text,
                                                              const SignedDeviceRoster& roster,
                                                              const PairingRequest& request,
                                                              const brisel::SecretBytes& sync_key,
                                                              const brisel::SecretBytes& roster_record_key,
                                                              const SyncFloors& floors);

brisel::Result<brisel::SecretString, std::string> open_roster_key_envelope(const PairingGrant& grant,
                                                                           const PendingPairing& pending);
// Succeeds only if the fetched roster equals the one inside the grant.
brisel::Result<void, std::string> check_grant_roster_published(const PairingGrant& grant,
                                                               const SignedDeviceRoster& fetched);
brisel::Result<AcceptedPairing, std::string> accept_pairing_grant(PendingPairing pending, const PairingGrant& grant,
                                                                  const SignedDeviceRoster& fetched);

}  // namespace zantle
