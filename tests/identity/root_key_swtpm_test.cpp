// The protected root key on a real software TPM (swtpm) through the TSS2 key provider: store,
// TPM restart, unlock; a version-1 envelope upgraded and its legacy key removed; removal of the
// entry and both wrapping keys. Skipped, saying why, where swtpm is not installed.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/src/tss2_key_provider.hpp"
#include "platform/tests/env_guard.hpp"
#include "platform/tests/swtpm_fixture.hpp"
#include "src/root_key/root_key_store.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;

// Runs the root-key store against a software TPM started for each test, with the TPM state, the
// FAPI key stores and the credential vault all in one scratch folder. SetUp starts the TPM, points
// TSS2_FAPICONF at it and provisions it, in that order. The tests then call the store through
// platform(), which opens a new provider and vault on demand, so state passes between calls only
// through the TPM and the folder. The helpers look at the stored entry and the TPM keys separately
// from the store's own answers.
class RootKeySwtpmTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, yet TearDown still runs; it then meets a null tpm and an empty
  // dir and has nothing to undo.
  void SetUp() override {
    auto program = platform::testing::find_swtpm();
    if (!program) GTEST_SKIP() << platform::testing::kSwtpmMissing;
    // The process id and test name keep parallel runs apart; the removal below clears what an
    // earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("identity-swtpm-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    tpm = std::make_unique<platform::testing::Swtpm>(*program, dir / "state");
    ASSERT_TRUE(tpm->start());
    // The configuration contains the address of the running TPM, so it can be written only after
    // start, and it must be in the environment before provisioning reads it.
    env.set("TSS2_FAPICONF",
            platform::testing::write_fapi_config(dir, tpm->tcti(), dir / "system", dir / "user").string());
    ASSERT_TRUE(platform::testing::provision_fapi());
  }
  // The TPM goes first because its state lives in the folder that is deleted next.
  void TearDown() override {
    tpm.reset();
    fs::remove_all(dir);
  }
  // The vault callback owns a copy of the path and so does not depend on the fixture. The provider
  // callback needs none, as its settings come from the environment.
  RootKeyPlatform platform() const {
    const fs::path local = dir;
    return RootKeyPlatform{[] { return platform::make_tss2_tpm_provider(); },
                           [local] { return platform::CredentialVault::open_in(local); }};
  }
  // False covers every failed open, not only a missing key; where that difference matters, a test
  // looks at the error code.
  bool tpm_key_exists(std::string_view name) const {
    auto provider = platform::make_tss2_tpm_provider();
    return provider && (*provider)->open_key(name, 0).has_value();
  }
  // A missing entry reads as an empty string.
  std::string entry_text() const {
    auto e = read_root_key_credential(*root_key_credential_name(identity.identity_id), platform());
    return *e && e->has_value() ? std::string((*e)->view()) : std::string();
  }

  fs::path dir;
  platform::testing::EnvGuard env;
  std::unique_ptr<platform::testing::Swtpm> tpm;
  // Each test gets a new fixture and so a new identity, and the wrapping key names derived from it
  // differ as well.
  LocalDeviceKeys identity = new_identity();
  RootKeyAuthorization auth = RootKeyAuthorizationTestAccess::make();
};

TEST_F(RootKeySwtpmTest, StoreRestartUnlockRemove) {
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  const std::string first = entry_text();
  auto envelope = read_root_key_envelope(first);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->version, 2);
  // An RSA block of 2048 bits is 2048 / 8 = 256 bytes, however short the wrapped key is.
  EXPECT_EQ(envelope->wrapped_dek.size(), 256u);
  EXPECT_LE(first.size() + 20, kMaxRootKeyBlob);
  const auto wrap_name = *tpm_wrapping_key_name(identity.identity_id);
  EXPECT_TRUE(tpm_key_exists(wrap_name));

  // A restart drops the TPM's transient objects, so the unlock has to work from what was stored
  // persistently.
  ASSERT_TRUE(tpm->restart());
  auto unlocked = unlock_root_key(auth, identity.identity_id, platform());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(*unlocked, identity.identity_keypair);
  // Stored again: the same envelope is found and nothing is written.
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  EXPECT_EQ(entry_text(), first);

  ASSERT_TRUE(delete_root_key_credential(auth, identity.identity_id, platform()));
  EXPECT_EQ(*root_key_is_stored(identity.identity_id, platform()), false);
  EXPECT_FALSE(tpm_key_exists(wrap_name));
}

