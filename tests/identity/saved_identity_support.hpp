#pragma once
// A saved identity the way the program keeps one, for tests that start from it (start-up, migration,
// root operations): the root key under a software TPM and a vault in the test's scratch folder, and
// the address book a fresh creation over them leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/src/tpm_key_provider.hpp"
#include "src/identity/identity_creation.hpp"
#include "src/records/contacts.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle::identity_testing {

// Root keys kept in `folder`: a software TPM and a credential vault, reopened on every use.
inline RootKeyPlatform software_root_key_platform(const std::filesystem::path& folder) {
  return RootKeyPlatform{
      [folder]() -> brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError> {
        return platform::make_software_tpm_provider(folder);
      },
      [folder]() -> brisel::Result<platform::CredentialVault, platform::VaultError> {
        return platform::CredentialVault::open_in(folder);
      }};
}

inline IdentityVerification approving_verification() {
  return [] { return brisel::Result<RootKeyAuthorization, std::string>(RootKeyAuthorizationTestAccess::make()); };
}

// A current identity, created over `platform` and stored as the program does.
inline AddressBook created_identity_book(const RootKeyPlatform& platform,
                                         const IdentityVerification& verify = approving_verification()) {
  auto made = create_identity_keys({}, verify, platform);
  EXPECT_TRUE(made) << made.error();
  AddressBook book;
  if (!made) return book;
  book.identity_id = made->identity_id;
  book.device_id = made->device_id;
  book.device_keypair = std::move(made->device_keypair);
  book.device_encryption_key = std::move(made->device_encryption_key);
  book.sync_key = std::move(made->sync_key);
  book.device_credential = made->device_credential;
  book.device_roster = made->device_roster;
  book.identity_format_version = 3;
  return book;
}

}  // namespace zantle::identity_testing
