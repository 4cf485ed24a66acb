// The record store over real table files: creations and writes under the lock table double,
// reads through load actions, writes meeting a commit in flight, abandoned waits, watch
// notifications, the storage tasks' routines, and what reaches the log.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/storage_manager/tasks/flush_record_stores.hpp"
#include "brisel-core/tests/record_store/record_store_fixture.hpp"
#include "brisel-core/tests/record_store/stepped_runtime.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

using namespace rs_test;
using boost::asio::awaitable;

RemoteRecordStore open_store(StoreTables& tables, std::shared_ptr<RecordStoreLockTable> locks,
                             RecordStoreLimits limits = small_limits()) {
  auto r = test::run(RemoteRecordStore::open("remote", limits, *tables.record_table, *tables.subkey_table, "node-rs",
                                             std::move(locks)));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// An operation run on the stepped runtime ended, and ended well.
bool succeeded(const std::optional<APIResult<void>>& r) { return r.has_value() && r->has_value(); }

bool commit_pending(const RemoteRecordStore& store) {
  return store.with_inner([](auto& index, auto&, auto&) { return index.commit_pending(); });
}

std::size_t logged_subkeys(const RemoteRecordStore& store) {
  return store.with_inner([](auto& index, auto&, auto&) { return index.uncommitted_subkey_changes().size(); });
}

TEST(RecordStoreWrite, CreationsBatchWritesCommitAndRowsReachTheFiles) {
  StoreTables tables;
  auto locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  auto store = open_store(tables, locks);
  test::run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(4))).has_value());
    EXPECT_EQ(tables.record_rows(), 0u);  // batched
    // A write to a record the store does not hold.
    auto missing = co_await store.set_subkey(record_key(2), 0, value(1, 10), InboundWatchUpdateMode::NoUpdate,
                                             std::nullopt, false);
    EXPECT_EQ(missing.error(), BriselAPIError::key_not_found(record_key(2)));
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 0, value(1, 10), InboundWatchUpdateMode::NoUpdate,
                                           std::nullopt, true)).has_value());
    EXPECT_EQ(tables.subkey_rows(), 0u);  // deferred
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 3, value(1, 10), InboundWatchUpdateMode::NoUpdate,
                                           std::nullopt, false)).has_value());
  }());
  EXPECT_EQ(test::sqlite3_cli(tables.record_file(), "SELECT COUNT(*) FROM column_0"), "1\n");
  EXPECT_EQ(test::sqlite3_cli(tables.subkey_file(), "SELECT COUNT(*) FROM column_0"), "2\n");
  // The 32nd logged creation commits before it returns.
  test::run([&]() -> awaitable<void> {
    for (std::uint8_t f = 10; f < 41; ++f) EXPECT_TRUE((co_await store.new_record(record_key(f), new_record(1))).has_value());
    EXPECT_EQ(tables.record_rows(), 1u);
    EXPECT_TRUE((co_await store.new_record(record_key(41), new_record(1))).has_value());
    EXPECT_EQ(tables.record_rows(), 33u);
  }());
}

TEST(RecordStoreWrite, TwoCreationsOfOneKeyOneWins) {
  StoreTables tables;
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  test::run([&]() -> awaitable<void> {
    auto a = spawn(store.new_record(record_key(7), new_record(2)));
    auto b = spawn(store.new_record(record_key(7), new_record(2)));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    EXPECT_NE(ra.has_value(), rb.has_value());
    EXPECT_EQ((ra ? rb : ra).error(), BriselAPIError::internal("record already exists"));
  }());
}

