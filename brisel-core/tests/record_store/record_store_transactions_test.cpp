// Inbound transactions on the remote store: command dispatch (ids not open, refusals), snapshots
// taken between steps under the record lock (their reads issued together; a failed read caches
// nothing; a cancelled snapshot waits for every read), an end done twice, the id bookkeeping, and
// the entries that take a store handle.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "brisel-core/src/storage_manager/tasks/record_store_access.hpp"
#include "brisel-core/tests/record_store/inbound_transaction_fixture.hpp"
#include "brisel-core/tests/record_store/record_store_fixture.hpp"
#include "brisel-core/tests/record_store/stepped_runtime.hpp"
#include "brisel-tools/src/cpu_pool.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using namespace rs_test;
using boost::asio::awaitable;

TEST(RecordStoreTransactions, CommandsDispatchRefuseAndSnapshot) {
  StoreTables tables;
  auto locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  auto store = *test::run(RemoteRecordStore::open("remote", txn_limits(), *tables.record_table,
                                                  *tables.subkey_table, "node-rs", locks));
  TxnClock clock;
  auto ctx = txn_context(clock);
  const auto v = value(4, 20);
  test::run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(5))).has_value());
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 1, v, InboundWatchUpdateMode::NoUpdate, std::nullopt, true))
                    .has_value());
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 3, v, InboundWatchUpdateMode::NoUpdate, std::nullopt, false))
                    .has_value());
    // Id 0 is refused; an id never allocated is not open.
    auto zero = co_await run_inbound_transact_command(store, record_key(1), 0, TransactCommand::Get, std::nullopt,
                                                      std::nullopt, ctx);
    EXPECT_EQ(zero.error(), BriselAPIError::internal("invalid transaction id"));
    auto unknown = co_await run_inbound_transact_command(store, record_key(1), 77, TransactCommand::End, std::nullopt,
                                                         std::nullopt, ctx);
    EXPECT_TRUE(std::holds_alternative<TransactNotOpen>(*unknown));

    auto begun = co_await begin_inbound_transaction(store, record_key(1), begin_params(owner_member()), ctx);
    EXPECT_TRUE(begun.has_value());
    if (!begun) co_return;
    const auto& opened = std::get<InboundBeginOpened>(*begun);
    EXPECT_EQ(opened.seqs, (std::vector<std::optional<ValueSeqNum>>{std::nullopt, 4, std::nullopt, 4, std::nullopt}));
    EXPECT_EQ(opened.expiration, clock.now + txn_limits().transaction_timeout);
    EXPECT_EQ(opened.opt_descriptor, nullptr);
    const auto id = opened.transaction_id;

    auto no_subkey = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Set,
                                                           std::nullopt, std::nullopt, ctx);
    EXPECT_EQ(std::get<TransactRefusal>(*no_subkey).text, "missing subkey");
    auto no_value = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Set, 2,
                                                          std::nullopt, ctx);
    EXPECT_EQ(std::get<TransactRefusal>(*no_value).text, "missing value");
    // The begin snapshot answers gets.
    auto got = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Get, 3, std::nullopt,
                                                     ctx);
    EXPECT_EQ(std::get<InboundCommandOutcome>(*got),
              InboundCommandOutcome(InboundCommandDone{3, opened.expiration, v}));

    // Nothing staged: the end has nothing to commit, and the transaction is gone.
    auto ended = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::End, std::nullopt,
                                                       std::nullopt, ctx);
    EXPECT_EQ(std::get<InboundCommandOutcome>(*ended), InboundCommandOutcome(InboundCommandDone{std::nullopt, 0, std::nullopt}));
    EXPECT_FALSE(*store.is_transaction_id_allocated(id));
  }());
  EXPECT_EQ(locks->table().live_entries(), 0u);
}

RemoteRecordStore reopen_store(StoreTables& tables) {
  return *test::run(RemoteRecordStore::open("remote", small_limits(), *tables.record_table, *tables.subkey_table,
                                            "node-rs", std::make_shared<RecordStoreRecordLockTable>("node-rs")));
}

std::size_t cached_values(const RemoteRecordStore& store) {
  return store.with_inner([](auto& index, auto&, auto&) { return index.subkey_cache_count(); });
}

