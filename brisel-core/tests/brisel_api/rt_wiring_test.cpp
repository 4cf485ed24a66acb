// The joints between the routing table, the RPC processor and the network manager: the status
// call the table's probes use, the network manager's online state as lost-question accounting reads
// it, the processor's lost questions handed to the table, the limit on third parties reviving
// Dead entries through their peer lists, and the closer peers the DHT handlers are given.
#include <gtest/gtest.h>

#include "brisel-core/src/node/ping_status_bridge.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/nm_doubles.hpp"

namespace brisel {
namespace {

using rt_test::kStart;
using rt_test::RtNode;

constexpr TimestampDuration kSecond = 1'000'000;

Flow flow_of(ProtocolType protocol, std::uint8_t last_octet) {
  return testing::nm_flow(protocol, Address::ipv4({192, 0, 2, last_octet}), 5150);
}

// ---- the status call ----

TEST(RtWiringStatus, EveryEndOfTheCallBecomesTheProbesEnd) {
  const DialInfo contact = DialInfoUDP{SocketAddress{Address::ipv4({192, 0, 2, 9}), 5150}};
  const Flow flow = flow_of(ProtocolType::TCP, 7);
  RPCSentFlow sent_flow{flow, RPCTransportType{ProtocolType::TCP, AddressType::IPV4}, 42};

  {
    SCOPED_TRACE("error");
    auto r = ping_status_result(RPCResult<StatusCallResult>(Err(RPCError::try_again("not started up"))));
    ASSERT_TRUE(std::holds_alternative<RPCError>(r));
    EXPECT_EQ(std::get<RPCError>(r), RPCError::try_again("not started up"));
  }
  {
    SCOPED_TRACE("answered");
    StatusAnswered answered{UniqueFlow{flow, 42}, RPCSendDataResult{NetworkResult<RPCSentFlow>::value(sent_flow), {}}, 10, {}};
    EXPECT_TRUE(std::holds_alternative<PingAnswered>(ping_status_result(StatusCallResult{answered})));
  }
  {
    SCOPED_TRACE("no answer over a flow");
    auto r = ping_status_result(
        StatusCallResult{StatusNoAnswer{RPCSendDataResult{NetworkResult<RPCSentFlow>::value(sent_flow), contact}}});
    ASSERT_TRUE(std::holds_alternative<PingNoAnswer>(r));
    const auto& none = std::get<PingNoAnswer>(r);
    ASSERT_TRUE(none.flow.has_value());
    EXPECT_EQ(*none.flow, (UniqueFlow{flow, 42}));
    EXPECT_EQ(none.contact_dial_info, std::optional<DialInfo>(contact));
  }
  {
    SCOPED_TRACE("no answer without a flow");
    auto r = ping_status_result(
        StatusCallResult{StatusNoAnswer{RPCSendDataResult{NetworkResult<RPCSentFlow>::timeout(), contact}}});
    ASSERT_TRUE(std::holds_alternative<PingNoAnswer>(r));
    EXPECT_FALSE(std::get<PingNoAnswer>(r).flow.has_value());
    EXPECT_EQ(std::get<PingNoAnswer>(r).contact_dial_info, std::optional<DialInfo>(contact));
  }
  struct NotSentCase {
    NetworkResult<void> result;
    std::string text;
  };
  const NotSentCase not_sent[] = {
      {NetworkResult<void>::timeout(), "Timeout"},
      {network_result_no_connection_other<void>("no routing domain for target"), "NoConnection(Other)"},
      {NetworkResult<void>::invalid_message("ZZZ0"), "InvalidMessage(ZZZ0)"},
  };
  for (const auto& c : not_sent) {
    SCOPED_TRACE(c.text);
    auto r = ping_status_result(StatusCallResult{StatusNotSent{c.result}});
    ASSERT_TRUE(std::holds_alternative<PingNotSent>(r));
    EXPECT_EQ(std::get<PingNotSent>(r).network_result, c.text);
  }
}

TEST(RtWiringStatus, ProbeDestinationsBecomeTheProcessorsDestinations) {
  RtNode node;
  ASSERT_TRUE(node.start().has_value());
  const NodeId id = rt_test::id_in_bucket(node.own_id(), 3, 1);
  auto ref = node.table->register_node_with_peer_info(rt_test::public_peer(id, 1), false);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  FilteredNodeRef ordered(ref->node_ref, ref->filter, Sequencing::EnsureOrdered);

  auto direct = rpc_destination_of(PingDestination::node(ordered, Sequencing::PreferOrdered));
  const auto* d = std::get_if<DestinationDirect>(&direct.value);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->safety_selection, SafetySelection(Sequencing::PreferOrdered));
  auto back = table_filtered_node_ref(d->node);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->node_ref.best_node_id(), id);
  EXPECT_EQ(back->filter, ordered.filter);
  EXPECT_EQ(back->sequencing, Sequencing::EnsureOrdered);

