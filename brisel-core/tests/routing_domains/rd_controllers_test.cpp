// The real routing-domain controllers over a routing table with a real table store: editor
// commits with their log lines, stages, publication of a signed peer info, and the persisted low
// water mark.
#include <chrono>
#include <functional>
#include <map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "brisel-core/src/node/contact_method_bridge.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/peer_info_validation.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/rpc_processor/coders/node_info.hpp"
#include "brisel-core/tests/routing_table/rt_fixture.hpp"
#include "brisel-core/testing/fake_routing_domain_controller.hpp"
#include "brisel-core/testing/log_capture.hpp"
#include "brisel-core/testing/scripted_find_node.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::rd_test {
namespace {

using rt_test::kStart;
using test::run;

// A routing table whose routing domains are the real controllers.
struct RdNode {
  std::shared_ptr<test::ScratchDir> dir = std::make_shared<test::ScratchDir>();
  std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<std::atomic<Timestamp>> clock = std::make_shared<std::atomic<Timestamp>>(kStart);
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<TableStore> store;
  std::shared_ptr<RoutingTable> table;
  bool safety_routes_ready = false;
  std::vector<std::string> bootstrap;
  std::vector<PublicKey> bootstrap_keys;
  std::shared_ptr<BootstrapSources> sources;
  std::shared_ptr<testing::FindNodeScript> find_node = std::make_shared<testing::FindNodeScript>();
  std::uint32_t refresh_limit_ms = 0;
  // The domains' periodic tasks fall due on `clock` too (else on the steady clock).
  bool tasks_on_clock = false;
  // In place of the real controllers when set.
  RoutingDomainControllerFactory factory;

  ~RdNode() { stop(); }

  void start() {
    stop();
    auto config = std::make_shared<BriselConfig>(new_default_config("rd-test", "", "", dir->str()));
    config->table_store.directory = (dir->path() / "tables").string();
    config->network.routing_table.bootstrap = bootstrap;
    config->network.routing_table.bootstrap_keys = bootstrap_keys;
    registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
    registry->register_component<Crypto>();
    registry->register_with<TableStore>(TableStoreOptions{secrets, [] { return std::uint64_t{1}; }});
    auto c = clock;
    RoutingDomainsOptions options;
    options.clock = [c] { return c->load(); };
    options.safety_routes_ready = [this] { return safety_routes_ready; };
    options.bootstrap_sources = sources;
    options.refresh_search_limit_ms = refresh_limit_ms;
    if (tasks_on_clock) options.task_clock = [c] { return c->load(); };
    RoutingTableOptions rt;
    rt.controller_factory = factory ? factory : routing_domain_controller_factory(options);
    rt.clock = [c] { return c->load(); };
    registry->register_with<RoutingTable>(std::move(rt));
    registry->register_with<testing::ScriptedFindNodeCaller>(find_node);
    store = registry->lookup<TableStore>();
    table = registry->lookup<RoutingTable>();
    ASSERT_TRUE(run(store->init()).has_value());
    ASSERT_TRUE(run(table->init()).has_value());
  }
  void stop() {
    if (table) {
      run(table->pre_terminate());
      run(table->terminate());
      table.reset();
    }
    if (store) {
      run(store->pre_terminate());
      run(store->terminate());
      store.reset();
    }
    if (registry) {
      registry->release_components();
      registry.reset();
    }
  }
  std::shared_ptr<PublicInternetRoutingDomainController> public_internet() const {
    return table->public_internet_controller();
  }
  std::shared_ptr<LocalNetworkRoutingDomainController> local_network() const { return table->local_network_controller(); }
};

Address rdc_v4(std::array<std::uint8_t, 4> o) { return Address::ipv4(o); }

DialInfoDetail rdc_udp(Address a, std::uint16_t port) { return {DialInfoClass::Direct, DialInfoUDP{SocketAddress{a, port}}}; }
DialInfoDetail rdc_tcp(Address a, std::uint16_t port) { return {DialInfoClass::Direct, DialInfoTCP{SocketAddress{a, port}}}; }

std::string rdc_line(const DialInfoDetail& d) {
  return fmt::format("    {}:{}", dial_info_class_name(d.class_), dial_info_to_string(d.dial_info));
}

// Every protocol on both address families, each address an interface of its own: nothing needs a relay.
void rdc_make_ready(RoutingDomainController& c, Address v4, Address v6) {
  auto editor = c.edit();
  // Interfaces first, as the native network queues them: the LocalNetwork domain takes dial info
  // only inside them.
  std::vector<IfAddress> interfaces = {
      IfAddress{Ifv4Addr{Ipv4Addr(v4.v4()), Ipv4Addr({255, 0, 0, 0}), std::nullopt}},
      IfAddress{Ifv6Addr{Ipv6Addr(v6.octets), Ipv6Addr(Address::parse_ipv6("ffff:ffff::")->octets), std::nullopt}}};
  editor->changes().push_back(SetInterfaceAddressesChange{interfaces});
  editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
  for (const auto& a : {v4, v6}) {
    editor->add_dial_info_detail(rdc_udp(a, 5150));
    editor->add_dial_info_detail(rdc_tcp(a, 5150));
    editor->add_dial_info_detail({DialInfoClass::Direct, *try_ws(SocketAddress{a, 5150},
                                                                 a.type == AddressType::IPV4
                                                                     ? "ws://" + a.to_string() + ":5150/ws"
                                                                     : "ws://[" + a.to_string() + "]:5150/ws")});
  }
  editor->set_confirmed(true);
  editor->commit();
}

class RoutingDomainControllers : public ::testing::Test {
 protected:
  void SetUp() override { node.start(); }
  RdNode node;
};

TEST_F(RoutingDomainControllers, TableHoldsOneRealControllerPerDomain) {
  ASSERT_TRUE(node.public_internet());
  ASSERT_TRUE(node.local_network());
  EXPECT_EQ(node.public_internet()->routing_domain(), RoutingDomain::PublicInternet);
  EXPECT_EQ(node.local_network()->routing_domain(), RoutingDomain::LocalNetwork);
  // A fresh domain: nothing configured, both stages Invalid, nothing to publish.
  const auto state = node.public_internet()->compute_domain_state();
  EXPECT_EQ(state.outbound_stage, RoutingDomainOutboundStage::Invalid);
  EXPECT_EQ(state.inbound_stage, RoutingDomainInboundStage::Invalid);
  EXPECT_FALSE(node.public_internet()->publish_peer_info());
  EXPECT_FALSE(node.local_network()->publish_peer_info());
}

// The lookups of the controller table: by domain, by set, and by concrete type, and the two
// broken invariants (a domain without a controller, a controller of another type) that stop.
TEST_F(RoutingDomainControllers, LookupsBySetAndTypeAndTheirStops) {
  const auto pi = node.table->routing_domain_controller(RoutingDomain::PublicInternet);
  const auto ln = node.table->routing_domain_controller(RoutingDomain::LocalNetwork);
  EXPECT_EQ(node.table->public_internet_controller(), pi);
  EXPECT_EQ(node.table->local_network_controller(), ln);
  RoutingDomainSet local;
  local.insert(RoutingDomain::LocalNetwork);
  RoutingDomainSet public_only;
  public_only.insert(RoutingDomain::PublicInternet);
  const std::vector<std::pair<RoutingDomainSet, std::vector<RoutingDomainControllerPtr>>> sets{
      {RoutingDomainSet{}, {}}, {local, {ln}}, {public_only, {pi}}, {RoutingDomainSet::all(), {ln, pi}}};
  for (const auto& [set, expected] : sets) EXPECT_EQ(node.table->routing_domain_controllers(set), expected);

  // Stand-ins of another type in both places, and then a table without its LocalNetwork controller.
  auto fake = std::make_shared<testing::FakeDomainState>();
  node.factory = [fake](const BriselComponentRegistry& r, RoutingDomain d) -> RoutingDomainControllerPtr {
    if (d == RoutingDomain::LocalNetwork) return std::make_shared<testing::FakeRoutingDomainController>(d, fake);
    return routing_domain_controller_factory()(r, d);
  };
  node.start();
  auto stop_text = [](auto&& lookup) -> std::string {
    try {
      lookup();
    } catch (const Panic& p) {
      return p.what();
    }
    return "returned";
  };
  testing::LogCapture logs;
  EXPECT_TRUE(node.table->public_internet_controller());
  EXPECT_EQ(stop_text([&] { (void)node.table->local_network_controller(); }),
            "routing domain not a specific routing domain controller: LocalNetwork");
  node.factory = [](const BriselComponentRegistry& r, RoutingDomain d) -> RoutingDomainControllerPtr {
    if (d == RoutingDomain::LocalNetwork) return nullptr;
    return routing_domain_controller_factory()(r, d);
  };
  node.start();
  EXPECT_EQ(stop_text([&] { (void)node.table->routing_domain_controller(RoutingDomain::LocalNetwork); }),
            "routing domain not found: LocalNetwork");
  EXPECT_EQ(stop_text([&] { (void)node.table->local_network_controller(); }), "routing domain not found: LocalNetwork");
  EXPECT_EQ(node.table->routing_domain_controllers(RoutingDomainSet::all()).size(), 1u);
  EXPECT_TRUE(logs.contains("rtab", "routing domain not found: LocalNetwork"));
}

// Each commit that changes what the domain publishes posts one event whose flags say which part
// changed; network or capability changes alone show only as `changed`, and a commit that changes
// nothing posts nothing.
TEST_F(RoutingDomainControllers, CommitEventsCarryWhatChanged) {
  Runtime bus_runtime{1};
  auto bus = node.registry->event_bus();
  ASSERT_TRUE(bus_runtime.block_on([&]() -> Task<bool> { co_return bus.startup().has_value(); }()));
  std::mutex mutex;
  std::vector<RoutingDomainCommitEvent> events;
  auto sub = bus.subscribe<RoutingDomainCommitEvent>(
      [&](std::shared_ptr<const RoutingDomainCommitEvent> e) -> boost::asio::awaitable<void> {
        {
          std::lock_guard lock(mutex);
          events.push_back(*e);
        }
        testing::test_notifier().notify();
        co_return;
      });
  auto pi = node.public_internet();
  const auto a = rdc_udp(rdc_v4({11, 0, 0, 1}), 5150);
  const auto b = rdc_udp(rdc_v4({11, 0, 0, 2}), 5150);
  struct Case {
    const char* name;
    RoutingDomainController* controller;
    std::function<void(RoutingDomainEditor&)> batch;
    std::optional<RoutingDomainCommitEvent> expected;  // none: no event
  };
  auto event = [](RoutingDomain d, bool confirmed, bool dial_info, bool relays) {
    return std::optional<RoutingDomainCommitEvent>(RoutingDomainCommitEvent{d, true, confirmed, dial_info, relays});
  };
  const auto P = RoutingDomain::PublicInternet;
  const std::vector<Case> cases{
      {"a dial info added", pi.get(), [&](RoutingDomainEditor& e) { e.add_dial_info_detail(a); }, event(P, false, true, false)},
      {"the same dial info again", pi.get(), [&](RoutingDomainEditor& e) { e.add_dial_info_detail(a); }, std::nullopt},
      {"one dial info replaced by another", pi.get(),
       [&](RoutingDomainEditor& e) {
         e.clear_dial_info_details(std::nullopt, std::nullopt);
         e.add_dial_info_detail(b);
       },
       event(P, false, true, false)},
      {"capabilities only", pi.get(),
       [&](RoutingDomainEditor& e) {
         e.setup_network({ProtocolTypeSet{}, ProtocolTypeSet{}, AddressTypeSet{}, {Capability{"ZZZ0"}}});
       },
       event(P, false, false, false)},
      {"confirmed", pi.get(), [&](RoutingDomainEditor& e) { e.set_confirmed(true); }, event(P, true, false, false)},
      {"confirmed again", pi.get(), [&](RoutingDomainEditor& e) { e.set_confirmed(true); }, std::nullopt},
      {"the local network confirmed", node.local_network().get(), [&](RoutingDomainEditor& e) { e.set_confirmed(true); },
       event(RoutingDomain::LocalNetwork, true, false, false)},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto editor = c.controller->edit();
    c.batch(*editor);
    editor->commit();
    // The bus dispatches in order: an event a case should not have posted shows in the count
    // checked at the next event and at the end.
    if (c.expected) {
      ++seen;
      ASSERT_TRUE(testing::test_notifier().wait_until(
          [&] {
            std::lock_guard lock(mutex);
            return events.size() >= seen;
          },
          std::chrono::seconds(10)));
      std::lock_guard lock(mutex);
      ASSERT_EQ(events.size(), seen);
      EXPECT_EQ(events.back(), *c.expected);
    }
  }
  bus.unsubscribe(sub);
  bus_runtime.block_on(bus.shutdown());
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.size(), seen);
}

