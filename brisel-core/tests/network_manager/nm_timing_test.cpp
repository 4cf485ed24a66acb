// Per-sender envelope timing: duplicates, tolerances, the learned clock offset, and the mended
// behaviours (refused envelopes do not move the offset; a consistent run re-learns it; a sender
// without a record is judged by our clock; records are made only when asked for and pushed out only
// once a replay of them could no longer pass).
#include <gtest/gtest.h>

#include "brisel-core/src/network_manager/types/envelope_info.hpp"

namespace brisel {
namespace {

constexpr TimestampDuration kS = 1'000'000;
constexpr Timestamp kT0 = 1'800'000'000'000'000;  // an arbitrary "now"

NodeId sender(std::uint8_t n) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))}; }

EnvelopeTimingTable table() { return EnvelopeTimingTable(10 * kS, 10 * kS); }

bool is_behind(const Result<void, EnvelopeTimingError>& r) { return !r && std::holds_alternative<TimestampBehind>(r.error()); }
bool is_ahead(const Result<void, EnvelopeTimingError>& r) { return !r && std::holds_alternative<TimestampAhead>(r.error()); }
bool is_duplicate(const Result<void, EnvelopeTimingError>& r) {
  return !r && std::holds_alternative<DuplicateEnvelope>(r.error());
}

TEST(EnvelopeTiming, FirstEnvelopeTeachesTheOffset) {
  auto t = table();
  // 8 s behind: the first is accepted, later ones stamped about 8 s back too.
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0 - 8 * kS));
  EXPECT_TRUE(t.check_envelope_timing(sender(1), kT0 + kS, kT0 - 7 * kS));
  // Corrected more than 10 s behind now.
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), kT0 + 2 * kS, kT0 - 25 * kS)));
}

// Without a record there is no offset to correct by: a capture of any age must not start one.
TEST(EnvelopeTiming, FirstEnvelopeMustFitOurClock) {
  struct Case {
    const char* name;
    std::optional<TimestampDuration> behind, ahead;
    Timestamp ts;
    char expect;  // 'o' accepted (and recorded), 'b' behind, 'a' ahead
  };
  const std::vector<Case> cases = {
      {"exactly the behind tolerance", 10 * kS, 10 * kS, kT0 - 10 * kS, 'o'},
      {"one past the behind tolerance", 10 * kS, 10 * kS, kT0 - 10 * kS - 1, 'b'},
      {"exactly the ahead tolerance", 10 * kS, 10 * kS, kT0 + 10 * kS, 'o'},
      {"one past the ahead tolerance", 10 * kS, 10 * kS, kT0 + 10 * kS + 1, 'a'},
      {"a capture of long ago", 10 * kS, 10 * kS, 5, 'b'},
      {"a clock 30 s behind", 10 * kS, 10 * kS, kT0 - 30 * kS, 'b'},
      {"behind switched off", 0, 10 * kS, 5, 'o'},
      {"both absent", std::nullopt, std::nullopt, kT0 + 100 * kS, 'o'},
  };
  for (const auto& c : cases) {
    EnvelopeTimingTable t(c.behind, c.ahead);
    auto r = t.check_envelope_timing(sender(1), kT0, c.ts);
    switch (c.expect) {
      case 'o': EXPECT_TRUE(r) << c.name; break;
      case 'b': EXPECT_TRUE(is_behind(r)) << c.name; break;
      default: EXPECT_TRUE(is_ahead(r)) << c.name; break;
    }
    EXPECT_EQ(t.peek(sender(1)) != nullptr, c.expect == 'o') << c.name;
  }
}

