// The value fanouts between test nodes on the in-process wire: honest nodes keep a real remote
// record store (SQLite files); personas answer as scripted (silent, refusing, stale, forged,
// far-peered, garbled, returning newer or competing values). A set reaches the set count with the
// descriptor sent only where it is asked for, a get from another node reads it back; every bad
// answer is a verdict on its node and never ends the fanout or enters its result; a shutdown ends
// the fanout with "fanout cancelled".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/storage_manager_rpc_api.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_fanout_double.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-core/tests/record_store/record_store_fixture.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

Brs0CryptoSystem& vf_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

struct VfBox {
  rs_test::StoreTables tables{"remote"};
  std::optional<RemoteRecordStore> remote;
  RecordLockTable locks{"vf-node"};
};

// The storage side of an honest node: a real remote record store.
class VfStorage final : public BriselComponent, public StorageManagerRPCAPI {
 public:
  VfStorage(const BriselComponentRegistry& r, std::shared_ptr<VfBox> box) : BriselComponent(r), box_(std::move(box)) {}
  std::string_view name() const override { return "VfStorage"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }
  std::optional<LocalRecordStore> local_record_store() override { return std::nullopt; }
  std::optional<RemoteRecordStore> remote_record_store() override { return box_->remote; }
  RecordLockTable& record_lock_table() override { return box_->locks; }
  boost::asio::awaitable<APIResult<NetworkResult<void>>> inbound_value_changed(
      OpaqueRecordKey, ValueSubkeyRangeSet, std::uint32_t, std::shared_ptr<const SignedValueData>, NodeId,
      std::uint64_t) override {
    co_return Err(BriselAPIError::unimplemented("value changes"));
  }
  boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin(
      OpaqueRecordKey, std::optional<SignedValueDescriptor>, bool, MemberId) override {
    co_return Err(BriselAPIError::unimplemented("inbound transactions"));
  }
  boost::asio::awaitable<Result<NetworkResult<InboundTransactCommandResult>, InboundTransactCommandError>>
  inbound_transact_command(OpaqueRecordKey, std::uint64_t, TransactCommandKind, std::optional<ValueSubkey>,
                           std::optional<std::vector<std::optional<ValueSeqNum>>>,
                           std::shared_ptr<const SignedValueData>) override {
    co_return Err(InboundTransactCommandError{BriselAPIError::unimplemented("inbound transactions")});
  }

 private:
  std::shared_ptr<VfBox> box_;
};

// A record of `owner` with schema DFLT(2): its signed descriptor and its key.
struct VfRecord {
  KeyPair owner = vf_brs0().generate_keypair();
  SignedValueDescriptor descriptor;
  OpaqueRecordKey key;
  VfRecord() {
    descriptor.owner = keypair_public_key(owner);
    descriptor.schema_data = encode_dht_schema(DHTSchemaDFLT{2});
    descriptor.signature = *vf_brs0().sign(keypair_public_key(owner), keypair_secret_key(owner), descriptor.schema_data);
    Bytes input{'B', 'R', 'S', '0'};
    input.insert(input.end(), descriptor.owner.value.bytes.begin(), descriptor.owner.value.bytes.end());
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(vf_brs0().generate_hash(input).value.view())};
  }
  // Signed by `signer` (the owner by default) as written by `writer` (the signer by default).
  std::shared_ptr<const SignedValueData> value(ValueSeqNum seq, std::string_view text, const KeyPair* signer = nullptr,
                                               ValueSubkey subkey = 0) const {
    const KeyPair& w = signer ? *signer : owner;
    auto evd = *EncryptedValueData::create(seq, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                            keypair_public_key(w), std::nullopt);
    auto sig = *vf_brs0().sign(keypair_public_key(w), keypair_secret_key(w), value_signature_payload(evd, descriptor.owner, subkey));
    return std::make_shared<const SignedValueData>(SignedValueData{std::move(evd), std::move(sig)});
  }
  // The owner's value whose signature is then spoiled.
  std::shared_ptr<const SignedValueData> forged(ValueSeqNum seq, std::string_view text) const {
    auto v = *value(seq, text);
    v.signature.value.bytes[0] ^= 0xff;
    return std::make_shared<const SignedValueData>(std::move(v));
  }
};

// Whether a message of the target holds the fragment.
bool vf_logged(const testing::LogCapture& logs, std::string_view target, std::string_view fragment) {
  for (const auto& e : logs.events()) {
    if (e.target == target && e.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::uint8_t> vf_distance(const NodeId& id, const OpaqueRecordKey& key) {
  std::vector<std::uint8_t> d(32);
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(id.value.bytes[i] ^ key.value.bytes[i]);
  return d;
}

// A remote store's limits: small, and admitting watches (32 anonymous, 8 member; 2 s to 600 s).
RecordStoreLimits vf_limits() {
  RecordStoreLimits l = rs_test::small_limits();
  l.public_watch_limit = 32;
  l.member_watch_limit = 8;
  l.min_watch_expiration = 2'000'000;
  l.max_watch_expiration = 600'000'000;
  return l;
}

// `clock` null: the fanouts run on the runtime's own clock (an inspection that ends by running out
// of nodes finishes on its next 100 ms tick).
RPCProcessorOptions vf_options(const testing::ManualFanoutClock* clock, BriselConfigInternalDHT dht = {}) {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 400};
  if (clock) o.fanout_clock = clock->clock();
  o.dht_tuning = dht;
  return o;
}

// What a persona answers to one question; nothing: it keeps silent.
using VfScript = std::function<std::optional<RPCAnswerDetail>(const RPCQuestionDetail&)>;

// A persona's answer: its script's detail, or silence. Everything it uses is a parameter, kept in
// the coroutine's own frame.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> vf_persona_answer(std::weak_ptr<RPCProcessor> weak, VfScript script,
                                                                        std::atomic<int>* counter, RPCMessage message) {
  auto rpc = weak.lock();
  if (!rpc) co_return Err(RPCError::try_again("not started up"));
  const auto& q = std::get<RPCQuestion>(message.operation.kind.value);
  ++*counter;
  testing::test_notifier().notify();
  auto detail = script(q.detail);
  if (!detail) co_return NetworkResult<void>::value();
  // Built apart: an aggregate temporary inside the awaited call is destroyed twice by the compiler
  // in use.
  RPCAnswer answer{std::move(*detail)};
  co_return co_await rpc->answer(std::move(message), std::move(answer));
}

class ValueFanouts : public ::testing::Test {
 protected:
  static constexpr std::size_t kNodes = 11;

  // Every question sent to the client's peers runs to an end: the consensus count is out of reach
  // unless a test lowers it, so every node within the (wide) width is asked.
  explicit ValueFanouts(BriselConfigInternalDHT dht = exhaustive_dht()) : client_dht(dht) {
    client = std::make_unique<RpcWiredNode>(wire, vf_options(&clock, client_dht));
    client->publish_peer_info();
    EXPECT_TRUE(client->node.start_rpc().has_value());
    for (std::size_t i = 0; i < kNodes; ++i) {
      auto box = std::make_shared<VfBox>();
      auto node = std::make_unique<RpcWiredNode>(wire, vf_options(&clock), 2, [box](BriselComponentRegistry& r) {
        r.register_with<VfStorage>(box);
      });
      node->publish_peer_info_with({FourCC{"DHTV"}});
      EXPECT_TRUE(node->node.start_rpc().has_value());
      auto opened = node->node.run(RemoteRecordStore::open("remote", vf_limits(), *box->tables.record_table,
                                                           *box->tables.subkey_table, "vf-node",
                                                           std::make_shared<RecordStoreRecordLockTable>("vf-node")));
      EXPECT_TRUE(opened.has_value());
      if (opened) box->remote.emplace(std::move(*opened));
      std::lock_guard lock(node->script->mutex);
      node->script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value({});
      boxes.push_back(box);
      nodes.push_back(std::move(node));
    }
    for (auto& n : nodes) {
      client->know(*n);
      n->know(*client);
    }
  }

  static BriselConfigInternalDHT exhaustive_dht() {
    BriselConfigInternalDHT d;
    d.get_value_count = 100;
    d.set_value_count = 100;
    d.consensus_width = 32;
    return d;
  }

  // The remote nodes, closest to the record key first.
  std::vector<RpcWiredNode*> by_distance() {
    std::vector<RpcWiredNode*> out;
    for (auto& n : nodes) out.push_back(n.get());
    std::sort(out.begin(), out.end(), [&](RpcWiredNode* a, RpcWiredNode* b) {
      return vf_distance(a->id(), record.key) < vf_distance(b->id(), record.key);
    });
    return out;
  }

  // The node answers GetValueQ and SetValueQ by script from now on.
  void make_persona(RpcWiredNode& node, VfScript script) {
    std::weak_ptr<RPCProcessor> weak = node.node.rpc;
    std::atomic<int>* counter = &persona_questions;
    auto handler = [weak, script, counter](RPCMessage message) {
      return vf_persona_answer(weak, script, counter, std::move(message));
    };
    node.node.rpc->set_operation_handler("GetValueQ", handler);
    node.node.rpc->set_operation_handler("SetValueQ", handler);
  }

  ValueFanoutStart start() { return ValueFanoutStart{record.key, Sequencing::PreferUnordered, {}, stop_source.token()}; }

  APIResult<OutboundSetValueOutcome> set(std::shared_ptr<const SignedValueData> value) {
    OutboundSetValueRequest r{start(), 0, std::move(value), descriptor(),
                              [this](const NodeId& id) {
                                std::lock_guard lock(cache_mutex);
                                return cached.contains(id);
                              },
                              [this](const NodeId& id) {
                                std::lock_guard lock(cache_mutex);
                                cached.insert(id);
                              }};
    return client->node.run(outbound_set_value(*client->node.registry, std::move(r)));
  }
  APIResult<OutboundGetValueOutcome> get(std::shared_ptr<const SignedValueDescriptor> local_descriptor = nullptr,
                                         std::shared_ptr<const SignedValueData> local_value = nullptr) {
    OutboundGetValueRequest r{start(), 0, std::move(local_value), std::move(local_descriptor)};
    return client->node.run(outbound_get_value(*client->node.registry, std::move(r)));
  }
  // Stores the value at the node as an honest writer would.
  void seed(RpcWiredNode& node, const std::shared_ptr<const SignedValueData>& value) {
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{record.key, record.descriptor, 0}});
    auto got = client->node.run(client->node.rpc->dht_question_exchange(
        Destination::direct(client->know(node), Sequencing::PreferUnordered),
        RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, *value, record.descriptor}}, ctx, std::nullopt, "seed",
        FanoutWindDown::Hold{}));
    ASSERT_TRUE(got.has_value() && got->is_value());
  }
  std::shared_ptr<const SignedValueDescriptor> descriptor() const {
    return std::make_shared<const SignedValueDescriptor>(record.descriptor);
  }
  static bool has(const std::vector<NodeId>& ids, const NodeId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Declared first: what the nodes' handlers touch outlives the nodes.
  std::atomic<int> persona_questions{0};
  std::mutex cache_mutex;
  std::set<NodeId> cached;
  VfRecord record;
  StopSource stop_source;
  testing::ManualFanoutClock clock;
  BriselConfigInternalDHT client_dht;
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  std::unique_ptr<RpcWiredNode> client;
  std::vector<std::shared_ptr<VfBox>> boxes;
  std::vector<std::unique_ptr<RpcWiredNode>> nodes;
};

