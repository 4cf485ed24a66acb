/*
 * Exercises the durable outbox and inbox against a fresh store per test: header parsing,
 * admission, retry, expiry, damage, acknowledgement, receipt and media enqueue. Packets come from
 * make_packet, and most admissions go through admit, which wraps the call in a transaction and
 * commits or rolls back. A typical test then calls the function under test and checks its result,
 * the exact error text and the row counts. Refusals are often checked by comparing table_contents
 * before and after, so a refusal that wrote something would show up. Calls that manage their own
 * transaction are followed by is_autocommit checks, which fail if one was left open.
 */
#include "src/secure_store/delivery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/mailbox/limits.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "tests/secure_store/delivery_support.hpp"

namespace zantle::secure_store {
namespace {

using testing::admit;
using testing::make_packet;
using testing::opened_of;
using testing::PacketSpec;
using testing::StoreFixture;
using testing::table_contents;
using testing::uuid_bytes;
using testing::uuid_n;

constexpr std::string_view kDeliveryPeer = "ZZZ0-peer-device";
// Lies between make_packet's default creation time of 1000 and expiry of 2000, so a default packet
// is current at this time. Tests that move the clock or the expiry count from here.
constexpr std::int64_t kDeliveryNow = 1500;

// A packet with an empty payload is 105 bytes: 5 of magic and version, two 16-byte IDs, three
// 8-byte numbers, 24 filler bytes, a 4-byte length and 16 trailing bytes. The default payload of
// 16 makes the good packet 121 bytes. The digest is compared with one taken over the whole packet.
TEST(OutboxPacketHeader, RefusesMalformedPackets) {
  const Bytes good = make_packet({});
  auto h = read_message_packet_header(good);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->message_id, uuid_bytes(1));
  EXPECT_EQ(h->conversation_id, uuid_bytes(100));
  EXPECT_EQ(h->sequence, 1u);
  EXPECT_EQ(h->expires_at_unix, 2000u);
  EXPECT_EQ(h->digest, mailbox::packet_digest(good));

  constexpr std::string_view kFormat = "The Brisel message packet has an invalid format or size.";
  constexpr std::string_view kLength = "The Brisel message packet length does not match its header.";
  // Changes a copy, so the good packet stays intact and each case differs from it in one respect.
  auto with = [&](auto change) {
    Bytes p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Bytes packet;
    std::string_view error;
  };
  // The size cases sit one byte outside the limits: 104 is one under the 105-byte minimum, and a
  // payload of 32664 makes 32769, one over 32768. One byte added or removed leaves 122 or 120
  // bytes, still within those limits, so the error must come from comparing the length field with
  // the real size. The last two cases are well formed and fail on their values.
  const Case cases[] = {
      {"104 bytes", Bytes(good.begin(), good.begin() + 104), kFormat},
      {"32769 bytes", make_packet({.payload = 32768 - 105 + 1}), kFormat},
      {"magic", with([](Bytes& p) { p[0] = 'X'; }), kFormat},
      {"version 2", with([](Bytes& p) { p[4] = 2; }), kFormat},
      {"one byte more", with([](Bytes& p) { p.push_back(0); }), kLength},
      {"one byte less", with([](Bytes& p) { p.pop_back(); }), kLength},
      {"sequence 0", make_packet({.sequence = 0}), mailbox::kPacketMetadataRefused},
      {"expiry before creation", make_packet({.created = 3000}), mailbox::kPacketMetadataRefused},
  };
  for (const auto& c : cases) {
    auto r = read_message_packet_header(c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Admission is keyed by peer and event. The first call takes slot 0, is due at once and adds one
// send-rate row. The steps build on one another's rows, so changing an earlier admission changes
// the slots and counts expected later.
TEST(OutboxAdmission, ReadmissionSlotsAndBounds) {
  StoreFixture f;
  const Bytes p1 = make_packet({.message = 1});
  auto first = admit(f.store, kDeliveryPeer, p1, kDeliveryNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->slot, 0);
  EXPECT_EQ(first->attempts, 0u);
  EXPECT_EQ(first->next_attempt_at, kDeliveryNow);
  EXPECT_EQ(first->delivery.message_id, uuid_n(1));
  EXPECT_EQ(f.count("delivery_send_rate"), 1);

  // Re-admission: the same row, nothing charged or inserted.
  const auto before = table_contents(f.store.db);
  // Called ten seconds later, yet next_attempt_at must still be the first call's time: the stored
  // row is returned as it is, not scheduled anew.
  auto again = admit(f.store, kDeliveryPeer, p1, kDeliveryNow + 10);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->slot, 0);
  EXPECT_EQ(again->next_attempt_at, kDeliveryNow);
  EXPECT_EQ(table_contents(f.store.db), before);

  // The same event with another packet: refused for this peer, a new row for another peer.
  const Bytes p1b = make_packet({.message = 1, .fill = 9});
  // p1b keeps the message ID and differs in its filler bytes, so its data no longer match what the
  // slot holds. Accepting it would let one event ID stand for two packets.
  EXPECT_EQ(admit(f.store, kDeliveryPeer, p1b, kDeliveryNow).error(), "A delivery event ID was reused with different packet data.");
  // Slots are numbered per peer, so the other device starts again at 0 while slot 0 of the first
  // peer is taken.
  auto other = admit(f.store, "ZZZ0-other-device", p1b, kDeliveryNow);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->slot, 0);

  // Slots 0, 1 and 3 in use: the next gets 2.
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 2, .sequence = 2}), kDeliveryNow));
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 3, .sequence = 3}), kDeliveryNow));
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 4, .sequence = 4}), kDeliveryNow));
  auto peer_tag = derive_secure_state_lookup_tag(f.store.key, purpose::kDeliveryPeer, kDeliveryPeer);
  ASSERT_TRUE(execute_store_statement(f.store.db, "DELETE FROM delivery_outbox WHERE peer_tag = ?1 AND slot = 2",
                                      {ByteView(*peer_tag)}));
  // Messages 1 to 4 took slots 0 to 3, and the row in slot 2 was deleted. The lowest free slot is
  // reused, where taking the highest plus one would give 4.
  auto gap = admit(f.store, kDeliveryPeer, make_packet({.message = 5, .sequence = 5}), kDeliveryNow);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->slot, 2);

  // 64 rows: the 65th is refused with the queue kept.
  for (unsigned m = 6; m <= 65; ++m) ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = m, .sequence = m}), kDeliveryNow));
  // Messages 1, 2, 4 and 5 hold four slots and messages 6 to 65 add sixty, which makes 64 for this
  // peer.
  EXPECT_EQ(f.count("delivery_outbox"), 65);  // 64 of this peer, 1 of the other
  const auto full = table_contents(f.store.db);
  // This peer has been charged for 65 sends so far, well below the 120 an hour checked in
  // SendRateAndMediaBudget, so the refusal comes from the full queue and not from the rate.
  auto refused = admit(f.store, kDeliveryPeer, make_packet({.message = 66, .sequence = 66}), kDeliveryNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The peer's durable delivery queue is full; no message was dropped.");
  EXPECT_EQ(table_contents(f.store.db), full);
}

