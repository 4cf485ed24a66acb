// Key-space arithmetic, rolling statistics, liveness rules and the network estimator: the pure
// parts of the routing table, without a node.
#include <gtest/gtest.h>

#include "brisel-core/src/routing_table/bucket_entry/bucket_entry.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/routing_table/types/network_estimate.hpp"

namespace brisel {
namespace {

// Builds small inputs by hand and checks the exact numbers that the key arithmetic, the rolling
// statistics and the state rules give back. Ids start as 32 zero bytes, so setting one byte fixes
// the XOR distance. The accounting and liveness tests feed events with explicit timestamps into
// plain state objects, then ask for a summary or a state at a chosen time, so timings are exact to
// the microsecond. Event order matters: later checks in a test see the state left by earlier ones,
// and the estimator test carries one histogram through successive updates.
Bytes zeros() { return Bytes(32, 0); }

TEST(RtAddressing, BucketIndexOfTheFirstDifferingBit) {
  const Bytes own = zeros();
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    std::uint16_t bucket;
  };
  // The index is the byte position times eight plus the leading zero bits of the XOR: byte 2 with
  // 0x10 gives 16 + 3 = 19, and byte 31 with 0x01 gives 248 + 7 = 255.
  for (const Case c : {Case{0, 0x80, 0}, Case{31, 0x01, 255}, Case{2, 0x10, 19}, Case{1, 0xff, 8}, Case{0, 0x01, 7}}) {
    Bytes id = zeros();
    id[c.byte] = c.value;
    auto idx = bucket_index_of(own, id);
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(**idx, c.bucket) << c.byte << ":" << int(c.value);
  }
  // Equal ids are a success holding no index, not an error; the outer result fails just for an id
  // of the wrong length, tested one byte to either side of 32.
  EXPECT_FALSE(bucket_index_of(own, own)->has_value());
  EXPECT_EQ(bucket_index_of(own, Bytes(31, 0)).error(), kNodeIdLengthError);
  EXPECT_EQ(bucket_index_of(own, Bytes(33, 0)).error(), kNodeIdLengthError);
}

TEST(RtAddressing, BucketDepthsHalveToOne) {
  // Depth is 256 shifted right by the index but floored at one, so index 9 still has room for an
  // entry instead of halving to zero.
  const std::size_t want[] = {256, 128, 64, 32, 16, 8, 4, 2, 1, 1};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(bucket_depth(i), want[i]);
  EXPECT_EQ(bucket_depth(255), 1u);
}

TEST(RtAddressing, DistanceIsBigEndianXorAndAdditionWraps) {
  Bytes a = zeros(), b = zeros();
  a[0] = 0x01;
  b[31] = 0xff;
  // Byte 0 is the most significant: 0xff in the last byte is still nearer than 0x01 in the first.
  // Comparing from the other end would reverse this.
  EXPECT_LT(distance(zeros(), b), distance(zeros(), a));
  EXPECT_EQ(distance(a, a).bytes, zeros());
  const BareHashCoordinate ones(Bytes(32, 0xff));
  Bytes one = zeros();
  one[31] = 1;
  // All ones plus one carries out of the top byte, and that carry is dropped, so the sum is zero.
  EXPECT_EQ(coordinate_add(ones, BareHashCoordinate(one)).bytes, zeros());
  Bytes half = zeros();
  half[31] = 0x80;
  Bytes expect = zeros();
  expect[30] = 1;
  // 0x80 + 0x80 = 0x100: byte 31 becomes zero and the carry lands in byte 30.
  EXPECT_EQ(coordinate_add(BareHashCoordinate(half), BareHashCoordinate(half)).bytes, expect);
}

// ---- statistics ----

TEST(RtAccounting, LatencySummaries) {
  LatencyStatsAccounting one;
  auto s = record_latency(one, 5000);
  // With one sample the averages, extremes, trimmed means and percentiles all collapse to it.
  EXPECT_EQ(s, (LatencyStats{5000, 5000, 5000, 5000, 5000, 5000, 5000}));

  LatencyStatsAccounting ten;
  LatencyStats t;
  // Samples are 1 to 10 ms in microseconds. p90 is the ninth sample and tm90 the mean of the first
  // nine, 45 / 9 = 5 ms. For 75 percent the count 7.5 is cut to seven: p75 is 7 ms and tm75 is 28
  // / 7 = 4 ms.
  for (TimestampDuration ms = 1; ms <= 10; ++ms) t = record_latency(ten, ms * 1000);
  EXPECT_EQ(t.fastest, 1000u);
  EXPECT_EQ(t.slowest, 10000u);
  EXPECT_EQ(t.average, 5500u);
  EXPECT_EQ(t.tm90, 5000u);
  EXPECT_EQ(t.p90, 9000u);
  EXPECT_EQ(t.tm75, 4000u);
  EXPECT_EQ(t.p75, 7000u);

  LatencyStatsAccounting ring;
  // The window holds 50 samples; the 51st pushes out the oldest, so the front moves from 1 to 2.
  for (TimestampDuration i = 1; i <= 51; ++i) record_latency(ring, i);
  EXPECT_EQ(ring.rolling_latencies.size(), 50u);
  EXPECT_EQ(ring.rolling_latencies.front(), 2u);
}

TEST(RtAccounting, TransferRollsKeepTenAndSkipRatesBelowAMillisecond) {
  TransferStatsAccounting acc;
  TransferStatsDownUp stats;
  add_down(acc, 2000);
  // 2000 bytes over one second give a rate of 2000, which is both maximum and minimum after a
  // single roll.
  roll_transfers(acc, 0, 1'000'000, stats);
  EXPECT_EQ(stats.down.total, 2000u);
  EXPECT_EQ(stats.down.maximum, 2000u);
  EXPECT_EQ(stats.down.minimum, 2000u);
  EXPECT_EQ(stats.up.maximum, 0u);
  // Half a millisecond: no rate can be formed; totals still count, rates stay.
  add_down(acc, 10);
  roll_transfers(acc, 1'000'000, 1'000'500, stats);
  EXPECT_EQ(stats.down.total, 2010u);
  EXPECT_EQ(stats.down.maximum, 2000u);
  for (int i = 0; i < 20; ++i) roll_transfers(acc, 0, 1'000'000, stats);
  EXPECT_EQ(acc.rolling_transfers.size(), 10u);
}

TEST(RtAccounting, AnswerRunsAndRolls) {
  AnswerStatsAccounting acc;
  record_answer(acc, 10);
  record_answer(acc, 11);
  record_lost_answer(acc, 12);
  record_answer(acc, 13);
  // A run is closed by the opposite outcome. The loss at 12 closes a run of two answers, and the
  // answer at 13 closes a run of one loss. The answer at 13 is itself an open run, seen in
  // current_steady_answers but not yet in the closed-run count.
  const auto& s = acc.rolling_answer_spans.back();
  EXPECT_EQ(s.answers, 3u);
  EXPECT_EQ(s.lost_questions, 1u);
  EXPECT_EQ(s.steady_answers_count, 1u);
  EXPECT_EQ(s.steady_answers_maximum, 2u);
  EXPECT_EQ(s.steady_lost_questions_count, 1u);
  EXPECT_EQ(s.steady_lost_questions_minimum, 1u);
  EXPECT_EQ(s.current_steady_answers, 1u);

  AnswerStatsAccounting empty;
  auto st = roll_answers(empty, 100);
  EXPECT_EQ(st.span, 0u);
  // With no closed run the minimum stays at the largest 32-bit value, so readers must not take it
  // for a measured run length.
  EXPECT_EQ(st.steady_answers_minimum, 4294967295u);
  EXPECT_EQ(st.steady_lost_questions_minimum, 4294967295u);
  EXPECT_EQ(empty.rolling_answer_spans.size(), 1u);
  for (int i = 0; i < 12; ++i) roll_answers(empty, 100 + i);
  EXPECT_EQ(empty.rolling_answer_spans.size(), 10u);
}

// ---- liveness ----

const TransportKey kUdp{ProtocolType::UDP, AddressType::IPV4};
const TransportKey kTcp{ProtocolType::TCP, AddressType::IPV4};

// Reports a settable duration for kind 1 and zero for other kinds. It ignores the requested
// interval, so a test decides directly how much time is discounted.
class SpanStub final : public NetworkSpanSource {
 public:
  TimestampDuration covered = 0;
  TimestampDuration span_time(std::uint8_t kind, Timestamp, Timestamp) const override { return kind == 1 ? covered : 0; }
};

TEST(RtLiveness, SendFailureThresholdsPerOrdering) {
  struct Case {
    TransportKey t;
    int failures;
    BucketEntryStateReason want;
  };
  // UDP, the unordered transport, tolerates eight failures and dies at the ninth; TCP, the ordered
  // one, tolerates two and dies at the third.
  const Case cases[] = {
      {kUdp, 8, BucketEntryStateReason::missing(BucketEntryMissingReason::FailedToSend)},
      {kUdp, 9, BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveSendFailures)},
      {kTcp, 2, BucketEntryStateReason::missing(BucketEntryMissingReason::FailedToSend)},
      {kTcp, 3, BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveSendFailures)},
  };
  for (const auto& c : cases) {
    BucketEntryLiveState st;
    for (int i = 0; i < c.failures; ++i) st.failed_send(1, false, c.t);
    EXPECT_EQ(state_reason_now(st, 10, nullptr), c.want) << c.failures;
  }
}