TEST_F(RoutingDomainControllers, CommitLogsWhatChangedInOrder) {
  testing::LogCapture logs;
  auto pi = node.public_internet();
  const auto a = rdc_udp(rdc_v4({11, 0, 0, 1}), 5150);
  const auto b = rdc_tcp(rdc_v4({11, 0, 0, 1}), 5151);
  const auto c = rdc_udp(rdc_v4({11, 0, 0, 2}), 5150);

  auto empty = pi->edit();
  empty->commit();
  EXPECT_TRUE(logs.events().empty());

  auto editor = pi->edit();
  editor->add_dial_info_detail(a);
  editor->add_dial_info_detail(b);
  editor->add_dial_info_detail(rdc_udp(rdc_v4({192, 168, 1, 10}), 5150));  // not a public address: dropped
  editor->commit();
  // The event bus is not running in this fixture: the commit keeps its changes and warns.
  EXPECT_EQ(logs.messages("rtab"),
            (std::vector<std::string>{"[PublicInternet] added dial info:\n" + rdc_line(a) + "\n" + rdc_line(b),
                                      "failed to post RoutingDomainCommitEvent: Not started"}));
  EXPECT_EQ(pi->own_dial_info_details(), (std::vector<DialInfoDetail>{a, b}));

  logs.clear();
  editor->add_dial_info_detail(a);
  editor->commit();
  EXPECT_TRUE(logs.messages("rtab").empty());

  editor->clear_dial_info_details(std::nullopt, ProtocolTypeSet::from_bits(0b001));
  editor->add_dial_info_detail(c);
  editor->set_confirmed(true);
  editor->setup_network({ProtocolTypeSet::from_bits(0b011), ProtocolTypeSet{}, AddressTypeSet{}, {Capability{"ZZZ0"}}});
  editor->commit();
  EXPECT_EQ(logs.messages("rtab"),
            (std::vector<std::string>{"[PublicInternet] removed dial info:\n" + rdc_line(a),
                                      "[PublicInternet] added dial info:\n" + rdc_line(c),
                                      "[PublicInternet] changed network: outbound EnumSet()->EnumSet(UDP | TCP)",
                                      "[PublicInternet] changed network: capabilities {}->{ZZZ0}",
                                      "[PublicInternet] changed confirmation: false->true",
                                      "failed to post RoutingDomainCommitEvent: Not started"}));

  logs.clear();
  editor->reset();
  EXPECT_EQ(logs.messages("rtab"),
            (std::vector<std::string>{"[PublicInternet] removed dial info:\n" + rdc_line(c) + "\n" + rdc_line(b),
                                      "[PublicInternet] changed confirmation: true->false",
                                      "failed to post RoutingDomainCommitEvent: Not started"}));
  EXPECT_TRUE(pi->own_dial_info_details().empty());
  EXPECT_FALSE(pi->dial_info_confirmed());
}

TEST_F(RoutingDomainControllers, PublicationSignsOnceAndWithdraws) {
  testing::LogCapture logs;
  auto pi = node.public_internet();
  rdc_make_ready(*pi, rdc_v4({11, 0, 0, 1}), *Address::parse_ipv6("2a00::1"));
  auto state = pi->compute_domain_state();
  ASSERT_EQ(state.inbound_stage, RoutingDomainInboundStage::ReadyToPublish);
  EXPECT_FALSE(state.relays_required);
  // An empty table: a bootstrap is needed.
  EXPECT_EQ(state.outbound_stage, RoutingDomainOutboundStage::NeedsBootstrap);
  EXPECT_FALSE(pi->domain_state_summary().inbound_ready);

  logs.clear();
  EXPECT_TRUE(pi->publish_peer_info());
  EXPECT_FALSE(pi->publish_peer_info());
  const auto published = pi->published_peer_info();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->node_info.dial_info_detail_list.size(), 6u);
  EXPECT_TRUE(pi->domain_state_summary().inbound_ready);
  // Its signature verifies against the node's own key.
  auto verified = verify_peer_info(*node.table, RoutingDomain::PublicInternet, published->node_info_message,
                                   published->signatures);
  ASSERT_TRUE(verified.has_value());
  ASSERT_TRUE(verified->has_value());
  EXPECT_EQ((*verified)->node_ids, node.table->node_ids());
  const auto published_lines = logs.messages("rtab");
  EXPECT_EQ(std::count_if(published_lines.begin(), published_lines.end(),
                          [](const std::string& m) { return m.rfind("[PublicInternet] Published new peer info: ", 0) == 0; }),
            1);

  // A rebuilt peer info that differs only in its timestamp is not published again.
  pi->reset_cached_peer_info();
  ASSERT_NE(pi->get_peer_info(), published);
  EXPECT_FALSE(pi->publish_peer_info());

  logs.clear();
  pi->unpublish_peer_info();
  pi->unpublish_peer_info();
  // The bus is not running here: the withdrawal stands and the failed post is only logged.
  EXPECT_EQ(logs.messages("rtab"),
            (std::vector<std::string>{"[PublicInternet] Unpublished peer info", "Failed to post event: Not started"}));
  EXPECT_FALSE(pi->published_peer_info());
}

