// Sync-key envelopes, roster maintenance and pairing: invitation, request, grant and acceptance
// end to end in memory, and the refusals of each step.
#include <gtest/gtest.h>

#include <sodium.h>

#include "src/identity/pairing_grant.hpp"
#include "src/identity/pairing_request.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/sync_key_envelope.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

// Draws 32 new bytes from libsodium on every call, so two keys in one test differ and an equality
// check between them cannot pass by accident.
brisel::SecretBytes random_key() {
  brisel::SecretBytes k(32);
  randombytes_buf(k.data(), k.size());
  return k;
}

// Recomputes the X25519 public key from an encoded secret by multiplying it with the base point.
// EndToEnd uses it to show that the secret handed to the new device belongs to the public key its
// request announced. The decoded value is used unchecked, so the argument must be a well-formed
// 32-byte key.
std::string public_of(const SecretString& secret) {
  auto s = decode_key32_base64url(secret.view(), "x");
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), s->data());
  return b64(pub);
}

// ---- envelopes ----

TEST(SyncKeyEnvelope, SealsAndOpensOnlyForItsBinding) {
  const auto keys = generate_encryption_key_pair();
  const auto key = random_key();
  // Both envelopes come from identical inputs, so any difference between them is made by the
  // sealing itself: a new ephemeral key, salt and nonce each time, and therefore a different
  // ciphertext.
  auto a = seal_device_sync_key(0, "ID", "DEV", 3, keys.public_key, key);
  auto b = seal_device_sync_key(0, "ID", "DEV", 3, keys.public_key, key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ephemeral_public_key, b->ephemeral_public_key);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // The two envelopes share no random part, yet each must open to the same key under the same
  // binding.
  for (const auto* e : {&*a, &*b}) {
    auto opened = open_device_sync_key(*e, 0, "ID", "DEV", 3, keys.secret.view(), keys.public_key);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, key);
  }
  const std::string unsupported = "The device-sync key envelope has an unsupported version or epoch.";
  const std::string auth = "The sync-key envelope authentication failed.";
  // Folds the result into one string, "opened" or the error text, so each refusal below is a
  // single comparison. The identity and the device secret stay fixed; only the envelope, purpose,
  // device id, epoch and public key vary.
  const auto open = [&](const DeviceSyncKeyEnvelope& e, std::uint8_t purpose, std::string_view dev, std::uint64_t epoch,
                        std::string_view pub) {
    auto r = open_device_sync_key(e, purpose, "ID", dev, epoch, keys.secret.view(), pub);
    return r ? std::string("opened") : r.error();
  };
  // The envelope was sealed for purpose 0 and epoch 3. Asking for epoch 4, purpose 1 or epoch 0 is
  // reported as an unsupported version or epoch, not as an authentication failure, so a caller can
  // tell a wrong context from damaged data.
  EXPECT_EQ(open(*a, 0, "DEV", 4, keys.public_key), unsupported);
  EXPECT_EQ(open(*a, 1, "DEV", 3, keys.public_key), unsupported);
  EXPECT_EQ(open(*a, 0, "DEV", 0, keys.public_key), unsupported);
  auto v2 = *a;
  v2.version = 2;
  EXPECT_EQ(open(v2, 0, "DEV", 3, keys.public_key), unsupported);
  // A wrong device id has no message of its own. It shows up as failed authentication, which means
  // the id is bound into the sealed data.
  EXPECT_EQ(open(*a, 0, "OTHER", 3, keys.public_key), auth);
  // The secret still belongs to the original pair while the public key comes from a new one. That
  // mismatch gets its own text instead of the general authentication error.
  EXPECT_EQ(open(*a, 0, "DEV", 3, generate_encryption_key_pair().public_key),
            "The device encryption key does not match this roster credential.");
  // Tests the ciphertext length one byte to either side of 48. Both are refused for their length,
  // before authentication could give its own text.
  for (std::size_t n : {47u, 49u}) {
    auto e = *a;
    e.ciphertext = b64_of(n, 1);
    EXPECT_EQ(open(e, 0, "DEV", 3, keys.public_key), "The sync-key envelope ciphertext has an invalid length.");
  }
  // The nonce is encoded without padding. A trailing "=" makes it malformed; it is not skipped as
  // harmless.
  auto padded = *a;
  padded.nonce += "=";
  EXPECT_EQ(open(padded, 0, "DEV", 3, keys.public_key), "The sync-key envelope nonce is malformed.");
  auto zero_ephemeral = *a;
  zero_ephemeral.ephemeral_public_key = b64_of(32, 0);
  EXPECT_EQ(open(zero_ephemeral, 0, "DEV", 3, keys.public_key), "The sync-key envelope contains an invalid public key.");
  // Epoch 0 is refused when sealing as well as when opening. It is the epoch of a roster without
  // sync, so no envelope may exist for it.
  EXPECT_EQ(seal_device_sync_key(0, "ID", "DEV", 0, keys.public_key, key).error(),
            "A sync-key envelope requires a nonzero epoch.");
  EXPECT_EQ(seal_device_sync_key(0, "ID", "DEV", 1, b64_of(32, 0), key).error(),
            "The device encryption public key is invalid.");
  // Text that does not decode to a key is "malformed", while the 32-byte value just above decodes
  // and is then turned down as "invalid".
  EXPECT_EQ(seal_device_sync_key(0, "ID", "DEV", 1, "short", key).error(),
            "The device encryption public key is malformed.");
}

