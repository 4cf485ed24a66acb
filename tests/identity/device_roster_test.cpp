// Device credentials and the signed roster: one tamper table over both signed records, the time
// limits on a fake clock, the entry limits and the sync-key envelope rules.
#include <gtest/gtest.h>

#include <functional>

#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

// Members are built in declaration order: the fake clock is in place before any key is made, and
// the identity exists before the second device is derived from it.
class RosterTest : public ::testing::Test {
 protected:
  FakeClock clock;
  LocalDeviceKeys identity = new_identity();
  LocalDeviceKeys second = new_device(identity);

  // Goes through the real signing function, which refuses invalid bodies. Tests that need a badly
  // formed but correctly signed roster use sign_raw instead.
  SignedDeviceRoster signed_roster(DeviceRosterBody body) {
    auto r = sign_device_roster(identity.identity_keypair.view(), std::move(body));
    EXPECT_TRUE(r.has_value()) << r.error();
    return std::move(*r);
  }
  SignedDeviceRoster two_devices() { return signed_roster(body_of(identity, {entry_of(identity), entry_of(second)})); }
  // Verification has two levels of result: an error for input that cannot be processed, and a bool
  // for the verdict. An error fails the test here, so EXPECT_FALSE(verifies(r)) asks for a plain
  // refusal and not just for any failure.
  bool verifies(const SignedDeviceRoster& r) {
    auto v = verify_signed_device_roster(identity.identity_id, r);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v && *v;
  }
};

TEST_F(RosterTest, EveryChangeToASignedRecordIsCaught) {
  const auto base = two_devices();
  ASSERT_TRUE(verifies(base));
  const std::string other_identity = new_identity().identity_id;
  const std::string other_device = new_device(identity).device_id;
  // Each entry changes one signed roster without signing it again. Where a signature is replaced,
  // the new one is a well-formed signature taken from another record, so the answer must be false
  // rather than a malformed-text error.
  const std::function<void(SignedDeviceRoster&)> tampers[] = {
      [](auto& r) { r.body.revision += 1; },
      [](auto& r) { r.body.signed_at_unix -= 1; },
      [](auto& r) { r.body.sync_epoch = 0; r.body.version = 2; },
      [](auto& r) { r.body.devices.pop_back(); },
      [](auto& r) { std::swap(r.body.devices[0], r.body.devices[1]); },
      [](auto& r) { r.body.devices[1].revoked_at_revision = 1; },
      [&](auto& r) { r.body.identity_id = other_identity; },
      [](auto& r) { r.root_signature = r.body.devices[0].credential.root_signature; },
      // Inside a credential: every body field.
      [](auto& r) { r.body.devices[0].credential.body.issued_at_unix += 1; },
      [](auto& r) { r.body.devices[0].credential.body.version = 1; },
      [](auto& r) { r.body.devices[0].credential.body.encryption_public_key = b64_of(32, 3); },
      [&](auto& r) { r.body.devices[0].credential.body.device_id = other_device;
                     // The id and the key change together, so they still agree with each other.
                     // The rule that they must be equal, tested in CredentialRules, therefore
                     // cannot be what refuses this change.
                     r.body.devices[0].credential.body.device_public_key = other_device; },
      [](auto& r) { r.body.devices[0].credential.root_signature = r.body.devices[1].credential.root_signature; },
  };
  int i = 0;
  for (const auto& tamper : tampers) {
    // Every change starts from a fresh copy; otherwise a later entry could pass only because an
    // earlier one had already broken the roster.
    auto r = base;
    tamper(r);
    EXPECT_FALSE(verifies(r)) << "tamper " << i;
    ++i;
  }
}

