// The record lock tables: which acquisitions exclude which (both tables), the purpose bookkeeping
// a waiter finds when it runs, abandoned waits, the life of a record's lock object, and the slow-
// wait reports under the test's own clock and timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/tests/stepped_runtime.hpp"

namespace brisel {
namespace {

using ::testing::ValuesIn;
using testing::SteppedRuntime;

constexpr std::string_view kLogKey = "node-locks";

OpaqueRecordKey lock_key(std::uint8_t fill) { return OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, fill))}; }

enum class Acq { Exclusive, Watch, Transaction, Subkey0, Subkey1, Peek };

std::string acq_name(Acq a) {
  switch (a) {
    case Acq::Exclusive: return "Exclusive";
    case Acq::Watch: return "Watch";
    case Acq::Transaction: return "Transaction";
    case Acq::Subkey0: return "Subkey0";
    case Acq::Subkey1: return "Subkey1";
    case Acq::Peek: return "Peek";
  }
  return "?";
}

template <class Table>
struct AcqPurposes;
template <>
struct AcqPurposes<RecordLockTable> {
  static RecordLockPurpose whole(Acq a) {
    return a == Acq::Exclusive ? RecordLockPurpose::Create
           : a == Acq::Watch   ? RecordLockPurpose::Watch
                               : RecordLockPurpose::TransactBegin;
  }
  static SubkeyLockPurpose subkey() { return SubkeyLockPurpose::Set; }
};
template <>
struct AcqPurposes<StoreRecordLockTable> {
  static RecordStoreLockPurpose whole(Acq a) {
    return a == Acq::Exclusive ? RecordStoreLockPurpose::New
           : a == Acq::Watch   ? RecordStoreLockPurpose::Watch
                               : RecordStoreLockPurpose::TransactBegin;
  }
  static RecordStoreSubkeyLockPurpose subkey() { return RecordStoreSubkeyLockPurpose::Set; }
};

// One acquisition on the table, its guard kept type-erased.
template <class Table>
Task<std::shared_ptr<void>> acquire(Table& table, OpaqueRecordKey key, Acq a) {
  using P = AcqPurposes<Table>;
  switch (a) {
    case Acq::Exclusive:
    case Acq::Watch:
    case Acq::Transaction:
      co_return std::make_shared<typename Table::Guard>(co_await table.lock_record(key, P::whole(a)));
    case Acq::Subkey0:
    case Acq::Subkey1:
      co_return std::make_shared<typename Table::SubkeyGuard>(
          co_await table.lock_subkey(key, a == Acq::Subkey0 ? 0 : 1, P::subkey()));
    case Acq::Peek:
      co_return std::make_shared<typename Table::PeekGuard>(co_await table.peek_lock(key));
  }
  co_return nullptr;
}

struct ConflictCase {
  bool store_table;
  Acq held;
  Acq asked;
  bool waits;
};

std::string conflict_name(const ::testing::TestParamInfo<ConflictCase>& info) {
  return std::string(info.param.store_table ? "Store" : "Manager") + acq_name(info.param.held) + "Then" +
         acq_name(info.param.asked);
}

std::vector<ConflictCase> conflict_cases() {
  using enum Acq;
  const std::vector<Acq> all = {Exclusive, Watch, Transaction, Subkey0, Subkey1, Peek};
  // Rows: what is held; columns in the order of `all`: does the second acquisition wait?
  const std::vector<std::pair<Acq, std::vector<bool>>> manager = {
      {Exclusive, {true, true, true, true, true, true}},
      {Watch, {true, true, false, false, false, false}},
      {Transaction, {true, false, true, true, true, false}},
      {Subkey0, {true, false, true, true, false, false}},
      {Peek, {true, false, false, false, false, false}},
  };
  // In a store's table every whole-record purpose is exclusive.
  const std::vector<std::pair<Acq, std::vector<bool>>> store = {
      {Exclusive, {true, true, true, true, true, true}},
      {Watch, {true, true, true, true, true, true}},
      {Transaction, {true, true, true, true, true, true}},
      {Subkey0, {true, true, true, true, false, false}},
      {Peek, {true, true, true, false, false, false}},
  };
  std::vector<ConflictCase> out;
  for (const auto& [held, row] : manager) {
    for (std::size_t i = 0; i < all.size(); ++i) out.push_back({false, held, all[i], row[i]});
  }
  for (const auto& [held, row] : store) {
    for (std::size_t i = 0; i < all.size(); ++i) out.push_back({true, held, all[i], row[i]});
  }
  return out;
}

