#pragma once
// What the address book holds for this device, as the store's operations need it.
#include <optional>
#include <string>

#include "brisel-tools/src/secret.hpp"
#include "src/records/identity.hpp"

namespace zantle::secure_store {

struct LocalIdentityState {
  std::string identity_id;
  std::string device_id;
  brisel::SecretString device_keypair_text;
  std::optional<DeviceCredential> device_credential;
  std::optional<SignedDeviceRoster> roster;
};

}  // namespace zantle::secure_store
