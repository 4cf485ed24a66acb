// Ten whole nodes in namespaces the test makes (root only; skipped visibly otherwise), each with
// the storage manager, RPC processor and routing table the composition root gives it and its
// records in SQLite files of its own. Node A runs transactions over two records; every other node
// keeps records, one of them a rogue. As an answerer the rogue forges: an accepted begin with
// another record's descriptor, and values under the owner's name that the owner never signed. As
// an asker it begins past the per-record limit, names transactions it never began and stages
// values the record's writer never signed. The honest nodes' transactions still commit, and the
// rogue's answers and questions change nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {
namespace {

using testing::NetnsHarness;
using testing::RtNetnsCluster;

constexpr std::size_t kTnNodes = 10;
constexpr std::size_t kTnOwner = 0;   // A: runs the transactions, keeps no records
constexpr std::size_t kTnReader = 1;  // J: reads the committed values back from the network

Brs0CryptoSystem& tn_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

// A step's result as an assertion: a failure prints the error the step met.
template <class R>
::testing::AssertionResult tn_succeeded(const R& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().to_string();
}

// A record A created, with its owner key pair.
struct TnRecord {
  KeyPair owner = tn_brs0().generate_keypair();
  RecordKey key;
  OpaqueRecordKey opaque() const { return key.opaque_record_key(); }
};

// A value of the record's subkey as its owner writes it (encrypted under the record's key), or,
// with `signer`, carrying the owner as writer but signed by another key.
std::shared_ptr<const SignedValueData> tn_value(const TnRecord& r, ValueSubkey subkey, ValueSeqNum seq,
                                                std::string_view text, const KeyPair* signer = nullptr) {
  Bytes stored(text.begin(), text.end());
  std::optional<Bytes> nonce_bytes;
  if (r.key.encryption_key) {
    const Nonce nonce = tn_brs0().random_nonce();
    auto cipher = tn_brs0().crypt_no_auth_unaligned(stored, nonce, SharedSecret{r.key.kind, *r.key.encryption_key});
    EXPECT_TRUE(cipher.has_value());
    stored = *cipher;
    nonce_bytes = nonce.bytes;
  }
  const PublicKey writer = keypair_public_key(r.owner);
  auto evd = *EncryptedValueData::create(seq, stored, writer, nonce_bytes);
  const KeyPair& by = signer ? *signer : r.owner;
  auto sig = *tn_brs0().sign(keypair_public_key(by), keypair_secret_key(by), value_signature_payload(evd, writer, subkey));
  return std::make_shared<const SignedValueData>(SignedValueData{std::move(evd), std::move(sig)});
}

// A DFLT record of a fresh owner that no node has seen: its signed descriptor and key.
struct TnFreshRecord {
  KeyPair owner = tn_brs0().generate_keypair();
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  OpaqueRecordKey key;
  explicit TnFreshRecord(std::uint16_t subkeys) {
    SignedValueDescriptor d;
    d.owner = keypair_public_key(owner);
    d.schema_data = encode_dht_schema(DHTSchemaDFLT{subkeys});
    d.signature = *tn_brs0().sign(keypair_public_key(owner), keypair_secret_key(owner), d.schema_data);
    Bytes input{'B', 'R', 'S', '0'};
    input.insert(input.end(), d.owner.value.bytes.begin(), d.owner.value.bytes.end());
    input.insert(input.end(), d.schema_data.begin(), d.schema_data.end());
    key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(tn_brs0().generate_hash(input).value.view())};
    descriptor = std::make_shared<const SignedValueDescriptor>(std::move(d));
  }
};

// A value of a fresh record's subkey, written and signed by its owner, kept as given (the record
// has no encryption key).
std::shared_ptr<const SignedValueData> tn_fresh_value(const TnFreshRecord& r, ValueSubkey subkey, ValueSeqNum seq,
                                                      const Bytes& data) {
  const PublicKey writer = keypair_public_key(r.owner);
  auto evd = *EncryptedValueData::create(seq, data, writer, std::nullopt);
  auto sig = *tn_brs0().sign(writer, keypair_secret_key(r.owner), value_signature_payload(evd, writer, subkey));
  return std::make_shared<const SignedValueData>(SignedValueData{std::move(evd), std::move(sig)});
}

// The rogue's answers, counted. Their parameters live in the coroutine frames.
struct TnRogue {
  std::shared_ptr<const SignedValueDescriptor> forged_descriptor;
  OpaqueRecordKey forged_begin_key;   // begins on this record get the forged descriptor
  std::shared_ptr<const SignedValueData> forged_value;  // every read of a subkey gets this value
  std::atomic<int> forged_begins{0};
  std::atomic<int> forged_reads{0};
};