class RecordLockTableConflicts : public ::testing::TestWithParam<ConflictCase> {
 protected:
  template <class Table>
  void check(Table& table) {
    const auto& c = GetParam();
    SteppedRuntime rt;
    auto first = rt.start(acquire(table, lock_key(1), c.held));
    rt.settle();
    ASSERT_TRUE(first.is_finished());
    auto held = first.try_join();
    // Another record is never affected.
    auto other = rt.start(acquire(table, lock_key(2), c.asked));
    auto second = rt.start(acquire(table, lock_key(1), c.asked));
    rt.settle();
    EXPECT_TRUE(other.is_finished());
    EXPECT_EQ(second.is_finished(), !c.waits);
    held.reset();
    auto got = rt.join(second);
    EXPECT_TRUE(got.has_value());
    (void)rt.join(other);
  }
};

TEST_P(RecordLockTableConflicts, SecondAcquisitionWaitsOnlyWhereTheModesExclude) {
  if (GetParam().store_table) {
    StoreRecordLockTable table(kLogKey);
    check(table);
  } else {
    RecordLockTable table(kLogKey);
    check(table);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, RecordLockTableConflicts, ValuesIn(conflict_cases()), conflict_name);

TEST(RecordLockTable, PurposeBookkeepingIsDoneBeforeTheWaiterRuns) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  using State = RecordLockTable::PurposeState;
  {
    // A subkey waiter behind a whole-record lock finds only its own subkey when it runs.
    auto create = rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Create));
    ASSERT_TRUE(create);
    EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)), (State{RecordLockPurpose::Create, {}}));
    auto sub = rt.start(table.lock_subkey(lock_key(1), 3, SubkeyLockPurpose::Get));
    rt.settle();
    EXPECT_FALSE(sub.is_finished());
    create.reset();
    auto subkey_guard = rt.join(sub);
    ASSERT_TRUE(subkey_guard);
    EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)), (State{std::nullopt, {{3, SubkeyLockPurpose::Get}}}));
    // A transaction waiting for the subkey finds its own purpose and no subkeys.
    auto begin = rt.start(table.lock_record(lock_key(1), RecordLockPurpose::TransactBegin));
    rt.settle();
    EXPECT_FALSE(begin.is_finished());
    subkey_guard.reset();
    auto begin_guard = rt.join(begin);
    ASSERT_TRUE(begin_guard);
    EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)), (State{RecordLockPurpose::TransactBegin, {}}));
  }
  // Subkey 3 beside a watch: no whole-record purpose while the subkey is held; both empty after.
  auto watch = rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Watch));
  auto sub3 = rt.run(table.lock_subkey(lock_key(1), 3, SubkeyLockPurpose::Set));
  ASSERT_TRUE(watch && sub3);
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)), (State{std::nullopt, {{3, SubkeyLockPurpose::Set}}}));
  sub3.reset();
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)), (State{}));
}

