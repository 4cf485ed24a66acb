// The commit lock shared by async and blocking commits, the cipher path through the node's Crypto
// component, and the printable forms of the table store's types.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/src/table_store/transaction_stage.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/tools.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using test::b;
using test::bv;
using test::run;

// A gate a task can wait at until the test opens it.
class CommitGate {
 public:
  // The expiry is the largest time point there is, so the timer does not end a wait by itself;
  // cancelling it does.
  explicit CommitGate(boost::asio::any_io_executor ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    // Cancelling completes the wait with an error code. It lands in ec and is dropped, so an
    // opened gate resumes its task normally instead of throwing into it.
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Wakes the waits already pending and leaves no mark for later ones: a wait started after open()
  // would park again. Tests therefore run settle() before opening a gate.
  void open() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class TableCommitLockTest : public test::OpenTableTest {
 protected:
  // The row is only staged in the returned transaction. It shows up in value_of() after a commit,
  // which is what lets the tests tell a waiting commit from a finished one.
  TableDBTransaction tx_with(std::string_view key, std::string_view value) {
    auto tx = db->transact();
    EXPECT_TRUE(tx.store_now(0, bv(key), bv(value)).has_value());
    return tx;
  }
  // The outer result is the success of the load; the inner optional is empty when the key has no
  // row.
  std::optional<Bytes> value_of(std::string_view key) { return *db->load_now(0, bv(key)); }
};

// An injected clock and timer for the lock watch: the test moves the time and fires the timer.
class TableCommitLockTimingTest : public TableCommitLockTest {
 protected:
  void SetUp() override {
    TableCommitLockTest::SetUp();
    // Keeps the timing that was in force so TearDown can put it back. The injected callbacks
    // capture this fixture and must not stay installed after it is gone.
    previous_ = set_duration_timing(DurationTiming{[this] { return now.load(); },
                                                   [this](std::uint32_t ms) -> boost::asio::awaitable<void> {
                                                     requested_ms.push_back(ms);
                                                     // Each started timer gets its own gate. The local
                                                     // shared_ptr, not a reference into the vector, is
                                                     // held across the wait, because a later push_back
                                                     // may move the vector's elements.
                                                     gates.push_back(std::make_shared<CommitGate>(io.get_executor()));
                                                     auto gate = gates.back();
                                                     co_await gate->wait();
                                                   }});
  }
  void TearDown() override { set_duration_timing(std::move(previous_)); }
  void settle() {
    // An io_context that ran out of work is stopped, and poll() would then return at once without
    // running anything. poll() runs what is ready and does not block on a held lock or a closed
    // gate.
    io.restart();
    io.poll();
  }
  // Runs the loop until `result` arrives: a commit's write finishes on a blocking thread, and its
  // result comes back to this loop only afterwards. Bounded, so a lost result fails in seconds.
  template <class T>
  void settle_until(const std::optional<T>& result) {
    // Real time, not the injected clock: `now` moves only when a test moves it, so it could not
    // bound this loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result.has_value() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      // Runs at most one handler or gives up after 20 ms, so the result and the deadline are
      // looked at again between handlers.
      io.run_one_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<std::string> lock_reports(const test::LogCapture& logs) const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      // rfind with position 0 can match only at the start, so this keeps messages that begin with
      // the prefix and skips everything else logged meanwhile.
      if (l.message.rfind("TableDBTransaction(tbl)::commit lock: ", 0) != 0) continue;
      EXPECT_EQ(l.level, LogLevel::Debug);
      EXPECT_EQ(l.target, "tstore");
      EXPECT_EQ(l.log_key, "node-7");
      out.push_back(l.message);
    }
    return out;
  }

  boost::asio::io_context io;
  // Microseconds: a step of 200'000 appears in the reports as 200.000ms.
  std::atomic<Timestamp> now{1'000'000'000};
  std::vector<std::uint32_t> requested_ms;
  // In the order the timers were started, parallel to requested_ms.
  std::vector<std::shared_ptr<CommitGate>> gates;

 private:
  DurationTiming previous_;
};

TEST_F(TableCommitLockTimingTest, AsyncCommitParksOnTheLockAndReportsASlowWait) {
  test::LogCapture logs;
  // The test owns the lock through this optional guard; resetting it later is what lets the commit
  // go on.
  auto held = db->unlocked_inner()->commit_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  auto tx = tx_with("a", "1");
  std::optional<APIResult<void>> result;
  boost::asio::co_spawn(io, tx.commit(), [&](std::exception_ptr e, APIResult<void> r) {
    ASSERT_FALSE(e);
    result = std::move(r);
  });
  // The waiting commit leaves the thread to other tasks.
  bool other_ran = false;
  boost::asio::post(io, [&] { other_ran = true; });
  // Takes the commit as far as the refused lock and the watch's timer, and runs the posted task
  // behind it.
  settle();
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(tx.is_completed());  // the batch left the transaction before the wait
  // One watch was started, and it asked for its timer at the 200 ms limit.
  ASSERT_EQ(requested_ms, std::vector<std::uint32_t>{200});

  // The clock moves before settle() resumes the watch, so the watch measures 200'000 us since the
  // wait began and reports 200.000ms.
  now += 200'000;
  gates[0]->open();
  settle();
  EXPECT_EQ(lock_reports(logs),
            std::vector<std::string>{"TableDBTransaction(tbl)::commit lock: Duration limit exceeded: 200.000ms"});
  EXPECT_FALSE(result.has_value());  // the watch only reports

  // The wait now totals 200'000 + 50'000 us. Once the lock is granted the full 250.000ms is
  // reported as a second line, after the earlier limit message.
  now += 50'000;
  held.reset();
  settle_until(result);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(lock_reports(logs),
            (std::vector<std::string>{"TableDBTransaction(tbl)::commit lock: Duration limit exceeded: 200.000ms",
                                      "TableDBTransaction(tbl)::commit lock: Excessive duration: 250.000ms"}));
  EXPECT_EQ(value_of("a"), std::optional<Bytes>(b("1")));
}

TEST_F(TableCommitLockTimingTest, ShortOrNoWaitReportsNothing) {
  test::LogCapture logs;
  // Free lock: no watch at all.
  auto free_tx = tx_with("a", "1");
  std::optional<APIResult<void>> first;
  boost::asio::co_spawn(io, free_tx.commit(), [&](std::exception_ptr, APIResult<void> r) { first = std::move(r); });
  settle_until(first);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(requested_ms.empty());

  // A wait of 150 ms: the timer never fires, nothing is logged.
  auto held = db->unlocked_inner()->commit_lock().try_lock();
  auto tx = tx_with("b", "2");
  std::optional<APIResult<void>> second;
  boost::asio::co_spawn(io, tx.commit(), [&](std::exception_ptr, APIResult<void> r) { second = std::move(r); });
  settle();
  // 150'000 us is below the 200 ms limit, so getting the lock after this wait gives no closing
  // report either.
  now += 150'000;
  held.reset();
  settle_until(second);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_TRUE(lock_reports(logs).empty());
  EXPECT_EQ(value_of("b"), std::optional<Bytes>(b("2")));
}

TEST_F(TableCommitLockTimingTest, AbandonedCommitDropsItsBatchQuietly) {
  test::LogCapture logs;
  auto held = db->unlocked_inner()->commit_lock().try_lock();
  // Two levels: the optional tells whether the completion handler ran at all, the exception_ptr
  // inside tells whether the commit ended by an exception.
  std::optional<std::exception_ptr> ended;
  boost::asio::cancellation_signal cancel;
  {
    auto tx = tx_with("a", "1");
    boost::asio::co_spawn(io, tx.commit(),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr e, APIResult<void>) { ended = e; }));
    settle();
    EXPECT_FALSE(ended.has_value());
    // Coroutines started with co_spawn react to terminal cancellation by default. The settle()
    // after it delivers the completion while tx is still alive.
    cancel.emit(boost::asio::cancellation_type::terminal);
    settle();
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);  // the caller stopped waiting
  // With the lock free, a batch that was still queued could be written now; the extra settle()
  // gives it that chance before the row is checked.
  held.reset();
  settle();
  EXPECT_EQ(value_of("a"), std::nullopt);
  // tx was destroyed at the end of the block above. Its batch had already moved into the commit,
  // so the destructor has no pending work to report.
  EXPECT_EQ(logs.count("Dropped transaction"), 0u);
  // The lock is free again for the next commit.
  EXPECT_TRUE(tx_with("b", "2").commit_now().has_value());
}

