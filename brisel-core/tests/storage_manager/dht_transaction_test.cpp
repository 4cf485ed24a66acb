// Outbound DHT transactions between test nodes on the in-process wire, every node running a real
// storage manager over SQLite files and answering TransactBegin and TransactCommand with its own
// inbound steps: a transaction over two records is begun, written, completed and flushed (the
// nodes hold the values, the local records the values and the membership, nothing stays open or
// locked), rolled back (no node keeps anything), read within the transaction, and refused where
// the begin's rules say so; plus the begin fanout's rules on their own.
#include <future>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/storage_manager/change_inspection.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/transaction_keepalive_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/tasks/check_outbound_watches.hpp"
#include "brisel-core/src/rpc_processor/rpc_transact_begin_fanout.hpp"
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/waitable_value.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

Brs0CryptoSystem& dtx_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

NodeId dtx_id(std::uint8_t fill) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, fill))}; }

// ---- the begin fanout's rules ----

TEST(OutboundTransactionBeginRules, WantedCountsGraceLimitsAndDoneChecks) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted = {{0, 0}, {1, 2}, {2, 3}, {3, 5}, {4, 6}, {5, 8}};
  for (const auto& [k, w] : wanted) EXPECT_EQ(transact_begin_required(k), w) << k;

  std::map<NodeId, TimestampDuration> rtts = {{dtx_id(1), 100}, {dtx_id(2), 400}, {dtx_id(3), 900}};
  const std::vector<NodeId> three = {dtx_id(3), dtx_id(1), dtx_id(2)};
  EXPECT_EQ(transact_begin_grace_limit(rtts, 2, 5'000'000, three), 1200u);
  // Fewer known than k: the larger of those known.
  EXPECT_EQ(transact_begin_grace_limit(rtts, 3, 5'000'000, {dtx_id(1), dtx_id(2), dtx_id(9)}), 1200u);
  EXPECT_EQ(transact_begin_grace_limit(rtts, 0, 5'000'000, three), 0u);
  EXPECT_EQ(transact_begin_grace_limit(rtts, 2, 5'000'000, {}), 0u);
  EXPECT_EQ(transact_begin_grace_limit({{dtx_id(1), 2'000'000}}, 5, 5'000'000, {dtx_id(1)}), 5'000'000u);
  EXPECT_EQ(transact_begin_grace_limit({{dtx_id(1), TimestampDuration{1} << 63}}, 5, 5'000'000, {dtx_id(1)}), 5'000'000u);

  auto status = [](FanoutResultKind kind, std::size_t consensus) {
    FanoutResult r;
    r.kind = kind;
    r.consensus_nodes.resize(consensus);
    return r;
  };
  const std::uint64_t w4 = transact_begin_required(4);
  EXPECT_EQ(transact_begin_check_done(w4, status(FanoutResultKind::Consensus, 5)), FanoutDoneResult::Complete);
  EXPECT_EQ(transact_begin_check_done(w4, status(FanoutResultKind::Consensus, 6)), FanoutDoneResult::Terminate);
  EXPECT_EQ(transact_begin_check_done(w4, status(FanoutResultKind::Incomplete, 10)), FanoutDoneResult::Continue);
  EXPECT_EQ(transact_begin_check_done(w4, status(FanoutResultKind::Exhausted, 0)), FanoutDoneResult::Terminate);
  EXPECT_EQ(transact_begin_check_done(w4, status(FanoutResultKind::Timeout, 9)), FanoutDoneResult::Terminate);
}

TEST(OutboundTransactionBeginRules, QuestionTimeoutsAndSequenceMerges) {
  const TimestampDuration rpc = 5'000'000;
  EXPECT_EQ(transact_begin_timeout(rpc, Sequencing::PreferOrdered), rpc);
  for (const auto& [hops, expected] : std::vector<std::pair<std::uint64_t, TimestampDuration>>{
           {1, 5'000'000}, {2, 5'000'000}, {3, 6'000'000}, {4, 7'000'000}}) {
    SafetySpec spec;
    spec.hop_count = hops;
    EXPECT_EQ(transact_begin_timeout(rpc, spec), expected) << hops;
  }
  std::vector<std::optional<ValueSeqNum>> seqs;
  merge_transact_begin_seqs(seqs, {7, std::nullopt, 3});
  merge_transact_begin_seqs(seqs, {9, std::nullopt, std::nullopt});
  merge_transact_begin_seqs(seqs, {8, 1});
  EXPECT_EQ(seqs, (std::vector<std::optional<ValueSeqNum>>{9, 1, 3}));
}

// ---- transactions between nodes ----

RPCProcessorOptions dtx_rpc_options() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 2000};
  return o;
}

// The value changes a node handed its application.
struct DtxUpdates {
  std::mutex mutex;
  std::vector<BriselValueChange> changes;
  std::vector<BriselValueChange> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(changes, {});
  }
};

// Changes a node's storage manager options before it is registered (the registry at hand).
using DtxAdjust = std::function<void(BriselComponentRegistry&, StorageManagerOptions&)>;

// One node of the wire with a real storage manager on its own SQLite files.
struct DtxNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<RpcWiredNode> node;
  std::shared_ptr<StorageManager> manager;
  std::shared_ptr<DtxUpdates> updates = std::make_shared<DtxUpdates>();

  // Added to the storage manager's steady clock: a test moves past the foreground gate with it.
  std::shared_ptr<std::atomic<std::uint64_t>> clock_offset = std::make_shared<std::atomic<std::uint64_t>>(0);

  DtxNode(std::shared_ptr<testing::RpcWire> wire, bool dht, DtxAdjust adjust = {}) {
    auto d = dir;
    auto s = secrets;
    auto offset = clock_offset;
    node = std::make_unique<RpcWiredNode>(wire, dtx_rpc_options(), 2, [d, s, offset, adjust](BriselComponentRegistry& r) {
      auto config = std::const_pointer_cast<BriselConfig>(r.config());
      config->table_store.directory = (d->path() / "tables").string();
      r.register_with<TableStore>(TableStoreOptions{s, [] { return std::uint64_t{1}; }});
      StorageManagerOptions o;
      o.hardware_threads = 2;
      o.routines = std::make_shared<StorageTaskRoutines>();
      o.clock = [offset] { return get_monotonic_timestamp() + offset->load(); };
      if (adjust) adjust(r, o);
      r.register_with<StorageManager>(std::move(o));
    });
    auto& options = const_cast<BriselStartupOptions&>(node->node.registry->unlocked_inner().startup_options);
    options.update_callback = [log = updates](BriselUpdate update) {
      if (auto* change = std::get_if<BriselValueChange>(&update.detail)) {
        std::lock_guard lock(log->mutex);
        log->changes.push_back(*change);
      }
      testing::test_notifier().notify();
    };
    if (dht) {
      node->publish_peer_info_with({FourCC{"DHTV"}});
      std::lock_guard lock(node->script->mutex);
      node->script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value({});
    } else {
      node->publish_peer_info();
    }
    EXPECT_TRUE(node->node.start_rpc().has_value());
    auto& registry = *node->node.registry;
    manager = registry.lookup<StorageManager>();
    EXPECT_TRUE(node->node.run(registry.lookup<Crypto>()->init()).has_value());
    EXPECT_TRUE(node->node.run(registry.lookup<TableStore>()->init()).has_value());
    EXPECT_TRUE(node->node.run(manager->init()).has_value());
    manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }
  ~DtxNode() {
    auto& registry = *node->node.registry;
    node->node.run(manager->terminate());
    auto store = registry.lookup<TableStore>();
    node->node.run(store->pre_terminate());
    node->node.run(store->terminate());
    manager.reset();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return node->node.run(std::move(op));
  }
  std::size_t inbound_transactions() {
    auto remote = manager->remote_record_store();
    if (!remote) return 0;
    return remote->with_inner([](auto&, auto&, auto& transactions) { return transactions.open_transaction_count(); });
  }
  // The stored bytes of a subkey in the remote store, none when it holds none.
  std::optional<Bytes> held(const OpaqueRecordKey& key, ValueSubkey subkey) {
    auto remote = manager->remote_record_store();
    if (!remote) return std::nullopt;
    auto got = run(remote->get_subkey(key, subkey, false));
    if (!got || !*got || !(*got)->value) return std::nullopt;
    return (*(*got)->value)->value_data.message_bytes();
  }
};

// A record the owner node created, with its owner key pair.
struct DtxRecord {
  KeyPair owner = dtx_brs0().generate_keypair();
  RecordKey key;
  PublicKey owner_public() const { return keypair_public_key(owner); }
  OpaqueRecordKey opaque() const { return key.opaque_record_key(); }
};

// A step's result as an assertion: a failure prints the error the step met.
template <class R>
::testing::AssertionResult succeeded(const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().to_string();
}

class DhtTransaction : public ::testing::Test {
 protected:
  static constexpr std::size_t kRemotes = 7;

  DhtTransaction() {
    owner = std::make_unique<DtxNode>(wire, false);
    add_remotes();
  }

  // The owner starts anew with other options, known to the remotes as they know it.
  void restart_owner(DtxAdjust adjust) {
    owner.reset();
    owner = std::make_unique<DtxNode>(wire, false, std::move(adjust));
    for (auto& r : remotes) {
      owner->node->know(*r->node);
      r->node->know(*owner->node);
    }
  }
  // A node holding nothing that knows every remote (and is known by them): it writes to the
  // network beside the owner.
  std::unique_ptr<DtxNode> make_writer() {
    auto writer = std::make_unique<DtxNode>(wire, false);
    for (auto& r : remotes) {
      writer->node->know(*r->node);
      r->node->know(*writer->node);
    }
    return writer;
  }

  void add_remotes() {
    for (std::size_t i = 0; i < kRemotes; ++i) remotes.push_back(std::make_unique<DtxNode>(wire, true));
    for (auto& r : remotes) {
      owner->node->know(*r->node);
      r->node->know(*owner->node);
    }
  }
  // Every node that held copies goes away; as many fresh nodes that hold nothing take their place.
  void replace_remotes() {
    {
      std::lock_guard lock(owner->node->script->mutex);
      for (auto& r : remotes) owner->node->script->nodes.erase(r->node->id());
    }
    remotes.clear();
    add_remotes();
  }

  StorageManager& m() { return *owner->manager; }

