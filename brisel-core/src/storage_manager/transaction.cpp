// Outbound DHT transactions of this node: the begin over 1 to 32 open records, writes and reads
// within the transaction, its end, commit and flush into the local record store, and the roll-backs
// (in the foreground, of node transactions that fell out of step, and after a failed step). Every
// step that talks to the network runs one command per record at once, records what succeeded and
// then passes the rollback guard; a failed step hands the whole transaction to a background
// roll-back that keeps the records locked until it ends.
#include <algorithm>
#include <limits>
#include <mutex>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"
#include "brisel-tools/src/run_each.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

constexpr std::string_view kTxnStor = "stor";
constexpr std::string_view kTxnNetworkResult = "network_result";
constexpr std::size_t kMaxTransactionRecords = 32;

// Sets the signal when the operation that holds it ends, also when it is dropped unrun.
class TxnSignalOnExit {
 public:
  explicit TxnSignalOnExit(std::shared_ptr<TxnBackgroundSignal> s) : signal_(std::move(s)) {}
  // Moving leaves the source's pointer null, so when a signal passes through several holders only
  // the last one sets it. Move assignment is deleted because overwriting a live holder would let
  // go of its signal unset.
  TxnSignalOnExit(TxnSignalOnExit&& other) noexcept = default;
  TxnSignalOnExit& operator=(TxnSignalOnExit&&) = delete;
  ~TxnSignalOnExit() {
    if (signal_) signal_->done.set(true);
  }

 private:
  std::shared_ptr<TxnBackgroundSignal> signal_;
};

// Tells without waiting whether a background operation has ended. A null token counts as finished,
// so pruning removes it too. The cast is unchecked and relies on tokens being created as
// TxnBackgroundSignal, as register_background_operation_locked does.
bool txn_token_finished(const BackgroundToken& token) {
  if (!token) return true;
  auto signal = std::static_pointer_cast<TxnBackgroundSignal>(token);
  return signal->done.try_get().has_value();
}

// Ties a signal to the life of an operation. The parameter is moved into this coroutine's frame,
// so done is set when the frame is destroyed, whether op returned, threw or was not started at
// all. Otherwise a waiter in transaction_cleanup would stay suspended on an operation that was
// dropped.
boost::asio::awaitable<void> txn_signalled(boost::asio::awaitable<void> op, TxnSignalOnExit signal) {
  (void)signal;
  co_await std::move(op);
}

// Runs every operation at once and hands back their results in completion order.
template <class T>
boost::asio::awaitable<std::vector<APIResult<T>>> txn_run_all(std::vector<boost::asio::awaitable<APIResult<T>>> ops) {
  struct Collected {
    std::mutex mutex;
    std::vector<APIResult<T>> results;
  };
  // Shared ownership lets each task keep the result store alive by itself, and the mutex covers
  // tasks that finish on different threads at the same moment.
  auto collected = std::make_shared<Collected>();
  {
    detail::TaskGroup group(co_await boost::asio::this_coro::executor);
    for (auto& op : ops) {
      // The lambda captures nothing and takes its state as parameters. Parameters are moved into
      // the coroutine frame, while a capture would live in the lambda object, which is gone at the
      // end of this statement.
      group.spawn([](boost::asio::awaitable<APIResult<T>> o, std::shared_ptr<Collected> c) -> boost::asio::awaitable<void> {
        auto r = co_await std::move(o);
        std::lock_guard lock(c->mutex);
        c->results.push_back(std::move(r));
      }(std::move(op), collected));
    }
    // The results may be read only after this wait. Because they are stored as they complete, a
    // caller cannot pair result i with operation i: if the third of three operations ends first,
    // its result is at index 0.
    co_await group.wait_all();
  }
  std::lock_guard lock(collected->mutex);
  co_return std::move(collected->results);
}

// Builds a logger that owns both of its texts, since it may run after the caller's strings are
// gone. The line is a format string checked only at run time and gets a single argument, so a text
// that asks for more makes fmt throw when the logger runs.
DurationLogger txn_duration_logger(std::string log_key, std::string line) {
  return [lk = std::move(log_key), line = std::move(line)](std::string_view m) {
    BRISEL_DEBUG_K(kTxnStor, lk, "{}", fmt::format(fmt::runtime(line), m));
  };
}

std::string txn_keys_text(const std::vector<OpaqueRecordKey>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += typed_key_display(k);
  }
  return out;
}

template <class T>
std::string txn_result_text(const APIResult<T>& r) {
  return r ? std::string("Ok(())") : fmt::format("Err({})", r.error().to_string());
}

// The log texts of one end or commit round, each followed by the error.
struct TransactRoundTexts {
  std::string_view prepare_failed;
  // A run-time format string whose placeholder takes the duration message, unlike the other texts
  // here, which are plain prefixes put before an error.
  std::string_view command_log;
  std::string_view command_failed;
  std::string_view record_failed;
};

// One end or commit round: the commands prepared under the lock, sent to the nodes, every answer
// recorded under the lock; the round's error is the first one met.
template <class Prepare, class Send, class Record>
boost::asio::awaitable<APIResult<void>> run_transact_round(std::mutex& mutex, std::string log_key, Prepare prepare,
                                                           Send send, Record record, TransactRoundTexts texts) {
  std::vector<SharedTransactCommandParams> params;
  {
    // The commands are built under the lock, and the lock is gone before the send. A std::mutex
    // held over a co_await would block other callers for the length of the network round and could
    // be unlocked on another thread. A failed prepare ends the round before anything is sent.
    std::lock_guard lock(mutex);
    auto prepared = prepare();
    if (!prepared) {
      BRISEL_DEBUG_K(kTxnStor, log_key, "{}{}", texts.prepare_failed, prepared.error().to_string());
      co_return Err(prepared.error());
    }
    params = std::move(*prepared);
  }
  auto results = co_await send(std::move(params), std::string(texts.command_log));
  // The results come in completion order, so the error kept is the one that arrived earliest. With
  // three records of which one fails, ok holds two answers, first holds the failure, and the two
  // answers are still recorded below.
  std::optional<BriselAPIError> first;
  std::vector<OutboundTransactCommandResult> ok;
  for (auto& r : results) {
    if (r) {
      ok.push_back(std::move(*r));
      continue;
    }
    BRISEL_DEBUG_K(kTxnStor, log_key, "{}{}", texts.command_failed, r.error().to_string());
    if (!first) first = r.error();
  }
  {
    std::lock_guard lock(mutex);
    // Recording happens even when a command failed, so that the book knows of the nodes that did
    // answer before the caller's guard decides what to roll back. A recording error is returned
    // only if no command error came before it.
    auto recorded = record(std::move(ok));
    if (!recorded) {
      BRISEL_DEBUG_K(kTxnStor, log_key, "{}{}", texts.record_failed, recorded.error().to_string());
      if (!first) first = recorded.error();
    }
  }
  if (first) co_return Err(std::move(*first));
  co_return APIResult<void>{};
}

}  // namespace

// ---- background operations of a transaction ----