TEST_F(RosterTest, CredentialRules) {
  const auto base = identity.device_credential;
  const auto check = [&](const DeviceCredential& c) { return verify_device_credential(identity.identity_id, c); };
  EXPECT_EQ(*check(base), true);
  // Each row breaks a rule about the content, and the credential is then signed again, so the
  // signature cannot be the cause of the refusal. The prefix row cuts five characters from both
  // the id and the key, which keeps the two equal and leaves only the missing prefix wrong.
  struct Case {
    const char* name;
    std::function<void(DeviceCredential&)> change;
  } cases[] = {
      {"v2 without encryption key", [](auto& c) { c.body.encryption_public_key.reset(); }},
      {"31-byte encryption key", [](auto& c) { c.body.encryption_public_key = b64_of(31, 1); }},
      {"zero encryption key", [](auto& c) { c.body.encryption_public_key = b64_of(32, 0); }},
      {"v1 with encryption key", [](auto& c) { c.body.version = 1; }},
      {"version 3", [](auto& c) { c.body.version = 3; }},
      {"key without kind prefix", [](auto& c) { c.body.device_public_key = c.body.device_id = c.body.device_id.substr(5); }},
      {"device id differs", [](auto& c) { c.body.device_id.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    auto cred = base;
    c.change(cred);
    resign(identity, cred);  // validly signed, still refused
    auto got = check(cred);
    // Rule violations, even a key of the wrong length, must come back as false. An error here
    // would mean that the text was treated as malformed.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_FALSE(*got) << c.name;
  }
  // A version-1 credential without an encryption key is still accepted.
  auto v1 = base;
  // The encryption key is tied to the version: version 2 must carry one and version 1 must not.
  // The table covers both wrong pairings, and this is the allowed version-1 form.
  v1.body.version = 1;
  v1.body.encryption_public_key.reset();
  resign(identity, v1);
  EXPECT_EQ(*check(v1), true);
  // Malformed texts are errors; a well-formed signature by another key is false.
  auto bad_sig = base;
  bad_sig.root_signature = "BRS0:***";
  EXPECT_EQ(check(bad_sig).error(), "The device credential signature is malformed.");
  auto bad_key = base;
  // Both fields get the same bad text, so the error is about the key's form and not about a
  // difference between id and key.
  bad_key.body.device_public_key = bad_key.body.device_id = "BRS0:***";
  EXPECT_EQ(check(bad_key).error(), "The device public key is malformed.");
  auto bad_identity = base;
  // The expected identity passed to the check is the same bad text, so the two match and the parse
  // of the identity key is what fails.
  bad_identity.body.identity_id = "BRS0:***";
  EXPECT_EQ(verify_device_credential("BRS0:***", bad_identity).error(), "The Zantle identity public key is malformed.");
  auto stranger = new_identity();
  auto foreign = base;
  foreign.root_signature = stranger.device_credential.root_signature;
  EXPECT_EQ(*check(foreign), false);
}

TEST_F(RosterTest, SignedTimeStampLimits) {
  auto body = body_of(identity, {entry_of(identity)});
  const auto roster = signed_roster(body);  // signed at kNow
  // 60 s ahead of the clock verifies and counts as fresh; 61 s does not verify.
  clock.set(kNow - 60);
  EXPECT_TRUE(verifies(roster));
  EXPECT_TRUE(require_fresh_device_roster(identity.identity_id, roster).has_value());
  // The roster was accepted one step earlier, so an earlier acceptance must not stand in for the
  // clock check. The signing time is now 61 s ahead, one second over the allowance.
  clock.set(kNow - 61);
  EXPECT_FALSE(verifies(roster));
  EXPECT_EQ(require_fresh_device_roster(identity.identity_id, roster).error(), "The signed device roster is invalid.");
  // The age limit is inclusive: 600 s, exactly 10 minutes, is still fresh, and 601 s is not.
  clock.set(kNow + 600);
  EXPECT_TRUE(require_fresh_device_roster(identity.identity_id, roster).has_value());
  clock.set(kNow + 601);
  EXPECT_EQ(require_fresh_device_roster(identity.identity_id, roster).error(),
            "The signed device roster is more than 10 minutes old. Refresh and publish it from the root device before "
            "this protected operation.");
  // At 601 s the roster is too old for protected operations but is still good for messaging, which
  // needs a signed time but sets no limit on its age.
  EXPECT_TRUE(require_messaging_roster(identity.identity_id, roster).has_value());  // no age limit
  // A clock before the epoch gives an error, not false, because nothing can be said about the
  // roster's time.
  clock.set(-1);
  EXPECT_EQ(verify_signed_device_roster(identity.identity_id, roster).error(),
            "The system clock is before the Unix epoch.");
}

TEST_F(RosterTest, OlderVersions) {
  auto v2 = body_of(identity, {entry_of(identity)});
  v2.version = 2;
  // sign_device_roster would stamp the current version and time, as SigningSortsAndChecksTheKey
  // shows, so older forms have to be signed with sign_raw.
  const auto r2 = sign_raw(identity, v2);
  EXPECT_TRUE(verifies(r2));
  // Verifying is not enough for these two callers: a version-2 roster is genuine but has no signed
  // time, and each caller refuses it with its own text.
  EXPECT_EQ(require_fresh_device_roster(identity.identity_id, r2).error(),
            "This device roster has no signed freshness timestamp. Publish a fresh roster from the root device before "
            "this protected operation.");
  EXPECT_EQ(require_messaging_roster(identity.identity_id, r2).error(),
            "This device roster has no signed membership timestamp. Publish a current-format roster from the root "
            "device before messaging.");
  auto v1 = v2;
  v1.version = 1;
  // A version-1 roster may not carry a sync epoch: 4 is refused and 0 is accepted with everything
  // else unchanged.
  v1.sync_epoch = 4;
  EXPECT_FALSE(verifies(sign_raw(identity, v1)));
  v1.sync_epoch = 0;
  EXPECT_TRUE(verifies(sign_raw(identity, v1)));
  // The missing time that version 2 may have is refused in version 3, so a roster cannot claim the
  // current format and leave its time out.
  auto v3_without_time = v2;
  v3_without_time.version = 3;
  EXPECT_FALSE(verifies(sign_raw(identity, v3_without_time)));
}

TEST_F(RosterTest, EntryLimitsDuplicatesAndRevocations) {
  std::vector<DeviceRosterEntry> many{entry_of(identity), entry_of(second)};
  while (many.size() < 33) many.push_back(entry_of(new_device(identity)));
  // This body keeps all 33 entries, one over the limit. The list itself is cut to 32 further down
  // and must then be accepted.
  auto body33 = body_of(identity, many);
  EXPECT_EQ(sign_device_roster(identity.identity_keypair.view(), body33).error(),
            "The device roster is outside its supported limits.");
  // The time is filled in by hand because sign_raw is used. Without it, a version-3 body would be
  // refused for its missing time and the entry count would go untested.
  body33.signed_at_unix = kNow;
  EXPECT_FALSE(verifies(sign_raw(identity, body33)));
  many.pop_back();
  EXPECT_TRUE(verifies(signed_roster(body_of(identity, many))));
  auto empty = body_of(identity, {});
  // An empty roster is refused by the verifier as well as by the signer, so the allowed range is 1
  // to 32 entries.
  empty.signed_at_unix = kNow;
  EXPECT_FALSE(verifies(sign_raw(identity, empty)));
  EXPECT_EQ(sign_device_roster(identity.identity_keypair.view(), body_of(identity, {})).error(),
            "The device roster is outside its supported limits.");

  // The same device twice, once revoked: invalid.
  auto dup = body_of(identity, {entry_of(identity), entry_of(identity)}, 3);
  // Revocation at 2 is in range for this roster, so the repeated device is the only thing wrong.
  // Revoking one copy does not make the pair acceptable.
  dup.devices[1].revoked_at_revision = 2;
  dup.signed_at_unix = kNow;
  EXPECT_FALSE(verifies(sign_raw(identity, dup)));
  EXPECT_EQ(sign_device_roster(identity.identity_keypair.view(), dup).error(),
            "The device roster contains an invalid or duplicate entry.");

  // A revocation must lie between 1 and the roster's own revision, here 3, with both ends allowed:
  // 1 and 3 pass, while 0 and 4 are refused.
  for (std::uint64_t revoked : {0ull, 1ull, 3ull, 4ull}) {
    auto body = body_of(identity, {entry_of(identity), entry_of(second)}, 3);
    body.devices[1].revoked_at_revision = revoked;
    body.signed_at_unix = kNow;
    EXPECT_EQ(verifies(sign_raw(identity, body)), revoked >= 1 && revoked <= 3) << revoked;
  }
}

TEST_F(RosterTest, SyncKeyEnvelopeRules) {
  // An active entry must have an envelope exactly when the epoch is not zero, and a revoked entry
  // must have none. The envelope must also name the roster's epoch. The rows with 47 and 49 bytes
  // close in on a ciphertext of 48 bytes from both sides.
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::function<void(DeviceRosterEntry&)> change;
    bool valid;
  } cases[] = {
      {"no envelope, sync off", 0, [](auto&) {}, true},
      {"no envelope, sync on", 5, [](auto&) {}, false},
      {"no envelope, sync on, revoked", 5, [](auto& e) { e.revoked_at_revision = 1; }, true},
      {"envelope, sync on", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); }, true},
      {"envelope, sync off", 0, [](auto& e) { e.sync_key_envelope = shaped_envelope(0); }, false},
      {"envelope on a revoked entry", 5,
       [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.revoked_at_revision = 1; }, false},
      {"other epoch", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(4); }, false},
      {"47-byte ciphertext", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.sync_key_envelope->ciphertext = b64_of(47, 1); }, false},
      {"49-byte ciphertext", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.sync_key_envelope->ciphertext = b64_of(49, 1); }, false},
      {"zero ephemeral key", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.sync_key_envelope->ephemeral_public_key = b64_of(32, 0); }, false},
      {"23-byte nonce", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.sync_key_envelope->nonce = b64_of(23, 1); }, false},
      {"purpose 1", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.sync_key_envelope->purpose = 1; }, false},
      {"version 2", 5, [](auto& e) { e.sync_key_envelope = shaped_envelope(5); e.sync_key_envelope->version = 2; }, false},
  };
  for (const auto& c : cases) {
    auto body = body_of(identity, {entry_of(identity), entry_of(second)}, 2);
    body.sync_epoch = c.epoch;
    // The first device always gets what the epoch calls for, so the verdict depends only on the
    // change made to the second device.
    body.devices[0].sync_key_envelope = c.epoch ? std::optional(shaped_envelope(c.epoch)) : std::nullopt;
    c.change(body.devices[1]);
    body.signed_at_unix = kNow;
    EXPECT_EQ(verifies(sign_raw(identity, body)), c.valid) << c.name;
  }
}

