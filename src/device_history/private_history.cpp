/*
 * Decides which other devices of the account may take part in private history, and keeps the
 * consent records behind that decision. The answer is worked out again at each call: the peer's
 * present roster entry is found first, and the stored consent is then compared with that entry's
 * credential, so an earlier yes does not carry over to a replaced credential. Setting consent
 * commits at once. The list of cached sources follows a path of its own, because it must also work
 * on an installation that the roster marks as revoked.
 */
#include "src/device_history/private_history.hpp"

#include <algorithm>

#include "src/identity/device_credential.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/record_json.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/records/text_error.hpp"

namespace zantle::device_history {
namespace {


// Revocation is stored as a revision number, so only an absent value means active; a stored 0
// would still count as revoked.
bool active(const DeviceRosterEntry& e) { return !e.revoked_at_revision.has_value(); }

}  // namespace

// Missing ids or locked storage give no scope, and the functions below that need one then stop
// before they touch the store.
HistoryResult<std::string> private_history_scope(const AddressBook& book) {
  if (book.identity_id.empty() || book.device_id.empty() || book.storage_locked) return text_error(kNoWritableDevice);
  return history::history_scope(book.identity_id, book.device_id);
}

// Returns a copy of the roster's credential, not one from a consent record, so that callers
// compare against what is valid now.
HistoryResult<DeviceCredential> own_device_history_peer(const AddressBook& book, std::string_view peer_device_id) {
  if (!book.device_roster) return text_error("A fresh own-device roster is required.");
  const auto& roster = *book.device_roster;
  if (auto ok = require_messaging_roster(book.identity_id, roster); !ok) return brisel::Err(ok.error());
  if (!book.device_credential) return text_error("The local device credential is unavailable.");
  if (peer_device_id == book.device_id) return text_error(kNotOwnPeer);
  // Two results in one: the outer tells whether the check could be carried out, the inner whether
  // the signature holds. Testing only the outer would let a wrongly signed roster pass.
  auto valid = verify_signed_device_roster(book.identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return text_error(kNotOwnPeer);
  const auto& devices = roster.body.devices;
  // This device must itself be active, and with the same whole credential. A matching device id
  // alone is not enough, so an old credential stops working once the roster holds a new one.
  if (std::none_of(devices.begin(), devices.end(),
                   [&](const DeviceRosterEntry& e) { return active(e) && e.credential == *book.device_credential; }))
    return text_error(kNotOwnPeer);
  // Revoked entries are skipped during the search, so one with the same id does not hide an active
  // entry.
  auto peer = std::find_if(devices.begin(), devices.end(), [&](const DeviceRosterEntry& e) {
    return active(e) && e.credential.body.device_id == peer_device_id;
  });
  if (peer == devices.end()) return text_error("The own-device peer is revoked or missing from the current roster.");
  return peer->credential;
}

HistoryResult<void> set_private_history_consent(SecureStore& store, const AddressBook& book,
                                                std::string_view peer_device_id, bool enabled) {
  // The peer is checked when consent is withdrawn too: for a device that is no longer active this
  // returns an error and writes nothing.
  auto peer = own_device_history_peer(book, peer_device_id);
  if (!peer) return brisel::Err(peer.error());
  // The whole credential is stored so that later checks can notice a replacement. Withdrawing
  // consent writes a record with enabled set to false and does not remove the old one.
  const history::Consent consent{1, book.identity_id, book.device_id, std::move(*peer), enabled};
  auto scope = private_history_scope(book);
  if (!scope) return brisel::Err(scope.error());
  auto json = records::encode_record_compact(consent);
  if (!json) return text_error(kEncodeFailed);
  secure_store::ExtensionUpdate update{*scope, {}, {}};
  update.writes.push_back({history::consent_record_id(peer_device_id), brisel::SecretBytes(json->bytes())});
  return secure_store::commit_extension_updates(store, std::span(&update, 1));
}

// An empty optional means that no choice was ever stored. A record that does not decode is an
// error and is not taken as a refusal.
HistoryResult<std::optional<history::Consent>> load_history_consent(SecureStore& store, std::string_view scope,
                                                                    std::string_view record_id) {
  auto bytes = secure_store::read_extension_record(store, scope, record_id);
  if (!bytes) return brisel::Err(bytes.error());
  if (!*bytes) return std::optional<history::Consent>();
  // The plaintext is wiped by its SecretBytes on every path.
  auto consent = records::decode_record_json<history::Consent>((*bytes)->view());
  if (!consent) return text_error(kStateMalformed);
  return std::optional(std::move(*consent));
}

HistoryResult<bool> private_history_consent_enabled(SecureStore& store, const AddressBook& book,
                                                    std::string_view peer_device_id) {
  auto peer = own_device_history_peer(book, peer_device_id);
  if (!peer) return brisel::Err(peer.error());
  auto scope = private_history_scope(book);
  if (!scope) return brisel::Err(scope.error());
  auto consent = load_history_consent(store, *scope, history::consent_record_id(peer_device_id));
  if (!consent) return brisel::Err(consent.error());
  // No record counts as no consent, which is a normal answer and not an error.
  if (!*consent) return false;
  return history::private_history_consent_enabled(&**consent, book.identity_id, book.device_id, *peer);
}

HistoryResult<void> require_private_history_consent(SecureStore& store, const AddressBook& book,
                                                    const DeviceCredential& route_credential) {
  auto peer = own_device_history_peer(book, route_credential.body.device_id);
  if (!peer) return brisel::Err(peer.error());
  // The route must present exactly the credential in the roster; the same device id with another
  // credential is turned away. That case and absent consent end in the same message.
  if (*peer == route_credential) {
    auto enabled = private_history_consent_enabled(store, book, route_credential.body.device_id);
    if (!enabled) return brisel::Err(enabled.error());
    if (*enabled) return {};
  }
  return text_error(history::text::kRouteNoConsent);
}

HistoryResult<std::vector<std::string>> list_private_history_peers(SecureStore& store, const AddressBook& book) {
  if (!book.device_roster) return text_error("The current own roster is unavailable.");
  std::vector<std::string> out;
  for (const auto& e : book.device_roster->body.devices) {
    // This device and revoked ones must be left out here: the peer check answers them with an
    // error, and one error fails the whole list.
    if (e.credential.body.device_id == book.device_id || !active(e)) continue;
    auto enabled = private_history_consent_enabled(store, book, e.credential.body.device_id);
    if (!enabled) return brisel::Err(enabled.error());
    if (*enabled) out.push_back(e.credential.body.device_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The local device only has to be listed in the roster, active or not, whereas
// own_device_history_peer insists on an active one. The installation is tied to the account by its
// ids, its keypair and its credential.
HistoryResult<std::vector<std::string>> cached_history_sources(SecureStore& store, const AddressBook& book) {
  auto scope = private_history_scope(book);
  if (!scope) return brisel::Err(scope.error());
  if (!book.device_roster) return text_error("The cached history account roster is unavailable.");
  const auto& roster = *book.device_roster;
  if (auto ok = require_messaging_roster(book.identity_id, roster); !ok) return brisel::Err(ok.error());
  if (!book.device_credential) return text_error("The cached history local credential is unavailable.");
  const auto& local = *book.device_credential;
  constexpr std::string_view unknown = "The cached history does not match this known local installation.";
  if (local.body.identity_id != book.identity_id || local.body.device_id != book.device_id) return text_error(unknown);
  // The device id is derived from the device keypair, so computing it again shows whether the key
  // held here belongs to the id in the address book.
  auto keypair_id = identity_id_from_keypair(book.device_keypair.view());
  if (!keypair_id) return brisel::Err(keypair_id.error());
  if (*keypair_id != book.device_id) return text_error(unknown);
  auto valid = verify_device_credential(book.identity_id, local);
  if (!valid) return brisel::Err(valid.error());
  if (!*valid) return text_error(unknown);
  // Revoked or not: the roster must know this installation.
  if (std::none_of(roster.body.devices.begin(), roster.body.devices.end(),
                   [&](const DeviceRosterEntry& e) { return e.credential == local; }))
    return text_error(unknown);
  std::vector<std::string> out;
  for (const auto& e : roster.body.devices) {
    const auto& id = e.credential.body.device_id;
    if (id == book.device_id || !active(e)) continue;
    // Reads and compares the consent directly: private_history_consent_enabled would go through
    // own_device_history_peer and fail when this device is revoked.
    auto consent = load_history_consent(store, *scope, history::consent_record_id(id));
    if (!consent) return brisel::Err(consent.error());
    if (*consent && history::private_history_consent_enabled(&**consent, book.identity_id, book.device_id, e.credential))
      out.push_back(id);
  }
  // The order has an effect in synchronized_history_rows: the first source holding an event
  // becomes its row's source_device_id.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zantle::device_history
