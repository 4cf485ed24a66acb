/*
 * Turns queued messages and roster devices into display rows, one row per entry in input order.
 * Both functions append to the caller's vector without clearing it, so a refresh must start from
 * an empty one.
 */
#include "src/address_book/row_texts.hpp"

#include <fmt/format.h>

#include "src/records/record_json.hpp"

namespace zantle {

void queued_message_rows(std::span<const PendingMessage> messages, const SavedContact& open_contact,
                         std::vector<MessageRow>& rows) {
  for (const auto& m : messages) {
    // A message queued for another device pair than the contact's current one is not sent there
    // without review.
    const bool same_pair = m.conversation_id.empty() || m.conversation_id == open_contact.conversation_id;
    rows.push_back({"", m.message_id, m.content, std::string(same_pair ? kQueuedWaiting : kQueuedDeviceChanged), false,
                    false, true});
  }
}

void roster_device_rows(std::span<const DeviceRosterEntry> entries, const AddressBook& book,
                        std::vector<RosterDeviceRow>& rows) {
  for (const auto& e : entries) {
    const auto& id = e.credential.body.device_id;
    const bool revoked = e.revoked_at_revision.has_value();
    rows.push_back({id, fmt::format("{} \u00b7 {}", id, revoked ? "REVOKED" : "ACTIVE"), false, id == book.device_id,
                    revoked});
  }
}

}  // namespace zantle