boost::asio::awaitable<RPCResult<NetworkResult<void>>> tn_rogue_begin(std::weak_ptr<RPCProcessor> weak,
                                                                      std::shared_ptr<TnRogue> rogue, RPCMessage m) {
  auto rpc = weak.lock();
  if (!rpc) co_return RPCResult<NetworkResult<void>>(NetworkResult<void>::service_unavailable("stopped"));
  const auto& q = std::get<RPCOperationTransactBeginQ>(std::get<RPCQuestion>(m.operation.kind.value).detail.value);
  if (q.key != rogue->forged_begin_key) co_return co_await rpc->process_transact_begin_q(std::move(m));
  ++rogue->forged_begins;
  auto a = RPCOperationTransactBeginA::create(true, false, *rogue->forged_descriptor, 0x7777, 60'000'000,
                                              ValueSeqNumList{std::nullopt, std::nullopt}, {});
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer answer{RPCAnswerDetail{std::move(*a)}};
  co_return co_await rpc->answer(std::move(m), std::move(answer));
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> tn_rogue_command(std::weak_ptr<RPCProcessor> weak,
                                                                        std::shared_ptr<TnRogue> rogue, RPCMessage m) {
  auto rpc = weak.lock();
  if (!rpc) co_return RPCResult<NetworkResult<void>>(NetworkResult<void>::service_unavailable("stopped"));
  const auto& q = std::get<RPCOperationTransactCommandQ>(std::get<RPCQuestion>(m.operation.kind.value).detail.value);
  if (q.command != DHTTransactCommand::Get || !q.subkey) co_return co_await rpc->process_transact_command_q(std::move(m));
  ++rogue->forged_reads;
  auto a = RPCOperationTransactCommandA::create(true, 60'000'000, std::nullopt, q.subkey, rogue->forged_value);
  if (!a) co_return Err(std::move(a.error()));
  RPCAnswer answer{RPCAnswerDetail{std::move(*a)}};
  co_return co_await rpc->answer(std::move(m), std::move(answer));
}

// The writes (SetValueQ) A sent that a keeper has handled: counted once the keeper's own handler
// has stored or refused the write. With `gate` set, the writes reaching node `gated` wait for it
// to be released before they are handled.
struct TnWrites {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t handled = 0;
  std::uint64_t held = 0;  // writes waiting at the gate
  std::optional<std::size_t> gated;
  std::optional<StopSource> gate;
};

boost::asio::awaitable<RPCResult<NetworkResult<void>>> tn_counted_set(std::weak_ptr<RPCProcessor> weak,
                                                                      std::shared_ptr<TnWrites> writes, std::size_t self,
                                                                      NodeId owner, RPCMessage m) {
  auto rpc = weak.lock();
  if (!rpc) co_return RPCResult<NetworkResult<void>>(NetworkResult<void>::service_unavailable("stopped"));
  const bool from_owner = std::holds_alternative<RPCMessageHeaderDetailDirect>(m.header.detail) &&
                          direct_detail(m.header.detail).envelope.sender_id() == owner;
  std::optional<StopToken> wait;
  {
    std::lock_guard lock(writes->mutex);
    if (from_owner && writes->gate && writes->gated == self) {
      wait = writes->gate->token();
      ++writes->held;
      writes->changed.notify_all();
    }
  }
  if (wait) co_await wait->wait();
  auto out = co_await rpc->process_set_value_q(std::move(m));
  if (from_owner) {
    std::lock_guard lock(writes->mutex);
    ++writes->handled;
    writes->changed.notify_all();
  }
  co_return out;
}

class DhtTransactionNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    // A write still held at the gate would hold its keeper's shutdown.
    release_writes();
    EXPECT_TRUE(net.stop()) << "a namespace was left";
  }

  std::shared_ptr<StorageManager> storage(std::size_t i) { return net.nodes[i]->registry->lookup<StorageManager>(); }
  std::shared_ptr<RPCProcessor> rpc(std::size_t i) { return net.nodes[i]->registry->lookup<RPCProcessor>(); }
  StorageManager& a() { return *storage(kTnOwner); }
  template <class T>
  T run(std::size_t i, boost::asio::awaitable<T> op) {
    return net.nodes[i]->run(std::move(op));
  }

  // Every node but A keeps records; all know all; the DHT is declared reachable.
  void bring_up() {
    ASSERT_EQ(net.start(kTnNodes), "");
    for (std::size_t i = 0; i < kTnNodes; ++i) {
      if (i == kTnOwner) continue;
      net.nodes[i]->public_internet_capabilities = {Capability("DHTV")};
      net.publish(i);
      auto p = rpc(i);
      std::weak_ptr<RPCProcessor> weak = p;
      auto w = writes;
      const NodeId owner = net.ids[kTnOwner];
      p->set_operation_handler("SetValueQ", [weak, w, i, owner](RPCMessage m) {
        return tn_counted_set(weak, w, i, owner, std::move(m));
      });
    }
    ASSERT_EQ(net.introduce_all(&refs), "");
    for (std::size_t i = 0; i < kTnNodes; ++i) storage(i)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }
  Destination to(std::size_t i, std::size_t j) {
    return Destination::direct(table_rpc_node_ref(refs[i][j]), Sequencing::PreferUnordered);
  }

  TnRecord create() {
    TnRecord r;
    auto created = run(kTnOwner, a().create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, r.owner,
                                                   Sequencing::PreferUnordered, std::nullopt));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().to_string());
    if (created) r.key = created->key;
    return r;
  }
  // The record-keeping nodes by their distance to the key, closest first.
  std::vector<std::size_t> keepers_by_distance(const OpaqueRecordKey& key) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kTnNodes; ++i) {
      if (i != kTnOwner) out.push_back(i);
    }
    std::sort(out.begin(), out.end(), [&](std::size_t x, std::size_t y) {
      return distance(key.value, net.ids[x].value) < distance(key.value, net.ids[y].value);
    });
    return out;
  }
  std::shared_ptr<const SignedValueDescriptor> descriptor_of(const TnRecord& r) {
    auto local = a().local_record_store();
    EXPECT_TRUE(local.has_value());
    if (!local) return nullptr;
    auto got = run(kTnOwner, local->get_subkey(r.opaque(), 0, true));
    if (!got || !*got || !(*got)->descriptor) return nullptr;
    return *(*got)->descriptor;
  }

  std::size_t inbound_transactions(std::size_t i) {
    auto remote = storage(i)->remote_record_store();
    if (!remote) return 0;
    return remote->with_inner([](auto&, auto&, auto& t) { return t.open_transaction_count(); });
  }
  // Waits (bounded, on node 0's table ticks) until no node keeps an inbound transaction. A's
  // begins and commands stop waiting once enough nodes answered, so a keeper that answered later
  // may keep a transaction A commands no more: it goes only when it lapses, two RPC time-outs
  // (10 s) after its last question, at the keeper's next once-a-second check. The bound leaves
  // room for those timers on a loaded machine.
  bool inbound_drained() {
    return net.wait_until(
        [&] {
          std::size_t open = 0;
          for (std::size_t i = 0; i < kTnNodes; ++i) open += inbound_transactions(i);
          return open == 0;
        },
        std::chrono::seconds(30), {}, false);
  }
  // The nodes holding a node transaction of the record in A's book.
  std::set<NodeId> node_transaction_holders(OutboundTransactionHandle handle, const OpaqueRecordKey& key) {
    return a().with_outbound_transactions([&](OutboundTransactionManager& b) {
      std::set<NodeId> out;
      auto state = b.get_transaction_state(handle);
      if (!state) return out;
      const auto* rs = (*state)->find_record_state(key);
      if (!rs) return out;
      for (const auto& [id, nt] : rs->node_transactions_by_id) out.insert(nt.rnxid.node_id);
      return out;
    });
  }
  // The value data node i's remote store holds for a subkey.
  std::optional<Bytes> held(std::size_t i, const OpaqueRecordKey& key, ValueSubkey subkey) {
    auto remote = storage(i)->remote_record_store();
    if (!remote) return std::nullopt;
    auto got = run(i, remote->get_subkey(key, subkey, false));
    if (!got || !*got || !(*got)->value) return std::nullopt;
    return (*(*got)->value)->value_data.message_bytes();
  }
  std::size_t holders(const OpaqueRecordKey& key, ValueSubkey subkey, const SignedValueData& v) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kTnNodes; ++i) n += held(i, key, subkey) == v.value_data.message_bytes();
    return n;
  }
  // Node i loses every record it keeps for others: the remote store evicts them all (as when
  // the store runs out of room) and commits the deletions.
  void lose_copies(std::size_t i) {
    auto remote = storage(i)->remote_record_store();
    ASSERT_TRUE(remote.has_value());
    auto evicted = remote->with_inner([](auto& index, auto&, auto&) -> APIResult<void> {
      const auto mb = index.settings().limits.max_storage_space_mb;
      if (!mb) return Err(BriselAPIError::internal("the remote store has no space limit"));
      // Room for a record the size of the whole store: every record goes.
      return index.make_room_for_record(*mb * 1024 * 1024, std::nullopt);
    });
    ASSERT_TRUE(evicted.has_value()) << evicted.error().to_string();
    auto flushed = run(i, remote->flush());
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  }
  // Every write A sent has been handled by its keeper (bounded): A's value fanouts' stopped lanes
  // have ended, so no more of its writes can leave, and the keepers handled as many as A sent.
  // A set returns once enough nodes took the write; a write of a lane it no longer waited for may
  // still be on its way, and it would put the value back on a node after that node lost it.
  void settle_writes() {
    ASSERT_TRUE(rpc(kTnOwner)->fanout_wind_down()->wait_drained(std::chrono::seconds(15)))
        << "A's stopped fanout lanes did not end";
    const std::uint64_t sent = rpc(kTnOwner)->dht_questions_sent<RPCOperationSetValueQ>();
    std::unique_lock lock(writes->mutex);
    ASSERT_TRUE(writes->changed.wait_for(lock, std::chrono::seconds(15), [&] { return writes->handled >= sent; }))
        << "A sent " << sent << " writes and its keepers handled " << writes->handled;
  }
  // Writes from A to node i wait until release_writes().
  void hold_writes_at(std::size_t i) {
    std::lock_guard lock(writes->mutex);
    writes->gated = i;
    writes->gate.emplace();
  }
  void release_writes() {
    std::lock_guard lock(writes->mutex);
    writes->gate.reset();
  }
  // The value data A's local store holds for a subkey.
  std::optional<Bytes> local_bytes(const OpaqueRecordKey& key, ValueSubkey subkey) {
    auto local = a().local_record_store();
    if (!local) return std::nullopt;
    auto got = run(kTnOwner, local->get_subkey(key, subkey, false));
    if (!got || !*got || !(*got)->value) return std::nullopt;
    return (*(*got)->value)->value_data.message_bytes();
  }
  std::size_t holders_of(const OpaqueRecordKey& key, ValueSubkey subkey, const Bytes& bytes) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kTnNodes; ++i) n += held(i, key, subkey) == bytes;
    return n;
  }

  // Makes node i the rogue answerer.
  void make_rogue(std::size_t i) {
    auto p = rpc(i);
    std::weak_ptr<RPCProcessor> weak = p;
    auto r = rogue;
    p->set_operation_handler("TransactBeginQ", [weak, r](RPCMessage m) { return tn_rogue_begin(weak, r, std::move(m)); });
    p->set_operation_handler("TransactCommandQ", [weak, r](RPCMessage m) { return tn_rogue_command(weak, r, std::move(m)); });
  }

  RtNetnsCluster net;
  std::vector<std::vector<std::optional<FilteredNodeRef>>> refs;
  std::shared_ptr<TnRogue> rogue = std::make_shared<TnRogue>();
  std::shared_ptr<TnWrites> writes = std::make_shared<TnWrites>();
};