  auto route = std::make_shared<const PrivateRoute>();
  const SafetySelection safety = SafetySpec{std::nullopt, 2, Stability::Reliable, Sequencing::EnsureOrdered};
  auto routed = rpc_destination_of(PingDestination::private_route(route, safety));
  const auto* p = std::get_if<DestinationPrivateRoute>(&routed.value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->private_route, route);
  EXPECT_EQ(p->safety_selection, safety);
}

// ---- the network manager's online state ----

struct RtWiringOnline : ::testing::Test {
  std::shared_ptr<std::atomic<Timestamp>> clock = std::make_shared<std::atomic<Timestamp>>(kStart);
  std::optional<testing::NmNode> node;
  std::shared_ptr<OnlineStateAPI> online;

  void SetUp() override {
    testing::NmNodeConfig config;
    config.options.online_clock = [c = clock] { return c->load(); };
    node.emplace(std::move(config));
    // Found the way the routing table finds it: by its interface in the registry.
    online = lookup_component_as<OnlineStateAPI>(*node->registry);
    ASSERT_TRUE(online);
  }
  void lose(RoutingDomain d, bool unordered, std::initializer_list<std::uint8_t> ns) {
    std::vector<NodeId> ids;
    for (auto n : ns) ids.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, n))});
    online->report_lost_question(d, std::move(ids), flow_of(ProtocolType::UDP, 1).remote, unordered);
  }
};

TEST_F(RtWiringOnline, LostQuestionsOfBothFramingsTakeTheDomainOfflineAndBackOnlineIsKept120s) {
  const auto pub = RoutingDomain::PublicInternet;
  EXPECT_FALSE(online->domain_is_offline(pub));
  EXPECT_EQ(online->domain_back_online_ts(pub, kStart), std::nullopt);

  lose(pub, true, {1, 2, 3, 4});
  EXPECT_FALSE(online->domain_is_offline(pub));  // datagram losses alone are not enough
  lose(pub, false, {1, 2, 3, 4});
  EXPECT_TRUE(online->domain_is_offline(pub));
  EXPECT_TRUE(node->manager->public_internet_offline());
  EXPECT_EQ(online->domain_back_online_ts(pub, kStart), std::nullopt);  // offline: detection pending

  *clock += 5 * kSecond;
  const Timestamp back = clock->load();
  node->manager->online_detector().update_online_state(pub, OnlineReport::alive());
  EXPECT_FALSE(online->domain_is_offline(pub));
  EXPECT_EQ(online->domain_back_online_ts(pub, back), std::optional<Timestamp>(back));
  EXPECT_EQ(online->domain_back_online_ts(pub, back + 120 * kSecond), std::optional<Timestamp>(back));
  EXPECT_EQ(online->domain_back_online_ts(pub, back + 120 * kSecond + 1), std::nullopt);
}

TEST_F(RtWiringOnline, LocalNetworkIsNeverOffline) {
  const auto local = RoutingDomain::LocalNetwork;
  lose(local, true, {1, 2, 3, 4});
  lose(local, false, {1, 2, 3, 4});
  EXPECT_FALSE(online->domain_is_offline(local));
  EXPECT_EQ(online->domain_back_online_ts(local, kStart), std::nullopt);
  EXPECT_FALSE(node->manager->online_detector().record(local).has_value());
}

// ---- the routing table's bridge for the RPC processor ----

