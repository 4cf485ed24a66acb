// Sending: questions, statements and answers between test nodes on an in-process wire, direct and
// over stub routes; the send statistics of failed sends; the answer's way back; forged answers;
// the wire bytes read by the capnp tool and opened by PyNaCl; the dial-info validation call; and
// the node search.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/rpc_fanout_double.hpp"
#include "brisel-core/testing/rpc_node_doubles.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::RpcWiredNode;

// Two workers for each node. The time-out keeps its default, which the tests below read back as
// 5'000'000 microseconds.
RPCProcessorOptions small_options() {
  RPCProcessorOptions o;
  o.tuning = BriselConfigInternalRPC{.concurrency = 2};
  return o;
}

// Answering to the sender suits an unsafe direct question only. A safe one must carry the target
// that reply_target_for_destination gives, since reply_destination refuses a routed question that
// wants its answer sent directly.
RPCQuestion status_q(RespondTo respond_to = RespondTo{RespondToSender{}}) {
  return RPCQuestion{std::move(respond_to), RPCQuestionDetail{RPCOperationStatusQ{}}};
}

// The captured lines, for a failure's message.
std::string rpc_send_dump(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& e : logs.events()) out += "\n  " + e.target + ": " + e.message;
  return out;
}

// Lines are matched by their start, because many go on with operation ids that differ from run to
// run. With position 0, rfind can match nowhere but at the beginning.
bool has_line(const testing::LogCapture& logs, std::string_view target, std::string_view prefix) {
  for (const auto& m : logs.messages(target)) {
    if (m.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Three started nodes share one in-process wire. The constructor introduces a and b to each other
// but c to neither, so c can play the outsider. Tests send from a, mostly through ask, and then
// read what happened from three places: the returned result, the captured log lines, and the
// counters kept by the node entries and scripts, which are read under their mutexes.
class RpcSend : public ::testing::Test {
 protected:
  RpcSend() {
    for (auto* n : {&a, &b, &c}) {
      n->publish_peer_info();
      EXPECT_TRUE(n->node.start_rpc().has_value());
    }
    a_to_b = a.know(b);
    b.know(a);
  }

  // Asks b a StatusQ from a and waits for the answer.
  RPCResult<NetworkResult<WaitedOp<RPCMessage>>> ask(Destination d, RPCQuestion q,
                                                     TimestampDuration* timeout_seen = nullptr) {
    // The lambda captures nothing and takes all it needs as parameters, because a coroutine's
    // frame keeps its parameters, while captures stay in the lambda object and are gone when that
    // is.
    return a.node.run([](RPCProcessor& rpc, Destination dest, RPCQuestion question,
                         TimestampDuration* seen) -> boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> {
      auto reply = co_await rpc.question(std::move(dest), std::move(question));
      // A question can fail in two layers: as an RPCError, or as a network result without a value.
      // The second is cast to the return type, so the caller still sees its kind, such as a
      // time-out.
      if (!reply) co_return Err(std::move(reply.error()));
      if (!reply->is_value()) co_return reply->template cast<WaitedOp<RPCMessage>>();
      // The time-out has to be read here, before the next line moves the reply into the wait.
      if (seen) *seen = (*reply)->context.timeout;
      co_return co_await rpc.wait_for_reply(std::move(**reply), "StatusQ");
    }(*a.node.rpc, std::move(d), std::move(q), timeout_seen));
  }

  // Declared ahead of the nodes because their initializers take it; members are built in the order
  // of declaration.
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  RpcWiredNode a{wire, small_options()};
  RpcWiredNode b{wire, small_options()};
  RpcWiredNode c{wire, small_options()};
  std::shared_ptr<testing::FakeRPCNodeRef> a_to_b;
};

TEST_F(RpcSend, OnlyAnAnswerOverThePublicInternetReportsItOnline) {
  // The same peer reached over the local network: its answer says nothing of the uplink.
  auto local = std::make_shared<testing::FakeRPCNodeRef>(
      a_to_b->node_ids(), RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::LocalNetwork)),
      RoutingDomain::LocalNetwork, Sequencing::PreferUnordered, a_to_b->entry());
  // This reference has the ids and the entry of a_to_b and differs in its routing domain, so the
  // domain alone explains why the two questions below are reported differently.
  local->set_peer_info(RoutingDomain::LocalNetwork, b.peer_info);
  auto r = ask(Destination::direct(local, Sequencing::PreferUnordered), status_q());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->is_value()) << r->to_string();
  {
    // The lock lasts for this block only. The next exchange records into the same script and needs
    // the mutex.
    std::lock_guard lock(a.script->mutex);
    EXPECT_TRUE(a.script->answered_exchanges.empty());
  }
  auto again = ask(Destination::direct(a_to_b, Sequencing::PreferUnordered), status_q());
  ASSERT_TRUE(again.has_value() && again->is_value());
  std::lock_guard lock(a.script->mutex);
  // Two questions were answered, yet one exchange is listed: the one over the local network left
  // no trace.
  EXPECT_EQ(a.script->answered_exchanges, (std::vector<std::vector<NodeId>>{{b.id()}}));
}

TEST_F(RpcSend, StatusRoundTripDirectUnsafe) {
  testing::LogCapture logs;
  TimestampDuration timeout = 0;
  auto r = ask(Destination::direct(a_to_b, Sequencing::PreferUnordered), status_q(), &timeout);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->is_value()) << r->to_string();
  // A direct question has no route hops, so the base time-out is used unchanged.
  EXPECT_EQ(timeout, 5'000'000u);
  const RPCMessage& answer = (*r)->value;
  ASSERT_TRUE(std::holds_alternative<RPCAnswer>(answer.operation.kind.value));
  // std::get throws on any other alternative, so this line also checks that the answer came
  // directly and not over a route.
  const auto& direct = std::get<RPCMessageHeaderDetailDirect>(answer.header.detail);
  EXPECT_EQ(direct.envelope.sender_id(), b.id());
  // One send and one receive event per message on each side.
  EXPECT_TRUE(has_line(logs, "rpc_message", "dir=send kind=question"));
  EXPECT_TRUE(has_line(logs, "rpc_message", "dir=recv kind=question"));
  EXPECT_TRUE(has_line(logs, "rpc_message", "dir=send kind=answer"));
  EXPECT_TRUE(has_line(logs, "rpc_message", "dir=recv kind=answer"));
  {
    std::lock_guard lock(a_to_b->entry()->mutex);
    // One question out and one answer back: the entry counts the send and the answer once each.
    EXPECT_EQ(a_to_b->entry()->messages_sent, 1);
    EXPECT_EQ(a_to_b->entry()->answers_rcvd, 1);
  }
  // The answered exchange goes to the online detector with the node that answered; the detector's
  // side keeps only nodes that have answered steadily.
  std::lock_guard lock(a.script->mutex);
  EXPECT_EQ(a.script->answered_exchanges, (std::vector<std::vector<NodeId>>{{b.id()}}));
}

