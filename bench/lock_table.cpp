// Non-waiting batch locking of the storage manager's record lock table: 16 records tried for a
// transaction purpose at once (in the order given, entries found or made under the table mutex,
// both holds of each record tried) against 16 raw try-locks of mutexes that live as long as the
// benchmark (target: within 2x).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"

namespace bench_lock_table {
namespace {

brisel::OpaqueRecordKey lock_bench_key(std::uint8_t fill) {
  return brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0, brisel::BareOpaqueRecordKey(brisel::Bytes(32, fill))};
}

void TryLockRecords16(benchmark::State& state) {
  brisel::RecordLockTable table("bench");
  std::vector<brisel::OpaqueRecordKey> keys;
  for (std::uint8_t i = 0; i < 16; ++i) keys.push_back(lock_bench_key(static_cast<std::uint8_t>(16 - i)));
  // One holder keeps the entries alive, as the records of a running node are.
  auto held = table.try_lock_records(keys, brisel::RecordLockPurpose::Snapshot);
  held.reset();
  std::vector<std::shared_ptr<brisel::RecordLockTable::Lock>> live;
  for (const auto& k : keys) live.push_back(table.get_or_create_record_lock(k));
  for (auto _ : state) {
    auto guards = table.try_lock_records(keys, brisel::RecordLockPurpose::TransactSet);
    benchmark::DoNotOptimize(guards);
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(TryLockRecords16);

void TryLockRecords16RawMutexes(benchmark::State& state) {
  std::vector<std::shared_ptr<brisel::AsyncMutex<>>> locks;
  for (int i = 0; i < 16; ++i) locks.push_back(std::make_shared<brisel::AsyncMutex<>>());
  for (auto _ : state) {
    std::vector<brisel::AsyncMutex<>::ArcGuard> guards;
    guards.reserve(locks.size());
    for (const auto& m : locks) {
      auto g = brisel::AsyncMutex<>::try_lock_arc(m);
      if (!g) break;
      guards.push_back(std::move(*g));
    }
    benchmark::DoNotOptimize(guards);
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(TryLockRecords16RawMutexes);

}  // namespace
}  // namespace bench_lock_table