TEST_F(RosterTest, SigningSortsAndChecksTheKey) {
  // The signer puts the entries in order of device id whatever order it is given. The check below
  // compares the ids themselves and does not expect a particular device to come first.
  auto roster = signed_roster(body_of(identity, {entry_of(second), entry_of(identity)}));
  EXPECT_EQ(roster.body.version, 3);
  // The signer takes the time from the clock, which the fixture holds at kNow, so callers do not
  // have to fill it in.
  EXPECT_EQ(roster.body.signed_at_unix, static_cast<std::uint64_t>(kNow));
  EXPECT_LT(roster.body.devices[0].credential.body.device_id, roster.body.devices[1].credential.body.device_id);
  const auto stranger = new_identity();
  EXPECT_EQ(sign_device_roster(stranger.identity_keypair.view(), body_of(identity, {entry_of(identity)})).error(),
            "The root signing key does not match the device roster.");
  // A key text that cannot be read has its own error, separate from a readable key that belongs to
  // another identity.
  EXPECT_EQ(sign_device_roster("\"x\"", body_of(identity, {entry_of(identity)})).error(),
            "The saved Zantle identity key is invalid.");
  // A malformed credential key is reported before the root signature is looked at.
  auto bad = roster;
  bad.body.devices[0].credential.body.device_public_key = bad.body.devices[0].credential.body.device_id = "BRS0:*";
  bad.root_signature = "garbage";
  EXPECT_EQ(verify_signed_device_roster(identity.identity_id, bad).error(), "The device public key is malformed.");
  auto bad_sig = roster;
  bad_sig.root_signature = "BRS0:*";
  EXPECT_EQ(verify_signed_device_roster(identity.identity_id, bad_sig).error(),
            "The device roster signature is malformed.");
}

