// The mailbox jobs end to end: two devices on two nodes over one in-memory DHT derive the same
// records, send, poll, acknowledge and collect.
#include <gtest/gtest.h>

#include <algorithm>

#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "src/mailbox/ack_jobs.hpp"
#include "src/mailbox/poll_job.hpp"
#include "src/mailbox/send_job.hpp"
#include "tests/mailbox/mailbox_test_support.hpp"

namespace zantle::mailbox {
namespace {

using brisel::Bytes;
using testing::TwoNodes;

// Fixture in which device a owns the mailbox and sends, and device b polls and acknowledges.
// pair_of(x, y) is the pair as x sees it, with x as the local device, so a job run in a's context
// takes pair_of(a, b) and one run in b's context takes pair_of(b, a). The clock `now` is shared by
// the helpers and the test bodies: tests move it forward to make a packet expire.
class MailboxJobs : public ::testing::Test, public TwoNodes {
 protected:
  // The message ID is the low byte of the sequence repeated, so sequences that differ modulo 256
  // give different IDs. Expiry counts from `now` at the time of the call, so a packet has to be
  // made before the clock is moved if it is meant to age.
  PacketMetadata metadata(std::uint64_t sequence, std::uint64_t expires_in = 3600) {
    PacketMetadata m;
    m.message_id.fill(static_cast<std::uint8_t>(sequence));
    m.conversation_id.fill(0x33);
    m.sequence = sequence;
    m.created_at_unix = now;
    m.expires_at_unix = now + expires_in;
    return m;
  }
  // Derives a's records again on each call just to get the packet key. Since b derives the same
  // key, b can open what is sealed here. The payload size is free so that a test can reach the
  // exact packet limit.
  Bytes seal(std::uint64_t sequence, std::size_t payload_size = 32, std::uint64_t expires_in = 3600) {
    auto records = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value();
    return seal_message_packet(Bytes(payload_size, 0x5C), metadata(sequence, expires_in), records.packet_key).value();
  }
  // Asks through node a, but both nodes stand on one DHT, so a record created by either device is
  // counted.
  std::size_t records_in_dht() const { return a_node.dht->record_count(); }
};

TEST_F(MailboxJobs, BothDevicesDeriveTheSameRecordsAndRolesDiffer) {
  // The two calls mirror each other: each device passes itself as local, and the flag says whether
  // it is the owner. Equal keys below therefore come from two separate computations with different
  // private keys.
  auto owner = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks));
  auto member = run(derive_pairwise_records(*b_api, pair_of(b, a), false, b_context->checks));
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(owner->mailbox_key, member->mailbox_key);
  EXPECT_EQ(owner->key_package_key, member->key_package_key);
  EXPECT_EQ(owner->locator_key, member->locator_key);
  EXPECT_EQ(owner->packet_key, member->packet_key);
  EXPECT_EQ(owner->mailbox_schema, member->mailbox_schema);
  // The two records number their subkeys separately (claim slot 31 is subkey 63, acknowledgement
  // slot 63 is subkey 128), so one shared record key would mix the two layouts.
  EXPECT_NE(owner->mailbox_key, owner->key_package_key);
  // The roles differ in the writer alone among the fields checked here: the member gets the same
  // keys but no writer.
  EXPECT_TRUE(owner->writer.has_value());
  EXPECT_FALSE(member->writer.has_value());
  EXPECT_EQ(owner->owner_device_id, a.credential.body.device_id);
  EXPECT_EQ(owner->member_device_id, b.credential.body.device_id);

  // With b as owner the same two devices get another mailbox and another packet key, so traffic in
  // one direction cannot take the slots of the other.
  auto other_direction = run(derive_pairwise_records(*b_api, pair_of(b, a), true, b_context->checks));
  ASSERT_TRUE(other_direction);
  EXPECT_NE(other_direction->mailbox_key, owner->mailbox_key);
  EXPECT_FALSE(other_direction->packet_key == owner->packet_key);