TEST(RecordStoreRead, SubkeyReadsFromMemoryTableAndMissingRows) {
  StoreTables tables;
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  const auto v = value(3, 40);
  test::run([&]() -> awaitable<void> {
    EXPECT_EQ(*(co_await store.get_subkey(record_key(1), 0, true)), std::nullopt);
    EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(3))).has_value());
    auto unwritten = co_await store.get_subkey(record_key(1), 1, true);
    EXPECT_TRUE(unwritten.has_value() && unwritten->has_value());
    if (!unwritten || !*unwritten) co_return;
    EXPECT_FALSE((*unwritten)->value.has_value());
    EXPECT_TRUE((*unwritten)->descriptor.has_value());
    EXPECT_FALSE((*(co_await store.get_subkey(record_key(1), 1, false)))->descriptor.has_value());
    EXPECT_EQ((co_await store.get_subkey(record_key(1), 3, false)).error(),
              BriselAPIError::invalid_argument("subkey out of range", "subkey", "3"));
    // Uncommitted: served from memory.
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 2, v, InboundWatchUpdateMode::NoUpdate, std::nullopt, true))
                    .has_value());
    auto mem = co_await store.get_subkey(record_key(1), 2, false);
    EXPECT_EQ(*(*mem)->value, v);
    EXPECT_TRUE((co_await store.flush()).has_value());
  }());
  // A fresh store reads the row from the table; a listed subkey without a row reads as no value.
  EXPECT_TRUE(tables.subkey_table->delete_now(0, SubkeyTableKey{record_key(1), 2}.bytes()).has_value());
  auto again = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  test::run([&]() -> awaitable<void> {
    auto gone = co_await again.get_subkey(record_key(1), 2, false);
    EXPECT_TRUE(gone.has_value() && gone->has_value());
    if (gone && *gone) {
      EXPECT_FALSE((*gone)->value.has_value());
    }
  }());
}

TEST(RecordStoreCommit, WriteMeetingACommitInFlightWaitsForItsOutcome) {
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first commit fails" : "the first commit succeeds");
    StoreTables tables;
    auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
    SteppedRuntime io;
    EXPECT_TRUE(succeeded(io.run(store.new_record(record_key(1), new_record(3)))));
    EXPECT_TRUE(succeeded(
        io.run(store.set_subkey(record_key(1), 0, value(1, 10), InboundWatchUpdateMode::NoUpdate, std::nullopt, true))));
    // Hold the subkey table's commit lock: the flush's commit stops there.
    auto held = io.run(tables.subkey_table->unlocked_inner()->commit_lock().lock());
    ASSERT_TRUE(held.has_value());
    auto flush = io.start(store.flush());
    ASSERT_TRUE(io.run_until([&] { return commit_pending(store); }));
    // The task reads its key after this statement: the key outlives it.
    const auto key = record_key(1);
    auto write = io.start(store.set_subkey(key, 1, value(2, 10), InboundWatchUpdateMode::NoUpdate, std::nullopt, false));
    ASSERT_TRUE(io.run_until([&] { return logged_subkeys(store) == 1; }));
    io.settle();  // every task parked
    EXPECT_FALSE(write.is_finished()) << "no success before anything is on disk";
    if (first_fails) tables.subkey_kv->inject_write_failure_at(1);
    held.reset();
    auto rf = io.join(flush);
    auto rw = io.join(write);
    ASSERT_TRUE(rf.has_value() && rw.has_value());
    EXPECT_EQ(rf->has_value(), !first_fails);
    EXPECT_EQ(rw->has_value(), !first_fails);
    if (first_fails) {
      EXPECT_FALSE(store.contains_record(record_key(1)));  // the failed batch and the write are undone
      EXPECT_EQ(tables.subkey_rows(), 0u);
    } else {
      EXPECT_EQ(tables.subkey_rows(), 2u);
    }
    EXPECT_TRUE(succeeded(io.run(store.flush())));
  }
}

// A flush that meets a commit in flight writes nothing and succeeds at once; what is noted during
// the commit goes with the next flush.
TEST(RecordStoreCommit, FlushDuringACommitLeavesTheRestToTheNext) {
  StoreTables tables;
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  SteppedRuntime io;
  EXPECT_TRUE(succeeded(io.run(store.new_record(record_key(1), new_record(2)))));
  auto held = io.run(tables.record_table->unlocked_inner()->commit_lock().lock());
  ASSERT_TRUE(held.has_value());
  auto first = io.start(store.flush());
  ASSERT_TRUE(io.run_until([&] { return commit_pending(store); }));
  EXPECT_TRUE(succeeded(io.run(store.flush())));  // returns while the first is still blocked
  EXPECT_FALSE(first.is_finished());
  EXPECT_TRUE(succeeded(io.run(store.new_record(record_key(2), new_record(2)))));
  held.reset();
  EXPECT_TRUE(succeeded(io.join(first)));
  EXPECT_EQ(tables.record_rows(), 1u);
  EXPECT_TRUE(succeeded(io.run(store.flush())));
  EXPECT_EQ(tables.record_rows(), 2u);
  EXPECT_TRUE(succeeded(io.run(store.flush())));  // nothing left: no transaction, no write
}

