// The record store against the raw table store doing the same row work in the same run: subkey
// reads (cached and loaded from the table), subkey writes of 1 and 32 KiB committed one by one, a
// flush of 1,000 staged writes against one raw transaction of the same rows, creations that evict
// at a full record count (flat per write), and the record rows that in-place reads cause.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/record_store_fixture.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_record_store {
namespace {

using namespace brisel;
using brisel::bench::fixture_size;

// The staged writes of one flush (and of the raw transaction it is held against).
const int kFlushRows = fixture_size(1000, 50);

using brisel::bench::run_io;
using NoLocks = brisel::bench::NoRecordLocks;

TableDB make_table(const std::string& name) { return brisel::bench::scratch_table("brisel-bench-rstore-", name); }
OpaqueRecordKey record_key(std::uint64_t i) { return brisel::bench::numbered_record_key(i); }
// `o_cnt` has to cover the subkeys a benchmark writes: 32 for subkeys 0 to 31, 25 for the flush,
// whose highest subkey is 24.
std::shared_ptr<const SignedValueDescriptor> descriptor(std::uint16_t o_cnt) {
  return brisel::bench::default_schema_descriptor(o_cnt);
}

// Writer key and signature are fixed filler bytes, so no key generation or signing enters the
// loops that build values while timed. Only `seq` and `len` vary between calls.
SharedSignedValueData value(ValueSeqNum seq, std::size_t len) {
  PublicKey writer;
  writer.value = BarePublicKey(Bytes(32, 9));
  auto evd = EncryptedValueData::create(seq, Bytes(len, 0x5a), writer, std::nullopt);
  Signature sig;
  sig.value = BareSignature(Bytes(64, 7));
  return std::make_shared<const SignedValueData>(SignedValueData{*evd, sig});
}

// 1 KiB, or the largest value a store takes (32 KiB less the message framing).
std::size_t data_len(std::int64_t kib) { return kib == 1 ? 1024 : 32000; }

// The records and the subkey values go into two tables whose names derive from `name`. A failed
// open throws, so callers use the store without a check of their own.
RemoteRecordStore open_store(const std::string& name, RecordStoreLimits limits) {
  auto r = run_io(RemoteRecordStore::open("remote", limits, make_table(name + "_records"), make_table(name + "_subkeys"),
                                          "bench", std::make_shared<NoLocks>()));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Everything but the subkey cache size keeps its default.
RecordStoreLimits limits(std::uint64_t subkey_cache) {
  RecordStoreLimits l;
  l.subkey_cache_size = subkey_cache;
  return l;
}

// ---- reads

void RecordStoreGetSubkey(benchmark::State& state, bool cached) {
  // A cache size of 64 is above the 32 subkeys read in rotation, so they can stay cached; with 0
  // the reads go to the table.
  auto store = open_store(cached ? "get_cached" : "get_loaded", limits(cached ? 64 : 0));
  const auto len = data_len(state.range(0));
  run_io([&]() -> boost::asio::awaitable<int> {
    (void)co_await store.new_record(record_key(1), *make_record<RemoteRecordDetail>(1, descriptor(32), {}));
    // The final `true` stages these writes, and the flush after the loop commits them together.
    // This setup runs before the timed loop and so does not count.
    for (ValueSubkey s = 0; s < 32; ++s) {
      (void)co_await store.set_subkey(record_key(1), s, value(1, len), InboundWatchUpdateMode::NoUpdate, std::nullopt,
                                      true);
    }
    (void)co_await store.flush();
    co_return 0;
  }());
  ValueSubkey s = 0;
  for (auto _ : state) {
    // Reads rotate over the 32 subkeys written above: after s = 31, s = 32 comes back to subkey 0.
    auto r = run_io(store.get_subkey(record_key(1), s++ % 32, false));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
void RecordStoreGetSubkeyCached(benchmark::State& state) { RecordStoreGetSubkey(state, true); }
void RecordStoreGetSubkeyLoaded(benchmark::State& state) { RecordStoreGetSubkey(state, false); }

// The floor for RecordStoreGetSubkeyLoaded: the same row format, read by key and parsed, without a
// store in between. Parsing belongs in the loop because a bare load would yield only bytes, not a
// value.
void RawTableLoad(benchmark::State& state) {
  auto table = make_table("raw_load");
  const SignedValueData v = *value(1, data_len(state.range(0)));
  const std::string row = write_record_data_document(RecordData{std::make_shared<const SignedValueData>(v)});
  // One serialised row is stored under 32 different keys, so the loads below find a row for every
  // key they ask for.
  for (std::uint32_t s = 0; s < 32; ++s) (void)table.store_now(0, SubkeyTableKey{record_key(1), s}.bytes(), Bytes(row.begin(), row.end()));
  std::uint32_t s = 0;
  for (auto _ : state) {
    auto r = table.load_now(0, SubkeyTableKey{record_key(1), s++ % 32}.bytes());
    // The result is dereferenced without a check, which relies on all 32 keys having been stored
    // above. The string view points into the bytes held by `r`.
    auto doc = read_record_data_document(std::string_view(reinterpret_cast<const char*>((*r)->data()), (*r)->size()));
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- writes

void RecordStoreSetSubkey(benchmark::State& state) {
  // The record is created and flushed before timing starts, so the first timed write does not also
  // carry the record's creation.
  auto store = open_store("set", limits(64));
  const auto len = data_len(state.range(0));
  run_io([&]() -> boost::asio::awaitable<int> {
    (void)co_await store.new_record(record_key(1), *make_record<RemoteRecordDetail>(1, descriptor(32), {}));
    (void)co_await store.flush();
    co_return 0;
  }());
  // One counter serves as sequence number and subkey choice. Write 1 goes to subkey 1, write 32 to
  // subkey 0, and write 33 to subkey 1 again with a sequence number 32 higher than before, so a
  // rewritten subkey gets a newer value each time.
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    // The final `false` asks for a commit with this write instead of staging it, so an iteration
    // includes the cost of reaching the table.
    auto r = run_io(store.set_subkey(record_key(1), seq % 32, value(seq, len), InboundWatchUpdateMode::NoUpdate,
                                     std::nullopt, false));
    ++seq;
    if (!r) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// What a write puts on disk without the store: the value row and the record row, one commit each.
void RawTableStore(benchmark::State& state) {
  auto values = make_table("raw_store_subkeys");
  auto records = make_table("raw_store_records");
  const auto len = data_len(state.range(0));
  // The record itself does not change between iterations, yet it is serialised anew in each one,
  // so the loop pays for encoding the record row as well as for storing it.
  auto record = *make_record<RemoteRecordDetail>(1, descriptor(32), {});
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    const std::string row = write_record_data_document(RecordData{value(seq, len)});
    auto st = values.transact();
    (void)st.store_now(0, SubkeyTableKey{record_key(1), seq % 32}.bytes(), Bytes(row.begin(), row.end()));
    (void)st.commit_now();
    const SecretString rec = write_record_document(record);
    auto rt = records.transact();
    (void)rt.store_now(0, RecordTableKey{record_key(1)}.bytes(), Bytes(rec.view().begin(), rec.view().end()));
    (void)rt.commit_now();
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- a flush of 1,000 staged changes

void RecordStoreFlush1000(benchmark::State& state) {
  // 40 records of 25 subkeys give exactly 1,000 distinct rows, the full size of one flush. Raising
  // kFlushRows above that would need more records or subkeys, as i = 1000 would map to subkey 25,
  // outside the descriptor.
  auto store = open_store("flush", limits(0));
  run_io([&]() -> boost::asio::awaitable<int> {
    for (std::uint64_t r = 0; r < 40; ++r) {
      (void)co_await store.new_record(record_key(r), *make_record<RemoteRecordDetail>(1, descriptor(25), {}));
    }
    (void)co_await store.flush();
    co_return 0;
  }());
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    // Building and staging the values is kept off the clock; what is timed is the flush alone.
    state.PauseTiming();
    run_io([&]() -> boost::asio::awaitable<int> {
      // i % 40 picks the record and i / 40 the subkey, so a batch never writes the same row twice:
      // i = 39 is record 39, subkey 0; i = 40 is record 0, subkey 1; i = 999 is record 39, subkey
      // 24. `seq` runs on across batches, so with 1,000 rows record 0, subkey 0 gets 1, then 1001.
      for (int i = 0; i < kFlushRows; ++i, ++seq) {
        (void)co_await store.set_subkey(record_key(i % 40), static_cast<ValueSubkey>(i / 40), value(seq, 100),
                                        InboundWatchUpdateMode::NoUpdate, std::nullopt, true);
      }
      co_return 0;
    }());
    state.ResumeTiming();
    if (!run_io(store.flush())) state.SkipWithError("flush failed");
  }
  // Items are rows, not flushes, which makes the rate comparable with RawTransaction1000.
  state.SetItemsProcessed(state.iterations() * kFlushRows);
}

// Writes the same keys and value sizes as RecordStoreFlush1000, all in one transaction. The timed
// part here covers building and encoding the rows as well as the commit.
void RawTransaction1000(benchmark::State& state) {
  auto table = make_table("raw_1000");
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    auto tx = table.transact();
    for (int i = 0; i < kFlushRows; ++i, ++seq) {
      const std::string row = write_record_data_document(RecordData{value(seq, 100)});
      (void)tx.store_now(0, SubkeyTableKey{record_key(i % 40), static_cast<ValueSubkey>(i / 40)}.bytes(),
                         Bytes(row.begin(), row.end()));
    }
    (void)tx.commit_now();
  }
  state.SetItemsProcessed(state.iterations() * kFlushRows);
}

// ---- creations at a full record count: each evicts the least recently used record

void RecordIndexEvictingCreate(benchmark::State& state) {
  const auto max = static_cast<std::uint64_t>(state.range(0));
  auto l = limits(0);
  l.max_records = max;
  // The table names contain `max`, so the two record counts registered below work on differently
  // named tables, such as evict_100_r and evict_1000_r.
  auto settings = std::make_shared<RecordStoreSettings>(
      RecordStoreSettings{"remote", l, make_table(fmt::format("evict_{}_r", max)), make_table(fmt::format("evict_{}_s", max)), "bench"});
  auto index = std::move(*run_io(RecordIndex<RemoteRecordDetail>::open(settings)));
  const auto rec = *make_record<RemoteRecordDetail>(1, descriptor(1), {});
  // The first commit the index prepares is held (never run): later changes stay in memory, so the
  // figure is the index's own work, not the disk's.
  std::unique_ptr<CommitAction<RemoteRecordDetail>> held;
  // `next` carries over from filling to timing and never returns to an earlier value. With max =
  // 100, keys 0 to 99 fill the index and the first timed creation uses key 100, so each one is a
  // new record that needs a place.
  std::uint64_t next = 0;
  for (; next < max; ++next) {
    auto r = index->create_new_record(RecordTableKey{record_key(next)}, rec);
    // A successful creation may carry no action, so both the result and the pointer are tested
    // before taking it.
    if (r && *r) held = std::move(*r);
  }
  for (auto _ : state) {
    auto r = index->create_new_record(RecordTableKey{record_key(next++)}, rec);
    if (!r) state.SkipWithError("create failed");
  }
  // Handed back only after the loop: finishing it earlier would let the index prepare further
  // commits while being timed.
  if (held) index->finish_commit_action(std::move(held));
  state.SetItemsProcessed(state.iterations());
}

// ---- reads through the in-place update: every one rewrites its record row

void RecordIndexInPlaceReadRows(benchmark::State& state) {
  auto settings = std::make_shared<RecordStoreSettings>(
      RecordStoreSettings{"remote", limits(0), make_table("inplace_r"), make_table("inplace_s"), "bench"});
  auto index = std::move(*run_io(RecordIndex<RemoteRecordDetail>::open(settings)));
  std::unique_ptr<CommitAction<RemoteRecordDetail>> held;
  for (std::uint64_t i = 0; i < 100; ++i) {
    auto r = index->create_new_record(RecordTableKey{record_key(i)}, *make_record<RemoteRecordDetail>(1, descriptor(4), {}));
    if (r && *r) held = std::move(*r);
  }
  std::uint64_t reads = 0;
  for (auto _ : state) {
    // The callback changes nothing and returns a field, but the access goes through the modifying
    // path, which is what marks the record for rewriting. Reads rotate over the 100 records
    // created above, so read 100 touches record 0 again and adds no further distinct record.
    auto r = index->modify_cached_record(RecordTableKey{record_key(reads++ % 100)},
                                         [](RemoteRecord& rec) { return rec.subkey_count; });
    benchmark::DoNotOptimize(r);
  }
  // Every read logs its record for rewriting: one row per distinct record read.
  state.counters["record_rows_logged"] = static_cast<double>(index->uncommitted_record_changes().size());
  // Finished after the counter is taken, so the number of logged rows is read while the first
  // commit is still outstanding.
  if (held) index->finish_commit_action(std::move(held));
  state.SetItemsProcessed(state.iterations());
}

// The argument goes through data_len: 1 means 1,024 bytes and 32 means 32,000. The read and write
// benchmarks and their raw counterparts take the same two, so they can be compared size by size.
ZANTLE_BENCHMARK(RecordStoreGetSubkeyCached)->Arg(1)->Arg(32);
ZANTLE_BENCHMARK(RecordStoreGetSubkeyLoaded)->Arg(1)->Arg(32);
ZANTLE_BENCHMARK(RawTableLoad)->Arg(1)->Arg(32);
ZANTLE_BENCHMARK(RecordStoreSetSubkey)->Arg(1)->Arg(32);
ZANTLE_BENCHMARK(RawTableStore)->Arg(1)->Arg(32);
ZANTLE_BENCHMARK(RecordStoreFlush1000);
ZANTLE_BENCHMARK(RawTransaction1000);
// The two record counts lie a factor of ten apart; a cost per creation that stays flat shows that
// eviction does not scan the index.
ZANTLE_BENCHMARK(RecordIndexEvictingCreate)->Arg(fixture_size(10000, 100))->Arg(fixture_size(100000, 1000));
ZANTLE_BENCHMARK(RecordIndexInPlaceReadRows);

}  // namespace
}  // namespace bench_record_store
