// The offline-write task's work source on a table of 10,000 records whose first 9,999 are at
// their per-record limit, so one selection walks the whole table: per item against a brute-force
// scan of the same entries in a plain vector (target: within 1.5x).
#include <benchmark/benchmark.h>

#include <optional>
#include <utility>
#include <vector>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "brisel-core/src/storage_manager/offline_subkey_writes.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"

namespace bench_offline_writes {
namespace {

// The test build's single pass takes a small table.
std::uint32_t offline_bench_records() { return brisel::bench::fixture_size<std::uint32_t>(10'000, 200); }

brisel::OpaqueRecordKey offline_bench_key(std::uint32_t n) {
  brisel::Bytes b(32, 0);
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return brisel::OpaqueRecordKey{brisel::CRYPTO_KIND_BRS0, brisel::BareOpaqueRecordKey(std::move(b))};
}

// Every record but the last has 4 subkeys in flight and one more queued.
brisel::OfflineSubkeyWriteTable busy_table() {
  brisel::OfflineSubkeyWriteTable table;
  const std::uint32_t records = offline_bench_records();
  for (std::uint32_t r = 0; r < records; ++r) {
    for (brisel::ValueSubkey s = 0; s < 5; ++s) table.add(offline_bench_key(r), s, brisel::Sequencing::PreferOrdered);
    if (r + 1 == records) continue;
    auto* entry = table.find(offline_bench_key(r));
    for (brisel::ValueSubkey s = 0; s < 4; ++s) entry->subkeys_in_flight.insert(s);
  }
  return table;
}

void Select10k(benchmark::State& state) {
  auto table = busy_table();
  const auto last = offline_bench_key(offline_bench_records() - 1);
  for (auto _ : state) {
    auto item = brisel::take_offline_work_item(table);
    benchmark::DoNotOptimize(item);
    state.PauseTiming();
    auto* entry = table.find(last);
    entry->subkeys.insert(0);
    entry->subkeys_in_flight = brisel::ValueSubkeyRangeSet{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(Select10k);

struct PlainEntry {
  brisel::OpaqueRecordKey key;
  brisel::OfflineSubkeyWrite write;
};

void Select10kBruteForce(benchmark::State& state) {
  const auto table = busy_table();
  std::vector<PlainEntry> entries;
  for (const auto& key : table.order()) entries.push_back({key, *table.find(key)});
  for (auto _ : state) {
    std::optional<std::pair<brisel::OpaqueRecordKey, brisel::ValueSubkey>> found;
    for (auto& e : entries) {
      if (e.write.subkeys_in_flight.len() >= 4) continue;
      for (const auto& [first, last] : e.write.subkeys.ranges()) {
        std::uint64_t s = first;
        while (s <= last && e.write.subkeys_in_flight.contains(static_cast<brisel::ValueSubkey>(s))) ++s;
        if (s > last) continue;
        e.write.subkeys = brisel::subkey_range_set_difference(
            e.write.subkeys, brisel::subkey_range_set_single(static_cast<brisel::ValueSubkey>(s)));
        e.write.subkeys_in_flight.insert(static_cast<brisel::ValueSubkey>(s));
        found.emplace(e.key, static_cast<brisel::ValueSubkey>(s));
        break;
      }
      if (found) break;
    }
    benchmark::DoNotOptimize(found);
    state.PauseTiming();
    auto& tail = entries.back().write;
    tail.subkeys.insert(0);
    tail.subkeys_in_flight = brisel::ValueSubkeyRangeSet{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(Select10kBruteForce);

}  // namespace
}  // namespace bench_offline_writes
