#include "brisel-core/src/storage_manager/tasks/offline_subkey_writes.hpp"

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/tasks/record_store_access.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/future_queue.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

constexpr std::string_view kOfflineTaskTarget = "stor";

using OfflineOutcome = APIResult<OfflineWriteOutcome>;

OfflineWriteOutcome offline_not_sent() { return OfflineWriteOutcome{OfflineWriteOutcomeKind::NotSent, {}}; }
OfflineWriteOutcome offline_nothing_to_send() { return OfflineWriteOutcome{OfflineWriteOutcomeKind::NothingToSend, {}}; }

// One step of a run's stream: the next work item as an operation, or nothing once the table yields
// none. The arguments are copied into the frame, so the step owns what it uses.
boost::asio::awaitable<std::optional<boost::asio::awaitable<void>>> offline_stream_step(StorageManager* manager,
                                                                                       StopToken stop) {
  auto item = manager->next_offline_work_item();
  if (!item) co_return std::nullopt;
  co_return std::optional<boost::asio::awaitable<void>>(
      process_offline_work_item(*manager, std::move(*item), std::move(stop)));
}

// Pushes the local value of one subkey while its lock is held (`held`). A network that holds a
// value of a higher sequence number has moved on: that value becomes the local one, stored under
// the lock already held (taking it again would wait on this very work item). An older or
// conflicting network value never replaces the local one: the subkey stays queued.
boost::asio::awaitable<OfflineOutcome> write_single_offline_subkey(StorageManager& manager, StopToken stop,
                                                                   const OpaqueRecordKey& key, ValueSubkey subkey,
                                                                   const SafetySelection& safety,
                                                                   const RecordLockTable::SubkeyGuard& held) {
  if (!manager.is_online()) co_return offline_not_sent();
  const std::string key_text = typed_key_display(key);
  const std::string_view lk = manager.log_key();
  auto read = co_await read_local_subkey(manager, key, subkey, true);
  if (!read) {
    // A read that failed says nothing about the value: it stays queued for a later run.
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write had no subkey result: {}:{}", key_text, subkey);
    co_return offline_not_sent();
  }
  if (!*read || !(*read)->value || !*(*read)->value) {
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write had no subkey value: {}:{}", key_text, subkey);
    co_return offline_nothing_to_send();
  }
  if (!(*read)->descriptor || !*(*read)->descriptor) {
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write had no descriptor: {}:{}", key_text, subkey);
    co_return offline_nothing_to_send();
  }
  std::shared_ptr<const SignedValueData> value = *(*read)->value;
  std::shared_ptr<const SignedValueDescriptor> descriptor = *(*read)->descriptor;
  BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write: {}:{} len={}", key_text, subkey,
                 value->value_data.data_size());
  auto fanout = manager.offline_set_value_fanout(key, subkey, safety, value, descriptor, stop);
  auto raced = co_await timeout_at_stop_token(stop, std::move(fanout));
  if (!raced) {
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "writing offline subkey did not complete {}:{}", key_text, subkey);
    co_return offline_not_sent();
  }
  if (!*raced) {
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "failed to write offline subkey: {}:{} {}", key_text, subkey,
                   raced->error().to_string());
    co_return offline_not_sent();
  }
  OutboundSetValueOutcome outcome = std::move(**raced);
  if (outcome.fanout.kind == ValueFanoutKind::Incomplete) {
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write got partial result: {}:{}", key_text, subkey);
    co_return offline_not_sent();
  }
  if (!outcome.value || outcome.value->value_data == value->value_data) {
    co_return OfflineWriteOutcome{OfflineWriteOutcomeKind::Sent, std::move(outcome.fanout)};
  }
  const auto network_seq = value_seq(*outcome.value);
  const auto local_seq = value_seq(*value);
  if (!network_seq || (local_seq && *network_seq <= *local_seq)) {
    BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write met an older or conflicting network value: {}:{}",
                   key_text, subkey);
    co_return offline_not_sent();
  }
  if (held.record() != key || held.subkey() != subkey) {
    co_return Err(BriselAPIError::internal("offline subkey write without its subkey lock"));
  }
  // Another writer's newer value won: it replaces the local one, and a copy of the subkey queued
  // meanwhile goes with the old value.
  if (auto stored = co_await manager.store_local_subkey(key, subkey, outcome.value); !stored) {
    co_return Err(stored.error());
  }
  co_return OfflineWriteOutcome{OfflineWriteOutcomeKind::Sent, std::move(outcome.fanout)};
}

