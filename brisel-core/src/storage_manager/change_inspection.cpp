// Change inspections of watched records, plain and inside a background transaction over the
// record's transaction set. At most one change is reported per inspection: the watch's report
// carries every changed subkey still unexamined, and the application reads the rest itself.
#include "brisel-core/src/storage_manager/change_inspection.hpp"

#include <limits>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"

namespace brisel {
namespace {

constexpr std::string_view kChangeInspectStor = "stor";
constexpr TimestampDuration kChangeInspectRetryDelay = 5'000'000;

Timestamp change_inspect_retry_at() {
  const Timestamp now = get_monotonic_timestamp();
  return now > std::numeric_limits<Timestamp>::max() - kChangeInspectRetryDelay ? std::numeric_limits<Timestamp>::max()
                                                                                 : now + kChangeInspectRetryDelay;
}

// The request goes back for 5 s later, merged with any queued meanwhile; the book drops it when
// the record is no longer watched.
void change_inspect_hand_back(StorageManager& manager, const RecordKey& key, const ValueSubkeyRangeSet& subkeys) {
  const Timestamp not_before = change_inspect_retry_at();
  manager.with_outbound_watches([&](OutboundWatchManager& book) {
    if (!outbound_watches_get(book, key.opaque_record_key())) return;
    set_needs_change_inspection(book, key, subkeys, not_before);
  });
}

// The sequence number a report gives for `subkey`: the entry at the subkey's position among the
// inspected subkeys (none when it was not inspected).
std::optional<ValueSeqNum> change_inspect_seq_of(const ValueSubkeyRangeSet& inspected,
                                                 const std::vector<std::optional<ValueSeqNum>>& seqs, ValueSubkey subkey) {
  std::size_t index = 0;
  for (const auto& [first, last] : inspected.ranges()) {
    if (subkey < first) return std::nullopt;
    if (subkey <= last) {
      index += subkey - first;
      return index < seqs.size() ? seqs[index] : std::nullopt;
    }
    index += static_cast<std::size_t>(last - first) + 1;
  }
  return std::nullopt;
}

bool change_inspect_is_newer(const std::optional<ValueSeqNum>& local, const std::optional<std::uint32_t>& fetched) {
  return fetched && (!local || *local < *fetched);
}

}  // namespace

boost::asio::awaitable<void> inspect_record_changes(StorageManager& manager, RecordKey key, ValueSubkeyRangeSet subkeys) {
  const ValueSubkeyRangeSet taken = subkeys;
  auto fail = [&](const BriselAPIError& error) {
    BRISEL_DEBUG_K(kChangeInspectStor, manager.log_key(), "Failed to inspect record for changes, will retry: {}",
                   error.to_string());
    change_inspect_hand_back(manager, key, taken);
  };
  auto report = co_await manager.inspect_record(key, std::move(subkeys), InspectScope::NetworkGet);
  if (!report) {
    fail(report.error());
    co_return;
  }
  ValueSubkeyRangeSet changed = changed_subkey_set(report->subkeys, report->local_seqs, report->network_seqs);
  while (!changed.empty()) {
    const ValueSubkeyRangeSet unexamined = changed;
    const ValueSubkey subkey = *subkey_range_set_pop_first(changed);
    auto got = co_await manager.get_value(key, subkey, true);
    if (!got) {
      fail(got.error());
      co_return;
    }
    if (!*got) continue;
    const auto local = change_inspect_seq_of(report->subkeys, report->local_seqs, subkey);
    if (!change_inspect_is_newer(local, (*got)->seq)) continue;
    co_await manager.change_inspect_report(key, unexamined, std::move(*got), subkey, false);
    co_return;
  }
}

boost::asio::awaitable<void> inspect_record_changes_in_background_transaction(StorageManager& manager, RecordKey key,
                                                                              ValueSubkeyRangeSet subkeys,
                                                                              TransactionMembership membership) {
  const ValueSubkeyRangeSet taken = subkeys;
  APIResult<void> outcome;
  auto report = co_await manager.inspect_record(key, subkeys, InspectScope::NetworkGet);
  if (!report) {
    outcome = Err(report.error());
  } else if (!changed_subkey_set(report->subkeys, report->local_seqs, report->network_seqs).empty()) {
    auto step = [&manager, key, subkeys](OutboundTransactionHandle handle,
                                         std::vector<RecordKey>) -> boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> {
      co_await inspect_record_changes_transactional(manager, handle, key, subkeys);
      co_return ValueSubkeyRangeSet{};
    };
    auto ran = co_await manager.run_background_transaction(std::move(membership), key.opaque_record_key(), std::move(step));
    if (!ran) outcome = Err(ran.error());
  }
  if (outcome) co_return;
  if (outcome.error().kind() == BriselAPIError::Kind::TryAgain) {
    change_inspect_hand_back(manager, key, taken);
    co_return;
  }
  BRISEL_DEBUG_K(kChangeInspectStor, manager.log_key(), "transactional change inspection failed: {}",
                 outcome.error().to_string());
}

boost::asio::awaitable<void> inspect_record_changes_transactional(StorageManager& manager,
                                                                  OutboundTransactionHandle handle, RecordKey key,
                                                                  ValueSubkeyRangeSet subkeys) {
  const OpaqueRecordKey opaque = key.opaque_record_key();
  auto report = [&]() -> APIResult<RecordReport> {
    auto entered = manager.startup_lock()->enter();
    if (!entered) return Err(BriselAPIError::not_initialized());
    return manager.with_outbound_transactions([&](OutboundTransactionManager& book) {
      return book.inspect_transaction_record(handle, opaque, subkeys);
    });
  }();
  if (!report) {
    BRISEL_DEBUG_K(kChangeInspectStor, manager.log_key(), "Failed to inspect record for changes (transactional): {}",
                   report.error().to_string());
    co_return;
  }
  ValueSubkeyRangeSet changed = changed_subkey_set(report->subkeys, report->local_seqs, report->network_seqs);
  while (!changed.empty()) {
    const ValueSubkeyRangeSet unexamined = changed;
    const ValueSubkey subkey = *subkey_range_set_pop_first(changed);
    auto got = co_await manager.transaction_get(handle, key, subkey);
    if (!got) {
      BRISEL_DEBUG_K(kChangeInspectStor, manager.log_key(), "Failed to get changed record (transactional): {}",
                     got.error().to_string());
      co_return;
    }
    if (!*got) continue;
    const auto local = change_inspect_seq_of(report->subkeys, report->local_seqs, subkey);
    if (!change_inspect_is_newer(local, (*got)->seq)) continue;
    co_await manager.change_inspect_report(key, unexamined, std::move(*got), subkey, true);
    co_return;
  }
}

}  // namespace brisel
