// Inbound processing: decoding with the signature bound to the addressed key, who is punished for
// what, the sender's peer info, dispatch to handlers, and answers handed to their waiting question.
#include <gtest/gtest.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/question_context.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace brisel {
namespace {

using testing::RpcNodeScript;
using testing::RpcTestNode;

// Feeds signed or damaged operations straight into a test node's RPC processor and checks what
// comes out: the network verdict, the log lines, the punishments and the counters. An operation is
// turned into signed bytes by `wire()`, wrapped in a header by `message()` and run to its end by
// `process()`. The key given to `wire()` has to be the one the header addresses, the node's own
// key for direct messages and the private route's key for routed ones, or decoding fails. The
// script shared with the node's doubles holds the node's key, the peers it knows and a record of
// what it did, so tests touch it under its mutex.
Brs0CryptoSystem& brs0() {
  static Brs0CryptoSystem system;
  return system;
}

class RpcInbound : public ::testing::Test {
 protected:
  RpcInbound()
      : script(std::make_shared<RpcNodeScript>(brs0().generate_keypair())),
        node(options(), 2, [s = script](BriselComponentRegistry& r) {
          r.register_component<Crypto>();
          r.register_with<testing::RpcNodeServicesDouble>(s);
        }) {
    // The peer is known to the table.
    std::lock_guard lock(script->mutex);
    // The reference is known under `peer_id` and kept by the fixture as well, so tests can compare
    // the pointer a handler receives and read the counters on its entry.
    peer_ref = std::make_shared<testing::FakeRPCNodeRef>(
        NodeIdGroup{{peer_id}}, RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
        RoutingDomain::PublicInternet);
    script->nodes[peer_id] = peer_ref;
  }

  static RPCProcessorOptions options() {
    RPCProcessorOptions o;
    o.tuning = BriselConfigInternalRPC{.concurrency = 1};
    return o;
  }

  PublicKey own_key() const { return keypair_public_key(script->own_key); }

  // The wire bytes of `op`, signed by the peer for `recipient` (unsigned when empty).
  Bytes wire(const RPCOperation& op, std::optional<PublicKey> recipient, bool foreign_kind = false) {
    CryptoGuard guard(std::make_shared<Brs0CryptoSystem>());
    std::optional<OperationSigning> signing;
    // The signature is always the peer's; only the recipient it is bound to varies. The tests get
    // a bad signature by naming another recipient here or by delivering the bytes over another
    // path.
    if (recipient) signing = OperationSigning{peer, *recipient};
    auto s = node.run(sign_operation(op, signing, guard));
    EXPECT_TRUE(s.has_value());
    // The kind is changed after signing, so the signature bytes stay intact and it is the lookup
    // of the cryptosystem that fails.
    if (foreign_kind && s->signer) s->signer->first.kind = FourCC{"ZZZ0"};
    return *signed_operation_to_bytes(*s);
  }

  // Only the envelope's sender id follows `sender`. The node reference stays the known peer's,
  // which lets a test pose a third node in the envelope while all else looks like the peer.
  RPCMessageHeaderDetailDirect direct_from(const KeyPair& sender) {
    EnvelopeENV0 e = testing::rpc_test_envelope(0, 0);
    e.bare_sender_id = testing::rpc_node_id_of(sender).value;
    e.bare_recipient_id = testing::rpc_node_id_of(script->own_key).value;
    return RPCMessageHeaderDetailDirect{e, peer_ref, flow, RoutingDomain::PublicInternet};
  }

  RPCMessageEncoded message(Bytes body, bool private_routed = false, const KeyPair* sender = nullptr) {
    MessageHeader h;
    auto d = direct_from(sender ? *sender : peer);
    if (private_routed) {
      // A routed message wraps the same direct detail it was delivered with, and adds the sender's
      // safety route and the private route it came in on.
      h.detail = RPCMessageHeaderDetailPrivateRouted{d, sender_safety_route, private_route, SafetySpec{}, 99};
    } else {
      h.detail = d;
    }
    // The length has to be taken before the next line moves the body away.
    h.body_len = body.size();
    return RPCMessageEncoded{std::move(h), RPCMessageData{std::move(body)}};
  }

  // The result has two layers: the outer one holds an RPC error, the inner one the verdict on the
  // message. Bad input from a peer is expected as an inner `InvalidMessage` with the outer result
  // still holding a value.
  RPCResult<NetworkResult<void>> process(RPCMessageEncoded m) { return node.run(node.rpc->process_rpc_message(std::move(m))); }