TEST(RtLiveness, LostQuestionsNeverSeenAndSteady) {
  BucketEntryLiveState never;
  never.question_lost(1, kTcp);
  // No transport was ever used here, so a single lost ordered question is enough for Dead.
  EXPECT_EQ(state_reason_now(never, 2, nullptr), BucketEntryStateReason::dead(BucketEntryDeadReason::NeverSeenLostQuestions));

  // Once a transport was used, one lost ordered question is only Missing until 60 s pass.
  BucketEntryLiveState seen;
  seen.question_sent(0, 10, true, kTcp);
  seen.question_lost(1'000'000, kTcp);
  // The 60 seconds run from the loss at 1 s, not from the question at 0, and the limit is
  // inclusive: one microsecond short of 61 s is still Missing.
  EXPECT_EQ(state_reason_now(seen, 60'999'999, nullptr),
            BucketEntryStateReason::missing(BucketEntryMissingReason::LostQuestions));
  EXPECT_EQ(state_reason_now(seen, 61'000'000, nullptr),
            BucketEntryStateReason::dead(BucketEntryDeadReason::SteadyLostQuestions));
  // A transport used long ago still counts as seen: one lost ordered question then is Missing.
  BucketEntryLiveState long_ago;
  long_ago.question_sent(0, 10, true, kTcp);
  long_ago.question_lost(600'000'000, kTcp);
  EXPECT_EQ(state_reason_now(long_ago, 600'000'001, nullptr),
            BucketEntryStateReason::missing(BucketEntryMissingReason::LostQuestions));
  // Time the network manager recorded as kind-1 spans does not count.
  SpanStub spans;
  // Of the 60 s since the loss, 10 s are discounted, leaving 50 s, which is under the limit that
  // made the same entry Dead above.
  spans.covered = 10'000'000;
  EXPECT_EQ(state_reason_now(seen, 61'000'000, &spans),
            BucketEntryStateReason::missing(BucketEntryMissingReason::LostQuestions));
}

