/*
 * Maintains the contacts of an AddressBook: adds them, imports them from cards, repairs a loaded
 * book and merges one from another device. Local edits take a stamp from next_version_stamp, which
 * advances the shared book clock, and the merge compares those stamps to choose between entries.
 * Verification, conversation ids, trusted rosters and their keys are local state, which
 * carry_local_contact_state strips from an arriving contact and restores from the one already
 * held. A loaded book needs normalize_address_book before new stamps are taken, because that
 * raises the clock to its highest stamp.
 */
#include "src/address_book/contacts.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <set>

#include "src/address_book/contact_card.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {
namespace {

void clear_trust(SavedContact& c) {
  c.locally_verified = false;
  c.verified_identity_id.clear();
  c.verified_safety_number.clear();
  c.conversation_id.clear();
}

std::optional<SignedDeviceRoster> trusted_roster(const SavedContact& c) {
  if (c.peer_roster && c.peer_roster_locally_trusted) return c.peer_roster;
  return std::nullopt;
}

}  // namespace

std::string lower_case_name(std::string_view name) {
  // ICU's full lower case under the root locale (so the user's language never changes the order):
  // every script, the one-to-many mappings (U+0130 to "i" and a combining dot) and the final sigma.
  // A byte sequence that is not UTF-8 becomes U+FFFD.
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  std::string out;
  icu::UnicodeString(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Values are matched by position, so this list must follow the order of SavedContact's fields; two
// swapped strings would still compile.
SavedContact copy_contact(const SavedContact& c) {
  return SavedContact{c.id,
                      c.sync_id,
                      c.version,
                      c.name,
                      c.phone,
                      c.email,
                      c.zantle_address,
                      c.peer_roster,
                      c.peer_roster_locally_trusted,
                      c.roster_record_key.clone(),
                      c.verified_identity_id,
                      c.verified_safety_number,
                      c.locally_verified,
                      c.conversation_id};
}

// The limit is tested before the increment, so a clock equal to kMaxVersionClock still yields one
// last stamp and the next call fails with the book unchanged. If the caller gives up afterwards,
// the clock stays advanced, which leaves a gap but repeats no stamp.
brisel::Result<VersionStamp, std::string> next_version_stamp(AddressBook& book) {
  if (book.clock > kMaxVersionClock) return brisel::Err(std::string("The local sync version counter is exhausted."));
  book.clock += 1;
  return VersionStamp{book.clock, book.device_id};
}

brisel::Result<std::int32_t, std::string> add_contact(AddressBook& book, std::string name, std::string phone,
                                                      std::string email, std::string identity_id) {
  const std::int32_t id = std::max<std::int32_t>(book.next_contact_id, 1);
  if (id == kMaxContactId) return brisel::Err(std::string("The local contact ID space is exhausted."));
  auto stamp = next_version_stamp(book);
  if (!stamp) return brisel::Err(stamp.error());
  book.next_contact_id = id + 1;
  SavedContact c;
  c.id = id;
  c.sync_id = random_uuid_text();
  c.version = std::move(*stamp);
  c.name = std::move(name);
  c.phone = std::move(phone);
  c.email = std::move(email);
  c.zantle_address = std::move(identity_id);
  // The new contact must go at the end, because add_contact_from_card picks it up with
  // contacts.back().
  book.contacts.push_back(std::move(c));
  return id;
}

// Records the deletion without removing the contact from book.contacts. Deleting again restamps
// the existing tombstone instead of adding a second one for the same sync id.
brisel::Result<void, std::string> record_contact_tombstone(AddressBook& book, std::string_view sync_id) {
  auto stamp = next_version_stamp(book);
  if (!stamp) return brisel::Err(stamp.error());
  for (auto& t : book.deleted_contacts) {
    if (t.sync_id == sync_id) {
      t.version = std::move(*stamp);
      return {};
    }
  }
  book.deleted_contacts.push_back(ContactTombstone{std::string(sync_id), std::move(*stamp)});
  return {};
}

// The checks and the stamp come before the first change to a contact, so a refused card leaves the
// list as it was. A known contact is found by identity id, not by name, and is updated in place
// with its local id and sync id intact.
brisel::Result<std::int32_t, std::string> add_contact_from_card(AddressBook& book, const ContactShareCard& card) {
  if (auto ok = verify_contact_card(card); !ok) return brisel::Err(ok.error());
  if (card.identity_id == book.identity_id)
    return brisel::Err(std::string("You cannot add this device's own Zantle identity as a contact."));
  auto existing = std::find_if(book.contacts.begin(), book.contacts.end(),
                               [&](const SavedContact& c) { return c.zantle_address == card.identity_id; });
  const std::optional<SignedDeviceRoster> trusted =
      existing != book.contacts.end() ? trusted_roster(*existing) : std::nullopt;
  if (auto ok = require_messaging_roster(card.identity_id, card.roster); !ok) return brisel::Err(ok.error());
  if (auto ok = check_roster_progression(card.identity_id, trusted, card.roster); !ok) return brisel::Err(ok.error());
  const std::string number = safety_number(book.identity_id, card.identity_id);
  if (existing != book.contacts.end()) {
    auto stamp = next_version_stamp(book);
    if (!stamp) return brisel::Err(stamp.error());
    if (!card.display_name.empty()) existing->name = card.display_name;
    existing->phone = card.phone;
    existing->email = card.email;
    existing->peer_roster = card.roster;
    existing->peer_roster_locally_trusted = true;
    existing->roster_record_key = SecretString(card.roster_record_key);
    // Verification survives a new import only if it was made for this same identity. Otherwise the
    // conversation id is cleared too, even for a contact that was simply not verified yet.
    if (existing->locally_verified && existing->verified_identity_id == existing->zantle_address) {
      existing->verified_safety_number = number;
    } else {
      clear_trust(*existing);
    }
    existing->version = std::move(*stamp);
    return existing->id;
  }
  auto id = add_contact(book, card.display_name.empty() ? "Zantle contact" : card.display_name, card.phone, card.email,
                        card.identity_id);
  if (!id) return brisel::Err(id.error());
  auto& added = book.contacts.back();
  added.peer_roster = card.roster;
  added.peer_roster_locally_trusted = true;
  added.roster_record_key = SecretString(card.roster_record_key);
  return *id;
}

void normalize_address_book(AddressBook& book) {
  // The device id is settled first because the repairs below write it into stamps that lack one.
  if (book.device_id.empty()) {
    if (book.device_credential && !book.device_credential->body.device_id.empty())
      book.device_id = book.device_credential->body.device_id;
    else
      book.device_id = random_uuid_text();
  }
  for (auto& c : book.contacts) {
    if (!c.peer_roster_locally_trusted) {
      c.peer_roster.reset();
      c.roster_record_key = SecretString();
    }
    if (!contact_is_verified(book.identity_id, c)) clear_trust(c);
    if (c.sync_id.empty()) c.sync_id = random_uuid_text();
    if (c.version.device_id.empty()) c.version.device_id = book.device_id;
    if (c.version.clock == 0 && (!c.name.empty() || !c.phone.empty() || !c.email.empty() || !c.zantle_address.empty()))
      c.version.clock = 1;
    // The book clock must end at or above the stamps it holds, or a later edit could look older
    // than what it replaces. With book clock 4, a contact at 7 and a tombstone at 9, this function
    // leaves 9 and the next stamp gets 10.
    book.clock = std::max(book.clock, c.version.clock);
  }
  auto& p = book.profile;
  if (p.version.device_id.empty()) p.version.device_id = book.device_id;
  if (p.version.clock == 0 && (!p.name.empty() || !p.phone.empty() || !p.email.empty())) p.version.clock = 1;
  book.clock = std::max(book.clock, p.version.clock);
  for (auto& t : book.deleted_contacts) {
    if (t.version.device_id.empty()) t.version.device_id = book.device_id;
    book.clock = std::max(book.clock, t.version.clock);
  }
}

// Ids 3 and 8 give 9, and a largest id of 0 or below gives 1. The maximum is returned as it is,
// since adding one would overflow; add_contact then refuses it.
std::int32_t next_contact_id_floor(const AddressBook& book) {
  if (book.contacts.empty()) return 1;
  std::int32_t m = book.contacts.front().id;
  for (const auto& c : book.contacts) m = std::max(m, c.id);
  if (m == kMaxContactId) return kMaxContactId;
  return m + 1 < 2 ? 1 : m + 1;
}

// The trust state that came with the contact is wiped before the early return, so a contact that
// is new here, or whose address differs from the held one, ends up with no roster, key,
// verification or conversation. The roster it brought is only set aside as a candidate.
void carry_local_contact_state(std::string_view own_identity_id, SavedContact& incoming, const SavedContact* existing) {
  std::optional<SignedDeviceRoster> received = std::move(incoming.peer_roster);
  incoming.peer_roster.reset();
  incoming.peer_roster_locally_trusted = false;
  incoming.roster_record_key = SecretString();
  clear_trust(incoming);
  if (!existing || existing->zantle_address != incoming.zantle_address || own_identity_id.empty()) return;
  if (contact_is_verified(own_identity_id, *existing)) {
    incoming.locally_verified = true;
    incoming.verified_identity_id = existing->verified_identity_id;
    incoming.verified_safety_number = existing->verified_safety_number;
    incoming.conversation_id = existing->conversation_id;
  }
  if (existing->peer_roster_locally_trusted) {
    incoming.peer_roster = existing->peer_roster;
    incoming.peer_roster_locally_trusted = incoming.peer_roster.has_value();
    incoming.roster_record_key = existing->roster_record_key.clone();
    // The received roster replaces the held one only if it passes the messaging check and the
    // progression check reports it as newer. The key stays the held one either way.
    if (received && existing->peer_roster && require_messaging_roster(incoming.zantle_address, *received)) {
      auto newer = check_roster_progression(incoming.zantle_address, existing->peer_roster, *received);
      if (newer && *newer) incoming.peer_roster = std::move(received);
    }
  }
}

// Where the incoming stamp is not newer, the local entry stays. Tombstones are merged before
// contacts are filtered, so deletions from both sides count.
void merge_address_book(AddressBook& local, AddressBook incoming) {
  local.clock = std::max(local.clock, incoming.clock);
  for (auto& t : incoming.deleted_contacts) {
    auto found = std::find_if(local.deleted_contacts.begin(), local.deleted_contacts.end(),
                              [&](const ContactTombstone& x) { return x.sync_id == t.sync_id; });
    if (found == local.deleted_contacts.end())
      local.deleted_contacts.push_back(std::move(t));
    else if (version_stamp_newer(t.version, found->version))
      found->version = std::move(t.version);
  }
  if (version_stamp_newer(incoming.profile.version, local.profile.version)) local.profile = std::move(incoming.profile);

  std::map<std::string, SavedContact> by_sync_id;
  std::set<std::string> on_this_device;
  for (auto& c : local.contacts) {
    on_this_device.insert(c.sync_id);
    by_sync_id.insert_or_assign(c.sync_id, std::move(c));
  }
  for (auto& c : incoming.contacts) {
    auto e = by_sync_id.find(c.sync_id);
    if (e != by_sync_id.end()) {
      if (!version_stamp_newer(c.version, e->second.version)) continue;
      // Must run while e->second still holds the local contact, because the assignment below
      // overwrites its trust state.
      carry_local_contact_state(local.identity_id, c, &e->second);
      // The id is local: the incoming one is another device's. The window and the queue of
      // messages waiting for a conversation refer to the contact by the id it has here.
      c.id = e->second.id;
      e->second = std::move(c);
    } else {
      carry_local_contact_state(local.identity_id, c, nullptr);
      std::string key = c.sync_id;
      by_sync_id.emplace(std::move(key), std::move(c));
    }
  }
  std::vector<SavedContact> kept;
  for (auto& [sync_id, c] : by_sync_id) {
    auto t = std::find_if(local.deleted_contacts.begin(), local.deleted_contacts.end(),
                          [&](const ContactTombstone& x) { return x.sync_id == sync_id; });
    // Deletion wins unless the contact carries the newer stamp, so a contact edited after its
    // deletion comes back.
    if (t != local.deleted_contacts.end() && !version_stamp_newer(c.version, t->version)) continue;
    kept.push_back(std::move(c));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SavedContact& a, const SavedContact& b) {
    return lower_case_name(a.name) < lower_case_name(b.name);
  });
  // A contact already on this device keeps its id even when a newly arrived one with the same id
  // sorts before it: its queued messages are filed under that id. Clashes among contacts of the
  // same kind are settled in name order.
  std::set<std::int32_t> taken;
  std::vector<bool> claimed(kept.size(), false);
  // First pass, for local contacts. If a local contact and an arrival both hold id 3 and
  // next_contact_id is 4, the local one claims 3 here, then the second pass gives the arrival 4
  // and sets next_contact_id to 5. A repeated id makes insert report false, which sends its later
  // holder to the second pass as well.
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (on_this_device.contains(kept[i].sync_id) && kept[i].id >= 1) claimed[i] = taken.insert(kept[i].id).second;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (claimed[i]) continue;
    auto& c = kept[i];
    if (c.id < 1 || taken.contains(c.id)) {
      std::int32_t id = std::max<std::int32_t>(local.next_contact_id, 1);
      while (taken.contains(id) && id < kMaxContactId) ++id;
      c.id = id;
      local.next_contact_id = id < kMaxContactId ? id + 1 : kMaxContactId;
    }
    taken.insert(c.id);
  }
  local.contacts = std::move(kept);
  // An arrival may have kept its own free id, say 40, so the counter is raised to at least 41.
  local.next_contact_id = std::max(local.next_contact_id, next_contact_id_floor(local));
}

