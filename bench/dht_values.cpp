// The storage manager's value paths against the plainest code that does the same work:
// - the set path of an 8 KiB value (next sequence number over the stored one, encryption, schema
//   check, signature) against libsodium's XChaCha20 plus the cryptosystem's Ed25519ph signature
//   alone (target: within 1.5x);
// - a get answered from the local store (start-up entry, lock, read, decryption) against the store
//   read plus the decryption alone (target: within 1.3x);
// - ten nodes' answers of 1,024 sequence numbers folded into the inspect tallies against a plain
//   loop keeping the highest number per subkey (target: within 3x);
// - on twelve whole nodes in namespaces (root; skipped without), a set plus a forced get of 8,128
//   bytes against one FindNode round trip between two of the same nodes (target: within 3x).
//   bench/findnode.cpp reports the raw UDP echo of the same namespaces.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/netns_ready.hpp"
#include "bench/record_store_fixture.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/value_operations.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/testing/memory_user_secrets.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_dht_values {
namespace {

using namespace brisel;
using brisel::testing::NetnsHarness;
using brisel::testing::RtNetnsCluster;

constexpr std::size_t kSetBytes = 8192;

// A started storage manager, offline, holding one encrypted DFLT(2) record whose subkey 0 holds
// an 8 KiB value written by its owner.
struct ValuesFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("brisel-bench-dhtv-{}", ::getpid());
  Runtime rt{2};
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<StorageManager> manager;
  DHTRecordDescriptor record;
  KeyPair owner;
  std::shared_ptr<const SignedValueData> stored;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  std::string failed;

  ValuesFixture() {
    std::filesystem::remove_all(dir);
    auto config = std::make_shared<BriselConfig>(new_default_config("dhtv-bench", "", "", dir.string()));
    config->table_store.directory = (dir / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{std::make_shared<brisel::testing::MemoryUserSecrets>(), [] { return std::uint64_t{1}; }});
    registry->register_with<StorageManager>(StorageManagerOptions{});
    crypto = registry->lookup<Crypto>();
    store = registry->lookup<TableStore>();
    manager = registry->lookup<StorageManager>();
    (void)rt.block_on(crypto->init());
    (void)rt.block_on(store->init());
    if (auto r = rt.block_on(manager->init()); !r) {
      failed = "storage manager did not start";
      return;
    }
    auto created = rt.block_on(manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                      Sequencing::PreferUnordered, std::nullopt));
    if (!created || !created->owner_secret) {
      failed = "no record";
      return;
    }
    record = *created;
    owner = make_keypair(CRYPTO_KIND_BRS0, record.owner.value, record.owner_secret->value);
    if (auto set = rt.block_on(manager->set_value(record.key, 0, Bytes(kSetBytes, 0x5a), std::nullopt)); !set) {
      failed = "offline write failed";
      return;
    }
    auto read = rt.block_on(read_value_subkey(*manager, record.key.opaque_record_key(), 0));
    if (!read || !*read || !(*read)->value || !(*read)->descriptor) {
      failed = "nothing stored";
      return;
    }
    stored = *(*read)->value;
    descriptor = *(*read)->descriptor;
  }
  ~ValuesFixture() {
    (void)rt.block_on(manager->terminate());
    (void)rt.block_on(store->pre_terminate());
    (void)rt.block_on(store->terminate());
    manager.reset();
    store.reset();
    crypto.reset();
    registry->release_components();
    std::filesystem::remove_all(dir);
  }
};

// Sequence number, encryption with a fresh nonce, schema check and signature of new data over the
// stored value.
void SetPathNextSignedValue8KiB(benchmark::State& state) {
  ValuesFixture f;
  if (!f.failed.empty()) {
    state.SkipWithError(f.failed.c_str());
    return;
  }
  const DHTSchema schema = *decode_dht_schema(f.descriptor->schema_data);
  const auto system = f.crypto->brs0();
  Bytes data(kSetBytes, 0x11);
  std::uint8_t flip = 0;
  for (auto _ : state) {
    data[0] = ++flip;  // never the stored data: the path always builds a new value
    auto next = f.rt.block_on(make_next_signed_value(*f.crypto, system, f.record.key, 0, data, f.owner, f.stored,
                                                     *f.descriptor, schema, "bench"));
    if (!next) {
      state.SkipWithError("set path failed");
      break;
    }
    benchmark::DoNotOptimize(next->value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSetBytes));
}
ZANTLE_BENCHMARK(SetPathNextSignedValue8KiB)->Unit(benchmark::kMicrosecond);

