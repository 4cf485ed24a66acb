// The DHT handlers between test nodes on the in-process wire, b keeping a real remote record store
// on SQLite files: GetValue and SetValue's main road (need descriptor, then the write, then the
// read), the SetValue edge list, the write hold across read and write, the refusals in step order
// with the store untouched, watches placed, renewed, refused and cancelled only by their watcher,
// InspectValue's cuts, ValueChanged's inbound node id, the UDP answer limit, the bound on answers
// to an address not known to be the asker's, and the store's shares against forged sources.
#include <gtest/gtest.h>

#include <set>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/envelope/envelope.hpp"
#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/storage_manager_rpc_api.hpp"
#include "brisel-core/src/storage_manager/types/value_signature_payload.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/network_doubles.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/tools.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"
#include "brisel-core/tests/record_store/record_store_fixture.hpp"

namespace brisel {
namespace {

using testing::RpcWiredNode;

Brs0CryptoSystem& dht_brs0() {
  static Brs0CryptoSystem system;
  return system;
}

struct StorageBox {
  rs_test::StoreTables tables{"remote"};
  std::optional<RemoteRecordStore> remote;
  RecordLockTable locks{"node-rs"};
  std::mutex mutex;
  std::vector<std::pair<NodeId, std::uint64_t>> value_changes;
  // Scripted storage sides of the transactions; unset: Unimplemented.
  std::optional<InboundTransactBeginResult> begin_result;
  std::optional<InboundTransactCommandResult> command_result;
  std::vector<MemberId> begin_signers;
};

// The storage manager as the handlers see it: a real remote store and lock table.
class DhtStorageDouble final : public BriselComponent, public StorageManagerRPCAPI {
 public:
  DhtStorageDouble(const BriselComponentRegistry& r, std::shared_ptr<StorageBox> box)
      : BriselComponent(r), box_(std::move(box)) {}
  std::string_view name() const override { return "DhtStorageDouble"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  std::optional<LocalRecordStore> local_record_store() override { return std::nullopt; }
  std::optional<RemoteRecordStore> remote_record_store() override { return box_->remote; }
  RecordLockTable& record_lock_table() override { return box_->locks; }
  boost::asio::awaitable<APIResult<NetworkResult<void>>> inbound_value_changed(
      OpaqueRecordKey, ValueSubkeyRangeSet, std::uint32_t, std::shared_ptr<const SignedValueData>, NodeId inbound_node_id,
      std::uint64_t watch_id) override {
    std::lock_guard lock(box_->mutex);
    box_->value_changes.emplace_back(inbound_node_id, watch_id);
    co_return NetworkResult<void>::value();
  }
  boost::asio::awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> inbound_transact_begin(
      OpaqueRecordKey, std::optional<SignedValueDescriptor>, bool, MemberId signer) override {
    std::lock_guard lock(box_->mutex);
    box_->begin_signers.push_back(signer);
    if (!box_->begin_result) co_return Err(BriselAPIError::unimplemented("inbound transactions"));
    co_return NetworkResult<InboundTransactBeginResult>::value(*box_->begin_result);
  }
  boost::asio::awaitable<Result<NetworkResult<InboundTransactCommandResult>, InboundTransactCommandError>>
  inbound_transact_command(OpaqueRecordKey, std::uint64_t, TransactCommandKind, std::optional<ValueSubkey>,
                           std::optional<std::vector<std::optional<ValueSeqNum>>>,
                           std::shared_ptr<const SignedValueData>) override {
    std::lock_guard lock(box_->mutex);
    if (!box_->command_result) co_return Err(InboundTransactCommandError{BriselAPIError::unimplemented("inbound transactions")});
    co_return NetworkResult<InboundTransactCommandResult>::value(*box_->command_result);
  }

 private:
  std::shared_ptr<StorageBox> box_;
};

RPCProcessorOptions dht_handler_options() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2, .timeout_ms = 5000};
  return o;
}

// A record of `owner` with schema DFLT(o_cnt): its signed descriptor and its key.
struct SignedRecord {
  KeyPair owner = dht_brs0().generate_keypair();
  SignedValueDescriptor descriptor;
  OpaqueRecordKey key;
  explicit SignedRecord(std::uint16_t o_cnt = 2) {
    descriptor.owner = keypair_public_key(owner);
    descriptor.schema_data = encode_dht_schema(DHTSchemaDFLT{o_cnt});
    descriptor.signature = *dht_brs0().sign(keypair_public_key(owner), keypair_secret_key(owner), descriptor.schema_data);
    Bytes input{'B', 'R', 'S', '0'};
    input.insert(input.end(), descriptor.owner.value.bytes.begin(), descriptor.owner.value.bytes.end());
    input.insert(input.end(), descriptor.schema_data.begin(), descriptor.schema_data.end());
    key = OpaqueRecordKey{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(dht_brs0().generate_hash(input).value.view())};
  }
  SignedValueData value(ValueSubkey subkey, ValueSeqNum seq, std::string_view text, const KeyPair* writer = nullptr) const {
    const KeyPair& w = writer ? *writer : owner;
    auto evd = *EncryptedValueData::create(seq, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                            keypair_public_key(w), std::nullopt);
    auto sig = *dht_brs0().sign(keypair_public_key(w), keypair_secret_key(w),
                                value_signature_payload(evd, descriptor.owner, subkey));
    return SignedValueData{std::move(evd), std::move(sig)};
  }
};

std::string text_of(const RPCResult<NetworkResult<void>>& r);

class DhtHandlers : public ::testing::Test {
 protected:
  DhtHandlers() {
    a.publish_peer_info();
    b.publish_peer_info_with({FourCC{"DHTV"}});
    EXPECT_TRUE(a.node.start_rpc().has_value());
    EXPECT_TRUE(b.node.start_rpc().has_value());
    a_to_b = a.know(b);
    b_to_a = b.know(a);
    RecordStoreLimits limits = rs_test::small_limits();
    limits.public_watch_limit = 32;
    limits.member_watch_limit = 8;
    limits.max_watch_expiration = 600'000'000;
    limits.min_watch_expiration = 5'000'000;
    auto opened = b.node.run(RemoteRecordStore::open("remote", limits, *box->tables.record_table,
                                                     *box->tables.subkey_table, "node-rs",
                                                     std::make_shared<RecordStoreRecordLockTable>("node-rs")));
    EXPECT_TRUE(opened.has_value());
    if (opened) box->remote.emplace(std::move(*opened));
    // Nobody is closer to any key than b.
    std::lock_guard lock(b.script->mutex);
    b.script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value({});
  }
  Destination to_b() { return Destination::direct(a_to_b, Sequencing::PreferUnordered); }
  // A DHT node of two questions per source and no refill.
  static RPCProcessorOptions two_question_options() {
    RPCProcessorOptions o = dht_handler_options();
    o.dht_questions_burst_per_source = 2;
    o.dht_questions_per_source_per_s = 0;
    return o;
  }
  // Starts `n` offering the DHT, with a known and answered at its address; n's reference to a.
  void start_answered_by_a(RpcWiredNode& n, std::shared_ptr<testing::FakeRPCNodeRef>& n_to_a) {
    n.publish_peer_info_with({FourCC{"DHTV"}});
    ASSERT_TRUE(n.node.start_rpc().has_value());
    n_to_a = n.know(a);
    auto status = n.node.run(n.node.rpc->rpc_call_status(Destination::direct(n_to_a, Sequencing::PreferUnordered)));
    ASSERT_TRUE(status.has_value() && std::holds_alternative<StatusAnswered>(*status));
    ASSERT_TRUE(n.node.rpc->has_answered_at(a.id(), a.script->address));
  }
  // A question's last hop to `n`: an envelope of `sender` from `from`, over `over`.
  static RPCMessageHeaderDetailDirect last_hop_to(RpcWiredNode& n, const std::shared_ptr<testing::FakeRPCNodeRef>& n_to_a,
                                                  const NodeId& sender, const SocketAddress& from,
                                                  ProtocolType over = ProtocolType::UDP) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = sender.value;
    return RPCMessageHeaderDetailDirect{e, n_to_a, Flow{PeerAddress{from, over}, n.script->address},
                                        RoutingDomain::PublicInternet, 200};
  }
  // A reply route of one hop, a, under `key`.
  RespondTo reply_route_at_a(const PublicKey& key) const {
    return RespondTo{std::make_shared<const PrivateRoute>(PrivateRoute{key, RouteHop{a.id(), std::nullopt}})};
  }
  // Whether n's answer to the question under `detail` left: false where it was dropped over a rate.
  bool answer_left(RpcWiredNode& n, const std::shared_ptr<testing::FakeRPCNodeRef>& n_to_a, RPCMessageHeaderDetail detail,
                   RPCQuestion question) {
    MessageHeader h;
    h.detail = std::move(detail);
    const bool find_node = std::holds_alternative<RPCOperationFindNodeQ>(question.detail.value);
    auto op = rpc_operation_new_question(std::move(question), SenderPeerInfo{});
    testing::LogCapture logs;
    RPCMessage m{std::move(h), std::move(op), n_to_a};
    EXPECT_EQ(text_of(find_node ? n.node.run(n.node.rpc->process_find_node_q(std::move(m)))
                                : n.node.run(n.node.rpc->process_get_value_q(std::move(m)))),
              "value");
    for (const auto& line : logs.messages("rpc")) {
      if (line.find("answer dropped for") != std::string::npos) return false;
    }
    return true;
  }
  // A short GetValue of the record, answered to `respond_to`.
  RPCQuestion get_value_q(RespondTo respond_to = RespondTo{RespondToSender{}}) const {
    return RPCQuestion{std::move(respond_to), RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}}};
  }
  RPCResult<NetworkResult<DhtExchange>> ask(RPCQuestionDetail detail, std::shared_ptr<const QuestionContext> context,
                                            std::optional<KeyPair> signer = std::nullopt) {
    return a.node.run(a.node.rpc->dht_question_exchange(to_b(), std::move(detail), std::move(context),
                                                        std::move(signer), "test question", FanoutWindDown::Hold{}));
  }
  RPCOperationSetValueA set(const SignedRecord& r, ValueSubkey subkey, const SignedValueData& v, bool with_descriptor) {
    std::optional<SignedValueDescriptor> d;
    if (with_descriptor) d = r.descriptor;
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{r.key, r.descriptor, subkey}});
    auto got = ask(RPCQuestionDetail{RPCOperationSetValueQ{r.key, subkey, v, d}}, ctx);
    EXPECT_TRUE(got.has_value() && got->is_value());
    if (!got || !got->is_value()) return {};
    return std::get<RPCOperationSetValueA>((**got).answer.value);
  }
  RPCOperationGetValueA get(const SignedRecord& r, ValueSubkey subkey, bool want_descriptor) {
    DescriptorMode mode;
    if (!want_descriptor) mode = r.descriptor;
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateGetValueContext{r.key, mode, subkey}});
    auto got = ask(RPCQuestionDetail{RPCOperationGetValueQ{r.key, subkey, want_descriptor}}, ctx);
    EXPECT_TRUE(got.has_value() && got->is_value());
    if (!got || !got->is_value()) return {};
    return std::get<RPCOperationGetValueA>((**got).answer.value);
  }
  // The handler run on b directly, for refusals that send nothing back.
  RPCResult<NetworkResult<void>> at_b(RPCQuestionDetail detail, bool private_routed = false,
                                      std::optional<PublicKey> signer = std::nullopt) {
    MessageHeader h;
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    e.bare_recipient_id = b.id().value;
    RPCMessageHeaderDetailDirect direct{e, b_to_a, Flow{PeerAddress{a.script->address, ProtocolType::TCP}, b.script->address},
                                        RoutingDomain::PublicInternet};
    if (private_routed) {
      h.detail = RPCMessageHeaderDetailPrivateRouted{direct, a.public_key(), b.public_key(), SafetySpec{}, 7};
    } else {
      h.detail = direct;
    }
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(detail)}, SenderPeerInfo{});
    std::string kind(op.kind.desc());
    RPCMessage m{std::move(h), std::move(op), b_to_a, std::move(signer)};
    if (kind == "GetValueQ") return b.node.run(b.node.rpc->process_get_value_q(std::move(m)));
    if (kind == "SetValueQ") return b.node.run(b.node.rpc->process_set_value_q(std::move(m)));
    if (kind == "WatchValueQ") return b.node.run(b.node.rpc->process_watch_value_q(std::move(m)));
    if (kind == "TransactBeginQ") return b.node.run(b.node.rpc->process_transact_begin_q(std::move(m)));
    if (kind == "TransactCommandQ") return b.node.run(b.node.rpc->process_transact_command_q(std::move(m)));
    return b.node.run(b.node.rpc->process_inspect_value_q(std::move(m)));
  }
  bool b_holds(const OpaqueRecordKey& key) { return box->remote->contains_record(key); }
  // b asks a something over UDP: a's answer shows b that a receives at its address, where a's
  // watches over UDP come from.
  void b_hears_a() {
    auto status = b.node.run(b.node.rpc->rpc_call_status(Destination::direct(b_to_a, Sequencing::PreferUnordered)));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(std::holds_alternative<StatusAnswered>(*status));
  }
  // The handler run on b for a's question over a safety route whose last hop is a.
  RPCResult<NetworkResult<void>> at_b_over_safety_route(RPCQuestionDetail detail,
                                                        std::optional<PublicKey> signer = std::nullopt,
                                                        std::optional<PublicKey> safety_route = std::nullopt) {
    MessageHeader h;
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    e.bare_recipient_id = b.id().value;
    RPCMessageHeaderDetailDirect direct{e, b_to_a, Flow{PeerAddress{a.script->address, ProtocolType::TCP}, b.script->address},
                                        RoutingDomain::PublicInternet};
    h.detail = RPCMessageHeaderDetailSafetyRouted{direct, safety_route.value_or(a.public_key()), Sequencing::PreferUnordered, 7};
    // Answered over a's private route, as a routed question must be.
    auto route = std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}});
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{route}, std::move(detail)}, SenderPeerInfo{});
    std::string kind(op.kind.desc());
    RPCMessage m{std::move(h), std::move(op), nullptr, std::move(signer)};
    if (kind == "SetValueQ") return b.node.run(b.node.rpc->process_set_value_q(std::move(m)));
    if (kind == "TransactBeginQ") return b.node.run(b.node.rpc->process_transact_begin_q(std::move(m)));
    return b.node.run(b.node.rpc->process_get_value_q(std::move(m)));
  }
  std::optional<RemoteRecordDetail> b_detail(const OpaqueRecordKey& key) {
    return box->remote->with_inner([&](auto& index, auto&, auto&) -> std::optional<RemoteRecordDetail> {
      const auto* r = index.peek_record(RecordTableKey{key});
      if (!r) return std::nullopt;
      return r->detail;
    });
  }

  std::shared_ptr<StorageBox> box = std::make_shared<StorageBox>();
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  RpcWiredNode a{wire, dht_handler_options()};
  RpcWiredNode b{wire, dht_handler_options(), 2,
                 [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_b;
  std::shared_ptr<testing::FakeRPCNodeRef> b_to_a;
  SignedRecord record;
};

std::string text_of(const RPCResult<NetworkResult<void>>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (r->is_value()) return "value";
  return std::string(r->text());
}

TEST_F(DhtHandlers, FirstWriteNeedsTheDescriptorThenReadsBackTheSameBytes) {
  const auto v1 = record.value(0, 1, "hello");
  auto first = set(record, 0, v1, false);
  EXPECT_TRUE(first.accepted);
  EXPECT_TRUE(first.need_descriptor);
  EXPECT_FALSE(b_holds(record.key));
  auto second = set(record, 0, v1, true);
  EXPECT_TRUE(second.accepted);
  EXPECT_FALSE(second.need_descriptor);
  EXPECT_FALSE(second.value);
  ASSERT_TRUE(b_holds(record.key));
  auto read = get(record, 0, true);
  EXPECT_TRUE(read.accepted);
  ASSERT_TRUE(read.value);
  EXPECT_EQ(*read.value, v1);
  ASSERT_TRUE(read.descriptor);
  EXPECT_EQ(*read.descriptor, record.descriptor);
  // Without want_descriptor no descriptor; an empty subkey is an accepted answer without value.
  auto plain = get(record, 1, false);
  EXPECT_TRUE(plain.accepted);
  EXPECT_FALSE(plain.value);
  EXPECT_FALSE(plain.descriptor);
}

TEST_F(DhtHandlers, QuestionAndAnswerLines) {
  testing::LogCapture logs;
  const auto v1 = record.value(0, 1, "hello");
  ASSERT_FALSE(set(record, 0, v1, true).need_descriptor);
  (void)get(record, 0, true);
  const std::string k = typed_key_display(record.key);
  const std::string from = typed_key_display(a.id());
  const std::string value_text = signed_value_data_text(v1);
  EXPECT_TRUE(logs.contains("dht", fmt::format("IN <=== SetValueQ({} #0 {} +desc) <== {}", k, value_text, from)));
  EXPECT_TRUE(logs.contains("dht", fmt::format("IN ===> SetValueA({} #0 +accept peers=0) ==> {}", k, from)));
  EXPECT_TRUE(logs.contains("dht", fmt::format("IN <=== GetValueQ({} #0 +wantdesc) <== {}", k, from)));
  EXPECT_TRUE(logs.contains("dht", fmt::format("IN ===> GetValueA({} #0{} +accept +desc peers=0) ==> {}", k, value_text, from)));
}

TEST_F(DhtHandlers, SetValueEdgeList) {
  ASSERT_FALSE(set(record, 0, record.value(0, 5, "five"), true).need_descriptor);
  // Lower: the stored value comes back.
  auto lower = set(record, 0, record.value(0, 4, "four"), false);
  ASSERT_TRUE(lower.value);
  EXPECT_EQ(lower.value->value_data.seq(), 5u);
  // Equal bytes: accepted, nothing returned; equal number with other bytes: the stored value.
  EXPECT_FALSE(set(record, 0, record.value(0, 5, "five"), false).value);
  auto other = set(record, 0, record.value(0, 5, "FIVE"), false);
  ASSERT_TRUE(other.value);
  EXPECT_EQ(other.value->value_data.data(), (Bytes{'f', 'i', 'v', 'e'}));
  // A descriptor that differs only by its signature is taken (the stored one is used).
  // (The asking side keeps the genuine descriptor: answers are held to a descriptor that validates.)
  SignedValueDescriptor resigned = record.descriptor;
  resigned.signature.value.bytes[0] ^= 1;
  auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{record.key, record.descriptor, 0}});
  auto six = ask(RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.value(0, 6, "six"), resigned}}, ctx);
  ASSERT_TRUE(six.has_value() && six->is_value());
  EXPECT_FALSE(std::get<RPCOperationSetValueA>((**six).answer.value).value);
  EXPECT_EQ(get(record, 0, false).value->value_data.seq(), 6u);
}

