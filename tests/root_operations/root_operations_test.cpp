// Root operations run on the real worker with the test thread answering as the UI thread, over a
// software TPM and a vault in a scratch folder: the checks before verification, the commit point,
// what the outcome carries and what stays on disk.
#include "src/root_operations/root_operations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_operations/root_commit.hpp"
#include "tests/identity/saved_identity_support.hpp"
#include "tests/records/record_test_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts regular files at every depth, so folders add nothing. A folder that does not exist counts
// as 0, because the iterator would throw on a missing path.
std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  if (fs::exists(folder))
    for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// Shared ground for the tests. SetUp builds the scratch folder and services, current_book makes an
// identity whose root key is stored there, and run carries one operation through a controller to
// its outcome. The flag and the two counters let a test steer verification and see how far an
// operation got.
class RootOperationKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time in separate folders. A
    // leftover folder of the same name is cleared first, so old keys or books cannot change a
    // result.
    dir = fs::temp_directory_path() / ("root-operations-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "keys");
    // The "roaming" folder is deliberately not created. The save has to make it, which lets one
    // test block a save by putting a file there.
    book_path = dir / "roaming" / "address-book.dat";
    protector.emplace(dir / "user");
    services.root_keys = identity_testing::software_root_key_platform(dir / "keys");
    // The callback captures this and reads approve_verification when it is called, so a test can
    // flip the answer between two runs. The count goes up before the decision, so declined
    // verifications are counted too.
    services.verify = [this]() -> brisel::Result<RootKeyAuthorization, std::string> {
      ++verifications;
      if (!approve_verification) return brisel::Err(std::string("Identity signing was canceled."));
      return RootKeyAuthorizationTestAccess::make();
    };
  }
  void TearDown() override {
    // The controller holds the book path and a pointer to the protector, so it is ended before the
    // folder it works in is deleted.
    controller.reset();
    fs::remove_all(dir);
  }

  // Each call creates a new identity in the same key folder, so calling it twice gives two
  // different identities. Creating one goes through the verify callback, so the counter is set
  // back to zero and later checks count only what the operation under test asked for.
  AddressBook current_book() {
    AddressBook book = identity_testing::created_identity_book(services.root_keys, services.verify);
    verifications = 0;
    return book;
  }

  // Starts the operation and answers every commit request with `approve`; the Finished outcome.
  RootOperationOutcome run(AddressBook copy, RootOperation op, bool approve = true) {
    // Replacing the optional's content destroys the previous run's controller first, so runs
    // within one test do not share controller state. The protector pointer stays valid because the
    // fixture owns it.
    controller.emplace(book_path, &*protector);
    // The kind is read in its own statement because op is moved in the call below. The order in
    // which arguments are evaluated is unspecified, so reading it there could see a moved-from
    // operation.
    const auto kind = root_operation_reply_kind(op);
    auto started = controller->start_root_operation({}, 0, 0, kind, std::move(copy),
                                                    root_operation_body(std::move(op), services));
    EXPECT_TRUE(started) << started.error();
    // A worker that never reports fails the test after 20 seconds instead of hanging it.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      // Receiving does not block, so the loop yields and asks again while the queue is empty. This
      // thread must keep polling because the worker's commit request is answered from here.
      auto m = controller->results().try_receive();
      if (!m) {
        std::this_thread::yield();
        continue;
      }
      if (auto* request = std::get_if<root_message::CommitRequest>(&*m)) {
        // run does not reset this count, so it adds up over the runs of one test. A test that
        // wants the count from a later point clears it itself.
        ++commit_requests;
        controller->answer_commit(*request, approve);
      } else if (auto* finished = std::get_if<root_message::Finished>(&*m)) {
        controller->finish_current();
        // The outcome is moved out of the local message, so the caller owns it and can inspect it
        // after the controller is replaced by the next run.
        return std::move(finished->outcome);
      }
    }
    ADD_FAILURE() << "no Finished message in time";
    return {};
  }
  // Gives the failure text, or "(completed)" for an outcome that is not Failed. Comparing with
  // EXPECT_NE against that marker therefore means that the run failed, whatever the reason.
  static std::string failed(const RootOperationOutcome& o) {
    const auto* f = std::get_if<RootOperationOutcome::Failed>(&o.value);
    return f ? f->message : "(completed)";
  }

  fs::path dir;
  fs::path book_path;
  std::optional<platform::UserKeyDataProtector> protector;
  RootOperationServices services;
  std::optional<RootOperationController> controller;
  bool approve_verification = true;
  int verifications = 0;
  int commit_requests = 0;
};