// A host with many addresses publishes at most the 64 dial infos every peer accepts: the best of
// each protocol and address type first, then the rest in the detail order. Here 101 IPv6
// addresses and one IPv4 one, each with UDP, TCP and WS (306 dial infos): cut to the first 64 in
// order, the list would hold IPv6 UDP alone.
TEST_F(RoutingDomainControllers, AHostWithManyAddressesPublishesTheBestOfEachKindWithinTheLimit) {
  auto pi = node.public_internet();
  const Address v4 = rdc_v4({11, 0, 0, 1});
  const Address v6 = *Address::parse_ipv6("2a00::1");
  rdc_make_ready(*pi, v4, v6);
  auto v6_at = [](std::uint8_t n) {
    return Address::ipv6({0x2a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n});
  };
  auto ws_at = [](const Address& a) {
    return DialInfoDetail{DialInfoClass::Direct,
                          *try_ws(SocketAddress{a, 5150}, "ws://[" + a.to_string() + "]:5150/ws")};
  };
  {
    // Every address an interface of its own: none counts as mapped, so nothing needs a relay.
    std::vector<IfAddress> interfaces = {
        IfAddress{Ifv4Addr{Ipv4Addr(v4.v4()), Ipv4Addr({255, 0, 0, 0}), std::nullopt}}};
    for (std::uint8_t n = 1; n <= 101; ++n) {
      interfaces.push_back(IfAddress{Ifv6Addr{Ipv6Addr(v6_at(n).octets),
                                              Ipv6Addr(Address::parse_ipv6("ffff:ffff::")->octets), std::nullopt}});
    }
    auto editor = pi->edit();
    editor->changes().push_back(SetInterfaceAddressesChange{interfaces});
    for (std::uint8_t n = 2; n <= 101; ++n) {
      editor->add_dial_info_detail(rdc_udp(v6_at(n), 5150));
      editor->add_dial_info_detail(rdc_tcp(v6_at(n), 5150));
      editor->add_dial_info_detail(ws_at(v6_at(n)));
    }
    editor->commit();
  }
  ASSERT_EQ(pi->own_dial_info_details().size(), 306u);
  ASSERT_EQ(pi->compute_domain_state().inbound_stage, RoutingDomainInboundStage::ReadyToPublish);
  ASSERT_TRUE(pi->publish_peer_info());
  const auto published = pi->published_peer_info();
  ASSERT_TRUE(published);

  // The best of each kind (all Direct here: the lowest address), then IPv6 UDP in address order.
  std::vector<DialInfoDetail> expected;
  for (std::uint8_t n = 1; n <= 59; ++n) expected.push_back(rdc_udp(v6_at(n), 5150));
  expected.push_back(rdc_udp(v4, 5150));
  expected.push_back(rdc_tcp(v6, 5150));
  expected.push_back(rdc_tcp(v4, 5150));
  expected.push_back(ws_at(v6));
  expected.push_back({DialInfoClass::Direct, *try_ws(SocketAddress{v4, 5150}, "ws://11.0.0.1:5150/ws")});
  ASSERT_EQ(expected.size(), MAX_DIAL_INFO_DETAILS);
  EXPECT_EQ(published->node_info.dial_info_detail_list, expected);

  // A peer reads it: its decoder refuses a node info listing more than 64.
  auto read = verify_peer_info(*node.table, RoutingDomain::PublicInternet, published->node_info_message,
                               published->signatures);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->node_info.dial_info_detail_list, expected);
}

TEST_F(RoutingDomainControllers, LocalNetworkPublishesWithinItsInterfaces) {
  testing::LogCapture logs;
  auto ln = node.local_network();
  // Global addresses are refused by the domain: the interface list drops 8.8.8.1 and the dial info
  // on 8.8.8.8 is never added.
  auto editor = ln->edit();
  editor->changes().push_back(SetInterfaceAddressesChange{
      {IfAddress{Ifv4Addr{Ipv4Addr({8, 8, 8, 1}), Ipv4Addr({255, 255, 255, 0}), std::nullopt}}}});
  editor->add_dial_info_detail(rdc_udp(rdc_v4({8, 8, 8, 8}), 5150));
  editor->commit();
  EXPECT_TRUE(logs.messages("rtab").empty());
  EXPECT_TRUE(ln->own_dial_info_details().empty());

  rdc_make_ready(*ln, rdc_v4({10, 0, 0, 1}), *Address::parse_ipv6("fc00::1"));
  EXPECT_EQ(ln->own_dial_info_details().size(), 6u);
  const auto state = ln->compute_domain_state();
  EXPECT_EQ(state.inbound_stage, RoutingDomainInboundStage::ReadyToPublish);
  EXPECT_EQ(state.outbound_stage, RoutingDomainOutboundStage::ReadyToOperate);
  // The summary counts the inbound side ready before anything is published.
  EXPECT_FALSE(state.inbound_ready);
  EXPECT_TRUE(ln->domain_state_summary().inbound_ready);
  logs.clear();
  EXPECT_TRUE(ln->publish_peer_info());
  EXPECT_FALSE(ln->publish_peer_info());
  const auto lines = logs.messages("rtab");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[LocalNetwork] Published new peer info: ", 0), 0u);
  EXPECT_EQ(ln->published_peer_info()->routing_domain, RoutingDomain::LocalNetwork);
  EXPECT_TRUE(ln->domain_state_summary().inbound_ready);
  EXPECT_TRUE(ln->domain_state_summary().outbound_ready);

  // The ping validator runs from the tick; stopping it is logged.
  EXPECT_TRUE(run(ln->tick()).has_value());
  logs.clear();
  run(ln->cancel_tasks());
  EXPECT_EQ(logs.messages("rtab"), (std::vector<std::string>{"stopping LocalNetwork ping_validator tasks"}));
}

// The send path's best routing domain is the node reference's own rule: a node this node knows
// only by a live flow has the flow's domain (and no peer info there, which the contact-method
// choice then reports), a node with neither has none.
TEST_F(RoutingDomainControllers, TheSendPathTakesTheNodeReferencesBestRoutingDomain) {
  const NodeId peer_id = rt_test::id_in_bucket(node.table->node_id(CRYPTO_KIND_BRS0), 3, 9);
  auto ref = node.table->create_node_ref({peer_id});
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const NetFilteredNodeRef target = table_net_filtered(FilteredNodeRef(*ref, NodeRefFilter{}, Sequencing::PreferUnordered));
  const TableRPCNodeRef rpc_view(FilteredNodeRef(*ref, NodeRefFilter{}, Sequencing::PreferUnordered));
  RoutingDomainsContactMethods env{WeakBriselComponentRegistry(*node.registry)};
  EXPECT_EQ(env.best_routing_domain(target), std::nullopt);

  const Flow udp{PeerAddress{SocketAddress{Address::ipv4({8, 8, 4, 4}), 5150}, ProtocolType::UDP}, std::nullopt};
  ref->operate_mut([&](BucketEntryLiveState& st) {
    st.last_flows[TransportKey{ProtocolType::UDP, AddressType::IPV4}] = {udp, get_raw_timestamp()};
  });
  EXPECT_EQ(env.best_routing_domain(target), std::optional<RoutingDomain>(RoutingDomain::PublicInternet));
  EXPECT_EQ(rpc_view.best_routing_domain(), env.best_routing_domain(target));
  EXPECT_EQ(env.target_peer_info(target, RoutingDomain::PublicInternet), nullptr);
  // Within the filter's domains only.
  NetFilteredNodeRef local_only = target;
  local_only.routing_domain_set = RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::LocalNetwork));
  EXPECT_EQ(env.best_routing_domain(local_only), std::nullopt);
}