std::optional<RPCAnswerDetail> vf_get_answer(bool accepted, std::shared_ptr<const SignedValueData> value,
                                             PeerInfoList peers = {},
                                             std::optional<SignedValueDescriptor> descriptor = std::nullopt) {
  std::optional<SignedValueData> v;
  if (value) v = *value;
  auto a = RPCOperationGetValueA::create(accepted, std::move(v), std::move(peers), std::move(descriptor));
  if (!a) return std::nullopt;
  return RPCAnswerDetail{std::move(*a)};
}

std::optional<RPCAnswerDetail> vf_set_answer(bool accepted, bool need_descriptor,
                                             std::shared_ptr<const SignedValueData> value) {
  std::optional<SignedValueData> v;
  if (value) v = *value;
  auto a = RPCOperationSetValueA::create(accepted, need_descriptor, std::move(v), {});
  if (!a) return std::nullopt;
  return RPCAnswerDetail{std::move(*a)};
}

TEST_F(ValueFanouts, SetReachesEveryNodeAndAGetFromAnotherNodeReadsItBack) {
  auto value = record.value(0, "first words");
  auto written = set(value);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(written->fanout.kind, ValueFanoutKind::Exhausted);
  EXPECT_EQ(written->fanout.consensus_nodes.size(), kNodes);
  ASSERT_TRUE(written->value);
  EXPECT_EQ(*written->value, *value);
  // Every node asked for the descriptor once and has it noted now.
  EXPECT_EQ(cached.size(), kNodes);
  for (auto& box : boxes) EXPECT_TRUE(box->remote->contains_record(record.key));

  // A second write sends no descriptor: every node is known to hold it.
  testing::LogCapture logs;
  auto second = set(record.value(1, "second words"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->fanout.consensus_nodes.size(), kNodes);
  EXPECT_FALSE(vf_logged(logs, "dht", "+senddesc"));

  // Another node, knowing nothing of the record, reads the newest value and the descriptor.
  auto got = get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->value && got->descriptor);
  EXPECT_EQ(got->value->value_data, record.value(1, "second words")->value_data);
  EXPECT_EQ(*got->descriptor, record.descriptor);
  EXPECT_EQ(got->fanout.consensus_nodes.size(), kNodes);
}

TEST_F(ValueFanouts, GetPersonasAreVerdictsOnTheirNodesOnly) {
  auto honest = record.value(2, "the value");
  for (auto& n : nodes) seed(*n, honest);
  const KeyPair stranger = vf_brs0().generate_keypair();
  auto order = by_distance();
  // The farthest node's peer info: farther from the key than any other node.
  const PeerInfoPtr far_peer = order.back()->peer_info;
  VfRecord other;
  struct Persona {
    std::string what;
    VfScript script;
    bool in_value_nodes;
  };
  const std::vector<Persona> personas = {
      {"silent", [](const RPCQuestionDetail&) { return std::optional<RPCAnswerDetail>{}; }, false},
      {"refuser", [=, this](const RPCQuestionDetail&) { return vf_get_answer(false, honest, {}, record.descriptor); }, false},
      {"stale", [=, this](const RPCQuestionDetail&) { return vf_get_answer(true, record.value(1, "older"), {}, record.descriptor); },
       true},
      {"bad signature on a newer value",
       [=, this](const RPCQuestionDetail&) { return vf_get_answer(true, record.forged(9, "forged"), {}, record.descriptor); }, false},
      {"a non-member writer",
       [=, this](const RPCQuestionDetail&) { return vf_get_answer(true, record.value(9, "intruder", &stranger), {}, record.descriptor); },
       false},
      {"far peers", [=, this](const RPCQuestionDetail&) { return vf_get_answer(true, honest, {far_peer}, record.descriptor); }, false},
      {"another record's descriptor and value",
       [=, this](const RPCQuestionDetail&) { return vf_get_answer(true, other.value(9, "elsewhere"), {}, other.descriptor); }, false},
      {"an answer of another kind", [=, this](const RPCQuestionDetail&) { return vf_set_answer(true, false, nullptr); }, false},
  };
  ASSERT_LT(personas.size(), order.size());
  for (std::size_t i = 0; i < personas.size(); ++i) make_persona(*order[i], personas[i].script);
  testing::LogCapture logs;
  auto got = get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->value);
  EXPECT_EQ(got->value->value_data, honest->value_data);
  EXPECT_EQ(*got->descriptor, record.descriptor);
  EXPECT_EQ(got->fanout.kind, ValueFanoutKind::Exhausted);
  for (std::size_t i = 0; i < personas.size(); ++i) {
    EXPECT_FALSE(has(got->fanout.consensus_nodes, order[i]->id())) << personas[i].what;
    EXPECT_EQ(has(got->fanout.value_nodes, order[i]->id()), personas[i].in_value_nodes) << personas[i].what;
  }
  for (std::size_t i = personas.size(); i < order.size(); ++i) EXPECT_TRUE(has(got->fanout.consensus_nodes, order[i]->id()));
  EXPECT_TRUE(logs.contains("network_result", "GetValue missed, fanout call returned peers 0"));
}

