// Pairing end to end in memory: A invites, B requests, A grants and commits, B accepts and
// completes; a failed save on either side restores the exact prior book.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/address_book/contacts.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/root_operations/pairing_operations.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

namespace fs = std::filesystem;
using namespace identity_testing;

// Plays both devices in one process: book a starts with an identity and a one-device roster, book
// b starts empty. The invitation made from a's roster yields b's request, the grant updates a and
// its saved file, the acceptance checks that grant against the updated roster, and the completion
// moves the result into b through a save callback. Each step needs the one before it, and the
// pending and accepted values are moved along, so anything still wanted from them must be read
// first. Whole books are compared as encoded text, which shows whether a failed step left a change
// behind.
std::string book_text(const AddressBook& b) { return records::encode_record_compact(b)->str(); }

class PairingFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same 32 bytes go into the roster's envelope and, as base64url, into a.sync_key. The two
    // must agree, since the tests compare the key opened from the roster with the one in the book.
    const brisel::SecretBytes sync(brisel::Bytes(32, 0x33));
    a.identity_id = root.identity_id;
    a.device_id = root.device_id;
    a.device_keypair = root.device_keypair.clone();
    a.device_encryption_key = root.device_encryption_key.clone();
    a.device_credential = root.device_credential;
    a.device_roster = *create_initial_sync_roster(root.identity_keypair.view(), root.device_credential, sync);
    a.sync_key = SecretString(b64(sync.view()));
    a.roster_record_key = SecretString(b64_of(32, 0x44));
    // A grant is refused unless each active device has a snapshot checkpoint. The root device is
    // the only one here, so this one entry lets grants through.
    a.device_sync_sequences[root.device_id] = 3;
    context.book_path = dir / "a" / kAddressBookFileName;
    context.protector = &protector;
    // Confirmation and the UI both succeed by default, so a test that wants a failed commit has to
    // cause it elsewhere, as by clearing book_path.
    context.confirm_persistence = [] { return brisel::Result<void, std::string>(); };
    context.send_to_ui = [](RootOperationCommit) { return true; };
  }

  // B's side up to its saved request.
  PendingPairing request_from_b() {
    auto invitation = issue_pairing_invitation(root.identity_keypair.view(), *a.device_roster);
    EXPECT_TRUE(invitation.has_value());
    auto pending = build_pairing_request(*invitation);
    EXPECT_TRUE(pending.has_value());
    // The request is kept twice: in b, where the completion looks for it, and in the returned
    // value, which the acceptance consumes. The secret keys are cloned so that both copies own
    // theirs.
    b.pending_pairing_request = pending->request;
    b.pending_pairing_device_keypair = pending->device_keypair.clone();
    b.pending_pairing_encryption_key = pending->encryption_secret_key.clone();
    return std::move(*pending);
  }

  brisel::testing::ScratchFolder scratch{"identity-flow-"};
  // A reference into scratch, so scratch has to be declared first. Members are built in
  // declaration order, and protector below already uses dir.
  const fs::path& dir = scratch.path();
  // Declared before root because new_identity reads the clock while the members are being built;
  // the other way round, the first credential would carry the real time.
  FakeClock clock;
  platform::UserKeyDataProtector protector{dir / "user-key"};
  LocalDeviceKeys root = new_identity();
  AddressBook a, b;
  RootOperationContext context;
  RootKeyAuthorization auth = RootKeyAuthorizationTestAccess::make();
};