TEST(RecordStoreSnapshots, TableReadsFillTheSnapshotAndAFailedReadCachesNothing) {
  StoreTables tables;
  const auto v1 = value(4, 20, 1), v3 = value(6, 9000, 3);  // one value large enough for the blocking pool
  {
    auto store = reopen_store(tables);
    test::run([&]() -> awaitable<void> {
      EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(5))).has_value());
      EXPECT_TRUE((co_await store.new_record(record_key(2), new_record(3))).has_value());
      EXPECT_TRUE((co_await store.set_subkey(record_key(1), 1, v1, InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                             true)).has_value());
      EXPECT_TRUE((co_await store.set_subkey(record_key(1), 3, v3, InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                             false)).has_value());
    }());
  }
  // A fresh store has nothing in memory: both values come from the table.
  auto store = reopen_store(tables);
  test::run([&]() -> awaitable<void> {
    EXPECT_EQ(*(co_await store.take_record_snapshot(record_key(9))), std::nullopt);
    auto empty = co_await store.take_record_snapshot(record_key(2));
    EXPECT_TRUE(empty.has_value() && empty->has_value());
    if (empty && *empty) {
      EXPECT_EQ((**empty)->all_value_data, (std::vector<std::optional<SharedSignedValueData>>(3)));
    }
    auto taken = co_await store.take_record_snapshot(record_key(1));
    EXPECT_TRUE(taken.has_value() && taken->has_value());
    if (!taken || !*taken) co_return;
    const auto& all = (**taken)->all_value_data;
    EXPECT_EQ(all.size(), 5u);
    if (all.size() != 5) co_return;
    EXPECT_TRUE(all[1] && **all[1] == *v1);
    EXPECT_TRUE(all[3] && **all[3] == *v3);
    EXPECT_FALSE(all[0] || all[2] || all[4]);
  }());
  EXPECT_EQ(cached_values(store), 2u);  // the finished loads cached what they read

  // A row that does not read back: the snapshot fails, and no value of it reaches the cache.
  ASSERT_TRUE(tables.subkey_table->store_now(0, SubkeyTableKey{record_key(1), 3}.bytes(), Bytes{'x'}).has_value());
  auto broken = reopen_store(tables);
  test::LogCapture logs;
  test::run([&]() -> awaitable<void> {
    auto taken = co_await broken.take_record_snapshot(record_key(1));
    EXPECT_FALSE(taken.has_value());
  }());
  EXPECT_EQ(logs.count("LoadAction dropped without being finished: ", LogLevel::Error), 2u);
  EXPECT_EQ(cached_values(broken), 0u);
}

// Holds every blocking thread on a job of its own until released (or destroyed), so the table
// reads submitted meanwhile wait in the queue.
class BlockingThreadsHeld {
 public:
  BlockingThreadsHeld() : count_(blocking_thread_count()) {
    auto state = state_;
    auto released = released_.get_future().share();
    for (std::size_t i = 0; i < count_; ++i) {
      blocking_threads_submit([state, released] {
        {
          std::lock_guard lock(state->mutex);
          ++state->started;
        }
        state->changed.notify_all();
        released.wait_for(std::chrono::seconds(10));
      });
    }
  }
  ~BlockingThreadsHeld() { release(); }
  // True once every thread runs a holding job (bounded).
  bool all_held() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->started == count_; });
  }
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
  };
  std::size_t count_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::promise<void> released_;
  bool done_ = false;
};

