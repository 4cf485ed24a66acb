// The pump's attachment branch over a scripted attachments side: chunk packets follow the stored
// announcing message, at most 8 a tick; queued ones are re-offered without a second row; their
// acknowledgements end them; an orphaned transfer's packets leave the outbox; the packet budget.
#include <gtest/gtest.h>

#include <set>

#include "src/conversations/send_checks.hpp"
#include "src/rich/rich_records.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

// Watches how the pump turns offered chunks into outbox packets, with a scripted double deciding
// what is offered. `sending` hands out the frames not yet acknowledged, the pump seals and queues
// them, and `carry_chunks` delivers them to `b`, where `receiving` records them, then returns the
// acknowledgements to `a`. Acknowledged frames drop out of the next offer, so tests alternate
// pumping and carrying. The pump ties the transfer to its announcing message through a marker
// record that the fixture writes into the store.
constexpr std::string_view kChunkedAttachment = "2b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e01";

brisel::Bytes chunk_frame(std::uint32_t index, std::size_t size = 64) {
  brisel::Bytes frame{'B', 'A', 'T', 'T'};
  // The filler is the index plus one, so neighboring frames differ and a mixed-up order shows:
  // frame 0 is filled with 1, frame 7 with 8. The four leading bytes count towards `size`.
  frame.resize(size, static_cast<std::uint8_t>(index + 1));
  return frame;
}

// One outgoing transfer of `chunks` frames; remembers what was acknowledged and received.
class ChunkingAttachments final : public AttachmentServices {
 public:
  // Public, so a test can add or replace frames between two pumps and change what the next window
  // offers.
  std::vector<brisel::Bytes> chunks;
  // Set to false, the transfer vanishes from the list and from both availability answers at once,
  // as an orphaned transfer would.
  bool exists = true;
  // A set, so an acknowledgement that comes twice counts once. Its size is compared with the
  // number of frames to tell when the transfer is complete.
  std::set<std::uint32_t> acknowledged;
  std::vector<brisel::Bytes> received;
  std::size_t expiry_runs = 0;

  EventResult<void> receive_attachment_chunk(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                             brisel::ByteView packet) override {
    received.emplace_back(packet.begin(), packet.end());
    return {};
  }
  bool attachment_held(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return false;
  }
  bool outgoing_transfer_available(secure_store::SecureStore&, const attachments::TransferContext&,
                                   std::string_view) override {
    return exists;
  }
  EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore&, const attachments::TransferContext&,
                                                 std::string_view, std::uint32_t chunk_index, std::string_view,
                                                 std::uint64_t) override {
    acknowledged.insert(chunk_index);
    return {};
  }
  EventResult<void> expire_attachment_transfers(secure_store::SecureStore&, const attachments::TransferContext&,
                                                std::uint64_t, std::optional<std::uint64_t>) override {
    ++expiry_runs;
    return {};
  }
  bool transfer_exists(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return exists;
  }
  EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore&,
                                                             const attachments::TransferContext&) override {
    if (!exists) return std::vector<PairTransfer>{};
    // The last value reports completion: 8 of 10 frames acknowledged is incomplete, 10 of 10
    // complete.
    return std::vector<PairTransfer>{{std::string(kChunkedAttachment), true, acknowledged.size() == chunks.size()}};
  }
  EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore&,
                                                         const attachments::TransferContext&,
                                                         std::string_view) override {
    // The descriptor claims full chunks of 6,144 bytes whatever the frames really measure: ten
    // frames of 64 bytes are described as 61,440 bytes.
    const std::uint64_t size = chunks.size() * 6144;
    return RichAttachment{std::string(kChunkedAttachment), "f.bin", "application/octet-stream", size,
                          static_cast<std::uint32_t>(chunks.size()), 6144, identity_testing::b64_of(32, 1),
                          identity_testing::b64_of(32, 2)};
  }
  EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore&,
                                                                   const attachments::TransferContext&,
                                                                   std::string_view, std::size_t window,
                                                                   std::uint64_t) override {
    std::vector<AttachmentChunk> next;
    // Offers the lowest frames without an acknowledgement, including those already queued, so the
    // pump itself has to avoid queuing them twice. With ten frames and a window of 8 it offers 0
    // to 7, and after their acknowledgement 8 and 9.
    for (std::uint32_t i = 0; i < chunks.size() && next.size() < window; ++i) {
      // The ID is derived from the index, so a frame keeps it from one offer to the next; frame 10
      // ends in `00000000000a`. With a fresh ID per offer, a repeated frame would look like a new
      // packet.
      if (!acknowledged.contains(i)) next.push_back({fmt::format("9b7e6d8c-1f2a-4c3b-9d4e-{:012x}", i), i, chunks[i]});
    }
    return next;
  }
  std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore&,
                                                            const attachments::TransferContext&, std::string_view,
                                                            bool) override {
    return std::nullopt;
  }
};

