#pragma once
// The workers' rolling latency samples. The routing table keeps the same kind of account for its
// entries behind its component boundary; the processor keeps its own over the shared LatencyStats.
#include <cstddef>
#include <deque>

#include "brisel-core/src/routing_table/types/peer_stats.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

inline constexpr std::size_t kWorkerLatencySamples = 50;

struct WorkerLatencyAccounting {
  // Oldest first, at most kWorkerLatencySamples.
  std::deque<TimestampDuration> rolling_latencies;
  friend bool operator==(const WorkerLatencyAccounting&, const WorkerLatencyAccounting&) = default;
};
BRISEL_DEBUG_RECORD(WorkerLatencyAccounting, rolling_latencies)

// Adds a sample (the oldest falls out past 50) and summarises the samples held: fastest, average,
// slowest, the trimmed means of the fastest 90 % and 75 %, and the 90th and 75th percentiles.
LatencyStats record_worker_latency(WorkerLatencyAccounting& accounting, TimestampDuration latency);
// The two steps apart: a worker adds its samples per message and the summary is made when it is
// read (a sort of 50 samples per message and figure was a cost every message paid, read or not).
void add_worker_latency(WorkerLatencyAccounting& accounting, TimestampDuration latency);
// The summary of the samples held; all zero without samples.
LatencyStats summarise_worker_latencies(const WorkerLatencyAccounting& accounting);

}  // namespace brisel
