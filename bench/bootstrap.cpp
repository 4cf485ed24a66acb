// Bootstrap's costs against the work they cannot avoid (each ratio's target in brackets):
// - 20 signed version 1 TXT records processed (parsed, each signature checked by the node's
//   cryptography component, merged), against libsodium's 20 Ed25519 verifies of the same texts (at
//   most 1.5); a second baseline is 20 BRS0 verifies alone, the signatures the records carry;
// - the peers a responder hands out from a routing table of 1,000 public nodes (the network
//   bridge's search: entry snapshot, filter, fastest-first order), against a brute-force filter and
//   sort of a snapshot of the same entries (at most 1.5); the snapshot alone is measured beside.
#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/routing_table_fixture.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"
#include "brisel-core/src/network_manager/bootstrap/select_bootstrap_peers.hpp"
#include "brisel-core/src/node/bootstrap_bridge.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace bench_bootstrap {
namespace {

using namespace brisel;

// ---- version 1 records ----

constexpr std::size_t kRecords = 20;

// The view borrows the string's bytes without copying them, so the string must outlive every use
// of the view.
ByteView text_bytes(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Twenty records, each naming a node of its own at an address of its own (UDP and TCP), all
// signed by one key; the signed part of each.
struct SignedRecords {
  // The initialiser runs before the constructor's body, so the key pair is ready when the loop
  // there starts signing.
  KeyPair signer = standalone_brs0().generate_keypair();
  std::vector<std::string> texts;
  std::vector<std::string> bodies;
  // Parallel to texts and bodies: index i is the same record in all three, which the verify loops
  // rely on.
  std::vector<Bytes> brs0_signatures;

  SignedRecords() {
    const auto& brs0 = standalone_brs0();
    for (std::size_t i = 0; i < kRecords; ++i) {
      const KeyPair node = brs0.generate_keypair();
      const std::string body = "1|0|BRS0:" + encode_base64url(node.value.key.view()) + "|11.0.1." + std::to_string(i + 1) +
                               "|U5150,T5150|1700000000|";
      auto sig = brs0.sign(keypair_public_key(signer), keypair_secret_key(signer), text_bytes(body));
      if (!sig) std::abort();
      bodies.push_back(body);
      brs0_signatures.push_back(Bytes(sig->value.view().begin(), sig->value.view().end()));
      // The record must start with exactly the signed bytes. Any change to the body between
      // signing and this line would make its check fail.
      texts.push_back(body + "BRS0:" + encode_base64url(sig->value.view()));
    }
  }
};

// A registry holding only the cryptography component, as the node's check reads it.
struct CryptoRegistry {
  // Optional because the registry needs the configuration, which the constructor's body builds
  // first.
  std::optional<BriselComponentRegistry> registry;
  CryptoRegistry() {
    const auto dir = std::filesystem::temp_directory_path() / "brisel-bench-bootstrap-unused";
    auto config = std::make_shared<BriselConfig>(new_default_config("boot-bench", "", "", dir.string()));
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
  }
  // A destructor's body runs before the members are destroyed, so the components are released
  // while the registry still exists.
  ~CryptoRegistry() { registry->release_components(); }
  // A copy would run the release in its own destructor as well, so copying is ruled out.
  CryptoRegistry(const CryptoRegistry&) = delete;
  CryptoRegistry& operator=(const CryptoRegistry&) = delete;
};

void BM_V1Records20(benchmark::State& state) {
  const SignedRecords records;
  CryptoRegistry crypto;
  // The check is made from the registry inside crypto. Locals are destroyed in reverse order, so
  // declaring crypto first keeps that registry alive for as long as the check.
  const BootstrapSignatureCheck check = registry_signature_check(*crypto.registry);
  const std::vector<PublicKey> keys{keypair_public_key(records.signer)};
  const DialInfoConverter converter;
  // One untimed pass proves that the input does the full work. Each record names a node of its
  // own, so merging must leave all twenty; a smaller result would mean that the loop times less
  // than it claims.
  auto first = process_bootstrap_records_v1(converter, records.texts, keys, check);
  if (!first || first->size() != kRecords) {
    // The error text exists only when processing failed, so a wrong count needs a message of its
    // own.
    state.SkipWithError(first ? "not every record was kept" : first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto parsed = process_bootstrap_records_v1(converter, records.texts, keys, check);
    benchmark::DoNotOptimize(parsed);
  }
}

// Calls the crypto system directly on the signed bodies, with no parsing, registry or merging, so
// the gap to BM_V1Records20 shows what those steps cost.
void BM_Brs0Verify20(benchmark::State& state) {
  const SignedRecords records;
  const auto& brs0 = standalone_brs0();
  const PublicKey key = keypair_public_key(records.signer);
  std::vector<Signature> sigs;
  // The signatures are wrapped before timing starts, which leaves only verifies in the loop.
  for (const auto& s : records.brs0_signatures) sigs.push_back(Signature{CRYPTO_KIND_BRS0, BareSignature(s)});
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRecords; ++i) {
      auto ok = brs0.verify(key, text_bytes(records.bodies[i]), sigs[i]);
      if (!ok || !*ok) state.SkipWithError("verification failed");
    }
  }
}

void BM_SodiumVerify20(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  const SignedRecords records;
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  // libsodium signs the same bodies with a key pair of its own; message lengths therefore match
  // the other two benchmarks, though the signatures differ.
  crypto_sign_keypair(pk.data(), sk.data());
  std::vector<std::array<std::uint8_t, 64>> sigs(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    const auto& b = records.bodies[i];
    // The length output may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes.
    crypto_sign_detached(sigs[i].data(), nullptr, reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), sk.data());
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRecords; ++i) {
      const auto& b = records.bodies[i];
      if (crypto_sign_verify_detached(sigs[i].data(), reinterpret_cast<const std::uint8_t*>(b.data()), b.size(),
                                      pk.data()) != 0) {
        state.SkipWithError("verification failed");
      }
    }
  }
}

