/*
 * Turns the credentials of two devices into everything needed to use their shared mailbox and
 * key-package records. derive_pairwise_records checks both rosters, proves that the local private
 * keys belong to the signed local credential, and settles who is owner and who is member. From an
 * X25519 exchange it then derives a locator key and a packet key, and asks the API for the two
 * record keys. Both devices reach the same records only if they agree on the roles and feed
 * identical IDs into the derivation. Errors from calls that were given the locator key are
 * stripped of it before they are returned.
 */
#include "src/mailbox/pairwise.hpp"

#include <fmt/format.h>
#include <hpke/hpke.hpp>
#include <sodium.h>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Err;
using brisel::SecretBytes;

// Used as the HKDF salt and again at the start of the info, so changing a byte changes both
// derived keys and cuts devices off from their existing records.
constexpr std::string_view kSaltLabel = "QUORT-BRANCHED-TUNNELS-DOGMA-K7";
// Counted in bytes, not characters.
constexpr std::size_t kMaxIdBytes = 512;

std::string pairwise_text(std::string_view s) { return std::string(s); }

bool id_length_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

bool all_zero(brisel::ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TextResult<SecretBytes> decode_key32(std::string_view key_text, std::string_view label) {
  return decode_key32_base64url(key_text, label);
}

// Writes the length as 8 big-endian bytes, then the text. Without it \"ab\",\"c\" and \"a\",\"bc\"
// would run together into the same info; here \"ab\" becomes seven zero bytes, a 2, then the two
// letters.
void put_length_prefixed(hpke::SecretBytes& out, std::string_view s) {
  const std::uint64_t n = s.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), s.begin(), s.end());
}

hpke::SecretBytes salt_bytes() {
  hpke::SecretBytes salt(kSaltLabel.begin(), kSaltLabel.end());
  // A string_view does not count a terminator, so the zero byte that belongs to the salt is added
  // by hand.
  salt.push_back(0);
  return salt;
}

// The purpose is what tells the keys apart: both expansions share `prk` and `prefix`, so two calls
// with the same purpose would return the same 32 bytes. `failure` is the text returned if HKDF
// refuses.
TextResult<SecretBytes> expand(const hpke::SecretBytes& prk, const hpke::SecretBytes& prefix, std::string_view purpose,
                               std::string_view failure) {
  hpke::SecretBytes info = prefix;
  info.insert(info.end(), purpose.begin(), purpose.end());
  auto key = hpke::hkdf_expand(hpke::view(prk), hpke::view(info), 32);
  if (!key) return Err(pairwise_text(failure));
  return SecretBytes(hpke::view(*key));
}

// The entry must equal the credential itself, so a device that is listed with a different
// credential does not count, nor does a revoked entry.
bool lists_active(const SignedDeviceRoster& roster, const DeviceCredential& credential) {
  return std::any_of(roster.body.devices.begin(), roster.body.devices.end(), [&](const DeviceRosterEntry& entry) {
    return !entry.revoked_at_revision && entry.credential == credential;
  });
}

TextResult<void> check_side(std::string_view identity_id, const SignedDeviceRoster& roster,
                            const DeviceCredential& credential, const RosterChecks& checks, std::string_view refusal) {
  auto usable = require_device_roster(false, identity_id, roster, checks);
  if (!usable) return Err(usable.error());
  // The verification has two ways to fail: an error, passed on with its own text, and a plain
  // false, which gets the same refusal as a device that is not actively listed.
  auto verified = checks.verify_signed_device_roster(identity_id, roster);
  if (!verified) return Err(verified.error());
  if (!*verified || !lists_active(roster, credential)) return Err(pairwise_text(refusal));
  return {};
}

}  // namespace

// Filled by position. The first two checks have the same signature, so swapping them would still
// compile while exchanging the messaging and the fresh check.
RosterChecks identity_roster_checks() {
  return RosterChecks{
      [](std::string_view id, const SignedDeviceRoster& roster) { return require_messaging_roster(id, roster); },
      [](std::string_view id, const SignedDeviceRoster& roster) { return require_fresh_device_roster(id, roster); },
      [](std::string_view id, const SignedDeviceRoster& roster) { return verify_signed_device_roster(id, roster); }};
}

// Secrets are replaced by fixed text, and of the writer only its presence shows. A new secret
// field must be redacted here in the same way.
std::string debug_form(const PairwiseRecords& r) {
  return fmt::format(
      "PairwiseRecords {{ owner_device_id: \"{}\", member_device_id: \"{}\", mailbox_key: {}, key_package_key: {}, "
      "local_keypair: <redacted>, locator_key: <redacted>, packet_key: <redacted>, writer: {} }}",
      r.owner_device_id, r.member_device_id, brisel::debug_form(r.mailbox_key), brisel::debug_form(r.key_package_key),
      r.writer ? "Some(<redacted>)" : "None");
}

