// Rich sessions between two instances: offers imported, the three negotiation frames cross, rich
// events flow both ways and acknowledgements release the outbox.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "src/attachments/attachment_services.hpp"
#include "src/conversations/delivery_evidence.hpp"
#include "src/conversations/history_journal.hpp"
#include "src/conversations/incoming_rich.hpp"
#include "src/conversations/rich_state_reads.hpp"
#include "src/device_history/history_frames.hpp"
#include "src/device_history/synchronized_rows.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/history.hpp"
#include "src/records/rich_checks.hpp"
#include "src/rich/rich_records.hpp"
#include "src/secure_store/extension_records.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "tests/attachments/support.hpp"
#include "tests/conversations/rich_pair.hpp"

namespace zantle::conversation_testing {
namespace {

using RichSession = RichPair;

// One conversation is built up step by step, and later steps lean on earlier ones: the reply, the
// reaction, the edit and the receipt point at the first text, and the delete points at the reply.
// Moving the reply or the receipt before the pump that carries the text would name a message b
// does not have yet.
TEST_F(RichSession, NegotiationFramesCrossAndEventsFlowBothWays) {
  // SetUp has imported the offers already, so this shows that an offer alone enables nothing. The
  // capability counts once the negotiation is finished.
  EXPECT_FALSE(contact_supports_capability(a.book, a.contact(), a.store, RichCapability::Reply));
  negotiate();
  EXPECT_TRUE(contact_supports_capability(a.book, a.contact(), a.store, RichCapability::Reply));
  // A finished negotiation does not switch on every capability: DeviceHistory stays unsupported
  // for this contact.
  EXPECT_FALSE(contact_supports_capability(a.book, a.contact(), a.store, RichCapability::DeviceHistory));

  const std::string text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01";
  auto queued = queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"rich hello"}});
  ASSERT_TRUE(queued) << queued.error();
  // The same intent again changes nothing; another event under the same ID is refused.
  EXPECT_EQ(*queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"rich hello"}}),
            text_id);
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"other"}}).error(),
            "This immutable rich intent belongs to different content or recipient.");
  // The last argument is the status to fall back on. Here the rich record gives "queued"; for the
  // unknown ID further down, which was never queued, the same argument comes back as it was given.
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, text_id, "submitted"), "queued");
  // Carrying also applies the acknowledgement, and that is what moves the status from "queued" to
  // "delivered".
  EXPECT_EQ(pump_and_carry(a), 1u);
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, text_id, "submitted"), "delivered");
  // A later "expired" acknowledgement never undoes "stored"; one for another packet is refused.
  ASSERT_TRUE(last_ack);
  // Message ID, sequence and packet digest stay those of the real acknowledgement; just the status
  // differs. The call succeeds, so a late acknowledgement is not an error, yet the status already
  // reached stays.
  auto expired = *last_ack;
  expired.status = mailbox::kAckExpired;
  ASSERT_TRUE(apply_rich_acknowledgement(a.book, a.contact(), a.store, expired, files));
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, text_id, "submitted"), "delivered");
  // One number off is enough for a refusal. The message ID and the digest still match, but the
  // sequence is compared with the saved packet as well.
  auto forged = *last_ack;
  forged.sequence += 1;
  EXPECT_EQ(apply_rich_acknowledgement(a.book, a.contact(), a.store, forged, files).error(),
            "The rich acknowledgement does not match the saved packet.");
  EXPECT_EQ(*outgoing_message_status(a.book, a.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9dff", "submitted"),
            "submitted");
  ASSERT_TRUE(shown_message(b, text_id));
  EXPECT_EQ(shown_message(b, text_id)->content, "rich hello");
  EXPECT_EQ(shown_message(b, text_id)->direction, MessageDirection::Incoming);
  EXPECT_EQ(shown_message(a, text_id)->content, "rich hello");
  EXPECT_EQ(pump_and_carry(a), 0u) << "a promoted intent goes once";

  const std::string reply_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02";
  const std::string reaction_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d03";
  const std::string edit_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d04";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, reply_id,
                                RichEvent{RichEvent::Reply{text_id, "a reply"}}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, reaction_id,
                                RichEvent{RichEvent::Reaction{text_id, "+1"}}));
  // One pump takes both queued events, so the reply and the reaction travel as two packets.
  EXPECT_EQ(pump_and_carry(b), 2u);
  ASSERT_TRUE(shown_message(a, reply_id));
  EXPECT_EQ(shown_message(a, reply_id)->content, "a reply");
  EXPECT_FALSE(shown_message(a, reaction_id)) << "a reaction shows no line of its own";
  auto edit = queue_rich_intent(a.book, a.contact(), a.store, edit_id,
                                RichEvent{RichEvent::Edit{text_id, "rich hello, edited"}});
  ASSERT_TRUE(edit) << edit.error();
  const std::string delete_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d05";
  // Each side changes a message it sent itself: a edits its own text, b deletes its own reply.
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, delete_id, RichEvent{RichEvent::Delete{reply_id}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  EXPECT_EQ(pump_and_carry(b), 1u);

  // Read receipts and typing are off by default; on, they go out.
  const std::string read_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d06";
  EXPECT_EQ(queue_rich_intent(b.book, b.contact(), b.store, read_id, RichEvent{RichEvent::Read{text_id}}).error(),
            "This private receipt or typing indicator is disabled.");
  // The settings are kept in each instance's own store, so switching the indicators on for b does
  // nothing for a.
  ASSERT_TRUE(save_privacy_settings(b.book, b.store, Privacy{true, true, std::nullopt}));
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, read_id, RichEvent{RichEvent::Read{text_id}}));
  // A second receipt for the same message returns the first one's ID.
  EXPECT_EQ(*queue_rich_intent(b.book, b.contact(), b.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d07",
                               RichEvent{RichEvent::Read{text_id}}),
            read_id);
  const std::string typing_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d08";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, typing_id,
                                RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}}));
  // Two packets: the receipt under its first ID and the typing indicator. The repeated receipt
  // above added nothing to the queue.
  EXPECT_EQ(pump_and_carry(b), 2u);
  // The refused save leaves the earlier choice in place, as the loader check below confirms: both
  // flags still on and no retention.
  EXPECT_EQ(save_privacy_settings(a.book, a.store, Privacy{true, true, 86400}).error(),
            "The private retention choice is unsupported.");
  // The synchronized history rows read the privacy settings through this layer's loader.
  const device_history::PrivacyLoader loader = load_privacy_settings;
  // Called through the history layer's own function type, so a signature of load_privacy_settings
  // that no longer fits stops the build here.
  auto privacy = loader(a.book, a.store);
  ASSERT_TRUE(privacy) << privacy.error();
  EXPECT_EQ(*privacy, (Privacy{true, true, std::nullopt}));
}