void process_offline_work_item_result(StorageManager& manager, const OfflineWorkItemResult& result) {
  const std::string_view lk = manager.log_key();
  const OpaqueRecordKey& key = result.work_item.opaque_record_key;
  BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline write result: {}", debug_form(result));
  const ValueSubkeyRangeSet still_offline = subkey_range_set_difference(result.work_item.subkeys, result.written_subkeys);
  manager.finish_offline_subkey_writes(key, result.written_subkeys, still_offline);
  // The nodes that took a value now hold it; the update also runs without any, so that a record
  // deleted meanwhile is noticed.
  std::vector<std::pair<ValueSubkeyRangeSet, ValueFanoutResult>> pairs = result.fanout_results;
  if (pairs.empty()) pairs.emplace_back(ValueSubkeyRangeSet{}, ValueFanoutResult{});
  for (const auto& [subkeys, fanout] : pairs) {
    auto recorded = manager.record_fanout_nodes(key, subkeys, fanout, true);
    if (!recorded) {
      BRISEL_ERROR_K(kOfflineTaskTarget, lk, "Error processing fanout results for offline subkey write: {}",
                     recorded.error().to_string());
      return;
    }
    if (!*recorded) {
      BRISEL_DEBUG_K(kOfflineTaskTarget, lk, "Offline subkey write succeeded but local record was deleted: {}",
                     typed_key_display(key));
      return;
    }
  }
}

}  // namespace

std::string debug_form(const OfflineWorkItemResult& result, bool alternate) {
  std::string fanouts = "[";
  for (std::size_t i = 0; i < result.fanout_results.size(); ++i) {
    if (i != 0) fanouts += ", ";
    fanouts += fmt::format("({}, {})", debug_form(result.fanout_results[i].first),
                           fanout_result_long(result.fanout_results[i].second));
  }
  fanouts += "]";
  return DebugStruct("WorkItemResult", alternate)
      .field("work_item", debug_form(result.work_item, alternate))
      .field("written_subkeys", debug_form(result.written_subkeys))
      .field("fanout_results", fanouts)
      .finish();
}

boost::asio::awaitable<void> process_offline_work_item(StorageManager& manager, OfflineWorkItem item, StopToken stop) {
  OfflineWorkItemResult result{item, {}, {}};
  const OpaqueRecordKey& key = item.opaque_record_key;
  ValueSubkeyRangeSet dropped;
  for (const auto& [first, last] : item.subkeys.ranges()) {
    for (std::uint64_t n = first; n <= last; ++n) {
      const auto subkey = static_cast<ValueSubkey>(n);
      auto guard = co_await with_duration_limit(
          kRecordLockTableLimit,
          duration_limit_logger(kOfflineTaskTarget, manager.log_key(), "RecordLockTable::lock_subkey"),
          manager.record_lock_table().lock_subkey(key, subkey, SubkeyLockPurpose::Set));
      // A write that held the lock meanwhile reached enough nodes and dropped this push.
      if (!manager.offline_subkey_in_flight(key, subkey)) {
        BRISEL_DEBUG_K(kOfflineTaskTarget, manager.log_key(), "Offline subkey write already written: {}:{}",
                       typed_key_display(key), subkey);
        dropped.insert(subkey);
        continue;
      }
      auto outcome = co_await write_single_offline_subkey(manager, stop, key, subkey, item.safety_selection, guard);
      if (!outcome) {
        { auto released = std::move(guard); }
        BRISEL_DEBUG_K(kOfflineTaskTarget, manager.log_key(), "Offline subkey write failed: {}",
                       outcome.error().to_string());
        co_return;
      }
      switch (outcome->kind) {
        case OfflineWriteOutcomeKind::Sent:
          if (!manager.check_fanout_set_offline(key, subkey, outcome->fanout)) result.written_subkeys.insert(subkey);
          result.fanout_results.emplace_back(subkey_range_set_single(subkey), std::move(outcome->fanout));
          break;
        case OfflineWriteOutcomeKind::NothingToSend:
          result.written_subkeys.insert(subkey);
          break;
        case OfflineWriteOutcomeKind::NotSent:
          break;
      }
    }
  }
  // Nothing of a dropped subkey is left in the table to finish.
  result.work_item.subkeys = subkey_range_set_difference(result.work_item.subkeys, dropped);
  result.written_subkeys = subkey_range_set_difference(result.written_subkeys, dropped);
  if (result.work_item.subkeys.empty()) co_return;
  process_offline_work_item_result(manager, result);
}

