// The record index: the change log's merge rules, the subkey cache's two bounds, making room
// (never at the cost of the records being written), commit and rollback (subkeys first; a half
// commit keeps what reached the disk), loading, and a seeded model run.
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "brisel-core/tests/record_store/record_store_fixture.hpp"

namespace brisel {
namespace {

using namespace rs_test;
using Index = RecordIndex<RemoteRecordDetail>;
using Rec = RemoteRecord;

// The timestamp is what tells two versions of a record apart here: the merge test reads 100, 200
// or 300 back from the log to see which version it kept.
Rec touched(std::uint16_t o_cnt, Timestamp ts) { return new_record(o_cnt, ts); }

// ---- merge rules ----

enum Op { C, U, X };

// Logs two changes in a row on one key and checks what the log then holds. The log keeps at most
// one entry per key, so the second change has to be folded into the first.
TEST(RecordIndexLog, RecordMergeTable) {
  StoreTables tables;
  // `variant` is the index of the change type left in the log: 0 create, 1 update, 2 delete. An
  // empty one means that no entry is left. `refused` marks a pair that cannot follow one another,
  // which logs an error.
  struct Case { Op first, second; std::optional<std::size_t> variant; bool refused; };
  // Create then delete cancels out, since the tables never saw the record. Delete then create
  // becomes an update, because the log still has to carry the old version it would have removed. A
  // refused pair keeps the kind of its first change: update then create stays 1, delete then
  // update stays 2.
  const Case cases[] = {
      {C, C, 0, true}, {C, U, 0, false}, {C, X, std::nullopt, false},
      {U, C, 1, true}, {U, U, 1, false}, {U, X, 2, false},
      {X, C, 1, false}, {X, U, 2, true}, {X, X, 2, true},
  };
  for (const auto& c : cases) {
    // Capturing anew for each pair keeps the error count below tied to this pair alone.
    test::LogCapture logs;
    auto index = tables.open_index(small_limits());
    const auto key = table_key(1);
    const Rec a = touched(2, 100), b = touched(2, 200), d = touched(2, 300);
    // One call shape for the three operations: a create ignores the older version and its size, a
    // delete ignores the newer one.
    auto apply = [&](Op op, const Rec& newer, const Rec& older, std::uint64_t new_size, std::uint64_t old_size) {
      switch (op) {
        case C: index->add_uncommitted_record_create(key, newer, new_size); break;
        case U: index->add_uncommitted_record_update(key, newer, new_size, older, old_size); break;
        case X: index->add_uncommitted_record_delete(key, older, old_size, true); break;
      }
    };
    // The two calls form one history, a (size 10) to b (20) to d (30), so the old side of the
    // second change is the new side of the first. A merge that kept the wrong side would show b's
    // 200 or 20 in the checks below.
    apply(c.first, b, a, 20, 10);
    apply(c.second, d, b, 30, 20);
    const auto& log = index->uncommitted_record_changes();
    EXPECT_EQ(logs.count("uncommitted log", LogLevel::Error), c.refused ? 1u : 0u) << c.first << c.second;
    if (!c.variant) {
      EXPECT_TRUE(log.empty()) << c.first << c.second;
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    const auto& entry = log.begin()->second;
    EXPECT_EQ(entry.index(), *c.variant) << c.first << c.second;
    // For a refused pair the kind of entry is all that is checked; the content checks below
    // describe valid merges.
    if (c.refused) continue;
    // Old side from the first change, new side from the last.
    if (auto* u = std::get_if<RecordChangeUpdate<RemoteRecordDetail>>(&entry)) {
      // Reached by update then update and by delete then create. Both span the whole history, from
      // a (timestamp 100, size 10) to d (300, 30).
      EXPECT_EQ(u->new_record.last_touched_ts, 300u);
      EXPECT_EQ(u->new_record_size, 30u);
      EXPECT_EQ(u->old_record_size, 10u);
      EXPECT_EQ(u->old_record.last_touched_ts, 100u);
    }
    if (auto* cr = std::get_if<RecordChangeCreate<RemoteRecordDetail>>(&entry)) {
      EXPECT_EQ(cr->new_record_size, 30u);
    }
    if (auto* x = std::get_if<RecordChangeDelete<RemoteRecordDetail>>(&entry)) {
      // Update then delete: the delete was logged with b as its old version, yet the entry must
      // name a, the version from before the first change. The `is_lru` flag comes from the delete.
      EXPECT_EQ(x->old_record.last_touched_ts, 100u);
      EXPECT_TRUE(x->is_lru);
    }
  }
}

// The same nine pairs for subkey values. These entries hold the data itself and no separate sizes,
// and the old data is optional, so the old side is compared as an optional.
TEST(RecordIndexLog, SubkeyMergeTable) {
  StoreTables tables;
  struct Case { Op first, second; std::optional<std::size_t> variant; bool refused; };
  const Case cases[] = {
      {C, C, 0, true}, {C, U, 0, false}, {C, X, std::nullopt, false},
      {U, C, 1, true}, {U, U, 1, false}, {U, X, 2, false},
      {X, C, 1, false}, {X, U, 2, true}, {X, X, 2, true},
  };
  // Three values with different sequence numbers and lengths, so a merge that keeps the middle
  // one, v2, is noticed.
  const auto v1 = record_data(value(1, 10)), v2 = record_data(value(2, 20)), v3 = record_data(value(3, 30));
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto index = tables.open_index(small_limits());
    const SubkeyTableKey key{record_key(1), 2};
    auto apply = [&](Op op, const SharedRecordData& newer, const SharedRecordData& older) {
      switch (op) {
        case C: index->add_uncommitted_subkey_create(key, newer); break;
        case U: index->add_uncommitted_subkey_update(key, newer, older); break;
        case X: index->add_uncommitted_subkey_delete(key, older, true); break;
      }
    };
    // Again one chained history, v1 to v2 to v3: a merged update must read v1 to v3, and a merged
    // delete must remember v1 rather than v2.
    apply(c.first, v2, v1);
    apply(c.second, v3, v2);
    const auto& log = index->uncommitted_subkey_changes();
    EXPECT_EQ(logs.count("uncommitted log", LogLevel::Error), c.refused ? 1u : 0u) << c.first << c.second;
    if (!c.variant) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    const auto& entry = log.begin()->second;
    EXPECT_EQ(entry.index(), *c.variant) << c.first << c.second;
    if (c.refused) continue;
    if (auto* u = std::get_if<SubkeyChangeUpdate>(&entry)) {
      EXPECT_EQ(u->new_data, v3);
      EXPECT_EQ(u->opt_old_data, std::optional<SharedRecordData>(v1));
    }
    if (auto* cr = std::get_if<SubkeyChangeCreate>(&entry)) {
      EXPECT_EQ(cr->new_data, v3);
    }
    if (auto* x = std::get_if<SubkeyChangeDelete>(&entry)) {
      EXPECT_EQ(x->opt_old_data, std::optional<SharedRecordData>(v1));
    }
  }
}

// ---- subkey cache ----

TEST(RecordIndexCache, CountMemoryEqualValuesAndOversize) {
  StoreTables tables;
  auto limits = small_limits();
  // The count limit of 64 is out of reach for the 40 values, so the memory limit has to do the
  // evicting: 40 x 32000 = 1,280,000 bytes against 1,048,576. At most 32 values can stay.
  limits.subkey_cache_size = 64;
  limits.max_subkey_cache_memory_mb = 1;
  auto index = tables.open_index(limits);
  const auto rk = record_key(4);
  std::vector<SharedRecordData> values;
  for (ValueSubkey s = 0; s < 40; ++s) {
    values.push_back(record_data(value(s + 1, 32000, static_cast<std::uint8_t>(s))));
    index->cache_subkey({rk, s}, values.back());
  }
  std::uint64_t sum = 0;
  // 40 stands for "none found yet", being one past the last subkey.
  ValueSubkey oldest_kept = 40;
  // Walks from the oldest value to the newest. Once a kept value has been met, a later gap means
  // that a newer value was evicted before an older one, and the check in the else branch fails.
  for (ValueSubkey s = 0; s < 40; ++s) {
    if (auto* v = index->peek_subkey({rk, s})) {
      sum += subkey_cache_entry_size({rk, s}, **v);
      oldest_kept = std::min(oldest_kept, s);
    } else {
      EXPECT_EQ(oldest_kept, 40u) << "evictions take the oldest first";
    }
  }
  // The running total must equal the sum of the entry sizes, which are computed from key and value
  // together.
  EXPECT_EQ(index->subkey_cache_total_size(), sum);
  EXPECT_LE(sum, 1048576u);
  // Proves that evictions did take place; with all 40 values kept, the order check above would
  // have had nothing to test.
  EXPECT_GT(oldest_kept, 0u);
  // An equal value (another shared object) keeps the cached one and the total.
  const SubkeyTableKey last{rk, 39};
  auto copy = std::make_shared<const RecordData>(*values[39]);
  // For an equal value the call hands back the object just offered, not the cached one. The next
  // line shows that the cached object stayed.
  EXPECT_EQ(index->cache_subkey(last, copy), std::optional<SharedRecordData>(copy));
  EXPECT_EQ(*index->peek_subkey(last), values[39]);
  EXPECT_EQ(index->subkey_cache_total_size(), sum);
  // Replacing hands back the old value.
  auto other = record_data(value(99, 10));
  // Getting `values[39]` back confirms once more that the equal copy never took its place.
  EXPECT_EQ(index->cache_subkey(last, other), std::optional<SharedRecordData>(values[39]));
  // Removing a subkey that was never cached is no error; it returns nothing.
  EXPECT_EQ(index->uncache_subkey(SubkeyTableKey{rk, 1000}), std::nullopt);

  // A value larger than the whole memory limit empties the cache and is not kept; no error.
  auto zero = small_limits();
  // Zero is taken as a real limit of no bytes, not as "unlimited", so a single value is already
  // too large.
  zero.max_subkey_cache_memory_mb = 0;
  auto tiny = tables.open_index(zero);
  test::LogCapture logs;
  tiny->cache_subkey({rk, 0}, values[0]);
  EXPECT_EQ(tiny->subkey_cache_count(), 0u);
  EXPECT_EQ(tiny->subkey_cache_total_size(), 0u);
  EXPECT_EQ(logs.count_level(LogLevel::Error), 0u);
}

// Memory limit 1 MiB with A and B of about 400,000 bytes each (A older): C of about 500,000 bytes
// evicts A only, since B and C fit together.
TEST(RecordIndexCache, MemoryLimitEvictsOnlyWhatItMust) {
  StoreTables tables;
  auto limits = small_limits();
  // Sixteen entries are far more than the three used, which leaves memory as the limit that
  // decides. A, B and C come to about 1,300,000 bytes, over 1,048,576; without A about 900,000
  // remain, which fits.
  limits.subkey_cache_size = 16;
  limits.max_subkey_cache_memory_mb = 1;
  auto index = tables.open_index(limits);
  const auto rk = record_key(6);
  const SubkeyTableKey a{rk, 0}, b{rk, 1}, c{rk, 2};
  // Values past the writer's 32 KiB data cap: whole messages made long by their nonce, which the
  // cache counts whole.
  auto big = [](ValueSeqNum seq, std::size_t len) {
    // The data stays at 100 bytes while the nonce takes the requested length, so `len` sets nearly
    // the whole size of the message.
    auto evd = EncryptedValueData::create(seq, Bytes(100, 0x5a), public_key(1), Bytes(len, 0));
    EXPECT_TRUE(evd.has_value());
    return record_data(std::make_shared<const SignedValueData>(SignedValueData{*evd, signature(seq)}));
  };
  const auto va = big(1, 400'000), vb = big(2, 400'000), vc = big(3, 500'000);
  EXPECT_EQ(index->cache_subkey(a, va), std::nullopt);
  EXPECT_EQ(index->cache_subkey(b, vb), std::nullopt);
  // The return value speaks of an earlier value under the same key. C had none, so the result is
  // empty even though this call evicts A.
  EXPECT_EQ(index->cache_subkey(c, vc), std::nullopt);
  EXPECT_EQ(index->peek_subkey(a), nullptr);
  EXPECT_NE(index->peek_subkey(b), nullptr);
  EXPECT_NE(index->peek_subkey(c), nullptr);
  EXPECT_EQ(index->subkey_cache_total_size(), subkey_cache_entry_size(b, *vb) + subkey_cache_entry_size(c, *vc));
  // Uncaching hands the value to the caller and takes its size off the total, leaving C's share.
  EXPECT_EQ(index->uncache_subkey(b), std::optional<SharedRecordData>(vb));
  EXPECT_EQ(index->subkey_cache_total_size(), subkey_cache_entry_size(c, *vc));
}

// The limit is inclusive and measured in bytes of data: 100 bytes pass at a limit of 100 and are
// refused at 99. The error text names both numbers, the size first.
TEST(RecordIndexCache, SizeCheckAtTheLimit) {
  StoreTables tables;
  auto limits = small_limits();
  auto v = value(1, 100);
  limits.max_subkey_size = 100;
  auto index = tables.open_index(limits);
  EXPECT_TRUE(index->check_record_data_size(*record_data(v)).has_value());
  // An index keeps the limits it was opened with in this test, so the stricter limit is tried on a
  // second index over the same tables.
  limits.max_subkey_size -= 1;
  auto strict = tables.open_index(limits);
  EXPECT_EQ(strict->check_record_data_size(*record_data(v)).error(),
            BriselAPIError::internal("record data too large for record index remote: 100 > 99"));
}

// A writer may set 32768 bytes of data; the stored message around them is larger, and a store
// that measured that would refuse every full-size value the set rules let through.
TEST(RecordIndexCache, FullSizeValuePassesTheDefaultLimit) {
  StoreTables tables;
  auto index = tables.open_index(RecordStoreLimits{});
  auto full = value(1, 32768);
  // A precondition of the test: if the stored message were not larger than 32768 bytes, the next
  // check could not tell which of the two sizes is measured.
  ASSERT_GT(value_stored_size(*full), 32768u);
  EXPECT_TRUE(index->check_record_data_size(*record_data(full)).has_value());
}

// ---- making room ----

APIResult<void> commit(Index& index, std::unique_ptr<CommitAction<RemoteRecordDetail>> action) {
  // The result is taken before the action is moved away. The action goes back to the index on
  // failure too, because finishing is the step where the index settles its books: it clears the
  // way for the next commit, or rolls back. The action must not be null.
  auto r = test::run(action->commit());
  index.finish_commit_action(std::move(action));
  return r;
}


// `fill` picks the table key. The default of 40 subkeys leaves room for tests that grow one record
// up to the storage limit. If a creation hands back a commit action, it is returned to the index
// at once, so that it is not dropped unfinished.
void create(Index& index, std::uint8_t fill, std::uint16_t o_cnt = 40) {
  auto r = index.create_new_record(table_key(fill), new_record(o_cnt));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  if (*r) index.finish_commit_action(std::move(*r));
}

// Uses `s + 1` as the sequence number, so different subkeys of a record get different ones,
// counted from 1. The success value is dropped, since the tests here need no more than the error.
APIResult<void> write(Index& index, std::uint8_t fill, ValueSubkey s, std::size_t len = 32000) {
  auto r = index.set_subkey(table_key(fill), s, record_data(value(s + 1, len, fill)), {}, true);
  if (!r) return Err(r.error());
  return {};
}

// Adds up the sizes afresh from the records held, as an independent check on the running total
// that the index keeps by adding and subtracting.
std::uint64_t cached_sum(const Index& index) {
  std::uint64_t sum = 0;
  for (const auto& k : index.record_keys_lru_order()) sum += *record_storage_size(k, *index.peek_record(k));
  return sum;
}

TEST(RecordIndexRoom, AWriteNeverEvictsItsOwnRecord) {
  StoreTables tables;
  auto limits = small_limits();
  limits.max_storage_space_mb = 1;
  auto index = tables.open_index(limits);
  // The store holds a single record, so there is nothing else to evict when it grows too large.
  create(*index, 1);
  // Counts the writes that succeed. 33 x 32000 = 1,056,000 bytes is over 1,048,576, so the loop
  // ends after 32 writes at the latest, well before the record's 40 subkeys run out.
  ValueSubkey s = 0;
  APIResult<void> r;
  while ((r = write(*index, 1, s)).has_value()) ++s;
  EXPECT_EQ(r.error(), BriselAPIError::generic("can not make enough room in record store"));
  ASSERT_NE(index->peek_record(table_key(1)), nullptr);
  // The refused write must leave no trace: the stored subkeys match the successful writes, and the
  // total below still equals the sum.
  EXPECT_EQ(index->peek_record(table_key(1))->stored_subkeys.len(), s);
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
  // Variant 2 is a delete.
  for (const auto& [k, c] : index->uncommitted_record_changes()) EXPECT_NE(c.index(), 2u) << "nothing deleted";
}

TEST(RecordIndexRoom, LeastRecentlyUsedGoFirstAndBatchesKeepTheirRecords) {
  StoreTables tables;
  auto limits = small_limits();
  limits.max_storage_space_mb = 1;
  auto index = tables.open_index(limits);
  // The creations leave the order 1, 2, 3. Writing to a record moves it to the recent end, so
  // after the writes to 1 and then 2 the order is 3, 1, 2, and the first write to 3 makes record 1
  // the oldest.
  for (std::uint8_t f : {1, 2, 3}) create(*index, f);
  for (ValueSubkey s = 0; s < 6; ++s) ASSERT_TRUE(write(*index, 1, s).has_value());
  for (ValueSubkey s = 0; s < 6; ++s) ASSERT_TRUE(write(*index, 2, s).has_value());
  ASSERT_TRUE(commit(*index, index->prepare_commit_action()).has_value());  // on disk: an eviction must delete rows
  // Records 1 and 2 hold 12 x 32000 = 384,000 bytes, which leaves at most 664,576 for record 3.
  // That is 20 writes, so record 1 has to go by the 21st; the bound of 30 stops the loop if it
  // never does.
  ValueSubkey s = 0;
  while (index->peek_record(table_key(1)) != nullptr) {
    ASSERT_TRUE(write(*index, 3, s++).has_value());
    ASSERT_LT(s, 30u);
  }
  EXPECT_NE(index->peek_record(table_key(2)), nullptr);  // freeing record 1 sufficed
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
  const auto& log = index->uncommitted_record_changes();
  ASSERT_TRUE(log.contains(table_key(1)));
  // The flag sets a delete made for room apart from other deletes.
  EXPECT_TRUE(std::get<RecordChangeDelete<RemoteRecordDetail>>(log.at(table_key(1))).is_lru);
  // Evicting a record must also log deletes for its subkey rows, or the values would stay on disk
  // with no record to own them.
  EXPECT_EQ(index->uncommitted_subkey_changes().count({record_key(1), 0}), 1u);

  // A batch of records 2 and 3 that only fits by evicting one of them is refused whole.
  const auto before2 = *index->peek_record(table_key(2));
  std::vector<std::pair<RecordTableKey, Index::SubkeyWrites>> batch;
  Index::SubkeyWrites w2, w3;
  // Ten new values for record 2 and one for record 3 add 11 x 32000 = 352,000 bytes. The two
  // records already hold more than 800,000, so the batch cannot fit while both stay.
  for (ValueSubkey k = 20; k < 30; ++k) w2.emplace_back(k, record_data(value(k, 32000, 2)));
  w3.emplace_back(39, record_data(value(1, 32000, 3)));
  batch.emplace_back(table_key(2), w2);
  batch.emplace_back(table_key(3), w3);
  auto r = index->set_subkeys(std::move(batch), {}, true);
  EXPECT_EQ(r.error(), BriselAPIError::generic("can not make enough room in record store"));
  // Record 2 comes first in the batch and yet is unchanged: room is settled for the whole batch
  // before a part of it takes effect.
  EXPECT_TRUE(records_equal(*index->peek_record(table_key(2)), before2));
  EXPECT_EQ(index->record_count(), 2u);
}

// Room in a store full by space comes from the creator holding the most records, its least
// recently used first, and only as much as the write needs: here creator "b"'s record is the
// oldest of all and stays, while the first of "a"'s three goes.
TEST(RecordIndexRoom, SpaceComesFromTheHeaviestCreatorsOldestRecordFirst) {
  StoreTables tables;
  auto limits = small_limits();
  limits.max_storage_space_mb = 1;
  auto index = tables.open_index(limits);
  // Gives each record's creator its own node, while records 1, 2 and 3 share the block "a". The
  // expected eviction therefore depends on counting records by block; counted by node, no creator
  // would hold more than one.
  auto node = [](std::uint8_t i) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, i))}; };
  auto make = [&](std::uint8_t fill, std::string block) {
    Rec r = new_record(40);
    r.detail.creator = RecordCreator{node(fill), std::move(block)};
    auto made = index->create_new_record(table_key(fill), std::move(r));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    if (*made) index->finish_commit_action(std::move(*made));
  };
  // Written first, so record 4 is the least recently used of them all. Eviction by age alone would
  // pick it.
  make(4, "b");
  for (ValueSubkey k = 0; k < 4; ++k) ASSERT_TRUE(write(*index, 4, k).has_value());
  for (std::uint8_t f : {1, 2, 3}) {
    make(f, "a");
    for (ValueSubkey k = 0; k < 4; ++k) ASSERT_TRUE(write(*index, f, k).has_value());
  }
  make(5, "c");
  ASSERT_TRUE(commit(*index, index->prepare_commit_action()).has_value());  // on disk: an eviction must delete rows
  // Records 1 to 4 hold 16 x 32000 = 512,000 bytes, which leaves at most 536,576 for record 5.
  // That is 16 writes, so an eviction is due by the 17th.
  ValueSubkey k = 0;
  // Watches all five records, so the loop stops at the first eviction whichever record it hits,
  // and the checks below then judge whether it was the right one.
  auto all_held = [&] {
    for (std::uint8_t f : {1, 2, 3, 4, 5}) {
      if (index->peek_record(table_key(f)) == nullptr) return false;
    }
    return true;
  };
  while (all_held()) {
    ASSERT_TRUE(write(*index, 5, k++).has_value());
    ASSERT_LT(k, 30u);
  }
  EXPECT_EQ(index->peek_record(table_key(1)), nullptr);
  // The cast makes a failure print a number; a `uint8_t` would be printed as a character.
  for (std::uint8_t f : {2, 3, 4, 5}) EXPECT_NE(index->peek_record(table_key(f)), nullptr) << int(f);
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
  const auto& log = index->uncommitted_record_changes();
  ASSERT_TRUE(log.contains(table_key(1)));
  EXPECT_TRUE(std::get<RecordChangeDelete<RemoteRecordDetail>>(log.at(table_key(1))).is_lru);
}