// Covers events that are refused at the door and events that are queued but lose their reason to
// go before the pump. The checks at the end hold for both kinds: neither queue set may keep an
// entry for them.
TEST_F(RichSession, RefusedEventsCommitNothing) {
  negotiate();
  // Not canonical.
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, "1B7E6D8C-1F2A-4C3B-9D4E-5F6A7B8C9D01",
                              RichEvent{RichEvent::Text{"x"}})
                .error(),
            "A canonical message intent is required.");
  // Lower case without hyphens is refused like the upper-case form above, so one identifier cannot
  // be queued under two spellings.
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, "1b7e6d8c1f2a4c3b9d4e5f6a7b8c9d01",
                              RichEvent{RichEvent::Text{"x"}})
                .error(),
            "A canonical message intent is required.");
  // A typing indicator that ran out before its tick is dropped, never sent.
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d11",
                                RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 5)}}));
  // The clock now stands exactly at the indicator's end, not past it. With an end of now + 5 and
  // an advance of 5, the pump already counts it as run out.
  clock.advance(5);
  EXPECT_EQ(pump_and_carry(a), 0u);
  // Turning receipts off cancels a queued receipt.
  const std::string text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d12";
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, text_id, RichEvent{RichEvent::Text{"t"}}));
  EXPECT_EQ(pump_and_carry(b), 1u);
  // A receipt needs a message that a can show, which is why b's text had to be carried first.
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d13",
                                RichEvent{RichEvent::Read{text_id}}));
  // The first flag governs receipts and the second typing. The receipt was accepted while the flag
  // was on, so this shows that the setting is looked at again after queueing.
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{false, true, std::nullopt}));
  EXPECT_EQ(pump_and_carry(a), 0u);
  auto index = rich::load_rich_index(a.store, rich::rich_scope(a.book.identity_id, a.book.device_id));
  ASSERT_TRUE(index && *index);
  // Dropping an event must also take it out of the index. An entry left behind would keep using up
  // a place in a queue of limited size.
  EXPECT_TRUE((*index)->pending.empty());
  EXPECT_TRUE((*index)->indicators.empty());
}

