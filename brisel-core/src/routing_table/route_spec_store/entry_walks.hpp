#pragma once
// Two walks over every entry of the routing table: the reset of the per-entry network-change mark
// that a routing-domain commit runs, and a snapshot of references to the entries at or above a
// liveness state. Neither takes a routing-table lock: the callers hold it (for writing while the
// marks are cleared, for reading while the snapshot is taken), which keeps the list unchanged.
#include <memory>
#include <unordered_map>
#include <vector>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/src/routing_table/types/bucket_entry_state.hpp"

namespace brisel {

// The routing table's list of all its entries; an entry the table dropped stays listed, empty,
// until the table sweeps the list.
using BucketEntryList = std::unordered_map<const BucketEntry*, std::weak_ptr<BucketEntry>>;

// Whether the entry's liveness at `now` is at least `minimum` (under the entry's read lock).
bool entry_state_at_least(const BucketEntry& entry, Timestamp now, BucketEntryState minimum);

// Clears `updated_since_last_network_change` of every listed entry that is not punished at `now`.
void clear_updated_since_last_network_change(const BucketEntryList& entries, Timestamp now);

// References to the entries at or above a state at one time, with the registry whose routing
// table they belong to.
struct LiveEntrySnapshot {
  std::vector<NodeRef> node_refs;
  BriselComponentRegistry registry;
  Timestamp taken_at = 0;
};

std::shared_ptr<const LiveEntrySnapshot> live_entry_snapshot(const BucketEntryList& entries,
                                                             const BriselComponentRegistry& registry, Timestamp now,
                                                             BucketEntryState minimum);

}  // namespace brisel