struct RtWiringBridge : ::testing::Test {
  RtNode node;
  std::shared_ptr<RoutingTableRPCBridge> bridge;

  void SetUp() override {
    node.extra_components = [](BriselComponentRegistry& r) { r.register_component<RoutingTableRPCBridge>(); };
    ASSERT_TRUE(node.start().has_value());
    bridge = node.registry->lookup<RoutingTableRPCBridge>();
    ASSERT_TRUE(bridge);
  }
  void TearDown() override { bridge.reset(); }

  FilteredNodeRef add(std::uint32_t n, Timestamp ts = kStart) {
    auto ref = node.table->register_node_with_peer_info(peer(n, ts), false);
    EXPECT_TRUE(ref.has_value()) << ref.error();
    return *ref;
  }
  PeerInfoPtr peer(std::uint32_t n, Timestamp ts) const {
    return rt_test::public_peer(rt_test::id_in_bucket(node.own_id(), 4, n), n, ts);
  }
  static void kill(const FilteredNodeRef& ref) {
    ref.node_ref.operate_mut([](BucketEntryLiveState& st) {
      for (int k = 0; k < 9; ++k) st.failed_send(1, false, TransportKey{ProtocolType::UDP, AddressType::IPV4});
    });
  }
  BucketEntryState state(const FilteredNodeRef& ref) const { return ref.node_ref.state(node.clock->load()); }
  std::size_t flows(const FilteredNodeRef& ref) const {
    return ref.node_ref.operate([](const BucketEntryLiveState& st) { return st.last_flows.size(); });
  }
};

TEST_F(RtWiringBridge, LostQuestionsAreChargedByTheRoutingTable) {
  struct Case {
    std::string name;
    std::optional<ProtocolType> flow;
    BucketEntryStateReason want;
  };
  const Case cases[] = {
      // One lost question over a stream from a node never heard: Dead at once.
      {"over a stream", ProtocolType::TCP, BucketEntryStateReason::dead(BucketEntryDeadReason::NeverSeenLostQuestions)},
      // A datagram loss stays under the threshold of three.
      {"over a datagram", ProtocolType::UDP, BucketEntryStateReason::initial()},
      // Without a flow nothing is charged, but the remembered flows still go.
      {"without a flow", std::nullopt, BucketEntryStateReason::initial()},
  };
  std::uint32_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = add(n++);
    table_net_node_ref(ref)->set_last_flow(flow_of(ProtocolType::UDP, 3), node.clock->load());
    ASSERT_EQ(flows(ref), 1u);
    RPCLostQuestion q;
    q.target = table_rpc_node_ref(ref);
    q.target_routing_domain = RoutingDomain::PublicInternet;
    if (c.flow) q.flow = UniqueFlow{flow_of(*c.flow, 3), 5};
    rt_test::run(bridge->record_lost_question(std::move(q)));
    EXPECT_EQ(ref.node_ref.state_reason(node.clock->load()), c.want);
    EXPECT_EQ(flows(ref), 0u);
  }
}

// The RPC processor resolves a route's next hop through the table: an id is looked up, a peer
// info registered; an unknown id or an unsigned peer info gives none, the refusal logged under
// the node's key.
TEST_F(RtWiringBridge, ARouteHopsNodeIsLookedUpOrRegistered) {
  testing::LogCapture logs;
  auto known = add(1);
  const NodeId known_id = known.node_ref.best_node_id();
  auto by_id = bridge->route_node_ref(RouteNode{known_id});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->best_node_id(), known_id);
  EXPECT_FALSE(bridge->route_node_ref(RouteNode{rt_test::id_in_bucket(node.own_id(), 4, 77)}));

  const NodeId fresh = rt_test::id_in_bucket(node.own_id(), 5, 11);
  auto by_peer = bridge->route_node_ref(RouteNode{rt_test::public_peer(fresh, 5)});
  ASSERT_TRUE(by_peer);
  EXPECT_EQ(by_peer->best_node_id(), fresh);
  auto looked_up = node.table->lookup_node_ref(fresh);
  ASSERT_TRUE(looked_up && *looked_up);

  const NodeId unsigned_id = rt_test::id_in_bucket(node.own_id(), 6, 12);
  EXPECT_FALSE(bridge->route_node_ref(RouteNode{rt_test::peer_info(
      unsigned_id, RoutingDomain::PublicInternet, {rt_test::udp({30, 0, 0, 6}, 5150)}, rt_test::kStart, false)}));
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.message.rfind("failed to register route node", 0) == 0) logged = e.log_key == node.registry->log_key();
  }
  EXPECT_TRUE(logged);
}