TEST_F(PairingFlowTest, EndToEnd) {
  auto pending = request_from_b();
  // Taken before the grant, which replaces a.device_roster; this is the roster as A would have
  // fetched it.
  const auto fetched = *a.device_roster;
  auto grant = grant_pairing_request(a, root.identity_keypair.view(), pending.request, fetched, auth, context);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  EXPECT_EQ(a.device_roster->body.revision, 2u);
  // The grant also records a starting floor for the new device's snapshot sequence, under the ID
  // the device chose in its request.
  EXPECT_EQ(a.device_sync_sequence_floors.at(pending.request.body.device_id), 1u);
  EXPECT_TRUE(context.committed.load());
  // Reads the file back, so the new roster is known to be on disk and not just in memory.
  EXPECT_EQ(load_address_book(context.book_path, &protector).book.device_roster, a.device_roster);

  // B finds the roster record, fetches the published roster, accepts and completes.
  ASSERT_TRUE(open_roster_key_envelope(*grant, pending).has_value());
  // The acceptance takes pending by move, so the envelope had to be opened before this. The roster
  // passed is the one after the grant; the earlier one does not list B.
  auto accepted = accept_pairing_grant(std::move(pending), *grant, *a.device_roster);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  fs::path b_path = dir / "b" / kAddressBookFileName;
  // The callback receives the completed book and writes it to B's own path; its result decides
  // whether the completion stands.
  auto saved = complete_pairing(b, std::move(*accepted), [&](const AddressBook& book) {
    return save_address_book(book, b_path, &protector);
  });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(b.identity_id, root.identity_id);
  // The request is used up on success, so it cannot be completed a second time.
  EXPECT_FALSE(b.pending_pairing_request.has_value());
  EXPECT_EQ(b.identity_format_version, 3);
  // Both devices now hold the same sync key, each opened from its own envelope.
  EXPECT_EQ(device_sync_key_from_roster(b), a.sync_key);
  EXPECT_EQ(device_sync_key_from_roster(a), a.sync_key);
  // The accepted material is empty, yet the answer is about the existing identity: that check
  // comes before the material is compared.
  EXPECT_EQ(complete_pairing(b, AcceptedPairing{}, [](const AddressBook&) { return brisel::Result<void, std::string>(); })
                .error(),
            "This device already has an identity.");
}