TEST_F(RosterTest, ActiveCredentialMembership) {
  auto body = body_of(identity, {entry_of(identity), entry_of(second)}, 2);
  // The revoked device stays in the roster with its valid credential, but it must no longer count
  // as active.
  body.devices[1].revoked_at_revision = 2;
  const auto roster = signed_roster(body);
  EXPECT_EQ(*roster_lists_active_credential(identity.identity_id, roster, identity.device_credential), true);
  EXPECT_EQ(*roster_lists_active_credential(identity.identity_id, roster, second.device_credential), false);
  auto other_sig = identity.device_credential;
  resign(identity, other_sig);  // same body, same key: Ed25519 is deterministic, so change the time
  // The signature stays that of the old body, so a credential for the same device with a changed
  // body does not match the listed one.
  other_sig.body.issued_at_unix += 1;
  EXPECT_EQ(*roster_lists_active_credential(identity.identity_id, roster, other_sig), false);
  auto same_body = identity.device_credential;
  // The reverse case: the body is the listed one and the signature is not. Membership needs both
  // to match, not only the device id.
  same_body.root_signature = second.device_credential.root_signature;
  EXPECT_EQ(*roster_lists_active_credential(identity.identity_id, roster, same_body), false);
}

// The same roster checked again (for every contact, every delivery) verifies its signatures once; a
// roster of other bytes, or the same bytes asked for another identity, is checked in full, and a
// changed signature is refused after the original was accepted.
TEST_F(RosterTest, ARosterAlreadyVerifiedIsNotVerifiedAgain) {
  // The counter is not reset between tests, so only differences from this starting value mean
  // anything.
  const auto before = device_roster_full_checks();
  const auto roster = two_devices();  // signing checks the result once
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(verifies(roster));
  EXPECT_TRUE(*roster_lists_active_credential(identity.identity_id, roster, second.device_credential));
  EXPECT_TRUE(require_messaging_roster(identity.identity_id, roster).has_value());
  EXPECT_EQ(device_roster_full_checks() - before, 1u);

  auto forged = roster;
  // A well-formed signature over a different record, so it is refused by the check itself and not
  // by parsing.
  forged.root_signature = roster.body.devices[1].credential.root_signature;
  EXPECT_FALSE(verifies(forged));
  EXPECT_FALSE(verifies(forged));  // a refusal is not kept: checked in full again
  // The one check at signing plus one for each of the two refusals makes 3. If refusals were kept,
  // this would be 2.
  EXPECT_EQ(device_roster_full_checks() - before, 3u);
  // The accepted signature over another body (a later revision, a device taken out) is checked in
  // full and refused: only the very body it was accepted with is taken as already checked.
  auto later = roster;
  later.body.revision += 1;
  EXPECT_FALSE(verifies(later));
  auto fewer = roster;
  fewer.body.devices.pop_back();
  EXPECT_FALSE(verifies(fewer));
  EXPECT_TRUE(verifies(roster));
  // The later and the shorter roster add one check each, 3 + 2 = 5. The original, asked again
  // after them, adds none, so refusals under its signature do not push out its acceptance.
  EXPECT_EQ(device_roster_full_checks() - before, 5u);
  auto other = signed_roster(body_of(identity, {entry_of(identity)}));
  EXPECT_TRUE(verifies(other));
  // Signing the new roster counts as its single full check, and verifying it afterwards adds
  // nothing.
  EXPECT_EQ(device_roster_full_checks() - before, 6u);
  const auto stranger = new_identity();
  // Asking for another identity must give false although these bytes were already accepted, so the
  // expected identity has to be part of what is remembered.
  auto foreign = verify_signed_device_roster(stranger.identity_id, roster);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(*foreign);
}

