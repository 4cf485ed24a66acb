/*
 * Creates an identity in a fixed order: user verification, keys, a first roster with a new sync
 * key, and then storage of the root key. The authorization from the first step is handed to key
 * generation, storage and cleanup. The result is filled in once storage has succeeded, so a
 * failure returns an error and no partial identity.
 */
#include "src/identity/identity_creation.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_key/windows_verification.hpp"

namespace zantle {

brisel::Result<NewIdentity, std::string> create_identity_keys(const IdentityProgress& progress,
                                                              const IdentityVerification& verify,
                                                              const RootKeyPlatform& platform) {
  auto send = [&](std::string_view text) {
    if (!progress) return;
    try {
      progress(text);
    } catch (...) {
      // Nobody reads the progress: the creation goes on.
    }
  };
  // An empty `verify` falls back to the Windows prompt. A refusal returns before a key is
  // generated.
  auto authorization = verify ? verify() : verify_windows_user();
  if (!authorization) return brisel::Err(authorization.error());
  send("Windows verification approved. Creating identity keys…");
  auto keys = generate_identity_keys(*authorization);
  if (!keys) return brisel::Err(keys.error());
  send("Securing the device keys and signed roster…");

  brisel::SecretBytes sync_key(32);
  randombytes_buf(sync_key.data(), sync_key.size());
  auto roster = create_initial_sync_roster(keys->identity_keypair.view(), keys->device_credential, sync_key);
  if (!roster) return brisel::Err(roster.error());
  // The encoder returns an ordinary string, so it is wiped as soon as its text has been passed to
  // the SecretString.
  std::string sync_text = brisel::encode_base64url(sync_key.view());
  brisel::SecretString sync_key_text(sync_text);
  brisel::secure_wipe(sync_text.data(), sync_text.size());
  sync_key = brisel::SecretBytes();

  // Done after the roster is built, so a roster failure returns before this store is attempted.
  if (auto stored = store_protected_root_key(*authorization, keys->identity_id, keys->identity_keypair.view(), platform);
      !stored) {
    // A failed store may have left something behind, so removal is tried. If that fails too, both
    // errors are reported.
    auto removed = delete_root_key_credential(*authorization, keys->identity_id, platform);
    if (!removed)
      return brisel::Err(fmt::format("Could not store the new root key, and cleanup may be incomplete: {} {}",
                                     stored.error(), removed.error()));
    return brisel::Err(stored.error());
  }
  NewIdentity out;
  out.identity_id = keys->identity_id;
  out.device_id = keys->device_id;
  out.device_keypair = std::move(keys->device_keypair);
  out.device_encryption_key = std::move(keys->device_encryption_key);
  out.sync_key = std::move(sync_key_text);
  out.device_credential = keys->device_credential;
  out.device_roster = std::move(*roster);
  // Both flags default to false and are set just here, after the root key was stored.
  out.creation_authorized = true;
  out.cleanup_authorized = true;
  return out;
}

}  // namespace zantle
