// The conversations' attachment calls over the real store, between two befriended instances: the
// sender's windows carried to the receiver's chunk packets, acknowledgements back, the progress the
// message list reads and the pump's transfer list.
#include <gtest/gtest.h>

#include "src/attachments/attachment_services.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/identity/unix_clock.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/conversation_support.hpp"

namespace zantle::attachments {
namespace {

using secure_store::testing::uuid_n;

// Gives an empty string on success and the error text otherwise, so a test can compare the exact
// refusal in one expression.
std::string outcome_of_receive(StoredAttachmentServices& files, conversation_testing::Instance& to,
                               const brisel::Bytes& frame) {
  auto r = files.receive_attachment_chunk(to.book, to.contact(), to.store, frame);
  return r ? std::string() : r.error();
}

// The file is ten full chunks and one byte, so it needs 11 chunks, the last holding a single byte.
// That is more than the 8 requested per window, so one window cannot finish the transfer.
TEST(AttachmentServicesBinding, ChunksCrossThroughTheSeamUntilBothSidesAreComplete) {
  conversation_testing::Instance a{3}, b{4};
  conversation_testing::befriend(a, b);
  StoredAttachmentServices files;
  const TransferContext ca = *messaging_context_for_contact(a.book, a.contact());
  const TransferContext cb = *messaging_context_for_contact(b.book, b.contact());
  const std::uint64_t now = *unix_now_checked();
  const auto file = testing::file_bytes(10 * 6144 + 1);
  auto d = seal_attachment_chunks(a.store, ca, uuid_n(1), "r.bin", "application/octet-stream", file, now);
  ASSERT_TRUE(d) << d.error();
  const std::string& id = d->attachment_id;

  EXPECT_FALSE(files.attachment_held(a.store, ca, id));
  // An id that has no transfer in this store counts as held, while the one just sealed does not.
  EXPECT_TRUE(files.attachment_held(a.store, ca, uuid_n(2)));
  EXPECT_TRUE(files.outgoing_transfer_available(a.store, ca, id));
  EXPECT_TRUE(files.transfer_exists(a.store, ca, id));
  auto listed = files.list_pair_transfers(a.store, ca);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().outgoing);
  EXPECT_FALSE(listed->front().completed);

  // Before the descriptor is registered the receiver has nowhere to put a chunk.
  auto first = files.attachment_send_window(a.store, ca, id, 8, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome_of_receive(files, b, first->front().frame), std::string(text::kTransferUnavailable));
  ASSERT_TRUE(register_incoming_transfer(b.store, cb, *d, now));
  // The receiver now knows the transfer, but as an incoming one, so it is not available there for
  // sending.
  EXPECT_FALSE(files.outgoing_transfer_available(b.store, cb, id));

  // The limit of 10 rounds stops a window that never empties from hanging the test; the completion
  // checks after the loop then fail.
  for (int rounds = 0; rounds < 10; ++rounds) {
    auto window = files.attachment_send_window(a.store, ca, id, 8, now);
    ASSERT_TRUE(window) << window.error();
    if (window->empty()) break;
    for (const auto& chunk : *window) {
      auto received = files.receive_attachment_chunk(b.book, b.contact(), b.store, chunk.frame);
      ASSERT_TRUE(received) << received.error();
      // A chunk is acknowledged only after the receiver has accepted it, with the index and intent
      // id taken from the same window entry.
      ASSERT_TRUE(files.acknowledge_attachment_chunk(a.store, ca, id, chunk.index, chunk.intent_id, now));
    }
  }
  // The last argument picks the direction: true for the sender's outgoing transfer, false for the
  // receiver's incoming one.
  auto sent = files.transfer_summary(a.store, ca, id, true);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->completed);
  EXPECT_EQ(sent->received_chunks, 11u);
  auto got = files.transfer_summary(b.store, cb, id, false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->verified);
  EXPECT_EQ(got->received_chunks, 11u);
  auto whole = read_verified_attachment(b.store, cb, id);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), whole->data(), whole->data() + whole->size()));
  EXPECT_EQ(files.load_attachment_descriptor(b.store, cb, id)->sha256, d->sha256);

  // Retention removes both complete transfers once it has passed.
  ASSERT_TRUE(files.expire_attachment_transfers(a.store, ca, now + 10, 5));
  EXPECT_FALSE(files.transfer_exists(a.store, ca, id));
  EXPECT_FALSE(files.transfer_summary(a.store, ca, id, true));
}

}  // namespace
}  // namespace zantle::attachments
