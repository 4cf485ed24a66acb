#pragma once
// One ordered device pair (this device sending, a contact device receiving): a self-contained
// copy of everything the mailbox transport needs, so the address book may change while a job
// runs. The two key fields are secret and wipe themselves.
#include <string>

#include <fmt/format.h>

#include "brisel-tools/src/secret.hpp"
#include "src/records/identity.hpp"

namespace zantle {

struct DevicePairContext {
  std::string local_identity_id;
  DeviceCredential local_credential;
  SignedDeviceRoster local_roster;
  // The device key pair as the JSON text of a typed key pair.
  brisel::SecretString local_signing_key;
  // The device's X25519 private key, unpadded base64url.
  brisel::SecretString local_encryption_key;
  std::string peer_identity_id;
  DeviceCredential peer_credential;
  SignedDeviceRoster peer_roster;

  // An explicit copy, so copies of the keys are visible where they are made.
  DevicePairContext clone() const {
    return DevicePairContext{local_identity_id, local_credential,     local_roster,    local_signing_key.clone(),
                             local_encryption_key.clone(), peer_identity_id, peer_credential, peer_roster};
  }
};

// One line naming the identities and devices; both keys show as "<redacted>".
inline std::string debug_form(const DevicePairContext& pair) {
  return fmt::format(
      "DevicePairContext {{ local_identity_id: \"{}\", local_device_id: \"{}\", local_signing_key: <redacted>, "
      "local_encryption_key: <redacted>, peer_identity_id: \"{}\", peer_device_id: \"{}\" }}",
      pair.local_identity_id, pair.local_credential.body.device_id, pair.peer_identity_id,
      pair.peer_credential.body.device_id);
}

}  // namespace zantle
