// The routing domains' hot choices against the work they cannot avoid (each ratio's target in
// brackets):
// - the PublicInternet contact methods of a sender and a target with 6 dial infos and 2 relays
//   each, against a brute-force filter of the same lists into the same candidates (at most 3);
// - a cold get_peer_info of the PublicInternet controller (cache emptied each time: node info
//   built, encoded and signed), against the capnp encoding of the same node info plus one libsodium
//   signature of its bytes (at most 1.3); a second baseline signs with BRS0 itself;
// - the relay pick over 10,000 entry snapshots, against a brute-force filter and stable sort of the
//   same snapshots (at most 1.5).
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <sodium.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/routing_table_fixture.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/routing_table/routing_domains/contact_methods.hpp"
#include "brisel-core/src/routing_table/routing_domains/relay_management.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_editor.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "rpc.capnp.h"

namespace bench_routing_domains {
namespace {

using namespace brisel;

// ---- contact methods ----

DialInfoDetail rdb_detail(ProtocolType p, const Address& a, std::uint16_t port) {
  const SocketAddress sa{a, port};
  if (p == ProtocolType::UDP) return {DialInfoClass::Direct, DialInfoUDP{sa}};
  if (p == ProtocolType::TCP) return {DialInfoClass::Direct, DialInfoTCP{sa}};
  const std::string host = a.type == AddressType::IPV6 ? "[" + a.to_string() + "]" : a.to_string();
  return {DialInfoClass::Direct, *try_ws(sa, "ws://" + host + ":" + std::to_string(port) + "/ws")};
}

// UDP, TCP and WS on one IPv4 and one IPv6 address: six Direct details.
std::vector<DialInfoDetail> rdb_six(std::uint8_t n) {
  const Address v4 = Address::ipv4({11, 0, 0, n});
  Address v6 = *Address::parse_ipv6("2a01::1");
  v6.octets[3] = n;
  std::vector<DialInfoDetail> out;
  for (const Address& a : {v4, v6}) {
    out.push_back(rdb_detail(ProtocolType::UDP, a, 5150));
    out.push_back(rdb_detail(ProtocolType::TCP, a, 5151));
    out.push_back(rdb_detail(ProtocolType::WS, a, 5152));
  }
  return out;
}

NodeId rdb_id(std::uint8_t seed) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, seed))}; }

RelayInfo rdb_relay(std::uint8_t n, RelayKind kind) {
  RelayInfo r;
  r.node_ids.items.push_back(rdb_id(n));
  r.outbound_protocols = ProtocolTypeSet::all();
  r.address_types = AddressTypeSet::all();
  r.dial_info_detail_list = rdb_six(n);
  r.relay_kind = kind;
  return r;
}

PeerInfoPtr rdb_peer(std::uint8_t n, std::vector<RelayInfo> relays) {
  auto pi = std::make_shared<PeerInfo>();
  pi->routing_domain = RoutingDomain::PublicInternet;
  pi->node_ids.items.push_back(rdb_id(n));
  pi->node_info.outbound_protocols = ProtocolTypeSet::all();
  pi->node_info.address_types = AddressTypeSet::all();
  pi->node_info.dial_info_detail_list = rdb_six(n);
  pi->node_info.relay_info_list = std::move(relays);
  return pi;
}

// The sender relays outbound through two nodes, the target inbound through two others; both
// published, unordered: 6 Direct, then SignalReverse, InboundRelay and OutboundRelay over each
// relay's 6 details.
ContactMethodRequest rdb_request() {
  ContactMethodRequest r;
  r.peer_a = rdb_peer(1, {rdb_relay(11, RelayKind::Outbound), rdb_relay(12, RelayKind::Outbound)});
  r.peer_b = rdb_peer(2, {rdb_relay(21, RelayKind::Inbound), rdb_relay(22, RelayKind::Inbound)});
  r.own_node_info_published = true;
  return r;
}

