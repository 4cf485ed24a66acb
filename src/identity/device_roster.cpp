/*
 * Signs device rosters and decides whether a received one can be relied on. A check goes from
 * cheap to costly: limits and clock, then an equal body in the cache, then a digest of the signed
 * bytes, and last the credentials, entry rules and root signature. Successes fill both caches,
 * which share one process-wide mutex. Signing stamps and sorts the body, signs it and passes the
 * result through the same verifier. The functions that demand a usable roster also start from that
 * verifier and turn a false answer into an error text.
 */
#include "src/identity/device_roster.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "src/identity/device_credential.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

// Any version but 1 and 2 gets the V3 label. The verifier refuses versions outside 1 to 3 before
// the label is needed, and the signer sets 3 itself.
std::string_view roster_label(std::uint8_t version) {
  if (version == 1) return "ZANTLE-DEVICE-ROSTER-V1";
  if (version == 2) return "ZANTLE-DEVICE-ROSTER-V2";
  return "ZANTLE-DEVICE-ROSTER-V3";
}

// Text that does not decode gives false, the same as a wrong length.
bool decodes_to(std::string_view text, std::size_t length) {
  auto bytes = brisel::decode_base64url(text);
  return bytes && bytes->size() == length;
}

// An empty buffer counts as all zero as well.
bool all_zero(const brisel::SecretBytes& b) {
  return std::all_of(b.view().begin(), b.view().end(), [](std::uint8_t x) { return x == 0; });
}

// The sync-key envelope rules of one entry.
bool envelope_rules_hold(const DeviceRosterBody& body, const DeviceRosterEntry& entry) {
  const auto& encryption_key = entry.credential.body.encryption_public_key;
  const bool active = !entry.revoked_at_revision;
  // An envelope must be present exactly when the entry has an encryption key, the roster's epoch
  // is not 0 and the device is not revoked; in the other cases it must be absent. At epoch 3, for
  // example, an active device with an encryption key fails without an envelope, and a revoked one
  // fails with it.
  if (!entry.sync_key_envelope) return !encryption_key || body.sync_epoch == 0 || !active;
  if (!encryption_key || body.sync_epoch == 0 || !active) return false;
  if (!is_valid_encryption_key_text(*encryption_key)) return false;
  const auto& envelope = *entry.sync_key_envelope;
  // The envelope must belong to the roster's own epoch: one left from epoch 2 makes a roster of
  // epoch 3 invalid.
  if (envelope.version != 1 || envelope.purpose != 0 || envelope.epoch != body.sync_epoch) return false;
  auto ephemeral = decode_key32_base64url(envelope.ephemeral_public_key, "");
  if (!ephemeral || all_zero(*ephemeral) || !is_key32_base64url(envelope.salt)) return false;
  // The lengths are of the decoded bytes, so unpadded texts have 32 and 64 characters. Only the
  // form is tested; the ciphertext is not opened here.
  return decodes_to(envelope.nonce, 24) && decodes_to(envelope.ciphertext, 48);
}

brisel::Result<bool, std::string> verify_roster_signatures(std::string_view identity_id,
                                                           const SignedDeviceRoster& roster,
                                                           const brisel::Bytes& message);

// Rosters whose signatures (the root's and every credential's) and entry rules were found to hold,
// by a digest of the identity, the signed bytes and the root signature: the same roster is checked
// for every contact and every delivery, and its signatures cannot change without its bytes
// changing. Only successes are kept, and the clock check is never kept (it is made on every call).
//
// Finding a roster by its digest still encodes its body and hashes it, which for every contact of
// every tick costs more than the rest of the check. So a roster found to hold is also kept whole,
// under its identity and root signature: the same identity, signature and body give the same
// signed bytes, so an equal body is the roster already checked; any other body is checked as before.
struct VerifiedRosters {
  // The limit holds for `digests` and `bodies` separately. They are cleared independently, so a
  // roster can be known by its digest while its body has been dropped.
  static constexpr std::size_t kEntries = 1024;
  std::mutex mutex;
  std::unordered_set<std::string> digests;
  std::unordered_map<std::string, DeviceRosterBody> bodies;
  std::uint64_t full_checks = 0;