// ---- roster maintenance ----

class MaintenanceTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Members are initialised in declaration order, and second and third are derived from root, so
  // root has to stay above them.
  LocalDeviceKeys root = new_identity();
  LocalDeviceKeys second = new_device(root);
  LocalDeviceKeys third = new_device(root);
  // The same key is passed to every roster change, including revocations. Epoch changes seen in
  // these tests therefore come from the roster functions and not from a different key.
  brisel::SecretBytes sync_key = random_key();
  std::string_view kp() const { return root.identity_keypair.view(); }

  // Builds root, second and third in that order, each step signing a roster that follows the
  // previous one. The sync epoch is still 1 at the end, because adding a device to a roster that
  // already syncs keeps its epoch.
  SignedDeviceRoster three_devices() {
    auto r = *create_initial_sync_roster(kp(), root.device_credential, sync_key);
    r = *add_device_to_roster(kp(), r, second.device_credential, sync_key);
    return *add_device_to_roster(kp(), r, third.device_credential, sync_key);
  }
  // Every active device can open the roster's envelope with its own key.
  void expect_envelopes_open(const SignedDeviceRoster& r, const std::vector<const LocalDeviceKeys*>& active) {
    // Opens each envelope with the device's own secret and the roster's current epoch, so an
    // envelope left over from an earlier epoch would fail here. Devices the caller does not list
    // are not looked at.
    for (const auto* d : active) {
      auto e = std::find_if(r.body.devices.begin(), r.body.devices.end(),
                            [&](auto& x) { return x.credential.body.device_id == d->device_id; });
      // ASSERT in a void helper leaves only the helper. The calling test is marked as failed but
      // carries on with its next statement.
      ASSERT_NE(e, r.body.devices.end());
      ASSERT_TRUE(e->sync_key_envelope.has_value());
      auto key = open_device_sync_key(*e->sync_key_envelope, 0, root.identity_id, d->device_id, r.body.sync_epoch,
                                      d->device_encryption_key.view(), *d->device_credential.body.encryption_public_key);
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(*key, sync_key);
    }
  }
};

