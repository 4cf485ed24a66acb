// Per-sender envelope timing: duplicates, tolerances, the learned clock offset, and the two
// mended behaviours (refused envelopes do not move the offset; a consistent run re-learns it).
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
  // 30 s behind: the first is accepted, later ones stamped about 30 s back too.
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0 - 30 * kS));
  EXPECT_TRUE(t.check_envelope_timing(sender(1), kT0 + kS, kT0 - 29 * kS));
  // Corrected more than 10 s behind now.
  EXPECT_TRUE(is_behind(t.check_envelope_timing(sender(1), kT0 + 2 * kS, kT0 - 45 * kS)));
  // Any first envelope, however far off, is accepted.
  EXPECT_TRUE(t.check_envelope_timing(sender(2), kT0, 5));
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

TEST(EnvelopeTiming, DuplicatesWithinTheWindowOnly) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0 + 1, kT0 + 1));
  auto dup = t.check_envelope_timing(sender(1), kT0 + 2, kT0 + 1);
  ASSERT_TRUE(is_duplicate(dup));
  EXPECT_EQ(std::get<DuplicateEnvelope>(dup.error()).first_received_at, kT0 + 1);
  // Once the timestamp has left the 10 s log it is no longer a duplicate (and is then far behind).
  EXPECT_FALSE(is_duplicate(t.check_envelope_timing(sender(1), kT0 + 11 * kS, kT0 + 1)));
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

TEST(EnvelopeTiming, LeastRecentlyActiveSenderIsPushedOut) {
  EnvelopeTimingTable t(10 * kS, 10 * kS, 2);
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(2), kT0, kT0));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), kT0 + 1, kT0 + 1));  // 1 is now the most recent
  ASSERT_TRUE(t.check_envelope_timing(sender(3), kT0, kT0));          // pushes out 2
  EXPECT_EQ(t.peek(sender(2)), nullptr);
  // 2's next envelope is a first envelope again (a repeat is not recognised any more).
  EXPECT_TRUE(t.check_envelope_timing(sender(2), kT0 + 2, kT0));
}

TEST(EnvelopeTiming, DebugFormsShowOffsetAndLog) {
  auto t = table();
  ASSERT_TRUE(t.check_envelope_timing(sender(1), 100, 90));
  ASSERT_TRUE(t.check_envelope_timing(sender(1), 200, 190));
  EXPECT_EQ(debug_form(*t.peek(sender(1))),
            "offset: TimestampRecord { local: 200, remote: 190, __offset: 10, __is_behind: true } log(len=2): 90->100 ... "
            "190->200");
}

}  // namespace
}  // namespace brisel
