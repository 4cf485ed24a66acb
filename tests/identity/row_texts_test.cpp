// Rows of the queued messages and the own roster's devices.
#include <gtest/gtest.h>

#include "src/address_book/row_texts.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

// Turns queued messages and roster entries into display rows and compares them with the expected
// texts and flags, including the exact bytes of the separator.
TEST(AddressBookRowTexts, QueuedMessagesShowAChangedDevicePair) {
  SavedContact contact;
  contact.conversation_id = "conv-now";
  // Three cases against the contact's conv-now: no conversation yet, the same one, and an older
  // one. Just the last counts as a changed device.
  const std::vector<PendingMessage> queued = {{"", "", "", 1, "", "m1", 1, "first"},
                                              {"", "", "", 1, "conv-now", "m2", 2, "second"},
                                              {"", "", "", 1, "conv-before", "m3", 3, "third"}};
  std::vector<MessageRow> rows;
  queued_message_rows(queued, contact, rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (MessageRow{"", "m1", "first", "Waiting to encrypt and send", false, false, true}));
  EXPECT_EQ(rows[1].status, "Waiting to encrypt and send");
  EXPECT_EQ(rows[2].status, "Device changed \u00b7 review before resending");
  // The same text in raw bytes: U+00B7 is C2 B7 in UTF-8, so this holds whatever encoding the
  // compiler gives the literal above.
  EXPECT_EQ(rows[2].status, "Device changed \xc2\xb7 review before resending");
}

TEST(AddressBookRowTexts, RosterDevices) {
  const auto a = new_identity();
  const auto b = new_device(a);
  auto body = body_of(a, {entry_of(a), entry_of(b)}, 2);
  // Setting this revision is what turns the second device's status from ACTIVE to REVOKED.
  body.devices[1].revoked_at_revision = 2;
  AddressBook book;
  book.identity_id = a.identity_id;
  book.device_id = a.device_id;
  std::vector<RosterDeviceRow> devices;
  roster_device_rows(body.devices, book, devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (RosterDeviceRow{a.device_id, a.device_id + " \xc2\xb7 ACTIVE", false, true, false}));
  EXPECT_EQ(devices[1], (RosterDeviceRow{b.device_id, b.device_id + " \xc2\xb7 REVOKED", false, false, true}));
}

}  // namespace
}  // namespace zantle