  DtxRecord create(std::uint16_t subkeys = 2) {
    DtxRecord r;
    auto created = owner->run(m().create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{subkeys}, r.owner,
                                                Sequencing::PreferUnordered, std::nullopt));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().to_string());
    if (created) r.key = created->key;
    return r;
  }

  // The owner's value of the record, encrypted under the record's key as the node's own writes are.
  std::shared_ptr<const SignedValueData> value(const DtxRecord& r, ValueSubkey subkey, ValueSeqNum seq,
                                               std::string_view text) {
    Bytes plain(text.begin(), text.end());
    std::optional<Bytes> nonce_bytes;
    Bytes stored = plain;
    if (r.key.encryption_key) {
      const Nonce nonce = dtx_brs0().random_nonce();
      auto cipher = dtx_brs0().crypt_no_auth_unaligned(plain, nonce, SharedSecret{r.key.kind, *r.key.encryption_key});
      EXPECT_TRUE(cipher.has_value());
      stored = *cipher;
      nonce_bytes = nonce.bytes;
    }
    auto evd = *EncryptedValueData::create(seq, stored, r.owner_public(), nonce_bytes);
    auto sig = *dtx_brs0().sign(r.owner_public(), keypair_secret_key(r.owner),
                                value_signature_payload(evd, r.owner_public(), subkey));
    return std::make_shared<const SignedValueData>(SignedValueData{std::move(evd), std::move(sig)});
  }

  APIResult<OutboundTransactionHandle> begin(std::vector<RecordKey> keys) {
    return owner->run(m().begin_transaction(std::move(keys), std::nullopt, std::nullopt));
  }

  std::size_t open_transactions() {
    return m().with_outbound_transactions([](OutboundTransactionManager& b) { return b.transactions.size(); });
  }

  // Waits (bounded) until every remote node has let go of its inbound transactions: each remote
  // answers a roll-back or commit once it has acted on it, and every answer crosses the wire.
  bool remotes_drained() {
    return wire->wait_for(
        [&] {
          std::size_t open = 0;
          for (auto& r : remotes) open += r->inbound_transactions();
          return open == 0;
        },
        // Checked after every delivery, so the bound only decides how late a fault shows: a loaded
        // machine delays the remotes' last answers by seconds.
        std::chrono::seconds(30)) || [&] {
          // Which node still holds what, for the failure's report.
          for (auto& r : remotes) {
            auto remote = r->manager->remote_record_store();
            if (!remote || r->inbound_transactions() == 0) continue;
            ADD_FAILURE() << "node " << typed_key_display(r->node->id()) << " still holds "
                          << remote->with_inner([](auto&, auto&, auto& transactions) { return transactions.debug_string(); });
          }
          return false;
        }();
  }

  std::size_t holders(const DtxRecord& r, ValueSubkey subkey, const SignedValueData& v) {
    std::size_t n = 0;
    for (auto& node : remotes) {
      auto got = node->held(r.opaque(), subkey);
      if (got && *got == v.value_data.message_bytes()) ++n;
    }
    return n;
  }

  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  std::unique_ptr<DtxNode> owner;
  std::vector<std::unique_ptr<DtxNode>> remotes;
};

TEST_F(DhtTransaction, TwoRecordsBegunWrittenCompletedAndFlushed) {
  auto r1 = create();
  auto r2 = create();
  auto handle = begin({r1.key, r2.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  // Between the steps the records belong to the transaction only: no record lock is held.
  EXPECT_FALSE(m().record_lock_table().get_record_lock_purposes(r1.opaque()).has_value() &&
               m().record_lock_table().get_record_lock_purposes(r1.opaque())->whole_record_lock_purpose.has_value());
  auto v1 = value(r1, 0, 0, "first record");
  auto v2 = value(r2, 0, 0, "second record");
  auto s1 = owner->run(m().transaction_set(*handle, r1.key, 0, v1));
  ASSERT_TRUE(s1.has_value()) << s1.error().to_string();
  EXPECT_FALSE(s1->has_value());
  auto s2 = owner->run(m().transaction_set(*handle, r2.key, 0, v2));
  ASSERT_TRUE(s2.has_value()) << s2.error().to_string();
  // Nothing reaches a node's store before the commit.
  EXPECT_EQ(holders(r1, 0, *v1), 0u);
  // A pending offline write of a committed subkey is done with the commit; one of another subkey
  // stays.
  m().add_offline_subkey_write(r1.opaque(), 0, Sequencing::PreferOrdered);
  m().add_offline_subkey_write(r2.opaque(), 3, Sequencing::PreferOrdered);

  testing::LogCapture logs;
  auto done = owner->run(m().complete_transaction(*handle));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_GE(holders(r1, 0, *v1), 5u);
  EXPECT_GE(holders(r2, 0, *v2), 5u);
  EXPECT_TRUE(remotes_drained());
  auto dropped = [&](const DtxRecord& r) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      n += e.level == LogLevel::Debug && e.target == "stor" &&
           e.message == "Dropped offline write " + typed_key_display(r.opaque());
    }
    return n;
  };
  EXPECT_EQ(dropped(r1), 1u);
  EXPECT_EQ(dropped(r2), 0u);
  const auto offline = m().offline_subkey_writes();
  EXPECT_EQ(offline.find(r1.opaque()), nullptr);
  EXPECT_NE(offline.find(r2.opaque()), nullptr);
  m().remove_offline_subkey(r2.opaque(), 3);  // a record with offline writes begins no transaction

  // The local records hold the values and both carry the transaction's membership.
  auto got = owner->run(m().get_value(r1.key, 0, false));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->data, Bytes({'f', 'i', 'r', 's', 't', ' ', 'r', 'e', 'c', 'o', 'r', 'd'}));
  auto local = m().local_record_store();
  ASSERT_TRUE(local.has_value());
  for (const auto& r : {r1, r2}) {
    auto membership = local->with_inner([&](auto& index, auto&, auto&) -> std::optional<TransactionMembership> {
      const auto* rec = index.peek_record(RecordTableKey{r.opaque()});
      return rec ? rec->detail.transaction_membership : std::nullopt;
    });
    ASSERT_TRUE(membership.has_value());
    EXPECT_EQ(membership->record_set, (std::vector<OpaqueRecordKey>{r1.opaque(), r2.opaque()}));
    EXPECT_EQ(keypair_public_key(membership->operation_signer), r.owner_public());
  }
  // The records are free again: a second transaction over them begins at once.
  auto again = begin({r2.key});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // A read within it sees the committed value.
  auto read = owner->run(m().transaction_get(*again, r2.key, 0));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->seq, std::optional<std::uint32_t>(0));
  // A subkey never written, with no number at the begin, reads as absent.
  auto absent = owner->run(m().transaction_get(*again, r2.key, 1));
  ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*again))));
}

TEST_F(DhtTransaction, RollbackLeavesNoNodeTransactionAndNoValue) {
  auto r1 = create();
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  std::size_t open = 0;
  for (auto& r : remotes) open += r->inbound_transactions();
  EXPECT_GE(open, 5u);
  auto v = value(r1, 1, 0, "never committed");
  auto set = owner->run(m().transaction_set(*handle, r1.key, 1, v));
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  auto rolled = owner->run(m().rollback_transaction(*handle));
  ASSERT_TRUE(rolled.has_value()) << rolled.error().to_string();
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_TRUE(remotes_drained());
  EXPECT_EQ(holders(r1, 1, *v), 0u);
  auto local = owner->run(m().get_value(r1.key, 1, false));
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  EXPECT_FALSE(local->has_value());
  // Rolling back a transaction that is gone is nothing to do.
  EXPECT_TRUE(succeeded(owner->run(m().rollback_transaction(*handle))));
}

// A node that answers a begin only after the owner stopped waiting for it (the node call's time-out
// passed) has opened a transaction that no command of the owner will name: the owner rolls that
// acceptance back at once, instead of leaving the record's slot held there until it lapses.
TEST_F(DhtTransaction, ABeginAcceptedAfterTheOwnerStoppedWaitingIsRolledBackAtThatNode) {
  auto r1 = create();
  DtxNode& late = *remotes.front();
  auto gate = std::make_shared<WaitableFlag>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto processor = late.node->node.registry->lookup<RPCProcessor>();
  std::weak_ptr<RPCProcessor> weak = processor;
  processor->set_operation_handler(
      "TransactBeginQ", [weak, gate, answered](RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
        (void)co_await timeout(10'000, gate->wait());
        auto p = weak.lock();
        if (!p) co_return NetworkResult<void>::service_unavailable("node is gone");
        auto r = co_await p->process_transact_begin_q(std::move(message));
        answered->store(true);
        co_return r;
      });
  // The roll-backs that reach the node, each with the count of transactions it held on arrival:
  // an open one, not one that was never opened or has already lapsed.
  struct Rollbacks {
    std::mutex mutex;
    std::vector<std::size_t> held_on_arrival;
  };
  auto rollbacks = std::make_shared<Rollbacks>();
  processor->set_operation_handler(
      "TransactCommandQ",
      [weak, rollbacks, manager = std::weak_ptr<StorageManager>(late.manager)](
          RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
        const auto* q = std::get_if<RPCQuestion>(&message.operation.kind.value);
        const auto* c = q ? std::get_if<RPCOperationTransactCommandQ>(&q->detail.value) : nullptr;
        auto m = manager.lock();
        auto remote = m ? m->remote_record_store() : std::nullopt;
        if (c && c->command == DHTTransactCommand::Rollback && remote) {
          std::lock_guard lock(rollbacks->mutex);
          rollbacks->held_on_arrival.push_back(
              remote->with_inner([](auto&, auto&, auto& transactions) { return transactions.open_transaction_count(); }));
        }
        auto p = weak.lock();
        if (!p) co_return NetworkResult<void>::service_unavailable("node is gone");
        co_return co_await p->process_transact_command_q(std::move(message));
      });
  auto rolled_back = [&] {
    std::lock_guard lock(rollbacks->mutex);
    return rollbacks->held_on_arrival;
  };
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  // The begin ended without that node, which has opened nothing yet.
  EXPECT_EQ(late.inbound_transactions(), 0u);
  gate->set();
  // It opens the transaction now and answers; the owner's roll-back of it reaches the node while it
  // is open (a lapse would leave the count at 0 with no roll-back at all), and the node lets it go.
  EXPECT_TRUE(wire->wait_for([&] { return answered->load() && !rolled_back().empty() && late.inbound_transactions() == 0; },
                             std::chrono::seconds(10)))
      << (!answered->load()          ? "the node never answered"
          : rolled_back().empty() ? "no roll-back reached the node"
                                  : "the node still holds the transaction it accepted late");
  EXPECT_EQ(rolled_back(), std::vector<std::size_t>{1u});
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*handle))));
  EXPECT_TRUE(remotes_drained());
}