  static RPCOperation status_q() {
    // The sender names no peer info but gives 5 as the timestamp of the node info it has seen of
    // this node; the dispatch test looks for that 5 on the peer's entry.
    return rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{RPCOperationStatusQ{}}},
                                      SenderPeerInfo{nullptr, 5});
  }
  // The caller picks the operation id, since an answer is matched to its waiting question by that
  // id.
  static RPCOperation answer(std::uint64_t op_id, RPCAnswerDetail detail) {
    return RPCOperation{op_id, SenderPeerInfo{}, RPCOperationKind{RPCAnswer{std::move(detail)}}};
  }

  std::vector<std::pair<NodeId, PunishmentCause>> punishments() {
    // Returns a copy made under the lock, so the caller can inspect it while the node's threads go
    // on recording.
    std::lock_guard lock(script->mutex);
    return script->punishments;
  }

  // Members are initialised in this order: `peer_id` is derived from `peer`, and `script` must
  // exist before `node`, whose setup captures it.
  KeyPair peer = brs0().generate_keypair();
  NodeId peer_id = testing::rpc_node_id_of(peer);
  PublicKey private_route = keypair_public_key(brs0().generate_keypair());
  PublicKey sender_safety_route = keypair_public_key(brs0().generate_keypair());
  // The flow direct messages arrive on.
  Flow flow;
  std::shared_ptr<RpcNodeScript> script;
  RpcTestNode node;
  std::shared_ptr<testing::FakeRPCNodeRef> peer_ref;
};

TEST_F(RpcInbound, DecodeFailuresByPathLogAndPunishment) {
  const auto op = status_q();
  struct Case {
    std::string name;
    Bytes body;
    bool private_routed;
    std::string error;
    std::string log;
    bool punished;
  };
  // The same five garbled bytes are punished when they come directly and not when they come over a
  // private route. A body signed for this node's key fails on the routed path because the private
  // route's key is expected there. The last body decodes its signature well but finds no waiter
  // for id 77, so it is dropped without punishment.
  const std::vector<Case> cases = {
      {"garbled direct", Bytes{1, 2, 3, 4, 5}, false, "", "Invalid RPC Operation: ", true},
      {"garbled private", Bytes{1, 2, 3, 4, 5}, true, "", "Invalid routed RPC Operation: ", false},
      {"signed for another node", wire(op, keypair_public_key(brs0().generate_keypair())), false,
       "failed to validate signer signature", "Invalid RPC Operation: ", true},
      {"signed for this node, came over a private route", wire(op, own_key()), true,
       "failed to validate signer signature", "Invalid routed RPC Operation: ", false},
      {"signer of another kind", wire(op, own_key(), true), false, "unsupported cryptosystem",
       "Invalid RPC Operation: ", true},
      {"answer without a waiter", wire(answer(77, RPCAnswerDetail{RPCOperationStatusA{}}), own_key()), false,
       "Missing operation id getting op context: id=77", "Dropping RPC Operation: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The script outlives each case, so without this the count of exactly one punishment would
      // include those of earlier cases.
      std::lock_guard lock(script->mutex);
      script->punishments.clear();
    }
    testing::LogCapture logs;
    auto r = process(message(c.body, c.private_routed));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->kind(), NetworkResultKind::InvalidMessage);
    EXPECT_NE(std::string(r->text()).find(c.error), std::string::npos) << r->text();
    bool logged = false;
    for (const auto& e : logs.events()) {
      // `rfind` with position 0 tests for a prefix, so the rest of the log line may vary.
      if (e.target == "rpc" && e.message.rfind(c.log, 0) == 0) logged = true;
      // The receive line of target "rpc_message" must not appear for a message that failed to
      // decode.
      EXPECT_NE(e.target, "rpc_message");
    }
    EXPECT_TRUE(logged);
    const auto p = punishments();
    if (c.punished) {
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].first, peer_id);
      EXPECT_EQ(p[0].second, PunishmentCause::FailedToDecodeOperation);
    } else {
      EXPECT_TRUE(p.empty());
    }
  }
}

