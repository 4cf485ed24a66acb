// Transactions against the work they are made of, each pair in the same run:
// - another node's transaction on the remote store (begin, 1,000 staged subkeys, end and commit)
//   against two record snapshots and one write of the same 1,000 values to the record;
// - one transaction command to a record's six node transactions over the in-process wire (coded,
//   signed, sent, answered, tallied) against the six nodes' own handling of it, called directly;
// - on ten nodes in namespaces, a transaction over two records from begin to flush against two
//   plain writes of the same records.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/bench_registry.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/loop_profile.hpp"
#include "bench/netns_ready.hpp"
#include "bench/record_store_fixture.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store_transactions.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/memory_user_secrets.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace bench_dht_transactions {
namespace {

using namespace brisel;
using brisel::bench::fixture_size;

const int kTxnSubkeys = fixture_size(1000, 20);

using brisel::bench::run_io;
using NoLocks = brisel::bench::NoRecordLocks;

TableDB make_table(const std::string& name) { return brisel::bench::scratch_table("brisel-bench-dhttxn-", name); }
OpaqueRecordKey record_key(std::uint64_t i) { return brisel::bench::numbered_record_key(i); }
std::shared_ptr<const SignedValueDescriptor> descriptor(std::uint16_t o_cnt) {
  return brisel::bench::default_schema_descriptor(o_cnt);
}

SharedSignedValueData value(ValueSeqNum seq) {
  PublicKey writer;
  writer.value = BarePublicKey(Bytes(32, 9));
  auto evd = EncryptedValueData::create(seq, Bytes(100, 0x5a), writer, std::nullopt);
  Signature sig;
  sig.value = BareSignature(Bytes(64, 7));
  return std::make_shared<const SignedValueData>(SignedValueData{*evd, sig});
}

RemoteRecordStore open_store(const std::string& name) {
  RecordStoreLimits l;
  l.subkey_cache_size = 4096;
  l.member_transaction_limit = 4;
  l.public_transaction_limit = 4;
  l.transaction_timeout = 60'000'000;
  auto r = run_io(RemoteRecordStore::open("remote", l, make_table(name + "_records"), make_table(name + "_subkeys"),
                                          "bench", std::make_shared<NoLocks>()));
  if (!r) throw std::runtime_error(r.error().to_string());
  auto store = std::move(*r);
  run_io([&]() -> boost::asio::awaitable<int> {
    (void)co_await store.new_record(record_key(1),
                                    *make_record<RemoteRecordDetail>(1, descriptor(static_cast<std::uint16_t>(kTxnSubkeys)), {}));
    (void)co_await store.flush();
    co_return 0;
  }());
  return store;
}

InboundTransactionContext context() {
  InboundTransactionContext c;
  c.member_id_of = [](const PublicKey& k) -> APIResult<MemberId> {
    return MemberId{k.kind, BareMemberId(Bytes(k.value.view().begin(), k.value.view().end()))};
  };
  c.log_key = "bench";
  return c;
}

// Begin, every subkey staged, end and commit, as another node drives it.
void InboundCommit(benchmark::State& state) {
  auto store = open_store("inbound_commit");
  const auto ctx = context();
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    auto ok = run_io([&]() -> boost::asio::awaitable<bool> {
      InboundBeginParams params;
      params.signing_member_id = MemberId{CRYPTO_KIND_BRS0, BareMemberId(Bytes(32, 0x40))};
      auto begun = co_await begin_inbound_transaction(store, record_key(1), params, ctx);
      if (!begun || !std::holds_alternative<InboundBeginOpened>(*begun)) co_return false;
      const auto id = std::get<InboundBeginOpened>(*begun).transaction_id;
      for (ValueSubkey s = 0; s < static_cast<ValueSubkey>(kTxnSubkeys); ++s) {
        auto set = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Set, s,
                                                         std::optional<SharedSignedValueData>(value(seq)), ctx);
        if (!set) co_return false;
      }
      auto ended = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::End, std::nullopt,
                                                         std::nullopt, ctx);
      auto committed = co_await run_inbound_transact_command(store, record_key(1), id, TransactCommand::Commit,
                                                             std::nullopt, std::nullopt, ctx);
      co_return ended.has_value() && committed.has_value() &&
          std::holds_alternative<InboundCommandOutcome>(*committed) &&
          std::holds_alternative<InboundCommandDone>(std::get<InboundCommandOutcome>(*committed));
    }());
    ++seq;
    if (!ok) state.SkipWithError("inbound commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kTxnSubkeys);
}

