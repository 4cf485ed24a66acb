// The RPC processor's bookkeeping: a fanout queue taking 1,000 nodes and handing every one of them
// out; the operation waiter's register-and-complete per question; the inbound queue with its
// workers (enqueue to processed) for one worker and for the default count; decoding and dispatch
// of one StatusQ; a StatusQ round trip between two processors on the in-process wire; and the
// answered addresses: a new entry in a full block, with the rest of the table older, and the
// lookups every UDP question and send makes.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/bench_registry.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"
#include "brisel-core/src/rpc_processor/operation_waiter.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_rpc_processor {
namespace {

using namespace brisel;

RPCNodeRefPtr bench_node_ref(NodeId id) {
  return std::make_shared<testing::FakeRPCNodeRef>(
      NodeIdGroup{{std::move(id)}}, RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
      RoutingDomain::PublicInternet);
}

std::vector<RPCNodeRefPtr> random_nodes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<RPCNodeRefPtr> out;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes b(32);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    out.push_back(bench_node_ref(NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))}));
  }
  return out;
}

void FanoutQueueAddAndHandOut1k(benchmark::State& state) {
  const auto nodes = random_nodes(1000);
  const HashCoordinate key{CRYPTO_KIND_BRS0, BareHashCoordinate(Bytes(32, 0x5a))};
  // The queue logs nothing here: the fanout target is off.
  set_max_log_level(LogLevel::Info);
  for (auto _ : state) {
    FanoutQueue q("bench", "", CRYPTO_KIND_BRS0, fanout_distance_sort(key), 10, 0, std::nullopt);
    // The fanout learns its nodes in batches of 20, as answers name them.
    for (std::size_t i = 0; i < nodes.size(); i += 20) {
      q.add(std::vector<RPCNodeRefPtr>(nodes.begin() + static_cast<long>(i), nodes.begin() + static_cast<long>(i + 20)), 1);
    }
    std::vector<OneShot<FanoutWork>::Receiver> lanes;
    lanes.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) lanes.push_back(q.request_work("lane"));
    benchmark::DoNotOptimize(q.len());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
ZANTLE_BENCHMARK(FanoutQueueAddAndHandOut1k)->Unit(benchmark::kMillisecond);

// The floor under the queue: the same 1,000 ids sorted once by XOR distance to the key, then
// walked in order (no states, histories or lanes).
void FanoutBaselineXorSort1k(benchmark::State& state) {
  const auto nodes = random_nodes(1000);
  const Bytes key(32, 0x5a);
  std::vector<Bytes> ids;
  for (const auto& n : nodes) {
    const NodeIdGroup group = n->node_ids();
    const ByteView id = group.items.front().value.view();
    ids.emplace_back(id.begin(), id.end());
  }
  for (auto _ : state) {
    std::vector<std::pair<Bytes, std::size_t>> keyed;
    keyed.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Bytes d(32);
      for (std::size_t j = 0; j < 32; ++j) d[j] = static_cast<std::uint8_t>(ids[i][j] ^ key[j]);
      keyed.emplace_back(std::move(d), i);
    }
    // libstdc++ 12 compares the byte strings with memcmp over a length g++ cannot prove non-negative.
    BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread")
    std::sort(keyed.begin(), keyed.end());
    BRISEL_GCC_FALSE_POSITIVE_END
    std::size_t sum = 0;
    for (const auto& k : keyed) sum += k.second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
ZANTLE_BENCHMARK(FanoutBaselineXorSort1k)->Unit(benchmark::kMillisecond);

void OperationWaiterAddAndComplete(benchmark::State& state) {
  OperationWaiter<int, int> waiter;
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto h = waiter.add_op_waiter(++id, nullptr);
    benchmark::DoNotOptimize(waiter.complete_op_waiter(id, 1));
  }
}
ZANTLE_BENCHMARK(OperationWaiterAddAndComplete);

// Enqueue to processed, through the queue and the workers, with a processing step that does nothing.
void InboundQueueThroughput(benchmark::State& state) {
  const auto workers = static_cast<std::uint32_t>(state.range(0));
  Runtime runtime(4);
  auto config = std::make_shared<BriselConfig>(new_default_config("rpc-bench", "", "", "/nonexistent/rpc-bench"));
  BriselComponentRegistry registry(BriselStartupOptions{UpdateCallback{}, config});
  auto processed = std::make_shared<std::atomic<std::int64_t>>(0);
  RPCProcessorOptions options;
  options.tuning = BriselConfigInternalRPC{.concurrency = workers, .queue_size = 1024};
  options.inbound = [processed](RPCMessageEncoded) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    processed->fetch_add(1);
    co_return NetworkResult<void>::value();
  };
  registry.register_with<RPCProcessor>(std::move(options));
  auto rpc = registry.lookup<RPCProcessor>();
  (void)runtime.block_on([](std::shared_ptr<RPCProcessor> p) -> boost::asio::awaitable<ComponentResult> {
    co_return p->startup();
  }(rpc));
  NodeIdGroup ids;
  ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 1))});
  RPCNodeRefPtr sender = bench_node_ref(ids.items[0]);
  EnvelopeENV0 envelope;
  envelope.nonce = Nonce(Bytes(24, 0));
  std::int64_t sent = 0;
  for (auto _ : state) {
    while (!rpc->enqueue_direct_message(envelope, sender, Flow{}, RoutingDomain::PublicInternet, Bytes(64, 0))) {
    }
    ++sent;
  }
  while (processed->load() < sent) {
  }
  state.SetItemsProcessed(sent);
  runtime.block_on(rpc->shutdown());
  rpc.reset();
  registry.release_components();
}
ZANTLE_BENCHMARK(InboundQueueThroughput)->Arg(1)->Arg(0)->UseRealTime();

