// DHT questions between two whole nodes in network namespaces (root; skipped without): a SetValueQ
// and a GetValueQ round trip with a value of 1 and 32 KiB, each against a raw UDP echo of the same
// sizes between the same kind of namespaces. The ratio question/echo is what the node adds
// (render, sign, envelope, the holder's checks and its store's row, the answer's checks); the
// goal is 1.25x the floor measured beside each round trip in the same run (a raw echo of the coded
// sizes between the same namespaces, the envelope work, the coder work), printed with its ratio.
// The coder work alone, each question and answer encoded and decoded once, has benchmarks of its
// own. The answering node limits UDP DHT answers to 32 a second per asking node, so each run asks
// 16 questions. Beside them, the schema check of a member's value on an SMPL schema of 8 members
// against a plain loop over the members (target: within 2x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/loop_profile.hpp"
#include "bench/netns_ready.hpp"
#include "bench/netns_udp_echo.hpp"
#include "bench/process_cpu.hpp"
#include "bench/round_trip_floor.hpp"
#include "bench/record_store_fixture.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"

namespace bench_rpc_dht {
namespace {

using namespace brisel;
using brisel::testing::NetnsHarness;
using brisel::testing::RtNetnsCluster;

const int kDhtIterations = brisel::bench::fixture_size(16, 1);
constexpr std::uint16_t kDhtEchoPort = 6161;
constexpr std::uint16_t kDhtFloorEchoPort = 6163;
// What a question or an answer carries beside the value: key, subkey, signatures, envelope.
constexpr std::size_t kDhtOverhead = 400;

// A DFLT(1) record signed by its owner, and values of one size with sequence numbers 0, 1, ...
struct DhtBenchRecord {
  KeyPair owner;
  SignedValueDescriptor descriptor;
  OpaqueRecordKey key;
  std::vector<SignedValueData> values;

  DhtBenchRecord(std::size_t size, int count) {
    auto brs0 = brisel::bench::bench_cryptosystem();
    owner = brs0->generate_keypair();
    const PublicKey pub = keypair_public_key(owner);
    descriptor.owner = pub;
    descriptor.schema_data = encode_dht_schema(DHTSchemaDFLT{1});
    descriptor.signature = *brs0->sign(pub, keypair_secret_key(owner), descriptor.schema_data);
    Bytes input(CRYPTO_KIND_BRS0.bytes.begin(), CRYPTO_KIND_BRS0.bytes.end());
    // g++ 12 follows the growth path that moves the (no) bytes after the end past the old buffer
    // (and, with that silent, reads them from past it).
    BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Warray-bounds")
    BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overread")
    input.insert(input.end(), pub.value.bytes.begin(), pub.value.bytes.end());
    BRISEL_GCC_FALSE_POSITIVE_END
    BRISEL_GCC_FALSE_POSITIVE_END
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(brs0->generate_hash(input).value.view())};
    for (int i = 0; i < count; ++i) {
      auto data = EncryptedValueData::create(static_cast<ValueSeqNum>(i), Bytes(size, static_cast<std::uint8_t>(i)), pub,
                                             std::nullopt);
      auto sig = brs0->sign(pub, keypair_secret_key(owner), value_signature_payload(*data, pub, 0));
      values.push_back(SignedValueData{*data, *sig});
    }
  }
};

// The operations of one exchange as the two nodes code them: the question and its accepting answer.
struct DhtExchange {
  RPCOperation question;
  RPCOperation answer;
};

DhtExchange set_exchange(const DhtBenchRecord& record) {
  RPCOperationSetValueQ q{record.key, 0, record.values[0], record.descriptor};
  auto a = RPCOperationSetValueA::create(true, false, std::nullopt, {});
  if (!a) std::abort();
  RPCOperation question = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {std::move(q)}}, {});
  RPCOperation answer{question.op_id, {}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{std::move(*a)}}}};
  return {std::move(question), std::move(answer)};
}

DhtExchange get_exchange(const DhtBenchRecord& record) {
  RPCOperationGetValueQ q{record.key, 0, false};
  auto a = RPCOperationGetValueA::create(true, record.values[0], {}, std::nullopt);
  if (!a) std::abort();
  RPCOperation question = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, {std::move(q)}}, {});
  RPCOperation answer{question.op_id, {}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{std::move(*a)}}}};
  return {std::move(question), std::move(answer)};
}

// Node 1 offers DHT storage; node 0 knows it.
struct DhtPair {
  RtNetnsCluster net;
  std::optional<FilteredNodeRef> to_holder;
  std::string failed;