// A fresh program's book stamps its (empty) profile with a provisional device marker; once paired,
// no stamp may name it, or the new device's own snapshot fails the stamp check and it can never sync.
TEST_F(PairingFlowTest, ThePairedDeviceStampsWithItsOwnIdAndCanSealItsSnapshot) {
  // Gives b its provisional ID and stamps the profile with it, as at the start of a fresh program.
  normalize_address_book(b);
  const std::string marker = b.device_id;
  // Makes sure the starting state is the one in question; without a stamp naming the marker, the
  // later checks would pass without proving anything.
  ASSERT_EQ(b.profile.version.device_id, marker);
  auto pending = request_from_b();
  auto grant = grant_pairing_request(a, root.identity_keypair.view(), pending.request, *a.device_roster, auth, context);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  // Copied now because pending is moved into the acceptance just below.
  const std::string new_device = pending.request.body.device_id;
  auto accepted = accept_pairing_grant(std::move(pending), *grant, *a.device_roster);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();

  auto saved = complete_pairing(b, std::move(*accepted), [](const AddressBook&) { return brisel::Result<void, std::string>(); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(b.device_id, new_device);
  // The stamp must follow the change of device_id; it was made under the marker, so it has to be
  // rewritten during the completion.
  EXPECT_EQ(b.profile.version.device_id, new_device);
  // The same bytes as in SetUp, so this is the sync key the pairing delivered.
  const brisel::SecretBytes sync(brisel::Bytes(32, 0x33));
  auto sealed = build_own_device_snapshot(b, *b.device_credential, *b.device_roster, 1, sync);
  EXPECT_TRUE(sealed.has_value()) << sealed.error();
}

TEST_F(PairingFlowTest, FailedSavesRestoreTheExactPriorBook) {
  auto pending = request_from_b();
  // Taken after the request was made, so the only change that could show is one left by the failed
  // grant.
  const std::string before = book_text(a);
  context.book_path.reset();  // nowhere to save: the commit fails after confirmation
  auto grant = grant_pairing_request(a, root.identity_keypair.view(), pending.request, *a.device_roster, auth, context);
  ASSERT_FALSE(grant.has_value());
  // Only the beginning is fixed; the rest is the error of the save itself.
  EXPECT_TRUE(grant.error().starts_with("The device grant was valid, but the updated roster could not be saved locally: "));
  EXPECT_EQ(book_text(a), before);

  // The same request is granted on the second try, so the failed attempt left nothing in a that
  // blocks a retry.
  context.book_path = dir / "a" / kAddressBookFileName;
  auto granted = grant_pairing_request(a, root.identity_keypair.view(), pending.request, *a.device_roster, auth, context);
  ASSERT_TRUE(granted.has_value()) << granted.error();
  auto accepted = accept_pairing_grant(std::move(pending), *granted, *a.device_roster);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // Taken between acceptance and completion: acceptance does not touch b, and the completion must
  // put back exactly this state when its callback fails.
  const std::string b_before = book_text(b);
  auto failed = complete_pairing(b, std::move(*accepted), [](const AddressBook&) {
    return brisel::Result<void, std::string>(brisel::Err(std::string("disk full")));
  });
  EXPECT_EQ(failed.error(),
            "The pairing was verified, but local identity storage failed and the pending request was restored: disk full");
  EXPECT_EQ(book_text(b), b_before);
  EXPECT_TRUE(b.pending_pairing_request.has_value());
}

// A completion consumes its material, so each case needs its own copy, with the secrets cloned.
// The values are given by position and must follow the order of the struct's fields; a field added
// at its end would come out empty here without a compile error.
AcceptedPairing copy_of(const AcceptedPairing& x) {
  return AcceptedPairing{x.identity_id,
                         x.device_id,
                         x.device_keypair.clone(),
                         x.device_encryption_key.clone(),
                         x.sync_key.clone(),
                         x.roster_record_key.clone(),
                         x.credential,
                         x.roster,
                         x.sync_sequence_floors};
}

// Each refusal of the completion, in the order they are checked: the first that applies is the
// one reported, the book stays as it was and nothing is saved.
TEST_F(PairingFlowTest, CompletionRefusalsInTheirOrder) {
  auto pending = request_from_b();
  auto grant = grant_pairing_request(a, root.identity_keypair.view(), pending.request, *a.device_roster, auth, context);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  auto accepted = accept_pairing_grant(std::move(pending), *grant, *a.device_roster);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // The state each case starts from: b with its request saved and no identity yet.
  const AddressBook with_request = copy_address_book(b);
  // A genuine device of the same identity, signed by the same root key but never added to the
  // roster. Only the roster lookup can refuse its credential.
  const LocalDeviceKeys unlisted = new_device(root);
  constexpr std::string_view kMismatch = "The paired material does not match the saved request and signed roster.";
  struct Case {
    std::string name;
    std::function<void(AddressBook&, AcceptedPairing&)> change;
    std::string_view error;
  };
  // The first three cases break several things at once, and the expected error shows which check
  // wins. The other four change a single field each, so every part of the comparison is tested
  // alone although they share one message.
  const Case cases[] = {
      {"an identity before a locked book and a missing request",
       [&](AddressBook& book, AcceptedPairing&) {
         // Breaks all three book conditions together; the existing identity must be reported.
         book.identity_id = root.identity_id;
         book.storage_locked = true;
         book.pending_pairing_request.reset();
       },
       "This device already has an identity."},
      {"a locked book before a missing request",
       [](AddressBook& book, AcceptedPairing&) {
         book.storage_locked = true;
         book.pending_pairing_request.reset();
       },
       "The local address book is read-only; pairing will not overwrite it."},
      {"no pending request before a mismatch",
       [](AddressBook& book, AcceptedPairing& x) {
         book.pending_pairing_request.reset();
         // The device ID is wrong as well, but without a saved request there is nothing to compare
         // it with.
         x.device_id = "ZZZ0-other-device";
       },
       "The local pairing request is no longer available."},
      {"another device", [](AddressBook&, AcceptedPairing& x) { x.device_id = "ZZZ0-other-device"; }, kMismatch},
      {"another identity", [](AddressBook&, AcceptedPairing& x) { x.identity_id = "ZZZ0-other-identity"; }, kMismatch},
      {"a roster of another identity",
       [](AddressBook&, AcceptedPairing& x) { x.roster.body.identity_id = "ZZZ0-other-identity"; }, kMismatch},
      {"a credential the roster does not list",
       [&](AddressBook&, AcceptedPairing& x) { x.credential = unlisted.device_credential; }, kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over from the template, so changes made by one case do not reach the next.
    b = copy_address_book(with_request);
    AcceptedPairing x = copy_of(*accepted);
    c.change(b, x);
    // Read after the case's change, because the completion must keep the book as it was handed
    // over, not as the template has it.
    const std::string before = book_text(b);
    // Set by the save callback; it has to stay false, since a refusal must come before any write.
    bool saved = false;
    auto result = complete_pairing(b, std::move(x), [&](const AddressBook&) {
      saved = true;
      return brisel::Result<void, std::string>();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(book_text(b), before);
    EXPECT_FALSE(saved);
  }
  // The unchanged material completes.
  b = copy_address_book(with_request);
  // Shows that the refusals came from the changes and not from unusable material. A copy is passed
  // because accepted is read again on the next line.
  EXPECT_TRUE(complete_pairing(b, copy_of(*accepted), [](const AddressBook&) { return brisel::Result<void, std::string>(); }));
  EXPECT_EQ(b.device_id, accepted->device_id);
}

TEST_F(PairingFlowTest, ApprovalRefusals) {
  auto pending = request_from_b();
  // Reads a and pending by reference at each call, so the changes made to a between calls take
  // effect. Success becomes the word "granted", which lets one text comparison cover both
  // outcomes.
  const auto grant = [&](const SignedDeviceRoster& fetched) {
    auto g = grant_pairing_request(a, root.identity_keypair.view(), pending.request, fetched, auth, context);
    return g ? std::string("granted") : g.error();
  };
  a.device_sync_sequences.clear();
  EXPECT_EQ(grant(*a.device_roster),
            "Sync now from every active device before pairing. Zantle has no trusted snapshot checkpoint for one or "
            "more active devices.");
  // Puts the checkpoint back, or the next cases would stop at the refusal above.
  a.device_sync_sequences[root.device_id] = 3;
  // A fetched roster older than the saved one is a rollback.
  const auto older = *a.device_roster;
  // Renewing gives the saved roster a later revision, so the earlier copy, itself correctly
  // signed, now counts as a step back.
  a.device_roster = *renew_device_roster(root.identity_keypair.view(), older);
  EXPECT_EQ(grant(older), "Rejected a rollback to an older roster revision.");
  // This device revoked in the fetched roster.
  const auto other = new_device(root);
  const brisel::SecretBytes sync(brisel::Bytes(32, 0x33));
  auto two = *add_device_to_roster(root.identity_keypair.view(), *a.device_roster, other.device_credential, sync);
  // Built on top of the saved roster, so it is newer and gets past the rollback check; what
  // remains is that A's own device is revoked in it. It is only passed as the fetched roster and
  // never stored in a.
  auto revoked = *revoke_roster_device(root.identity_keypair.view(), two, root.device_id, sync);
  EXPECT_EQ(grant(revoked), "A revoked or unlisted device cannot approve a new pairing.");
  // The roster is A's own and current, so the mismatch comes from the root key alone, which
  // belongs to another identity.
  EXPECT_EQ(grant_pairing_request(a, new_identity().identity_keypair.view(), pending.request, *a.device_roster, auth,
                                  context)
                .error(),
            "The current root key or fetched roster does not match this Zantle identity.");
}

}  // namespace
}  // namespace zantle