// What the selection cannot avoid: each list filtered once by the sender's reach and own addresses.
std::vector<ContactMethod> brute_force_contact_methods(const ContactMethodRequest& r) {
  const NodeInfo& a = r.peer_a->node_info;
  const NodeInfo& b = r.peer_b->node_info;
  auto reachable = [&](const DialInfoDetail& d, const NodeInfo& source) {
    const SocketAddress& sa = dial_info_socket_address(d.dial_info);
    const ProtocolType p = dial_info_protocol_type(d.dial_info);
    if (!source.outbound_protocols.contains(p) || !source.address_types.contains(sa.address.type)) return false;
    if (!r.dial_info_filter_protocols.contains(p) || !r.dial_info_filter_addresses.contains(sa.address.type)) return false;
    for (const auto& own : source.dial_info_detail_list) {
      if (dial_info_socket_address(own.dial_info).address == sa.address) return false;
    }
    return d.class_ == DialInfoClass::Direct;
  };
  std::vector<ContactMethod> out;
  for (const auto& d : b.dial_info_detail_list) {
    if (reachable(d, a)) out.emplace_back(ContactMethodDirect{d.dial_info});
  }
  for (const auto& relay : b.relay_info_list) {
    for (const auto& d : relay.dial_info_detail_list) {
      if (reachable(d, a)) out.emplace_back(ContactMethodSignalReverse{d.dial_info});
    }
  }
  for (const auto& relay : b.relay_info_list) {
    for (const auto& d : relay.dial_info_detail_list) {
      if (reachable(d, a)) out.emplace_back(ContactMethodInboundRelay{d.dial_info});
    }
  }
  for (const auto& relay : a.relay_info_list) {
    if (relay.relay_kind != RelayKind::Outbound) continue;
    for (const auto& d : relay.dial_info_detail_list) {
      if (reachable(d, a)) out.emplace_back(ContactMethodOutboundRelay{d.dial_info});
    }
  }
  return out;
}

void BM_ContactMethods(benchmark::State& state) {
  const auto request = rdb_request();
  const auto expected = brute_force_contact_methods(request);
  if (public_internet_contact_methods(request) != expected) {
    state.SkipWithError("the selection and the brute force disagree");
    return;
  }
  for (auto _ : state) {
    auto methods = public_internet_contact_methods(request);
    benchmark::DoNotOptimize(methods);
  }
  state.counters["candidates"] = static_cast<double>(expected.size());
}

void BM_BruteForceContactMethods(benchmark::State& state) {
  const auto request = rdb_request();
  for (auto _ : state) {
    auto methods = brute_force_contact_methods(request);
    benchmark::DoNotOptimize(methods);
  }
}

ZANTLE_BENCHMARK(BM_ContactMethods);
ZANTLE_BENCHMARK(BM_BruteForceContactMethods);

// ---- cold get_peer_info ----

// A started routing table whose PublicInternet domain has an IPv4 and an IPv6 interface and six
// dial infos on them, confirmed.
struct PeerInfoDomain {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-rdom", "rdom-bench"};
  RoutingDomainControllerPtr controller = node.table->routing_domain_controller(RoutingDomain::PublicInternet);

  PeerInfoDomain() {
    auto editor = controller->edit();
    const auto v6 = boost::asio::ip::make_address_v6("2a01:3::1");
    Ipv6Addr::bytes_type mask{};
    for (std::size_t i = 0; i < 8; ++i) mask[i] = 0xff;
    editor->changes().push_back(SetInterfaceAddressesChange{
        {IfAddress{Ifv4Addr{Ipv4Addr({11, 0, 0, 3}), Ipv4Addr({255, 0, 0, 0}), std::nullopt}},
         IfAddress{Ifv6Addr{v6, Ipv6Addr(mask), std::nullopt}}}});
    editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(),
                           {Capability("DIAL"), Capability("RLAY"), Capability("ROUT"), Capability("SGNL")}});
    for (auto& d : rdb_six(3)) editor->add_dial_info_detail(std::move(d));
    editor->set_confirmed(true);
    editor->commit();
  }
};

void BM_GetPeerInfoCold(benchmark::State& state) {
  PeerInfoDomain domain;
  auto first = domain.controller->get_peer_info();
  if (!first || first->node_info.dial_info_detail_list.size() != 6) {
    state.SkipWithError("the domain did not take its six dial infos");
    return;
  }
  for (auto _ : state) {
    domain.controller->reset_cached_peer_info();
    auto pi = domain.controller->get_peer_info();
    benchmark::DoNotOptimize(pi);
  }
}

// The same node info encoded as the peer info carries it.
Bytes encode_for_signing(const NodeInfo& info) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<rpc_schema::NodeInfo>();
  if (!encode_node_info(info, root)) std::abort();
  auto bytes = message_to_single_segment_bytes(message);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

void BM_EncodeAndSodiumSign(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  PeerInfoDomain domain;
  const auto built = domain.controller->get_peer_info();
  if (!built) {
    state.SkipWithError("no peer info");
    return;
  }
  const NodeInfo info = built->node_info;
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  std::array<std::uint8_t, 64> sig;
  for (auto _ : state) {
    const Bytes bytes = encode_for_signing(info);
    crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), sk.data());
    benchmark::DoNotOptimize(sig);
  }
}

