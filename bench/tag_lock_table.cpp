// Uncontended lock/unlock of the async tag lock table: one task locking and releasing tags that
// nobody else holds (the common case for per-record and per-address locks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/bench_registry.hpp"
#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_tag_lock_table {
namespace {

using brisel::AsyncTagLockTable;
using brisel::Task;

// One benchmark iteration is a whole block_on call of n lock and release rounds, so the cost of
// entering the runtime is spread over the batch, and the item count is iterations times batch (10
// iterations of 1024 give 10240 locks).
void BM_TagLockUncontendedSameTag(benchmark::State& state) {
  brisel::Runtime rt(1);
  auto table = AsyncTagLockTable<std::uint64_t>::create();
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // The table and the count are parameters, not captures, so the coroutine frame holds its own
    // copies across each suspension.
    rt.block_on([](std::shared_ptr<AsyncTagLockTable<std::uint64_t>> t, std::uint64_t n) -> Task<void> {
      for (std::uint64_t i = 0; i < n; ++i) {
        // The guard ends with the loop body, so tag 42 is free again before the next round asks
        // for it.
        auto guard = co_await AsyncTagLockTable<std::uint64_t>::lock_tag(t, 42);
        benchmark::DoNotOptimize(guard);
      }
    }(table, batch));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
ZANTLE_BENCHMARK(BM_TagLockUncontendedSameTag)->Arg(1024);

void BM_TagLockUncontendedDistinctTags(benchmark::State& state) {
  brisel::Runtime rt(1);
  auto table = AsyncTagLockTable<std::string>::create();
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    rt.block_on([](std::shared_ptr<AsyncTagLockTable<std::string>> t, std::uint64_t n) -> Task<void> {
      for (std::uint64_t i = 0; i < n; ++i) {
        // Building the tag string is part of the timed work. The tags record:0 to record:1023 come
        // round again in each batch.
        auto guard = co_await AsyncTagLockTable<std::string>::lock_tag(t, "record:" + std::to_string(i));
        benchmark::DoNotOptimize(guard);
      }
    }(table, batch));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
ZANTLE_BENCHMARK(BM_TagLockUncontendedDistinctTags)->Arg(1024);

void BM_TagLockTryLock(benchmark::State& state) {
  auto table = AsyncTagLockTable<std::uint64_t>::create();
  std::uint64_t tag = 0;
  for (auto _ : state) {
    // The tag grows by one each time, starting at 1, and this path needs no coroutine and so no
    // Runtime.
    auto guard = table->try_lock_tag(++tag);
    benchmark::DoNotOptimize(guard);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
ZANTLE_BENCHMARK(BM_TagLockTryLock);

}  // namespace
}  // namespace bench_tag_lock_table
