// The routing table's closest-node search (20 of 10,000 entries) against a brute-force stable sort
// of the same snapshot; the FindNode answer's closest-peer search over a table of 21 peers (the
// FindNode round trip's) and of 10,000; and a full table's flush against raw table-store writes of its bytes. The ratio search/brute is the figure to watch
// (the snapshot copy and the filters on top of the sort).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/routing_table_fixture.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_routing_table {
namespace {

using namespace brisel;
using brisel::bench::fixture_size;

// Entries of the table searched, and of the table flushed.
const std::size_t kSearchedEntries = fixture_size<std::size_t>(10'000, 500);
const std::size_t kFlushedEntries = fixture_size<std::size_t>(2'000, 200);

using brisel::bench::run_awaitable;
template <class T>
T run(boost::asio::awaitable<T> aw) {
  return run_awaitable(std::move(aw));
}
void run(boost::asio::awaitable<void> aw) { run_awaitable(std::move(aw)); }

// The node references are declared after the table, so they go before it stops.
struct BenchTable {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-rtab", "rt-bench"};
  std::shared_ptr<RoutingTable>& table = node.table;
  std::optional<BriselComponentRegistry>& registry = node.registry;
  std::vector<NodeRef> refs;

  explicit BenchTable(std::size_t entries) {
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < entries; ++i) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      auto r = table->create_node_ref({NodeId{CRYPTO_KIND_BRS0, BareNodeId(b)}});
      if (r) refs.push_back(std::move(*r));
    }
  }
};

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

HashCoordinate target_of(std::mt19937& rng) {
  Bytes t(32);
  for (auto& x : t) x = static_cast<std::uint8_t>(rng());
  return HashCoordinate{CRYPTO_KIND_BRS0, BareHashCoordinate(t)};
}

void BM_FindClosestNodes(benchmark::State& state) {
  BenchTable t(kSearchedEntries);
  std::mt19937 rng(1);
  for (auto _ : state) benchmark::DoNotOptimize(t.table->find_closest_nodes(20, target_of(rng), {}));
}
ZANTLE_BENCHMARK(BM_FindClosestNodes)->Unit(benchmark::kMicrosecond);

// The same snapshot sorted by hand: what the search costs beyond the plain sort.
void BM_BruteForceSortOfSnapshot(benchmark::State& state) {
  BenchTable t(kSearchedEntries);
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto set = t.table->take_entry_snapshot(get_raw_timestamp(), BucketEntryState::Initial);
    const auto target = target_of(rng);
    std::vector<const EntrySnapshot*> v;
    for (const auto& s : *set) v.push_back(&s);
    std::stable_sort(v.begin(), v.end(), [&](const EntrySnapshot* a, const EntrySnapshot* b) {
      return distance(a->node_ids.items[0].value.view(), target.value.view()) <
             distance(b->node_ids.items[0].value.view(), target.value.view());
    });
    v.resize(20);
    benchmark::DoNotOptimize(v);
  }
}
ZANTLE_BENCHMARK(BM_BruteForceSortOfSnapshot)->Unit(benchmark::kMicrosecond);

// A table whose entries carry public peer infos, as the answer to a FindNode reads them.
struct PeerTable {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-rtab-peers", "rt-bench-peers"};
  std::vector<NodeRef> refs;

  explicit PeerTable(std::size_t entries) {
    std::mt19937 rng(11);
    for (std::uint32_t i = 0; refs.size() < entries && i < 4 * entries; ++i) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      auto pi = std::make_shared<PeerInfo>();
      pi->routing_domain = RoutingDomain::PublicInternet;
      pi->node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(b)});
      pi->node_info.timestamp = get_raw_timestamp();
      pi->node_info.envelope_support = {EnvelopeVersion("ENV0")};
      pi->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(b)}};
      pi->node_info.outbound_protocols = ProtocolTypeSet::all();
      pi->node_info.address_types = AddressTypeSet::all();
      const std::array<std::uint8_t, 4> a{static_cast<std::uint8_t>(20 + i % 200), static_cast<std::uint8_t>(i >> 8),
                                          static_cast<std::uint8_t>(i), 1};
      pi->node_info.dial_info_detail_list = {
          DialInfoDetail{DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv4(a), 5150}}}};
      pi->signatures.items.push_back(Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(64, 7))});
      auto r = node.table->register_node_with_peer_info(std::move(pi), true);
      if (r) refs.push_back(r->node_ref);
    }
  }
};

void BM_FindClosestPeers(benchmark::State& state) {
  PeerTable t(static_cast<std::size_t>(state.range(0)));
  if (t.refs.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the peers were not all registered");
    return;
  }
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto peers = t.node.table->find_closest_peers(RoutingDomain::PublicInternet, target_of(rng), {});
    if (peers.size() != std::min<std::size_t>(20, t.refs.size())) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(peers);
  }
}
ZANTLE_BENCHMARK(BM_FindClosestPeers)->Arg(21)->Arg(fixture_size<int>(10'000, 500))->Unit(benchmark::kMicrosecond);

void BM_FlushFullTable(benchmark::State& state) {
  BenchTable t(kFlushedEntries);
  for (auto _ : state) run(t.table->flush());
}
ZANTLE_BENCHMARK(BM_FlushFullTable)->Unit(benchmark::kMillisecond);

// The bytes one flush of the same table wrote, written again in one table-store transaction: the
// ratio flush/raw is what taking and serialising the table adds.
void BM_RawTableStoreWritesOfAFlush(benchmark::State& state) {
  BenchTable t(kFlushedEntries);
  run(t.table->flush());
  auto store = t.registry->lookup<TableStore>();
  const std::vector<std::string> keys = {"serialized_bucket_map", "all_entry_bytes", "network_estimator_history"};
  std::vector<Bytes> values;
  std::size_t bytes = 0;
  {
    auto db = run(store->open("routing_table", 1));
    if (!db) {
      state.SkipWithError("the routing table's store did not open");
      return;
    }
    for (const auto& k : keys) {
      auto v = run(db->load(0, text_bytes(k)));
      if (!v || !*v) {
        state.SkipWithError("the flush wrote no value");
        return;
      }
      bytes += (*v)->size();
      values.push_back(std::move(**v));
    }
  }
  for (auto _ : state) {
    auto ok = run([](std::shared_ptr<TableStore> s, const std::vector<std::string>& ks,
                     const std::vector<Bytes>& vs) -> boost::asio::awaitable<bool> {
      auto db = co_await s->open("routing_table", 1);
      if (!db) co_return false;
      TableDBTransaction tx(*db);
      for (std::size_t i = 0; i < ks.size(); ++i) {
        if (!co_await tx.store(0, text_bytes(ks[i]), ByteView(vs[i]))) {
          tx.rollback();
          co_return false;
        }
      }
      co_return static_cast<bool>(co_await tx.commit());
    }(store, keys, values));
    if (!ok) {
      state.SkipWithError("a raw write failed");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
ZANTLE_BENCHMARK(BM_RawTableStoreWritesOfAFlush)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_routing_table