// The same cipher and signature alone: XChaCha20 over the data, Ed25519ph (with the system's
// context) over a payload of the same length.
void SetPathRawCipherAndSign8KiB(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium");
    return;
  }
  auto system = brisel::bench::bench_cryptosystem();
  const KeyPair owner = system->generate_keypair();
  Bytes data(kSetBytes, 0x11), out(kSetBytes), key(32, 0x42), nonce(24, 0);
  std::uint8_t flip = 0;
  for (auto _ : state) {
    data[0] = ++flip;
    randombytes_buf(nonce.data(), nonce.size());
    crypto_stream_xchacha20_xor(out.data(), data.data(), data.size(), nonce.data(), key.data());
    auto sig = system->sign(keypair_public_key(owner), keypair_secret_key(owner), out);
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSetBytes));
}
ZANTLE_BENCHMARK(SetPathRawCipherAndSign8KiB)->Unit(benchmark::kMicrosecond);

// A get that the local store answers: the whole API path.
void LocalHitGetValue(benchmark::State& state) {
  ValuesFixture f;
  if (!f.failed.empty()) {
    state.SkipWithError(f.failed.c_str());
    return;
  }
  for (auto _ : state) {
    auto got = f.rt.block_on(f.manager->get_value(f.record.key, 0, false));
    if (!got || !*got) {
      state.SkipWithError("no local value");
      break;
    }
    benchmark::DoNotOptimize(*got);
  }
}
ZANTLE_BENCHMARK(LocalHitGetValue)->Unit(benchmark::kMicrosecond);

// The local store's read of the same subkey and its decryption, nothing around them.
void LocalReadPlusDecrypt(benchmark::State& state) {
  ValuesFixture f;
  if (!f.failed.empty()) {
    state.SkipWithError(f.failed.c_str());
    return;
  }
  const auto system = f.crypto->brs0();
  const OpaqueRecordKey opaque = f.record.key.opaque_record_key();
  for (auto _ : state) {
    auto plain = f.rt.block_on([](ValuesFixture& fx, CryptoSystemPtr sys, OpaqueRecordKey k) -> boost::asio::awaitable<bool> {
      auto read = co_await read_value_subkey(*fx.manager, k, 0);
      if (!read || !*read || !(*read)->value) co_return false;
      auto value = co_await decrypt_value_data(sys, fx.record.key, (*(*read)->value)->value_data);
      co_return value.has_value();
    }(f, system, opaque));
    if (!plain) {
      state.SkipWithError("no local value");
      break;
    }
  }
}
ZANTLE_BENCHMARK(LocalReadPlusDecrypt)->Unit(benchmark::kMicrosecond);

// ---- the inspect merge ----

const std::size_t kMergeSubkeys = 1024;
constexpr std::size_t kMergeAnswers = 10;

// Ten answers: mostly one newest number, some older, some absent.
std::vector<std::vector<std::optional<ValueSeqNum>>> merge_answers() {
  std::vector<std::vector<std::optional<ValueSeqNum>>> out(kMergeAnswers);
  for (std::size_t n = 0; n < kMergeAnswers; ++n) {
    for (std::size_t i = 0; i < kMergeSubkeys; ++i) {
      const std::size_t r = (n * 7 + i * 13) % 10;
      if (r == 0) {
        out[n].push_back(std::nullopt);
      } else {
        out[n].push_back(static_cast<ValueSeqNum>(i % 50 + (r < 7 ? 5 : r - 7)));
      }
    }
  }
  return out;
}

void InspectMerge1024x10(benchmark::State& state) {
  const auto answers = merge_answers();
  std::vector<RPCNodeRefPtr> nodes(kMergeAnswers);  // identities play no part in the fold
  for (auto _ : state) {
    InspectSeqTallies tallies;
    // Each answer's list is copied in: the fanout hands its own over, so the copy is the bench's.
    for (std::size_t n = 0; n < kMergeAnswers; ++n) {
      if (!tallies.fold(answers[n], nodes[n], 3)) state.SkipWithError("length");
    }
    benchmark::DoNotOptimize(tallies);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMergeSubkeys * kMergeAnswers));
}
ZANTLE_BENCHMARK(InspectMerge1024x10);