ZANTLE_BENCHMARK(BM_V1Records20)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_SodiumVerify20)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_Brs0Verify20)->Unit(benchmark::kMicrosecond);

// ---- bootstrap peer selection ----

const std::size_t kTableNodes = brisel::bench::fixture_size<std::size_t>(1'000, 200);

// Any protocol other than UDP yields a TCP entry, so callers should pass only these two.
DialInfoDetail boot_detail(DialInfoClass c, ProtocolType p, const Address& a) {
  const SocketAddress sa{a, 5150};
  return p == ProtocolType::UDP ? DialInfoDetail{c, DialInfoUDP{sa}} : DialInfoDetail{c, DialInfoTCP{sa}};
}

// A routing table of `n` public nodes as a responder holds them: UDP and TCP on IPv4, every other
// node on IPv6 too; one in ten behind a port-restricted NAT, one in ten without DIAL; two in three
// have answered (latency figures), every third of those reliably.
struct BootTable {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-boot", "boot-bench"};
  // Declared after node, so the references are destroyed before the table they come from.
  std::vector<NodeRef> refs;

  explicit BootTable(std::size_t n) {
    // The fixed seed repeats the same sequence of keys and latencies for each table built, which
    // keeps the table benchmarks comparable.
    std::mt19937 rng(11);
    const Timestamp now = get_raw_timestamp();
    for (std::size_t i = 0; i < n; ++i) {
      Bytes key(32);
      for (auto& x : key) x = static_cast<std::uint8_t>(rng());
      auto pi = std::make_shared<PeerInfo>();
      pi->routing_domain = RoutingDomain::PublicInternet;
      pi->node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(key)});
      pi->node_info.timestamp = now;
      pi->node_info.envelope_support = {EnvelopeVersion("ENV0")};
      pi->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(key)}};
      pi->node_info.capabilities = {Capability("RLAY"), Capability("ROUT"), Capability("SGNL")};
      // Nodes 4, 14, 24 and so on lack DIAL and fail the capability filter.
      if (i % 10 != 4) pi->node_info.capabilities.insert(pi->node_info.capabilities.begin(), Capability("DIAL"));
      pi->node_info.outbound_protocols = ProtocolTypeSet::all();
      pi->node_info.address_types = AddressTypeSet::all();
      // Nodes 6, 16, 26 and so on fail the NAT filter. The two remainders differ, so no node fails
      // both ways: of 1,000 nodes, 100 drop out for each reason and 800 can pass.
      const DialInfoClass c = i % 10 == 6 ? DialInfoClass::PortRestrictedNAT : DialInfoClass::Direct;
      // The index is spread over the last three octets to keep addresses distinct: node 300 gets
      // 11.1.1.44.
      const Address v4 = Address::ipv4({11, static_cast<std::uint8_t>(1 + i / 65536), static_cast<std::uint8_t>(i >> 8),
                                        static_cast<std::uint8_t>(i)});
      pi->node_info.dial_info_detail_list = {boot_detail(c, ProtocolType::UDP, v4), boot_detail(c, ProtocolType::TCP, v4)};
      // Both failing remainders are even, so the nodes with IPv6 all pass the capability and NAT
      // filters.
      if (i % 2 == 1) {
        Address v6 = *Address::parse_ipv6("2a01::1");
        // The index replaces the second 16-bit group: node 301 becomes 2a01:12d::1.
        v6.octets[2] = static_cast<std::uint8_t>(i >> 8);
        v6.octets[3] = static_cast<std::uint8_t>(i);
        pi->node_info.dial_info_detail_list.push_back(boot_detail(c, ProtocolType::UDP, v6));
        pi->node_info.dial_info_detail_list.push_back(boot_detail(c, ProtocolType::TCP, v6));
      }
      pi->signatures.items.push_back(Signature{CRYPTO_KIND_BRS0, BareSignature(Bytes(64, 7))});
      auto ref = node.table->register_node_with_peer_info(pi, true);
      // A node the table does not take is left out of refs, so the reported entry count is what
      // was registered, not n.
      if (!ref) continue;
      if (i % 3 != 2) {
        // Averages run from 1,000 to 100,999, giving the fastest-first order something to sort.
        // Nodes with i % 3 == 2 get no figures here.
        const TimestampDuration avg = 1'000 + rng() % 100'000;
        ref->node_ref.operate_mut([&](BucketEntryLiveState& st) {
          st.answer_rcvd(now - 2'000'000, now - 1'000'000, 1, TransportKey{ProtocolType::UDP, AddressType::IPV4});
          st.peer_stats.latency = LatencyStats{avg / 2, avg, avg * 2, avg, avg, avg, avg};
        });
      }
      refs.push_back(ref->node_ref);
    }
  }
};

