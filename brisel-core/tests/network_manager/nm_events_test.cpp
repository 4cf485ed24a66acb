// The network manager's event traffic: the statistics event of every roll, the address check fed by
// the peer-info and socket-address events, and the answered-exchange report to the online detector.
#include <gtest/gtest.h>

#include <future>

#include "brisel-core/src/events/network_events.hpp"
#include "brisel-core/tests/network_manager/nm_test_support.hpp"

namespace brisel {
namespace {

using testing::NmListeningPlatform;
using testing::NmNode;
using testing::NmNodeConfig;
using nmtest::v6;

constexpr auto kWait = std::chrono::seconds(10);

PeerInfoPtr published_at(const NodeId& id, RoutingDomain domain, std::vector<DialInfoDetail> dials) {
  auto pi = std::make_shared<PeerInfo>();
  pi->routing_domain = domain;
  pi->node_ids.items.push_back(id);
  pi->node_info.dial_info_detail_list = std::move(dials);
  return pi;
}

TEST(NetworkManagerEvents, EachRollPostsTheStatisticsWithTheBytesCounted) {
  Runtime runtime{2};
  NmNode a;
  auto got = std::make_shared<std::promise<NetworkManagerStatsChangeEvent>>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto sub = a.registry->event_bus().subscribe<NetworkManagerStatsChangeEvent>(
      [got, fired](std::shared_ptr<const NetworkManagerStatsChangeEvent> e) -> boost::asio::awaitable<void> {
        if (!fired->exchange(true)) got->set_value(*e);
        co_return;
      });
  ASSERT_TRUE(runtime.block_on(a.registry->registry_init()).has_value());
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  a.manager->stats_packet_sent(v6(2), 700);
  a.manager->stats_packet_sent(v6(3), 300);
  a.manager->stats_packet_rcvd(v6(2), 55);
  auto ticked = runtime.block_on(a.manager->tick());
  ASSERT_TRUE(ticked.has_value()) << ticked.error();
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  const auto event = f.get();
  EXPECT_EQ(event.self_transfer.up.total, 1000u);
  EXPECT_EQ(event.self_transfer.down.total, 55u);
  EXPECT_EQ(a.manager->stats().self_transfer, event.self_transfer);
  a.registry->event_bus().unsubscribe(sub);
  runtime.block_on(a.manager->shutdown());
  runtime.block_on(a.registry->registry_terminate());
}

// A published TCP dial info at 127.0.0.1 on the listener's port; five reporting networks that saw us
// elsewhere make one change, which asks the domain to confirm its dial info.
TEST(NetworkManagerEvents, PeerInfoAndSocketAddressEventsReachTheAddressCheck) {
  Runtime runtime{2};
  NmNodeConfig config;
  auto platform_slot = std::make_shared<std::shared_ptr<NmListeningPlatform>>();
  config.options.platform_factory = [platform_slot](const BriselComponentRegistry& r) -> std::shared_ptr<ManagedPlatformNetwork> {
    testing::LoopbackListenConfig lc;
    lc.addresses = {Address::ipv4({127, 0, 0, 1})};
    lc.udp = false;
    lc.ws = false;
    auto made = std::make_shared<NmListeningPlatform>(r, lc);
    made->loopback()->set_detect_address_changes(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)));
    *platform_slot = made;
    return made;
  };
  NmNode a(std::move(config));
  auto bus = a.registry->event_bus();
  ASSERT_TRUE(runtime.block_on(a.registry->registry_init()).has_value());

  // Before the network runs there is no address check: the events change nothing.
  ASSERT_TRUE(bus.post(PeerInfoChangeEvent{RoutingDomain::PublicInternet, nullptr, nullptr}).has_value());
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  const auto listening = (*platform_slot)->loopback()->listening_addresses(ProtocolType::TCP);
  if (listening.size() != 1u) {
    runtime.block_on(a.manager->shutdown());
    FAIL() << "one TCP listener expected, " << listening.size() << " found";
  }
  const SocketAddress own = listening[0];
  const AddressCheckCacheKey key{RoutingDomain::PublicInternet, {ProtocolType::TCP, AddressType::IPV4}};
  ASSERT_EQ(a.manager->address_check_is_current(key, own), std::optional<bool>(false));