// Inspection personas: an answer with more numbers than subkeys asked, a refusal that carries
// numbers, an answer without numbers and one with too few each count against their own node only;
// the inspection goes on and the honest nodes settle every subkey.
TEST_F(ValueFanouts, InspectPersonasAreVerdictsOnTheirNodesOnly) {
  auto honest = record.value(2, "the value");
  for (auto& n : nodes) seed(*n, honest);
  auto order = by_distance();
  auto inspect_answer = [](bool accepted, ValueSeqNumList seqs, const SignedValueDescriptor& descriptor) {
    auto a = RPCOperationInspectValueA::create(accepted, std::move(seqs), {}, descriptor);
    return a ? std::optional<RPCAnswerDetail>(RPCAnswerDetail{std::move(*a)}) : std::nullopt;
  };
  struct Persona {
    std::string what;
    ValueSeqNumList seqs;
    bool accepted;
    SignedValueDescriptor descriptor;
  };
  // An answer carrying another record's descriptor fails the asker's checks and is dropped as it
  // arrives: that node counts nowhere and its descriptor never stands for the record.
  const VfRecord other;
  const std::vector<Persona> personas = {
      {"more numbers than subkeys asked", {9, 9, 9}, true, record.descriptor},
      {"a refusal with numbers", {9, 9}, false, record.descriptor},
      {"no numbers", {}, true, record.descriptor},
      {"too few numbers", {9}, true, record.descriptor},
      {"another record's descriptor", {9, 9}, true, other.descriptor},
  };
  for (std::size_t i = 0; i < personas.size(); ++i) {
    std::weak_ptr<RPCProcessor> weak = order[i]->node.rpc;
    const VfScript script = [=](const RPCQuestionDetail&) {
      return inspect_answer(personas[i].accepted, personas[i].seqs, personas[i].descriptor);
    };
    order[i]->node.rpc->set_operation_handler("InspectValueQ", [weak, script, this](RPCMessage message) {
      return vf_persona_answer(weak, script, &persona_questions, std::move(message));
    });
  }
  ValueSubkeyRangeSet both;
  both.insert_range(0, 1);
  testing::LogCapture logs;
  OutboundInspectValueRequest request{start(), both, {}, false};
  // An inspection that runs out of nodes ends on its next tick: the ticks are given, a few at a
  // time, far short of the fanout's time-out.
  auto running = client->node.start(outbound_inspect_value(*client->node.registry, std::move(request)));
  for (int tick = 0; tick < 40 && running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++tick) {
    clock.advance(100'000);
  }
  ASSERT_TRUE(testing::rpc_ready(running));
  auto got = running.get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(persona_questions.load(), static_cast<int>(personas.size()));
  ASSERT_EQ(got->inspection.seqs, (ValueSeqNumList{2, std::nullopt}));
  ASSERT_EQ(got->subkey_results.size(), 2u);
  for (std::size_t i = 0; i < personas.size(); ++i) {
    for (const auto& r : got->subkey_results) {
      EXPECT_FALSE(has(r.value_nodes, order[i]->id())) << personas[i].what;
      EXPECT_FALSE(has(r.consensus_nodes, order[i]->id())) << personas[i].what;
    }
  }
  for (std::size_t i = personas.size(); i < order.size(); ++i) {
    EXPECT_TRUE(has(got->subkey_results[0].consensus_nodes, order[i]->id()));
  }
  EXPECT_TRUE(logs.contains("network_result", "InspectValue missed, fanout call returned peers 0"));
  EXPECT_TRUE(logs.contains("network_result", "InspectValue returned no seq, fanout call returned peers 0"));
  EXPECT_TRUE(logs.contains("network_result", "wrong number of seqs returned 1 (wanted 2)"));
}

TEST_F(ValueFanouts, SetAdoptsANewerValidValueAndIgnoresAForgedOne) {
  auto order = by_distance();
  auto newer = record.value(5, "written elsewhere");
  make_persona(*order[0], [=, this](const RPCQuestionDetail&) { return vf_set_answer(true, false, record.forged(9, "forged")); });
  make_persona(*order[1], [=, this](const RPCQuestionDetail&) { return vf_set_answer(true, false, newer); });
  make_persona(*order[2], [=, this](const RPCQuestionDetail&) { return vf_set_answer(false, true, nullptr); });
  testing::LogCapture logs;
  auto written = set(record.value(0, "mine"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_TRUE(written->value);
  EXPECT_EQ(written->value->value_data, newer->value_data);
  EXPECT_FALSE(has(written->fanout.value_nodes, order[0]->id()));
  EXPECT_TRUE(has(written->fanout.consensus_nodes, order[1]->id()));
  EXPECT_FALSE(has(written->fanout.value_nodes, order[2]->id()));
  // The honest nodes were offered the newer value and hold it.
  for (std::size_t i = 3; i < order.size(); ++i) EXPECT_TRUE(has(written->fanout.consensus_nodes, order[i]->id()));
  // The forged value is refused with the answer, before the fanout sees it.
  EXPECT_FALSE(vf_logged(logs, "stor", "SetValue got value back but validation failed, marking as invalid: "));
  EXPECT_TRUE(vf_logged(logs, "network_result", "Got 'need_descriptor' from node that did not accept: node="));
  auto got = get(descriptor());
  ASSERT_TRUE(got.has_value() && got->value);
  EXPECT_EQ(got->value->value_data, newer->value_data);
}

// Two values of one sequence number: the fanout settles on the greater bytes, whichever side
// holds them, instead of swapping the value between the nodes.
TEST_F(ValueFanouts, SameSequenceNumberWithOtherBytesSettlesOnTheGreater) {
  auto mine = record.value(3, "mine");
  auto theirs = record.value(3, "theirs");
  const bool theirs_greater = theirs->value_data.message_bytes() > mine->value_data.message_bytes();
  auto order = by_distance();
  make_persona(*order[0], [=, this](const RPCQuestionDetail&) { return vf_set_answer(true, false, theirs); });
  auto written = set(mine);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(written->value->value_data, (theirs_greater ? theirs : mine)->value_data);
  EXPECT_EQ(has(written->fanout.consensus_nodes, order[0]->id()), theirs_greater);
  EXPECT_TRUE(has(written->fanout.value_nodes, order[0]->id()));
}

TEST_F(ValueFanouts, ShutdownDuringTheFanoutEndsItAsCancelled) {
  for (auto& n : nodes) make_persona(*n, [](const RPCQuestionDetail&) { return std::optional<RPCAnswerDetail>{}; });
  OutboundGetValueRequest r{start(), 0, nullptr, nullptr};
  auto running = client->node.start(outbound_get_value(*client->node.registry, std::move(r)));
  ASSERT_TRUE(testing::test_notifier().wait_until([&] { return persona_questions.load() >= 1; }, std::chrono::seconds(5)));
  stop_source = StopSource{};
  ASSERT_TRUE(testing::rpc_ready(running));
  auto got = running.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), BriselAPIError::generic("fanout cancelled"));
}

class ValueFanoutsDefault : public ValueFanouts {
 protected:
  ValueFanoutsDefault() : ValueFanouts(BriselConfigInternalDHT{}) {}
};

TEST_F(ValueFanoutsDefault, TheDefaultCountsEndAtConsensusAndSilentNodesNeverEndAFanout) {
  auto written = set(record.value(0, "hello"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(written->fanout.kind, ValueFanoutKind::Consensus);
  EXPECT_GE(written->fanout.consensus_nodes.size(), 5u);
  // Every node but two goes silent: the read still ends, with the two holders' value.
  auto order = by_distance();
  std::vector<RpcWiredNode*> holders;
  for (auto* n : order) {
    auto* box = boxes[static_cast<std::size_t>(std::find_if(nodes.begin(), nodes.end(), [&](auto& p) { return p.get() == n; }) -
                                               nodes.begin())]
                    .get();
    if (holders.size() < 2 && box->remote->contains_record(record.key)) {
      holders.push_back(n);
      continue;
    }
    make_persona(*n, [](const RPCQuestionDetail&) { return std::optional<RPCAnswerDetail>{}; });
  }
  ASSERT_EQ(holders.size(), 2u);
  auto got = get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->value);
  EXPECT_EQ(got->value->value_data, record.value(0, "hello")->value_data);
  EXPECT_EQ(got->fanout.kind, ValueFanoutKind::Exhausted);
  EXPECT_EQ(got->fanout.consensus_nodes.size(), 2u);
}

// The default counts with a width past every node: only the consensus rule stops the questions.
class ValueFanoutsWide : public ValueFanouts {
 protected:
  ValueFanoutsWide() : ValueFanouts(wide()) {}
  static BriselConfigInternalDHT wide() {
    BriselConfigInternalDHT d;
    d.consensus_width = 32;
    return d;
  }
  // The questions of kind Q the client put on the wire, once its stopped lanes have wound down.
  template <class Q>
  std::uint64_t sent() {
    EXPECT_TRUE(client->node.rpc->fanout_wind_down()->wait_drained(std::chrono::seconds(5)));
    return client->node.rpc->dht_questions_sent<Q>();
  }
};

// With every node taking the value, a set asks no more than its lanes and one fewer than its count
// (6 + 5 - 1) and a get no more than 5 + 3 - 1, out of eleven nodes any of which could count.
TEST_F(ValueFanoutsWide, AgreeingNodesAreAskedNoMoreThanTheLanesAndTheCountAllow) {
  const auto set_before = sent<RPCOperationSetValueQ>();
  auto written = set(record.value(0, "counted"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(written->fanout.kind, ValueFanoutKind::Consensus);
  EXPECT_EQ(written->fanout.consensus_nodes.size(), 5u);
  const auto set_questions = sent<RPCOperationSetValueQ>() - set_before;
  EXPECT_GE(set_questions, 5u);
  EXPECT_LE(set_questions, 10u);
  // The questions went to the closest nodes first; the read starts once each of them holds the
  // value, so that every node it asks has it.
  auto order = by_distance();
  auto holds = [&](RpcWiredNode* n) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].get() == n) return boxes[i]->remote->contains_record(record.key);
    }
    return false;
  };
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] {
        for (std::size_t i = 0; i < set_questions && i < order.size(); ++i) {
          if (!holds(order[i])) return false;
        }
        return true;
      },
      std::chrono::seconds(5)));

  const auto get_before = sent<RPCOperationGetValueQ>();
  auto got = get(descriptor());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->value);
  EXPECT_EQ(got->value->value_data, record.value(0, "counted")->value_data);
  EXPECT_EQ(got->fanout.kind, ValueFanoutKind::Consensus);
  EXPECT_EQ(got->fanout.consensus_nodes.size(), 3u);
  const auto get_questions = sent<RPCOperationGetValueQ>() - get_before;
  EXPECT_GE(get_questions, 3u);
  EXPECT_LE(get_questions, 7u);
}

}  // namespace
}  // namespace brisel

