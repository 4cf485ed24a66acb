// The route store's costs against the work they cannot avoid (each ratio's target in brackets):
// - allocation's candidate gathering (filter, cull of the slowest fifth, order) over routing-table
//   snapshots of 1,000 and 10,000 nodes, against a brute-force filter, tm90 cull and stable sort of
//   the same snapshot (gather/brute at most 2);
// - assembling a 2-hop private route, against the libsodium calls its layers make: a random nonce
//   and an XChaCha20-Poly1305 seal of the same plaintext sizes per hop (the DH comes from the
//   crypto's cache; a second baseline computes it as well) (at most 1.5);
// - compiling a safety route that the compiled-route cache holds, against one LruCache lookup
//   (at most 3);
// - the end of a 3-hop own private route: the two hop signatures checked and the payload opened,
//   against two BRS0 verifies and one XChaCha20-Poly1305 open of the same data (at most 1.3);
// - StatusQ round trips between whole nodes in network namespaces (root; skipped without): Unsafe
//   (straight to the answering node) against Safe (out over a 2-hop safety route, the answer back
//   over the asker's private route), their medians and 95th percentiles and the Safe/Unsafe ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/netns_ready.hpp"
#include "bench/routing_table_fixture.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/route_spec_store/allocated_route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_allocate.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_spec_store.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "rpc.capnp.h"
#include "brisel-tools/src/lru_cache.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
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

// Runs a benchmark's body; a fixture that cannot be set up (it throws) skips the benchmark with its
// text. An exception past the benchmark would end the process before the fixtures' destructors
// remove their scratch folders.
template <class F>
void skip_on_throw(benchmark::State& state, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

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
  skip_on_throw(state, [&] {
    const BrsSnapshot snapshot(static_cast<std::size_t>(state.range(0)));
    const auto& set = snapshot.set;
    const auto request = bench_route_request();
    const RouteSpecStoreCache cache;
    for (auto _ : state) {
      auto list = gather_route_candidates(set, request, nullptr, {}, cache);
      benchmark::DoNotOptimize(list);
    }
  });
}
ZANTLE_BENCHMARK(BM_GatherRouteCandidates)->Arg(1'000)->Arg(brisel::bench::fixture_size(10'000, 2'000))->Unit(benchmark::kMicrosecond);

void BM_BruteForceFilterCullSort(benchmark::State& state) {
  skip_on_throw(state, [&] {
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
  });
}
ZANTLE_BENCHMARK(BM_BruteForceFilterCullSort)->Arg(1'000)->Arg(brisel::bench::fixture_size(10'000, 2'000))->Unit(benchmark::kMicrosecond);

// What the route benchmarks read of the PublicInternet domain: our own peer info, no relays, every
// pair reachable.
class BenchRouteDomain final : public RouteAllocationDomain {
 public:
  PeerInfoPtr own;
  PeerInfoPtr published_peer_info() const override { return own; }
  std::vector<NodeIdGroup> relay_node_ids() const override { return {}; }
  HopConstraints hop_constraints() const override { return HopConstraints{own}; }
  bool has_contact_method(const PeerInfoPtr&, const PeerInfoPtr&, Sequencing) const override { return true; }
};

NodeId bench_node_id(const KeyPair& pair) { return NodeId{pair.kind, BareNodeId(keypair_public_key(pair).value.view())}; }

// A signed public peer info of `pair` at an address derived from n.
PeerInfoPtr bench_public_peer(const KeyPair& pair, std::uint32_t n) {
  NodeInfo info;
  info.timestamp = 1'700'000'000'000'000;
  info.envelope_support = {EnvelopeVersion("ENV0")};
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(keypair_public_key(pair).value.view())}};
  info.capabilities = {Capability("ROUT")};
  info.outbound_protocols = ProtocolTypeSet::all();
  info.address_types = AddressTypeSet::all();
  info.dial_info_detail_list.push_back(
      {DialInfoClass::Direct,
       DialInfoUDP{SocketAddress{Address::ipv4({11, 2, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}), 5150}}});
  PeerInfo pi = brisel::testing::make_signed_peer_info(info, pair);
  pi.routing_domain = RoutingDomain::PublicInternet;
  return std::make_shared<const PeerInfo>(std::move(pi));
}

// A started routing table whose route store knows four signed hop nodes and holds sets over them.
struct BenchRouteStore {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-route-routes", "route-bench"};
  CryptoSystemPtr brs0 = node.registry->lookup<Crypto>()->brs0();
  std::shared_ptr<BenchRouteDomain> domain = std::make_shared<BenchRouteDomain>();
  std::vector<KeyPair> hop_keys;
  std::vector<NodeRef> hops;