// The same row work without the transaction: two snapshots and one write of every subkey.
void SnapshotsAndOneWrite(benchmark::State& state) {
  auto store = open_store("snapshots_write");
  ValueSeqNum seq = 1;
  for (auto _ : state) {
    auto ok = run_io([&]() -> boost::asio::awaitable<bool> {
      auto a = co_await store.take_record_snapshot(record_key(1));
      auto b = co_await store.take_record_snapshot(record_key(1));
      RemoteRecordStore::SubkeyWrites writes;
      for (ValueSubkey s = 0; s < static_cast<ValueSubkey>(kTxnSubkeys); ++s) writes.emplace_back(s, value(seq));
      std::vector<std::pair<OpaqueRecordKey, RemoteRecordStore::SubkeyWrites>> batch;
      batch.emplace_back(record_key(1), std::move(writes));
      auto w = co_await store.set_subkeys_multiple_records(std::move(batch));
      co_return a.has_value() && b.has_value() && w.has_value();
    }());
    ++seq;
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kTxnSubkeys);
}

ZANTLE_BENCHMARK(InboundCommit)->Unit(benchmark::kMillisecond);
ZANTLE_BENCHMARK(SnapshotsAndOneWrite)->Unit(benchmark::kMillisecond);

// ---- one command to six node transactions ----

Brs0CryptoSystem& txn_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

// One node of the in-process wire with a real storage manager on its own SQLite files.
struct WireNode {
  std::filesystem::path dir;
  std::unique_ptr<testing::RpcWiredNode> node;
  std::shared_ptr<StorageManager> manager;

  WireNode(std::shared_ptr<testing::RpcWire> wire, bool dht, int n)
      : dir(std::filesystem::temp_directory_path() / fmt::format("brisel-bench-txnwire-{}-{}", ::getpid(), n)) {
    std::filesystem::remove_all(dir);
    RPCProcessorOptions rpc;
    rpc.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 2000};
    // The measured loop asks far more than a node answers (or takes questions from) one asker in
    // a second: the limits are the limiters' business, not the command path's.
    rpc.dht_answers_per_source = 1'000'000;
    rpc.dht_answers_total = 1'000'000;
    rpc.dht_questions_burst_per_source = 1'000'000;
    rpc.dht_questions_per_source_per_s = 1'000'000;
    const std::string tables = (dir / "tables").string();
    node = std::make_unique<testing::RpcWiredNode>(wire, rpc, 2, [tables](BriselComponentRegistry& r) {
      std::const_pointer_cast<BriselConfig>(r.config())->table_store.directory = tables;
      r.register_with<TableStore>(TableStoreOptions{std::make_shared<brisel::testing::MemoryUserSecrets>(), [] { return std::uint64_t{1}; }});
      StorageManagerOptions o;
      o.hardware_threads = 2;
      o.routines = std::make_shared<StorageTaskRoutines>();
      r.register_with<StorageManager>(std::move(o));
    });
    if (dht) {
      node->publish_peer_info_with({FourCC{"DHTV"}});
      std::lock_guard lock(node->script->mutex);
      node->script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value({});
    } else {
      node->publish_peer_info();
    }
    (void)node->node.start_rpc();
    auto& registry = *node->node.registry;
    manager = registry.lookup<StorageManager>();
    (void)node->node.run(registry.lookup<Crypto>()->init());
    (void)node->node.run(registry.lookup<TableStore>()->init());
    (void)node->node.run(manager->init());
    manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }
  ~WireNode() {
    auto& registry = *node->node.registry;
    node->node.run(manager->terminate());
    auto store = registry.lookup<TableStore>();
    node->node.run(store->pre_terminate());
    node->node.run(store->terminate());
    manager.reset();
    node.reset();
    std::filesystem::remove_all(dir);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return node->node.run(std::move(op));
  }
  // What the wire keeps of every message sent, let go between measurements.
  void forget_sent() {
    std::lock_guard lock(node->script->mutex);
    node->script->sent.clear();
  }
};