TEST(EnvelopeTiming, PassedOnEnvelopesAndRefusedAdmissionsLeaveNoRecord) {
  auto t = table();
  // Not recorded: judged by the clock alone.
  EXPECT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0, false));
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), kT0, kT0 - 60 * kS, false)));
  EXPECT_EQ(t.size(), 0u);
  // The caller's admission refuses: taken without a record, and its repeat is caught all the same.
  EXPECT_TRUE(t.check_envelope_timing(sender(2), kT0, kT0, true, [] { return false; }));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(2), kT0 + 1, kT0, true, [] { return false; })));
  EXPECT_TRUE(t.check_envelope_timing(sender(2), kT0 + 2, kT0 + 1, true, [] { return false; }));
  // A known sender is checked against its record either way.
  ASSERT_TRUE(t.check_envelope_timing(sender(3), kT0, kT0));
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(3), kT0 + 1, kT0, false)));
  // The admission is asked only when a record would be made.
  int asked = 0;
  EXPECT_TRUE(t.check_envelope_timing(sender(3), kT0 + 2, kT0 + 2, true, [&] { return ++asked, true; }));
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(4), kT0, 5, true, [&] { return ++asked, true; })));
  EXPECT_EQ(asked, 0);
}

TEST(EnvelopeTiming, ToleranceBoundariesAndSwitchedOffChecks) {
  struct Case {
    std::optional<TimestampDuration> behind, ahead;
    std::int64_t shift;  // of the second envelope's timestamp against a zero offset
    char expect;         // 'o' accepted, 'b' behind, 'a' ahead
  };
  const std::vector<Case> cases = {
      {10 * kS, 10 * kS, -static_cast<std::int64_t>(10 * kS), 'o'},
      {10 * kS, 10 * kS, -static_cast<std::int64_t>(10 * kS) - 1, 'b'},
      {10 * kS, 10 * kS, static_cast<std::int64_t>(10 * kS), 'o'},
      {10 * kS, 10 * kS, static_cast<std::int64_t>(10 * kS) + 1, 'a'},
      {0, 10 * kS, -static_cast<std::int64_t>(100 * kS), 'o'},
      {std::nullopt, std::nullopt, static_cast<std::int64_t>(100 * kS), 'o'},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EnvelopeTimingTable t(cases[i].behind, cases[i].ahead);
    ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
    const Timestamp now = kT0 + 1;
    auto r = t.check_envelope_timing(sender(1), now, static_cast<Timestamp>(static_cast<std::int64_t>(now) + cases[i].shift));
    switch (cases[i].expect) {
      case 'o': EXPECT_TRUE(r); break;
      case 'b': EXPECT_TRUE(is_behind(r)); break;
      default: EXPECT_TRUE(is_ahead(r)); break;
    }
  }
}

TEST(EnvelopeTiming, DuplicatesWhileTheyCouldPassAgainOnly) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0 + 1, kT0 + 1));
  auto dup = t.check_envelope_timing(sender(1), kT0 + 2, kT0 + 1);
  ASSERT_TRUE(is_duplicate(dup));
  EXPECT_EQ(std::get<DuplicateEnvelope>(dup.error()).first_received_at, kT0 + 1);
  // Still a repeat while it could pass the window again: it may have come up to 10 s ahead.
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(1), kT0 + 19 * kS, kT0 + 1)));
  // Once the timestamp has left the log (behind plus ahead) it is no longer a duplicate, but behind.
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), kT0 + 21 * kS, kT0 + 1)));
}

TEST(EnvelopeTiming, RefusedEnvelopeStillCountsAsSeen) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  EXPECT_TRUE(is_ahead(t.check_envelope_timing(sender(1), kT0 + 1, kT0 + 60 * kS)));
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(1), kT0 + 2, kT0 + 60 * kS)));
}

TEST(EnvelopeTiming, ReplayedEnvelopesDoNotDragTheOffset) {
  // A sender speaks at kT0 with its clock right, then is silent. Two envelopes an attacker
  // captured 15 s before kT0 are replayed after the sender's earlier ones left the log: they must
  // stay refused, however often the attacker tries new captures.
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  const Timestamp later = kT0 + 11 * kS;
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), later, kT0 - 15 * kS)));
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), later + 1, kT0 - 15 * kS + 7)));
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), later + 2, kT0 - 15 * kS + 9)));
  const auto* info = t.peek(sender(1));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->timestamp_offset.remote - info->timestamp_offset.local, 0u);
  // The real sender is still accepted.
  EXPECT_TRUE(t.check_envelope_timing(sender(1), later + 3, later + 3));
}