class AttachmentPackets : public RichPair {
 protected:
  ChunkingAttachments sending;
  ChunkingAttachments receiving;
  const std::string announcing = "9b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d00";

  void SetUp() override {
    RichPair::SetUp();
    // Chunks are refused for a pair that is not negotiated, so this has to come before anything is
    // queued.
    negotiate();
    // The message that announced the attachment, stored by the peer.
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, announcing, RichEvent{RichEvent::Text{"a file"}}));
    // The text has to be delivered and acknowledged here; while it is not, the chunks of its
    // attachment are held back.
    ASSERT_EQ(pump_and_carry(a), 1u);
    secure_store::ExtensionUpdate u{rich::rich_scope(a.book.identity_id, a.book.device_id), {}, {}};
    // The record's content is a JSON string, so the quotation marks belong to it. A plain text
    // message plays the announcing part, which is why the marker is written by hand under the
    // attachment's ID.
    const std::string marker = "\"" + announcing + "\"";
    u.writes.push_back({"attachment-intent-" + std::string(kChunkedAttachment),
                        brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(marker.data()),
                                                             marker.size()))});
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&u, 1)));
  }
  rich::RichIndex index_of_a() {
    auto index = rich::load_rich_index(a.store, rich::rich_scope(a.book.identity_id, a.book.device_id));
    EXPECT_TRUE(index && *index);
    return index && *index ? **index : rich::RichIndex{};
  }
  EventResult<void> pump_a() { return pump_rich_session(a.book, a.contact(), a.store, groups, sending); }
  // Carries every outbox packet to b and applies the acknowledgements on a.
  void carry_chunks() {
    ConversationEvents events(b.book, groups, receiving);
    // The same loop carries texts and chunks, whatever the outbox holds at the time.
    for (auto& d : outbox(a)) {
      auto ack = deliver(a, b, d.delivery.packet, events);
      ASSERT_TRUE(ack) << ack.error().error;
      // Two sides have to learn of the acknowledgement: this call passes it to `sending`, and the
      // next one ends the delivery in the outbox. An ASSERT that fails here leaves just this
      // helper, so a caller that loops must check for it.
      ASSERT_TRUE(apply_rich_acknowledgement(a.book, a.contact(), a.store, *ack, sending));
      ASSERT_TRUE(secure_store::acknowledge_outgoing_delivery(a.store, d.delivery.peer_device_id, d.slot, *ack));
    }
  }
};