TEST_F(RootOperationKinds, RevokeDeviceChecksThenRotatesTheSyncKey) {
  AddressBook book = current_book();
  // Own device or no device: refused before any verification, nothing saved.
  for (const std::string& id : {book.device_id, std::string()}) {
    // The loop runs once with the book's own device ID and once with an empty one, and both meet
    // the same refusal text.
    EXPECT_EQ(failed(run(copy_address_book(book), root_op::RevokeDevice{id})),
              "Choose another active device; this device cannot revoke itself.");
  }
  EXPECT_FALSE(fs::exists(book_path));

  // A second device in the roster, then revoked.
  auto root = unlock_root_key(RootKeyAuthorizationTestAccess::make(), book.identity_id, services.root_keys);
  // The root key is unlocked directly with a test authorization, past services.verify, so
  // preparing the second device does not touch the verification count.
  ASSERT_TRUE(root);
  auto other = create_device_keys(root->view());
  ASSERT_TRUE(other);
  auto sync = decode_key32_base64url(book.sync_key.view(), "ZZZ0");
  auto added = add_device_to_roster(root->view(), *book.device_roster, other->device_credential, *sync);
  ASSERT_TRUE(added) << added.error();
  // The wider roster lives only in this in-memory book. The operation works from the copy it is
  // handed, since nothing has been saved to book_path yet.
  book.device_roster = *added;
  const std::string old_sync = std::string(book.sync_key.view());

  auto outcome = run(copy_address_book(book), root_op::RevokeDevice{other->device_id});
  auto* done = std::get_if<RootOperationOutcome::Completed>(&outcome.value);
  ASSERT_TRUE(done) << failed(outcome);
  ASSERT_TRUE(done->saved);
  auto* changed = std::get_if<root_result::RosterChanged>(&done->result);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->message, "The revocation and rotated sync key were saved locally.");
  // The publication of the rotated roster is signed with the identity's own root key pair.
  EXPECT_TRUE(changed->root_keypair == *root);
  // Rotation must give the remaining device a new sync key. The old text was copied into its own
  // string beforehand for this comparison.
  EXPECT_NE(done->saved->sync_key.view(), old_sync);
  int revoked = 0;
  // A revoked device stays in the roster and is marked with the revision that revoked it. Each
  // marked entry adds 1, so a total of 1 means the other device's entry carries no mark.
  for (const auto& e : changed->roster.body.devices) revoked += e.revoked_at_revision.has_value();
  EXPECT_EQ(revoked, 1);
  // Reading the file back shows that the roster on disk is the one reported to the UI, not just an
  // equal message.
  auto loaded = load_address_book(book_path, &*protector);
  EXPECT_EQ(loaded.book.device_roster, changed->roster);
  // The two refused runs above share this counter, so a total of 1 also shows that neither of them
  // reached the commit point.
  EXPECT_EQ(commit_requests, 1);
}

TEST_F(RootOperationKinds, StaleRosterOrDeclinedVerificationSavesNothing) {
  AddressBook book = current_book();
  {
    // The clock stands 601 seconds past the roster's signing time, and only inside this block. The
    // check below asks just that the run failed, not which text it gave.
    identity_testing::FakeClock later(std::int64_t(book.device_roster->body.signed_at_unix) + 601);
    EXPECT_NE(failed(run(copy_address_book(book), root_op::RevokeDevice{"ZZZ0:other"})), "(completed)");
  }
  approve_verification = false;
  // The text from the verify callback comes through unchanged as the operation's failure.
  EXPECT_EQ(failed(run(copy_address_book(book), root_op::RenewRoster{})), "Identity signing was canceled.");
  EXPECT_FALSE(fs::exists(book_path));
  EXPECT_EQ(commit_requests, 0);
}