TEST(EnvelopeTiming, ConsistentRunAfterAClockJumpRelearnsTheOffset) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0 + kS, kT0 + kS));
  // The sender's clock jumps a minute forward.
  const TimestampDuration jump = 60 * kS;
  for (int i = 0; i < 3; ++i) {
    const Timestamp now = kT0 + (2 + i) * kS;
    EXPECT_TRUE(is_ahead(t.check_envelope_timing(sender(1), now, now + jump))) << i;
  }
  const Timestamp now = kT0 + 5 * kS;
  EXPECT_TRUE(t.check_envelope_timing(sender(1), now, now + jump));
  EXPECT_TRUE(t.check_envelope_timing(sender(1), now + kS, now + kS + jump));
  // An inconsistent run does not re-learn: alternating offsets keep being refused.
  auto u = table();
  ASSERT_TRUE(u.check_envelope_timing(sender(2), kT0, kT0));
  for (int i = 0; i < 8; ++i) {
    const Timestamp n = kT0 + (1 + i) * kS;
    const TimestampDuration off = (i % 2 ? 60 : 200) * kS;
    EXPECT_TRUE(is_ahead(u.check_envelope_timing(sender(2), n, n + off))) << i;
  }
}

// A full table never pushes out a record accepted within behind plus ahead, whose envelopes could
// still be replayed as first envelopes, and never refuses a newcomer either: the newcomer is taken
// without a record, its repeats caught by the set of recent envelopes.
TEST(EnvelopeTiming, AFullTableTakesNewcomersWithoutARecordAndPushesOutOnlyTooOldRecords) {
  EnvelopeTimingTable t(10 * kS, 10 * kS, 2);
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(2), kT0, kT0));
  EXPECT_FALSE(t.recent().allocated());
  EXPECT_TRUE(t.check_envelope_timing(sender(3), kT0 + 1, kT0 + 1));
  EXPECT_EQ(t.peek(sender(3)), nullptr);
  EXPECT_TRUE(t.recent().allocated());
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(3), kT0 + 2, kT0 + 1)));
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(2), kT0 + 2, kT0)));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0 + 5 * kS, kT0 + 5 * kS));
  // Once 2 accepted nothing for behind plus ahead (20 s), none of its envelopes can pass again; 1's still could.
  EXPECT_TRUE(t.check_envelope_timing(sender(3), kT0 + 20 * kS, kT0 + 20 * kS));
  EXPECT_EQ(t.peek(sender(3)), nullptr);
  ASSERT_TRUE(t.check_envelope_timing(sender(3), kT0 + 21 * kS, kT0 + 21 * kS));
  EXPECT_EQ(t.peek(sender(2)), nullptr);
  ASSERT_NE(t.peek(sender(1)), nullptr);
  ASSERT_NE(t.peek(sender(3)), nullptr);
  // What 3 sent without a record is a repeat for its record too, while it could pass the window.
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(sender(3), kT0 + 21 * kS + 2, kT0 + 20 * kS)));
  // 2's captured envelope is refused as a first envelope.
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(2), kT0 + 21 * kS + 2, kT0)));
  // A table moved elsewhere keeps its records in their order of newest timestamp.
  EnvelopeTimingTable moved(10 * kS, 10 * kS, 2);
  ASSERT_TRUE(moved.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(moved.check_envelope_timing(sender(2), kT0, kT0 + 1));
  EnvelopeTimingTable held = std::move(moved);
  ASSERT_TRUE(held.check_envelope_timing(sender(1), kT0 + 3 * kS, kT0 + 3 * kS));
  ASSERT_TRUE(held.check_envelope_timing(sender(1), kT0 + 4 * kS, kT0 + 4 * kS));
  EXPECT_TRUE(held.check_envelope_timing(sender(3), kT0 + 20 * kS, kT0 + 20 * kS));
  EXPECT_EQ(held.peek(sender(3)), nullptr);
  ASSERT_TRUE(held.check_envelope_timing(sender(3), kT0 + 21 * kS, kT0 + 21 * kS));
  EXPECT_EQ(held.peek(sender(2)), nullptr);
  EXPECT_NE(held.peek(sender(1)), nullptr);
  // Without a behind tolerance nothing is too old: the record accepted least recently goes.
  EnvelopeTimingTable off(std::nullopt, 10 * kS, 2);
  ASSERT_TRUE(off.check_envelope_timing(sender(1), kT0 + 1, kT0 + 1));
  ASSERT_TRUE(off.check_envelope_timing(sender(2), kT0, kT0));
  ASSERT_TRUE(off.check_envelope_timing(sender(3), kT0 + 2, kT0));
  EXPECT_EQ(off.peek(sender(2)), nullptr);
}