// ---- the storage manager's get and set over the same nodes ----

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/events/brisel_update.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel {
namespace {

// A client node with a real storage manager on SQLite files beside its RPC processor.
class StorageValues : public ValueFanouts {
 protected:
  StorageValues() : ValueFanouts(BriselConfigInternalDHT{}) {
    auto dir = scratch;
    auto secrets = secret_store;
    owner = std::make_unique<RpcWiredNode>(wire, vf_options(nullptr), 2, [dir, secrets](BriselComponentRegistry& r) {
      // The test node's configuration names no folder: the tables go to the scratch folder.
      auto config = std::const_pointer_cast<BriselConfig>(r.config());
      config->table_store.directory = (dir->path() / "tables").string();
      r.register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
      StorageManagerOptions o;
      o.hardware_threads = 2;
      o.routines = std::make_shared<StorageTaskRoutines>();
      r.register_with<StorageManager>(std::move(o));
    });
    owner->publish_peer_info();
    EXPECT_TRUE(owner->node.start_rpc().has_value());
    for (auto& n : nodes) {
      owner->know(*n);
      n->know(*owner);
    }
    auto& registry = *owner->node.registry;
    manager = registry.lookup<StorageManager>();
    EXPECT_TRUE(owner->node.run(registry.lookup<Crypto>()->init()).has_value());
    EXPECT_TRUE(owner->node.run(registry.lookup<TableStore>()->init()).has_value());
    EXPECT_TRUE(owner->node.run(manager->init()).has_value());
    manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  }
  ~StorageValues() override {
    auto& registry = *owner->node.registry;
    owner->node.run(manager->terminate());
    auto store = registry.lookup<TableStore>();
    owner->node.run(store->pre_terminate());
    owner->node.run(store->terminate());
    manager.reset();
  }
  template <class T>
  T sm(boost::asio::awaitable<T> op) {
    return owner->node.run(std::move(op));
  }
  DHTRecordDescriptor create(std::optional<SharedSecret> encryption_key = std::nullopt) {
    auto created = sm(manager->create_record(CRYPTO_KIND_BRS0, DHTSchemaDFLT{2}, std::nullopt, Sequencing::PreferUnordered,
                                             std::move(encryption_key)));
    EXPECT_TRUE(created.has_value());
    return *created;
  }
  APIResult<std::optional<ValueData>> set_text(const RecordKey& key, ValueSubkey subkey, std::string_view text,
                                               std::optional<SetDHTValueOptions> options = std::nullopt) {
    return sm(manager->set_value(key, subkey, Bytes(text.begin(), text.end()), std::move(options)));
  }
  // What the remote nodes hold of the subkey, as stored bytes.
  std::vector<Bytes> held(const OpaqueRecordKey& key, ValueSubkey subkey) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto got = nodes[i]->node.run(boxes[i]->remote->get_subkey(key, subkey, false));
      if (got && *got && (*got)->value) out.push_back((*(*got)->value)->value_data.message_bytes());
    }
    return out;
  }

  std::shared_ptr<test::ScratchDir> scratch = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secret_store = std::make_shared<test::MemorySecretStore>();
  std::unique_ptr<RpcWiredNode> owner;
  std::shared_ptr<StorageManager> manager;
};

TEST_F(StorageValues, SetThenForcedGetRoundTripsAnEncryptedValueAndTheNodesHoldOnlyCiphertext) {
  const auto record = create();
  ASSERT_TRUE(record.key.encryption_key.has_value());
  testing::LogCapture logs;
  auto written = set_text(record.key, 0, "a secret line");
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_FALSE(written->has_value());
  const auto stored = held(record.key.opaque_record_key(), 0);
  ASSERT_GE(stored.size(), 5u);
  const std::string plain = "a secret line";
  for (const auto& b : stored) {
    EXPECT_EQ(std::search(b.begin(), b.end(), plain.begin(), plain.end()), b.end());
  }
  auto got = sm(manager->get_value(record.key, 0, true));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->data, Bytes(plain.begin(), plain.end()));
  EXPECT_EQ((*got)->seq, std::optional<std::uint32_t>(0));
  // The record's node list keeps at most the consensus width.
  auto kept = manager->get_value_nodes(record.key.opaque_record_key());
  ASSERT_TRUE(kept.has_value());
  EXPECT_GE(kept->size(), 5u);
  EXPECT_LE(kept->size(), 10u);
  // Neither the encryption key nor the plain text reached a log line.
  const std::string key_text = bare_key_to_text(record.key.encryption_key->view());
  ASSERT_FALSE(logs.events().empty());
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(key_text), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(plain), std::string::npos) << e.message;
  }
}

TEST_F(StorageValues, SequenceNumbersOfSuccessiveWritesAndTheSizeBound) {
  const auto record = create();
  const auto key = record.key;
  ASSERT_TRUE(set_text(key, 0, "one").has_value());
  ASSERT_TRUE(set_text(key, 0, "two").has_value());
  const auto before = held(key.opaque_record_key(), 0);
  ASSERT_FALSE(before.empty());
  // An unchanged rewrite keeps its number and sends the stored bytes again: every node holds bytes
  // some node held before (the rewrite may reach nodes the last write missed; nothing is signed anew).
  ASSERT_TRUE(set_text(key, 0, "two").has_value());
  const auto after = held(key.opaque_record_key(), 0);
  EXPECT_GE(after.size(), before.size());
  for (const auto& bytes : after) EXPECT_NE(std::find(before.begin(), before.end(), bytes), before.end());
  auto got = sm(manager->get_value(key, 0, false));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->seq, std::optional<std::uint32_t>(1));
  // The size bound of a value's data: 32768 bytes are stored and read back from the network,
  // one more byte is refused before anything is encrypted or signed.
  auto largest = sm(manager->set_value(key, 1, Bytes(32768, 'x'), std::nullopt));
  ASSERT_TRUE(largest.has_value()) << largest.error().to_string();
  auto full = sm(manager->get_value(key, 1, true));
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->data, Bytes(32768, 'x'));
  EXPECT_EQ(sm(manager->set_value(key, 1, Bytes(32769, 'x'), std::nullopt)).error(), BriselAPIError::generic("invalid size"));
  // A subkey the schema lacks names the record by its opaque key only.
  auto refused = set_text(key, 7, "nowhere");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            BriselAPIError::generic("failed schema validation: " + typed_key_display(key.opaque_record_key()) + ":7"));
}

TEST_F(StorageValues, OfflineWritesAreQueuedOrRefusedAndClosedRecordsAreNamedByTheirOpaqueKey) {
  const auto record = create();
  manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, false});
  auto queued = set_text(record.key, 0, "while away");
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(manager->has_offline_subkey_writes());
  SetDHTValueOptions no_offline{std::nullopt, AllowOffline{false}};
  EXPECT_EQ(set_text(record.key, 1, "refused", no_offline).error(), BriselAPIError::try_again("offline, try again later"));
  // A stored value answers without the network; a forced read needs it.
  auto local = sm(manager->get_value(record.key, 0, false));
  ASSERT_TRUE(local.has_value() && local->has_value());
  EXPECT_EQ(sm(manager->get_value(record.key, 0, true)).error(), BriselAPIError::try_again("offline, try again later"));
  ASSERT_TRUE(sm(manager->close_record(record.key)).has_value());
  const auto not_open =
      BriselAPIError::invalid_argument("record not open", "record_key", typed_key_display(record.key.opaque_record_key()));
  EXPECT_EQ(sm(manager->get_value(record.key, 0, true)).error(), not_open);
  EXPECT_EQ(set_text(record.key, 0, "closed").error(), not_open);
  EXPECT_EQ(sm(manager->inspect_record(record.key, {}, InspectScope::LocalOnly)).error(), not_open);
}

// A network read learns something only from the nodes that answer. When none does, a stored value
// is no answer of the network (a force-refreshed read of it would hand back what the network may
// have replaced), and no value is no proof of none: the read fails as one while offline does. A
// node that answers without a value is an answer, and the stored value stands.
TEST_F(StorageValues, AReadThatNoNodeAnswersFailsRatherThanPassingTheStoredValueOrNoneForTheNetworks) {
  const auto record = create();
  const std::string stored = "stored here";
  ASSERT_TRUE(set_text(record.key, 0, stored).has_value());
  const auto silent = [](const RPCQuestionDetail&) { return std::optional<RPCAnswerDetail>{}; };
  const auto empty_handed = [](const RPCQuestionDetail&) { return vf_get_answer(true, nullptr); };
  struct Case {
    const char* name;
    bool one_answers_empty_handed;
    ValueSubkey subkey;
    bool force;
    bool fails;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"refresh of a stored value, every node silent", false, 0, true, true, std::nullopt},
      {"read of a subkey never stored, every node silent", false, 1, false, true, std::nullopt},
      {"refresh of a stored value, one node holds none", true, 0, true, false, stored},
      {"read of a subkey never stored, one node holds none", true, 1, false, false, std::nullopt},
  };
  // The one that answers is the closest to the key: a fanout done with the nearer ones never asks
  // the farthest.
  const OpaqueRecordKey opaque = record.key.opaque_record_key();
  std::size_t closest = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (vf_distance(nodes[i]->id(), opaque) < vf_distance(nodes[closest]->id(), opaque)) closest = i;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      make_persona(*nodes[i], c.one_answers_empty_handed && i == closest ? VfScript(empty_handed) : VfScript(silent));
    }
    auto got = sm(manager->get_value(record.key, c.subkey, c.force));
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), BriselAPIError::try_again("no node answered, try again later"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_EQ(got->has_value(), c.read.has_value());
      if (c.read) {
        EXPECT_EQ((*got)->data, Bytes(c.read->begin(), c.read->end()));
      }
    }
  }
  // The stored value is still there for a read that does not ask the network.
  auto local = sm(manager->get_value(record.key, 0, false));
  ASSERT_TRUE(local.has_value() && local->has_value());
  EXPECT_EQ((*local)->data, Bytes(stored.begin(), stored.end()));
}