  BenchRouteStore() {
    const KeyPair own = make_keypair(CRYPTO_KIND_BRS0, node.table->public_key(CRYPTO_KIND_BRS0).value,
                                     node.table->secret_key(CRYPTO_KIND_BRS0).value);
    domain->own = bench_public_peer(own, 1);
    store().configure(*node.registry, domain, 4, 1);
    for (std::uint32_t i = 0; i < 4; ++i) {
      hop_keys.push_back(brs0->generate_keypair());
      auto registered = node.table->register_node_with_peer_info(bench_public_peer(hop_keys.back(), 10 + i), true);
      if (!registered) throw std::runtime_error(registered.error());
      hops.push_back(registered->node_ref);
    }
  }
  ~BenchRouteStore() { hops.clear(); }

  RouteSpecStore& store() { return node.table->route_spec_store(); }

  // An allocated set over the listed hops (element 0 next to this node); its route key pair.
  KeyPair add_set(const std::vector<std::size_t>& over) {
    const KeyPair pair = brs0->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(pair), {}};
    std::vector<NodeRef> refs;
    for (auto h : over) {
      const NodeId id = bench_node_id(hop_keys[h]);
      route.hops.push_back(PublicKey{id.kind, BarePublicKey(id.value.view())});
      refs.push_back(hops[h]);
    }
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(pair), std::move(route));
    DirectionSet both;
    both.insert(Direction::Inbound);
    both.insert(Direction::Outbound);
    OrderingSet unordered;
    unordered.insert(Ordering::Unordered);
    auto detail = new_route_set_spec_detail(std::move(set), both, Stability::LowLatency, unordered, true);
    auto id = generate_allocated_route_id(*detail, *brs0);
    std::unique_lock a(store().content_lock);
    std::unique_lock b(store().cache_lock);
    if (!cache_add_allocated_route_set(store().cache, *id, *detail, refs)) throw std::runtime_error("set refused");
    add_detail(store().content, *id, std::move(*detail));
    return pair;
  }
};

// Runs the benchmark loop inside one coroutine, so that each iteration costs what the awaited
// operation costs (no context per iteration).
template <class F>
void run_loop(benchmark::State& state, F body) {
  brisel::bench::run_awaitable([](benchmark::State& st, F f) -> boost::asio::awaitable<void> {
    for (auto _ : st) co_await f(st);
  }(state, std::move(body)));
}

void BM_AssembleTwoHopRoute(benchmark::State& state) {
  skip_on_throw(state, [&] {
    BenchRouteStore f;
    const PublicKey key = keypair_public_key(f.add_set({0, 1}));
    auto& store = f.store();
    run_loop(state, [&](benchmark::State& st) -> boost::asio::awaitable<void> {
      auto route = co_await store.assemble_route_for_key(key, true);
      if (!route) st.SkipWithError("assembly failed");
      benchmark::DoNotOptimize(route);
    });
  });
}
ZANTLE_BENCHMARK(BM_AssembleTwoHopRoute)->Unit(benchmark::kMicrosecond);