std::optional<std::uint32_t> message_slot_subkey(std::uint32_t slot) {
  if (slot >= kMailboxMessageSlots) return std::nullopt;
  return slot;
}
std::optional<std::uint32_t> ack_slot_subkey(std::uint32_t message_slot) {
  if (message_slot >= kMailboxMessageSlots) return std::nullopt;
  // Acknowledgements follow the 65 owner subkeys: message slot 0 is answered at 65 and slot 63 at
  // 128. Slot 64 is the index and has no acknowledgement.
  return kMailboxOwnerSubkeys + message_slot;
}
std::optional<std::uint32_t> package_slot_subkey(std::uint32_t slot) {
  if (slot >= kKeyPackageSlots) return std::nullopt;
  return slot;
}
std::optional<std::uint32_t> claim_slot_subkey(std::uint32_t package_slot) {
  if (package_slot >= kKeyPackageSlots) return std::nullopt;
  // Claims follow the 32 package slots, so package slot 0 is claimed at 32 and slot 31 at 63.
  return kKeyPackageOwnerSubkeys + package_slot;
}

// Both devices call this with their own private key and the other's public key and get the same
// shared secret. The IDs must be passed by role, not by who is local: with owner and member
// swapped, both keys come out different.
TextResult<std::pair<SecretBytes, SecretBytes>> derive_pairwise_mailbox_keys(std::string_view local_private_key,
                                                                             std::string_view peer_public_key,
                                                                             std::string_view owner_identity_id,
                                                                             std::string_view owner_device_id,
                                                                             std::string_view member_device_id) {
  if (!id_length_ok(owner_identity_id) || !id_length_ok(owner_device_id) || !id_length_ok(member_device_id) ||
      owner_device_id == member_device_id) {
    return Err(pairwise_text("The pairwise mailbox identity or device context is invalid."));
  }
  auto local = decode_key32(local_private_key, "The local device encryption key is malformed");
  if (!local) return Err(local.error());
  auto peer = decode_key32(peer_public_key, "The peer device encryption key is malformed");
  if (!peer) return Err(peer.error());
  if (all_zero(peer->view())) return Err(pairwise_text("The peer device encryption key is invalid."));
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Err(pairwise_text("The peer device encryption key is invalid."));
  SecretBytes shared(32);
  // libsodium refuses an all-zero result (a low-order peer point) itself.
  if (crypto_scalarmult(shared.data(), local->data(), peer->data()) != 0 || all_zero(shared.view())) {
    return Err(pairwise_text("The peer device encryption key is invalid."));
  }
  const hpke::SecretBytes salt = salt_bytes();
  // The raw X25519 output is not used as a key itself; it is first condensed with the salt, and
  // the expansions below bind it to the three IDs.
  const hpke::SecretBytes prk = hpke::hkdf_extract(hpke::view(salt), shared.view());
  hpke::SecretBytes prefix = salt;
  put_length_prefixed(prefix, owner_identity_id);
  put_length_prefixed(prefix, owner_device_id);
  put_length_prefixed(prefix, member_device_id);
  auto locator = expand(prk, prefix, "record-locator", "Could not derive the pairwise mailbox locator key.");
  if (!locator) return Err(locator.error());
  auto packet = expand(prk, prefix, "packet-encryption", "Could not derive the pairwise mailbox encryption key.");
  if (!packet) return Err(packet.error());
  // Locator key first, packet key second. Both have the same type, so the compiler would not
  // notice callers unpacking them the wrong way round.
  return std::pair<SecretBytes, SecretBytes>{std::move(*locator), std::move(*packet)};
}

// Both sides must pass, and the local one is checked first, so its refusal is reported when
// neither is usable.
TextResult<void> check_mailbox_devices(const DevicePairContext& context, bool create, const RosterChecks& checks) {
  auto local = check_side(context.local_identity_id, context.local_roster, context.local_credential, checks,
                          "The local device is revoked or unlisted and cannot use the mailbox.");
  if (!local) return local;
  auto peer = check_side(context.peer_identity_id, context.peer_roster, context.peer_credential, checks,
                         "The peer device is revoked or unlisted and cannot use the mailbox.");
  if (!peer) return peer;
  // Checked only when creating. A member naming its own device is refused later, when
  // derive_pairwise_mailbox_keys finds equal device IDs.
  if (create && context.peer_credential.body.device_id == context.local_credential.body.device_id) {
    return Err(pairwise_text("A device cannot create a mailbox to itself."));
  }
  return {};
}