// A snapshot cancelled while its table reads wait does not return before they have ended: a read
// cut short at its wait would leave its table read running on a blocking thread after the caller
// (and its runtime) are gone. The snapshot then caches nothing, and the store serves the next one.
TEST(RecordStoreSnapshots, ACancelledSnapshotWaitsForEveryRead) {
  StoreTables tables;
  const auto v1 = value(4, 20, 1), v3 = value(6, 30, 3);
  {
    auto store = reopen_store(tables);
    test::run([&]() -> awaitable<void> {
      EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(5))).has_value());
      EXPECT_TRUE((co_await store.set_subkey(record_key(1), 1, v1, InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                             true)).has_value());
      EXPECT_TRUE((co_await store.set_subkey(record_key(1), 3, v3, InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                             false)).has_value());
    }());
  }
  auto store = reopen_store(tables);  // nothing in memory: both values are read from the table
  const auto key = record_key(1);     // the snapshot's coroutine keeps a reference to it
  rs_test::SteppedRuntime io;
  {
    BlockingThreadsHeld held;
    ASSERT_TRUE(held.all_held());
    std::optional<StopSource> stop(std::in_place);
    auto task = io.start(timeout_at_stop_token(stop->token(), store.take_record_snapshot(key)));
    io.settle();
    EXPECT_FALSE(task.is_finished());  // the reads wait for a blocking thread
    stop.reset();                      // cancels the snapshot
    io.settle();
    EXPECT_FALSE(task.is_finished()) << "the snapshot returned while its table reads still waited";
    held.release();
    auto out = io.join(task);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());  // the stop came first
  }
  EXPECT_EQ(cached_values(store), 0u);
  auto again = io.run(store.take_record_snapshot(key));
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  const auto& found = **again;
  ASSERT_TRUE(found.has_value());
  const auto& all = (*found)->all_value_data;
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(all[1] && **all[1] == *v1);
  EXPECT_TRUE(all[3] && **all[3] == *v3);
}

struct RecordStoreTransactionsStores final : RecordStoreHandleSource {
  std::optional<LocalRecordStore> local;
  std::optional<RemoteRecordStore> remote;
  std::optional<LocalRecordStore> local_record_store() override { return local; }
  std::optional<RemoteRecordStore> remote_record_store() override { return remote; }
};

TEST(RecordStoreAccess, EntriesNeedTheirStore) {
  StoreTables local_tables("local"), remote_tables("remote");
  RecordStoreTransactionsStores stores;
  TxnClock clock;
  auto steps = txn_context(clock);
  test::run([&]() -> awaitable<void> {
    EXPECT_EQ((co_await read_local_subkey(stores, record_key(1), 0, true)).error(), BriselAPIError::not_initialized());
    auto none = co_await run_inbound_transact_command(stores, record_key(1), 5, TransactCommand::Get, std::nullopt,
                                                      std::nullopt, steps);
    EXPECT_EQ(none.error(), BriselAPIError::not_initialized());
  }());
  auto locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  stores.local = *test::run(LocalRecordStore::open("local", small_limits(), *local_tables.record_table,
                                                   *local_tables.subkey_table, "node-rs", locks));
  stores.remote = reopen_store(remote_tables);
  const auto v = value(2, 30);
  test::run([&]() -> awaitable<void> {
    EXPECT_EQ(*(co_await read_local_subkey(stores, record_key(1), 0, true)), std::nullopt);
    EXPECT_TRUE((co_await stores.local->new_record(record_key(1), new_record<LocalRecordDetail>(2))).has_value());
    EXPECT_TRUE((co_await stores.local->set_subkey(record_key(1), 1, v, InboundWatchUpdateMode::NoUpdate,
                                                   std::nullopt, true)).has_value());
    auto read = co_await read_local_subkey(stores, record_key(1), 1, true);
    EXPECT_TRUE(read.has_value() && read->has_value());
    if (read && *read) {
      EXPECT_EQ((*read)->value, std::optional<SharedSignedValueData>(v));
      EXPECT_TRUE((*read)->descriptor.has_value());
    }
    auto not_open = co_await run_inbound_transact_command(stores, record_key(1), 5, TransactCommand::Get,
                                                          std::nullopt, std::nullopt, steps);
    EXPECT_TRUE(not_open.has_value() && std::holds_alternative<TransactNotOpen>(*not_open));
  }());
}

