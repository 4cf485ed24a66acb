// The gates on a rich event's way out: whether the pair's session can carry an event at all, and
// whether a sealed delivery still belongs to the current session, offers, settings and intent.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/conversations/own_history_route.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/rich/rich_records.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

// Attachment calls the test scripts: which attachments are held and which transfers exist.
class ScriptedAttachments final : public AttachmentServices {
 public:
  bool held = false;
  bool transfer = true;
  EventResult<void> receive_attachment_chunk(const AddressBook&, const SavedContact&, secure_store::SecureStore&,
                                             brisel::ByteView) override {
    return {};
  }
  bool attachment_held(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return held;
  }
  bool outgoing_transfer_available(secure_store::SecureStore&, const attachments::TransferContext&,
                                   std::string_view) override {
    return transfer;
  }
  EventResult<void> acknowledge_attachment_chunk(secure_store::SecureStore&, const attachments::TransferContext&,
                                                 std::string_view, std::uint32_t, std::string_view,
                                                 std::uint64_t) override {
    return {};
  }
  EventResult<void> expire_attachment_transfers(secure_store::SecureStore&, const attachments::TransferContext&,
                                                std::uint64_t, std::optional<std::uint64_t>) override {
    return {};
  }
  bool transfer_exists(secure_store::SecureStore&, const attachments::TransferContext&, std::string_view) override {
    return transfer;
  }
  EventResult<std::vector<PairTransfer>> list_pair_transfers(secure_store::SecureStore&,
                                                             const attachments::TransferContext&) override {
    return std::vector<PairTransfer>{};
  }
  EventResult<RichAttachment> load_attachment_descriptor(secure_store::SecureStore&,
                                                         const attachments::TransferContext&,
                                                         std::string_view) override {
    return brisel::Err(std::string("no descriptor"));
  }
  EventResult<std::vector<AttachmentChunk>> attachment_send_window(secure_store::SecureStore&,
                                                                   const attachments::TransferContext&,
                                                                   std::string_view, std::size_t,
                                                                   std::uint64_t) override {
    return std::vector<AttachmentChunk>{};
  }
  std::optional<AttachmentTransferSummary> transfer_summary(secure_store::SecureStore&,
                                                            const attachments::TransferContext&, std::string_view,
                                                            bool) override {
    return std::nullopt;
  }
};

RichAttachment network_attachment(std::uint32_t chunk_bytes = 6144) {
  return RichAttachment{"2b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01",
                        "notes.txt",
                        "text/plain",
                        10000,
                        (10000 + chunk_bytes - 1) / chunk_bytes,
                        chunk_bytes,
                        identity_testing::b64_of(32, 1),
                        identity_testing::b64_of(32, 2)};
}

class SendChecks : public RichPair {
 protected:
  ScriptedAttachments scripted;
  std::string scope_of(Instance& i) { return rich::rich_scope(i.book.identity_id, i.book.device_id); }
  void put(Instance& i, std::string id, std::string_view json) {
    secure_store::ExtensionUpdate u{scope_of(i), {}, {}};
    u.writes.push_back({std::move(id), brisel::SecretBytes(brisel::ByteView(
                                           reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))});
    ASSERT_TRUE(secure_store::commit_extension_updates(i.store, std::span(&u, 1)));
  }
  void drop(Instance& i, std::string id) {
    secure_store::ExtensionUpdate u{scope_of(i), {}, {std::move(id)}};
    ASSERT_TRUE(secure_store::commit_extension_updates(i.store, std::span(&u, 1)));
  }
  EventResult<bool> eligible(const StoredOutgoingDelivery& d, AttachmentServices& with) {
    return delivery_still_eligible(a.book, a.contact(), a.store, d, with, groups);
  }
  // Queues an event on `a` and pumps it into the outbox without carrying it.
  StoredOutgoingDelivery sealed(const std::string& id, RichEvent event) {
    auto q = queue_rich_intent(a.book, a.contact(), a.store, id, std::move(event));
    EXPECT_TRUE(q) << q.error();
    EXPECT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files));
    for (auto& d : outbox(a)) {
      if (d.delivery.message_id == id) return d.delivery;
    }
    ADD_FAILURE() << "no delivery for " << id;
    return {};
  }
};