TEST_F(RootOperationKinds, RenewedRosterIsSavedOnlyWhenTheUiApproves) {
  AddressBook book = current_book();
  const auto revision = book.device_roster->body.revision;
  // Verification passes here and the refusal comes from the answer to the commit request. The new
  // roster already exists in the worker at that point, yet no file may appear.
  EXPECT_EQ(failed(run(copy_address_book(book), root_op::RenewRoster{}, false)), kRootCommitRefused);
  EXPECT_FALSE(fs::exists(book_path));

  // The refused run changed only its own copy, so this run starts from the same revision. With
  // revision r in the book the result is r + 1, not r + 2.
  auto outcome = run(copy_address_book(book), root_op::RenewRoster{});
  auto* done = std::get_if<RootOperationOutcome::Completed>(&outcome.value);
  ASSERT_TRUE(done) << failed(outcome);
  auto* changed = std::get_if<root_result::RosterChanged>(&done->result);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->roster.body.revision, revision + 1);
  EXPECT_EQ(changed->message, "The renewed signed roster was saved locally.");
  EXPECT_TRUE(fs::exists(book_path));
}

TEST_F(RootOperationKinds, ReplaceIdentityWhoseSaveFailsRemovesTheNewKey) {
  AddressBook book = current_book();
  // Taken after the first identity was created, so its stored key is part of the baseline.
  const std::size_t keys_before = files_in(dir / "keys");
  // The book's folder cannot be made: a file stands in its place.
  { std::ofstream(dir / "roaming") << "ZZZ0"; }
  auto outcome = run(copy_address_book(book), root_op::ReplaceIdentity{});
  EXPECT_NE(failed(outcome), "(completed)");
  EXPECT_EQ(files_in(dir / "keys"), keys_before);  // the new credential went again
  // The old key must outlive a failed save, since the old book is then still the one in use. The
  // outer dereference unwraps the result of the lookup, and a failed lookup is not the same as
  // "not stored".
  EXPECT_EQ(*root_key_is_stored(book.identity_id, services.root_keys), true);

  // With the blocking file gone the save can create the folder, so the same operation now goes
  // through.
  fs::remove(dir / "roaming");
  auto replaced = run(copy_address_book(book), root_op::ReplaceIdentity{});
  auto* done = std::get_if<RootOperationOutcome::Completed>(&replaced.value);
  ASSERT_TRUE(done) << failed(replaced);
  ASSERT_TRUE(done->saved);
  EXPECT_NE(done->saved->identity_id, book.identity_id);
  EXPECT_EQ(std::get<root_result::Done>(done->result).message,
            "New identity created. Share its new Zantle ID and have contacts verify it; old copies cannot be recalled.");
  // Only after a successful save is the old root key gone and the new one the stored one. Together
  // with the failed run above this fixes the order: save first, then drop the old key.
  EXPECT_EQ(*root_key_is_stored(book.identity_id, services.root_keys), false);
  EXPECT_EQ(*root_key_is_stored(done->saved->identity_id, services.root_keys), true);
}