void BM_SelectBootstrapPeers1k(benchmark::State& state) {
  const BootTable table(kTableNodes);
  RoutingTableNetworkBridge bridge(*table.node.registry);
  // This untimed search guards against timing an empty result and supplies the selected counter.
  const auto first = bridge.find_bootstrap_peer_infos(kBootstrapPeersPerCombination);
  if (first.empty()) {
    state.SkipWithError("no peers selected");
    return;
  }
  for (auto _ : state) {
    auto peers = bridge.find_bootstrap_peer_infos(kBootstrapPeersPerCombination);
    benchmark::DoNotOptimize(peers);
  }
  state.counters["entries"] = static_cast<double>(table.refs.size());
  state.counters["selected"] = static_cast<double>(first.size());
}

// Maps a pair to one of six slots, so the protocol's value must be below 3: value 1 with IPv6
// gives 1 * 2 + 1 = 3.
std::size_t boot_pair(ProtocolType p, AddressType a) { return static_cast<std::size_t>(p) * 2 + (a == AddressType::IPV4 ? 0 : 1); }

// The selection's filter, counters and fastest-first order written out over a snapshot.
std::vector<PeerInfoPtr> brute_force_bootstrap_peers(const EntrySnapshotSet& set, std::size_t max) {
  std::array<std::size_t, 6> counts{};
  // These pointers lead into the set, which must stay alive and unchanged until the function
  // returns.
  std::vector<const EntrySnapshot*> accepted;
  for (const auto& s : set) {
    if (!s.node_id(CRYPTO_KIND_BRS0) || s.local_network.peer_info) continue;
    const auto& pi = s.public_internet.peer_info;
    if (!pi) continue;
    const NodeInfo& info = pi->node_info;
    bool nat = false;
    for (const auto& d : info.dial_info_detail_list) {
      // One such entry rules out the whole node, even if its other entries are direct.
      nat = nat || d.class_ == DialInfoClass::Blocked || d.class_ == DialInfoClass::AddressRestrictedNAT ||
            d.class_ == DialInfoClass::PortRestrictedNAT;
    }
    if (nat) continue;
    bool caps = true;
    for (const Capability& c : {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"), Capability("DIAL")}) {
      caps = caps && std::find(info.capabilities.begin(), info.capabilities.end(), c) != info.capabilities.end();
    }
    if (!caps) continue;
    bool raised = false;
    for (const auto& d : info.dial_info_detail_list) {
      // Each entry counts separately, and a node is accepted if at least one of its counters was
      // still below max. Acceptance follows snapshot order, so latency decides only the order of
      // the result, not who is in it. With max = 3 on this table, the first three passing nodes
      // fill both IPv4 counters; after that only nodes with IPv6 can enter.
      auto& n = counts[boot_pair(dial_info_protocol_type(d.dial_info), dial_info_socket_address(d.dial_info).address.type)];
      if (n < max) {
        ++n;
        raised = true;
      }
    }
    if (raised) accepted.push_back(&s);
  }
  // Reliable entries come first, then those with a latency figure, then the lower average. Equal
  // entries may land in any order.
  std::sort(accepted.begin(), accepted.end(), [](const EntrySnapshot* a, const EntrySnapshot* b) {
    const bool ra = a->state() == BucketEntryState::Reliable, rb = b->state() == BucketEntryState::Reliable;
    if (ra != rb) return ra;
    if (a->latency.has_value() != b->latency.has_value()) return a->latency.has_value();
    // Here both have a figure or neither does, so testing a also guards b. Two without figures
    // compare as equal, as std::sort requires.
    return a->latency && a->latency->average < b->latency->average;
  });
  std::vector<PeerInfoPtr> out;
  // Every accepted node raised at least one of six counters capped at max, so accepted cannot
  // exceed 6 * max and this bound cuts nothing off.
  for (std::size_t i = 0; i < accepted.size() && i < 6 * max; ++i) out.push_back(accepted[i]->public_internet.peer_info);
  return out;
}

void BM_BruteForceBootstrapPeers1k(benchmark::State& state) {
  const BootTable table(kTableNodes);
  // Taken once before timing, so the loop measures only the filter and the sort.
  const auto set = table.node.table->take_entry_snapshot(get_raw_timestamp(), BucketEntryState::Initial);
  if (brute_force_bootstrap_peers(*set, kBootstrapPeersPerCombination).empty()) {
    state.SkipWithError("no peers selected");
    return;
  }
  for (auto _ : state) {
    auto peers = brute_force_bootstrap_peers(*set, kBootstrapPeersPerCombination);
    benchmark::DoNotOptimize(peers);
  }
}

// What the search pays before its filter: the snapshot of every entry.
void BM_EntrySnapshot1k(benchmark::State& state) {
  const BootTable table(kTableNodes);
  for (auto _ : state) {
    // The set dies at the end of each pass, so the time includes releasing it as well as building
    // it.
    auto set = table.node.table->take_entry_snapshot(get_raw_timestamp(), BucketEntryState::Initial);
    benchmark::DoNotOptimize(set);
  }
}

ZANTLE_BENCHMARK(BM_SelectBootstrapPeers1k)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_BruteForceBootstrapPeers1k)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_EntrySnapshot1k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_bootstrap