TEST(RtLiveness, SteadyAnswersBecomeReliableAfterSixtySeconds) {
  BucketEntryLiveState st;
  EXPECT_EQ(state_reason_now(st, 0, nullptr), BucketEntryStateReason::initial());
  st.question_sent(0, 10, true, kUdp);
  st.answer_rcvd(0, 1'000'000, 10, kUdp);
  // The run starts when the answer arrives at 1 s, so Reliable begins exactly at 61 s.
  EXPECT_EQ(state_reason_now(st, 60'999'999, nullptr), BucketEntryStateReason::unreliable());
  EXPECT_EQ(state_reason_now(st, 61'000'000, nullptr), BucketEntryStateReason::reliable());
  // A younger run on the other ordering keeps the node Unreliable.
  st.answer_rcvd(60'000'000, 61'000'000, 10, kTcp);
  // The TCP run began at 61 s and is 59.9 s old here, while the UDP run is well past its minute;
  // the younger one decides.
  EXPECT_EQ(state_reason_now(st, 120'900'000, nullptr), BucketEntryStateReason::unreliable());
  st.punishment = PunishmentCause::Manual;
  // By 200 s both runs are over a minute old, so the punishment overrides an otherwise reliable
  // entry. It is cleared before the unreachable count is tested.
  EXPECT_EQ(state_reason_now(st, 200'000'000, nullptr).state, BucketEntryState::Punished);
  st.punishment.reset();
  st.rpc_stats.unreachable = 1;
  EXPECT_EQ(state_reason_now(st, 200'000'000, nullptr), BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveUnreachable));
}