TEST_F(DhtHandlers, WritersHeldBetweenReadAndWriteEndWithTheHigher) {
  auto start_set = [&](ValueSubkey subkey, SignedValueData v, bool with_descriptor) {
    std::optional<SignedValueDescriptor> d;
    if (with_descriptor) d = record.descriptor;
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{record.key, record.descriptor, subkey}});
    return a.node.start(a.node.rpc->dht_question_exchange(
        to_b(), RPCQuestionDetail{RPCOperationSetValueQ{record.key, subkey, std::move(v), std::move(d)}}, ctx,
        std::nullopt, "set", FanoutWindDown::Hold{}));
  };
  auto answered = [](std::future<RPCResult<NetworkResult<DhtExchange>>>& f) {
    if (!testing::rpc_ready(f)) return false;
    auto r = f.get();
    return r.has_value() && r->is_value() && std::get<RPCOperationSetValueA>((**r).answer.value).accepted;
  };
  // Two first writes of a record the node does not hold yet, to two subkeys: both are answered
  // and both stored (the second finds the record the first created).
  auto first0 = start_set(0, record.value(0, 1, "zero"), true);
  auto first1 = start_set(1, record.value(1, 1, "one"), true);
  EXPECT_TRUE(answered(first0));
  EXPECT_TRUE(answered(first1));
  EXPECT_TRUE(get(record, 0, false).value);
  EXPECT_TRUE(get(record, 1, false).value);
  // Writers of 6 and 5 both held where they read: whichever goes first, 6 stays.
  auto held = b.node.run(box->remote->hold_subkey_for_write(record.key, 0));
  ASSERT_TRUE(held);
  auto six = start_set(0, record.value(0, 6, "six"), false);
  auto five = start_set(0, record.value(0, 5, "five"), false);
  held.reset();
  EXPECT_TRUE(answered(six));
  EXPECT_TRUE(answered(five));
  EXPECT_EQ(get(record, 0, false).value->value_data.seq(), 6u);
}

// This node's own write of a subkey keeps the storage manager's subkey lock through its whole
// fanout, which waits for other nodes' answers. An inbound write of the same subkey meanwhile (the
// other node writing this node's copy of it at the same moment) is answered at once, not after
// that fanout: two nodes writing each other's copies would otherwise each wait out the other's
// question time-out.
TEST_F(DhtHandlers, AnInboundWriteIsAnsweredWhileThisNodeWritesTheSameSubkeyOut) {
  ASSERT_TRUE(set(record, 0, record.value(0, 1, "one"), true).accepted);
  // Held as the outbound set keeps it while its fanout runs; released only after the inbound
  // write's answer came back.
  auto outbound = box->locks.try_lock_subkey(record.key, 0, SubkeyLockPurpose::Set);
  ASSERT_TRUE(outbound);
  auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{record.key, record.descriptor, 0}});
  auto inbound = a.node.start(a.node.rpc->dht_question_exchange(
      to_b(), RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.value(0, 2, "two"), std::nullopt}}, ctx,
      std::nullopt, "set", FanoutWindDown::Hold{}));
  ASSERT_TRUE(testing::rpc_ready(inbound)) << "the inbound write waited for this node's own write";
  auto r = inbound.get();
  ASSERT_TRUE(r.has_value() && r->is_value());
  EXPECT_TRUE(std::get<RPCOperationSetValueA>((**r).answer.value).accepted);
  EXPECT_FALSE(std::get<RPCOperationSetValueA>((**r).answer.value).value);
  outbound.reset();
  EXPECT_EQ(get(record, 0, false).value->value_data.seq(), 2u);
}

// A write over a safety route comes from a last hop its writer chose: routed writes all count as
// one creator block in the store's shares. A read, routed or direct, changes nothing the store
// keeps of the record.
TEST_F(DhtHandlers, RoutedWritesShareOneCreatorBlockAndReadsMarkNothing) {
  (void)at_b_over_safety_route(RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.value(0, 1, "x"), record.descriptor}});
  ASSERT_TRUE(b_holds(record.key));
  auto detail = b_detail(record.key);
  ASSERT_TRUE(detail && detail->creator);
  EXPECT_EQ(detail->creator->prefix, "routed");
  // Within the block the record counts as its own, not under the last hop its writer chose.
  EXPECT_NE(detail->creator->node_id, a.id());
  EXPECT_EQ(detail->creator->node_id, (NodeId{record.key.kind, BareNodeId(record.key.value.view())}));
  (void)at_b_over_safety_route(RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}});
  EXPECT_EQ(b_detail(record.key), detail);
  EXPECT_EQ(text_of(at_b(RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}})), "value");
  EXPECT_EQ(b_detail(record.key), detail);
}

TEST_F(DhtHandlers, SetValueRefusalsSendNothingAndStoreNothing) {
  const KeyPair stranger = dht_brs0().generate_keypair();
  struct Row {
    std::string name;
    SignedValueData value;
    ValueSubkey subkey;
    std::string expected;
  };
  auto bad_signature = record.value(0, 1, "x");
  bad_signature.signature.value.bytes[0] ^= 1;
  const Row rows[] = {
      {"bad value signature", bad_signature, 0, "invalid signed value data signature"},
      {"subkey out of the schema", record.value(2, 1, "x"), 2, "failed schema validation"},
  };
  for (const Row& row : rows) {
    auto r = at_b(RPCQuestionDetail{RPCOperationSetValueQ{record.key, row.subkey, row.value, record.descriptor}});
    EXPECT_EQ(text_of(r), row.expected) << row.name;
    EXPECT_FALSE(b_holds(record.key)) << row.name;
  }
  // A stranger's value correctly signed by the stranger: the signature holds, the schema does not.
  auto signed_by_stranger = record.value(0, 1, "x", &stranger);
  auto r = at_b(RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, signed_by_stranger, record.descriptor}});
  EXPECT_EQ(text_of(r), "failed schema validation");
  // A descriptor whose binding to the key fails.
  SignedRecord other(3);
  r = at_b(RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.value(0, 1, "x"), other.descriptor}});
  EXPECT_EQ(text_of(r), "invalid descriptor signature or record-key binding");
  EXPECT_FALSE(b_holds(record.key));
}

