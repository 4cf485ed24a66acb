// Sixteen whole nodes (eight in a smoke run), each in a network namespace of its own, converge from
// one bootstrap node named by a TXT record, each running its own bootstrap, refreshes and pings: the
// time until every node holds every other at Unreliable or better, and the RPC questions each node
// received by kind (StatusQ, FindNodeQ) on the way. Needs root (namespaces) and dnsmasq; skipped
// without.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/netns_ready.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"

namespace bench_convergence {
namespace {

using namespace brisel;
using brisel::testing::NetnsHarness;
using brisel::testing::RtNetnsCluster;

void BM_ConvergeFromOneBootstrap(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (!zantle::bench::netns_ready(state)) return;
  double status = 0, find_node = 0, rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RtNetnsCluster net;
    if (auto failed = net.start_bootstrapped(n); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    state.ResumeTiming();
    const bool done = net.wait_until([&] { return net.all_hold_all(BucketEntryState::Unreliable); },
                                     std::chrono::seconds(120), {}, false);
    state.PauseTiming();
    if (!done) {
      state.SkipWithError("the nodes did not converge within 120 s");
      break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      status += static_cast<double>(net.nodes[i]->status_answers->load());
      find_node += static_cast<double>(net.find_node_questions[i]->load());
    }
    rounds += static_cast<double>(net.rounds);
    (void)net.stop();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations()) * static_cast<double>(n);
  if (runs > 0) {
    state.counters["StatusQ_per_node"] = status / runs;
    state.counters["FindNodeQ_per_node"] = find_node / runs;
    state.counters["wait_rounds"] = rounds / static_cast<double>(state.iterations());
  }
}
// A node bootstraps, and pings no one, until it holds four peers that may be live: a network of
// fewer than five nodes never converges, so the smoke run's is not smaller than eight.
ZANTLE_BENCHMARK(BM_ConvergeFromOneBootstrap)->Arg(brisel::bench::fixture_size(16, 8))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_convergence