TEST_F(RootOperationKinds, UnlockNeedsTheSameFile) {
  AddressBook book = current_book();
  book.sync_key = SecretString(identity_testing::b64_of(32, 0x21));  // needs the root key to re-issue
  ASSERT_TRUE(save_address_book(book, book_path, &*protector));
  // The first dereference unwraps the result and the second the optional digest inside it.
  auto digest = **address_book_file_digest(book_path);
  // The lock flag is set on the in-memory copy only, so the file and its digest stay as they were
  // saved.
  AddressBook locked = copy_address_book(book);
  locked.storage_locked = true;

  // Not locked: nothing to unlock.
  EXPECT_EQ(failed(run(copy_address_book(book), root_op::UnlockSavedIdentity{digest})),
            "This address book has no pending identity unlock.");
  // Another file now: refused, the file kept.
  auto other = digest;
  // Flipping the lowest bit of the first byte makes a digest that is sure to differ from the real
  // one, so the file looks changed without being touched.
  other[0] ^= 1;
  EXPECT_EQ(failed(run(copy_address_book(locked), root_op::UnlockSavedIdentity{other})),
            "The protected address book changed while locked. Restart Zantle before unlocking; the changed file was kept.");
  EXPECT_EQ(**address_book_file_digest(book_path), digest);
  // Covers both refusals above: the user is not asked to verify for an unlock that cannot go
  // ahead.
  EXPECT_EQ(verifications, 0);

  auto outcome = run(copy_address_book(locked), root_op::UnlockSavedIdentity{digest});
  auto* done = std::get_if<RootOperationOutcome::Completed>(&outcome.value);
  ASSERT_TRUE(done) << failed(outcome);
  EXPECT_EQ(std::get<root_result::Done>(done->result).message,
            "Saved identity unlocked. Your existing identity and conversations were kept.");
  ASSERT_TRUE(done->saved);
  EXPECT_FALSE(done->saved->storage_locked);
  auto loaded = load_address_book(book_path, &*protector);
  // The planted key of 32 bytes of 0x21 must have been replaced on disk as well, not just in the
  // returned book.
  EXPECT_NE(loaded.book.sync_key.view(), identity_testing::b64_of(32, 0x21));
}

TEST_F(RootOperationKinds, RecoveryExportNeverOverwritesAndReadsBack) {
  AddressBook book = current_book();
  book.roster_record_key = SecretString(brisel::encode_base64url(brisel::Bytes(32, 0x61)));
  const std::string passphrase = "ZZZ0 recovery passphrase";
  const fs::path target = dir / "identity.zantle-recovery";

  // An existing file is left as it was.
  { std::ofstream(target) << "ZZZ0 keep"; }
  auto refused = run(copy_address_book(book), root_op::ExportRecoveryFile{target.string(), SecretString(passphrase)});
  EXPECT_NE(failed(refused).find("without overwriting another file"), std::string::npos) << failed(refused);
  // The content is compared as well as the error, because a refused export could still have
  // truncated the file when opening it.
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "ZZZ0 keep");
  fs::remove(target);

  // A legacy-exposed identity is refused before any verification.
  AddressBook exposed = copy_address_book(book);
  exposed.identity_may_be_shared = true;
  // Cleared because the runs before this one may have verified; the zero expected below must
  // belong to this refusal alone.
  verifications = 0;
  EXPECT_EQ(failed(run(std::move(exposed), root_op::ExportRecoveryFile{target.string(), SecretString(passphrase)})),
            "Rotate this exposed legacy identity before creating a recovery file.");
  EXPECT_EQ(verifications, 0);

  auto exported = run(copy_address_book(book), root_op::ExportRecoveryFile{target.string(), SecretString(passphrase)});
  auto* done = std::get_if<RootOperationOutcome::Completed>(&exported.value);
  ASSERT_TRUE(done) << failed(exported);
  // An export writes only the recovery file, so it hands back no saved address book.
  EXPECT_FALSE(done->saved);
  EXPECT_TRUE(std::holds_alternative<root_result::RecoveryExported>(done->result));
  std::string python;
  // A separate Python reader opens the file and prints the identity ID, which checks the format
  // without relying on the code that wrote it. The single quotes keep the passphrase, which holds
  // spaces, one argument.
  ASSERT_EQ(records::testing::run_command("/usr/bin/python3 " + std::string(ZANTLE_SOURCE_DIR) +
                                              "/tests/root_operations/recovery_oracle.py '" + target.string() + "' '" +
                                              passphrase + "'",
                                          &python),
            0);
  EXPECT_EQ(python, book.identity_id);

  // Reading starts from an empty address book, so what comes back can only have come from the file
  // and the passphrase.
  auto read = run(AddressBook{}, root_op::ReadRecoveryFile{target.string(), SecretString(passphrase)});
  auto* got = std::get_if<RootOperationOutcome::Completed>(&read.value);
  ASSERT_TRUE(got) << failed(read);
  auto& recovered = std::get<root_result::RecoveryRead>(got->result).recovered;
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->identity_id, book.identity_id);
  EXPECT_EQ(recovered->device_roster, *book.device_roster);
  EXPECT_NE(failed(run(AddressBook{}, root_op::ReadRecoveryFile{target.string(), SecretString("ZZZ0 wrong passphrase!")})),
            "(completed)");
}

