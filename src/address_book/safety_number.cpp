/*
 * Computes the number two people compare to verify each other, and records and rechecks that
 * verification on a contact. mark_contact_verified stores the identity and number it confirmed,
 * and contact_is_verified recomputes the number on each call, so a change of either identity ends
 * the verified state without any flag being reset. Marking also ties the contact to a conversation
 * with one of its active devices.
 */
#include "src/address_book/safety_number.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "src/address_book/contacts.hpp"
#include "src/identity/device_roster.hpp"
#include "src/records/text_forms.hpp"

namespace zantle {

std::string safety_number(std::string_view identity_a, std::string_view identity_b) {
  // Sorting the two ids makes the number the same on both sides: ("b", "a") and ("a", "b") hash
  // identical bytes.
  const std::string_view a = identity_a < identity_b ? identity_a : identity_b;
  const std::string_view b = identity_a < identity_b ? identity_b : identity_a;
  brisel::Bytes input;
  constexpr std::string_view label = "Zantle safety number v1";
  input.insert(input.end(), label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), a.begin(), a.end());
  // The zero byte keeps the boundary between the ids in the hash; without it "ab" with "c" and "a"
  // with "bc" would give the same input.
  input.push_back(0);
  input.insert(input.end(), b.begin(), b.end());
  const auto digest = sha256(input);
  std::string out;
  // Ten bytes at two digits each give 20 digits; the 02 width keeps leading zeros, so byte 10
  // becomes "0A".
  for (std::size_t i = 0; i < 10; ++i) out += fmt::format("{:02X}", digest[i]);
  return out;
}

bool contact_is_verified(std::string_view own_identity_id, const SavedContact& contact) {
  return contact.locally_verified && contact.peer_roster_locally_trusted && !contact.verified_identity_id.empty() &&
         contact.verified_identity_id == contact.zantle_address &&
         contact.verified_safety_number == safety_number(own_identity_id, contact.zantle_address);
}

bool contact_id_is_verified(const AddressBook& book, std::int32_t contact_id) {
  for (const auto& c : book.contacts) {
    if (c.id == contact_id && contact_is_verified(book.identity_id, c)) return true;
  }
  return false;
}

std::optional<std::string> select_peer_device(std::string_view own_identity_id, std::string_view own_device_id,
                                              std::string_view contact_identity_id,
                                              std::string_view saved_conversation_id,
                                              const SignedDeviceRoster& roster) {
  const DeviceRosterEntry* smallest = nullptr;
  for (const auto& e : roster.body.devices) {
    if (e.revoked_at_revision) continue;
    const auto& device = e.credential.body.device_id;
    // A conversation id cannot be turned back into a device, so it is derived for each active
    // device and compared. A match ends the search at once, even if a smaller device id follows.
    if (derive_conversation_id(own_identity_id, own_device_id, contact_identity_id, device) == saved_conversation_id)
      return device;
    if (!smallest || device < smallest->credential.body.device_id) smallest = &e;
  }
  if (!smallest) return std::nullopt;
  return smallest->credential.body.device_id;
}

brisel::Result<std::string, std::string> mark_contact_verified(AddressBook& book, std::int32_t contact_id) {
  // The stamp is taken before the checks, so a refused call still advances the book clock, but the
  // contact keeps its old version.
  auto stamp = next_version_stamp(book);
  if (!stamp) return brisel::Err(stamp.error());
  auto contact = std::find_if(book.contacts.begin(), book.contacts.end(), [&](auto& c) { return c.id == contact_id; });
  if (contact == book.contacts.end()) return brisel::Err(std::string("The selected contact no longer exists."));
  if (!contact->peer_roster)
    return brisel::Err(std::string("Import a signed Zantle contact card before verifying this identity."));
  if (!contact->peer_roster_locally_trusted)
    return brisel::Err(std::string("Reimport a signed Zantle contact card on this device before verifying this identity."));
  if (auto ok = require_messaging_roster(contact->zantle_address, *contact->peer_roster); !ok)
    return brisel::Err(ok.error());
  std::string number = safety_number(book.identity_id, contact->zantle_address);
  contact->verified_identity_id = contact->zantle_address;
  contact->verified_safety_number = number;
  contact->locally_verified = true;
  // Without a device credential the conversation id is left as it was. If the saved conversation
  // still belongs to an active device, the derivation gives the same id again.
  if (book.device_credential) {
    const auto& own_device = book.device_credential->body.device_id;
    auto device = select_peer_device(book.identity_id, own_device, contact->zantle_address, contact->conversation_id,
                                     *contact->peer_roster);
    if (device)
      contact->conversation_id = derive_conversation_id(book.identity_id, own_device, contact->zantle_address, *device);
  }
  contact->version = std::move(*stamp);
  return number;
}

}  // namespace zantle