// Stored rich state that breaks its own bounds stops the road that reads it, with the records'
// texts, and stays as it was.
TEST_F(RichSession, DamagedQueueSessionAndEvidenceAreRefusedAndKept) {
  // The negotiated session is the sound starting point. Each part below damages one record, checks
  // the refusal, and must leave nothing that could cause the next part's refusal in its place.
  negotiate();
  const std::string scope = rich::rich_scope(a.book.identity_id, a.book.device_id);
  // Writes a record straight into a's store and so passes by the checks of the queueing calls.
  // That is how states are planted here which the normal calls would refuse to produce.
  auto put = [&](const std::string& id, const auto& record) {
    auto json = records::encode_record_compact(record);
    ASSERT_TRUE(json);
    secure_store::ExtensionUpdate u{scope, {}, {}};
    u.writes.push_back({id, brisel::SecretBytes(json->bytes())});
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&u, 1)));
  };
  // Gives distinct canonical IDs from a number: uuid(0) ends in 000000000100 and uuid(9000) in
  // 000000002428. Numbers from 9000 up lie beyond both queue limits, so the ID of a refused call
  // is never one of the planted ones.
  auto uuid = [](std::size_t n) { return fmt::format("1b7e6d8c-1f2a-4c3b-9d4e-{:012x}", n + 0x100); };
  const std::string text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d21";
  const std::string peer_text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d22";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"kept"}}));
  ASSERT_EQ(pump_and_carry(a), 1u);
  ASSERT_TRUE(last_ack);
  // Copied now because b's pump below overwrites last_ack with the acknowledgement of b's own
  // packet.
  const auto ack_of_text = *last_ack;
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, peer_text_id, RichEvent{RichEvent::Text{"read me"}}));
  ASSERT_EQ(pump_and_carry(b), 1u);
  // Without this, the receipt queued below would be refused as disabled before the full indicator
  // queue could matter.
  ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));

  // A queue that already holds 512 intents, or 4096 indicators, takes nothing more.
  rich::RichIndex full;
  // The index alone is filled; no intent records stand behind these IDs. The limit is therefore
  // judged by the number of entries in the index.
  for (std::size_t n = 0; n < rich::kMaxPendingIntents; ++n) full.pending.items.insert(uuid(n));
  put("index", full);
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, uuid(9000), RichEvent{RichEvent::Text{"x"}}).error(),
            "The private rich queue is full; the draft was kept.");
  // A new index with an empty pending set, so that the indicator limit is the one thing that can
  // refuse the receipt.
  rich::RichIndex indicators;
  for (std::size_t n = 0; n < rich::kMaxIndicatorIntents; ++n) indicators.indicators.items.insert(uuid(n));
  put("index", indicators);
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, uuid(9001), RichEvent{RichEvent::Read{peer_text_id}}).error(),
            "The private indicator queue is full; no update was sent.");
  // Comparing the whole index shows that the refused call neither added its own ID nor pushed out
  // an older one to make room.
  auto held = rich::load_rich_index(a.store, scope);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(**held, indicators);
  // Empties the queue again. A full index left here could refuse the later calls for a reason that
  // has nothing to do with their damaged records.
  put("index", rich::RichIndex{});

  // Delivery evidence whose packet does not decode.
  auto receipt = read_rich_record<rich::PacketRecord>(a.store, scope, rich::receipt_record_id(text_id));
  ASSERT_TRUE(receipt && *receipt);
  // Works on a copy of the real receipt and adds one padding sign to the packet text, so the other
  // fields stay as they were saved.
  rich::PacketRecord damaged = **receipt;
  damaged.packet_base64 += "=";
  put(rich::receipt_record_id(text_id), damaged);
  // The status query and the acknowledgement path both stop at the damaged packet, each with a
  // text of its own. The status query returns an error here and not the fallback status it was
  // given.
  EXPECT_EQ(outgoing_message_status(a.book, a.store, text_id, "submitted").error(),
            "Protected delivery evidence is malformed.");
  // This acknowledgement was accepted for the same packet earlier, so the damaged record is the
  // one reason left to refuse it.
  EXPECT_EQ(apply_rich_acknowledgement(a.book, a.contact(), a.store, ack_of_text, files).error(),
            "Saved delivery evidence is malformed.");

  // A session whose next sequence lies in the negotiation's range.
  rich::Session session = session_of(a);
  // The negotiation frames use the sequences up to 3 and ordinary events start at 4. A ready
  // session that would hand out 3 next contradicts itself.
  session.next_sequence = 3;
  const std::string session_id = rich::session_record_id(session.negotiation.transcript.conversation_id);
  put(session_id, session);
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, uuid(9002), RichEvent{RichEvent::Text{"y"}}).error(),
            "Protected rich session state is inconsistent.");
  // Read as a plain record, not through session_of(), which expects the load to succeed. The
  // equality shows that the inconsistent session was neither repaired nor replaced.
  auto kept = read_rich_record<rich::Session>(a.store, scope, session_id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, session);
}

// There is no negotiate() call here on purpose: the sessions stand where SetUp left them, at
// SelectPending and AwaitSelect. The event is encrypted and sealed by hand, so that b's receiving
// side is what gets tested and not a's queue.
TEST_F(RichSession, AnEventBeforeTheSessionIsReadyCommitsNothing) {
  // a sends a text before the negotiation finished: b refuses it and stores nothing of it.
  auto target = messaging_target_for_contact(a.book, a.contact());
  ASSERT_TRUE(target);
  auto provider = secure_store::load_mls_provider(a.store, a.book.identity_id, a.book.device_id,
                                                  a.book.device_keypair.view());
  const std::string id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d41";
  // Sequence 4 is the first one for ordinary events, and the sender's identity, device and
  // generation are the true ones. That leaves the unfinished negotiation as the reason for the
  // refusal.
  const RichEnvelopeV3 early{3, id, a.book.identity_id, a.book.device_id, 1, 4,
                             static_cast<std::uint64_t>(clock.now()), RichEvent{RichEvent::Text{"too early"}}};
  auto ct = fan_out_rich_event(*provider, a.contact().conversation_id, b.book.identity_id, b.book.device_id,
                               target->peer_device, early, test_verifier());
  ASSERT_TRUE(ct) << ct.error();
  // Encrypting changed the provider, so it is stored before the packet is used. The provider
  // loaded again further down then continues from this state and not from the one before.
  ASSERT_TRUE(secure_store::save_mls_provider(a.store, *provider));
  auto key = outgoing_packet_key(target->pair);
  auto gid = conversation_group_id(a.contact().conversation_id);
  const mailbox::PacketMetadata meta{*parse_uuid(id), *gid, 99, static_cast<std::uint64_t>(clock.now()),
                                     packet_expiry(static_cast<std::uint64_t>(clock.now()))};
  ConversationEvents events(b.book, groups, files);
  auto r = deliver(a, b, *mailbox::seal_message_packet(*ct, meta, *key), events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "The rich event is not enabled for this authenticated peer session.");
  // A refused event must not be marked as processed, or its ID would count as used although
  // nothing of the message was kept.
  EXPECT_FALSE(*secure_store::is_event_processed(b.store, b.contact().conversation_id, id));
  EXPECT_FALSE(shown_message(b, id));
  const std::string scope = rich::rich_scope(b.book.identity_id, b.book.device_id);
  // The count record does not exist at all for this conversation, which is stricter than a count
  // of zero: the refusal did not even create it.
  EXPECT_FALSE(*secure_store::read_extension_record(b.store, scope,
                                                    rich::projection_count_id(b.contact().conversation_id)));
  // A rich event naming another device of the sender's identity is refused by the store's path.
  auto other = identity_testing::new_device(a.keys);
  // Starts from the envelope that could be encrypted above and changes the message ID and the
  // device. The new device is made from a's own keys, so the identity is right and just the device
  // is foreign to this provider.
  RichEnvelopeV3 forged = early;
  forged.message_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d42";
  forged.device_id = other.device_id;
  auto provider2 = secure_store::load_mls_provider(a.store, a.book.identity_id, a.book.device_id,
                                                   a.book.device_keypair.view());
  EXPECT_EQ(fan_out_rich_event(*provider2, a.contact().conversation_id, b.book.identity_id, b.book.device_id,
                               target->peer_device, forged, test_verifier())
                .error(),
            "The rich event belongs to another local device.");
}