// Each limit is tried on both sides. A creation time may lie up to 300 seconds ahead of now, and a
// packet whose expiry equals now is still admitted.
TEST(OutboxAdmission, TimesAndTheMailboxLimit) {
  StoreFixture f;
  struct Case {
    const char* name;
    PacketSpec spec;
    std::int64_t now;
    std::string error;  // empty: admitted
  };
  const std::string kTime = "The outgoing packet is expired or has a future timestamp.";
  // The last case is also far in the future, but its expiry of 2^63 does not fit a signed 64-bit
  // integer. The range error is expected, so that check has to come before the timestamp check.
  const Case cases[] = {
      {"300 s ahead", {.message = 1, .created = kDeliveryNow + 300, .expires = kDeliveryNow + 400}, kDeliveryNow, ""},
      {"301 s ahead", {.message = 2, .created = kDeliveryNow + 301, .expires = kDeliveryNow + 400}, kDeliveryNow, kTime},
      {"expiry now", {.message = 3, .created = 1000, .expires = kDeliveryNow}, kDeliveryNow, ""},
      {"expired", {.message = 4, .created = 1000, .expires = kDeliveryNow - 1}, kDeliveryNow, kTime},
      {"time 0", {.message = 5}, 0, "The current time is outside the supported range."},
      {"expiry past i64", {.message = 6, .created = (1ull << 63) - 5, .expires = 1ull << 63}, kDeliveryNow,
       "The message expiry is outside the supported range."},
  };
  for (const auto& c : cases) {
    auto r = admit(f.store, kDeliveryPeer, make_packet(c.spec), c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(admit(f.store, "", make_packet({}), kDeliveryNow).error(), "The peer device identifier is empty or invalid.");

  // A packet a mailbox slot cannot hold is refused at once, not retried for ever.
  const std::size_t fits = mailbox::max_mailbox_value_bytes - 105;
  EXPECT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 7, .payload = fits}), kDeliveryNow));
  auto big = admit(f.store, kDeliveryPeer, make_packet({.message = 8, .payload = fits + 1}), kDeliveryNow);
  ASSERT_FALSE(big);
  // Looks for part of the message, so the rest of its wording may change without breaking the
  // test.
  EXPECT_NE(big.error().find("too large for a Brisel mailbox slot"), std::string::npos) << big.error();
}

// The limits are 120 ordinary sends per peer in an hour, and for media 4,096 charges or 64 MiB.
// Rows are deleted from the outbox along the way so that the 64-row queue limit does not refuse
// first; the charges live in other tables and survive that.
TEST(OutboxAdmission, SendRateAndMediaBudget) {
  StoreFixture f;
  // Empties the queue but leaves delivery_send_rate alone, so the sends already charged still
  // count.
  auto clear_outbox = [&] { ASSERT_TRUE(execute_store_statement(f.store.db, "DELETE FROM delivery_outbox", {})); };
  unsigned m = 1;
  // 120 admissions do not fit in 64 slots, so the queue is emptied after the first 60. The expiry
  // of 100000 keeps the packets current when the clock later moves on by an hour, to 5100, where
  // the default expiry of 2000 would be past.
  for (int i = 0; i < 120; ++i, ++m) {
    if (i == 60) clear_outbox();
    ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = m, .sequence = m, .expires = 100000}), kDeliveryNow)) << i;
  }
  clear_outbox();
  // The loop left m at 121, a new event. All 120 charges were made at 1500 and are 3599 seconds
  // old here, so they still count; at 3600 seconds they no longer do, and the same packet is
  // admitted at the end of this part.
  auto limited = admit(f.store, kDeliveryPeer, make_packet({.message = m, .sequence = m, .expires = 100000}), kDeliveryNow + 3599);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "The per-peer delivery rate limit was reached.");
  // Media is not held by the send rate and adds no send-rate row.
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 500, .expires = 100000}), kDeliveryNow, true));
  // Still 120, which shows that neither the refused send nor the media admission added a row.
  EXPECT_EQ(f.count("delivery_send_rate"), 120);
  EXPECT_EQ(f.count("m7_media_rate"), 1);
  // An hour later the window is empty again.
  EXPECT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = m, .sequence = m, .expires = 100000}), kDeliveryNow + 3600));

  // The media budget: 4,096 charges an hour, then refused; an event already charged still passes.
  StoreFixture g;
  auto peer_tag = derive_secure_state_lookup_tag(g.store.key, purpose::kDeliveryPeer, kDeliveryPeer);
  ASSERT_TRUE(admit(g.store, kDeliveryPeer, make_packet({.message = 1}), kDeliveryNow, true));
  // Writes charges straight into the table, since real admissions would run into the queue limit.
  // The low and high byte of i make the 4,095 event values distinct: 4094 becomes 0xfe, 0x0f. With
  // message 1 that makes 4,096 charges, and at one byte each they stay far below the byte limit,
  // so the count alone decides.
  for (int i = 0; i < 4095; ++i) {
    Bytes event(32, 0);
    event[0] = static_cast<std::uint8_t>(i);
    event[1] = static_cast<std::uint8_t>(i >> 8);
    event[2] = 0xee;
    ASSERT_TRUE(execute_store_statement(g.store.db, "INSERT INTO m7_media_rate VALUES(?1, ?2, ?3, 1)",
                                        {ByteView(*peer_tag), ByteView(event), kDeliveryNow}));
  }
  const std::string kBudget = "The peer media budget is full; the transfer remains saved for a later retry.";
  // Message 2 has no charge yet and would be number 4,097.
  EXPECT_EQ(admit(g.store, kDeliveryPeer, make_packet({.message = 2}), kDeliveryNow, true).error(), kBudget);
  // Without this, message 1 would be found in the outbox and returned as a re-admission. With the
  // row gone it needs a new one, so the next line tests that its earlier charge lets it pass the
  // full budget.
  ASSERT_TRUE(execute_store_statement(g.store.db, "DELETE FROM delivery_outbox", {}));
  EXPECT_TRUE(admit(g.store, kDeliveryPeer, make_packet({.message = 1}), kDeliveryNow, true));
  // Bytes: 64 MiB including the new packet.
  ASSERT_TRUE(execute_store_statement(g.store.db, "DELETE FROM m7_media_rate", {}));
  const Bytes p = make_packet({.message = 3});
  // The packet is 121 bytes, so the row is charged with 67108864 - 121 + 1 = 67108744 bytes.
  // Adding the packet gives 67108865, one over 64 MiB, with a single earlier charge in the table.
  ASSERT_TRUE(execute_store_statement(g.store.db, "INSERT INTO m7_media_rate VALUES(?1, ?2, ?3, ?4)",
                                      {ByteView(*peer_tag), ByteView(Bytes(32, 1)), kDeliveryNow,
                                       std::int64_t{67108864} - static_cast<std::int64_t>(p.size()) + 1}));
  EXPECT_EQ(admit(g.store, kDeliveryPeer, p, kDeliveryNow, true).error(), kBudget);
}

