// A file carried by the conversation pump itself, with the attachment calls bound to the real
// store on both instances: chunk packets sealed into the mailbox outbox, delivered and accepted
// on the peer, their acknowledgements marking the sender's chunks stored, until both sides are
// complete and the peer reads the file back.
#include <gtest/gtest.h>

#include "src/attachments/attachment_services.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/rich/rich_records.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::attachments {
namespace {

class AttachmentPumpTransfer : public conversation_testing::RichPair {
 protected:
  StoredAttachmentServices stored;
  const std::string announcing = "9b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d77";
};

TEST_F(AttachmentPumpTransfer, TheFileCrossesInChunkPacketsUntilBothSidesAreComplete) {
  negotiate();
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, announcing, RichEvent{RichEvent::Text{"a file"}}));
  ASSERT_EQ(pump_and_carry(a), 1u);
  const TransferContext ca = *messaging_context_for_contact(a.book, a.contact());
  const TransferContext cb = *messaging_context_for_contact(b.book, b.contact());
  const std::uint64_t now = *unix_now_checked();
  const auto file = testing::file_bytes(9 * 6144 + 100);
  auto d = seal_attachment_chunks(a.store, ca, secure_store::testing::uuid_n(1), "r.bin", "application/octet-stream",
                                  file, now);
  ASSERT_TRUE(d) << d.error();
  // The announcing message owns the attachment; the peer registered its descriptor on receipt.
  secure_store::ExtensionUpdate link{rich::rich_scope(a.book.identity_id, a.book.device_id), {}, {}};
  const std::string marker = "\"" + announcing + "\"";
  link.writes.push_back({"attachment-intent-" + d->attachment_id, brisel::SecretBytes(secure_store::text_bytes(marker))});
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&link, 1)));
  ASSERT_TRUE(register_incoming_transfer(b.store, cb, *d, now));

  std::size_t packets = 0;
  for (int tick = 0; tick < 6; ++tick) {
    ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, stored));
    auto queued = outbox(a);
    if (queued.empty()) break;
    EXPECT_LE(queued.size(), 8u);
    ConversationEvents events(b.book, groups, stored);
    for (auto& q : queued) {
      auto ack = conversation_testing::deliver(a, b, q.delivery.packet, events);
      ASSERT_TRUE(ack) << ack.error().error;
      ASSERT_TRUE(apply_rich_acknowledgement(a.book, a.contact(), a.store, *ack, stored));
      ASSERT_TRUE(secure_store::acknowledge_outgoing_delivery(a.store, q.delivery.peer_device_id, q.slot, *ack));
      ++packets;
    }
  }
  EXPECT_EQ(packets, 10u);
  auto sent = get_transfer_summary(a.store, ca, d->attachment_id);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->completed);
  auto whole = read_verified_attachment(b.store, cb, d->attachment_id);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), whole->data(), whole->data() + whole->size()));
}

}  // namespace
}  // namespace zantle::attachments
