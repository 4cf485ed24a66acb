// The protected root key on the software TPM provider and the file vault: store, restart,
// unlock, migration of older entries, removal, and the verification that guards them.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/root_key/root_key_store.hpp"
#include "src/root_key/windows_verification.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;

// Exercises the root-key store on a software TPM and a file vault that share one folder per test.
// Each platform() call reopens both over that folder, so only what was written to disk carries
// from one step to the next, as across a restart. Older entries are written by hand, past the
// store, to drive the migration. FaultyTpmProvider wraps the software provider to make single
// steps fail, and FixedVerifier feeds set answers to the user verification, which needs no folder
// at all.
class RootKeyTest : public ::testing::Test {
 protected:
  // Clears what an earlier process with the same id may have left, so each test starts without an
  // entry or a key.
  void SetUp() override {
    dir = dir_of(::getpid());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The folder of this test in the process `pid`.
  static fs::path dir_of(pid_t pid) {
    // The path depends only on the process id and the test name, so a child process running the
    // same test can work out its parent's folder.
    return fs::temp_directory_path() / ("identity-root-" + std::to_string(pid) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // A fresh platform over the same folder, as after a restart.
  RootKeyPlatform platform() const { return platform_in(dir); }
  // The callbacks own copies of the path, so a platform handed to a scheduled cleanup does not
  // refer back to the fixture.
  static RootKeyPlatform platform_in(const fs::path& local) {
    return RootKeyPlatform{
        [local]() -> brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError> {
          // The provider arrives as a bare pointer; the return type spelled out above turns it
          // into the Result that the platform expects.
          return platform::make_software_tpm_provider(local);
        },
        [local] { return platform::CredentialVault::open_in(local); }};
  }
  // Asks a separate provider over the same folder, so the answer comes from the stored keys and
  // not from a handle the store still holds.
  bool tpm_key_exists(std::string_view name) const {
    return platform::make_software_tpm_provider(dir)->open_key(name, 0).has_value();
  }
  // A missing entry reads as an empty string; a present one is copied out of the secret buffer so
  // that it can be compared later.
  std::string entry_text() const {
    auto e = read_root_key_credential(*root_key_credential_name(identity.identity_id), platform());
    return *e && e->has_value() ? std::string((*e)->view()) : std::string();
  }
  // Writes a version-1 envelope under a legacy wrapping key, as an earlier version did.
  void store_legacy_envelope() {
    auto provider = platform::make_software_tpm_provider(dir);
    // The legacy name is what sets this key apart from a current one; the migration has to find it
    // by that name and delete it.
    auto key = provider->create_key(*legacy_tpm_wrapping_key_name(identity.identity_id));
    ASSERT_TRUE(key.has_value());
    brisel::SecretBytes dek(brisel::Bytes(32, 3));
    // The associated data ties the ciphertext to this identity and to version 1, so the upgrade
    // must open it with the same pair.
    auto aad = *root_key_envelope_aad(identity.identity_id, 1);
    const auto text = identity.identity_keypair.view();
    // 24 bytes is the XChaCha20 nonce size, and the 16 extra bytes of ciphertext hold the Poly1305
    // tag.
    brisel::Bytes nonce(24, 5), ct(text.size() + 16);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &n, reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size(), aad.data(), aad.size(), nullptr, nonce.data(), dek.data());
    // Only the wrapped form of the data key goes into the envelope, so the keypair can be read
    // back only through the TPM key made above.
    RootKeyEnvelope e{"zantle-tpm-root-v1", 1, identity.identity_id, nonce, *(*key)->wrap(dek.view()), ct};
    ASSERT_TRUE(write_root_key_credential(*root_key_credential_name(identity.identity_id),
                                          encode_root_key_envelope(e)->view(), platform())
                    .has_value());
  }

  fs::path dir;
  FakeClock clock;
  // Made anew for each test, because the test framework builds a new fixture every time; entry and
  // key names follow from its id.
  LocalDeviceKeys identity = new_identity();
  RootKeyAuthorization auth = RootKeyAuthorizationTestAccess::make();
};

TEST_F(RootKeyTest, StoreRestartUnlock) {
  // An absent entry is an ordinary answer of false, not an error.
  EXPECT_EQ(*root_key_is_stored(identity.identity_id, platform()), false);
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  const std::string first = entry_text();
  auto envelope = read_root_key_envelope(first);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->format, "zantle-tpm-root-v2");
  EXPECT_EQ(envelope->wrapped_dek.size(), 256u);
  // The ciphertext is as long as the keypair plus the 16-byte authentication tag.
  EXPECT_EQ(envelope->ciphertext.size(), identity.identity_keypair.size() + 16);
  // The entry has to leave 20 bytes of the limit free; the blob test below shows the same margin,
  // with 2540 accepted and 2541 refused against 2560.
  EXPECT_LE(first.size() + 20, kMaxRootKeyBlob);
  // Storing again finds its own envelope and writes nothing.
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  EXPECT_EQ(entry_text(), first);
  auto unlocked = unlock_root_key(auth, identity.identity_id, platform());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(*unlocked, identity.identity_keypair);
  EXPECT_EQ(*root_key_needs_migration(identity.identity_id, platform()), false);
  // Builds the device keys with the stored root key: the new credential verifies against the
  // identity, while the root keypair itself is left out of the result.
  auto device = create_device_keys_from_vault(auth, identity.identity_id, platform());
  ASSERT_TRUE(device.has_value());
  EXPECT_TRUE(device->identity_keypair.empty());
  EXPECT_EQ(*verify_device_credential(identity.identity_id, device->device_credential), true);
  // Another key for the same identity is refused.
  const auto other = new_identity();
  // The key is checked against the identity it is stored for, so a valid keypair of someone else
  // is still turned away.
  EXPECT_EQ(store_protected_root_key(auth, identity.identity_id, other.identity_keypair.view(), platform()).error(),
            "The root signing key does not match the Zantle ID.");
}

// Goes through three kinds of entry under one identity and one folder, so each case has to be
// deleted before the next begins.
TEST_F(RootKeyTest, MigrationOfOlderEntries) {
  const auto name = *root_key_credential_name(identity.identity_id);
  // A plain keypair entry of the identity.
  ASSERT_TRUE(write_root_key_credential(name, identity.identity_keypair.view(), platform()));
  // Must come before the unlock, which rewrites the entry as a side effect; afterwards the same
  // question gives false.
  EXPECT_EQ(*root_key_needs_migration(identity.identity_id, platform()), true);
  auto unlocked = unlock_root_key(auth, identity.identity_id, platform());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(read_root_key_envelope(entry_text())->version, 2);
  EXPECT_EQ(*root_key_needs_migration(identity.identity_id, platform()), false);
  // Takes away the upgraded entry and its wrapping key, so the version-1 case does not start with
  // a current key in place.
  ASSERT_TRUE(delete_root_key_credential(auth, identity.identity_id, platform()));

  // A version-1 envelope under the legacy key: the unlock upgrades it and removes the legacy key.
  store_legacy_envelope();
  EXPECT_EQ(*root_key_needs_migration(identity.identity_id, platform()), true);
  // Makes sure the legacy key is there first; otherwise its absence after the unlock would prove
  // nothing.
  ASSERT_TRUE(tpm_key_exists(*legacy_tpm_wrapping_key_name(identity.identity_id)));
  unlocked = unlock_root_key(auth, identity.identity_id, platform());
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(*unlocked, identity.identity_keypair);
  EXPECT_EQ(read_root_key_envelope(entry_text())->version, 2);
  EXPECT_FALSE(tpm_key_exists(*legacy_tpm_wrapping_key_name(identity.identity_id)));

  // A plain entry of another key is refused and kept.
  const auto other = new_identity();
  ASSERT_TRUE(delete_root_key_credential(auth, identity.identity_id, platform()));
  auto foreign = std::string(other.identity_keypair.view());
  ASSERT_TRUE(write_root_key_credential(name, foreign, platform()));
  // The store looks at the existing entry before writing. Overwriting it could destroy the only
  // copy of another root key, so the entry must still be byte for byte the same below.
  EXPECT_EQ(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()).error(),
            "A different or invalid root key is already stored for this Zantle ID.");
  EXPECT_EQ(entry_text(), foreign);
  // The unlock refuses the same entry too, with its own text, instead of migrating a key that does
  // not belong to the identity.
  EXPECT_EQ(unlock_root_key(auth, identity.identity_id, platform()).error(),
            "The OS credential vault returned a key for a different Zantle ID.");
}