TEST(RtLiveness, StateSpansRecordChangesOnlyAndKeepThirtyTwo) {
  EntryStateAccounting acc;
  auto first = record_state_reason(acc, 100, BucketEntryStateReason::initial());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(state_transition_text(*first), "created Initial at 100");
  EXPECT_FALSE(record_state_reason(acc, 200, BucketEntryStateReason::initial()).has_value());
  auto second = record_state_reason(acc, 300, BucketEntryStateReason::dead(BucketEntryDeadReason::ExcessiveSendFailures));
  // The duration is 300 - 100: the repeated Initial at 200 neither opened a new span nor moved the
  // start of the old one.
  EXPECT_EQ(state_transition_text(*second), "from Initial to Dead(Excessive send failures) in 200");
  EXPECT_EQ(state_transition_text(*second, true), "from INITAL to DFSEND in " + format_duration(200));
  EXPECT_TRUE(record_state_reason(acc, 400, BucketEntryStateReason::dead(BucketEntryDeadReason::SteadyLostQuestions)));
  // The send-failure state lasted from 300 to 400.
  EXPECT_EQ(acc.last_stats->reason.excessive_send_failures, 100u);
  EXPECT_EQ(acc.last_stats->reason.no_answer_steadily, 200u);
  // Alternating two reasons makes each call a real change; repeats would be ignored and the window
  // would never fill.
  for (int i = 0; i < 40; ++i) {
    record_state_reason(acc, 500 + i,
                        i % 2 ? BucketEntryStateReason::initial() : BucketEntryStateReason::unreliable());
  }
  EXPECT_EQ(acc.rolling_state_reason_spans.size(), 32u);
}

// ---- network estimator ----

TEST(RtEstimator, EstimatesFromTheFirstUnfilledBucket) {
  constexpr Timestamp hour = 3'600'000'000ULL;
  NetworkEstimator e = empty_network_estimator();
  EXPECT_EQ(network_estimator_estimate(e, CRYPTO_KIND_BRS0), 0u);
  std::vector<std::uint64_t> counts(256, 0);
  counts[0] = 100;
  network_estimator_update(e, 5 * hour, {{CRYPTO_KIND_BRS0, counts}}, {});
  // Bucket 0 covers half the key space and holds 100 of 256, so the network is taken as 100 * 2 =
  // 200.
  EXPECT_EQ(network_estimator_estimate(e, CRYPTO_KIND_BRS0), 200u);
  counts[0] = 256;
  counts[1] = 128;
  counts[2] = 40;
  network_estimator_update(e, 5 * hour + 1, {{CRYPTO_KIND_BRS0, counts}}, {});
  // Buckets 0 and 1 are at their depths of 256 and 128. Bucket 2 is the first below its depth, 40
  // of 64, and covers an eighth of the space: 40 * 8 = 320.
  EXPECT_EQ(network_estimator_estimate(e, CRYPTO_KIND_BRS0), 320u);
  // Within the hour the maximum stays; an earlier hour changes nothing.
  counts[2] = 1;
  network_estimator_update(e, 5 * hour + 2, {{CRYPTO_KIND_BRS0, counts}}, {});
  network_estimator_update(e, 4 * hour, {{CRYPTO_KIND_BRS0, std::vector<std::uint64_t>(256, 70000)}}, {});
  EXPECT_EQ(network_estimator_estimate(e, CRYPTO_KIND_BRS0), 320u);
  // The next hour starts an empty slot; the old hour still counts.
  network_estimator_update(e, 6 * hour, {{CRYPTO_KIND_BRS0, std::vector<std::uint64_t>(300, 70000)}}, {});
  // The 300 counts passed in are cut to 256 buckets, and 70000 is clamped to the 16-bit maximum.
  EXPECT_EQ(e.histogram[6].bucket_counts.at(CRYPTO_KIND_BRS0).size(), 256u);
  EXPECT_EQ(e.histogram[6].bucket_counts.at(CRYPTO_KIND_BRS0)[0], 65535u);
  // No bucket is below its depth any more, so there is nothing to scale from and the estimate
  // saturates.
  EXPECT_EQ(network_estimator_estimate(e, CRYPTO_KIND_BRS0), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace brisel
