#pragma once
// The record store's side of the transactions other nodes open on its records. Begin reads the
// record's stored values when it starts, end reads them again to see that nobody wrote the record
// in between, and commit writes what the transaction staged, all at once. Each operation takes the
// record's lock (watched like every store lock wait); the bookkeeping steps run under the store's
// mutex and never wait, and snapshots are taken between them with the mutex released.
//
// Beyond the per-record limits, the store caps what peers can pin with it: open transactions over
// all records, open transactions of one asking node and of one address block, and the bytes staged
// by every transaction. The places are shared by weight: a begin that finds the store (or its
// block) full takes the place of the oldest transaction of a group holding at least two more than
// its own, so a few blocks (or the one block every routed begin counts as) cannot hold every
// place by beginning again as each deadline passes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

enum class TransactCommand : std::uint8_t { End, Commit, Rollback, Get, Set };

// The store-wide caps on what peers' transactions hold.
struct InboundTransactionCaps {
  std::size_t max_open_transactions = 64;
  std::uint32_t max_transactions_per_sender = 8;
  // Node ids cost nothing: the asking address block (IPv4 address, IPv6 /56) is capped as well.
  std::uint32_t max_transactions_per_sender_block = 16;
  std::uint64_t max_staged_bytes = 8u * 1024u * 1024u;
};

// How many transaction time-outs an inbound transaction may live, however often its commands
// extend it: an honest one ends within a few round trips.
inline constexpr std::uint64_t kInboundTransactionLifetimeTimeouts = 6;

// ---- outcomes ----

struct InboundCommandDone {
  std::optional<ValueSubkey> opt_subkey;
  // The transaction's new expiration; 0 when it no longer exists.
  Timestamp expiration = 0;
  std::optional<SharedSignedValueData> opt_value;
  friend bool operator==(const InboundCommandDone&, const InboundCommandDone&) = default;
};
// The transaction does not exist, or the command has just dropped it.
struct InboundCommandNotValid {
  friend bool operator==(const InboundCommandNotValid&, const InboundCommandNotValid&) = default;
};
// The subkey lies outside the record's schema; the transaction has been dropped.
struct InboundCommandOutOfSchema {
  friend bool operator==(const InboundCommandOutOfSchema&, const InboundCommandOutOfSchema&) = default;
};
using InboundCommandOutcome = std::variant<InboundCommandNotValid, InboundCommandOutOfSchema, InboundCommandDone>;

struct InboundBeginOpened {
  std::vector<std::optional<ValueSeqNum>> seqs;
  InboundTransactionId transaction_id = 0;
  Timestamp expiration = 0;
  std::shared_ptr<const SignedValueDescriptor> opt_descriptor;
};
struct InboundBeginLimitReached {};
struct InboundBeginNeedDescriptor {};
// The question waited here longer than its asker waits for the answer: nothing is opened.
struct InboundBeginTooLate {};
using InboundBeginOutcome =
    std::variant<InboundBeginOpened, InboundBeginLimitReached, InboundBeginNeedDescriptor, InboundBeginTooLate>;

// What the node gives the steps: the member id of a key, the clock, the log key and the caps.
struct InboundTransactionContext {
  using Answer = InboundCommandOutcome;
  MemberIdDerivation member_id_of;
  std::function<Timestamp()> now = [] { return get_monotonic_timestamp(); };
  std::string log_key;
  InboundTransactionCaps caps;
};

struct InboundBeginParams {
  // The descriptor that came with the question (used only when the store does not hold the record).
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  MemberId signing_member_id;
  bool want_descriptor = false;
  std::optional<NodeId> sender;
  // The address block the question came from, when known.
  std::optional<std::string> sender_block;
  // When the asker stops waiting for the answer (on the node's clock), when known. An acceptance
  // answered later reaches nobody, and nothing the asker sends would name it: it would hold the
  // signer's slot of the record until it lapses.
  std::optional<Timestamp> answer_by;
};

struct PreparedInboundBegin {
  OpaqueRecordKey record_key;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  MemberId signing_member_id;
  std::uint64_t subkey_count = 0;
  bool want_descriptor = false;
  std::optional<NodeId> sender;
  std::optional<std::string> sender_block;
};
using InboundBeginCheck = std::variant<PreparedInboundBegin, InboundBeginLimitReached, InboundBeginNeedDescriptor>;

struct PreparedInboundEnd {
  OpaqueRecordKey record_key;
  InboundTransactionId transaction_id = 0;
  std::optional<std::shared_ptr<const RecordSnapshot>> opt_snapshot;
};

