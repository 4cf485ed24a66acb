#include "brisel-core/src/rpc_processor/rpc_latency.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace brisel {
namespace {

std::uint64_t latency_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void add_worker_latency(WorkerLatencyAccounting& accounting, TimestampDuration latency) {
  auto& ring = accounting.rolling_latencies;
  while (ring.size() >= kWorkerLatencySamples) ring.pop_front();
  ring.push_back(latency);
}

LatencyStats summarise_worker_latencies(const WorkerLatencyAccounting& accounting) {
  const auto& ring = accounting.rolling_latencies;
  if (ring.empty()) return LatencyStats{};
  std::vector<TimestampDuration> sorted(ring.begin(), ring.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  std::uint64_t sum = 0;
  for (auto v : sorted) sum = latency_saturating_add(sum, v);

  LatencyStats ls;
  ls.fastest = sorted.front();
  ls.slowest = sorted.back();
  ls.average = sum / n;
  const std::size_t k90 = n * 90 / 100;
  const std::size_t k75 = n * 75 / 100;
  auto trimmed_mean = [&](std::size_t k) {
    if (k == 0) return ls.average;
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < k; ++i) s = latency_saturating_add(s, sorted[i]);
    return s / k;
  };
  ls.tm90 = trimmed_mean(k90);
  ls.tm75 = trimmed_mean(k75);
  ls.p90 = sorted[k90 == 0 ? 0 : k90 - 1];
  ls.p75 = sorted[k75 == 0 ? 0 : k75 - 1];
  return ls;
}

LatencyStats record_worker_latency(WorkerLatencyAccounting& accounting, TimestampDuration latency) {
  add_worker_latency(accounting, latency);
  return summarise_worker_latencies(accounting);
}

}  // namespace brisel