// A safe question goes out over a's stub safety route and names a's stub as the route for the
// answer. The reply target must be made first, because the question carries it; the test then
// follows the exchange on both nodes.
TEST_F(RpcSend, StatusRoundTripSafeOverStubRoutesBothWays) {
  testing::LogCapture logs;
  SafetySpec spec;
  spec.hop_count = 3;
  const Destination d = Destination::direct(a_to_b, spec);
  auto target = a.node.run(reply_target_for_destination(a.node.registry->registry(), d));
  ASSERT_TRUE(target.has_value() && target->is_value());
  const auto& route = std::get<std::shared_ptr<const PrivateRoute>>((*target)->value);
  // A stub has no route key of its own: the reply route is known by the node's own public key.
  // That is why the answer's header further down counts as safety-routed and passes the reply
  // check.
  EXPECT_EQ(route->public_key, a.public_key());
  {
    std::lock_guard lock(a.script->mutex);
    // The reply route for a direct destination is selected once, with lengthening asked for. For a
    // private-route destination the flag is false, as ReplyTargetsByDestination shows.
    EXPECT_EQ(a.script->selection_lengthened, std::vector<bool>{true});
  }
  TimestampDuration timeout = 0;
  auto r = ask(d, status_q(**target), &timeout);
  ASSERT_TRUE(r.has_value()) << r.error() << rpc_send_dump(logs);
  ASSERT_TRUE(r->is_value()) << r->to_string() << rpc_send_dump(logs);
  // One second for each hop beyond two.
  EXPECT_EQ(timeout, 6'000'000u);
  // The answer came over b's safety route to a's stub route: safety-routed to a's own key.
  const auto& routed = std::get<RPCMessageHeaderDetailSafetyRouted>((*r)->value.header.detail);
  EXPECT_EQ(routed.remote_safety_route, b.public_key());
  EXPECT_TRUE(has_line(logs, "rpc_message", "dir=send kind=route"));
  // Each node's route wraps carry its log key, as its other lines do.
  for (const auto& e : logs.events()) {
    // Both nodes log into the same capture, so either log key is right; other kinds of line are
    // passed over.
    if (e.target != "rpc_message" || !e.message.starts_with("dir=send kind=route")) continue;
    EXPECT_TRUE(e.log_key == a.node.registry->log_key() || e.log_key == b.node.registry->log_key()) << e.log_key;
  }
  {
    // The node the question went to keeps the answer under the route it came back over, once
    // though that route was both the safety and the reply route.
    auto first_hop = a.services->node(b.id());
    std::lock_guard lock(first_hop->entry()->mutex);
    ASSERT_EQ(first_hop->entry()->route_answers.size(), 1u);
    EXPECT_EQ(first_hop->entry()->route_answers[0].first, a.public_key());
    // What is filed under the route is the answer's size, the body length its header gives.
    EXPECT_EQ(first_hop->entry()->route_answers[0].second, (*r)->value.header.body_len);
    // An answer that came over a route leaves the entry's count of direct answers at zero.
    EXPECT_EQ(first_hop->entry()->answers_rcvd, 0);
  }
  std::lock_guard lock(b.script->mutex);
  // b compiles one route, the one for its answer; taking in the question needs none.
  EXPECT_EQ(b.script->route_compilations, 1);
  // b counted the question on a's safety route, as the sender's route: not as one of its own.
  EXPECT_EQ(b.script->sender_routes_received_over, std::vector<PublicKey>{a.public_key()});
  EXPECT_TRUE(b.script->routes_received_over.empty());
}

// What log lines print of a destination, in both forms, and the key a dial info destination is
// addressed by: the node's key in the dial info's own routing domain, not in its best one.
TEST_F(RpcSend, DestinationTextsAndTheDialInfosKey) {
  const NodeId id = testing::rpc_test_node_id(7);
  const std::string idt = typed_key_display(id);
  // This reference admits one protocol, the next one everything. Only a narrowed filter is
  // printed, as the "/UDP" ending, and only after a sequencing: the safety and relay forms of the
  // same node do not have it.
  auto node = std::make_shared<testing::FakeRPCNodeRef>(
      NodeIdGroup{{id}}, RoutingDomainSet::all(), RoutingDomain::PublicInternet, Sequencing::EnsureOrdered,
      std::make_shared<testing::FakeNodeEntry>(), ProtocolTypeSet::from_bits(0x1), AddressTypeSet::all());
  auto full = std::make_shared<testing::FakeRPCNodeRef>(NodeIdGroup{{id}}, RoutingDomainSet::all(),
                                                        RoutingDomain::PublicInternet);
  SafetySpec usual;
  usual.hop_count = 1;
  SafetySpec spec;
  spec.hop_count = 3;
  spec.stability = Stability::LowLatency;
  const auto route = std::make_shared<const PrivateRoute>(PrivateRoute{b.public_key(), RouteHopData{}});
  const std::string rk = typed_key_display(b.public_key());
  struct Case {
    Destination d;
    std::string plain, alternate;
  };
  // The alternate form leaves out what has its usual value. One hop with the default stability
  // shrinks to "%SR", while three hops with low latency give "%SR(#3,low)" and still omit the
  // sequencing and the empty preferred route.
  const Case cases[] = {
      {Destination::direct(node, Sequencing::EnsureOrdered), idt + "+EnsureOrdered/UDP", idt + "+ENO/UDP"},
      {Destination::direct(full, Sequencing::PreferUnordered), idt + "+PreferUnordered", idt + "+PRU"},
      {Destination::direct(node, spec), idt + "%SR(hops=3,LowLatency,PreferOrdered,pref=)", idt + "%SR(#3,low)"},
      {Destination::direct(node, usual), idt + "%SR(hops=1,Reliable,PreferOrdered,pref=)", idt + "%SR"},
      {Destination::relay(DialInfoUDP{SocketAddress{Address::ipv4({10, 0, 0, 4}), 5}}, node),
       idt + "@udp|10.0.0.4:5", idt + "@udp|10.0.0.4:5"},
      {Destination::private_route(route, Sequencing::PreferOrdered), "PR%" + rk, "PR%" + rk},
      {Destination::private_route(route, usual), "PR%" + rk + "%SR(hops=1,Reliable,PreferOrdered,pref=)",
       "PR%" + rk + "%SR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destination_display(c.d), c.plain);
    EXPECT_EQ(destination_display(c.d, true), c.alternate);
  }

  // Builds a peer info with a single key made of one repeated byte, so that a key found later
  // tells which domain it was taken from.
  auto peer = [](RoutingDomain domain, std::uint8_t fill) {
    auto pi = std::make_shared<PeerInfo>();
    pi->routing_domain = domain;
    pi->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, fill))}};
    return PeerInfoPtr(pi);
  };
  // The node gets a different key in each domain. Its best domain is PublicInternet, so a lookup
  // that ignored the dial info's address would find 0x22 below instead of 0x11.
  full->set_peer_info(RoutingDomain::LocalNetwork, peer(RoutingDomain::LocalNetwork, 0x11));
  full->set_peer_info(RoutingDomain::PublicInternet, peer(RoutingDomain::PublicInternet, 0x22));
  const auto table = required_component_as<RPCRoutingTableAccess>(a.node.registry->registry());
  auto local = destination_recipient_key(
      Destination::relay(DialInfoUDP{SocketAddress{Address::ipv4({10, 0, 0, 4}), 5}}, full), *table);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->value, BarePublicKey(Bytes(32, 0x11)));
  auto direct = destination_recipient_key(Destination::direct(full, Sequencing::PreferUnordered), *table);
  ASSERT_TRUE(direct.has_value());
  // A direct destination has no dial info to go by, so the key comes from the node's best domain.
  EXPECT_EQ(direct->value, BarePublicKey(Bytes(32, 0x22)));
  // Of several keys the node publishes, each read as BRS0 into one group, the last one is the
  // recipient's.
  auto two = std::make_shared<PeerInfo>(*peer(RoutingDomain::PublicInternet, 0x22));
  // Appended after the 0x22 key, so the expected result of 0x33 proves that the later key replaces
  // the earlier one of the same kind.
  two->node_info.crypto_info_list.push_back(CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 0x33))});
  full->set_peer_info(RoutingDomain::PublicInternet, two);
  auto last = destination_recipient_key(Destination::direct(full, Sequencing::PreferUnordered), *table);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->value, BarePublicKey(Bytes(32, 0x33)));
  auto nowhere = destination_recipient_key(
      Destination::relay(DialInfoUDP{SocketAddress{Address::ipv4({198, 51, 100, 1}), 5}}, full), *table);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().to_string(), RPCError::internal("no reachable routing domain").to_string());
}