TEST(RecordStoreCommit, AbandonedCallerNeverStrandsItsCommit) {
  StoreTables tables;
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  SteppedRuntime io;
  EXPECT_TRUE(succeeded(io.run(store.new_record(record_key(1), new_record(3)))));
  auto held = io.run(tables.subkey_table->unlocked_inner()->commit_lock().lock());
  ASSERT_TRUE(held.has_value());
  // Named: the coroutine refers to the closure's captures for as long as it runs.
  auto write = [&]() -> awaitable<void> {
    (void)co_await store.set_subkey(record_key(1), 0, value(1, 10), InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                    false);
  };
  std::optional<StopSource> stop(std::in_place);
  auto abandoned = io.start(detail::run_until_stopped(stop->token(), write()));
  ASSERT_TRUE(io.run_until([&] { return commit_pending(store); }));
  stop.reset();  // fires the token
  EXPECT_EQ(io.join(abandoned), std::optional(false));  // the caller gave up
  held.reset();
  ASSERT_TRUE(io.run_until([&] { return !commit_pending(store); }));
  EXPECT_EQ(tables.subkey_rows(), 1u);  // its commit still finished
  EXPECT_TRUE(succeeded(
      io.run(store.set_subkey(record_key(1), 1, value(2, 10), InboundWatchUpdateMode::NoUpdate, std::nullopt, false))));
  EXPECT_EQ(tables.subkey_rows(), 2u);
}

// A broken invariant met while a failed commit is finished still gives the commit's waiter an
// outcome, and leaves no commit in flight for the next write to wait on.
TEST(RecordStoreCommit, BrokenInvariantInTheFinishStillAnswersItsWaiters) {
  StoreTables tables;
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  SteppedRuntime io;
  std::shared_ptr<const RecordChangeMap<RemoteRecordDetail>> second_holder;
  auto write = store.with_inner_writing<int>([&](auto& index, auto&, auto&, auto& log) {
    EXPECT_TRUE(index.create_new_record(RecordTableKey{record_key(1)}, new_record(2)).has_value());
    log.wrote = true;
    log.action = index.prepare_commit_action();
    // A commit that cannot write (no record transaction), whose change map someone else still
    // holds: the finish's rollback meets the broken invariant.
    log.action->rt_xact.reset();
    second_holder = log.action->uncommitted_record_changes;
    return 0;
  });
  test::LogCapture logs;
  auto r = io.run(std::move(write));
  ASSERT_TRUE(r.has_value()) << "the waiter was never answered";
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(logs.count("unwrap_or_log", LogLevel::Error), 1u);
  EXPECT_FALSE(commit_pending(store));
  second_holder.reset();
  EXPECT_TRUE(succeeded(io.run(store.new_record(record_key(2), new_record(2)))));
  EXPECT_TRUE(succeeded(io.run(store.flush())));
  EXPECT_EQ(tables.record_rows(), 1u);
}

// A lock wait past 200 ms is reported when the limit passes and again when the lock comes.
TEST(RecordStoreLocks, SlowWaitIsReportedTwice) {
  StoreTables tables;
  auto locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  auto store = open_store(tables, locks);
  Timestamp now = 1'000'000;
  boost::asio::io_context ctx;
  // Released before the context. The store's timer is the first: the lock table inside starts
  // its own (10 s) one after it.
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers;
  auto previous = set_duration_timing(DurationTiming{
      [&] { return now; },
      [&](std::uint32_t) -> awaitable<void> {
        auto t = std::make_shared<boost::asio::steady_timer>(ctx, boost::asio::steady_timer::time_point::max());
        timers.push_back(t);
        boost::system::error_code ec;
        co_await t->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }});
  test::LogCapture logs;
  {
    RuntimeScope scope(ctx.get_executor());
    RecordLockHoldPtr holder;
    std::optional<APIResult<void>> result;
    boost::asio::co_spawn(ctx, [&]() -> awaitable<void> {
      holder = co_await locks->lock_record(record_key(5), RecordStoreLockPurpose::Delete);
    }, boost::asio::detached);
    ctx.poll();
    ASSERT_NE(holder, nullptr);
    boost::asio::co_spawn(ctx, [&]() -> awaitable<void> {
      result = co_await store.new_record(record_key(5), new_record(1));
    }, boost::asio::detached);
    ctx.restart();
    ctx.poll();
    ASSERT_FALSE(timers.empty());
    now += 200'000;
    timers.front()->cancel();
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(logs.count("RecordStore(remote)::new_record lock: Duration limit exceeded: 200.000ms", LogLevel::Debug), 1u);
    now += 100'000;
    holder.reset();
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(logs.count("RecordStore(remote)::new_record lock: Excessive duration: 300.000ms", LogLevel::Debug), 1u);
    for (const auto& l : logs.lines()) {
      if (l.message.find("RecordStore(") == 0) {
        EXPECT_EQ(l.log_key, "node-rs");
      }
    }
  }
  set_duration_timing(std::move(previous));
  EXPECT_EQ(locks->table().live_entries(), 0u);
}