  DhtPair() {
    failed = net.start(2);
    if (!failed.empty()) return;
    net.nodes[1]->public_internet_capabilities = {Capability("DHTV")};
    net.publish(1);
    auto known = net.nodes[0]->know(net.public_info(1));
    if (!known) {
      failed = known.error();
      return;
    }
    to_holder = std::move(*known);
    net.nodes[1]->registry->lookup<StorageManager>()->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }

  // One question to the holder; whether its answer came.
  bool ask(RPCQuestionDetail detail, QuestionContext context) {
    auto rpc = net.nodes[0]->registry->lookup<RPCProcessor>();
    return net.nodes[0]->run([](std::shared_ptr<RPCProcessor> p, RPCNodeRefPtr to, RPCQuestionDetail d,
                                QuestionContext c) -> boost::asio::awaitable<bool> {
      auto r = co_await p->dht_question_exchange(Destination::direct(std::move(to), Sequencing::PreferUnordered),
                                                 std::move(d), std::make_shared<const QuestionContext>(std::move(c)),
                                                 std::nullopt, "bench", FanoutWindDown::Hold{});
      co_return r && r->is_value();
    }(rpc, table_rpc_node_ref(*to_holder), std::move(detail), std::move(context)));
  }
};

// Measures the floor of `exchange`, then times one question a benchmark iteration (`next_question`
// gives each one) against it.
template <class NextQuestion>
void time_round_trips(benchmark::State& state, DhtPair& pair, const DhtExchange& exchange, const char* unanswered,
                      NextQuestion&& next_question) {
  brisel::bench::RoundTripFloor floor;
  if (auto why = brisel::bench::measure_round_trip_floor(*pair.net.harness, exchange.question, exchange.answer,
                                                         kDhtFloorEchoPort, floor);
      !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> round_trips_us;
  const brisel::bench::ProcessCpu cpu;
  std::optional<brisel::bench::LoopProfile> profile(std::in_place);
  for (auto _ : state) {
    auto [detail, context] = next_question();
    const auto t0 = std::chrono::steady_clock::now();
    const bool answered = pair.ask(std::move(detail), std::move(context));
    const auto t1 = std::chrono::steady_clock::now();
    if (!answered) {
      state.SkipWithError(unanswered);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    round_trips_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  profile.reset();
  state.counters["process_cpu_us"] = cpu.per_iteration_us(static_cast<long long>(state.iterations()));
  brisel::bench::report_round_trip_goal(state, floor, std::move(round_trips_us));
}

void SetValueQRoundTrip(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  DhtPair pair;
  if (!pair.failed.empty()) {
    state.SkipWithError(pair.failed.c_str());
    return;
  }
  DhtBenchRecord record(static_cast<std::size_t>(state.range(0)), kDhtIterations);
  const DhtExchange exchange = set_exchange(record);
  std::size_t next = 0;
  time_round_trips(state, pair, exchange, "SetValueQ unanswered", [&] {
    return std::pair{RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.values[next++], record.descriptor}},
                     QuestionContext{ValidateSetValueContext{record.key, record.descriptor, 0}}};
  });
}
ZANTLE_BENCHMARK(SetValueQRoundTrip)->Arg(1024)->Arg(32768)->Iterations(kDhtIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

void GetValueQRoundTrip(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  DhtPair pair;
  if (!pair.failed.empty()) {
    state.SkipWithError(pair.failed.c_str());
    return;
  }
  DhtBenchRecord record(static_cast<std::size_t>(state.range(0)), 1);
  if (!pair.ask(RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.values[0], record.descriptor}},
                QuestionContext{ValidateSetValueContext{record.key, record.descriptor, 0}})) {
    state.SkipWithError("the value was not stored");
    return;
  }
  const DhtExchange exchange = get_exchange(record);
  time_round_trips(state, pair, exchange, "GetValueQ unanswered", [&] {
    return std::pair{RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}},
                     QuestionContext{ValidateGetValueContext{record.key, record.descriptor, 0}}};
  });
}
ZANTLE_BENCHMARK(GetValueQRoundTrip)->Arg(1024)->Arg(32768)->Iterations(kDhtIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The set's sizes: the value goes out, a short answer comes back.
void RawUdpEchoSetSizes(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  brisel::bench::run_netns_udp_echo(state, static_cast<std::size_t>(state.range(0)) + kDhtOverhead, kDhtOverhead,
                                    kDhtEchoPort);
}
ZANTLE_BENCHMARK(RawUdpEchoSetSizes)->Arg(1024)->Arg(32768)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The get's sizes: a short question, the value comes back.
void RawUdpEchoGetSizes(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  brisel::bench::run_netns_udp_echo(state, kDhtOverhead, static_cast<std::size_t>(state.range(0)) + kDhtOverhead,
                                    kDhtEchoPort);
}
ZANTLE_BENCHMARK(RawUdpEchoGetSizes)->Arg(1024)->Arg(32768)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the coder work alone: each message of the exchange encoded and decoded once ----

void RunCoderWork(benchmark::State& state, const DhtExchange& exchange) {
  brisel::testing::AcceptingPeerInfoCheck check;
  const RPCReadContext context{check, RoutingDomain::PublicInternet};
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const RPCOperation* op : {&exchange.question, &exchange.answer}) {
      auto coded = encode_operation_to_bytes(*op);
      if (!coded) {
        state.SkipWithError("encode failed");
        return;
      }
      bytes += coded->size();
      auto back = decode_operation_from_bytes(*coded, context);
      if (!back) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(back);
    }
  }
  state.counters["coded_bytes"] = static_cast<double>(bytes);
}