  // Debug forms can end up in logs, so neither the locator key, the mailbox record key nor the
  // device's private key may appear in them as text.
  const std::string printed = debug_form(*owner);
  EXPECT_EQ(printed.find(brisel::encode_base64url(owner->locator_key.view())), std::string::npos);
  EXPECT_EQ(printed.find(brisel::record_key_display(owner->mailbox_key)), std::string::npos);
  EXPECT_EQ(debug_form(pair_of(a, b)).find(a.encryption_secret), std::string::npos);
}

// Each refusal is compared by its full message, so a case passes only if the expected check is the
// one that stops the derivation, not some other check that happens to fail first.
TEST_F(MailboxJobs, DerivationRefusals) {
  struct Case {
    const char* name;
    std::function<void(DevicePairContext&)> change;
    bool as_owner;
    std::string error;
  };
  const std::string zero_key = brisel::encode_base64url(Bytes(32, 0));
  // A point of order 8 on the curve: X25519 with any private key gives all zeros.
  const std::string low_order = "4Ot6fDtBuK4WVuP68Z_EatoJjeucMrH9hmIFFl9JuAA";
  // A row changes one thing in a's view of the pair. The unlisted peer is tried with a as member
  // and the other rows with a as owner, so both roles reach the checks.
  const Case cases[] = {
      {"peer zero key", [&](auto& c) { c.peer_credential.body.encryption_public_key = zero_key; }, true,
       "The peer device encryption key is invalid."},
      {"peer key missing", [&](auto& c) { c.peer_credential.body.encryption_public_key.reset(); }, true,
       "The peer signed device credential has no encryption key."},
      {"foreign private key", [&](auto& c) { c.local_encryption_key = brisel::SecretString(b.encryption_secret); }, true,
       "The local device encryption private key does not match its signed credential."},
      {"revoked local entry", [&](auto& c) { c.local_roster.body.devices[0].revoked_at_revision = 2; }, true,
       "The local device is revoked or unlisted and cannot use the mailbox."},
      {"unlisted peer", [&](auto& c) { c.peer_roster.body.devices.clear(); }, false,
       "The peer device is revoked or unlisted and cannot use the mailbox."},
      {"refused roster", [&](auto& c) { c.peer_roster.root_signature = std::string(testing::kRefusedSignature); }, true,
       "The ZZZ0 roster is not usable."},
      {"signing key of another device", [&](auto& c) { c.local_signing_key = brisel::SecretString(b.keypair_json); },
       true, "The local Brisel device key does not match its signed credential."},
      {"signing key not a key pair", [&](auto& c) { c.local_signing_key = brisel::SecretString("\"ZZZ0\""); }, true,
       "The saved Zantle identity key is invalid."},
  };
  // Each case starts from a fresh pair, so a change cannot leak into the next one.
  for (const auto& c : cases) {
    auto context = pair_of(a, b);
    c.change(context);
    // Credential changes are made in the rosters too, so that only the case's own check fails.
    if (!context.local_roster.body.devices[0].revoked_at_revision) context.local_roster.body.devices[0].credential = context.local_credential;
    // The unlisted-peer case has emptied this list, so there is no first entry to update. In the
    // other cases the roster must carry the same credential as the context, or a mismatch between
    // the two could be reported instead.
    if (!context.peer_roster.body.devices.empty()) context.peer_roster.body.devices[0].credential = context.peer_credential;
    // The job takes its pair by value, so it is given a clone of the context.
    auto r = run(derive_pairwise_records(*a_api, context.clone(), c.as_owner, a_context->checks));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A device ID that is not the text of its key.
  auto context = pair_of(a, b);
  // The added letter makes the ID the text of no device key here, neither a's nor b's. The roster
  // gets the same credential, which leaves the ID as the only thing wrong.
  context.peer_credential.body.device_id = a.credential.body.device_id + "x";
  context.peer_roster.body.devices[0].credential = context.peer_credential;
  EXPECT_EQ(run(derive_pairwise_records(*a_api, context.clone(), true, a_context->checks)).error(),
            "A mailbox device ID does not match its signed Brisel public key.");

  // Self-mailbox: refused with create, allowed without it.
  auto self = pair_of(a, a);
  // The middle argument says whether a mailbox is to be created. The check is called directly,
  // without run(), because it is a plain function that needs no DHT.
  EXPECT_EQ(check_mailbox_devices(self, true, a_context->checks).error(), "A device cannot create a mailbox to itself.");
  EXPECT_TRUE(check_mailbox_devices(self, false, a_context->checks));

  // The low-order point passes the zero check and fails on the shared secret.
  EXPECT_EQ(derive_pairwise_mailbox_keys(a.encryption_secret, low_order, "i", "o", "m").error(),
            "The peer device encryption key is invalid.");
  // Both sides of the device ID limit: 513 characters are refused here and 512 are accepted below.
  EXPECT_EQ(derive_pairwise_mailbox_keys(a.encryption_secret, b.encryption_public, "i", std::string(513, 'd'), "m").error(),
            "The pairwise mailbox identity or device context is invalid.");
  EXPECT_TRUE(derive_pairwise_mailbox_keys(a.encryption_secret, b.encryption_public, "i", std::string(512, 'd'), "m"));
  // Equal owner and member IDs are refused at this level whatever the caller wants, although the
  // device check above lets a self-pair through when nothing is created.
  EXPECT_EQ(derive_pairwise_mailbox_keys(a.encryption_secret, b.encryption_public, "i", "same", "same").error(),
            "The pairwise mailbox identity or device context is invalid.");
  // Text that is no key at all is reported as malformed, apart from a well-formed key that cannot
  // be used, which is reported as invalid. The local and the peer key have messages of their own.
  EXPECT_EQ(derive_pairwise_mailbox_keys("short", b.encryption_public, "i", "o", "m").error(),
            "The local device encryption key is malformed.");
  EXPECT_EQ(derive_pairwise_mailbox_keys(a.encryption_secret, "short", "i", "o", "m").error(),
            "The peer device encryption key is malformed.");
}

// Message and acknowledgement slots run from 0 to 63, package and claim slots from 0 to 31. The
// first number past the end gives an empty optional, so callers must test the result before they
// dereference it.
TEST_F(MailboxJobs, SubkeyMaps) {
  EXPECT_EQ(ack_slot_subkey(63), 128u);
  EXPECT_EQ(claim_slot_subkey(31), 63u);
  EXPECT_FALSE(ack_slot_subkey(64));
  EXPECT_FALSE(message_slot_subkey(64));
  EXPECT_FALSE(package_slot_subkey(32));
  EXPECT_FALSE(claim_slot_subkey(32));
}

// Follows two slots through their whole life. The index is opened at each stage, and its
// generation and its bit mask of active slots show which jobs wrote it: 1 after the first send, 2
// after the second packet, 3 after collection.
TEST_F(MailboxJobs, SendPollAcknowledgeCollect) {
  // The callback gets a string_view, so each text is copied to outlive the call. It stays
  // installed for the rest of the test and refers to this vector, which is why only the first and
  // last entries are checked right after one send.
  std::vector<std::string> progress;
  a_context->progress = [&](std::string_view t) { progress.emplace_back(t); };
  // Sequence 5 goes to slot 3 and sequence 2 later goes to slot 9. Slot order and sequence order
  // are opposite, so the poll below can show which one it sorts by.
  const Bytes first = seal(5);
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), first, 3, now)));
  EXPECT_EQ(progress.front(), "Preparing encrypted pairwise mailbox keys…");
  EXPECT_EQ(progress.back(), "Closing the pairwise mailbox record…");
  // The first send created the mailbox and published an index of generation 1.
  auto records = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value();
  // Reads the record straight from the DHT and opens the index by hand, so the check does not
  // depend on the poll job.
  auto stored = a_node.dht->find(records.mailbox_key.opaque_record_key());
  ASSERT_TRUE(stored);
  EXPECT_EQ(open_mailbox_index(stored->subkeys.at(kMailboxIndexSubkey).data, records.packet_key).value(),
            (MailboxIndex{1, 1ull << 3}));
  // Sending the same bytes again writes nothing new and keeps the index.
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), first, 3, now)));
  // This packet lives 10 seconds and the first one 3600. Moving the clock by 20 expires this one
  // alone.
  const Bytes second = seal(2, 32, 10);
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), second, 9, now)));

  // The index holds both slots at generation 2.
  stored = a_node.dht->find(records.mailbox_key.opaque_record_key());
  ASSERT_TRUE(stored);
  auto index = open_mailbox_index(stored->subkeys.at(kMailboxIndexSubkey).data, records.packet_key).value();
  // Bits 3 and 9 give 8 + 512 = 520. Three sends have run, yet the generation is 2, because the
  // repeated one left the index alone.
  EXPECT_EQ(index, (MailboxIndex{2, (1ull << 3) | (1ull << 9)}));

  // B polls later: sorted by sequence, the short-lived packet expired.
  now += 20;
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now));
  ASSERT_TRUE(polled) << polled.error();
  // An expired packet is still returned, only marked as not current. The receiver needs it to
  // publish an expired acknowledgement, which is what lets the sender free the slot.
  ASSERT_EQ(polled->size(), 2u);
  EXPECT_EQ((*polled)[0].slot, 9);
  EXPECT_FALSE((*polled)[0].packet.current());
  EXPECT_EQ((*polled)[1].slot, 3);
  EXPECT_TRUE((*polled)[1].packet.current());
  EXPECT_EQ((*polled)[1].packet.payload, Bytes(32, 0x5C));
  // The stored bytes come back unchanged beside the opened packet. They matter because an
  // acknowledgement carries the digest of these bytes, not of the payload.
  EXPECT_EQ((*polled)[1].packet_bytes, first);

  // A reused slot with an unacknowledged current packet is refused and kept.
  EXPECT_EQ(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(6), 3, now)).error(),
            "The mailbox slot is still occupied by an unacknowledged message.");

  for (const auto& p : *polled) {
    const auto& m = p.packet.metadata;
    // The acknowledgement names its packet by ID, conversation, sequence and digest, so one left
    // over from an earlier packet of the slot can be told from one for the present packet.
    DeliveryAck ack{m.message_id, m.conversation_id, m.sequence, packet_digest(p.packet_bytes),
                    p.packet.current() ? kAckDelivered : kAckExpired};
    ASSERT_TRUE(run(publish_mailbox_ack(*b_context, pair_of(b, a), ack, p.slot)));
  }
  // Slot 3 is asked for twice and the result has three entries: they follow the request, and
  // repeats are not folded.
  auto collected = run(collect_mailbox_acks(*a_context, pair_of(a, b), {3, 9, 3}));
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_EQ(collected->size(), 3u);
  EXPECT_EQ((*collected)[0].slot, 3);
  EXPECT_EQ((*collected)[1].slot, 9);
  EXPECT_EQ((*collected)[1].ack.status, kAckExpired);
  // Both slots are cleared by a single index write: the generation goes from 2 to 3, not to 4, and
  // the mask from 520 to 0.
  stored = a_node.dht->find(records.mailbox_key.opaque_record_key());
  EXPECT_EQ(open_mailbox_index(stored->subkeys.at(kMailboxIndexSubkey).data, records.packet_key).value(),
            (MailboxIndex{3, 0}));
  // The acknowledged slot is reused; nothing is left open on either node.
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(6), 3, now)));
  // Only the new packet comes back. Slot 9 was collected and not refilled, so its old packet is
  // not delivered again.
  auto again = run(poll_mailbox(*b_context, pair_of(b, a), now));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().packet.metadata.sequence, 6u);
}