TEST(RecordStoreWatches, NotificationsCarryTheValueOfASingleChange) {
  StoreTables tables;
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  NodeId writer;
  writer.value = BareNodeId(Bytes(32, 0x33));
  NodeId watcher;
  watcher.value = BareNodeId(Bytes(32, 0x44));
  std::vector<ValueChangedInfo> out;
  test::run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(4))).has_value());
    store.with_inner([&](auto&, InboundWatches& w, auto&) {
      ValueSubkeyRangeSet all;
      all.insert_range(0, 3);
      EXPECT_TRUE(w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 1, MemberId{}, Target{watcher}}).has_value());
      EXPECT_TRUE(w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 5, MemberId{}, Target{writer}}).has_value());
      return 0;
    });
    auto v = value(2, 10);
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 2, value(1, 10), InboundWatchUpdateMode::ExcludeTarget,
                                           Target{writer}, true)).has_value());
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 2, v, InboundWatchUpdateMode::ExcludeTarget, Target{writer},
                                           true)).has_value());
    co_await store.take_value_changes(out);
    EXPECT_EQ(out.size(), 1u);  // the writer's own watch is spared
    if (out.size() != 1) co_return;
    EXPECT_EQ(out[0].target, Target{watcher});
    EXPECT_EQ(out[0].count, 0u);
    EXPECT_EQ(out[0].value, std::optional<SharedSignedValueData>(v));
    out.clear();
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 0, value(3, 10), InboundWatchUpdateMode::UpdateAll,
                                           std::nullopt, true)).has_value());
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 1, value(3, 10), InboundWatchUpdateMode::UpdateAll,
                                           std::nullopt, true)).has_value());
    co_await store.take_value_changes(out);
    EXPECT_EQ(out.size(), 1u);  // the count-1 watch is gone
    if (out.size() != 1) co_return;
    EXPECT_EQ(out[0].target, Target{writer});
    EXPECT_EQ(out[0].subkeys.len(), 2u);
    EXPECT_FALSE(out[0].value.has_value());
  }());
}

// A stored row of the older value form whose number has all bits set (the form's "no number") is
// refused when it is read back, as a row with no number is, instead of reading as a value without
// one (after which the next write would start that subkey again at 0). The row stays in the table.
TEST(RecordStoreRead, AnOlderRowWithoutASequenceNumberIsRefusedAndKept) {
  StoreTables tables;
  const std::string sig = "BRS0:" + std::string(85, 'B') + "A";
  const auto row = [&](std::string_view seq) {
    const std::string text = std::string(R"({"signed_value_data":{"value_data":{"seq":)") + std::string(seq) +
                             R"(,"data":"AAEC","writer":"AA"},"signature":")" + sig + R"("}})";
    return Bytes(text.begin(), text.end());
  };
  {
    auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
    test::run([&]() -> awaitable<void> {
      EXPECT_TRUE((co_await store.new_record(record_key(1), new_record(2))).has_value());
      for (ValueSubkey sk : {0u, 1u}) {
        EXPECT_TRUE((co_await store.set_subkey(record_key(1), sk, value(1, 3), InboundWatchUpdateMode::NoUpdate,
                                               std::nullopt, false)).has_value());
      }
    }());
  }
  ASSERT_TRUE(tables.subkey_table->store_now(0, SubkeyTableKey{record_key(1), 0}.bytes(), row("4294967295")).has_value());
  ASSERT_TRUE(tables.subkey_table->store_now(0, SubkeyTableKey{record_key(1), 1}.bytes(), row("4294967294")).has_value());
  auto store = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  auto none = test::run(store.get_subkey(record_key(1), 0, false));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("invalid sequence number"), std::string::npos) << none.error().to_string();
  auto highest = test::run(store.get_subkey(record_key(1), 1, false));
  ASSERT_TRUE(highest.has_value()) << highest.error().to_string();
  ASSERT_TRUE(*highest && (*highest)->value);
  EXPECT_EQ((*(*highest)->value)->value_data.seq(), 4294967294u);
  EXPECT_EQ(tables.subkey_rows(), 2u);
}