// Follows the two counters of a roster. The revision grows by one with each change followed here,
// while the sync epoch moves only when sync is switched on (0 to 1) or a device is revoked (1 to
// 2).
TEST_F(MaintenanceTest, EpochsAndEnvelopesFollowEachChange) {
  auto plain = create_initial_device_roster(kp(), root.device_credential);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->body.sync_epoch, 0u);
  // Adding a device to a roster at epoch 0 also switches sync on for the device already listed:
  // the epoch goes from 0 to 1, the revision from 1 to 2, and both root and second receive an
  // envelope.
  auto added = add_device_to_roster(kp(), *plain, second.device_credential, sync_key);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->body.sync_epoch, 1u);
  EXPECT_EQ(added->body.revision, 2u);
  expect_envelopes_open(*added, {&root, &second});

  auto r = three_devices();
  EXPECT_EQ(r.body.sync_epoch, 1u);
  // Revocation raises the epoch from 1 to 2. Since an envelope opens only for the epoch it was
  // sealed for, the remaining devices must get new ones, which the helper then opens at epoch 2.
  auto revoked = revoke_roster_device(kp(), r, third.device_id, sync_key);
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(revoked->body.sync_epoch, 2u);
  EXPECT_EQ(revoked->body.revision, r.body.revision + 1);
  expect_envelopes_open(*revoked, {&root, &second});
  // A revoked device is not dropped from the list. Its entry stays, carries the revision that
  // revoked it, and loses its envelope.
  for (const auto& e : revoked->body.devices) {
    if (e.credential.body.device_id == third.device_id) {
      EXPECT_EQ(e.revoked_at_revision, revoked->body.revision);
      EXPECT_FALSE(e.sync_key_envelope.has_value());
    }
  }
  EXPECT_EQ(revoke_roster_device(kp(), *create_initial_device_roster(kp(), root.device_credential), root.device_id,
                                 sync_key)
                .error(),
            "The last active device cannot be revoked.");

  // Renewal signs the next revision with the epoch and the envelopes unchanged. Sealing again
  // would give new random parts, so the equality below proves that the old envelopes were carried
  // over.
  auto renewed = renew_device_roster(kp(), *revoked);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->body.revision, revoked->body.revision + 1);
  EXPECT_EQ(renewed->body.sync_epoch, revoked->body.sync_epoch);
  for (std::size_t i = 0; i < renewed->body.devices.size(); ++i)
    EXPECT_EQ(renewed->body.devices[i].sync_key_envelope, revoked->body.devices[i].sync_key_envelope);
}

TEST_F(MaintenanceTest, RefusalsOfAddAndRevoke) {
  auto r = three_devices();
  auto revoked = *revoke_roster_device(kp(), r, third.device_id, sync_key);
  const std::string not_capable = "The new device is not sync-capable, already listed, or the roster is full.";
  // The revoked entry still counts as listed, so the same credential cannot be added a second
  // time.
  EXPECT_EQ(add_device_to_roster(kp(), revoked, third.device_credential, sync_key).error(), not_capable);
  EXPECT_EQ(revoke_roster_device(kp(), revoked, third.device_id, sync_key).error(),
            "The device is missing or already revoked.");
  auto one_left = *revoke_roster_device(kp(), revoked, second.device_id, sync_key);
  // Decided before the target is looked up: naming an already revoked device gives the same text.
  EXPECT_EQ(revoke_roster_device(kp(), one_left, third.device_id, sync_key).error(),
            "The last active device cannot be revoked.");
  // A version 1 credential carries no encryption key. It is signed again after the edit, so the
  // refusals come from the absent key and not from a broken signature. The plain initial roster
  // accepts the same credential, because it seals nothing.
  auto v1 = new_device(root).device_credential;
  v1.body.version = 1;
  v1.body.encryption_public_key.reset();
  resign(root, v1);
  EXPECT_EQ(add_device_to_roster(kp(), r, v1, sync_key).error(), not_capable);
  EXPECT_EQ(create_initial_sync_roster(kp(), v1, sync_key).error(), "The initial device has no sync encryption key.");
  EXPECT_TRUE(create_initial_device_roster(kp(), v1).has_value());
  // A full roster counts revoked entries.
  auto full = revoked;
  while (full.body.devices.size() < 32) full = *add_device_to_roster(kp(), full, new_device(root).device_credential, sync_key);
  // The roster starts with three entries, one of them revoked, and 29 additions bring it to 32.
  // Only 31 devices are active, yet one more is refused.
  EXPECT_EQ(add_device_to_roster(kp(), full, new_device(root).device_credential, sync_key).error(), not_capable);
}

TEST_F(MaintenanceTest, EnableLocalSyncIssuesANewCredential) {
  auto plain = *create_initial_device_roster(kp(), root.device_credential);
  const auto enc = generate_encryption_key_pair();
  // The device keeps its id but gets a credential that names the new encryption key. The roster
  // entry and the returned credential must be identical, otherwise the device would hold a
  // credential its own roster does not list.
  auto enabled = enable_local_device_sync(kp(), plain, root.device_id, enc.public_key, sync_key);
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_EQ(enabled->roster.body.sync_epoch, 1u);
  EXPECT_EQ(*enabled->credential.body.encryption_public_key, enc.public_key);
  EXPECT_EQ(enabled->roster.body.devices[0].credential, enabled->credential);
  // second has a valid credential from the same root but was never added to this roster. Being
  // listed and active is what counts.
  EXPECT_EQ(enable_local_device_sync(kp(), plain, second.device_id, enc.public_key, sync_key).error(),
            "The local device is not active in the signed roster.");
  EXPECT_EQ(enable_local_device_sync(kp(), plain, root.device_id, b64_of(32, 0), sync_key).error(),
            "The current roster or local encryption key is invalid.");
}