// The gate for ordinary events from the peer: only the negotiated peer device at its negotiated
// generation, only under a ready negotiation, only for a selected capability, and never a
// handshake frame (those move the negotiation and are taken by the frame check alone).
TEST_F(RichSession, PeerEventGateTakesOnlyTheNegotiatedPeersSelectedEvents) {
  // The gate is called directly with states and envelopes built here. Both come from one pair that
  // passes, and each refused case departs from that pair in one respect, so a failure names the
  // rule that broke.
  negotiate();
  const rich::NegotiationState ready = session_of(b).negotiation;
  // Seen from b, the peer side of the transcript is a. The check below makes sure of it, because
  // the envelopes are built from this side's identity, device and generation.
  const TranscriptPeer& peer = peer_transcript_side(ready);
  ASSERT_EQ(peer.device_id, a.book.device_id);
  const auto now = static_cast<std::uint64_t>(clock.now());
  const RichEnvelopeV3 reply{3, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d51", peer.identity_id, peer.device_id,
                             peer.generation, 4, now,
                             RichEvent{RichEvent::Reply{"1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d50", "re"}}};
  auto hash = rich_transcript_hash(ready.transcript);
  ASSERT_TRUE(hash) << hash.error();
  // Picks the last frame that a really sends in this negotiation. If b is the initiator, a answers
  // with Confirm, which has sequence 2. Otherwise a is the initiator and closes with Finalize,
  // which has sequence 3.
  const NegotiationPhase phase = ready.local_is_initiator ? NegotiationPhase::Confirm : NegotiationPhase::Finalize;
  const RichEnvelopeV3 frame{3,
                             handshake_message_id(*hash, phase),
                             peer.identity_id,
                             peer.device_id,
                             peer.generation,
                             phase == NegotiationPhase::Confirm ? 2u : 3u,
                             ready.created_at_unix,
                             RichEvent{RichEvent::Negotiate{NegotiationFrame{phase, ready.transcript, *hash}}}};
  // The frame has to be valid in itself. Otherwise its refusal in the table could come from a
  // badly built frame and would say nothing about the gate.
  ASSERT_TRUE(validate_rich_envelope(frame, identity_credential_verifier()));

  rich::NegotiationState awaiting = ready;
  // The last stage before Ready for b's role. The initiator still has to send its finalize frame,
  // the other side still waits for it.
  awaiting.stage = ready.local_is_initiator ? NegotiationStage::FinalizePending : NegotiationStage::AwaitFinalize;
  rich::NegotiationState without_reply = ready;
  // Takes Reply out of the selected capabilities and leaves the stage at Ready, so the same reply
  // that passes elsewhere fails on the capability alone.
  std::erase(without_reply.transcript.selected, RichCapability::Reply);
  RichEnvelopeV3 later_generation = reply;
  // One generation further is refused although identity and device still match. A newer generation
  // is not taken as an update of the negotiated one.
  later_generation.generation += 1;
  RichEnvelopeV3 other_device = reply;
  other_device.device_id = identity_testing::new_device(a.keys).device_id;

  // The rows hold references to the states and envelopes above, which must therefore stay alive
  // and unchanged until the loop has ended.
  const struct {
    const char* name;
    const rich::NegotiationState& state;
    const RichEnvelopeV3& envelope;
    bool allowed;
  } cases[] = {
      {"a selected event from the negotiated peer", ready, reply, true},
      {"a handshake frame from the negotiated peer", ready, frame, false},
      {"the peer at another generation", ready, later_generation, false},
      {"another device of the peer's identity", ready, other_device, false},
      {"a capability the transcript did not select", without_reply, reply, false},
      {"a negotiation that is not ready", awaiting, reply, false},
  };
  for (const auto& c : cases) {
    auto r = check_peer_event_allowed(c.state, c.envelope, now);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.name;
    // The text is compared just for refusals that were expected. A case refused by mistake has
    // already failed on the line above, and its error would be misleading here.
    if (!r && !c.allowed) {
      EXPECT_EQ(r.error(), "The rich event is not enabled for this authenticated peer session.") << c.name;
    }
  }
}

TEST_F(RichSession, PacketBudgetAndDisplayLines) {
  negotiate();
  RichEnvelopeV3 e{3, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d21", a.book.identity_id, a.book.device_id, 1, 4, 1,
                   RichEvent{RichEvent::Attachment{RichAttachment{"id", "photo.png", "image/png", 1, 1, 6144, "", ""},
                                                   ""}}};
  // With an empty caption the display text is the file line alone, with no blank line before it. A
  // caption goes on a line of its own above it, as the next check shows.
  EXPECT_EQ(rich_display_message(e, MessageDirection::Outgoing)->content, "Attachment: photo.png");
  std::get<RichEvent::Attachment>(e.event.value).caption = "look";
  EXPECT_EQ(rich_display_message(e, MessageDirection::Outgoing)->content, "look\nAttachment: photo.png");
  e.event = RichEvent{RichEvent::Reaction{"x", "+1"}};
  // The refusal to show a line does not depend on a store or a session: the display function
  // decides it from the event type alone.
  EXPECT_FALSE(rich_display_message(e, MessageDirection::Incoming));
  // The longest text a rich packet carries is limited by the envelope's own size limit first.
  const std::string long_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d22";
  // 6000 characters are refused when the event is queued, so a text that cannot be sent never
  // waits in the queue for a pump.
  EXPECT_EQ(queue_rich_intent(a.book, a.contact(), a.store, long_id, RichEvent{RichEvent::Text{std::string(6000, 'x')}})
                .error(),
            "Message is too long. Shorten it or attach a document.");
}