boost::asio::awaitable<void> run_offline_subkey_writes(StorageManager& manager, StopToken stop) {
  StorageManager* m = &manager;
  FutureStream next = [m, stop]() { return offline_stream_step(m, stop); };
  co_await run_future_stream_queue(std::move(next), kOfflineWritesInFlight, std::move(stop));
}

// ---- the storage manager's side ----

std::optional<OfflineWorkItem> StorageManager::next_offline_work_item() {
  std::lock_guard lock(mutex_);
  return take_offline_work_item(inner_.offline_subkey_writes);
}

void StorageManager::finish_offline_subkey_writes(const OpaqueRecordKey& key, const ValueSubkeyRangeSet& written,
                                                  const ValueSubkeyRangeSet& still_offline) {
  OfflineFinish finished;
  {
    std::lock_guard lock(mutex_);
    finished = finish_offline_subkey_write(inner_.offline_subkey_writes, key, written, still_offline);
  }
  switch (finished) {
    case OfflineFinish::Overlap:
      BRISEL_ERROR_K(kOfflineTaskTarget, log_key(), "subkeys can not be written and still offline");
      break;
    case OfflineFinish::Missing:
      BRISEL_WARN_K(kOfflineTaskTarget, log_key(), "can't finish missing offline subkey write: ignoring key {}",
                    typed_key_display(key));
      break;
    case OfflineFinish::Finished:
      BRISEL_DEBUG_K(kOfflineTaskTarget, log_key(), "offline subkey write finished key {}", typed_key_display(key));
      break;
    case OfflineFinish::Pending:
      break;
  }
}

bool StorageManager::check_fanout_set_offline(const OpaqueRecordKey& key, ValueSubkey subkey,
                                              const ValueFanoutResult& result) {
  return set_result_needs_offline_write(result, value_dht_tuning(options_.tuning).get_value_count,
                                        typed_key_display(key), subkey, log_key());
}

boost::asio::awaitable<APIResult<OutboundSetValueOutcome>> StorageManager::offline_set_value_fanout(
    OpaqueRecordKey key, ValueSubkey subkey, SafetySelection safety, std::shared_ptr<const SignedValueData> value,
    std::shared_ptr<const SignedValueDescriptor> descriptor, StopToken stop) {
  auto nodes = get_value_nodes(key);
  if (!nodes) co_return Err(nodes.error());
  auto cache_mutex = descriptor_cache_mutex_;
  auto cache = descriptor_cache_;
  OutboundSetValueRequest request{ValueFanoutStart{key, std::move(safety), std::move(*nodes), std::move(stop)},
                                  subkey,
                                  std::move(value),
                                  std::move(descriptor),
                                  [cache_mutex, cache, key](const NodeId& id) {
                                    std::lock_guard l(*cache_mutex);
                                    const DescriptorCacheKey k{key, id};
                                    if (!cache->contains(k)) return false;
                                    cache->put(k);
                                    return true;
                                  },
                                  [cache_mutex, cache, key](const NodeId& id) {
                                    std::lock_guard l(*cache_mutex);
                                    cache->put(DescriptorCacheKey{key, id});
                                  }};
  if (options_.set_value_fanout) co_return co_await options_.set_value_fanout(std::move(request));
  co_return co_await outbound_set_value(registry(), std::move(request));
}

}  // namespace brisel