TEST(RecordLockTable, LockRecordsOrdersMergesAndReleasesWhatAnAbandonedWaitTook) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  EXPECT_EQ(rt.run(table.lock_records({}, RecordLockPurpose::Open))->size(), 0u);
  {
    auto guards = rt.run(table.lock_records({lock_key(9), lock_key(3), lock_key(9), lock_key(5)}, RecordLockPurpose::Open));
    ASSERT_TRUE(guards);
    ASSERT_EQ(guards->size(), 3u);  // the repeated key is locked once
    EXPECT_EQ((*guards)[0].record(), lock_key(3));
    EXPECT_EQ((*guards)[1].record(), lock_key(5));
    EXPECT_EQ((*guards)[2].record(), lock_key(9));
  }
  testing::LogCapture logs;
  auto third = rt.run(table.lock_record(lock_key(3), RecordLockPurpose::Delete));
  ASSERT_TRUE(third);
  std::optional<StopSource> stop(std::in_place);
  auto op = rt.start(timeout_at_stop_token(stop->token(), table.lock_records({lock_key(3), lock_key(2), lock_key(1)},
                                                                             RecordLockPurpose::Close)));
  rt.settle();
  ASSERT_FALSE(op.is_finished());
  // The first two are held, with their purposes, while the third is awaited.
  EXPECT_FALSE(table.try_lock_record(lock_key(1), RecordLockPurpose::Open));
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(2))->whole_record_lock_purpose, RecordLockPurpose::Close);
  stop.reset();
  auto out = rt.join(op);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  EXPECT_TRUE(table.try_lock_record(lock_key(1), RecordLockPurpose::Open));
  EXPECT_TRUE(table.try_lock_record(lock_key(2), RecordLockPurpose::Open));
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)), std::nullopt);
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(3))->whole_record_lock_purpose, RecordLockPurpose::Delete);
  // The abandoned operation and the step it waited in report their unfinished recorders.
  std::size_t dropped_ops = 0, dropped_steps = 0;
  for (const auto& e : logs.events()) {
    if (e.message.find("DurationRecorder dropped with no recording") == std::string::npos) continue;
    dropped_ops += e.message.find("\"RecordLockTable::lock_records\"") != std::string::npos;
    dropped_steps += e.message.find("\"RecordLockTable::acquire_lifetime_write\"") != std::string::npos;
  }
  EXPECT_EQ(dropped_ops, 1u);
  EXPECT_EQ(dropped_steps, 1u);
}

TEST(RecordLockTable, PeeksCountAndALaterOperationGetsAFreshLock) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  std::weak_ptr<RecordLockTable::Lock> first;
  {
    auto a = rt.run(table.peek_lock(lock_key(4)));
    auto b = rt.run(table.peek_lock(lock_key(4)));
    auto sub = rt.run(table.lock_subkey(lock_key(4), 7, SubkeyLockPurpose::Get));
    ASSERT_TRUE(a && b && sub);
    auto lock = table.get_or_create_record_lock(lock_key(4));
    first = lock;
    EXPECT_EQ(lock->peek_count(), 2u);
    // An exclusive lock waits for the peeks.
    auto ex = rt.start(table.lock_record(lock_key(4), RecordLockPurpose::Delete));
    rt.settle();
    EXPECT_FALSE(ex.is_finished());
    a.reset();
    b.reset();
    sub.reset();
    EXPECT_EQ(lock->peek_count(), 0u);
    auto guard = rt.join(ex);
    ASSERT_TRUE(guard);
    EXPECT_EQ(table.get_record_lock_purposes(lock_key(4))->whole_record_lock_purpose, RecordLockPurpose::Delete);
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(table.live_entries(), 0u);
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(4)), std::nullopt);
  auto fresh = table.get_or_create_record_lock(lock_key(4));
  EXPECT_EQ(fresh->peek_count(), 0u);
  EXPECT_EQ(fresh->purpose_state(), RecordLockTable::PurposeState{});
}