TEST_F(MaintenanceTest, RollbackRule) {
  auto r1 = *create_initial_sync_roster(kp(), root.device_credential, sync_key);
  auto r2 = *renew_device_roster(kp(), r1);
  // The result has three outcomes: true when the candidate is newer or nothing is held yet, false
  // when it is the roster already held, and an error for a rollback or a conflict.
  EXPECT_EQ(*check_roster_progression(root.identity_id, std::nullopt, r1), true);
  EXPECT_EQ(*check_roster_progression(root.identity_id, r1, r2), true);
  EXPECT_EQ(*check_roster_progression(root.identity_id, r2, r2), false);
  EXPECT_EQ(check_roster_progression(root.identity_id, r2, r1).error(), "Rejected a rollback to an older roster revision.");
  clock.advance(1);
  // Signing the same body one second later gives a different roster at an equal revision. Two
  // different rosters for one revision cannot be put in order, so the second is an error, unlike
  // the identical roster above, which gives false.
  auto r2b = *sign_device_roster(kp(), r2.body);  // same revision, later time stamp
  EXPECT_EQ(check_roster_progression(root.identity_id, r2, r2b).error(),
            "Rejected a conflicting roster at the current revision.");
  // r2 was signed 1 + 601 = 602 s ago, past the limit of 600 s. The step from r1 to r2 passed
  // check_roster_progression above, so here accept_roster_update refuses on age alone.
  clock.advance(601);
  EXPECT_EQ(accept_roster_update(root.identity_id, r1, r2).error(),
            "The signed device roster is more than 10 minutes old. Refresh and publish it from the root device before "
            "this protected operation.");
}

// ---- pairing ----

class PairingTest : public MaintenanceTest {
 protected:
  // Kept apart from sync_key, because a grant delivers both keys and EndToEnd must be able to tell
  // them from each other.
  brisel::SecretBytes roster_record_key = random_key();
  SignedDeviceRoster roster = *create_initial_sync_roster(kp(), root.device_credential, sync_key);
  // One nonzero floor for each active device of the roster, which is root alone. GrantRefusals
  // shows that an absent, zero or surplus entry stops the grant.
  SyncFloors floors{{root.device_id, 5}};

  // Runs the first two steps, the root's invitation and the new device's request. The invitation
  // is tied to the revision of the fixture's roster, and its lifetime starts at the fake clock's
  // current time, so tests move the clock before or after this call on purpose.
  PendingPairing request() {
    auto invitation = issue_pairing_invitation(kp(), roster);
    EXPECT_TRUE(invitation.has_value()) << invitation.error();
    auto pending = build_pairing_request(*invitation);
    EXPECT_TRUE(pending.has_value()) << pending.error();
    return std::move(*pending);
  }
  // Issues against the fixture's roster, so the request must have been built for that same
  // revision.
  PairingGrant grant(const PendingPairing& p) {
    auto g = issue_pairing_grant(kp(), roster, p.request, sync_key, roster_record_key, floors);
    EXPECT_TRUE(g.has_value()) << g.error();
    return std::move(*g);
  }
  // Accepting a grant takes the pending pairing by value, secrets included. Secrets are duplicated
  // only through clone(), so a test that accepts several times, or compares keys afterwards, hands
  // over a copy and keeps the original.
  static PendingPairing copy(const PendingPairing& p) {
    return PendingPairing{p.request, p.device_keypair.clone(), p.encryption_secret_key.clone()};
  }
};