// The send path's view of an entry: its last flows (one per protocol and address type), clearing
// one, nothing recorded while the node is punished, and which references share the entry.
TEST_F(RtWiringBridge, TheSendPathsEntryFlows) {
  auto ref = add(1);
  auto net = table_net_node_ref(ref);
  const Timestamp now = node.clock->load();
  net->set_last_flow(flow_of(ProtocolType::UDP, 3), now);
  net->set_last_flow(flow_of(ProtocolType::TCP, 3), now + 1);
  net->set_last_flow(flow_of(ProtocolType::UDP, 3), now + 2);  // replaces the UDP record
  auto records = net->last_flow_records();
  ASSERT_EQ(records.size(), 2u);
  net->clear_last_flow(flow_of(ProtocolType::TCP, 3));
  records = net->last_flow_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, flow_of(ProtocolType::UDP, 3));
  EXPECT_EQ(records[0].second, now + 2);

  EXPECT_TRUE(net->same_node_entry(*table_net_node_ref(ref)));
  EXPECT_FALSE(net->same_node_entry(*table_net_node_ref(add(2))));

  std::dynamic_pointer_cast<TableNetNodeRef>(net)->set_punishment(PunishmentCause::FailedToDecryptEnvelopeBody);
  net->set_last_flow(flow_of(ProtocolType::TCP, 3), now + 3);
  EXPECT_TRUE(net->last_flow_records().empty());
}

// The RPC side's view of an entry's flows: a send that failed over one transport forgets that
// transport's flow alone (a refused WebSocket dial leaves the stream and the datagram flows of the
// same address type, and those of the other address type, in use); a failure without a transport
// forgets every flow the reference's filter admits, and an unreachable node every flow it has.
TEST_F(RtWiringBridge, AFailedSendForgetsTheFlowOfItsOwnTransportOnly) {
  const Flow tcp4 = flow_of(ProtocolType::TCP, 3);
  const Flow ws4 = flow_of(ProtocolType::WS, 3);
  const Flow udp4 = flow_of(ProtocolType::UDP, 3);
  const Flow tcp6 = testing::nm_flow(ProtocolType::TCP, Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}), 5150);
  const auto kept = [](const FilteredNodeRef& r) {
    std::vector<TransportKey> out;
    r.node_ref.operate([&](const BucketEntryLiveState& st) {
      for (const auto& [key, flow] : st.last_flows) out.push_back(key);
    });
    return out;
  };
  const TransportKey k_udp4{ProtocolType::UDP, AddressType::IPV4}, k_tcp4{ProtocolType::TCP, AddressType::IPV4},
      k_tcp6{ProtocolType::TCP, AddressType::IPV6}, k_ws4{ProtocolType::WS, AddressType::IPV4};
  auto ref = add(1);
  const Timestamp now = node.clock->load();
  const auto fill = [&] {
    auto net = table_net_node_ref(ref);
    for (const Flow& f : {tcp4, ws4, udp4, tcp6}) net->set_last_flow(f, now);
  };
  fill();
  ASSERT_EQ(kept(ref), (std::vector<TransportKey>{k_udp4, k_tcp6, k_tcp4, k_ws4}));
  auto rpc = table_rpc_node_ref(ref);
  rpc->clear_last_flow(RPCTransportType{ProtocolType::WS, AddressType::IPV4});
  EXPECT_EQ(kept(ref), (std::vector<TransportKey>{k_udp4, k_tcp6, k_tcp4}));
  rpc->clear_last_flow(RPCTransportType{ProtocolType::WS, AddressType::IPV4});  // nothing left to forget
  EXPECT_EQ(kept(ref).size(), 3u);

  fill();
  FilteredNodeRef ipv4_only = ref;
  ipv4_only.filter.dial_info_filter.address_type_set = AddressTypeSet::from_bits(AddressTypeSet::bit(AddressType::IPV4));
  table_rpc_node_ref(ipv4_only)->clear_last_flows(false);
  EXPECT_EQ(kept(ref), std::vector<TransportKey>{k_tcp6});
  fill();
  table_rpc_node_ref(ipv4_only)->clear_last_flows(true);
  EXPECT_TRUE(kept(ref).empty());
}