// A window of packets acknowledged by one publication: the sender collects each acknowledgement
// as if it had been written alone. A slot outside the mailbox fails alone; a second run of the same
// batch finds each acknowledgement in place and changes nothing.
TEST_F(MailboxJobs, OnePublicationAcknowledgesAWindowAsTheSenderExpects) {
  // Collects the slot numbers in the order of sending; they later serve as the request to the
  // sender's collection and as the expected order of its result.
  std::vector<std::uint16_t> slots;
  for (std::uint16_t s = 0; s < 10; ++s) {
    // Slot s gets sequence s + 1, so slots 0 to 9 hold sequences 1 to 10 and a poll sorted by
    // sequence also comes out in slot order.
    ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(s + 1), s, now)));
    slots.push_back(s);
  }
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now)).value();
  ASSERT_EQ(polled.size(), 10u);
  std::vector<AckToPublish> acks;
  for (const auto& p : polled) {
    const auto& m = p.packet.metadata;
    acks.push_back(AckToPublish{
        DeliveryAck{m.message_id, m.conversation_id, m.sequence, packet_digest(p.packet_bytes), kAckDelivered}, p.slot});
  }
  // Slot 64 is one past the last slot. The entry carries a good acknowledgement copied from the
  // first one, so the slot number alone can make it fail, and its place in the middle shows that
  // later entries are still written.
  acks.insert(acks.begin() + 3, AckToPublish{acks[0].ack, 64});
  auto published = run(publish_mailbox_acks(*b_context, pair_of(b, a), acks));
  ASSERT_TRUE(published) << published.error();
  // There is one result for each entry, in the order given, so the failure must stand at index 3
  // with five and more successes around it.
  ASSERT_EQ(published->size(), 11u);
  for (std::size_t i = 0; i < published->size(); ++i) {
    if (i == 3) {
      EXPECT_EQ((*published)[i].error(), "The Brisel mailbox acknowledgement slot is outside its supported range.");
    } else {
      EXPECT_TRUE((*published)[i]) << i << ": " << (*published)[i].error();
    }
  }
  auto records = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value();
  // A copy of the subkeys, taken before the second publication, so later writes to the record
  // cannot change it.
  const auto before = a_node.dht->find(records.mailbox_key.opaque_record_key())->subkeys;
  // Without the out-of-range entry the batch is ten acknowledgements that are all in place
  // already.
  acks.erase(acks.begin() + 3);
  auto again = run(publish_mailbox_acks(*b_context, pair_of(b, a), acks));
  ASSERT_TRUE(again);
  for (const auto& r : *again) EXPECT_TRUE(r);
  const auto after = a_node.dht->find(records.mailbox_key.opaque_record_key())->subkeys;
  // A new write to a subkey would raise its sequence number. Equal numbers show that the second
  // batch left the stored values alone, which a comparison of statuses could not show.
  for (const auto s : slots) EXPECT_EQ(after.at(*ack_slot_subkey(s)).seq, before.at(*ack_slot_subkey(s)).seq) << s;

  auto collected = run(collect_mailbox_acks(*a_context, pair_of(a, b), slots));
  ASSERT_TRUE(collected) << collected.error();
  ASSERT_EQ(collected->size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*collected)[i].slot, slots[i]);
  auto stored = a_node.dht->find(records.mailbox_key.opaque_record_key());
  // All ten bits were cleared, so the sender may reuse each of these slots.
  EXPECT_EQ(open_mailbox_index(stored->subkeys.at(kMailboxIndexSubkey).data, records.packet_key).value().active_slots, 0u);
}