// Where an answer is asked to go depends on the kind of destination and on its safety selection.
// The cases run in this order because the counts of route selections at the end cover the whole
// test, and because one case takes away a's published peer info for those after it.
TEST_F(RpcSend, ReplyTargetsByDestination) {
  const auto registry = a.node.registry->registry();
  auto target = [&](Destination d) { return a.node.run(reply_target_for_destination(registry, std::move(d))); };
  // Each layer is tested before the next is opened: the RPC result, the network result, and then
  // the kind of target.
  auto is_sender = [](const RPCResult<NetworkResult<RespondTo>>& r) {
    return r && r->is_value() && std::holds_alternative<RespondToSender>(r->get().value);
  };
  EXPECT_TRUE(is_sender(target(Destination::direct(a_to_b, Sequencing::EnsureOrdered))));
  EXPECT_TRUE(is_sender(target(Destination::relay(DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 3}), 1}}, a_to_b))));
  {
    std::lock_guard lock(a.script->mutex);
    // Unsafe direct and relay destinations are answered to the sender, so the route store has not
    // been asked for a route so far.
    EXPECT_EQ(a.script->route_selections, 0);
  }
  // RouteHopData in place of a RouteHop leaves no first hop to read. Such a destination is refused
  // for an unsafe and for a safe selection alike, and before a route is selected.
  auto sealed = std::make_shared<const PrivateRoute>(PrivateRoute{b.public_key(), RouteHopData{}});
  for (SafetySelection s : {SafetySelection{Sequencing::PreferOrdered}, SafetySelection{SafetySpec{}}}) {
    EXPECT_EQ(target(Destination::private_route(sealed, s)).error(),
              RPCError::internal("destination private route must have first hop"));
  }
  auto remote = std::make_shared<const PrivateRoute>(PrivateRoute{b.public_key(), RouteHop{b.id(), std::nullopt}});
  // Unsafe: a stub naming this node by its published peer info; nothing published, nothing sent.
  auto stub = target(Destination::private_route(remote, Sequencing::PreferOrdered));
  ASSERT_TRUE(stub.has_value() && stub->is_value());
  const auto& stub_route = *std::get<std::shared_ptr<const PrivateRoute>>((*stub)->value);
  EXPECT_EQ(stub_route.public_key, a.public_key());
  // The stub holds the node's full published peer info instead of a bare node id.
  EXPECT_EQ(std::get<PeerInfoPtr>(std::get<RouteHop>(stub_route.hops).node), a.peer_info);
  {
    std::lock_guard lock(a.script->mutex);
    // From here on a has no published peer info for the public internet. The safe cases further
    // down still succeed, so it is the stub alone that needs one.
    a.script->own_peer_infos[static_cast<int>(RoutingDomain::PublicInternet)] = nullptr;
  }
  auto unpublished = target(Destination::private_route(remote, Sequencing::PreferOrdered));
  ASSERT_TRUE(unpublished.has_value());
  // This is a network result of kind ServiceUnavailable and not an RPCError, which is why
  // has_value is true above.
  EXPECT_EQ(unpublished->kind(), NetworkResultKind::ServiceUnavailable);
  EXPECT_EQ(unpublished->text(), "Own node info must be published to use private route");
  // Safe towards a remote route: a selection without lengthening, avoiding its first hop.
  SafetySpec spec;
  spec.hop_count = 1;
  ASSERT_TRUE(target(Destination::private_route(remote, spec))->is_value());
  // Safe with the destination route itself preferred: no selection.
  auto own_route = std::make_shared<const PrivateRoute>(PrivateRoute{a.public_key(), RouteHop{b.id(), std::nullopt}});
  // The preferred route's id is made from the same key bytes as the destination route, and that
  // equality is what makes the two one route.
  spec.preferred_route = RouteId{CRYPTO_KIND_BRS0, BareRouteId(a.public_key().value.view())};
  ASSERT_TRUE(target(Destination::private_route(own_route, spec))->is_value());
  std::lock_guard lock(a.script->mutex);
  // One selection for the whole test, made for the remote route with a safe selection. The sealed
  // routes, the stubs and the preferred route add none.
  EXPECT_EQ(a.script->route_selections, 1);
  EXPECT_EQ(a.script->selection_lengthened, std::vector<bool>{false});
  EXPECT_EQ(a.script->selection_hop_counts, std::vector<std::uint64_t>{1});
}

// The answer has the right operation id and comes from the node that was asked, so it does reach
// the waiter. It is refused because the question named a reply route and the answer came directly.
TEST_F(RpcSend, AnAnswerThatSkipsTheReplyRouteIsRefused) {
  // b takes the question and stays silent, so the answer the test delivers below is the only one.
  b.node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_return NetworkResult<void>::value();
  });
  SafetySpec spec;
  spec.hop_count = 1;
  const Destination d = Destination::direct(a_to_b, spec);
  auto target = a.node.run(reply_target_for_destination(a.node.registry->registry(), d));
  ASSERT_TRUE(target.has_value() && target->is_value());
  // Sends without waiting. The reply's handle keeps the waiter registered and gives the operation
  // id that the hand-made answer must repeat.
  auto reply = a.node.run(a.node.rpc->question(d, status_q(**target)));
  ASSERT_TRUE(reply.has_value() && reply->is_value());
  RPCOperation answer{(*reply)->handle.op_id(), SenderPeerInfo{},
                      RPCOperationKind{RPCAnswer{RPCAnswerDetail{RPCOperationStatusA{}}}}};
  // Straight from b, not over a's reply route.
  ASSERT_TRUE(wire->deliver(b.id(), a.id(),
                            *signed_operation_to_bytes(SignedOperation{*encode_operation_to_bytes(answer), std::nullopt}))
                  .has_value());
  // The refusal comes out of the wait, not out of the delivery, which succeeded above.
  auto r = a.node.run(a.node.rpc->wait_for_reply(std::move(**reply), "StatusQ"));
  EXPECT_EQ(r.error(), RPCError::protocol("should have received reply over private route or stub"));
}