// The open of a record not held here: nodes that answer without it make it missing; when none
// answers, nothing says so and the open fails as one while offline does.
TEST_F(StorageValues, OpeningARecordNoNodeAnswersForFailsRatherThanCallingItMissing) {
  auto key = sm(manager->get_record_key(DHTSchemaDFLT{2}, keypair_public_key(record.owner), std::nullopt));
  ASSERT_TRUE(key.has_value());
  auto missing = sm(manager->open_record(*key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), BriselAPIError::key_not_found(key->opaque_record_key()).to_string());
  const VfScript silent = [](const RPCQuestionDetail&) { return std::optional<RPCAnswerDetail>{}; };
  for (auto& n : nodes) {
    std::weak_ptr<RPCProcessor> weak = n->node.rpc;
    n->node.rpc->set_operation_handler("InspectValueQ", [weak, silent, this](RPCMessage message) {
      return vf_persona_answer(weak, silent, &persona_questions, std::move(message));
    });
  }
  auto unheard = sm(manager->open_record(*key, std::nullopt, Sequencing::PreferUnordered));
  ASSERT_FALSE(unheard.has_value());
  EXPECT_EQ(unheard.error(), BriselAPIError::try_again("no node answered, try again later"));
  EXPECT_GE(persona_questions.load(), 1);
  EXPECT_FALSE(manager->local_record_store()->contains_record(key->opaque_record_key()));
}

TEST_F(StorageValues, InspectionsReportLocalAndNetworkSequenceNumbersAndTheOfflineSubkeys) {
  const auto record = create();
  ASSERT_TRUE(set_text(record.key, 0, "zero").has_value());
  ASSERT_TRUE(set_text(record.key, 0, "zero again").has_value());
  auto local = sm(manager->inspect_record(record.key, {}, InspectScope::LocalOnly));
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  EXPECT_EQ(local->subkeys.len(), 2u);
  EXPECT_EQ(local->local_seqs, (std::vector<std::optional<ValueSeqNum>>{1, std::nullopt}));
  auto network = sm(manager->inspect_record(record.key, {}, InspectScope::NetworkGet));
  ASSERT_TRUE(network.has_value()) << network.error().to_string();
  EXPECT_EQ(network->network_seqs, (std::vector<std::optional<ValueSeqNum>>{1, std::nullopt}));
  auto ahead = sm(manager->inspect_record(record.key, {}, InspectScope::NetworkSetWithLocal));
  ASSERT_TRUE(ahead.has_value()) << ahead.error().to_string();
  EXPECT_EQ(ahead->local_seqs, (std::vector<std::optional<ValueSeqNum>>{2, 0}));
  // A whole-record transaction hold marks every subkey offline; the report keeps to the record's
  // subkeys rather than refusing the whole range asked for.
  {
    auto hold = sm(manager->record_lock_table().lock_record(record.key.opaque_record_key(), RecordLockPurpose::TransactBegin));
    testing::LogCapture logs;
    auto held = sm(manager->inspect_record(record.key, {}, InspectScope::LocalOnly));
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    EXPECT_EQ(held->offline_subkeys, held->subkeys);
    EXPECT_TRUE(vf_logged(logs, "stor", "whole-record lock purpose TransactBegin on "));
  }
  // Offline writes are the offline subkeys, even when they are all of them.
  manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, false});
  ASSERT_TRUE(set_text(record.key, 1, "queued").has_value());
  ASSERT_TRUE(set_text(record.key, 0, "queued too").has_value());
  auto offline = sm(manager->inspect_record(record.key, {}, InspectScope::LocalOnly));
  ASSERT_TRUE(offline.has_value()) << offline.error().to_string();
  EXPECT_EQ(offline->offline_subkeys.len(), 2u);
}

// The storage manager's outbound watches over the same nodes: the tick's decisions started by
// hand, the application's updates captured.
class StorageWatches : public StorageValues {
 protected:
  StorageWatches() {
    // Every holder has heard the owner answer at its address: a watch over UDP is placed only for
    // such an asker.
    for (auto& n : nodes) {
      auto status = n->node.run(n->node.rpc->rpc_call_status(Destination::direct(n->know(*owner), Sequencing::PreferUnordered)));
      EXPECT_TRUE(status.has_value() && std::holds_alternative<StatusAnswered>(*status));
    }
    // The test node starts without an update callback; the manager reads it at each delivery.
    auto& options = const_cast<BriselStartupOptions&>(owner->node.registry->unlocked_inner().startup_options);
    options.update_callback = [this](BriselUpdate update) {
      if (auto* change = std::get_if<BriselValueChange>(&update.detail)) {
        std::lock_guard lock(updates_mutex);
        updates.push_back(*change);
      }
    };
  }
  ~StorageWatches() override {
    const_cast<BriselStartupOptions&>(owner->node.registry->unlocked_inner().startup_options).update_callback = {};
  }
  std::vector<BriselValueChange> taken_updates() {
    std::lock_guard lock(updates_mutex);
    return std::exchange(updates, {});
  }
  // The action the tick would start now, run to its end under the record's Watch lock.
  StorageManager::WatchAction step(const OpaqueRecordKey& key) {
    auto guard = manager->record_lock_table().try_lock_record(key, RecordLockPurpose::Watch);
    EXPECT_TRUE(guard.has_value());
    const auto action = manager->next_outbound_watch_action(key, get_monotonic_timestamp());
    switch (action) {
      case StorageManager::WatchAction::None: break;
      case StorageManager::WatchAction::RemoveDead: sm(manager->remove_dead_outbound_watch(std::move(*guard))); break;
      case StorageManager::WatchAction::Cancel: sm(manager->cancel_outbound_watch(std::move(*guard))); break;
      case StorageManager::WatchAction::Renew: sm(manager->renew_outbound_watch(std::move(*guard))); break;
      case StorageManager::WatchAction::Reconcile: sm(manager->reconcile_outbound_watch(std::move(*guard))); break;
    }
    return action;
  }
  // The newest remote copy of subkey 0 the nodes hold: a write reaches the consensus count of
  // nodes, not every node, so another node may still hold the value before it.
  std::shared_ptr<const SignedValueData> held_value(const OpaqueRecordKey& key) {
    std::shared_ptr<const SignedValueData> newest;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto got = nodes[i]->node.run(boxes[i]->remote->get_subkey(key, 0, false));
      if (!got || !*got || !(*got)->value) continue;
      const auto& v = *(*got)->value;
      if (!newest || v->value_data.seq() > newest->value_data.seq()) newest = v;
    }
    return newest;
  }
  OutboundWatchState watch_state(const OpaqueRecordKey& key) {
    return manager->with_outbound_watches([&](OutboundWatchManager& m) {
      auto* w = outbound_watches_get(m, key);
      return w && w->state ? *w->state : OutboundWatchState{};
    });
  }
  OutboundWatchPerNodeState per_node(const PerNodeKey& key) {
    return manager->with_outbound_watches([&](OutboundWatchManager& m) { return m.per_node_states.at(key); });
  }
  APIResult<NetworkResult<void>> changed(const OpaqueRecordKey& key, const PerNodeKey& from, std::uint32_t count,
                                         std::shared_ptr<const SignedValueData> value, ValueSubkeyRangeSet subkeys,
                                         std::optional<std::uint64_t> watch_id = std::nullopt) {
    const std::uint64_t id = watch_id ? *watch_id : per_node(from).watch_id;
    return sm(manager->inbound_value_changed(key, std::move(subkeys), count, std::move(value), from.node_id, id));
  }

  std::mutex updates_mutex;
  std::vector<BriselValueChange> updates;
};

OutboundWatchParameters sw_params(std::uint32_t count) {
  OutboundWatchParameters p;
  p.count = count;
  p.subkeys = subkey_range_set_single(0);
  p.safety_selection = Sequencing::PreferUnordered;
  return p;
}