boost::asio::awaitable<void> transaction_cleanup(std::vector<BackgroundToken> tokens) {
  // Waits for the tokens one after another, which takes only as long as the slowest, since the
  // operations run on their own. An exception from one wait is swallowed so that the remaining
  // tokens are still waited for. This must not be awaited with mutex_ held, because a partial
  // roll-back takes that mutex before its signal is set.
  for (auto& token : tokens) {
    if (!token) continue;
    auto signal = std::static_pointer_cast<TxnBackgroundSignal>(token);
    try {
      co_await signal->done.wait();
    } catch (...) {
    }
  }
}

// The caller must hold mutex_, since the transaction's state is changed here without locking. With
// an unknown handle the operation is destroyed without having run and the error is returned.
APIResult<void> StorageManager::register_background_operation_locked(OutboundTransactionHandle handle,
                                                                     boost::asio::awaitable<void> op) {
  auto state = inner_.outbound_transaction_manager.get_transaction_state(handle);
  if (!state) return Err(BriselAPIError::transaction_not_found("missing transaction"));
  auto signal = std::make_shared<TxnBackgroundSignal>();
  (*state)->background_tokens.push_back(signal);
  // The token is already in the state when the operation is queued, so whoever drops the
  // transaction from now on finds it among the tokens to wait for.
  background_operation_processor_.add_future(txn_signalled(std::move(op), TxnSignalOnExit(signal)));
  return {};
}

// For callers that must not wait themselves: the waiting becomes a background operation of its
// own, and an empty list queues nothing.
void StorageManager::queue_transaction_cleanup(std::vector<BackgroundToken> tokens) {
  if (tokens.empty()) return;
  background_operation_processor_.add_future(transaction_cleanup(std::move(tokens)));
}

// Runs one command per parameter set at once, each under the RPC time-out's soft limit.
boost::asio::awaitable<std::vector<APIResult<OutboundTransactCommandResult>>> StorageManager::run_transact_commands(
    std::vector<SharedTransactCommandParams> params, std::string line) {
  // The configured time-out is in milliseconds and the limit in microseconds, so 5000 becomes
  // 5,000,000. The cast to TimestampDuration comes before the multiplication, which is therefore
  // not done in 32 bits.
  const TimestampDuration limit = TimestampDuration{storage_rpc_timeout_ms()} * 1000u;
  std::vector<boost::asio::awaitable<APIResult<OutboundTransactCommandResult>>> ops;
  for (auto& p : params) {
    ops.push_back(with_duration_limit<APIResult<OutboundTransactCommandResult>>(
        limit, txn_duration_logger(std::string(log_key()), line), outbound_transact_command(std::move(p))));
  }
  // No parameter sets give an empty result list, which the callers treat as a round without
  // errors.
  co_return co_await txn_run_all(std::move(ops));
}

std::uint32_t StorageManager::storage_rpc_timeout_ms() const {
  // Without tuning in the options the built-in configuration applies, so there is a time-out in
  // either case.
  return (options_.tuning ? *options_.tuning : builtin_internal_config()).network.rpc.timeout_ms;
}

// ---- the roll-backs ----

// A background roll-back of node transactions that fell out of step: the transaction goes on with
// its other nodes; this operation's token is pruned once it ends.
boost::asio::awaitable<void> StorageManager::background_partial_rollback(
    WeakBriselComponentRegistry weak, OutboundTransactionHandle handle, std::vector<SharedTransactCommandParams> params) {
  // Only a weak reference is queued with the operation, so a roll-back still waiting in the queue
  // does not keep the registry alive. Once it runs, the locked pointer holds the registry until
  // the coroutine ends.
  auto registry = weak.lock();
  auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
  if (!manager) {
    log_expect_failed(kOptionUnwrapMessage);
  }
  auto results = co_await manager->run_transact_commands(
      std::move(params), "StorageManager::partial_drop_and_background_rollback_locked outbound_transact_command: {}");
  // Failures are only logged: the guard that queued this operation does not wait for it, so there
  // is no caller to give them to.
  for (const auto& r : results) {
    if (!r) {
      BRISEL_DEBUG_K(kTxnStor, manager->log_key(), "Error in partial_drop_and_background_rollback_locked: {}",
                     r.error().to_string());
      continue;
    }
    for (const auto& problem : partial_rollback_problems(*r)) BRISEL_DEBUG_K(kTxnStor, manager->log_key(), "{}", problem);
  }
  std::lock_guard lock(manager->mutex_);
  // The transaction may have been completed or dropped while the commands ran; then there is no
  // state and nothing to prune. Otherwise the tokens whose signals are set are removed, which
  // keeps the list from growing with each partial roll-back.
  if (auto state = manager->inner_.outbound_transaction_manager.get_transaction_state(handle)) {
    auto& tokens = (*state)->background_tokens;
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(), [](const BackgroundToken& t) { return txn_token_finished(t); }),
                 tokens.end());
  }
}

APIResult<void> StorageManager::partial_drop_and_background_rollback_locked(
    OutboundTransactionHandle handle, const std::set<LocalNodeTransactionId>& drop,
    const std::set<LocalNodeTransactionId>& rollback) {
  // Held to the end of the method, so that preparing, dropping and registering appear as one step
  // to other threads, and because register_background_operation_locked relies on its caller's
  // lock.
  std::lock_guard lock(mutex_);
  auto& book = inner_.outbound_transaction_manager;
  // The commands are built before the drop, so an error returns with the book's nodes still in
  // place. The set limits the roll-back to the nodes named in it; the roll-backs of a whole
  // transaction pass nullopt instead.
  auto params = book.prepare_rollback_transact_value_params(handle, rollback);
  if (!params) {
    BRISEL_DEBUG_K(kTxnStor, log_key(), "error in prepare_rollback_transact_value_params: {}", params.error().to_string());
    return Err(params.error());
  }
  book.background_drop_node_transactions(handle, drop);
  return register_background_operation_locked(
      handle, background_partial_rollback(WeakBriselComponentRegistry(registry()), handle, std::move(*params)));
}

// After a failed step: the transaction's nodes rolled back, then its clean-up; the records stay
// locked until both have ended.
boost::asio::awaitable<void> StorageManager::background_failure_rollback(WeakBriselComponentRegistry weak,
                                                                        std::vector<SharedTransactCommandParams> params,
                                                                        std::vector<BackgroundToken> cleanup,
                                                                        TransactionRecordsLock records_lock) {
  auto registry = weak.lock();
  auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
  if (!manager) {
    log_expect_failed(kOptionUnwrapMessage);
  }
  auto results = co_await manager->run_transact_commands(
      std::move(params), "StorageManager::rollback_guard_locked_failure outbound_transact_command: {}");
  for (const auto& r : results) {
    if (!r) BRISEL_DEBUG_K(kTxnStor, manager->log_key(), "Error in rollback_guard_locked_failure: {}", r.error().to_string());
  }
  // Operations registered earlier for this transaction may still be talking to its nodes. They are
  // waited for while the records are locked, so that a new begin over the same records does not
  // overlap with them.
  if (!cleanup.empty()) co_await transaction_cleanup(std::move(cleanup));
  // Gives up this operation's share of the guards; the records are unlocked once the last share is
  // gone.
  records_lock.reset();
}