// The owner's log line of a TransactBegin question it gave up waiting for, seen while alive; the
// rest of the log stays as it was.
class LostBeginQuestions {
 public:
  LostBeginQuestions() {
    previous_filter_ = set_log_filter([](LogLevel level, std::string_view target) {
      return level <= LogLevel::Warn || (level == LogLevel::Debug && target == "rpc");
    });
    previous_sink_ = set_log_sink([seen = seen_](const LogEvent& e) {
      if (e.target == "rpc" && e.message.starts_with("RPC Lost (id=") &&
          e.message.find("TransactBeginQ") != std::string_view::npos) {
        seen->store(true);
        testing::test_notifier().notify();
      }
    });
  }
  ~LostBeginQuestions() {
    set_log_sink(previous_sink_);
    set_log_filter(previous_filter_);
  }
  bool wait(std::chrono::milliseconds limit) {
    return testing::test_notifier().wait_until([&] { return seen_->load(); }, limit);
  }

 private:
  std::shared_ptr<std::atomic<bool>> seen_ = std::make_shared<std::atomic<bool>>(false);
  LogFilter previous_filter_;
  LogSink previous_sink_;
};

// A node that takes a begin up only after its asker stopped waiting for the answer altogether (the
// question's own wait, longer than the node call's, has passed: nobody is left to take the answer,
// so nobody rolls it back) opens nothing. A transaction it opened would hold the signer's slot of
// the record, named by no command, until it lapses.
TEST_F(DhtTransaction, ABeginTakenUpAfterItsAskerStoppedWaitingOpensNothing) {
  auto r1 = create();
  DtxNode& late = *remotes.front();
  auto gate = std::make_shared<WaitableFlag>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto processor = late.node->node.registry->lookup<RPCProcessor>();
  std::weak_ptr<RPCProcessor> weak = processor;
  processor->set_operation_handler(
      "TransactBeginQ", [weak, gate, answered](RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
        (void)co_await timeout(30'000, gate->wait());
        auto p = weak.lock();
        if (!p) co_return NetworkResult<void>::service_unavailable("node is gone");
        auto r = co_await p->process_transact_begin_q(std::move(message));
        answered->store(true);
        testing::test_notifier().notify();
        co_return r;
      });
  LostBeginQuestions lost;
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  ASSERT_TRUE(lost.wait(std::chrono::seconds(20))) << "the owner never gave the question up";
  gate->set();
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return answered->load(); }, std::chrono::seconds(10)))
      << "the node never answered";
  ASSERT_EQ(late.inbound_transactions(), 0u)
      << late.manager->remote_record_store()->with_inner([](auto&, auto&, auto& t) { return t.debug_string(); });
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*handle))));
  EXPECT_TRUE(remotes_drained());
}

// A node whose answer to a write comes only after the owner stopped waiting for it has staged the
// value all the same: the owner, which sent it the write, still settles that node's transaction when
// the transaction completes, so the node stages nothing and locks nothing once it is over.
TEST_F(DhtTransaction, ANodeThatTookAWriteAfterTheOwnerStoppedWaitingIsSettledByTheCompletion) {
  auto r1 = create();
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  DtxNode& late = *remotes.front();
  ASSERT_EQ(late.inbound_transactions(), 1u);
  auto gate = std::make_shared<WaitableFlag>();
  auto staged = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto processor = late.node->node.registry->lookup<RPCProcessor>();
  std::weak_ptr<RPCProcessor> weak = processor;
  // The node's first command of the transaction is the write: it is held back until the owner's
  // write has returned, then staged and answered (too late to be counted).
  processor->set_operation_handler(
      "TransactCommandQ",
      [weak, gate, staged, calls](RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
        const bool first = calls->fetch_add(1) == 0;
        if (first) (void)co_await timeout(10'000, gate->wait());
        auto p = weak.lock();
        if (!p) co_return NetworkResult<void>::service_unavailable("node is gone");
        auto r = co_await p->process_transact_command_q(std::move(message));
        if (first) staged->store(true);
        co_return r;
      });
  auto v1 = value(r1, 0, 0, "written late at one node");
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, v1))));
  gate->set();
  ASSERT_TRUE(wire->wait_for([&] { return staged->load(); }, std::chrono::seconds(10))) << "the node never took the write";
  ASSERT_TRUE(succeeded(owner->run(m().complete_transaction(*handle))));
  EXPECT_TRUE(wire->wait_for([&] { return late.inbound_transactions() == 0; }, std::chrono::seconds(10)))
      << "the node still holds the completed transaction";
  EXPECT_TRUE(remotes_drained());
}

// Every node that accepts a begin holds the record's slot until that transaction ends or lapses,
// and only a node registered in the transaction ever hears of it again: an acceptance that is not
// registered (here the registration fails, which ends the fanout and stops the node calls still
// waiting, whatever their answers) is rolled back at its node, as is any answer the stopped calls
// never took.
TEST_F(DhtTransaction, AnAcceptanceThatIsNotRegisteredIsRolledBackAtItsNode) {
  auto r1 = create();
  auto local = m().local_record_store();
  ASSERT_TRUE(local.has_value());
  auto descriptor = local->with_inner([&](auto& index, auto&, auto&) -> std::shared_ptr<const SignedValueDescriptor> {
    const auto* rec = index.peek_record(RecordTableKey{r1.opaque()});
    return rec ? rec->descriptor : nullptr;
  });
  ASSERT_TRUE(descriptor);
  StopSource stop;
  auto refused = std::make_shared<std::atomic<int>>(0);
  TransactBeginFanoutRequest request;
  request.start = ValueFanoutStart{r1.opaque(), Sequencing::PreferUnordered, {}, stop.token()};
  request.signing_keypair = r1.owner;
  request.consensus_count = 5;
  request.local_descriptor = descriptor;
  request.register_node = [refused](TransactBeginAccepted) -> APIResult<void> {
    ++*refused;
    return Err(BriselAPIError::generic("ZZZ0 registration refused"));
  };
  auto ran = owner->run(outbound_transact_begin_fanout(*owner->node->node.registry, std::move(request)));
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().to_string().find("ZZZ0 registration refused"), std::string::npos) << ran.error().to_string();
  EXPECT_GE(refused->load(), 1);
  EXPECT_TRUE(remotes_drained()) << refused->load() << " registrations refused";
}

TEST_F(DhtTransaction, BeginRefusals) {
  auto r1 = create();
  EXPECT_EQ(begin({}).error(), BriselAPIError::missing_argument("begin_transaction requires one or more records", "record_keys"));
  std::vector<RecordKey> many(33, r1.key);
  testing::LogCapture logs;
  EXPECT_EQ(begin(many).error(),
            BriselAPIError::invalid_argument("begin_transaction has more than 32 records", "record_keys", "33"));
  EXPECT_EQ(begin({r1.key, r1.key}).error(),
            BriselAPIError::missing_argument("transaction can not have duplicate record keys", "record_keys"));
  EXPECT_FALSE(m().record_lock_table().get_record_lock_purposes(r1.opaque()).has_value());
  // The same record under another encryption key is refused by the key check, without waiting for itself.
  RecordKey other_key = r1.key;
  other_key.encryption_key = BareSharedSecret(Bytes(32, 0x5a));
  EXPECT_EQ(begin({r1.key, other_key}).error(),
            BriselAPIError::generic("record encryption key does not match opened record encryption key: " +
                                    typed_key_display(r1.opaque())));
  // A record that is not open.
  ASSERT_TRUE(succeeded(owner->run(m().close_record(r1.key))));
  EXPECT_EQ(begin({r1.key}).error(),
            BriselAPIError::invalid_argument("record not open", "record_key", typed_key_display(r1.opaque())));
  auto r2 = create();
  m().on_routing_domain_ready({RoutingDomain::PublicInternet, true, false});
  EXPECT_EQ(begin({r2.key}).error(), BriselAPIError::try_again("dht is not online"));
  EXPECT_EQ(open_transactions(), 0u);
}

// A command for a record the local store does not hold asks no node, and its completion line
// still says how it ended.
TEST_F(DhtTransaction, ACommandForARecordNotHeldEndsWithItsCompletionLine) {
  auto p = std::make_shared<OutboundTransactCommandParams>();
  p->record_key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x07))};
  p->command.kind = TransactCommandKind::End;
  p->required_consensus_count = 1;
  testing::LogCapture logs;
  auto out = owner->run(m().outbound_transact_command(p));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), BriselAPIError::internal("record does not exist in transaction"));
  std::size_t started = 0, ended = 0;
  const std::string key = typed_key_display(p->record_key);
  for (const auto& l : logs.messages("stor")) {
    if (l.starts_with("outbound_transact_command[start=") && l.find("](command: End, key: " + key + ", nodes: 0") != std::string::npos) {
      ++started;
    }
    if (l.find("(command: End, key: " + key + ", Err(Internal: record does not exist in transaction))") != std::string::npos) ++ended;
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(ended, 1u);
}

TEST_F(DhtTransaction, ForegroundHolderContendsAndStepsKeepTheirOrder) {
  auto r1 = create();
  auto r2 = create();
  auto first = begin({r1.key});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(begin({r2.key, r1.key}).error(), BriselAPIError::try_again("transaction begin contended"));
  // A commit before the end: refused, and the transaction is handed to the roll-back.
  auto lock = std::make_shared<std::vector<RecordLockTable::Guard>>(
      owner->run(m().record_lock_table().lock_records({r1.opaque()}, RecordLockPurpose::TransactEndAndCommit)));
  auto committed = owner->run(m().commit_transaction_locked(*first, lock));
  lock.reset();
  EXPECT_EQ(committed.error(), BriselAPIError::transaction_not_found("stage was Begin, wanted End"));
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_TRUE(remotes_drained());
  // A write to a record outside the transaction, and to a subkey the schema lacks.
  auto second = begin({r1.key});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(owner->run(m().transaction_set(*second, r2.key, 0, value(r2, 0, 0, "x"))).error(),
            BriselAPIError::invalid_argument("record not in transaction", "opaque_record_key", typed_key_display(r2.opaque())));
  EXPECT_EQ(owner->run(m().transaction_set(*second, r1.key, 2, value(r1, 2, 0, "x"))).error(),
            BriselAPIError::invalid_argument("subkey out of range", "subkey", "2"));
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*second))));
  EXPECT_TRUE(remotes_drained());
}

