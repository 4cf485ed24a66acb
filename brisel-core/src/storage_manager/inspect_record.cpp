// Inspect record: the sequence numbers of some subkeys of an opened record, here and, by scope, on
// the nodes closest to the record key, with the subkeys whose local state may be ahead of the
// network; and the inspect fanout the record opening and the transaction commit run themselves.
#include <fmt/format.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kInspectTarget = "stor";

}  // namespace

// Fetches the nodes to ask and a stop token before building the request, so a missing node list or
// a storage manager that is not running ends the call before the fanout begins. The request takes
// the node list, the token and the local inspection by move, and is itself moved into the free
// function of the same name.
boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>> StorageManager::outbound_inspect_value(
    OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, SafetySelection safety_selection, ValueSeqInspection local,
    bool use_set_parameters) {
  auto nodes = get_value_nodes(key);
  if (!nodes) co_return Err(nodes.error());
  auto stop = startup_lock_->stop_token();
  if (!stop) co_return Err(BriselAPIError::not_initialized());
  OutboundInspectValueRequest request{ValueFanoutStart{key, std::move(safety_selection), std::move(*nodes), std::move(*stop)},
                                      std::move(subkeys), std::move(local), use_set_parameters};
  co_return co_await brisel::outbound_inspect_value(registry(), std::move(request));
}

// An empty subkey set means the full range. The order of work is: peek lock unless the scope is
// LocalOnly, a copy of the opened record's state under the mutex, the local inspection, then the
// fanout. The guard from enter() lives in the coroutine frame and so stays held across these
// awaits until the report is returned.
boost::asio::awaitable<APIResult<RecordReport>> StorageManager::inspect_record(RecordKey key,
                                                                               ValueSubkeyRangeSet subkeys,
                                                                               InspectScope scope) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const OpaqueRecordKey opaque = key.opaque_record_key();
  const std::string key_text = typed_key_display(opaque);
  const ValueSubkeyRangeSet requested = subkeys.empty() ? subkey_range_set_full() : std::move(subkeys);
  std::optional<RecordLockTable::PeekGuard> peek;
  if (scope != InspectScope::LocalOnly) {
    // A wait past 200 ms is reported; it is never cut short. (Named first: a lambda temporary
    // inside the co_await expression is destroyed twice by g++ 12.)
    DurationLogger peek_logger = [lk = std::string(log_key())](std::string_view m) {
      BRISEL_DEBUG_K(kInspectTarget, lk, "StorageManager::inspect_record lock: {}", m);
    };
    auto peek_wait = record_lock_table_.peek_lock(opaque);
    peek.emplace(co_await with_duration_limit<RecordLockTable::PeekGuard>(kRecordStoreLockReportLimit,
                                                                           std::move(peek_logger), std::move(peek_wait)));
  }
  SafetySelection safety;
  ValueSubkeyRangeSet offline_requested;
  {
    // The braces end the lock before the next co_await, so the mutex is not held while the
    // coroutine is suspended. What is needed later, the safety selection and the offline subkeys,
    // is copied out here, because the iterator must not be used once the lock is gone.
    std::lock_guard state(mutex_);
    auto it = inner_.opened_records.find(opaque);
    if (it == inner_.opened_records.end()) co_return Err(record_not_open_error(opaque));
    safety = it->second.safety_selection;
    const bool in_transaction = inner_.outbound_transaction_manager.record_transaction_handle_get(opaque).has_value();
    offline_requested = offline_subkeys_of(record_lock_table_.get_record_lock_purposes(opaque),
                                           inner_.offline_subkey_writes.find(opaque), in_transaction, requested,
                                           key_text, log_key());
  }
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto inspected = co_await local->inspect_record(opaque, requested);
  if (!inspected) co_return Err(inspected.error());
  ValueSeqInspection local_inspection;
  if (*inspected) {
    local_inspection.subkeys = (*inspected)->subkeys();
    local_inspection.seqs = (*inspected)->seqs();
    if ((*inspected)->opt_descriptor()) local_inspection.descriptor = *(*inspected)->opt_descriptor();
  }
  // Offline subkeys count only where the report reaches: a whole-record hold or a transaction
  // marks every requested subkey, which may lie beyond the record's schema.
  auto offline = [&](const ValueSubkeyRangeSet& reported) {
    return subkey_range_set_intersection(offline_requested, reported);
  };
  if (scope == InspectScope::LocalOnly) {
    // As many empty network sequence numbers as there are local ones, so that both lists match the
    // subkeys position by position.
    std::vector<std::optional<ValueSeqNum>> none(local_inspection.seqs.size());
    auto report = new_record_report(local_inspection.subkeys, offline(local_inspection.subkeys), local_inspection.seqs,
                                    std::move(none));
    if (!report) BRISEL_ERROR_K(kInspectTarget, log_key(), "invalid record report generated: {}", report.error());
    co_return report;
  }
  if (!is_online()) co_return Err(BriselAPIError::try_again("offline, try again later"));
  if (scope == InspectScope::NetworkSetWithLocal) {
    // Advanced in place, so the fanout starts from the advanced numbers and the reports below
    // carry them as the local ones too.
    for (auto& s : local_inspection.seqs) s = advanced_seq(s);
  }
  ValueSeqInspection start;
  // For the two scopes without local values the start stays empty, and the fanout gets nothing
  // from the local store.
  if (scope == InspectScope::NetworkGetWithLocal || scope == InspectScope::NetworkSetWithLocal) start = local_inspection;
  const bool use_set = scope == InspectScope::NetworkSet || scope == InspectScope::NetworkSetWithLocal;
  auto outcome = co_await outbound_inspect_value(opaque, requested, safety, std::move(start), use_set);
  if (!outcome) co_return Err(outcome.error());
  const auto& inspection = outcome->inspection;
  std::size_t i = 0;
  bool held = true;
  for (const auto& [first, last] : inspection.subkeys.ranges()) {
    // The index i runs on across the ranges because the results are one flat list: for the subkeys
    // 2-3 and 7, the results 0, 1 and 2 belong to 2, 3 and 7. The counter s is 64 bits wide, so
    // stepping past the highest subkey ends the loop instead of wrapping to 0.
    for (std::uint64_t s = first; s <= last && i < outcome->subkey_results.size(); ++s, ++i) {
      auto recorded = record_fanout_nodes(opaque, subkey_range_set_single(static_cast<ValueSubkey>(s)),
                                          outcome->subkey_results[i], false);
      if (!recorded) co_return Err(recorded.error());
      // A false answer does not stop the loop: the remaining subkeys are still recorded, and the
      // missing record is reported once after it.
      held = held && *recorded;
    }
  }
  if (!held) {
    co_return Err(BriselAPIError::internal(fmt::format("record was locked for inspect but is now missing: {}", key_text)));
  }
  // An inspection without subkeys falls through to the local view, paired with empty network
  // numbers.
  if (!inspection.subkeys.empty()) {
    co_return new_record_report(inspection.subkeys, offline(inspection.subkeys), local_inspection.seqs,
                                inspection.seqs);
  }
  std::vector<std::optional<ValueSeqNum>> none(local_inspection.seqs.size());
  co_return new_record_report(local_inspection.subkeys, offline(local_inspection.subkeys), local_inspection.seqs,
                              std::move(none));
}

}  // namespace brisel