  static std::string body_key(std::string_view identity_id, std::string_view root_signature) {
    std::string key;
    key.reserve(identity_id.size() + 1 + root_signature.size());
    key.append(identity_id).push_back('\0');
    key.append(root_signature);
    return key;
  }
  // Under the mutex.
  void keep_body(std::string key, const DeviceRosterBody& body) {
    if (bodies.size() >= kEntries) bodies.clear();
    bodies.insert_or_assign(std::move(key), body);
  }
};

VerifiedRosters& verified_rosters() {
  static VerifiedRosters cache;
  return cache;
}

// Zero bytes separate the three parts, so bytes moved from one part to the next change the input.
// The result holds the raw hash bytes, which may include zeros, and is therefore built with an
// explicit length.
std::string verified_roster_digest(std::string_view identity_id, brisel::ByteView signed_bytes,
                                   std::string_view root_signature) {
  brisel::Bytes input;
  input.reserve(identity_id.size() + signed_bytes.size() + root_signature.size() + 2);
  input.insert(input.end(), identity_id.begin(), identity_id.end());
  input.push_back(0);
  input.insert(input.end(), signed_bytes.begin(), signed_bytes.end());
  input.push_back(0);
  input.insert(input.end(), root_signature.begin(), root_signature.end());
  const auto digest = sha256(input);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

// Encodes the body in the order its entries stand, so reordering the devices changes the bytes and
// the signature no longer fits.
brisel::Result<brisel::Bytes, std::string> device_roster_signing_bytes(const DeviceRosterBody& body) {
  auto json = records::encode_record_compact(body);
  if (!json) return brisel::Err(fmt::format("Could not encode the device roster: {}", json.error()));
  return labelled_message(roster_label(body.version), json->view());
}

std::uint64_t device_roster_full_checks() {
  auto& cache = verified_rosters();
  std::lock_guard lock(cache.mutex);
  return cache.full_checks;
}

// The tests up to the cache lookup run on every call, so a remembered roster still has to pass the
// clock check.
brisel::Result<bool, std::string> verify_signed_device_roster(std::string_view identity_id,
                                                              const SignedDeviceRoster& roster) {
  const auto& body = roster.body;
  if (body.version < 1 || body.version > 3) return false;
  // With the epoch held at 0, envelope_rules_hold refuses an envelope in a version 1 roster.
  if (body.version == 1 && body.sync_epoch != 0) return false;
  if (body.identity_id != identity_id) return false;
  if (body.revision == 0 || body.devices.empty() || body.devices.size() > kMaxRosterDevices) return false;
  if (body.version == 3) {
    if (body.signed_at_unix == 0) return false;
    auto now = unix_now_checked();
    if (!now) return brisel::Err(now.error());
    // The sum stops at the largest value instead of wrapping to a small limit that would refuse
    // good rosters. At a clock of 1000 the limit is 1060: a roster signed at 1060 passes and one
    // signed at 1061 does not.
    const std::uint64_t limit = *now > UINT64_MAX - kRosterFutureSkewSeconds ? UINT64_MAX : *now + kRosterFutureSkewSeconds;
    if (body.signed_at_unix > limit) return false;
  }
  auto& cache = verified_rosters();
  std::string body_key = VerifiedRosters::body_key(identity_id, roster.root_signature);
  {
    std::lock_guard lock(cache.mutex);
    // Comparing the whole body matters: the key holds just the identity and signature, and an
    // altered body could arrive under the same pair.
    if (auto it = cache.bodies.find(body_key); it != cache.bodies.end() && it->second == body) return true;
  }
  auto message = device_roster_signing_bytes(body);
  if (!message) return brisel::Err(message.error());
  const std::string digest = verified_roster_digest(identity_id, *message, roster.root_signature);
  {
    std::lock_guard lock(cache.mutex);
    if (cache.digests.contains(digest)) {
      // Reached, for example, after `bodies` was emptied while the digest stayed. Storing the body
      // again lets the next call answer without encoding and hashing.
      cache.keep_body(std::move(body_key), body);
      return true;
    }
    // Counts checks that go on to fail as well. The lock is released before the signature work, so
    // threads that miss together may each verify the same roster; storing it twice does no harm.
    ++cache.full_checks;
  }
  auto valid = verify_roster_signatures(identity_id, roster, *message);
  // False and errors are returned without being stored, so such a roster is checked in full each
  // time it comes.
  if (!valid || !*valid) return valid;
  std::lock_guard lock(cache.mutex);
  if (cache.digests.size() >= VerifiedRosters::kEntries) cache.digests.clear();
  cache.digests.insert(digest);
  cache.keep_body(std::move(body_key), body);
  return true;
}

namespace {

// The credentials, the entry rules and the root signature over `message` (the roster's signed bytes).
brisel::Result<bool, std::string> verify_roster_signatures(std::string_view identity_id,
                                                           const SignedDeviceRoster& roster,
                                                           const brisel::Bytes& message) {
  const auto& body = roster.body;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : body.devices) {
    // Goes through the credential cache, so a new roster revision with unchanged credentials
    // mainly costs the root signature.
    auto valid = verify_device_credential(identity_id, entry.credential);
    if (!valid) return brisel::Err(valid.error());
    if (!*valid) return false;
    // The ID has passed the credential check, which demands canonical key text, so comparing texts
    // is enough to find a repeated device.
    if (!seen.insert(entry.credential.body.device_id).second) return false;
    if (!envelope_rules_hold(body, entry)) return false;
    // A revocation must name a revision from 1 up to the roster's own: at revision 5, values 1 to
    // 5 pass while 0 and 6 fail.
    if (entry.revoked_at_revision && (*entry.revoked_at_revision == 0 || *entry.revoked_at_revision > body.revision))
      return false;
  }
  auto key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
  if (!key) return brisel::Err(std::string("The Zantle identity public key is malformed."));
  auto signature = brisel::typed_from_text<brisel::Signature>(roster.root_signature);
  if (!signature) return brisel::Err(std::string("The device roster signature is malformed."));
  if (key->kind != brisel::CRYPTO_KIND_BRS0 || signature->kind != brisel::CRYPTO_KIND_BRS0) return false;
  return verify_brs0_signature(*key, message, *signature);
}

}  // namespace

