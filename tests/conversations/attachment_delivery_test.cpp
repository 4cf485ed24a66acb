// A file staged on one instance through the broker, announced by a queued attachment event and
// carried in chunk packets by the real mailbox jobs over the in-memory DHT to the other instance,
// which registered the transfer with the event and reads the file back byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brisel-core/src/types/base64url.hpp"
#include "src/attachments/attachment_services.hpp"
#include "src/attachments/attachment_store.hpp"
#include "src/attachments/upload_staging.hpp"
#include "src/conversations/conversation_deletion.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/rich/rich_records.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/mailbox_pair.hpp"

namespace zantle::conversation_testing {
namespace {

using nlohmann::json;

// Drives a file from staging on one instance to a verified read on the other, with the stored
// attachment services in place of a scripted double. `stage` uploads through the JSON broker and
// yields an attachment ID, `announcement` wraps its descriptor in an event, and
// `queue_rich_intent` ties the two to a message. The pair has to negotiate first, and the
// announcement has to be received before chunks go out. One services object serves both instances;
// which side it acts for is decided by the book and store passed to each call.
class AttachmentDelivery : public MailboxPair {
 protected:
  attachments::StoredAttachmentServices stored;
  AttachmentServices& attachment_calls() override { return stored; }

  json broker(Instance& i, const json& request) {
    auto answer = stored.run_attachment_operation(i.book, i.store, request);
    EXPECT_TRUE(answer) << request.dump() << ": " << answer.error();
    // A failed operation has been reported with its request by now; the caller gets a null JSON
    // value.
    if (!answer) return json();
    return json::parse(answer->view());
  }
  // Stages `file` with `from`'s broker for its contact in pieces of 49,152 bytes; the attachment ID.
  std::string stage(Instance& from, brisel::ByteView file, const std::string& token) {
    broker(from, {{"op", "attachment_begin"}, {"contact_id", from.contact().id}, {"transfer_id", token},
                  {"name", "notes.bin"}, {"mime", "application/octet-stream"}, {"size", file.size()}});
    // The offset moves by 49,152 while the index counts pieces from 0. A file of 49,153 bytes
    // would go up as pieces of 49,152 and 1; an empty file would send none.
    for (std::size_t at = 0, index = 0; at < file.size(); at += 49152, ++index) {
      const std::size_t n = std::min<std::size_t>(49152, file.size() - at);
      broker(from, {{"op", "attachment_upload"}, {"token", token}, {"index", index},
                    {"data_b64", brisel::encode_base64url(file.subspan(at, n))}});
    }
    // The attachment ID is known once the upload is finished. Until then the token given as
    // `transfer_id` at the start identifies the upload.
    return broker(from, {{"op", "attachment_finish"}, {"token", token}})["attachment"]["id"].get<std::string>();
  }
  attachments::TransferContext context_of_pair(Instance& i) { return *messaging_context_for_contact(i.book, i.contact()); }
  RichEvent announcement(Instance& from, const std::string& attachment_id, std::string caption) {
    // The descriptor is read from the sender's own store, so the file must have been staged there
    // before it can be announced.
    auto descriptor = stored.load_attachment_descriptor(from.store, context_of_pair(from), attachment_id);
    EXPECT_TRUE(descriptor) << descriptor.error();
    return RichEvent{RichEvent::Attachment{*descriptor, std::move(caption)}};
  }
};

TEST_F(AttachmentDelivery, AFileCrossesTheMailboxAndOpensByteIdentical) {
  negotiate_over_mailbox();
  // 12,365 bytes: two chunks of 6,144 and one of 77, hence the three chunk packets expected below.
  const auto file = attachments::testing::file_bytes(2 * 6144 + 77);
  const std::string attachment_id = stage(a, file, "5f0c2b1e-3a4d-4e5f-8a6b-7c8d9e0f1a21");
  const std::string message_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d41";

  // Without the attachment calls the event is refused; with them the staged upload is accepted by
  // the message in the intent's commit.
  EXPECT_FALSE(queue_rich_intent(a.book, a.contact(), a.store, message_id,
                                 announcement(a, attachment_id, "the notes")));
  // The message ID is the one just refused. It can be used again because the refused attempt left
  // no intent behind under it.
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, message_id, announcement(a, attachment_id, "the notes"),
                                nullptr, &stored));
  auto accepted = attachments::accepted_message_for_attachment(a.book, a.store, attachment_id, a.contact().id);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, message_id);
  // The message ID is new and the attachment calls are present, so the binding to the first
  // message is what refuses this one.
  EXPECT_FALSE(queue_rich_intent(a.book, a.contact(), a.store, "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d42",
                                 announcement(a, attachment_id, "again"), nullptr, &stored))
      << "one staged file announces one message";

  // The announcement crosses first; its receipt lets the chunks follow.
  EXPECT_EQ(tick(a), 1u);
  ASSERT_TRUE(shown_message(b, message_id));
  EXPECT_EQ(shown_message(b, message_id)->content, "the notes\nAttachment: notes.bin");
  // Receiving the event registered the transfer before any chunk arrived. The read below must fail
  // until the chunks are complete.
  auto registered = attachments::get_transfer_summary(b.store, context_of_pair(b), attachment_id);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->received_chunks, 0u);
  EXPECT_FALSE(stored.read_verified_attachment(b.store, context_of_pair(b), attachment_id));

  EXPECT_EQ(tick(a), 3u) << "three chunk packets";
  EXPECT_EQ(tick(a), 0u) << "nothing is sent twice";
  auto sent = attachments::get_transfer_summary(a.store, context_of_pair(a), attachment_id);
  ASSERT_TRUE(sent);
  // Complete on the sending side means that the acknowledgements came back too, all within the
  // tick that sent the chunks.
  EXPECT_TRUE(sent->completed);
  auto whole = stored.read_verified_attachment(b.store, context_of_pair(b), attachment_id);
  ASSERT_TRUE(whole) << whole.error();
  // The form with two end pointers also compares the lengths, so a shorter or longer result fails
  // here.
  EXPECT_TRUE(std::equal(file.begin(), file.end(), whole->data(), whole->data() + whole->size()));
  ASSERT_EQ(whole->size(), file.size());
  // The receiver's broker reads the same bytes for its contact.
  auto read = broker(b, {{"op", "attachment_read"}, {"attachment_id", attachment_id}, {"contact_id", b.contact().id},
                         {"index", 0}});
  // The whole file fits the first piece, so index 0 already reports the end.
  EXPECT_TRUE(read["eof"].get<bool>());
  EXPECT_EQ(*brisel::decode_base64url(read["data_b64"].get<std::string>()), file);

  // Deleting the conversation locally takes the pair's transfers with it, in the same commit.
  auto deleted = delete_conversation_locally(
      b.book, b.contact(), b.store, std::nullopt,
      [this](secure_store::SecureStore& s, const attachments::TransferContext& c)
          -> EventResult<std::vector<secure_store::ExtensionUpdate>> {
        // The services return an optional update while the deletion expects a list. No update
        // becomes an empty list, and an error is passed on. Handing the update back, not
        // committing it here, is what lets it share the conversation's commit.
        auto update = stored.attachment_deletion_updates(s, c);
        if (!update) return brisel::Err(update.error());
        std::vector<secure_store::ExtensionUpdate> out;
        if (*update) out.push_back(std::move(**update));
        return out;
      });
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(attachments::get_transfer_summary(b.store, context_of_pair(b), attachment_id));
  auto catalog = attachments::load_attachment_catalog(b.store);
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->transfers.empty());
}