void BM_EncodeAndBrs0Sign(benchmark::State& state) {
  PeerInfoDomain domain;
  const auto built = domain.controller->get_peer_info();
  if (!built) {
    state.SkipWithError("no peer info");
    return;
  }
  const NodeInfo info = built->node_info;
  const auto& brs0 = standalone_brs0();
  const KeyPair pair = brs0.generate_keypair();
  const PublicKey pk = keypair_public_key(pair);
  const SecretKey sk = keypair_secret_key(pair);
  for (auto _ : state) {
    const Bytes bytes = encode_for_signing(info);
    auto sig = brs0.sign(pk, sk, bytes);
    benchmark::DoNotOptimize(sig);
  }
}

ZANTLE_BENCHMARK(BM_GetPeerInfoCold)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_EncodeAndSodiumSign)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_EncodeAndBrs0Sign)->Unit(benchmark::kMicrosecond);

// ---- relay selection ----

constexpr TransportKey kUdp6{ProtocolType::UDP, AddressType::IPV6};

// `n` snapshots as the relay pass reads them: each at an IPv6 block of its own, UDP and TCP
// Direct, answering steadily over UDP/IPv6; one in ten Initial, one in ten without RLAY, one in ten
// relaying through us; the others Reliable or Unreliable with latency figures. Every snapshot
// holds a reference to one real entry (the pick returns a reference). The own node is IPv4 only.
struct RelaySnapshots {
  brisel::bench::ScratchRoutingTable node{"brisel-bench-relays", "relay-bench"};
  EntrySnapshotSet set;
  RelayCandidateContext ctx;

  explicit RelaySnapshots(std::size_t n) {
    const NodeId own_id = rdb_id(200);
    auto own = std::make_shared<PeerInfo>();
    own->routing_domain = RoutingDomain::PublicInternet;
    own->node_ids.items.push_back(own_id);
    own->node_info.envelope_support = {EnvelopeVersion("ENV0")};
    own->node_info.outbound_protocols = ProtocolTypeSet::all();
    own->node_info.address_types = AddressTypeSet::all();
    own->node_info.dial_info_detail_list = {rdb_detail(ProtocolType::UDP, Address::ipv4({11, 0, 0, 1}), 5150),
                                            rdb_detail(ProtocolType::TCP, Address::ipv4({11, 0, 0, 1}), 5150)};
    ctx.own_peer_info = own;
    ctx.outbound_protocols = ProtocolTypeSet::all();
    ctx.address_types = AddressTypeSet::all();

    auto ref = node.table->create_node_ref({rdb_id(7)});
    if (!ref) std::abort();
    std::mt19937 rng(7);
    set.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Bytes b(32);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      const NodeId id{CRYPTO_KIND_BRS0, BareNodeId(b)};
      Address a = *Address::parse_ipv6("2a01::1");
      a.octets[2] = static_cast<std::uint8_t>(i >> 8);
      a.octets[3] = static_cast<std::uint8_t>(i);
      a.octets[4] = static_cast<std::uint8_t>(i >> 16);
      auto pi = std::make_shared<PeerInfo>();
      pi->routing_domain = RoutingDomain::PublicInternet;
      pi->node_ids.items.push_back(id);
      pi->node_info.envelope_support = {EnvelopeVersion("ENV0")};
      pi->node_info.capabilities = {Capability("SGNL")};
      if (i % 10 != 3) pi->node_info.capabilities.push_back(Capability("RLAY"));
      pi->node_info.outbound_protocols = ProtocolTypeSet::all();
      pi->node_info.address_types = AddressTypeSet::all();
      pi->node_info.dial_info_detail_list = {rdb_detail(ProtocolType::UDP, a, 5150), rdb_detail(ProtocolType::TCP, a, 5150)};
      if (i % 10 == 7) {
        RelayInfo through_us;
        through_us.node_ids.items.push_back(own_id);
        pi->node_info.relay_info_list.push_back(std::move(through_us));
      }
      BucketEntryRoutingDomainData public_internet;
      public_internet.peer_info = pi;
      LatencyStats l;
      l.tm90 = 1'000 + rng() % 200'000;
      l.average = l.tm90 / 2;
      RPCStats steady;
      steady.first_steady_answer_ts = 1;
      std::map<TransportKey, RPCStats> per_transport{{kUdp6, steady}};
      set.push_back(EntrySnapshot{NodeIdGroup{{id}}, {}, public_internet,
                                  i % 10 == 5 ? BucketEntryStateReason::initial()
                                              : (i % 3 == 0 ? BucketEntryStateReason::unreliable()
                                                            : BucketEntryStateReason::reliable()),
                                  l, RPCStats{}, {}, std::move(per_transport), std::nullopt, 0, *ref});
    }
  }
};