// Must be called without mutex_, which it takes itself and which one thread cannot take twice. It
// returns without waiting for the nodes: the state leaves the book at once, so later calls no
// longer find the handle, while the commands run in the background with the record locks.
void StorageManager::rollback_guard_locked_failure(OutboundTransactionHandle handle, TransactionRecordsLock records_lock) {
  std::vector<SharedTransactCommandParams> params;
  std::vector<BackgroundToken> cleanup;
  {
    std::lock_guard lock(mutex_);
    auto& book = inner_.outbound_transaction_manager;
    // Prepared before the drop, because the commands are built from the state that the drop
    // removes. If preparing fails, params stays empty and the transaction is dropped all the same.
    auto prepared = book.prepare_rollback_transact_value_params(handle, std::nullopt);
    if (!prepared) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "error preparing rollback after failure: {}", prepared.error().to_string());
    } else {
      params = std::move(*prepared);
    }
    if (auto state = book.drop_outbound_transaction(handle)) cleanup = take_outbound_transaction_state(std::move(*state));
  }
  // With nothing to send and nothing to wait for, the share of the record locks ends with this
  // call instead of travelling into a background operation.
  if (params.empty() && cleanup.empty()) return;
  background_operation_processor_.add_future(background_failure_rollback(
      WeakBriselComponentRegistry(registry()), std::move(params), std::move(cleanup), std::move(records_lock)));
}

// Runs after a step that succeeded and checks whether the nodes still agree. With no agreed stage
// the whole transaction is rolled back and an error returned. With an agreed stage only the nodes
// out of step are dropped or rolled back, and the step still counts as a success. Like the failure
// path, it must be called without mutex_.
APIResult<void> StorageManager::rollback_guard_locked(OutboundTransactionHandle handle, TransactionRecordsLock records_lock) {
  StageConsensus consensus;
  {
    std::lock_guard lock(mutex_);
    auto& book = inner_.outbound_transaction_manager;
    auto state = book.get_transaction_state(handle);
    if (!state) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "Error getting transaction state in guard: {}", state.error().to_string());
      return Err(state.error());
    }
    // The consensus is copied out so that the lock can end with this block; the roll-back paths
    // below lock the same mutex again.
    consensus = stage_consensus((*state)->record_states);
  }
  if (!consensus.opt_stage) {
    // A transaction left without any node in step can never finish: it is rolled back and removed
    // rather than kept registered (and its records blocked) for good.
    rollback_guard_locked_failure(handle, std::move(records_lock));
    return Err(BriselAPIError::internal(fmt::format("no stage consensus yet for rollback guard: {}", to_string(handle))));
  }
  if (consensus.drop_nodes.empty() && consensus.rollback_nodes.empty()) return {};
  auto r = partial_drop_and_background_rollback_locked(handle, consensus.drop_nodes, consensus.rollback_nodes);
  if (!r) {
    BRISEL_DEBUG_K(kTxnStor, log_key(), "Error in partial drop and roll back transaction: {}", r.error().to_string());
    // A partial roll-back that cannot be set up ends the transaction. It is taken out of the book
    // here, no further commands are sent to its nodes, and the operations registered earlier are
    // waited for in the background.
    std::vector<BackgroundToken> cleanup;
    {
      std::lock_guard lock(mutex_);
      if (auto state = inner_.outbound_transaction_manager.drop_outbound_transaction(handle)) {
        cleanup = take_outbound_transaction_state(std::move(*state));
      }
    }
    queue_transaction_cleanup(std::move(cleanup));
    return r;
  }
  return {};
}

// Takes the result of a step that has already run. On an error the whole transaction is given up,
// but the step's own error is returned, so the caller learns why the step failed and not how the
// roll-back went. On success the result can still become an error if the nodes no longer agree.
APIResult<void> StorageManager::with_rollback_guard(OutboundTransactionHandle handle, TransactionRecordsLock records_lock,
                                                    APIResult<void> body) {
  if (!body) {
    BRISEL_DEBUG_K(kTxnNetworkResult, log_key(), "Rolling back due to error: {}: {}", debug_form(handle),
                   body.error().to_string());
    rollback_guard_locked_failure(handle, std::move(records_lock));
    return body;
  }
  return rollback_guard_locked(handle, std::move(records_lock));
}

// The caller holds the record locks. Unlike the failure guard, this waits for the commands and
// leaves the transaction registered, so drop_transaction_and_cleanup must follow to remove it from
// the book.
boost::asio::awaitable<APIResult<void>> StorageManager::rollback_transaction_locked(OutboundTransactionHandle handle,
                                                                                   bool await_nodes) {
  std::vector<SharedTransactCommandParams> params;
  {
    std::lock_guard lock(mutex_);
    auto prepared = inner_.outbound_transaction_manager.prepare_rollback_transact_value_params(handle, std::nullopt);
    if (!prepared) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "error in prepare_rollback_transact_value_params: {}",
                     prepared.error().to_string());
      co_return Err(prepared.error());
    }
    params = std::move(*prepared);
  }
  if (await_nodes) {
    // The nodes' answers are waited for: a begin over the same records by the same signer right
    // after would otherwise meet the transactions still open at the nodes and be refused there.
    for (auto& p : params) {
      // Parameter sets are shared and read-only, so the raised count goes into a copy. For a
      // record with 5 node transactions required_consensus_count becomes 5, whatever the prepare
      // had put there.
      auto awaited = std::make_shared<OutboundTransactCommandParams>(*p);
      awaited->required_consensus_count = awaited->node_transactions.size();
      p = std::move(awaited);
    }
  }
  auto results =
      co_await run_transact_commands(std::move(params), "StorageManager::rollback_transaction_locked outbound_transact_command: {}");
  std::optional<BriselAPIError> first;
  std::vector<OutboundTransactCommandResult> ok;
  for (auto& r : results) {
    if (r) {
      ok.push_back(std::move(*r));
    } else if (!first) {
      first = r.error();
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The successful roll-backs are recorded even when others failed. An error from a command
    // takes precedence over one from the recording.
    auto recorded = inner_.outbound_transaction_manager.record_transact_rollback_results(handle, std::move(ok));
    if (!recorded && !first) first = recorded.error();
  }
  if (first) co_return Err(std::move(*first));
  co_return APIResult<void>{};
}

boost::asio::awaitable<void> StorageManager::drop_transaction_and_cleanup(OutboundTransactionHandle handle) {
  // Unset means that the book no longer knew the handle, while an empty list means that the
  // transaction was dropped with nothing to wait for. The wait comes after the lock has ended,
  // because a partial roll-back still running needs mutex_ before it can finish.
  std::optional<std::vector<BackgroundToken>> cleanup;
  {
    std::lock_guard lock(mutex_);
    if (auto state = inner_.outbound_transaction_manager.drop_outbound_transaction(handle)) {
      cleanup = take_outbound_transaction_state(std::move(*state));
    }
  }
  if (!cleanup) co_return;
  co_await transaction_cleanup(std::move(*cleanup));
}

