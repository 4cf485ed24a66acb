#pragma once
// Pairing on both sides: the approving device turns a request into a grant and commits its
// enlarged roster; the new device installs the accepted pairing as its identity. A failed save
// or commit restores exactly the fields that were changed.
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/identity/pairing_grant.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/root_operations/root_commit.hpp"

namespace zantle {

// This device's device-sync key from the book's roster as unpadded base64url; empty when any
// condition fails.
SecretString device_sync_key_from_roster(const AddressBook& book);
// The working book must hold a fresh roster; then commit_root_operation.
brisel::Result<void, std::string> finish_root_operation(RootOperationContext& context, const AddressBook& working);

brisel::Result<PairingGrant, std::string> grant_pairing_request(AddressBook& working, std::string_view identity_keypair_text,
                                                                const PairingRequest& request,
                                                                const SignedDeviceRoster& fetched,
                                                                const RootKeyAuthorization& authorization,
                                                                RootOperationContext& context);
// `save` writes the book (save_address_book at the book's place in the application).
using BookSaver = std::function<brisel::Result<void, std::string>(const AddressBook&)>;
brisel::Result<void, std::string> complete_pairing(AddressBook& book, AcceptedPairing accepted, const BookSaver& save);

}  // namespace zantle