TEST_F(RootKeyTest, EnvelopeChecksAndVaultBlobs) {
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  const auto envelope = *read_root_key_envelope(entry_text());
  const std::string malformed = "The protected root-key envelope is malformed or belongs to another identity.";
  auto v1_format = envelope;
  // The envelope still says version 2, so format and version now contradict each other, and that
  // alone is enough to refuse it.
  v1_format.format = "zantle-tpm-root-v1";
  EXPECT_EQ(open_root_key_envelope(identity.identity_id, v1_format, platform()).error(), malformed);
  auto other_id = envelope;
  // Flips the lowest bit of the last character, which gives a different id of the same length.
  other_id.identity_id.back() ^= 1;
  EXPECT_EQ(open_root_key_envelope(identity.identity_id, other_id, platform()).error(), malformed);
  // Both members have the same type, so one loop can reach them through member pointers. A single
  // flipped bit keeps the sizes right, so the shape checks pass and it is the authentication that
  // fails.
  for (auto field : {&RootKeyEnvelope::ciphertext, &RootKeyEnvelope::nonce}) {
    auto changed = envelope;
    (changed.*field)[3] ^= 1;
    EXPECT_EQ(open_root_key_envelope(identity.identity_id, changed, platform()).error(),
              "The TPM-protected root key could not be authenticated.");
  }
  // Blob limits of the vault entry.
  const std::string name = "identity-root-BRS0_ZZZ0";
  // The text names 2560 bytes but the payload limit is 20 lower: 2541 characters fail and 2540 are
  // stored.
  EXPECT_EQ(write_root_key_credential(name, std::string(2541, 'x'), platform()).error(),
            "The protected root-key credential exceeds Windows' 2560-byte credential limit.");
  ASSERT_TRUE(write_root_key_credential(name, std::string(2540, 'x'), platform()));
  EXPECT_EQ((*read_root_key_credential(name, platform()))->size(), 2540u);
  // An empty entry is still an entry: reading it gives a value of length zero, unlike the unknown
  // name further down, which gives no value.
  ASSERT_TRUE(write_root_key_credential(name, "", platform()));
  EXPECT_TRUE((*read_root_key_credential(name, platform()))->empty());
  // A legacy UTF-16 blob, and one of odd size.
  auto vault = *platform::CredentialVault::open_in(dir);
  platform::Credential legacy;
  legacy.target_name = vault_target_name(name);
  // Little-endian UTF-16: 68 00 69 00 are the units 0x0068 and 0x0069, read back as the two
  // characters "hi".
  legacy.blob = brisel::SecretBytes(brisel::Bytes{'h', 0, 'i', 0});
  ASSERT_TRUE(vault.write(legacy));
  EXPECT_EQ((*read_root_key_credential(name, platform()))->view(), "hi");
  // Three bytes cannot be split into two-byte units, so the size is refused before the content
  // matters.
  legacy.blob = brisel::SecretBytes(brisel::Bytes{'h', 0, 'i'});
  ASSERT_TRUE(vault.write(legacy));
  EXPECT_EQ(read_root_key_credential(name, platform()).error(), "The legacy Windows root-key credential has an invalid size.");
  // The bytes 00 D8 form the unit 0xD800, a high surrogate, which must be followed by a low one
  // from 0xDC00 to 0xDFFF; 0x0061 follows instead.
  legacy.blob = brisel::SecretBytes(brisel::Bytes{0x00, 0xD8, 'a', 0});
  ASSERT_TRUE(vault.write(legacy));
  EXPECT_EQ(read_root_key_credential(name, platform()).error(), "The Windows root-key credential is not valid UTF-16.");
  // The outer result is a success and the optional inside it is empty, which is how a missing
  // entry is told from a failed read.
  EXPECT_FALSE(read_root_key_credential("identity-root-none", platform())->has_value());
  // The name is derived only for a supported identity prefix; ZZZ0 is refused although an id body
  // follows it.
  EXPECT_EQ(root_key_credential_name("ZZZ0:" + std::string(43, 'A')).error(),
            "This identity uses an unsupported Brisel cryptosystem.");
}

