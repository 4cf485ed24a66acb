// BLAKE3 throughput on small, medium and large inputs.
#include <blake3/blake3.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_registry.hpp"

namespace bench_blake3 {
namespace {

void BM_Blake3Hash(benchmark::State& state) {
  std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)));
  // The cast wraps modulo 256: index 9 gives 279, stored as 23. The pattern repeats every 256
  // bytes.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) {
    blake3::Hash h = blake3::hash(input);
    benchmark::DoNotOptimize(h);
  }
  // Total bytes over all iterations, from which the library reports throughput, making the three
  // input sizes (1 KiB, 64 KiB, 1 MiB) comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

ZANTLE_BENCHMARK(BM_Blake3Hash)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace bench_blake3