// The transaction id is not open on this store.
struct TransactNotOpen {};
// "missing subkey" or "missing value".
struct TransactRefusal {
  std::string text;
};
template <class Answer>
using TransactCommandOutcome = std::variant<TransactNotOpen, TransactRefusal, Answer>;

// ---- the bookkeeping steps (under the store's mutex; none waits) ----

namespace inbound_steps {

// The record's descriptor when the store holds it, else the question's.
template <class Index>
std::shared_ptr<const SignedValueDescriptor> held_descriptor(Index& index, const OpaqueRecordKey& key) {
  const auto* record = index.peek_record(RecordTableKey{key});
  return record ? record->descriptor : nullptr;
}

// Admission of a begin: the record's per-writer limits, then the store's caps (giving up a heavier
// group's transaction where the shares allow).
APIResult<InboundBeginCheck> admit_begin(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                         std::shared_ptr<const SignedValueDescriptor> descriptor,
                                         const InboundBeginParams& params, const RecordStoreLimits& limits,
                                         const InboundTransactionContext& ctx);
APIResult<InboundBeginOpened> finish_begin(InboundTransactions& transactions, const PreparedInboundBegin& prepared,
                                           std::optional<std::shared_ptr<const RecordSnapshot>> snapshot,
                                           TimestampDuration transaction_timeout, const InboundTransactionContext& ctx);
APIResult<InboundCommandOutcome> transaction_get(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                                 InboundTransactionId id, std::optional<ValueSubkey> subkey,
                                                 TimestampDuration transaction_timeout,
                                                 const InboundTransactionContext& ctx);
APIResult<InboundCommandOutcome> transaction_set(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                                 InboundTransactionId id, ValueSubkey subkey,
                                                 SharedSignedValueData value, TimestampDuration transaction_timeout,
                                                 const InboundTransactionContext& ctx);
APIResult<std::variant<PreparedInboundEnd, InboundCommandOutcome>> prepare_end(InboundTransactions& transactions,
                                                                               const OpaqueRecordKey& key,
                                                                               InboundTransactionId id,
                                                                               TimestampDuration transaction_timeout,
                                                                               const InboundTransactionContext& ctx);
APIResult<InboundCommandOutcome> finish_end(InboundTransactions& transactions, const PreparedInboundEnd& prepared,
                                            const APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>& current,
                                            TimestampDuration transaction_timeout,
                                            const InboundTransactionContext& ctx);
APIResult<InboundCommandOutcome> rollback(InboundTransactions& transactions, const OpaqueRecordKey& key,
                                          InboundTransactionId id, const InboundTransactionContext& ctx);

// The part of commit before the write: the staged values and descriptor of a transaction that
// holds its record's lock, or the command's outcome when there is nothing to write.
struct CommitWork {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  // Who a record the commit creates is counted against.
  std::optional<RecordCreator> creator;
  std::vector<std::pair<ValueSubkey, SharedSignedValueData>> values;
};
APIResult<std::variant<CommitWork, InboundCommandOutcome>> prepare_commit(InboundTransactions& transactions,
                                                                          const OpaqueRecordKey& key,
                                                                          InboundTransactionId id,
                                                                          const InboundTransactionContext& ctx);
// After the write: the transaction leaves the store.
APIResult<InboundCommandOutcome> finish_commit(InboundTransactions& transactions, InboundTransactionId id,
                                               const InboundTransactionContext& ctx);
// A commit whose staged values are no longer newer than what the store holds (a write landed
// between end and commit): drops the transaction.
InboundCommandOutcome refuse_stale_commit(InboundTransactions& transactions, InboundTransactionId id,
                                          const InboundTransactionContext& ctx);
// Drops a transaction whose staged value failed its checks (the caller checks before staging).
InboundCommandOutcome drop_refused_set(InboundTransactions& transactions, InboundTransactionId id,
                                       const InboundTransactionContext& ctx, std::string_view why);

// Whether every staged value is newer than the stored one of its subkey.
template <class Record>
bool staged_values_are_newer(const Record* record, const std::vector<std::pair<ValueSubkey, SharedSignedValueData>>& values) {
  if (!record) return true;
  for (const auto& [subkey, value] : values) {
    if (subkey >= record->subkey_seqs.size()) return false;
    const ValueSeqNum stored = record->subkey_seqs[subkey];
    const auto staged = value_seq(*value);
    if (!staged) return false;
    if (stored != kNoValueSeq && *staged <= stored) return false;
  }
  return true;
}

}  // namespace inbound_steps