// The journal is checked in two ways: by counting records on both sides after real traffic, and by
// staging entries by hand against what that traffic stored.
TEST_F(RichSession, SentAndAcceptedEventsAreJournaledOnce) {
  negotiate();
  const std::string text_id = "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d31";
  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, text_id, RichEvent{RichEvent::Text{"journal me"}}));
  EXPECT_EQ(pump_and_carry(a), 1u);
  // Three frames and one text have crossed by now, yet both journals hold one record. The sender
  // writes its own entry and the receiver writes one for what it accepted.
  for (Instance* i : {&a, &b}) {
    auto journal = device_history::load_history_journal(i->store, history::history_scope(i->book.identity_id,
                                                                                         i->book.device_id));
    ASSERT_TRUE(journal && *journal);
    EXPECT_EQ((*journal)->records.size(), 1u) << "negotiation frames are not journaled";
  }
  // A read receipt is history on both sides; a typing indicator never is.
  ASSERT_TRUE(save_privacy_settings(b.book, b.store, Privacy{true, true, std::nullopt}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d32",
                                RichEvent{RichEvent::Read{text_id}}));
  ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d33",
                                RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 5)}}));
  // Two packets cross, but the journals below grow from 1 record to 2. The receipt is the one
  // added, and the typing indicator leaves no trace.
  EXPECT_EQ(pump_and_carry(b), 2u);
  for (Instance* i : {&a, &b}) {
    auto journal = device_history::load_history_journal(i->store, history::history_scope(i->book.identity_id,
                                                                                         i->book.device_id));
    ASSERT_TRUE(journal && *journal);
    EXPECT_EQ((*journal)->records.size(), 2u);
  }
  auto context = messaging_context_for_contact(a.book, a.contact());
  ASSERT_TRUE(context);
  // Rebuilds the sent envelope field by field. It matches the journal because the text was a's
  // first event after the negotiation, hence sequence 4, and because the clock has not moved.
  // Queueing something earlier in this test would break the match.
  RichEnvelopeV3 sent{3, text_id, a.book.identity_id, a.book.device_id, 1, 4, static_cast<std::uint64_t>(clock.now()),
                      RichEvent{RichEvent::Text{"journal me"}}};
  // The stored entry is the one sent; the same key with other content is refused.
  auto same = stage_history_entry(a.book, *context, a.store, sent, HistoryDirection::Outgoing, clock.now());
  ASSERT_TRUE(same) << same.error();
  sent.event = RichEvent{RichEvent::Text{"other"}};
  auto other = stage_history_entry(a.book, *context, a.store, sent, HistoryDirection::Outgoing, clock.now());
  // Staging has three outcomes, and they must be told apart: an update, which has no writes if the
  // entry is there already; no update at all for events that are not history; and an error for a
  // conflict.
  ASSERT_TRUE(same->has_value());
  EXPECT_TRUE((*same)->writes.empty()) << "journaled before with the same content";
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "A local history event ID already has different authenticated content.");
  // The message ID still belongs to the journaled text, yet there is no conflict error. The kind
  // of event settles the matter here, not the ID.
  sent.event = RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 5)}};
  auto typing = stage_history_entry(a.book, *context, a.store, sent, HistoryDirection::Outgoing, clock.now());
  ASSERT_TRUE(typing);
  EXPECT_FALSE(typing->has_value());
}

// A rich event sent leaves the provider it advanced with the connection: the next load on that store
// (the next send, a received text) takes it back instead of decoding the row again.
TEST_F(RichSession, ARichSendKeepsTheProviderItStored) {
  negotiate();
  // Two sends in one pump, so the provider is advanced more than once before the load below asks
  // for it.
  for (const char* id : {"1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9f01", "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9f02"}) {
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, id, RichEvent{RichEvent::Text{"kept"}}));
  }
  // Pumped alone (nothing carried or acknowledged after it, which could read the row again itself).
  auto pumped = pump_rich_session(a.book, a.contact(), a.store, groups, attachment_calls());
  ASSERT_TRUE(pumped) << pumped.error();
  // Makes sure that the pump really sent both texts. If nothing had been sent, the counter check
  // below would pass without proving anything.
  ASSERT_GE(outbox(a).size(), 2u);
  // The counter is read after the pump, so decoding done during the send does not count. From here
  // to the check the load is the only step.
  const auto restores = secure_store::mls_provider_restores();
  auto provider = secure_store::load_mls_provider(a.store, a.book.identity_id, a.book.device_id,
                                                  a.book.device_keypair.view());
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(secure_store::mls_provider_restores(), restores) << "the row was decoded again after the send";
}