// An owner and six record-keeping nodes; the owner's transaction over one record, begun at all
// six; the node and transaction id of each node transaction.
struct SixNodes {
  static constexpr int kKeepers = 6;
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  std::unique_ptr<WireNode> owner;
  std::vector<std::unique_ptr<WireNode>> keepers;
  RecordKey key;
  std::optional<OutboundTransactionHandle> handle;
  std::vector<std::pair<WireNode*, std::uint64_t>> node_transactions;
  std::string failed;

  SixNodes() {
    owner = std::make_unique<WireNode>(wire, false, 0);
    for (int i = 0; i < kKeepers; ++i) keepers.push_back(std::make_unique<WireNode>(wire, true, i + 1));
    for (auto& k : keepers) {
      owner->node->know(*k->node);
      k->node->know(*owner->node);
    }
    auto created = owner->run(owner->manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, txn_brs0().generate_keypair(),
                                                            Sequencing::PreferUnordered, std::nullopt));
    if (!created) {
      failed = created.error().to_string();
      return;
    }
    key = created->key;
    auto begun = owner->run(owner->manager->begin_transaction({key}, std::nullopt, std::nullopt));
    if (!begun) {
      failed = begun.error().to_string();
      return;
    }
    handle = *begun;
    owner->manager->with_outbound_transactions([&](OutboundTransactionManager& b) {
      auto state = b.get_transaction_state(*handle);
      if (!state) return;
      const auto* rs = (*state)->find_record_state(key.opaque_record_key());
      if (!rs) return;
      for (const auto& [id, nt] : rs->node_transactions_by_id) {
        for (auto& k : keepers) {
          if (k->node->id() == nt.rnxid.node_id) node_transactions.emplace_back(k.get(), nt.rnxid.xid);
        }
      }
    });
    if (node_transactions.size() != static_cast<std::size_t>(kKeepers)) {
      failed = fmt::format("{} node transactions begun of {}", node_transactions.size(), kKeepers);
    }
  }
  ~SixNodes() {
    if (handle) (void)owner->run(owner->manager->rollback_transaction(*handle));
    owner.reset();
    keepers.clear();
  }
};