// The export's own copy of the record (texts long enough to live on the heap) holds only zeros once
// sealed, whether the seal succeeded or was refused; the sealed file still opens with the profile.
TEST_F(RootOperationKinds, RecoveryExportWipesItsCopyOfTheRecordOnEveryPath) {
  AddressBook book = current_book();
  auto root = unlock_root_key(RootKeyAuthorizationTestAccess::make(), book.identity_id, services.root_keys);
  ASSERT_TRUE(root) << root.error();
  // Forty characters are too long for the small-string buffer of the common standard libraries, so
  // each text has a heap buffer whose bytes can be looked at after the wipe.
  const auto filled = [](char c) { return std::string(40, c); };
  // The second passphrase is refused by the seal, which drives the error path with the same
  // payload.
  for (const char* passphrase : {"ZZZ0 recovery passphrase", "short"}) {
    SCOPED_TRACE(passphrase);
    RecoveryPayload payload;
    payload.identity_id = book.identity_id;
    payload.root_keypair = root->clone();
    payload.profile.name = filled('n');
    payload.profile.phone = filled('p');
    payload.profile.email = filled('e');
    SavedContact contact;
    contact.id = 1;
    contact.name = filled('a');
    contact.phone = filled('b');
    contact.email = filled('c');
    payload.contacts.push_back(std::move(contact));
    payload.next_contact_id = 2;
    payload.device_roster = *book.device_roster;
    payload.sync_key = book.sync_key.clone();
    payload.roster_record_key = SecretString(brisel::encode_base64url(brisel::Bytes(32, 0x61)));
    // These pointers reach into payload, so it must not be moved and its contacts must not grow
    // until the checks below are done.
    std::vector<std::string*> texts{&payload.profile.name, &payload.profile.phone, &payload.profile.email,
                                    &payload.contacts[0].name, &payload.contacts[0].phone, &payload.contacts[0].email};
    std::vector<const char*> buffers;
    // The addresses are noted before sealing, so the checks can tell a wiped buffer from one that
    // was freed or swapped.
    for (auto* t : texts) buffers.push_back(t->data());

    auto sealed = seal_recovery_export(payload, passphrase);

    EXPECT_EQ(sealed.has_value(), std::string_view(passphrase) != "short");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(texts[i]->empty()) << i;
      // This has to be an ASSERT: if the string had let its buffer go, the next line would read
      // freed memory. With the same buffer, the 40 bytes are still within its capacity although
      // the size is now 0.
      ASSERT_EQ(texts[i]->data(), buffers[i]) << "the buffer is kept, so its bytes can be read back";
      EXPECT_EQ(std::string_view(buffers[i], 40), std::string(40, '\0')) << i;
    }
    EXPECT_TRUE(payload.identity_id.empty());
    EXPECT_TRUE(payload.root_keypair.empty());
    // The refused passphrase leaves nothing to open, and the wipe has already been checked.
    if (!sealed) continue;
    auto opened = open_recovery_bytes(
        std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), passphrase, recovery_verifiers());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->profile.name, filled('n'));
    ASSERT_EQ(opened->contacts.size(), 1u);
    EXPECT_EQ(opened->contacts[0].email, filled('c'));
  }
}

