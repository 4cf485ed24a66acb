// Twelve whole nodes in namespaces the test makes (root only; skipped visibly otherwise), each
// with the storage manager, RPC processor and routing table the composition root gives it and its
// records in SQLite files of its own. Node A writes a record, node B reads it back from the nodes
// closest to its key, node C asks each node what it holds; one node offering DHT storage lies
// (farther peers, answers of another kind) and is passed over; a holder restarted on its files
// still answers; watches are cancelled only by their watcher, and a change reaches a watching
// node. Independent oracles: Python big integers order the nodes by XOR distance to the key,
// python3-nacl's point arithmetic checks the value's and the descriptor's Ed25519ph signatures,
// and `b3sum` the key's binding to owner and schema.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/dht/dht_schema_tools.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-core/testing/rt_netns_cluster.hpp"
#include "brisel-core/testing/wired_node.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::NetnsHarness;
using testing::RtNetnsCluster;

constexpr std::size_t kDnNodes = 12;
constexpr std::size_t kDnWriter = 0;     // A
constexpr std::size_t kDnReader = 1;     // B
constexpr std::size_t kDnInspector = 2;  // C
constexpr std::size_t kDnPlain = 11;     // offers no DHT storage
constexpr std::size_t kDnSetCount = 5;   // network.dht.set_value_count