// A session read again is not opened again while its records stay as they were; a write of the
// session (an intent taking its sequence) or of the peer's offer is seen at once.
TEST_F(RichSession, ASessionReadAgainIsOpenedOnlyAfterItsRecordsWereWritten) {
  negotiate();
  // This first read fills in whatever was not loaded yet. The counter is taken after it, so the
  // checks below measure differences and do not depend on what negotiate() has loaded.
  const rich::Session first = session_of(a);
  const auto loads = rich_session_record_loads();
  EXPECT_EQ(session_of(a), first);
  EXPECT_EQ(rich_session_record_loads(), loads) << "an unchanged session is not opened again";

  ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, "1b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9e01",
                                RichEvent{RichEvent::Text{"after the read"}}));
  // There was no pump in between, so the number is taken when the intent is queued. The next
  // sequence is one higher as soon as the call returns.
  const rich::Session written = session_of(a);
  EXPECT_EQ(written.next_sequence, first.next_sequence + 1) << "the sequence the intent took is seen";
  // Exactly one more load for both the queueing and the read after it: the queueing call could use
  // the session as already opened, and its write made the next read open it again.
  EXPECT_EQ(rich_session_record_loads(), loads + 1);

  share_rich_code(b, a);  // the peer's offer record written again
  // The session's content is the same as before, yet it is opened again. What counts is that the
  // offer record was written, not whether the result differs.
  EXPECT_EQ(session_of(a), written);
  EXPECT_EQ(rich_session_record_loads(), loads + 2);
  // A second read after the offer was written adds no load, so the write costs one opening and not
  // one per read.
  EXPECT_EQ(session_of(a), written);
  EXPECT_EQ(rich_session_record_loads(), loads + 2);
}

// Shows that a pump takes at most eight intents and that the rest stay queued for the next one: 20
// become 8, 8 and 4. Each round is acknowledged before the next, so an outbox still holding
// packets plays no part in these numbers.
TEST_F(RichSession, TwentyIntentsGoEightEightFour) {
  negotiate();
  for (unsigned i = 0; i < 20; ++i) {
    // The IDs run from 0x100 to 0x113 at the end of the same prefix, and the check after the pumps
    // builds them again by the same formula. Change both together.
    ASSERT_TRUE(queue_rich_intent(a.book, a.contact(), a.store, fmt::format("1b7e6d8c-1f2a-4c3b-9d4e-{:012x}", 0x100 + i),
                                  RichEvent{RichEvent::Text{"n" + std::to_string(i)}}));
  }
  EXPECT_EQ(pump_and_carry(a), 8u);
  EXPECT_EQ(pump_and_carry(a), 8u);
  EXPECT_EQ(pump_and_carry(a), 4u);
  // An empty queue is no error for the pump; it sends nothing and succeeds.
  EXPECT_EQ(pump_and_carry(a), 0u);
  for (unsigned i = 0; i < 20; ++i) {
    EXPECT_TRUE(shown_message(b, fmt::format("1b7e6d8c-1f2a-4c3b-9d4e-{:012x}", 0x100 + i))) << i;
  }
}

// Every row of every table of a store, by table: the queue (intents, index, markers), the history
// (projection, messages, journal), the uploads and the outbox. Each write seals afresh, so a record
// written again with the same content shows too. `skip` leaves out one auxiliary record.
using RefusalStoreRows = std::map<std::string, std::multiset<std::string>>;

// Turns the store into plain values that can be compared for equality. Rows are taken as they are
// stored, without opening them, so the snapshot needs no knowledge of what the records mean.
RefusalStoreRows refusal_store_rows(secure_store::SecureStore& store, const secure_store::ExtensionTags* skip) {
  RefusalStoreRows rows;
  std::vector<std::string> tables;
  // The tables are looked up in the database itself, so a table added to the schema later is
  // covered without a change here.
  auto names = store.db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  EXPECT_TRUE(names);
  if (!names) return rows;
  // Stops at the last row and also on an error, since the step result is tested before its value
  // is used.
  for (auto more = names->step(); more && *more; more = names->step()) tables.push_back(names->column_text(0));
  for (const auto& table : tables) {
    auto select = store.db.prepare(fmt::format("SELECT * FROM \"{}\"", table));
    EXPECT_TRUE(select) << table;
    if (!select) continue;
    // The entry is made before the first row is read. An empty table therefore appears in the
    // snapshot too, and a row added to it later shows up as a difference.
    auto& held = rows[table];
    for (auto more = select->step(); more && *more; more = select->step()) {
      // The first two columns of this table are the scope and record tags. A row is left out just
      // when both match; other records in the same scope are still compared.
      if (skip && table == "m7_auxiliary" && select->column_blob(0) == skip->scope_tag &&
          select->column_blob(1) == skip->record_tag) {
        continue;
      }
      std::string row;
      for (int c = 0; c < select->column_count(); ++c) {
        const brisel::Bytes bytes = select->column_blob(c);
        // The storage class goes in front so that a null and an empty value do not look alike.
        // Base64 contains neither a colon nor a bar, so the columns of a row cannot run into each
        // other.
        row += fmt::format("{}:{}|", static_cast<int>(select->column_storage_class(c)), identity_testing::b64(bytes));
      }
      // A multiset, because the query gives no order for the rows and two equal rows have to count
      // as two.
      held.insert(std::move(row));
    }
  }
  return rows;
}

// Declared ahead because the case type below takes the fixture in its function signature, while
// the fixture is itself parameterized by that case type.
class RichIntentRefusals;

// What the refused call is given.
struct RefusedIntent {
  // Kept as a string of its own and not as one of the fixture's views, so a case can pass a
  // spelling that the fixture has no constant for.
  std::string message_id;
  RichEvent event;
};

struct IntentRefusalCase {
  // Becomes part of the test's name, so it must be unique among the cases and made of letters and
  // digits, without spaces.
  const char* name;
  // The exact error text expected. It is a view, so it has to point at a literal or at something
  // else that outlives the test run.
  std::string_view text;
  // Brings the pair to the state the refusal needs; everything it writes is part of "before".
  std::function<RefusedIntent(RichIntentRefusals&)> arrange;
  // A stored session that no longer rests on the offers is opened afresh and saved: the one record
  // a refused call may write.
  bool opens_session = false;
};