TEST_F(RoutingDomainControllers, SendPathContactMethodsComeFromTheControllers) {
  auto pi = node.public_internet();
  rdc_make_ready(*pi, rdc_v4({11, 0, 0, 1}), *Address::parse_ipv6("2a00::1"));
  ASSERT_TRUE(pi->publish_peer_info());
  const NodeId peer_id = rt_test::id_in_bucket(node.table->node_id(CRYPTO_KIND_BRS0), 3, 7);
  const auto peer = rt_test::public_peer(peer_id, 5);
  auto ref = node.table->register_node_with_peer_info(peer, false);
  ASSERT_TRUE(ref.has_value());
  const NetFilteredNodeRef target = table_net_filtered(*ref);

  RoutingDomainsContactMethods env{WeakBriselComponentRegistry(*node.registry)};
  EXPECT_EQ(env.best_routing_domain(target), std::optional<RoutingDomain>(RoutingDomain::PublicInternet));
  EXPECT_EQ(env.target_peer_info(target, RoutingDomain::PublicInternet), peer);
  EXPECT_EQ(env.own_published_peer_info(RoutingDomain::PublicInternet), pi->published_peer_info());
  auto methods = env.compute_contact_methods(RoutingDomain::PublicInternet, env.own_peer_info(RoutingDomain::PublicInternet),
                                             peer, ProtocolTypeSet::all(), AddressTypeSet::all(),
                                             Sequencing::PreferUnordered, true);
  ASSERT_TRUE(methods.has_value());
  ASSERT_EQ(methods->size(), 1u);
  const ContactMethod direct = ContactMethodDirect{peer->node_info.dial_info_detail_list[0].dial_info};
  EXPECT_EQ(methods->front(), direct);

  // A failure is remembered until the method works again.
  EXPECT_EQ(env.contact_method_failure(target, direct), 0u);
  env.set_contact_method_outcome(target, direct, false, kStart + 5);
  EXPECT_EQ(env.contact_method_failure(target, direct), kStart + 5);
  // Each method of a node keeps its own: another method's failure or success leaves it.
  const ContactMethod existing = ContactMethodExisting{};
  EXPECT_EQ(env.contact_method_failure(target, existing), 0u);
  env.set_contact_method_outcome(target, existing, false, kStart + 7);
  env.set_contact_method_outcome(target, existing, true, kStart + 8);
  EXPECT_EQ(env.contact_method_failure(target, existing), 0u);
  EXPECT_EQ(env.contact_method_failure(target, direct), kStart + 5);
  env.set_contact_method_outcome(target, direct, true, kStart + 6);
  EXPECT_EQ(env.contact_method_failure(target, direct), 0u);

  // The times are the entry's: its revival (a Dead node heard again after a change of this node's
  // network) and a changed peer info (here a newer one at another address) clear them.
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  for (const Case& c : std::vector<Case>{
           {"revived",
            [&] {
              ref->node_ref.operate_mut([](BucketEntryLiveState& st) {
                for (int k = 0; k < 9; ++k) st.failed_send(kStart, false, TransportKey{ProtocolType::UDP, AddressType::IPV4});
              });
              ASSERT_EQ(ref->node_ref.state(kStart), BucketEntryState::Dead);
              node.table->clear_network_change_marks();
              ASSERT_TRUE(node.table->register_node_with_peer_info(peer, false).has_value());
              ASSERT_EQ(ref->node_ref.state(kStart), BucketEntryState::Initial);
            }},
           {"a changed peer info",
            [&] {
              ASSERT_TRUE(node.table->register_node_with_peer_info(rt_test::public_peer(peer_id, 6, kStart + 1), false)
                              .has_value());
            }}}) {
    SCOPED_TRACE(c.what);
    env.set_contact_method_outcome(target, direct, false, kStart + 9);
    ASSERT_EQ(env.contact_method_failure(target, direct), kStart + 9);
    c.act();
    EXPECT_EQ(env.contact_method_failure(target, direct), 0u);
  }
}

TEST_F(RoutingDomainControllers, SafetyRoutesFlappingIsReportedOnce) {
  testing::LogCapture logs;
  auto pi = node.public_internet();
  auto flapping = [&] {
    std::vector<std::string> out;
    for (const auto& m : logs.messages("rtab")) {
      if (m.rfind("DEBUGWARN: ", 0) == 0) out.push_back(m);
    }
    return out;
  };
  // First observation, then four changes one second apart: the penalty reaches 3.865 at the fourth.
  for (int pass = 0; pass <= 5; ++pass) {
    node.safety_routes_ready = pass % 2 == 1;
    ASSERT_TRUE(run(pi->tick()).has_value());
    node.clock->fetch_add(1'000'000);
    if (pass == 3) {
      EXPECT_TRUE(flapping().empty());
    }
  }
  EXPECT_EQ(flapping(), (std::vector<std::string>{
                            "DEBUGWARN: [PublicInternet] safety_routes_ready FLAPPING (penalty=3.9): now ready=false"}));
  run(pi->cancel_tasks());
}

TEST_F(RoutingDomainControllers, RelaysWithoutPeerInfoAreLeftOutOfTheOwnPeerInfo) {
  auto pi = node.public_internet();
  rdc_make_ready(*pi, rdc_v4({11, 0, 0, 1}), *Address::parse_ipv6("2a00::1"));
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  const NodeId with_info = rt_test::id_in_bucket(own, 4, 1);
  const NodeId without_info = rt_test::id_in_bucket(own, 5, 2);
  auto known = node.table->register_node_with_peer_info(rt_test::public_peer(with_info, 9), false);
  ASSERT_TRUE(known.has_value());
  auto bare = node.table->register_node_with_id(without_info, kStart);
  ASSERT_TRUE(bare.has_value());
  auto compilation = std::make_shared<RelayCompilation>();
  compilation->requirements = pi->with_detail([](const RoutingDomainDetail& d) { return d.relay_requirements(); });
  compilation->relays = {make_inbound_relay(known->node_ref), make_inbound_relay(*bare)};

  testing::LogCapture logs;
  auto editor = pi->edit();
  editor->set_relay_compilation(compilation);
  editor->commit();
  EXPECT_EQ(pi->relay_node_refs().size(), 2u);
  // Both relays got a state; a state for a node that is no relay changes nothing.
  pi->with_detail([&](const RoutingDomainDetail& d) {
    EXPECT_TRUE(d.relay_state(with_info).has_value());
    EXPECT_TRUE(d.relay_state(without_info).has_value());
  });
  editor->set_relay_state(rt_test::id_in_bucket(own, 6, 3), RoutingDomainRelayState{1, 1});
  editor->commit();
  pi->with_detail([&](const RoutingDomainDetail& d) { EXPECT_FALSE(d.relay_state(rt_test::id_in_bucket(own, 6, 3))); });

  logs.clear();
  const auto own_info = pi->get_peer_info();
  ASSERT_EQ(own_info->node_info.relay_info_list.size(), 1u);
  EXPECT_EQ(own_info->node_info.relay_info_list[0].node_ids, known->node_ref.node_ids());
  const auto rtab = logs.messages("rtab");
  EXPECT_EQ(std::count_if(rtab.begin(), rtab.end(),
                          [](const std::string& m) { return m.rfind("not including relay node ", 0) == 0; }),
            1);
  // Relays held but not needed: nothing may be published.
  EXPECT_EQ(pi->compute_domain_state().inbound_stage, RoutingDomainInboundStage::NeedsRelays);
  // Dropping them lets go of their states.
  editor->set_relay_compilation(nullptr);
  editor->commit();
  pi->with_detail([&](const RoutingDomainDetail& d) { EXPECT_FALSE(d.relay_state(with_info).has_value()); });
}

TEST_F(RoutingDomainControllers, RelayHeldButNotNeededBlocksPublication) {
  auto ln = node.local_network();
  auto editor = ln->edit();
  editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
  editor->set_confirmed(true);
  editor->commit();
  // Nothing directly reachable: relays are needed and none is held.
  EXPECT_EQ(ln->compute_domain_state().inbound_stage, RoutingDomainInboundStage::NeedsRelays);
  EXPECT_EQ(ln->compute_domain_state().outbound_stage, RoutingDomainOutboundStage::ReadyToOperate);
  EXPECT_FALSE(ln->publish_peer_info());
}

// An entry summary under which BRS0 needs more peers (5 maybe live, 1 responsive), or none does.
EntrySummary rdc_summary(std::uint64_t maybe_live, std::uint64_t responsive) {
  EntrySummary s;
  auto& d = s.per_crypto_kind[CRYPTO_KIND_BRS0];
  d.maybe_live.distance_metric_capabilities = maybe_live;
  d.responsive.distance_metric_capabilities = responsive;
  s.combined = d;
  return s;
}

// A peer's entry, taken from its peer info (so marked as updated since the last network change).
NodeRef rdc_marked_peer(RdNode& node, const NodeId& id, std::uint32_t n) {
  auto ref = node.table->register_node_with_peer_info(rt_test::public_peer(id, n), false);
  if (!ref) panic("rd-test", "registering a peer failed: " + ref.error());
  return std::move(ref->node_ref);
}
bool rdc_marked(const NodeRef& ref) {
  return ref.operate([](const BucketEntryLiveState& st) { return st.updated_since_last_network_change; });
}

// A node back online after an outage that changed nothing of its own: every entry's mark is
// cleared, so a peer info heard again at the same timestamp revives a Dead entry, and the peer info
// it hands out is signed afresh with a later timestamp, which revives it wherever it is held Dead.
TEST_F(RoutingDomainControllers, AReturnOnlineClearsTheMarksAndRenewsThePeerInfo) {
  auto pi = node.public_internet();
  rdc_make_ready(*pi, rdc_v4({11, 0, 0, 1}), *Address::parse_ipv6("2a00::1"));
  ASSERT_TRUE(pi->publish_peer_info());
  const PeerInfoPtr before = pi->get_peer_info();
  ASSERT_TRUE(before);
  const NodeId id = rt_test::id_in_bucket(node.table->node_id(CRYPTO_KIND_BRS0), 3, 1);
  NodeRef peer = rdc_marked_peer(node, id, 1);
  ASSERT_TRUE(rdc_marked(peer));
  peer.operate_mut([](BucketEntryLiveState& st) {
    for (int k = 0; k < 9; ++k) st.failed_send(kStart, false, TransportKey{ProtocolType::UDP, AddressType::IPV4});
  });
  ASSERT_EQ(peer.state(kStart), BucketEntryState::Dead);
  // Heard again before the return: nothing changes.
  ASSERT_TRUE(node.table->register_node_with_peer_info(rt_test::public_peer(id, 1), false).has_value());
  ASSERT_EQ(peer.state(kStart), BucketEntryState::Dead);

  node.table->own_network_returned(RoutingDomain::PublicInternet, RoutingTable::OwnNetworkReturn::Online);
  EXPECT_FALSE(rdc_marked(peer));
  const PeerInfoPtr after = pi->get_peer_info();
  ASSERT_TRUE(after);
  EXPECT_GT(after->node_info.timestamp, before->node_info.timestamp);
  EXPECT_EQ(after->node_info.dial_info_detail_list, before->node_info.dial_info_detail_list);
  ASSERT_TRUE(node.table->register_node_with_peer_info(rt_test::public_peer(id, 1), false).has_value());
  EXPECT_EQ(peer.state(kStart), BucketEntryState::Initial);
  EXPECT_TRUE(rdc_marked(peer));
}

