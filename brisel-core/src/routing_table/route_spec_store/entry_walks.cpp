#include "brisel-core/src/routing_table/route_spec_store/entry_walks.hpp"

#include <mutex>
#include <shared_mutex>

#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {

bool entry_state_at_least(const BucketEntry& entry, Timestamp now, BucketEntryState minimum) {
  return entry.with([&](const BucketEntryLiveState& st) { return entry.state_reason(st, now).state >= minimum; });
}

void clear_updated_since_last_network_change(const BucketEntryList& entries, Timestamp now) {
  for (const auto& [key, weak] : entries) {
    BucketEntryPtr entry = weak.lock();
    if (!entry) continue;
    if (!entry_state_at_least(*entry, now, BucketEntryState::Dead)) continue;
    // Held as one more user of the entry while the mark is written.
    NodeRef holder(entry->registry(), entry);
    holder.operate_mut([](BucketEntryLiveState& st) { st.updated_since_last_network_change = false; });
  }
}

std::shared_ptr<const LiveEntrySnapshot> live_entry_snapshot(const BucketEntryList& entries,
                                                             const BriselComponentRegistry& registry, Timestamp now,
                                                             BucketEntryState minimum) {
  auto snapshot = std::make_shared<LiveEntrySnapshot>(LiveEntrySnapshot{{}, registry, now});
  snapshot->node_refs.reserve(entries.size());
  for (const auto& [key, weak] : entries) {
    BucketEntryPtr entry = weak.lock();
    if (!entry) continue;
    if (entry_state_at_least(*entry, now, minimum)) snapshot->node_refs.emplace_back(registry, std::move(entry));
  }
  return snapshot;
}

void RoutingTable::clear_network_change_marks() {
  const Timestamp cur_ts = now();
  std::unique_lock lock(inner_lock_);
  clear_updated_since_last_network_change(inner_.all_entries, cur_ts);
}

std::shared_ptr<const LiveEntrySnapshot> RoutingTable::live_entry_snapshot(Timestamp now_ts,
                                                                          BucketEntryState minimum) const {
  std::shared_lock lock(inner_lock_);
  return brisel::live_entry_snapshot(inner_.all_entries, registry(), now_ts, minimum);
}

}  // namespace brisel