// The set of envelopes taken without a record remembers each for at least the horizon, and a
// flood of fresh senders as large as the whole table leaves in-window newcomers taken.
TEST(EnvelopeTiming, EnvelopesTakenWithoutARecordAreRememberedForTheHorizon) {
  EnvelopeTimingTable t(10 * kS, 10 * kS, 4);
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(t.check_envelope_timing(sender(i), kT0, kT0));
  auto many = [](std::uint32_t n) {
    Bytes id(32, 0xEE);
    for (std::size_t i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return NodeId{CRYPTO_KIND_BRS0, BareNodeId(id)};
  };
  for (std::uint32_t n = 0; n < 5'000; ++n) {
    ASSERT_TRUE(t.check_envelope_timing(many(n), kT0 + n, kT0 + n)) << n;
  }
  EXPECT_EQ(t.size(), 4u);
  // Repeats within the window are refused, the first and the last of the flood alike.
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(many(0), kT0 + 9 * kS, kT0)));
  EXPECT_TRUE(is_duplicate(t.check_envelope_timing(many(4'999), kT0 + 9 * kS, kT0 + 4'999)));
  // A genuine newcomer is taken.
  EXPECT_TRUE(t.check_envelope_timing(sender(9), kT0 + 9 * kS, kT0 + 9 * kS));
  // Past the window the repeat is far behind, and refused as such.
  EXPECT_TRUE(is_behind(t.check_envelope_timing(many(0), kT0 + 25 * kS, kT0)));
  EXPECT_TRUE(t.check_envelope_timing(many(0), kT0 + 25 * kS + 1, kT0 + 25 * kS));
}

// Whoever carries a sender's envelopes can hold some back and deliver them late: four of them,
// agreeing among themselves and newer than anything accepted, must not teach the sender's offset,
// or the late one would pass and the sender's real envelopes then be refused as ahead.
TEST(EnvelopeTiming, WithheldEnvelopesRefusedAsBehindNeverRelearnTheOffset) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  // Four envelopes the sender wrote a second apart just after kT0, held back a day.
  const Timestamp day = 86'400 * kS;
  for (int i = 0; i < 8; ++i) {
    const Timestamp written = kT0 + (1 + i) * kS;
    EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), written + day, written))) << i;
  }
  const auto* info = t.peek(sender(1));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->timestamp_offset.remote, info->timestamp_offset.local);
  // The sender's own envelope of now is taken.
  EXPECT_TRUE(t.check_envelope_timing(sender(1), kT0 + day + 10 * kS, kT0 + day + 10 * kS));
}

