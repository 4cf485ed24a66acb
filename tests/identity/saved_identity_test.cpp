// The saved-identity check and migration over a software TPM and a vault in a scratch folder:
// what needs the root key waits for verification, what needs none migrates at once, and a
// migrated identity checks clean afterwards.
#include "src/identity/saved_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/identity/device_roster.hpp"
#include "tests/identity/saved_identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder and a root key platform working in it, so a root key
// stored by one test cannot be found by another. Tests alter one part of a book, then call the
// check and the migration on it.
class SavedIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folder. The test name can be read here because SetUp runs as part of the current
    // test.
    dir = fs::temp_directory_path() / ("saved-identity-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind; removing a folder
    // that does not exist is not an error. The platform is made last, on an empty folder.
    fs::remove_all(dir);
    fs::create_directories(dir);
    platform = identity_testing::software_root_key_platform(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A current identity, created and stored as the program does.
  AddressBook current_book() { return identity_testing::created_identity_book(platform); }

  fs::path dir;
  RootKeyPlatform platform;
  // Stands for a completed verification without any prompt. Tests pass its address where the user
  // has verified and nullptr where not.
  RootKeyAuthorization verification = RootKeyAuthorizationTestAccess::make();
};

TEST_F(SavedIdentity, NoIdentityAsksForNothingAndOnlyDropsLegacySync) {
  AddressBook book;
  EXPECT_EQ(*check_saved_identity(book, platform), SavedIdentityCheck{});
  auto plain = migrate_saved_identity(book, nullptr, platform);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, SavedIdentityMigration{});
  // The version stays 0 because there is no identity to settle; with a current identity the same 0
  // ends as 3, as the next test shows.
  EXPECT_EQ(book.identity_format_version, 0);

  book.sync = LegacySyncState{SecretString("ZZZ0-record"), 1, 4, SecretString("ZZZ0-code")};
  auto dropped = migrate_saved_identity(book, nullptr, platform);
  ASSERT_TRUE(dropped) << dropped.error();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*dropped, (SavedIdentityMigration{true, true}));
  EXPECT_FALSE(book.sync);
  // Dropping sync state leaves this mark in the book, even when the book holds no identity.
  EXPECT_TRUE(book.identity_may_be_shared);
  EXPECT_EQ(book.identity_format_version, 0);
}

TEST_F(SavedIdentity, CurrentIdentityNeedsNoVerificationAndFormatVersionsSettle) {
  AddressBook book = current_book();
  EXPECT_EQ(*check_saved_identity(book, platform), SavedIdentityCheck{});
  // 3 and 2 stay as they are; 0 and 1 end as 3, all without verification.
  const struct {
    std::uint8_t before, after;
    bool changed;
  } versions[] = {{3, 3, false}, {2, 2, false}, {1, 3, true}, {0, 3, true}};
  // One book passes through all rows and only its version is reset, so the reported change comes
  // from the version alone: 2 gives no change and stays 2, 1 gives a change and ends as 3.
  for (const auto& v : versions) {
    book.identity_format_version = v.before;
    auto migrated = migrate_saved_identity(book, nullptr, platform);
    ASSERT_TRUE(migrated) << migrated.error();
    // The cast prints the version as a number; an 8-bit integer would be streamed as a character.
    EXPECT_EQ(migrated->changed, v.changed) << int(v.before);
    EXPECT_EQ(book.identity_format_version, v.after) << int(v.before);
  }
  // Legacy sync state beside a current identity: removed without verification.
  book.sync = LegacySyncState{SecretString("ZZZ0-record"), 0, 2, SecretString("ZZZ0-code")};
  // The last row left the version at 3, so the sync state is the only thing left to change here.
  auto migrated = migrate_saved_identity(book, nullptr, platform);
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(*migrated, (SavedIdentityMigration{true, true}));
  EXPECT_TRUE(book.identity_may_be_shared);
}

TEST_F(SavedIdentity, LegacyRootKeyMismatchRefusedByBoth) {
  AddressBook book = current_book();
  auto other = identity_testing::new_identity();
  // The book keeps its own identity id and public data, while the key pair now belongs to another
  // identity.
  book.identity_keypair = other.identity_keypair.clone();
  const std::string text =
      "The saved public identity does not match its legacy root key. The old address book was left unchanged.";
  EXPECT_EQ(check_saved_identity(book, platform).error(), text);
  // Verification does not help against a mismatch: the migration refuses with the same text as the
  // check, which runs without any.
  EXPECT_EQ(migrate_saved_identity(book, &verification, platform).error(), text);
}