// Six IDs with nine attempt counts give 54 delays, compared with those a separate script computes
// from the same input. The bounds catch an error both might share: 24 to 36 seconds after one
// attempt is 30 give or take a fifth, and from eight attempts on the delay lies between 2880, four
// fifths of an hour, and 3600.
TEST(OutboxRetry, DelayMatchesAnIndependentComputation) {
  std::ostringstream in;
  std::vector<std::int64_t> mine;
  for (unsigned id = 0; id < 6; ++id) {
    // Includes 0, both sides of 8 and 4294967295, the value at which the stored attempt count
    // stops in RecordingAttempts.
    for (std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 7ull, 8ull, 9ull, 1000ull, 4294967295ull}) {
      in << uuid_n(id) << ' ' << n << '\n';
      const auto d = delivery_retry_delay(uuid_n(id), n);
      EXPECT_LE(d, 3600);
      if (n == 1) {
        EXPECT_GE(d, 24);
        EXPECT_LE(d, 36);
      }
      if (n >= 8) {
        EXPECT_GE(d, 2880);
      }
      mine.push_back(d);
    }
  }
  testing::ScratchFolder dir;
  std::ofstream(dir / "in.txt") << in.str();
  std::string out;
  ASSERT_EQ(testing::run_command(testing::oracle("retry_delay.py") + " < " + (dir / "in.txt").string(), &out), 0);
  std::istringstream lines(out);
  // Pairs results by position, so the script has to print one number per input line in the same
  // order.
  for (auto d : mine) {
    // Once the output runs out, the extraction leaves this at -1, which no delay of zero or more
    // equals, so a short output fails the test.
    std::int64_t expected = -1;
    lines >> expected;
    EXPECT_EQ(d, expected);
  }
}