TEST_F(AttachmentDelivery, AConflictingDescriptorRefusesTheEventAndCommitsNothing) {
  negotiate_over_mailbox();
  const auto file = attachments::testing::file_bytes(100);
  const std::string attachment_id = stage(a, file, "5f0c2b1e-3a4d-4e5f-8a6b-7c8d9e0f1a22");
  // b already holds another descriptor under the same ID for this pair.
  auto other = attachments::testing::descriptor_for(attachments::testing::file_bytes(200), 6144, attachment_id);
  ASSERT_TRUE(attachments::register_incoming_transfer(b.store, context_of_pair(b), other,
                                                      static_cast<std::uint64_t>(clock.now())));
  const std::string message_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d43";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, message_id, announcement(a, attachment_id, ""), nullptr,
                                &stored));
  // Pump, send, poll and receive are run one by one here, so that the receiving step's own error
  // can be inspected.
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, stored));
  send_outbox(a);
  auto polled = nodes.run(mailbox::poll_mailbox(context_of(b), pair_of(b), now()));
  ASSERT_TRUE(polled && polled->size() == 1);
  ConversationEvents events(b.book, groups, stored);
  auto target = messaging_target_for_contact(b.book, b.contact());
  // The route is seen from `b`: its own conversation and address for the contact, with the
  // contact's device as peer.
  const secure_store::ConversationRoute route{b.contact().conversation_id, b.contact().zantle_address,
                                              target->peer_device.body.device_id};
  auto taken = secure_store::receive_conversation_packet(
      b.local(), route, b.store, secure_store::ReceivedPacket{(*polled)[0].packet, (*polled)[0].packet_bytes},
      target->peer_device, events, test_verifier(), clock.now());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().error, "An attachment ID already belongs to a different descriptor.");
  EXPECT_FALSE(shown_message(b, message_id));
  // The refused event is not marked as processed, so it does not count as a duplicate if it is
  // delivered again.
  EXPECT_FALSE(*secure_store::is_event_processed(b.store, b.contact().conversation_id, message_id));
}

TEST_F(AttachmentDelivery, DeletingAQueuedFileMessageCancelsItsIntent) {
  negotiate_over_mailbox();
  const auto file = attachments::testing::file_bytes(300);
  const std::string attachment_id = stage(a, file, "5f0c2b1e-3a4d-4e5f-8a6b-7c8d9e0f1a23");
  const std::string message_id = "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d44";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, message_id, announcement(a, attachment_id, ""), nullptr,
                                &stored));
  // The delete is a message with an ID of its own that names the file message as its target. It is
  // queued before any pump, so the announcement has not reached the outbox yet.
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d45",
                                RichEvent{RichEvent::Delete{message_id}}));
  const std::string scope = rich::rich_scope(a.book.identity_id, a.book.device_id);
  auto index = rich::load_rich_index(a.store, scope);
  ASSERT_TRUE(index && *index);
  // The index drops the message from the pending work, while its intent record stays and is
  // flagged as canceled. Both are checked, since the pump below must not pick the message up
  // again.
  EXPECT_FALSE((*index)->pending.contains(message_id));
  auto intent = read_rich_record<rich::Intent>(a.store, scope, rich::intent_record_id(message_id));
  ASSERT_TRUE(intent && *intent);
  EXPECT_TRUE((*intent)->canceled);
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, stored));
  auto queued = outbox(a);
  ASSERT_EQ(queued.size(), 1u) << "only the delete goes";
  EXPECT_EQ(queued[0].delivery.message_id, "8b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d45");
}

}  // namespace
}  // namespace zantle::conversation_testing