// GoogleTest finds this function by the argument's type and prints the case by its name. Otherwise
// it would fall back on the raw bytes of the struct.
void PrintTo(const IntentRefusalCase& c, std::ostream* out) { *out << c.name; }

// a and b negotiated; a sent a text b stored, received one from b, and has a third text queued.
class RichIntentRefusals : public RichPair, public ::testing::WithParamInterface<IntentRefusalCase> {
 public:
  static constexpr std::string_view kCarried = "3c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d01";
  static constexpr std::string_view kReceived = "3c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d02";
  static constexpr std::string_view kWaiting = "3c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d03";
  // Not used by SetUp, so a refusal under this ID comes from the arranged state and not from an ID
  // that is already taken.
  static constexpr std::string_view kFresh = "3c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d04";
  static constexpr std::string_view kAttached = "3c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d05";
  static constexpr std::string_view kUnknown = "3c7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9dff";

  // Static and public because the list is built when the suite is instantiated, before a fixture
  // object exists. The arrange functions get the fixture later, when the test runs.
  static std::vector<IntentRefusalCase> cases();

 protected:
  attachments::StoredAttachmentServices stored;
  // Replaces the unavailable services of the base class, also for the pumps in the base helpers.
  // Queueing an attachment needs services that really answer.
  AttachmentServices& attachment_calls() override { return stored; }

  void SetUp() override {
    RichPair::SetUp();
    negotiate();
    // Receipts and typing are on from the start. The cases for a full indicator queue and an
    // unknown message would otherwise stop at the disabled setting.
    ASSERT_TRUE(save_privacy_settings(a.book, a.store, Privacy{true, true, std::nullopt}));
    ASSERT_TRUE(queue(kCarried, RichEvent{RichEvent::Text{"ZZZ0 carried"}}));
    ASSERT_EQ(pump_and_carry(a), 1u);
    ASSERT_TRUE(queue_rich_intent(b.book, b.contact(), b.store, kReceived, RichEvent{RichEvent::Text{"ZZZ0 in"}}));
    ASSERT_EQ(pump_and_carry(b), 1u);
    // Queued and not pumped, so the store holds a waiting intent when the snapshot is taken. A
    // refusal that disturbed the queue would change it.
    ASSERT_TRUE(queue(kWaiting, RichEvent{RichEvent::Text{"ZZZ0 waiting"}}));
  }
  // The pumps and this call must use the same attachment services object, so the member is passed
  // here as well.
  EventResult<std::string> queue(std::string_view id, RichEvent event) {
    return queue_rich_intent(a.book, a.contact(), a.store, id, std::move(event), nullptr, &stored);
  }
  std::string scope() const { return rich::rich_scope(a.book.identity_id, a.book.device_id); }
  std::string session_id() const { return rich::session_record_id(a.contact().conversation_id); }
  void commit(secure_store::ExtensionUpdate update) {
    ASSERT_TRUE(secure_store::commit_extension_updates(a.store, std::span(&update, 1)));
  }
  void put(const std::string& id, const auto& record) {
    auto json = records::encode_record_compact(record);
    ASSERT_TRUE(json);
    secure_store::ExtensionUpdate u{scope(), {}, {}};
    u.writes.push_back({id, brisel::SecretBytes(json->bytes())});
    commit(std::move(u));
  }
  RichEvent typing() const { return RichEvent{RichEvent::Typing{true, static_cast<std::uint64_t>(clock.now() + 10)}}; }
  // Returns the same description on each call. The case for an attachment accepted before relies
  // on that: two calls under different message IDs must name the same draft.
  static RichEvent attachment() {
    return RichEvent{RichEvent::Attachment{attachments::testing::descriptor_for(attachments::testing::file_bytes(100)),
                                           ""}};
  }
};