// Follows one damaged row from the listing, which reports it and changes nothing, through
// set_aside_damaged_delivery to the reuse of its slot.
TEST(OutboxRetry, ListingFiltersAndSkipsABadRow) {
  StoreFixture f;
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 1, .conversation = 100}), kDeliveryNow));
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 2, .conversation = 101, .sequence = 2}), kDeliveryNow));
  ASSERT_TRUE(admit(f.store, "ZZZ0-other", make_packet({.message = 3, .expires = kDeliveryNow + 10}), kDeliveryNow));

  auto due = retry_ready_deliveries(f.store, kDeliveryNow, true, std::nullopt);
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(due->deliveries.size(), 3u);
  EXPECT_TRUE(due->skipped.empty());
  // New rows are due from the moment of admission, so one second earlier none is due. With
  // due_only false the due time is ignored and the next line gets all three.
  EXPECT_EQ(retry_ready_deliveries(f.store, kDeliveryNow - 1, true, std::nullopt)->deliveries.size(), 0u);
  EXPECT_EQ(retry_ready_deliveries(f.store, kDeliveryNow - 1, false, std::nullopt)->deliveries.size(), 3u);
  // Expiry equal to now is listed; a second later it is not, even without due_only.
  EXPECT_EQ(retry_ready_deliveries(f.store, kDeliveryNow + 10, false, std::nullopt)->deliveries.size(), 3u);
  EXPECT_EQ(retry_ready_deliveries(f.store, kDeliveryNow + 11, false, std::nullopt)->deliveries.size(), 2u);
  // Messages 1 and 2 share the peer and differ in conversation, so the pair has to filter on both
  // to return message 2 alone.
  auto pair = retry_ready_deliveries(f.store, kDeliveryNow, false, DevicePair{std::string(kDeliveryPeer), uuid_n(101)});
  ASSERT_EQ(pair->deliveries.size(), 1u);
  EXPECT_EQ(pair->deliveries[0].delivery.message_id, uuid_n(2));
  EXPECT_EQ(retry_ready_deliveries(f.store, 0, false, std::nullopt).error(),
            "The current time is outside the supported range.");

  // One row with a damaged payload is reported and kept; the others are still listed.
  auto peer_tag = derive_secure_state_lookup_tag(f.store.key, purpose::kDeliveryPeer, kDeliveryPeer);
  // Zeroes of the same length keep the column a blob of the right size. The row therefore passes
  // the column checks and fails when its record is opened, which is the error expected below.
  ASSERT_TRUE(execute_store_statement(
      f.store.db, "UPDATE delivery_outbox SET ciphertext = zeroblob(length(ciphertext)) WHERE peer_tag = ?1 AND slot = 0",
      {ByteView(*peer_tag)}));
  const auto before = table_contents(f.store.db);
  auto mixed = retry_ready_deliveries(f.store, kDeliveryNow, true, std::nullopt);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->deliveries.size(), 2u);
  ASSERT_EQ(mixed->skipped.size(), 1u);
  EXPECT_EQ(mixed->skipped[0].slot, 0);
  EXPECT_EQ(mixed->skipped[0].error, "A secure-state record failed authentication.");
  EXPECT_EQ(mixed->skipped[0].peer_tag, *peer_tag);
  EXPECT_EQ(table_contents(f.store.db), before);

  // Set aside on the writer's word: checked again, moved out of the outbox whole, its slot free
  // for the next admission. A sound row, an empty slot and a second call change nothing.
  const OutboxRowKey damaged = mixed->skipped[0].key;
  // Same peer, but slot 1, where message 2 lies undamaged. The key carries the slot as text.
  OutboxRowKey sound_key = damaged;
  sound_key.slot = "1";
  auto sound = set_aside_damaged_delivery(f.store, sound_key, kDeliveryNow);
  ASSERT_TRUE(sound) << sound.error();
  // Success with an empty optional means nothing was set aside. A caller has to tell this from an
  // error, which is a failed result.
  EXPECT_FALSE(sound->has_value());
  EXPECT_EQ(table_contents(f.store.db), before);
  auto aside = set_aside_damaged_delivery(f.store, damaged, kDeliveryNow);
  ASSERT_TRUE(aside && aside->has_value()) << (aside ? "nothing set aside" : aside.error());
  EXPECT_EQ((*aside)->slot, 0);
  EXPECT_EQ((*aside)->reason, "A secure-state record failed authentication.");
  EXPECT_EQ((*aside)->conversation_tag, *conversation_tag(f.store.key, uuid_n(100)));
  EXPECT_FALSE((*aside)->message_id.has_value());  // no displayed message in this store
  EXPECT_EQ(f.count("delivery_outbox"), 2);
  EXPECT_EQ(f.count("delivery_outbox_damaged"), 1);
  // The moved row must keep the damaged bytes as they were found, next to the reason and the time
  // of the move.
  EXPECT_EQ(*query_store_count(f.store.db,
                               "SELECT COUNT(*) FROM delivery_outbox_damaged WHERE slot = 0 AND ciphertext = "
                               "zeroblob(length(ciphertext)) AND reason = 'A secure-state record failed "
                               "authentication.' AND set_aside_at = ?1",
                               {std::int64_t{kDeliveryNow}}),
            1);
  auto again = set_aside_damaged_delivery(f.store, damaged, kDeliveryNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  // A new event for the same peer gets slot 0, the lowest one, which shows that the damaged row no
  // longer holds it.
  auto reused = admit(f.store, kDeliveryPeer, make_packet({.message = 4, .conversation = 100, .sequence = 4}),
                      kDeliveryNow);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->slot, 0);
  EXPECT_TRUE(f.store.db.is_autocommit());
}

// An attempt is recorded against peer, slot and message ID together. All three must match, because
// a slot may have been freed and given to another message since the caller listed it.
TEST(OutboxRetry, RecordingAttempts) {
  StoreFixture f;
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 1}), kDeliveryNow));
  auto next = record_delivery_attempt(f.store, kDeliveryPeer, 0, uuid_n(1), kDeliveryNow);
  ASSERT_TRUE(next) << next.error();
  // The delay is computed from the count after this attempt, here 1, and added to the given time.
  EXPECT_EQ(*next, kDeliveryNow + delivery_retry_delay(uuid_n(1), 1));
  EXPECT_GE(*next - kDeliveryNow, 24);
  EXPECT_LE(*next - kDeliveryNow, 36);
  auto listed = retry_ready_deliveries(f.store, kDeliveryNow, false, std::nullopt);
  EXPECT_EQ(listed->deliveries[0].attempts, 1u);
  // The next attempt is at least 24 seconds away, so the row is no longer due, though it is still
  // listed without due_only.
  EXPECT_EQ(retry_ready_deliveries(f.store, kDeliveryNow, true, std::nullopt)->deliveries.size(), 0u);

  const auto before = table_contents(f.store.db);
  // Three refusals: an empty slot, a slot held by another message and a time of 0. None may change
  // the row or leave a transaction open.
  EXPECT_EQ(record_delivery_attempt(f.store, kDeliveryPeer, 1, uuid_n(1), kDeliveryNow).error(),
            "The outgoing delivery slot is no longer reserved.");
  EXPECT_EQ(record_delivery_attempt(f.store, kDeliveryPeer, 0, uuid_n(2), kDeliveryNow).error(),
            "The outgoing delivery slot does not match this retry.");
  EXPECT_EQ(record_delivery_attempt(f.store, kDeliveryPeer, 0, uuid_n(1), 0).error(),
            "The current time is outside the supported range.");
  EXPECT_EQ(table_contents(f.store.db), before);
  EXPECT_TRUE(f.store.db.is_autocommit());

  // The count stops where readers still accept it.
  ASSERT_TRUE(execute_store_statement(f.store.db, "UPDATE delivery_outbox SET attempts = 4294967294", {}));
  ASSERT_TRUE(record_delivery_attempt(f.store, kDeliveryPeer, 0, uuid_n(1), kDeliveryNow));
  // The first call raises 4294967294 to 4294967295 and this one leaves it there. One step further
  // would be 2^32, which the listing rejects as invalid queue metadata, as the OutboxDamage test
  // shows.
  ASSERT_TRUE(record_delivery_attempt(f.store, kDeliveryPeer, 0, uuid_n(1), kDeliveryNow));
  auto saturated = retry_ready_deliveries(f.store, kDeliveryNow, false, std::nullopt);
  ASSERT_EQ(saturated->deliveries.size(), 1u);
  EXPECT_EQ(saturated->deliveries[0].attempts, 4294967295u);
}