// A foreground transaction over R1 and R2 past a rogue among the closest nodes of both: the rogue's
// begin for R1 carries R2's descriptor and is refused (it holds no node transaction of R1); its
// reads of R2 return a value under the owner's name that the owner never signed, which the read
// within the transaction never returns. Both records are written and completed; J's forced reads
// return both values, A's local records carry the membership [R1, R2], and no node keeps an
// inbound transaction. A rolled-back transaction leaves no inbound transaction, no value and no
// lock.
TEST_F(DhtTransactionNetns, ATransactionOverTwoRecordsCommitsPastARogueAnswerer) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;

  auto r1 = create();
  const std::size_t rogue_node = keepers_by_distance(r1.opaque()).front();
  // R2 is drawn until the rogue is among its four closest nodes too (bounded).
  TnRecord r2;
  bool found = false;
  for (int tries = 0; tries < 40 && !found; ++tries) {
    r2 = create();
    const auto order = keepers_by_distance(r2.opaque());
    found = std::find(order.begin(), order.begin() + 4, rogue_node) != order.begin() + 4;
    if (!found) {
      ASSERT_TRUE(tn_succeeded(run(kTnOwner, a().close_record(r2.key))));
    }
  }
  ASSERT_TRUE(found) << "no record had the rogue among its closest nodes";
  rogue->forged_begin_key = r1.opaque();
  rogue->forged_descriptor = descriptor_of(r2);
  ASSERT_NE(rogue->forged_descriptor, nullptr);
  const KeyPair rogue_key = net.nodes[rogue_node]->key_pair();
  rogue->forged_value = tn_value(r2, 0, 9, "forged", &rogue_key);
  make_rogue(rogue_node);

  auto handle = run(kTnOwner, a().begin_transaction({r1.key, r2.key}, std::nullopt, std::nullopt));
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  EXPECT_GE(rogue->forged_begins.load(), 1);
  const auto r1_holders = node_transaction_holders(*handle, r1.opaque());
  EXPECT_GE(r1_holders.size(), 5u);
  EXPECT_FALSE(r1_holders.contains(net.ids[rogue_node])) << "a begin with another record's descriptor was taken";
  EXPECT_GE(node_transaction_holders(*handle, r2.opaque()).size(), 5u);

  // Never written: absent, whatever the rogue says.
  auto read = run(kTnOwner, a().transaction_get(*handle, r2.key, 0));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->has_value()) << "the rogue's unsigned value was read";

  auto v1 = tn_value(r1, 0, 0, "first record");
  auto v2 = tn_value(r2, 0, 0, "second record");
  ASSERT_TRUE(tn_succeeded(run(kTnOwner, a().transaction_set(*handle, r1.key, 0, v1))));
  ASSERT_TRUE(tn_succeeded(run(kTnOwner, a().transaction_set(*handle, r2.key, 0, v2))));
  auto done = run(kTnOwner, a().complete_transaction(*handle));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(inbound_drained());
  EXPECT_GE(holders(r1.opaque(), 0, *v1), 5u);
  EXPECT_GE(holders(r2.opaque(), 0, *v2), 5u);
  EXPECT_FALSE(held(rogue_node, r1.opaque(), 0).has_value());
  EXPECT_EQ(holders(r2.opaque(), 0, *rogue->forged_value), 0u);

  // J opens both records from the network and reads them past its own store.
  for (const auto& [r, text] : {std::pair{&r1, std::string("first record")}, std::pair{&r2, std::string("second record")}}) {
    ASSERT_TRUE(tn_succeeded(run(kTnReader, storage(kTnReader)->open_record(r->key, std::nullopt, Sequencing::PreferUnordered))));
    auto got = run(kTnReader, storage(kTnReader)->get_value(r->key, 0, true));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->data, Bytes(text.begin(), text.end()));
    EXPECT_EQ((*got)->seq, std::optional<ValueSeqNum>(0));
  }
  // A's local records carry the transaction's membership.
  auto local = a().local_record_store();
  ASSERT_TRUE(local.has_value());
  for (const auto* r : {&r1, &r2}) {
    auto membership = local->with_inner([&](auto& index, auto&, auto&) -> std::optional<TransactionMembership> {
      const auto* rec = index.peek_record(RecordTableKey{r->opaque()});
      return rec ? rec->detail.transaction_membership : std::nullopt;
    });
    ASSERT_TRUE(membership.has_value());
    EXPECT_EQ(membership->record_set, (std::vector<OpaqueRecordKey>{r1.opaque(), r2.opaque()}));
  }

  // Rolled back: nothing stays open anywhere, nothing is written, nothing is locked.
  auto again = run(kTnOwner, a().begin_transaction({r1.key}, std::nullopt, std::nullopt));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  auto never = tn_value(r1, 1, 0, "never committed");
  ASSERT_TRUE(tn_succeeded(run(kTnOwner, a().transaction_set(*again, r1.key, 1, never))));
  ASSERT_TRUE(tn_succeeded(run(kTnOwner, a().rollback_transaction(*again))));
  EXPECT_TRUE(inbound_drained());
  EXPECT_EQ(holders(r1.opaque(), 1, *never), 0u);
  EXPECT_FALSE(a().record_lock_table().get_record_lock_purposes(r1.opaque()).has_value());
  EXPECT_EQ(a().with_outbound_transactions([](OutboundTransactionManager& b) { return b.transactions.size(); }), 0u);
}