TEST_F(RoutingDomainControllers, LowWaterMarkSurvivesARestart) {
  LowWaterMark mark;
  mark.per_crypto_kind[CRYPTO_KIND_BRS0] = {30, 20, 10};
  node.public_internet()->update_low_water_mark(mark);
  run(node.table->flush());
  node.start();
  ASSERT_TRUE(run(node.table->load_state()).has_value());
  EXPECT_EQ(*node.public_internet()->domain_state_summary().low_water_mark, mark);
}

// Sources scripted per entry: a URL of one dial info, a failing URL, names without records (or
// with the records given). A peer is reached directly at its first dial info unless scripted.
class RdScriptedSources final : public BootstrapSources {
 public:
  std::vector<PeerInfoPtr> direct_answer;
  std::vector<PeerInfoPtr> txt_answer;
  std::map<NodeId, NodeContactMethodResult> contact;
  std::vector<std::string> asked;
  std::vector<FilteredNodeRef> contacted;
  boost::asio::awaitable<Result<std::vector<DialInfo>, std::string>> url_to_dial_info_list(std::string entry) override {
    if (entry == "udp://11.0.0.9:5150") co_return std::vector<DialInfo>{DialInfoUDP{SocketAddress{rdc_v4({11, 0, 0, 9}), 5150}}};
    co_return Err("cannot convert " + entry);
  }
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> direct_bootstrap(DialInfo dial_info) override {
    asked.push_back("direct " + dial_info_to_string(dial_info));
    co_return direct_answer;
  }
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> txt_bootstrap(std::string name) override {
    asked.push_back("txt " + name);
    if (!txt_answer.empty()) co_return txt_answer;
    co_return Err(std::string("no records for ") + name);
  }
  Result<NodeContactMethodResult, std::string> contact_method(const FilteredNodeRef& peer) override {
    contacted.push_back(peer);
    if (auto it = contact.find(peer.node_ref.best_node_id()); it != contact.end()) return it->second;
    const auto pi = peer.node_ref.operate(
        [](const BucketEntryLiveState& st) { return st.peer_info(RoutingDomain::PublicInternet); });
    if (!pi || pi->node_info.dial_info_detail_list.empty()) {
      return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoPeerInfo);
    }
    return NodeContactMethodResult::resolved(ContactMethodDirect{pi->node_info.dial_info_detail_list.front().dial_info});
  }
};

TEST(RoutingDomainBootstrap, TakesAtMost32PeersAndNeverItself) {
  RdNode node;
  auto sources = std::make_shared<RdScriptedSources>();
  node.sources = sources;
  node.bootstrap = {"udp://unresolvable.invalid:5150", "udp://11.0.0.9:5150", "zzz0.test"};
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  sources->direct_answer.push_back(rt_test::public_peer(own, 1));
  std::set<NodeId> offered;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const NodeId id = rt_test::id_in_bucket(own, 8 + i % 200, 100 + i);
    offered.insert(id);
    sources->direct_answer.push_back(rt_test::public_peer(id, 10 + i));
  }
  // The first answer naming a node wins; a repeat changes nothing.
  sources->direct_answer.push_back(sources->direct_answer[1]);
  auto pi = node.public_internet();
  auto editor = pi->edit();
  editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
  editor->commit();

  testing::LogCapture logs;
  ASSERT_TRUE(run(pi->tick()).has_value());
  EXPECT_EQ(sources->asked, (std::vector<std::string>{"direct udp|11.0.0.9:5150", "txt zzz0.test"}));
  const auto rtab = logs.messages("rtab");
  auto has = [&](std::string_view text) { return std::find(rtab.begin(), rtab.end(), text) != rtab.end(); };
  EXPECT_TRUE(has("[PublicInternet] stage: outbound=NeedsBootstrap inbound=NeedsDialInfoConfirmation"));
  EXPECT_TRUE(has("Bootstrap error: cannot convert udp://unresolvable.invalid:5150"));
  EXPECT_TRUE(has("Bootstrap error: no records for zzz0.test"));
  EXPECT_TRUE(has("Ignoring own node in bootstrap response"));
  EXPECT_TRUE(has("Waiting for bootstrap..."));
  EXPECT_EQ(std::count_if(rtab.begin(), rtab.end(), [](const std::string& m) { return m.rfind("Bootstrap finished in ", 0) == 0; }),
            1);
  std::set<NodeId> asked;
  {
    std::lock_guard lock(node.find_node->mutex);
    for (const auto& [destination, coordinate] : node.find_node->questions) asked.insert(destination);
  }
  EXPECT_EQ(asked.size(), 32u);
  EXPECT_FALSE(asked.contains(own));
  for (const auto& id : asked) EXPECT_TRUE(offered.contains(id));

  // The stage line is written again only when a stage changes.
  logs.clear();
  node.clock->fetch_add(1);
  (void)run(pi->tick());
  const auto again = logs.messages("rtab");
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& m) { return m.rfind("[PublicInternet] stage:", 0) == 0; }),
            0);
  run(pi->cancel_tasks());
}


// A node that fell back to needing a bootstrap after it published has lost its peers, most often
// to an outage: once a peer the bootstrap names answers over the network, that counts as a change of
// its own network (its entries' marks cleared, its peer info renewed). A source's list alone (a TXT
// record may come from the cache while the node is still cut off) changes nothing, nor does a
// first bootstrap.
TEST(RoutingDomainBootstrap, ABootstrapAfterPublishingWhoseNamedPeerAnswersClearsTheMarksAndRenewsThePeerInfo) {
  struct Case {
    const char* name;
    bool published;
    bool answers;
  };
  for (const Case c : {Case{"published, the peer answers", true, true}, Case{"published, the peer is silent", true, false},
                       Case{"never published, the peer answers", false, true}}) {
    SCOPED_TRACE(c.name);
    RdNode node;
    auto sources = std::make_shared<RdScriptedSources>();
    node.sources = sources;
    node.bootstrap = {"zzz0.test"};
    node.start();
    const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
    const NodeId named = rt_test::id_in_bucket(own, 4, 2);
    sources->txt_answer = {rt_test::public_peer(named, 2)};
    if (!c.answers) node.find_node->answers[named] = NetworkResult<std::vector<PeerInfoPtr>>::timeout();
    auto pi = node.public_internet();
    rdc_make_ready(*pi, rdc_v4({11, 0, 0, 1}), *Address::parse_ipv6("2a00::1"));
    if (c.published) {
      ASSERT_TRUE(pi->publish_peer_info());
    }
    const PeerInfoPtr before = pi->get_peer_info();
    ASSERT_TRUE(before);
    NodeRef known = rdc_marked_peer(node, rt_test::id_in_bucket(own, 3, 1), 1);
    ASSERT_TRUE(rdc_marked(known));

    node.table->own_network_fell(RoutingDomain::PublicInternet);
    ASSERT_TRUE(run(pi->tick()).has_value());
    ASSERT_EQ(sources->asked, (std::vector<std::string>{"txt zzz0.test"}));
    {
      std::lock_guard lock(node.find_node->mutex);
      ASSERT_FALSE(node.find_node->questions.empty());
      EXPECT_EQ(node.find_node->questions.front().first, named);
    }
    const bool renewed = c.published && c.answers;
    EXPECT_EQ(rdc_marked(known), !renewed);
    const PeerInfoPtr after = pi->get_peer_info();
    ASSERT_TRUE(after);
    if (renewed) {
      EXPECT_GT(after->node_info.timestamp, before->node_info.timestamp);
    } else {
      EXPECT_EQ(after, before);
    }
    run(pi->cancel_tasks());
  }
}

