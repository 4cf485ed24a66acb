#pragma once
// Replacing trusted identity state with state from outside: importing an identity from a
// recovery file (with a fresh device key for this installation), and applying a contact's roster
// in which every device is revoked.
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/records/recovery.hpp"
#include "src/root_key/root_key_store.hpp"
#include "src/root_operations/pairing_operations.hpp"

namespace zantle {

// Adds the new device (and revokes this installation's previous device of the same identity under
// a fresh sync key), then stores the root key. `sync_key` may be replaced by the rotation.
brisel::Result<SignedDeviceRoster, std::string> enrol_recovery_device(
    const RecoveryPayload& payload, const DeviceCredential& credential, brisel::SecretBytes& sync_key,
    const RootKeyAuthorization& authorization, std::string_view previous_identity_id,
    std::string_view previous_device_id, const RootKeyPlatform& platform);

brisel::Result<std::string, std::string> apply_recovery_import(AddressBook& live, RecoveryPayload payload,
                                                               const SignedDeviceRoster& fetched,
                                                               const RootKeyAuthorization& authorization,
                                                               RootOperationContext& context,
                                                               const RootKeyPlatform& platform = system_root_key_platform());

brisel::Result<bool, std::string> apply_contact_revocation(AddressBook& book, std::int32_t contact,
                                                           std::string_view identity_id, const SignedDeviceRoster& fetched,
                                                           const BookSaver& save);

// Overwrites the secret texts of a book about to be dropped.
void wipe_address_book_secrets(AddressBook& book);

}  // namespace zantle