// The highest number per subkey and how many answers named it, in flat arrays.
void InspectMergePlainLoop(benchmark::State& state) {
  const auto answers = merge_answers();
  for (auto _ : state) {
    std::vector<std::optional<ValueSeqNum>> best(kMergeSubkeys);
    std::vector<std::uint32_t> count(kMergeSubkeys, 0), seen(kMergeSubkeys, 0);
    for (const auto& a : answers) {
      for (std::size_t i = 0; i < kMergeSubkeys; ++i) {
        ++seen[i];
        if (!a[i]) continue;
        if (!best[i] || *a[i] > *best[i]) {
          best[i] = a[i];
          count[i] = 1;
        } else if (*a[i] == *best[i]) {
          ++count[i];
        }
      }
    }
    benchmark::DoNotOptimize(best.data());
    benchmark::DoNotOptimize(count.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMergeSubkeys * kMergeAnswers));
}
ZANTLE_BENCHMARK(InspectMergePlainLoop);

// ---- twelve whole nodes ----

constexpr std::size_t kClusterNodes = 12;
constexpr std::size_t kClusterValueBytes = 8128;
// A node answers at most 32 UDP DHT questions a second per asking node: one run stays under it.
const int kClusterIterations = brisel::bench::fixture_size(8, 1);

// Nodes 2.. offer DHT storage; all know all; node 0 writes, node 1 reads.
struct ValuesCluster {
  RtNetnsCluster net;
  std::string failed;
  std::vector<std::vector<std::optional<FilteredNodeRef>>> refs;

  ValuesCluster() {
    failed = net.start(kClusterNodes);
    if (!failed.empty()) return;
    for (std::size_t i = 2; i < kClusterNodes; ++i) {
      net.nodes[i]->public_internet_capabilities = {Capability("DHTV")};
      net.publish(i);
    }
    failed = net.introduce_all(&refs);
    if (!failed.empty()) return;
    for (std::size_t i = 0; i < kClusterNodes; ++i) storage(i)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }
  std::shared_ptr<StorageManager> storage(std::size_t i) { return net.nodes[i]->registry->lookup<StorageManager>(); }
};

void ClusterSetThenForcedGet8128(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  ValuesCluster c;
  if (!c.failed.empty()) {
    state.SkipWithError(c.failed.c_str());
    return;
  }
  auto created = c.net.nodes[0]->run(c.storage(0)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                                 Sequencing::PreferUnordered, std::nullopt));
  if (!created) {
    state.SkipWithError("no record");
    return;
  }
  const RecordKey key = created->key;
  if (!c.net.nodes[0]->run(c.storage(0)->set_value(key, 0, Bytes(kClusterValueBytes, 1), std::nullopt))) {
    state.SkipWithError("first write failed");
    return;
  }
  if (!c.net.nodes[1]->run(c.storage(1)->open_record(key, std::nullopt, Sequencing::PreferUnordered))) {
    state.SkipWithError("the reader could not open the record");
    return;
  }
  std::uint8_t fill = 1;
  for (auto _ : state) {
    const Bytes data(kClusterValueBytes, ++fill);
    const auto t0 = std::chrono::steady_clock::now();
    auto set = c.net.nodes[0]->run(c.storage(0)->set_value(key, 0, data, std::nullopt));
    auto got = c.net.nodes[1]->run(c.storage(1)->get_value(key, 0, true));
    const auto t1 = std::chrono::steady_clock::now();
    if (!set || *set || !got || !*got || (*got)->data != data) {
      state.SkipWithError("the reader did not get the written value");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
ZANTLE_BENCHMARK(ClusterSetThenForcedGet8128)->Iterations(kClusterIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One FindNode round trip between two of the same twelve nodes (the answer names up to 20 peers).
void ClusterFindNodeRoundTrip(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  ValuesCluster c;
  if (!c.failed.empty()) {
    state.SkipWithError(c.failed.c_str());
    return;
  }
  auto rpc = c.net.nodes[0]->registry->lookup<RPCProcessor>();
  HashCoordinate target{CRYPTO_KIND_BRS0, BareHashCoordinate(c.net.ids[1].value.view())};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto peers = c.net.nodes[0]->run(
        [](std::shared_ptr<RPCProcessor> p, RPCNodeRefPtr to, HashCoordinate k) -> boost::asio::awaitable<int> {
          auto a = co_await p->rpc_call_find_node(Destination::direct(std::move(to), Sequencing::PreferUnordered),
                                                  std::move(k), {});
          if (!a || !a->is_value()) co_return -1;
          co_return static_cast<int>(a->get().peers.size());
        }(rpc, table_rpc_node_ref(c.refs[0][1]), target));
    const auto t1 = std::chrono::steady_clock::now();
    if (peers < 0) {
      state.SkipWithError("FindNode unanswered");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
ZANTLE_BENCHMARK(ClusterFindNodeRoundTrip)->Iterations(kClusterIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_dht_values
