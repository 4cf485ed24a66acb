/*
 * Works out which device a one-to-one message goes to and gathers what is needed to send there. A
 * contact is narrowed to one device, both signed rosters and both credentials are checked, and the
 * result is a pair context from which the packet keys are derived. Fan-out repeats this for each
 * active device, and the route to another own device passes through the same checks as a made-up
 * contact. The session test runs the record checks before it reads the store, and a thread-local
 * scope can keep its answers for the length of a refresh.
 */
#include "src/conversations/messaging_targets.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <tuple>

#include "src/address_book/contacts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/identity/device_roster.hpp"
#include "src/mailbox/pairwise.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"

namespace zantle {
namespace {

using brisel::Err;

const std::string& entry_device(const DeviceRosterEntry& e) { return e.credential.body.device_id; }

// The pointer leads into the roster and lasts only as long as its device list stays unchanged.
// Revoked entries are passed over, so an active entry later in the list with the same id is still
// found.
const DeviceRosterEntry* active_entry(const SignedDeviceRoster& roster, std::string_view device_id) {
  for (const auto& e : roster.body.devices) {
    if (!e.revoked_at_revision && entry_device(e) == device_id) return &e;
  }
  return nullptr;
}

// The answers of the thread's outermost ActiveSessionScope, by book, store and contact.
struct ScopedSessionAnswers {
  // The keys are plain addresses, so answers must not outlive the scope: a later book or contact
  // could sit at the same address and get the old answer.
  bool open = false;
  std::map<std::tuple<const AddressBook*, const secure_store::SecureStore*, const SavedContact*>, bool> answers;
};
// Being per thread, the answers need no lock, and a scope on one thread has no effect on another.
// The counter below is shared by all threads and is therefore atomic.
thread_local ScopedSessionAnswers scoped_answers;
std::atomic<std::uint64_t> session_tests{0};

bool work_out_active_session(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore* store);

}  // namespace

// The member is set from the flag before the body raises it. The first scope on a thread reads
// false and becomes the outer one; a scope nested in it reads true and leaves the answers alone
// when it ends.
ActiveSessionScope::ActiveSessionScope() : outer_(!scoped_answers.open) { scoped_answers.open = true; }

ActiveSessionScope::~ActiveSessionScope() {
  if (!outer_) return;
  scoped_answers.open = false;
  scoped_answers.answers.clear();
}

std::uint64_t active_session_tests() { return session_tests.load(std::memory_order_relaxed); }

// Matches by id only and tests the stored record, not the one passed in, so a copy with a changed
// conversation id still finds its contact. The pointer leads into `book.contacts` and is lost when
// that vector grows.
const SavedContact* find_verified_contact(const AddressBook& book, const SavedContact& contact) {
  for (const auto& stored : book.contacts) {
    if (stored.id == contact.id && contact_is_verified(book.identity_id, stored)) return &stored;
  }
  return nullptr;
}

// The conversation id takes part in the choice of device, so a copy from device_scoped_contact
// carries its device in that field. The chosen id then goes through all the checks of
// messaging_target_for_device.
TargetResult<MessagingTarget> messaging_target_for_contact(const AddressBook& book, const SavedContact& contact) {
  if (!contact.peer_roster) return Err(std::string("Import a current signed Zantle contact card before messaging."));
  auto device = select_peer_device(book.identity_id, book.device_id, contact.zantle_address, contact.conversation_id,
                                   *contact.peer_roster);
  if (!device) return Err(std::string("The contact has no active authorized devices."));
  return messaging_target_for_device(book, contact, *device);
}

// Checks that both rosters are present and fit for messaging, then the own credential, then the
// peer's entry, then the keys. The first failed check gives the error text, so reordering them
// changes which reason the user sees.
TargetResult<MessagingTarget> messaging_target_for_device(const AddressBook& book, const SavedContact& contact,
                                                          std::string_view device_id) {
  if (!book.device_roster) return Err(std::string("Publish a fresh signed device roster before messaging."));
  if (!contact.peer_roster) return Err(std::string("Import a current signed Zantle contact card before messaging."));
  if (auto c = require_messaging_roster(book.identity_id, *book.device_roster); !c) return Err(c.error());
  if (auto c = require_messaging_roster(contact.zantle_address, *contact.peer_roster); !c) return Err(c.error());
  if (!book.device_credential) return Err(std::string("This device has no root-signed Zantle credential."));
  constexpr std::string_view kRevoked = "This device is revoked or missing from the latest signed roster.";
  auto valid = verify_signed_device_roster(book.identity_id, *book.device_roster);
  if (!valid) return Err(valid.error());
  if (!*valid || book.device_roster->body.devices.empty()) return Err(std::string(kRevoked));
  const auto& own = book.device_roster->body.devices;
  // The whole credential is compared, not just the device id. If the roster lists a newer
  // credential for this device, the older one in the book is refused as missing.
  if (std::none_of(own.begin(), own.end(), [&](const DeviceRosterEntry& e) {
        return !e.revoked_at_revision && e.credential == *book.device_credential;
      })) {
    return Err(std::string(kRevoked));
  }
  const DeviceRosterEntry* peer = active_entry(*contact.peer_roster, device_id);
  if (!peer) return Err(std::string("The contact has no active authorized devices."));
  // active_entry matched only the id and the revocation mark; this puts the credential it found to
  // the roster check under the contact's identity.
  auto listed = roster_lists_active_credential(contact.zantle_address, *contact.peer_roster, peer->credential);
  if (!listed) return Err(listed.error());
  if (!*listed) return Err(std::string("The contact device is revoked or missing from its signed roster."));
  if (!book.device_credential->body.encryption_public_key || !peer->credential.body.encryption_public_key) {
    return Err(std::string("Secure messaging requires a current X25519 encryption key for both devices."));
  }
  if (book.device_keypair.empty() || book.device_encryption_key.empty()) {
    return Err(std::string("This device's protected signing or encryption key is unavailable."));
  }
  // The pair holds its own copies and cloned secrets, so it does not depend on the book or the
  // contact staying alive.
  return MessagingTarget{DevicePairContext{book.identity_id, *book.device_credential, *book.device_roster,
                                           book.device_keypair.clone(), book.device_encryption_key.clone(),
                                           contact.zantle_address, peer->credential, *contact.peer_roster},
                         peer->credential};
}

bool contact_has_active_session(const AddressBook& book, const SavedContact& contact,
                                secure_store::SecureStore* store) {
  // Only the book's own contacts are kept: a copy elsewhere may hold other fields at a reused address.
  const std::less<const SavedContact*> before;
  // The test is for an address in the half-open range of the vector's elements. std::less gives a
  // total order even for unrelated pointers, where a plain `<` promises none.
  const bool keep = scoped_answers.open && !book.contacts.empty() && !before(&contact, book.contacts.data()) &&
                    before(&contact, book.contacts.data() + book.contacts.size());
  if (!keep) return work_out_active_session(book, contact, store);
  // The store pointer is part of the key, so the false given without a store is never returned for
  // a call that has one.
  const auto key = std::make_tuple(&book, static_cast<const secure_store::SecureStore*>(store), &contact);
  if (auto it = scoped_answers.answers.find(key); it != scoped_answers.answers.end()) return it->second;
  const bool answer = work_out_active_session(book, contact, store);
  scoped_answers.answers.emplace(key, answer);
  return answer;
}

namespace {

bool work_out_active_session(const AddressBook& book, const SavedContact& contact, secure_store::SecureStore* store) {
  session_tests.fetch_add(1, std::memory_order_relaxed);
  // An own-device route is not looked for among the saved contacts' verified records alone; it
  // qualifies through its own test instead.
  if (!find_verified_contact(book, contact) && !is_own_device_route(book, contact)) return false;
  if (contact.conversation_id.empty() || !book.device_roster || !contact.peer_roster || !book.device_credential) {
    return false;
  }
  if (contact.peer_roster->body.devices.empty()) return false;
  const auto& peers = contact.peer_roster->body.devices;
  // The conversation id must be the one derived for a peer device that is still active. Once that
  // device is revoked the answer is false, whatever group the store holds.
  if (std::none_of(peers.begin(), peers.end(), [&](const DeviceRosterEntry& e) {
        return !e.revoked_at_revision && derive_conversation_id(book.identity_id, book.device_id,
                                                                contact.zantle_address,
                                                                entry_device(e)) == contact.conversation_id;
      })) {
    return false;
  }
  if (!require_messaging_roster(book.identity_id, *book.device_roster)) return false;
  if (!require_messaging_roster(contact.zantle_address, *contact.peer_roster)) return false;
  auto active = roster_lists_active_credential(book.identity_id, *book.device_roster, *book.device_credential);
  if (!active || !*active) return false;
  if (!store) return false;
  return secure_store::conversation_mls_group_ready(*store, contact.conversation_id, book.identity_id, book.device_id,
                                                   book.device_keypair.view());
}

}  // namespace

TargetResult<SavedContact> device_scoped_contact(const AddressBook& book, const SavedContact& contact,
                                                 std::string_view device_id) {
  if (!find_verified_contact(book, contact)) {
    return Err(std::string("Verify the contact before selecting its linked devices."));
  }
  // The target is built only to learn whether the device is usable, and is dropped together with
  // its cloned keys.
  if (auto target = messaging_target_for_device(book, contact, device_id); !target) return Err(target.error());
  SavedContact copy = copy_contact(contact);
  copy.conversation_id = derive_conversation_id(book.identity_id, book.device_id, contact.zantle_address, device_id);
  return copy;
}

// All or nothing: one active device that fails its checks fails the whole list, so a caller never
// gets a partial fan-out. A roster with only revoked devices gives an empty list, not an error.
TargetResult<std::vector<SavedContact>> contact_fanout_devices(const AddressBook& book, const SavedContact& contact) {
  if (!find_verified_contact(book, contact)) {
    return Err(std::string("Verify the contact before selecting its linked devices."));
  }
  if (!contact.peer_roster) return Err(std::string("The contact has no signed device roster."));
  std::vector<std::string> ids;
  for (const auto& e : contact.peer_roster->body.devices) {
    if (!e.revoked_at_revision) ids.push_back(entry_device(e));
  }
  // Sorting puts equal ids side by side for std::unique and makes the order independent of the
  // roster's. The limit then counts distinct devices: 33 active entries with one id repeated come
  // to 32 and pass.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxFanoutDevices) {
    return Err(std::string("The contact has too many active devices for bounded fan-out."));
  }
  std::vector<SavedContact> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto scoped = device_scoped_contact(book, contact, id);
    if (!scoped) return Err(scoped.error());
    out.push_back(std::move(*scoped));
  }
  return out;
}