void sodium_layers(benchmark::State& state, bool with_dh) {
  skip_on_throw(state, [&] {
    if (sodium_init() < 0) std::abort();
    // Sizes of a 2-hop optimized assembly: the inner layer names our node by id, the outer one the
    // first hop's peer info around the inner seal.
    BenchRouteStore f;
    const KeyPair pair = f.add_set({0, 1});
    auto route = brisel::bench::run_awaitable(f.store().assemble_route_for_key(keypair_public_key(pair), true));
    if (!route) {
      state.SkipWithError("assembly failed");
      return;
    }
    const std::size_t outer_plain = std::get<RouteHop>((*route)->hops).next_hop->blob.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // The outermost layer is sealed for the hop farthest from us; it names the other hop and carries
    // that hop's seal, 16 bytes over the inner plaintext.
    auto first_secret = f.brs0->cached_dh(keypair_public_key(pair), keypair_secret_key(f.hop_keys[1]));
    auto opened = f.brs0->decrypt_aead(std::get<RouteHop>((*route)->hops).next_hop->blob, std::get<RouteHop>((*route)->hops).next_hop->nonce, *first_secret);
    if (!opened) {
      state.SkipWithError("layer did not open");
      return;
    }
    static const brisel::testing::StandInPeerInfoVerifier verifier;
    auto reader = message_reader_from_bytes(ByteView(opened->data(), opened->size()));
    if (!reader) {
      state.SkipWithError("layer did not decode");
      return;
    }
    auto inner_hop = decode_route_hop(RPCReadContext{verifier}, (*reader)->root<rpc_schema::RouteHop>());
    if (!inner_hop || !inner_hop->next_hop) {
      state.SkipWithError("layer did not decode");
      return;
    }
    const std::size_t inner_plain = inner_hop->next_hop->blob.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
    const std::size_t sizes[2] = {inner_plain, outer_plain};
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    std::array<std::uint8_t, 32> hop_pk{}, hop_sk{}, dh{};
    crypto_box_keypair(hop_pk.data(), hop_sk.data());
    Bytes buffer(outer_plain + 64);
    for (auto _ : state) {
      for (std::size_t size : sizes) {
        std::array<std::uint8_t, 24> nonce;
        randombytes_buf(nonce.data(), nonce.size());
        if (with_dh && crypto_scalarmult_curve25519(dh.data(), hop_sk.data(), hop_pk.data()) != 0) std::abort();
        std::array<std::uint8_t, 16> tag;
        unsigned long long tag_len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer.data(), tag.data(), &tag_len, buffer.data(), size,
                                                            nullptr, 0, nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(tag);
      }
    }
    state.counters["inner_bytes"] = static_cast<double>(inner_plain);
    state.counters["outer_bytes"] = static_cast<double>(outer_plain);
  });
}
void BM_SodiumTwoLayerSeals(benchmark::State& state) { sodium_layers(state, false); }
ZANTLE_BENCHMARK(BM_SodiumTwoLayerSeals)->Unit(benchmark::kMicrosecond);
void BM_SodiumTwoLayerSealsWithDh(benchmark::State& state) { sodium_layers(state, true); }
ZANTLE_BENCHMARK(BM_SodiumTwoLayerSealsWithDh)->Unit(benchmark::kMicrosecond);

void BM_CompileCachedSafetyRoute(benchmark::State& state) {
  skip_on_throw(state, [&] {
    BenchRouteStore f;
    f.add_set({0, 1});
    // A stub private route of another node: the far end adds no hops, so a 1-hop spec takes 2.
    const KeyPair far = f.brs0->generate_keypair();
    auto pr = std::make_shared<const PrivateRoute>(
        PrivateRoute{keypair_public_key(far), RouteHop{RouteNode{bench_node_id(f.hop_keys[3])}, std::nullopt}});
    const SafetySelection spec = SafetySpec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered};
    auto& store = f.store();
    auto first = brisel::bench::run_awaitable(store.compile_safety_route(spec, pr, std::nullopt));
    if (!first) {
      state.SkipWithError("compilation failed");
      return;
    }
    run_loop(state, [&](benchmark::State& st) -> boost::asio::awaitable<void> {
      auto compiled = co_await store.compile_safety_route(spec, pr, std::nullopt);
      if (!compiled || compiled->get() != first->get()) st.SkipWithError("not the cached route");
      benchmark::DoNotOptimize(compiled);
    });
  });
}
ZANTLE_BENCHMARK(BM_CompileCachedSafetyRoute)->Unit(benchmark::kNanosecond);

void BM_LruCacheLookup(benchmark::State& state) {
  const auto& brs0 = standalone_brs0();
  LruCache<CompiledRouteKey, CompiledSafetyRoutePtr, CompiledRouteKeyHash> cache(kCompiledRouteCacheSize);
  const CompiledRouteKey key{std::nullopt, keypair_public_key(brs0.generate_keypair()),
                             SafetySpec{std::nullopt, 1, Stability::LowLatency, Sequencing::PreferUnordered}};
  // The value is never read: a lookup costs the same whatever it holds.
  cache.insert(key, CompiledSafetyRoutePtr{});
  for (auto _ : state) {
    auto* found = cache.get(key);
    if (!found) state.SkipWithError("key missing");
    benchmark::DoNotOptimize(found);
  }
}
ZANTLE_BENCHMARK(BM_LruCacheLookup)->Unit(benchmark::kNanosecond);

// The end of a 3-hop own private route: the routed data signed by the two hops past the first,
// handed over by the first; checked, then opened with the route's secret and the sender's key.
struct ReceivedOperation {
  BenchRouteStore f;
  KeyPair route = f.add_set({0, 1, 2});
  KeyPair sender = f.brs0->generate_keypair();
  Nonce nonce = f.brs0->random_nonce();
  Bytes plain = Bytes(1024, 0x5a);
  Bytes data;
  std::vector<Signature> signatures;