TEST_F(DhtTransaction, ForegroundBeginPreemptsABackgroundTransaction) {
  auto r1 = create();
  auto r2 = create();
  BackgroundBeginParams bg;
  bg.operation_signers.emplace(r1.opaque(), r1.owner);
  auto background = owner->run(m().begin_transaction({r1.key}, std::nullopt, std::move(bg)));
  ASSERT_TRUE(background.has_value()) << background.error().to_string();
  EXPECT_EQ(m().with_outbound_transactions([&](OutboundTransactionManager& b) { return b.transaction_kind(*background); }),
            std::optional(OutboundTransactionKind::Background));
  // A background begin without a stored signer for a record is refused.
  BackgroundBeginParams unsigned_bg;
  EXPECT_EQ(owner->run(m().begin_transaction({r2.key}, std::nullopt, std::move(unsigned_bg))).error(),
            BriselAPIError::internal("missing stored operation signer for background transaction: " +
                                     typed_key_display(r2.opaque())));
  auto foreground = begin({r1.key, r2.key});
  ASSERT_TRUE(foreground.has_value()) << foreground.error().to_string();
  EXPECT_FALSE(m().with_outbound_transactions([&](OutboundTransactionManager& b) { return b.transaction_kind(*background); }));
  EXPECT_EQ(open_transactions(), 1u);
  // A background begin gives way at once to the foreground transaction's records.
  BackgroundBeginParams bg2;
  bg2.operation_signers.emplace(r1.opaque(), r1.owner);
  EXPECT_EQ(owner->run(m().begin_transaction({r1.key}, std::nullopt, std::move(bg2))).error(),
            BriselAPIError::generic("Record " + typed_key_display(r1.opaque()) + " already has a a transaction open"));
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*foreground))));
  EXPECT_TRUE(remotes_drained());
}

TEST_F(DhtTransaction, ACommitTheNodesDoNotAgreeOnIsNeitherReportedNorFlushed) {
  auto r1 = create();
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  auto v = value(r1, 0, 0, "split");
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, v))));
  auto lock = std::make_shared<std::vector<RecordLockTable::Guard>>(
      owner->run(m().record_lock_table().lock_records({r1.opaque()}, RecordLockPurpose::TransactEndAndCommit)));
  auto ended = owner->run(m().end_transaction_locked(*handle, lock));
  ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
  // Three nodes let go of their side between the end and the commit: they answer the commit that
  // they no longer hold it, and the rest are too few to agree on a commit.
  std::size_t dropped = 0;
  for (auto& node : remotes) {
    if (dropped == 3) break;
    auto remote = node->manager->remote_record_store();
    ASSERT_TRUE(remote.has_value());
    auto ids = remote->with_inner([&](auto&, auto&, auto& transactions) {
      std::vector<std::uint64_t> out;
      if (const auto* list = transactions.record_transactions_get(r1.opaque())) {
        for (const auto& t : list->transactions) out.push_back(t.id);
      }
      return out;
    });
    for (auto id : ids) {
      auto rolled = node->run(node->manager->inbound_transact_command(r1.opaque(), id, TransactCommandKind::Rollback,
                                                                       std::nullopt, std::nullopt, nullptr));
      ASSERT_TRUE(rolled.has_value());
      ++dropped;
    }
  }
  ASSERT_EQ(dropped, 3u);
  testing::LogCapture logs;
  auto committed = owner->run(m().commit_transaction_locked(*handle, lock));
  lock.reset();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), BriselAPIError::Kind::Generic);
  // Rolled back as every failed step is, with its line.
  EXPECT_TRUE(logs.contains("network_result",
                            "Rolling back due to error: " + debug_form(*handle) + ": " + committed.error().to_string()));
  EXPECT_EQ(open_transactions(), 0u);
  // Nothing was flushed into the local record.
  auto store = m().local_record_store();
  ASSERT_TRUE(store.has_value());
  auto local = owner->run(store->get_subkey(r1.opaque(), 0, false));
  ASSERT_TRUE(local.has_value() && local->has_value());
  EXPECT_FALSE((*local)->value.has_value());
  EXPECT_TRUE(remotes_drained());
}

// A commit over two records whose second record left the local store after the end (a write of its
// other subkey failed on a full disk, and its creation, not yet on disk, was taken back with it):
// that record's command fails, the other's runs to its end at every node, and the first error is
// returned as the transaction leaves the manager, rolled back.
TEST_F(DhtTransaction, ACommitFailingOnOneOfTwoRecordsReturnsItsErrorAndRollsBack) {
  auto r1 = create();
  auto local = m().local_record_store();
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(succeeded(owner->run(local->flush())));
  auto r2 = create();
  auto handle = begin({r1.key, r2.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  auto v1 = value(r1, 0, 0, "first record");
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, v1))));
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r2.key, 0, value(r2, 0, 0, "second record")))));
  auto lock = std::make_shared<std::vector<RecordLockTable::Guard>>(owner->run(
      m().record_lock_table().lock_records({r1.opaque(), r2.opaque()}, RecordLockPurpose::TransactEndAndCommit)));
  ASSERT_TRUE(succeeded(owner->run(m().end_transaction_locked(*handle, lock))));
  {
    test::FileSizeCap cap;
    EXPECT_FALSE(owner->run(local->set_subkey(r2.opaque(), 1, value(r2, 1, 0, "other subkey"),
                                              InboundWatchUpdateMode::NoUpdate, std::nullopt, false))
                     .has_value());
  }
  ASSERT_FALSE(local->contains_record(r2.opaque()));
  ASSERT_TRUE(local->contains_record(r1.opaque()));
  testing::LogCapture logs;
  auto committed = owner->run(m().commit_transaction_locked(*handle, lock));
  lock.reset();
  ASSERT_FALSE(committed.has_value());
  const auto missing = BriselAPIError::internal("record does not exist in transaction");
  EXPECT_EQ(committed.error(), missing);
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_TRUE(logs.contains("stor", "Commit transaction failed: " + missing.to_string()));
  EXPECT_TRUE(logs.contains("network_result", "Rolling back due to error: " + debug_form(*handle) + ": " + missing.to_string()));
  EXPECT_GE(holders(r1, 0, *v1), 5u);
}

TEST_F(DhtTransaction, ANodeWronglyThoughtToHoldTheDescriptorIsAskedOnceMoreWithIt) {
  auto r1 = create();
  // The cache claims every node holds the descriptor, yet none has seen the record.
  for (auto& r : remotes) m().put_descriptor_cache_key(DescriptorCacheKey{r1.opaque(), r->node->id()});
  testing::LogCapture logs;
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  std::size_t retries = 0;
  std::size_t accepted = 0;
  for (const auto& message : logs.messages("network_result")) {
    if (message.find("Retrying to send descriptor") != std::string::npos) ++retries;
    if (message.find("TransactBegin fanout call returned peers") != std::string::npos) ++accepted;
  }
  // One more question per node asked, never a third; every node asked accepted the second.
  EXPECT_GE(accepted, 5u);
  EXPECT_EQ(retries, accepted);
  for (const auto& message : logs.messages("network_result")) {
    EXPECT_EQ(message.find("Got 'need_descriptor' when descriptor was already sent"), std::string::npos);
  }
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*handle))));
  EXPECT_TRUE(remotes_drained());
}

TEST_F(DhtTransaction, PreemptionsFollowTheRecordOrderOnceEach) {
  auto a = create();
  auto b = create();
  auto c = create();
  auto background = [&](std::vector<const DtxRecord*> records) {
    BackgroundBeginParams bg;
    std::vector<RecordKey> keys;
    for (const auto* r : records) {
      bg.operation_signers.emplace(r->opaque(), r->owner);
      keys.push_back(r->key);
    }
    return owner->run(m().begin_transaction(std::move(keys), std::nullopt, std::move(bg)));
  };
  auto x = background({&a, &c});
  ASSERT_TRUE(x.has_value()) << x.error().to_string();
  auto y = background({&b});
  ASSERT_TRUE(y.has_value()) << y.error().to_string();
  testing::LogCapture logs;
  auto foreground = begin({a.key, b.key, c.key});
  ASSERT_TRUE(foreground.has_value()) << foreground.error().to_string();
  std::vector<std::string> preempted;
  for (const auto& message : logs.messages("stor")) {
    if (message.rfind("pre-empting background transaction for foreground begin: ", 0) == 0) preempted.push_back(message);
  }
  EXPECT_EQ(preempted, (std::vector<std::string>{"pre-empting background transaction for foreground begin: txid-" + std::to_string(x->txid),
                                                 "pre-empting background transaction for foreground begin: txid-" + std::to_string(y->txid)}));
  EXPECT_EQ(open_transactions(), 1u);
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*foreground))));
  EXPECT_TRUE(remotes_drained());
}

TEST_F(DhtTransaction, RehydrationPutsATransactionSetBackInOneBackgroundTransaction) {
  auto r1 = create();
  auto r2 = create();
  auto handle = begin({r1.key, r2.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  auto v1 = value(r1, 0, 0, "first of the set");
  auto v2 = value(r2, 1, 0, "second of the set");
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, v1))));
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r2.key, 1, v2))));
  ASSERT_TRUE(succeeded(owner->run(m().complete_transaction(*handle))));
  ASSERT_TRUE(remotes_drained());
  // The second record is not open any more: the run opens it for itself and closes it again.
  ASSERT_TRUE(succeeded(owner->run(m().close_record(r2.key))));

  replace_remotes();
  // Foreground work a moment ago holds background transactions back.
  m().note_foreground_activity();
  auto deferred = owner->run(m().check_record_rehydration(r1.opaque(), {}, 5, StopToken{}));
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error(), BriselAPIError::try_again("background transaction deferred for foreground activity"));
  owner->clock_offset->store(6'000'000);

  auto report = owner->run(m().check_record_rehydration(r1.opaque(), {}, 5, StopToken{}));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ValueSubkeyRangeSet zero;
  zero.insert(0);
  EXPECT_EQ(report->rehydrated, zero);
  EXPECT_GE(holders(r1, 0, *v1), 5u);
  EXPECT_GE(holders(r2, 1, *v2), 5u);
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_FALSE(m().opened_record(r2.opaque()).has_value());
  EXPECT_TRUE(m().opened_record(r1.opaque()).has_value());
  EXPECT_TRUE(remotes_drained());

  // Now the network holds everything: nothing is pushed and the transaction is rolled back, not
  // completed, so no node keeps anything.
  auto again = owner->run(m().check_record_rehydration(r1.opaque(), {}, 5, StopToken{}));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(again->rehydrated.empty());
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_TRUE(remotes_drained());
}