TEST_F(SavedIdentity, LegacyRootKeyMigratesOnlyWithVerification) {
  auto legacy = identity_testing::new_identity();
  AddressBook book;
  book.identity_keypair = legacy.identity_keypair.clone();
  EXPECT_EQ(*check_saved_identity(book, platform), (SavedIdentityCheck{true, false, true}));
  // The same book is migrated again below with verification, so this refusal must leave it usable.
  EXPECT_EQ(migrate_saved_identity(book, nullptr, platform).error(),
            "Unlock the saved identity with Windows verification before migrating it.");

  auto migrated = migrate_saved_identity(book, &verification, platform);
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_TRUE(migrated->changed);
  EXPECT_FALSE(book.identity_keypair);
  // The book was given a key pair and no id, so the id has to be derived from that key during the
  // migration.
  EXPECT_EQ(book.identity_id, legacy.identity_id);
  // The root key has moved: it is gone from the book and the platform now holds it under the
  // identity id.
  EXPECT_EQ(*root_key_is_stored(book.identity_id, platform), true);
  // Fatal on purpose, since the following lines dereference both optionals.
  ASSERT_TRUE(book.device_credential && book.device_roster);
  EXPECT_EQ(*roster_lists_active_credential(book.identity_id, *book.device_roster, *book.device_credential), true);
  EXPECT_GE(book.device_roster->body.sync_epoch, 1u);
  EXPECT_EQ(book.identity_format_version, 3);
  // The result is current: nothing more to do.
  EXPECT_EQ(*check_saved_identity(book, platform), SavedIdentityCheck{});
}

TEST_F(SavedIdentity, SyncKeyNotInRosterIsReissuedUnderVerification) {
  AddressBook book = current_book();
  // Read before the migration replaces the roster, to compare with the new epoch.
  const std::uint64_t epoch = book.device_roster->body.sync_epoch;
  // A well-formed key of 32 equal bytes that the roster knows nothing about. The roster has to be
  // signed anew for a fresh key, hence the need for the root key.
  book.sync_key = SecretString(identity_testing::b64_of(32, 0x5a));
  EXPECT_EQ(*check_saved_identity(book, platform), (SavedIdentityCheck{true, false, true}));
  EXPECT_EQ(migrate_saved_identity(book, nullptr, platform).error(),
            "Unlock the saved identity with Windows verification before migrating it.");

  auto migrated = migrate_saved_identity(book, &verification, platform);
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_TRUE(migrated->changed);
  // Exactly one step: a roster at epoch 1 would end at epoch 2, with a new key in place of the
  // planted one.
  EXPECT_EQ(book.device_roster->body.sync_epoch, epoch + 1);
  EXPECT_NE(book.sync_key.view(), identity_testing::b64_of(32, 0x5a));
  EXPECT_EQ(*check_saved_identity(book, platform), SavedIdentityCheck{});
}

// Each block starts from a fresh current book and breaks one thing, so each refusal has a single
// cause.
TEST_F(SavedIdentity, RefusalsLeaveTheirTexts) {
  // A device key of another identity's device beside this identity's credential.
  {
    AddressBook book = current_book();
    auto stranger = identity_testing::new_identity();
    book.device_keypair = stranger.device_keypair.clone();
    EXPECT_EQ(migrate_saved_identity(book, &verification, platform).error(),
              "The saved device credential does not match this identity. The data was left unchanged.");
  }
  // No roster: the root key is needed to sign one.
  {
    AddressBook book = current_book();
    book.device_roster.reset();
    EXPECT_TRUE(check_saved_identity(book, platform)->verification_needed);
    EXPECT_EQ(migrate_saved_identity(book, nullptr, platform).error(),
              "Unlock the saved identity with Windows verification before migrating it.");
  }
  // A roster without the local credential: without verification the device cannot be re-made;
  // with it, the new device is not in the roster.
  {
    AddressBook book = current_book();
    book.device_credential.reset();
    EXPECT_TRUE(check_saved_identity(book, platform)->verification_needed);
    EXPECT_EQ(migrate_saved_identity(book, nullptr, platform).error(),
              "Unlock the saved identity with Windows verification before migrating it.");
    EXPECT_EQ(migrate_saved_identity(book, &verification, platform).error(),
              "The local device is not active in its signed device roster. The address book was left unchanged.");
  }
  // The local device revoked in an otherwise valid roster.
  {
    AddressBook book = current_book();
    // Works on a copy; the book keeps its valid roster until the changed body has its own
    // signature.
    auto body = book.device_roster->body;
    body.revision += 1;
    // The revocation carries the revision that introduces it: from revision 1, the body becomes
    // revision 2 with the device revoked at 2.
    body.devices[0].revoked_at_revision = body.revision;
    auto root = unlock_root_key(verification, book.identity_id, platform);
    ASSERT_TRUE(root);
    auto pair = parse_keypair_text(root->view());
    // The signature covers the body's bytes, so it is made after the last change to the body. With
    // the old signature the roster would no longer be validly signed, and the revocation would not
    // be what is tested.
    auto message = device_roster_signing_bytes(body);
    auto signature = sign_with_root_key(*pair, *message);
    book.device_roster = SignedDeviceRoster{body, brisel::typed_key_display(*signature)};
    EXPECT_EQ(migrate_saved_identity(book, &verification, platform).error(),
              "The local device is not active in its signed device roster. The address book was left unchanged.");
  }
}

}  // namespace
}  // namespace zantle