TEST_F(DhtHandlers, RefusalsInStepOrder) {
  RPCQuestionDetail get_q{RPCOperationGetValueQ{record.key, 0, true}};
  EXPECT_EQ(text_of(at_b(get_q, true)), "not processing get value request over private route");
  EXPECT_EQ(text_of(at_b(RPCQuestionDetail{RPCOperationInspectValueQ{record.key, {}, false}}, true)),
            "not processing inspect value request over private route");
  // Ten closer peers: not accepted, the store not read (nine: read).
  std::vector<PeerInfoPtr> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(testing::rpc_fresh_peer_info({}, {FourCC{"DHTV"}}));
  {
    std::lock_guard lock(b.script->mutex);
    b.script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value(ten);
  }
  auto set_q = RPCQuestionDetail{RPCOperationSetValueQ{record.key, 0, record.value(0, 1, "x"), record.descriptor}};
  EXPECT_EQ(text_of(at_b(set_q)), "value");
  EXPECT_FALSE(b_holds(record.key));
  ten.pop_back();
  {
    std::lock_guard lock(b.script->mutex);
    b.script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value(ten);
  }
  EXPECT_EQ(text_of(at_b(set_q)), "value");
  EXPECT_TRUE(b_holds(record.key));
  // Without "DHTV" published nothing is looked at.
  b.publish_peer_info_with({FourCC{"ROUT"}});
  EXPECT_EQ(text_of(at_b(get_q)), "dht is not available");
  EXPECT_EQ(text_of(at_b(RPCQuestionDetail{*RPCOperationWatchValueQ::create(record.key, {}, 0, 1, std::nullopt)})),
            "DHTV capability is not available");
}

TEST_F(DhtHandlers, WatchesPlacedRenewedAndCancelledOnlyByTheirWatcher) {
  ASSERT_FALSE(set(record, 0, record.value(0, 1, "x"), true).need_descriptor);
  b_hears_a();
  ValueSubkeyRangeSet subkeys;
  subkeys.insert_range(0, 1);
  const KeyPair watcher = dht_brs0().generate_keypair();
  const KeyPair third = dht_brs0().generate_keypair();
  auto watch = [&](TimestampDuration duration, std::uint32_t count, std::optional<std::uint64_t> id, const KeyPair& who) {
    auto q = RPCOperationWatchValueQ::create(record.key, subkeys, duration, count, id);
    auto got = ask(RPCQuestionDetail{*q}, nullptr, who);
    EXPECT_TRUE(got.has_value() && got->is_value());
    return std::get<RPCOperationWatchValueA>((**got).answer.value);
  };
  // Duration 0: the longest watch, about ten minutes.
  auto placed = watch(0, 5, std::nullopt, watcher);
  EXPECT_TRUE(placed.accepted);
  ASSERT_NE(placed.watch_id, 0u);
  EXPECT_GT(placed.duration, 590'000'000u);
  EXPECT_LE(placed.duration, 600'000'000u);
  // Twenty minutes are cut to ten.
  auto renewed = watch(1'200'000'000, 5, placed.watch_id, watcher);
  EXPECT_EQ(renewed.watch_id, placed.watch_id);
  EXPECT_LE(renewed.duration, 600'000'000u);
  // A third node that learned the id can neither renew nor cancel it.
  auto stolen = watch(60'000'000, 5, placed.watch_id, third);
  EXPECT_TRUE(stolen.accepted);
  EXPECT_EQ(stolen.duration, 0u);
  auto third_cancel = watch(0, 0, placed.watch_id, third);
  EXPECT_EQ(third_cancel.duration, 0u);
  EXPECT_TRUE(box->remote->with_inner([&](auto&, InboundWatches& w, auto&) { return w.contains_watch_id(placed.watch_id); }));
  // The watcher's own cancel removes it.
  auto cancelled = watch(0, 0, placed.watch_id, watcher);
  EXPECT_TRUE(cancelled.accepted);
  EXPECT_EQ(cancelled.watch_id, placed.watch_id);
  EXPECT_FALSE(box->remote->with_inner([&](auto&, InboundWatches& w, auto&) { return w.contains_watch_id(placed.watch_id); }));
  // Three seconds are too short: a new watch is refused.
  auto short_one = watch(3'000'000, 5, std::nullopt, watcher);
  EXPECT_TRUE(short_one.accepted);
  EXPECT_EQ(short_one.watch_id, 0u);
  EXPECT_EQ(short_one.duration, 0u);
  // Unsigned questions and a watch id of 0 are the sender's fault, not ours.
  auto unsigned_q = at_b(RPCQuestionDetail{*RPCOperationWatchValueQ::create(record.key, subkeys, 0, 1, std::nullopt)});
  EXPECT_EQ(text_of(unsigned_q), "WatchValueQ must be signed");
  auto zero = at_b(RPCQuestionDetail{*RPCOperationWatchValueQ::create(record.key, subkeys, 0, 1, 0)},
                   false, keypair_public_key(watcher));
  EXPECT_EQ(text_of(zero), "invalid watch id");
}

// A watch is a use of its record: the record leaves the eviction end of the store's cache, as it
// would for a read, which any peer may ask as well.
TEST_F(DhtHandlers, AWatchIsAUseOfItsRecord) {
  const SignedRecord other;
  ASSERT_FALSE(set(record, 0, record.value(0, 1, "x"), true).need_descriptor);
  ASSERT_FALSE(set(other, 0, other.value(0, 1, "y"), true).need_descriptor);
  auto lru_first = [&] {
    return box->remote->with_inner([&](auto& index, auto&, auto&) { return index.record_keys_lru_order(); });
  };
  const RecordTableKey watched{record.key};
  const RecordTableKey written_last{other.key};
  ASSERT_EQ(lru_first(), (std::vector<RecordTableKey>{watched, written_last}));
  b_hears_a();
  ValueSubkeyRangeSet subkeys;
  subkeys.insert(0);
  auto got = ask(RPCQuestionDetail{*RPCOperationWatchValueQ::create(record.key, subkeys, 0, 1, std::nullopt)}, nullptr,
                 dht_brs0().generate_keypair());
  ASSERT_TRUE(got.has_value() && got->is_value());
  ASSERT_NE(std::get<RPCOperationWatchValueA>((**got).answer.value).watch_id, 0u);
  EXPECT_EQ(lru_first(), (std::vector<RecordTableKey>{written_last, watched}));
}

TEST_F(DhtHandlers, InspectCutsToTheSchemaAnd1024) {
  // Schemas hold at most 1024 subkeys, so the record's own count is the cut here.
  SignedRecord big(1024);
  ASSERT_FALSE(set(big, 7, big.value(7, 3, "x"), true).need_descriptor);
  auto inspect = [&](ValueSubkeyRangeSet subkeys, bool want) {
    DescriptorMode mode;
    if (!want) mode = big.descriptor;
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateInspectValueContext{big.key, mode, subkeys}});
    auto got = ask(RPCQuestionDetail{RPCOperationInspectValueQ{big.key, subkeys, want}}, ctx);
    EXPECT_TRUE(got.has_value() && got->is_value());
    return std::get<RPCOperationInspectValueA>((**got).answer.value);
  };
  ValueSubkeyRangeSet wide;
  wide.insert_range(0, 5000);
  auto a1 = inspect(wide, true);
  ASSERT_EQ(a1.seqs.size(), 1024u);
  EXPECT_EQ(a1.seqs[7], std::optional<ValueSeqNum>(3));
  EXPECT_FALSE(a1.seqs[0]);
  EXPECT_TRUE(a1.descriptor);
  auto a2 = inspect({}, false);
  EXPECT_EQ(a2.seqs.size(), 1024u);
  EXPECT_FALSE(a2.descriptor);
  ValueSubkeyRangeSet outside;
  outside.insert_range(3000, 3100);
  auto a3 = inspect(outside, true);
  EXPECT_TRUE(a3.accepted);
  EXPECT_TRUE(a3.seqs.empty());
  EXPECT_FALSE(a3.descriptor);
}

TEST_F(DhtHandlers, ValueChangedNamesItsSender) {
  auto statement = [&](RPCMessageHeaderDetail detail) {
    MessageHeader h;
    h.detail = std::move(detail);
    auto vc = RPCOperationValueChanged::create(record.key, ValueSubkeyRangeSet{}, 1, 9, std::nullopt);
    ValueSubkeyRangeSet one;
    one.insert(0);
    vc = RPCOperationValueChanged::create(record.key, one, 1, 9, std::nullopt);
    RPCMessage m{std::move(h), rpc_operation_new_statement(RPCStatement{RPCStatementDetail{*vc}}, SenderPeerInfo{}), b_to_a};
    return b.node.run(b.node.rpc->process_value_changed(std::move(m)));
  };
  EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
  e.bare_sender_id = a.id().value;
  RPCMessageHeaderDetailDirect direct{e, b_to_a, Flow{PeerAddress{a.script->address, ProtocolType::UDP}, b.script->address},
                                      RoutingDomain::PublicInternet};
  EXPECT_EQ(text_of(statement(direct)), "value");
  EXPECT_EQ(text_of(statement(RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 1})),
            "not processing value change over only a safety route");
  const KeyPair route = dht_brs0().generate_keypair();
  EXPECT_EQ(text_of(statement(RPCMessageHeaderDetailPrivateRouted{direct, keypair_public_key(route), b.public_key(),
                                                                  SafetySpec{}, 1})),
            "value");
  std::lock_guard lock(box->mutex);
  ASSERT_EQ(box->value_changes.size(), 2u);
  EXPECT_EQ(box->value_changes[0].first, a.id());
  EXPECT_EQ(box->value_changes[1].first.value.bytes, keypair_public_key(route).value.bytes);
}

// Answers over UDP that could leave larger than their question came are held to the rate per
// source; an answer no larger than the question (a write's) reflects nothing and always leaves.
TEST_F(DhtHandlers, UdpAnswersLargerThanTheQuestionAreLimitedPerSource) {
  struct Case {
    const char* name;
    ProtocolType protocol;
    std::size_t envelope_len;  // the question's size on the wire; 0 when not known
    int dropped;               // of three answers, at two per source
  };
  for (const Case& c : {Case{"size not known", ProtocolType::UDP, 0, 1},
                        Case{"a short question", ProtocolType::UDP, 200, 1},
                        Case{"a question larger than its answer", ProtocolType::UDP, 65535, 0},
                        Case{"over TCP", ProtocolType::TCP, 200, 0}}) {
    SCOPED_TRACE(c.name);
    RPCProcessorOptions o = dht_handler_options();
    o.dht_answers_per_source = 2;
    o.dht_answers_total = 100;
    RpcWiredNode n{wire, o, 2, [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
    n.publish_peer_info_with({FourCC{"DHTV"}});
    ASSERT_TRUE(n.node.start_rpc().has_value());
    auto n_to_a = n.know(a);
    testing::LogCapture logs;
    int dropped = 0;
    for (int i = 0; i < 3; ++i) {
      EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
      e.bare_sender_id = a.id().value;
      MessageHeader h;
      h.detail = RPCMessageHeaderDetailDirect{e, n_to_a, Flow{PeerAddress{a.script->address, c.protocol}, n.script->address},
                                              RoutingDomain::PublicInternet, c.envelope_len};
      auto op = rpc_operation_new_question(
          RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}}},
          SenderPeerInfo{});
      auto r = n.node.run(n.node.rpc->process_get_value_q(RPCMessage{std::move(h), std::move(op), n_to_a}));
      EXPECT_EQ(text_of(r), "value");
      for (const auto& m : logs.messages("rpc")) dropped += m.find("dht answer dropped") != std::string::npos;
      logs.clear();
    }
    EXPECT_EQ(dropped, c.dropped);
  }
}