TEST_F(SendChecks, SendableFollowsTheSessionAndTheProbeEnvelope) {
  const RichEvent text{RichEvent::Text{"hello"}};
  EXPECT_EQ(check_rich_event_sendable(a.book, a.contact(), a.store, text).error(),
            "Finish the current private contact exchange before sending.");
  session_of(a);  // derived and saved, not yet negotiated
  EXPECT_EQ(check_rich_event_sendable(a.book, a.contact(), a.store, text).error(),
            "Update and exchange private contact codes on both devices before sending this message.");
  negotiate();
  EXPECT_TRUE(check_rich_event_sendable(a.book, a.contact(), a.store, text));
  // History controls need a capability no contact session offers.
  EXPECT_EQ(check_rich_event_sendable(a.book, a.contact(), a.store, RichEvent{RichEvent::HistoryRequest{0, 32}})
                .error(),
            "Update and exchange private contact codes on both devices before sending this message.");
  EXPECT_TRUE(check_rich_event_sendable(a.book, a.contact(), a.store,
                                        RichEvent{RichEvent::Attachment{network_attachment(), "caption"}}));
  EXPECT_EQ(check_rich_event_sendable(a.book, a.contact(), a.store,
                                      RichEvent{RichEvent::Attachment{network_attachment(30720), ""}})
                .error(),
            "This attachment uses an older unsupported network layout; its local copy was kept.");
  SavedContact stranger = copy_contact(a.contact());
  stranger.id = 77;
  EXPECT_EQ(check_rich_event_sendable(a.book, stranger, a.store, text).error(),
            "Verify this private contact before using rich messages.");

  // The longest text the probe admits is queued and sealed; one byte more is refused by both.
  std::size_t lo = 1, hi = 8192;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    (check_rich_event_sendable(a.book, a.contact(), a.store, RichEvent{RichEvent::Text{std::string(mid, 'x')}})
         ? lo
         : hi) = mid;
  }
  EXPECT_EQ(check_rich_event_sendable(a.book, a.contact(), a.store, RichEvent{RichEvent::Text{std::string(hi, 'x')}})
                .error(),
            "Message is too long. Shorten it or attach a document.");
  EXPECT_FALSE(queue_rich_intent(a.book, a.contact(), a.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e00",
                                 RichEvent{RichEvent::Text{std::string(hi, 'x')}}));
  const std::string longest = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e01";
  const auto d = sealed(longest, RichEvent{RichEvent::Text{std::string(lo, 'x')}});
  EXPECT_LE(d.packet.size(), rich::kMaxPacketBytes);
  EXPECT_EQ(*eligible(d, files), true);
}

TEST_F(SendChecks, StaleDeliveriesAreNotEligible) {
  negotiate();
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  const std::string text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e11";
  const auto text = sealed(text_id, RichEvent{RichEvent::Text{"t"}});
  EXPECT_EQ(*eligible(text, files), true);

  // A delivery that is no rich packet of this scope passes untouched.
  StoredOutgoingDelivery plain = text;
  plain.message_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9eff";
  EXPECT_EQ(*eligible(plain, files), true);
  // Over the packet budget, or for a contact whose context differs, never.
  StoredOutgoingDelivery oversized = text;
  oversized.packet.resize(rich::kMaxPacketBytes + 1);
  EXPECT_EQ(*eligible(oversized, files), false);
  // One checker keeps an answer only for the very delivery it was given: the same message ID with
  // other bytes is checked anew, both ways.
  {
    DeliveryEligibility together(a.book, a.contact(), a.store, files, groups);
    EXPECT_EQ(*together.delivery_still_eligible(text), true);
    EXPECT_EQ(*together.delivery_still_eligible(oversized), false);
    EXPECT_EQ(*together.delivery_still_eligible(text), true);
  }
  SavedContact stranger = copy_contact(a.contact());
  stranger.id = 77;
  EXPECT_EQ(*delivery_still_eligible(a.book, stranger, a.store, text, files, groups), false);

  // Read receipts switched off behind the queue's back: the queued receipt is stale.
  const std::string read_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e12";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e13",
                                RichEvent{RichEvent::Text{"to read"}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  const auto read = sealed(read_id, RichEvent{RichEvent::Read{"1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e13"}});
  EXPECT_EQ(*eligible(read, files), true);
  put(a, "privacy", R"({"read_receipts":false,"typing_indicators":true})");
  EXPECT_EQ(*eligible(read, files), false);
  // A typing indicator is eligible until it expires.
  const auto typing = sealed("1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e14",
                             RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}});
  EXPECT_EQ(*eligible(typing, files), true);
  clock.advance(10);
  EXPECT_EQ(*eligible(typing, files), false);
  clock.advance(-10);

  // A canceled intent is stale.
  {
    auto held = secure_store::read_extension_record(a.store, scope_of(a), rich::intent_record_id(text_id));
    ASSERT_TRUE(held && *held);
    auto decoded = records::decode_record_json<rich::Intent>((*held)->view());
    ASSERT_TRUE(decoded);
    decoded->canceled = true;
    put(a, rich::intent_record_id(text_id), records::encode_record_compact(*decoded)->view());
    EXPECT_EQ(*eligible(text, files), false);
  }

  // One checker over all of them, reading what they share once, answers as each check alone does.
  {
    DeliveryEligibility together(a.book, a.contact(), a.store, files, groups);
    for (const StoredOutgoingDelivery* d :
         std::initializer_list<const StoredOutgoingDelivery*>{&text, &plain, &oversized, &read, &typing, &text}) {
      auto alone = eligible(*d, files);
      auto shared = together.delivery_still_eligible(*d);
      ASSERT_TRUE(alone && shared) << d->message_id;
      EXPECT_EQ(*shared, *alone) << d->message_id;
    }
  }

  // Store-side faults are messages, not silent answers.
  put(a, "privacy", "{not json");
  EXPECT_EQ(eligible(read, files).error(), "Protected rich state is malformed; it was preserved.");
  drop(a, rich::session_record_id(a.contact().conversation_id));
  EXPECT_EQ(eligible(read, files).error(), "The rich session is unavailable.");
}

