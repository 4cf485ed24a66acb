// The rehydration check of one request: a record's locally stored subkeys are compared with what
// the nodes closest to it hold, and every subkey the network lacks, holds older, or holds on too
// few nodes is queued as an offline write (mailboxes and rosters republish this way after a
// reopen). Records last written within a transaction are rehydrated together with the other
// records of that transaction instead.
#include <limits>
#include <map>

#include <fmt/format.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRehydrationTarget = "stor";

// The network's view of each stored subkey, in the stored subkeys' order: its sequence number and
// how many nodes agreed on it. A subkey past the last fanout result is judged by its number alone.
RehydrationNetworkInspection network_view_of(const ValueSubkeyRangeSet& stored, const OutboundInspectValueOutcome& outcome) {
  RehydrationNetworkInspection view;
  std::map<ValueSubkey, std::size_t> position;
  std::size_t j = 0;
  for (const auto& [first, last] : outcome.inspection.subkeys.ranges()) {
    for (std::uint64_t s = first; s <= last; ++s, ++j) position.emplace(static_cast<ValueSubkey>(s), j);
  }
  for (const auto& [first, last] : stored.ranges()) {
    for (std::uint64_t s = first; s <= last; ++s) {
      auto it = position.find(static_cast<ValueSubkey>(s));
      if (it == position.end()) {
        view.seqs.push_back(std::nullopt);
        view.consensus_node_counts.push_back(0);
        continue;
      }
      const std::size_t k = it->second;
      view.seqs.push_back(k < outcome.inspection.seqs.size() ? outcome.inspection.seqs[k] : std::nullopt);
      view.consensus_node_counts.push_back(k < outcome.subkey_results.size()
                                               ? outcome.subkey_results[k].consensus_nodes.size()
                                               : std::numeric_limits<std::size_t>::max());
    }
  }
  return view;
}

}  // namespace

boost::asio::awaitable<APIResult<RehydrationReport>> StorageManager::check_record_rehydration(
    OpaqueRecordKey key, ValueSubkeyRangeSet subkeys, std::uint64_t consensus_count, StopToken stop) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  const std::string key_text = typed_key_display(key);
  BRISEL_DEBUG_K(kRehydrationTarget, log_key(), "Checking for record rehydration: {} {} @ consensus {}", key_text,
                 debug_form(subkeys), consensus_count);
  if (subkeys.empty()) subkeys = subkey_range_set_full();

  // Every lookup below is a use of the record: it is touched and written back, so a record being
  // rehydrated is not the next to go under the store's limit.
  auto looked = local->with_inner([&](auto& index, auto&, auto&) {
    return index.modify_cached_record(RecordTableKey{key},
                                      [](LocalRecord& record) { return record.detail.transaction_membership; });
  });
  if (!looked) co_return Err(std::move(looked.error()));
  std::optional<TransactionMembership> membership = looked->value_or(std::nullopt);
  if (membership) {
    // Such a record is put back only together with the other records of its transaction, inside
    // one background transaction over all of them.
    // Named first: a lambda temporary inside the co_await expression is destroyed twice by g++ 12.
    BackgroundTransactionStep step = [this, key, consensus_count, stop](OutboundTransactionHandle handle,
                                                                        std::vector<RecordKey> members) {
      return rehydrate_transaction_set(handle, std::move(members), key, consensus_count, stop);
    };
    auto rehydrated = co_await run_background_transaction(std::move(*membership), key, std::move(step));
    if (!rehydrated) co_return Err(std::move(rehydrated.error()));
    co_return RehydrationReport{key, subkeys, consensus_count, std::move(*rehydrated)};
  }

  // Named first: a lambda temporary inside the co_await expression is destroyed twice by g++ 12.
  DurationLogger peek_logger = [lk = std::string(log_key())](std::string_view m) {
    BRISEL_DEBUG_K(kRehydrationTarget, lk, "RecordLockTable::peek_lock: {}", m);
  };
  auto peek_wait = record_lock_table_.peek_lock(key);
  auto peek = co_await with_duration_limit<RecordLockTable::PeekGuard>(kRecordStoreLockReportLimit,
                                                                       std::move(peek_logger), std::move(peek_wait));
  SafetySelection safety;
  {
    std::lock_guard state(mutex_);
    if (inner_.outbound_transaction_manager.record_transaction_handle_get(key)) {
      co_return Err(BriselAPIError::try_again("not rehydrating while records is in transaction"));
    }
    if (auto it = inner_.opened_records.find(key); it != inner_.opened_records.end()) {
      safety = it->second.safety_selection;
    } else {
      auto stored = local->with_inner([&](auto& index, auto&, auto&) {
        return index.modify_cached_record(RecordTableKey{key},
                                          [](LocalRecord& record) { return record.detail.safety_selection; });
      });
      if (!stored) co_return Err(std::move(stored.error()));
      if (!*stored) co_return Err(BriselAPIError::key_not_found(key));
      safety = std::move(**stored);
    }
  }
  local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto inspected = co_await local->inspect_record(key, subkeys);
  if (!inspected) co_return Err(inspected.error());
  if (!is_online()) co_return Err(BriselAPIError::try_again("offline, try again later"));

  // Only subkeys with a local value can be put back.
  RehydrationInspection stored;
  if (*inspected) {
    const auto kept = (*inspected)->keep_stored_subkeys();
    stored.local_subkeys = kept.subkeys();
    stored.local_seqs = kept.seqs();
  }
  // Nothing stored here: nothing to put back, and no inspection (an empty request asks for all).
  if (stored.local_subkeys.empty()) co_return RehydrationReport{key, subkeys, consensus_count, {}};
  std::optional<APIResult<OutboundInspectValueOutcome>> inspected_network;
  if (options_.rehydration_inspection) {
    inspected_network.emplace(co_await options_.rehydration_inspection(key, stored.local_subkeys, safety));
  } else {
    inspected_network.emplace(
        co_await outbound_inspect_value(key, stored.local_subkeys, safety, ValueSeqInspection{}, true));
  }
  auto& outcome = *inspected_network;
  if (!outcome) co_return Err(outcome.error());
  bool held = true;
  std::size_t i = 0;
  for (const auto& [first, last] : outcome->inspection.subkeys.ranges()) {
    for (std::uint64_t s = first; s <= last && i < outcome->subkey_results.size(); ++s, ++i) {
      auto recorded = record_fanout_nodes(key, subkey_range_set_single(static_cast<ValueSubkey>(s)),
                                          outcome->subkey_results[i], false);
      if (!recorded) co_return Err(recorded.error());
      held = held && *recorded;
    }
  }
  if (!held || !local->contains_record(key)) {
    co_return Err(BriselAPIError::internal(fmt::format("record was locked for inspect but is now missing: {}", key_text)));
  }
  if (outcome->inspection.subkeys.empty() || !outcome->inspection.descriptor) {
    co_return rehydrate_all_subkeys(key, subkeys, consensus_count, safety, stored);
  }
  co_return co_await rehydrate_subkeys(key, subkeys, consensus_count, safety, stored,
                                       network_view_of(stored.local_subkeys, *outcome), {});
}

}  // namespace brisel