TEST_F(StorageWatches, ReconcileRenewNotifyCancelAndOneLastUpdate) {
  const auto record = create();
  const OpaqueRecordKey key = record.key.opaque_record_key();
  ASSERT_TRUE(set_text(record.key, 0, "one").has_value());
  const auto seq0 = held_value(key);
  ASSERT_TRUE(set_text(record.key, 0, "two").has_value());
  const auto seq1 = held_value(key);
  ASSERT_TRUE(seq0 && seq1);
  // The local copy goes back to seq 0, so the notified seq 1 is news.
  ASSERT_TRUE(sm(manager->store_local_subkey(key, 0, seq0)).has_value());

  manager->set_desired_watch(record.key, sw_params(3));
  testing::LogCapture logs;
  const Timestamp before = get_monotonic_timestamp();
  EXPECT_EQ(step(key), StorageManager::WatchAction::Reconcile);
  auto st = watch_state(key);
  ASSERT_GE(st.nodes.size(), 3u) << "nodes holding the watch";
  EXPECT_EQ(st.remaining_count, 3u);
  EXPECT_EQ(st.opt_last_consensus_node_count, st.nodes.size());
  ASSERT_TRUE(st.opt_next_reconcile_ts.has_value());
  EXPECT_GE(*st.opt_next_reconcile_ts, before + 60'000'000);
  EXPECT_TRUE(vf_logged(logs, "watch", "WatchValue accepted for "));
  const PerNodeKey first = st.nodes.front();
  const std::uint64_t first_id = per_node(first).watch_id;
  EXPECT_NE(first_id, 0u);
  EXPECT_EQ(manager->with_outbound_watches([](OutboundWatchManager& m) { return m.needs_change_inspection.size(); }), 1u);
  // Settled: nothing to do until the parameters change.
  EXPECT_EQ(step(key), StorageManager::WatchAction::None);
  manager->set_desired_watch(record.key, sw_params(2));
  EXPECT_EQ(step(key), StorageManager::WatchAction::Renew);
  st = watch_state(key);
  EXPECT_EQ(st.params.count, 2u);
  EXPECT_EQ(per_node(first).watch_id, first_id);
  EXPECT_TRUE(vf_logged(logs, "stor", "WatchValue renewed: id="));

  // A listed node reports the change: stored locally and handed over with the notifications left.
  auto r = changed(key, first, 1, seq1, subkey_range_set_single(0));
  ASSERT_TRUE(r.has_value() && r->is_value()) << (r ? r->to_string() : r.error().to_string());
  auto got = taken_updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subkeys, subkey_range_set_single(0));
  // The renewal kept the three notifications still due; this one uses one.
  EXPECT_EQ(got[0].count, 2u);
  ASSERT_TRUE(got[0].value.has_value());
  EXPECT_EQ(got[0].value->data, (Bytes{'t', 'w', 'o'}));
  EXPECT_EQ(per_node(first).count, 1u);
  // The same change again (another watching node, or a repeat): not newer, not reported.
  const PerNodeKey second = st.nodes[1];
  ASSERT_TRUE(changed(key, second, 2, seq1, subkey_range_set_single(0)).has_value());
  EXPECT_TRUE(taken_updates().empty());
  // Ignored without effect: a node the watch does not list, a wrong watch id, a count going back.
  PerNodeKey stranger{record.key, nodes.front()->id()};
  for (const auto& n : nodes) {
    const PerNodeKey k{record.key, n->id()};
    if (std::find(st.nodes.begin(), st.nodes.end(), k) == st.nodes.end()) stranger = k;
  }
  EXPECT_TRUE(changed(key, stranger, 0, nullptr, subkey_range_set_single(0), 5)->is_value());
  EXPECT_TRUE(changed(key, first, 0, nullptr, subkey_range_set_single(0), first_id + 1)->is_value());
  EXPECT_TRUE(vf_logged(logs, "stor", "Incorrect watch id for per node state in outbound watch"));
  EXPECT_TRUE(changed(key, first, 7, nullptr, subkey_range_set_single(0))->is_value());
  EXPECT_EQ(per_node(first).count, 0u);
  EXPECT_TRUE(taken_updates().empty());
  // A change without a value on a wanted subkey is reported without one; an unwanted one is not.
  ASSERT_TRUE(changed(key, second, 1, nullptr, subkey_range_set_single(1)).has_value());
  EXPECT_TRUE(taken_updates().empty());
  ASSERT_TRUE(changed(key, second, 1, nullptr, [] {
                ValueSubkeyRangeSet s;
                s.insert_range(0, 1);
                return s;
              }()).has_value());
  got = taken_updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subkeys, subkey_range_set_single(0));
  EXPECT_FALSE(got[0].value.has_value());
  EXPECT_EQ(got[0].count, 1u);

  // Closing the record ends the wish; the tick cancels at every node, then reports the end once.
  ASSERT_TRUE(sm(manager->close_record(record.key)).has_value());
  EXPECT_EQ(step(key), StorageManager::WatchAction::Cancel);
  EXPECT_TRUE(vf_logged(logs, "stor", "Outbound watch cancelled: id="));
  EXPECT_EQ(manager->with_outbound_watches([&](OutboundWatchManager& m) {
    std::size_t n = 0;
    for (const auto& [k, v] : m.per_node_states) n += k.record_key == record.key;
    return n;
  }), 0u);
  EXPECT_EQ(step(key), StorageManager::WatchAction::RemoveDead);
  got = taken_updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].subkeys.empty());
  EXPECT_EQ(got[0].count, 0u);
  EXPECT_FALSE(got[0].value.has_value());
  EXPECT_EQ(got[0].key, record.key);
  EXPECT_EQ(step(key), StorageManager::WatchAction::None);
  // The watch ran under the record's opaque key only: its encryption key reached no log line.
  const std::string secret = bare_key_to_text(record.key.encryption_key->view());
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
}

TEST_F(StorageWatches, AFailedFanoutRetriesSoonAndOfflineChangesNothing) {
  // A record the local store does not hold: the fanout's write-back fails.
  RecordKey missing;
  missing.opaque = BareOpaqueRecordKey(Bytes(32, 0x42));
  const OpaqueRecordKey key = missing.opaque_record_key();
  manager->set_desired_watch(missing, sw_params(1));
  manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, false});
  testing::LogCapture logs;
  EXPECT_EQ(step(key), StorageManager::WatchAction::Reconcile);
  EXPECT_FALSE(vf_logged(logs, "dht", "WatchValueQ"));
  EXPECT_FALSE(vf_logged(logs, "stor", "Outbound watch"));
  manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
  EXPECT_EQ(step(key), StorageManager::WatchAction::Reconcile);
  EXPECT_TRUE(vf_logged(logs, "stor", "Outbound watch fanout error: "));
  // No state to keep a next reconcile time: the empty state asks again at once.
  EXPECT_EQ(manager->next_outbound_watch_action(key, get_monotonic_timestamp()), StorageManager::WatchAction::Reconcile);
}

// How each node takes a watch cancel (a WatchValueQ of count 0): as its store does, refused, or
// never answered; `meanwhile` runs when the question arrives, before the node's own answer. Every
// other WatchValueQ goes to the store.
struct SwCancelFaults {
  enum class Mode { Honest, Refuse, Silent };
  std::mutex mutex;
  std::map<NodeId, Mode> modes;
  std::map<NodeId, int> cancels;
  std::function<void()> meanwhile;
};

constexpr std::uint64_t kSwRefusalId = 7;

boost::asio::awaitable<RPCResult<NetworkResult<void>>> sw_cancel_persona(std::weak_ptr<RPCProcessor> weak,
                                                                        std::shared_ptr<SwCancelFaults> faults, NodeId id,
                                                                        RPCMessage message) {
  auto rpc = weak.lock();
  if (!rpc) co_return Err(RPCError::try_again("not started up"));
  const auto& detail = std::get<RPCQuestion>(message.operation.kind.value).detail;
  const auto* watch = std::get_if<RPCOperationWatchValueQ>(&detail.value);
  if (watch && watch->count == 0) {
    auto mode = SwCancelFaults::Mode::Honest;
    std::function<void()> meanwhile;
    {
      std::lock_guard lock(faults->mutex);
      ++faults->cancels[id];
      if (auto it = faults->modes.find(id); it != faults->modes.end()) mode = it->second;
      meanwhile = std::exchange(faults->meanwhile, {});
    }
    if (meanwhile) meanwhile();
    if (mode == SwCancelFaults::Mode::Silent) co_return NetworkResult<void>::value();
    if (mode == SwCancelFaults::Mode::Refuse) {
      // Under an id of its own: the line names the id asked about. (A refusal naming no id at all
      // reads as a request to ask again over a stream, and is asked twice.)
      RPCAnswer refused{RPCAnswerDetail{*RPCOperationWatchValueA::create(false, 0, {}, kSwRefusalId)}};
      co_return co_await rpc->answer(std::move(message), std::move(refused));
    }
  }
  co_return co_await rpc->process_watch_value_q(std::move(message));
}