// Two acknowledgements of one slot in one batch are written in their order: the later one, for
// the packet now in the slot, is what the sender finds.
TEST_F(MailboxJobs, AcknowledgementsOfOneSlotInABatchKeepTheirOrder) {
  // Kept in a variable because the acknowledgement below needs the digest of exactly these bytes.
  const Bytes packet = seal(7);
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), packet, 5, now)));
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(8), 6, now)));
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now)).value();
  ASSERT_EQ(polled.size(), 2u);
  // Picked by slot number, so the test does not lean on the order in which the poll returns the
  // two packets.
  const auto& in_five = polled[0].slot == 5 ? polled[0] : polled[1];
  const auto& in_six = polled[0].slot == 5 ? polled[1] : polled[0];
  const auto& m = in_five.packet.metadata;
  DeliveryAck current{m.message_id, m.conversation_id, m.sequence, packet_digest(packet), kAckDelivered};
  DeliveryAck earlier = current;  // of an earlier packet of the slot
  // A changed sequence and one flipped digest bit are enough to make this acknowledgement name
  // another packet, though the message ID is the same.
  earlier.sequence = 3;
  earlier.digest[0] ^= 1;
  const auto& m6 = in_six.packet.metadata;
  DeliveryAck six{m6.message_id, m6.conversation_id, m6.sequence, packet_digest(in_six.packet_bytes), kAckDelivered};
  // The acknowledgement for slot 6 stands between the two for slot 5, so the order within a slot
  // must hold even when its entries are not neighbours.
  auto published = run(publish_mailbox_acks(*b_context, pair_of(b, a),
                                            {AckToPublish{earlier, 5}, AckToPublish{six, 6}, AckToPublish{current, 5}}));
  ASSERT_TRUE(published) << published.error();
  for (const auto& r : *published) EXPECT_TRUE(r) << r.error();
  auto collected = run(collect_mailbox_acks(*a_context, pair_of(a, b), {5, 6})).value();
  ASSERT_EQ(collected.size(), 2u);
  // Had the earlier acknowledgement been written last, the slot would name sequence 3 while the
  // sender's packet there has sequence 7.
  EXPECT_EQ(collected[0].ack, current);
}