// A sweep removes rows whose expiry lies before now and returns their message IDs. Rows it cannot
// read or verify move to delivery_outbox_damaged, so one bad row does not stop the others from
// expiring.
TEST(OutboxExpiry, RemovesExpiredRowsAndSetsBadOnesAside) {
  StoreFixture f;
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 1, .expires = 1600}), kDeliveryNow));
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 2, .sequence = 2, .expires = 1601}), kDeliveryNow));
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 3, .sequence = 3, .expires = 1601}), kDeliveryNow));
  EXPECT_EQ(expire_outgoing_deliveries(f.store, 0).error(), "The current time is outside the supported range.");

  // At 1600 message 1 has reached its expiry but not passed it, so it stays; at 1601 it goes.
  // Messages 2 and 3 expire at 1601 and are kept by the same rule.
  auto none = expire_outgoing_deliveries(f.store, 1600);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->expired_message_ids.empty());
  auto one = expire_outgoing_deliveries(f.store, 1601);
  ASSERT_EQ(one->expired_message_ids, std::vector<std::string>{uuid_n(1)});

  // Slot 1 damaged: set aside (its slot no longer held), reported; slot 2 still removed.
  auto peer_tag = derive_secure_state_lookup_tag(f.store.key, purpose::kDeliveryPeer, kDeliveryPeer);
  ASSERT_TRUE(execute_store_statement(
      f.store.db, "UPDATE delivery_outbox SET ciphertext = zeroblob(length(ciphertext)) WHERE peer_tag = ?1 AND slot = 1",
      {ByteView(*peer_tag)}));
  auto mixed = expire_outgoing_deliveries(f.store, 1700);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->expired_message_ids, std::vector<std::string>{uuid_n(3)});
  ASSERT_EQ(mixed->set_aside.size(), 1u);
  EXPECT_EQ(mixed->set_aside[0].slot, 1);
  EXPECT_EQ(mixed->set_aside[0].reason, "A secure-state record failed authentication.");
  EXPECT_EQ(f.count("delivery_outbox"), 0);
  EXPECT_EQ(f.count("delivery_outbox_damaged"), 1);
  // The next sweep has nothing left to meet.
  auto after = expire_outgoing_deliveries(f.store, 1701);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->set_aside.empty());
  EXPECT_EQ(f.count("delivery_outbox_damaged"), 1);

  // A row sealed for the same event but moved to another peer's tag.
  StoreFixture g;
  ASSERT_TRUE(admit(g.store, kDeliveryPeer, make_packet({.message = 1, .expires = 1600}), kDeliveryNow));
  auto other_tag = derive_secure_state_lookup_tag(g.store.key, purpose::kDeliveryPeer, "ZZZ0-other");
  // The record is sealed to its conversation and event tags, as the damage helper in the
  // OutboxDamage test also does, and not to the peer tag. It therefore still opens, and the move
  // shows only when its contents are compared with the row, hence a reason other than failed
  // authentication.
  ASSERT_TRUE(execute_store_statement(g.store.db, "UPDATE delivery_outbox SET peer_tag = ?1", {ByteView(*other_tag)}));
  auto moved = expire_outgoing_deliveries(g.store, 1700);
  ASSERT_EQ(moved->set_aside.size(), 1u);
  EXPECT_EQ(moved->set_aside[0].reason, "A durable outgoing delivery is bound to different queue metadata.");
  EXPECT_EQ(g.count("delivery_outbox"), 0);
  EXPECT_EQ(g.count("delivery_outbox_damaged"), 1);
}

// The slot allocation and the expiry sweep read their rows strictly: a slot of another storage
// class is a fault in their own words, and an expired row keeps what was read before its fault.
TEST(OutboxRowReaders, StrictColumnsAndWhatAFaultLeaves) {
  StoreFixture f;
  // Returns a statement already stepped onto its one row, as the readers expect. Literal SELECTs
  // allow storage classes to be tried without a table.
  const auto row_of = [&](const char* sql) {
    auto stmt = f.store.db.prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    return stmt;
  };
  struct SlotCase {
    const char* sql;
    std::int64_t slot;  // -1: refused
  };
  // SQLite would convert '7' or 7.0 to the integer 7 if asked for one, so the reader has to check
  // the storage class before it takes the value.
  for (const auto& c : {SlotCase{"SELECT 7", 7}, SlotCase{"SELECT '7'", -1}, SlotCase{"SELECT x'07'", -1},
                        SlotCase{"SELECT 7.0", -1}}) {
    SCOPED_TRACE(c.sql);
    auto stmt = row_of(c.sql);
    ASSERT_TRUE(stmt);
    auto slot = read_outbox_slot(*stmt);
    if (c.slot >= 0) {
      ASSERT_TRUE(slot) << slot.error();
      EXPECT_EQ(*slot, c.slot);
    } else {
      ASSERT_FALSE(slot);
      EXPECT_TRUE(slot.error().starts_with("A delivery slot record is invalid")) << slot.error();
    }
  }

  // The column order is the one read_expired_outbox_row relies on, with the slot fourth and the
  // expiry last. The blobs hold different bytes so that swapped columns would be noticed.
  auto good = row_of("SELECT x'01', x'02', x'03', 5, x'04', x'05', 2000");
  ASSERT_TRUE(good);
  ExpiredOutboxRow read;
  ASSERT_TRUE(read_expired_outbox_row(*good, read));
  EXPECT_EQ(read.peer_tag, Bytes{1});
  EXPECT_EQ(read.slot, 5);
  EXPECT_EQ(read.ciphertext, Bytes{5});
  EXPECT_EQ(read.expires_at, 2000);

  auto bad = row_of("SELECT x'01', x'02', x'03', 'five', x'04', x'05', 2000");
  ASSERT_TRUE(bad);
  ExpiredOutboxRow partial;
  // Reading stops at the text in the slot column. The tags before it are filled in, while the slot
  // keeps its initial -1 and the nonce stays empty, so a caller can tell how far the row was read.
  auto refused = read_expired_outbox_row(*bad, partial);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("An expired outgoing delivery index is invalid")) << refused.error();
  EXPECT_EQ(partial.event_tag, Bytes{3});
  EXPECT_EQ(partial.slot, -1);
  EXPECT_TRUE(partial.nonce.empty());
}