TEST_F(TableCommitLockTest, BlockingAndAsyncCommitsShareOneLock) {
  // Held by the test: one blocking commit on its own thread and one async commit on a runtime
  // thread queue behind it; neither may write, and both must finish once it is released.
  auto held = db->unlocked_inner()->commit_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  // A commit refused the lock starts the lock watch's timer: the injected one counts the waiting
  // commits and lasts until the test releases the lock.
  std::atomic<int> waiting{0};
  WaitableValue<bool> released;
  // Restores the earlier timing on every way out, an early return from an assertion included. It
  // is declared after waiting and released, so it is destroyed before the variables its callback
  // uses.
  struct TimingScope {
    DurationTiming previous;
    ~TimingScope() { set_duration_timing(std::move(previous)); }
  } timing{set_duration_timing(DurationTiming{{}, [&](std::uint32_t) -> boost::asio::awaitable<void> {
                                                 // Counted before the notification, so a test thread
                                                 // woken by it sees the new number. In the other
                                                 // order the wake-up for the second commit could be
                                                 // missed.
                                                 ++waiting;
                                                 testing::test_notifier().notify();
                                                 co_await released.wait();
                                               }})};
  std::atomic<bool> blocking_done{false}, async_done{false};
  std::thread blocking([&] {
    auto tx = tx_with("blocking", "1");
    EXPECT_TRUE(tx.commit_now().has_value());
    blocking_done = true;
  });
  boost::asio::io_context io;
  // Keeps io.run() from returning while no coroutine has been spawned yet.
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto async_tx = tx_with("async", "2");
  boost::asio::co_spawn(io, async_tx.commit(), [&](std::exception_ptr e, APIResult<void> r) {
    EXPECT_FALSE(e);
    EXPECT_TRUE(r.has_value());
    async_done = true;
    testing::test_notifier().notify();
  });
  // Both commits queue on the lock, and the runtime thread stays free while its commit waits.
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return waiting.load() == 2; }, std::chrono::seconds(10)));
  std::promise<void> ran;
  // The runtime has a single thread. If the waiting commit blocked it, this handler would not run
  // and the future would time out.
  boost::asio::post(io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(blocking_done);
  EXPECT_FALSE(async_done);
  EXPECT_EQ(value_of("blocking"), std::nullopt);
  EXPECT_EQ(value_of("async"), std::nullopt);
  // Freeing the lock lets the commits proceed, one after the other; setting released then ends the
  // watch timers that are still waiting.
  held.reset();
  released.set(true);
  blocking.join();
  // Bounded: a commit that never finishes fails here in seconds, and the runtime is stopped.
  EXPECT_TRUE(testing::test_notifier().wait_until([&] { return async_done.load(); }, std::chrono::seconds(10)))
      << "the async commit did not finish after the lock was released";
  // A commit that did not finish still counts as work for the context, so without stop() the join
  // below would hang instead of letting the test fail.
  if (!async_done) io.stop();
  work.reset();
  runtime.join();
  EXPECT_EQ(value_of("blocking"), std::optional<Bytes>(b("1")));
  EXPECT_EQ(value_of("async"), std::optional<Bytes>(b("2")));
}