// What a measured loop costs beside its time: context switches of the whole process per
// iteration, and, under callgrind started with --instr-atstart=no, the instructions of the loop
// alone (the nodes' set-up and tear-down stay out); the iterations are printed to divide by.
class LoopCost {
 public:
  explicit LoopCost(benchmark::State& state) : state_(state) {
    ::getrusage(RUSAGE_SELF, &start_);
    profile_.emplace();
  }
  ~LoopCost() {
    profile_.reset();
#ifdef ZANTLE_LOOP_CALLGRIND
    if (RUNNING_ON_VALGRIND) fmt::print(stderr, "measured iterations: {}\n", state_.iterations());
#endif
    rusage now{};
    ::getrusage(RUSAGE_SELF, &now);
    const auto switches = (now.ru_nvcsw - start_.ru_nvcsw) + (now.ru_nivcsw - start_.ru_nivcsw);
    state_.counters["switches"] = state_.iterations() == 0 ? 0.0
                                                           : static_cast<double>(switches) /
                                                                 static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  rusage start_{};
  std::optional<brisel::bench::LoopProfile> profile_;
};

// A read of subkey 0 within the transaction: the Get to all six node transactions at once.
void OutboundCommandSixNodes(benchmark::State& state) {
  SixNodes f;
  if (!f.failed.empty()) {
    state.SkipWithError(f.failed.c_str());
    return;
  }
  auto& m = *f.owner->manager;
  const OpaqueRecordKey key = f.key.opaque_record_key();
  const std::size_t required = m.with_outbound_transactions([&](OutboundTransactionManager& b) -> std::size_t {
    auto st = b.get_transaction_state(*f.handle);
    const auto* rs = st ? (*st)->find_record_state(key) : nullptr;
    return rs ? rs->record_params.required_get_consensus_count : SixNodes::kKeepers;
  });
  std::size_t answers = 0;
  std::optional<LoopCost> cost(state);
  for (auto _ : state) {
    auto params = m.with_outbound_transactions(
        [&](OutboundTransactionManager& b) { return b.prepare_transact_get_params(*f.handle, key, 0); });
    if (!params) {
      state.SkipWithError("no parameters");
      break;
    }
    auto ran = f.owner->run(m.outbound_transact_command(*params));
    std::size_t answered = 0;
    if (ran) {
      for (const auto& r : ran->results) answered += r.disposition == TransactCommandDisposition::Valid;
    }
    // Once the required count has answered the command waits only a short grace for the rest.
    if (answered < required) {
      std::string why = ran ? fmt::format("{} of {} nodes answered:", answered, ran->results.size()) : ran.error().to_string();
      if (ran) {
        for (const auto& r : ran->results) why += fmt::format(" {}", static_cast<int>(r.disposition));
      }
      fmt::print(stderr, "{}\n", why);
      state.SkipWithError("too few nodes answered");
      break;
    }
    answers += answered;
    state.PauseTiming();
    f.owner->forget_sent();
    for (auto& k : f.keepers) k->forget_sent();
    state.ResumeTiming();
  }
  cost.reset();
  state.counters["answers_per_command"] =
      state.iterations() == 0 ? 0.0 : static_cast<double>(answers) / static_cast<double>(state.iterations());
}

// The same Get handled by each of the six nodes' storage managers, called directly one by one.
void DirectHandlerCallsSixNodes(benchmark::State& state) {
  SixNodes f;
  if (!f.failed.empty()) {
    state.SkipWithError(f.failed.c_str());
    return;
  }
  const OpaqueRecordKey key = f.key.opaque_record_key();
  LoopCost cost(state);
  for (auto _ : state) {
    for (auto& [node, xid] : f.node_transactions) {
      auto done = node->run(node->manager->inbound_transact_command(key, xid, TransactCommandKind::Get, 0, std::nullopt,
                                                                    nullptr));
      if (!done || !done->is_value() || !std::holds_alternative<InboundTransactCommandResult::Done>((*done)->value)) {
        state.SkipWithError("a node refused");
        break;
      }
    }
  }
}

// The work runs on the nodes' runtimes while the benchmark's thread waits: CPU is the whole
// process's (every runtime thread), time the wall time of a round.
ZANTLE_BENCHMARK(OutboundCommandSixNodes)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
ZANTLE_BENCHMARK(DirectHandlerCallsSixNodes)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// ---- ten whole nodes: a two-record transaction against two plain writes ----

constexpr std::size_t kClusterNodes = 10;
const int kClusterIterations = brisel::bench::fixture_size(8, 1);
// A node answers at most 32 UDP DHT questions a second per asking node; a transaction over two
// records asks each node up to eight (begin, set, end and commit per record): the runs are spaced
// out, outside the measured time, to stay under it.
constexpr auto kClusterPause = std::chrono::milliseconds(400);

// Nodes 1.. keep records; all know all; node 0 writes.
struct TxnCluster {
  testing::RtNetnsCluster net;
  std::string failed;
  // One owner per record: a record's key derives from its owner and schema.
  std::vector<KeyPair> owners;
  std::vector<RecordKey> keys;