// A window of packets written by one send job: each slot as by a send of its own, the index
// marked once for all of them. A slot still holding an unacknowledged packet and a slot outside the
// mailbox fail alone.
TEST_F(MailboxJobs, OneSendWritesAWindowAndMarksTheIndexOnce) {
  // Fills slot 2 beforehand. This creates the mailbox with an index of generation 1 and the mask
  // 0b0100.
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(1), 2, now)));
  std::vector<PacketToSend> packets;
  // Sequences 10 to 13 go to slots 0 to 3, so sequence 12 is the one that meets the occupied slot.
  for (std::uint32_t s = 0; s < 4; ++s) packets.push_back(PacketToSend{seal(10 + s), s});
  packets.push_back(PacketToSend{seal(20), 64});
  // The job as a whole succeeds even though two of its packets are refused; a caller has to look
  // at each result, which stands at the index of its packet.
  auto sent = run(send_mailbox_packets(*a_context, pair_of(a, b), std::move(packets), now));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(sent->size(), 5u);
  EXPECT_TRUE((*sent)[0]);
  EXPECT_TRUE((*sent)[1]);
  EXPECT_EQ((*sent)[2].error(), "The mailbox slot is still occupied by an unacknowledged message.");
  EXPECT_TRUE((*sent)[3]);
  EXPECT_EQ((*sent)[4].error(), "The Brisel mailbox slot is outside its supported range.");
  auto records = run(derive_pairwise_records(*a_api, pair_of(a, b), true, a_context->checks)).value();
  auto stored = a_node.dht->find(records.mailbox_key.opaque_record_key());
  ASSERT_TRUE(stored);
  // Slots 0, 1 and 3 add 0b1011 to the 0b0100 already there, giving 0b1111. The generation rises
  // once, from 1 to 2, for all three.
  EXPECT_EQ(open_mailbox_index(stored->subkeys.at(kMailboxIndexSubkey).data, records.packet_key).value(),
            (MailboxIndex{2, 0b1111}));
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now)).value();
  std::vector<std::uint64_t> sequences;
  for (const auto& p : polled) sequences.push_back(p.packet.metadata.sequence);
  std::sort(sequences.begin(), sequences.end());
  // Sequence 1 survived in slot 2 and sequence 12 never reached it; 20 was meant for slot 64 and
  // is absent too.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 10, 11, 13}));
}

