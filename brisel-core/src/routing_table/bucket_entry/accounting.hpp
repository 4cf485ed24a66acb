#pragma once
// The rolling accounts behind a node's statistics: latencies, transfers and answers. Accounts have
// no locks of their own; their owner changes them under its own lock.
#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-core/src/routing_table/bucket_entry/stats_accounting.hpp"

namespace brisel {

inline constexpr std::size_t kRollingLatenciesSize = 50;
inline constexpr std::size_t kRollingTransfersSize = 10;
inline constexpr std::size_t kRollingAnswersSize = 10;

struct LatencyStatsAccounting {
  // Oldest first, at most 50.
  std::deque<TimestampDuration> rolling_latencies;
  friend bool operator==(const LatencyStatsAccounting&, const LatencyStatsAccounting&) = default;
};
BRISEL_DEBUG_RECORD(LatencyStatsAccounting, rolling_latencies)

// Adds a latency (the oldest falls out past 50) and summarises the ring.
LatencyStats record_latency(LatencyStatsAccounting& accounting, TimestampDuration latency);

void add_down(TransferStatsAccounting& accounting, std::uint64_t bytes);
void add_up(TransferStatsAccounting& accounting, std::uint64_t bytes);
// Closes the open interval into the ring and recomputes the rates of `stats`. An interval below
// one millisecond has no rate: the totals still grow and the rates are left as they were.
void roll_transfers(TransferStatsAccounting& accounting, Timestamp last, Timestamp now, TransferStatsDownUp& stats);

void record_question(AnswerStatsAccounting& accounting, Timestamp ts);
void record_answer(AnswerStatsAccounting& accounting, Timestamp ts);
void record_lost_answer(AnswerStatsAccounting& accounting, Timestamp ts);
// Summarises every span, then opens a new span at `now` (the oldest falls out past 10).
AnswerStats roll_answers(AnswerStatsAccounting& accounting, Timestamp now);

}  // namespace brisel
