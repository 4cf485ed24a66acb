#pragma once
// Safety numbers (20 hexadecimal digits from the two identity IDs) and the verified state of a
// contact, which holds only while the stored number still matches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

std::string safety_number(std::string_view identity_a, std::string_view identity_b);
bool contact_is_verified(std::string_view own_identity_id, const SavedContact& contact);
bool contact_id_is_verified(const AddressBook& book, std::int32_t contact_id);
brisel::Result<std::string, std::string> mark_contact_verified(AddressBook& book, std::int32_t contact_id);

// The contact's device to talk to: the active device of the saved conversation, else the active
// device with the smallest ID; none when the roster has no active device.
std::optional<std::string> select_peer_device(std::string_view own_identity_id, std::string_view own_device_id,
                                              std::string_view contact_identity_id,
                                              std::string_view saved_conversation_id,
                                              const SignedDeviceRoster& roster);

}  // namespace zantle
