#include "brisel-core/src/routing_table/types/network_estimate.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"

namespace brisel {

namespace {
constexpr std::uint64_t kHourUs = 3'600'000'000ULL;
}

void network_estimator_update(NetworkEstimator& estimator, Timestamp now,
                              const std::map<CryptoKind, std::vector<std::uint64_t>>& bucket_counts,
                              const std::map<std::pair<CryptoKind, CryptoKind>, std::uint64_t>& pairwise_counts) {
  if (estimator.histogram.empty()) estimator.histogram.resize(kNetworkEstimatorSlots);
  const std::uint64_t hour = now / kHourUs;
  if (estimator.cur_slot && hour < *estimator.cur_slot) return;
  HistogramSlot& slot = estimator.histogram[hour % estimator.histogram.size()];
  if (!estimator.cur_slot || hour > *estimator.cur_slot) {
    slot = HistogramSlot{};
    estimator.cur_slot = hour;
  }
  for (const auto& [kind, counts] : bucket_counts) {
    auto& stored = slot.bucket_counts[kind];
    if (stored.size() < kNetworkEstimatorBuckets) stored.resize(kNetworkEstimatorBuckets, 0);
    for (std::size_t i = 0; i < kNetworkEstimatorBuckets && i < counts.size(); ++i) {
      const auto c = static_cast<std::uint16_t>(std::min<std::uint64_t>(counts[i], 65535));
      stored[i] = std::max(stored[i], c);
    }
  }
  for (const auto& [pair, count] : pairwise_counts) {
    auto& stored = slot.pairwise_intersection_counts[pair];
    stored = std::max(stored, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 4'294'967'295ULL)));
  }
}

std::uint64_t network_estimator_estimate(const NetworkEstimator& estimator, const CryptoKind& kind) {
  std::array<std::uint16_t, kNetworkEstimatorBuckets> m{};
  for (const auto& slot : estimator.histogram) {
    auto it = slot.bucket_counts.find(kind);
    if (it == slot.bucket_counts.end()) continue;
    for (std::size_t i = 0; i < it->second.size() && i < m.size(); ++i) m[i] = std::max(m[i], it->second[i]);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t j = 0; j < m.size(); ++j) {
    if (m[j] < bucket_depth(j)) {
      if (j > 62) return kMax;
      const std::uint64_t scale = std::uint64_t{1} << (j + 1);
      if (m[j] != 0 && scale > kMax / m[j]) return kMax;
      return std::uint64_t{m[j]} * scale;
    }
  }
  return kMax;
}

}  // namespace brisel
