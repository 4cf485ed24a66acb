#pragma once
// Rows of the window's list models built from address-book data: the open conversation's queued
// messages and the own roster's devices. Plain projections; nothing is changed. (The group list's
// rows carry the window's own record and are built where the groups are loaded.)
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/records/contacts.hpp"
#include "src/records/delivery.hpp"

namespace zantle {

// A row of the conversation pane's message model.
struct MessageRow {
  std::string first;
  std::string second;
  records::WipedText third;  // the queued message's text: every copy wipes it
  std::string status;
  bool first_flag = false;
  bool second_flag = false;
  bool third_flag = false;
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

struct RosterDeviceRow {
  std::string device_id;
  std::string text;  // "{device ID} · ACTIVE" or "... · REVOKED"
  bool first_flag = false;
  bool this_device = false;
  bool revoked = false;
  friend bool operator==(const RosterDeviceRow&, const RosterDeviceRow&) = default;
};

inline constexpr std::string_view kQueuedWaiting = "Waiting to encrypt and send";
inline constexpr std::string_view kQueuedDeviceChanged = "Device changed \u00b7 review before resending";

void queued_message_rows(std::span<const PendingMessage> messages, const SavedContact& open_contact,
                         std::vector<MessageRow>& rows);
void roster_device_rows(std::span<const DeviceRosterEntry> entries, const AddressBook& book,
                        std::vector<RosterDeviceRow>& rows);

}  // namespace zantle