TEST(RecordLockTable, TryFormsTakeAllOrNothing) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  auto watch = table.try_lock_record(lock_key(1), RecordLockPurpose::Watch);
  ASSERT_TRUE(watch);
  // A second watch fails and leaves no lifetime hold behind: an exclusive lock is still refused
  // only because of the first watch.
  EXPECT_FALSE(table.try_lock_record(lock_key(1), RecordLockPurpose::Snapshot));
  EXPECT_TRUE(table.try_lock_subkey(lock_key(1), 0, SubkeyLockPurpose::Get));
  {
    auto begin = table.try_lock_record(lock_key(2), RecordLockPurpose::TransactBegin);
    ASSERT_TRUE(begin);
    EXPECT_FALSE(table.try_lock_subkey(lock_key(2), 0, SubkeyLockPurpose::Get));
    EXPECT_FALSE(table.try_lock_records({lock_key(3), lock_key(2)}, RecordLockPurpose::TransactSet));
    EXPECT_TRUE(table.try_peek_records({lock_key(2), lock_key(3)}));
  }
  // Key 3 was released with the failed attempt.
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(3)), std::nullopt);
  watch.reset();
  auto all = table.try_lock_records({lock_key(2), lock_key(1)}, RecordLockPurpose::Delete);
  ASSERT_TRUE(all);
  EXPECT_FALSE(table.try_peek_records({lock_key(5), lock_key(1)}));
  EXPECT_EQ(table.live_entries(), 2u);
}

// A batch tried at once is taken in the order given: a key given twice finds its record already
// held by the same call, which must count as taken, in every mode, and not as contended.
TEST(RecordLockTable, ATriedBatchTakesAKeyGivenTwiceOnceInTheOrderGiven) {
  for (const RecordLockPurpose purpose :
       {RecordLockPurpose::Delete, RecordLockPurpose::Snapshot, RecordLockPurpose::TransactSet}) {
    SCOPED_TRACE(std::string(record_lock_purpose_name(purpose)));
    RecordLockTable table(kLogKey);
    {
      auto taken = table.try_lock_records({lock_key(2), lock_key(1), lock_key(2)}, purpose);
      ASSERT_TRUE(taken);
      ASSERT_EQ(taken->size(), 2u);
      EXPECT_EQ((*taken)[0].record(), lock_key(2));
      EXPECT_EQ((*taken)[1].record(), lock_key(1));
      // Held by the batch: another try of either record is refused.
      EXPECT_FALSE(table.try_lock_record(lock_key(2), purpose));
      EXPECT_FALSE(table.try_lock_records({lock_key(3), lock_key(1)}, purpose));
    }
    // Everything went with the guards, the failed try's record 3 included.
    EXPECT_TRUE(table.try_lock_records({lock_key(1), lock_key(2), lock_key(3)}, RecordLockPurpose::Delete));
  }
}

// The table finds a record by its key's first 32 bytes held in place and only then by what
// follows: keys that differ only past there, only in their kind, only in their length or only in
// their last word are still separate records, and a key equal in every part finds its own.
TEST(RecordLockTable, KeysThatDifferAnywhereAreSeparateRecords) {
  const auto key = [](std::string_view kind, Bytes bytes) {
    FourCC code;
    std::copy(kind.begin(), kind.end(), code.bytes.begin());
    return OpaqueRecordKey{code, BareOpaqueRecordKey(std::move(bytes))};
  };
  Bytes long_a(40, 7), long_b(40, 7);
  long_b[39] = 8;
  Bytes last_word(32, 7);
  last_word[31] = 9;
  struct Case {
    std::string name;
    OpaqueRecordKey a, b;
  };
  const std::vector<Case> cases = {
      {"past the 32nd byte", key("BRS0", long_a), key("BRS0", long_b)},
      {"kind", key("BRS0", Bytes(32, 7)), key("ZZZ0", Bytes(32, 7))},
      {"length (a prefix)", key("BRS0", Bytes(32, 7)), key("BRS0", long_a)},
      {"length (short keys)", key("BRS0", Bytes(3, 7)), key("BRS0", Bytes(4, 7))},
      {"last word", key("BRS0", Bytes(32, 7)), key("BRS0", last_word)},
  };
  for (const auto& c : cases) {
    // Either key first: a lookup lands on the entry at or after its key, which may be the other.
    for (const bool a_first : {true, false}) {
      SCOPED_TRACE(c.name + (a_first ? ", a first" : ", b first"));
      const OpaqueRecordKey& first = a_first ? c.a : c.b;
      const OpaqueRecordKey& second = a_first ? c.b : c.a;
      RecordLockTable table(kLogKey);
      auto both = table.try_lock_records({first, second}, RecordLockPurpose::Delete);
      ASSERT_TRUE(both);
      ASSERT_EQ(both->size(), 2u);
      EXPECT_EQ((*both)[0].record(), first);
      EXPECT_EQ((*both)[1].record(), second);
      EXPECT_NE((*both)[0].record_lock(), (*both)[1].record_lock());
      EXPECT_EQ(table.live_entries(), 2u);
      // The same keys again, copied: each finds its own held record.
      const OpaqueRecordKey first_again = first, second_again = second;
      EXPECT_FALSE(table.try_lock_record(first_again, RecordLockPurpose::Delete));
      EXPECT_FALSE(table.try_lock_record(second_again, RecordLockPurpose::Delete));
      EXPECT_EQ(table.get_or_create_record_lock(second_again), (*both)[1].record_lock());
    }
  }
}