TEST_F(RootKeyTest, RemovalTakesTheEntryFirstAndCleanupIsJoined) {
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  const auto wrap_name = *tpm_wrapping_key_name(identity.identity_id);
  ASSERT_TRUE(tpm_key_exists(wrap_name));
  ASSERT_TRUE(schedule_root_key_cleanup({identity.identity_id, auth}, platform()));
  // Waits for the scheduled cleanup to finish; without it the checks below would race with the
  // removal.
  drain_root_key_cleanups();
  EXPECT_EQ(*root_key_is_stored(identity.identity_id, platform()), false);
  EXPECT_FALSE(tpm_key_exists(wrap_name));
  EXPECT_TRUE(delete_root_key_credential(auth, identity.identity_id, platform()).has_value());  // nothing left

  // A wrapping key left behind (its removal failed after the entry went) is reused by the next store.
  ASSERT_TRUE(platform::make_software_tpm_provider(dir)->create_key(wrap_name));
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  EXPECT_EQ(*unlock_root_key(auth, identity.identity_id, platform()), identity.identity_keypair);
}

// The software provider, with its opens, deletions or the finishing of a new key failing on demand.
class FaultyTpmProvider final : public platform::TpmKeyProvider {
 public:
  // Each flag breaks one operation by itself, so a test can combine failures, such as a finishing
  // step and the deletion meant to clean up after it.
  FaultyTpmProvider(std::unique_ptr<platform::TpmKeyProvider> inner, bool fail_open, bool fail_delete,
                    bool fail_finish = false)
      : inner_(std::move(inner)), fail_open_(fail_open), fail_delete_(fail_delete), fail_finish_(fail_finish) {}
  brisel::Result<std::unique_ptr<platform::TpmKey>, platform::TpmError> open_key(std::string_view name,
                                                                                 std::uint32_t flags) override {
    // Fails before the inner provider is asked, whether or not the key exists.
    if (fail_open_) return brisel::Err(platform::TpmError{platform::NTE_FAIL, "ZZZ0 open refused"});
    return inner_->open_key(name, flags);
  }
  // The inner provider really creates the key before the error is reported, so a key is left in
  // the folder. key_left tells the caller about it, and a creation that failed by itself passes
  // through unchanged.
  brisel::Result<std::unique_ptr<platform::TpmKey>, platform::TpmError> create_key(std::string_view name) override {
    auto made = inner_->create_key(name);
    if (!made || !fail_finish_) return made;
    platform::TpmError error{platform::NTE_BAD_DATA, "ZZZ0 finish refused"};
    error.key_left = true;
    return brisel::Err(std::move(error));
  }
  brisel::Result<void, platform::TpmError> delete_key(std::string_view name) override {
    // Refuses without reaching the inner provider, so the key stays where it is and can be looked
    // for afterwards.
    if (fail_delete_) return brisel::Err(platform::TpmError{platform::NTE_FAIL, "ZZZ0 delete refused"});
    return inner_->delete_key(name);
  }
  bool hardware_backed() const override { return false; }