// A UDP source is only its datagram's claim: questions of fresh ids "from" many addresses, the
// address of an asker that answered this node among them, use up the answer rate over all such
// sources, and the askers shown to be at their source (that one, and a stream's) are still
// answered, FindNode and DHT answers alike. Each asker keeps its limit per source.
TEST_F(DhtHandlers, ForgedSourcesUseUpNoAnswerRateOfTheAskersShownAtTheirs) {
  RPCProcessorOptions o = dht_handler_options();
  o.find_node_answers_per_source = 2;
  o.find_node_answers_total = 4;
  o.dht_answers_per_source = 2;
  o.dht_answers_total = 4;
  // Held still, so the rates' one-second window never turns within the test.
  o.clock = [] { return std::uint64_t{10'000'000}; };
  RpcWiredNode n{wire, o, 2, [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  std::shared_ptr<testing::FakeRPCNodeRef> n_to_a;
  ASSERT_NO_FATAL_FAILURE(start_answered_by_a(n, n_to_a));
  auto find_q = RPCOperationFindNodeQ::create(as_typed_coordinate(record.key), {});
  ASSERT_TRUE(find_q.has_value());

  enum class Kind { FindNode, GetValue };
  // Whether n's answer to a short question of `sender` from `from` left (or was dropped over the rate).
  auto answered = [&](Kind kind, const NodeId& sender, const SocketAddress& from, ProtocolType over) {
    return answer_left(n, n_to_a, last_hop_to(n, n_to_a, sender, from, over),
                       kind == Kind::FindNode ? RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{*find_q}}
                                              : get_value_q());
  };
  auto fresh_id = [] { return testing::rpc_fresh_peer_info()->node_ids.items.front(); };
  auto at = [](std::uint8_t last) { return SocketAddress{Address::ipv4({198, 51, 100, last}), 5150}; };
  const SocketAddress honest = a.script->address;
  for (Kind kind : {Kind::FindNode, Kind::GetValue}) {
    SCOPED_TRACE(kind == Kind::FindNode ? "FindNode" : "GetValue");
    // The flood: two forged sources, a's among them, spend the whole rate of the sources not shown.
    for (const SocketAddress& from : {honest, at(60)}) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(answered(kind, fresh_id(), from, ProtocolType::UDP), i < 2) << i;
    }
    EXPECT_FALSE(answered(kind, fresh_id(), at(61), ProtocolType::UDP));
    // a at its own address is answered, up to its limit per source.
    EXPECT_TRUE(answered(kind, a.id(), honest, ProtocolType::UDP));
    EXPECT_TRUE(answered(kind, a.id(), honest, ProtocolType::UDP));
    EXPECT_FALSE(answered(kind, a.id(), honest, ProtocolType::UDP));
    // a's id at another address is not shown there: the forged sources' rate is spent.
    EXPECT_FALSE(answered(kind, a.id(), at(62), ProtocolType::UDP));
    // A stream's source is its own.
    EXPECT_TRUE(answered(kind, fresh_id(), at(63), ProtocolType::TCP));
  }
}

// A routed answer goes to the reply route's first hop, which its asker names, and routes and ids
// cost nothing to mint: forged routed questions over forged last hops (as many as the direct
// askers' whole rate, at a node fast enough to meet it: the rates made small here) leave the
// direct answers to an asker that answered this node at its own address, and the routed answers
// over a hop that answered this node there, whole. Each routed table keeps its limit per last hop
// and its total.
TEST_F(DhtHandlers, ForgedRoutedQuestionsUseUpNoAnswerRateOfTheDirectAskersNorOfTheHopsShownAtTheirs) {
  RPCProcessorOptions o = dht_handler_options();
  o.dht_answers_per_source = 2;
  o.dht_answers_total = 4;
  // Held still, so the rates' one-second window never turns within the test.
  o.clock = [] { return std::uint64_t{10'000'000}; };
  RpcWiredNode n{wire, o, 2, [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  std::shared_ptr<testing::FakeRPCNodeRef> n_to_a;
  ASSERT_NO_FATAL_FAILURE(start_answered_by_a(n, n_to_a));
  // Whether n's answer to a short GetValue of `sender` from `from` left, directly or, when
  // `routed`, over a's private route with `sender` the last hop.
  auto answered = [&](bool routed, const NodeId& sender, const SocketAddress& from) {
    const RPCMessageHeaderDetailDirect direct = last_hop_to(n, n_to_a, sender, from);
    if (!routed) return answer_left(n, n_to_a, direct, get_value_q());
    return answer_left(n, n_to_a, RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 7},
                       get_value_q(reply_route_at_a(a.public_key())));
  };
  auto fresh_id = [] { return testing::rpc_fresh_peer_info()->node_ids.items.front(); };
  auto at = [](std::uint8_t last) { return SocketAddress{Address::ipv4({198, 51, 100, last}), 5150}; };
  const SocketAddress honest = a.script->address;
  // The flood: fresh ids as last hops "from" two forged addresses, a's among them, spend the whole
  // routed rate of the hops not shown.
  for (const SocketAddress& from : {honest, at(70)}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answered(true, fresh_id(), from), i < 2) << i;
  }
  EXPECT_FALSE(answered(true, fresh_id(), at(71)));
  // a's direct answers at its own address go, up to its limit per source.
  EXPECT_TRUE(answered(false, a.id(), honest));
  EXPECT_TRUE(answered(false, a.id(), honest));
  EXPECT_FALSE(answered(false, a.id(), honest));
  // Routed answers over a, a hop that answered this node there, go, up to their limit per hop.
  EXPECT_TRUE(answered(true, a.id(), honest));
  EXPECT_TRUE(answered(true, a.id(), honest));
  EXPECT_FALSE(answered(true, a.id(), honest));
}

// A routed answer goes to the reply route's first hop, which its asker names, whatever brought the
// question's last hop in: a stream shows only that the last hop is at its far end, not that the
// first hop asked for anything. Routed questions whose last hop came over a TCP or WebSocket
// connection keep the routed rate per last hop, as those over UDP do.
TEST_F(DhtHandlers, RoutedQuestionsKeepTheRoutedAnswerRateWhateverTheirLastHopCameOver) {
  RPCProcessorOptions o = dht_handler_options();
  o.dht_answers_per_source = 2;
  o.dht_answers_total = 64;
  o.clock = [] { return std::uint64_t{10'000'000}; };
  RpcWiredNode n{wire, o, 2, [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  std::shared_ptr<testing::FakeRPCNodeRef> n_to_a;
  ASSERT_NO_FATAL_FAILURE(start_answered_by_a(n, n_to_a));
  // Whether n's answer to a short routed GetValue of a fresh id, its reply route beginning at a,
  // left when its last hop came over `protocol` from `from`.
  auto answered = [&](ProtocolType protocol, const SocketAddress& from) {
    const RPCMessageHeaderDetailDirect direct =
        last_hop_to(n, n_to_a, testing::rpc_fresh_peer_info()->node_ids.items.front(), from, protocol);
    return answer_left(n, n_to_a, RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 7},
                       get_value_q(reply_route_at_a(a.public_key())));
  };
  const struct {
    ProtocolType protocol;
    std::uint8_t last_hop;
  } cases[] = {{ProtocolType::UDP, 80}, {ProtocolType::TCP, 81}, {ProtocolType::WS, 82}};
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol_type_name(c.protocol));
    const SocketAddress from{Address::ipv4({198, 51, 100, c.last_hop}), 5150};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answered(c.protocol, from), i < 2) << i;
  }
  // Last hops at addresses of one IPv6 /64 are one host's, as the routed question budget keys them:
  // they share one rate, where each address of the /64 had a rate of its own. A hop of another /64
  // keeps its own.
  auto in_net = [](std::uint8_t net, std::uint8_t host) {
    return SocketAddress{Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net, 0, 0, 0, 0, 0, 0, 0, host}), 5150};
  };
  EXPECT_TRUE(answered(ProtocolType::TCP, in_net(1, 1)));
  EXPECT_TRUE(answered(ProtocolType::TCP, in_net(1, 2)));
  for (std::uint8_t host = 3; host < 9; ++host) EXPECT_FALSE(answered(ProtocolType::TCP, in_net(1, host))) << int{host};
  EXPECT_TRUE(answered(ProtocolType::TCP, in_net(2, 1)));
}

// A routed answer goes on its asker's word whatever route it takes and whatever key its reply
// route carries: the asker's reply route alone, or this node's own safety route in front when the
// question came over this node's private route (its first hop then carries what the asker drew),
// and a reply route under the key of one of this node's routes (such keys are public) names any
// first hop. Only a question this node routed itself, sealed under one of its own keys (a route
// test), is answered on this node's own word: not one sealed under a remote route's key.
TEST_F(DhtHandlers, RoutedAnswersGoOnTheAskersWordUnlessThisNodeRoutedTheQuestion) {
  RPCProcessorOptions o = dht_handler_options();
  o.clock = [] { return std::uint64_t{10'000'000}; };
  RpcWiredNode n{wire, o, 2, [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  std::shared_ptr<testing::FakeRPCNodeRef> n_to_a;
  ASSERT_NO_FATAL_FAILURE(start_answered_by_a(n, n_to_a));
  auto fresh_key = [] {
    const NodeId id = testing::rpc_fresh_peer_info()->node_ids.items.front();
    return PublicKey{id.kind, BarePublicKey(id.value.bytes)};
  };
  const PublicKey own = n.public_key();
  const PublicKey asker_safety = fresh_key();
  const PublicKey asker_reply = fresh_key();
  // A reply route of the asker's, imported as every routed watch and write imports its asker's.
  const PublicKey imported = fresh_key();
  ASSERT_TRUE(n.services->route_store()
                  ->import_remote_private_route(std::make_shared<const PrivateRoute>(PrivateRoute{imported, RouteHop{a.id(), std::nullopt}}))
                  .has_value());
  struct Case {
    const char* what;
    bool over_own_private_route;
    PublicKey safety;
    PublicKey reply;
    bool on_word;
  };
  const Case cases[] = {
      {"a safety-routed question, its reply route the asker's", false, asker_safety, asker_reply, true},
      {"its reply route under this node's own route key", false, asker_safety, own, true},
      {"over this node's private route", true, asker_safety, asker_reply, true},
      {"over this node's private route, its reply route under this node's key", true, asker_safety, own, true},
      {"this node's own question over its own route", true, own, own, false},
      {"this node's own safety-routed question", false, own, asker_reply, false},
      // The key's secret is its maker's, the asker's.
      {"sealed under the key of a route this node imported", false, imported, imported, true},
  };
  std::uint8_t last_hop = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RPCMessageHeaderDetailDirect direct = last_hop_to(n, n_to_a, testing::rpc_fresh_peer_info()->node_ids.items.front(),
                                                            SocketAddress{Address::ipv4({198, 51, 100, last_hop++}), 5150});
    MessageHeader h;
    if (c.over_own_private_route) {
      h.detail = RPCMessageHeaderDetailPrivateRouted{direct, c.safety, own, SafetySpec{}, 7};
    } else {
      h.detail = RPCMessageHeaderDetailSafetyRouted{direct, c.safety, Sequencing::PreferUnordered, 7};
    }
    RespondTo respond_to = reply_route_at_a(c.reply);
    // A Status: DHT questions are not taken over this node's private routes.
    RPCQuestionDetail detail = c.over_own_private_route ? RPCQuestionDetail{RPCOperationStatusQ{}}
                                                        : RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}};
    auto op = rpc_operation_new_question(RPCQuestion{std::move(respond_to), std::move(detail)}, SenderPeerInfo{});
    std::size_t before = 0;
    {
      std::lock_guard lock(n.script->mutex);
      before = n.script->sent.size();
    }
    RPCMessage m{std::move(h), std::move(op), n_to_a};
    auto done = c.over_own_private_route ? n.node.run(n.node.rpc->process_status_q(std::move(m)))
                                         : n.node.run(n.node.rpc->process_get_value_q(std::move(m)));
    ASSERT_TRUE(done.has_value());
    std::lock_guard lock(n.script->mutex);
    ASSERT_EQ(n.script->sent.size(), before + 1) << "one answer, to the reply route's first hop";
    EXPECT_EQ(n.script->sent.back().first, a.id());
    const bool marked = std::find(n.script->sent_on_word.begin(), n.script->sent_on_word.end(), before) !=
                        n.script->sent_on_word.end();
    EXPECT_EQ(marked, c.on_word);
  }
}