// Trust carries over only between books of the same non-empty identity. Otherwise existing stays
// null and carry_local_contact_state strips the imported contacts of whatever trust they claimed.
void carry_local_trust_into_import(AddressBook& imported, const AddressBook& current) {
  const bool same_identity = !imported.identity_id.empty() && imported.identity_id == current.identity_id;
  for (auto& c : imported.contacts) {
    const SavedContact* existing = nullptr;
    if (same_identity) {
      auto e = std::find_if(current.contacts.begin(), current.contacts.end(),
                            [&](const SavedContact& x) { return x.sync_id == c.sync_id; });
      if (e != current.contacts.end()) existing = &*e;
    }
    carry_local_contact_state(imported.identity_id, c, existing);
  }
}

brisel::Result<void, std::string> rebind_provisional_device_marker(AddressBook& book, std::string_view marker,
                                                                   std::string_view device_id) {
  // The book must still have no identity, be unlocked and carry the marker as its device id. Only
  // version stamps are rewritten below; book.device_id keeps the marker.
  if (!book.identity_id.empty() || book.storage_locked || book.device_id != marker || device_id.empty())
    return brisel::Err(
        std::string("Local metadata can only be bound during an unchanged empty-profile identity transition."));
  if (marker.empty()) return {};
  auto uuid = parse_uuid(marker);
  // Turning the UUID back into text must reproduce the marker exactly, so another spelling of the
  // same UUID is refused.
  if (!uuid || uuid_is_nil(*uuid) || uuid_text(*uuid) != marker)
    return brisel::Err(std::string("The pre-identity local device marker is not a recognized provisional UUID."));
  const auto rebind = [&](VersionStamp& v) {
    if (v.device_id == marker) v.device_id = std::string(device_id);
  };
  rebind(book.profile.version);
  for (auto& c : book.contacts) rebind(c.version);
  for (auto& t : book.deleted_contacts) rebind(t.version);
  return {};
}

}  // namespace zantle
