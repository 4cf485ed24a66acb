// Route allocation's view of the PublicInternet domain over the real controllers, and a node
// started through the composition root whose route store reads that domain and whose domains
// reach back into the route store and the routing table.
#include <gtest/gtest.h>

#include <filesystem>

#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/node/route_allocation_bridge.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::rab_test {
namespace {

using rt_test::kStart;
using test::run;

DialInfoDetail rab_udp(Address a) { return {DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, 5150}}}; }
DialInfoDetail rab_tcp(Address a) { return {DialInfoClass::Direct, DialInfoTCP{SocketAddress{a, 5150}}}; }

// A directly reachable PublicInternet domain: every protocol on both address families.
void rab_make_ready(RoutingDomainController& c, Address v4) {
  const Address v6 = *Address::parse_ipv6("2a00::1");
  auto editor = c.edit();
  std::vector<IfAddress> interfaces = {
      IfAddress{Ifv4Addr{Ipv4Addr(v4.v4()), Ipv4Addr({255, 0, 0, 0}), std::nullopt}},
      IfAddress{Ifv6Addr{Ipv6Addr(v6.octets), Ipv6Addr(Address::parse_ipv6("ffff:ffff::")->octets), std::nullopt}}};
  editor->changes().push_back(SetInterfaceAddressesChange{interfaces});
  editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
  for (const auto& a : {v4, v6}) {
    editor->add_dial_info_detail(rab_udp(a));
    editor->add_dial_info_detail(rab_tcp(a));
    editor->add_dial_info_detail({DialInfoClass::Direct, *try_ws(SocketAddress{a, 5150},
                                                                 a.type == AddressType::IPV4
                                                                     ? "ws://" + a.to_string() + ":5150/ws"
                                                                     : "ws://[" + a.to_string() + "]:5150/ws")});
  }
  editor->set_confirmed(true);
  editor->commit();
}

// A whole node leaves work running between calls: its calls go to a runtime that stays.
brisel::Runtime& rab_runtime() {
  static brisel::Runtime runtime(2);
  return runtime;
}
template <class T>
T rab_run(boost::asio::awaitable<T> op) {
  return rab_runtime().block_on(std::move(op));
}

// A routing table with the real controllers, as the bridge finds them in a node.
struct RabTable {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<RoutingTable> table;

  RabTable() {
    auto config = std::make_shared<BriselConfig>(new_default_config("rab-test", "", "", dir->str()));
    config->table_store.directory = (dir->path() / "tables").string();
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(
        TableStoreOptions{std::make_shared<test::MemorySecretStore>(), [] { return std::uint64_t{1}; }});
    RoutingTableOptions rt;
    rt.controller_factory = routing_domain_controller_factory({});
    rt.clock = [] { return kStart; };
    registry->register_with<RoutingTable>(std::move(rt));
    store = registry->lookup<TableStore>();
    table = registry->lookup<RoutingTable>();
    EXPECT_TRUE(run(store->init()).has_value());
    EXPECT_TRUE(run(table->init()).has_value());
  }
  ~RabTable() {
    run(table->pre_terminate());
    run(table->terminate());
    run(store->pre_terminate());
    run(store->terminate());
    table.reset();
    store.reset();
    registry->release_components();
  }
  RoutingDomainControllerPtr public_internet() const {
    return table->routing_domain_controller(RoutingDomain::PublicInternet);
  }
};

TEST(RouteAllocationBridge, ReadsThePublicInternetControllerOfTheNode) {
  RabTable node;
  RouteAllocationBridge bridge{WeakBriselComponentRegistry(*node.registry)};
  auto pi = node.public_internet();
  const NodeId peer_id = rt_test::id_in_bucket(node.table->node_id(CRYPTO_KIND_BRS0), 3, 7);
  const PeerInfoPtr udp_peer = rt_test::public_peer(peer_id, 5);

  // Nothing published yet: no own info, no way to anyone, and the relay filter's prefix size.
  EXPECT_EQ(bridge.published_peer_info(), nullptr);
  EXPECT_TRUE(bridge.relay_node_ids().empty());
  EXPECT_FALSE(bridge.has_contact_method(nullptr, udp_peer, Sequencing::PreferUnordered));
  EXPECT_EQ(bridge.hop_constraints().ipv6_prefix_size, 56u);

  rab_make_ready(*pi, Address::ipv4({11, 0, 0, 1}));
  ASSERT_TRUE(pi->publish_peer_info());
  const PeerInfoPtr own = bridge.published_peer_info();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own, pi->published_peer_info());

  const HopConstraints constraints = bridge.hop_constraints();
  EXPECT_EQ(constraints.own_peer_info, pi->get_peer_info());
  EXPECT_EQ(constraints.protocol_types, pi->outbound_protocols());
  EXPECT_EQ(constraints.address_types, pi->address_types());
  EXPECT_EQ(constraints.ipv6_prefix_size, 56u);
  EXPECT_TRUE(bridge.relay_node_ids().empty());

  // A UDP-only peer is reachable unordered but not when ordering is required; the sequencing is
  // the caller's.
  struct Case {
    Sequencing sequencing;
    bool expected;
  };
  for (const Case& c : {Case{Sequencing::PreferUnordered, true}, Case{Sequencing::PreferOrdered, true},
                        Case{Sequencing::EnsureOrdered, false}}) {
    EXPECT_EQ(bridge.has_contact_method(own, udp_peer, c.sequencing), c.expected)
        << static_cast<int>(c.sequencing);
    EXPECT_EQ(bridge.has_contact_method(own, udp_peer, c.sequencing),
              pi->best_contact_method({own, udp_peer, ProtocolTypeSet::all(), AddressTypeSet::all(), c.sequencing, true})
                  .has_value());
  }
  // A peer with TCP as well is reachable in order too.
  const PeerInfoPtr tcp_peer = rt_test::peer_info(rt_test::id_in_bucket(node.table->node_id(CRYPTO_KIND_BRS0), 4, 9),
                                                  RoutingDomain::PublicInternet,
                                                  {rab_tcp(Address::ipv4({31, 0, 0, 9}))});
  EXPECT_TRUE(bridge.has_contact_method(own, tcp_peer, Sequencing::EnsureOrdered));
  EXPECT_FALSE(bridge.has_contact_method(own, nullptr, Sequencing::PreferUnordered));
}