// A node short of peers runs a bootstrap on every tick, and its named peer answers each. Its peer
// info is renewed (and every mark cleared) once for a fall into needing a bootstrap, not on every
// run; a node that never left that stage is owed nothing; returns online within a steady span of
// the last renewal (a flapping link) are renewed once, when the span is over.
TEST(RoutingDomainBootstrap, APeerInfoIsRenewedOnceForEachReturnAndAtMostOnceInASteadySpan) {
  RdNode node;
  auto sources = std::make_shared<RdScriptedSources>();
  node.sources = sources;
  node.bootstrap = {"zzz0.test"};
  node.tasks_on_clock = true;
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  sources->txt_answer = {rt_test::public_peer(rt_test::id_in_bucket(own, 4, 2), 2)};
  auto pi = node.public_internet();
  rdc_make_ready(*pi, rdc_v4({11, 0, 0, 1}), *Address::parse_ipv6("2a00::1"));
  ASSERT_TRUE(pi->publish_peer_info());
  NodeRef known = rdc_marked_peer(node, rt_test::id_in_bucket(own, 3, 1), 1);
  Timestamp signed_at = pi->get_peer_info()->node_info.timestamp;
  // Seconds since the start at which the peer info was signed afresh.
  std::vector<Timestamp> renewed;
  auto ticks = [&](int seconds, const std::function<void(int)>& each = {}) {
    for (int i = 0; i < seconds; ++i) {
      node.clock->fetch_add(1'000'000);
      if (each) each(i);
      ASSERT_TRUE(run(pi->tick()).has_value());
      const Timestamp t = pi->get_peer_info()->node_info.timestamp;
      if (t != signed_at) renewed.push_back((node.clock->load() - kStart) / 1'000'000);
      signed_at = t;
    }
  };
  auto short_of_peers = [&] { pi->set_entry_summary(rdc_summary(1, 0)); };
  auto enough_peers = [&] { pi->set_entry_summary(rdc_summary(100, 100)); };

  short_of_peers();
  ticks(20);
  EXPECT_EQ(sources->asked.size(), 20u);
  EXPECT_EQ(renewed, std::vector<Timestamp>{});
  EXPECT_TRUE(rdc_marked(known));

  enough_peers();
  ticks(1);
  ASSERT_GT(pi->compute_domain_state().outbound_stage, RoutingDomainOutboundStage::NeedsBootstrap);
  short_of_peers();
  ticks(20);
  EXPECT_EQ(renewed, (std::vector<Timestamp>{22}));
  EXPECT_FALSE(rdc_marked(known));

  // Online again every 3 s for 30 s, from 20 s after the renewal.
  ticks(100, [&](int i) {
    if (i < 30 && i % 3 == 0) node.table->own_network_returned(RoutingDomain::PublicInternet, RoutingTable::OwnNetworkReturn::Online);
  });
  EXPECT_EQ(renewed, (std::vector<Timestamp>{22, 82}));
  // Past the span a return is renewed at once.
  ticks(1, [&](int) { node.table->own_network_returned(RoutingDomain::PublicInternet, RoutingTable::OwnNetworkReturn::Online); });
  EXPECT_EQ(renewed, (std::vector<Timestamp>{22, 82, 142}));
  run(pi->cancel_tasks());
}

// ---- the refreshes ----

constexpr TransportKey kRdcUdp4{ProtocolType::UDP, AddressType::IPV4};

// A node announcing `caps`, answering steadily (or not) with the given average latency.
NodeRef rdc_peer(RdNode& node, const NodeId& id, std::uint32_t n, std::vector<Capability> caps, bool steady,
                 TimestampDuration average = 1'000) {
  auto ref = node.table->register_node_with_peer_info(rt_test::public_peer(id, n, kStart, std::move(caps)), false);
  EXPECT_TRUE(ref.has_value());
  ref->node_ref.operate_mut([&](BucketEntryLiveState& st) {
    if (steady) st.answer_rcvd(kStart - 2'000'000, kStart - 1'000'000, 1, kRdcUdp4);
    LatencyStats l;
    l.average = average;
    st.peer_stats.latency = l;
  });
  return ref->node_ref;
}

std::set<NodeId> rdc_asked(RdNode& node) {
  std::set<NodeId> out;
  std::lock_guard lock(node.find_node->mutex);
  for (const auto& [destination, coordinate] : node.find_node->questions) out.insert(destination);
  return out;
}

std::vector<Capability> rdc_bootstrap_caps() {
  return {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"), Capability("DIAL")};
}

// From one direct server and one signed name: S is reached directly and answers at once; R is
// reached only through a relay; B's peer info does not match its keys; U and T (named by the signed
// TXT record, so unsigned) are reached directly, U never answers with its own peer info, T does at
// the first question. K is known before the run.
TEST(RoutingDomainBootstrap, BootstrapsOnlyDirectPeersThatAnswerAndAsksForCapableNodes) {
  RdNode node;
  auto sources = std::make_shared<RdScriptedSources>();
  node.sources = sources;
  node.bootstrap = {"udp://11.0.0.9:5150", "zzz0.test"};
  node.bootstrap_keys = {PublicKey{CRYPTO_KIND_BRS0, BarePublicKey(Bytes(32, 9))}};
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  const HashCoordinate own_coordinate{own.kind, BareHashCoordinate(own.value.view())};
  const NodeId s = rt_test::id_in_bucket(own, 3, 1), r = rt_test::id_in_bucket(own, 4, 2), b = rt_test::id_in_bucket(own, 5, 3),
               u = rt_test::id_in_bucket(own, 6, 4), k = rt_test::id_in_bucket(own, 7, 5), x = rt_test::id_in_bucket(own, 8, 6),
               t = rt_test::id_in_bucket(own, 9, 7);
  rdc_peer(node, k, 5, rdc_bootstrap_caps(), false);
  const PeerInfoPtr s_info = rt_test::public_peer(s, 1, kStart, rdc_bootstrap_caps());
  const PeerInfoPtr r_info = rt_test::public_peer(r, 2, kStart, rdc_bootstrap_caps());
  auto b_info = std::make_shared<PeerInfo>(*rt_test::public_peer(b, 3));
  b_info->node_info.crypto_info_list = {CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(x.value.view())}};
  const PeerInfoPtr u_info = rt_test::peer_info(u, RoutingDomain::PublicInternet,
                                                {rdc_udp(rdc_v4({30, 0, 0, 4}), 5150), rdc_udp(rdc_v4({30, 0, 0, 4}), 5151),
                                                 rdc_tcp(rdc_v4({30, 0, 0, 4}), 5150)},
                                                kStart, false);
  const std::vector<DialInfoDetail> t_dials = {rdc_udp(rdc_v4({30, 0, 0, 7}), 5150), rdc_tcp(rdc_v4({30, 0, 0, 7}), 5150)};
  const PeerInfoPtr t_record = rt_test::peer_info(t, RoutingDomain::PublicInternet, t_dials, kStart, false);
  const PeerInfoPtr t_own = rt_test::peer_info(t, RoutingDomain::PublicInternet, t_dials, kStart + 1, true, rdc_bootstrap_caps());
  sources->direct_answer = {s_info, r_info, b_info};
  sources->txt_answer = {u_info, t_record};
  const DialInfo relay_di = DialInfoUDP{SocketAddress{rdc_v4({31, 0, 0, 1}), 5150}};
  sources->contact[r] = NodeContactMethodResult::resolved(ContactMethodInboundRelay{relay_di});
  {
    using Peers = NetworkResult<std::vector<PeerInfoPtr>>;
    std::lock_guard lock(node.find_node->mutex);
    node.find_node->answers[s] = Peers::value({rt_test::public_peer(k, 5, kStart, rdc_bootstrap_caps()),
                                               rt_test::public_peer(x, 6, kStart, rdc_bootstrap_caps())});
    // T's answers carry its own signed peer info (the real answer's sender info does the same).
    node.find_node->answers[t] = Peers::value({t_own});
  }
  auto pi = node.public_internet();
  auto editor = pi->edit();
  editor->setup_network({ProtocolTypeSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), {}});
  editor->commit();

  testing::LogCapture logs;
  StopSource stop;
  ASSERT_TRUE(run(pi->bootstrap(stop.token())).has_value());

  std::vector<std::pair<NodeId, HashCoordinate>> questions;
  std::vector<std::vector<Capability>> caps;
  {
    std::lock_guard lock(node.find_node->mutex);
    questions = node.find_node->questions;
    caps = node.find_node->capabilities;
  }
  ASSERT_EQ(questions.size(), caps.size());
  // Per peer: the questions that wait for its own peer info (nodes close to itself, any
  // capability) and those for capable nodes close to this one; the wide search asks the table's
  // nodes for capable nodes close to themselves.
  std::map<NodeId, std::size_t> waits, close_to_self;
  std::size_t wide = 0;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto& [to, coordinate] = questions[i];
    SCOPED_TRACE(typed_key_display(to));
    EXPECT_NE(to, b);
    if (coordinate == own_coordinate) {
      EXPECT_EQ(caps[i], rdc_bootstrap_caps());
      ++close_to_self[to];
      continue;
    }
    EXPECT_EQ(coordinate, (HashCoordinate{to.kind, BareHashCoordinate(to.value.view())}));
    if (caps[i].empty()) {
      ++waits[to];
      continue;
    }
    EXPECT_EQ(caps[i], rdc_bootstrap_caps());
    EXPECT_NE(to, u) << "U announces none of the capabilities";
    ++wide;
  }
  // R (through a relay) is not bootstrapped; U is given one attempt per dial info detail; T stops
  // being asked once its peer info came; S's signed peer info is known already: no wait.
  EXPECT_EQ(waits, (std::map<NodeId, std::size_t>{{u, 3}, {t, 1}}));
  EXPECT_EQ(close_to_self, (std::map<NodeId, std::size_t>{{s, 1}, {t, 1}}));
  EXPECT_GE(wide, 1u);
  for (const auto& c : sources->contacted) {
    EXPECT_TRUE(c.filter.routing_domain_set.contains(RoutingDomain::LocalNetwork));
    EXPECT_TRUE(c.filter.routing_domain_set.contains(RoutingDomain::PublicInternet));
    EXPECT_EQ(c.sequencing, Sequencing::PreferOrdered);
  }
  EXPECT_EQ(sources->contacted.size(), 4u);

  const auto rtab = logs.messages("rtab");
  auto has = [&](std::string_view text) { return std::find(rtab.begin(), rtab.end(), text) != rtab.end(); };
  EXPECT_TRUE(has("invalid contact method for bootstrap, ignoring peer: Resolved(InboundRelay { relay_di: udp|31.0.0.1:5150 })"));
  EXPECT_TRUE(has("bootstrap server is not responding after up to 3 attempts; initial dialinfo: udp|30.0.0.4:5150"));
  const NodeRef s_ref = node.table->lookup_node_ref(s)->value();
  // K was known before the run: only X counts as found close to this node.
  const auto success = fmt::format("Bootstrap of BRS0 successful via {} with 1 close nodes and ", s_ref.to_string());
  EXPECT_EQ(std::count_if(rtab.begin(), rtab.end(), [&](const std::string& m) { return m.starts_with(success); }), 1);
  const NodeRef t_ref = node.table->lookup_node_ref(t)->value();
  EXPECT_EQ(std::count_if(rtab.begin(), rtab.end(),
                          [&](const std::string& m) { return m.starts_with("Bootstrap of BRS0 successful via "); }),
            2);
  const auto results = logs.messages("network_result");
  EXPECT_NE(std::find(results.begin(), results.end(),
                      "bootstrap: found 1 nodes close to self for BRS0 in PublicInternet with [RLAY, SGNL, ROUT, DIAL]"),
            results.end());
  std::size_t register_errors = 0;
  for (const auto& e : logs.events()) {
    if (e.level == LogLevel::Error && e.message.starts_with("failed to register bootstrap peer info: ")) ++register_errors;
  }
  EXPECT_EQ(register_errors, 1u);
  EXPECT_TRUE(std::any_of(rtab.begin(), rtab.end(), [&](const std::string& m) {
                return m.starts_with("Bootstrap finished in ") &&
                       (m.ends_with(" via " + s_ref.to_string() + "," + t_ref.to_string()) ||
                        m.ends_with(" via " + t_ref.to_string() + "," + s_ref.to_string()));
              }));
  const auto kept = pi->with_detail([](const RoutingDomainDetail& d) { return d.bootstrap_peers(); });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const NodeRef& n) { return n.same_entry(s_ref); }));
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const NodeRef& n) { return n.same_entry(t_ref); }));
}