void SetValueQACoderWork(benchmark::State& state) {
  const DhtBenchRecord record(static_cast<std::size_t>(state.range(0)), 1);
  RunCoderWork(state, set_exchange(record));
}
ZANTLE_BENCHMARK(SetValueQACoderWork)->Arg(1024)->Arg(32768)->Unit(benchmark::kMicrosecond);

void GetValueQACoderWork(benchmark::State& state) {
  const DhtBenchRecord record(static_cast<std::size_t>(state.range(0)), 1);
  RunCoderWork(state, get_exchange(record));
}
ZANTLE_BENCHMARK(GetValueQACoderWork)->Arg(1024)->Arg(32768)->Unit(benchmark::kMicrosecond);

// ---- the schema check ----

// An SMPL schema of 8 members with 4 subkeys each after 2 owner subkeys, and a value written by the
// last member into its last subkey (the check walks every member).
struct SmplFixture {
  std::shared_ptr<BriselComponentRegistry> registry = std::make_shared<BriselComponentRegistry>(BriselStartupOptions{});
  std::shared_ptr<Crypto> crypto;
  DHTSchemaSMPL schema;
  PublicKey owner;
  std::optional<EncryptedValueData> value;
  ValueSubkey subkey = 0;

  SmplFixture() {
    registry->register_component<Crypto>();
    crypto = registry->lookup<Crypto>();
    auto brs0 = crypto->brs0();
    owner = keypair_public_key(brs0->generate_keypair());
    schema.o_cnt = 2;
    PublicKey last;
    for (int i = 0; i < 8; ++i) {
      last = keypair_public_key(brs0->generate_keypair());
      schema.members.push_back(DHTSchemaSMPLMember{hash_digest_from_bytes(*crypto, last)->value, 4});
    }
    subkey = 2 + 8 * 4 - 1;
    value = *EncryptedValueData::create(3, Bytes(100, 7), last, std::nullopt);
  }
  ~SmplFixture() {
    crypto.reset();
    registry->release_components();
  }
};

void CheckValueForSubkeySmpl8(benchmark::State& state) {
  SmplFixture f;
  const Crypto& crypto = *f.crypto;
  const MemberIdDerivation member_id_of = [&crypto](const PublicKey& k) { return hash_digest_from_bytes(crypto, k); };
  const DHTSchema schema = f.schema;
  for (auto _ : state) {
    auto ok = check_value_for_subkey(member_id_of, schema, f.owner, f.subkey, *f.value);
    if (!ok) state.SkipWithError("refused");
  }
}
ZANTLE_BENCHMARK(CheckValueForSubkeySmpl8);

// The same decision in a plain loop: the writer's member id, the member that owns the subkey, the
// id compared and the size bound.
void CheckValueForSubkeyPlainLoop(benchmark::State& state) {
  SmplFixture f;
  for (auto _ : state) {
    auto id = hash_digest_from_bytes(*f.crypto, f.value->writer());
    std::uint32_t rest = f.subkey - f.schema.o_cnt;
    bool ok = false;
    for (const auto& m : f.schema.members) {
      if (m.m_cnt > rest) {
        ok = id && m.m_key.bytes == id->value.bytes && f.value->data_size() <= kMaxSubkeyValueSize;
        break;
      }
      rest -= m.m_cnt;
    }
    if (!ok) state.SkipWithError("refused");
  }
}
ZANTLE_BENCHMARK(CheckValueForSubkeyPlainLoop);

}  // namespace
}  // namespace bench_rpc_dht