brisel::Result<SignedDeviceRoster, std::string> sign_device_roster(std::string_view identity_keypair_text,
                                                                   DeviceRosterBody body) {
  // The caller's version and signing time are overwritten. Both are part of the signed bytes, so
  // they must be set before the message is encoded.
  body.version = 3;
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  body.signed_at_unix = *now;
  auto identity = parse_keypair_text(identity_keypair_text);
  if (!identity) return brisel::Err(std::string("The saved Zantle identity key is invalid."));
  // The identity named in the body must be the public half of the key that signs; otherwise the
  // result could not verify under that identity.
  if (identity->kind != brisel::CRYPTO_KIND_BRS0 ||
      brisel::typed_key_display(brisel::keypair_public_key(*identity)) != body.identity_id)
    return brisel::Err(std::string("The root signing key does not match the device roster."));
  if (body.revision == 0 || body.devices.empty() || body.devices.size() > kMaxRosterDevices)
    return brisel::Err(std::string("The device roster is outside its supported limits."));
  // Gives the same set of devices the same signed order whatever order the caller used. The
  // verifier does not require this order.
  std::stable_sort(body.devices.begin(), body.devices.end(), [](const auto& a, const auto& b) {
    return a.credential.body.device_id < b.credential.body.device_id;
  });
  // These checks come before signing so that a bad entry gets its own error text and no signature
  // is made over it.
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : body.devices) {
    auto valid = verify_device_credential(body.identity_id, entry.credential);
    if (!valid) return brisel::Err(valid.error());
    const bool revocation_ok = !entry.revoked_at_revision ||
                               (*entry.revoked_at_revision >= 1 && *entry.revoked_at_revision <= body.revision);
    if (!*valid || !seen.insert(entry.credential.body.device_id).second || !revocation_ok)
      return brisel::Err(std::string("The device roster contains an invalid or duplicate entry."));
  }
  auto message = device_roster_signing_bytes(body);
  if (!message) return brisel::Err(message.error());
  auto signature = sign_with_root_key(*identity, *message);
  if (!signature) return brisel::Err(signature.error());
  SignedDeviceRoster roster{std::move(body), brisel::typed_key_display(*signature)};
  // Applies the rules not tested above, such as those for envelopes, before the roster is handed
  // out. A success also puts it in the caches. The identity is read from `roster` because `body`
  // has been moved from.
  auto valid = verify_signed_device_roster(roster.body.identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return brisel::Err(std::string("The signed device roster failed structural validation."));
  return roster;
}

