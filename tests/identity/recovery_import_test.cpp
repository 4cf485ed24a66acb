// Recovery import (fresh device key, previous device revoked for the same identity, previous
// identity's root key removed for another one, full restore on a failed commit) and the
// revocation of a contact whose devices are all revoked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_operations/recovery_operations.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;

// Gives a whole address book as one text, so that a test can compare its state before and after a
// failed import.
std::string imported_book_text(const AddressBook& b) { return records::encode_record_compact(b)->str(); }

class RecoveryImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart, and anything left in the folder
    // by an earlier run is cleared first.
    dir = fs::temp_directory_path() / ("identity-recovery-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The lambdas capture this copy by value, so they do not depend on the fixture. The key
    // provider and the vault both work inside the test folder, and the provider is the software
    // one, so no real TPM is used.
    const fs::path local = dir;
    platform = RootKeyPlatform{[local]() -> brisel::Result<std::unique_ptr<platform::TpmKeyProvider>, platform::TpmError> {
                                 return platform::make_software_tpm_provider(local);
                               },
                               [local] { return platform::CredentialVault::open_in(local); }};
    context.book_path = dir / kAddressBookFileName;
    // The context holds only a pointer; the protector is a fixture member and lives as long as the
    // context does.
    context.protector = &protector;
    context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
    context.send_to_ui = [](RootOperationCommit) { return true; };
    // The installation currently runs the identity's first device.
    roster = *create_initial_sync_roster(root.identity_keypair.view(), root.device_credential, brisel::SecretBytes(brisel::Bytes(32, 1)));
    // Only the identity fields of the book are filled, and no root key is stored. A test that
    // needs a stored key has to put it there itself.
    live.identity_id = root.identity_id;
    live.device_id = root.device_id;
    live.device_credential = root.device_credential;
    live.device_roster = roster;
  }
  void TearDown() override {
    fs::remove_all(dir);
    fs::remove_all(protector_folder);
  }
  // The identity and the roster are separate arguments, so a test can combine one identity with
  // the roster of another. The sync key differs from the one the fixture's roster was sealed with.
  RecoveryPayload payload_of(const LocalDeviceKeys& id, const SignedDeviceRoster& r) {
    RecoveryPayload p;
    p.version = 1;
    p.identity_id = id.identity_id;
    p.root_keypair = id.identity_keypair.clone();
    p.device_roster = r;
    p.sync_key = SecretString(b64_of(32, 2));
    p.roster_record_key = SecretString(b64_of(32, 3));
    return p;
  }

  fs::path dir;
  FakeClock clock;
  RootKeyPlatform platform;
  // Declared before the protector, whose initialiser reads it.
  fs::path protector_folder = fs::temp_directory_path() / ("identity-recovery-key-" + std::to_string(::getpid()));
  platform::UserKeyDataProtector protector{protector_folder};
  RootOperationContext context;
  RootKeyAuthorization auth = RootKeyAuthorizationTestAccess::make();
  LocalDeviceKeys root = new_identity();
  SignedDeviceRoster roster;
  AddressBook live;
};

TEST_F(RecoveryImportTest, SameIdentityRevokesThePreviousDeviceAndRotatesTheSyncKey) {
  auto done = apply_recovery_import(live, payload_of(root, roster), roster, auth, context, platform);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, "Recovery completed. A fresh device key was enrolled; review the device roster and publish it to Brisel.");
  EXPECT_NE(live.device_id, root.device_id);
  const auto& devices = live.device_roster->body.devices;
  // Comparing the two conditions for equality checks both directions: the previous device must be
  // revoked, and no other device may be.
  for (const auto& e : devices) EXPECT_EQ(e.revoked_at_revision.has_value(), e.credential.body.device_id == root.device_id);
  EXPECT_NE(live.sync_key.view(), b64_of(32, 2));  // rotated with the revocation
  // Opens the new device's envelope in the roster and compares it with the key in the book. If the
  // rotation updated only one of them, the device could not read what its peers write.
  EXPECT_EQ(device_sync_key_from_roster(live), live.sync_key);
  EXPECT_TRUE(*root_key_is_stored(root.identity_id, platform));
  // Reads the file back, because the new device id has to be on disk as well as in memory.
  EXPECT_EQ(load_address_book(context.book_path, &protector).book.device_id, live.device_id);
}

TEST_F(RecoveryImportTest, AnotherIdentityRemovesThePreviousRootKey) {
  // Stored first so that there is a key to remove. Without it the check for a missing key below
  // would pass even if the import removed nothing.
  ASSERT_TRUE(store_protected_root_key(auth, root.identity_id, root.identity_keypair.view(), platform));
  const auto other = new_identity();
  const auto other_roster =
      *create_initial_sync_roster(other.identity_keypair.view(), other.device_credential, brisel::SecretBytes(brisel::Bytes(32, 1)));
  auto payload = payload_of(other, other_roster);
  payload.sync_key = SecretString();  // none in the file: a random one
  auto done = apply_recovery_import(live, std::move(payload), other_roster, auth, context, platform);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(live.identity_id, other.identity_id);
  EXPECT_FALSE(*root_key_is_stored(root.identity_id, platform));
  // With no key in the payload the import makes one, and the roster envelope and the book must
  // still hold the same value.
  EXPECT_EQ(device_sync_key_from_roster(live), live.sync_key);
}