// Every row the retry listing passes over is damage: the recheck meets it with the listing's own
// checks and sets it aside, its slot free again. The damage is done by the real sqlite3 tool: a
// plain queue column out of range or of another storage class, and a tag, nonce, ciphertext or
// expiry of another storage class; and a sealed record that does not match its packet. Met first by the
// expiry sweep, a row whose columns do not read is set aside too; one whose record opens is
// removed as expired.
TEST(OutboxDamage, EveryRowTheListingPassesOverIsSetAsideAndItsSlotFreed) {
  struct Case {
    const char* name;
    const char* sql;  // nullptr: the row's record is sealed again unlike its packet
    std::string reason;
    // False where the sweep still removes the row as expired: it does not read attempts or
    // next_attempt_at, and a record that opens is enough for it even when its packet disagrees.
    bool sweep_sets_aside;
  };
  const std::string index = "A queued delivery index is invalid: ";
  const std::string queue = "A durable outgoing delivery has invalid queue metadata.";
  // The column numbers in the reasons follow the listing's own SELECT: tags 0 to 2, slot 3,
  // attempts 4, nonce 6, ciphertext 7, expiry 8. Reordering that SELECT changes these texts.
  // SQLite keeps 'ZZZ0' as text and 0.5 as a real even in an integer column, since neither
  // converts to an integer without loss.
  const Case cases[] = {
      {"attempts of 2^32", "UPDATE delivery_outbox SET attempts = 4294967296", queue, false},
      {"next attempt before the epoch", "UPDATE delivery_outbox SET next_attempt_at = -1", queue, false},
      {"attempts as text", "UPDATE delivery_outbox SET attempts = 'ZZZ0'", index + "column 4 is not an integer", false},
      {"slot as a real", "UPDATE delivery_outbox SET slot = 0.5", index + "column 3 is not an integer", true},
      {"peer tag as text", "UPDATE delivery_outbox SET peer_tag = 'ZZZ0'", index + "column 0 is not a blob", true},
      {"conversation tag as text", "UPDATE delivery_outbox SET conversation_tag = 'ZZZ0'",
       index + "column 1 is not a blob", true},
      {"event tag as an integer", "UPDATE delivery_outbox SET event_tag = 7", index + "column 2 is not a blob", true},
      {"nonce as text", "UPDATE delivery_outbox SET nonce = 'ZZZ0'", index + "column 6 is not a blob", true},
      {"ciphertext as an integer", "UPDATE delivery_outbox SET ciphertext = 7", index + "column 7 is not a blob", true},
      {"expiry as text", "UPDATE delivery_outbox SET expires_at = 'ZZZ0'", index + "column 8 is not an integer", true},
      {"record unlike its packet", nullptr, "A durable outgoing delivery does not match its encrypted packet.", false},
  };
  // Admits message 1 into slot 0 and then spoils that row, either with the given SQL or by sealing
  // a different record into it.
  const auto damage = [](StoreFixture& f, const Case& c) {
    ASSERT_TRUE(admit(f.store, kDeliveryPeer, make_packet({.message = 1}), kDeliveryNow));
    if (c.sql) {
      std::string out;
      ASSERT_EQ(testing::run_command("sqlite3 '" + (f.dir / "secure-state.db").string() + "' \"" + c.sql + "\"", &out),
                0)
          << out;
      return;
    }
    const StoredOutgoingDelivery unlike{1, std::string(kDeliveryPeer), uuid_n(1), uuid_n(100), 2, 1000, 2000,
                                        make_packet({.message = 1})};  // the packet's sequence is 1
    auto json = records::encode_record_compact(unlike);
    auto conv = conversation_tag(f.store.key, uuid_n(100));
    auto event = event_tag(f.store.key, uuid_n(100), uuid_n(1));
    // Uses the same kind and tags as the row, so the record opens and its fields read well. The
    // one fault is its sequence of 2 against the packet's 1, which only a comparison with the
    // packet can find.
    auto sealed = seal_secure_state_record(f.store.key, {kind::kDeliveryOutbox, *conv, ByteView(*event)}, json->bytes());
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(execute_store_statement(f.store.db, "UPDATE delivery_outbox SET nonce = ?1, ciphertext = ?2",
                                        {ByteView(sealed->nonce), ByteView(sealed->ciphertext)}));
  };
  // Each case met first by the pump's listing and recheck, then on a fresh store by the sweep.
  const auto recheck = [&](const Case& c) {
    StoreFixture f;
    damage(f, c);
    // Lists without due_only, so the row is met whatever its next attempt time says.
    auto listed = retry_ready_deliveries(f.store, kDeliveryNow, false, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->deliveries.empty());
    ASSERT_EQ(listed->skipped.size(), 1u);
    EXPECT_EQ(listed->skipped[0].error, c.reason);
    // Passes on the key exactly as the listing gave it. For a slot of 0.5 or a tag stored as text,
    // a key rebuilt from the normal integer and blob values would not find the row.
    auto aside = set_aside_damaged_delivery(f.store, listed->skipped[0].key, kDeliveryNow);
    ASSERT_TRUE(aside && aside->has_value()) << (aside ? "found sound" : aside.error());
    EXPECT_EQ((*aside)->reason, c.reason);
    EXPECT_EQ(f.count("delivery_outbox"), 0);
    EXPECT_EQ(f.count("delivery_outbox_damaged"), 1);
    auto next = admit(f.store, kDeliveryPeer, make_packet({.message = 2, .sequence = 2}), kDeliveryNow);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->slot, 0);
    EXPECT_TRUE(f.store.db.is_autocommit());
  };
  const auto sweep = [&](const Case& c) {
    StoreFixture g;
    damage(g, c);
    // One second past the packet's expiry of 2000. SQLite sorts text after integers, so a plain
    // comparison with now would pass over the row whose expiry is text; the sweep has to meet that
    // one too.
    auto swept = expire_outgoing_deliveries(g.store, 2001);
    ASSERT_TRUE(swept) << swept.error();
    ASSERT_EQ(swept->set_aside.size(), c.sweep_sets_aside ? 1u : 0u);
    EXPECT_EQ(swept->expired_message_ids.size(), c.sweep_sets_aside ? 0u : 1u);
    if (c.sweep_sets_aside) {
      // Compares the prefix only, because the sweep numbers its columns differently from the
      // listing: the ciphertext is column 7 there and column 5 in the sweep's seven.
      EXPECT_TRUE(swept->set_aside[0].reason.starts_with("An expired outgoing delivery index is invalid: "))
          << swept->set_aside[0].reason;
    }
    EXPECT_EQ(g.count("delivery_outbox"), 0);
    EXPECT_EQ(g.count("delivery_outbox_damaged"), c.sweep_sets_aside ? 1 : 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recheck(c);
    sweep(c);
  }
}

