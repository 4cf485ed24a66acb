#pragma once
// Feeding the network estimator and reading its estimate of the network's size.
#include <map>
#include <utility>
#include <vector>

#include "brisel-core/src/routing_table/types/network_estimator.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// Records the largest bucket fill of the current hour; an hour earlier than the current slot's is
// ignored (the clock went back). Works on any stored shape without indexing past it.
void network_estimator_update(NetworkEstimator& estimator, Timestamp now,
                              const std::map<CryptoKind, std::vector<std::uint64_t>>& bucket_counts,
                              const std::map<std::pair<CryptoKind, CryptoKind>, std::uint64_t>& pairwise_counts);

// The first bucket below its depth over the last 24 hours, scaled by its share of the id space;
// the largest value when every bucket is full (or the product does not fit).
std::uint64_t network_estimator_estimate(const NetworkEstimator& estimator, const CryptoKind& kind);

}  // namespace brisel