// Cancellation's roads other than every node accepting, each on a watch of its own placed at the
// nodes' stores: the first node refuses or never answers, the run is offline, the watch, its
// state or the first node's per-node state is missing at the start, or a per-node state or the
// watch goes while the questions are out. Each case checks the lines word for word, the questions
// asked, what is left of the watch and of its per-node states, and that the Watch lock is free.
TEST_F(StorageWatches, CancellationRoadsLogTheirTextAndKeepWhatTheyShould) {
  using Mode = SwCancelFaults::Mode;
  auto faults = std::make_shared<SwCancelFaults>();
  for (auto& n : nodes) {
    std::weak_ptr<RPCProcessor> weak = n->node.rpc;
    n->node.rpc->set_operation_handler("WatchValueQ", [weak, faults, id = n->id()](RPCMessage message) {
      return sw_cancel_persona(weak, faults, id, std::move(message));
    });
  }
  const std::string node_log_key(owner->node.registry->unlocked_inner().log_key);
  enum class Fault { Refused, TimedOut, Offline, WatchMissing, NoState, NoPerNodeState, PerNodeGoneMeanwhile, WatchGoneMeanwhile };
  struct Case {
    const char* name;
    Fault fault;
    // The watch keeps its state (the run ended early) or loses it; or is gone.
    enum class After { StateKept, StateCleared, WatchGone } after;
    // Whether the first node's per-node state, and the others', are still held.
    bool first_kept;
    bool others_kept;
    // Whether cancels are asked at all; the first node is skipped when it has no per-node state.
    bool asked;
  };
  using After = Case::After;
  const std::vector<Case> cases{
      {"refused: the node no longer knows the watch id", Fault::Refused, After::StateCleared, false, false, true},
      {"timed out: its per-node state stays", Fault::TimedOut, After::StateCleared, true, false, true},
      {"offline: nothing asked, nothing logged", Fault::Offline, After::StateKept, true, true, false},
      {"watch missing at the start", Fault::WatchMissing, After::WatchGone, true, true, false},
      {"watch without a state", Fault::NoState, After::StateKept, true, true, false},
      {"a listed node without a per-node state", Fault::NoPerNodeState, After::StateCleared, false, false, true},
      {"a per-node state gone at the clean-up", Fault::PerNodeGoneMeanwhile, After::StateCleared, false, false, true},
      {"the watch gone at the clean-up", Fault::WatchGoneMeanwhile, After::WatchGone, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = create();
    const OpaqueRecordKey key = record.key.opaque_record_key();
    ASSERT_TRUE(set_text(record.key, 0, "watched").has_value());
    manager->set_desired_watch(record.key, sw_params(3));
    ASSERT_EQ(step(key), StorageManager::WatchAction::Reconcile);
    const auto placed = watch_state(key);
    ASSERT_GE(placed.nodes.size(), 2u);
    const PerNodeKey first = placed.nodes.front();
    std::map<PerNodeKey, OutboundWatchPerNodeState> states;
    for (const auto& k : placed.nodes) states.emplace(k, per_node(k));
    manager->set_desired_watch(record.key, std::nullopt);
    ASSERT_EQ(manager->next_outbound_watch_action(key, get_monotonic_timestamp()), StorageManager::WatchAction::Cancel);
    {
      std::lock_guard lock(faults->mutex);
      faults->modes.clear();
      faults->cancels.clear();
      if (c.fault == Fault::Refused) faults->modes[first.node_id] = Mode::Refuse;
      if (c.fault == Fault::TimedOut) faults->modes[first.node_id] = Mode::Silent;
    }
    std::optional<std::vector<PerNodeKey>> listed_meanwhile;
    auto edit = [&](auto&& f) { manager->with_outbound_watches([&](OutboundWatchManager& m) { f(m); }); };
    switch (c.fault) {
      case Fault::Offline: manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, false}); break;
      case Fault::WatchMissing: edit([&](OutboundWatchManager& m) { m.outbound_watches.erase(key); }); break;
      case Fault::NoState:
        edit([&](OutboundWatchManager& m) { outbound_watches_get(m, key)->state.reset(); });
        break;
      case Fault::NoPerNodeState: {
        edit([&](OutboundWatchManager& m) { m.per_node_states.erase(first); });
        // While the questions are out, the state lists only the nodes it still knows.
        std::lock_guard lock(faults->mutex);
        faults->meanwhile = [&] { listed_meanwhile = watch_state(key).nodes; };
        break;
      }
      case Fault::PerNodeGoneMeanwhile: {
        std::lock_guard lock(faults->mutex);
        faults->meanwhile = [&] { edit([&](OutboundWatchManager& m) { m.per_node_states.erase(first); }); };
        break;
      }
      case Fault::WatchGoneMeanwhile: {
        std::lock_guard lock(faults->mutex);
        faults->meanwhile = [&] { edit([&](OutboundWatchManager& m) { m.outbound_watches.erase(key); }); };
        break;
      }
      default: break;
    }

    testing::LogCapture logs;
    {
      auto guard = manager->record_lock_table().try_lock_record(key, RecordLockPurpose::Watch);
      ASSERT_TRUE(guard.has_value());
      sm(manager->cancel_outbound_watch(std::move(*guard)));
    }
    const auto during = logs.events();
    // Every end releases the Watch lock.
    EXPECT_TRUE(manager->record_lock_table().try_lock_record(key, RecordLockPurpose::Watch).has_value());
    if (c.fault == Fault::Offline) {
      for (const auto& e : during) {
        if (e.log_key == node_log_key) {
          EXPECT_NE(e.target, "stor") << e.message;
        }
      }
      manager->on_routing_domain_ready({RoutingDomain::PublicInternet, true, true});
    }

    // The lines, word for word; every answering node's own, in any order.
    std::vector<std::string> expected;
    auto answered_line = [&](const PerNodeKey& k) {
      const auto& st = states.at(k);
      return fmt::format("DEBUG Outbound watch cancelled: id={} ({})", st.watch_id, debug_form(st.watch_node_ref));
    };
    switch (c.fault) {
      case Fault::Refused:
        expected.push_back(fmt::format("DEBUG Outbound watch id did not exist: id={} ({})", states.at(first).watch_id,
                                       debug_form(states.at(first).watch_node_ref)));
        break;
      case Fault::TimedOut:
        expected.push_back("DEBUG Outbound watch cancel error: " + BriselAPIError::timeout().to_string());
        break;
      case Fault::WatchMissing:
        expected.push_back("WARN watch being cancelled should have still been in the table");
        break;
      case Fault::NoState: expected.push_back("WARN watch being cancelled should have current state"); break;
      case Fault::NoPerNodeState: expected.push_back("WARN missing per-node state for watch"); break;
      case Fault::PerNodeGoneMeanwhile:
        expected.push_back(answered_line(first));
        expected.push_back("WARN per-node watch being cancelled should have still been in the table");
        break;
      case Fault::WatchGoneMeanwhile:
        expected.push_back(answered_line(first));
        expected.push_back("WARN watch being cancelled should have still been in the table");
        break;
      default: break;
    }
    if (c.asked) {
      for (const auto& k : placed.nodes) {
        if (k != first) expected.push_back(answered_line(k));
      }
    }
    std::vector<std::string> lines;
    for (const auto& e : during) {
      if (e.target != "stor" || (e.level != LogLevel::Warn && e.level != LogLevel::Debug)) continue;
      if (!e.message.starts_with("Outbound watch") && e.message.find("cancelled") == std::string::npos &&
          !e.message.starts_with("missing per-node state")) {
        continue;
      }
      EXPECT_EQ(e.log_key, node_log_key) << e.message;
      lines.push_back(fmt::format("{} {}", log_level_name(e.level), e.message));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);

    // The questions: one cancel to each node it still knows; none at all when it ends early.
    std::map<NodeId, int> cancels;
    {
      std::lock_guard lock(faults->mutex);
      cancels = faults->cancels;
      faults->meanwhile = {};
    }
    std::map<NodeId, int> asked;
    if (c.asked) {
      for (const auto& k : placed.nodes) {
        if (!(c.fault == Fault::NoPerNodeState && k == first)) asked[k.node_id] = 1;
      }
    }
    EXPECT_EQ(cancels, asked);
    if (c.fault == Fault::NoPerNodeState) {
      std::vector<PerNodeKey> rest(placed.nodes.begin() + 1, placed.nodes.end());
      EXPECT_EQ(listed_meanwhile, std::optional<std::vector<PerNodeKey>>(rest));
    }

    // What is left.
    const auto left = manager->with_outbound_watches([&](OutboundWatchManager& m) {
      std::pair<std::optional<std::optional<OutboundWatchState>>, std::set<PerNodeKey>> out;
      if (auto* w = outbound_watches_get(m, key)) out.first.emplace(w->state);
      for (const auto& [k, v] : m.per_node_states) {
        if (k.record_key == record.key) out.second.insert(k);
      }
      return out;
    });
    // Not fatal: the cases after a failing one still run.
    switch (c.after) {
      case After::WatchGone: EXPECT_FALSE(left.first.has_value()) << "the watch is still there"; break;
      case After::StateCleared:
        EXPECT_TRUE(left.first.has_value() && !left.first->has_value()) << "the watch or its cleared state is not there";
        break;
      case After::StateKept:
        if (!left.first.has_value()) {
          ADD_FAILURE() << "the watch is gone";
        } else if (c.fault == Fault::NoState) {
          EXPECT_FALSE(left.first->has_value());
        } else if (!left.first->has_value()) {
          ADD_FAILURE() << "the state was cleared";
        } else {
          EXPECT_EQ((*left.first)->nodes, placed.nodes);
        }
        break;
    }
    std::set<PerNodeKey> kept;
    for (const auto& k : placed.nodes) {
      if (k == first ? c.first_kept : c.others_kept) kept.insert(k);
    }
    EXPECT_EQ(left.second, kept);
    // Offline, the next tick decides to cancel again.
    if (c.fault == Fault::Offline) {
      EXPECT_EQ(manager->next_outbound_watch_action(key, get_monotonic_timestamp()), StorageManager::WatchAction::Cancel);
    }
  }
}

// The watch fanout's verdicts on scripted nodes: accepted, accepted with no time, refused, silent,
// and an accepted answer naming another watch id than the one asked with.
TEST_F(ValueFanouts, WatchFanoutSortsEveryAnswer) {
  auto near = by_distance();
  std::map<NodeId, std::uint64_t> ids;
  auto persona = [&](RpcWiredNode& node, std::function<std::optional<RPCAnswerDetail>()> answer) {
    std::weak_ptr<RPCProcessor> weak = node.node.rpc;
    std::atomic<int>* counter = &persona_questions;
    VfScript script = [answer](const RPCQuestionDetail&) { return answer(); };
    node.node.rpc->set_operation_handler("WatchValueQ", [weak, script, counter](RPCMessage message) {
      return vf_persona_answer(weak, script, counter, std::move(message));
    });
  };
  auto watch_answer = [](bool accepted, TimestampDuration duration, std::uint64_t id) {
    return std::optional<RPCAnswerDetail>(RPCAnswerDetail{*RPCOperationWatchValueA::create(accepted, duration, {}, id)});
  };
  persona(*near[0], [&] { return watch_answer(true, 60'000'000, 7); });
  persona(*near[1], [&] { return watch_answer(true, 0, 8); });
  persona(*near[2], [&] { return watch_answer(false, 0, 0); });
  persona(*near[3], [] { return std::nullopt; });
  persona(*near[4], [&] { return watch_answer(true, 60'000'000, 99); });
  ids[near[4]->id()] = 98;
  // The rest answer with their real stores (no record there: refused).
  OutboundWatchValueRequest request;
  request.record_key = RecordKey{CRYPTO_KIND_BRS0, record.key.value, std::nullopt};
  request.params = WatchQuestionParams{subkey_range_set_single(0), 0, 3, record.owner, Sequencing::PreferUnordered};
  request.watch_ids = ids;
  request.stop = stop_source.token();
  testing::LogCapture logs;
  // The silent node's question ends at the RPC time-out.
  auto out = client->node.run(outbound_watch_value(*client->node.registry, request));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto& res = out->result;
  ASSERT_EQ(res.accepted.size(), 1u);
  EXPECT_EQ(res.accepted[0].node_ref->best_node_id(), near[0]->id());
  EXPECT_EQ(res.accepted[0].watch_id, 7u);
  auto has_node = [](const std::vector<RPCNodeRefPtr>& list, const NodeId& id) {
    return std::any_of(list.begin(), list.end(), [&](const RPCNodeRefPtr& n) { return n->best_node_id() == id; });
  };
  EXPECT_TRUE(has_node(res.rejected, near[1]->id()));
  EXPECT_TRUE(has_node(res.rejected, near[2]->id()));
  EXPECT_TRUE(has_node(res.ignored, near[3]->id()));
  EXPECT_TRUE(has_node(res.ignored, near[4]->id()));
  EXPECT_TRUE(vf_logged(logs, "watch", "WatchValue rejected for "));
  EXPECT_TRUE(vf_logged(logs, "dht", "WatchValue Fanout: "));
  // More subkey ranges than a question carries: refused before any node is asked.
  const int asked = persona_questions.load();
  request.params.subkeys = ValueSubkeyRangeSet{};
  for (ValueSubkey k = 0; k < 513; ++k) request.params.subkeys.insert(k * 2);
  auto refused = client->node.run(outbound_watch_value(*client->node.registry, request));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), BriselAPIError::internal("WatchValueQ subkeys length too long").to_string());
  EXPECT_EQ(persona_questions.load(), asked);
}