// A pass of the pump (one timer tick) reads the privacy settings once for every pair and hands them
// to the sending checks; settings written between two passes (from outside the save, which retires
// at once) are what the next pass reads: a queued read receipt is retired and no longer eligible,
// then a typing indicator once typing goes off too.
TEST_F(SendChecks, APassReadsThePrivacySettingsOnceAndTheNextPassSeesAChange) {
  negotiate();
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  const std::string target_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e51";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, target_id, RichEvent{RichEvent::Text{"to read"}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  const std::string read_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e52";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, read_id, RichEvent{RichEvent::Read{target_id}}));

  const auto delivery_of = [&](const std::string& id) -> std::optional<StoredOutgoingDelivery> {
    for (auto& d : outbox(a)) {
      if (d.delivery.message_id == id) return d.delivery;
    }
    return std::nullopt;
  };
  // Whether the intent is promoted and whether it is canceled.
  const auto intent_of = [&](const std::string& id) -> std::pair<bool, bool> {
    auto held = read_rich_record<rich::Intent>(a.store, scope_of(a), rich::intent_record_id(id));
    EXPECT_TRUE(held && *held) << id;
    if (!held || !*held) return {false, false};
    return {(*held)->promoted, (*held)->canceled};
  };

  // First tick: the receipt is sealed and eligible under the settings the pass read.
  auto first = begin_rich_pump_pass(a.book, a.store);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->privacy, (Privacy{true, true, std::nullopt}));
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files, *first));
  const auto read = delivery_of(read_id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*DeliveryEligibility(a.book, a.contact(), a.store, files, groups, &first->privacy).delivery_still_eligible(*read), true);

  // Between the ticks read receipts go off.
  put(a, "privacy", R"({"read_receipts":false,"typing_indicators":true})");
  EXPECT_EQ(intent_of(read_id), std::pair(true, false)) << "promoted, and nothing retires it between ticks";

  // Second tick: its pass reads the change, retires the receipt with its queued packet, and the
  // sending check refuses it; a typing indicator queued now is promoted and eligible.
  const std::string typing_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e53";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, typing_id,
                                RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}}));
  auto second = begin_rich_pump_pass(a.book, a.store);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->privacy, (Privacy{false, true, std::nullopt}));
  EXPECT_TRUE(intent_of(read_id).second) << "canceled";
  EXPECT_FALSE(delivery_of(read_id)) << "the retired receipt's packet left the outbox";
  ASSERT_TRUE(pump_rich_session(a.book, a.contact(), a.store, groups, files, *second));
  DeliveryEligibility checks(a.book, a.contact(), a.store, files, groups, &second->privacy);
  EXPECT_EQ(*checks.delivery_still_eligible(*read), false);
  const auto typing = delivery_of(typing_id);
  ASSERT_TRUE(typing);
  EXPECT_EQ(*checks.delivery_still_eligible(*typing), true);

  // Typing off between the next two ticks: the third pass retires the indicator; a pass that
  // cannot read the settings pumps nothing and says why.
  put(a, "privacy", R"({"read_receipts":false,"typing_indicators":false})");
  auto third = begin_rich_pump_pass(a.book, a.store);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(intent_of(typing_id).second) << "canceled";
  EXPECT_FALSE(delivery_of(typing_id));
  put(a, "privacy", "{not json");
  EXPECT_EQ(begin_rich_pump_pass(a.book, a.store).error(), "Protected rich state is malformed; it was preserved.");
  EXPECT_EQ(pump_rich_sessions(a.book, a.store, groups, files), 1u);
}