TEST_F(PairingTest, EndToEnd) {
  auto pending = request();
  EXPECT_EQ(*verify_pairing_request(pending.request), true);
  // The grant is issued 100 s after the invitation. Equal expiry times then show that a grant
  // inherits the invitation's expiry and does not start a lifetime of its own.
  clock.advance(100);
  auto g = grant(pending);
  EXPECT_EQ(g.body.expires_at_unix, pending.request.body.invitation.body.expires_at_unix);
  // The grant carries the roster that already includes the new device, one revision above the
  // roster it was issued from.
  EXPECT_EQ(g.body.roster.body.revision, roster.body.revision + 1);
  // The new device finds the roster record first, then accepts.
  auto record_key = open_roster_key_envelope(g, pending);
  ASSERT_TRUE(record_key.has_value()) << record_key.error();
  EXPECT_EQ(*decode_key32_base64url(record_key->view(), "x"), roster_record_key);
  // The third argument is the roster as currently published. Here it equals the one inside the
  // grant, which acceptance requires.
  auto accepted = accept_pairing_grant(copy(pending), g, g.body.roster);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->identity_id, root.identity_id);
  EXPECT_EQ(accepted->device_id, pending.request.body.device_id);
  EXPECT_EQ(accepted->roster_record_key, *record_key);
  EXPECT_EQ(*decode_key32_base64url(accepted->sync_key.view(), "x"), sync_key);
  EXPECT_EQ(accepted->device_keypair, pending.device_keypair);
  // The request holds only the public half, so the accepted secret is checked by deriving its
  // public key again.
  EXPECT_EQ(public_of(accepted->device_encryption_key), pending.request.body.encryption_public_key);
  EXPECT_EQ(accepted->sync_sequence_floors, floors);
}

TEST_F(PairingTest, InvitationAndRequestRules) {
  auto pending = request();
  const auto& inv = pending.request.body.invitation;
  // Signs the changed body with the real root key. Without this every altered invitation would
  // fail on its signature, and the table below would say nothing about the field under test.
  auto resign_inv = [&](PairingInvitation i) {
    auto pair = parse_keypair_text(kp());
    i.root_signature = brisel::typed_key_display(*sign_with_root_key(*pair, *pairing_invitation_signing_bytes(i.body)));
    return i;
  };
  // Each change is applied to a new copy of a valid invitation whose issue time is the current
  // clock. The lifetime must be above 0 and at most 300 s, and the issue time may lie up to 60 s
  // ahead: now + 60 with expiry at now + 360 passes, now + 61 does not.
  struct Case {
    const char* name;
    std::function<void(PairingInvitationBody&)> change;
    bool valid;
  } cases[] = {
      {"as issued", [](auto&) {}, true},
      {"301 s lifetime", [](auto& b) { b.expires_at_unix = b.issued_at_unix + 301; }, false},
      {"zero lifetime", [](auto& b) { b.expires_at_unix = b.issued_at_unix; }, false},
      {"60 s ahead", [](auto& b) { b.issued_at_unix += 60; b.expires_at_unix = b.issued_at_unix + 300; }, true},
      {"61 s ahead", [](auto& b) { b.issued_at_unix += 61; b.expires_at_unix = b.issued_at_unix + 300; }, false},
      {"revision 0", [](auto& b) { b.roster_revision = 0; }, false},
      {"31-byte challenge", [](auto& b) { b.challenge = b64_of(31, 1); }, false},
      {"33-byte challenge", [](auto& b) { b.challenge = b64_of(33, 1); }, false},
  };
  for (const auto& c : cases) {
    auto i = inv;
    c.change(i.body);
    EXPECT_EQ(*verify_pairing_invitation(resign_inv(i)), c.valid) << c.name;
  }
  // The expiry second itself no longer counts: exactly 300 s after issue the invitation is already
  // invalid, and no request can be built from it.
  clock.advance(300);
  EXPECT_EQ(*verify_pairing_invitation(inv), false);
  EXPECT_EQ(build_pairing_request(inv).error(), "The pairing invitation is invalid or expired.");
  // Moves the clock back, because the request cases need an invitation that is still running.
  clock.advance(-300);

  // Request rules, each re-signed with the request's own device key.
  auto device = parse_keypair_text(pending.device_keypair.view());
  // The label is part of the signed bytes and is passed separately from the body, so a case can
  // pair a version with the other version's label. sign_with_root_key signs with whatever pair it
  // receives, here the device's.
  auto resign_req = [&](PairingRequest r, std::string_view label) {
    r.device_signature =
        brisel::typed_key_display(*sign_with_root_key(*device, *pairing_request_signing_bytes(label, r.body)));
    return r;
  };
  // Version 2 must carry an encryption key and version 1 must not, and each is signed under its
  // own label. The issue time has to lie between the invitation's issue and expiry. The prefix
  // case cuts five characters from the device id and sets the public key to the same text, so the
  // two still agree.
  struct ReqCase {
    const char* name;
    std::function<void(PairingRequestBody&)> change;
    std::string_view label;
    bool valid;
  } req_cases[] = {
      {"as built", [](auto&) {}, "ZANTLE-PAIRING-REQUEST-V2", true},
      {"v1 with key", [](auto& b) { b.version = 1; }, "ZANTLE-PAIRING-REQUEST-V1", false},
      {"v1 without key", [](auto& b) { b.version = 1; b.encryption_public_key.clear(); }, "ZANTLE-PAIRING-REQUEST-V1", true},
      {"v2 without key", [](auto& b) { b.encryption_public_key.clear(); }, "ZANTLE-PAIRING-REQUEST-V2", false},
      {"v2 under the v1 label", [](auto&) {}, "ZANTLE-PAIRING-REQUEST-V1", false},
      {"before the invitation", [](auto& b) { b.issued_at_unix = b.invitation.body.issued_at_unix - 1; }, "ZANTLE-PAIRING-REQUEST-V2", false},
      {"after expiry", [](auto& b) { b.issued_at_unix = b.invitation.body.expires_at_unix + 1; }, "ZANTLE-PAIRING-REQUEST-V2", false},
      {"no kind prefix", [](auto& b) { b.device_id = b.device_public_key = b.device_id.substr(5); }, "ZANTLE-PAIRING-REQUEST-V2", false},
  };
  // A request that can be read but breaks a rule gives false, not an error, hence the check for a
  // value first. Errors are for text that cannot be parsed, such as the signature after this loop.
  for (const auto& c : req_cases) {
    auto r = pending.request;
    c.change(r.body);
    auto got = verify_pairing_request(resign_req(r, c.label));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.valid) << c.name;
  }
  auto bad_sig = pending.request;
  bad_sig.device_signature = "BRS0:*";
  EXPECT_EQ(verify_pairing_request(bad_sig).error(), "The pairing request signature is malformed.");
}