TEST_F(RpcSend, AForgedAnswerFromAThirdNodeIsIgnoredWhileTheRealOneCompletes) {
  b.node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_return NetworkResult<void>::value();  // b keeps quiet; the test answers for it
  });
  auto reply = a.node.run(a.node.rpc->question(Destination::direct(a_to_b, Sequencing::PreferUnordered), status_q()));
  ASSERT_TRUE(reply.has_value() && reply->is_value());
  // Read while the reply is still held here; it is moved into the wait at the end.
  const std::uint64_t op_id = (*reply)->handle.op_id();
  RPCOperation forged{op_id, SenderPeerInfo{}, RPCOperationKind{RPCAnswer{RPCAnswerDetail{RPCOperationStatusA{}}}}};
  const Bytes bytes = *signed_operation_to_bytes(SignedOperation{*encode_operation_to_bytes(forged), std::nullopt});
  // The capture starts after the question has gone out, so the line waited for below belongs to
  // the delivery from c.
  testing::LogCapture logs;
  ASSERT_TRUE(wire->deliver(c.id(), a.id(), bytes).has_value());
  // A successful delivery does not mean that a has dealt with the message yet. The test waits for
  // the log line before it looks at the waiter and the punishments.
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] { return logs.contains("rpc", fmt::format("RPC operation ignored: id = {}: [RPCError: Ignore(answer from unexpected sender)]", op_id)); },
      std::chrono::seconds(5)));
  // The ignored answer must not use up the waiter, or the real one would have nothing to complete.
  EXPECT_EQ(a.node.rpc->waiting_rpc_table().len(), 1u);
  {
    std::lock_guard lock(a.script->mutex);
    // An unexpected sender is ignored without being punished.
    EXPECT_TRUE(a.script->punishments.empty());
  }
  // These are the very bytes that were ignored when c sent them; the sender is the only
  // difference.
  ASSERT_TRUE(wire->deliver(b.id(), a.id(), bytes).has_value());
  auto r = a.node.run(a.node.rpc->wait_for_reply(std::move(**reply), "StatusQ"));
  ASSERT_TRUE(r.has_value() && r->is_value());
  EXPECT_EQ(std::get<RPCMessageHeaderDetailDirect>((*r)->value.header.detail).envelope.sender_id(), b.id());
}

// The time-out is read as each question leaves: one set while the node runs is the next
// question's own, and a question that goes unanswered is lost at that time, not at the tuned one.
TEST_F(RpcSend, ATimeOutSetWhileRunningIsTheNextQuestionsOwn) {
  const Destination to_b = Destination::direct(a_to_b, Sequencing::PreferUnordered);
  TimestampDuration timeout = 0;
  auto first = ask(to_b, status_q(), &timeout);
  ASSERT_TRUE(first.has_value() && first->is_value());
  EXPECT_EQ(timeout, 5'000'000u);
  // The time-out is in microseconds here, so this is one second, where the tuned option is given
  // in milliseconds.
  a.node.rpc->set_timeout(1'000'000);
  EXPECT_EQ(a.node.rpc->timeout(), 1'000'000u);
  auto second = ask(to_b, status_q(), &timeout);
  ASSERT_TRUE(second.has_value() && second->is_value());
  EXPECT_EQ(timeout, 1'000'000u);

  // b stops answering; a question under a 50 ms time-out is lost (the tuned 5 s would outlast the
  // test's own bound below).
  b.node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_return NetworkResult<void>::value();
  });
  a.node.rpc->set_timeout(50'000);
  // Asked on another thread so that the test can limit the wait: 4 s is far beyond the 50 ms set
  // above and still short of the tuned 5 s. If the assertion fails, the future's destructor waits
  // for the thread, so the locals captured by reference outlive it.
  auto lost = std::async(std::launch::async, [&] { return ask(to_b, status_q(), &timeout); });
  ASSERT_EQ(lost.wait_for(std::chrono::seconds(4)), std::future_status::ready) << "the question waited past its time-out";
  auto r = lost.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_timeout()) << r->to_string();
  EXPECT_EQ(timeout, 50'000u);
  // A question that is lost takes its waiter out of the table.
  EXPECT_EQ(a.node.rpc->waiting_rpc_table().len(), 0u);
}

TEST_F(RpcSend, ReplyTimeOutIsLostAndLeavesNoWaiter) {
  RPCProcessorOptions o = small_options();
  // 50 milliseconds from the start, given by the options and not by set_timeout, so this covers
  // the tuned value. A node of its own is needed because a's options are fixed by the fixture.
  o.tuning->timeout_ms = 50;
  RpcWiredNode quick{wire, o};
  quick.publish_peer_info();
  ASSERT_TRUE(quick.node.start_rpc().has_value());
  auto to_b = quick.know(b);
  b.node.rpc->set_operation_handler("StatusQ", [](RPCMessage) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    co_return NetworkResult<void>::value();
  });
  testing::LogCapture logs;
  auto r = quick.node.run([](RPCProcessor& rpc, Destination d) -> boost::asio::awaitable<RPCResult<NetworkResult<WaitedOp<RPCMessage>>>> {
    auto reply = co_await rpc.question(std::move(d), status_q());
    // Both ways of not being sent become an error, so the check for a time-out below can only be
    // met by the wait itself.
    if (!reply || !reply->is_value()) co_return Err(RPCError::internal("not sent"));
    co_return co_await rpc.wait_for_reply(std::move(**reply), "StatusQ");
  }(*quick.node.rpc, Destination::direct(to_b, Sequencing::PreferUnordered)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_timeout());
  EXPECT_EQ(quick.node.rpc->waiting_rpc_table().len(), 0u);
  EXPECT_TRUE(has_line(logs, "rpc", "RPC Lost (id="));
  std::lock_guard lock(to_b->entry()->mutex);
  // The loss is also counted on the entry of the node that was asked.
  EXPECT_EQ(to_b->entry()->questions_lost, 1);
}