TEST_F(SendChecks, AttachmentChunkPacketsFollowTheirAnnouncingIntent) {
  negotiate();
  const auto text = sealed("1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e21", RichEvent{RichEvent::Text{"carrier"}});
  // A chunk packet record of an attachment, without an intent of its own.
  const std::string chunk_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e22";
  const std::string owner_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e21";
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context);
  auto hash = rich_transcript_hash(session_of(a).negotiation.transcript);
  const rich::PacketRecord chunk{1, *context, chunk_id, "AA", network_attachment().attachment_id, 0u, "queued", *hash};
  put(a, rich::packet_record_id(chunk_id), records::encode_record_compact(chunk)->view());
  StoredOutgoingDelivery delivery = text;
  delivery.message_id = chunk_id;

  EXPECT_EQ(*eligible(delivery, files), false) << "no attachments bound: every attachment is held";
  EXPECT_EQ(*eligible(delivery, scripted), false) << "no announcing intent";
  put(a, "attachment-intent-" + network_attachment().attachment_id, "\"" + owner_id + "\"");
  EXPECT_EQ(*attachment_intent_for(a.book, a.store, network_attachment().attachment_id), owner_id);
  EXPECT_FALSE(*attachment_intent_for(a.book, a.store, "2b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9dff"));
  EXPECT_EQ(*eligible(delivery, scripted), true);
  scripted.held = true;
  EXPECT_EQ(*eligible(delivery, scripted), false);
  scripted.held = false;
  put(a, "attachment-intent-" + network_attachment().attachment_id, "17");
  EXPECT_EQ(attachment_intent_for(a.book, a.store, network_attachment().attachment_id).error(),
            "Protected rich state is malformed; it was preserved.");
}

TEST_F(SendChecks, AcknowledgementWindowListsEligibleSlotsInOrder) {
  // No conversation: an empty window without resolving any target.
  SavedContact bare;
  bare.id = 5;
  auto empty = acknowledgement_window(a.book, bare, a.store, static_cast<std::uint64_t>(clock.now()), files, groups);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  bare.conversation_id = a.contact().conversation_id;
  EXPECT_FALSE(acknowledgement_window(a.book, bare, a.store, static_cast<std::uint64_t>(clock.now()), files, groups));

  negotiate();
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  const auto text = sealed("1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e31", RichEvent{RichEvent::Text{"one"}});
  const auto typing = sealed("1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e32",
                             RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}});
  std::vector<std::uint16_t> slots;
  for (auto& d : outbox(a)) slots.push_back(d.slot);
  ASSERT_EQ(slots.size(), 2u);
  const auto now = static_cast<std::uint64_t>(clock.now());
  EXPECT_EQ(*acknowledgement_window(a.book, a.contact(), a.store, now, files, groups), slots);
  // The expired typing indicator leaves the window; the text stays until its own expiry, which
  // still counts as listed at that very second.
  clock.advance(10);
  EXPECT_EQ(*acknowledgement_window(a.book, a.contact(), a.store, now + 10, files, groups),
            std::vector<std::uint16_t>{slots[0]});
  clock.advance(static_cast<std::int64_t>(text.expires_at_unix) - clock.now());
  EXPECT_EQ(*acknowledgement_window(a.book, a.contact(), a.store, text.expires_at_unix, files, groups),
            std::vector<std::uint16_t>{slots[0]});
  EXPECT_TRUE(acknowledgement_window(a.book, a.contact(), a.store, text.expires_at_unix + 1, files, groups)->empty());
  (void)typing;
}

