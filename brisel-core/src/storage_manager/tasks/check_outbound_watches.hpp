#pragma once
// Subkey helpers of the outbound watch check's change inspections and of transactional reads.
#include <optional>
#include <vector>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"

namespace brisel {

// Takes the lowest subkey out of the set; nothing when it is empty.
std::optional<ValueSubkey> subkey_range_set_pop_first(ValueSubkeyRangeSet& set);

// The subkeys of `set` (ascending, one known and one reported number each) whose reported number is
// present and above the known one, or has no known one. The walk ends with the shortest of the three.
ValueSubkeyRangeSet newer_subkeys(const ValueSubkeyRangeSet& set, const std::vector<std::optional<ValueSeqNum>>& known,
                                  const std::vector<std::optional<ValueSeqNum>>& reported);

}  // namespace brisel