// The sources are asked side by side: the name is asked while the server has not answered, and a
// stop then ends the run before anything is changed.
class RdStalledSources final : public BootstrapSources {
 public:
  StopSource* stop = nullptr;
  bool direct_answered = false;
  std::optional<bool> direct_answered_when_txt_asked;
  boost::asio::awaitable<Result<std::vector<DialInfo>, std::string>> url_to_dial_info_list(std::string entry) override {
    if (entry == "udp://11.0.0.9:5150") co_return std::vector<DialInfo>{DialInfoUDP{SocketAddress{rdc_v4({11, 0, 0, 9}), 5150}}};
    co_return Err("cannot convert " + entry);
  }
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> direct_bootstrap(DialInfo) override {
    // Bounded, so that asking one source after the other fails the test instead of hanging it.
    boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
    boost::system::error_code ec;
    co_await slow.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    direct_answered = true;
    co_return std::vector<PeerInfoPtr>{};
  }
  boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> txt_bootstrap(std::string) override {
    direct_answered_when_txt_asked = direct_answered;
    *stop = StopSource();  // fires the run's token
    co_return Err(std::string("no records"));
  }
  Result<NodeContactMethodResult, std::string> contact_method(const FilteredNodeRef&) override {
    return NodeContactMethodResult::refused(NodeContactMethodResultKind::NoPeerInfo);
  }
};

TEST(RoutingDomainBootstrap, AsksSourcesAtOnceAndStopsQuietly) {
  RdNode node;
  auto sources = std::make_shared<RdStalledSources>();
  node.sources = sources;
  node.bootstrap = {"udp://11.0.0.9:5150", "zzz0.test"};
  node.start();
  StopSource stop;
  sources->stop = &stop;
  testing::LogCapture logs;
  ASSERT_TRUE(run(node.public_internet()->bootstrap(stop.token())).has_value());
  ASSERT_TRUE(sources->direct_answered_when_txt_asked.has_value());
  EXPECT_FALSE(*sources->direct_answered_when_txt_asked);
  for (const auto& m : logs.messages("rtab")) {
    EXPECT_FALSE(m.starts_with("Waiting for bootstrap") || m.starts_with("No peers suitable") ||
                 m.starts_with("No external bootstrap peers"))
        << m;
  }
}

TEST(RoutingDomainRefresh, ClosestPeersAskTheFiveNearestSteadyDhtNodes) {
  RdNode node;
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  // The nearest node never answered steadily; one near node lacks DHTV: both are passed over.
  rdc_peer(node, rt_test::id_in_bucket(own, 250, 1), 1, {Capability("DHTV")}, false);
  rdc_peer(node, rt_test::id_in_bucket(own, 240, 2), 2, {Capability("RLAY")}, true);
  std::set<NodeId> expected;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const NodeId id = rt_test::id_in_bucket(own, 200 - 10 * i, 10 + i);
    rdc_peer(node, id, 10 + i, {Capability("DHTV")}, true);
    if (i < 5) expected.insert(id);
  }
  StopSource stop;
  run(node.public_internet()->closest_peers_refresh(stop.token()));
  EXPECT_EQ(rdc_asked(node), expected);
}

// ---- the peer minimum refresh ----

std::vector<Capability> rdc_refresh_caps() {
  return {Capability("DIAL"), Capability("ROUT"), Capability("SGNL"), Capability("RLAY")};
}

std::shared_ptr<const EntrySummary> rdc_entry_summary(RdNode& node) {
  return node.public_internet()->with_detail([](const RoutingDomainDetail& d) { return d.entry_summary(); });
}

std::vector<NodeId> rdc_candidate_ids(const EntrySnapshotSet& set, Timestamp cur_ts,
                                      const CryptoKind& kind = CRYPTO_KIND_BRS0) {
  std::vector<NodeId> out;
  for (const auto& ref : peer_minimum_refresh_candidates(set, kind, cur_ts, 60'000'000, 20)) out.push_back(ref.best_node_id());
  return out;
}

