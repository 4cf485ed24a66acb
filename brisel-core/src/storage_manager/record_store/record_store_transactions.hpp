#pragma once
// The record store's side of the transactions other nodes open on its records: each operation
// takes the record's lock (watched like every store lock wait), runs the transaction manager's
// bookkeeping step under the store's mutex, and takes record snapshots between steps with the
// mutex released. The steps themselves belong to the transaction manager; a `Steps` type supplies
// them:
//   begin_transaction_check(index, transactions, key, params) -> APIResult<Check> (Check::want_snapshot)
//   begin_transaction_step(index, transactions, key, Check, optional snapshot) -> APIResult<Answer>
//   end_transaction_step(index, transactions, key, id) -> APIResult<optional<EndWork>> (none: done)
//   end_transaction_snapshot_step(index, transactions, key, id, EndWork, snapshot) -> APIResult<Answer>
//   transaction_get_step(index, transactions, key, id, optional subkey) -> APIResult<Answer>
//   transaction_set_step(index, transactions, key, id, subkey, value) -> APIResult<Answer>
//   rollback_transaction_step(index, transactions, key, id) -> APIResult<Answer>
//   commit_transaction_step(index, transactions, key, id) -> APIResult<Answer>
#include <optional>
#include <string>
#include <variant>

#include "brisel-core/src/storage_manager/record_store/record_store.hpp"

namespace brisel {

enum class TransactCommand : std::uint8_t { End, Commit, Rollback, Get, Set };

// The transaction id is not open on this store.
struct TransactNotOpen {};
// "missing subkey" or "missing value".
struct TransactRefusal {
  std::string text;
};
template <class Answer>
using TransactCommandOutcome = std::variant<TransactNotOpen, TransactRefusal, Answer>;

template <class D, class Steps>
boost::asio::awaitable<APIResult<typename Steps::Answer>> begin_inbound_transaction(RecordStore<D> store,
                                                                                   OpaqueRecordKey key,
                                                                                   typename Steps::BeginParams params,
                                                                                   Steps& steps) {
  auto hold = co_await store.lock_record_watched(key, RecordStoreLockPurpose::TransactBegin,
                                                 "begin_inbound_transaction");
  auto check = store.with_inner([&](auto& index, auto&, InboundTransactions& transactions) {
    return steps.begin_transaction_check(index, transactions, key, params);
  });
  if (!check) co_return Err(check.error());
  std::optional<std::shared_ptr<const RecordSnapshot>> snapshot;
  if (check->want_snapshot) {
    auto taken = co_await store.take_record_snapshot(key);
    if (!taken) co_return Err(taken.error());
    snapshot = std::move(*taken);
  }
  co_return store.with_inner([&](auto& index, auto&, InboundTransactions& transactions) {
    return steps.begin_transaction_step(index, transactions, key, std::move(*check), std::move(snapshot));
  });
}

template <class D, class Steps>
boost::asio::awaitable<APIResult<typename Steps::Answer>> end_inbound_transaction(RecordStore<D> store,
                                                                                 OpaqueRecordKey key,
                                                                                 InboundTransactionId id, Steps& steps) {
  auto hold = co_await store.lock_record_watched(key, RecordStoreLockPurpose::TransactEnd, "end_inbound_transaction");
  auto work = store.with_inner([&](auto& index, auto&, InboundTransactions& transactions) {
    return steps.end_transaction_step(index, transactions, key, id);
  });
  if (!work) co_return Err(work.error());
  // An end that was already done only extended the expiration: no second snapshot.
  if (!*work) co_return typename Steps::Answer{};
  auto taken = co_await store.take_record_snapshot(key);
  if (!taken) co_return Err(taken.error());
  std::shared_ptr<const RecordSnapshot> snapshot = *taken ? **taken : std::make_shared<const RecordSnapshot>();
  co_return store.with_inner([&](auto& index, auto&, InboundTransactions& transactions) {
    return steps.end_transaction_snapshot_step(index, transactions, key, id, std::move(**work), std::move(snapshot));
  });
}

template <class D, class Steps, class F>
boost::asio::awaitable<APIResult<typename Steps::Answer>> locked_transaction_step(RecordStore<D> store,
                                                                                 OpaqueRecordKey key,
                                                                                 RecordStoreLockPurpose purpose,
                                                                                 std::string_view name, F step) {
  auto hold = co_await store.lock_record_watched(key, purpose, name);
  co_return store.with_inner([&](auto& index, auto&, InboundTransactions& transactions) {
    return step(index, transactions);
  });
}

// Dispatches another node's transaction command on the remote store.
template <class D, class Steps>
boost::asio::awaitable<APIResult<TransactCommandOutcome<typename Steps::Answer>>> run_inbound_transact_command(
    RecordStore<D> store, OpaqueRecordKey key, InboundTransactionId id, TransactCommand command,
    std::optional<ValueSubkey> opt_subkey, std::optional<SharedSignedValueData> opt_value, Steps& steps) {
  using Outcome = TransactCommandOutcome<typename Steps::Answer>;
  auto allocated = store.is_transaction_id_allocated(id);
  if (!allocated) co_return Err(allocated.error());
  if (!*allocated) co_return Outcome{TransactNotOpen{}};
  APIResult<typename Steps::Answer> r = Err(BriselAPIError::internal("unknown transaction command"));
  switch (command) {
    case TransactCommand::End: r = co_await end_inbound_transaction(store, key, id, steps); break;
    case TransactCommand::Commit:
      r = co_await locked_transaction_step<D, Steps>(store, key, RecordStoreLockPurpose::TransactCommit,
                                           "commit_inbound_transaction", [&](auto& index, auto& transactions) {
                                             return steps.commit_transaction_step(index, transactions, key, id);
                                           });
      break;
    case TransactCommand::Rollback:
      r = co_await locked_transaction_step<D, Steps>(store, key, RecordStoreLockPurpose::TransactRollback,
                                           "rollback_inbound_transaction", [&](auto& index, auto& transactions) {
                                             return steps.rollback_transaction_step(index, transactions, key, id);
                                           });
      break;
    case TransactCommand::Get:
      r = co_await locked_transaction_step<D, Steps>(store, key, RecordStoreLockPurpose::TransactGet, "inbound_transaction_get",
                                           [&](auto& index, auto& transactions) {
                                             return steps.transaction_get_step(index, transactions, key, id, opt_subkey);
                                           });
      break;
    case TransactCommand::Set:
      if (!opt_subkey) co_return Outcome{TransactRefusal{"missing subkey"}};
      if (!opt_value) co_return Outcome{TransactRefusal{"missing value"}};
      r = co_await locked_transaction_step<D, Steps>(store, key, RecordStoreLockPurpose::TransactSet, "inbound_transaction_set",
                                           [&](auto& index, auto& transactions) {
                                             return steps.transaction_set_step(index, transactions, key, id,
                                                                               *opt_subkey, *opt_value);
                                           });
      break;
  }
  if (!r) co_return Err(r.error());
  co_return Outcome{std::move(*r)};
}

}  // namespace brisel