TextResult<void> require_device_roster(bool fresh, std::string_view identity_id, const SignedDeviceRoster& roster,
                                       const RosterChecks& checks) {
  return fresh ? checks.require_fresh_device_roster(identity_id, roster)
               : checks.require_messaging_roster(identity_id, roster);
}

std::string strip_key_text(std::string message, const SecretBytes& key) {
  // An empty key would encode to empty text, which is found at every position, and the loop below
  // would never advance.
  if (key.empty()) return message;
  std::string key_text = brisel::encode_base64url(key.view());
  std::size_t at = message.find(key_text);
  if (at == std::string::npos) {
    brisel::secure_wipe(key_text.data(), key_text.size());
    return message;
  }
  // Built in a buffer of its own, sized once (the result is never longer), so that the input,
  // which held the key pairwise_text, can be wiped whole.
  constexpr std::string_view kRedacted = "<redacted>";
  std::string out;
  out.reserve(message.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = message.find(key_text, from)) {
    // Copies the stretch between the previous key and this one, then resumes the search behind the
    // match. Several occurrences are all replaced, and the tail is added after the loop.
    out.append(message, from, at - from);
    out.append(kRedacted);
    from = at + key_text.size();
  }
  out.append(message, from, std::string::npos);
  brisel::secure_wipe(message.data(), message.size());
  brisel::secure_wipe(key_text.data(), key_text.size());
  return out;
}

// For errors of calls that received the key as an argument, whose text might repeat it.
std::string api_error_text(const brisel::BriselAPIError& error, const SecretBytes& key) {
  return strip_key_text(error.to_string(), key);
}