// An accounting underflow recomputes the storage total from the records held; it never empties
// the cache (which would strand their rows outside the limit).
TEST(RecordIndexRoom, UnderflowRecomputesTheTotalFromTheCache) {
  StoreTables tables;
  auto limits = small_limits();
  limits.max_storage_space_mb = 1;
  auto index = tables.open_index(limits);
  // Three subkeys and no values: the total is small, far from the limit, so no eviction is
  // involved.
  create(*index, 1, 3);
  create(*index, 2, 3);
  const auto total = index->total_storage_space();
  test::LogCapture logs;
  // Asks for room for 10 bytes while claiming that 500 bytes more than the whole total are going
  // away. Subtracting that from an unsigned total would wrap around to a huge number, so the call
  // has to refuse.
  auto r = index->make_room_for_record(10, total + 500);
  EXPECT_EQ(r.error(), BriselAPIError::internal(fmt::format(
                           "Cache size underflow making room for record: current={} removed={}", total, total + 500)));
  // Both records survive the error, and the total is again what they add up to.
  EXPECT_EQ(index->record_count(), 2u);
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
  EXPECT_EQ(logs.count("total_storage_space recomputed from the record cache", LogLevel::Error), 1u);
}

TEST(RecordIndexRoom, RecordCountBindsThroughEvictionNotConsistencyFailure) {
  StoreTables tables;
  auto limits = small_limits();
  limits.max_records = 2;
  auto index = tables.open_index(limits);
  test::LogCapture logs;
  // The third creation exceeds the count of two. Room must be made as part of the creation, by
  // evicting record 1, rather than being noticed afterwards and logged as a consistency failure.
  for (std::uint8_t f : {1, 2, 3}) create(*index, f, 2);
  EXPECT_EQ(index->record_count(), 2u);
  EXPECT_EQ(index->peek_record(table_key(1)), nullptr);
  EXPECT_EQ(logs.count("Consistency failure"), 0u);
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
  EXPECT_FALSE(index->uncommitted_record_changes().contains(table_key(1)));  // created and deleted: no trace
}