// The checks made on a header nobody vouched for yet: they refuse what the full check would, and
// change nothing (a forged header cannot move a record or start one).
TEST(EnvelopeTiming, ChecksBeforeTheSignatureRefuseOnlyWhatTheFullCheckWouldAndChangeNothing) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  struct Case {
    const char* name;
    std::uint8_t who;
    Timestamp ts;
    char expect;  // 'o' passes on to the signature, 'd' duplicate, 'b' behind, 'a' ahead
  };
  const std::vector<Case> cases = {
      {"repeat of a known sender", 1, kT0, 'd'},
      {"new envelope of a known sender", 1, kT0 + 1, 'o'},
      {"known sender, a capture of long ago", 1, kT0 - 60 * kS, 'b'},
      {"known sender far ahead: left to the full check", 1, kT0 + 60 * kS, 'o'},
      {"unknown sender in the window", 2, kT0, 'o'},
      {"unknown sender behind", 2, kT0 - 60 * kS, 'b'},
      {"unknown sender ahead", 2, kT0 + 60 * kS, 'a'},
  };
  for (const auto& c : cases) {
    auto r = t.refuse_before_signature(sender(c.who), kT0 + kS, c.ts);
    switch (c.expect) {
      case 'o': EXPECT_FALSE(r.has_value()) << c.name; break;
      case 'd': EXPECT_TRUE(r && std::holds_alternative<DuplicateEnvelope>(*r)) << c.name; break;
      case 'b': EXPECT_TRUE(r && std::holds_alternative<TimestampBehind>(*r)) << c.name; break;
      default: EXPECT_TRUE(r && std::holds_alternative<TimestampAhead>(*r)) << c.name; break;
    }
  }
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.peek(sender(1))->envelope_timestamp_log.size(), 1u);
}

NodeId fresh(std::uint32_t n) {
  Bytes id(32, 0xEE);
  for (std::size_t i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(id)};
}

// A record lives on what it accepted: five envelopes of a fresh key (one taken, four ahead that
// re-learn a far offset) or a stream of refused ones must not keep it for good, or a few keys pin
// the whole table and every newcomer is taken without a record.
TEST(EnvelopeTiming, RecordsExpireOnTheirLastAcceptedEnvelopeAndRefusedOnesMoveNothing) {
  EnvelopeTimingTable t(10 * kS, 10 * kS, 2);
  const Timestamp century = 100ull * 365 * 86'400 * kS;
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(2), kT0, kT0));
  for (int i = 1; i <= 4; ++i) {
    const Timestamp now = kT0 + i * kS;
    auto r = t.check_envelope_timing(sender(1), now, now + century);
    EXPECT_EQ(static_cast<bool>(r), i == 4) << i;  // the fourth re-learns the offset
  }
  for (int i = 1; i <= 40; ++i) {
    const Timestamp now = kT0 + i * kS + 1;
    const TimestampDuration off = (i % 2 ? 60 : 200) * kS;  // never one run
    EXPECT_TRUE(is_ahead(t.check_envelope_timing(sender(2), now, now + off))) << i;
    if (i == 10) {
      // Both accepted within behind plus ahead: still needed.
      EXPECT_TRUE(t.check_envelope_timing(sender(3), now, now));
      EXPECT_EQ(t.peek(sender(3)), nullptr);
    }
  }
  // 2 accepted nothing since kT0, 1 nothing since kT0 + 4 s: both are pushed out in that order.
  ASSERT_TRUE(t.check_envelope_timing(sender(4), kT0 + 41 * kS, kT0 + 41 * kS));
  EXPECT_EQ(t.peek(sender(2)), nullptr);
  EXPECT_NE(t.peek(sender(4)), nullptr);
  ASSERT_TRUE(t.check_envelope_timing(sender(5), kT0 + 41 * kS + 1, kT0 + 41 * kS + 1));
  EXPECT_EQ(t.peek(sender(1)), nullptr);
  EXPECT_NE(t.peek(sender(5)), nullptr);
}

