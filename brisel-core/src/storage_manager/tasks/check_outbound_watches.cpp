#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"

#include <algorithm>

#include "brisel-core/src/types/dht/dht_schema_tools.hpp"

namespace brisel {

std::optional<ValueSubkey> subkey_range_set_pop_first(ValueSubkeyRangeSet& set) {
  if (set.empty()) return std::nullopt;
  const ValueSubkey first = set.ranges().front().first;
  set = subkey_range_set_difference(set, subkey_range_set_single(first));
  return first;
}

ValueSubkeyRangeSet newer_subkeys(const ValueSubkeyRangeSet& set, const std::vector<std::optional<ValueSeqNum>>& known,
                                  const std::vector<std::optional<ValueSeqNum>>& reported) {
  ValueSubkeyRangeSet out;
  const std::size_t walk = std::min(known.size(), reported.size());
  std::size_t i = 0;
  for (const auto& [first, last] : set.ranges()) {
    for (std::uint64_t subkey = first; subkey <= last; ++subkey, ++i) {
      if (i >= walk) return out;
      if (reported[i] && (!known[i] || *known[i] < *reported[i])) out.insert(static_cast<ValueSubkey>(subkey));
    }
  }
  return out;
}

}  // namespace brisel