// A mailbox that nobody has written to is an ordinary state: reading it gives an empty success on
// both sides. Neither read may create the record, which the count of zero confirms.
TEST_F(MailboxJobs, NothingToReadBeforeTheMailboxExists) {
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now));
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->empty());
  auto collected = run(collect_mailbox_acks(*a_context, pair_of(a, b), {0}));
  ASSERT_TRUE(collected);
  EXPECT_TRUE(collected->empty());
  EXPECT_EQ(records_in_dht(), 0u);
}

// Covers the size limit and the slot limit together. The zero record count in the middle shows
// that refused sends did not even create the mailbox.
TEST_F(MailboxJobs, PacketsAboveTheSubkeyCapAreRefusedBeforeAnyCall) {
  // The sealing overhead is taken off the cap, so the sealed packet is exactly 8128 bytes. One
  // more payload byte gives 8129, which sealing accepts; the limit is held by the send job.
  const Bytes largest = seal(1, max_mailbox_value_bytes - kMessageOverheadBytes);
  ASSERT_EQ(largest.size(), 8128u);
  const Bytes too_large = seal(1, max_mailbox_value_bytes - kMessageOverheadBytes + 1);
  EXPECT_EQ(run(send_mailbox_packet(*a_context, pair_of(a, b), too_large, 0, now)).error(),
            "The Brisel mailbox packet is empty or exceeds one DHT value.");
  EXPECT_EQ(run(send_mailbox_packet(*a_context, pair_of(a, b), largest, 64, now)).error(),
            "The Brisel mailbox slot is outside its supported range.");
  EXPECT_EQ(records_in_dht(), 0u);
  // The largest packet in the last slot, both limits reached at once, is accepted.
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), largest, 63, now)));
  EXPECT_EQ(records_in_dht(), 1u);
}