// Send statistics of one statement or question whose send fails in the given way, and the last
// flows it forgets: those of the failed transport alone when the send names it, else every flow
// the target's filter admits.
TEST(RpcSendFailure, StatisticsByOutcome) {
  const DialInfo udp = DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}};
  const DialInfo ws = DialInfoWS{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}, "192.0.2.1:5150/ws"};
  const RPCTransportType udp4{ProtocolType::UDP, AddressType::IPV4};
  const RPCTransportType ws4{ProtocolType::WS, AddressType::IPV4};
  struct Case {
    std::string name;
    // In order: an error of the hand-over itself, the outcome of the send, and the dial info that
    // the outcome was reached over.
    testing::RpcSendScript script;
    bool question;
    bool offline;
    bool no_domain;
    std::string outcome;
    // The expected counts on the peer's entry. A failed send and an unreachable peer are counted
    // apart, and so are the two ways of forgetting flows without a transport being named.
    int failed, unreachable, flow_clears, all_flow_clears;
    std::vector<RPCTransportType> transport_clears;
    bool last_question;
  };
  std::vector<Case> cases;
  // The hand-over itself fails, so no transport is known. The peer counts as unreachable, and the
  // question or statement ends in an error instead of a network result.
  cases.push_back({"hand-over error", {std::string("boom"), std::nullopt, std::nullopt}, false, false, false,
                   "[RPCError: Network(boom)]", 0, 1, 1, 0, {}, false});
  // The outcome names UDP over IPv4, so that transport's flow alone is cleared and the send counts
  // as failed, not as unreachable.
  cases.push_back({"statement timeout over udp", {std::nullopt, NetworkResult<RPCSentFlow>::timeout(), udp}, false,
                   false, false, "Timeout", 1, 0, 0, 0, {udp4}, false});
  // Like the statement, but the entry also gets the time of its last question, even though that
  // question failed to go out.
  cases.push_back({"question timeout over udp", {std::nullopt, NetworkResult<RPCSentFlow>::timeout(), udp}, true, false,
                   false, "Timeout", 1, 0, 0, 0, {udp4}, true});
  cases.push_back({"websocket dial refused",
                   {std::nullopt, network_result_no_connection_other<RPCSentFlow>("connect failure"), ws}, false, false,
                   false, "NoConnection(Other)", 1, 0, 0, 0, {ws4}, false});
  // While the node itself is offline, a failed send is not held against the peer: the count stays
  // at 0. The flow is cleared all the same.
  cases.push_back({"offline", {std::nullopt, NetworkResult<RPCSentFlow>::timeout(), udp}, false, true, false,
                   "Timeout", 0, 0, 0, 0, {udp4}, false});
  // Without a routing domain there is no send at all. The peer is unreachable, and every admitted
  // flow is cleared in one call, which has its own counter.
  cases.push_back({"no routing domain", {}, false, false, true, "NoConnection(Other)", 0, 1, 0, 1, {}, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh node without a wire, so the counters start at zero and the script
    // decides how the send ends.
    RpcWiredNode n{nullptr, small_options()};
    n.publish_peer_info();
    ASSERT_TRUE(n.node.start_rpc().has_value());
    auto peer = n.services->node(testing::rpc_test_node_id(9));
    if (c.no_domain) peer->set_best(std::nullopt);
    {
      // Pushed as a copy, because the checks at the end of the loop still read the outcome from
      // c.script.
      std::lock_guard lock(n.script->mutex);
      n.script->send_scripts.push_back(c.script);
      n.script->public_internet_offline = c.offline;
    }
    testing::LogCapture logs;
    std::string got;
    if (c.question) {
      auto r = n.node.run(n.node.rpc->question(Destination::direct(peer, Sequencing::PreferUnordered), status_q()));
      got = r ? r->to_string() : r.error().to_string();
      // The waiter is set up for the answer before the send is known to work, and a failed send
      // must take it away again.
      EXPECT_EQ(n.node.rpc->waiting_rpc_table().len(), 0u);
    } else {
      auto r = n.node.run(n.node.rpc->statement(Destination::direct(peer, Sequencing::PreferUnordered),
                                                RPCStatement{RPCStatementDetail{RPCOperationAppMessage{Bytes{1}}}}));
      got = r ? r->to_string() : r.error().to_string();
    }
    EXPECT_EQ(got, c.outcome);
    std::lock_guard lock(peer->entry()->mutex);
    EXPECT_EQ(peer->entry()->failed_to_send, c.failed);
    EXPECT_EQ(peer->entry()->unreachable, c.unreachable);
    EXPECT_EQ(peer->entry()->last_flow_clears, c.flow_clears);
    EXPECT_EQ(peer->entry()->all_flow_clears, c.all_flow_clears);
    EXPECT_EQ(peer->entry()->transport_flow_clears, c.transport_clears);
    EXPECT_EQ(peer->entry()->last_question_ts.has_value(), c.last_question);
    std::lock_guard lock2(n.script->mutex);
    // Even the hand-over error got as far as the send. Only the case without a routing domain
    // stops earlier.
    EXPECT_EQ(n.script->sent.empty(), c.no_domain);
    // The logged place is not the same for a question and a statement. The line goes on with an
    // operation id that varies, so only its start is compared.
    if (c.script.outcome && c.script.outcome->is_timeout()) {
      EXPECT_TRUE(has_line(logs, "network_result",
                           fmt::format("Timeout at rpc_processor/mod:{}: outer_op_id = ", c.question ? 1823 : 1974)));
    }
    // Reached by the websocket case alone, which is a statement, hence the one fixed place. The
    // case without a routing domain has an empty script and is skipped.
    if (c.script.outcome && c.script.outcome->kind() == NetworkResultKind::NoConnection) {
      // The outcome in its printable form, as every outcome prints.
      EXPECT_TRUE(has_line(logs, "network_result", "NoConnection(Other) at rpc_processor/mod:1974: outer_op_id = "))
          << rpc_send_dump(logs);
    }
  }
}

// The answer's destination comes from two things together: how the question arrived, by its
// header, and where it wants its answer. A direct question must ask for the sender, a routed one
// for a route; the other pairings are refused as invalid messages.
TEST(RpcReplyDestination, TheSixWaysBack) {
  auto sender = testing::rpc_test_node_ref(4);
  auto route = std::make_shared<const PrivateRoute>(PrivateRoute{PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 7))},
                                                                 RouteHop{testing::rpc_test_node_id(7), std::nullopt}});
  // The question's flow, which the answer takes back whatever flow the sender's entry has now.
  const Flow asked_over{PeerAddress{SocketAddress{Address::ipv4({11, 0, 0, 4}), 5150}, ProtocolType::UDP},
                        SocketAddress{Address::ipv4({11, 0, 0, 1}), 5150}};
  const RPCMessageHeaderDetailDirect direct{testing::rpc_test_envelope(4, 1), sender, asked_over,
                                            RoutingDomain::PublicInternet};
  SafetySpec spec;
  spec.hop_count = 2;
  // The two routed headers carry different things for the answer to take over: the safety-routed
  // one a sequencing, the private-routed one a whole safety spec.
  const RPCMessageHeaderDetailSafetyRouted safety{direct, PublicKey{}, Sequencing::EnsureOrdered, 1};
  const RPCMessageHeaderDetailPrivateRouted priv{direct, PublicKey{}, PublicKey{}, spec, 1};
  // Wraps a header and an operation into a message. The operation id is always 1, as the
  // destination does not depend on it.
  auto message = [&](RPCMessageHeaderDetail detail, RPCOperationKind kind) {
    MessageHeader h;
    h.detail = std::move(detail);
    return RPCMessage{h, RPCOperation{1, SenderPeerInfo{}, std::move(kind)}, nullptr};
  };
  const RPCOperationKind to_sender{status_q()};
  const RPCOperationKind to_route{status_q(RespondTo{route})};
  struct Case {
    std::string name;
    RPCMessage request;
    std::string refusal;
  };
  const std::vector<Case> refusals = {
      {"statement", message(direct, RPCOperationKind{RPCStatement{RPCStatementDetail{RPCOperationAppMessage{}}}}),
       "not a question"},
      {"routed to sender", message(safety, to_sender), "can't respond directly to non-direct question"},
      {"private routed to sender", message(priv, to_sender), "can't respond directly to non-direct question"},
      {"direct to route", message(direct, to_route), "not responding to private route from direct question"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto d = RPCProcessor::reply_destination(c.request);
    EXPECT_EQ(d.kind(), NetworkResultKind::InvalidMessage);
    EXPECT_EQ(d.text(), c.refusal);
  }
  auto back = RPCProcessor::reply_destination(message(direct, to_sender));
  ASSERT_TRUE(back.is_value());
  EXPECT_EQ(std::get<DestinationFlow>(back->value).node, sender);
  // The flow comes from the question's header, so the answer returns over the connection that the
  // question used.
  EXPECT_EQ(std::get<DestinationFlow>(back->value).flow, asked_over);
  auto over_safety = RPCProcessor::reply_destination(message(safety, to_route));
  ASSERT_TRUE(over_safety.is_value());
  // A question that came over a safety route alone is answered unsafely towards the reply route,
  // with the sequencing it arrived with.
  EXPECT_EQ(std::get<Sequencing>(destination_safety_selection(*over_safety)), Sequencing::EnsureOrdered);
  auto over_private = RPCProcessor::reply_destination(message(priv, to_route));
  ASSERT_TRUE(over_private.is_value());
  // A question received over a private route is answered with that route's safety spec, so the
  // answer is protected in the way the route was set up for.
  EXPECT_EQ(std::get<SafetySpec>(destination_safety_selection(*over_private)), spec);
}