std::vector<IntentRefusalCase> RichIntentRefusals::cases() {
  using T = RichIntentRefusals;
  // The cases capture this function by value. They are called long after cases() has returned, and
  // a reference to this local would then no longer be valid.
  const auto text = [] { return RichEvent{RichEvent::Text{"ZZZ0 refused"}}; };
  return {
      {"NotCanonical", "A canonical message intent is required.",
       [=](T&) { return RefusedIntent{"3C7E6D8C-1F2A-4C3B-9D4E-5F6A7B8C9D04", text()}; }},
      {"QueuedWithOtherContent", "This immutable rich intent belongs to different content or recipient.",
       [=](T&) { return RefusedIntent{std::string(kWaiting), text()}; }},
      {"IdOfAReceivedMessage", "This message identifier already belongs to existing conversation history.",
       [=](T&) { return RefusedIntent{std::string(kReceived), text()}; }},
      // The stored session still names the peer's former offer (as if its re-derivation were lost):
      // the send check reads that record, the session opened afresh on the new offer is not ready.
      {"SessionOpenedAfreshNotReady",
       "Rich messaging is not enabled for this verified device pair; the draft was kept.",
       [=](T& t) {
         // The ready session is read before the offers change and written back after the new offer
         // is imported. In the other order there would be no ready session left to put back.
         const rich::Session ready = t.session_of(t.a);
         // Removes b's current offer record, so that sharing the code again gives a a different
         // offer and not the same one once more.
         secure_store::ExtensionUpdate drop{rich::rich_scope(t.b.book.identity_id, t.b.book.device_id), {},
                                            {"offer-local-current"}};
         EXPECT_TRUE(secure_store::commit_extension_updates(t.b.store, std::span(&drop, 1)));
         share_rich_code(t.b, t.a);
         t.put(t.session_id(), ready);
         return RefusedIntent{std::string(kFresh), text()};
       },
       true},
      {"TypingSwitchedOff", "This private receipt or typing indicator is disabled.",
       [=](T& t) {
         // Read again when the event is queued, so this later save overrides the one from SetUp.
         EXPECT_TRUE(save_privacy_settings(t.a.book, t.a.store, Privacy{false, false, std::nullopt}));
         return RefusedIntent{std::string(kFresh), t.typing()};
       }},
      {"SequenceExhausted", "The rich sequence counter is exhausted.",
       [=](T& t) {
         rich::Session session = t.session_of(t.a);
         // The session stays ready and consistent otherwise. At the largest 64-bit value the
         // counter cannot move on, since adding one would wrap round to 0.
         session.next_sequence = UINT64_MAX;
         t.put(t.session_id(), session);
         return RefusedIntent{std::string(kFresh), text()};
       }},
      {"ReadOfAnUnknownMessage", "The visible message is unavailable for a read receipt.",
       [=](T&) { return RefusedIntent{std::string(kFresh), RichEvent{RichEvent::Read{std::string(kUnknown)}}}; }},
      {"PendingQueueFull", "The private rich queue is full; the draft was kept.",
       [=](T& t) {
         // The real waiting intent keeps its place and the loop starts at 1, so 1 real and 511
         // made-up IDs give exactly the limit of 512. An index without the waiting ID would lose
         // an intent whose record is still stored.
         rich::RichIndex full;
         full.pending.items.insert(std::string(kWaiting));
         for (std::size_t n = 1; n < rich::kMaxPendingIntents; ++n) {
           full.pending.items.insert(fmt::format("3c7e6d8c-1f2a-4c3b-9d4e-{:012x}", n + 0x1000));
         }
         t.put("index", full);
         return RefusedIntent{std::string(kFresh), text()};
       }},
      {"IndicatorQueueFull", "The private indicator queue is full; no update was sent.",
       [=](T& t) {
         // The pending set holds a single entry and is far from full. The refusal can then come
         // from the indicator set alone.
         rich::RichIndex full;
         full.pending.items.insert(std::string(kWaiting));
         for (std::size_t n = 0; n < rich::kMaxIndicatorIntents; ++n) {
           full.indicators.items.insert(fmt::format("3c7e6d8c-1f2a-4c3b-9d4e-{:012x}", n + 0x1000));
         }
         t.put("index", full);
         return RefusedIntent{std::string(kFresh), t.typing()};
       }},
      {"AttachmentAcceptedAsAnotherMessage", "This attachment draft was already accepted as another message.",
       [=](T& t) {
         // The first queueing has to succeed and belongs to the state before the refusal. The same
         // attachment under a new message ID is then what gets refused.
         auto first = t.queue(kAttached, attachment());
         EXPECT_TRUE(first) << first.error();
         return RefusedIntent{std::string(kFresh), attachment()};
       }},
  };
}

// The snapshot is taken between arranging and calling, so whatever the case had to write counts as
// given. After that the refused call may change nothing in the store, except the session record
// where a case says so.
TEST_P(RichIntentRefusals, LeaveTheQueueAndTheHistoryAsTheyWere) {
  const IntentRefusalCase& c = GetParam();
  RefusedIntent call = c.arrange(*this);
  // The arrange functions report problems without stopping. This ends the test if one failed,
  // before a refusal for the wrong reason confuses the result.
  ASSERT_FALSE(HasFailure());
  std::optional<secure_store::ExtensionTags> session_tags;
  if (c.opens_session) {
    // Rows are found by tags that depend on the store's key and not by their readable IDs. The
    // tags of the session record are worked out here to recognize its row.
    auto tags = secure_store::extension_record_tags(a.store.key, scope(), session_id());
    ASSERT_TRUE(tags) << tags.error();
    session_tags = std::move(*tags);
  }
  // Points into the optional above, which therefore has to outlive both snapshots. Null means that
  // no row is left out.
  const secure_store::ExtensionTags* skip = session_tags ? &*session_tags : nullptr;
  const RefusalStoreRows before = refusal_store_rows(a.store, skip);
  // Guards the table name that the snapshot compares as text. If the table were renamed, the
  // session row would no longer be left out, and this says so at once.
  ASSERT_TRUE(before.contains("m7_auxiliary"));

  auto refused = queue(call.message_id, std::move(call.event));
  ASSERT_FALSE(refused) << "queued as " << *refused;
  EXPECT_EQ(refused.error(), c.text);
  const RefusalStoreRows after = refusal_store_rows(a.store, skip);
  // The loop below goes through the earlier tables alone. A table created by the refused call
  // would escape it, and the count catches that.
  EXPECT_EQ(before.size(), after.size());
  for (const auto& [table, rows] : before) {
    auto it = after.find(table);
    EXPECT_TRUE(it != after.end() && it->second == rows) << "the refusal changed table " << table;
  }
  if (c.opens_session) {
    // Confirms that the exception was needed. The record left out of the comparison really holds a
    // new session, which has to go through the negotiation again.
    EXPECT_NE(session_of(a).negotiation.stage, NegotiationStage::Ready) << "the session was opened afresh";
  }
}

// The generator takes the test names from the cases, so a failing case can be picked by name and
// not by its position in the list.
INSTANTIATE_TEST_SUITE_P(QueueRichIntent, RichIntentRefusals, ::testing::ValuesIn(RichIntentRefusals::cases()),
                         [](const ::testing::TestParamInfo<IntentRefusalCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zantle::conversation_testing
