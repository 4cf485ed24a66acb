/*
 * Takes fingerprints of address-book state and compares them later, so that work begun on one
 * state is not applied to another. start_root_operation_with_context digests the live book and
 * hands that digest to the controller with the two generations and the reply kind;
 * root_operation_still_applies recomputes the digest from the window's book and then applies the
 * checks of that kind. contact_context_digest does the same job on a narrower scale, for one
 * contact. The rest is a bytewise text ordering, a roster search and the wiping of recovered
 * identity data.
 */
#include "src/root_operations/context_digests.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "brisel-core/src/types/base64url.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/identity/device_roster.hpp"
#include "src/records/record_json.hpp"

namespace zantle {
namespace {

// Compares the shared length as unsigned bytes and lets the size decide a tie, so "ab" sorts
// before "abc" and the result does not depend on locale.
int compare_bytes(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

void hash_text(crypto_hash_sha256_state& state, std::string_view text) {
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

// The parts are hashed in a fixed order, and both the capture and the later check go through this
// function. A part added here therefore makes a pending operation stale whenever that part
// changes.
brisel::Result<std::array<std::uint8_t, 32>, std::string> root_operation_context_digest(const AddressBook& book) {
  auto json = records::encode_record_compact(book);
  if (!json) return brisel::Err(fmt::format("Could not capture the root-operation context: {}", json.error()));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  hash_text(state, json->view());
  // The encoded book is needed only for the hash, so its text is wiped at once and not held
  // through the remaining steps.
  json->wipe();
  const unsigned char locked = book.storage_locked ? 1 : 0;
  crypto_hash_sha256_update(&state, &locked, 1);
  if (book.identity_keypair) hash_text(state, book.identity_keypair->view());
  if (book.sync) {
    auto sync = records::encode_record_compact(*book.sync);
    if (!sync) {
      // This exit skips the final hash step, so the partial state, which has already absorbed the
      // key text, is cleared by hand.
      sodium_memzero(&state, sizeof state);
      return brisel::Err(fmt::format("Could not capture the migration context: {}", sync.error()));
    }
    hash_text(state, sync->view());
  } else {
    hash_text(state, "null");
  }
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

// Builds a JSON array by hand, for example ["id","dev","addr",null,null] when neither credential
// exists. Quoting each text through the JSON library keeps the boundaries between elements
// unambiguous.
std::string contact_context_digest(const AddressBook& book, const SavedContact& contact) {
  std::string text = "[";
  bool encoded = true;
  // Gives "null" for a missing credential; a failed encoding is noted in the shared flag, since
  // the lambda can return only text.
  auto credential_json = [&](const std::optional<DeviceCredential>& credential) {
    if (!credential) return std::string("null");
    auto c = records::encode_record_compact(*credential);
    if (!c) {
      encoded = false;
      return std::string();
    }
    return c->str();
  };
  try {
    text += nlohmann::json(book.identity_id).dump() + ",";
    text += nlohmann::json(book.device_id).dump() + ",";
    text += nlohmann::json(contact.zantle_address).dump() + ",";
  } catch (const nlohmann::json::exception&) {
    encoded = false;  // text that is not UTF-8
  }
  text += credential_json(book.device_credential) + ",";
  auto target = messaging_target_for_contact(book, contact);
  text += credential_json(target ? std::optional<DeviceCredential>(target->peer_device) : std::nullopt) + "]";
  // A partly built array is never hashed: after any encoding failure the input is emptied, and the
  // function still returns a digest and no error.
  if (!encoded) text.clear();
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return brisel::encode_base64url(digest);
}

// The digest must match for every kind; the generations and roster freshness count only where the
// kind asks for them. If pairing began at generation 4 and is now 5, kinds 2 and 9 are refused,
// while kind 4 looks only at the roster. A missing book or a digest that cannot be computed also
// counts as no longer applying.
bool root_operation_still_applies(const RootOperationWindowState& window, const std::array<std::uint8_t, 32>& digest,
                                  std::uint64_t pairing_generation, std::uint64_t network_generation,
                                  std::uint8_t reply_kind) {
  if (!window.book) return false;
  const AddressBook& book = *window.book;
  auto now = root_operation_context_digest(book);
  if (!now || *now != digest) return false;
  const bool same_pairing = window.pairing_generation == pairing_generation;
  const bool same_network = window.attached && window.network_generation == network_generation;
  // A lambda, so the roster is checked only for the kinds that need it, and at the time of
  // judging, not of starting.
  auto fresh_roster = [&] {
    return book.device_roster && require_fresh_device_roster(book.identity_id, *book.device_roster).has_value();
  };
  switch (reply_kind) {
    case 2:
      return same_pairing && fresh_roster();
    case 3:
    case 7:
    case 8:
      return same_network;
    case 4:
      return fresh_roster();
    case 9:
      return same_pairing && same_network;
    // Kinds without a case rest on the digest alone, so a new kind that depends on pairing or
    // network state needs its own case.
    default:
      return true;
  }
}

// To find further matches, call again from the position after the last hit. Compare the result
// with `end` before dereferencing it.
std::vector<DeviceRosterEntry>::const_iterator find_active_roster_entry(std::vector<DeviceRosterEntry>::const_iterator from,
                                                                        std::vector<DeviceRosterEntry>::const_iterator end,
                                                                        std::string_view device_id) {
  return std::find_if(from, end, [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential.body.device_id == device_id;
  });
}

brisel::Result<void, std::string> start_root_operation_with_context(RootOperationController& controller,
                                                                    const AddressBook& live, AddressBook copy,
                                                                    RootOperationBody operation,
                                                                    std::uint64_t pairing_generation,
                                                                    std::uint64_t network_generation,
                                                                    std::uint8_t reply_kind) {
  // The digest comes from the live book and not from `copy`, because the live book is what the
  // later check is made against. It is taken first, so a failure returns before the controller is
  // involved.
  auto digest = root_operation_context_digest(live);
  if (!digest) return brisel::Err(digest.error());
  return controller.start_root_operation(*digest, pairing_generation, network_generation, reply_kind, std::move(copy),
                                         std::move(operation));
}

// A strict ordering usable for sorting: ("a","z") comes before ("b","a"), and equal pairs are not
// less than each other.
bool text_pair_less(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
  if (const int c = compare_bytes(a.first, b.first); c != 0) return c < 0;
  return compare_bytes(a.second, b.second) < 0;
}

namespace {
void wipe_recovered_text(std::string& text) {
  // The whole buffer, not only the current length: an earlier, longer value may linger past it.
  brisel::secure_wipe(text.data(), text.capacity());
  text.clear();
}
}  // namespace

// Works in place: the contacts stay in the list with emptied fields. A new sensitive field in the
// record must be added here, or it will be skipped.
void wipe_recovered_identity(RecoveryPayload& recovered) {
  wipe_recovered_text(recovered.identity_id);
  // The key texts are secret holders: replacing them wipes what they held.
  recovered.root_keypair = brisel::SecretString();
  recovered.sync_key = brisel::SecretString();
  recovered.roster_record_key = brisel::SecretString();
  wipe_recovered_text(recovered.profile.name);
  wipe_recovered_text(recovered.profile.phone);
  wipe_recovered_text(recovered.profile.email);
  for (auto& contact : recovered.contacts) {
    wipe_recovered_text(contact.name);
    wipe_recovered_text(contact.phone);
    wipe_recovered_text(contact.email);
    wipe_recovered_text(contact.zantle_address);
    contact.roster_record_key = brisel::SecretString();
  }
}

// The deleter wipes before it frees, on whichever thread releases the last reference. It also runs
// if the shared pointer cannot allocate its own bookkeeping, so the record is wiped in that case
// too.
std::shared_ptr<RecoveryPayload> share_recovered_identity(RecoveryPayload recovered) {
  return std::shared_ptr<RecoveryPayload>(new RecoveryPayload(std::move(recovered)), [](RecoveryPayload* p) {
    wipe_recovered_identity(*p);
    delete p;
  });
}

}  // namespace zantle