TEST(RoutingDomainRefresh, PeerMinimumCandidatesAreSteadyCapableNodesBestFirst) {
  RdNode node;
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  for (std::uint32_t i = 0; i < 30; ++i) rdc_peer(node, rt_test::id_in_bucket(own, 3 + i, 300 + i), 30 + i, rdc_refresh_caps(), true);
  const EntrySnapshotSet taken = *node.table->take_entry_snapshot(kStart, BucketEntryState::Dead);
  ASSERT_EQ(taken.size(), 30u);
  // Every case starts from 30 Reliable, steadily answering, never asked nodes without latency figures.
  auto base = [&] {
    EntrySnapshotSet set = taken;
    for (auto& e : set) {
      e.state_reason = BucketEntryStateReason::reliable();
      e.latency.reset();
      e.rpc_stats.last_question_ts.reset();
      e.rpc_stats.first_steady_answer_ts = kStart - 1'000'000;
    }
    return set;
  };
  auto latency = [](TimestampDuration average) {
    LatencyStats l;
    l.average = average;
    return l;
  };

  {
    SCOPED_TRACE("25 eligible: the 15 with figures fastest first, then 5 of the 10 without");
    EntrySnapshotSet set = base();
    set.erase(set.begin() + 25, set.end());
    std::vector<NodeId> fastest_first;
    for (std::size_t i = 0; i < 15; ++i) set[i].latency = latency(1'000 * (15 - i));
    for (std::size_t i = 15; i-- > 0;) fastest_first.push_back(*set[i].node_id(CRYPTO_KIND_BRS0));
    const auto chosen = rdc_candidate_ids(set, kStart);
    ASSERT_EQ(chosen.size(), 20u);
    EXPECT_EQ(std::vector<NodeId>(chosen.begin(), chosen.begin() + 15), fastest_first);
    for (std::size_t i = 15; i < 20; ++i) {
      bool without_figures = false;
      for (std::size_t j = 15; j < 25; ++j) without_figures = without_figures || *set[j].node_id(CRYPTO_KIND_BRS0) == chosen[i];
      EXPECT_TRUE(without_figures) << i;
    }
  }
  {
    SCOPED_TRACE("an Unreliable node, however fast, after every Reliable one; Initial after both");
    EntrySnapshotSet set = base();
    set.erase(set.begin() + 4, set.end());
    set[0].state_reason = BucketEntryStateReason::initial();
    set[1].state_reason = BucketEntryStateReason::unreliable();
    set[1].latency = latency(1);
    set[2].latency = latency(900'000);
    const NodeId id0 = *set[0].node_id(CRYPTO_KIND_BRS0), id1 = *set[1].node_id(CRYPTO_KIND_BRS0),
                 id2 = *set[2].node_id(CRYPTO_KIND_BRS0), id3 = *set[3].node_id(CRYPTO_KIND_BRS0);
    EXPECT_EQ(rdc_candidate_ids(set, kStart), (std::vector<NodeId>{id2, id3, id1, id0}));
  }

  struct Row {
    const char* what;
    std::function<void(EntrySnapshot&)> change;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"Missing", [](EntrySnapshot& e) { e.state_reason = BucketEntryStateReason::missing({}); }, false},
      {"Initial", [](EntrySnapshot& e) { e.state_reason = BucketEntryStateReason::initial(); }, true},
      {"asked 59.999999 s ago", [](EntrySnapshot& e) { e.rpc_stats.last_question_ts = kStart - 59'999'999; }, false},
      {"asked 60 s ago", [](EntrySnapshot& e) { e.rpc_stats.last_question_ts = kStart - 60'000'000; }, true},
      {"asked in the future", [](EntrySnapshot& e) { e.rpc_stats.last_question_ts = kStart + 1; }, false},
      {"never answered steadily", [](EntrySnapshot& e) { e.rpc_stats.first_steady_answer_ts.reset(); }, false},
      {"no DIAL", [](EntrySnapshot& e) {
         auto pi = std::make_shared<PeerInfo>(*e.public_internet.peer_info);
         std::erase(pi->node_info.capabilities, Capability("DIAL"));
         e.public_internet.peer_info = pi;
       }, false},
      {"no PublicInternet peer info", [](EntrySnapshot& e) { e.public_internet.peer_info = nullptr; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EntrySnapshotSet set = base();
    set.erase(set.begin() + 1, set.end());
    row.change(set[0]);
    EXPECT_EQ(rdc_candidate_ids(set, kStart).size(), row.kept ? 1u : 0u);
  }
  // Another crypto kind: none of these nodes has an id of it.
  EXPECT_TRUE(rdc_candidate_ids(base(), kStart, CryptoKind("ZZZ0")).empty());
}

TEST(RoutingDomainRefresh, PeerMinimumRunsOnlyWhenAKindNeedsPeers) {
  RdNode node;
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  rdc_peer(node, rt_test::id_in_bucket(own, 5, 1), 1, rdc_refresh_caps(), true);
  auto pi = node.public_internet();
  // Enough peers, all responsive: nothing is asked and the health is not recomputed.
  pi->set_entry_summary(rdc_summary(100, 100));
  const auto before = rdc_entry_summary(node);
  testing::LogCapture logs;
  StopSource stop;
  run(pi->peer_minimum_refresh(stop.token()));
  EXPECT_TRUE(rdc_asked(node).empty());
  EXPECT_EQ(rdc_entry_summary(node), before);
  EXPECT_TRUE(logs.messages("rtab").empty());

  // A kind short of peers whose only known node lacks a capability: no question, the health is
  // still recomputed, no INFO line.
  rdc_peer(node, rt_test::id_in_bucket(own, 6, 2), 2, {Capability("RLAY"), Capability("SGNL"), Capability("ROUT")}, true);
  node.table->lookup_node_ref(rt_test::id_in_bucket(own, 5, 1))->value().operate_mut(
      [](BucketEntryLiveState& st) { st.rpc_stats.last_question_ts = kStart - 59'000'000; });
  pi->set_entry_summary(rdc_summary(5, 1));
  const auto short_of_peers = rdc_entry_summary(node);
  run(pi->peer_minimum_refresh(stop.token()));
  EXPECT_TRUE(rdc_asked(node).empty());
  EXPECT_NE(rdc_entry_summary(node), short_of_peers);
  for (const auto& e : logs.events()) EXPECT_NE(e.level, LogLevel::Info) << e.message;
}

// Candidates A and B answer at once, S never answers a question for nodes close to this one; the
// answers name two new nodes (one of them twice), a node with this node's own id (refused at
// registration) and, from S's wide answers, a third new node.
TEST(RoutingDomainRefresh, PeerMinimumCountsNewNodesAndOutlastsASilentPeer) {
  RdNode node;
  node.refresh_limit_ms = 300;
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  const HashCoordinate own_coordinate{own.kind, BareHashCoordinate(own.value.view())};
  // S alone in the far half of the key space: it is the nearest node to half the wide targets.
  const NodeId a = rt_test::id_in_bucket(own, 1, 1), b = rt_test::id_in_bucket(own, 2, 2), s = rt_test::id_in_bucket(own, 0, 3);
  const NodeId x = rt_test::id_in_bucket(own, 7, 4), y = rt_test::id_in_bucket(own, 8, 5), z = rt_test::id_in_bucket(own, 9, 6);
  rdc_peer(node, a, 1, rdc_refresh_caps(), true, 1'000);
  rdc_peer(node, b, 2, rdc_refresh_caps(), true, 2'000);
  rdc_peer(node, s, 3, rdc_refresh_caps(), true, 3'000);
  {
    using Peers = NetworkResult<std::vector<PeerInfoPtr>>;
    std::lock_guard lock(node.find_node->mutex);
    node.find_node->answers[a] = Peers::value({rt_test::public_peer(x, 14), rt_test::public_peer(y, 15),
                                               rt_test::public_peer(own, 16)});
    node.find_node->answers[b] = Peers::value({rt_test::public_peer(x, 14)});
    node.find_node->answers[s] = Peers::value({rt_test::public_peer(z, 17)});
    node.find_node->silent = [s, own_coordinate](const NodeId& to, const HashCoordinate& c) {
      return to == s && c == own_coordinate;
    };
  }
  auto pi = node.public_internet();
  pi->set_entry_summary(rdc_summary(5, 1));
  testing::LogCapture logs;
  StopSource stop;
  run(pi->peer_minimum_refresh(stop.token()));

  // Each candidate was asked for nodes close to this one; S's question ran out its bound.
  std::size_t close_questions = 0;
  bool s_asked_wide = false;
  {
    std::lock_guard lock(node.find_node->mutex);
    for (const auto& [to, c] : node.find_node->questions) {
      if (c == own_coordinate) ++close_questions;
      if (to == s && c != own_coordinate) s_asked_wide = true;
    }
  }
  EXPECT_EQ(close_questions, 3u);
  EXPECT_TRUE(s_asked_wide);
  const auto rtab = logs.messages("rtab");
  EXPECT_EQ(std::count_if(rtab.begin(), rtab.end(),
                          [](const std::string& m) { return m.starts_with("Timeout at ") && m.ends_with(" in peer_minimum_refresh_node"); }),
            1);
  EXPECT_NE(std::find(rtab.begin(), rtab.end(), "Peer minimum refresh found 2 new close nodes and 3 new wide nodes for BRS0"),
            rtab.end());
  EXPECT_NE(*rdc_entry_summary(node), rdc_summary(5, 1));
  // The nodes found stay in the table.
  for (const auto& id : {x, y, z}) EXPECT_TRUE(node.table->lookup_node_ref(id)->has_value());
}

TEST(RoutingDomainRefresh, PeerMinimumStopsWaitingWhenStopped) {
  RdNode node;
  node.refresh_limit_ms = 600'000;
  node.start();
  const NodeId own = node.table->node_id(CRYPTO_KIND_BRS0);
  const NodeId s = rt_test::id_in_bucket(own, 4, 3);
  rdc_peer(node, s, 3, rdc_refresh_caps(), true);
  StopSource stop;
  {
    std::lock_guard lock(node.find_node->mutex);
    // The question goes out, and the run is stopped while it waits.
    node.find_node->silent = [&stop](const NodeId&, const HashCoordinate&) {
      stop = StopSource();  // fires the run's token
      return true;
    };
  }
  auto pi = node.public_internet();
  pi->set_entry_summary(rdc_summary(5, 1));
  testing::LogCapture logs;
  const auto begun = std::chrono::steady_clock::now();
  run(pi->peer_minimum_refresh(stop.token()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  EXPECT_EQ(rdc_asked(node), (std::set<NodeId>{s}));
  // The health is still recomputed; nothing was found.
  EXPECT_NE(*rdc_entry_summary(node), rdc_summary(5, 1));
  for (const auto& e : logs.events()) EXPECT_NE(e.level, LogLevel::Info) << e.message;
}

}  // namespace
}  // namespace brisel::rd_test