// An inspection that waits for its record's peek lock past 200 ms reports it (once when the limit
// passes, once with the whole wait) and still answers once the lock is free; a quick one reports nothing.
TEST_F(DhtTransaction, ASlowInspectLockWaitIsReportedNotCut) {
  auto r1 = create();
  testing::LogCapture logs;
  auto quick = owner->run(m().inspect_record(r1.key, {}, InspectScope::NetworkGet));
  ASSERT_TRUE(quick.has_value()) << quick.error().to_string();
  for (const auto& line : logs.messages("stor")) EXPECT_EQ(line.find("StorageManager::inspect_record lock: "), std::string::npos);

  auto held = std::make_optional(owner->run(m().record_lock_table().lock_records({r1.opaque()}, RecordLockPurpose::Delete)));
  auto waiting = std::async(std::launch::async, [&] { return owner->run(m().inspect_record(r1.key, {}, InspectScope::NetworkGet)); });
  // Let go of the lock before the waiting inspection is joined, also when an assertion ends the test.
  struct Release {
    decltype(held)& lock;
    ~Release() { lock.reset(); }
  } release{held};
  auto reported = [&](std::string_view what) {
    for (const auto& line : logs.messages("stor")) {
      if (line.rfind(std::string("StorageManager::inspect_record lock: ") + std::string(what), 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return reported("Duration limit exceeded: "); }, std::chrono::seconds(10)));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto slow = waiting.get();
  ASSERT_TRUE(slow.has_value()) << slow.error().to_string();
  EXPECT_TRUE(reported("Excessive duration: "));
}

// ---- background runs over a transaction set ----

// Two records committed together (so each carries the set's membership), the foreground gate
// passed, and a third record that never was in a transaction.
class DhtBackgroundRun : public DhtTransaction {
 protected:
  DhtBackgroundRun() {
    r1 = create();
    r2 = create();
    loner = create();
    auto handle = begin({r1.key, r2.key});
    EXPECT_TRUE(handle.has_value()) << handle.error().to_string();
    if (handle) {
      EXPECT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, value(r1, 0, 0, "ZZZ0 first")))));
      EXPECT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r2.key, 0, value(r2, 0, 0, "ZZZ0 second")))));
      EXPECT_TRUE(succeeded(owner->run(m().complete_transaction(*handle))));
    }
    EXPECT_TRUE(remotes_drained());
    owner->clock_offset->store(6'000'000);
  }
  TransactionMembership membership(std::vector<OpaqueRecordKey> set) const {
    return TransactionMembership{std::move(set), r1.owner};
  }
  // A run whose step only counts that it ran.
  APIResult<ValueSubkeyRangeSet> run(TransactionMembership set, OpaqueRecordKey trigger, int* ran = nullptr) {
    return owner->run(m().run_background_transaction(
        std::move(set), std::move(trigger),
        [ran](OutboundTransactionHandle, std::vector<RecordKey>) -> boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> {
          if (ran) ++*ran;
          co_return ValueSubkeyRangeSet{};
        }));
  }
  DtxRecord r1, r2, loner;
};

// Each refusal comes before the step runs, with its own kind and text, and every member the run
// opened for itself before the refusal is closed again.
TEST_F(DhtBackgroundRun, RefusalsRunNoStepAndCloseWhatTheRunOpened) {
  const OpaqueRecordKey unknown{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 0x3c))};
  ASSERT_TRUE(succeeded(owner->run(m().close_record(r2.key))));
  owner->clock_offset->fetch_add(6'000'000);
  struct Case {
    const char* name;
    std::function<std::function<void()>()> arrange;  // returns what undoes it
    std::vector<OpaqueRecordKey> set;
    OpaqueRecordKey trigger;
    BriselAPIError expected;
  };
  std::optional<OutboundTransactionHandle> foreground, background;
  std::optional<std::vector<RecordLockTable::Guard>> held;
  const std::vector<Case> cases{
      {"foreground work a moment ago",
       [&] {
         m().note_foreground_activity();
         return [&] { owner->clock_offset->fetch_add(6'000'000); };
       },
       {r1.opaque(), r2.opaque()}, r1.opaque(),
       BriselAPIError::try_again("background transaction deferred for foreground activity")},
      {"a foreground transaction open, however old",
       [&] {
         foreground = *begin({loner.key});
         owner->clock_offset->fetch_add(60'000'000);
         return [&] { ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*foreground)))); };
       },
       {r1.opaque(), r2.opaque()}, r1.opaque(),
       BriselAPIError::try_again("background transaction deferred for foreground activity")},
      {"a member locked by another operation",
       [&] {
         held = owner->run(m().record_lock_table().lock_records({r2.opaque()}, RecordLockPurpose::Delete));
         return [&] { held.reset(); };
       },
       {r1.opaque(), r2.opaque()}, r1.opaque(),
       BriselAPIError::try_again("background transaction set peek contended")},
      {"a trigger neither open nor stored", [] { return [] {}; }, {r1.opaque(), r2.opaque()}, unknown,
       BriselAPIError::generic("triggering record missing for background transaction")},
      {"a member busy in another transaction",
       [&] {
         // r2 is not open: a background begin over it needs it opened first.
         BackgroundBeginParams bg;
         bg.operation_signers.emplace(r1.opaque(), r1.owner);
         background = *owner->run(m().begin_transaction({r1.key}, std::nullopt, std::move(bg)));
         return [&] { ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*background)))); };
       },
       {r2.opaque(), r1.opaque()}, r1.opaque(),
       BriselAPIError::try_again("background transaction member already in a transaction: " +
                                 typed_key_display(r1.opaque()))},
      {"a member the node does not hold", [] { return [] {}; }, {r2.opaque(), unknown}, r1.opaque(),
       BriselAPIError::generic("background transaction member has no local record: " + typed_key_display(unknown))},
      {"a member outside every transaction", [] { return [] {}; }, {r2.opaque(), loner.opaque()}, r1.opaque(),
       BriselAPIError::generic("background transaction member has no stored operation signer: " +
                               typed_key_display(loner.opaque()))},
      {"no member at all: the begin refuses", [] { return [] {}; }, {}, r1.opaque(),
       BriselAPIError::missing_argument("begin_transaction requires one or more records", "record_keys")},
      {"more members than a transaction takes: the begin refuses", [] { return [] {}; },
       std::vector<OpaqueRecordKey>(33, r2.opaque()), r1.opaque(),
       BriselAPIError::invalid_argument("begin_transaction has more than 32 records", "record_keys", "33")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto undo = c.arrange();
    int ran = 0;
    auto result = run(membership(c.set), c.trigger, &ran);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(ran, 0);
    // r2 was closed: whatever the run opened for itself is gone again; r1 stays open.
    EXPECT_FALSE(m().opened_record(r2.opaque()).has_value());
    EXPECT_TRUE(m().opened_record(r1.opaque()).has_value());
    undo();
    // A rollback returns once a consensus of the nodes answered it; the others may still hold the
    // transaction over r1, and would refuse the next begin over it by the same owner.
    ASSERT_TRUE(remotes_drained()) << "a node still holds the case's transaction";
    // Past the foreground gate again, whatever the case's own steps counted as foreground work.
    owner->clock_offset->fetch_add(6'000'000);
  }
  EXPECT_EQ(open_transactions(), 0u);
  // With nothing in the way the same set runs its step, and ends rolled back with r2 closed again.
  int ran = 0;
  auto ok = run(membership({r1.opaque(), r2.opaque()}), r1.opaque(), &ran);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_FALSE(m().opened_record(r2.opaque()).has_value());
  EXPECT_TRUE(remotes_drained());
}

// A member the run opened for itself and the application then opened (or closed and opened
// again) under the very same settings belongs to the application: the teardown leaves it open.
TEST_F(DhtBackgroundRun, TheTeardownClosesOnlyWhatTheRunItselfStillHolds) {
  ASSERT_TRUE(succeeded(owner->run(m().close_record(r2.key))));
  const SafetySelection safety = m().opened_record(r1.opaque())->safety_selection;
  // The application's open looks exactly like the run's: no writer, no encryption key, the
  // trigger's safety selection.
  const RecordKey bare{r2.key.kind, r2.key.opaque, std::nullopt};
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "closed and opened again" : "opened");
    auto result = owner->run(m().run_background_transaction(
        membership({r1.opaque(), r2.opaque()}), r1.opaque(),
        [&](OutboundTransactionHandle, std::vector<RecordKey>) -> boost::asio::awaitable<APIResult<ValueSubkeyRangeSet>> {
          EXPECT_TRUE(m().opened_record(r2.opaque()).has_value());
          if (reopen) {
            auto closed = co_await m().close_record(bare);
            EXPECT_TRUE(closed.has_value());
          }
          auto opened = co_await m().open_record(bare, std::nullopt, safety);
          EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
          co_return ValueSubkeyRangeSet{};
        }));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_TRUE(m().opened_record(r2.opaque()).has_value());
    // The application's next operation on it works (it would fail "record not open").
    auto got = owner->run(m().inspect_record(bare, {}, InspectScope::LocalOnly));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    ASSERT_TRUE(succeeded(owner->run(m().close_record(bare))));
    EXPECT_TRUE(remotes_drained());
  }
  // A run the application left alone still closes what it opened.
  auto plain = run(membership({r1.opaque(), r2.opaque()}), r1.opaque());
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_FALSE(m().opened_record(r2.opaque()).has_value());
  EXPECT_TRUE(remotes_drained());
}

// ---- the rollback guard with no stage ----

// The node transactions of one transaction, as the book maps them.
std::set<LocalNodeTransactionId> dtx_node_transactions(StorageManager& m, OutboundTransactionHandle handle) {
  return m.with_outbound_transactions([&](OutboundTransactionManager& b) {
    std::set<LocalNodeTransactionId> out;
    for (const auto& [id, mapping] : b.local_node_transaction_mappings) {
      if (mapping.transaction_handle.txid == handle.txid) out.insert(id);
    }
    return out;
  });
}

// A transaction none of whose node transactions is left has no stage at all: the guard fails it,
// removes it from the book and lets its records go, rather than keeping it registered (and its
// records out of every other transaction) for good.
TEST_F(DhtTransaction, AGuardFindingNoStageFailsTheTransactionAndFreesItsRecords) {
  auto r1 = create();
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  // The nodes let go of their side, and the book of every node transaction.
  for (auto& node : remotes) {
    auto remote = node->manager->remote_record_store();
    ASSERT_TRUE(remote.has_value());
    auto ids = remote->with_inner([&](auto&, auto&, auto& transactions) {
      std::vector<std::uint64_t> out;
      if (const auto* list = transactions.record_transactions_get(r1.opaque())) {
        for (const auto& t : list->transactions) out.push_back(t.id);
      }
      return out;
    });
    for (auto id : ids) {
      ASSERT_TRUE(node->run(node->manager->inbound_transact_command(r1.opaque(), id, TransactCommandKind::Rollback,
                                                                    std::nullopt, std::nullopt, nullptr))
                      .has_value());
    }
  }
  const auto ids = dtx_node_transactions(m(), *handle);
  ASSERT_GE(ids.size(), 5u);
  m().with_outbound_transactions(
      [&](OutboundTransactionManager& b) { b.background_drop_node_transactions(*handle, ids); });

  auto lock = std::make_shared<std::vector<RecordLockTable::Guard>>(
      owner->run(m().record_lock_table().lock_records({r1.opaque()}, RecordLockPurpose::TransactEndAndCommit)));
  auto guarded = m().rollback_guard_locked(*handle, lock);
  lock.reset();
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error(),
            BriselAPIError::internal("no stage consensus yet for rollback guard: txid-" + std::to_string(handle->txid)));
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_FALSE(m().with_outbound_transactions(
      [&](OutboundTransactionManager& b) { return b.record_transaction_handle_get(r1.opaque()).has_value(); }));
  // The record is free for the next transaction.
  auto again = begin({r1.key});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*again))));
  EXPECT_TRUE(remotes_drained());
}