// ---- the in-place update ----

// Every call that finds its record touches it, re-accounts it and logs an Update, a read-only one
// too; one that fails after the lookup leaves record, total and log as they were.
TEST(RecordIndexUpdate, TouchAccountAndLogOrChangeNothing) {
  // What the callback does to the record: nothing, grow it a little, or grow it beyond the whole
  // limit.
  enum class F { Read, Grow, GrowPastTheLimit };
  struct Case {
    const char* what;
    std::uint8_t fill;  // 1 and 2 are held, 1 the least recently used
    F f;
    bool counter_held;
    int calls;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"read only: touched, accounted again, an Update", 1, F::Read, false, 1, std::nullopt},
      {"two calls: one Update from the version before the first", 1, F::Read, false, 2, std::nullopt},
      {"grown: accounted at the new size", 1, F::Grow, false, 1, std::nullopt},
      {"a miss: f not called, nothing changes", 9, F::Read, false, 1, std::nullopt},
      {"no room: make-room's error, the old version kept", 1, F::GrowPastTheLimit, false, 1,
       BriselAPIError::generic("can not make enough room in record store").to_string()},
      {"counter held: ConcurrentAccess, nothing changes", 1, F::Read, true, 1,
       BriselAPIError::internal("ConcurrentAccess(Concurrent attempt to modify LimitedSize(total_storage_space))")
           .to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreTables tables;
    auto limits = small_limits();
    limits.max_storage_space_mb = 1;
    auto index = tables.open_index(limits);
    create(*index, 1);
    create(*index, 2);
    // Commits the two creations first. If they were still logged, an update would merge into the
    // create, and the check for an Update entry at the end would fail.
    if (auto action = index->prepare_commit_action()) {
      ASSERT_TRUE(commit(*index, std::move(action)).has_value());
    }
    ASSERT_TRUE(index->uncommitted_record_changes().empty());
    // A copy, because the update changes the held record in place.
    const Rec before = *index->peek_record(table_key(1));
    const auto size_before = *record_storage_size(table_key(1), before);
    const auto total_before = index->total_storage_space();
    // The move to the recent end can be seen only if record 1 starts at the eviction end.
    ASSERT_EQ(index->record_keys_lru_order().front(), table_key(1));

    int called = 0;
    std::optional<LimitedSizeGuard> held;
    // Holding this guard keeps the storage counter taken, so the update's own attempt to modify it
    // fails. The guard has to outlive the calls and is released after the loop.
    if (c.counter_held) held.emplace(*index->total_storage_space_counter().modify());
    APIResult<bool> r = false;
    for (int i = 0; i < c.calls; ++i) {
      r = index->update_cached_record(table_key(c.fill), [&](Rec& rec) {
        ++called;
        if (c.f == F::Grow) rec.subkey_sizes[0] = 1000;
        // Forty sizes of 65535 add up to 2,621,400 bytes, over the limit of 1,048,576 even if
        // record 2 were evicted. The callback has already changed the record by then, so the index
        // must discard what it did.
        if (c.f == F::GrowPastTheLimit) std::fill(rec.subkey_sizes.begin(), rec.subkey_sizes.end(), 65535);
      });
    }
    held.reset();

    const Rec& after = *index->peek_record(table_key(1));
    // Errors and misses share these checks because both must leave record, total and log
    // untouched.
    if (c.error || c.fill != 1) {
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), *c.error);
      } else {
        // A miss is a successful call that returns false, not an error, and the callback is not
        // run.
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(*r);
        EXPECT_EQ(called, 0);
      }
      EXPECT_TRUE(records_equal(after, before));
      EXPECT_EQ(index->total_storage_space(), total_before);
      EXPECT_TRUE(index->uncommitted_record_changes().empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ(called, c.calls);
    // Strictly greater: even a callback that changes nothing leaves a newer touch time.
    EXPECT_GT(after.last_touched_ts, before.last_touched_ts);
    EXPECT_EQ(index->record_keys_lru_order().back(), table_key(1));
    const auto size_after = *record_storage_size(table_key(1), after);
    // The old size comes off and the new one goes on; adding the new size alone would count the
    // record twice.
    EXPECT_EQ(index->total_storage_space(), total_before - size_before + size_after);
    if (c.f == F::Grow) {
      EXPECT_GT(size_after, size_before);
    }
    const auto& log = index->uncommitted_record_changes();
    // Two calls still leave one entry, by the update then update rule. Its old side is the version
    // before the first call, its new side the record as now held.
    ASSERT_EQ(log.size(), 1u);
    ASSERT_TRUE(log.contains(table_key(1)));
    const auto* update = std::get_if<RecordChangeUpdate<RemoteRecordDetail>>(&log.at(table_key(1)));
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(records_equal(update->old_record, before));
    EXPECT_EQ(update->old_record_size, size_before);
    EXPECT_TRUE(records_equal(update->new_record, after));
    EXPECT_EQ(update->new_record_size, size_after);
  }
}