// Every DHT question costs the store its work whatever its answer's size: a source has a budget of
// them, spent before the store is reached; other sources keep theirs, and loopback has none.
TEST_F(DhtHandlers, QuestionsBeyondTheirSourcesBudgetNeverReachTheStore) {
  RPCProcessorOptions o = dht_handler_options();
  o.dht_questions_burst_per_source = 2;
  o.dht_questions_per_source_per_s = 0;
  RpcWiredNode n{wire, o, 2, [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  n.publish_peer_info_with({FourCC{"DHTV"}});
  ASSERT_TRUE(n.node.start_rpc().has_value());
  auto n_to_a = n.know(a);
  auto ask = [&](const Address& from, ProtocolType protocol) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{e, n_to_a, Flow{PeerAddress{SocketAddress{from, 5150}, protocol}, n.script->address},
                                            RoutingDomain::PublicInternet, 0};
    auto op = rpc_operation_new_question(
        RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}}},
        SenderPeerInfo{});
    return text_of(n.node.run(n.node.rpc->process_get_value_q(RPCMessage{std::move(h), std::move(op), n_to_a})));
  };
  const Address flooder = Address::ipv4({198, 51, 100, 7});
  EXPECT_EQ(ask(flooder, ProtocolType::UDP), "value");
  EXPECT_EQ(ask(flooder, ProtocolType::UDP), "value");
  testing::LogCapture logs;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(flooder, ProtocolType::UDP), "over the dht question budget") << i;
  int dropped = 0;
  for (const auto& m : logs.messages("rpc"))
    dropped += m.find("dht question dropped from 198.51.100.7: over the question budget of its source") != std::string::npos;
  EXPECT_EQ(dropped, 5);
  // A stream's source is its own: it spends a budget apart from the UDP source that never
  // answered this node (below), and runs out the same way.
  EXPECT_EQ(ask(flooder, ProtocolType::TCP), "value");
  EXPECT_EQ(ask(flooder, ProtocolType::TCP), "value");
  EXPECT_EQ(ask(flooder, ProtocolType::TCP), "over the dht question budget");
  EXPECT_EQ(ask(Address::ipv4({198, 51, 100, 8}), ProtocolType::UDP), "value");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(Address::ipv4({127, 0, 0, 1}), ProtocolType::UDP), "value") << i;
}

// The flow's source is not always the asker: a routed question comes from a last hop its sender
// chose, and what this node's relay passes on comes from the relay. Each kind spends a budget of
// its own: a flood over a hop or the relay leaves that node's own questions answered, and the
// other way round.
TEST_F(DhtHandlers, RoutedAndRelayedQuestionsSpendBudgetsOfTheirOwn) {
  RPCProcessorOptions o = dht_handler_options();
  o.dht_questions_burst_per_source = 2;
  o.dht_questions_per_source_per_s = 0;
  auto routing = std::make_shared<testing::RoutingScript>();
  const Address relay = Address::ipv4({198, 51, 100, 20});
  routing->relays[RoutingDomain::PublicInternet] = {RelayAddresses{nullptr, {PeerAddress{SocketAddress{relay, 5150}, ProtocolType::UDP}}}};
  RpcWiredNode n{wire, o, 2, [box = box, routing](BriselComponentRegistry& r) {
                   r.register_with<DhtStorageDouble>(box);
                   r.register_with<testing::FakeRoutingTable>(routing);
                 }};
  n.publish_peer_info_with({FourCC{"DHTV"}});
  ASSERT_TRUE(n.node.start_rpc().has_value());
  auto n_to_a = n.know(a);
  enum class Kind { Direct, Routed };
  auto ask = [&](const Address& from, Kind kind) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    RPCMessageHeaderDetailDirect direct{e, n_to_a, Flow{PeerAddress{SocketAddress{from, 5150}, ProtocolType::UDP}, n.script->address},
                                        RoutingDomain::PublicInternet, 0};
    MessageHeader h;
    RespondTo respond_to{RespondToSender{}};
    if (kind == Kind::Direct) {
      h.detail = direct;
    } else {
      h.detail = RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 7};
      // Answered over the asker's private route, as a routed question must be.
      respond_to = RespondTo{std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}})};
    }
    auto op = rpc_operation_new_question(
        RPCQuestion{std::move(respond_to), RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}}},
        SenderPeerInfo{});
    return text_of(n.node.run(n.node.rpc->process_get_value_q(RPCMessage{std::move(h), std::move(op), n_to_a})));
  };
  const Address hop = Address::ipv4({198, 51, 100, 30});
  struct Case {
    const char* name;
    Address from;
    Kind flood;
    Kind other;
  };
  const std::vector<Case> cases = {
      {"routed questions over a hop leave the hop's own", hop, Kind::Routed, Kind::Direct},
      // Direct questions on the relay's flow are what it passes on to this node.
      {"what the relay passes on leaves routed questions over it", relay, Kind::Direct, Kind::Routed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(c.from, c.flood), "value") << i;
    EXPECT_EQ(ask(c.from, c.flood), "over the dht question budget");
    EXPECT_EQ(ask(c.from, c.other), "value");
  }
}

// A direct question's UDP source is only its datagram's claim: signed questions of fresh ids
// "from" the address of a node that answered this node there spend no budget of that node's. Such
// a sender spends its source's own entry; every other UDP asker an entry of a table apart, keyed
// the same way, so that the forger's flood is bounded there and the honest node's direct
// questions are served while it lasts. A stream's source is its own.
TEST_F(DhtHandlers, ForgedDirectSourcesSpendNoBudgetOfTheSenderThatAnsweredThere) {
  RpcWiredNode n{wire, two_question_options(), 2,
                 [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  std::shared_ptr<testing::FakeRPCNodeRef> n_to_a;
  ASSERT_NO_FATAL_FAILURE(start_answered_by_a(n, n_to_a));

  auto ask = [&](const NodeId& sender, const SocketAddress& from, ProtocolType over) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = sender.value;
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{e, n_to_a, Flow{PeerAddress{from, over}, n.script->address},
                                            RoutingDomain::PublicInternet, 0};
    auto op = rpc_operation_new_question(
        RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}}},
        SenderPeerInfo{});
    return text_of(n.node.run(n.node.rpc->process_get_value_q(RPCMessage{std::move(h), std::move(op), n_to_a})));
  };
  auto fresh_id = [] { return testing::rpc_fresh_peer_info()->node_ids.items.front(); };
  const SocketAddress honest = a.script->address;
  const SocketAddress other{Address::ipv4({198, 51, 100, 50}), 5150};
  const std::string refused = "over the dht question budget";

  // The flood, each datagram under an id of its own, claiming a's address: past that address's
  // share of the unshown table it is refused.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask(fresh_id(), honest, ProtocolType::UDP), i < 2 ? "value" : refused) << i;
  // a's own questions from there spend its own share.
  EXPECT_EQ(ask(a.id(), honest, ProtocolType::UDP), "value");
  EXPECT_EQ(ask(a.id(), honest, ProtocolType::UDP), "value");
  EXPECT_EQ(ask(a.id(), honest, ProtocolType::UDP), refused);
  // a's id at another address is no longer a: it spends that address's unshown share.
  EXPECT_EQ(ask(a.id(), other, ProtocolType::UDP), "value");
  EXPECT_EQ(ask(fresh_id(), other, ProtocolType::UDP), "value");
  EXPECT_EQ(ask(fresh_id(), other, ProtocolType::UDP), refused);
  // A stream there is that address's own.
  EXPECT_EQ(ask(fresh_id(), other, ProtocolType::TCP), "value");
}

// A routed question's last hop is a real node its sender chose, but over UDP its address is only
// the datagram's claim. A forger sending its own routed questions from the address of a hop that
// honest senders' routes end at (no hop passing anything on) spends no budget of that hop's: only
// a hop that answered this node at that address, or a stream's, spends its own. A sender whose
// routes really end at that hop still spends its share (nothing a routed question carries is its
// sender's own that it cannot mint), and no other hop's.
TEST_F(DhtHandlers, ForgedLastHopsSpendNoRoutedBudgetOfTheHopTheyClaim) {
  RpcWiredNode n{wire, two_question_options(), 2,
                 [box = box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(box); }};
  // a, the hop, answers n's question at its address.
  std::shared_ptr<testing::FakeRPCNodeRef> n_to_a;
  ASSERT_NO_FATAL_FAILURE(start_answered_by_a(n, n_to_a));

  // A routed question whose last hop's envelope came from `hop_id` at `from`.
  auto routed = [&](const NodeId& hop_id, const SocketAddress& from, ProtocolType over) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = hop_id.value;
    RPCMessageHeaderDetailDirect direct{e, n_to_a, Flow{PeerAddress{from, over}, n.script->address},
                                        RoutingDomain::PublicInternet, 0};
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 7};
    RespondTo respond_to{std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}})};
    auto op = rpc_operation_new_question(
        RPCQuestion{std::move(respond_to), RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, false}}},
        SenderPeerInfo{});
    return text_of(n.node.run(n.node.rpc->process_get_value_q(RPCMessage{std::move(h), std::move(op), n_to_a})));
  };
  auto fresh_id = [] { return testing::rpc_fresh_peer_info()->node_ids.items.front(); };
  const SocketAddress hop = a.script->address;
  const SocketAddress stream_hop{Address::ipv4({198, 51, 100, 40}), 5150};
  const std::string refused = "over the dht question budget";

  // Forged datagrams claiming a's address, each under an id of its own: past the forged address's
  // share they are refused, and a's own routed questions are all still answered.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(routed(fresh_id(), hop, ProtocolType::UDP), i < 2 ? "value" : refused) << i;
  EXPECT_EQ(routed(a.id(), hop, ProtocolType::UDP), "value");
  EXPECT_EQ(routed(a.id(), hop, ProtocolType::UDP), "value");
  // A flood whose routes do end at a spends a's share: then honest senders over a are refused too,
  // while a hop over a stream keeps its own.
  EXPECT_EQ(routed(a.id(), hop, ProtocolType::UDP), refused);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(routed(fresh_id(), stream_hop, ProtocolType::TCP), "value") << i;
  EXPECT_EQ(routed(fresh_id(), stream_hop, ProtocolType::TCP), refused);
}

// The messenger writes and reads over safety routes only: its records all count as the one
// "routed" block. An attacker's routed records read directly from a second address of its own
// must earn no place before them: a full store still gives up the record of the heaviest creator
// within the block, whoever read what.
TEST_F(DhtHandlers, DirectReadsEarnARecordNoPlaceInAFullStore) {
  auto store_box = std::make_shared<StorageBox>();
  RecordStoreLimits limits = rs_test::small_limits();
  limits.max_records = 16;
  auto opened = b.node.run(RemoteRecordStore::open("remote", limits, *store_box->tables.record_table,
                                                   *store_box->tables.subkey_table, "node-rs",
                                                   std::make_shared<RecordStoreRecordLockTable>("node-rs")));
  ASSERT_TRUE(opened.has_value());
  store_box->remote.emplace(std::move(*opened));
  RemoteRecordStore& store = *store_box->remote;
  RpcWiredNode n{wire, dht_handler_options(), 2,
                 [store_box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(store_box); }};
  n.publish_peer_info_with({FourCC{"DHTV"}});
  ASSERT_TRUE(n.node.start_rpc().has_value());
  {
    std::lock_guard lock(n.script->mutex);
    n.script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value({});
  }
  auto n_to_a = n.know(a);
  auto key = [](std::uint8_t i) {
    OpaqueRecordKey k;
    k.kind = CRYPTO_KIND_BRS0;
    k.value = BareOpaqueRecordKey(Bytes(32, i));
    return k;
  };
  auto node = [](std::uint8_t i) { return NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, i))}; };
  auto make = [&](std::uint8_t i, RecordCreator creator) {
    auto r = make_record<RemoteRecordDetail>(1000, rs_test::descriptor(2), RemoteRecordDetail{std::move(creator)});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(n.node.run(store.new_record(key(i), std::move(*r))).has_value()) << int(i);
    ASSERT_TRUE(n.node.run(store.set_subkey(key(i), 0, rs_test::value(1, 40), InboundWatchUpdateMode::NoUpdate,
                                            std::nullopt, false))
                    .has_value());
  };
  // Twelve creators of their own blocks, then the attacker's two routed records (over one last
  // hop) and the messenger's two (over two others): the store is full.
  for (std::uint8_t i = 1; i <= 12; ++i) make(i, RecordCreator{node(i), fmt::format("198.51.100.{}", i)});
  make(21, RecordCreator{node(21), "routed"});
  make(22, RecordCreator{node(21), "routed"});
  make(31, RecordCreator{node(31), "routed"});
  make(32, RecordCreator{node(32), "routed"});
  if (HasFatalFailure()) return;
  // The attacker reads its own records directly, from an address outside every creator's block.
  for (std::uint8_t i : {21, 22}) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{
        e, n_to_a, Flow{PeerAddress{SocketAddress{Address::ipv4({203, 0, 113, 9}), 5150}, ProtocolType::TCP}, n.script->address},
        RoutingDomain::PublicInternet, 0};
    auto op = rpc_operation_new_question(
        RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationGetValueQ{key(i), 0, false}}},
        SenderPeerInfo{});
    EXPECT_EQ(text_of(n.node.run(n.node.rpc->process_get_value_q(RPCMessage{std::move(h), std::move(op), n_to_a}))), "value");
  }
  // The messenger's next routed record takes the place of one of the attacker's.
  make(33, RecordCreator{node(33), "routed"});
  auto held = [&](std::uint8_t i) {
    return store.with_inner([&](auto& index, auto&, auto&) { return index.peek_record(RecordTableKey{key(i)}) != nullptr; });
  };
  EXPECT_TRUE(held(31));
  EXPECT_TRUE(held(32));
  EXPECT_TRUE(held(33));
  EXPECT_NE(held(21), held(22)) << "exactly one of the attacker's records goes";
  for (std::uint8_t i = 1; i <= 12; ++i) EXPECT_TRUE(held(i)) << int(i);
}