boost::asio::awaitable<APIResult<void>> StorageManager::rollback_transaction(OutboundTransactionHandle handle) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  std::vector<OpaqueRecordKey> keys;
  OutboundTransactionKind kind = OutboundTransactionKind::Foreground;
  {
    std::lock_guard lock(mutex_);
    auto& book = inner_.outbound_transaction_manager;
    auto held_kind = book.transaction_kind(handle);
    auto records = book.transaction_record_keys(handle);
    // A handle the book does not hold counts as success, so a second call after a finished
    // roll-back does not fail.
    if (!held_kind || !records) co_return APIResult<void>{};
    kind = *held_kind;
    for (const auto& k : *records) keys.push_back(k.opaque_record_key());
  }
  if (kind == OutboundTransactionKind::Foreground) note_foreground_activity();
  // The keys were copied out under mutex_, and that lock ended before this wait, which can last as
  // long as another operation holds one of the records.
  auto locks = co_await record_duration("RecordLockTable::lock_records",
                                        record_lock_table_.lock_records(std::move(keys), RecordLockPurpose::TransactRollback));
  // Checked after the wait, since the network may have gone away meanwhile. On this return, and
  // when the roll-back below fails, the transaction stays in the book and the call can be
  // repeated.
  if (!is_online()) co_return Err(BriselAPIError::try_again("dht is not online"));
  auto rolled = co_await rollback_transaction_locked(handle);
  if (!rolled) co_return rolled;
  co_await drop_transaction_and_cleanup(handle);
  co_return APIResult<void>{};
}

// ---- the begin ----