 private:
  std::unique_ptr<platform::TpmKeyProvider> inner_;
  bool fail_open_;
  bool fail_delete_;
  bool fail_finish_;
};

// A failed deletion of an identity's wrapping key says so; a key that does not open is still
// deleted, and a missing key is nothing to delete.
TEST_F(RootKeyTest, WrappingKeyDeletionFailuresSayWhichStepFailed) {
  const auto wrap_name = *tpm_wrapping_key_name(identity.identity_id);
  // Makes a platform over the same folder as platform(), so a key kept or deleted under the faults
  // can be checked with a working provider.
  const auto faulty = [&](bool fail_open, bool fail_delete) {
    const fs::path local = dir;
    return RootKeyPlatform{
        [local, fail_open, fail_delete]() -> brisel::Result<std::unique_ptr<platform::TpmKeyProvider>,
                                                            platform::TpmError> {
          return std::unique_ptr<platform::TpmKeyProvider>(
              new FaultyTpmProvider(platform::make_software_tpm_provider(local), fail_open, fail_delete));
        },
        [local] { return platform::CredentialVault::open_in(local); }};
  };
  EXPECT_TRUE(delete_tpm_wrapping_key(identity.identity_id, WrappingKeyKind::Current, platform()));
  ASSERT_TRUE(platform::make_software_tpm_provider(dir)->create_key(wrap_name));
  // The text is the name of the failed step followed by the provider's own message.
  EXPECT_EQ(delete_tpm_wrapping_key(identity.identity_id, WrappingKeyKind::Current, faulty(false, true)).error(),
            "Could not delete the TPM wrapping key: ZZZ0 delete refused");
  EXPECT_TRUE(tpm_key_exists(wrap_name));
  // The deletion goes by name and does not depend on a successful open, so a damaged key can still
  // be removed.
  EXPECT_TRUE(delete_tpm_wrapping_key(identity.identity_id, WrappingKeyKind::Current, faulty(true, false)));
  EXPECT_FALSE(tpm_key_exists(wrap_name));
}