TEST_F(RootKeySwtpmTest, VersionOneEnvelopeIsUpgraded) {
  // A version-1 envelope under a legacy wrapping key in the TPM, as an earlier version wrote it.
  auto provider = platform::make_tss2_tpm_provider();
  ASSERT_TRUE(provider.has_value()) << provider.error().text;
  const auto legacy_name = *legacy_tpm_wrapping_key_name(identity.identity_id);
  auto key = (*provider)->create_key(legacy_name);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  // XChaCha20-Poly1305 takes a 32-byte key and a 24-byte nonce and adds a 16-byte tag, hence the
  // sizes here and below.
  brisel::SecretBytes dek(brisel::Bytes(32, 3));
  // The associated data is made for version 1; opening the envelope with that of another version
  // would fail authentication.
  const auto aad = *root_key_envelope_aad(identity.identity_id, 1);
  const auto text = identity.identity_keypair.view();
  brisel::Bytes nonce(24, 5), ct(text.size() + 16);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &n, reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size(), aad.data(), aad.size(), nullptr, nonce.data(), dek.data());
  RootKeyEnvelope legacy{"zantle-tpm-root-v1", 1, identity.identity_id, nonce, *(*key)->wrap(dek.view()), ct};
  ASSERT_TRUE(write_root_key_credential(*root_key_credential_name(identity.identity_id),
                                        encode_root_key_envelope(legacy)->view(), platform()));
  provider->reset();

  // Has to be asked before the unlock, because the unlock itself performs the upgrade.
  EXPECT_EQ(*root_key_needs_migration(identity.identity_id, platform()), true);
  auto unlocked = unlock_root_key(auth, identity.identity_id, platform());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(*unlocked, identity.identity_keypair);
  EXPECT_EQ(read_root_key_envelope(entry_text())->version, 2);
  EXPECT_FALSE(tpm_key_exists(legacy_name));
  EXPECT_TRUE(tpm_key_exists(*tpm_wrapping_key_name(identity.identity_id)));
}

// A wrapping key that the TPM makes but that cannot be read back as the key asked for (here a
// profile whose keys are 1024 bits, which the provider refuses) is deleted at once with the
// finishing step's text, so the next store, under the right profile, makes a good key instead of
// meeting the unusable one.
TEST_F(RootKeySwtpmTest, HalfMadeWrappingKeyIsRemoved) {
  const fs::path profiles = dir / "profiles";
  fs::create_directories(profiles);
  std::stringstream system_profile;
  system_profile << std::ifstream("/etc/tpm2-tss/fapi-profiles/P_RSA2048SHA256.json").rdbuf();
  std::string profile = system_profile.str();
  const auto bits = profile.find("\"keyBits\": 2048");
  // A system profile that is absent or spelled differently also ends here; without this stop,
  // replace would throw on npos.
  ASSERT_NE(bits, std::string::npos);
  profile.replace(bits, std::string_view("\"keyBits\": 2048").size(), "\"keyBits\": 1024");
  // The temporary stream is closed at the end of this statement, so the profile is complete before
  // FAPI reads it.
  std::ofstream(profiles / "P_RSA2048SHA256.json") << profile;
  // Copied into a string, since the pointer from getenv may no longer hold once the variable is
  // changed.
  const std::string good_config = ::getenv("TSS2_FAPICONF");
  const fs::path odd = dir / "odd";
  fs::create_directories(odd);
  // Only the profile folder differs from the good configuration. TPM and key stores are the same,
  // so a key left over by the failed store would get in the way of the later one.
  env.set("TSS2_FAPICONF",
          platform::testing::write_fapi_config(odd, tpm->tcti(), dir / "system", dir / "user", profiles).string());

  auto stored = store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform());
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().starts_with("Could not apply or finalize the protected TPM wrapping key: "))
      << stored.error();
  EXPECT_EQ(stored.error().find("cleanup also failed"), std::string::npos) << stored.error();
  auto provider = platform::make_tss2_tpm_provider();
  ASSERT_TRUE(provider.has_value()) << provider.error().text;
  // Deleting instead of probing with tpm_key_exists gives an error code, and NTE_BAD_KEYSET tells
  // a missing key from other failures.
  auto left = (*provider)->delete_key(*tpm_wrapping_key_name(identity.identity_id));
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().code, platform::NTE_BAD_KEYSET) << left.error().text;
  provider->reset();

  env.set("TSS2_FAPICONF", good_config);
  auto again = store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*unlock_root_key(auth, identity.identity_id, platform()), identity.identity_keypair);
}

}  // namespace
}  // namespace zantle
