#pragma once
// Making a new identity: after the user's verification, a root key, a first device with its keys,
// a root-signed credential and roster carrying a fresh device-sync key, and the root key stored
// under the TPM in the credential vault. The root keypair is not returned: it lives only in the
// vault. Blocking: runs on a worker thread, never on the UI thread.
#include <functional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/records/identity.hpp"
#include "src/root_key/root_key_store.hpp"

namespace zantle {

struct NewIdentity {
  std::string identity_id;
  std::string device_id;
  brisel::SecretString device_keypair;
  brisel::SecretString device_encryption_key;
  // The 32-byte device-sync key as unpadded base64url.
  brisel::SecretString sync_key;
  DeviceCredential device_credential;
  SignedDeviceRoster device_roster;
  // The root key in the vault was made by this creation: the caller may remove it again.
  bool creation_authorized = false;
  bool cleanup_authorized = false;
};

// Progress texts for the window; a sink nobody reads is fine.
using IdentityProgress = std::function<void(std::string_view)>;
// The user's verification (the platform's by default).
using IdentityVerification = std::function<brisel::Result<RootKeyAuthorization, std::string>()>;

brisel::Result<NewIdentity, std::string> create_identity_keys(const IdentityProgress& progress,
                                                              const IdentityVerification& verify = {},
                                                              const RootKeyPlatform& platform = system_root_key_platform());

}  // namespace zantle