TEST_F(TableCommitLockTest, MixedCommitsUnderLoadStayAtomicAndAllFinish) {
  constexpr int kBlockingThreads = 3, kAsyncTasks = 3, kCommits = 20;
  // Stages the same value under one key in columns 0 and 1 and returns the transaction
  // uncommitted, so that both kinds of writer build the same batch and differ only in how they
  // commit.
  auto commit_pair = [&](const std::string& who, int i) {
    auto tx = db->transact();
    const std::string v = fmt::format("{}-{}", who, i);
    EXPECT_TRUE(tx.store_now(0, b(who), b(v)).has_value());
    EXPECT_TRUE(tx.store_now(1, b(who), b(v)).has_value());
    return tx;
  };
  boost::asio::io_context io;
  std::atomic<int> async_left{kAsyncTasks};
  for (int t = 0; t < kAsyncTasks; ++t) {
    // The task number is captured by value because the coroutines start only when the threads
    // below run the context, after this loop's variable is gone. co_spawn keeps the callable, and
    // so its captures, until the coroutine ends.
    boost::asio::co_spawn(
        io,
        [&, t]() -> boost::asio::awaitable<void> {
          const std::string who = fmt::format("async{}", t);
          for (int i = 0; i < kCommits; ++i) {
            auto tx = commit_pair(who, i);
            auto r = co_await tx.commit();
            EXPECT_TRUE(r.has_value());
          }
          --async_left;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // The coroutines are already spawned, so run() finds work and needs no guard; it returns once
  // the three of them have finished. Two threads serve them, beside three blocking writers.
  threads.emplace_back([&] { io.run(); });
  threads.emplace_back([&] { io.run(); });
  for (int t = 0; t < kBlockingThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string who = fmt::format("blocking{}", t);
      for (int i = 0; i < kCommits; ++i) EXPECT_TRUE(commit_pair(who, i).commit_now().has_value());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(async_left, 0);
  for (const std::string who : {"async0", "async1", "async2", "blocking0", "blocking1", "blocking2"}) {
    // A commit that applied one column without the other would leave the two values different.
    EXPECT_EQ(*db->load_now(0, b(who)), *db->load_now(1, b(who))) << who;
    // Each writer has a key of its own and commits in order, so the last value must remain: for
    // async0 that is "async0-19".
    EXPECT_EQ(*db->load_now(0, b(who)), std::optional<Bytes>(b(fmt::format("{}-{}", who, kCommits - 1)))) << who;
  }
}

// ---- the cipher through the node's Crypto component

TEST_F(TableCommitLockTest, AsyncAndBlockingPathsWriteTheSameStoredForms) {
  // Sizes on each side of the guard's inline, yield and pool thresholds (compressed sizes differ,
  // so use data LZ4 cannot shrink).
  for (std::size_t size : {0u, 100u, 2000u, 9000u, 70000u}) {
    // Size 0 is part of the set: an empty value must come back as an empty value and not as a
    // missing row.
    Bytes random(size);
    random_bytes(random);
    const Bytes key = b(fmt::format("key-{}", size));
    // Both paths must derive the same stored key, or a row written through one could not be found
    // through the other.
    EXPECT_EQ(run(db->stored_key_async(key)), db->stored_key(key)) << size;
    // Written by the async path and read by the blocking one; column 1 then does the reverse.
    ASSERT_TRUE(run(db->store(0, key, random)).has_value());
    EXPECT_EQ(db->load_now(0, key)->value(), random) << size;
    ASSERT_TRUE(db->store_now(1, key, random).has_value());
    EXPECT_EQ(run(db->load(1, key))->value(), random) << size;
    EXPECT_EQ(run(db->delete_(1, key))->value(), random) << size;
  }
  auto keys = run(db->get_keys(0));
  ASSERT_TRUE(keys.has_value());
  // One key per size remains in column 0; the deletes touched column 1.
  EXPECT_EQ(keys->size(), 5u);
  EXPECT_EQ(*keys, *db->get_keys_now(0));
}

TEST(TableCipherSystem, AKeyWithoutACryptosystemIsABrokenInvariant) {
  test::ScratchDir dir;
  auto kv = KeyValueDatabase::open((dir.path() / "t").string(), 1);
  ASSERT_TRUE(kv.has_value());
  auto ctx = std::make_shared<TableStoreContext>();
  ctx->config = [] { return TableStoreConfig{}; };
  // Without a key no cipher runs, so no cryptosystem is needed.
  const TableDB plain("plain", nullptr, ctx, *kv, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(plain.store_now(0, bv("k"), bv("v")).has_value());
  EXPECT_EQ(run(plain.load(0, bv("k")))->value(), b("v"));
  // Has keys but a null cryptosystem. Construction accepts that; the panic comes at the first
  // store or load that has to use the cipher.
  const TableDB keyed("keyed", nullptr, ctx, *kv, test::device_key(1), test::device_key(1), 1);
  test::LogCapture logs;
  EXPECT_THROW((void)keyed.store_now(0, bv("k"), bv("v")), Panic);
  EXPECT_THROW((void)run(keyed.load(0, bv("k"))), Panic);
  EXPECT_GE(logs.count_level(LogLevel::Error), 2u);
}

// ---- printable forms

TEST_F(TableCommitLockTest, PrintableFormsOfTablesAndTransactions) {
  const std::string table = "TableDB { opened_column_count: 2, unlocked_inner: TableDBUnlockedInner(table=tbl) }";
  EXPECT_EQ(fmt::format("{}", as_debug(*db)), table);
  EXPECT_EQ(fmt::format("{:#}", as_debug(*db)),
            "TableDB {\n    opened_column_count: 2,\n    unlocked_inner: TableDBUnlockedInner(table=tbl),\n}");
  // The pointer prints as the object it points to, without an address.
  EXPECT_EQ(fmt::format("{}", as_debug(db->unlocked_inner())), "TableDBUnlockedInner(table=tbl)");
  auto tx = db->transact();
  ASSERT_TRUE(tx.store_now(0, bv("k"), bv("SECRET")).has_value());
  ASSERT_TRUE(tx.delete_now(1, bv("k")).has_value());
  // The two staged operations appear as a count alone: neither the key nor the value is printed.
  EXPECT_EQ(fmt::format("{}", as_debug(tx)),
            "TableDBTransaction { db: " + table + ", inner: Mutex { data: TableDBTransactionInner(len=2) } }");
  // Rollback empties the transaction, and the printed form then drops the len field instead of
  // showing len=0.
  tx.rollback();
  EXPECT_EQ(fmt::format("{}", as_debug(tx)),
            "TableDBTransaction { db: " + table + ", inner: Mutex { data: TableDBTransactionInner() } }");
}

TEST(TablePrintableForms, BatchesShowKeysButNeverWrittenBytes) {
  std::string text_key = "k";
  DBTransaction batch;
  batch.put(0, text_key, bv("SECRET"));
  text_key = "changed";  // the batch holds its own copy
  batch.put(3, Bytes{0, 255}, Bytes{1, 2, 3});
  batch.delete_key(1, Bytes{1, 2});
  batch.delete_prefix(2, bv("$"));
  EXPECT_EQ(batch.ops[0].key, b("k"));
  // Keys are printed as byte numbers: "k" is 107 and "$" is 36. Insert has no field for the value,
  // and a prefix delete names its bytes "prefix".
  const std::string ops =
      "DBTransaction { ops: [Insert { col: 0, key: [107] }, Insert { col: 3, key: [0, 255] }, "
      "Delete { col: 1, key: [1, 2] }, DeletePrefix { col: 2, prefix: [36] }] }";
  EXPECT_EQ(fmt::format("{}", as_debug(batch)), ops);
  const DBTransactionError error{KvError::io(5, "disk gone"), batch};
  const std::string printed = fmt::format("{}", as_debug(error));
  EXPECT_EQ(printed, "DBTransactionError { error: Os { code: 5, message: \"disk gone\" }, transaction: " + ops + " }");
  // S, E, C are the bytes 83, 69, 67, so a leaked value would show in this form. The deleted key
  // [1, 2] ends with a bracket and does not match "1, 2, 3".
  for (std::string_view secret : {"83, 69, 67", "1, 2, 3"}) EXPECT_EQ(printed.find(secret), std::string::npos);
}

TEST(TablePrintableForms, TransactionStages) {
  // The order matters: the index in this list is also the stage's byte value, from Failed = 0 to
  // Commit = 4.
  const std::vector<std::pair<TransactionStage, std::string>> cases{{TransactionStage::Failed, "Failed"},
                                                                    {TransactionStage::Rollback, "Rollback"},
                                                                    {TransactionStage::Begin, "Begin"},
                                                                    {TransactionStage::End, "End"},
                                                                    {TransactionStage::Commit, "Commit"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [stage, name] = cases[i];
    EXPECT_EQ(fmt::format("{}", as_debug(stage)), name);
    EXPECT_EQ(transaction_stage_from_byte(static_cast<std::uint8_t>(i)), stage);
  }
  // One past the last stage: an unknown byte gives no value instead of a made-up stage.
  EXPECT_EQ(transaction_stage_from_byte(5), std::nullopt);
}

}  // namespace
}  // namespace brisel