// A coroutine that takes its arguments by value: they live in its frame, so the references into
// `context` held below stay valid across both awaits.
boost::asio::awaitable<TextResult<PairwiseRecords>> derive_pairwise_records(brisel::BriselAPI api,
                                                                            DevicePairContext context, bool as_owner,
                                                                            RosterChecks checks) {
  using R = TextResult<PairwiseRecords>;
  // `as_owner` doubles as `create`, so the self-mailbox check runs only for the owner.
  if (auto ok = check_mailbox_devices(context, as_owner, checks); !ok) co_return R(Err(ok.error()));

  // The key pair's public half must be this device's ID.
  auto public_text = identity_id_from_keypair(context.local_signing_key.view());
  if (!public_text) co_return R(Err(public_text.error()));
  if (*public_text != context.local_credential.body.device_id) {
    co_return R(Err(pairwise_text("The local Brisel device key does not match its signed credential.")));
  }
  auto keypair = brisel::read_keypair_json(context.local_signing_key.view());
  if (!keypair) co_return R(Err(pairwise_text("The local Brisel device signing key is invalid.")));
  if (keypair->kind != brisel::CRYPTO_KIND_BRS0) {
    co_return R(Err(pairwise_text("The local device uses an unsupported Brisel crypto kind.")));
  }

  const auto& local_public = context.local_credential.body.encryption_public_key;
  if (!local_public) co_return R(Err(pairwise_text("The local signed device credential has no encryption key.")));
  auto local_public_bytes = brisel::decode_base64url(*local_public);
  if (!local_public_bytes || local_public_bytes->size() != 32 || all_zero(*local_public_bytes)) {
    co_return R(Err(pairwise_text("The local device encryption key is invalid.")));
  }
  {
    auto secret = decode_key32(context.local_encryption_key.view(), "malformed");
    std::array<std::uint8_t, 32> derived{};
    // Recomputes the public key from the private one. With a mismatched pair the peer, working
    // from the signed public key, would arrive at a different shared secret and so at different
    // records. The block's braces end the decoded private key's lifetime before the awaits.
    const bool matches = secret && sodium_init() >= 0 && crypto_scalarmult_base(derived.data(), secret->data()) == 0 &&
                         std::equal(derived.begin(), derived.end(), local_public_bytes->begin());
    if (!matches) {
      co_return R(Err(pairwise_text("The local device encryption private key does not match its signed credential.")));
    }
  }
  const auto& peer_public = context.peer_credential.body.encryption_public_key;
  if (!peer_public) co_return R(Err(pairwise_text("The peer signed device credential has no encryption key.")));
  auto peer_public_bytes = brisel::decode_base64url(*peer_public);
  if (!peer_public_bytes || peer_public_bytes->size() != 32 || all_zero(*peer_public_bytes)) {
    co_return R(Err(pairwise_text("The peer device encryption key is invalid.")));
  }

  // Roles are resolved once, and everything below uses them instead of local and peer. If A opens
  // as owner towards B, and B as member towards A, both get owner A and member B.
  const DeviceCredential& owner = as_owner ? context.local_credential : context.peer_credential;
  const DeviceCredential& member = as_owner ? context.peer_credential : context.local_credential;
  const std::string& owner_identity = as_owner ? context.local_identity_id : context.peer_identity_id;
  auto owner_key = brisel::typed_from_text<brisel::PublicKey>(owner.body.device_public_key);
  if (!owner_key) co_return R(Err(pairwise_text("The mailbox owner device key is malformed.")));
  auto member_key = brisel::typed_from_text<brisel::PublicKey>(member.body.device_public_key);
  if (!member_key) co_return R(Err(pairwise_text("The mailbox member device key is malformed.")));
  // The record is derived from the owner's public key, the schema from the member's, and the
  // pairwise keys from the device IDs. Requiring each ID to be the text of its key keeps those
  // inputs about the same two devices.
  if (owner_key->kind != brisel::CRYPTO_KIND_BRS0 || member_key->kind != brisel::CRYPTO_KIND_BRS0 ||
      brisel::typed_key_display(*owner_key) != owner.body.device_id ||
      brisel::typed_key_display(*member_key) != member.body.device_id) {
    co_return R(Err(pairwise_text("A mailbox device ID does not match its signed Brisel public key.")));
  }

  auto member_id = api.generate_member_id(*member_key);
  if (!member_id) {
    co_return R(Err(fmt::format("Could not derive the mailbox recipient member ID: {}", member_id.error().to_string())));
  }
  // 65 owner subkeys followed by 64 for the member, 129 in all. The counts must agree with
  // ack_slot_subkey, and since the record key is derived from the schema, changing them leads to
  // another record.
  auto made_mailbox_schema =
      brisel::new_dht_schema_smpl(kMailboxOwnerSubkeys, {{member_id->value, kMailboxMemberSubkeys}});
  if (!made_mailbox_schema) {
    co_return R(Err(
        fmt::format("Could not define the Brisel mailbox schema: {}", made_mailbox_schema.error().to_string())));
  }
  const brisel::DHTSchema mailbox_schema = std::move(*made_mailbox_schema);
  // The same layout with 32 subkeys for each side, matching claim_slot_subkey.
  auto made_key_package_schema =
      brisel::new_dht_schema_smpl(kKeyPackageOwnerSubkeys, {{member_id->value, kKeyPackageMemberSubkeys}});
  if (!made_key_package_schema) {
    co_return R(Err(fmt::format("Could not define the Brisel key-package schema: {}",
                                made_key_package_schema.error().to_string())));
  }
  const brisel::DHTSchema key_package_schema = std::move(*made_key_package_schema);

  auto keys = derive_pairwise_mailbox_keys(context.local_encryption_key.view(), *peer_public, owner_identity,
                                           owner.body.device_id, member.body.device_id);
  if (!keys) co_return R(Err(keys.error()));
  // References into `keys`, not copies; the locator key is needed for both error texts below and
  // may be moved out only after them.
  auto& [locator_key, packet_key] = *keys;

  // The locator key serves as the record's encryption secret, while the packet key is not given to
  // the API and goes only into the result.
  const brisel::SharedSecret encryption{brisel::CRYPTO_KIND_BRS0, brisel::BareSharedSecret(locator_key.view())};
  auto mailbox_key = co_await api.get_dht_record_key(mailbox_schema, *owner_key, encryption);
  if (!mailbox_key) {
    co_return R(Err(fmt::format("Could not derive the pairwise Brisel mailbox: {}",
                                api_error_text(mailbox_key.error(), locator_key))));
  }
  // Same owner and secret as the mailbox; only the schema sets the two records apart.
  auto key_package_key = co_await api.get_dht_record_key(key_package_schema, *owner_key, encryption);
  if (!key_package_key) {
    co_return R(Err(fmt::format("Could not derive the peer-scoped key-package record: {}",
                                api_error_text(key_package_key.error(), locator_key))));
  }

  // Filled by position, with neighbours of the same type: mailbox before key package, locator key
  // before packet key. The key pair is copied, not moved, because the writer below may need it
  // again.
  PairwiseRecords records{owner.body.device_id,
                          member.body.device_id,
                          mailbox_schema,
                          key_package_schema,
                          std::move(*mailbox_key),
                          std::move(*key_package_key),
                          *keypair,
                          std::move(locator_key),
                          std::move(packet_key),
                          std::nullopt};
  // Both roles keep the local key pair, but only the owner gets a writer; for a member it stays
  // empty.
  if (as_owner) records.writer = *keypair;
  co_return records;
}

}  // namespace zantle::mailbox