// A credential found valid is recognised afterwards by its identity, signature and body (a group's
// members and a history's events name the same credentials on every refresh); a changed body under
// the same signature, or the same credential asked for another identity, is checked and refused.
TEST_F(RosterTest, ACredentialAlreadyVerifiedIsNotVerifiedAgain) {
  const DeviceCredential& credential = second.device_credential;
  // Makes sure the credential has been accepted before the counter is read, so the repeated calls
  // below can be expected to add exactly 0.
  ASSERT_TRUE(*verify_device_credential(identity.identity_id, credential));
  const auto before = device_credential_full_checks();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(*verify_device_credential(identity.identity_id, credential));
  EXPECT_EQ(device_credential_full_checks() - before, 0u);

  auto later = credential;
  later.body.issued_at_unix += 1;
  EXPECT_FALSE(*verify_device_credential(identity.identity_id, later));
  auto other_key = credential;
  // The replacement is a valid key from another device, so the refusal comes from the signature no
  // longer fitting the body and not from the key's form.
  other_key.body.encryption_public_key = identity.device_credential.body.encryption_public_key;
  EXPECT_FALSE(*verify_device_credential(identity.identity_id, other_key));
  EXPECT_FALSE(*verify_device_credential(identity.identity_id, later));  // a refusal is not kept
  // Three full checks: the changed time, the changed key, and the changed time once more because
  // its first refusal was not remembered.
  EXPECT_EQ(device_credential_full_checks() - before, 3u);
  const auto stranger = new_identity();
  auto foreign = verify_device_credential(stranger.identity_id, credential);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(*foreign);
  // The original is still accepted after several refusals that shared its signature.
  EXPECT_TRUE(*verify_device_credential(identity.identity_id, credential));
}

}  // namespace
}  // namespace zantle