TEST_F(AttachmentPackets, ChunksGoEightATickAndEndWithTheirAcknowledgements) {
  for (std::uint32_t i = 0; i < 10; ++i) sending.chunks.push_back(chunk_frame(i));
  ASSERT_TRUE(pump_a());
  EXPECT_EQ(outbox(a).size(), 8u);
  EXPECT_EQ(index_of_a().packets.size(), 8u);
  // The next tick re-offers the 8 queued packets (no second row) and makes no new one.
  ASSERT_TRUE(pump_a());
  EXPECT_EQ(outbox(a).size(), 8u);
  EXPECT_EQ(index_of_a().packets.size(), 8u);

  carry_chunks();
  ASSERT_EQ(receiving.received.size(), 8u);
  // The frames arrive unsealed, byte for byte, and in index order.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(receiving.received[i], chunk_frame(i)) << i;
  EXPECT_EQ(sending.acknowledged, (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(index_of_a().packets.empty()) << "an acknowledged chunk's evidence ends";
  EXPECT_TRUE(outbox(a).empty());

  ASSERT_TRUE(pump_a());
  // Ten frames less the eight acknowledged ones leave 8 and 9.
  EXPECT_EQ(outbox(a).size(), 2u);
  // The transfer disappears: its queued packets leave the outbox and the index.
  sending.exists = false;
  ASSERT_TRUE(pump_a());
  EXPECT_TRUE(outbox(a).empty());
  EXPECT_TRUE(index_of_a().packets.empty());
}

TEST_F(AttachmentPackets, NoChunkBeforeTheAnnouncingMessageIsStoredOrOverTheBudget) {
  // Another announcing message that the peer has not stored yet holds its chunks back.
  const std::string unsent = "9b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, unsent, RichEvent{RichEvent::Text{"later"}}));
  secure_store::ExtensionUpdate u{rich::rich_scope(a.book.identity_id, a.book.device_id), {}, {}};
  const std::string marker = "\"" + unsent + "\"";
  // The record has the same ID as the one written in SetUp and replaces it, so the transfer now
  // waits for `unsent`, not for the message already stored.
  u.writes.push_back({"attachment-intent-" + std::string(kChunkedAttachment),
                      brisel::SecretBytes(brisel::ByteView(reinterpret_cast<const std::uint8_t*>(marker.data()),
                                                           marker.size()))});
  ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&u, 1)));
  sending.chunks.push_back(chunk_frame(0));
  ASSERT_TRUE(pump_a());
  EXPECT_EQ(outbox(a).size(), 1u) << "only the announcing text itself";
  EXPECT_TRUE(index_of_a().packets.empty());
  carry_chunks();
  ASSERT_TRUE(pump_a());
  // The chunk needed a second pump: the first could queue just the text, and its acknowledgement
  // came with the carry in between.
  EXPECT_EQ(index_of_a().packets.size(), 1u) << "stored now: its chunk follows";
  carry_chunks();

  // A sealed chunk of exactly 8,112 bytes goes; one byte more is refused and nothing is kept.
  auto target = messaging_target_for_contact(a.book, a.contact());
  auto key = outgoing_packet_key(target->pair);
  const mailbox::PacketMetadata meta{*parse_uuid(unsent), *parse_uuid(a.contact().conversation_id), 1, 1, 2};
  // Seals one byte to measure what sealing adds; the size less one is that overhead. The times in
  // the metadata do not matter, as this packet is not delivered.
  auto one = mailbox::seal_message_packet(brisel::Bytes{1}, meta, *key);
  ASSERT_TRUE(one) << one.error();
  const std::size_t overhead = one->size() - 1;
  // Frame 0 is marked as acknowledged, so the window offers frame 1 alone. Its size plus the
  // overhead is exactly the limit.
  sending.chunks = {chunk_frame(0), chunk_frame(1, rich::kMaxPacketBytes - overhead)};
  sending.acknowledged = {0};
  ASSERT_TRUE(pump_a());
  ASSERT_EQ(outbox(a).size(), 1u);
  EXPECT_EQ(outbox(a)[0].delivery.packet.size(), rich::kMaxPacketBytes);
  carry_chunks();
  // The two earlier frames are acknowledged by now, so the oversized one is the only frame on
  // offer and the empty outbox below speaks for it alone.
  sending.chunks.push_back(chunk_frame(2, rich::kMaxPacketBytes - overhead + 1));
  auto refused = pump_a();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The encrypted attachment chunk exceeds the network record budget; its local copy was kept.");
  EXPECT_TRUE(outbox(a).empty());
  EXPECT_TRUE(index_of_a().packets.empty());
}