bool is_own_device_route(const AddressBook& book, const SavedContact& contact) {
  if (contact.id != kOwnDeviceRouteId) return false;
  if (contact.zantle_address != book.identity_id) return false;
  // The route must carry exactly the book's current roster. After a roster change an older route
  // no longer counts and has to be built again with own_device_route_contact.
  if (!contact.peer_roster || !book.device_roster || !(*contact.peer_roster == *book.device_roster)) return false;
  const auto& devices = book.device_roster->body.devices;
  if (devices.empty()) return false;
  // The local device is left out, so a conversation id derived for this device with itself does
  // not make a route.
  return std::any_of(devices.begin(), devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && entry_device(e) != book.device_id &&
           derive_conversation_id(book.identity_id, book.device_id, book.identity_id, entry_device(e)) ==
               contact.conversation_id;
  });
}

TargetResult<DeviceCredential> own_history_route_device(const AddressBook& book, const SavedContact& contact) {
  if (!is_own_device_route(book, contact)) {
    return Err(std::string("History controls require an exact internal own-device route."));
  }
  auto target = messaging_target_for_contact(book, contact);
  if (!target) return Err(target.error());
  return std::move(target->peer_device);
}

TargetResult<brisel::SecretBytes> outgoing_packet_key(const DevicePairContext& pair) {
  if (!pair.peer_credential.body.encryption_public_key) {
    return Err(std::string("The peer device has no signed message-encryption key."));
  }
  // The ids go in as sender first, receiver second. When A sends to B, A passes A's identity, A, B
  // here, and B's incoming_packet_key also passes A's identity, A, B. Swapping the order on one
  // side would break that match.
  auto keys = mailbox::derive_pairwise_mailbox_keys(pair.local_encryption_key.view(),
                                                    *pair.peer_credential.body.encryption_public_key,
                                                    pair.local_identity_id, pair.local_credential.body.device_id,
                                                    pair.peer_credential.body.device_id);
  if (!keys) return Err(keys.error());
  return std::move(keys->second);  // the locator key is wiped with the pair
}

