// Table transactions: atomic commit (also under an engine failure), the completed state, the
// drop report and rollback.
#include <thread>

#include <gtest/gtest.h>

#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

using test::b;
using test::bv;
using test::run;

using TableTransactionTest = test::OpenTableTest;

// The seven staged operations span two columns, and the last one queued for a key decides what the
// commit leaves behind: "a" ends as "2", "c" ends absent. Reads through db go past the open
// transaction, so the checks before the commit still see the old rows.
TEST_F(TableTransactionTest, NothingIsVisibleBeforeCommitEverythingAfter) {
  ASSERT_TRUE(db->store_now(0, bv("gone"), bv("x")).has_value());
  auto tx = db->transact();
  ASSERT_TRUE(run(tx.store(0, bv("a"), bv("1"))).has_value());
  ASSERT_TRUE(run(tx.store(0, bv("a"), bv("2"))).has_value());  // later wins
  ASSERT_TRUE(run(tx.store(1, bv("b"), bv("3"))).has_value());
  ASSERT_TRUE(run(tx.store(1, bv("c"), bv("4"))).has_value());
  ASSERT_TRUE(run(tx.delete_(1, bv("c"))).has_value());          // store then delete: absent
  ASSERT_TRUE(run(tx.delete_(0, bv("gone"))).has_value());
  ASSERT_TRUE(run(tx.delete_(0, bv("never-there"))).has_value());
  // The length counts queued operations, not distinct keys: both stores to "a" count, and so does
  // the delete of a key that was never there.
  EXPECT_NE(tx.debug_string().find("TableDBTransactionInner(len=7)"), std::string::npos) << tx.debug_string();
  EXPECT_EQ(*db->load_now(0, bv("a")), std::nullopt);
  EXPECT_EQ(*db->load_now(0, bv("gone")), std::optional<Bytes>(b("x")));
  ASSERT_TRUE(run(tx.commit()).has_value());
  EXPECT_EQ(*db->load_now(0, bv("a")), std::optional<Bytes>(b("2")));
  EXPECT_EQ(*db->load_now(1, bv("b")), std::optional<Bytes>(b("3")));
  EXPECT_EQ(*db->load_now(1, bv("c")), std::nullopt);
  EXPECT_EQ(*db->load_now(0, bv("gone")), std::nullopt);
  // The completed state prints without a length, so this also shows that the handle stays usable
  // for queries after its batch is gone.
  EXPECT_NE(tx.debug_string().find("TableDBTransactionInner()"), std::string::npos);
}

// Completion is reached here through an empty commit. From then on each call returns an error
// value, and neither the refusals nor the end of a handle may write a log line.
TEST_F(TableTransactionTest, CompletedTransactionRefusesEverything) {
  test::LogCapture logs;
  auto tx = db->transact();
  ASSERT_TRUE(tx.commit_now().has_value());  // empty: succeeds, no log
  EXPECT_EQ(tx.store_now(0, bv("k"), bv("v")).error(), BriselAPIError::generic("store failed, transaction already completed"));
  // The JSON store shares the text of the plain store, so a caller can't tell the two apart by the
  // error.
  EXPECT_EQ(tx.store_json_now(0, bv("k"), std::string("v")).error(),
            BriselAPIError::generic("store failed, transaction already completed"));
  EXPECT_EQ(tx.delete_now(0, bv("k")).error(), BriselAPIError::generic("delete failed, transaction already completed"));
  EXPECT_EQ(tx.commit_now().error(), BriselAPIError::generic("transaction already completed"));
  { auto copy = tx; }
  // tx is still alive here, so this covers the refused calls and the end of the copy above.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TableTransactionTest, ColumnCheckLeavesTheTransactionOpen) {
  auto tx = db->transact();
  // Columns count from zero, so with two opened columns 2 is the first index out of range and 1
  // the last valid one.
  EXPECT_EQ(tx.store_now(2, bv("k"), bv("v")).error(), BriselAPIError::generic("Column exceeds opened column count 2 >= 2"));
  EXPECT_EQ(tx.delete_now(9, bv("k")).error(), BriselAPIError::generic("Column exceeds opened column count 9 >= 2"));
  // A refused operation neither completes the transaction nor spoils it: the valid store that
  // follows still commits.
  EXPECT_FALSE(tx.is_completed());
  ASSERT_TRUE(tx.store_now(1, bv("k"), bv("v")).has_value());
  ASSERT_TRUE(tx.commit_now().has_value());
  EXPECT_EQ(*db->load_now(1, bv("k")), std::optional<Bytes>(b("v")));
}