// Runs `capnp decode` on `bytes` as `type` of the RPC schema; its exit code and output.
std::pair<int, std::string> capnp_decode(const std::string& type, const Bytes& bytes) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("rpc_send_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in", out = dir / "out";
  // The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
  // file before the command reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
  // The schema path and -I. are relative, hence the change of directory. Error output goes to the
  // same file, so a failed decode shows its reason in the test's message.
  const std::string cmd = std::string("cd '") + ZANTLE_SOURCE_DIR + "' && capnp decode -I. brisel-core/src/schema/rpc.capnp " +
                          type + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  // Zero means that the shell and capnp both succeeded. Other values are in the system's
  // wait-status form, so callers compare with zero only.
  const int rc = std::system(cmd.c_str());
  std::ifstream o(out, std::ios::binary);
  std::ostringstream ss;
  ss << o.rdbuf();
  fs::remove_all(dir);
  return {rc, ss.str()};
}

// Checks the rendered bytes with tools that share no code with the renderer: capnp reads the
// messages with the schema, and PyNaCl opens the data sealed for the route. An encoder and a
// decoder with the same mistake would agree with each other, but not with these.
TEST_F(RpcSend, RenderedBytesReadByCapnpAndRoutedDataOpenedByPyNaCl) {
  // A large operation: one segment of more than 1024 words.
  auto app = RPCOperationAppCallQ::create(Bytes(20000, 0x5a));
  ASSERT_TRUE(app.has_value());
  RPCOperation op = rpc_operation_new_question(RPCQuestion{RespondTo{RespondToSender{}}, RPCQuestionDetail{*app}},
                                               SenderPeerInfo{});
  auto direct = a.node.run(render_signed_operation(a.node.registry->registry(),
                                                   Destination::direct(a_to_b, Sequencing::PreferUnordered), op,
                                                   OperationSigning{a.script->own_key, b.public_key()}));
  ASSERT_TRUE(direct.has_value() && direct->is_value());
  // A reference into the rendered result, so direct has to stay alive and unmoved while msg is in
  // use.
  const Bytes& msg = (*direct)->message;
  ASSERT_GE(msg.size(), 8u);
  // In Cap'n Proto's framing the first four bytes hold the number of segments minus one, so all
  // zeros mean a single segment.
  EXPECT_EQ(msg[0] | msg[1] | msg[2] | msg[3], 0) << "one segment";
  // The next four bytes are the segment's size in words of 8 bytes, lowest byte first. 20000 bytes
  // of payload alone make 2500 words, well over the 1024 checked below.
  const std::uint32_t words = msg[4] | (msg[5] << 8) | (msg[6] << 16) | (std::uint32_t{msg[7]} << 24);
  EXPECT_GT(words, 1024u);
  auto [rc, text] = capnp_decode("SignedOperation", msg);
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("operationData"), std::string::npos);
  EXPECT_NE(text.find("signature"), std::string::npos);

  // Wrapped for a stub route to b: the routed data opens with the agreed secret, no associated data.
  SafetySpec spec;
  spec.hop_count = 1;
  auto wrapped = a.node.run(render_signed_operation(a.node.registry->registry(), Destination::direct(a_to_b, spec),
                                                    rpc_operation_new_question(status_q(), SenderPeerInfo{}),
                                                    std::nullopt));
  ASSERT_TRUE(wrapped.has_value() && wrapped->is_value());
  // A stub route holds no reference to a stored safety route, and a direct destination has no
  // remote private route.
  EXPECT_FALSE((*wrapped)->opt_safety_route_ref);
  EXPECT_FALSE((*wrapped)->opt_remote_private_route_ref);
  auto [rc2, text2] = capnp_decode("SignedOperation", (*wrapped)->message);
  ASSERT_EQ(rc2, 0) << text2;
  auto outer = signed_operation_from_bytes((*wrapped)->message);
  ASSERT_TRUE(outer.has_value());
  const RPCReadContext ctx{b.services->peer_info_verifier(), RoutingDomain::PublicInternet};
  auto route_op = decode_operation_from_bytes(outer->operation_data, ctx);
  ASSERT_TRUE(route_op.has_value()) << route_op.error();
  // The id reported to the sender is that of the wrapping Route statement, not that of the
  // question sealed inside it.
  EXPECT_EQ(route_op->op_id, (*wrapped)->outer_op_id);
  const auto& route = std::get<RPCOperationRoute>(std::get<RPCStatement>(route_op->kind.value).detail.value);
  // There are no hops between a and b on a stub route, so no hop signatures are carried.
  EXPECT_TRUE(route.operation.signatures.empty());
  // The secret is worked out from b's side, with b's secret key and a's public key. A
  // Diffie-Hellman agreement gives both sides the same value, so this is also the key that a
  // sealed with.
  auto secret = b.node.registry->lookup<Crypto>()->brs0()->cached_dh(a.public_key(), keypair_secret_key(b.script->own_key));
  ASSERT_TRUE(secret.has_value());
  auto hex = [](ByteView v) {
    std::string s;
    for (auto x : v) s += fmt::format("{:02x}", x);
    return s;
  };
  // The arguments are the ciphertext, the nonce and the key in hex. None is the absent associated
  // data: if the sender had bound any, the decryption would raise and the script would end with an
  // error.
  const std::string script =
      "import sys, nacl.bindings as b\n"
      "ct, nonce, key = (bytes.fromhex(x) for x in sys.argv[1:4])\n"
      "print(b.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, None, nonce, key).hex())\n";
  const fs::path py = fs::temp_directory_path() / ("rpc_send_nacl_" + std::to_string(::getpid()) + ".py");
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 '" + py.string() + "' " + hex(route.operation.data) + " " +
                          hex(route.operation.nonce.view()) + " " + hex(secret->value.view());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string opened;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) opened += buf;
  // Closing waits for python to end and gives its status. Zero means that the decryption passed
  // its authentication check.
  EXPECT_EQ(::pclose(pipe), 0);
  fs::remove(py);
  // The plaintext is the inner signed operation's message: it decodes to the StatusQ.
  Bytes plain;
  // Two hex digits make one byte, up to the newline that print adds. For "5a\n" the loop takes 5a
  // at i = 0, and at i = 2 the bound i + 1 < 3 ends it.
  for (std::size_t i = 0; i + 1 < opened.size() && opened[i] != '\n'; i += 2) {
    plain.push_back(static_cast<std::uint8_t>(std::stoi(opened.substr(i, 2), nullptr, 16)));
  }
  auto inner_signed = signed_operation_from_bytes(plain);
  ASSERT_TRUE(inner_signed.has_value());
  auto inner_op = decode_operation_from_bytes(inner_signed->operation_data, ctx);
  ASSERT_TRUE(inner_op.has_value());
  EXPECT_EQ(inner_op->kind.desc(), "StatusQ");
}