// The guard after a step finds node transactions out of step (failed at their node): they leave the
// transaction at once and are rolled back at their nodes in the background, while the transaction
// goes on with the others.
TEST_F(DhtTransaction, OutOfStepNodesAreDroppedAndRolledBackWhileTheTransactionGoesOn) {
  auto r1 = create();
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  const auto before = dtx_node_transactions(m(), *handle);
  ASSERT_GE(before.size(), 7u);
  // Two node transactions failed at their nodes; their nodes still hold them open.
  std::set<LocalNodeTransactionId> failed;
  std::set<NodeId> failed_nodes;
  m().with_outbound_transactions([&](OutboundTransactionManager& b) {
    auto state = b.get_transaction_state(*handle);
    ASSERT_TRUE(state.has_value());
    for (auto& [id, nt] : (*state)->record_states.front().node_transactions_by_id) {
      if (failed.size() == 2) break;
      nt.stage = TransactionStage::Failed;
      failed.insert(id);
      failed_nodes.insert(nt.rnxid.node_id);
    }
  });
  auto open_at = [&](bool of_failed) {
    std::size_t open = 0;
    for (auto& r : remotes) {
      if (failed_nodes.contains(r->node->id()) == of_failed) open += r->inbound_transactions();
    }
    return open;
  };
  ASSERT_EQ(open_at(true), 2u);
  const std::size_t others_open = open_at(false);

  auto lock = std::make_shared<std::vector<RecordLockTable::Guard>>(
      owner->run(m().record_lock_table().lock_records({r1.opaque()}, RecordLockPurpose::TransactEndAndCommit)));
  auto guarded = m().rollback_guard_locked(*handle, lock);
  lock.reset();
  ASSERT_TRUE(guarded.has_value()) << guarded.error().to_string();
  // Out of the transaction at once; the transaction and its other node transactions stay.
  auto after = dtx_node_transactions(m(), *handle);
  EXPECT_EQ(after.size(), before.size() - 2);
  for (const auto& id : failed) EXPECT_FALSE(after.contains(id));
  EXPECT_EQ(open_transactions(), 1u);
  // The failed ones' nodes roll back; the others keep theirs open.
  EXPECT_TRUE(wire->wait_for([&] { return open_at(true) == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(open_at(false), others_open);
  // The transaction still works with the nodes it kept.
  auto v = value(r1, 0, 0, "ZZZ0 after the drop");
  auto set = owner->run(m().transaction_set(*handle, r1.key, 0, v));
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*handle))));
  EXPECT_TRUE(remotes_drained());
}

// ---- keepalives after a begin ----

// The owner's keepalive processor, never started: the test dispatches on a clock of its own,
// with the storage manager's own keepalive question, book and lifetime.
struct DtxKeepaliveBox {
  KeepaliveProcessorHooks hooks;
  std::shared_ptr<TransactionKeepaliveProcessor> processor;
};

// Each node transaction a begin registers is filed for a keepalive within a tenth and a third of
// the lifetime; the keepalive question reaches the node's transaction, whose granted expiration the
// book records, and the next one is filed a third of the lifetime on. An ended transaction (rolled
// back or completed) leaves nothing scheduled.
TEST_F(DhtTransaction, KeepalivesAfterABeginReachTheNodesAndEndWithTheTransaction) {
  auto box = std::make_shared<DtxKeepaliveBox>();
  restart_owner([box](BriselComponentRegistry& r, StorageManagerOptions& o) {
    WeakBriselComponentRegistry weak(r);
    o.keepalive_processor = [box, weak]() -> OutboundTransactionKeepaliveProcessorPtr {
      auto registry = weak.lock();
      auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
      if (!manager) return nullptr;
      box->hooks = manager->keepalive_processor_hooks();
      box->processor = std::make_shared<TransactionKeepaliveProcessor>(box->hooks);
      return box->processor;
    };
  });
  ASSERT_TRUE(box->processor);
  auto& ka = *box->processor;
  const TimestampDuration ttl = box->hooks.ttl;
  EXPECT_EQ(ttl, TimestampDuration{builtin_internal_config().network.rpc.timeout_ms} * 2000u);

  auto r1 = create();
  const Timestamp before = get_raw_timestamp();
  auto handle = begin({r1.key});
  const Timestamp after = get_raw_timestamp();
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  const auto ids = dtx_node_transactions(m(), *handle);
  ASSERT_GE(ids.size(), 5u);
  for (const auto& id : ids) {
    const auto deadlines = ka.deadlines_of(id);
    ASSERT_EQ(deadlines.size(), 1u) << to_string(id);
    EXPECT_GE(deadlines[0], before + ttl / 10);
    EXPECT_LE(deadlines[0], after + ttl / 3);
  }
  auto expiration_of = [&](LocalNodeTransactionId id) {
    return m().with_outbound_transactions([&](OutboundTransactionManager& b) -> std::optional<Timestamp> {
      auto state = b.get_transaction_state(*handle);
      if (!state) return std::nullopt;
      const auto* rs = (*state)->find_record_state(r1.opaque());
      if (!rs) return std::nullopt;
      auto it = rs->node_transactions_by_id.find(id);
      return it == rs->node_transactions_by_id.end() ? std::nullopt : it->second.opt_expiration;
    });
  };

  // Every deadline has come: each node transaction is asked once, and filed again a third on.
  const Timestamp now = after + ttl / 3;
  auto due = ka.take_due(now);
  ASSERT_EQ(due.size(), ids.size());
  for (const auto& p : due) {
    const auto begun = expiration_of(p.lnxid);
    auto outcome = owner->run(box->hooks.call(p));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_TRUE(outcome->has_value()) << "unanswered";
    ASSERT_TRUE((*outcome)->expiration.has_value()) << "the node no longer holds " << to_string(p.lnxid);
    if (begun) {
      EXPECT_GE(*(*outcome)->expiration, *begun);
    }
    ka.apply_result(p, outcome, now, now + 1'000);
    EXPECT_EQ(expiration_of(p.lnxid), (*outcome)->expiration);
    EXPECT_EQ(ka.deadlines_of(p.lnxid), (std::vector<Timestamp>{now + ttl / 3}));
  }

  // The roll-back ends every keepalive; so does a completion.
  ASSERT_TRUE(succeeded(owner->run(m().rollback_transaction(*handle))));
  EXPECT_EQ(ka.scheduled_count(), 0u);
  EXPECT_TRUE(remotes_drained());
  auto second = begin({r1.key});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_GE(ka.scheduled_count(), 5u);
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*second, r1.key, 0, value(r1, 0, 0, "kept alive")))));
  auto done = owner->run(m().complete_transaction(*second));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(ka.scheduled_count(), 0u);
  EXPECT_TRUE(remotes_drained());
}

// ---- change inspections of watched records ----

// The change inspections the watch check hands over, counted once each has ended.
struct DtxInspectRoutines : StorageTaskRoutines {
  std::atomic<int> plain{0};
  std::atomic<int> transactional{0};
  boost::asio::awaitable<void> inspect_record_changes(StorageManager& m, RecordKey key,
                                                          ValueSubkeyRangeSet subkeys) override {
    co_await StorageTaskRoutines::inspect_record_changes(m, std::move(key), std::move(subkeys));
    ++plain;
    testing::test_notifier().notify();
  }
  boost::asio::awaitable<void> inspect_record_changes_in_background_transaction(StorageManager& m, RecordKey key,
                                                                        ValueSubkeyRangeSet subkeys,
                                                                        TransactionMembership membership) override {
    co_await StorageTaskRoutines::inspect_record_changes_in_background_transaction(m, std::move(key), std::move(subkeys),
                                                                           std::move(membership));
    ++transactional;
    testing::test_notifier().notify();
  }
};

ValueSubkeyRangeSet dtx_subkeys(std::initializer_list<ValueSubkey> list) {
  ValueSubkeyRangeSet out;
  for (auto s : list) out.insert(s);
  return out;
}

// The owner watches a record at the remotes; the remotes never tell it of a change (nothing runs
// their value-change task), so only the watch check's inspection of a silent watch finds one.
class DhtChangeInspection : public DhtTransaction {
 protected:
  ~DhtChangeInspection() override {
    // The owner's background inspections end before the routines they run in go.
    owner.reset();
  }