TEST(RecordLockTable, AWriterThatLeavesTheQueueLetsTheReadersBehindItIn) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  auto peek = rt.run(table.peek_lock(lock_key(1)));
  ASSERT_TRUE(peek);
  std::optional<StopSource> stop(std::in_place);
  auto writer = rt.start(timeout_at_stop_token(stop->token(), table.lock_record(lock_key(1), RecordLockPurpose::Delete)));
  rt.settle();
  ASSERT_FALSE(writer.is_finished());
  // Readers that come after a waiting writer wait behind it.
  EXPECT_FALSE(table.try_lock_subkey(lock_key(1), 0, SubkeyLockPurpose::Get));
  auto reader = rt.start(table.lock_subkey(lock_key(1), 0, SubkeyLockPurpose::Get));
  rt.settle();
  EXPECT_FALSE(reader.is_finished());
  stop.reset();
  auto abandoned = rt.join(writer);
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(abandoned->has_value());
  auto sub = rt.join(reader, std::chrono::seconds(2));
  ASSERT_TRUE(sub);
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(1)),
            (RecordLockTable::PurposeState{std::nullopt, {{0, SubkeyLockPurpose::Get}}}));
}

TEST(RecordLockTable, WaitersAreServedInArrivalOrderReadersAtTheFrontTogether) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  auto held = std::make_shared<RecordLockTable::Guard>(*rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Create)));
  // Arrival order: two peeks, an exclusive lock, a peek, an exclusive lock, then twelve more
  // exclusive locks.
  std::vector<Acq> order = {Acq::Peek, Acq::Peek, Acq::Exclusive, Acq::Peek, Acq::Exclusive};
  for (int i = 0; i < 12; ++i) order.push_back(Acq::Exclusive);
  std::vector<MustJoinHandle<std::shared_ptr<void>>> waiters;
  for (Acq a : order) {
    waiters.push_back(rt.start(acquire(table, lock_key(1), a)));
    rt.settle();
    ASSERT_FALSE(waiters.back().is_finished());
  }
  // Each step releases what the previous one granted; these are the waiters it then lets in.
  const std::vector<std::vector<std::size_t>> steps = {{0, 1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9},
                                                       {10}, {11}, {12}, {13}, {14}, {15}, {16}};
  std::vector<std::shared_ptr<void>> granted;
  std::size_t next = 0;
  for (const auto& step : steps) {
    held.reset();
    granted.clear();
    rt.settle();
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      const bool in_step = std::find(step.begin(), step.end(), i) != step.end();
      if (i < next) continue;
      EXPECT_EQ(waiters[i].is_finished(), in_step) << "waiter " << i;
    }
    for (std::size_t i : step) {
      auto g = waiters[i].try_join();
      ASSERT_TRUE(g);
      granted.push_back(*g);
    }
    next = step.back() + 1;
  }
  granted.clear();
  EXPECT_TRUE(table.try_lock_record(lock_key(1), RecordLockPurpose::Create));
}