TEST_F(PairingTest, GrantRefusals) {
  const std::string refused = "The pairing request is invalid, expired, or based on a stale roster.";
  const std::string floors_text =
      "Sync each active device before pairing so the grant can bind a nonzero snapshot sequence floor for every "
      "existing device.";
  auto pending = request();
  const auto issue = [&](const SignedDeviceRoster& r, const SyncFloors& f) {
    auto g = issue_pairing_grant(kp(), r, pending.request, sync_key, roster_record_key, f);
    return g ? std::string("granted") : g.error();
  };
  // The renewed roster is valid and signed, but its revision is one above the one named in the
  // invitation.
  EXPECT_EQ(issue(*renew_device_roster(kp(), roster), floors), refused);  // roster moved on
  EXPECT_EQ(issue(roster, {}), floors_text);
  EXPECT_EQ(issue(roster, {{root.device_id, 0}}), floors_text);
  // second belongs to the same root but is not in this roster. The floors must name exactly the
  // active devices, so a surplus entry is refused like a missing or zero one.
  EXPECT_EQ(issue(roster, {{root.device_id, 1}, {second.device_id, 1}}), floors_text);
  // The same request is granted once roster and floors are right, so the refusals above came from
  // the altered argument.
  EXPECT_EQ(issue(roster, floors), "granted");
  // A version 1 request passes verification, as the request table shows, but it offers no key to
  // seal the sync key to, so granting is where it stops.
  auto v1 = pending.request;
  v1.body.version = 1;
  v1.body.encryption_public_key.clear();
  auto device = parse_keypair_text(pending.device_keypair.view());
  v1.device_signature = brisel::typed_key_display(
      *sign_with_root_key(*device, *pairing_request_signing_bytes("ZANTLE-PAIRING-REQUEST-V1", v1.body)));
  EXPECT_EQ(issue_pairing_grant(kp(), roster, v1, sync_key, roster_record_key, floors).error(),
            "The pairing request has no device encryption key.");
}