// A packet may be acknowledged as delivered and then, by a later run, as expired. The sender must
// still learn that it arrived.
TEST_F(MailboxJobs, ALateExpiredAckKeepsTheDeliveredOneAndStillCounts) {
  const Bytes packet = seal(4, 32, 10);
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), packet, 0, now)));
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now)).value();
  ASSERT_EQ(polled.size(), 1u);
  const auto& m = polled[0].packet.metadata;
  DeliveryAck delivered{m.message_id, m.conversation_id, m.sequence, packet_digest(packet), kAckDelivered};
  ASSERT_TRUE(run(publish_mailbox_ack(*b_context, pair_of(b, a), delivered, 0)));
  DeliveryAck late = delivered;
  late.status = kAckExpired;
  // Publishing the later status reports success, so the receiver has no error to handle, while the
  // status collected below shows that the delivered one stayed.
  ASSERT_TRUE(run(publish_mailbox_ack(*b_context, pair_of(b, a), late, 0)));
  // The sender collects after the expiry: the delivered acknowledgement counts.
  now += 100;
  // At 100 seconds the packet's 10-second life is over. Its acknowledgement is still matched and
  // returned.
  auto collected = run(collect_mailbox_acks(*a_context, pair_of(a, b), {0})).value();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].ack.status, kAckDelivered);
}

// Three jobs of b work on one record at the same time: two acknowledgements of different slots and
// a poll. None may fail because another has the record in use.
TEST_F(MailboxJobs, OverlappingAcknowledgementsAndAPollShareTheRecord) {
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(1), 0, now)));
  ASSERT_TRUE(run(send_mailbox_packet(*a_context, pair_of(a, b), seal(2), 1, now)));
  auto polled = run(poll_mailbox(*b_context, pair_of(b, a), now)).value();
  ASSERT_EQ(polled.size(), 2u);
  // Builds the acknowledgement by value, so a spawned job does not refer to the polled packet.
  auto ack_of = [&](const ReceivedMailboxPacket& p) {
    const auto& m = p.packet.metadata;
    return DeliveryAck{m.message_id, m.conversation_id, m.sequence, packet_digest(p.packet_bytes), kAckDelivered};
  };
  // Each job takes its context and pair by value: nothing it holds dies with the caller's frame.
  auto both = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    // All three jobs are spawned before the first join. Awaiting each one before starting the next
    // would run them in turn and never overlap them.
    auto first = brisel::spawn(publish_mailbox_ack(*b_context, pair_of(b, a), ack_of(polled[0]), polled[0].slot));
    auto second = brisel::spawn(publish_mailbox_ack(*b_context, pair_of(b, a), ack_of(polled[1]), polled[1].slot));
    auto third = brisel::spawn(poll_mailbox(*b_context, pair_of(b, a), now));
    std::vector<std::string> errors;
    // Each job is joined even when an earlier one failed, so none is still running when the
    // coroutine returns, and all errors are gathered.
    if (auto r = co_await first.join(); !r) errors.push_back(r.error());
    if (auto r = co_await second.join(); !r) errors.push_back(r.error());
    if (auto r = co_await third.join(); !r) errors.push_back(r.error());
    co_return errors;
  };
  EXPECT_TRUE(run(both()).empty());
  auto collected = run(collect_mailbox_acks(*a_context, pair_of(a, b), {0, 1})).value();
  // Both acknowledgements are found, so neither job's write undid the other's.
  EXPECT_EQ(collected.size(), 2u);
}

}  // namespace
}  // namespace zantle::mailbox
