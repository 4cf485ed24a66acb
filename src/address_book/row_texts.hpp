#pragma once
// Rows of the window's list models built from address-book data: the open conversation's queued
// messages, the own roster's devices and the group list. Plain projections; nothing is changed.
#include <cstdint>
#include <optional>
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
  std::string third;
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

// One entry of the group list as the conversation layer builds it.
struct GroupListEntry {
  std::uint64_t first_counter = 0;
  std::string first_text;
  std::uint64_t second_counter = 0;
  std::string second_text;
  std::string local_identity_id;
  std::string local_device_id;
  std::optional<std::uint8_t> state;  // 255 in its one-byte code when absent
  bool flag = false;
};

struct GroupRow {
  std::string first;
  std::string second;
  std::string third;
  std::string fourth;
  bool local = false;
  bool state = false;
  bool last = false;
  friend bool operator==(const GroupRow&, const GroupRow&) = default;
};

inline constexpr std::string_view kQueuedWaiting = "Waiting to encrypt and send";
inline constexpr std::string_view kQueuedDeviceChanged = "Device changed \u00b7 review before resending";

void queued_message_rows(std::span<const PendingMessage> messages, const SavedContact& open_contact,
                         std::vector<MessageRow>& rows);
void roster_device_rows(std::span<const DeviceRosterEntry> entries, const AddressBook& book,
                        std::vector<RosterDeviceRow>& rows);
void group_rows(std::span<const GroupListEntry> entries, const AddressBook& book, std::vector<GroupRow>& rows);

}  // namespace zantle
