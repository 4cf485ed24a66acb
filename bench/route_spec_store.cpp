// Route allocation's candidate gathering (filter, cull of the slowest fifth, order) over routing-table
// snapshots of 1,000 and 10,000 nodes, against a brute-force pass over the same snapshot: a plain
// filter of the same tests, a sort by tm90 to cull, and a stable sort by reliability and tm90. The
// ratio gather/brute is the figure to watch (target: at most 2).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/routing_table_fixture.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_route_spec_store {
namespace {

using namespace brisel;

// A routing table holding `n` nodes, and a snapshot of them as allocation would read it: one in ten
// Initial (filtered out), one in ten without the routing capability, the others Unreliable or
// Reliable with latency figures, each at an address of its own. The snapshot, holding node
// references, is declared after the table so that it goes first.
struct BrsSnapshot {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-route-store", "route-bench"};
  std::shared_ptr<RoutingTable>& table = node.table;
  EntrySnapshotSet set;

  explicit BrsSnapshot(std::size_t n) {
    std::mt19937 rng(7);
    set.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      const NodeId id{CRYPTO_KIND_BRS0, BareNodeId(b)};
      auto ref = table->create_node_ref({id});
      if (!ref) continue;
      auto pi = std::make_shared<PeerInfo>();
      pi->node_ids.items.push_back(id);
      pi->node_info.capabilities = {Capability("RLAY"), Capability("SGNL"), Capability("DIAL")};
      if (i % 10 != 3) pi->node_info.capabilities.push_back(Capability("ROUT"));
      pi->node_info.outbound_protocols = ProtocolTypeSet::all();
      pi->node_info.address_types = AddressTypeSet::all();
      const auto hi = static_cast<std::uint8_t>(i >> 8), lo = static_cast<std::uint8_t>(i);
      pi->node_info.dial_info_detail_list.push_back(
          {DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4({11, 1, hi, lo}), 5150}}});
      BucketEntryRoutingDomainData public_internet;
      public_internet.peer_info = pi;
      LatencyStats l;
      l.tm90 = 1'000 + rng() % 200'000;
      l.average = l.tm90 / 2;
      set.push_back(EntrySnapshot{NodeIdGroup{{id}}, {}, public_internet,
                                  i % 10 == 5 ? BucketEntryStateReason::initial()
                                              : (i % 3 == 0 ? BucketEntryStateReason::unreliable()
                                                            : BucketEntryStateReason::reliable()),
                                  l, RPCStats{}, {}, {}, std::nullopt, 0, std::move(*ref)});
    }
  }
};

RouteAllocationRequest bench_route_request() {
  RouteAllocationRequest r;
  r.crypto_kinds = {CRYPTO_KIND_BRS0};
  r.hop_count = 2;
  r.stability = Stability::LowLatency;
  r.sequencing = Sequencing::PreferUnordered;
  r.directions = DirectionSet::all();
  return r;
}

void BM_GatherRouteCandidates(benchmark::State& state) {
  const BrsSnapshot snapshot(static_cast<std::size_t>(state.range(0)));
  const auto& set = snapshot.set;
  const auto request = bench_route_request();
  const RouteSpecStoreCache cache;
  for (auto _ : state) {
    auto list = gather_route_candidates(set, request, nullptr, {}, cache);
    benchmark::DoNotOptimize(list);
  }
}
ZANTLE_BENCHMARK(BM_GatherRouteCandidates)->Arg(1'000)->Arg(brisel::bench::fixture_size(10'000, 2'000))->Unit(benchmark::kMicrosecond);

void BM_BruteForceFilterCullSort(benchmark::State& state) {
  const BrsSnapshot snapshot(static_cast<std::size_t>(state.range(0)));
  const auto& set = snapshot.set;
  const Capability route("ROUT");
  for (auto _ : state) {
    std::vector<EntrySnapshot> list;
    for (const auto& s : set) {
      if (s.state() < BucketEntryState::Unreliable || !s.node_id(CRYPTO_KIND_BRS0) || s.local_network.peer_info) continue;
      const auto& pi = s.public_internet.peer_info;
      if (!pi || pi->node_info.dial_info_detail_list.empty()) continue;
      const auto& caps = pi->node_info.capabilities;
      if (std::find(caps.begin(), caps.end(), route) == caps.end()) continue;
      list.push_back(s);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const EntrySnapshot& a, const EntrySnapshot& b) { return a.latency->tm90 < b.latency->tm90; });
    list.erase(list.end() - static_cast<std::ptrdiff_t>(static_cast<float>(list.size()) * 0.2f), list.end());
    std::stable_sort(list.begin(), list.end(), [](const EntrySnapshot& a, const EntrySnapshot& b) {
      const bool ra = a.state() == BucketEntryState::Reliable, rb = b.state() == BucketEntryState::Reliable;
      if (ra != rb) return ra;
      return a.latency->tm90 < b.latency->tm90;
    });
    benchmark::DoNotOptimize(list);
  }
}
ZANTLE_BENCHMARK(BM_BruteForceFilterCullSort)->Arg(1'000)->Arg(brisel::bench::fixture_size(10'000, 2'000))->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_route_spec_store