// ---- commit and rollback ----

TEST(RecordIndexCommit, NothingToCommitAndOneInFlight) {
  StoreTables tables;
  auto index = tables.open_index(small_limits());
  // With an empty log there is no action at all, so callers have to check for null.
  EXPECT_EQ(index->prepare_commit_action(), nullptr);
  create(*index, 1, 3);
  auto action = index->prepare_commit_action();
  ASSERT_NE(action, nullptr);
  // Logged after the action took its batch, so it does not join that commit. This is why one row
  // is on disk after the first commit and two after the second.
  create(*index, 2, 3);
  EXPECT_EQ(index->prepare_commit_action(), nullptr);  // one in flight per index
  ASSERT_TRUE(commit(*index, std::move(action)).has_value());
  EXPECT_EQ(tables.record_rows(), 1u);
  auto next = index->prepare_commit_action();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(commit(*index, std::move(next)).has_value());
  EXPECT_EQ(tables.record_rows(), 2u);
}

// A commit action runs once, over both of its transactions; one dropped unfinished is logged with
// its contents, and one handed back while none was pending is logged too.
TEST(RecordIndexCommit, ActionsRefuseASecondCommitOrAMissingTransactionAndTellOfMisuse) {
  StoreTables tables;
  auto index = tables.open_index(small_limits());
  using Action = CommitAction<RemoteRecordDetail>;
  // Builds an action by hand, with live transactions on both tables and empty change maps. The
  // index did not prepare it and so does not count it as pending.
  auto fresh = [&] {
    return std::make_unique<Action>("node-rs", tables.record_table->transact(), tables.subkey_table->transact(),
                                    std::make_shared<const RecordChangeMap<RemoteRecordDetail>>(),
                                    std::make_shared<const SubkeyChangeMap>());
  };
  struct Case {
    std::string name;
    std::function<void(Action&)> prepare;
    std::string refusal;
  };
  const Case cases[] = {
      {"committed before", [](Action& a) { a.committed = true; }, "commit action already committed"},
      {"no record transaction", [](Action& a) { a.rt_xact.reset(); }, "rt_xact is dead"},
      {"no subkey transaction", [](Action& a) { a.st_xact.reset(); }, "st_xact is dead"},
  };
  for (const auto& c : cases) {
    auto action = fresh();
    // Spoils one thing about an otherwise sound action, so that the refusal can be traced to it.
    c.prepare(*action);
    auto r = test::run(action->commit());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), BriselAPIError::internal(c.refusal)) << c.name;
    // The flag is set on a refusal too, before the transactions are looked at. That is what turns
    // the second run below into "already committed" rather than the first error again.
    EXPECT_TRUE(action->committed) << c.name;
    // A refused action is not retried: its second run is refused as committed.
    auto again = test::run(action->commit());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), BriselAPIError::internal("commit action already committed")) << c.name;
    // Keeps the destructor from logging the action as dropped.
    action->finished = true;
  }
  {
    test::LogCapture logs;
    auto action = fresh();
    // A successful commit is not enough: the action still has to be finished, and destroying it
    // before that is logged.
    ASSERT_TRUE(test::run(action->commit()).has_value());
    action.reset();
    EXPECT_EQ(logs.count("CommitAction dropped without being finished: ", LogLevel::Error), 1u);
  }
  {
    test::LogCapture logs;
    // Finishing an action that the index did not expect logs an error but still marks it finished,
    // so the destructor adds no second message.
    index->finish_commit_action(fresh());
    EXPECT_EQ(logs.count("commit action was not pending", LogLevel::Error), 1u);
    EXPECT_EQ(logs.count("CommitAction dropped without being finished: ", LogLevel::Error), 0u);
  }
}