// The relay filter's conditions written out, a stable sort by state and tm90, and the same pick.
const EntrySnapshot* brute_force_relay_pick(const EntrySnapshotSet& set, const RelayCandidateContext& ctx,
                                            std::uint32_t draw) {
  std::vector<const EntrySnapshot*> list;
  const PeerInfo& own = *ctx.own_peer_info;
  for (const auto& s : set) {
    if (s.state() != BucketEntryState::Reliable && s.state() != BucketEntryState::Unreliable) continue;
    if (s.local_network.peer_info || s.node_ids.empty()) continue;
    const auto& pi = s.public_internet.peer_info;
    if (!pi) continue;
    const NodeInfo& info = pi->node_info;
    bool through_us = false;
    for (const auto& relay : info.relay_info_list) {
      for (const auto& id : relay.node_ids) through_us = through_us || typed_key_group_contains(own.node_ids, id);
    }
    if (through_us) continue;
    if (std::find(info.capabilities.begin(), info.capabilities.end(), Capability("RLAY")) == info.capabilities.end()) continue;
    bool versions = true;
    for (const auto& v : own.node_info.envelope_support) {
      versions = versions && std::find(info.envelope_support.begin(), info.envelope_support.end(), v) !=
                                 info.envelope_support.end();
    }
    if (!versions) continue;
    bool usable = false;
    for (const auto& d : info.dial_info_detail_list) {
      const TransportKey key{dial_info_protocol_type(d.dial_info), dial_info_socket_address(d.dial_info).address.type};
      auto it = s.per_transport_stats.find(key);
      if (d.class_ == DialInfoClass::Direct && it != s.per_transport_stats.end() && it->second.first_steady_answer_ts) {
        usable = true;
        break;
      }
    }
    if (!usable) continue;
    bool same_block = false;
    for (const auto& theirs : info.dial_info_detail_list) {
      const Address& ta = dial_info_socket_address(theirs.dial_info).address;
      for (const auto& ours : own.node_info.dial_info_detail_list) {
        same_block = same_block || ta == dial_info_socket_address(ours.dial_info).address;
      }
    }
    if (same_block) continue;
    list.push_back(&s);
  }
  std::stable_sort(list.begin(), list.end(), [](const EntrySnapshot* a, const EntrySnapshot* b) {
    if (a->state() != b->state()) return a->state() > b->state();
    return a->latency->tm90 < b->latency->tm90;
  });
  if (list.empty()) return nullptr;
  const std::size_t m = std::max<std::size_t>(1, (list.size() - 1) * 15 / 100 + 1);
  return list[draw % m];
}

const std::size_t kRelaySnapshots = brisel::bench::fixture_size<std::size_t>(10'000, 500);

void BM_SelectRelayNode(benchmark::State& state) {
  const RelaySnapshots snapshots(kRelaySnapshots);
  const std::set<NodeId> excluded;
  std::uint32_t draw = 0;
  const std::function<std::uint32_t()> random = [&draw] { return draw++; };
  const RoutingTable& table = *snapshots.node.table;
  if (!select_relay_node(table, snapshots.set, excluded, snapshots.ctx, kRelaySelectionPercentile, random)) {
    state.SkipWithError("no relay picked");
    return;
  }
  for (auto _ : state) {
    auto picked = select_relay_node(table, snapshots.set, excluded, snapshots.ctx, kRelaySelectionPercentile, random);
    benchmark::DoNotOptimize(picked);
  }
}

void BM_BruteForceRelayPick(benchmark::State& state) {
  const RelaySnapshots snapshots(kRelaySnapshots);
  std::uint32_t draw = 0;
  if (!brute_force_relay_pick(snapshots.set, snapshots.ctx, 0)) {
    state.SkipWithError("no relay picked");
    return;
  }
  for (auto _ : state) {
    auto picked = brute_force_relay_pick(snapshots.set, snapshots.ctx, draw++);
    benchmark::DoNotOptimize(picked);
  }
}

ZANTLE_BENCHMARK(BM_SelectRelayNode)->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(BM_BruteForceRelayPick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_routing_domains