boost::asio::awaitable<APIResult<OutboundTransactionHandle>> StorageManager::begin_transaction(
    std::vector<RecordKey> record_keys, std::optional<KeyPair> default_writer,
    std::optional<BackgroundBeginParams> background) {
  // The begin goes through argument checks, record locks, local snapshots, registration in the
  // book, the network begins, and last the recording and the guard. A return before
  // create_transaction leaves no new transaction behind; after it, a failing path has to remove
  // the transaction again.
  if (record_keys.empty()) {
    co_return Err(api_error_missing_argument("begin_transaction requires one or more records", "record_keys"));
  }
  if (record_keys.size() > kMaxTransactionRecords) {
    co_return Err(BriselAPIError::invalid_argument(fmt::format("begin_transaction has more than {} records", kMaxTransactionRecords),
                                                   "record_keys", std::to_string(record_keys.size())));
  }
  {
    std::set<RecordKey> seen;
    for (const auto& k : record_keys) {
      if (!seen.insert(k).second) {
        co_return Err(BriselAPIError::missing_argument("transaction can not have duplicate record keys", "record_keys"));
      }
    }
  }
  const OutboundTransactionKind kind = background ? OutboundTransactionKind::Background : OutboundTransactionKind::Foreground;
  if (kind == OutboundTransactionKind::Foreground) note_foreground_activity();
  // This list keeps the order and length of record_keys, because the loop that builds the
  // parameters pairs the two by index. The sorted lock_keys below may be shorter and cannot serve
  // for that.
  std::vector<OpaqueRecordKey> opaque_keys;
  for (const auto& k : record_keys) opaque_keys.push_back(k.opaque_record_key());
  // Two keys of one record (differing in the encryption key only) are locked once; the check of
  // the encryption key refuses one of them below.
  std::vector<OpaqueRecordKey> lock_keys = opaque_keys;
  // std::unique removes only neighbouring duplicates, hence the sort: B, A, B becomes A, B, B and
  // then A, B.
  std::sort(lock_keys.begin(), lock_keys.end());
  lock_keys.erase(std::unique(lock_keys.begin(), lock_keys.end()), lock_keys.end());

  std::vector<RecordLockTable::Guard> guards;
  if (kind == OutboundTransactionKind::Background) {
    // A background begin gives up with TryAgain when the locks cannot be had at once, and it
    // pushes no other transaction aside. A foreground begin waits for its locks and may pre-empt
    // background transactions.
    auto taken = record_lock_table_.try_lock_records(lock_keys, RecordLockPurpose::TransactBegin);
    if (!taken) {
      BRISEL_DEBUG_K(kTxnNetworkResult, log_key(), "transaction begin contended on records: [{}] (source=background)",
                     txn_keys_text(opaque_keys));
      co_return Err(BriselAPIError::try_again("transaction begin contended"));
    }
    guards = std::move(*taken);
  } else {
    guards = co_await record_duration("RecordLockTable::lock_records",
                                      record_lock_table_.lock_records(lock_keys, RecordLockPurpose::TransactBegin));
    // The holders are collected first and rolled back later, so meeting a foreground holder
    // returns before a background transaction has been touched. Holding the record locks is not
    // enough to rule out a holder, since an open transaction stays in the book without them
    // between its calls.
    std::vector<OutboundTransactionHandle> preempt;
    {
      std::lock_guard lock(mutex_);
      auto& book = inner_.outbound_transaction_manager;
      for (const auto& key : opaque_keys) {
        auto handle = book.record_transaction_handle_get(key);
        if (!handle) continue;
        auto held_kind = book.transaction_kind(*handle);
        if (!held_kind) continue;
        if (*held_kind == OutboundTransactionKind::Foreground) {
          BRISEL_DEBUG_K(kTxnNetworkResult, log_key(), "transaction begin contended on record {} (foreground holder)",
                         typed_key_display(key));
          co_return Err(BriselAPIError::try_again("transaction begin contended"));
        }
        // One background transaction can hold several of the requested records. If it holds both A
        // and B it is found twice but listed once, and so is rolled back once.
        if (std::find(preempt.begin(), preempt.end(), *handle) == preempt.end()) preempt.push_back(*handle);
      }
    }
    // The pre-empted transactions share no record: they are rolled back side by side, so the
    // begin holds its record locks for the slowest rollback, not for their sum.
    std::vector<boost::asio::awaitable<APIResult<void>>> rollbacks;
    for (const auto& handle : preempt) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "pre-empting background transaction for foreground begin: {}",
                     to_string(handle));
      rollbacks.push_back(rollback_transaction_locked(handle, true));
    }
    // Awaited into a named local first, not in the loop's range: the errors read below then live in
    // the frame rather than in an awaited temporary, which this compiler does not always keep.
    auto rolled_back = co_await txn_run_all(std::move(rollbacks));
    for (auto& rolled : rolled_back) {
      if (!rolled) BRISEL_DEBUG_K(kTxnStor, log_key(), "pre-empted transaction rollback failed: {}", rolled.error().to_string());
    }
    // The pre-empted transactions are dropped even when their roll-back failed, so that they no
    // longer occupy the records in the book when the new one is created. Each call also waits for
    // the background operations of its transaction.
    for (const auto& handle : preempt) co_await drop_transaction_and_cleanup(handle);
  }
  // The guards go behind a shared pointer so that a failed begin can hand them to the background
  // roll-back, which keeps the records locked after this call has returned.
  auto records_lock = std::make_shared<std::vector<RecordLockTable::Guard>>(std::move(guards));
  std::map<OpaqueRecordKey, KeyPair> operation_signers;
  if (background) {
    // The peek_guards are given up only here, once the record locks have been taken.
    background->peek_guards.clear();
    operation_signers = std::move(background->operation_signers);
  }
  // Asked only now because taking the locks and pre-empting may have taken a while. Nothing is
  // registered yet, so returning just releases the locks.
  if (!is_online()) co_return Err(BriselAPIError::try_again("dht is not online"));
  const auto& tuning = options_.tuning ? *options_.tuning : builtin_internal_config();
  const TimestampDuration timeout_us = TimestampDuration{tuning.network.rpc.timeout_ms} * 1000u;
  const std::size_t set_count = tuning.network.dht.set_value_count;
  const std::size_t get_count = tuning.network.dht.get_value_count;

  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  std::map<OpaqueRecordKey, std::shared_ptr<const RecordSnapshot>> snapshots;
  for (const auto& key : lock_keys) {
    // The hold lasts for one pass of the loop, so the local store's locks are taken one record at
    // a time while the record locks above stay held throughout. A record without a snapshot is no
    // error yet; the parameter loop below refuses it.
    auto hold = co_await local->lock_record_watched(key, RecordStoreLockPurpose::Snapshot, "snapshot_records");
    auto snap = co_await local->take_record_snapshot(key);
    if (!snap) co_return Err(snap.error());
    if (*snap) snapshots.emplace(key, std::move(**snap));
  }

  OutboundTransactionHandle handle;
  std::vector<std::shared_ptr<const OutboundTransactBeginParams>> begin_params;
  {
    // One critical section covers the checks of the opened records and offline writes, the
    // creation and the preparation, so that these cannot change in between. Returning from the
    // loop leaves the book untouched, because params is still local.
    std::lock_guard lock(mutex_);
    std::vector<OutboundTransactionRecordParams> params;
    for (std::size_t i = 0; i < record_keys.size(); ++i) {
      const RecordKey& rk = record_keys[i];
      const OpaqueRecordKey& key = opaque_keys[i];
      if (inner_.offline_subkey_writes.find(key) != nullptr) {
        co_return Err(BriselAPIError::try_again("record has pending offline writes, try again later"));
      }
      auto opened = inner_.opened_records.find(key);
      if (opened == inner_.opened_records.end()) co_return Err(record_not_open_error(key));
      if (!(rk.encryption_key == opened->second.encryption_key)) {
        co_return Err(BriselAPIError::generic(fmt::format(
            "record encryption key does not match opened record encryption key: {}", typed_key_display(key))));
      }
      std::optional<KeyPair> signer;
      // The writer a record was opened with comes first, then the caller's default writer, then
      // the node's anonymous key. With a default writer D, a record opened with writer W is signed
      // by W and one opened without a writer by D.
      if (kind == OutboundTransactionKind::Foreground) {
        if (opened->second.writer) {
          signer = opened->second.writer;
        } else if (default_writer) {
          signer = default_writer;
        } else {
          if (key.kind != anonymous_signing_key_.kind) log_expect_failed(kOptionUnwrapMessage);
          signer = anonymous_signing_key_;
        }
      } else {
        // There is no fallback for a background begin: it must bring a signer for each record, and
        // neither the opened record's writer nor default_writer is looked at.
        auto it = operation_signers.find(key);
        if (it == operation_signers.end()) {
          co_return Err(BriselAPIError::internal(
              fmt::format("missing stored operation signer for background transaction: {}", typed_key_display(key))));
        }
        signer = it->second;
      }
      auto snap = snapshots.find(key);
      if (snap == snapshots.end()) co_return Err(BriselAPIError::internal("missing local snapshot"));
      params.push_back(OutboundTransactionRecordParams{rk, std::move(*signer), set_count, get_count,
                                                       opened->second.safety_selection, snap->second});
    }
    auto& book = inner_.outbound_transaction_manager;
    auto created = book.create_transaction(std::move(params), kind);
    if (!created) co_return Err(created.error());
    handle = *created;
    auto prepared = book.prepare_transact_begin_params(handle);
    if (!prepared) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "error in prepare_transact_begin_params: {}", prepared.error().to_string());
      // No node has been contacted at this point, so the transaction is removed without a
      // roll-back. The tokens are queued and not awaited, since mutex_ is held.
      if (auto state = book.drop_outbound_transaction(handle)) queue_transaction_cleanup(take_outbound_transaction_state(std::move(*state)));
      co_return Err(prepared.error());
    }
    begin_params = std::move(*prepared);
  }

  // The network phase.
  std::vector<boost::asio::awaitable<APIResult<OutboundTransactBeginOutcome>>> ops;
  for (auto& p : begin_params) {
    ops.push_back(with_duration_limit<APIResult<OutboundTransactBeginOutcome>>(
        timeout_us,
        txn_duration_logger(std::string(log_key()), "StorageManager::begin_transaction outbound_transact_begin: {}"),
        outbound_transact_begin(p)));
  }
  // Each record's result is checked and its nodes recorded as it arrives, not after the slowest
  // record; a result that fails its checks abandons the begins still running.
  std::optional<BriselAPIError> first;
  // Kept apart from first because the two act differently. A begin command that failed lets the
  // other begins run on, while a result that fails its checks stops them; if both occurred, this
  // error is the one returned.
  std::optional<BriselAPIError> processing_failure;
  std::vector<OutboundTransactBeginResult> results;
  auto process = [&](OutboundTransactBeginOutcome& o) -> APIResult<void> {
    auto& r = o.result;
    const OpaqueRecordKey key = r.params->record_params.record_key.opaque_record_key();
    auto schema = decode_dht_schema(r.descriptor.descriptor()->schema_data);
    if (!schema) return Err(schema.error());
    const std::uint64_t n = dht_schema_subkey_count(*schema);
    // There must be one sequence number for each subkey of the schema, since later reads look them
    // up by subkey. The check applies only when the fan-out brought value nodes.
    if (!o.fanout.value_nodes.empty() && r.seqs.size() != n) {
      // The whole begin result, which shows no secret: its key pair and record key print their
      // public parts only.
      return Err(BriselAPIError::internal(fmt::format("seqs returned does not match subkey count: {} != {}: {}",
                                                      r.seqs.size(), n, debug_form(r))));
    }
    ValueSubkeyRangeSet all;
    // The range is inclusive, so 3 subkeys give 0 to 2. The test for zero is needed because 0 - 1
    // wraps to the largest 64-bit number, which the cap would turn into the full 32-bit range. The
    // cap also keeps the narrowing cast from cutting off high bits.
    if (n > 0) all.insert_range(0, static_cast<ValueSubkey>(std::min<std::uint64_t>(n - 1, 0xffffffffu)));
    auto recorded = record_fanout_nodes(key, all, o.fanout, false);
    if (!recorded) return Err(recorded.error());
    if (!*recorded) {
      return Err(BriselAPIError::internal(
          fmt::format("Record went missing during transaction despite lock: {}", typed_key_display(key))));
    }
    results.push_back(std::move(r));
    return {};
  };
  // The callback's return value says whether to go on. A failed begin returns true, so the other
  // records still finish and their results are recorded before the error is reported. A failed
  // check returns false.
  co_await run_each_as_it_arrives(std::move(ops), [&](APIResult<OutboundTransactBeginOutcome> o) {
    if (!o) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "error in outbound_transact_begin: {}", o.error().to_string());
      if (!first) first = o.error();
      return true;
    }
    if (auto processed = process(*o); !processed) {
      processing_failure = std::move(processed.error());
      return false;
    }
    return true;
  });
  auto body = [&]() -> APIResult<void> {
    if (processing_failure) return Err(std::move(*processing_failure));
    {
      std::lock_guard lock(mutex_);
      auto recorded = inner_.outbound_transaction_manager.record_transact_begin_results(std::move(results));
      if (!recorded) {
        BRISEL_DEBUG_K(kTxnStor, log_key(), "error in record_transact_begin_results: {}", recorded.error().to_string());
        if (!first) first = recorded.error();
      }
    }
    if (first) return Err(std::move(*first));
    return {};
  };
  // The record locks are moved into the guard, so after a successful begin they are released when
  // it returns. The open transaction does not hold them; what marks its records as taken is its
  // entry in the book.
  auto guarded = with_rollback_guard(handle, std::move(records_lock), body());
  if (!guarded) co_return Err(std::move(guarded.error()));
  co_return handle;
}