  TxnCluster() {
    failed = net.start(kClusterNodes);
    if (!failed.empty()) return;
    for (std::size_t i = 1; i < kClusterNodes; ++i) {
      net.nodes[i]->public_internet_capabilities = {Capability("DHTV")};
      net.publish(i);
    }
    failed = net.introduce_all();
    if (!failed.empty()) return;
    for (std::size_t i = 0; i < kClusterNodes; ++i) storage(i)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
    for (int r = 0; r < 2; ++r) {
      owners.push_back(txn_brs0().generate_keypair());
      auto created = net.nodes[0]->run(storage(0)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, owners.back(),
                                                                 Sequencing::PreferUnordered, std::nullopt));
      if (!created) {
        failed = created.error().to_string();
        return;
      }
      keys.push_back(created->key);
    }
  }
  std::shared_ptr<StorageManager> storage(std::size_t i) { return net.nodes[i]->registry->lookup<StorageManager>(); }

  // The owner's value for subkey 0 of a record, encrypted under its key.
  std::shared_ptr<const SignedValueData> value(std::size_t record, ValueSeqNum seq, const Bytes& plain) {
    const RecordKey& key = keys[record];
    const KeyPair& owner = owners[record];
    Bytes stored = plain;
    std::optional<Bytes> nonce_bytes;
    if (key.encryption_key) {
      const Nonce nonce = txn_brs0().random_nonce();
      auto cipher = txn_brs0().crypt_no_auth_unaligned(plain, nonce, SharedSecret{key.kind, *key.encryption_key});
      if (!cipher) return nullptr;
      stored = *cipher;
      nonce_bytes = nonce.bytes;
    }
    const PublicKey writer = keypair_public_key(owner);
    auto evd = EncryptedValueData::create(seq, stored, writer, nonce_bytes);
    if (!evd) return nullptr;
    auto sig = txn_brs0().sign(writer, keypair_secret_key(owner), value_signature_payload(*evd, writer, 0));
    if (!sig) return nullptr;
    return std::make_shared<const SignedValueData>(SignedValueData{std::move(*evd), std::move(*sig)});
  }
};

void ClusterTwoRecordTransaction(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  TxnCluster c;
  if (!c.failed.empty()) {
    state.SkipWithError(c.failed.c_str());
    return;
  }
  auto& a = *c.storage(0);
  ValueSeqNum seq = 0;
  for (auto _ : state) {
    const Bytes data(64, static_cast<std::uint8_t>(seq + 1));
    auto v0 = c.value(0, seq, data);
    auto v1 = c.value(1, seq, data);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = c.net.nodes[0]->run([&]() -> boost::asio::awaitable<bool> {
      auto handle = co_await a.begin_transaction(c.keys, std::nullopt, std::nullopt);
      if (!handle) co_return false;
      auto s0 = co_await a.transaction_set(*handle, c.keys[0], 0, v0);
      auto s1 = co_await a.transaction_set(*handle, c.keys[1], 0, v1);
      if (!s0 || !s1) {
        (void)co_await a.rollback_transaction(*handle);
        co_return false;
      }
      auto done = co_await a.complete_transaction(*handle);
      co_return done.has_value();
    }());
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("the transaction failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ++seq;
    std::this_thread::sleep_for(kClusterPause);
  }
}

void ClusterTwoPlainWrites(benchmark::State& state) {
  if (!zantle::bench::netns_ready(state)) return;
  TxnCluster c;
  if (!c.failed.empty()) {
    state.SkipWithError(c.failed.c_str());
    return;
  }
  auto& a = *c.storage(0);
  std::uint8_t fill = 0;
  for (auto _ : state) {
    const Bytes data(64, ++fill);
    const auto t0 = std::chrono::steady_clock::now();
    auto s0 = c.net.nodes[0]->run(a.set_value(c.keys[0], 0, data, std::nullopt));
    auto s1 = c.net.nodes[0]->run(a.set_value(c.keys[1], 0, data, std::nullopt));
    const auto t1 = std::chrono::steady_clock::now();
    if (!s0 || *s0 || !s1 || *s1) {
      state.SkipWithError("a write failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::this_thread::sleep_for(kClusterPause);
  }
}

ZANTLE_BENCHMARK(ClusterTwoRecordTransaction)->Iterations(kClusterIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
ZANTLE_BENCHMARK(ClusterTwoPlainWrites)->Iterations(kClusterIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_dht_transactions