// The rogue as an asker, at an honest node that keeps R1 (written by A): a command naming a
// transaction it never began is not valid; four begins under fresh keys open, the fifth is
// refused; a value under the owner's name signed by the rogue, and a value the rogue signed as its
// own writer, are never staged (the transaction is dropped) and their commits write nothing; the
// node still holds A's value and, once the rogue's begins are rolled back, no transaction.
TEST_F(DhtTransactionNetns, ARogueAskerStagesNothingAndIsHeldToTheLimit) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;

  auto r1 = create();
  auto written = run(kTnOwner, a().set_value(r1.key, 0, Bytes{'a'}, std::nullopt));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  const auto order = keepers_by_distance(r1.opaque());
  std::size_t keeper = kTnNodes;
  for (auto i : order) {
    if (held(i, r1.opaque(), 0)) {
      keeper = i;
      break;
    }
  }
  ASSERT_NE(keeper, kTnNodes) << "no node keeps R1";
  const Bytes kept = *held(keeper, r1.opaque(), 0);
  const std::size_t asker = order.back() == keeper ? order.front() : order.back();
  const auto descriptor = descriptor_of(r1);
  ASSERT_NE(descriptor, nullptr);
  auto& rpc_asker = *rpc(asker);

  auto command = [&](std::uint64_t xid, DHTTransactCommand c, std::optional<ValueSubkey> subkey,
                     std::shared_ptr<const SignedValueData> v) {
    auto r = run(asker, rpc_asker.rpc_call_transact_command(to(asker, keeper), r1.opaque(), descriptor, xid, c,
                                                            std::nullopt, subkey, std::move(v)));
    EXPECT_TRUE(r.has_value() && r->is_value()) << "unanswered";
    return r && r->is_value() ? std::optional<bool>((*r)->reply.transaction_valid) : std::nullopt;
  };
  EXPECT_EQ(command(0xDEAD, DHTTransactCommand::Get, 0, nullptr), std::optional<bool>(false));

  std::vector<std::uint64_t> xids;
  for (int i = 0; i < 5; ++i) {
    auto begun = run(asker, rpc_asker.rpc_call_transact_begin(to(asker, keeper), r1.opaque(),
                                                              TransactDescriptorMode::have(descriptor),
                                                              tn_brs0().generate_keypair()));
    ASSERT_TRUE(begun.has_value() && begun->is_value()) << "begin " << i << " unanswered";
    EXPECT_TRUE((*begun)->reply.accepted) << i;
    if (i < 4) {
      ASSERT_TRUE((*begun)->reply.transaction_id.has_value()) << "begin " << i;
      xids.push_back(*(*begun)->reply.transaction_id);
    } else {
      EXPECT_FALSE((*begun)->reply.transaction_id.has_value()) << "a fifth public begin was opened";
    }
  }
  EXPECT_EQ(std::set<std::uint64_t>(xids.begin(), xids.end()).size(), 4u);

  const KeyPair rogue_key = net.nodes[asker]->key_pair();
  // Under the owner's name, signed by the rogue.
  EXPECT_EQ(command(xids[0], DHTTransactCommand::Set, 0, tn_value(r1, 0, 5, "forged", &rogue_key)),
            std::optional<bool>(false));
  // Signed by the rogue as its own writer: the record's schema lets only the owner write.
  {
    TnRecord as_rogue = r1;
    as_rogue.owner = rogue_key;
    EXPECT_EQ(command(xids[1], DHTTransactCommand::Set, 0, tn_value(as_rogue, 0, 6, "own writer")),
              std::optional<bool>(false));
  }
  for (std::size_t k : {0u, 1u}) {
    EXPECT_EQ(command(xids[k], DHTTransactCommand::End, std::nullopt, nullptr), std::optional<bool>(false)) << k;
    EXPECT_EQ(command(xids[k], DHTTransactCommand::Commit, std::nullopt, nullptr), std::optional<bool>(false)) << k;
  }
  EXPECT_EQ(held(keeper, r1.opaque(), 0), std::optional<Bytes>(kept));

  for (std::size_t k : {2u, 3u}) {
    EXPECT_EQ(command(xids[k], DHTTransactCommand::Rollback, std::nullopt, nullptr), std::optional<bool>(true)) << k;
  }
  EXPECT_EQ(inbound_transactions(keeper), 0u);
}

