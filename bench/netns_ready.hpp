#pragma once
// Whether a benchmark on network namespaces can run here. Without root it ends as a skip for a
// missing privilege (bench_errors.hpp), which the benchmark programs accept; any other reason (the
// ip tool missing) ends it with an error, which they do not.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/bench_errors.hpp"
#include "brisel-core/testing/netns_harness.hpp"

namespace zantle::bench {

inline bool netns_ready(benchmark::State& state) {
  const auto reason = brisel::testing::NetnsHarness::unavailable_reason();
  if (!reason) return true;
  if (::geteuid() != 0) {
    skip_without_privilege(state, *reason);
  } else {
    state.SkipWithError(("network namespaces cannot be made: " + *reason).c_str());
  }
  return false;
}

}  // namespace zantle::bench