  ReceivedOperation() {
    auto secret = f.brs0->cached_dh(keypair_public_key(sender), keypair_secret_key(route));
    data = plain;
    if (!secret || !f.brs0->encrypt_in_place_aead(data, nonce, *secret)) throw std::runtime_error("seal failed");
    for (std::size_t hop : {std::size_t{2}, std::size_t{1}}) {
      signatures.push_back(
          f.brs0->sign(keypair_public_key(f.hop_keys[hop]), keypair_secret_key(f.hop_keys[hop]), data).value());
    }
  }
};

void BM_ReceiveRoutedOperationTwoSignatures(benchmark::State& state) {
  skip_on_throw(state, [&] {
    ReceivedOperation r;
    auto& store = r.f.store();
    const CryptoGuard guard(r.f.brs0);
    const NodeId first_hop = bench_node_id(r.f.hop_keys[0]);
    const PublicKey route_key = keypair_public_key(r.route);
    const PublicKey sender_key = keypair_public_key(r.sender);
    run_loop(state, [&](benchmark::State& st) -> boost::asio::awaitable<void> {
      auto verified = co_await store.verify_private_route_hops(route_key, r.signatures, r.data, first_hop,
                                                               Sequencing::PreferUnordered);
      if (!verified) {
        st.SkipWithError("not verified");
        co_return;
      }
      auto secret = co_await guard.cached_dh(sender_key, verified->secret);
      if (!secret) {
        st.SkipWithError("no secret");
        co_return;
      }
      // Awaited as a statement of its own: g++ 12 destroys a temporary twice when co_await sits
      // inside a conditional expression.
      auto opened = co_await guard.decrypt_aead(r.data, r.nonce, *secret);
      if (!opened || *opened != r.plain) st.SkipWithError("not opened");
      benchmark::DoNotOptimize(opened);
    });
  });
}
ZANTLE_BENCHMARK(BM_ReceiveRoutedOperationTwoSignatures)->Unit(benchmark::kMicrosecond);

void BM_TwoVerifiesAndAnOpen(benchmark::State& state) {
  skip_on_throw(state, [&] {
    if (sodium_init() < 0) std::abort();
    ReceivedOperation r;
    const auto& brs0 = standalone_brs0();
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    Bytes sealed(r.plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, r.plain.data(), r.plain.size(), nullptr, 0,
                                               nullptr, r.nonce.view().data(), key.data());
    Bytes out(r.plain.size());
    const PublicKey signers[2] = {keypair_public_key(r.f.hop_keys[2]), keypair_public_key(r.f.hop_keys[1])};
    for (auto _ : state) {
      for (std::size_t i = 0; i < 2; ++i) {
        auto ok = brs0.verify(signers[i], r.data, r.signatures[i]);
        if (!ok || !*ok) state.SkipWithError("verification failed");
      }
      unsigned long long out_len = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed_len, nullptr, 0,
                                                     r.nonce.view().data(), key.data()) != 0) {
        state.SkipWithError("open failed");
      }
      benchmark::DoNotOptimize(out);
    }
  });
}
ZANTLE_BENCHMARK(BM_TwoVerifiesAndAnOpen)->Unit(benchmark::kMicrosecond);


// Four whole nodes in namespaces on stand-in routing domains, each introduced to every other: node 0
// asks, node 1 answers, and node 0 holds one route set (both directions) over nodes 2 and 3.
struct StatusRouteNodes {
  brisel::testing::RtNetnsCluster net;
  std::optional<FilteredNodeRef> to_answerer;
  std::optional<RouteId> set_id;
  std::string failed;