TEST_F(RpcSend, RenderRefusesAReplyRouteToADirectOrRelayDestination) {
  auto route = std::make_shared<const PrivateRoute>(
      PrivateRoute{a.public_key(), RouteHop{a.id(), std::nullopt}});
  // The same operation is tried against both kinds of destination. The route in it is well formed,
  // so the refusals come from pairing it with such a destination.
  auto op = rpc_operation_new_question(status_q(RespondTo{route}), SenderPeerInfo{});
  auto direct = a.node.run(render_signed_operation(a.node.registry->registry(),
                                                   Destination::direct(a_to_b, Sequencing::PreferUnordered), op,
                                                   std::nullopt));
  EXPECT_EQ(direct.error(), RPCError::internal("reply private route should never be specified for direct destinations"));
  auto relay = a.node.run(render_signed_operation(
      a.node.registry->registry(),
      Destination::relay(DialInfoTCP{SocketAddress{Address::ipv4({192, 0, 2, 9}), 1}}, a_to_b), op, std::nullopt));
  EXPECT_EQ(relay.error(), RPCError::internal("reply private route should never be specified for relay destinations"));
  // Without the reply route a relayed send orders over TCP.
  auto ok = a.node.run(render_signed_operation(
      a.node.registry->registry(), Destination::relay(DialInfoTCP{SocketAddress{Address::ipv4({192, 0, 2, 9}), 1}}, a_to_b),
      rpc_operation_new_question(status_q(), SenderPeerInfo{}), std::nullopt));
  ASSERT_TRUE(ok.has_value() && ok->is_value());
  // The node reference handed back is the one to send with; its sequencing follows the relay's TCP
  // dial info instead of the destination's own.
  EXPECT_EQ((*ok)->node_ref->sequencing(), Sequencing::EnsureOrdered);
  EXPECT_TRUE((*ok)->opt_relay_di.has_value());
  // A first hop given as a peer info without an id of the route's kind is refused, not followed.
  NodeInfo info;
  auto bare = std::make_shared<const PeerInfo>(PeerInfo{RoutingDomain::PublicInternet, NodeIdGroup{}, info, {}, {}});
  auto odd = std::make_shared<const PrivateRoute>(PrivateRoute{b.public_key(), RouteHop{bare, std::nullopt}});
  auto target = a.node.run(reply_target_for_destination(a.node.registry->registry(),
                                                        Destination::private_route(odd, Sequencing::PreferOrdered)));
  // The error is the one a sealed route gets: a hop that cannot be named by a node id counts as no
  // first hop.
  EXPECT_EQ(target.error(), RPCError::internal("destination private route must have first hop"));
}

// The address counts as validated only if the receipt comes back out of band. In band or over a
// private route it came by a path that does not prove the address reachable, so the answer is
// false, as it is after expiry. A cancelled receipt is an error instead of a false.
TEST_F(RpcSend, DialInfoValidationByHowTheReceiptCameBack) {
  const DialInfo udp6 = DialInfoUDP{SocketAddress{Address::ipv6({0x20, 0x01, 0x0d, 0xb8}), 5150}};
  struct Case {
    ReceiptEvent event;
    std::string result;
    std::string log;
  };
  const std::vector<Case> cases = {
      {ReceiptEvent::ReturnedOutOfBand, "true", "validate_dial_info receipt returned"},
      {ReceiptEvent::ReturnedInBand, "false", "validate_dial_info receipt should be returned out-of-band"},
      {ReceiptEvent::ReturnedPrivate, "false", "validate_dial_info receipt should be returned out-of-band"},
      {ReceiptEvent::Expired, "false", "validate_dial_info receipt expired"},
      {ReceiptEvent::Cancelled, "[RPCError: Internal(receipt was dropped before expiration)]", ""},
  };
  for (const auto& c : cases) {
    {
      // The script decides how the next receipt ends, so it is set before each call.
      std::lock_guard lock(a.script->mutex);
      a.script->receipt_events = {c.event};
      a.script->sent.clear();
    }
    testing::LogCapture logs;
    auto r = a.node.run(a.node.rpc->rpc_call_validate_dial_info(a_to_b, udp6, false));
    // Folds the three possible ends, true, false and an error, into one text that the table can
    // hold.
    EXPECT_EQ(r ? std::string(*r ? "true" : "false") : r.error().to_string(), c.result);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains("rpc", c.log));
    }
  }
  std::lock_guard lock(a.script->mutex);
  ASSERT_FALSE(a.script->receipts.empty());
  const Bytes receipt = a.script->receipts.back();
  // The receipt is 66 bytes of content followed by a 64-byte signature, 66 + 64 = 130. The check
  // below verifies the first part against a's own key.
  ASSERT_EQ(receipt.size(), 130u);
  Brs0CryptoSystem brs0;
  auto ok = brs0.verify(a.public_key(), ByteView(receipt).first(66),
                        Signature{CRYPTO_KIND_BRS0, BareSignature(ByteView(receipt).subspan(66))});
  EXPECT_TRUE(ok && *ok);
}

TEST_F(RpcSend, DialInfoValidationEndsWithShutdownAndRefusesBeforeStartup) {
  const DialInfo udp = DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150}};
  // Started without waiting. No receipt event is scripted in this test, so the call stays pending
  // until the shutdown.
  auto pending = a.node.start(a.node.rpc->rpc_call_validate_dial_info(a_to_b, udp, true));
  ASSERT_TRUE(testing::test_notifier().wait_until(
      [&] {
        std::lock_guard lock(a.script->mutex);
        // Both are awaited, the receipt registered and the message sent, so that the shutdown
        // meets the call while it waits for the receipt and not at an earlier step.
        return !a.script->receipt_senders.empty() && !a.script->sent.empty();
      },
      std::chrono::seconds(5)));
  a.node.run(a.node.rpc->shutdown());
  ASSERT_TRUE(testing::rpc_ready(pending));
  auto r = pending.get();
  // The interrupted call and one made after the shutdown both end with try-again, but the texts
  // differ, which tells a wait that was cut short from a call that was refused at its start.
  EXPECT_EQ(r.error(), RPCError::try_again("not started up"));
  auto refused = a.node.run(a.node.rpc->rpc_call_validate_dial_info(a_to_b, udp, true));
  EXPECT_EQ(refused.error(), RPCError::try_again("not started up: Not started"));
}