// The own peer info the RPC processor sends along and checks its services against: none while it
// holds no dial info of its own or of a relay (a receiver would refuse every message carrying it).
TEST_F(RtWiringBridge, OwnPeerInfoWithoutAnyDialInfoIsNoneToOffer) {
  const NodeId own = node.own_id();
  const auto relay_entry = [](std::vector<DialInfoDetail> dials) {
    RelayInfo r;
    r.node_ids.items.push_back(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 9))});
    r.dial_info_detail_list = std::move(dials);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<DialInfoDetail> dials;
    std::vector<RelayInfo> relays;
    bool offered;
  };
  const Case cases[] = {
      {"no dial info, no relay", {}, {}, false},
      {"a relay without dial info", {}, {relay_entry({})}, false},
      {"a relay's dial info only", {}, {relay_entry({rt_test::udp({30, 1, 1, 1}, 5150)})}, true},
      {"its own dial info", {rt_test::udp({30, 1, 1, 2}, 5150)}, {}, true},
      {"dial info of another domain", {rt_test::udp({10, 1, 1, 2}, 5150)}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = rt_test::peer_info(own, RoutingDomain::PublicInternet, c.dials);
    std::const_pointer_cast<PeerInfo>(info)->node_info.relay_info_list = c.relays;
    {
      std::lock_guard lock(node.domains.public_internet->mutex);
      node.domains.public_internet->own_peer_info = info;
    }
    EXPECT_EQ(bridge->own_peer_info(RoutingDomain::PublicInternet), c.offered ? info : nullptr);
  }
}

TEST_F(RtWiringBridge, ALostQuestionToANodeTheTableDoesNotHoldIsNotCharged) {
  auto ref = add(1);
  RPCLostQuestion q;
  q.target_routing_domain = RoutingDomain::PublicInternet;
  q.flow = UniqueFlow{flow_of(ProtocolType::TCP, 3), 5};
  rt_test::run(bridge->record_lost_question(q));  // no target at all
  EXPECT_EQ(state(ref), BucketEntryState::Initial);
}

TEST_F(RtWiringBridge, AThirdPartysListRevivesADeadEntryAtMostOnceIn10Minutes) {
  auto dead = add(1);
  auto other = add(2);
  auto live = add(3);
  Timestamp stamp = kStart;
  // Each list carries a newer peer info, which would revive the entry every time.
  auto offer = [&](std::initializer_list<std::uint32_t> ns) {
    std::vector<PeerInfoPtr> list;
    ++stamp;
    for (auto k : ns) list.push_back(peer(k, stamp));
    return bridge->register_peer_info_list(list).size();
  };

  kill(dead);
  ASSERT_EQ(state(dead), BucketEntryState::Dead);
  EXPECT_EQ(offer({1, 3}), 2u);
  EXPECT_EQ(state(dead), BucketEntryState::Initial);  // the first revival passes

  kill(dead);
  kill(other);
  EXPECT_EQ(offer({1, 2, 3}), 2u);  // the dead entry again within 10 min: left out
  EXPECT_EQ(state(dead), BucketEntryState::Dead);
  EXPECT_EQ(state(other), BucketEntryState::Initial);  // another entry has its own interval
  EXPECT_EQ(state(live), BucketEntryState::Initial);

  node.advance(600 * kSecond - 1);  // the table's clock has not moved since the revival
  EXPECT_EQ(offer({1}), 0u);
  EXPECT_EQ(state(dead), BucketEntryState::Dead);
  node.advance(1);
  EXPECT_EQ(offer({1}), 1u);
  EXPECT_EQ(state(dead), BucketEntryState::Initial);

  // The node's own peer info is not a third party's list: it revives at will.
  kill(dead);
  auto own = node.table->register_node_with_peer_info(peer(1, ++stamp), false);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(state(dead), BucketEntryState::Initial);
}