TEST_F(TableTransactionTest, EngineFailureLosesTheBatchAtomically) {
  // The old row makes an undo visible: the batch first overwrites "a" and later deletes it, so
  // anything but "old-a" afterwards would be a partial write.
  ASSERT_TRUE(db->store_now(0, bv("a"), bv("old-a")).has_value());
  auto tx = db->transact();
  ASSERT_TRUE(tx.store_now(0, bv("a"), bv("new-a")).has_value());
  ASSERT_TRUE(tx.store_now(0, bv("b"), bv("new-b")).has_value());
  ASSERT_TRUE(tx.delete_now(0, bv("a")).has_value());
  ASSERT_TRUE(tx.store_now(1, bv("c"), bv("new-c")).has_value());
  test::LogCapture logs;
  // Positions count from one, so 3 is the delete of "a", and the store to column 1 comes after the
  // failure.
  kv->inject_write_failure_at(3);  // the first two operations were already applied
  auto r = tx.commit_now();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BriselAPIError::Kind::Generic);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // engine's own text after the prefix is left open.
  EXPECT_EQ(r.error().message().rfind("commit failed, transaction lost: TransactionError { error: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(*db->load_now(0, bv("a")), std::optional<Bytes>(b("old-a")));
  EXPECT_EQ(*db->load_now(0, bv("b")), std::nullopt);
  EXPECT_EQ(*db->load_now(1, bv("c")), std::nullopt);
  EXPECT_TRUE(tx.is_completed());
  EXPECT_EQ(logs.count("commit failed, transaction lost: DBTransactionError", LogLevel::Error), 1u);
  { auto moved = std::move(tx); }
  // The block above ends the moved handle while the capture still listens. Left to the end of the
  // test, tx would outlive logs, which is declared after it, and a drop report would go unseen.
  EXPECT_EQ(logs.count("Dropped transaction"), 0u);  // no drop report after a failed commit
  EXPECT_EQ(logs.count_level(LogLevel::Error), 1u);
}

// The report belongs to the transaction, not to the handle: it comes once, when the last copy
// goes.
TEST_F(TableTransactionTest, DroppedOpenTransactionLogsOnceAndWritesNothing) {
  test::LogCapture logs;
  {
    auto tx = db->transact();
    ASSERT_TRUE(tx.store_now(0, bv("k"), bv("v")).has_value());
    auto copy = tx;  // several handles, one report
  }
  { auto empty = db->transact(); }
  // One report comes from the pair tx and copy, the other from the empty transaction, which must
  // be finished too even though it has nothing to lose.
  EXPECT_EQ(logs.count("Dropped transaction without commit or rollback", LogLevel::Error), 2u);
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.target, "tstore");
    EXPECT_EQ(l.log_key, "node-7");
  }
  EXPECT_EQ(*db->load_now(0, bv("k")), std::nullopt);
}

TEST_F(TableTransactionTest, RollbackDiscardsAndEndsQuietly) {
  test::LogCapture logs;
  {
    auto tx = db->transact();
    ASSERT_TRUE(tx.store_now(0, bv("k"), bv("v")).has_value());
    // Rollback completes the transaction, which is what keeps its end at the closing brace from
    // being reported as a drop.
    tx.rollback();
    tx.rollback();  // a completed transaction stays as it is
    EXPECT_TRUE(tx.is_completed());
    // The texts are the same as after a commit, so the error doesn't tell which way the
    // transaction ended.
    EXPECT_EQ(tx.store_now(0, bv("k"), bv("v")).error().message(), "store failed, transaction already completed");
    EXPECT_EQ(tx.commit_now().error().message(), "transaction already completed");
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(*db->load_now(0, bv("k")), std::nullopt);
}

// Each thread owns one key and writes the same value to it in both columns. Whatever the
// interleaving, the columns must agree at the end and hold that thread's last commit.
TEST_F(TableTransactionTest, ConcurrentCommitsOnOneTableAreEachAtomic) {
  constexpr int kThreads = 4, kCommits = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommits; ++i) {
        auto tx = db->transact();
        const std::string v = fmt::format("{}-{}", t, i);
        // A failed ASSERT returns from the lambda only, so it ends this thread's loop and the
        // joins below still happen.
        ASSERT_TRUE(tx.store_now(0, b(fmt::format("x{}", t)), b(v)).has_value());
        ASSERT_TRUE(tx.store_now(1, b(fmt::format("x{}", t)), b(v)).has_value());
        ASSERT_TRUE(tx.commit_now().has_value());
      }
    });
  }
  // Joining comes before the reads, so they see final values, and before the vector dies, since
  // destroying a joinable std::thread ends the process.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const Bytes k = b(fmt::format("x{}", t));
    EXPECT_EQ(*db->load_now(0, k), *db->load_now(1, k));
    // A thread's commits follow one another, so the last value wins: thread 2 must leave "2-24"
    // under "x2".
    EXPECT_EQ(*db->load_now(0, k), std::optional<Bytes>(b(fmt::format("{}-{}", t, kCommits - 1))));
  }
}

