#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/change_inspection.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kWatchCheckTarget = "watch";

struct DueChangeInspection {
  RecordKey record_key;
  ValueSubkeyRangeSet subkeys;
};

}  // namespace

void run_outbound_watch_check(StorageManager& manager, StorageTaskRoutines& routines, Timestamp now) {
  auto local = manager.local_record_store();
  if (!local) return;

  manager.update_outbound_watch_per_node_states(now);

  // Watches silent for too long are inspected at the network at once.
  manager.with_outbound_watches([&](OutboundWatchManager& book) {
    std::vector<FallbackInspectionJob> due;
    for (const auto& [key, watch] : book.outbound_watches) {
      if (auto job = fallback_inspection_due(now, watch)) due.push_back(std::move(*job));
    }
    for (const auto& job : due) {
      const OpaqueRecordKey opaque = job.record_key.opaque_record_key();
      BRISEL_DEBUG_K(kWatchCheckTarget, book.log_key, "Fallback inspection triggered for watch: {}",
                     typed_key_display(opaque));
      set_needs_change_inspection(book, job.record_key, job.subkeys, 0);
      auto* watch = outbound_watches_get(book, opaque);
      if (watch && watch->state) {
        watch->state->edit(book.per_node_states, book.log_key,
                           [&](OutboundWatchState& st) { st.last_fallback_inspect_ts = now; });
      }
    }
  });

  // One maintenance operation per watch whose record is free now; a busy record waits for the
  // next run. The operation keeps the record's Watch lock until it ends.
  const auto keys = manager.with_outbound_watches([](OutboundWatchManager& book) {
    std::vector<OpaqueRecordKey> out;
    out.reserve(book.outbound_watches.size());
    for (const auto& [key, watch] : book.outbound_watches) out.push_back(key);
    return out;
  });
  for (const auto& key : keys) {
    auto guard = manager.record_lock_table().try_lock_record(key, RecordLockPurpose::Watch);
    if (!guard) continue;
    const auto action = manager.next_outbound_watch_action(key, now);
    if (action == StorageManager::WatchAction::None) continue;  // the guard goes, its purpose with it
    // A processor that is not running drops the operation, and the guard with it.
    manager.start_outbound_watch_action(action, std::move(*guard));
  }

  // Change inspections that came due leave the queue, each to its own background inspection.
  const auto due = manager.with_outbound_watches([&](OutboundWatchManager& book) {
    std::vector<DueChangeInspection> out;
    for (auto it = book.needs_change_inspection.begin(); it != book.needs_change_inspection.end();) {
      if (it->second.not_before > now) {
        ++it;
        continue;
      }
      out.push_back(DueChangeInspection{it->first, std::move(it->second.subkeys)});
      it = book.needs_change_inspection.erase(it);
    }
    return out;
  });
  for (const auto& item : due) {
    const OpaqueRecordKey opaque = item.record_key.opaque_record_key();
    // A lookup that fails leaves the plain inspection, as for a record not held.
    auto looked = local->with_inner([&](auto& index, auto&, auto&) {
      return index.modify_cached_record(RecordTableKey{opaque},
                                        [](LocalRecord& record) { return record.detail.transaction_membership; });
    });
    std::optional<TransactionMembership> membership = looked ? looked->value_or(std::nullopt) : std::nullopt;
    if (membership) {
      manager.add_background_operation(routines.inspect_record_changes_in_background_transaction(
          manager, item.record_key, item.subkeys, std::move(*membership)));
    } else {
      manager.add_background_operation(routines.inspect_record_changes(manager, item.record_key, item.subkeys));
    }
  }
}

boost::asio::awaitable<void> StorageTaskRoutines::inspect_record_changes(StorageManager& manager, RecordKey key,
                                                                             ValueSubkeyRangeSet subkeys) {
  co_await brisel::inspect_record_changes(manager, std::move(key), std::move(subkeys));
}

boost::asio::awaitable<void> StorageTaskRoutines::inspect_record_changes_in_background_transaction(
    StorageManager& manager, RecordKey key, ValueSubkeyRangeSet subkeys, TransactionMembership membership) {
  co_await brisel::inspect_record_changes_in_background_transaction(manager, std::move(key), std::move(subkeys),
                                                            std::move(membership));
}

std::optional<ValueSubkey> subkey_range_set_pop_first(ValueSubkeyRangeSet& set) {
  if (set.empty()) return std::nullopt;
  const ValueSubkey first = set.ranges().front().first;
  set = subkey_range_set_difference(set, subkey_range_set_single(first));
  return first;
}

ValueSubkeyRangeSet changed_subkey_set(const ValueSubkeyRangeSet& set, const std::vector<std::optional<ValueSeqNum>>& known,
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