TargetResult<brisel::SecretBytes> incoming_packet_key(const DevicePairContext& pair) {
  if (!pair.peer_credential.body.encryption_public_key) {
    return Err(std::string("The peer device has no signed message-encryption key."));
  }
  auto keys = mailbox::derive_pairwise_mailbox_keys(pair.local_encryption_key.view(),
                                                    *pair.peer_credential.body.encryption_public_key,
                                                    pair.peer_identity_id, pair.peer_credential.body.device_id,
                                                    pair.local_credential.body.device_id);
  if (!keys) return Err(keys.error());
  return std::move(keys->second);
}

TargetResult<SavedContact> own_device_route_contact(const AddressBook& book, std::string_view linked_device_id) {
  if (!book.device_roster) return Err(std::string("Publish a fresh signed device roster before messaging."));
  // Refuses this device itself as well as a revoked or unknown one, since is_own_device_route
  // would not accept a route to any of them.
  if (linked_device_id == book.device_id || !active_entry(*book.device_roster, linked_device_id)) {
    return Err(std::string("The linked device is not an active device of this identity."));
  }
  SavedContact route;
  route.id = kOwnDeviceRouteId;
  route.name = "Linked device";
  route.zantle_address = book.identity_id;
  // The roster is copied whole from the book because is_own_device_route compares the two for
  // equality.
  route.peer_roster = *book.device_roster;
  route.peer_roster_locally_trusted = true;
  route.conversation_id =
      derive_conversation_id(book.identity_id, book.device_id, book.identity_id, linked_device_id);
  return route;
}

}  // namespace zantle