TEST_F(DhtHandlers, TransactBeginOutcomesToAnswers) {
  const KeyPair signer = dht_brs0().generate_keypair();
  auto begin = [&](bool want) {
    DescriptorMode mode;
    if (!want) mode = record.descriptor;
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateTransactBeginContext{record.key, mode}});
    auto q = RPCOperationTransactBeginQ::create(record.key, std::nullopt, want);
    auto got = ask(RPCQuestionDetail{*q}, ctx, signer);
    EXPECT_TRUE(got.has_value() && got->is_value());
    return std::get<RPCOperationTransactBeginA>((**got).answer.value);
  };
  box->begin_result = InboundTransactBeginResult{InboundTransactBeginResult::Opened{
      {1, std::nullopt}, 44, get_monotonic_timestamp() + 30'000'000, nullptr}};
  auto opened = begin(false);
  EXPECT_TRUE(opened.accepted);
  EXPECT_FALSE(opened.need_descriptor);
  EXPECT_EQ(opened.transaction_id, std::optional<std::uint64_t>(44));
  EXPECT_EQ(opened.seqs, (ValueSeqNumList{1, std::nullopt}));
  EXPECT_GT(opened.duration, 25'000'000u);
  EXPECT_LE(opened.duration, 30'000'000u);
  box->begin_result = InboundTransactBeginResult{InboundTransactBeginResult::NotOpened{}};
  auto not_opened = begin(false);
  EXPECT_TRUE(not_opened.accepted);
  EXPECT_FALSE(not_opened.transaction_id);
  EXPECT_EQ(not_opened.duration, 0u);
  box->begin_result = InboundTransactBeginResult{InboundTransactBeginResult::NeedDescriptor{}};
  auto needs = begin(false);
  EXPECT_TRUE(needs.accepted);
  EXPECT_TRUE(needs.need_descriptor);
  {
    std::lock_guard lock(box->mutex);
    ASSERT_EQ(box->begin_signers.size(), 3u);
    EXPECT_EQ(box->begin_signers[0].value.bytes, keypair_public_key(signer).value.bytes);
  }
  // A routed question's lines name the remote safety route, not the last hop that delivered it.
  {
    testing::LogCapture logs;
    const PublicKey safety_route = keypair_public_key(dht_brs0().generate_keypair());
    (void)at_b_over_safety_route(RPCQuestionDetail{*RPCOperationTransactBeginQ::create(record.key, std::nullopt, false)},
                                 keypair_public_key(signer), safety_route);
    const std::string route = typed_key_display(safety_route);
    const std::string k = typed_key_display(record.key);
    EXPECT_TRUE(logs.contains("dht", fmt::format("IN <=== TransactBeginQ({}) <== {} (signer={})", k, route,
                                                 typed_key_display(keypair_public_key(signer)))));
    bool answered_to_route = false;
    for (const auto& line : logs.messages("dht")) {
      if (line.starts_with("IN ===> TransactBeginA(" + k) && line.find(" ==> " + route + " seqs:") != std::string::npos) {
        answered_to_route = true;
      }
    }
    EXPECT_TRUE(answered_to_route);
  }
  // Unsigned: refused before the store.
  EXPECT_EQ(text_of(at_b(RPCQuestionDetail{*RPCOperationTransactBeginQ::create(record.key, std::nullopt, true)})),
            "transact begin requires signer");
  EXPECT_EQ(text_of(at_b(RPCQuestionDetail{*RPCOperationTransactBeginQ::create(record.key, std::nullopt, true)}, true)),
            "not processing transact value request over private route");
}

TEST_F(DhtHandlers, TransactCommandOutcomesToAnswers) {
  auto command = [&](DHTTransactCommand kind) {
    auto q = RPCOperationTransactCommandQ::create(record.key, 44, kind, std::nullopt, std::nullopt, nullptr);
    auto ctx = std::make_shared<const QuestionContext>(
        QuestionContext{ValidateTransactCommandContext{record.key, std::make_shared<const SignedValueDescriptor>(record.descriptor), kind, std::nullopt, nullptr}});
    auto got = ask(RPCQuestionDetail{*q}, ctx);
    EXPECT_TRUE(got.has_value() && got->is_value());
    return std::get<RPCOperationTransactCommandA>((**got).answer.value);
  };
  box->command_result = InboundTransactCommandResult{
      InboundTransactCommandResult::Done{std::nullopt, std::nullopt, get_monotonic_timestamp() + 10'000'000, nullptr}};
  auto done = command(DHTTransactCommand::End);
  EXPECT_TRUE(done.transaction_valid);
  EXPECT_GT(done.duration, 5'000'000u);
  box->command_result = InboundTransactCommandResult{InboundTransactCommandResult::NotValid{}};
  auto not_valid = command(DHTTransactCommand::Commit);
  EXPECT_FALSE(not_valid.transaction_valid);
  EXPECT_EQ(not_valid.duration, 0u);
  box->command_result = InboundTransactCommandResult{InboundTransactCommandResult::InvalidArguments{}};
  auto q = RPCOperationTransactCommandQ::create(record.key, 44, DHTTransactCommand::End, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(text_of(at_b(RPCQuestionDetail{*q})), "not processing transact command request with invalid arguments");
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// A node whose registry has no Crypto: each handler that needs it fails through the logged fatal
// path, naming the handler's source line, and never reads through a null component.
TEST(DhtHandlersWithoutCrypto, MissingCryptoIsALoggedFatalError) {
  auto script = std::make_shared<testing::RpcNodeScript>(dht_brs0().generate_keypair());
  testing::RpcTestNode node(dht_handler_options(), 2, [&script](BriselComponentRegistry& r) {
    r.register_with<testing::RpcNodeServicesDouble>(script);
  });
  script->own_peer_infos[static_cast<int>(RoutingDomain::PublicInternet)] =
      testing::rpc_fresh_peer_info({}, {FourCC{"DHTV"}});
  const SocketAddress local{Address::ipv4({127, 0, 0, 1}), 5150};
  const SocketAddress remote{Address::ipv4({127, 0, 0, 1}), 5151};
  const KeyPair signer = dht_brs0().generate_keypair();
  SignedRecord record;
  auto message = [&](RPCQuestionDetail detail) {
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{testing::rpc_test_envelope(1, 2), nullptr,
                                            Flow{PeerAddress{remote, ProtocolType::TCP}, local},
                                            RoutingDomain::PublicInternet};
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(detail)}, SenderPeerInfo{});
    return RPCMessage{std::move(h), std::move(op), nullptr, keypair_public_key(signer)};
  };
  struct Case {
    std::string_view name;
    std::function<boost::asio::awaitable<RPCResult<NetworkResult<void>>>()> run;
  };
  const std::vector<Case> cases = {
      {"TransactBeginQ",
       [&] {
         return node.rpc->process_transact_begin_q(
             message(RPCQuestionDetail{*RPCOperationTransactBeginQ::create(record.key, std::nullopt, true)}));
       }},
      {"WatchValueQ",
       [&] {
         return node.rpc->process_watch_value_q(
             message(RPCQuestionDetail{*RPCOperationWatchValueQ::create(record.key, {}, 0, 1, std::nullopt)}));
       }},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    EXPECT_THROW(node.run(c.run()), Panic) << c.name;
    bool logged = false;
    for (const auto& e : logs.events()) {
      logged |= e.target == "brisel_tools::log_unwrap" && e.message.starts_with(kOptionUnwrapMessage) &&
                e.message.find("rpc_dht_handlers.cpp") != std::string::npos;
    }
    EXPECT_TRUE(logged) << c.name;
  }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// The answer b put on the wire last, decoded.
std::optional<RPCOperation> last_sent_operation(RpcWiredNode& n, Bytes* body = nullptr) {
  Bytes bytes;
  {
    std::lock_guard lock(n.script->mutex);
    if (n.script->sent.empty()) return std::nullopt;
    bytes = n.script->sent.back().second;
  }
  if (body) *body = bytes;
  auto outer = signed_operation_from_bytes(bytes);
  if (!outer) return std::nullopt;
  const RPCReadContext ctx{n.services->peer_info_verifier(), RoutingDomain::PublicInternet};
  auto op = decode_operation_from_bytes(outer->operation_data, ctx);
  if (!op) return std::nullopt;
  return std::move(*op);
}

// A UDP source is only its sender's claim: an answer to an address the asker has not answered this
// node at leaves at most three times the question's size. A long read answers with its short form
// (not accepted, no peers), a FindNode lists fewer peers; over a stream, or to the address the asker
// answered this node's own question at, the whole answer goes. The asker, told to, asks once more
// over a stream and has its value.
TEST_F(DhtHandlers, AnswersToAnAddressNotKnownToBeTheAskersStayWithinThreeTimesTheQuestion) {
  // Random bytes: the answer's size is judged as it leaves, compressed.
  std::string noise(3000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(get_random_u32());
  const auto v = record.value(0, 1, noise);
  ASSERT_TRUE(set(record, 0, v, true).accepted);
  std::vector<PeerInfoPtr> peers;
  for (std::uint8_t i = 1; i <= 20; ++i) {
    peers.push_back(testing::rpc_fresh_peer_info({DialInfoUDP{SocketAddress{Address::ipv4({203, 0, 113, i}), 5150}},
                                                 DialInfoTCP{SocketAddress{Address::ipv4({203, 0, 113, i}), 5150}}},
                                                {FourCC{"DHTV"}}));
  }
  {
    std::lock_guard lock(b.script->mutex);
    b.script->closest_peers = peers;
  }
  constexpr std::size_t kQuestion = 400;
  const SocketAddress forged{Address::ipv4({198, 51, 100, 9}), 5150};
  auto question_at_b = [&](RPCQuestionDetail detail, const SocketAddress& from, ProtocolType protocol) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{e, b_to_a, Flow{PeerAddress{from, protocol}, b.script->address},
                                            RoutingDomain::PublicInternet, kQuestion};
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(detail)}, SenderPeerInfo{});
    const bool find = std::holds_alternative<RPCOperationFindNodeQ>(std::get<RPCQuestion>(op.kind.value).detail.value);
    RPCMessage m{std::move(h), std::move(op), b_to_a};
    auto r = find ? b.node.run(b.node.rpc->process_find_node_q(std::move(m)))
                  : b.node.run(b.node.rpc->process_get_value_q(std::move(m)));
    EXPECT_EQ(text_of(r), "value");
    Bytes body;
    auto sent = last_sent_operation(b, &body);
    EXPECT_TRUE(sent.has_value());
    return std::make_pair(std::move(sent), std::move(body));
  };
  struct Case {
    const char* name;
    ProtocolType protocol;
    bool from_answered_address;
    bool whole;
  };
  auto find_q = RPCOperationFindNodeQ::create(as_typed_coordinate(record.key), {});
  ASSERT_TRUE(find_q.has_value());
  auto run_cases = [&](std::vector<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const SocketAddress from = c.from_answered_address ? a.script->address : forged;
      auto [read, read_body] = question_at_b(RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, true}}, from, c.protocol);
      ASSERT_TRUE(read.has_value());
      const auto& got = std::get<RPCOperationGetValueA>(std::get<RPCAnswer>(read->kind.value).detail.value);
      auto [found, found_body] = question_at_b(RPCQuestionDetail{*find_q}, from, c.protocol);
      ASSERT_TRUE(found.has_value());
      const auto& listed = std::get<RPCOperationFindNodeA>(std::get<RPCAnswer>(found->kind.value).detail.value);
      if (c.whole) {
        EXPECT_TRUE(got.accepted);
        ASSERT_TRUE(got.value);
        EXPECT_EQ(*got.value, v);
        EXPECT_EQ(listed.peers.size(), 20u);
      } else {
        EXPECT_FALSE(got.accepted);
        EXPECT_FALSE(got.value);
        EXPECT_TRUE(got.peers.empty());
        EXPECT_TRUE(dht_answer_asks_for_stream(std::get<RPCAnswer>(read->kind.value).detail));
        EXPECT_TRUE(answer_envelope_fits(read_body, 3 * kQuestion)) << read_body.size();
        EXPECT_TRUE(answer_envelope_fits(found_body, 3 * kQuestion)) << found_body.size();
        EXPECT_GE(listed.peers.size(), 1u);
        EXPECT_LT(listed.peers.size(), 20u);
      }
    }
  };
  run_cases({Case{"a UDP source that never answered", ProtocolType::UDP, true, false},
             Case{"over TCP", ProtocolType::TCP, false, true}});
  // b asks a something over UDP; a's answer shows it receives at its address, and only there.
  auto status = b.node.run(b.node.rpc->rpc_call_status(Destination::direct(b_to_a, Sequencing::PreferUnordered)));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(std::holds_alternative<StatusAnswered>(*status));
  run_cases({Case{"the address a answered at", ProtocolType::UDP, true, true},
             Case{"a forged source with a's id", ProtocolType::UDP, false, false}});

  // Between the nodes, with sizes as on the wire: c, which b never asked anything, reads the
  // value; its first question over UDP draws the short answer, its second goes over TCP.
  wire->as_on_the_wire = true;
  RpcWiredNode c{wire, dht_handler_options()};
  c.publish_peer_info();
  ASSERT_TRUE(c.node.start_rpc().has_value());
  auto c_to_b = c.know(b);
  b.know(c);
  auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateGetValueContext{record.key, DescriptorMode{}, 0}});
  testing::LogCapture logs;
  auto read = c.node.run(c.node.rpc->dht_question_exchange(Destination::direct(c_to_b, Sequencing::PreferUnordered),
                                                           RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, true}},
                                                           ctx, std::nullopt, "test question", FanoutWindDown::Hold{}));
  ASSERT_TRUE(read.has_value() && read->is_value()) << (read ? read->to_string() : read.error().to_string());
  const auto& answer = std::get<RPCOperationGetValueA>((**read).answer.value);
  EXPECT_TRUE(answer.accepted);
  ASSERT_TRUE(answer.value);
  EXPECT_EQ(*answer.value, v);
  {
    std::lock_guard lock(c.script->mutex);
    EXPECT_EQ(c.script->sent.size(), 2u);
  }
  std::size_t asked_again = 0;
  for (const auto& m : logs.messages("dht")) asked_again += m.find("asking again over one") != std::string::npos;
  EXPECT_EQ(asked_again, 1u);
  wire->as_on_the_wire = false;
}