// Two tables committed in order by one job: the second is written only after the first was.
class TableTransactionPairTest : public test::OpenTableTest {
 protected:
  // The base setup has to run first because the second database is placed in its scratch folder. A
  // file of its own lets a test make one table fail and not the other.
  void SetUp() override {
    test::OpenTableTest::SetUp();
    auto opened = KeyValueDatabase::open((dir.path() / "u").string(), 2);
    ASSERT_TRUE(opened.has_value());
    kv2 = *opened;
    auto ctx = std::make_shared<TableStoreContext>();
    ctx->log_key = "node-7";
    ctx->config = [] { return TableStoreConfig{}; };
    db2.emplace("tbl2", test::table_cryptosystem(), ctx, kv2, test::device_key(3), test::device_key(3), 2);
  }

  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  // Both transactions end on return, so a caller's log capture also sees any drop report.
  std::pair<APIResult<void>, APIResult<void>> commit_pair(std::string_view first_value, std::string_view second_value) {
    auto first = db->transact();
    auto second = db2->transact();
    EXPECT_TRUE(first.store_now(0, bv("k"), bv(first_value)).has_value());
    EXPECT_TRUE(second.store_now(0, bv("k"), bv(second_value)).has_value());
    auto out = run(TableDBTransaction::commit_in_order(first, second));
    // Both must be completed whatever the outcome, including a second transaction that was never
    // written.
    EXPECT_TRUE(first.is_completed());
    EXPECT_TRUE(second.is_completed());
    return out;
  }

  std::shared_ptr<KeyValueDatabase> kv2;
  std::optional<TableDB> db2;
};

TEST_F(TableTransactionPairTest, BothTablesAreWrittenEachAtomically) {
  auto [first, second] = commit_pair("1", "2");
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(*db->load_now(0, bv("k")), std::optional<Bytes>(b("1")));
  EXPECT_EQ(*db2->load_now(0, bv("k")), std::optional<Bytes>(b("2")));
}

TEST_F(TableTransactionPairTest, AFailedFirstLeavesTheSecondUnwritten) {
  test::LogCapture logs;
  // Each transaction holds a single store, so position 1 hits the only write of the first table.
  kv->inject_write_failure_at(1);
  auto [first, second] = commit_pair("1", "2");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message().rfind("commit failed, transaction lost: ", 0), 0u) << first.error().message();
  ASSERT_FALSE(second.has_value());
  // The second result has its own text, which tells "not attempted" apart from a commit that the
  // engine refused.
  EXPECT_EQ(second.error().message(), "commit not written, the transaction before it failed");
  EXPECT_EQ(*db->load_now(0, bv("k")), std::nullopt);
  EXPECT_EQ(*db2->load_now(0, bv("k")), std::nullopt);
  // Only the failed first commit logs an error; the skipped second one adds neither an error nor a
  // drop report.
  EXPECT_EQ(logs.count_level(LogLevel::Error), 1u);
}

// The pair is ordered, not atomic as a whole: a failure in the second table doesn't undo the
// first, so a caller must cope with the first table being ahead.
TEST_F(TableTransactionPairTest, AFailedSecondKeepsTheFirst) {
  test::LogCapture logs;
  kv2->inject_write_failure_at(1);
  auto [first, second] = commit_pair("1", "2");
  EXPECT_TRUE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message().rfind("commit failed, transaction lost: ", 0), 0u) << second.error().message();
  EXPECT_EQ(*db->load_now(0, bv("k")), std::optional<Bytes>(b("1")));
  EXPECT_EQ(*db2->load_now(0, bv("k")), std::nullopt);
}

TEST_F(TableTransactionPairTest, CompletedOrEmptyTransactions) {
  {
    auto first = db->transact();
    auto second = db2->transact();
    ASSERT_TRUE(second.store_now(0, bv("k"), bv("2")).has_value());
    auto [a, b2] = run(TableDBTransaction::commit_in_order(first, second));  // an empty first writes nothing
    EXPECT_TRUE(a.has_value());
    EXPECT_TRUE(b2.has_value());
    EXPECT_EQ(*db2->load_now(0, bv("k")), std::optional<Bytes>(b("2")));
  }
  {
    auto first = db->transact();
    auto second = db2->transact();
    ASSERT_TRUE(first.commit_now().has_value());
    ASSERT_TRUE(second.store_now(0, bv("k"), bv("3")).has_value());
    // A first transaction that is already completed counts as failed, even though its own commit
    // succeeded, so the second is completed without being written.
    auto [a, b2] = run(TableDBTransaction::commit_in_order(first, second));
    EXPECT_EQ(a.error(), BriselAPIError::generic("transaction already completed"));
    EXPECT_FALSE(b2.has_value());
    EXPECT_TRUE(second.is_completed());
    // The "2" from the block above is still there, which shows that the staged "3" was discarded.
    EXPECT_EQ(*db2->load_now(0, bv("k")), std::optional<Bytes>(b("2")));
  }
}

}  // namespace
}  // namespace brisel
