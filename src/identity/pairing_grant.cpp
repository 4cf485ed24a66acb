/*
 * Issues and accepts the signed grant that adds a device to an identity. The issuing side verifies
 * request and roster, makes a credential, builds the next roster, seals the roster record key to
 * the new device and signs the finished body last. The accepting side compares the grant with the
 * published roster, its own pending request and the clock, checks the root signature, and only
 * then opens the sealed keys with its encryption secret. Both sides build the signed bytes and
 * check the sequence floors through the same functions, so a change to either function affects
 * both. No state is held here between calls.
 */
#include "src/identity/pairing_grant.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/identity/sync_key_envelope.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_error.hpp"

namespace zantle {
namespace {

constexpr std::string_view kRefused = "The pairing request is invalid, expired, or based on a stale roster.";
// Shared by many checks during acceptance, so the text alone does not tell which of them refused
// the grant.
constexpr std::string_view kGrantMismatch = "The pairing grant is invalid, expired, or does not match this device.";
constexpr std::string_view kFloorsText =
    "Sync each active device before pairing so the grant can bind a nonzero snapshot sequence floor for every existing "
    "device.";


// Text that does not decode counts as a wrong length, so callers need one test for both.
bool grant_decodes_to(std::string_view text, std::size_t length) {
  auto bytes = brisel::decode_base64url(text);
  return bytes && bytes->size() == length;
}

// The envelope's shape: purpose, epoch and field lengths (its content is checked by opening).
bool roster_key_envelope_shaped(const DeviceSyncKeyEnvelope& e) {
  // The epoch is fixed at 1 for the roster record key. Sealing in issue_pairing_grant and both
  // places that open this envelope use the same 1, so the value can only change in all of them
  // together.
  if (e.version != 1 || e.purpose != kRosterRecordKeyPurpose || e.epoch != 1) return false;
  auto ephemeral = decode_key32_base64url(e.ephemeral_public_key, "");
  // An all-zero X25519 public key leads to an all-zero shared secret whatever the other side's
  // secret is, so it is refused along with text that does not decode to 32 bytes.
  if (!ephemeral || std::all_of(ephemeral->view().begin(), ephemeral->view().end(), [](auto b) { return b == 0; }))
    return false;
  return is_key32_base64url(e.salt) && grant_decodes_to(e.nonce, 24) && grant_decodes_to(e.ciphertext, 48);
}

// The grant's root signature under the given identity.
brisel::Result<void, std::string> check_grant_signature(const PairingGrant& grant, std::string_view identity_id) {
  auto sig = brisel::typed_from_text<brisel::Signature>(grant.root_signature);
  if (!sig) return text_error("The pairing grant signature is malformed.");
  // The identity ID is itself the public key in text form, so no separate key lookup is needed.
  auto key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
  if (!key) return text_error("The Zantle identity public key is malformed.");
  auto message = pairing_grant_signing_bytes(grant.body);
  if (!message) return brisel::Err(message.error());
  auto ok = verify_brs0_signature(*key, *message, *sig);
  if (!ok) return brisel::Err(ok.error());
  // Turns a false verdict into an error, so callers have success or a message to handle and cannot
  // overlook a signature that did not match.
  if (!*ok) return text_error("The pairing grant was not signed by this Zantle identity.");
  return {};
}

// Opens an envelope and returns the key as unpadded base64url in wiped memory.
brisel::Result<brisel::SecretString, std::string> open_as_text(const DeviceSyncKeyEnvelope& envelope,
                                                               std::uint8_t purpose, std::string_view identity_id,
                                                               std::string_view device_id, std::uint64_t epoch,
                                                               std::string_view secret, std::string_view public_key) {
  auto key = open_device_sync_key(envelope, purpose, identity_id, device_id, epoch, secret, public_key);
  if (!key) return brisel::Err(key.error());
  // The encoder returns an ordinary string, so the key text is copied into the secret string and
  // the plain copy is wiped at once.
  std::string text = brisel::encode_base64url(key->view());
  brisel::SecretString out(text);
  brisel::secure_wipe(text.data(), text.size());
  return out;
}

}  // namespace

brisel::Result<brisel::Bytes, std::string> pairing_grant_signing_bytes(const PairingGrantBody& body) {
  static constexpr std::string_view labels[] = {"ZANTLE-PAIRING-GRANT-V1", "ZANTLE-PAIRING-GRANT-V2",
                                                "ZANTLE-PAIRING-GRANT-V3", "ZANTLE-PAIRING-GRANT-V4"};
  // Versions 1 to 4 have their own label: version 4 takes labels[3]. Any other version takes the
  // V3 label, so 0 and 9 both end at labels[2].
  const std::string_view label = body.version >= 1 && body.version <= 4 ? labels[body.version - 1] : labels[2];
  // The signature covers exactly these encoded bytes, and the verifier encodes the body again to
  // get them. A change in how the body is written would make existing grants fail verification.
  auto json = records::encode_record_compact(body);
  if (!json) return brisel::Err(fmt::format("Could not encode signed identity data: {}", json.error()));
  return labelled_message(label, json->view());
}

brisel::Result<void, std::string> check_sync_sequence_floors(const std::vector<DeviceRosterEntry>& entries,
                                                             std::string_view new_device_id, const SyncFloors& floors) {
  // The new device is left out, so the old roster used when issuing and the new roster used when
  // accepting give the same set. Revoked devices do not count either.
  std::set<std::string, std::less<>> others;
  for (const auto& e : entries) {
    if (!e.revoked_at_revision && e.credential.body.device_id != new_device_id) others.insert(e.credential.body.device_id);
  }
  // Map keys are unique, so equal sizes plus membership of every key means the two sets are the
  // same. With A and B active and C joining, {A:5, B:9} passes; {A:5} fails on size, {A:5, C:1} on
  // membership and {A:0, B:9} on the zero. A roster without another active device fails as well.
  bool ok = !others.empty() && others.size() == floors.size();
  for (const auto& [device, floor] : floors) ok = ok && floor != 0 && others.contains(device);
  if (!ok) return text_error(kFloorsText);
  return {};
}

brisel::Result<PairingGrant, std::string> issue_pairing_grant(std::string_view identity_keypair_text,
                                                              const SignedDeviceRoster& roster,
                                                              const PairingRequest& request,
                                                              const brisel::SecretBytes& sync_key,
                                                              const brisel::SecretBytes& roster_record_key,
                                                              const SyncFloors& floors) {
  auto identity_id = identity_id_from_keypair(identity_keypair_text);
  if (!identity_id) return brisel::Err(identity_id.error());
  auto request_valid = verify_pairing_request(request);
  if (!request_valid) return brisel::Err(request_valid.error());
  const auto& invitation = request.body.invitation.body;
  // The invitation must come from the identity whose keypair is signing, otherwise a valid request
  // meant for another identity could be granted here.
  if (!*request_valid || invitation.identity_id != *identity_id) return text_error(kRefused);
  auto roster_valid = verify_signed_device_roster(*identity_id, roster);
  if (!roster_valid) return brisel::Err(roster_valid.error());
  // The invitation names the roster revision it was made from. If the roster has moved on since,
  // the request is refused, because the new device will expect exactly the next revision.
  if (!*roster_valid || !require_fresh_device_roster(*identity_id, roster) ||
      invitation.roster_revision != roster.body.revision)
    return text_error(kRefused);
  // The sync key and the roster record key are both sealed to the device's encryption key, which a
  // version 1 request does not provide.
  if (request.body.version == 1) return text_error("The pairing request has no device encryption key.");
  if (auto ok = check_sync_sequence_floors(roster.body.devices, request.body.device_id, floors); !ok)
    return brisel::Err(ok.error());
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  auto credential =
      issue_device_credential(identity_keypair_text, request.body.device_id, request.body.encryption_public_key);
  if (!credential) return brisel::Err(credential.error());
  // The sync key goes into the roster step and not into the grant body: on acceptance its envelope
  // is looked up in the new device's roster entry.
  auto new_roster = add_device_to_roster(identity_keypair_text, roster, *credential, sync_key);
  if (!new_roster) return brisel::Err(new_roster.error());
  auto envelope = seal_device_sync_key(kRosterRecordKeyPurpose, *identity_id, request.body.device_id, 1,
                                       request.body.encryption_public_key, roster_record_key);
  if (!envelope) return brisel::Err(envelope.error());
  PairingGrant grant;
  // The initialisers are positional and must follow the field order of PairingGrantBody. The
  // expiry is the invitation's own, which acceptance compares for equality. Credential, roster and
  // envelope are moved from here and must not be read afterwards.
  grant.body = PairingGrantBody{4,
                                *identity_id,
                                invitation.challenge,
                                request.body.request_nonce,
                                request.body.device_id,
                                std::move(*credential),
                                std::move(*new_roster),
                                std::move(*envelope),
                                floors,
                                *now,
                                invitation.expires_at_unix};
  auto keypair = parse_keypair_text(identity_keypair_text);
  if (!keypair) return text_error("The saved Zantle identity key is invalid.");
  // Runs once the body is complete; altering a field after this would invalidate the root
  // signature.
  auto message = pairing_grant_signing_bytes(grant.body);
  if (!message) return brisel::Err(message.error());
  auto signature = sign_with_root_key(*keypair, *message);
  if (!signature) return brisel::Err(signature.error());
  grant.root_signature = brisel::typed_key_display(*signature);
  return grant;
}

// Opens just the roster record key. The pending pairing is taken by reference and keeps its
// secrets, so accept_pairing_grant can still consume it afterwards.
brisel::Result<brisel::SecretString, std::string> open_roster_key_envelope(const PairingGrant& grant,
                                                                           const PendingPairing& pending) {
  const auto& g = grant.body;
  const auto& r = pending.request.body;
  if (!g.roster_record_key_envelope) return text_error("This pairing grant predates roster-key sharing; create a fresh grant.");
  // Ties the grant to this request before the secret is used. The credential's encryption key is
  // optional, and an absent one does not equal the request's text, so reading it in the last
  // statement is defined.
  const bool matches = g.version == 4 && roster_key_envelope_shaped(*g.roster_record_key_envelope) &&
                       g.identity_id == r.invitation.body.identity_id && g.device_id == r.device_id &&
                       g.credential.body.identity_id == g.identity_id && g.credential.body.device_id == r.device_id &&
                       g.credential.body.device_public_key == r.device_public_key &&
                       g.credential.body.encryption_public_key == r.encryption_public_key;
  if (!matches) return text_error("The roster-key envelope does not match this pairing request.");
  // The grant's identity was just found equal to the invitation's, so checking the signature under
  // it amounts to checking it under the identity the device set out to join.
  if (auto ok = check_grant_signature(grant, g.identity_id); !ok) return brisel::Err(ok.error());
  return open_as_text(*g.roster_record_key_envelope, kRosterRecordKeyPurpose, g.identity_id, g.device_id, 1,
                      pending.encryption_secret_key.view(), *g.credential.body.encryption_public_key);
}

brisel::Result<void, std::string> check_grant_roster_published(const PairingGrant& grant,
                                                               const SignedDeviceRoster& fetched) {
  constexpr std::string_view other_identity = "The fetched roster does not belong to the pairing grant identity.";
  if (fetched.body.identity_id != grant.body.identity_id) return text_error(other_identity);
  auto valid = verify_signed_device_roster(grant.body.identity_id, fetched);
  if (!valid) return brisel::Err(valid.error());
  // A roster that names the right identity but does not verify under it gets the same answer as
  // one that names another identity.
  if (!*valid) return text_error(other_identity);
  if (auto fresh = require_fresh_device_roster(grant.body.identity_id, fetched); !fresh)
    return brisel::Err(fresh.error());
  // Compares the rosters as whole values, since two different rosters could carry the same
  // revision number.
  if (!(fetched == grant.body.roster))
    return text_error("The pairing grant roster is not the current published roster; request a new pairing grant.");
  return {};
}

// Takes the pending pairing by value because its secrets are moved into the result. The checks
// come first, so a failure returns a message and hands out no keys. The pending pairing passed in
// is consumed either way, so a caller that wants to retry needs its own copy.
brisel::Result<AcceptedPairing, std::string> accept_pairing_grant(PendingPairing pending, const PairingGrant& grant,
                                                                  const SignedDeviceRoster& fetched) {
  if (auto ok = check_grant_roster_published(grant, fetched); !ok) return brisel::Err(ok.error());
  const auto& g = grant.body;
  const auto& request = pending.request.body;
  const auto& invitation = request.invitation.body;
  // Version pairs are fixed before anything else in the grant is believed: a version 2 request
  // takes a version 4 grant, and a version 1 request a version 1 grant.
  if (request.version == 2 && g.version != 4)
    return text_error(
        "This sync-enabled pairing grant has no trusted snapshot checkpoint; approve a fresh pairing request from an "
        "updated device.");
  if (request.version == 1 && g.version != 1) return text_error("The legacy pairing request requires a legacy grant.");
  auto request_valid = verify_pairing_request(pending.request);
  if (!request_valid) return brisel::Err(request_valid.error());
  if (!*request_valid) return text_error(kGrantMismatch);
  // Allows clocks to differ by 60 seconds. An invitation issued at 1000 permits a grant from 940
  // on; one issued at 30 gives 0, since the unsigned subtraction would otherwise wrap to a huge
  // number.
  const std::uint64_t earliest = invitation.issued_at_unix >= 60 ? invitation.issued_at_unix - 60 : 0;
  // Challenge and nonce tie the grant to this one exchange, so a grant made for an earlier request
  // by the same device does not fit. The identity and device are compared in both the body and the
  // credential, as the two are separate copies.
  const bool bound = g.identity_id == invitation.identity_id && g.invitation_challenge == invitation.challenge &&
                     g.request_nonce == request.request_nonce && g.device_id == request.device_id &&
                     g.credential.body.device_id == request.device_id &&
                     g.credential.body.device_public_key == request.device_public_key &&
                     g.credential.body.identity_id == invitation.identity_id &&
                     g.expires_at_unix == invitation.expires_at_unix && g.issued_at_unix <= g.expires_at_unix &&
                     g.issued_at_unix >= earliest;
  if (!bound) return text_error(kGrantMismatch);
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  // The same 60 seconds apply ahead of the local clock: at 1000 a grant stamped 1060 passes and
  // 1061 does not. The addition saturates so that a clock near the maximum cannot wrap to a small
  // limit.
  if (g.issued_at_unix > saturating_add(*now, 60)) return text_error(kGrantMismatch);
  now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  // The expiry second itself is already too late, and no tolerance is given at this end.
  if (*now >= g.expires_at_unix) return text_error(kGrantMismatch);
  // Guards the addition below, which would wrap to 0 at the largest revision.
  if (invitation.roster_revision == UINT64_MAX) return text_error("The device roster revision is exhausted.");
  // Adding one device is one roster step: an invitation made at revision 7 is answered by revision
  // 8 and no other.
  if (g.roster.body.revision != invitation.roster_revision + 1) return text_error(kGrantMismatch);
  auto roster_valid = verify_signed_device_roster(g.identity_id, g.roster);
  if (!roster_valid) return brisel::Err(roster_valid.error());
  if (!*roster_valid || !require_fresh_device_roster(g.identity_id, g.roster)) return text_error(kGrantMismatch);
  auto listed = roster_lists_active_credential(g.identity_id, g.roster, g.credential);
  if (!listed) return brisel::Err(listed.error());
  if (!*listed) return text_error(kGrantMismatch);
  // Checked under the identity from the invitation, the one this device set out to join. It comes
  // before the envelopes are opened, so the encryption secret is not applied to an unsigned grant.
  if (auto ok = check_grant_signature(grant, invitation.identity_id); !ok) return brisel::Err(ok.error());
  if (g.version == 4) {
    if (auto ok = check_sync_sequence_floors(g.roster.body.devices, g.device_id, g.sync_sequence_floors); !ok)
      return brisel::Err(ok.error());
  }
  // Confirms that this device holds the secret half of the key the credential names; the
  // comparisons above looked at public texts alone.
  auto matches = device_keypair_matches_credential(invitation.identity_id, pending.device_keypair.view(), g.credential);
  if (!matches) return brisel::Err(matches.error());
  if (!*matches) return text_error("The paired device key does not match the authorized credential.");

  // Stays default-constructed when a grant older than version 4 has no envelope. From version 4 on
  // a missing envelope is an error.
  brisel::SecretString roster_record_key;
  if (!g.roster_record_key_envelope) {
    if (g.version >= 4) return text_error("The pairing grant does not include the roster record key envelope.");
  } else {
    if (!g.credential.body.encryption_public_key) return text_error("The paired device has no encryption public key.");
    auto opened = open_as_text(*g.roster_record_key_envelope, kRosterRecordKeyPurpose, invitation.identity_id,
                               request.device_id, 1, pending.encryption_secret_key.view(),
                               *g.credential.body.encryption_public_key);
    if (!opened) return brisel::Err(opened.error());
    roster_record_key = std::move(*opened);
  }

  brisel::SecretString sync_key;
  brisel::SecretString encryption_key;
  if (request.version == 2) {
    if (!g.credential.body.encryption_public_key || *g.credential.body.encryption_public_key != request.encryption_public_key)
      return text_error("The pairing grant's encryption key does not match this request.");
    const auto& entries = g.roster.body.devices;
    // Requires the whole credential to match, not just the device ID, so an entry holding a
    // different credential for this device is passed over.
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const DeviceRosterEntry& e) {
      return !e.revoked_at_revision && e.credential == g.credential;
    });
    if (entry == entries.end()) return text_error("The paired device is missing from the active roster.");
    if (!entry->sync_key_envelope) return text_error("The grant does not include a sync-key envelope for this device.");
    // Opened with the roster's current sync epoch, unlike the roster record key, whose epoch is
    // fixed at 1.
    auto opened = open_as_text(*entry->sync_key_envelope, kSyncKeyPurpose, invitation.identity_id, request.device_id,
                               g.roster.body.sync_epoch, pending.encryption_secret_key.view(),
                               *g.credential.body.encryption_public_key);
    if (!opened) return brisel::Err(opened.error());
    sync_key = std::move(*opened);
    // Moved out only after both envelopes have been opened, since each needs this secret. For a
    // version 1 request it is not moved, and the sync and encryption keys in the result stay
    // default-constructed.
    encryption_key = std::move(pending.encryption_secret_key);
  }
  // Also positional, in the field order of AcceptedPairing. The request references remain usable
  // here because only the two key members of the pending pairing are moved.
  return AcceptedPairing{invitation.identity_id,       request.device_id, std::move(pending.device_keypair),
                         std::move(encryption_key),    std::move(sync_key), std::move(roster_record_key),
                         g.credential,                 g.roster,          g.sync_sequence_floors};
}

}  // namespace zantle