// A mailbox slot may still show an acknowledgement for an earlier message. Releasing a row on that
// would lose a packet the peer has not received, so message, conversation, sequence and digest all
// have to match.
TEST(OutboxAcknowledgement, OnlyTheExactPacketIsReleased) {
  StoreFixture f;
  const Bytes p = make_packet({.message = 1, .sequence = 7});
  ASSERT_TRUE(admit(f.store, kDeliveryPeer, p, kDeliveryNow));
  const MailboxAcknowledgement exact{uuid_bytes(1), uuid_bytes(100), 7, mailbox::packet_digest(p), 1};
  struct Case {
    const char* name;
    std::uint16_t slot;
    MailboxAcknowledgement ack;
  };
  auto changed = [&](auto change) {
    auto a = exact;
    change(a);
    return a;
  };
  // Each case departs from the exact acknowledgement in one field or names an empty slot. The
  // digest case flips a single bit.
  const Case stale[] = {
      {"empty slot", 5, exact},
      {"older message", 0, changed([](auto& a) { a.message_id = uuid_bytes(9); })},
      {"older sequence", 0, changed([](auto& a) { a.sequence = 6; })},
      {"other digest", 0, changed([](auto& a) { a.digest[0] ^= 1; })},
      {"other conversation", 0, changed([](auto& a) { a.conversation_id = uuid_bytes(9); })},
  };
  const auto before = table_contents(f.store.db);
  for (const auto& c : stale) {
    // A stale acknowledgement is an ordinary event, so the call succeeds with false and does not
    // report an error.
    auto r = acknowledge_outgoing_delivery(f.store, kDeliveryPeer, c.slot, c.ack);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_FALSE(*r) << c.name;
  }
  EXPECT_EQ(table_contents(f.store.db), before);
  EXPECT_FALSE(*acknowledge_outgoing_delivery(f.store, "ZZZ0-other", 0, exact));
  EXPECT_TRUE(*acknowledge_outgoing_delivery(f.store, kDeliveryPeer, 0, exact));
  // The row went with the first match, so repeating the acknowledgement finds an empty slot and
  // returns false.
  EXPECT_FALSE(*acknowledge_outgoing_delivery(f.store, kDeliveryPeer, 0, exact));
  EXPECT_EQ(f.count("delivery_outbox"), 0);
}