// A new wrapping key that is made but cannot be finished is deleted, and the text says whether
// that deletion failed too; once deleted, nothing blocks the next store.
TEST_F(RootKeyTest, HalfMadeWrappingKeyIsDeletedWithTheFinishingText) {
  const auto wrap_name = *tpm_wrapping_key_name(identity.identity_id);
  const fs::path local = dir;
  // Opening works and finishing always fails; the parameter decides whether the cleanup after that
  // fails as well.
  const auto finishing_fails = [local](bool fail_delete) {
    return RootKeyPlatform{
        [local, fail_delete]() -> brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError> {
          return std::unique_ptr<platform::TpmKeyProvider>(
              new FaultyTpmProvider(platform::make_software_tpm_provider(local), false, fail_delete, true));
        },
        [local] { return platform::CredentialVault::open_in(local); }};
  };
  const auto keypair = identity.identity_keypair.view();
  // Both steps fail, so the error has to carry both messages, and the key is still there
  // afterwards.
  auto left = store_protected_root_key(auth, identity.identity_id, keypair, finishing_fails(true));
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error(),
            "Could not apply or finalize the protected TPM wrapping key: ZZZ0 finish refused; cleanup also failed: "
            "ZZZ0 delete refused");
  EXPECT_TRUE(tpm_key_exists(wrap_name));
  // Removes the stranded key by hand, so the next case makes its own instead of finding this one.
  ASSERT_TRUE(platform::make_software_tpm_provider(dir)->delete_key(wrap_name));

  // This time the cleanup works, so the text ends after the finishing error and no key remains.
  auto removed = store_protected_root_key(auth, identity.identity_id, keypair, finishing_fails(false));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Could not apply or finalize the protected TPM wrapping key: ZZZ0 finish refused");
  EXPECT_FALSE(tpm_key_exists(wrap_name));
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, keypair, platform()));
}