// The searcher knows b alone and looks for other nodes by asking it. Its fanout runs on a manual
// clock: tests script b's answer with b_names, wait with verdicts until that answer has been
// judged, and only then advance the clock or shut down. Without that order the fanout could end
// before b was asked.
class RpcNodeSearch : public ::testing::Test {
 protected:
  RpcNodeSearch() {
    RPCProcessorOptions o = small_options();
    BriselConfigInternalDHT dht;
    // 10'000 ms on the manual clock, which counts in microseconds. Advancing by 10'000'001 goes
    // just past it without any real waiting.
    dht.resolve_node_timeout_ms = 10000;
    dht.resolve_node_fanout = 1;
    o.dht_tuning = dht;
    o.fanout_clock = clock.clock();
    // Held in an optional because its options are put together in the constructor's body, after
    // the wire and the clock exist.
    searcher.emplace(wire, std::move(o), 2);
    for (auto* n : {&*searcher, &b, &c}) {
      n->publish_peer_info();
      EXPECT_TRUE(n->node.start_rpc().has_value());
    }
    to_b = searcher->know(b);
    b.know(*searcher);
  }

  // b answers FindNode with `peers`.
  void b_names(std::vector<PeerInfoPtr> peers) {
    // The list is captured by value, since the handler outlives this call and answers each
    // question with a copy.
    b.node.rpc->set_operation_handler("FindNodeQ", testing::find_node_handler(b.node.rpc, [peers] { return peers; }));
  }
  // The lanes have filed `n` verdicts.
  bool verdicts(std::size_t n) {
    // Counts the log lines that lanes write when a piece of work is done. It waits for at least n
    // of them, for five seconds at most, and returns whether they came.
    return testing::test_notifier().wait_until(
        [&] {
          std::size_t seen = 0;
          for (const auto& m : logs.messages(kFanoutTarget)) seen += m.find("Work done, lane checking") != std::string::npos;
          return seen >= n;
        },
        std::chrono::seconds(5));
  }
  std::size_t questions_to_b() {
    std::lock_guard lock(searcher->script->mutex);
    std::size_t n = 0;
    for (const auto& [to, bytes] : searcher->script->sent) n += to == b.id();
    return n;
  }

  // Declared first, so it captures from before the nodes are built until after they are destroyed.
  // The clock likewise comes before the searcher, whose options refer to it.
  testing::LogCapture logs;
  std::shared_ptr<testing::RpcWire> wire = std::make_shared<testing::RpcWire>();
  testing::ManualFanoutClock clock;
  RpcWiredNode b{wire, small_options()};
  RpcWiredNode c{wire, small_options()};
  std::optional<RpcWiredNode> searcher;
  std::shared_ptr<testing::FakeRPCNodeRef> to_b;
};

TEST_F(RpcNodeSearch, AUsableNodeIsReturnedWithoutAQuestion) {
  auto r = searcher->node.run(searcher->node.rpc->public_internet_peer_search(b.id(), Sequencing::PreferUnordered));
  ASSERT_TRUE(r.has_value());
  // The very reference that know returned comes back, and the count below confirms that b was not
  // asked.
  EXPECT_EQ(r->get(), to_b.get());
  EXPECT_EQ(questions_to_b(), 0u);
}

TEST_F(RpcNodeSearch, ANodeNamedByAnAnswerIsFound) {
  // The searcher was never introduced to c, so b's answer is its only way to learn of it.
  b_names({c.peer_info});
  auto r = searcher->node.run(searcher->node.rpc->public_internet_peer_search(c.id(), Sequencing::PreferUnordered));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->best_node_id(), c.id());
  // b's list went through the table's third-party registration.
  std::lock_guard lock(searcher->script->mutex);
  ASSERT_EQ(searcher->script->registered_lists.size(), 1u);
  EXPECT_EQ(searcher->script->registered_lists[0].size(), 1u);
}

TEST_F(RpcNodeSearch, AnUnknownIdGivesNothingOnceTheFanoutTimesOut) {
  b_names({});
  auto pending = searcher->node.start(
      searcher->node.rpc->public_internet_peer_search(testing::rpc_test_node_id(0x77), Sequencing::PreferUnordered));
  // The clock may move only after b's empty answer has been filed; otherwise the time-out could
  // strike before the question was asked.
  ASSERT_TRUE(verdicts(1)) << rpc_send_dump(logs);
  clock.advance(10'000'001);
  ASSERT_TRUE(testing::rpc_ready(pending));
  auto r = pending.get();
  ASSERT_TRUE(r.has_value());
  // Finding no node is not an error: the result has a value, and that value is an empty reference.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(has_line(logs, kFanoutTarget, "public_internet_peer_search(")) << rpc_send_dump(logs);
}

TEST_F(RpcNodeSearch, AnUnusableHeldNodeIsTheFallbackAndOwnIdIsRefused) {
  b_names({});
  auto held = searcher->services->node(testing::rpc_test_node_id(0x66));
  {
    std::lock_guard lock(held->entry()->mutex);
    // A usable node would be returned at once without a question. Marked unusable, it makes the
    // search run and remains as the result if nothing better turns up.
    held->entry()->usable = false;
  }
  auto pending = searcher->node.start(
      searcher->node.rpc->public_internet_peer_search(testing::rpc_test_node_id(0x66), Sequencing::PreferUnordered));
  ASSERT_TRUE(verdicts(1)) << rpc_send_dump(logs);
  clock.advance(10'000'001);
  ASSERT_TRUE(testing::rpc_ready(pending));
  auto r = pending.get();
  ASSERT_TRUE(r.has_value());
  // b named no one, so after the time-out the held node is returned although it is unusable.
  EXPECT_EQ(r->get(), held.get());
  auto own = searcher->node.run(searcher->node.rpc->public_internet_peer_search(searcher->id(), Sequencing::PreferUnordered));
  EXPECT_EQ(own.error(), RPCError::internal("can't look up own node id in routing table"));
}

TEST_F(RpcNodeSearch, ShutdownCancelsTheFanout) {
  b_names({});
  auto pending = searcher->node.start(
      searcher->node.rpc->public_internet_peer_search(testing::rpc_test_node_id(0x77), Sequencing::PreferUnordered));
  ASSERT_TRUE(verdicts(1)) << rpc_send_dump(logs);
  // The clock has not been moved, so the search cannot have timed out, and the error below is due
  // to the shutdown alone.
  searcher->node.run(searcher->node.rpc->shutdown());
  ASSERT_TRUE(testing::rpc_ready(pending));
  EXPECT_EQ(pending.get().error(), RPCError::ignore("fanout cancelled"));
}

}  // namespace
}  // namespace brisel