// The result of accept_incoming_delivery tells whether the event was known already: false for a
// new one, true for an exact repeat. Anything that contradicts the stored event is an error.
TEST(Inbox, AcceptingRepeatsReplaysAndBounds) {
  StoreFixture f;
  const std::string conv = uuid_n(100);
  const Bytes p = make_packet({.message = 1, .sequence = 3});
  EXPECT_FALSE(*accept_incoming_delivery(f.store, kDeliveryPeer, conv, p, opened_of(p, false), kDeliveryNow));
  EXPECT_EQ(f.count("delivery_inbox"), 1);
  const auto before = table_contents(f.store.db);
  // The repeat arrives a second later and must not rewrite the row, so the first receipt time
  // stays.
  EXPECT_TRUE(*accept_incoming_delivery(f.store, kDeliveryPeer, conv, p, opened_of(p, false), kDeliveryNow + 1));
  EXPECT_EQ(table_contents(f.store.db), before);

  const std::string kConflict = "An incoming delivery event ID was replayed with conflicting data.";
  const Bytes p_other = make_packet({.message = 1, .sequence = 3, .fill = 5});
  EXPECT_EQ(accept_incoming_delivery(f.store, kDeliveryPeer, conv, p_other, opened_of(p_other, false), kDeliveryNow).error(), kConflict);
  // The same packet, but opened as expired at 2001 after it was stored as current. Taking it would
  // change the status of an event already accepted.
  EXPECT_EQ(accept_incoming_delivery(f.store, kDeliveryPeer, conv, p, opened_of(p, true), 2001).error(), kConflict);
  // A new message ID with sequence 3, which message 1 already holds in this conversation.
  const Bytes p_seq = make_packet({.message = 2, .sequence = 3});
  EXPECT_EQ(accept_incoming_delivery(f.store, kDeliveryPeer, conv, p_seq, opened_of(p_seq, false), kDeliveryNow).error(),
            "An incoming delivery sequence was replayed with a different event ID.");
  EXPECT_EQ(accept_incoming_delivery(f.store, kDeliveryPeer, uuid_n(7), p, opened_of(p, false), kDeliveryNow).error(),
            "The authenticated delivery belongs to another conversation.");
  EXPECT_EQ(table_contents(f.store.db), before);

  // Binding the opened content to the packet.
  const Bytes p4 = make_packet({.message = 4, .sequence = 4});
  auto lying = opened_of(p4, false);
  lying.metadata.sequence = 5;
  EXPECT_EQ(accept_incoming_delivery(f.store, kDeliveryPeer, conv, p4, lying, kDeliveryNow).error(),
            "The opened message does not match its delivery packet.");
  // At 2000 the packet has reached its expiry without passing it, so a claim that it is expired is
  // refused, and two lines down the same packet is accepted as current.
  EXPECT_EQ(accept_incoming_delivery(f.store, kDeliveryPeer, conv, p4, opened_of(p4, true), 2000).error(),
            "The expired message does not match its delivery packet.");
  EXPECT_FALSE(*accept_incoming_delivery(f.store, kDeliveryPeer, conv, p4, opened_of(p4, false), 2000));

  // Expired: stored with status 2, retired once by its acknowledgement, then known as processed.
  const Bytes p5 = make_packet({.message = 5, .sequence = 5});
  EXPECT_FALSE(*accept_incoming_delivery(f.store, kDeliveryPeer, conv, p5, opened_of(p5, true), 2001));
  EXPECT_EQ(acknowledge_expired_incoming_message(f.store, kDeliveryPeer, conv, uuid_n(1)).error(),
            "The incoming message is not an authenticated expired delivery.");
  EXPECT_TRUE(*acknowledge_expired_incoming_message(f.store, kDeliveryPeer, conv, uuid_n(5)));
  // The first acknowledgement removed the waiting row, so the second returns false. The event
  // itself stays known as processed, and a late repeat of the packet is then answered with true
  // and not stored again.
  EXPECT_FALSE(*acknowledge_expired_incoming_message(f.store, kDeliveryPeer, conv, uuid_n(5)));
  EXPECT_TRUE(*is_event_processed(f.store, conv, uuid_n(5)));
  EXPECT_TRUE(*accept_incoming_delivery(f.store, kDeliveryPeer, conv, p5, opened_of(p5, true), 2002));
  // The explicit length of 3 keeps the NUL inside the string; without it the string would end
  // after the first letter and look like a plain identifier.
  EXPECT_EQ(acknowledge_expired_incoming_message(f.store, kDeliveryPeer, conv, std::string("a\0b", 3)).error(),
            "The message identifier is empty or invalid.");

  // 256 rows for one peer: the next is refused and left unacknowledged.
  StoreFixture g;
  for (unsigned m = 1; m <= 256; ++m) {
    const Bytes q = make_packet({.message = m, .sequence = m});
    ASSERT_FALSE(*accept_incoming_delivery(g.store, kDeliveryPeer, conv, q, opened_of(q, false), kDeliveryNow)) << m;
  }
  const Bytes q = make_packet({.message = 257, .sequence = 257});
  EXPECT_EQ(accept_incoming_delivery(g.store, kDeliveryPeer, conv, q, opened_of(q, false), kDeliveryNow).error(),
            "The local incoming delivery queue is full. The packet was not acknowledged, so the sender can retry.");
  // The limit counts rows per peer, so the same packet is accepted from another device while the
  // first peer's queue is full.
  EXPECT_FALSE(*accept_incoming_delivery(g.store, "ZZZ0-other", conv, q, opened_of(q, false), kDeliveryNow));
}

// Pins the encoded text, including field order, byte arrays as lists of numbers and an explicit
// null for a missing payload. Renaming or reordering a field changes the form of stored records
// and fails here.
TEST(Inbox, RecordForms) {
  StoredIncomingDeliveryRecord r{1, "d", "m", "c", 1, 2, 3, 4, DeliveryStatus::Expired, Bytes{1, 2}, std::nullopt};
  EXPECT_EQ(encode_incoming_delivery_record(r)->view(),
            R"({"version":1,"peer_device_id":"d","message_id":"m","conversation_id":"c","sequence":1,)"
            R"("created_at_unix":2,"expires_at_unix":3,"received_at_unix":4,"status":"expired","packet_sha256":[1,2],)"
            R"("payload":null})");
  r.status = DeliveryStatus::Stored;
  r.payload = Bytes{7};
  EXPECT_NE(encode_incoming_delivery_record(r)->view().find(R"("status":"stored","packet_sha256":[1,2],"payload":[7]})"),
            std::string_view::npos);
}


// Unlike the other admissions here, enqueue_media_delivery opens and closes its own transaction,
// so it is called without the admit wrapper, and autocommit must be back on after success and
// after refusal.
TEST(OutboxAdmission, MediaEnqueueIsItsOwnTransaction) {
  StoreFixture f;
  const Bytes p = make_packet({.message = 1});
  auto first = enqueue_media_delivery(f.store, kDeliveryPeer, p, kDeliveryNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(f.store.db.is_autocommit());
  // The repeat returns the row already queued and adds no second media charge.
  auto again = enqueue_media_delivery(f.store, kDeliveryPeer, p, kDeliveryNow + 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, first->slot);
  EXPECT_EQ(f.count("m7_media_rate"), 1);
  EXPECT_EQ(f.count("delivery_send_rate"), 0);
  const auto before = table_contents(f.store.db);
  // The expiry of 1400 is before now, so admission is refused inside the transaction, which then
  // has to be rolled back with no charge or row left behind.
  EXPECT_EQ(enqueue_media_delivery(f.store, kDeliveryPeer, make_packet({.message = 2, .expires = 1400}), kDeliveryNow).error(),
            "The outgoing packet is expired or has a future timestamp.");
  EXPECT_EQ(table_contents(f.store.db), before);
  EXPECT_TRUE(f.store.db.is_autocommit());
}

}  // namespace
}  // namespace zantle::secure_store