  void watch(const DtxRecord& r) {
    // Each remote has heard the owner answer at its address first: a watch over UDP is placed
    // only for such an asker.
    for (auto& remote : remotes) {
      RpcWiredNode& holder = *remote->node;
      auto status = holder.node.run(
          holder.node.rpc->rpc_call_status(Destination::direct(holder.know(*owner->node), Sequencing::PreferUnordered)));
      ASSERT_TRUE(status.has_value() && std::holds_alternative<StatusAnswered>(*status));
    }
    OutboundWatchParameters p;
    p.count = 5;
    p.subkeys = dtx_subkeys({0, 1, 2});
    p.safety_selection = Sequencing::PreferUnordered;
    m().set_desired_watch(r.key, p);
    clock = get_monotonic_timestamp();
    testing::LogCapture logs;
    run_outbound_watch_check(m(), routines, clock);
    ASSERT_TRUE(testing::test_notifier().wait_until([&] { return watch_state(r).has_value(); }, std::chrono::seconds(10))) << [&] {
      std::string all;
      for (const auto& e : logs.events()) all += e.target + ": " + e.message + "\n";
      return all;
    }();
  }
  std::optional<OutboundWatchState> watch_state(const DtxRecord& r) {
    return m().with_outbound_watches([&](OutboundWatchManager& book) -> std::optional<OutboundWatchState> {
      auto* w = outbound_watches_get(book, r.opaque());
      if (!w || !w->state || w->state->nodes.empty()) return std::nullopt;
      return *w->state;
    });
  }
  // A watch check 31 s after the last one (or after now), and the wait until the inspection it hands over has
  // ended (`counter` reaching one more than before).
  void silent_check(std::atomic<int>& counter) {
    const int before = counter.load();
    clock = std::max(clock, get_monotonic_timestamp()) + 31'000'000;
    testing::LogCapture logs;
    run_outbound_watch_check(m(), routines, clock);
    ASSERT_TRUE(testing::test_notifier().wait_until([&] { return counter.load() > before; }, std::chrono::seconds(10)))
        << [&] {
             std::string all;
             for (const auto& e : logs.events()) all += e.target + ": " + e.message + "\n";
             return all;
           }();
  }
  // A writer node opens the record as its owner and writes each subkey anew over the network.
  void write_elsewhere(const DtxRecord& r, std::vector<std::pair<ValueSubkey, std::string>> writes) {
    if (!writer) writer = make_writer();
    auto opened = writer->run(writer->manager->open_record(r.key, r.owner, Sequencing::PreferUnordered));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    for (const auto& [subkey, text] : writes) {
      auto seen = writer->run(writer->manager->get_value(r.key, subkey, true));
      ASSERT_TRUE(seen.has_value()) << seen.error().to_string();
      auto set = writer->run(writer->manager->set_value(r.key, subkey, Bytes(text.begin(), text.end()), std::nullopt));
      ASSERT_TRUE(set.has_value()) << set.error().to_string();
    }
  }
  void set_here(const DtxRecord& r, ValueSubkey subkey, std::string_view text) {
    auto set = owner->run(m().set_value(r.key, subkey, Bytes(text.begin(), text.end()), std::nullopt));
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
  }
  // Whether the owner's own store holds a value of the subkey (a get would fetch a missing one).
  bool stored_here(const DtxRecord& r, ValueSubkey subkey) {
    auto local = m().local_record_store();
    if (!local) return false;
    auto got = owner->run(local->get_subkey(r.opaque(), subkey, false));
    return got && *got && (*got)->value.has_value();
  }
  // The owner's value of a subkey it holds (read from its store, not fetched).
  std::optional<ValueData> local_value(const DtxRecord& r, ValueSubkey subkey) {
    EXPECT_TRUE(stored_here(r, subkey)) << "subkey " << subkey << " is not held here";
    auto got = owner->run(m().get_value(r.key, subkey, false));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? *got : std::nullopt;
  }

  DtxInspectRoutines routines;
  Timestamp clock = 0;
  std::unique_ptr<DtxNode> writer;
};

Bytes dtx_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Nothing newer at the network: no report. Two subkeys changed elsewhere: one report per
// inspection, the first naming both with the lower one's value, the next the one left; then the
// local copy holds both and the inspections are quiet again.
TEST_F(DhtChangeInspection, ASilentWatchIsInspectedAndEachInspectionReportsOneChange) {
  auto r = create(3);
  set_here(r, 0, "zero");
  set_here(r, 1, "one");
  watch(r);
  ASSERT_FALSE(HasFatalFailure());
  silent_check(routines.plain);
  EXPECT_TRUE(owner->updates->taken().empty());

  write_elsewhere(r, {{1, "one, again"}, {2, "two"}});
  ASSERT_FALSE(HasFatalFailure());
  silent_check(routines.plain);
  auto got = owner->updates->taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, r.key);
  EXPECT_EQ(got[0].subkeys, dtx_subkeys({1, 2}));
  EXPECT_EQ(got[0].count, 4u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->data, dtx_bytes("one, again"));
  EXPECT_EQ(got[0].value->seq, std::optional<std::uint32_t>(1));
  // The forced get brought subkey 1 home; subkey 2 was not fetched.
  ASSERT_TRUE(local_value(r, 1).has_value());
  EXPECT_EQ(local_value(r, 1)->data, dtx_bytes("one, again"));
  EXPECT_FALSE(stored_here(r, 2));

  silent_check(routines.plain);
  got = owner->updates->taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subkeys, dtx_subkeys({2}));
  EXPECT_EQ(got[0].count, 3u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->data, dtx_bytes("two"));

  silent_check(routines.plain);
  EXPECT_TRUE(owner->updates->taken().empty());
  EXPECT_EQ(routines.transactional.load(), 0);
  ASSERT_TRUE(watch_state(r).has_value());
  EXPECT_EQ(watch_state(r)->remaining_count, 3u);
}

// A write elsewhere reaches the owner twice: as a node's notice and through an inspection whose
// read of the network came before the notice did. The application hears of the value once; a
// newer value is still reported.
TEST_F(DhtChangeInspection, AValueANoticeReportedIsNotReportedAgainByAnInspection) {
  auto r = create(3);
  set_here(r, 1, "one");
  watch(r);
  ASSERT_FALSE(HasFatalFailure());
  write_elsewhere(r, {{1, "one, again"}});
  ASSERT_FALSE(HasFatalFailure());
  std::shared_ptr<const SignedValueData> written;
  for (auto& node : remotes) {
    auto remote = node->manager->remote_record_store();
    if (!remote) continue;
    auto got = node->run(remote->get_subkey(r.opaque(), 1, false));
    if (got && *got && (*got)->value && value_seq(**(*got)->value) == std::optional<ValueSeqNum>(1)) {
      written = *(*got)->value;
      break;
    }
  }
  ASSERT_NE(written, nullptr) << "no remote holds the new value";
  // The notice, from a node the watch lists, under its watch id.
  const auto [node_id, watch_id, count] = m().with_outbound_watches([&](OutboundWatchManager& b) {
    const PerNodeKey& k = b.outbound_watches.at(r.opaque()).state->nodes.front();
    const auto& st = b.per_node_states.at(k);
    return std::tuple{k.node_id, st.watch_id, st.count};
  });
  auto noticed = owner->run(m().inbound_value_changed(r.opaque(), dtx_subkeys({1}), count - 1, written, node_id, watch_id));
  ASSERT_TRUE(noticed.has_value()) << noticed.error().to_string();
  auto reported = [&](std::size_t n) {
    std::vector<BriselValueChange> all;
    testing::test_notifier().wait_until(
        [&] {
          auto more = owner->updates->taken();
          all.insert(all.end(), more.begin(), more.end());
          return all.size() >= n;
        },
        std::chrono::seconds(10));
    return all;
  };
  auto got = reported(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->data, dtx_bytes("one, again"));
  EXPECT_EQ(got[0].count, 4u);

  // The inspection's report of the same value, as its forced get brought it.
  auto inspect_report = [&](ValueData found) {
    owner->run(m().change_inspect_report(r.key, dtx_subkeys({1}), std::move(found), 1, false));
  };
  const auto stored = local_value(r, 1);
  ASSERT_TRUE(stored.has_value());
  inspect_report(*stored);
  // A newer value is reported, and is the only report since the notice.
  ValueData newer = *stored;
  newer.seq = 2;
  newer.data = dtx_bytes("one, third");
  inspect_report(newer);
  got = reported(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->seq, std::optional<std::uint32_t>(2));
  EXPECT_EQ(got[0].count, 3u);
  ASSERT_TRUE(watch_state(r).has_value());
  EXPECT_EQ(watch_state(r)->remaining_count, 3u);
}

// An inspection's report of a change is a change no notice brought. Once 30 s have passed since the
// watch began, or since the last fallback inspection, without a notice, notices were missed: the
// next watch check reconciles the watch. Short of that, or with a notice since, it does not.
TEST_F(DhtChangeInspection, AReportThirtySecondsWithoutANoticeForcesAReconcile) {
  auto r = create(3);
  set_here(r, 1, "one");
  watch(r);
  ASSERT_FALSE(HasFatalFailure());
  const auto stored = local_value(r, 1);
  ASSERT_TRUE(stored.has_value() && stored->seq.has_value());
  constexpr TimestampDuration s = 1'000'000;
  struct Case {
    std::string name;
    TimestampDuration established_ago;
    std::optional<TimestampDuration> fallback_ago;
    std::optional<TimestampDuration> notice_ago;
    bool forced;
  };
  const Case cases[] = {
      {"29 s after the watch began", 29 * s, std::nullopt, std::nullopt, false},
      {"31 s after the watch began", 31 * s, std::nullopt, std::nullopt, true},
      {"a notice since the watch began", 31 * s, std::nullopt, 1 * s, false},
      {"29 s after the last fallback inspection", 90 * s, 29 * s, std::nullopt, false},
      {"31 s after the last fallback inspection", 90 * s, 31 * s, std::nullopt, true},
      {"the last notice before the last fallback inspection", 90 * s, 40 * s, 50 * s, true},
  };
  std::uint32_t seq = *stored->seq;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m().with_outbound_watches([&](OutboundWatchManager& b) {
      auto& st = *b.outbound_watches.at(r.opaque()).state;
      const Timestamp now = get_monotonic_timestamp();
      st.watch_established_ts = now - c.established_ago;
      st.last_fallback_inspect_ts.reset();
      if (c.fallback_ago) st.last_fallback_inspect_ts = now - *c.fallback_ago;
      st.last_value_changed_ts.reset();
      if (c.notice_ago) st.last_value_changed_ts = now - *c.notice_ago;
      st.needs_forced_reconcile = false;
    });
    // Each report carries a value newer than the one before, so none is skipped as reported.
    ValueData found = *stored;
    found.seq = ++seq;
    owner->run(m().change_inspect_report(r.key, dtx_subkeys({1}), std::move(found), 1, false));
    const bool forced = m().with_outbound_watches(
        [&](OutboundWatchManager& b) { return b.outbound_watches.at(r.opaque()).state->needs_forced_reconcile; });
    EXPECT_EQ(forced, c.forced);
    (void)owner->updates->taken();
  }
}