// The delivery timer lists the outbox once for every pair and asks for each pair's window from
// that listing, with the checker it also sends with: the answer is the pair's own window.
TEST_F(SendChecks, AcknowledgementWindowFromOneListingOfEveryPairIsThePairsOwn) {
  negotiate();
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  const auto text = sealed("1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e41", RichEvent{RichEvent::Text{"one"}});
  (void)sealed("1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e42",
               RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}});
  auto target = messaging_target_for_contact(a.book, a.contact());
  ASSERT_TRUE(target) << target.error();

  // The listing of every pair: this pair's deliveries between copies of its text addressed to
  // another device and filed under another conversation, which a window must pass over.
  const auto listing = [&] {
    auto own = outbox(a);
    EXPECT_EQ(own.size(), 2u);
    std::vector<secure_store::RetryReadyDelivery> all;
    auto foreign_peer = own.front();
    foreign_peer.delivery.peer_device_id = "ZZZ0-other-device";
    foreign_peer.slot = 60;
    auto foreign_conversation = own.front();
    foreign_conversation.delivery.conversation_id = "5b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e40";
    foreign_conversation.slot = 61;
    all.push_back(std::move(foreign_peer));
    for (auto& d : own) all.push_back(std::move(d));
    all.push_back(std::move(foreign_conversation));
    return all;
  };
  for (const std::int64_t later : {0, 10}) {
    SCOPED_TRACE(later);
    clock.advance(later);
    const auto now = static_cast<std::uint64_t>(clock.now());
    auto own = acknowledgement_window(a.book, a.contact(), a.store, now, files, groups);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->size(), later == 0 ? 2u : 1u) << "the typing indicator leaves the window once it expires";
    const auto all = listing();
    {
      DeliveryEligibility fresh(a.book, a.contact(), a.store, files, groups);
      auto window = acknowledgement_window(a.book, a.contact(), a.store, *target, all, fresh);
      ASSERT_TRUE(window) << window.error();
      EXPECT_EQ(*window, *own);
    }
    {
      // The checker the sends of this tick used already answered for the text.
      DeliveryEligibility sending(a.book, a.contact(), a.store, files, groups);
      ASSERT_EQ(*sending.delivery_still_eligible(text), true);
      auto window = acknowledgement_window(a.book, a.contact(), a.store, *target, all, sending);
      ASSERT_TRUE(window) << window.error();
      EXPECT_EQ(*window, *own);
    }
  }
  // No conversation: empty, whatever the listing holds.
  SavedContact bare;
  bare.id = 5;
  DeliveryEligibility checker(a.book, bare, a.store, files, groups);
  auto none = acknowledgement_window(a.book, bare, a.store, *target, listing(), checker);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(SendChecks, AcknowledgementWindowHoldsAFullMailbox) {
  negotiate();
  // 64 plain deliveries fill the peer's mailbox slots; the store refuses a 65th, so the window's
  // own bound of 64 is reached and never passed.
  const auto target = messaging_target_for_contact(a.book, a.contact());
  ASSERT_TRUE(target);
  auto key = outgoing_packet_key(target->pair);
  const auto conversation = *parse_uuid(a.contact().conversation_id);
  const auto now = static_cast<std::uint64_t>(clock.now());
  for (unsigned i = 0; i <= 64; ++i) {
    const auto id = *parse_uuid(fmt::format("3b7e6d8c-1f2a-4c3b-9d4e-{:012x}", i));
    const mailbox::PacketMetadata meta{id, conversation, i + 1, now, now + 3600};
    auto packet = mailbox::seal_message_packet(brisel::Bytes(40, 7), meta, *key);
    ASSERT_TRUE(packet);
    auto admitted = secure_store::enqueue_media_delivery(a.store, b.book.device_id, *packet,
                                                         static_cast<std::int64_t>(now));
    EXPECT_EQ(admitted.has_value(), i < 64) << i;
  }
  auto window = acknowledgement_window(a.book, a.contact(), a.store, now, files, groups);
  ASSERT_TRUE(window) << window.error();
  ASSERT_EQ(window->size(), kMaxAckWindowSlots);
  EXPECT_TRUE(std::is_sorted(window->begin(), window->end()));
}

}  // namespace
}  // namespace zantle::conversation_testing