// To an address not known to be the asker's a FindNode answer lists as many of the closest peers,
// in order, as fit three times the question's size, cut before it is rendered: one render, not
// one for each length tried. Questions of 100 to 1,500 bytes draw lists from none to all; a question
// of a third of the envelope a length makes (as it leaves) draws exactly that length.
TEST_F(DhtHandlers, FindNodeToAnUnshownAddressListsAsManyPeersAsFitInOneCut) {
  std::vector<PeerInfoPtr> peers;
  // Peer infos of several sizes: one to four dial infos each.
  for (std::uint8_t i = 1; i <= 20; ++i) {
    std::vector<DialInfo> dials;
    for (std::uint8_t d = 0; d <= i % 4; ++d) {
      dials.push_back(DialInfoUDP{SocketAddress{Address::ipv4({203, 0, d, i}), static_cast<std::uint16_t>(5150 + d)}});
    }
    peers.push_back(testing::rpc_fresh_peer_info(std::move(dials), {FourCC{"DHTV"}}));
  }
  {
    std::lock_guard lock(b.script->mutex);
    b.script->closest_peers = peers;
  }
  auto find_q = RPCOperationFindNodeQ::create(as_typed_coordinate(record.key), {});
  ASSERT_TRUE(find_q.has_value());
  // The body of answer `op` listing the first `n` peers, as it leaves.
  auto body_with = [&](RPCOperation op, std::size_t n) {
    std::get<RPCOperationFindNodeA>(std::get<RPCAnswer>(op.kind.value).detail.value).peers.assign(peers.begin(),
                                                                                                   peers.begin() + n);
    auto data = encode_operation_to_bytes(op);
    EXPECT_TRUE(data.has_value());
    auto body = signed_operation_to_bytes(SignedOperation{data ? *data : Bytes{}, std::nullopt});
    EXPECT_TRUE(body.has_value());
    return body ? *body : Bytes{};
  };
  // The answer to a FindNode question of `question` bytes from `from`, its body and the renders
  // it took.
  struct Answered {
    std::optional<RPCOperation> op;
    Bytes body;
    std::size_t renders = 0;
  };
  auto ask = [&](std::size_t question, const SocketAddress& from, ProtocolType protocol,
                 std::optional<std::uint64_t> op_id = std::nullopt) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{e, b_to_a, Flow{PeerAddress{from, protocol}, b.script->address},
                                            RoutingDomain::PublicInternet, question};
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{*find_q}},
                                         SenderPeerInfo{});
    if (op_id) op.op_id = *op_id;
    std::size_t sent_before;
    {
      std::lock_guard lock(b.script->mutex);
      sent_before = b.script->sent.size();
    }
    testing::LogCapture logs;
    EXPECT_EQ(text_of(b.node.run(b.node.rpc->process_find_node_q(RPCMessage{std::move(h), std::move(op), b_to_a}))),
              "value");
    Answered out;
    for (const auto& m : logs.messages("rpc_message")) out.renders += m.starts_with("dir=send kind=answer");
    {
      std::lock_guard lock(b.script->mutex);
      if (b.script->sent.size() != sent_before + 1) return out;
    }
    out.op = last_sent_operation(b, &out.body);
    return out;
  };
  auto listed_of = [](const RPCOperation& op) -> const PeerInfoList& {
    return std::get<RPCOperationFindNodeA>(std::get<RPCAnswer>(op.kind.value).detail.value).peers;
  };
  std::uint8_t source = 10;
  // Over a stream, whole: the peers in the order b lists them, closest first.
  {
    auto whole = ask(400, SocketAddress{Address::ipv4({198, 51, 100, source++}), 5150}, ProtocolType::TCP);
    ASSERT_TRUE(whole.op.has_value());
    const auto& listed = listed_of(*whole.op);
    ASSERT_EQ(listed.size(), peers.size());
    std::vector<PeerInfoPtr> ordered;
    for (const auto& p : listed) {
      for (const auto& q : peers) {
        if (q->node_info_message == p->node_info_message) ordered.push_back(q);
      }
    }
    ASSERT_EQ(ordered.size(), peers.size());
    peers = std::move(ordered);
  }
  std::set<std::size_t> listed_counts;
  for (std::size_t question = 100; question <= 1500; question += 50) {
    SCOPED_TRACE(question);
    const std::size_t bound = 3 * question;
    // A source of its own each: FindNode answers are limited per source.
    auto answered = ask(question, SocketAddress{Address::ipv4({198, 51, 100, source++}), 5150}, ProtocolType::UDP);
    ASSERT_TRUE(answered.op.has_value());
    const auto& listed = listed_of(*answered.op);
    const std::size_t n = listed.size();
    listed_counts.insert(n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(listed[i]->node_info_message, peers[i]->node_info_message) << i;
    EXPECT_TRUE(answer_envelope_fits(answered.body, bound)) << answered.body.size();
    // The answer re-encoded is the one that left; one more peer would not have fit.
    EXPECT_EQ(body_with(*answered.op, n), answered.body);
    if (n < peers.size()) {
      EXPECT_FALSE(answer_envelope_fits(body_with(*answered.op, n + 1), bound)) << n;
    }
    // One more when not even none fits with this node's peer info, which then gives way.
    EXPECT_LE(answered.renders, n == 0 ? 2u : 1u) << n;
  }
  // The questions' sizes drew lists from none to all.
  EXPECT_TRUE(listed_counts.contains(0));
  EXPECT_TRUE(listed_counts.contains(peers.size()));
  // Which other lengths a fixed ladder of sizes draws depends on the peers' sizes in b's order
  // (closest to a random key first), some two of them within one step: each length is asked for
  // at the size it needs instead. The envelope each length makes as it leaves, with b's peer info,
  // measured on one whole answer, whose op id the questions carry so that their answers are those
  // very bytes.
  auto whole = ask(1500, SocketAddress{Address::ipv4({198, 51, 100, source++}), 5150}, ProtocolType::UDP);
  ASSERT_TRUE(whole.op.has_value());
  ASSERT_EQ(listed_of(*whole.op).size(), peers.size());
  ASSERT_TRUE(whole.op->sender_peer_info.opt_peer_info);
  for (std::size_t n = 0; n <= peers.size(); ++n) {
    SCOPED_TRACE(n);
    const std::size_t envelope = ENV0_MIN_ENVELOPE_SIZE + compress_prepend_size(body_with(*whole.op, n)).size();
    const std::size_t question = (envelope + 2) / 3;
    auto answered = ask(question, SocketAddress{Address::ipv4({198, 51, 100, source++}), 5150}, ProtocolType::UDP,
                        whole.op->op_id);
    ASSERT_TRUE(answered.op.has_value());
    EXPECT_EQ(listed_of(*answered.op).size(), n);
    EXPECT_EQ(answered.body, body_with(*whole.op, n));
    EXPECT_EQ(answered.renders, 1u);
  }
}

