// Identity creation over a software TPM and a vault in a scratch folder: verification first, then
// keys, a sync-enabled roster and the stored root key; a failed store removes the credential
// again, and a failed removal is named beside the store's error.
#include "src/identity/identity_creation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/src/tpm_key_provider.hpp"
#include "src/identity/device_roster.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;

class IdentityCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("identity-creation-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  RootKeyPlatform platform(bool tpm_works, bool vault_works) const {
    const fs::path local = dir;
    return RootKeyPlatform{
        [local, tpm_works]() -> brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError> {
          if (!tpm_works) return brisel::Err(platform::TpmError{0x80090030, "ZZZ0 device unavailable (0x80090030)"});
          return platform::make_software_tpm_provider(local);
        },
        [local, vault_works]() -> brisel::Result<platform::CredentialVault, platform::VaultError> {
          if (!vault_works) return brisel::Err(platform::VaultError{platform::VaultErrorCode::AccessDenied, "ZZZ0"});
          return platform::CredentialVault::open_in(local);
        }};
  }
  static IdentityVerification approve() {
    return [] { return brisel::Result<RootKeyAuthorization, std::string>(RootKeyAuthorizationTestAccess::make()); };
  }
  fs::path dir;
  std::vector<std::string> progress;
  IdentityProgress sink = [this](std::string_view t) { progress.emplace_back(t); };
};

TEST_F(IdentityCreation, MadeAndStored) {
  auto made = create_identity_keys(sink, approve(), platform(true, true));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(progress, (std::vector<std::string>{"Windows verification approved. Creating identity keys…",
                                                "Securing the device keys and signed roster…"}));
  EXPECT_TRUE(made->creation_authorized);
  EXPECT_TRUE(made->cleanup_authorized);
  EXPECT_EQ(made->sync_key.view().size(), 43u);
  EXPECT_EQ(made->device_roster.body.sync_epoch, 1u);
  EXPECT_EQ(roster_lists_active_credential(made->identity_id, made->device_roster, made->device_credential),
            (brisel::Result<bool, std::string>(true)));
  EXPECT_EQ(*root_key_is_stored(made->identity_id, platform(true, true)), true);
}

TEST_F(IdentityCreation, RefusalsAndCleanUp) {
  auto declined = create_identity_keys(
      sink, [] { return brisel::Result<RootKeyAuthorization, std::string>(brisel::Err(std::string("Identity signing was canceled."))); },
      platform(true, true));
  EXPECT_EQ(declined.error(), "Identity signing was canceled.");
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fs::is_empty(dir));  // nothing stored

  // The store fails, the removal succeeds: the store's error alone.
  auto store_failed = create_identity_keys(sink, approve(), platform(false, true));
  ASSERT_FALSE(store_failed);
  EXPECT_EQ(store_failed.error().find("cleanup may be incomplete"), std::string::npos);
  // Both fail (the vault refuses): both errors, the store's first, then the removal's.
  auto both = create_identity_keys(sink, approve(), platform(false, false));
  ASSERT_FALSE(both);
  const std::string vault_read = "Could not read the Windows root-key credential (HRESULT 0x80070005).";
  EXPECT_EQ(both.error(),
            "Could not store the new root key, and cleanup may be incomplete: " + vault_read + " " + vault_read);
}

}  // namespace
}  // namespace zantle
