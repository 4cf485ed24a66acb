#pragma once
// The outbound watch check of the storage tick, and the subkey helpers of the change inspections
// and of transactional reads.
#include <optional>
#include <vector>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

class StorageManager;
class StorageTaskRoutines;

// One run of the watches' heartbeat at `now`: per-node states brought up to date, a fallback
// inspection queued for every watch silent for 30 s, one maintenance operation (dead-watch
// removal, cancel, renew, reconcile) started in the background per watch whose record is free,
// and the change inspections that came due handed to `routines`. Never waits; does nothing
// before the storage manager has its record stores.
void run_outbound_watch_check(StorageManager& manager, StorageTaskRoutines& routines, Timestamp now);

// Takes the lowest subkey out of the set; nothing when it is empty.
std::optional<ValueSubkey> subkey_range_set_pop_first(ValueSubkeyRangeSet& set);

// The subkeys of `set` (ascending, one known and one reported number each) whose reported number is
// present and above the known one, or has no known one. The walk ends with the shortest of the three.
ValueSubkeyRangeSet changed_subkey_set(const ValueSubkeyRangeSet& set, const std::vector<std::optional<ValueSeqNum>>& known,
                                  const std::vector<std::optional<ValueSeqNum>>& reported);

}  // namespace brisel