  StatusRouteNodes() {
    failed = net.start(4);
    if (!failed.empty()) return;
    for (std::size_t i = 0; i < net.size(); ++i) {
      net.nodes[i]->public_internet_capabilities = {Capability("ROUT")};
      net.publish(i);
    }
    if (failed = net.introduce_all(); !failed.empty()) return;
    auto table = net.nodes[0]->registry->lookup<RoutingTable>();
    auto answerer = table->lookup_node_ref(net.ids[1]);
    if (!answerer || !*answerer) {
      failed = "the asking node does not know the answering one";
      return;
    }
    to_answerer.emplace(**answerer, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered);
    // The set, given to the store directly: its hops are fixed, and no allocation runs in the loop.
    const auto brs0 = net.nodes[0]->registry->lookup<Crypto>()->brs0();
    const KeyPair pair = brs0->generate_keypair();
    RouteSpecDetail route{keypair_secret_key(pair), {}};
    std::vector<NodeRef> refs;
    for (std::size_t h : {std::size_t{2}, std::size_t{3}}) {
      route.hops.push_back(PublicKey{net.ids[h].kind, BarePublicKey(net.ids[h].value.view())});
      auto hop = table->lookup_node_ref(net.ids[h]);
      if (!hop || !*hop) {
        failed = "the asking node does not know a hop";
        return;
      }
      refs.push_back(**hop);
    }
    std::map<PublicKey, RouteSpecDetail> set;
    set.emplace(keypair_public_key(pair), std::move(route));
    OrderingSet unordered;
    unordered.insert(Ordering::Unordered);
    auto detail = new_route_set_spec_detail(std::move(set), DirectionSet::all(), Stability::LowLatency, unordered, true);
    if (!detail) {
      failed = "the route set was refused";
      return;
    }
    auto id = generate_allocated_route_id(*detail, *brs0);
    if (!id) {
      failed = "the route set has no id";
      return;
    }
    auto& store = table->route_spec_store();
    std::unique_lock content(store.content_lock);
    std::unique_lock cache(store.cache_lock);
    if (!cache_add_allocated_route_set(store.cache, *id, *detail, refs)) {
      failed = "the route set was refused";
      return;
    }
    add_detail(store.content, *id, std::move(*detail));
    set_id = *id;
  }

  // One StatusQ to the answering node; its round trip, or nothing when it went unanswered.
  std::optional<std::chrono::nanoseconds> ask(SafetySelection safety) {
    auto rpc = net.nodes[0]->registry->lookup<RPCProcessor>();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = net.nodes[0]->run(rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(*to_answerer), safety)));
    const auto t1 = std::chrono::steady_clock::now();
    if (!result || !std::holds_alternative<StatusAnswered>(*result)) return std::nullopt;
    return t1 - t0;
  }
};

// The value at or below which `share` of the sorted samples lie (nearest rank), in microseconds.
double percentile_us(const std::vector<std::chrono::nanoseconds>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1].count()) / 1000.0;
}

const int kStatusRoundTrips = brisel::bench::fixture_size(200, 1);

// Each iteration asks one Unsafe and one Safe StatusQ, one after the other (the iteration's time is
// the Safe one's). An unanswered question, which lasts the whole RPC time-out, is counted apart and
// kept out of the percentiles (and out of the iteration times).
void BM_SafeAgainstUnsafeStatusRoundTrip(benchmark::State& state) {
  skip_on_throw(state, [&] {
    if (!zantle::bench::netns_ready(state)) return;
    StatusRouteNodes nodes;
    if (!nodes.failed.empty()) {
      state.SkipWithError(nodes.failed.c_str());
      return;
    }
    const SafetySelection unsafe = Sequencing::PreferUnordered;
    const SafetySelection safe = SafetySpec{*nodes.set_id, 2, Stability::LowLatency, Sequencing::PreferUnordered};
    // The first of each sets up what later ones reuse (flows, the compiled route).
    if (!nodes.ask(unsafe) || !nodes.ask(safe)) {
      state.SkipWithError("the first StatusQs were not answered");
      return;
    }
    std::vector<std::chrono::nanoseconds> unsafe_times, safe_times;
    std::size_t lost = 0;
    for (auto _ : state) {
      if (auto t = nodes.ask(unsafe)) unsafe_times.push_back(*t);
      else ++lost;
      auto t = nodes.ask(safe);
      if (t) safe_times.push_back(*t);
      else ++lost;
      state.SetIterationTime(std::chrono::duration<double>(t.value_or(std::chrono::nanoseconds{0})).count());
    }
    std::sort(unsafe_times.begin(), unsafe_times.end());
    std::sort(safe_times.begin(), safe_times.end());
    const double u50 = percentile_us(unsafe_times, 0.5), u95 = percentile_us(unsafe_times, 0.95);
    const double s50 = percentile_us(safe_times, 0.5), s95 = percentile_us(safe_times, 0.95);
    state.counters["unsafe_p50_us"] = u50;
    state.counters["unsafe_p95_us"] = u95;
    state.counters["safe_p50_us"] = s50;
    state.counters["safe_p95_us"] = s95;
    state.counters["safe_over_unsafe_p50"] = u50 > 0 ? s50 / u50 : 0;
    state.counters["safe_over_unsafe_p95"] = u95 > 0 ? s95 / u95 : 0;
    state.counters["unanswered"] = static_cast<double>(lost);
  });
}
ZANTLE_BENCHMARK(BM_SafeAgainstUnsafeStatusRoundTrip)
    ->Iterations(kStatusRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_route_spec_store