// A sender that falls quiet keeps its record (and its offset) but not its log: once it accepted
// nothing for behind plus ahead, no entry of the log can pass again, and other senders' checks
// empty it.
TEST(EnvelopeTiming, AQuietSendersLogIsSweptAndItsOffsetKept) {
  auto t = table();
  const Timestamp slow = 8 * kS;
  for (Timestamp i = 0; i < 1000; ++i) ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0 + i, kT0 + i - slow)) << i;
  ASSERT_EQ(t.peek(sender(1))->envelope_timestamp_log.size(), 1000u);
  for (int i = 1; i <= 25; ++i) {
    const Timestamp now = kT0 + i * kS;
    ASSERT_TRUE(t.check_envelope_timing(sender(2), now, now)) << i;
  }
  const EnvelopeInfo* quiet = t.peek(sender(1));
  ASSERT_NE(quiet, nullptr);
  EXPECT_TRUE(quiet->envelope_timestamp_log.empty());
  EXPECT_TRUE(quiet->received_by_timestamp.empty());
  // Its old envelopes stay refused; its new ones are corrected by the offset it kept.
  const Timestamp now = kT0 + 26 * kS;
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), now, kT0 + 5 - slow)));
  EXPECT_TRUE(t.check_envelope_timing(sender(1), now + 1, now + 1 - slow));
  EXPECT_EQ(t.peek(sender(1))->envelope_timestamp_log.size(), 1u);
}

// A sender whose clock ran an hour fast, and was then set right, is refused as behind (a run of
// behind envelopes re-learns nothing: a carrier may have held them back). Once nothing of it was
// accepted for a window, an envelope that fits our clock starts its record afresh; before that,
// or with a timestamp that does not fit our clock, nothing changes.
TEST(EnvelopeTiming, AClockSteppedBackIsTakenAgainOnceNothingWasAcceptedForAWindow) {
  auto t = table();
  const Timestamp hour = 3'600 * kS;
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  for (int i = 1; i <= 4; ++i) {
    const Timestamp now = kT0 + i * kS;
    EXPECT_EQ(static_cast<bool>(t.check_envelope_timing(sender(1), now, now + hour)), i == 4) << i;
  }
  const Timestamp fast_last = kT0 + 5 * kS;
  ASSERT_TRUE(t.check_envelope_timing(sender(1), fast_last, fast_last + hour));
  // Set right. Until a window has passed without anything accepted: refused, before the
  // signature too.
  for (int i = 1; i <= 10; ++i) {
    const Timestamp now = fast_last + i * kS;
    EXPECT_TRUE(t.refuse_before_signature(sender(1), now, now).has_value()) << i;
    EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), now, now))) << i;
  }
  const Timestamp after = fast_last + 10 * kS + 1;
  // An envelope held back a minute does not fit our clock: it does not start the record again.
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), after, after - 60 * kS)));
  EXPECT_FALSE(t.refuse_before_signature(sender(1), after + 1, after + 1).has_value());
  EXPECT_TRUE(t.check_envelope_timing(sender(1), after + 1, after + 1));
  EXPECT_TRUE(t.check_envelope_timing(sender(1), after + kS, after + kS));
  const auto* info = t.peek(sender(1));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->timestamp_offset.remote, info->timestamp_offset.local);
  // The fast envelopes of an hour ago are no run to re-learn from: they are older than the newest
  // accepted one.
  for (int i = 0; i < 6; ++i) {
    const Timestamp now = after + (2 + i) * kS;
    EXPECT_FALSE(t.check_envelope_timing(sender(1), now, kT0 + 2 * kS + hour + i)) << i;
  }
}

// Whoever carries a sender's envelopes can delay each a little more than the last. The offset
// follows at most 1 ms a second, so they are refused once they come more than the tolerance (and
// that drift) late, not ten minutes later.
TEST(EnvelopeTiming, ACarrierThatDelaysEachEnvelopeMoreCannotDragTheOffset) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  TimestampDuration latest_accepted_delay = 0;
  for (Timestamp i = 1; i <= 1200; ++i) {
    const Timestamp written = kT0 + i * kS;
    const TimestampDuration delay = i * kS / 2;  // half a second more each time
    if (t.check_envelope_timing(sender(1), written + delay, written)) latest_accepted_delay = delay;
  }
  EXPECT_GT(latest_accepted_delay, 9 * kS);
  EXPECT_LE(latest_accepted_delay, 10 * kS + 10 * kS * 3 / kEnvelopeOffsetDriftDivisor);
  // The sender's own envelope of now, carried by someone else, is still taken.
  const Timestamp now = kT0 + 1'800 * kS;
  EXPECT_TRUE(t.check_envelope_timing(sender(1), now, now));
}

