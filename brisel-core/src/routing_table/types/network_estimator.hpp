#pragma once
// The routing table's network-size history: one slot per hour of the day with the largest bucket
// fill seen per crypto kind. Persisted under "network_estimator_history" of "routing_table".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/json/json_reader.hpp"

namespace brisel {

namespace json {
class Writer;
}  // namespace json

inline constexpr std::size_t kNetworkEstimatorSlots = 24;
inline constexpr std::size_t kNetworkEstimatorBuckets = 256;

struct HistogramSlot {
  // Crypto kinds in byte order here (not the typed-key preference order).
  std::map<CryptoKind, std::vector<std::uint16_t>> bucket_counts;
  std::map<std::pair<CryptoKind, CryptoKind>, std::uint32_t> pairwise_intersection_counts;
  friend bool operator==(const HistogramSlot&, const HistogramSlot&) = default;
};

struct NetworkEstimator {
  std::vector<HistogramSlot> histogram;
  // Hour number (Timestamp / 3600000000) last recorded.
  std::optional<std::uint64_t> cur_slot;
  friend bool operator==(const NetworkEstimator&, const NetworkEstimator&) = default;
};

// 24 empty slots, no current slot.
NetworkEstimator empty_network_estimator();

// Pads a stored estimator to 24 slots and every count list to 256 counts, so that the upkeep may
// index any hour and bucket. Stored documents may hold fewer (they read as they stand).
void repair_network_estimator(NetworkEstimator& estimator);

void write_json(json::Writer& w, const NetworkEstimator& estimator);
// Fails with "key must be a string" when a pairwise count is present (that map has no JSON form).
Result<std::string, std::string> write_network_estimator(const NetworkEstimator& estimator);
// Refuses more than 24 slots or more than 256 counts per kind (nothing in the node makes more).
Result<NetworkEstimator, json::JsonError> read_network_estimator(std::string_view text);

}  // namespace brisel