// A plain inspection that fails (the network not usable) is logged and handed back 5 s on, with
// the subkeys it was given, while the record is watched; once the record is no longer watched a
// failure is only logged.
TEST_F(DhtChangeInspection, AFailedPlainInspectionIsHandedBackOnlyWhileWatched) {
  auto r = create(3);
  set_here(r, 0, "zero");
  watch(r);
  ASSERT_FALSE(HasFatalFailure());
  auto queued = [&]() {
    return m().with_outbound_watches([&](OutboundWatchManager& b) -> std::optional<ChangeInspectionRequest> {
      auto it = b.needs_change_inspection.find(r.key);
      if (it == b.needs_change_inspection.end()) return std::nullopt;
      return it->second;
    });
  };
  auto inspect = [&](ValueSubkeyRangeSet subkeys) {
    owner->run([](StorageManager& manager, RecordKey key, ValueSubkeyRangeSet s) -> boost::asio::awaitable<bool> {
      co_await inspect_record_changes(manager, std::move(key), std::move(s));
      co_return true;
    }(m(), r.key, std::move(subkeys)));
  };
  auto failures = [](const testing::LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& message : logs.messages("stor")) {
      n += message.rfind("Failed to inspect record for changes, will retry: ", 0) == 0 &&
           message.find("offline, try again later") != std::string::npos;
    }
    return n;
  };
  // Whatever the watch's placement queued is taken, as the watch check would.
  m().with_outbound_watches([&](OutboundWatchManager& b) { b.needs_change_inspection.clear(); });
  m().on_routing_domain_ready({RoutingDomain::PublicInternet, true, false});
  testing::LogCapture logs;
  const Timestamp earliest = get_monotonic_timestamp() + 5'000'000;
  inspect(dtx_subkeys({1, 2}));
  ASSERT_TRUE(queued().has_value());
  EXPECT_GE(queued()->not_before, earliest);
  EXPECT_LE(queued()->not_before, get_monotonic_timestamp() + 5'000'000);
  EXPECT_EQ(queued()->subkeys.ranges(), dtx_subkeys({1, 2}).ranges());
  EXPECT_EQ(failures(logs), 1u);
  EXPECT_TRUE(owner->updates->taken().empty());

  m().with_outbound_watches([&](OutboundWatchManager& b) {
    b.needs_change_inspection.clear();
    b.outbound_watches.erase(r.opaque());
  });
  inspect(dtx_subkeys({1}));
  EXPECT_FALSE(queued().has_value());
  EXPECT_EQ(failures(logs), 2u);
  m().on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
}

// A record written in a transaction is inspected inside a background transaction over its set:
// deferred while the application is busy (handed back 5 s later, no failure logged), then read
// within the transaction, reported once with its sequence number remembered by the watch, and
// left unwritten locally; the background transaction is rolled back everywhere.
TEST_F(DhtChangeInspection, ARecordOfATransactionSetIsInspectedInABackgroundTransaction) {
  auto r1 = create(3);
  auto r2 = create(3);
  auto handle = begin({r1.key, r2.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, value(r1, 0, 0, "first")))));
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r2.key, 0, value(r2, 0, 0, "second")))));
  ASSERT_TRUE(succeeded(owner->run(m().complete_transaction(*handle))));
  ASSERT_TRUE(remotes_drained());
  watch(r1);
  ASSERT_FALSE(HasFatalFailure());
  write_elsewhere(r1, {{0, "first, changed"}});
  ASSERT_FALSE(HasFatalFailure());

  // The application was busy a moment ago.
  m().note_foreground_activity();
  {
    testing::LogCapture logs;
    const Timestamp earliest = get_monotonic_timestamp() + 5'000'000;
    silent_check(routines.transactional);
    EXPECT_TRUE(owner->updates->taken().empty());
    auto queued = m().with_outbound_watches([&](OutboundWatchManager& b) -> std::optional<ChangeInspectionRequest> {
      auto it = b.needs_change_inspection.find(r1.key);
      if (it == b.needs_change_inspection.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(queued.has_value());
    EXPECT_GE(queued->not_before, earliest);
    EXPECT_EQ(queued->subkeys, dtx_subkeys({0, 1, 2}));
    for (const auto& message : logs.messages("stor")) {
      EXPECT_EQ(message.find("transactional change inspection failed"), std::string::npos) << message;
    }
  }

  owner->clock_offset->store(6'000'000);
  silent_check(routines.transactional);
  auto got = owner->updates->taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, r1.key);
  EXPECT_EQ(got[0].subkeys, dtx_subkeys({0}));
  EXPECT_EQ(got[0].count, 4u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->data, dtx_bytes("first, changed"));
  EXPECT_EQ(got[0].value->seq, std::optional<std::uint32_t>(1));
  ASSERT_TRUE(watch_state(r1).has_value());
  EXPECT_EQ(watch_state(r1)->last_reported_subkey_seqs.at(0), std::optional<ValueSeqNum>(1));
  // Read within the transaction only: the local copy keeps the committed value.
  ASSERT_TRUE(local_value(r1, 0).has_value());
  EXPECT_EQ(local_value(r1, 0)->data, dtx_bytes("first"));
  EXPECT_EQ(open_transactions(), 0u);
  EXPECT_TRUE(remotes_drained());
  EXPECT_EQ(routines.plain.load(), 0);
}

// ---- the transaction messages as the capnp tool reads them ----

// Runs `capnp decode --short` of the schema's `type` over `bytes`; the exit code and the text.
std::pair<int, std::string> dtx_capnp_decode(const std::string& type, const Bytes& bytes) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("dtx_capnp_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in", out = dir / "out";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  const std::string cmd = std::string("cd '") + ZANTLE_SOURCE_DIR +
                          "' && capnp decode --short -I. brisel-core/src/schema/rpc.capnp " + type + " < '" +
                          in.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream result(out, std::ios::binary);
  std::ostringstream text;
  text << result.rdbuf();
  fs::remove_all(dir);
  return {rc, text.str()};
}

// The operations one node put on the wire to another, each decoded by the capnp tool: the signed
// message first, then the operation inside it; with whether the message carried a signature.
struct DtxDecoded {
  std::string operation;
  bool signed_message = false;
};
std::vector<DtxDecoded> dtx_decoded_sent(DtxNode& from, const NodeId& to) {
  std::vector<Bytes> sent;
  {
    std::lock_guard lock(from.node->script->mutex);
    for (const auto& [id, bytes] : from.node->script->sent) {
      if (id == to) sent.push_back(bytes);
    }
  }
  std::vector<DtxDecoded> out;
  for (const auto& bytes : sent) {
    auto [outer_rc, outer] = dtx_capnp_decode("SignedOperation", bytes);
    EXPECT_EQ(outer_rc, 0) << outer;
    EXPECT_EQ(outer.rfind("(operationData = \"", 0), 0u) << outer;
    auto inner = signed_operation_from_bytes(bytes);
    EXPECT_TRUE(inner.has_value());
    if (!inner) continue;
    auto [rc, text] = dtx_capnp_decode("Operation", inner->operation_data);
    EXPECT_EQ(rc, 0) << text;
    const bool has_signature = outer.find("signer = (kind = 1112691504, value = ") != std::string::npos &&
                               outer.find("signature = (kind = 1112691504, value = ") != std::string::npos;
    out.push_back(DtxDecoded{text, has_signature});
  }
  return out;
}

std::size_t dtx_count(const std::vector<DtxDecoded>& ops, std::initializer_list<std::string_view> fragments) {
  std::size_t n = 0;
  for (const auto& op : ops) {
    bool all = true;
    for (auto f : fragments) all = all && op.operation.find(f) != std::string::npos;
    n += all;
  }
  return n;
}

// The transaction ids a text names ("transactionId = N").
std::set<std::uint64_t> dtx_transaction_ids(const std::vector<DtxDecoded>& ops, std::string_view detail) {
  std::set<std::uint64_t> out;
  static const std::regex id(R"(transactionId = (\d+))");
  for (const auto& op : ops) {
    if (op.operation.find(detail) == std::string::npos) continue;
    for (std::sregex_iterator it(op.operation.begin(), op.operation.end(), id), end; it != end; ++it) {
      out.insert(std::stoull((*it)[1].str()));
    }
  }
  return out;
}

// A transaction begun, written, read and completed: what the owner asked one of its nodes and what
// that node answered, in the schema's own terms. The begin question is signed by the record's
// signer and carries the descriptor the node lacked; the node's begin answer accepts it with the
// id that every command question to it then names; the commands (set, get, end, commit) and their
// answers say the transaction stays valid.
TEST_F(DhtTransaction, CapturedTransactMessagesDecodeWithTheCapnpTool) {
  if (std::system("capnp --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "capnp tool not installed";
  auto r1 = create();
  auto handle = begin({r1.key});
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  ASSERT_TRUE(succeeded(owner->run(m().transaction_set(*handle, r1.key, 0, value(r1, 0, 0, "decoded")))));
  auto read = owner->run(m().transaction_get(*handle, r1.key, 1));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto done = owner->run(m().complete_transaction(*handle));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  ASSERT_TRUE(remotes_drained());

  // A node that took part: it answered a begin.
  DtxNode* node = nullptr;
  std::vector<DtxDecoded> answers;
  for (auto& r : remotes) {
    answers = dtx_decoded_sent(*r, owner->node->id());
    if (dtx_count(answers, {"transactBeginA = (accepted = true"}) > 0) {
      node = r.get();
      break;
    }
  }
  ASSERT_NE(node, nullptr);
  const auto questions = dtx_decoded_sent(*owner, node->node->id());
  auto all = [](const std::vector<DtxDecoded>& ops) {
    std::string text;
    for (const auto& op : ops) text += op.operation + "\n";
    return text;
  };

  EXPECT_EQ(dtx_count(questions, {"transactBeginQ = (key = (kind = 1112691504, ", "descriptor = (owner = (kind = 1112691504, ",
                                  "wantDescriptor = false"}),
            1u)
      << all(questions);
  for (const auto& q : questions) {
    const bool begin_question = q.operation.find("transactBeginQ = (") != std::string::npos;
    EXPECT_EQ(q.signed_message, begin_question) << q.operation;
  }
  for (const auto* command : {"command = set, ", "command = get, ", "command = end", "command = commit"}) {
    EXPECT_EQ(dtx_count(questions, {"transactCommandQ = (key = (kind = 1112691504, ", command}), 1u)
        << command << "\n" << all(questions);
  }
  EXPECT_EQ(dtx_count(questions, {"command = set, ", "subkey = 0, value = (valueData = "}), 1u) << all(questions);
  EXPECT_EQ(dtx_count(questions, {"command = get, ", "subkey = 1"}), 1u) << all(questions);

  const auto begun = dtx_transaction_ids(answers, "transactBeginA = (");
  ASSERT_EQ(begun.size(), 1u) << all(answers);
  EXPECT_EQ(dtx_transaction_ids(questions, "transactCommandQ = ("), begun) << all(questions);
  EXPECT_EQ(dtx_count(answers, {"transactBeginA = (accepted = true, ", "duration = ", "seqs = ["}), 1u) << all(answers);
  EXPECT_EQ(dtx_count(answers, {"transactCommandA = (transactionValid = true"}), 4u) << all(answers);
  for (const auto& a : answers) EXPECT_FALSE(a.signed_message) << a.operation;
}

}  // namespace
}  // namespace brisel