TEST(RecordLockTable, AnAbandonedWatchGivesBackItsLifetimeHoldAndLeavesTheHoldersPurpose) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  auto watch = rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Watch));
  ASSERT_TRUE(watch);
  std::optional<StopSource> stop(std::in_place);
  // Takes the lifetime lock for reading, then waits for the watch lock.
  auto second = rt.start(timeout_at_stop_token(stop->token(), table.lock_record(lock_key(1), RecordLockPurpose::Snapshot)));
  rt.settle();
  ASSERT_FALSE(second.is_finished());
  auto create = rt.start(table.lock_record(lock_key(1), RecordLockPurpose::Create));
  rt.settle();
  EXPECT_FALSE(create.is_finished());
  stop.reset();
  auto abandoned = rt.join(second);
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(abandoned->has_value());
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(1))->whole_record_lock_purpose, RecordLockPurpose::Watch);
  rt.settle();
  EXPECT_FALSE(create.is_finished());  // the first watch still holds the lifetime lock
  watch.reset();
  auto created = rt.join(create, std::chrono::seconds(2));
  ASSERT_TRUE(created);
  EXPECT_EQ(table.get_record_lock_purposes(lock_key(1))->whole_record_lock_purpose, RecordLockPurpose::Create);
}

// The printable forms of a record's lock and of the table: the locks held show "<locked>", and the
// same state prints the same text twice.
TEST(RecordLockTable, PrintableFormsShowWhatIsHeld) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  auto lock = table.get_or_create_record_lock(lock_key(1));
  auto held = rt.run(table.lock_subkey(lock_key(1), 5, SubkeyLockPurpose::Set));
  ASSERT_TRUE(held);
  const std::string text = lock->debug_string();
  EXPECT_EQ(text,
            R"(RecordLock { registry: BriselComponentRegistry { log_key: "node-locks", .. }, )"
            "record: BRS0:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE, "
            "lifetime_lock: AsyncRwLock { inner: RwLock { data: () } }, "
            "transaction_lock: AsyncRwLock { inner: RwLock { data: () } }, "
            "watch_lock: AsyncMutex { inner: Mutex { data: () } }, "
            "inner: Mutex { data: RecordLockInner { subkey_lock_table: {5: AsyncMutex { inner: Mutex { data: <locked> } }}, "
            "purpose_state: RecordLockPurposeState { whole_record_lock_purpose: None, subkey_lock_purpose: {5: Set} }, "
            "peek_count: 0 } } }");
  EXPECT_EQ(lock->debug_string(), text);
  EXPECT_EQ(table.debug_string(), "RecordLockTable { inner: Mutex { data: RecordLockTableInner { record_lock_table: "
                                  "{BRS0:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE: (Weak)} } } }");
  // A writer holding the lifetime lock.
  held.reset();
  auto whole = rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Delete));
  EXPECT_NE(lock->debug_string().find("lifetime_lock: AsyncRwLock { inner: RwLock { data: <locked> } }, "
                                      "transaction_lock: AsyncRwLock { inner: RwLock { data: () } }"),
            std::string::npos)
      << lock->debug_string();
}