// Begins under fresh record keys at one honest node T, which keeps no record of them: the rogue's
// ninth open transaction is refused (eight per asking node); eight other nodes fill the node's 64
// transactions and the rogue's next begin, from a block holding none, takes the place of one of
// theirs (the store never holds more than 64); a begin carrying another record's descriptor is
// never answered and opens nothing, while the key's own descriptor opens. Every refusal leaves the others' transactions alone, and
// once all are rolled back T keeps no transaction, no staged byte and no record.
TEST_F(DhtTransactionNetns, FreshKeysAreHeldToTheCapsAndAForgedDescriptorOpensNothing) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  constexpr std::size_t kTarget = kTnNodes - 1;
  constexpr std::size_t kRogue = 2;
  constexpr std::size_t kPerSender = 8, kPerNode = 64;
  std::vector<std::size_t> honest;  // the askers besides the rogue
  for (std::size_t i = 0; i < kTnNodes; ++i) {
    if (i != kTarget && i != kRogue) honest.push_back(i);
  }
  ASSERT_EQ(honest.size() * kPerSender, kPerNode);

  // A begin from node i under a fresh key: answered and accepted; the id when it opened.
  auto begin = [&](std::size_t i, const TnFreshRecord& r) -> std::optional<std::uint64_t> {
    auto begun = run(i, rpc(i)->rpc_call_transact_begin(to(i, kTarget), r.key, TransactDescriptorMode::send(r.descriptor),
                                                       tn_brs0().generate_keypair()));
    EXPECT_TRUE(begun.has_value() && begun->is_value()) << "a begin from node " << i << " was not answered";
    if (!begun || !begun->is_value()) return std::nullopt;
    EXPECT_TRUE((*begun)->reply.accepted);
    return (*begun)->reply.transaction_id;
  };
  // A command from node i; whether T still finds the transaction valid.
  auto command = [&](std::size_t i, const TnFreshRecord& r, std::uint64_t xid,
                     DHTTransactCommand c) -> std::optional<bool> {
    auto done = run(i, rpc(i)->rpc_call_transact_command(to(i, kTarget), r.key, r.descriptor, xid, c, std::nullopt,
                                                         std::nullopt, nullptr));
    EXPECT_TRUE(done.has_value() && done->is_value())
        << "a command from node " << i << " was not answered: "
        << (done ? std::string(done->text()) : done.error().to_string());
    if (!done || !done->is_value()) return std::nullopt;
    return (*done)->reply.transaction_valid;
  };
  auto staged = [&] {
    auto remote = storage(kTarget)->remote_record_store();
    return remote ? remote->with_inner([](auto&, auto&, auto& t) { return t.staged_bytes(); }) : std::uint64_t{0};
  };

  // Eight per asking node.
  std::vector<TnFreshRecord> rogue_records;
  for (std::size_t k = 0; k <= kPerSender; ++k) rogue_records.emplace_back(2);
  std::vector<std::uint64_t> rogue_xids;
  for (std::size_t k = 0; k <= kPerSender; ++k) {
    auto xid = begin(kRogue, rogue_records[k]);
    if (k < kPerSender) {
      ASSERT_TRUE(xid.has_value()) << "begin " << k;
      rogue_xids.push_back(*xid);
    } else {
      EXPECT_FALSE(xid.has_value()) << "a ninth transaction of one node was opened";
    }
  }
  EXPECT_EQ(std::set<std::uint64_t>(rogue_xids.begin(), rogue_xids.end()).size(), kPerSender);
  EXPECT_EQ(inbound_transactions(kTarget), kPerSender);

  for (std::size_t k = 0; k < kPerSender; ++k) {
    EXPECT_EQ(command(kRogue, rogue_records[k], rogue_xids[k], DHTTransactCommand::Rollback), std::optional<bool>(true));
  }
  EXPECT_EQ(inbound_transactions(kTarget), 0u);
  EXPECT_EQ(staged(), 0u);

  // 64 per node: eight honest nodes open eight each, at once (a transaction lapses after two RPC
  // time-outs without a command).
  std::vector<std::vector<TnFreshRecord>> filled(honest.size());
  std::vector<std::vector<std::optional<std::uint64_t>>> filled_xids(honest.size());
  {
    std::vector<std::thread> askers;
    for (std::size_t h = 0; h < honest.size(); ++h) {
      for (std::size_t k = 0; k < kPerSender; ++k) filled[h].emplace_back(2);
      askers.emplace_back([&, h] {
        for (const auto& r : filled[h]) filled_xids[h].push_back(begin(honest[h], r));
      });
    }
    for (auto& t : askers) t.join();
  }
  for (std::size_t h = 0; h < honest.size(); ++h) {
    for (std::size_t k = 0; k < kPerSender; ++k) ASSERT_TRUE(filled_xids[h][k].has_value()) << honest[h] << ":" << k;
  }
  EXPECT_EQ(inbound_transactions(kTarget), kPerNode);
  // The places are shared by weight: the rogue's block holds none while each honest one holds
  // eight, so its begin takes the place of one honest transaction, and the store holds no more
  // than 64.
  const TnFreshRecord past_the_node_cap(2);
  auto displacing = begin(kRogue, past_the_node_cap);
  EXPECT_TRUE(displacing.has_value()) << "a block holding nothing found no place in a store full of heavier ones";
  EXPECT_EQ(inbound_transactions(kTarget), kPerNode);
  std::atomic<std::size_t> given_up{0};
  {
    std::vector<std::thread> askers;
    for (std::size_t h = 0; h < honest.size(); ++h) {
      askers.emplace_back([&, h] {
        for (std::size_t k = 0; k < kPerSender; ++k) {
          auto valid = command(honest[h], filled[h][k], *filled_xids[h][k], DHTTransactCommand::Rollback);
          EXPECT_TRUE(valid.has_value());
          if (valid && !*valid) ++given_up;
        }
      });
    }
    for (auto& t : askers) t.join();
  }
  EXPECT_EQ(given_up.load(), displacing ? 1u : 0u) << "honest transactions given up for one begin";
  if (displacing) {
    EXPECT_EQ(command(kRogue, past_the_node_cap, *displacing, DHTTransactCommand::Rollback), std::optional<bool>(true));
  }
  EXPECT_EQ(inbound_transactions(kTarget), 0u);

  // Another record's descriptor under a fresh key: the question is refused before any transaction
  // code sees it, so the rogue waits out its time-out and nothing opens; the key's own opens.
  const TnFreshRecord forged_key(2), other(2);
  TransactDescriptorMode forged = TransactDescriptorMode::send(other.descriptor);
  auto forged_begin = run(kRogue, rpc(kRogue)->rpc_call_transact_begin(to(kRogue, kTarget), forged_key.key, forged,
                                                                      tn_brs0().generate_keypair()));
  EXPECT_FALSE(forged_begin.has_value() && forged_begin->is_value()) << "a forged descriptor was answered";
  EXPECT_EQ(inbound_transactions(kTarget), 0u);
  auto own = begin(honest.front(), forged_key);
  ASSERT_TRUE(own.has_value()) << "the key's own descriptor did not open";
  EXPECT_EQ(command(honest.front(), forged_key, *own, DHTTransactCommand::Rollback), std::optional<bool>(true));
  EXPECT_EQ(inbound_transactions(kTarget), 0u);
  EXPECT_EQ(staged(), 0u);
  auto remote = storage(kTarget)->remote_record_store();
  ASSERT_TRUE(remote.has_value());
  const std::vector<const TnFreshRecord*> seen{&forged_key, &other, &past_the_node_cap, &rogue_records.front(),
                                               &filled.front().front()};
  for (const auto* r : seen) {
    EXPECT_FALSE(remote->contains_record(r->key)) << "a record was kept";
  }
}