std::string dn_hex(ByteView v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (auto b : v) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Runs a Python script with arguments; its standard output lines and exit code.
std::pair<int, std::vector<std::string>> dn_python(const std::string& script, const std::vector<std::string>& args) {
  const fs::path py = fs::temp_directory_path() / ("dht_netns_" + std::to_string(::getpid()) + ".py");
  std::ofstream(py) << script;
  std::string cmd = "/usr/bin/python3 '" + py.string() + "'";
  for (const auto& a : args) cmd += " " + (a.empty() ? std::string("''") : a);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return {-1, lines};
  char buf[4096];
  std::string line;
  while (std::fgets(buf, sizeof buf, pipe)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  const int rc = ::pclose(pipe);
  fs::remove(py);
  return {rc, lines};
}

// The node indices ordered by the XOR distance of their ids to the key, as 256-bit integers.
const char* const kDnOrderScript =
    "import sys\n"
    "key = int.from_bytes(bytes.fromhex(sys.argv[1]), 'big')\n"
    "ids = [int.from_bytes(bytes.fromhex(h), 'big') for h in sys.argv[2:]]\n"
    "print(' '.join(str(i) for i in sorted(range(len(ids)), key=lambda i: ids[i] ^ key)))\n";

// Ed25519ph under a context, verified with libsodium's point arithmetic (python3-nacl) and
// hashlib: [S]B == R + [k]A, k = SHA-512(dom2 || R || A || SHA-512(M)) mod L. Prints "ok" per
// (public key, message, signature) triple that verifies, "bad" otherwise. Then the record key:
// BLAKE3 (b3sum) of kind, owner and schema data.
const char* const kDnSignatureScript =
    "import hashlib, subprocess, sys\n"
    "import nacl.bindings as b\n"
    "L = 2**252 + 27742317777372353535851937790883648493\n"
    "ctx = sys.argv[1].encode()\n"
    "def verify(pk, msg, sig):\n"
    "    R, S = sig[:32], sig[32:]\n"
    "    s = int.from_bytes(S, 'little')\n"
    "    if s >= L: return False\n"
    "    dom2 = b'SigEd25519 no Ed25519 collisions' + bytes([1, len(ctx)]) + ctx\n"
    "    ph = hashlib.sha512(msg).digest()\n"
    "    k = int.from_bytes(hashlib.sha512(dom2 + R + pk + ph).digest(), 'little') % L\n"
    "    try:\n"
    "        lhs = b.crypto_scalarmult_ed25519_base_noclamp(S)\n"
    "        rhs = b.crypto_core_ed25519_add(R, b.crypto_scalarmult_ed25519_noclamp(k.to_bytes(32, 'little'), pk))\n"
    "    except Exception:\n"
    "        return False\n"
    "    return lhs == rhs\n"
    "kind, owner, subkey, blob, vsig, writer, schema, dsig = sys.argv[2:10]\n"
    "owner, blob, vsig, writer, schema, dsig = (bytes.fromhex(x) for x in (owner, blob, vsig, writer, schema, dsig))\n"
    "payload = len(blob).to_bytes(4, 'little') + blob + kind.encode() + len(owner).to_bytes(4, 'little') + owner + "
    "int(subkey).to_bytes(4, 'little')\n"
    "print('ok' if verify(writer, payload, vsig) else 'bad')\n"
    "print('ok' if verify(owner, schema, dsig) else 'bad')\n"
    "h = subprocess.run(['b3sum', '--no-names', '--raw'], input=kind.encode() + owner + schema, capture_output=True)\n"
    "print(h.stdout.hex() if h.returncode == 0 else 'b3sum failed')\n";

template <class T>
bool dn_answered(const RPCResult<NetworkResult<T>>& r) {
  return r.has_value() && r->is_value();
}

// The liar's answer: its parameters live in the coroutine's frame, not in the handler that made it.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> dn_lie(std::weak_ptr<RPCProcessor> weak,
                                                              std::shared_ptr<std::atomic<int>> asked,
                                                              RPCAnswerDetail detail, RPCMessage m) {
  ++*asked;
  auto rpc = weak.lock();
  if (!rpc) co_return RPCResult<NetworkResult<void>>(NetworkResult<void>::service_unavailable("stopped"));
  // Built before the co_await: a temporary inside it would be destroyed twice (g++ 12).
  RPCAnswer answer{std::move(detail)};
  co_return co_await rpc->answer(std::move(m), std::move(answer));
}

class DhtNetns : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(net.stop()) << "a namespace was left"; }

  std::shared_ptr<StorageManager> storage(std::size_t i) { return net.nodes[i]->registry->lookup<StorageManager>(); }
  std::shared_ptr<RPCProcessor> rpc(std::size_t i) { return net.nodes[i]->registry->lookup<RPCProcessor>(); }
  template <class T>
  T run(std::size_t i, boost::asio::awaitable<T> op) {
    return net.nodes[i]->run(std::move(op));
  }
  bool offers_dht(std::size_t i) const { return i > kDnInspector && i != kDnPlain; }

  // Node i learns node j's current peer info and hears from it once.
  ::testing::AssertionResult introduce(std::size_t i, std::size_t j) {
    if (auto failed = net.introduce(i, j, &refs[i][j]); !failed.empty()) return ::testing::AssertionFailure() << failed;
    return ::testing::AssertionSuccess();
  }
  Destination to(std::size_t i, std::size_t j) {
    return Destination::direct(table_rpc_node_ref(refs[i][j]), Sequencing::PreferUnordered);
  }

  // Every node but A, B, C and the plain one offers DHT storage; all know all; the stand-in
  // routing domains report no readiness of their own, so the DHT is declared reachable.
  void bring_up() {
    ASSERT_EQ(net.start(kDnNodes), "");
    for (std::size_t i = 0; i < kDnNodes; ++i) {
      if (offers_dht(i)) {
        net.nodes[i]->public_internet_capabilities = {Capability("DHTV")};
        net.publish(i);
      }
    }
    ASSERT_EQ(net.introduce_all(&refs), "");
    for (std::size_t i = 0; i < kDnNodes; ++i) {
      storage(i)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
    }
  }

  // The DHT nodes in the order of their distance to the key, by the Python oracle.
  std::vector<std::size_t> dht_nodes_by_distance(const OpaqueRecordKey& key) {
    std::vector<std::string> args{dn_hex(key.value.view())};
    for (std::size_t i = 0; i < kDnNodes; ++i) args.push_back(dn_hex(net.ids[i].value.view()));
    auto [rc, lines] = dn_python(kDnOrderScript, args);
    EXPECT_EQ(rc, 0);
    std::vector<std::size_t> out;
    if (lines.size() != 1) return out;
    std::istringstream in(lines[0]);
    for (std::size_t i; in >> i;) {
      if (offers_dht(i)) out.push_back(i);
    }
    // The oracle agrees with the node's own distance.
    for (std::size_t k = 1; k < out.size(); ++k) {
      EXPECT_LT(distance(key.value, net.ids[out[k - 1]].value), distance(key.value, net.ids[out[k]].value));
    }
    return out;
  }

  // Node i lies about every value question: farther peers for gets and inspections, an answer
  // of another kind for sets. Counts the questions it got.
  void make_liar(std::size_t i, PeerInfoPtr far) {
    auto p = rpc(i);
    std::weak_ptr<RPCProcessor> weak = p;
    auto asked = liar_questions;
    auto answer_with = [weak, asked](RPCAnswerDetail detail) {
      return [weak, asked, detail](RPCMessage m) { return dn_lie(weak, asked, detail, std::move(m)); };
    };
    p->set_operation_handler("GetValueQ", answer_with(RPCAnswerDetail{*RPCOperationGetValueA::create(true, std::nullopt, {far}, std::nullopt)}));
    p->set_operation_handler("InspectValueQ", answer_with(RPCAnswerDetail{*RPCOperationInspectValueA::create(true, {}, {far}, std::nullopt)}));
    p->set_operation_handler("SetValueQ", answer_with(RPCAnswerDetail{*RPCOperationWatchValueA::create(true, 0, {}, 0)}));
  }

  // C's InspectValue of subkeys 0 and 1 at node j: the sequence numbers it holds, or none when it
  // holds nothing (or did not answer).
  std::optional<ValueSeqNumList> held_seqs(std::size_t j, const OpaqueRecordKey& key) {
    ValueSubkeyRangeSet subkeys;
    subkeys.insert_range(0, 1);
    auto r = run(kDnInspector, rpc(kDnInspector)->rpc_call_inspect_value(to(kDnInspector, j), key, subkeys, std::nullopt));
    if (!dn_answered(r) || !(*r)->reply.accepted || !(*r)->reply.descriptor) return std::nullopt;
    return (*r)->reply.seqs;
  }

  RtNetnsCluster net;
  std::vector<std::vector<std::optional<FilteredNodeRef>>> refs;
  std::shared_ptr<std::atomic<int>> liar_questions = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DhtNetns, ARecordWrittenAtOneNodeIsReadAtAnotherFromTheNodesClosestToItsKey) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  testing::LogCapture logs;

  auto created = run(kDnWriter, storage(kDnWriter)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                                  Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  const auto order = dht_nodes_by_distance(opaque);
  ASSERT_EQ(order.size(), 8u);
  // The DHT node closest to the key lies; every other node is farther from the key than it is.
  const std::size_t liar = order.front();
  make_liar(liar, net.public_info(order.back()));
  const std::vector<std::size_t> honest(order.begin() + 1, order.end());

  // Seq 0, then seq 1: both stand, nothing is left queued.
  auto first = run(kDnWriter, storage(kDnWriter)->set_value(key, 0, Bytes{'o', 'n', 'e'}, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_FALSE(first->has_value());
  auto second = run(kDnWriter, storage(kDnWriter)->set_value(key, 0, Bytes{'t', 'w', 'o'}, std::nullopt));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(storage(kDnWriter)->has_offline_subkey_writes()) << [&] {
    std::string out;
    for (const auto& e : logs.events()) {
      if (e.log_key == "rtns0" && e.target == "stor" && e.level <= LogLevel::Debug) out += e.message + "\n";
    }
    return out;
  }();
  EXPECT_GT(liar_questions->load(), 0);

  // Held at the five honest nodes closest to the key, which both writes must reach: they hold seq
  // 1. Not by the liar, nor by nodes offering no DHT storage. Farther honest nodes may hold it
  // too: a lane asks its next node before the fanout has seen its consensus, and that node stores
  // the value whether or not its answer is still awaited. Such a node, reached by one write's
  // extra lane only, keeps the value of that write: seq 0 or seq 1.
  std::map<std::size_t, ValueSeqNumList> held;
  for (std::size_t j = 0; j < kDnNodes; ++j) {
    if (j == kDnInspector) continue;
    if (auto seqs = held_seqs(j, opaque)) held.emplace(j, std::move(*seqs));
  }
  std::string positions;
  for (std::size_t k = 0; k < honest.size(); ++k) {
    const auto it = held.find(honest[k]);
    positions += it == held.end()                                    ? "."
                 : it->second == ValueSeqNumList{1, std::nullopt} ? "1"
                 : it->second == ValueSeqNumList{0, std::nullopt} ? "0"
                                                                  : "?";
  }
  SCOPED_TRACE("honest DHT nodes by distance, the seq each holds: " + positions);
  for (std::size_t k = 0; k < kDnSetCount; ++k) {
    const auto it = held.find(honest[k]);
    EXPECT_TRUE(it != held.end() && it->second == (ValueSeqNumList{1, std::nullopt})) << "node " << honest[k];
  }
  for (std::size_t k = kDnSetCount; k < honest.size(); ++k) {
    const auto it = held.find(honest[k]);
    if (it == held.end()) continue;
    EXPECT_TRUE(it->second == (ValueSeqNumList{0, std::nullopt}) || it->second == (ValueSeqNumList{1, std::nullopt}))
        << "node " << honest[k];
  }
  EXPECT_FALSE(held.contains(liar));
  for (std::size_t j : {kDnWriter, kDnReader, kDnPlain}) EXPECT_FALSE(held.contains(j)) << "node " << j;

  // B opens the record from the network and reads it past its own (empty) store.
  auto opened = run(kDnReader, storage(kDnReader)->open_record(key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto got = run(kDnReader, storage(kDnReader)->get_value(key, 0, true));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->data, (Bytes{'t', 'w', 'o'}));
  EXPECT_EQ((*got)->seq, std::optional<ValueSeqNum>(1));
  EXPECT_EQ((*got)->writer, created->owner);

  // What B now holds, checked by the oracle: the value's signature over owner and subkey, the
  // descriptor's over the schema, and the record key bound to both.
  auto local = storage(kDnReader)->local_record_store();
  ASSERT_TRUE(local.has_value());
  auto read = run(kDnReader, local->get_subkey(opaque, 0, true));
  ASSERT_TRUE(read.has_value() && read->has_value() && (*read)->value && (*read)->descriptor);
  const SignedValueData& value = **(*read)->value;
  const SignedValueDescriptor& descriptor = **(*read)->descriptor;
  auto [rc, lines] = dn_python(
      kDnSignatureScript,
      {std::string(kBrs0SignContext), "BRS0", dn_hex(descriptor.owner.value.view()), "0",
       dn_hex(value.value_data.message_bytes()), dn_hex(value.signature.value.view()),
       dn_hex(value.value_data.writer().value.view()), dn_hex(descriptor.schema_data), dn_hex(descriptor.signature.value.view())});
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ok") << "value signature";
  EXPECT_EQ(lines[1], "ok") << "descriptor signature";
  EXPECT_EQ(lines[2], dn_hex(opaque.value.view())) << "record key binding";

  // A holder restarted on its files still answers with seq 1.
  const std::size_t restarted = honest.front();
  net.nodes[restarted]->shutdown();
  // attach() waits for a network-started update: the one of the first start must not count.
  {
    std::lock_guard lock(net.nodes[restarted]->updates->mutex);
    net.nodes[restarted]->updates->updates.clear();
  }
  ASSERT_TRUE(net.nodes[restarted]->start().has_value());
  ASSERT_TRUE(net.nodes[restarted]->attach());
  net.publish(restarted);
  storage(restarted)->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  ASSERT_NE(net.public_info(restarted), nullptr) << [&] {
    std::string out;
    for (const auto& e : logs.events()) {
      if (e.log_key == fmt::format("rtns{}", restarted) && e.level <= LogLevel::Info) out += e.target + ": " + e.message + "\n";
    }
    return out;
  }();
  EXPECT_EQ(net.nodes[restarted]->node_id(), net.ids[restarted]) << "the restarted node lost its identity";
  ASSERT_TRUE(introduce(kDnInspector, restarted));
  EXPECT_EQ(held_seqs(restarted, opaque), (ValueSeqNumList{1, std::nullopt}));

  // The liar's farther peers failed its answers (the routing table's warning names the cmp).
  bool farther_seen = false;
  for (const auto& e : logs.events()) farther_seen = farther_seen || e.message.find("cmp: Greater") != std::string::npos;
  EXPECT_TRUE(farther_seen);
  // The encryption key reached no log line of any node.
  ASSERT_TRUE(key.encryption_key.has_value());
  const std::string secret = bare_key_to_text(key.encryption_key->view());
  for (const auto& e : logs.events()) ASSERT_EQ(e.message.find(secret), std::string::npos) << e.message;
}

TEST_F(DhtNetns, WatchesAreCancelledOnlyByTheirWatcherAndAChangeReachesAWatchingNode) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  auto created = run(kDnWriter, storage(kDnWriter)->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt,
                                                                  Sequencing::PreferUnordered, std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  ASSERT_TRUE(run(kDnWriter, storage(kDnWriter)->set_value(key, 0, Bytes{'o', 'n', 'e'}, std::nullopt)).has_value());
  const std::size_t holder = dht_nodes_by_distance(opaque).front();
  ASSERT_TRUE(held_seqs(holder, opaque).has_value());

  // B's watch at the holder, signed with B's key; C learns the id and tries to end it.
  ValueSubkeyRangeSet subkeys;
  subkeys.insert_range(0, 1);
  const KeyPair b_key = net.nodes[kDnReader]->key_pair();
  const KeyPair c_key = net.nodes[kDnInspector]->key_pair();
  auto placed = run(kDnReader, rpc(kDnReader)->rpc_call_watch_value(to(kDnReader, holder), opaque, subkeys, 0, 5, b_key,
                                                                    std::nullopt));
  ASSERT_TRUE(dn_answered(placed));
  ASSERT_TRUE((*placed)->reply.accepted);
  const std::uint64_t id = (*placed)->reply.watch_id;
  ASSERT_NE(id, 0u);
  auto watch_held = [&] {
    auto remote = storage(holder)->remote_record_store();
    return remote && remote->with_inner([&](auto&, InboundWatches& w, auto&) { return w.contains_watch_id(id); });
  };
  ASSERT_TRUE(watch_held());
  auto stolen = run(kDnInspector, rpc(kDnInspector)->rpc_call_watch_value(to(kDnInspector, holder), opaque, {}, 0, 0,
                                                                          c_key, id));
  ASSERT_TRUE(dn_answered(stolen));
  EXPECT_EQ((*stolen)->reply.expiration, 0u);
  EXPECT_TRUE(watch_held()) << "another node's cancel ended the watch";
  auto cancelled = run(kDnReader, rpc(kDnReader)->rpc_call_watch_value(to(kDnReader, holder), opaque, {}, 0, 0, b_key, id));
  ASSERT_TRUE(dn_answered(cancelled));
  EXPECT_TRUE((*cancelled)->reply.accepted);
  EXPECT_EQ((*cancelled)->reply.watch_id, id);
  EXPECT_FALSE(watch_held());

  // B's storage manager watches the record through its own watch check; A's next write reaches
  // B's application as one change with the new value.
  auto opened = run(kDnReader, storage(kDnReader)->open_record(key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // B first reads what the network holds: a watch taken anew inspects the record and reports
  // whatever is newer there than B's own copy, which would otherwise be A's first value, seen by
  // that inspection when it reads the network before A's second write lands.
  auto current = run(kDnReader, storage(kDnReader)->get_value(key, 0, true));
  ASSERT_TRUE(current.has_value() && current->has_value()) << "B could not read the first value";
  ASSERT_EQ((*current)->data, (Bytes{'o', 'n', 'e'}));
  OutboundWatchParameters params;
  params.count = 3;
  params.subkeys = subkey_range_set_single(0);
  params.safety_selection = Sequencing::PreferUnordered;
  storage(kDnReader)->set_desired_watch(key, params);
  const bool placed_by_b = net.wait_until(
      [&] {
        return storage(kDnReader)->with_outbound_watches([&](OutboundWatchManager& m) {
          auto* w = outbound_watches_get(m, opaque);
          return w && w->state && !w->state->nodes.empty();
        });
      },
      std::chrono::seconds(30), {}, false);
  ASSERT_TRUE(placed_by_b) << "B's watch was not placed";
  ASSERT_TRUE(run(kDnWriter, storage(kDnWriter)->set_value(key, 0, Bytes{'t', 'w', 'o'}, std::nullopt)).has_value());
  auto is_change = [&](const BriselUpdate& u) {
    const auto* c = std::get_if<BriselValueChange>(&u.detail);
    return c && c->key.opaque_record_key() == opaque && !c->subkeys.empty();
  };
  ASSERT_TRUE(net.nodes[kDnReader]->updates->wait_for(is_change, std::chrono::seconds(30))) << "B was not told";
  std::lock_guard lock(net.nodes[kDnReader]->updates->mutex);
  for (const auto& u : net.nodes[kDnReader]->updates->updates) {
    if (!is_change(u)) continue;
    const auto& c = std::get<BriselValueChange>(u.detail);
    EXPECT_EQ(c.subkeys, subkey_range_set_single(0));
    ASSERT_TRUE(c.value.has_value());
    EXPECT_EQ(c.value->data, (Bytes{'t', 'w', 'o'}));
    EXPECT_EQ(c.value->seq, std::optional<ValueSeqNum>(1));
    break;
  }
}


// A mailbox-shaped record: its owner O holds two subkeys, one member M two more; the record's
// encryption key is given, not drawn. O watches the member's subkeys; M writes them from its own
// node without reading first, and O's application is told of each message once, with its value.
// A third node X, neither owner nor member, cannot write there.
TEST_F(DhtNetns, AMailboxOwnerIsToldOfEachMessageItsMemberWrites) {
  if (auto reason = NetnsHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  bring_up();
  if (HasFatalFailure()) return;
  constexpr std::size_t kOwner = kDnWriter, kMember = kDnReader, kStranger = kDnInspector;
  auto brs0 = net.nodes[kMember]->registry->lookup<Crypto>()->brs0();
  const KeyPair member = brs0->generate_keypair();
  const KeyPair stranger = brs0->generate_keypair();
  auto member_id = storage(kOwner)->generate_member_id(keypair_public_key(member));
  ASSERT_TRUE(member_id.has_value());
  const DHTSchema schema = DHTSchemaSMPL{2, {DHTSchemaSMPLMember{member_id->value, 2}}};
  const SharedSecret encryption{CRYPTO_KIND_BRS0, BareSharedSecret(Bytes(32, 0x37))};
  auto created = run(kOwner, storage(kOwner)->create_record(CRYPTO_KIND_BRS0, schema, std::nullopt,
                                                            Sequencing::PreferUnordered, encryption));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  const RecordKey key = created->key;
  const OpaqueRecordKey opaque = key.opaque_record_key();
  // The owner publishes its own half first, as the messenger does.
  ASSERT_TRUE(run(kOwner, storage(kOwner)->set_value(key, 0, Bytes{'h', 'i'}, std::nullopt)).has_value());

  ValueSubkeyRangeSet member_subkeys;
  member_subkeys.insert_range(2, 3);
  OutboundWatchParameters params;
  params.count = 10;
  params.subkeys = member_subkeys;
  params.safety_selection = Sequencing::PreferUnordered;
  storage(kOwner)->set_desired_watch(key, params);
  ASSERT_TRUE(net.wait_until(
      [&] {
        return storage(kOwner)->with_outbound_watches([&](OutboundWatchManager& m) {
          auto* w = outbound_watches_get(m, opaque);
          return w && w->state && w->state->nodes.size() >= 1;
        });
      },
      std::chrono::seconds(30), {}, false))
      << "the owner's watch was not placed";

  auto changes_seen = [&] {
    std::vector<BriselValueChange> out;
    std::lock_guard lock(net.nodes[kOwner]->updates->mutex);
    for (const auto& u : net.nodes[kOwner]->updates->updates) {
      const auto* c = std::get_if<BriselValueChange>(&u.detail);
      if (c && c->key.opaque_record_key() == opaque && !c->subkeys.empty()) out.push_back(*c);
    }
    return out;
  };
  auto wait_changes = [&](std::size_t n) {
    return net.nodes[kOwner]->updates->wait_for(
        [&](const BriselUpdate&) {
          std::size_t count = 0;
          for (const auto& u : net.nodes[kOwner]->updates->updates) {
            const auto* c = std::get_if<BriselValueChange>(&u.detail);
            count += c && c->key.opaque_record_key() == opaque && !c->subkeys.empty();
          }
          return count >= n;
        },
        std::chrono::seconds(30));
  };

  // M opens the record with its member key and writes its first slot, never having read it.
  auto opened = run(kMember, storage(kMember)->open_record(key, member, Sequencing::PreferUnordered));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto first = run(kMember, storage(kMember)->set_value(key, 2, Bytes{'m', '1'}, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(wait_changes(1)) << "the owner was not told of the first message";
  auto second = run(kMember, storage(kMember)->set_value(key, 2, Bytes{'m', '2'}, std::nullopt));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(wait_changes(2)) << "the owner was not told of the second message";
  EXPECT_FALSE(storage(kMember)->has_offline_subkey_writes());

  const auto changes = changes_seen();
  ASSERT_EQ(changes.size(), 2u);
  const Bytes expected[] = {Bytes{'m', '1'}, Bytes{'m', '2'}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(changes[i].subkeys, subkey_range_set_single(2)) << i;
    EXPECT_EQ(changes[i].count, 9u - i) << i;
    ASSERT_TRUE(changes[i].value.has_value()) << i;
    EXPECT_EQ(changes[i].value->data, expected[i]) << i;
    EXPECT_EQ(changes[i].value->seq, std::optional<ValueSeqNum>(static_cast<ValueSeqNum>(i))) << i;
    EXPECT_EQ(changes[i].value->writer, keypair_public_key(member)) << i;
  }
  // What O now reads from the network is M's second message.
  auto got = run(kOwner, storage(kOwner)->get_value(key, 2, true));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->data, (Bytes{'m', '2'}));

  // X holds no member key of this record: its write is refused before anything leaves the node.
  ASSERT_TRUE(run(kStranger, storage(kStranger)->open_record(key, stranger, Sequencing::PreferUnordered)).has_value());
  auto forged = run(kStranger, storage(kStranger)->set_value(key, 2, Bytes{'x'}, std::nullopt));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().to_string().find("failed schema validation: " + typed_key_display(opaque) + ":2") != std::string::npos,
            true)
      << forged.error().to_string();
  EXPECT_FALSE(storage(kStranger)->has_offline_subkey_writes());
  EXPECT_EQ(changes_seen().size(), 2u);
}

}  // namespace
}  // namespace brisel