TEST(RouteAllocationBridge, WithoutAControllerItOffersNothing) {
  RouteAllocationBridge missing{[] { return RoutingDomainControllerPtr{}; }};
  const PeerInfoPtr a = rt_test::public_peer(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 1))}, 1);
  const PeerInfoPtr b = rt_test::public_peer(NodeId{CRYPTO_KIND_BRS0, BareNodeId(Bytes(32, 2))}, 2);
  EXPECT_EQ(missing.published_peer_info(), nullptr);
  EXPECT_TRUE(missing.relay_node_ids().empty());
  EXPECT_EQ(missing.hop_constraints().own_peer_info, nullptr);
  EXPECT_FALSE(missing.has_contact_method(a, b, Sequencing::PreferUnordered));
  // A bridge whose registry is gone (the node stopped) is the same.
  std::optional<WeakBriselComponentRegistry> weak;
  {
    RabTable node;
    weak.emplace(*node.registry);
  }
  RouteAllocationBridge stale{*weak};
  EXPECT_EQ(stale.published_peer_info(), nullptr);
  EXPECT_FALSE(stale.has_contact_method(a, b, Sequencing::PreferUnordered));
}

// A node started through the composition root (not attached).
struct RabNode {
  std::optional<BriselAPI> api;
  std::shared_ptr<RoutingTable> table;

  explicit RabNode(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "conf");
    const BriselConfig config =
        new_default_config("rab-node", "rab", "test", (root / "data").string(), (root / "conf").string());
    auto started = rab_run(api_startup([](BriselUpdate) {}, config));
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    if (!started) return;
    api.emplace(std::move(*started));
    auto ctx = api->core_context();
    EXPECT_TRUE(ctx.has_value());
    if (ctx) table = ctx->lookup<RoutingTable>();
  }
  ~RabNode() {
    table.reset();
    if (api) rab_run(api->shutdown());
  }
};

TEST(RouteStoreWiring, StartedNodesRouteStoreReadsThePublicInternetDomain) {
  test::ScratchDir dir;
  RabNode node(dir.path());
  ASSERT_TRUE(node.table);
  auto& store = node.table->route_spec_store();
  RouteAllocationRequest request;
  request.crypto_kinds = {CRYPTO_KIND_BRS0};
  request.hop_count = 1;
  request.directions = rt_test::set_of<DirectionSet>(Direction::Inbound, Direction::Outbound);

  // Configured: the store asks the domain, which has no network class yet.
  auto before = rab_run(store.allocate_route_set(request));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().to_string().find("route store is not started"), std::string::npos) << before.error().to_string();
  EXPECT_NE(before.error().to_string().find("valid PublicInternet network class"), std::string::npos)
      << before.error().to_string();

  // Published, with an empty table: the allocation's own answer.
  auto pi = node.table->routing_domain_controller(RoutingDomain::PublicInternet);
  rab_make_ready(*pi, Address::ipv4({11, 0, 0, 2}));
  ASSERT_TRUE(pi->publish_peer_info());
  auto after = rab_run(store.allocate_route_set(request));
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().to_string().find("not enough nodes to construct route at this time"), std::string::npos)
      << after.error().to_string();

  // The domains read the store's readiness: no tested safety routes, so none are ready.
  EXPECT_FALSE(store.safety_routes_ready());

  // A commit that changes the domain clears the entries' network-change marks through the table.
  const NodeId peer_id = rt_test::id_in_bucket(node.table->node_id(CRYPTO_KIND_BRS0), 5, 3);
  auto registered = node.table->register_node_with_peer_info(rt_test::public_peer(peer_id, 9), false);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  auto ref = node.table->lookup_node_ref(peer_id);
  ASSERT_TRUE(ref.has_value() && ref->has_value());
  auto marked = [&] { return (*ref)->operate([](const BucketEntryLiveState& st) { return st.updated_since_last_network_change; }); };
  ASSERT_TRUE(marked());
  {
    auto editor = pi->edit();
    editor->add_dial_info_detail(rab_udp(Address::ipv4({11, 0, 0, 3})));
    editor->commit();
  }
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace brisel::rab_test