// One asker stages a value at every subkey of a record at node T, back to back and faster than
// T's per-source rate for DHT answers over UDP: each Set brings more bytes than its answer takes
// back, so none is held to that rate and every one is answered.
TEST_F(DhtTransactionNetns, SetsFasterThanTheAnswerRateAreEachAnswered) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  constexpr std::size_t kTarget = kTnNodes - 1;
  constexpr std::size_t kAsker = 3;
  constexpr std::uint16_t kSubkeys = 48;  // past the 32 answers a source may draw in a second
  const TnFreshRecord record(kSubkeys);
  auto begun = run(kAsker, rpc(kAsker)->rpc_call_transact_begin(to(kAsker, kTarget), record.key,
                                                               TransactDescriptorMode::send(record.descriptor),
                                                               tn_brs0().generate_keypair()));
  ASSERT_TRUE(begun.has_value() && begun->is_value()) << "the begin was not answered";
  ASSERT_TRUE((*begun)->reply.transaction_id.has_value()) << "the begin opened nothing";
  const std::uint64_t xid = *(*begun)->reply.transaction_id;
  for (ValueSubkey subkey = 0; subkey < kSubkeys; ++subkey) {
    auto v = tn_fresh_value(record, subkey, 0, Bytes(1024, static_cast<std::uint8_t>(subkey)));
    auto done = run(kAsker, rpc(kAsker)->rpc_call_transact_command(to(kAsker, kTarget), record.key, record.descriptor, xid,
                                                                   DHTTransactCommand::Set, std::nullopt, subkey,
                                                                   std::move(v)));
    ASSERT_TRUE(done.has_value() && done->is_value()) << "the Set at subkey " << subkey << " went unanswered";
    EXPECT_TRUE((*done)->reply.transaction_valid) << subkey;
  }
  auto rolled = run(kAsker, rpc(kAsker)->rpc_call_transact_command(to(kAsker, kTarget), record.key, record.descriptor,
                                                                   xid, DHTTransactCommand::Rollback, std::nullopt,
                                                                   std::nullopt, nullptr));
  ASSERT_TRUE(rolled.has_value() && rolled->is_value()) << "the rollback went unanswered";
  EXPECT_EQ(inbound_transactions(kTarget), 0u);
}

// Another process, in another node's namespace, sends T the first fragment of a two-fragment
// message from each of 256 source ports: the most a table of pending assemblies keeps. T still
// takes an honest asker's Set, whose value only fits in several fragments.
TEST_F(DhtTransactionNetns, AFragmentTableFilledFromOneHostStillTakesAnotherSendersFragments) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  if (NetnsHarness::sh("test -x /usr/bin/python3").first != 0) GTEST_SKIP() << "no /usr/bin/python3";
  bring_up();
  if (HasFatalFailure()) return;
  constexpr std::size_t kTarget = kTnNodes - 1;
  constexpr std::size_t kAsker = 3;
  constexpr std::size_t kFiller = 6;
  // Frame: version 1, reserved, sequence 1, offset 0, total length 2,000, then 100 bytes.
  const std::string flood = fmt::format(R"(ip netns exec {} /usr/bin/python3 -c '
import socket
frame = bytes([1, 0, 0, 1, 0, 0, 0x07, 0xd0]) + bytes(100)
socks = []
for port in range(40000, 40256):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind(("{}", port))
    s.sendto(frame, ("{}", 5150))
    socks.append(s)
')",
                                        net.harness->namespace_name(kFiller), net.harness->ipv6(kFiller).to_string(),
                                        net.harness->ipv6(kTarget).to_string());
  const auto [code, output] = NetnsHarness::sh(flood);
  ASSERT_EQ(code, 0) << output;

  const TnFreshRecord record(2);
  auto begun = run(kAsker, rpc(kAsker)->rpc_call_transact_begin(to(kAsker, kTarget), record.key,
                                                               TransactDescriptorMode::send(record.descriptor),
                                                               tn_brs0().generate_keypair()));
  ASSERT_TRUE(begun.has_value() && begun->is_value()) << "the begin was not answered";
  ASSERT_TRUE((*begun)->reply.transaction_id.has_value()) << "the begin opened nothing";
  // Bytes that do not compress: the question stays over 8 KiB on the wire.
  Bytes data(8192);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  auto done = run(kAsker, rpc(kAsker)->rpc_call_transact_command(to(kAsker, kTarget), record.key, record.descriptor,
                                                                 *(*begun)->reply.transaction_id, DHTTransactCommand::Set,
                                                                 std::nullopt, 0, tn_fresh_value(record, 0, 0, data)));
  ASSERT_TRUE(done.has_value() && done->is_value()) << "the fragmented Set went unanswered";
  EXPECT_TRUE((*done)->reply.transaction_valid);
  auto rolled = run(kAsker, rpc(kAsker)->rpc_call_transact_command(to(kAsker, kTarget), record.key, record.descriptor,
                                                                   *(*begun)->reply.transaction_id,
                                                                   DHTTransactCommand::Rollback, std::nullopt,
                                                                   std::nullopt, nullptr));
  ASSERT_TRUE(rolled.has_value() && rolled->is_value()) << "the rollback went unanswered";
}

