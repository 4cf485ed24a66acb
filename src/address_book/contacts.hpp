#pragma once
// Contacts of the address book: local ids, version stamps, tombstones, card import, the repair
// of a loaded book, the merge of a synchronised book, and the local trust state that never
// travels between devices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

inline constexpr std::uint64_t kMaxVersionClock = 18446744073708551613ull;
inline constexpr std::int32_t kMaxContactId = 2147483647;

brisel::Result<VersionStamp, std::string> next_version_stamp(AddressBook& book);
brisel::Result<std::int32_t, std::string> add_contact(AddressBook& book, std::string name, std::string phone,
                                                      std::string email, std::string identity_id);
brisel::Result<void, std::string> record_contact_tombstone(AddressBook& book, std::string_view sync_id);
brisel::Result<std::int32_t, std::string> add_contact_from_card(AddressBook& book, const ContactShareCard& card);
void normalize_address_book(AddressBook& book);
void merge_address_book(AddressBook& local, AddressBook incoming);
void carry_local_contact_state(std::string_view own_identity_id, SavedContact& incoming, const SavedContact* existing);
void carry_local_trust_into_import(AddressBook& imported, const AddressBook& current);
brisel::Result<void, std::string> rebind_provisional_device_marker(AddressBook& book, std::string_view marker,
                                                                   std::string_view device_id);
// The smallest next_contact_id the contacts allow: one past the largest id (held at the maximum), at least 1.
std::int32_t next_contact_id_floor(const AddressBook& book);
// Full Unicode lower case of every script (ICU, root locale), for ordering names.
std::string lower_case_name(std::string_view name);
// An explicit copy of a contact (its roster record key is secret and move-only).
SavedContact copy_contact(const SavedContact& c);

}  // namespace zantle
