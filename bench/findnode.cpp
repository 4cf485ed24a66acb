// A FindNode round trip between two whole nodes in network namespaces, the answer naming 20 peers,
// against a raw UDP echo between the same two namespaces with datagrams of the same sizes: the
// ratio FindNode/echo is what the node adds (render, sign, envelope, decode, verify 20 peer infos,
// register them). Needs root; skipped without.
//
// The answering node limits FindNode answers to 8 per second per source address, so each run of
// the FindNode benchmark asks 8 questions (one window; one in a smoke run); the echo has no such limit.
// Beside its figure the round trip prints its floor measured in the same run (a raw echo of the
// coded sizes between the same namespaces, the envelope work, the coder work), the goal (1.25x
// the floor) and its median's ratio to the floor.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/loop_profile.hpp"
#include "bench/netns_ready.hpp"
#include "bench/netns_udp_echo.hpp"
#include "bench/process_cpu.hpp"
#include "bench/round_trip_floor.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/accepting_peer_info_check.hpp"
#include "brisel-core/testing/peer_info_verifier_stand_in.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"

namespace bench_findnode {
namespace {

using namespace brisel;
using brisel::testing::NetnsHarness;
using brisel::testing::RtNetnsCluster;
namespace asio = boost::asio;

constexpr std::size_t kPeers = 20;
const int kFindNodeIterations = brisel::bench::fixture_size(8, 1);
constexpr std::uint16_t kEchoPort = 6160;
constexpr std::uint16_t kFloorEchoPort = 6162;

// Peer infos of nodes that do not run (only their signed infos are handed out), at addresses of
// their own in the PublicInternet range.
std::vector<PeerInfoPtr> fake_peers(std::size_t count) {
  Brs0CryptoSystem brs0;
  std::vector<PeerInfoPtr> out;
  for (std::size_t i = 0; i < count; ++i) {
    const KeyPair kp = brs0.generate_keypair();
    NodeInfo info;
    info.timestamp = get_raw_timestamp();
    info.envelope_support = {kEnvelopeMagicEnv0};
    info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, kp.value.key}};
    info.outbound_protocols = ProtocolTypeSet::all();
    info.address_types = AddressTypeSet::all();
    std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, 0xee, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i + 1)};
    info.dial_info_detail_list.push_back({DialInfoClass::Direct, DialInfoUDP{SocketAddress{Address::ipv6(o), 5150}}});
    out.push_back(std::make_shared<PeerInfo>(brisel::testing::make_signed_peer_info(info, kp)));
  }
  return out;
}

// What the two nodes need: node 1 holds the 20 peers, node 0 holds node 1.
struct FindNodePair {
  RtNetnsCluster net;
  std::vector<PeerInfoPtr> peers;
  std::optional<FilteredNodeRef> to_answerer;
  std::size_t answer_bytes = 0;
  std::string failed;

  FindNodePair() {
    failed = net.start(2);
    if (!failed.empty()) return;
    peers = fake_peers(kPeers);
    for (const auto& p : peers) {
      if (auto r = net.nodes[1]->know(p); !r) {
        failed = r.error();
        return;
      }
      answer_bytes += p->node_info_message.size() + 64 + 40;
    }
    auto known = net.nodes[0]->know(net.public_info(1));
    if (!known) {
      failed = known.error();
      return;
    }
    to_answerer = std::move(*known);
    // The answerer asks the asker once, as neighbours do: a node sends its full answer over UDP
    // only to an address it has seen answer there, and this measures the full answer.
    auto asker = net.nodes[1]->know(net.public_info(0));
    if (!asker) {
      failed = asker.error();
      return;
    }
    auto rpc = net.nodes[1]->registry->lookup<RPCProcessor>();
    auto status = net.nodes[1]->run(
        rpc->rpc_call_status(Destination::direct(table_rpc_node_ref(*asker), Sequencing::PreferUnordered)));
    if (!status || !std::holds_alternative<StatusAnswered>(*status)) failed = "the asker did not answer the answerer";
  }

  // One FindNode for the answerer's id; the number of peers in the answer, or -1.
  int ask() {
    auto rpc = net.nodes[0]->registry->lookup<RPCProcessor>();
    HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(net.ids[1].value.view())};
    auto r = net.nodes[0]->run(
        [](std::shared_ptr<RPCProcessor> p, RPCNodeRefPtr to, HashCoordinate k) -> asio::awaitable<int> {
          Destination d = Destination::direct(std::move(to), Sequencing::PreferUnordered);
          std::vector<Capability> none;
          auto a = co_await p->rpc_call_find_node(std::move(d), std::move(k), std::move(none));
          if (!a || !a->is_value()) co_return -1;
          co_return static_cast<int>(a->get().peers.size());
        }(rpc, table_rpc_node_ref(*to_answerer), key));
    return r;
  }
};