TEST_F(RpcInbound, AQuestionReachesItsHandlerWithItsSender) {
  // Shared with the handler, which the processor keeps, so the message it stores can be read here
  // after processing ends.
  auto seen = std::make_shared<std::optional<RPCMessage>>();
  node.rpc->set_operation_handler("StatusQ", [seen](RPCMessage m) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    *seen = std::move(m);
    co_return NetworkResult<void>::value();
  });
  testing::LogCapture logs;
  auto r = process(message(wire(status_q(), own_key())));
  ASSERT_TRUE(r.has_value() && r->is_value());
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->opt_sender_nr.get(), peer_ref.get());
  EXPECT_EQ(peer_ref->questions_rcvd(), 1);
  EXPECT_EQ(peer_ref->seen_our_node_info_ts(RoutingDomain::PublicInternet), 5u);
  EXPECT_TRUE(node.rpc->kind_latency("StatusQ").has_value());
  const auto msgs = logs.messages("rpc_message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("dir=recv kind=question op_id=", 0), 0u) << msgs[0];
  EXPECT_NE(msgs[0].find("desc=StatusQ"), std::string::npos);
  EXPECT_NE(msgs[0].find("envelope: <redacted>"), std::string::npos);
  EXPECT_NE(msgs[0].find(" signer="), std::string::npos);
  EXPECT_TRUE(punishments().empty());
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->inbound_reports, std::vector<RoutingDomain>{RoutingDomain::PublicInternet});
  }
  // App calls reach the built-in handler, which takes none straight from a known sender.
  auto none = process(message(wire(rpc_operation_new_question(
                                       RPCQuestion{RespondTo{RespondToSender{}},
                                                   RPCQuestionDetail{*RPCOperationAppCallQ::create(Bytes{1})}},
                                       SenderPeerInfo{}),
                                   own_key())));
  ASSERT_TRUE(none.has_value());
  // The outer result holds a value, so the refusal is a verdict on the message and not an RPC
  // error.
  EXPECT_FALSE(none->is_value());
}

// A received question counts on the sender's entry under the transport of the flow it came on, and a
// routed one on the own private route first, then on the sender's route.
TEST_F(RpcInbound, ReceivedQuestionsCountOnTheirFlowAndTheirRoutes) {
  node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_return NetworkResult<void>::value();
  });
  // `direct_from()` copies `flow` into each header, so changing it between messages changes where
  // the next one seems to come from. This one is TCP over IPv6, the next WS over IPv4, and the
  // entry must list them in that order.
  flow = Flow{PeerAddress{SocketAddress{Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), 5150},
                          ProtocolType::TCP},
              std::nullopt};
  ASSERT_TRUE(process(message(wire(status_q(), own_key()))).has_value());
  flow.remote = PeerAddress{SocketAddress{Address::ipv4({192, 0, 2, 7}), 5150}, ProtocolType::WS};
  ASSERT_TRUE(process(message(wire(status_q(), own_key()))).has_value());
  {
    // The block gives the entry's lock back before the next message is processed.
    std::lock_guard lock(peer_ref->entry()->mutex);
    EXPECT_EQ(peer_ref->entry()->question_transports,
              (std::vector<RPCTransportType>{{ProtocolType::TCP, AddressType::IPV6}, {ProtocolType::WS, AddressType::IPV4}}));
  }
  // Signed for the private route's key, because that is the key a routed message is addressed to.
  auto routed = process(message(wire(status_q(), private_route), true));
  ASSERT_TRUE(routed.has_value()) << routed.error();
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->routes_received_over, std::vector<PublicKey>{private_route});
  EXPECT_EQ(script->sender_routes_received_over, std::vector<PublicKey>{sender_safety_route});
}

TEST_F(RpcInbound, SenderPeerInfoMustNameTheSenderAndBeRegistrable) {
  auto other = brs0().generate_keypair();
  NodeInfo info;
  info.timestamp = 1;
  info.envelope_support = {EnvelopeVersion("ENV0")};
  // The peer info is validly signed by its own node, but the operation comes from `peer`. What is
  // refused is the mismatch between the two, not a bad signature.
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, keypair_public_key(other).value}};
  auto foreign_pi = std::make_shared<PeerInfo>(testing::make_signed_peer_info(info, other));
  auto op = status_q();
  op.sender_peer_info.opt_peer_info = foreign_pi;
  node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    // The handler stays installed for both halves, so neither refused message may reach it.
    ADD_FAILURE() << "dispatched";
    co_return NetworkResult<void>::value();
  });
  auto r = process(message(wire(op, own_key())));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind(), NetworkResultKind::InvalidMessage);
  EXPECT_EQ(r->text(), "attempt to update peer info for non-sender node id");
  ASSERT_EQ(punishments().size(), 1u);
  EXPECT_EQ(punishments()[0].second, PunishmentCause::WrongSenderPeerInfo);

  // The sender's own peer info, refused by the table.
  info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, keypair_public_key(peer).value}};
  op.sender_peer_info.opt_peer_info = std::make_shared<PeerInfo>(testing::make_signed_peer_info(info, peer));
  {
    std::lock_guard lock(script->mutex);
    // The double's refusal text has to come back unchanged as the verdict's text.
    script->refuse_registration = "ZZZ refused";
  }
  auto refused = process(message(wire(op, own_key())));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text(), "ZZZ refused");
  // The list still holds the first punishment, so the newest is read from its end.
  EXPECT_EQ(punishments().back().second, PunishmentCause::FailedToRegisterSenderPeerInfo);
}