// Two askers stage full-size values at node T in eight transactions each, on fresh records and
// taking turns so that none lapses: T holds at most 8 MiB staged across them all. The Set that
// would pass the cap is refused and its transaction dropped, which frees that transaction's bytes;
// the others keep theirs, a commit frees its own and writes them, and once the rest are rolled
// back T holds no staged byte. Half the values are all zeros, half all ones: both travel alike.
TEST_F(DhtTransactionNetns, StagedBytesAreHeldToTheNodeCapAndFreedByCommitAndRollback) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  constexpr std::size_t kTarget = kTnNodes - 1;
  constexpr std::size_t kAskers[] = {3, 4};
  constexpr std::size_t kPerAsker = 8;  // the most one node may hold open at another
  constexpr std::size_t kTransactions = 2 * kPerAsker;
  constexpr std::uint16_t kSubkeys = 20;  // room for more than the cap, and a record stays under 1 MiB
  constexpr std::uint64_t kCap = 8u * 1024u * 1024u;
  auto staged = [&] {
    auto remote = storage(kTarget)->remote_record_store();
    return remote ? remote->with_inner([](auto&, auto&, auto& t) { return t.staged_bytes(); }) : std::uint64_t{0};
  };
  auto asker_of = [&](std::size_t k) { return kAskers[k / kPerAsker]; };
  std::vector<TnFreshRecord> records;
  for (std::size_t k = 0; k < kTransactions; ++k) records.emplace_back(kSubkeys);
  std::vector<std::uint64_t> xids;
  for (std::size_t k = 0; k < kTransactions; ++k) {
    const std::size_t i = asker_of(k);
    auto begun = run(i, rpc(i)->rpc_call_transact_begin(to(i, kTarget), records[k].key,
                                                       TransactDescriptorMode::send(records[k].descriptor),
                                                       tn_brs0().generate_keypair()));
    ASSERT_TRUE(begun.has_value() && begun->is_value()) << "begin " << k << " was not answered";
    ASSERT_TRUE((*begun)->reply.transaction_id.has_value()) << "begin " << k << " opened nothing";
    xids.push_back(*(*begun)->reply.transaction_id);
  }
  // Whether T found the transaction valid; nothing when the question went unanswered.
  auto command = [&](std::size_t k, DHTTransactCommand c, std::optional<ValueSubkey> subkey,
                     std::shared_ptr<const SignedValueData> v) -> std::optional<bool> {
    const std::size_t i = asker_of(k);
    auto done = run(i, rpc(i)->rpc_call_transact_command(to(i, kTarget), records[k].key, records[k].descriptor, xids[k], c,
                                                         std::nullopt, subkey, std::move(v)));
    if (!done || !done->is_value()) return std::nullopt;
    return (*done)->reply.transaction_valid;
  };

  // Turn by turn, one subkey of each transaction a round, until a Set is refused.
  std::vector<std::uint64_t> held_by(kTransactions, 0);
  std::uint64_t expected = 0;
  std::optional<std::size_t> refused;
  for (ValueSubkey subkey = 0; subkey < kSubkeys && !refused; ++subkey) {
    for (std::size_t k = 0; k < kTransactions && !refused; ++k) {
      const Bytes data(kMaxValueDataSize, (subkey + k) % 2 == 0 ? 0x00 : 0x01);
      auto v = tn_fresh_value(records[k], subkey, 0, data);
      const std::uint64_t size = v->value_data.message_bytes().size();
      const bool fits = expected + size <= kCap;
      const auto valid = command(k, DHTTransactCommand::Set, subkey, v);
      ASSERT_TRUE(valid.has_value()) << "a Set of all " << (data[0] == 0 ? "zeros" : "ones") << " at subkey " << subkey
                                     << " of transaction " << k << " went unanswered";
      if (fits) {
        ASSERT_EQ(valid, std::optional<bool>(true)) << "a Set within the cap was refused: " << expected << " + " << size;
        expected += size;
        held_by[k] += size;
      } else {
        EXPECT_EQ(valid, std::optional<bool>(false)) << "a Set past the cap was staged: " << expected << " + " << size;
        refused = k;
      }
      ASSERT_EQ(staged(), refused ? expected - held_by[k] : expected);
    }
  }
  ASSERT_TRUE(refused.has_value()) << "the cap was never reached";
  EXPECT_GT(expected, kCap - kMaxValueDataSize - 1024);
  // The refused Set dropped its transaction, and with it that transaction's bytes.
  expected -= held_by[*refused];
  held_by[*refused] = 0;
  EXPECT_EQ(command(*refused, DHTTransactCommand::Get, 0, nullptr), std::optional<bool>(false));
  EXPECT_EQ(inbound_transactions(kTarget), kTransactions - 1);
  EXPECT_EQ(staged(), expected);

  // A commit writes its transaction's values and frees their bytes.
  const std::size_t committed = *refused == 0 ? 1 : 0;
  EXPECT_EQ(command(committed, DHTTransactCommand::End, std::nullopt, nullptr), std::optional<bool>(true));
  EXPECT_EQ(command(committed, DHTTransactCommand::Commit, std::nullopt, nullptr), std::optional<bool>(true));
  expected -= held_by[committed];
  EXPECT_EQ(staged(), expected);
  const auto first_written = tn_fresh_value(records[committed], 0, 0, Bytes(kMaxValueDataSize, committed % 2 == 0 ? 0x00 : 0x01));
  EXPECT_EQ(held(kTarget, records[committed].key, 0), std::optional<Bytes>(first_written->value_data.message_bytes()))
      << "the commit did not write its values";
  // The room it freed takes a Set again.
  std::size_t other = committed + 1;
  if (other == *refused) ++other;
  EXPECT_EQ(command(other, DHTTransactCommand::Set, kSubkeys - 1,
                    tn_fresh_value(records[other], kSubkeys - 1, 0, Bytes(kMaxValueDataSize, 0x00))),
            std::optional<bool>(true));
  for (std::size_t k = 0; k < kTransactions; ++k) {
    if (k == committed || k == *refused) continue;
    EXPECT_EQ(command(k, DHTTransactCommand::Rollback, std::nullopt, nullptr), std::optional<bool>(true)) << k;
  }
  EXPECT_EQ(inbound_transactions(kTarget), 0u);
  EXPECT_EQ(staged(), 0u);
}