// ---- the operations (each under the record's store lock) ----

template <class D>
boost::asio::awaitable<APIResult<InboundBeginOutcome>> begin_inbound_transaction(RecordStore<D> store,
                                                                                 OpaqueRecordKey key,
                                                                                 InboundBeginParams params,
                                                                                 const InboundTransactionContext& ctx) {
  auto hold = co_await store.lock_record_watched(key, RecordStoreLockPurpose::TransactBegin,
                                                 "begin_inbound_transaction");
  auto check = store.with_inner([&](auto& index, auto&, InboundTransactions& transactions) {
    auto descriptor = inbound_steps::held_descriptor(index, key);
    if (!descriptor) descriptor = params.descriptor;
    return inbound_steps::admit_begin(transactions, key, std::move(descriptor), params, store.limits(), ctx);
  });
  if (!check) co_return Err(check.error());
  if (std::holds_alternative<InboundBeginLimitReached>(*check)) co_return InboundBeginOutcome{InboundBeginLimitReached{}};
  if (std::holds_alternative<InboundBeginNeedDescriptor>(*check)) {
    co_return InboundBeginOutcome{InboundBeginNeedDescriptor{}};
  }
  auto prepared = std::get<PreparedInboundBegin>(std::move(*check));
  auto snapshot = co_await store.take_record_snapshot(key);
  if (!snapshot) co_return Err(snapshot.error());
  // The last wait is behind: from here the transaction opens at once, or not at all.
  if (const Timestamp now = ctx.now(); params.answer_by && now > *params.answer_by) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", ctx.log_key,
                     "TransactBegin on {} answered {} after its asker stopped waiting: nothing opened",
                     typed_key_display(key), format_duration(now - *params.answer_by));
    co_return InboundBeginOutcome{InboundBeginTooLate{}};
  }
  const TimestampDuration timeout = store.limits().transaction_timeout;
  auto opened = store.with_inner([&](auto&, auto&, InboundTransactions& transactions) {
    return inbound_steps::finish_begin(transactions, prepared, std::move(*snapshot), timeout, ctx);
  });
  if (!opened) co_return Err(opened.error());
  co_return InboundBeginOutcome{std::move(*opened)};
}

template <class D>
boost::asio::awaitable<APIResult<InboundCommandOutcome>> end_inbound_transaction(RecordStore<D> store,
                                                                                OpaqueRecordKey key,
                                                                                InboundTransactionId id,
                                                                                const InboundTransactionContext& ctx) {
  auto hold = co_await store.lock_record_watched(key, RecordStoreLockPurpose::TransactEnd, "end_inbound_transaction");
  const TimestampDuration timeout = store.limits().transaction_timeout;
  auto work = store.with_inner([&](auto&, auto&, InboundTransactions& transactions) {
    return inbound_steps::prepare_end(transactions, key, id, timeout, ctx);
  });
  if (!work) co_return Err(work.error());
  if (auto* final_outcome = std::get_if<InboundCommandOutcome>(&*work)) co_return std::move(*final_outcome);
  auto prepared = std::get<PreparedInboundEnd>(std::move(*work));
  auto current = co_await store.take_record_snapshot(key);
  co_return store.with_inner([&](auto&, auto&, InboundTransactions& transactions) {
    return inbound_steps::finish_end(transactions, prepared, current, timeout, ctx);
  });
}