struct Stores final : RecordStoreHandleSource {
  std::optional<LocalRecordStore> local;
  std::optional<RemoteRecordStore> remote;
  std::optional<LocalRecordStore> local_record_store() override { return local; }
  std::optional<RemoteRecordStore> remote_record_store() override { return remote; }
};

TEST(RecordStoreTasks, FlushRoutineFlushesBothStoresPastAFailure) {
  StoreTables local_tables("local"), remote_tables("remote");
  Stores stores;
  test::run([&]() -> awaitable<void> { co_await flush_record_stores_routine(stores); }());  // neither present
  auto locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  stores.local = *test::run(LocalRecordStore::open("local", small_limits(), *local_tables.record_table,
                                                   *local_tables.subkey_table, "node-rs", locks));
  stores.remote = open_store(remote_tables, locks);
  test::LogCapture logs;
  test::run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await stores.local->new_record(record_key(1), new_record<LocalRecordDetail>(1))).has_value());
    EXPECT_TRUE((co_await stores.remote->new_record(record_key(2), new_record(1))).has_value());
    local_tables.record_kv->inject_write_failure_at(1);
    co_await flush_record_stores_routine(stores);
  }());
  EXPECT_EQ(logs.count("Error committing record index: ", LogLevel::Error), 1u);
  EXPECT_EQ(logs.count("Error flushing local record store during flush task: ", LogLevel::Error), 1u);
  EXPECT_EQ(remote_tables.record_rows(), 1u);
  EXPECT_EQ(local_tables.record_rows(), 0u);
}

struct Sender final : ValueChangeSender {
  std::vector<ValueChangedInfo> sent;
  awaitable<void> send_value_change(ValueChangedInfo info) override {
    sent.push_back(std::move(info));
    co_return;
  }
};

TEST(RecordStoreTasks, ValueChangeRoutineSendsTheRemoteStoresNotifications) {
  StoreTables tables;
  Stores stores;
  stores.remote = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  Sender sender;
  NodeId watcher;
  watcher.value = BareNodeId(Bytes(32, 0x44));
  test::run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await stores.remote->new_record(record_key(1), new_record(2))).has_value());
    stores.remote->with_inner([&](auto&, InboundWatches& w, auto&) {
      ValueSubkeyRangeSet all;
      all.insert_range(0, 1);
      return w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 3, MemberId{}, Target{watcher}}).has_value();
    });
    EXPECT_TRUE((co_await stores.remote->set_subkey(record_key(1), 1, value(1, 10), InboundWatchUpdateMode::UpdateAll,
                                                    std::nullopt, true)).has_value());
    StopSource stop;
    co_await send_value_changes_routine(stores, sender, stop.token());
  }());
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].count, 2u);
  EXPECT_TRUE(sender.sent[0].value.has_value());
}

// A change of several subkeys goes out with the lowest subkey's value when it can be read, and
// without a value when it cannot (here the lowest was never written): never dropped.
TEST(RecordStoreTasks, ASeveralSubkeyChangeIsSentWithTheLowestsValueOrWithoutOne) {
  struct Case {
    const char* name;
    bool lowest_written;
  };
  for (const Case c : {Case{"lowest written", true}, Case{"lowest never written", false}}) {
    SCOPED_TRACE(c.name);
    StoreTables tables;
    Stores stores;
    stores.remote = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
    Sender sender;
    NodeId watcher;
    watcher.value = BareNodeId(Bytes(32, 0x45));
    const auto lowest = value(4, 10, 0x11);
    test::run([&]() -> awaitable<void> {
      EXPECT_TRUE((co_await stores.remote->new_record(record_key(1), new_record(4))).has_value());
      stores.remote->with_inner([&](auto&, InboundWatches& w, auto&) {
        ValueSubkeyRangeSet all;
        all.insert_range(0, 3);
        return w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 3, MemberId{}, Target{watcher}}).has_value();
      });
      if (c.lowest_written) {
        EXPECT_TRUE((co_await stores.remote->set_subkey(record_key(1), 1, lowest, InboundWatchUpdateMode::UpdateAll,
                                                        std::nullopt, true)).has_value());
      } else {
        // Marked changed with nothing stored for it.
        stores.remote->with_inner([&](auto&, InboundWatches& w, auto&) {
          w.mark_subkey_changed(record_key(1), 1, std::nullopt);
          return 0;
        });
      }
      EXPECT_TRUE((co_await stores.remote->set_subkey(record_key(1), 3, value(2, 10), InboundWatchUpdateMode::UpdateAll,
                                                      std::nullopt, true)).has_value());
      StopSource stop;
      co_await send_value_changes_routine(stores, sender, stop.token());
    }());
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].subkeys.len(), 2u);
    EXPECT_EQ(sender.sent[0].subkeys.ranges().front().first, 1u);
    if (c.lowest_written) {
      EXPECT_EQ(sender.sent[0].value, std::optional<SharedSignedValueData>(lowest));
    } else {
      EXPECT_FALSE(sender.sent[0].value.has_value());
    }
  }
}