// After every other node has lost its copies, A closes and reopens its records from its own
// store: the storage tasks put every subkey back on at least five nodes. R3, written plainly, is
// inspected and its subkeys go out as offline writes; R1 and R2, written in one transaction, are
// written back together in one background transaction over both. Afterwards nothing is left
// queued at A and no node keeps an inbound transaction.
TEST_F(DhtTransactionNetns, AfterTheOthersLoseTheirCopiesAReopenRestoresEverySubkey) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;

  auto r1 = create();
  auto r2 = create();
  auto r3 = create();
  auto handle = run(kTnOwner, a().begin_transaction({r1.key, r2.key}, std::nullopt, std::nullopt));
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  for (const auto* r : {&r1, &r2}) {
    for (ValueSubkey subkey : {0u, 1u}) {
      auto set = run(kTnOwner, a().transaction_set(*handle, r->key, subkey, tn_value(*r, subkey, 0, "in the set")));
      ASSERT_TRUE(set.has_value()) << set.error().to_string();
    }
  }
  auto done = run(kTnOwner, a().complete_transaction(*handle));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  for (ValueSubkey subkey : {0u, 1u}) {
    auto set = run(kTnOwner, a().set_value(r3.key, subkey, Bytes{'p', static_cast<std::uint8_t>('0' + subkey)}, std::nullopt));
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
  }
  EXPECT_TRUE(inbound_drained());
  settle_writes();
  if (HasFatalFailure()) return;

  // A's own copies, which the reopen puts back.
  std::vector<std::tuple<const TnRecord*, ValueSubkey, Bytes>> subkeys;
  for (const auto* r : {&r1, &r2, &r3}) {
    for (ValueSubkey subkey : {0u, 1u}) {
      auto bytes = local_bytes(r->opaque(), subkey);
      ASSERT_TRUE(bytes.has_value()) << "A holds no value of subkey " << subkey;
      subkeys.emplace_back(r, subkey, *bytes);
    }
  }
  for (std::size_t i = 0; i < kTnNodes; ++i) {
    if (i == kTnOwner) continue;
    lose_copies(i);
    if (HasFatalFailure()) return;
  }
  for (const auto& [r, subkey, bytes] : subkeys) ASSERT_EQ(holders_of(r->opaque(), subkey, bytes), 0u);

  for (const auto* r : {&r1, &r2, &r3}) ASSERT_TRUE(tn_succeeded(run(kTnOwner, a().close_record(r->key))));
  testing::LogCapture logs;
  for (const auto* r : {&r1, &r2, &r3}) {
    auto opened = run(kTnOwner, a().open_record(r->key, r->owner, Sequencing::PreferUnordered));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  }
  auto restored = [&] {
    for (const auto& [r, subkey, bytes] : subkeys) {
      if (holders_of(r->opaque(), subkey, bytes) < 5) return false;
    }
    return true;
  };
  EXPECT_TRUE(net.wait_until(restored, std::chrono::seconds(90), {}, false)) << [&] {
    std::string out;
    for (const auto& [r, subkey, bytes] : subkeys) {
      out += typed_key_display(r->opaque()) + ":" + std::to_string(subkey) + " on " +
             std::to_string(holders_of(r->opaque(), subkey, bytes)) + " nodes\n";
    }
    return out;
  }();
  // The background transaction wrote R1 and R2 back as members of one set: their local records
  // still carry it.
  auto local = a().local_record_store();
  ASSERT_TRUE(local.has_value());
  for (const auto* r : {&r1, &r2}) {
    auto membership = local->with_inner([&](auto& index, auto&, auto&) -> std::optional<TransactionMembership> {
      const auto* rec = index.peek_record(RecordTableKey{r->opaque()});
      return rec ? rec->detail.transaction_membership : std::nullopt;
    });
    ASSERT_TRUE(membership.has_value());
    EXPECT_EQ(membership->record_set, (std::vector<OpaqueRecordKey>{r1.opaque(), r2.opaque()}));
  }
  EXPECT_TRUE(net.wait_until([&] { return !a().has_offline_subkey_writes(); }, std::chrono::seconds(30), {}, false))
      << "offline writes left queued at A";
  // Only R3 went out as offline writes; R1 and R2 went inside the transaction.
  auto pushes_of = [&](const TnRecord& r) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      n += e.log_key == a().log_key() && e.target == "stor" &&
           e.message.rfind("Offline subkey write: " + typed_key_display(r.opaque()) + ":", 0) == 0;
    }
    return n;
  };
  EXPECT_GE(pushes_of(r3), 2u);
  EXPECT_EQ(pushes_of(r1), 0u);
  EXPECT_EQ(pushes_of(r2), 0u);
  EXPECT_TRUE(inbound_drained());
  // The background transaction leaves A's book once the commits' answers are back, which may be
  // after the keepers closed their side.
  EXPECT_TRUE(net.wait_until(
      [&] { return a().with_outbound_transactions([](OutboundTransactionManager& b) { return b.transactions.empty(); }); },
      std::chrono::seconds(30), {}, false))
      << "the background transaction was left in A's book";
}

// A set returns once five nodes took its write, while the write to a sixth may still be on its
// way. Here the closest keeper holds A's write back: the set returns without it, A's stopped lanes
// end, and the held write is still to be handled, so the wait for A's writes holds on until the
// keeper has handled it; the keeper then holds the value, as it would have after losing its
// copies had the losses come first.
TEST_F(DhtTransactionNetns, AWriteTheSetNoLongerWaitedForIsHandledBeforeTheWritesSettle) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;

  auto r = create();
  const std::size_t slow = keepers_by_distance(r.opaque()).front();
  hold_writes_at(slow);
  auto set = run(kTnOwner, a().set_value(r.key, 0, Bytes{'l', 'a', 't', 'e'}, std::nullopt));
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  const auto bytes = local_bytes(r.opaque(), 0);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GE(holders_of(r.opaque(), 0, *bytes), 5u);

  ASSERT_TRUE(rpc(kTnOwner)->fanout_wind_down()->wait_drained(std::chrono::seconds(15)));
  {
    std::unique_lock lock(writes->mutex);
    ASSERT_TRUE(writes->changed.wait_for(lock, std::chrono::seconds(15), [&] { return writes->held >= 1; }))
        << "the closest keeper was not asked";
    EXPECT_LT(writes->handled, rpc(kTnOwner)->dht_questions_sent<RPCOperationSetValueQ>())
        << "a held write counted as handled";
  }
  EXPECT_FALSE(held(slow, r.opaque(), 0).has_value());

  release_writes();
  settle_writes();
  if (HasFatalFailure()) return;
  EXPECT_EQ(held(slow, r.opaque(), 0), bytes) << "the late write was not stored";
}

}  // namespace
}  // namespace brisel