void DecodeAndDispatchStatusQ(benchmark::State& state) {
  set_max_log_level(LogLevel::Info);
  testing::RpcWiredNode node(nullptr, {}, 2);
  node.publish_peer_info();
  node.node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_return NetworkResult<void>::value();
  });
  auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}},
                                       SenderPeerInfo{});
  const Bytes body = *signed_operation_to_bytes(SignedOperation{*encode_operation_to_bytes(op), std::nullopt});
  const NodeId peer = testing::rpc_test_node_id(0x42);
  RPCMessageHeaderDetailDirect direct{testing::rpc_test_envelope(0x42, 0x01), node.services->node(peer), Flow{},
                                      RoutingDomain::PublicInternet};
  for (auto _ : state) {
    MessageHeader header;
    header.detail = direct;
    header.body_len = body.size();
    auto r = node.node.run(node.node.rpc->process_rpc_message(RPCMessageEncoded{header, RPCMessageData{body}}));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(DecodeAndDispatchStatusQ);

// Question, decoding and answer at the peer, decoding of the answer and the reply wait; the wire
// hands bytes over in memory, so this is the processor's own share of a round trip.
void StatusRoundTripInProcess(benchmark::State& state) {
  set_max_log_level(LogLevel::Info);
  auto wire = std::make_shared<testing::RpcWire>();
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2};
  testing::RpcWiredNode a(wire, o, 2);
  testing::RpcWiredNode b(wire, o, 2);
  a.publish_peer_info();
  b.publish_peer_info();
  (void)a.node.start_rpc();
  (void)b.node.start_rpc();
  auto to_b = a.know(b);
  b.know(a);
  for (auto _ : state) {
    auto r = a.node.run([](RPCProcessor& rpc, RPCNodeRefPtr n) -> boost::asio::awaitable<bool> {
      auto reply = co_await rpc.question(Destination::direct(std::move(n), Sequencing::PreferUnordered),
                                         RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}});
      if (!reply || !reply->is_value()) co_return false;
      auto answer = co_await rpc.wait_for_reply(std::move(**reply), "StatusQ");
      co_return answer && answer->is_value();
    }(*a.node.rpc, to_b));
    if (!r) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(StatusRoundTripInProcess)->UseRealTime();

// The answered addresses as a flood of fresh ids answering from one /56 leaves them: `filled`
// entries of other blocks, older, and the flooded block's 16 the newest. Each new entry there
// gives way to that block's oldest.
NodeId answered_bench_id(std::mt19937& rng) {
  Bytes b(32);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(std::move(b))};
}

// Host `host` of /56 block `block` (2001:db8::/32 and two bytes of block number).
SocketAddress answered_bench_address(std::uint32_t block, std::uint32_t host) {
  std::array<std::uint8_t, 16> o{0x20, 0x01, 0x0d, 0xb8};
  o[4] = static_cast<std::uint8_t>(block >> 16);
  o[5] = static_cast<std::uint8_t>(block >> 8);
  o[6] = static_cast<std::uint8_t>(block);
  o[14] = static_cast<std::uint8_t>(host >> 8);
  o[15] = static_cast<std::uint8_t>(host);
  return SocketAddress{Address::ipv6(o), 5150};
}

struct AnsweredBenchTable {
  explicit AnsweredBenchTable(std::size_t filled) : table(kAnsweredAddresses, kAnsweredAddressesPerBlock, kAnsweredAddressKeepUs) {
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < filled; ++i) {
      ids.push_back(answered_bench_id(rng));
      at.push_back(answered_bench_address(1 + static_cast<std::uint32_t>(i / kAnsweredAddressesPerBlock),
                                          static_cast<std::uint32_t>(i % kAnsweredAddressesPerBlock)));
      table.record(ids.back(), at.back(), ++now);
    }
  }
  AnsweredAddresses table;
  std::vector<NodeId> ids;
  std::vector<SocketAddress> at;
  std::uint64_t now = 0;
};

void AnsweredAddressesNewEntryInAFullBlock(benchmark::State& state) {
  AnsweredBenchTable t(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(9);
  // More ids than the block keeps: each comes back long after it gave way.
  std::vector<NodeId> flood;
  for (int i = 0; i < 1024; ++i) flood.push_back(answered_bench_id(rng));
  std::size_t next = 0;
  for (auto _ : state) {
    t.table.record(flood[next % flood.size()], answered_bench_address(0, static_cast<std::uint32_t>(next)), ++t.now);
    ++next;
  }
  benchmark::DoNotOptimize(t.table.size());
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(AnsweredAddressesNewEntryInAFullBlock)->Arg(1024)->Arg(4096)->Arg(16'368);

// has_answered_at on a full table: an entry there, and an id that never answered.
void AnsweredAddressesLookup(benchmark::State& state) {
  AnsweredBenchTable t(kAnsweredAddresses);
  const bool hit = state.range(0) != 0;
  std::mt19937 rng(11);
  const NodeId stranger = answered_bench_id(rng);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t i = next++ % t.ids.size();
    benchmark::DoNotOptimize(t.table.answered(hit ? t.ids[i] : stranger, t.at[i], t.now));
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(AnsweredAddressesLookup)->ArgName("hit")->Arg(1)->Arg(0);

// has_answered_at_host on a full table, for an entry's host.
void AnsweredAddressesLookupHost(benchmark::State& state) {
  AnsweredBenchTable t(kAnsweredAddresses);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t i = next++ % t.ids.size();
    benchmark::DoNotOptimize(t.table.answered_at_host(t.ids[i], t.at[i].address, t.now));
  }
  state.SetItemsProcessed(state.iterations());
}
ZANTLE_BENCHMARK(AnsweredAddressesLookupHost);

}  // namespace
}  // namespace bench_rpc_processor