TEST_F(PairingTest, AStaleRosterAndAnExpiredInvitationAreRefusedApart) {
  const std::string refused = "The pairing request is invalid, expired, or based on a stale roster.";
  // The roster is 400 s old when the invitation (valid 300 s) is issued.
  clock.advance(400);
  auto pending = request();
  const auto issue = [&](const SignedDeviceRoster& r) {
    auto g = issue_pairing_grant(kp(), r, pending.request, sync_key, roster_record_key, floors);
    return g ? std::string("granted") : g.error();
  };
  // 601 s after signing the roster is stale while the invitation still runs: the same roster body
  // signed now is granted, so the age alone refused.
  clock.advance(201);
  EXPECT_EQ(issue(roster), refused);
  // Signing the unchanged body renews only the time stamp. The revision still matches the
  // invitation, whereas renew_device_roster would raise it and be refused for that reason.
  auto resigned = sign_device_roster(kp(), roster.body);
  ASSERT_TRUE(resigned.has_value()) << resigned.error();
  EXPECT_EQ(issue(*resigned), "granted");
  // Once the invitation has expired, a fresh roster does not help.
  clock.advance(100);
  // The invitation is now 201 + 100 = 301 s old, one second past its lifetime, while this roster
  // has just been signed.
  auto fresh = sign_device_roster(kp(), roster.body);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(issue(*fresh), refused);
}

TEST_F(PairingTest, AcceptanceRefusals) {
  auto pending = request();
  auto g = grant(pending);
  const std::string mismatch = "The pairing grant is invalid, expired, or does not match this device.";
  const auto accept = [&](const PairingGrant& gr, const SignedDeviceRoster& fetched) {
    auto a = accept_pairing_grant(copy(pending), gr, fetched);
    return a ? std::string("accepted") : a.error();
  };
  // Signs an edited grant with the real root key, so that a refusal comes from the edited field
  // and not from the signature.
  const auto resigned = [&](PairingGrant gr) {
    auto pair = parse_keypair_text(kp());
    gr.root_signature = brisel::typed_key_display(*sign_with_root_key(*pair, *pairing_grant_signing_bytes(gr.body)));
    return gr;
  };
  // A later roster with a valid signature still does not fit: the grant's roster must be the
  // published one itself, not an ancestor of it.
  auto later = *renew_device_roster(kp(), g.body.roster);
  EXPECT_EQ(accept(g, later), "The pairing grant roster is not the current published roster; request a new pairing grant.");
  // The expiry must equal the invitation's exactly. One extra second is refused even under a valid
  // root signature.
  auto shifted = g;
  shifted.body.expires_at_unix += 1;
  EXPECT_EQ(accept(resigned(shifted), g.body.roster), mismatch);
  // A grant may be dated up to 60 s before the invitation, which allows for clocks that differ: 61
  // s before is refused, and adding 1 makes it 60 and is accepted.
  auto early = g;
  early.body.issued_at_unix = pending.request.body.invitation.body.issued_at_unix - 61;
  EXPECT_EQ(accept(resigned(early), g.body.roster), mismatch);
  early.body.issued_at_unix += 1;
  EXPECT_EQ(accept(resigned(early), g.body.roster), "accepted");
  auto no_floor = g;
  no_floor.body.sync_sequence_floors.clear();
  EXPECT_TRUE(accept(resigned(no_floor), g.body.roster).starts_with("Sync each active device"));
  // The same gap is reported in two ways, because the device opens the roster key envelope on its
  // own before it accepts, and each step has its own message.
  auto no_envelope = g;
  no_envelope.body.roster_record_key_envelope.reset();
  EXPECT_EQ(accept(resigned(no_envelope), g.body.roster),
            "The pairing grant does not include the roster record key envelope.");
  EXPECT_EQ(open_roster_key_envelope(resigned(no_envelope), pending).error(),
            "This pairing grant predates roster-key sharing; create a fresh grant.");
  // Keeps the five leading characters of a real signature and puts 64 other bytes behind them. The
  // text can still be parsed, so it fails as a signature by the wrong signer and not as malformed
  // input.
  auto forged = g;
  forged.root_signature = pending.request.body.invitation.root_signature.substr(0, 5) + b64_of(64, 1);
  EXPECT_EQ(accept(forged, g.body.roster), "The pairing grant was not signed by this Zantle identity.");
  // The replacement key is a genuine device key under the same root, yet it is not the one the
  // grant's credential was issued for.
  auto wrong_key = copy(pending);
  wrong_key.device_keypair = new_device(root).device_keypair.clone();
  EXPECT_EQ(accept_pairing_grant(std::move(wrong_key), g, g.body.roster).error(),
            "The paired device key does not match the authorized credential.");
  // No time passed between invitation and grant in this test, so 300 s reaches the expiry that
  // both share.
  clock.advance(300);  // the invitation has expired
  EXPECT_EQ(accept(g, g.body.roster), mismatch);
}

}  // namespace
}  // namespace zantle
