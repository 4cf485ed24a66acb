#include "brisel-core/src/storage_manager/tasks/check_outbound_transactions.hpp"

#include <algorithm>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/text_forms.hpp"

namespace brisel {
namespace {

constexpr std::string_view kTransactionCheckTarget = "stor";

// Holds a dropped transaction's record locks until its background work has let go of its tokens,
// so no new operation starts on those records while their remote sides are being cleaned up.
boost::asio::awaitable<void> expired_transaction_cleanup(std::vector<BackgroundToken> tokens,
                                                         std::vector<RecordLockTable::Guard> locks) {
  co_await transaction_cleanup(std::move(tokens));
  locks.clear();
}

}  // namespace

bool outbound_transaction_expired(const OutboundTransactionState& state, Timestamp now) {
  std::optional<Timestamp> earliest;
  for (const auto& record : state.record_states) {
    const auto expiration = record.consensus_expiration();
    if (!expiration) continue;
    if (std::holds_alternative<OutboundTransactionRecordState::TooFew>(*expiration)) return true;
    const Timestamp at = std::get<Timestamp>(*expiration);
    earliest = earliest ? std::min(*earliest, at) : at;
  }
  return earliest && *earliest < now;
}

void StorageManager::check_outbound_transactions_now(Timestamp now) {
  std::lock_guard lock(mutex_);
  auto& book = inner_.outbound_transaction_manager;
  std::vector<std::pair<OutboundTransactionHandle, std::vector<RecordLockTable::Guard>>> expired;
  for (const auto& [handle, state] : book.transactions) {
    if (!outbound_transaction_expired(state, now)) continue;
    std::vector<OpaqueRecordKey> keys;
    for (const auto& record : state.record_states) keys.push_back(record.opaque_record_key());
    std::stable_sort(keys.begin(), keys.end());
    // Never waits: a record busy with another operation leaves the transaction for a later run.
    auto locks = record_lock_table_.try_lock_records(std::move(keys), RecordLockPurpose::TransactSet);
    if (!locks) continue;
    BRISEL_DEBUG_K(kTransactionCheckTarget, log_key(), "Dropping expired transaction: {}", to_string(handle));
    expired.emplace_back(handle, std::move(*locks));
  }
  for (auto& [handle, locks] : expired) {
    auto state = book.drop_outbound_transaction(handle);
    if (!state) continue;  // gone meanwhile: its locks go with `expired`
    auto tokens = take_outbound_transaction_state(std::move(*state));
    // A processor that is not running drops the clean-up at once, which releases both.
    background_operation_processor_.add_future(expired_transaction_cleanup(std::move(tokens), std::move(locks)));
  }
}

}  // namespace brisel