TEST_F(RootKeyTest, CleanupScheduledAfterTheDrainIsJoinedAtExit) {
  // A result dropped after the shutdown drain schedules its cleanup while the program ends: the
  // process still exits normally, and the unused root key is gone.
  // The statement runs in a fresh start of this program, not in a fork of this process: a fork
  // takes over the state of the threads earlier tests left running (held locks, thread records),
  // and the thread it starts can then hang or fail. That start knows the folder and the identity
  // by its parent, this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fresh start runs this test from the top as well, with a folder and an identity of its own;
  // only the statement in EXPECT_EXIT acts on the parent's.
  ASSERT_TRUE(store_protected_root_key(auth, identity.identity_id, identity.identity_keypair.view(), platform()));
  {
    // The inner scope closes the stream, so the id is on disk before the child process reads it.
    std::ofstream id_file(dir / "identity-id");
    id_file << identity.identity_id;
  }
  // Draining first puts the scheduling after the shutdown drain. std::exit runs the exit handlers,
  // where the late cleanup is still joined, while a refused scheduling leaves at once through
  // std::_Exit with code 3, so the two outcomes cannot be confused.
  EXPECT_EXIT(
      {
        fs::remove_all(dir);  // the fresh start's own folder, made by its set-up
        const fs::path parent_dir = dir_of(::getppid());
        std::string identity_id;
        std::getline(std::ifstream(parent_dir / "identity-id"), identity_id);
        drain_root_key_cleanups();
        if (!schedule_root_key_cleanup({identity_id, auth}, platform_in(parent_dir))) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Checked in the parent on its own folder, where the child's cleanup did its work.
  EXPECT_EQ(*root_key_is_stored(identity.identity_id, platform()), false);
}

// Gives the same prepared answer to every request and checks the time limit on the way: 120
// seconds, the two minutes named in the timeout text.
class FixedVerifier : public platform::UserConsentVerifier {
 public:
  explicit FixedVerifier(brisel::Result<std::optional<std::uint32_t>, std::string> r) : result_(std::move(r)) {}
  brisel::Result<std::optional<std::uint32_t>, std::string> request(std::string_view, std::chrono::seconds limit) override {
    EXPECT_EQ(limit, std::chrono::seconds(120));
    return result_;
  }

 private:
  brisel::Result<std::optional<std::uint32_t>, std::string> result_;
};

// Pairs each verifier answer with its text. Only code 0 approves, and an answer without a code
// means the time ran out.
TEST(RootKeyVerification, OutcomesAndForegroundCheck) {
  struct Case {
    brisel::Result<std::optional<std::uint32_t>, std::string> answer;
    std::string message;  // empty: success
  } cases[] = {
      {std::optional<std::uint32_t>(0), ""},
      {std::optional<std::uint32_t>(1), "No Windows verification device is available."},
      {std::optional<std::uint32_t>(6), "Identity signing was canceled."},
      {std::optional<std::uint32_t>(7), "Windows could not verify this identity-signing operation."},
      {std::optional<std::uint32_t>(), "Windows verification timed out. Try again and approve the Windows Security "
                                       "prompt within two minutes."},
  };
  // The query is shared by the whole process and is checked before the verifier's answer counts,
  // so it has to say foreground for the table to be reached.
  platform::set_foreground_query([] { return std::optional<bool>(true); });
  for (auto& c : cases) {
    FixedVerifier v(c.answer);
    auto got = verify_windows_user(&v);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.message);
    }
  }
  // The platform's own verifier never approves silently.
  EXPECT_EQ(verify_windows_user().error(), "No Windows verification device is available.");
  platform::set_foreground_query([] { return std::optional<bool>(false); });
  // This verifier would approve, so the refusals that follow can come only from the foreground
  // check.
  FixedVerifier ok(std::optional<std::uint32_t>(0));
  EXPECT_EQ(verify_windows_user(&ok).error(),
            "Bring the Zantle window to the foreground before authorizing identity use.");
  // With no query set the active window is unknown, which is refused just like a background window
  // but with another text. It also leaves no test query behind for later tests.
  platform::set_foreground_query({});
  EXPECT_EQ(verify_windows_user(&ok).error(),
            "Zantle could not identify its active window for Windows verification.");
}

}  // namespace
}  // namespace zantle