  ASSERT_TRUE(bus.post(PeerInfoChangeEvent{RoutingDomain::PublicInternet,
                                           published_at(a.node_id(), RoutingDomain::PublicInternet,
                                                        {{DialInfoClass::Direct, DialInfoTCP{own}}}),
                                           nullptr})
                  .has_value());
  ASSERT_TRUE(nmtest::eventually([&] { return a.manager->address_check_is_current(key, own) == std::optional<bool>(true); }));

  // The reporting node must publish dial info of its own in the domain.
  nmtest::Peer reporter(a.registry->lookup<Crypto>());
  auto entry = a.routing->add_node(reporter.id());
  entry->set_dial_info(RoutingDomain::PublicInternet, {DialInfoUDP{SocketAddress{Address::ipv4({20, 0, 0, 1}), 5150}}});
  const SocketAddress seen{Address::ipv4({21, 0, 0, 9}), own.port};
  for (std::uint8_t i = 1; i <= 5; ++i) {
    SocketAddressChangeEvent e;
    e.routing_domain = RoutingDomain::PublicInternet;
    e.socket_address = seen;
    // Each reporter saw us at the published address before.
    e.old_socket_address = own;
    e.flow = Flow{PeerAddress{SocketAddress{Address::ipv4({30, i, 0, 1}), 5150}, ProtocolType::TCP}, own};
    typed_key_group_add(e.reporting_node_ids, reporter.id());
    ASSERT_TRUE(bus.post(std::move(e)).has_value());
  }
  EXPECT_TRUE(nmtest::eventually([&] { return (*platform_slot)->loopback()->confirm_requests(RoutingDomain::PublicInternet) == 1; }))
      << "inconsistencies: " << a.manager->address_check_inconsistency_count(key).value_or(0);

  // A withdrawn peer info forgets the published address.
  ASSERT_TRUE(bus.post(PeerInfoChangeEvent{RoutingDomain::PublicInternet, nullptr, nullptr}).has_value());
  EXPECT_TRUE(nmtest::eventually([&] { return a.manager->address_check_is_current(key, own) == std::optional<bool>(false); }));
  runtime.block_on(a.manager->shutdown());
  runtime.block_on(a.registry->registry_terminate());
}

TEST(NetworkManagerEvents, AnsweredExchangesCountOnlyFromSteadyNodes) {
  Runtime runtime{2};
  NmNode a;
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  nmtest::Peer steady(a.registry->lookup<Crypto>());
  nmtest::Peer stray(a.registry->lookup<Crypto>());
  a.routing->add_node(steady.id());
  a.routing->add_node(stray.id());
  {
    std::lock_guard lock(a.routing->mutex);
    a.routing->steady.insert(steady.id());
  }
  auto& detector = a.manager->online_detector();
  struct Case {
    const char* name;
    bool success;
    std::vector<NodeId> ids;
    OnlineState expected;
  };
  const Case cases[] = {
      {"a failure reports nothing", false, {steady.id()}, OnlineState::Offline},
      {"a node never seen to answer steadily proves nothing", true, {stray.id()}, OnlineState::Offline},
      {"an unknown node proves nothing", true, {nmtest::Peer(a.registry->lookup<Crypto>()).id()}, OnlineState::Offline},
      {"a steady node brings the domain back online", true, {stray.id(), steady.id()}, OnlineState::Online},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::force_offline());
    ASSERT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Offline);
    a.manager->report_answered_exchange(c.success, c.ids);
    EXPECT_EQ(detector.online_state(RoutingDomain::PublicInternet), c.expected);
  }
  runtime.block_on(a.manager->shutdown());
}

// The detector's records outlive a restart: the shutdown leaves the node offline and the next
// start does not forget it (only a sign of life brings it back).
TEST(NetworkManagerEvents, ARestartKeepsTheOnlineDetectorsRecords) {
  Runtime runtime{2};
  NmNode a;
  auto& detector = a.manager->online_detector();
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  ASSERT_TRUE(detector.record(RoutingDomain::PublicInternet).has_value());
  runtime.block_on(a.manager->shutdown());
  ASSERT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Offline);
  ASSERT_TRUE(runtime.block_on(a.manager->startup()).has_value());
  EXPECT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Offline);
  EXPECT_TRUE(a.manager->public_internet_offline());
  detector.update_online_state(RoutingDomain::PublicInternet, OnlineReport::alive());
  EXPECT_EQ(detector.online_state(RoutingDomain::PublicInternet), OnlineState::Online);
  runtime.block_on(a.manager->shutdown());
}

}  // namespace
}  // namespace brisel