// The answer bound and the send path hold an address that has not answered to one factor of what
// came from it: the answer is made to fit what the send path still lets the address be sent (less
// than three times its question once a ping of the asker's new entry took some), down to the short
// form that asks for a stream, and is not sent when even that does not fit, rather than be
// refused on its way out.
TEST_F(DhtHandlers, AnAnswerIsMadeToFitWhatTheSendPathStillLetsTheAddressBeSent) {
  std::string noise(3000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(get_random_u32());
  ASSERT_TRUE(set(record, 0, record.value(0, 1, noise), true).accepted);
  std::vector<PeerInfoPtr> peers;
  for (std::uint8_t i = 1; i <= 20; ++i) {
    peers.push_back(testing::rpc_fresh_peer_info({DialInfoUDP{SocketAddress{Address::ipv4({203, 0, 113, i}), 5150}}},
                                                {FourCC{"DHTV"}}));
  }
  {
    std::lock_guard lock(b.script->mutex);
    b.script->closest_peers = peers;
  }
  constexpr std::size_t kQuestion = 400;
  auto find_q = RPCOperationFindNodeQ::create(as_typed_coordinate(record.key), {});
  ASSERT_TRUE(find_q.has_value());
  // The question over UDP from a's address, which a has not answered b at; what b sent back, if anything.
  auto question_at_b = [&](RPCQuestionDetail detail) -> std::optional<std::pair<RPCOperation, Bytes>> {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    MessageHeader h;
    h.detail = RPCMessageHeaderDetailDirect{e, b_to_a, Flow{PeerAddress{a.script->address, ProtocolType::UDP}, b.script->address},
                                            RoutingDomain::PublicInternet, kQuestion};
    auto op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, std::move(detail)}, SenderPeerInfo{});
    const bool find = std::holds_alternative<RPCOperationFindNodeQ>(std::get<RPCQuestion>(op.kind.value).detail.value);
    std::size_t before = 0;
    {
      std::lock_guard lock(b.script->mutex);
      before = b.script->sent.size();
    }
    RPCMessage m{std::move(h), std::move(op), b_to_a};
    auto r = find ? b.node.run(b.node.rpc->process_find_node_q(std::move(m)))
                  : b.node.run(b.node.rpc->process_get_value_q(std::move(m)));
    EXPECT_EQ(text_of(r), "value");
    {
      std::lock_guard lock(b.script->mutex);
      if (b.script->sent.size() == before) return std::nullopt;
    }
    Bytes body;
    auto sent = last_sent_operation(b, &body);
    if (!sent) return std::nullopt;
    return std::make_pair(std::move(*sent), std::move(body));
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> credit;
    bool answered;
  };
  std::size_t listed_before = 21;
  for (const Case& c : {Case{"three times the question", 3 * kQuestion, true}, Case{"less, a ping took some", 2 * kQuestion, true},
                        Case{"less again", kQuestion, true}, Case{"less than the short form", 60, false}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(b.script->mutex);
      b.script->unanswered_send_credit = c.credit;
    }
    auto read = question_at_b(RPCQuestionDetail{RPCOperationGetValueQ{record.key, 0, true}});
    auto found = question_at_b(RPCQuestionDetail{*find_q});
    ASSERT_EQ(read.has_value(), c.answered);
    ASSERT_EQ(found.has_value(), c.answered);
    if (!c.answered) continue;
    EXPECT_TRUE(dht_answer_asks_for_stream(std::get<RPCAnswer>(read->first.kind.value).detail));
    EXPECT_TRUE(answer_envelope_fits(read->second, *c.credit)) << read->second.size();
    EXPECT_TRUE(answer_envelope_fits(found->second, *c.credit)) << found->second.size();
    const auto& listed = std::get<RPCOperationFindNodeA>(std::get<RPCAnswer>(found->first.kind.value).detail.value);
    // The less the address may still be sent, the fewer peers; never all twenty.
    EXPECT_LT(listed.peers.size(), 20u);
    EXPECT_LE(listed.peers.size(), listed_before);
    if (c.credit == 2 * kQuestion) {
      EXPECT_LT(listed.peers.size(), listed_before);
    }
    listed_before = listed.peers.size();
  }
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// A full store gives up a record of its heaviest creator block. Forged UDP sources, one record
// each, no longer make blocks of one, lighter than every real block, so that "routed" (the
// messenger's records) was always the heaviest and gave up its records to each forged write: they
// are one block, "unverified", past its share, which makes room from its own.
TEST_F(DhtHandlers, ForgedSourcesAndChosenLastHopsPushOutNoRoutedRecordOfABusyHop) {
  auto store_box = std::make_shared<StorageBox>();
  RecordStoreLimits limits = rs_test::small_limits();
  limits.max_records = 16;
  auto opened = b.node.run(RemoteRecordStore::open("remote", limits, *store_box->tables.record_table,
                                                   *store_box->tables.subkey_table, "node-rs",
                                                   std::make_shared<RecordStoreRecordLockTable>("node-rs")));
  ASSERT_TRUE(opened.has_value());
  store_box->remote.emplace(std::move(*opened));
  RpcWiredNode n{wire, dht_handler_options(), 2,
                 [store_box](BriselComponentRegistry& r) { r.register_with<DhtStorageDouble>(store_box); }};
  n.publish_peer_info_with({FourCC{"DHTV"}});
  ASSERT_TRUE(n.node.start_rpc().has_value());
  {
    std::lock_guard lock(n.script->mutex);
    n.script->closer_peers = NetworkResult<std::vector<PeerInfoPtr>>::value({});
  }
  auto n_to_a = n.know(a);
  enum class Way { RoutedOverTheBusyHop, RoutedOverAHopOfItsOwn, ForgedUdp };
  std::uint8_t next_source = 1;
  auto write = [&](const SignedRecord& r, Way way) {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    const SocketAddress from = way == Way::RoutedOverTheBusyHop ? a.script->address
                               : way == Way::ForgedUdp          ? SocketAddress{Address::ipv4({198, 51, 100, next_source++}), 5150}
                                                                : SocketAddress{Address::ipv4({203, 0, 113, next_source++}), 5150};
    // A forged write, as a hop of the attacker's own, comes from another node id each time.
    if (way != Way::RoutedOverTheBusyHop) e.bare_sender_id = BareNodeId(Bytes(32, next_source));
    RPCMessageHeaderDetailDirect direct{e, n_to_a, Flow{PeerAddress{from, ProtocolType::UDP}, n.script->address},
                                        RoutingDomain::PublicInternet, 0};
    MessageHeader h;
    RespondTo respond{RespondToSender{}};
    if (way == Way::ForgedUdp) {
      h.detail = direct;
    } else {
      h.detail = RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 7};
      respond = RespondTo{std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}})};
    }
    auto op = rpc_operation_new_question(
        RPCQuestion{respond, RPCQuestionDetail{RPCOperationSetValueQ{r.key, 0, r.value(0, 1, "x"), r.descriptor}}},
        SenderPeerInfo{});
    (void)n.node.run(n.node.rpc->process_set_value_q(RPCMessage{std::move(h), std::move(op), n_to_a}));
  };
  auto held = [&](const SignedRecord& r) {
    return store_box->remote->with_inner(
        [&](auto& index, auto&, auto&) { return index.peek_record(RecordTableKey{r.key}) != nullptr; });
  };
  std::vector<SignedRecord> messenger(3);
  for (const auto& r : messenger) write(r, Way::RoutedOverTheBusyHop);
  std::vector<SignedRecord> forged(13);
  for (const auto& r : forged) write(r, Way::ForgedUdp);
  for (const auto& r : messenger) ASSERT_TRUE(held(r));
  for (const auto& r : forged) ASSERT_TRUE(held(r));
  // The store is full; the forger goes on writing.
  std::vector<SignedRecord> more(8);
  for (const auto& r : more) write(r, Way::ForgedUdp);
  std::size_t messenger_held = 0;
  for (const auto& r : messenger) messenger_held += held(r);
  EXPECT_EQ(messenger_held, messenger.size()) << "the messenger's routed records were pushed out";
  std::size_t forged_held = 0;
  for (const auto& r : forged) forged_held += held(r);
  EXPECT_LT(forged_held, forged.size()) << "the forged writes gave up none of their own";
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

// A watch has every later change of its record sent where it names, at no further cost to its
// placer. Over UDP it is placed only for an asker b has heard answer at the question's source: any
// other gets the short answer that asks for a stream, and no watch is installed. Over a stream, or
// over a safety route (whose last hop's address names no watcher), it is placed as ever. A placed
// watch keeps the flow it came in on; a renewal from a source not shown keeps it there, and a
// cancel is heard from anywhere. Between the nodes, a watcher b never asked has its watch placed
// at its second question, over a stream.
TEST_F(DhtHandlers, UdpWatchesArePlacedOnlyForAnAskerHeardAnsweringAtTheQuestionsSource) {
  ASSERT_FALSE(set(record, 0, record.value(0, 1, "x"), true).need_descriptor);
  const ValueSubkeyRangeSet subkeys = subkey_range_set_single(0);
  const SocketAddress forged{Address::ipv4({198, 51, 100, 9}), 5150};
  const KeyPair watcher = dht_brs0().generate_keypair();
  enum class Way { Direct, SafetyRouted };
  // b's handler for a's WatchValueQ from `from`; b's answer when it went straight back.
  auto watch_at_b = [&](Way way, const SocketAddress& from, ProtocolType protocol, std::uint32_t count,
                        std::optional<std::uint64_t> id) -> std::optional<RPCOperationWatchValueA> {
    EnvelopeENV0 e = testing::rpc_test_envelope(1, 2);
    e.bare_sender_id = a.id().value;
    e.bare_recipient_id = b.id().value;
    RPCMessageHeaderDetailDirect direct{e, b_to_a, Flow{PeerAddress{from, protocol}, b.script->address},
                                        RoutingDomain::PublicInternet, 300};
    MessageHeader h;
    RespondTo respond{RespondToSender{}};
    if (way == Way::SafetyRouted) {
      h.detail = RPCMessageHeaderDetailSafetyRouted{direct, a.public_key(), Sequencing::PreferUnordered, 7};
      respond = RespondTo{std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}})};
    } else {
      h.detail = direct;
    }
    auto q = RPCOperationWatchValueQ::create(record.key, subkeys, 0, count, id);
    auto op = rpc_operation_new_question(RPCQuestion{respond, RPCQuestionDetail{*q}}, SenderPeerInfo{});
    RPCMessage m{std::move(h), std::move(op), way == Way::Direct ? b_to_a : nullptr, keypair_public_key(watcher)};
    EXPECT_EQ(text_of(b.node.run(b.node.rpc->process_watch_value_q(std::move(m)))), "value");
    if (way == Way::SafetyRouted) return std::nullopt;
    auto sent = last_sent_operation(b);
    if (!sent) return std::nullopt;
    const auto* answer = std::get_if<RPCAnswer>(&sent->kind.value);
    if (!answer || !std::holds_alternative<RPCOperationWatchValueA>(answer->detail.value)) return std::nullopt;
    return std::get<RPCOperationWatchValueA>(answer->detail.value);
  };
  auto held = [&] {
    return box->remote->with_inner([&](auto&, InboundWatches& w, auto&) {
      const auto* list = w.record_watches_get(record.key);
      return list ? *list : std::vector<InboundWatch>{};
    });
  };
  auto drop_all = [&] {
    for (const auto& w : held()) {
      ASSERT_TRUE(box->remote->with_inner([&](auto&, InboundWatches& ws, auto&) { return ws.remove_watch_by_id(w.id); }));
    }
  };
  struct Case {
    const char* name;
    Way way;
    bool from_a;
    ProtocolType protocol;
    bool placed;
  };
  auto run_cases = [&](std::vector<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const SocketAddress from = c.from_a ? a.script->address : forged;
      auto answer = watch_at_b(c.way, from, c.protocol, 5, std::nullopt);
      const auto watches = held();
      if (!c.placed) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->accepted);
        EXPECT_EQ(answer->watch_id, 0u);
        EXPECT_TRUE(dht_answer_asks_for_stream(RPCAnswerDetail{*answer}));
        EXPECT_TRUE(watches.empty());
        continue;
      }
      ASSERT_EQ(watches.size(), 1u);
      if (c.way == Way::SafetyRouted) {
        EXPECT_TRUE(std::holds_alternative<RouteId>(watches[0].params.target));
        EXPECT_FALSE(watches[0].params.flow.has_value());
      } else {
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->accepted);
        EXPECT_EQ(answer->watch_id, watches[0].id);
        EXPECT_EQ(watches[0].params.flow, (Flow{PeerAddress{from, c.protocol}, b.script->address}));
      }
      drop_all();
    }
  };
  run_cases({Case{"UDP from a's own address, where b never asked it", Way::Direct, true, ProtocolType::UDP, false},
             Case{"over a stream", Way::Direct, true, ProtocolType::TCP, true},
             Case{"over a safety route from a UDP last hop b never asked", Way::SafetyRouted, true, ProtocolType::UDP,
                  true}});
  b_hears_a();
  run_cases({Case{"UDP from the address a answered at", Way::Direct, true, ProtocolType::UDP, true},
             Case{"UDP in a's name from another address", Way::Direct, false, ProtocolType::UDP, false}});

  // A placed watch stays on its flow: a renewal from a source not shown is refused, a cancel heard.
  auto placed = watch_at_b(Way::Direct, a.script->address, ProtocolType::UDP, 5, std::nullopt);
  ASSERT_TRUE(placed && placed->accepted && placed->watch_id != 0);
  auto moved = watch_at_b(Way::Direct, forged, ProtocolType::UDP, 7, placed->watch_id);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->accepted);
  ASSERT_EQ(held().size(), 1u);
  EXPECT_EQ(held()[0].params.count, 5u);
  EXPECT_EQ(held()[0].params.flow->remote.socket_address, a.script->address);
  auto cancelled = watch_at_b(Way::Direct, forged, ProtocolType::UDP, 0, placed->watch_id);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->accepted);
  EXPECT_TRUE(held().empty());

  // Between the nodes, with sizes as on the wire: c, which b never asked anything, watches. Its
  // first question over UDP draws the short answer; its second goes over TCP and is placed there.
  wire->as_on_the_wire = true;
  RpcWiredNode c{wire, dht_handler_options()};
  c.publish_peer_info();
  ASSERT_TRUE(c.node.start_rpc().has_value());
  auto c_to_b = c.know(b);
  b.know(c);
  testing::LogCapture logs;
  auto watched = c.node.run(c.node.rpc->rpc_call_watch_value(Destination::direct(c_to_b, Sequencing::PreferUnordered),
                                                             record.key, subkeys, 0, 3, watcher, std::nullopt));
  ASSERT_TRUE(watched.has_value() && watched->is_value()) << (watched ? watched->to_string() : watched.error().to_string());
  EXPECT_TRUE((**watched).reply.accepted);
  EXPECT_NE((**watched).reply.watch_id, 0u);
  {
    std::lock_guard lock(c.script->mutex);
    EXPECT_EQ(c.script->sent.size(), 2u);
  }
  std::size_t asked_again = 0;
  for (const auto& m : logs.messages("dht")) asked_again += m.find("asking again over one") != std::string::npos;
  EXPECT_EQ(asked_again, 1u);
  ASSERT_EQ(held().size(), 1u);
  ASSERT_TRUE(held()[0].params.flow.has_value());
  EXPECT_EQ(held()[0].params.flow->remote.protocol_type, ProtocolType::TCP);
  wire->as_on_the_wire = false;
}

}  // namespace
}  // namespace brisel