TEST_F(RpcInbound, AForgedAnswerFromAThirdNodeIsIgnoredAndTheRealOneCompletes) {
  // The waiter accepts an answer to id 41 only from `peer_id`.
  auto handle = node.rpc->waiting_rpc_table().add_op_waiter(41, nullptr, {peer_id});
  auto third = brs0().generate_keypair();
  testing::LogCapture logs;
  // The body is signed by the real peer and the node reference is the peer's too; only the
  // envelope names the third node, so the refusal rests on the envelope's sender id.
  auto forged = process(message(wire(answer(41, RPCAnswerDetail{RPCOperationStatusA{}}), own_key()), false, &third));
  ASSERT_TRUE(forged.has_value() && forged->is_value());
  EXPECT_TRUE(logs.contains("rpc", "RPC operation ignored: id = 41: [RPCError: Ignore(answer from unexpected sender)]"));
  // The ignored answer must leave the waiter in place, or the real answer below would find
  // nothing.
  EXPECT_EQ(node.rpc->waiting_rpc_table().len(), 1u);
  EXPECT_TRUE(punishments().empty());

  auto real = process(message(wire(answer(41, RPCAnswerDetail{RPCOperationStatusA{}}), own_key())));
  ASSERT_TRUE(real.has_value() && real->is_value());
  // The answer was handed over before this wait begins, so it returns at once; the bound of
  // 5'000'000 microseconds is 5 seconds.
  auto waited = node.run(node.rpc->waiting_rpc_table().wait_for_op(std::move(handle), 5'000'000));
  ASSERT_TRUE(waited.has_value() && waited->is_value());
  EXPECT_EQ(waited->get().value.operation.op_id, 41u);
}

TEST_F(RpcInbound, DhtAnswersAreHeldToTheirQuestionsContext) {
  const OpaqueRecordKey key{CRYPTO_KIND_BRS0, BareOpaqueRecordKey(Bytes(32, 2))};
  auto get_a = answer(51, RPCAnswerDetail{*RPCOperationGetValueA::create(true, std::nullopt, {}, std::nullopt)});
  // No stored context, and a context of another kind: refused, never a stop.
  {
    // The handle must stay alive while the answer is processed, since dropping it removes the
    // entry. The end of the block does just that, which lets id 51 be registered again below
    // without a collision.
    auto h = node.rpc->waiting_rpc_table().add_op_waiter(51, nullptr);
    auto r = process(message(wire(get_a, own_key())));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text(), "[RPCError: Internal(Wrong context type for GetValueA)]");
  }
  {
    auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{key, {}, 0}});
    auto h = node.rpc->waiting_rpc_table().add_op_waiter(51, ctx);
    auto r = process(message(wire(get_a, own_key())));
    EXPECT_EQ(r->text(), "[RPCError: Internal(Wrong context type for GetValueA)]");
  }
  // A context that does not fit is this node's own error, so the answering peer is not punished
  // for it.
  EXPECT_TRUE(punishments().empty());
  // Inspect: more sequence numbers than subkeys asked.
  ValueSubkeyRangeSet five;
  // The range includes both ends, so 0 to 4 is five subkeys. The answer below carries six sequence
  // numbers, which gives the "6 > 5" in the error.
  five.insert_range(0, 4);
  auto ctx = std::make_shared<const QuestionContext>(QuestionContext{ValidateInspectValueContext{key, std::nullopt, five}});
  auto h = node.rpc->waiting_rpc_table().add_op_waiter(52, ctx);
  auto six = answer(52, RPCAnswerDetail{*RPCOperationInspectValueA::create(true, ValueSeqNumList(6, 1u), {}, std::nullopt)});
  auto r = process(message(wire(six, own_key())));
  EXPECT_NE(std::string(r->text()).find("InspectValue seqs length is greater than subkeys requested: 6 > 5"),
            std::string::npos)
      << r->text();
  // Unlike the context errors, this fault lies in the answer itself, and it adds the only
  // punishment of the test.
  EXPECT_EQ(punishments().size(), 1u);
}

}  // namespace
}  // namespace brisel