TEST(RecordStoreTransactions, IdAllocationWrapsAndSweepDropsAtExpiry) {
  std::uint64_t next = ~std::uint64_t{0};
  InboundTransactions t([&] { return next; });
  const auto k = record_key(1);
  EXPECT_EQ(*t.allocate_transaction_id(k), ~std::uint64_t{0});
  EXPECT_EQ(*t.allocate_transaction_id(k), 1u);  // wraps past the largest, skipping 0
  next = 0x10;
  EXPECT_EQ(*t.allocate_transaction_id(k), 0x10u);
  InboundTransaction a;
  a.id = 1;
  a.expiration = 500;
  InboundTransaction b;
  b.id = 0x10;
  b.expiration = 501;
  t.add_transaction(k, a);
  t.add_transaction(k, b);
  t.record_transactions_get(k)->lock = 1;
  test::LogCapture logs;
  t.drop_expired_transactions(500, "node-rs");  // expiring exactly now is dropped
  EXPECT_EQ(logs.count("dropped expired transaction: 1", LogLevel::Debug), 1u);
  EXPECT_FALSE(t.record_transactions_get(k)->lock.has_value());
  EXPECT_FALSE(*t.is_transaction_id_allocated(1));
  EXPECT_TRUE(*t.is_transaction_id_allocated(0x10));
  EXPECT_EQ(t.remove_transaction_by_id(999).error(), BriselAPIError::internal("transaction id does not exist"));
  EXPECT_FALSE(*t.remove_transaction_if_present(999));
  EXPECT_TRUE(*t.remove_transaction_if_present(0x10));
  EXPECT_EQ(t.record_transactions_get(k), nullptr);
}

// A removal clears the lock its transaction held and keeps the record's list while another
// transaction is in it; an id allocated for a record with no list stays allocated.
TEST(RecordStoreTransactions, RemovalClearsTheLockAndDropsOnlyAnEmptiedList) {
  std::uint64_t next = 7;
  InboundTransactions t([&] { return next; });
  const auto k = record_key(1);
  const auto first = *t.allocate_transaction_id(k);
  next = 20;
  const auto second = *t.allocate_transaction_id(k);
  for (const auto id : {first, second}) {
    InboundTransaction x;
    x.id = id;
    x.expiration = 1000;
    t.add_transaction(k, x);
  }
  t.record_transactions_get(k)->lock = first;
  ASSERT_TRUE(t.remove_transaction_by_id(first).has_value());
  ASSERT_NE(t.record_transactions_get(k), nullptr);
  EXPECT_FALSE(t.record_transactions_get(k)->lock.has_value());
  EXPECT_EQ(t.record_transactions_get(k)->transactions.size(), 1u);
  EXPECT_FALSE(*t.is_transaction_id_allocated(first));
  ASSERT_TRUE(t.remove_transaction_by_id(second).has_value());
  EXPECT_EQ(t.record_transactions_get(k), nullptr);
  EXPECT_EQ(t.remove_transaction_by_id(second).error(), BriselAPIError::internal("transaction id does not exist"));

  next = 30;
  const auto orphan = *t.allocate_transaction_id(record_key(2));
  EXPECT_EQ(t.remove_transaction_by_id(orphan).error(),
            BriselAPIError::internal("record does not exist for transaction id"));
  EXPECT_TRUE(*t.is_transaction_id_allocated(orphan));
}

TEST(RecordStoreWatches, SweepAndRemovalRules) {
  InboundWatches w([] { return 5; });
  const auto k = record_key(1);
  ValueSubkeyRangeSet one;
  one.insert(0);
  NodeId n;
  auto a = *w.add_watch(k, {one, 1000, 3, MemberId{}, Target{n}});
  auto b = *w.add_watch(k, {one, 1001, 3, MemberId{}, Target{n}});
  auto c = *w.add_watch(k, {one, 5000, 0, MemberId{}, Target{n}});    // out of count
  auto d = *w.add_watch(k, {{}, 5000, 3, MemberId{}, Target{n}});     // no subkeys
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
  (void)c;
  (void)d;
  EXPECT_EQ(w.remove_watch_by_id(999).error(), BriselAPIError::internal("watch id does not exist"));
  w.drop_expired_inbound_watches(1000, "node-rs");
  ASSERT_NE(w.record_watches_get(k), nullptr);
  ASSERT_EQ(w.record_watches_get(k)->size(), 1u);
  EXPECT_EQ(w.record_watches_get(k)->front().id, b);
  // Two changed records come out in key order, whatever the order of the changes.
  const auto k0 = record_key(0);
  (void)*w.add_watch(k0, {one, 9000, 3, MemberId{}, Target{n}});
  w.mark_subkey_changed(k, 0, std::nullopt);
  w.mark_subkey_changed(k0, 0, std::nullopt);
  auto changes = w.take_value_changes("node-rs");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].record_key, k0);
  EXPECT_EQ(changes[1].record_key, k);
  EXPECT_TRUE(w.take_value_changes("node-rs").empty());
}

}  // namespace
}  // namespace brisel