TEST_F(RootOperationKinds, InvitationCardAndAccountCode) {
  AddressBook book = current_book();
  // No published record key yet: both refused; the card's commit point still saves the copy.
  EXPECT_EQ(failed(run(copy_address_book(book), root_op::CreatePairingInvitation{})),
            "Publish this identity's signed roster before creating a pairing invitation.");
  EXPECT_FALSE(fs::exists(book_path));
  auto unpublished = run(copy_address_book(book), root_op::SignContactCard{false});
  auto* kept = std::get_if<RootOperationOutcome::Completed>(&unpublished.value);
  ASSERT_TRUE(kept) << failed(unpublished);
  EXPECT_TRUE(kept->saved);
  // The operation completes and saves the copy, but carries a Failure as its result. A caller must
  // therefore look at the result too, not just at Completed.
  EXPECT_EQ(std::get<root_result::Failure>(kept->result).message,
            "Publish your signed Brisel roster before sharing a secure contact card.");
  // The card run above asked for a commit, so the count is cleared before the invitation is
  // checked.
  commit_requests = 0;
  book.roster_record_key = SecretString(brisel::encode_base64url(brisel::Bytes(32, 0x61)));

  auto invitation = run(copy_address_book(book), root_op::CreatePairingInvitation{});
  auto* ready = std::get_if<RootOperationOutcome::Completed>(&invitation.value);
  ASSERT_TRUE(ready) << failed(invitation);
  EXPECT_FALSE(ready->saved);
  EXPECT_FALSE(std::get<root_result::InvitationReady>(ready->result).frames.empty());
  // An invitation changes nothing in the book, so the UI is not asked for a commit and no saved
  // copy comes back.
  EXPECT_EQ(commit_requests, 0);

  // Declined verification: the profile the UI put in the copy is still saved.
  AddressBook edited = copy_address_book(book);
  edited.profile.name = "ZZZ0 renamed";
  approve_verification = false;
  auto declined = run(std::move(edited), root_op::SignContactCard{true});
  auto* saved = std::get_if<RootOperationOutcome::Completed>(&declined.value);
  ASSERT_TRUE(saved) << failed(declined);
  ASSERT_TRUE(saved->saved);
  EXPECT_EQ(saved->saved->profile.name, "ZZZ0 renamed");
  // Unlike the roster renewal, which fails as a whole when verification is declined, the card
  // operation reports the refusal beside the saved book so that the profile edit is not lost.
  EXPECT_EQ(std::get<root_result::Failure>(saved->result).message, "Identity signing was canceled.");
  EXPECT_EQ(load_address_book(book_path, &*protector).book.profile.name, "ZZZ0 renamed");

  approve_verification = true;
  auto signed_card = run(copy_address_book(book), root_op::SignContactCard{true});
  auto* card = std::get_if<RootOperationOutcome::Completed>(&signed_card.value);
  ASSERT_TRUE(card) << failed(signed_card);
  const auto& text = std::get<root_result::ContactCardSigned>(card->result);
  EXPECT_TRUE(text.rich_code);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.card_text.rfind("ZANTLE-CONTACT-2:", 0), 0u);

  // The card installs as this installation's account code; another identity's card does not.
  auto installed = run(copy_address_book(book), root_op::InstallAccountCode{text.card_text});
  auto* code = std::get_if<RootOperationOutcome::Completed>(&installed.value);
  ASSERT_TRUE(code) << failed(installed);
  EXPECT_EQ(std::get<root_result::ContactCardSigned>(code->result).card_text, text.card_text);
  AddressBook other = current_book();
  // Both books hold the same record key, so the refusal cannot come from a missing one; what
  // differs is the identity the card was signed for.
  other.roster_record_key = book.roster_record_key.clone();
  EXPECT_EQ(failed(run(std::move(other), root_op::InstallAccountCode{text.card_text})),
            "This installation needs its current administrator-signed account code.");
}

}  // namespace
}  // namespace zantle