TEST_F(RecoveryImportTest, RefusalsAndAFailedCommitChangeNothing) {
  const std::string before = imported_book_text(live);
  const auto other = new_identity();
  // The payload names the other identity while the roster belongs to root, so the import stops
  // before it changes anything.
  EXPECT_EQ(apply_recovery_import(live, payload_of(other, roster), roster, auth, context, platform).error(),
            "The fresh Brisel roster belongs to a different recovery identity.");
  auto bad_sync = payload_of(root, roster);
  bad_sync.sync_key = SecretString("short");
  EXPECT_EQ(apply_recovery_import(live, std::move(bad_sync), roster, auth, context, platform).error(),
            "The protected device-sync key is malformed.");
  // The book already holds the next revision, so the payload's roster would be a step back. The
  // import follows the same progression rule as an ordinary roster update.
  auto newer = *renew_device_roster(root.identity_keypair.view(), roster);
  live.device_roster = newer;
  EXPECT_EQ(apply_recovery_import(live, payload_of(root, roster), roster, auth, context, platform).error(),
            "Rejected a rollback to an older roster revision.");
  live.device_roster = roster;
  // None of the refusals so far stored a root key. This is the starting point for the failed
  // commit, which gets far enough to store one.
  EXPECT_FALSE(*root_key_is_stored(root.identity_id, platform));
  // Without a path the book cannot be saved, which makes the commit fail after the recovered data
  // has been validated.
  context.book_path.reset();
  auto failed = apply_recovery_import(live, payload_of(root, roster), roster, auth, context, platform);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with(
      "The recovered data was validated, but the local address book could not be saved; the previous data was restored."));
  // The in-memory book must match the text taken at the start, with the old device id and roster
  // back in place.
  EXPECT_EQ(imported_book_text(live), before);
  EXPECT_FALSE(*root_key_is_stored(root.identity_id, platform));  // the key it stored is removed again
}

TEST_F(RecoveryImportTest, ContactRevocation) {
  const auto peer = new_identity();
  const auto second = new_device(peer);
  const brisel::SecretBytes sync(brisel::Bytes(32, 1));
  auto two = *add_device_to_roster(peer.identity_keypair.view(),
                                   *create_initial_sync_roster(peer.identity_keypair.view(), peer.device_credential, sync),
                                   second.device_credential, sync);
  AddressBook book;
  book.device_id = "BRS0:ZZZ0";
  auto id = *add_contact(book, "Peer", "", "", peer.identity_id);
  book.contacts[0].peer_roster = two;
  book.contacts[0].peer_roster_locally_trusted = true;
  int saves = 0;
  // Counts its calls, so the test can tell at the end how often the book was written.
  const BookSaver save = [&](const AddressBook&) {
    ++saves;
    return brisel::Result<void, std::string>();
  };
  // The peer still has active devices, so this roster is no full revocation: the result is false
  // and not an error.
  EXPECT_EQ(*apply_contact_revocation(book, id, peer.identity_id, two, save), false);
  auto one = *revoke_roster_device(peer.identity_keypair.view(), two, second.device_id, sync);
  // Every device revoked: hand-signed, since the last active device cannot be revoked by maintenance.
  auto body = one.body;
  // The higher revision makes this a valid successor of the previous roster. Devices revoked
  // earlier keep their own revision, the remaining one gets the new one, and the envelopes go,
  // since a revoked device may not hold one.
  body.revision += 1;
  for (auto& e : body.devices) {
    if (!e.revoked_at_revision) e.revoked_at_revision = body.revision;
    e.sync_key_envelope.reset();
  }
  auto none_active = *sign_device_roster(peer.identity_keypair.view(), body);
  EXPECT_EQ(apply_contact_revocation(book, 99, peer.identity_id, none_active, save).error(), "The contact no longer exists.");
  EXPECT_EQ(apply_contact_revocation(book, id, "BRS0:ZZZ9", none_active, save).error(),
            "The roster belongs to a different contact.");
  // Taken after the refused calls, so the single step measured below belongs to the revocation
  // itself.
  const auto clock_before = book.clock;
  EXPECT_EQ(*apply_contact_revocation(book, id, peer.identity_id, none_active, save), true);
  EXPECT_EQ(book.contacts[0].peer_roster, none_active);
  EXPECT_EQ(book.clock, clock_before + 1);
  EXPECT_EQ(*apply_contact_revocation(book, id, peer.identity_id, none_active, save), true);
  EXPECT_EQ(book.clock, clock_before + 1);  // the same roster again: no new stamp
  // Two calls returned true and two saves were made: the repeated roster is written again although
  // it gets no new stamp.
  EXPECT_EQ(saves, 2);
  // A failed save does not undo a revocation, unlike a failed import. According to the error text
  // the contact stays disabled in memory, so messages do not go to revoked devices because of a
  // full disk.
  const BookSaver failing = [](const AddressBook&) { return brisel::Result<void, std::string>(brisel::Err(std::string("disk full"))); };
  EXPECT_TRUE(apply_contact_revocation(book, id, peer.identity_id, none_active, failing)
                  .error()
                  .starts_with("The signed revocation was applied in memory and messaging is disabled"));
}

}  // namespace
}  // namespace zantle
