// The benchmark programs' check (bench/bench_errors.hpp) on three stand-ins: one that prints its
// figure, one skipped for a missing privilege, one that ends with an error. CTest runs it with a
// filter for each case and expects exit 0 only without the erroring one.
#include <benchmark/benchmark.h>

#include "bench/bench_errors.hpp"

namespace {

void BM_PrintsAFigure(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_PrintsAFigure);

void BM_NeedsRoot(benchmark::State& state) {
  zantle::bench::skip_without_privilege(state, "network namespaces need root");
  for (auto _ : state) {
  }
}
BENCHMARK(BM_NeedsRoot);

void BM_EndsWithAnError(benchmark::State& state) {
  for (auto _ : state) {
    state.SkipWithError("no echo");
    break;
  }
}
BENCHMARK(BM_EndsWithAnError);

// An error that only looks like a skip: the form is a prefix, not a word anywhere in the message.
void BM_ErrorMentioningRoot(benchmark::State& state) {
  state.SkipWithError("the probe failed, skipped, needs root: no");
  for (auto _ : state) {
  }
}
BENCHMARK(BM_ErrorMentioningRoot);

}  // namespace

int main(int argc, char** argv) { return zantle::bench::benchmark_main(argc, argv); }