// The sends of one run go out side by side: a watcher that never answers holds up no other, and
// the stop token ends the run at once with that send abandoned.
struct StallingSender final : ValueChangeSender {
  Target stalled;
  std::vector<ValueChangedInfo> sent;
  bool stalled_started = false;
  bool stalled_finished = false;
  awaitable<void> send_value_change(ValueChangedInfo info) override {
    if (info.target == stalled) {
      stalled_started = true;
      // A timer that never fires: the send ends only by being cancelled.
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
      stalled_finished = true;
      co_return;
    }
    sent.push_back(std::move(info));
  }
};

TEST(RecordStoreTasks, ValueChangeSendsRunTogetherAndStopAbandonsTheRest) {
  StoreTables tables;
  Stores stores;
  stores.remote = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  NodeId slow, quick;
  slow.value = BareNodeId(Bytes(32, 0x51));
  quick.value = BareNodeId(Bytes(32, 0x52));
  StallingSender sender;
  sender.stalled = Target{slow};
  SteppedRuntime io;
  EXPECT_TRUE(succeeded(io.run(stores.remote->new_record(record_key(1), new_record(2)))));
  stores.remote->with_inner([&](auto&, InboundWatches& w, auto&) {
    ValueSubkeyRangeSet all;
    all.insert_range(0, 1);
    // The stalled watcher's watch comes first, so its send starts first.
    EXPECT_TRUE(w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 3, MemberId{}, Target{slow}}).has_value());
    EXPECT_TRUE(w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 3, MemberId{}, Target{quick}}).has_value());
    return 0;
  });
  EXPECT_TRUE(succeeded(io.run(stores.remote->set_subkey(record_key(1), 0, value(1, 10),
                                                         InboundWatchUpdateMode::UpdateAll, std::nullopt, true))));
  std::optional<StopSource> stop(std::in_place);
  auto routine = io.start(send_value_changes_routine(stores, sender, stop->token()));
  ASSERT_TRUE(io.run_until([&] { return sender.stalled_started && sender.sent.size() == 1; }));
  io.settle();
  EXPECT_FALSE(routine.is_finished());
  stop.reset();  // fires the token
  EXPECT_TRUE(io.join(routine).has_value());
  EXPECT_FALSE(sender.stalled_finished);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].target, Target{quick});
}

// A send that finishes what it started: it outlives a first cancellation and ends once `release`
// fires.
struct FinishingSender final : ValueChangeSender {
  StopToken release;
  bool cancelled_once = false;
  bool finished = false;
  awaitable<void> send_value_change(ValueChangedInfo) override {
    try {
      co_await release.wait();
    } catch (const boost::system::system_error&) {
      cancelled_once = true;
    }
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await release.wait();
    finished = true;
  }
};