void BM_FindNodeRoundTrip20Peers(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  FindNodePair pair;
  if (!pair.failed.empty()) {
    state.SkipWithError(pair.failed.c_str());
    return;
  }
  // The floor: the question as the asker codes it, the answer as the answerer does (20 peers).
  HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(pair.net.ids[1].value.view())};
  auto q = RPCOperationFindNodeQ::create(key, {});
  auto a = RPCOperationFindNodeA::create(PeerInfoList(pair.peers));
  if (!q || !a) {
    state.SkipWithError("the floor's operations could not be made");
    return;
  }
  const RPCOperation question = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {*q}}, {});
  const RPCOperation answer{question.op_id, {}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{*a}}}};
  brisel::bench::RoundTripFloor floor;
  if (auto why = brisel::bench::measure_round_trip_floor(*pair.net.harness, question, answer, kFloorEchoPort, floor);
      !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> round_trips_us;
  const brisel::bench::ProcessCpu cpu;
  std::optional<brisel::bench::LoopProfile> profile(std::in_place);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int peers = pair.ask();
    const auto t1 = std::chrono::steady_clock::now();
    if (peers < static_cast<int>(kPeers)) {
      state.SkipWithError("the FindNode answer did not name 20 peers");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    round_trips_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  profile.reset();
  state.counters["process_cpu_us"] = cpu.per_iteration_us(static_cast<long long>(state.iterations()));
  state.counters["answer_bytes_approx"] = static_cast<double>(pair.answer_bytes);
  brisel::bench::report_round_trip_goal(state, floor, std::move(round_trips_us));
}
ZANTLE_BENCHMARK(BM_FindNodeRoundTrip20Peers)->Iterations(kFindNodeIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The answer's decoding at the asker, through the asker's own peer-info check, once it has met
// the 20 peers (what each round trip after the first pays for them), beside the same decoding
// with the signatures taken as checked and nothing kept (the floor's coder part).
void BM_FindNodeA20DecodeAtAsker(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  FindNodePair pair;
  if (!pair.failed.empty()) {
    state.SkipWithError(pair.failed.c_str());
    return;
  }
  auto routing = lookup_component_as<RPCRoutingTableAccess>(*pair.net.nodes[0]->registry);
  auto a = RPCOperationFindNodeA::create(PeerInfoList(pair.peers));
  if (!routing || !a) {
    state.SkipWithError("the asker's check or the answer could not be had");
    return;
  }
  const RPCOperation answer{0x0123456789abcdefULL, {}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{*a}}}};
  auto bytes = encode_operation_to_bytes(answer);
  if (!bytes) {
    state.SkipWithError("the answer could not be encoded");
    return;
  }
  const RPCReadContext context{routing->peer_info_verifier(), RoutingDomain::PublicInternet};
  auto peers_in = [](const RPCResult<RPCOperation>& op) -> std::size_t {
    if (!op) return 0;
    const auto* an = std::get_if<RPCAnswer>(&op->kind.value);
    const auto* fa = an ? std::get_if<RPCOperationFindNodeA>(&an->detail.value) : nullptr;
    return fa ? fa->peers.size() : 0;
  };
  // The first decoding meets the peers.
  if (peers_in(decode_operation_from_bytes(*bytes, context)) != kPeers) {
    state.SkipWithError("the asker's check did not take the 20 peers");
    return;
  }
  brisel::testing::AcceptingPeerInfoCheck accepting;
  const RPCReadContext unchecked{accepting, RoutingDomain::PublicInternet};
  constexpr int kCoderReps = 50;
  const auto c0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCoderReps; ++i) benchmark::DoNotOptimize(decode_operation_from_bytes(*bytes, unchecked));
  const auto c1 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto op = decode_operation_from_bytes(*bytes, context);
    if (peers_in(op) != kPeers) {
      state.SkipWithError("a later decoding lost peers");
      break;
    }
    benchmark::DoNotOptimize(op);
  }
  state.counters["coder_decode_us"] = std::chrono::duration<double, std::micro>(c1 - c0).count() / kCoderReps;
}
ZANTLE_BENCHMARK(BM_FindNodeA20DecodeAtAsker)->Unit(benchmark::kMicrosecond);

// A thread in a namespace (setns acts on the calling thread only).
// The same sizes over a plain UDP socket pair: a ~300-byte question, an answer the size of 20 peer
// infos with their signatures.
void BM_RawUdpEchoSameSizes(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  std::size_t answer = 0;
  for (const auto& p : fake_peers(kPeers)) answer += p->node_info_message.size() + 64 + 40;
  brisel::bench::run_netns_udp_echo(state, 300, answer, kEchoPort);
}
ZANTLE_BENCHMARK(BM_RawUdpEchoSameSizes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_findnode
