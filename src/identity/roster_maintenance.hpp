#pragma once
// Changes to an identity's device roster, made only with the unlocked root key: renewal, turning
// device sync on, adding and revoking devices; and the rollback rule every device applies before
// it replaces a roster it keeps. Nothing here stores or publishes; the callers do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/records/identity.hpp"

namespace zantle {

using RosterResult = brisel::Result<SignedDeviceRoster, std::string>;

RosterResult create_initial_device_roster(std::string_view identity_keypair_text, const DeviceCredential& credential);
RosterResult create_initial_sync_roster(std::string_view identity_keypair_text, const DeviceCredential& credential,
                                        const brisel::SecretBytes& sync_key);
RosterResult renew_device_roster(std::string_view identity_keypair_text, const SignedDeviceRoster& roster);

struct LocalSyncEnabled {
  DeviceCredential credential;
  SignedDeviceRoster roster;
};
brisel::Result<LocalSyncEnabled, std::string> enable_local_device_sync(std::string_view identity_keypair_text,
                                                                       const SignedDeviceRoster& roster,
                                                                       std::string_view local_device_id,
                                                                       std::string_view local_encryption_public_key,
                                                                       const brisel::SecretBytes& sync_key);
RosterResult add_device_to_roster(std::string_view identity_keypair_text, const SignedDeviceRoster& roster,
                                  const DeviceCredential& credential, const brisel::SecretBytes& sync_key);
RosterResult revoke_roster_device(std::string_view identity_keypair_text, const SignedDeviceRoster& roster,
                                  std::string_view device_id, const brisel::SecretBytes& sync_key);
RosterResult reseal_and_sign_roster(std::string_view identity_keypair_text, std::string_view identity_id,
                                    std::uint64_t revision, std::uint64_t sync_epoch,
                                    std::vector<DeviceRosterEntry> entries, const brisel::SecretBytes& sync_key);
// True: take the incoming roster; false: it is the roster already held.
brisel::Result<bool, std::string> check_roster_progression(std::string_view identity_id,
                                                           const std::optional<SignedDeviceRoster>& stored,
                                                           const SignedDeviceRoster& incoming);
brisel::Result<bool, std::string> accept_roster_update(std::string_view identity_id,
                                                       const std::optional<SignedDeviceRoster>& stored,
                                                       const SignedDeviceRoster& incoming);

}  // namespace zantle