template <class D>
boost::asio::awaitable<APIResult<InboundCommandOutcome>> commit_inbound_transaction(
    RecordStore<D> store, OpaqueRecordKey key, InboundTransactionId id, const InboundTransactionContext& ctx) {
  auto hold = co_await store.lock_record_watched(key, RecordStoreLockPurpose::TransactCommit,
                                                 "commit_inbound_transaction");
  using WriteLog = typename RecordStore<D>::WriteLog;
  co_return co_await store.template with_inner_writing<InboundCommandOutcome>(
      [&](auto& index, InboundWatches& watches, InboundTransactions& transactions,
          WriteLog& log) -> APIResult<InboundCommandOutcome> {
        auto prepared = inbound_steps::prepare_commit(transactions, key, id, ctx);
        if (!prepared) return Err(prepared.error());
        if (auto* final_outcome = std::get_if<InboundCommandOutcome>(&*prepared)) return std::move(*final_outcome);
        auto& work = std::get<inbound_steps::CommitWork>(*prepared);
        const RecordTableKey table_key{key};
        // Compared under the mutex that the write takes: a SetValue landing between end and
        // commit must not be overwritten by older staged values.
        if (!inbound_steps::staged_values_are_newer(index.peek_record(table_key), work.values)) {
          return inbound_steps::refuse_stale_commit(transactions, id, ctx);
        }
        if (!index.contains_record(table_key)) {
          D detail{};
          if constexpr (std::is_same_v<D, RemoteRecordDetail>) detail.creator = work.creator;
          auto record = make_record<D>(get_raw_timestamp(), work.descriptor, std::move(detail));
          if (!record) return Err(record.error());
          auto created = index.create_new_record(table_key, std::move(*record));
          if (!created) return Err(created.error());
          log.wrote = true;
          log.action = std::move(*created);
        }
        typename RecordIndex<D>::SubkeyWrites writes;
        for (auto& [subkey, value] : work.values) {
          writes.emplace_back(subkey, std::make_shared<const RecordData>(RecordData{value}));
        }
        auto written = index.set_subkeys_single_record(
            table_key, std::move(writes),
            [&watches](const OpaqueRecordKey& k, ValueSubkey sk) { watches.mark_subkey_changed(k, sk, std::nullopt); },
            false);
        if (!written) {
          BRISEL_STORE_LOG(LogLevel::Error, "stor", ctx.log_key, "set_subkeys_single_record failed in commit: {}",
                           written.error().to_string());
          return Err(written.error());
        }
        log.wrote = true;
        if (*written) {
          if (log.action) return Err(BriselAPIError::internal("deferred commit action should have returned None"));
          log.action = std::move(*written);
        }
        return inbound_steps::finish_commit(transactions, id, ctx);
      });
}

template <class D, class F>
boost::asio::awaitable<APIResult<InboundCommandOutcome>> locked_transaction_step(RecordStore<D> store,
                                                                                OpaqueRecordKey key,
                                                                                RecordStoreLockPurpose purpose,
                                                                                std::string_view name, F step) {
  auto hold = co_await store.lock_record_watched(key, purpose, name);
  co_return store.with_inner([&](auto&, auto&, InboundTransactions& transactions) { return step(transactions); });
}

// Dispatches another node's transaction command on the remote store. `Context` is
// InboundTransactionContext (a template parameter so that the storage tasks' wrapper keeps its
// shape).
template <class D, class Context>
boost::asio::awaitable<APIResult<TransactCommandOutcome<typename Context::Answer>>> run_inbound_transact_command(
    RecordStore<D> store, OpaqueRecordKey key, InboundTransactionId id, TransactCommand command,
    std::optional<ValueSubkey> opt_subkey, std::optional<SharedSignedValueData> opt_value, Context& ctx) {
  using Outcome = TransactCommandOutcome<typename Context::Answer>;
  auto allocated = store.is_transaction_id_allocated(id);
  if (!allocated) co_return Err(allocated.error());
  if (!*allocated) co_return Outcome{TransactNotOpen{}};
  const TimestampDuration timeout = store.limits().transaction_timeout;
  APIResult<InboundCommandOutcome> r = Err(BriselAPIError::internal("unknown transaction command"));
  switch (command) {
    case TransactCommand::End: r = co_await end_inbound_transaction(store, key, id, ctx); break;
    case TransactCommand::Commit: r = co_await commit_inbound_transaction(store, key, id, ctx); break;
    case TransactCommand::Rollback:
      r = co_await locked_transaction_step(store, key, RecordStoreLockPurpose::TransactRollback,
                                           "rollback_inbound_transaction", [&](InboundTransactions& transactions) {
                                             return inbound_steps::rollback(transactions, key, id, ctx);
                                           });
      break;
    case TransactCommand::Get:
      r = co_await locked_transaction_step(store, key, RecordStoreLockPurpose::TransactGet, "inbound_transaction_get",
                                           [&](InboundTransactions& transactions) {
                                             return inbound_steps::transaction_get(transactions, key, id, opt_subkey,
                                                                                   timeout, ctx);
                                           });
      break;
    case TransactCommand::Set:
      if (!opt_subkey) co_return Outcome{TransactRefusal{"missing subkey"}};
      if (!opt_value || !*opt_value) co_return Outcome{TransactRefusal{"missing value"}};
      r = co_await locked_transaction_step(store, key, RecordStoreLockPurpose::TransactSet, "inbound_transaction_set",
                                           [&](InboundTransactions& transactions) {
                                             return inbound_steps::transaction_set(transactions, key, id, *opt_subkey,
                                                                                   *opt_value, timeout, ctx);
                                           });
      break;
  }
  if (!r) co_return Err(r.error());
  co_return Outcome{std::move(*r)};
}

}  // namespace brisel
