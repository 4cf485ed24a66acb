#pragma once
// The offline-write task: values stored locally while the DHT was out of reach, pushed to the
// network one subkey at a time (at most 16 at once, 4 per record), what the network took recorded
// in the record's node list, and what it did not left queued for a later run.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

class StorageManager;

// What one work item did: the subkeys that count as written and leave the table, and the fanout
// of every subkey the network took (written or still short of nodes).
struct OfflineWorkItemResult {
  OfflineWorkItem work_item;
  ValueSubkeyRangeSet written_subkeys;
  std::vector<std::pair<ValueSubkeyRangeSet, ValueFanoutResult>> fanout_results;
};
std::string debug_form(const OfflineWorkItemResult& result, bool alternate = false);

// How the push of one subkey ended.
enum class OfflineWriteOutcomeKind : std::uint8_t {
  Sent,           // the network holds a value for the subkey; `fanout` says how widely
  NothingToSend,  // no local value or descriptor: the subkey leaves the table
  NotSent,        // not now (offline, stopped, failed, partial, or the network holds an older value)
};
struct OfflineWriteOutcome {
  OfflineWriteOutcomeKind kind = OfflineWriteOutcomeKind::NotSent;
  ValueFanoutResult fanout;
};

// One run: work items taken from the table while it yields them, pushed side by side; returns when
// all have finished or `stop` fires (the unfinished ones are dropped, their locks released). The
// storage manager hands what is still in flight back to the table afterwards.
boost::asio::awaitable<void> run_offline_subkey_writes(StorageManager& manager, StopToken stop);

// The push of one work item's subkey under its lock, then the result's bookkeeping.
boost::asio::awaitable<void> process_offline_work_item(StorageManager& manager, OfflineWorkItem item, StopToken stop);

}  // namespace brisel