// A pair taken without a record must be remembered as long as the envelope could pass as a first
// one: it may have been up to the ahead tolerance ahead, and passes until the behind tolerance
// behind. Resent every 100 ms, it is never taken again.
TEST(EnvelopeTiming, PairsTakenWithoutARecordAreRememberedForBehindPlusAhead) {
  auto t = table();
  const auto refuse = [] { return false; };
  // The set's generations start with another newcomer.
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0, true, refuse));
  const Timestamp at = kT0 + 9'900'000;
  const Timestamp ts = at + 9 * kS;
  ASSERT_TRUE(t.check_envelope_timing(sender(2), at, ts, true, refuse));
  int taken = 0;
  for (Timestamp now = at + 100'000; now <= ts + 10 * kS; now += 100'000) {
    if (!t.refuse_before_signature(sender(2), now, ts)) {
      if (t.check_envelope_timing(sender(2), now, ts, true, refuse)) ++taken;
    }
  }
  EXPECT_EQ(taken, 0);
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(2), ts + 10 * kS + 1, ts, true, refuse)));
}

// A flood of fresh keys fills the set of recent envelopes; senders with a record made before it
// are judged by their own logs and are never refused as repeats of something they never sent.
TEST(EnvelopeTiming, AFreshKeyFloodRefusesNoEnvelopeOfAnEstablishedSender) {
  EnvelopeTimingTable t(10 * kS, 10 * kS, 3);
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(t.check_envelope_timing(sender(i), kT0, kT0));
  // (A few of the flood's own envelopes are false repeats: taken without a record, they have only the set.)
  for (std::uint32_t n = 0; n < 150'000; ++n) (void)t.check_envelope_timing(fresh(n), kT0 + 1 + n, kT0 + 1 + n);
  EXPECT_EQ(t.size(), 3u);
  ASSERT_TRUE(t.recent().allocated());
  int refused = 0;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    for (Timestamp k = 0; k < 1'000; ++k) {
      const Timestamp now = kT0 + kS + k;
      if (t.refuse_before_signature(sender(i), now, now + 1'000 * i) ||
          !t.check_envelope_timing(sender(i), now, now + 1'000 * i)) {
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, 0);
}

TEST(EnvelopeTiming, DebugFormsShowOffsetAndLog) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), 100, 90));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), 200, 190));
  EXPECT_EQ(debug_form(*t.peek(sender(1))),
            "offset: TimestampRecord { local: 200, remote: 190, __offset: \"10\", __is_behind: true } log(len=2): "
            "90->100 ... 190->200");
  EXPECT_EQ(debug_form(TimestampRecord{5, 9}), "TimestampRecord { local: 5, remote: 9, __offset: \"4\", __is_behind: false }");
  const TimestampRecord off{9, 5};
  struct Case {
    EnvelopeTimingError e;
    std::string text;
  };
  const std::string rec = "TimestampRecord { local: 9, remote: 5, __offset: \"4\", __is_behind: true }";
  const Case cases[] = {
      {TimestampBehind{10, 20, 30, off},
       "TooFarBehind { local_timestamp: 10, remote_timestamp: 20, adjusted_remote_timestamp: 30, timestamp_offset: " +
           rec + " }"},
      {TimestampAhead{10, 20, 30, off},
       "TooFarAhead { local_timestamp: 10, remote_timestamp: 20, adjusted_remote_timestamp: 30, timestamp_offset: " +
           rec + " }"},
      {DuplicateEnvelope{10, 7, 20, 30, off},
       "Duplicate { local_timestamp: 10, last_local_timestamp: 7, remote_timestamp: 20, adjusted_remote_timestamp: 30, "
       "timestamp_offset: " +
           rec + " }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.e), c.text);
}

}  // namespace
}  // namespace brisel