// ---- end, commit, flush ----

boost::asio::awaitable<APIResult<void>> StorageManager::end_transaction_locked(OutboundTransactionHandle handle,
                                                                              TransactionRecordsLock records_lock) {
  // An error in preparing, sending or recording reaches the guard in the same way and rolls the
  // transaction back. The lambdas may capture by reference because they run while this coroutine
  // is suspended on the round and its frame is alive.
  auto ran = co_await run_transact_round(
      mutex_, std::string(log_key()),
      [&] { return inner_.outbound_transaction_manager.prepare_transact_end_params(handle); },
      [this](std::vector<SharedTransactCommandParams> p, std::string text) {
        return run_transact_commands(std::move(p), std::move(text));
      },
      [&](std::vector<OutboundTransactCommandResult> ok) {
        return inner_.outbound_transaction_manager.record_transact_end_results(handle, std::move(ok));
      },
      TransactRoundTexts{"error in prepare_transact_end_params: ",
                         "StorageManager::end_transaction_locked outbound_transact_command: {}",
                         "error in end transaction: ", "Recording end transaction failed: "});
  // The share of the locks can be moved here as nothing after it needs them; complete_transaction
  // keeps its own share for the commit.
  co_return with_rollback_guard(handle, std::move(records_lock), std::move(ran));
}

boost::asio::awaitable<APIResult<void>> StorageManager::commit_transaction_locked(OutboundTransactionHandle handle,
                                                                                 TransactionRecordsLock records_lock) {
  auto ran = co_await run_transact_round(
      mutex_, std::string(log_key()),
      [&] { return inner_.outbound_transaction_manager.prepare_transact_commit_params(handle); },
      [this](std::vector<SharedTransactCommandParams> p, std::string text) {
        return run_transact_commands(std::move(p), std::move(text));
      },
      [&](std::vector<OutboundTransactCommandResult> ok) {
        return inner_.outbound_transaction_manager.record_transact_commit_results(handle, std::move(ok));
      },
      TransactRoundTexts{"error in prepare_transact_commit_params: ",
                         "StorageManager::commit_transaction_locked outbound_transact_command: {}",
                         "Commit transaction failed: ", "Recording commit transaction failed: "});
  // Passed as a copy, unlike in end_transaction_locked, because the roll-back at the end of this
  // method still needs a share of the locks.
  auto guarded = with_rollback_guard(handle, records_lock, std::move(ran));
  if (!guarded) co_return guarded;
  // A commit the nodes do not agree on (some committed, some not) is no commit: nothing is
  // flushed, and what is still open at the nodes is rolled back.
  std::optional<TransactionStage> stage;
  {
    // The stage is worked out anew after the guard, which may have dropped nodes. The guard's
    // success only says that there is an agreed stage, not that it is Commit.
    std::lock_guard lock(mutex_);
    auto state = inner_.outbound_transaction_manager.get_transaction_state(handle);
    if (state) stage = stage_consensus((*state)->record_states).opt_stage;
  }
  // An unset optional also differs from Commit in this comparison, so a transaction that is
  // missing or has no agreed stage takes the failing path too.
  if (stage != TransactionStage::Commit) {
    auto failed = BriselAPIError::generic(fmt::format("commit did not reach consensus: stage was {}", stage_text(stage)));
    BRISEL_DEBUG_K(kTxnNetworkResult, log_key(), "Rolling back due to error: {}: {}", debug_form(handle),
                   failed.to_string());
    rollback_guard_locked_failure(handle, std::move(records_lock));
    co_return Err(std::move(failed));
  }
  co_return APIResult<void>{};
}

boost::asio::awaitable<void> StorageManager::flush_committed_transaction_locked(OutboundTransactionHandle handle,
                                                                               TransactionRecordsLock records_lock) {
  DurationRecorder drop_recorder("StorageManager::flush_drop_transaction");
  BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={}](handle: {})", drop_recorder.name(), format_timestamp(drop_recorder.start_ts()),
                 to_string(handle));
  std::vector<RecordCommitResult> commits;
  std::vector<BackgroundToken> cleanup;
  bool drained = false;
  {
    // The state leaves the book and its values are collected under one lock; the rest works on
    // local copies. From here on the handle is unknown to other calls, whatever becomes of the
    // local write.
    std::lock_guard lock(mutex_);
    auto state = inner_.outbound_transaction_manager.drop_outbound_transaction(handle);
    if (!state) {
      BRISEL_ERROR_K(kTxnStor, log_key(), "missing transaction in flush: {}", to_string(handle));
    } else {
      std::optional<BriselAPIError> failed;
      // The records are flushed together or not at all. If the first of three records yields its
      // values and the second does not, the loop stops and the commit already collected for the
      // first is cleared below.
      for (const auto& rs : state->record_states) {
        auto values = rs.local_commit_results();
        if (!values) {
          failed = values.error();
          break;
        }
        commits.push_back(RecordCommitResult{rs.opaque_record_key(), rs.record_params.signing_keypair, std::move(*values)});
      }
      cleanup = take_outbound_transaction_state(std::move(*state));
      if (failed) {
        BRISEL_ERROR_K(kTxnStor, log_key(), "failed to get local commit results for transaction {}: {}", to_string(handle),
                       failed->to_string());
        commits.clear();
        queue_transaction_cleanup(std::move(cleanup));
      } else {
        drained = true;
      }
    }
  }
  const TimestampDuration drop_dur = drop_recorder.record();
  BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={} dur={}](ret: {})", drop_recorder.name(), format_timestamp(drop_recorder.start_ts()), format_duration(drop_dur),
                 drained ? "drained" : "missing");
  if (!drained) co_return;
  DurationRecorder set_recorder("StorageManager::flush_local_set");
  BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={}](handle: {}, record_count: {})", set_recorder.name(),
                 format_timestamp(set_recorder.start_ts()), to_string(handle), commits.size());
  // Runs with the record locks still held; the guards are passed along so that the callee can
  // check that they cover the commits.
  auto set = co_await local_set_subkeys_multiple_records(*records_lock, commits);
  const TimestampDuration set_dur = set_recorder.record();
  BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={} dur={}](ret: {})", set_recorder.name(), format_timestamp(set_recorder.start_ts()), format_duration(set_dur),
                 txn_result_text(set));
  // A failed local write is only logged, because the nodes have already agreed on the commit when
  // the flush runs and the state needed for a roll-back has left the book.
  if (!set) {
    BRISEL_ERROR_K(kTxnStor, log_key(), "failed to set local values with commit results for transaction {}: {}",
                   to_string(handle), set.error().to_string());
  }
  // Queued rather than awaited, so the caller is not held up by earlier partial roll-backs. The
  // records are unlocked right after, without waiting for them as background_failure_rollback
  // does.
  queue_transaction_cleanup(std::move(cleanup));
  records_lock.reset();
}