// ---- the inspect tallies ----

// The fold as plainly written: every tally keeps its node lists whole.
struct ModelTally {
  std::optional<ValueSeqNum> seq;
  std::vector<RPCNodeRefPtr> consensus_nodes;
  std::vector<RPCNodeRefPtr> value_nodes;
};
void model_fold(std::vector<ModelTally>& tallies, const std::vector<std::optional<ValueSeqNum>>& seqs,
                const RPCNodeRefPtr& node, std::uint64_t consensus_count) {
  if (tallies.empty()) {
    for (const auto& s : seqs) tallies.push_back(ModelTally{s, {node}, {node}});
    return;
  }
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    ModelTally& t = tallies[i];
    const auto& s = seqs[i];
    if (t.consensus_nodes.size() >= consensus_count) continue;
    t.value_nodes.push_back(node);
    if (!s) continue;
    if (!t.seq || *s > *t.seq) {
      t.seq = s;
      t.consensus_nodes = {node};
    } else if (*s == *t.seq) {
      t.consensus_nodes.push_back(node);
    }
  }
}

// Answers of few distinct numbers (ties, raises, absent entries and repeats of one node), with and
// without local numbers, under several consensus counts: the tallies agree with the plain fold on
// every subkey's number, nodes and completeness.
TEST(InspectSeqTallies, AgreeWithThePlainFoldOnEverySubkey) {
  std::vector<RPCNodeRefPtr> nodes;
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(std::make_shared<testing::FakeRPCNodeRef>(NodeIdGroup{}, RoutingDomainSet{}, std::nullopt));
  }
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  constexpr std::size_t kSubkeys = 24;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t consensus = 1 + round % 4;
    const bool local = round % 3 == 0;
    std::vector<ModelTally> model;
    InspectSeqTallies tallies;
    if (local) {
      std::vector<std::optional<ValueSeqNum>> seqs;
      for (std::size_t i = 0; i < kSubkeys; ++i) {
        const auto r = next() % 5;
        seqs.push_back(r == 0 ? std::nullopt : std::optional<ValueSeqNum>(r));
      }
      for (const auto& s : seqs) model.push_back(ModelTally{s, {}, {}});
      tallies.seed_local(seqs);
    }
    const int answers = 1 + static_cast<int>(next() % 8);
    for (int a = 0; a < answers; ++a) {
      std::vector<std::optional<ValueSeqNum>> seqs;
      for (std::size_t i = 0; i < kSubkeys; ++i) {
        const auto r = next() % 5;
        seqs.push_back(r == 0 ? std::nullopt : std::optional<ValueSeqNum>(r));
      }
      const RPCNodeRefPtr& node = nodes[next() % nodes.size()];
      model_fold(model, seqs, node, consensus);
      ASSERT_TRUE(tallies.fold(seqs, node, consensus));
    }
    ASSERT_EQ(tallies.size(), model.size());
    bool model_complete = true;
    for (std::size_t i = 0; i < model.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(tallies.seq(i), model[i].seq);
      EXPECT_EQ(tallies.consensus_count(i), model[i].consensus_nodes.size());
      EXPECT_EQ(tallies.consensus_nodes(i), model[i].consensus_nodes);
      EXPECT_EQ(tallies.value_nodes(i), model[i].value_nodes);
      model_complete = model_complete && model[i].consensus_nodes.size() >= consensus;
    }
    EXPECT_EQ(tallies.complete(consensus), model_complete);
    // A list of another length changes nothing.
    EXPECT_FALSE(tallies.fold(std::vector<std::optional<ValueSeqNum>>(kSubkeys + 1, 1), nodes[0], consensus));
    EXPECT_EQ(tallies.value_nodes(0), model[0].value_nodes);
  }
}

// One node's watch change: each answer a node can give and what the call makes of it. Accepted
// answers name the node with the answer's expiration (0 too); a refusal names it as rejected; no
// answer (silence) or an answer under another watch id fails the call and names the node nowhere;
// a count of 0 never reaches the network.
TEST_F(ValueFanouts, AWatchChangeOnOneNodeReportsEachAnswerAsItCame) {
  auto near = by_distance();
  auto persona = [&](RpcWiredNode& node, std::function<std::optional<RPCAnswerDetail>()> answer) {
    std::weak_ptr<RPCProcessor> weak = node.node.rpc;
    std::atomic<int>* counter = &persona_questions;
    VfScript script = [answer](const RPCQuestionDetail&) { return answer(); };
    node.node.rpc->set_operation_handler("WatchValueQ", [weak, script, counter](RPCMessage message) {
      return vf_persona_answer(weak, script, counter, std::move(message));
    });
  };
  auto watch_answer = [](bool accepted, TimestampDuration duration, std::uint64_t id) {
    return std::optional<RPCAnswerDetail>(RPCAnswerDetail{*RPCOperationWatchValueA::create(accepted, duration, {}, id)});
  };
  enum class Outcome { Accepted, Rejected, Failed };
  struct Case {
    const char* name;
    std::function<std::optional<RPCAnswerDetail>()> answer;
    std::uint64_t asked_id;
    Outcome outcome;
    bool expires;
    const char* logged;  // target "stor", a prefix; none when nothing is expected
  };
  const std::vector<Case> cases{
      {"renewed", [&] { return watch_answer(true, 60'000'000, 7); }, 7, Outcome::Accepted, true, "WatchValue renewed: id=7 expiration="},
      {"not renewed", [&] { return watch_answer(true, 0, 8); }, 8, Outcome::Accepted, false, "WatchValue not renewed: id=8 ("},
      {"refused", [&] { return watch_answer(false, 0, 0); }, 9, Outcome::Rejected, false, "WatchValue change failed: id=0 ("},
      {"silent", [] { return std::nullopt; }, 10, Outcome::Failed, false, nullptr},
      {"another watch id", [&] { return watch_answer(true, 60'000'000, 99); }, 11, Outcome::Failed, false, nullptr},
  };
  const OpaqueRecordKey key = record.key;
  const WatchQuestionParams params{subkey_range_set_single(0), 0, 3, record.owner, Sequencing::PreferUnordered};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    persona(*near[i], c.answer);
    testing::LogCapture logs;
    auto out = client->node.run(outbound_watch_value_change(*client->node.registry, key, params, client->know(*near[i]), c.asked_id));
    if (c.outcome == Outcome::Failed) {
      ASSERT_FALSE(out.has_value());
      if (std::string_view(c.name) == "silent") {
        EXPECT_EQ(out.error().kind(), BriselAPIError::Kind::Timeout) << out.error().to_string();
      }
      EXPECT_FALSE(vf_logged(logs, "stor", "WatchValue "));
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->ignored.empty());
    if (c.outcome == Outcome::Rejected) {
      EXPECT_TRUE(out->accepted.empty());
      ASSERT_EQ(out->rejected.size(), 1u);
      EXPECT_EQ(out->rejected[0]->best_node_id(), near[i]->id());
    } else {
      EXPECT_TRUE(out->rejected.empty());
      ASSERT_EQ(out->accepted.size(), 1u);
      EXPECT_EQ(out->accepted[0].node_ref->best_node_id(), near[i]->id());
      EXPECT_EQ(out->accepted[0].watch_id, c.asked_id);
      EXPECT_EQ(out->accepted[0].expiration_ts != 0, c.expires);
    }
    EXPECT_TRUE(vf_logged(logs, "stor", c.logged));
  }
  // A change that asks for no notifications is a cancel: refused before any node is asked.
  const int asked = persona_questions.load();
  WatchQuestionParams none = params;
  none.count = 0;
  auto refused = client->node.run(outbound_watch_value_change(*client->node.registry, key, none, client->know(*near[0]), 7));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BriselAPIError::internal("cancel should be done with outbound_watch_value_cancel"));
  EXPECT_EQ(persona_questions.load(), asked);
}

}  // namespace
}  // namespace brisel