// The DHT handlers ask the bridge for closer peers: a real node answers with the routing table's
// rule, which counts only Reliable entries, where the interface's fallback would take an Initial one.
TEST_F(RtWiringBridge, CloserPeersAreTheRoutingTablesReliableOnes) {
  auto ref = add(1);
  ASSERT_EQ(state(ref), BucketEntryState::Initial);
  const HashCoordinate at_peer = as_typed_coordinate(ref.node_ref.best_node_id());
  const RPCRoutingTableAccess& access = *bridge;

  auto fallback = access.RPCRoutingTableAccess::find_closer_peers(RoutingDomain::PublicInternet, at_peer, {});
  ASSERT_TRUE(fallback.is_value());
  ASSERT_EQ(fallback->size(), 1u);  // the fallback would hand out the Initial entry
  auto initial = access.find_closer_peers(RoutingDomain::PublicInternet, at_peer, {});
  ASSERT_TRUE(initial.is_value());
  EXPECT_TRUE(initial->empty());

  const Timestamp now = node.clock->load();
  ref.node_ref.operate_mut([&](BucketEntryLiveState& st) {
    st.answer_rcvd(now - 100 * kSecond, now - 90 * kSecond, 1, TransportKey{ProtocolType::UDP, AddressType::IPV4});
  });
  ASSERT_EQ(state(ref), BucketEntryState::Reliable);
  auto reliable = access.find_closer_peers(RoutingDomain::PublicInternet, at_peer, {});
  ASSERT_TRUE(reliable.is_value());
  ASSERT_EQ(reliable->size(), 1u);
  EXPECT_EQ(typed_key_group_get((*reliable)[0]->node_ids, at_peer.kind), ref.node_ref.best_node_id());

  const HashCoordinate foreign{CryptoKind("ZZZ0"), BareHashCoordinate(Bytes(32, 3))};
  EXPECT_EQ(access.find_closer_peers(RoutingDomain::PublicInternet, foreign, {}).kind(),
            NetworkResultKind::InvalidMessage);

  // The check: a peer farther from the key than we are fails it; one at the key passes.
  const HashCoordinate own = as_typed_coordinate(node.own_id());
  const HashCoordinate near_self = as_typed_coordinate(rt_test::id_in_bucket(node.own_id(), 200, 1));
  EXPECT_FALSE(*access.check_closer_peers(own, near_self, *reliable));
  EXPECT_TRUE(*access.check_closer_peers(own, at_peer, *reliable));
  EXPECT_EQ(access.check_closer_peers(own, foreign, {}).error(), "keys all need the same cryptosystem");
}

// The node search's test of a node the table holds (lookup_node_ref, then is_usable): an entry in
// the Initial state that lists dial info ends the search at once; a Dead one, or one without dial
// info, sends it on to a fanout.
TEST_F(RtWiringBridge, TheNodeSearchTakesAnInitialEntryWithDialInfoAndNeitherADeadOneNorOneWithout) {
  auto usable = [&](const NodeId& id) {
    auto r = bridge->lookup_node_ref(id);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r && *r && (*r)->is_usable(node.clock->load());
  };
  auto initial = add(1);
  const NodeId initial_id = initial.node_ref.best_node_id();
  ASSERT_EQ(state(initial), BucketEntryState::Initial);
  EXPECT_TRUE(usable(initial_id));

  auto dead = add(2);
  kill(dead);
  ASSERT_EQ(state(dead), BucketEntryState::Dead);
  EXPECT_FALSE(usable(dead.node_ref.best_node_id()));

  const NodeId bare_id = rt_test::id_in_bucket(node.own_id(), 4, 3);
  auto bare = node.table->register_node_with_peer_info(rt_test::peer_info(bare_id, RoutingDomain::PublicInternet, {}), false);
  if (bare.has_value()) {
    ASSERT_EQ(state(*bare), BucketEntryState::Initial);
    EXPECT_FALSE(usable(bare_id));
  }
  // An id the table does not hold gives no reference.
  auto unknown = bridge->lookup_node_ref(rt_test::id_in_bucket(node.own_id(), 4, 9));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace brisel