boost::asio::awaitable<APIResult<void>> StorageManager::local_set_subkeys_multiple_records(
    const std::vector<RecordLockTable::Guard>& records_lock, const std::vector<RecordCommitResult>& commits) {
  // Every commit must name a record covered by one of the guards, and this is checked before
  // anything is changed. Guards for further records do no harm to the check.
  std::set<OpaqueRecordKey> held;
  for (const auto& g : records_lock) held.insert(g.record());
  for (const auto& c : commits) {
    if (!held.contains(c.record_key)) co_return Err(BriselAPIError::internal("invalid records lock"));
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : commits) {
      // A begin refuses records with pending offline writes, so an entry found here was queued
      // after it. It is removed for the committed subkeys only; other subkeys of the record keep
      // theirs.
      for (const auto& [subkey, value] : c.values) remove_offline_subkey_locked(c.record_key, subkey);
    }
  }
  std::vector<std::pair<OpaqueRecordKey, LocalRecordStore::SubkeyWrites>> input;
  for (const auto& c : commits) input.emplace_back(c.record_key, c.values);
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  // The values of all the records go to the store in one call, and if it fails no record gets its
  // membership mark.
  auto written = co_await local->set_subkeys_multiple_records(std::move(input));
  if (!written) co_return written;
  std::vector<OpaqueRecordKey> record_set;
  for (const auto& c : commits) record_set.push_back(c.record_key);
  for (const auto& c : commits) {
    // Each record is given the whole set of keys and its own signer. After a commit over A and B,
    // both carry the set A, B, while A carries A's signer and B carries B's. The values are
    // already written when this loop runs.
    auto marked = local->with_inner([&](auto& index, auto&, auto&) {
      return index.update_cached_record(RecordTableKey{c.record_key}, [&](LocalRecord& record) {
        record.detail.transaction_membership = TransactionMembership{record_set, c.signer};
      });
    });
    if (!marked) co_return Err(marked.error());
  }
  co_return APIResult<void>{};
}

boost::asio::awaitable<APIResult<void>> StorageManager::complete_transaction(OutboundTransactionHandle handle) {
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  if (!is_online()) co_return Err(BriselAPIError::try_again("dht is not online"));
  std::vector<OpaqueRecordKey> keys;
  OutboundTransactionKind kind = OutboundTransactionKind::Foreground;
  {
    std::lock_guard lock(mutex_);
    auto& book = inner_.outbound_transaction_manager;
    auto held_kind = book.transaction_kind(handle);
    auto records = book.transaction_record_keys(handle);
    // Unlike in rollback_transaction, an unknown handle is an error here, since the caller would
    // otherwise take a transaction that was not committed for a finished one.
    if (!held_kind || !records) co_return Err(BriselAPIError::transaction_not_found("missing transaction"));
    kind = *held_kind;
    for (const auto& k : *records) keys.push_back(k.opaque_record_key());
  }
  if (kind == OutboundTransactionKind::Foreground) note_foreground_activity();
  // The locks are taken once for end, commit and flush, so no other holder of these records can
  // come in between the steps. They are shared because a failing step passes them on to its
  // background roll-back.
  auto records_lock = std::make_shared<std::vector<RecordLockTable::Guard>>(
      co_await record_lock_table_.lock_records(std::move(keys), RecordLockPurpose::TransactEndAndCommit));

  // Wraps a step in its start and end log lines. The awaitable passed in has not started yet; it
  // begins at the co_await inside, so the recorded duration covers the whole step.
  auto step = [&](std::string_view name, auto op) -> boost::asio::awaitable<APIResult<void>> {
    DurationRecorder recorder(name);
    BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={}](transaction_handle: {})", name, format_timestamp(recorder.start_ts()), handle.txid);
    auto r = co_await std::move(op);
    const TimestampDuration dur = recorder.record();
    BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={} dur={}](ret: {})", name, format_timestamp(recorder.start_ts()), format_duration(dur), txn_result_text(r));
    co_return r;
  };
  auto ended = co_await step("StorageManager::end_transaction_locked", end_transaction_locked(handle, records_lock));
  // The step has already been through the rollback guard, so only its error is left to return; the
  // commit must not be tried after a failed end.
  if (!ended) co_return ended;
  auto committed = co_await step("StorageManager::commit_transaction_locked", commit_transaction_locked(handle, records_lock));
  if (!committed) co_return committed;
  {
    DurationRecorder recorder("StorageManager::flush_committed_transaction_locked");
    BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={}](transaction_handle: {})", recorder.name(), format_timestamp(recorder.start_ts()),
                   handle.txid);
    // The share is moved, not copied, so that the reset at the end of the flush is not undone by a
    // share still held here.
    co_await flush_committed_transaction_locked(handle, std::move(records_lock));
    const TimestampDuration dur = recorder.record();
    BRISEL_DEBUG_K(kTxnStor, log_key(), "{}[start={} dur={}](ret: ())", recorder.name(), format_timestamp(recorder.start_ts()), format_duration(dur));
  }
  co_return APIResult<void>{};
}

// ---- writes and reads within a transaction ----