// More chunks than the peer's incoming queue holds: each stored chunk leaves the queue, so the
// later ones and a text after them are still taken in.
TEST_F(AttachmentPackets, StoredChunksLeaveTheIncomingQueue) {
  auto inbox_rows = [&] {
    auto n = secure_store::query_store_count(b.store.db, "SELECT COUNT(*) FROM delivery_inbox", {});
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  // The count is compared with this starting value, not with zero, so rows left by the setup do
  // not matter.
  const auto rows_before = inbox_rows();
  // Eight more than the queue's limit per peer. If stored chunks kept their rows, the queue would
  // be full before the last ones arrived.
  const std::size_t count = secure_store::kMaxInboxRowsPerPeer + 8;
  for (std::uint32_t i = 0; i < count; ++i) sending.chunks.push_back(chunk_frame(i, 16));
  while (sending.acknowledged.size() < count) {
    const auto acknowledged = sending.acknowledged.size();
    ASSERT_TRUE(pump_a());
    carry_chunks();
    // A fatal failure inside `carry_chunks` returns from that helper alone, so the loop has to
    // stop itself.
    if (HasFatalFailure()) return;
    // Each round must acknowledge something new. Without this check a stalled transfer would keep
    // the loop running forever.
    ASSERT_GT(sending.acknowledged.size(), acknowledged);
  }
  EXPECT_EQ(receiving.received.size(), count);
  EXPECT_EQ(inbox_rows(), rows_before);

  // A text after them still arrives and leaves the queue too.
  const std::string later = "9b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, later, RichEvent{RichEvent::Text{"still here"}}));
  ASSERT_TRUE(pump_a());
  ASSERT_EQ(outbox(a).size(), 1u);
  carry_chunks();
  EXPECT_EQ(inbox_rows(), rows_before);
  EXPECT_EQ(receiving.received.size(), count);
}

// A pair whose negotiation has not selected attachments (here: not negotiated yet) stores no chunk
// and leaves the packet unacknowledged.
class AttachmentsNotSelected : public RichPair {
 protected:
  ChunkingAttachments receiving;
};

TEST_F(AttachmentsNotSelected, ChunkIsRefusedAndNotStored) {
  // States the premise: if the session were ready, the refusal below would not show what it is
  // meant to show.
  ASSERT_NE(session_of(b).negotiation.stage, NegotiationStage::Ready);
  auto target = messaging_target_for_contact(a.book, a.contact());
  ASSERT_TRUE(target) << target.error();
  auto key = outgoing_packet_key(target->pair);
  ASSERT_TRUE(key) << key.error();
  auto now = unix_now_checked();
  ASSERT_TRUE(now);
  // Dated from now to one hour ahead, so the packet's times give no other reason to refuse it.
  const mailbox::PacketMetadata meta{*parse_uuid("9b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d05"),
                                     *parse_uuid(a.contact().conversation_id), 1, *now, *now + 3600};
  // Sealed by hand with the pair's key, so a well-formed chunk reaches `b` without the sender's
  // pump having to agree to it.
  auto packet = mailbox::seal_message_packet(chunk_frame(0), meta, *key);
  ASSERT_TRUE(packet) << packet.error();
  ConversationEvents events(b.book, groups, receiving);
  auto ack = deliver(a, b, *packet, events);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().error, "Attachment transfer is not enabled for this device pair.");
  // The refusal comes before the attachment services are called, so the chunk did not get as far
  // as the receiving side.
  EXPECT_TRUE(receiving.received.empty());
}

// A device that never queued anything of its own has no rich index; its pair's transfers (the
// received ones among them) still expire on every tick of a ready session.
class ReceivingOnly : public RichPair {
 protected:
  ChunkingAttachments calls;
  // The fixture's own session work uses the same double, so negotiation may already have raised
  // the expiry count.
  AttachmentServices& attachment_calls() override { return calls; }
};

TEST_F(ReceivingOnly, TransfersExpireWithoutAQueueIndex) {
  calls.exists = false;
  negotiate();
  for (Instance* i : {&a, &b}) {
    auto index = rich::load_rich_index(i->store, rich::rich_scope(i->book.identity_id, i->book.device_id));
    ASSERT_TRUE(index);
    // Loading succeeds and yields no index, which differs from a failed load. This is the state
    // the test depends on, and it is checked on both instances before the pump.
    ASSERT_FALSE(*index);
    // Taken just before the pump, so that exactly one expiry run is charged to it, whatever ran
    // earlier or for the other instance.
    const std::size_t before = calls.expiry_runs;
    ASSERT_TRUE(pump_rich_session(i->book, i->contact(), i->store, groups, calls));
    EXPECT_EQ(calls.expiry_runs, before + 1);
  }
}

}  // namespace
}  // namespace zantle::conversation_testing