// A caller that cancels the routine (here a race against a bound) stops the sends, and the routine
// still ends only after every send has: they use the sender the caller owns.
TEST(RecordStoreTasks, ACancelledValueChangeRoutineAwaitsEverySend) {
  StoreTables tables;
  Stores stores;
  stores.remote = open_store(tables, std::make_shared<RecordStoreRecordLockTable>("node-rs"));
  NodeId watcher;
  watcher.value = BareNodeId(Bytes(32, 0x53));
  std::optional<StopSource> release(std::in_place);
  FinishingSender sender;
  sender.release = release->token();
  SteppedRuntime io;
  EXPECT_TRUE(succeeded(io.run(stores.remote->new_record(record_key(1), new_record(2)))));
  stores.remote->with_inner([&](auto&, InboundWatches& w, auto&) {
    ValueSubkeyRangeSet all;
    all.insert_range(0, 1);
    EXPECT_TRUE(w.add_watch(record_key(1), {all, ~std::uint64_t{0}, 3, MemberId{}, Target{watcher}}).has_value());
    return 0;
  });
  EXPECT_TRUE(succeeded(io.run(stores.remote->set_subkey(record_key(1), 0, value(1, 10),
                                                         InboundWatchUpdateMode::UpdateAll, std::nullopt, true))));
  StopSource never;
  std::optional<StopSource> bound(std::in_place);
  auto routine = io.start(detail::run_until_stopped(
      bound->token(), send_value_changes_routine(stores, sender, never.token())));
  io.settle();
  EXPECT_FALSE(routine.is_finished());
  bound.reset();  // the race cancels the routine
  io.settle();
  EXPECT_TRUE(sender.cancelled_once) << "the send was not stopped";
  EXPECT_FALSE(routine.is_finished()) << "the routine ended while a send still ran";
  release.reset();
  EXPECT_EQ(io.join(routine), std::optional(false));
  EXPECT_TRUE(sender.finished);
}

// A caller that gives up while it waits for a record's lock leaves the key's entry free and the
// store working.
TEST(RecordStoreLocks, AbandonedLockWaitLeavesTheStoreWorking) {
  StoreTables tables;
  auto locks = std::make_shared<RecordStoreRecordLockTable>("node-rs");
  auto store = open_store(tables, locks);
  SteppedRuntime io;
  auto holder = io.run(locks->lock_record(record_key(3), RecordStoreLockPurpose::Delete));
  ASSERT_TRUE(holder.has_value() && *holder != nullptr);
  // Named: the coroutine refers to the closure's captures for as long as it runs.
  auto create = [&]() -> awaitable<void> { (void)co_await store.new_record(record_key(3), new_record(2)); };
  std::optional<StopSource> stop(std::in_place);
  auto waiting = io.start(detail::run_until_stopped(stop->token(), create()));
  io.settle();  // the creation is parked on the record's lock
  EXPECT_FALSE(waiting.is_finished());
  stop.reset();
  EXPECT_EQ(io.join(waiting), std::optional(false));
  EXPECT_FALSE(store.contains_record(record_key(3)));
  holder.reset();
  EXPECT_TRUE(succeeded(io.run(store.new_record(record_key(3), new_record(2)))));
  EXPECT_TRUE(succeeded(io.run(store.flush())));
  EXPECT_EQ(tables.record_rows(), 1u);
  EXPECT_EQ(locks->table().live_entries(), 0u);
}

// A membership record's secret key never reaches a log line, even at TRACE.
TEST(RecordStoreSecrets, MembershipSecretStaysOutOfTheLog) {
  StoreTables tables("local");
  auto store = *test::run(LocalRecordStore::open("local", small_limits(), *tables.record_table, *tables.subkey_table,
                                                 "node-rs", std::make_shared<RecordStoreRecordLockTable>("node-rs")));
  const Bytes secret(32, 0xAB);
  const std::string secret_text = bare_key_to_text(secret);
  test::LogCapture logs;
  test::run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await store.new_record(record_key(1), new_record<LocalRecordDetail>(2))).has_value());
    store.with_inner([&](auto& index, auto&, auto&) {
      return index
          .update_cached_record(table_key(1),
                                [&](LocalRecord& r) {
                                  r.detail.transaction_membership = TransactionMembership{
                                      {record_key(1)}, make_keypair(CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x11)),
                                                                    BareSecretKey(secret))};
                                })
          .has_value();
    });
    EXPECT_TRUE((co_await store.set_subkey(record_key(1), 0, value(1, 10), InboundWatchUpdateMode::NoUpdate,
                                           std::nullopt, false)).has_value());
  }());
  EXPECT_GT(logs.count("prepare_commit_action", LogLevel::Debug), 0u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find(secret_text), std::string::npos) << l.message;
  // The row itself keeps the secret (the table store encrypts it).
  auto fresh = tables.open_index<LocalRecordDetail>(small_limits());
  EXPECT_EQ(fresh->peek_record(table_key(1))->detail.transaction_membership->operation_signer.value.secret.bytes, secret);
}

}  // namespace
}  // namespace brisel