boost::asio::awaitable<APIResult<std::optional<SharedSignedValueData>>> StorageManager::transaction_set(
    OutboundTransactionHandle handle, RecordKey record_key, ValueSubkey subkey, SharedSignedValueData value) {
  const OpaqueRecordKey key = record_key.opaque_record_key();
  const std::uint32_t timeout_ms = storage_rpc_timeout_ms();
  // A null value counts as 0 bytes in the estimate and is handed to the prepare as it is.
  const std::uint64_t size = value ? value->value_data.message_bytes().size() : 0;
  SharedTransactCommandParams params;
  {
    std::lock_guard lock(mutex_);
    auto prepared = inner_.outbound_transaction_manager.prepare_transact_set_params(handle, key, subkey, value);
    if (!prepared) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "error in prepare_transact_set_params: {}", prepared.error().to_string());
      co_return Err(prepared.error());
    }
    params = std::move(*prepared);
  }
  const std::uint64_t per_node = size + 72;
  const std::uint64_t nodes = params->node_transactions.size();
  // The product is capped at the largest 64-bit number instead of wrapping, and the division tests
  // for that without overflowing. The test for zero nodes comes first to avoid dividing by zero. A
  // value of 1000 bytes for 10 nodes gives 1072 * 10 = 10,720.
  const std::uint64_t estimate =
      nodes != 0 && per_node > std::numeric_limits<std::uint64_t>::max() / nodes ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : per_node * nodes;
  APIResult<OutboundTransactCommandResult> ran = Err(BriselAPIError::internal("transaction set did not run"));
  {
    // The permits live in this block only, so they are back before the result is recorded under
    // mutex_. The size estimate is the first argument here; transaction_get passes its own as the
    // second.
    auto permits = co_await acquire_transfer_permits(estimate, std::nullopt);
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    DurationLogger logger =
        txn_duration_logger(std::string(log_key()), "StorageManager::transaction_set outbound_transact_command: {}");
    ran = co_await with_duration_limit<APIResult<OutboundTransactCommandResult>>(TimestampDuration{timeout_ms} * 1000u,
                                                                                 std::move(logger),
                                                                                 outbound_transact_command(params));
  }
  // A failed command is returned as it is; this method queues no roll-back itself and leaves the
  // transaction in the book.
  if (!ran) {
    BRISEL_DEBUG_K(kTxnStor, log_key(), "Transaction set failed: {}", ran.error().to_string());
    co_return Err(ran.error());
  }
  // Held to the end of the method, because rs points into the book's state and must not be used
  // after the lock is gone. No co_await may be added below it.
  std::lock_guard lock(mutex_);
  auto& book = inner_.outbound_transaction_manager;
  if (auto recorded = book.record_transact_set_results(handle, *ran); !recorded) {
    BRISEL_DEBUG_K(kTxnStor, log_key(), "Recording set transaction failed: {}", recorded.error().to_string());
    co_return Err(recorded.error());
  }
  auto state = book.get_transaction_state(handle);
  if (!state) {
    BRISEL_DEBUG_K(kTxnStor, log_key(), "Missing transaction state: {}", state.error().to_string());
    co_return Err(state.error());
  }
  const OutboundTransactionRecordState* rs = (*state)->find_record_state(key);
  if (!rs) co_return Err(BriselAPIError::internal("missing record state"));
  co_return transaction_set_outcome(*rs, key, subkey);
}

boost::asio::awaitable<APIResult<std::optional<ValueData>>> StorageManager::transaction_get(OutboundTransactionHandle handle,
                                                                                           RecordKey record_key,
                                                                                           ValueSubkey subkey) {
  using Out = std::optional<ValueData>;
  auto entered = startup_lock_->enter();
  if (!entered) co_return Err(BriselAPIError::not_initialized());
  const OpaqueRecordKey key = record_key.opaque_record_key();
  const TimestampDuration limit = TimestampDuration{storage_rpc_timeout_ms()} * 1000u;
  DurationLogger lock_logger = txn_duration_logger(std::string(log_key()), "StorageManager::transaction_get lock_subkey: {}");
  // The result type is the guard itself, so passing the limit cannot be reported as an error here.
  // The guard stays in the frame until the call ends and thus covers the command, the recording
  // and the decryption.
  auto subkey_lock = co_await with_duration_limit<RecordLockTable::SubkeyGuard>(
      limit, std::move(lock_logger), record_lock_table_.lock_subkey(key, subkey, SubkeyLockPurpose::TransactGet));
  // Asked after the wait for the subkey, during which the network may have become unavailable.
  if (!is_online()) co_return Err(BriselAPIError::try_again("dht is not online"));
  SharedTransactCommandParams params;
  {
    std::lock_guard lock(mutex_);
    auto prepared = inner_.outbound_transaction_manager.prepare_transact_get_params(handle, key, subkey);
    if (!prepared) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "error in prepare_transact_get_params: {}", prepared.error().to_string());
      co_return Err(prepared.error());
    }
    params = std::move(*prepared);
  }
  const std::uint64_t nodes = params->node_transactions.size();
  // The size of the answers is not known beforehand, so 32768 bytes are reckoned per node: 5 nodes
  // give 163,840. The comparison keeps the product from wrapping, and the divisor is a constant,
  // so no test for zero is needed.
  const std::uint64_t expected =
      nodes > std::numeric_limits<std::uint64_t>::max() / 32768 ? std::numeric_limits<std::uint64_t>::max() : nodes * 32768;
  APIResult<OutboundTransactCommandResult> ran = Err(BriselAPIError::internal("transaction get did not run"));
  {
    auto permits = co_await acquire_transfer_permits(std::nullopt, expected);
    DurationLogger logger =
        txn_duration_logger(std::string(log_key()), "StorageManager::transaction_get outbound_transact_command: {}");
    ran = co_await with_duration_limit<APIResult<OutboundTransactCommandResult>>(limit, std::move(logger),
                                                                                 outbound_transact_command(params));
  }
  if (!ran) {
    BRISEL_DEBUG_K(kTxnStor, log_key(), "Transaction get failed: {}", ran.error().to_string());
    co_return Err(ran.error());
  }
  // Declared outside the locked block so that the value can be decrypted after mutex_ is released;
  // the shared pointer keeps it alive even if the transaction is dropped meanwhile.
  std::optional<SharedSignedValueData> value;
  {
    std::lock_guard lock(mutex_);
    auto& book = inner_.outbound_transaction_manager;
    if (auto recorded = book.record_transact_get_results(handle, *ran); !recorded) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "Recording get transaction failed: {}", recorded.error().to_string());
      co_return Err(recorded.error());
    }
    auto state = book.get_transaction_state(handle);
    if (!state) {
      BRISEL_DEBUG_K(kTxnStor, log_key(), "Missing transaction state: {}", state.error().to_string());
      co_return Err(state.error());
    }
    const OutboundTransactionRecordState* rs = (*state)->find_record_state(key);
    if (!rs) co_return Err(BriselAPIError::internal(fmt::format("missing record in get: {}", typed_key_display(key))));
    auto got = rs->get_transaction_value(subkey);
    if (!got) co_return Err(got.error());
    value = std::move(got->first);
    // An empty optional and a null pointer both mean that no value was found. Whether that is an
    // answer or a failure depends on the begin: a sequence number seen then for this subkey means
    // a value exists and the read should be repeated, while none means the subkey is empty and the
    // result is nullopt.
    if (!value || !*value) {
      // The index has to be checked before the lookup in the next step, as operator[] does no
      // range check of its own.
      if (subkey >= rs->begin_network_seqs.size()) co_return Err(BriselAPIError::internal("subkey out of range"));
      if (rs->begin_network_seqs[subkey]) {
        co_return Err(BriselAPIError::try_again("sequence number existed at transaction begin, but no value was returned"));
      }
      co_return Out{};
    }
  }
  // Decryption is awaited, so it must stay outside the block that holds mutex_. It takes the full
  // record_key, because the opaque key used for the lookups does not carry the encryption key.
  auto plain = co_await decrypt_value_data(crypto()->get(key.kind), record_key, (*value)->value_data);
  if (!plain) co_return Err(plain.error());
  co_return Out(std::move(*plain));
}

}  // namespace brisel