TEST(RecordLockTable, ASubkeysLockLeavesWithItsLastHolderOrWaiter) {
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  auto lock = table.get_or_create_record_lock(lock_key(1));
  // The subkey mutexes the lock's printable form lists.
  const auto subkey_locks = [&] {
    const std::string text = lock->debug_string();
    const auto from = text.find("subkey_lock_table: ");
    const auto to = text.find(", purpose_state: ");
    if (from == std::string::npos || to == std::string::npos) return std::string("?");
    const std::string subkeys = text.substr(from, to - from);
    std::size_t n = 0;
    for (auto at = subkeys.find("AsyncMutex"); at != std::string::npos; at = subkeys.find("AsyncMutex", at + 1)) ++n;
    return std::to_string(n);
  };
  EXPECT_EQ(subkey_locks(), "0");
  auto held = rt.run(table.lock_subkey(lock_key(1), 5, SubkeyLockPurpose::Get));
  ASSERT_TRUE(held);
  std::optional<StopSource> stop(std::in_place);
  auto waiter = rt.start(timeout_at_stop_token(stop->token(), table.lock_subkey(lock_key(1), 5, SubkeyLockPurpose::Set)));
  auto other = rt.start(timeout_at_stop_token(stop->token(), table.lock_subkey(lock_key(1), 6, SubkeyLockPurpose::Set)));
  rt.settle();
  ASSERT_FALSE(waiter.is_finished());
  ASSERT_TRUE(other.is_finished());
  EXPECT_EQ(subkey_locks(), "2");
  (void)other.try_join();
  EXPECT_EQ(subkey_locks(), "1");
  stop.reset();
  (void)rt.join(waiter);
  EXPECT_EQ(subkey_locks(), "1");  // still held
  held.reset();
  EXPECT_EQ(subkey_locks(), "0");
  EXPECT_EQ(lock->purpose_state(), RecordLockTable::PurposeState{});
}

// Slow waits under the test's clock: the timer fires when the test says so.
class RecordLockTableSlowWaits : public ::testing::Test {
 protected:
  RecordLockTableSlowWaits() {
    previous_ = set_duration_timing(DurationTiming{
        [now = now_] { return now->load(); },
        [token = timer_->token()](std::uint32_t ms) -> boost::asio::awaitable<void> {
          (void)ms;
          co_await token.wait();
        }});
  }
  ~RecordLockTableSlowWaits() override { set_duration_timing(std::move(previous_)); }

  std::size_t lines_with(const testing::LogCapture& logs, std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      n += e.target == "stor" && e.log_key == kLogKey && e.message.find(text) != std::string::npos;
    }
    return n;
  }

  static constexpr Timestamp kStart = 1'000'000'000'000;
  std::shared_ptr<std::atomic<Timestamp>> now_ = std::make_shared<std::atomic<Timestamp>>(kStart);
  std::optional<StopSource> timer_{std::in_place};
  DurationTiming previous_;
};

TEST_F(RecordLockTableSlowWaits, TwelveSecondsLogsBothReportsNineNone) {
  testing::LogCapture logs;
  RecordLockTable table(kLogKey);
  SteppedRuntime rt;
  {
    auto held = rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Open));
    auto waiter = rt.start(table.lock_subkey(lock_key(1), 2, SubkeyLockPurpose::Get));
    rt.settle();
    now_->store(kStart + 9'000'000);
    held.reset();
    ASSERT_TRUE(rt.join(waiter));
    EXPECT_EQ(lines_with(logs, "Duration limit exceeded"), 0u);
    EXPECT_EQ(lines_with(logs, "Excessive duration"), 0u);
  }
  now_->store(kStart);
  auto held = rt.run(table.lock_record(lock_key(1), RecordLockPurpose::Open));
  auto waiter = rt.start(table.lock_record(lock_key(1), RecordLockPurpose::Close));
  rt.settle();
  now_->store(kStart + 10'000'000);
  timer_.reset();  // the tenth second
  rt.settle();
  EXPECT_EQ(lines_with(logs, "RecordLockTable::lock_record lifetime_lock write_arc: Duration limit exceeded: 10.000s"),
            1u);
  now_->store(kStart + 12'000'000);
  held.reset();
  ASSERT_TRUE(rt.join(waiter));
  EXPECT_EQ(lines_with(logs, "RecordLockTable::lock_record lifetime_lock write_arc: Excessive duration: 12.000s"), 1u);
  EXPECT_EQ(lines_with(logs, "Duration limit exceeded"), 1u);
}

}  // namespace
}  // namespace brisel