bool roster_lists_active_device(const SignedDeviceRoster& roster, std::string_view device_id) {
  return std::any_of(roster.body.devices.begin(), roster.body.devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential.body.device_id == device_id;
  });
}

// The whole credential must match an entry that is not revoked; the same device ID with a
// different body or signature gives false. `credential` needs no check of its own, since it equals
// one the verified roster contains.
brisel::Result<bool, std::string> roster_lists_active_credential(std::string_view identity_id,
                                                                 const SignedDeviceRoster& roster,
                                                                 const DeviceCredential& credential) {
  auto valid = verify_signed_device_roster(identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return false;
  return std::any_of(roster.body.devices.begin(), roster.body.devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential == credential;
  });
}

namespace {

// A roster that verifies and is of the current format (the one that signs its times); `older_format`
// tells the user what an older roster lacks for the caller's purpose.
brisel::Result<void, std::string> require_current_roster(std::string_view identity_id, const SignedDeviceRoster& roster,
                                                         std::string_view older_format) {
  auto valid = verify_signed_device_roster(identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return brisel::Err(std::string("The signed device roster is invalid."));
  // Tested after validity, so the advice about an older format is given just for rosters that are
  // otherwise valid.
  if (roster.body.version != 3) return brisel::Err(std::string(older_format));
  return {};
}

}  // namespace

brisel::Result<void, std::string> require_fresh_device_roster(std::string_view identity_id,
                                                              const SignedDeviceRoster& roster) {
  if (auto r = require_current_roster(
          identity_id, roster,
          "This device roster has no signed freshness timestamp. Publish a fresh roster from the root device before "
          "this protected operation.");
      !r)
    return r;
  auto now = unix_now_checked();
  if (!now) return brisel::Err(now.error());
  // The verifier accepts times up to 60 s ahead, where the unsigned subtraction would wrap to a
  // huge age. Signed at 1030 with the clock at 1000 gives age 0.
  const std::uint64_t age = *now > roster.body.signed_at_unix ? *now - roster.body.signed_at_unix : 0;
  // An age of 600 s still passes; 601 s does not.
  if (age > kRosterFreshSeconds)
    return brisel::Err(std::string(
        "The signed device roster is more than 10 minutes old. Refresh and publish it from the root device before "
        "this protected operation."));
  return {};
}

// Sets no limit on age: an old version 3 roster is accepted here, though the verifier still
// refuses one signed too far in the future.
brisel::Result<void, std::string> require_messaging_roster(std::string_view identity_id,
                                                           const SignedDeviceRoster& roster) {
  return require_current_roster(
      identity_id, roster,
      "This device roster has no signed membership timestamp. Publish a current-format roster from the root "
      "device before messaging.");
}

}  // namespace zantle