TEST(RecordIndexCommit, ThirtySecondCreationPreparesACommit) {
  StoreTables tables;
  auto index = tables.open_index(small_limits());
  // Keys 0 to 30 make 31 creations, none of which returns an action. Key 200 lies outside that
  // range, so the next one is a new record and the 32nd change.
  for (int i = 0; i < 31; ++i) {
    auto r = index->create_new_record(table_key(static_cast<std::uint8_t>(i)), new_record(1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, nullptr);
  }
  auto r = index->create_new_record(table_key(200), new_record(1));
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  // The batch includes the creation that set it off, so committing it writes 32 rows.
  EXPECT_EQ((*r)->uncommitted_record_changes->size(), 32u);
  ASSERT_TRUE(commit(*index, std::move(*r)).has_value());
  EXPECT_EQ(tables.record_rows(), 32u);
}

TEST(RecordIndexCommit, FailedCommitUndoesTheBatchAndLaterChanges) {
  StoreTables tables;
  auto index = tables.open_index(small_limits());
  create(*index, 1, 3);
  ASSERT_TRUE(write(*index, 1, 0, 100).has_value());
  auto action = index->prepare_commit_action();
  ASSERT_NE(action, nullptr);
  create(*index, 2, 3);  // logged while the commit is in flight
  // An argument of 1 makes the next write to the subkey file fail. Subkeys are committed first, so
  // the commit stops before the record file is written.
  tables.subkey_kv->inject_write_failure_at(1);
  test::LogCapture logs;
  EXPECT_FALSE(commit(*index, std::move(action)).has_value());
  // Record 2 was not in the failed batch but goes as well. The rollback also takes back changes
  // logged during the commit, since they were built on a state that no longer holds.
  EXPECT_EQ(index->record_count(), 0u);
  EXPECT_EQ(index->total_storage_space(), 0u);
  EXPECT_EQ(index->subkey_cache_count(), 0u);
  EXPECT_EQ(index->subkey_cache_total_size(), 0u);
  // The undone changes are gone from the log too; otherwise the next commit would write records
  // that the index no longer holds.
  EXPECT_EQ(index->prepare_commit_action(), nullptr);
  EXPECT_EQ(tables.record_rows(), 0u);
  EXPECT_EQ(tables.subkey_rows(), 0u);
}

TEST(RecordIndexCommit, HalfCommitKeepsTheValuesAndRewritesTheRecordsNextTime) {
  StoreTables tables;
  auto index = tables.open_index(small_limits());
  create(*index, 1, 3);
  ASSERT_TRUE(write(*index, 1, 0, 100).has_value());
  auto action = index->prepare_commit_action();
  ASSERT_TRUE(write(*index, 1, 1, 100).has_value());  // during the commit
  // This time the second half fails: the subkey transaction has gone through when the record write
  // is refused.
  tables.record_kv->inject_write_failure_at(1);
  EXPECT_FALSE(commit(*index, std::move(action)).has_value());
  EXPECT_EQ(tables.subkey_rows(), 1u);  // values first: on disk
  EXPECT_EQ(tables.record_rows(), 0u);
  // No rollback here. With the value already on disk, dropping the record would leave a row
  // without an owner.
  ASSERT_NE(index->peek_record(table_key(1)), nullptr);
  const auto& log = index->uncommitted_record_changes();
  // The failed batch's create and the update from the write during the commit merge into one
  // create, whose new side is the record as it now stands.
  ASSERT_EQ(log.size(), 1u);
  const auto& created = std::get<RecordChangeCreate<RemoteRecordDetail>>(log.at(table_key(1)));
  EXPECT_TRUE(records_equal(created.new_record, *index->peek_record(table_key(1))));
  auto next = index->prepare_commit_action();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(commit(*index, std::move(next)).has_value());
  EXPECT_EQ(tables.record_rows(), 1u);
  // The value from the first commit plus the one written while it was in flight.
  EXPECT_EQ(tables.subkey_rows(), 2u);
  auto fresh = tables.open_index(small_limits());
  ASSERT_NE(fresh->peek_record(table_key(1)), nullptr);
  EXPECT_TRUE(records_equal(*fresh->peek_record(table_key(1)), *index->peek_record(table_key(1))));
}

TEST(RecordIndexCommit, LruDeleteRollbackNeverEvicts) {
  StoreTables tables;
  auto limits = small_limits();
  limits.max_records = 2;
  auto index = tables.open_index(limits);
  create(*index, 1, 2);
  create(*index, 2, 2);
  // Puts both records on disk, so the later eviction is a real delete in the log rather than a
  // create and delete that cancel out.
  auto first = index->prepare_commit_action();
  ASSERT_TRUE(commit(*index, std::move(first)).has_value());
  create(*index, 3, 2);  // evicts record 1
  ASSERT_TRUE(write(*index, 3, 0, 10).has_value());
  // This batch holds the delete of record 1 as well as the creation of record 3, so undoing it has
  // to bring one back and remove the other.
  auto action = index->prepare_commit_action();
  tables.subkey_kv->inject_write_failure_at(1);
  EXPECT_FALSE(commit(*index, std::move(action)).has_value());
  // Two records are the limit. Bringing record 1 back must not push record 2 out, even if record 3
  // is still held at that moment.
  EXPECT_EQ(index->record_count(), 2u);
  EXPECT_NE(index->peek_record(table_key(1)), nullptr);
  EXPECT_NE(index->peek_record(table_key(2)), nullptr);
  EXPECT_EQ(index->record_keys_lru_order().front(), table_key(1));  // back at the eviction end
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
}

// ---- loading ----

TEST(RecordIndexLoad, KeepsTheNewestWithinTheCountAndDropsUnreadableRowsWithTheirValues) {
  StoreTables tables;
  {
    // The inner scope ends this index before the tables are opened again, so what is checked later
    // comes from the rows alone.
    auto index = tables.open_index(small_limits());
    for (std::uint8_t f = 1; f <= 5; ++f) {
      auto rec = new_record(2, f);
      ASSERT_TRUE(index->create_new_record(table_key(f), rec).has_value());
      ASSERT_TRUE(index->set_subkey(table_key(f), 0, record_data(value(1, 50, f)), {}, true).has_value());
    }
    // Touch times: the writes stamped the records; restamp them 1..5 through the update path.
    for (std::uint8_t f = 1; f <= 5; ++f) {
      ASSERT_TRUE(index->update_cached_record(table_key(f), [&](Rec& r) { r.last_touched_ts = f; }).has_value());
    }
    ASSERT_TRUE(commit(*index, index->prepare_commit_action()).has_value());
  }
  // An unreadable record row: its subkey rows go with it.
  ASSERT_TRUE(tables.record_table->store_now(0, table_key(6).bytes(), Bytes{'{'}).has_value());
  // A value that belongs to the unreadable record 6. Left behind, it would take up space that no
  // record accounts for.
  ASSERT_TRUE(tables.subkey_table->store_now(0, SubkeyTableKey{record_key(6), 0}.bytes(), Bytes{'x'}).has_value());
  // Three bytes do not make a record key. This row has to vanish as well, though the two bad rows
  // give one "deleting unreadable record" warning between them.
  ASSERT_TRUE(tables.record_table->store_now(0, Bytes{1, 2, 3}, Bytes{'x'}).has_value());
  // One value for each of the five good records and one for record 6.
  EXPECT_EQ(tables.subkey_rows(), 6u);
  test::LogCapture logs;
  auto limits = small_limits();
  limits.max_records = 3;
  auto index = tables.open_index(limits);
  EXPECT_EQ(logs.count("deleting unreadable record", LogLevel::Warn), 1u);
  EXPECT_EQ(logs.count("Loading record index: remote", LogLevel::Info), 1u);
  // With room for three, the records with the lowest touch times, 1 and 2, are left out. The rest
  // are listed from the least to the most recently used.
  EXPECT_EQ(index->record_keys_lru_order(), (std::vector<RecordTableKey>{table_key(3), table_key(4), table_key(5)}));
  // The tables are cleaned while opening, not at a later commit: the rows of records 1 and 2 and
  // the bad ones are already gone, and so are their values.
  EXPECT_EQ(tables.record_rows(), 3u);
  EXPECT_EQ(tables.subkey_rows(), 3u);
  EXPECT_EQ(index->total_storage_space(), cached_sum(*index));
}

// A subkey key that cannot be decoded, met while the rows of an unreadable record are cleared,
// is deleted too: the store opens, and every other row stays.
TEST(RecordIndexLoad, UndecodableSubkeyKeyBesideAnUnreadableRecordIsDeleted) {
  StoreTables tables;
  {
    // One sound record with one value, which must come through the cleaning unharmed.
    auto index = tables.open_index(small_limits());
    ASSERT_TRUE(index->create_new_record(table_key(1), new_record(2, 1)).has_value());
    ASSERT_TRUE(index->set_subkey(table_key(1), 0, record_data(value(1, 50, 1)), {}, true).has_value());
    ASSERT_TRUE(commit(*index, index->prepare_commit_action()).has_value());
  }
  ASSERT_TRUE(tables.record_table->store_now(0, table_key(6).bytes(), Bytes{'{'}).has_value());
  ASSERT_TRUE(tables.subkey_table->store_now(0, SubkeyTableKey{record_key(6), 0}.bytes(), Bytes{'x'}).has_value());
  // Too short for the cipher's nonce: no listing can decode it.
  auto raw = tables.subkey_kv->transaction();
  // Written to the store beneath the table, because the table would encode the key properly and so
  // could not produce such a row.
  raw.put(0, Bytes{9, 9, 9}, Bytes{1});
  ASSERT_TRUE(tables.subkey_kv->write(std::move(raw)).has_value());
  // Counts raw keys: the value of record 1, the value of record 6 and the undecodable one.
  ASSERT_EQ(tables.subkey_kv->keys(0)->size(), 3u);
  test::LogCapture logs;
  auto index = tables.open_index(small_limits());
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(logs.count("deleting 1 subkey rows with an invalid key", LogLevel::Warn), 1u);
  EXPECT_EQ(index->record_keys_lru_order(), (std::vector<RecordTableKey>{table_key(1)}));
  // Counted on raw keys again, since a listing that skips undecodable keys could hide that the bad
  // row is still there.
  EXPECT_EQ(tables.subkey_kv->keys(0)->size(), 1u);
  EXPECT_EQ(tables.subkey_rows(), 1u);
}

TEST(RecordIndexLoad, RepairsBookkeepingFromTheSubkeyTable) {
  StoreTables tables;
  auto rec = new_record(3, 7);
  // Makes a record row that parses but lacks its lists per subkey, so loading has to rebuild them
  // from the subkey rows.
  rec.subkey_seqs.clear();
  rec.subkey_sizes.clear();
  const std::string doc(write_record_document(rec).view());
  ASSERT_TRUE(tables.record_table->store_now(0, table_key(1).bytes(), Bytes(doc.begin(), doc.end())).has_value());
  auto v = value(5, 40);
  const std::string row = write_record_data_document(RecordData{v});
  // Only subkey 1 of the three has a row, so the rebuilt lists must have gaps on both sides of it.
  ASSERT_TRUE(tables.subkey_table->store_now(0, SubkeyTableKey{record_key(1), 1}.bytes(), Bytes(row.begin(), row.end())).has_value());
  auto index = tables.open_index(small_limits());
  const Rec* r = index->peek_record(table_key(1));
  ASSERT_NE(r, nullptr);
  // One slot per subkey, with `kNoValueSeq` where no value is stored.
  EXPECT_EQ(r->subkey_seqs, (std::vector<ValueSeqNum>{kNoValueSeq, 5, kNoValueSeq}));
  // The bookkeeping counts the whole stored message, not just the 40 bytes of data in it.
  EXPECT_EQ(r->subkey_sizes[1], value_stored_size(*v));
  EXPECT_EQ(r->record_data_size, value_stored_size(*v));
  EXPECT_TRUE(r->stored_subkeys.contains(1));
  auto again = tables.open_index(small_limits());  // written back
  EXPECT_TRUE(records_equal(*again->peek_record(table_key(1)), *r));
}

// ---- model run ----

// The evictions an operation must make, by brute force over the LRU order before it: the least
// recently used records (never `written`), oldest first, until the projected total fits the
// limit and a creation fits the record count.
std::vector<RecordTableKey> expected_evictions(const std::vector<RecordTableKey>& order_before,
                                               const std::map<RecordTableKey, std::uint64_t>& size_before,
                                               std::uint64_t total_before, const RecordTableKey& written,
                                               std::uint64_t new_size, bool creation, std::uint64_t limit,
                                               std::size_t max_records) {
  // A write replaces the record's old size, while a creation adds its size in full. Say the total
  // is 1,000,000 and a write grows its record from 100,000 to 200,000: 1,100,000 is projected, and
  // evicting an oldest record of 60,000 gives 1,040,000, which fits. Unless it is a creation,
  // `written` must be in `size_before`, or `at` throws.
  std::uint64_t projected = total_before + new_size - (creation ? 0 : size_before.at(written));
  std::size_t count = order_before.size() + (creation ? 1 : 0);
  std::vector<RecordTableKey> out;
  for (const auto& k : order_before) {
    // Tested before each eviction, so the list stops at the first point where both limits hold.
    if (projected <= limit && count <= max_records) break;
    // The written record is passed over, but the walk goes on to newer ones. If the list runs out
    // first, the operation could not have succeeded, and the model is consulted only for ones that
    // did.
    if (k == written) continue;
    projected -= size_before.at(k);
    --count;
    out.push_back(k);
  }
  return out;
}

// Seeded runs on a small remote index: creations, writes and in-place updates, commits that fail
// at random in either table file, and further changes while a commit is in flight. After each
// step the LRU order matches a brute-force model (evictions included) and the counters equal the
// sums of what is cached; after each commit that leaves no change logged, a fresh load holds
// exactly the live records.
TEST(RecordIndexModel, SeededRunsKeepCountersAndReloadEqualsLive) {
  constexpr std::uint64_t kLimit = 1048576;
  // Six records against ten possible keys: creations meet both held and absent keys, and the count
  // limit is reached as well as the space limit.
  constexpr std::size_t kMaxRecords = 6;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    StoreTables tables;
    auto limits = small_limits();
    limits.max_records = kMaxRecords;
    limits.subkey_cache_size = 5;
    limits.max_storage_space_mb = 1;
    limits.max_subkey_cache_memory_mb = 1;
    auto index = tables.open_index(limits);
    // A fixed seed gives the same run each time, so the seed and step in a failure message are
    // enough to repeat it. An added or reordered draw changes all that follows.
    std::mt19937 rng(seed);
    int step = 0;
    std::size_t evictions = 0;
    // A failed ASSERT in a lambda leaves just the lambda, so the main loop has to look at
    // `HasFatalFailure` after calling `random_change`.
    auto check_counters = [&] {
      ASSERT_EQ(index->total_storage_space(), cached_sum(*index)) << "seed " << seed << " step " << step;
      ASSERT_LE(index->record_count(), kMaxRecords);
      ASSERT_LE(index->total_storage_space(), kLimit);
      ASSERT_LE(index->subkey_cache_count(), 5u);
    };
    // One create, write or in-place update, checked against the model.
    auto random_change = [&] {
      const auto fill = static_cast<std::uint8_t>(rng() % 10);
      const auto key = table_key(fill);
      const auto before = index->record_keys_lru_order();
      std::map<RecordTableKey, std::uint64_t> sizes;
      // The sizes must be taken before the operation; a record that gets evicted can no longer be
      // measured afterwards.
      for (const auto& k : before) sizes[k] = *record_storage_size(k, *index->peek_record(k));
      const auto total = index->total_storage_space();
      const bool held = index->peek_record(key) != nullptr;
      // 0 creates, 3 updates in place, and 1 and 2 both write, which makes writes about half of
      // the changes.
      const auto kind = rng() % 4;
      bool ok = false;
      if (kind == 0) {
        ok = index->create_new_record(key, new_record(12)).has_value();
      } else if (kind == 3) {
        // A miss and an error both count as "not ok"; `held` tells them apart below.
        ok = index->update_cached_record(key, [](Rec&) {}).value_or(false);
      } else {
        // About one write in three is large. A record with 12 values of 30000 bytes holds 360,000,
        // so three such records are already over the limit.
        const std::size_t len = rng() % 3 ? 200 : 30000;
        const auto subkey = static_cast<ValueSubkey>(rng() % 12);
        ok = index->set_subkey(key, subkey, record_data(value(step + 1, len, fill)), {}, true).has_value();
      }
      std::vector<RecordTableKey> expected = before;
      if (ok) {
        const bool creation = kind == 0;
        // The new size is read from the index after the operation, so the model predicts which
        // records go, not how large a record becomes.
        const auto evicted = expected_evictions(before, sizes, total, key,
                                                *record_storage_size(key, *index->peek_record(key)), creation, kLimit,
                                                kMaxRecords);
        evictions += evicted.size();
        // The written record is taken out of its old place together with the evicted ones and put
        // back at the recent end.
        std::erase_if(expected, [&](const RecordTableKey& k) {
          return k == key || std::find(evicted.begin(), evicted.end(), k) != evicted.end();
        });
        expected.push_back(key);
      } else if (held) {
        // A failed operation evicts nothing; its lookup still made the record the most recent.
        std::erase(expected, key);
        expected.push_back(key);
      }
      ASSERT_EQ(index->record_keys_lru_order(), expected) << "seed " << seed << " step " << step << " kind " << kind;
      check_counters();
    };
    for (; step < 300; ++step) {
      // About four steps in five make a change and the fifth tries a commit, so several changes
      // usually gather in one batch.
      if (rng() % 5 != 4) {
        random_change();
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      auto action = index->prepare_commit_action();
      if (!action) continue;
      for (auto extra = rng() % 3; extra > 0; --extra) {  // changes logged while the commit is in flight
        random_change();
        if (::testing::Test::HasFatalFailure()) return;
      }
      // 1 fails the record file and 2 the subkey file, so about half of the commits get no
      // injected failure. A failure set for the second or third write may lie beyond what the
      // commit writes, in which case the commit succeeds.
      const auto fail = rng() % 4;
      if (fail == 1) tables.record_kv->inject_write_failure_at(1 + rng() % 3);
      if (fail == 2) tables.subkey_kv->inject_write_failure_at(1 + rng() % 3);
      (void)commit(*index, std::move(action));
      // Zero switches the injection off. One that did not fire would otherwise hit a later write,
      // such as one made while the fresh index loads.
      tables.record_kv->inject_write_failure_at(0);
      tables.subkey_kv->inject_write_failure_at(0);
      check_counters();
      // Memory and disk can be compared only when nothing is waiting to be written. Changes made
      // during the commit, or a half commit, leave entries in the log.
      if (index->uncommitted_record_changes().empty() && index->uncommitted_subkey_changes().empty()) {
        auto fresh = tables.open_index(limits);
        ASSERT_EQ(fresh->record_count(), index->record_count()) << "seed " << seed << " step " << step;
        // Equal counts, and each live record found in the fresh index, together mean that the two
        // hold the same set.
        for (const auto& k : index->record_keys_lru_order()) {
          ASSERT_NE(fresh->peek_record(k), nullptr);
          ASSERT_TRUE(records_equal(*fresh->peek_record(k), *index->peek_record(k)));
        }
      }
    }
    // Keeps the run from passing without testing much: had no operation needed room, the eviction
    // model would never have been put to use.
    EXPECT_GT(evictions, 0u) << "seed " << seed << ": the run never made room";
  }
}

}  // namespace
}  // namespace brisel
