// The task tables of the platform network and the PublicInternet routing domain: names, periods,
// the UPnP manager's condition and the starting state of the three flap detectors.
#include <gtest/gtest.h>

#include <string>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/routing_table/types/network_task_tables.hpp"

namespace brisel {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;

TEST(RtTaskTables, PlatformNetworkTasks) {
  const auto confirm = confirm_dial_info_task_specs();
  ASSERT_EQ(confirm.size(), 2u);
  EXPECT_EQ(confirm[0].first, RoutingDomain::LocalNetwork);
  EXPECT_EQ(confirm[0].second, (TickTaskSpec{"confirm_dial_info_task_LocalNetwork", kSecond}));
  EXPECT_EQ(confirm[1].first, RoutingDomain::PublicInternet);
  EXPECT_EQ(confirm[1].second, (TickTaskSpec{"confirm_dial_info_task_PublicInternet", kSecond}));
  EXPECT_EQ(network_interfaces_task_spec(), (TickTaskSpec{"network_interfaces_task", kSecond}));
  EXPECT_EQ(upnp_task_spec(), (TickTaskSpec{"upnp_task", kSecond}));
  EXPECT_EQ(local_network_ping_validator_task_spec(), (TickTaskSpec{"ping_validator_local_network_task", kSecond}));
}

TEST(RtTaskTables, UpnpManagerOnlyWithoutARequiredInboundRelay) {
  struct Case {
    bool upnp, require_inbound_relay, manager;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(native_network_has_upnp_manager(c.upnp, c.require_inbound_relay), c.manager)
        << c.upnp << " " << c.require_inbound_relay;
  }
}

TEST(RtTaskTables, PublicInternetTasksRefreshTheClosestPeersAtTheDhtRefreshTime) {
  const auto specs =
      public_internet_task_specs(builtin_internal_config().network.dht.min_peer_refresh_time_ms);
  const std::array<TickTaskSpec, 6> want = {
      TickTaskSpec{"bootstrap_task", kSecond},
      TickTaskSpec{"peer_minimum_refresh_task", kSecond},
      TickTaskSpec{"closest_peers_refresh_task", 60 * kSecond},
      TickTaskSpec{"ping_validator_public_internet_task", kSecond},
      TickTaskSpec{"relay_management_task", kSecond},
      TickTaskSpec{"private_route_management_task", kSecond},
  };
  EXPECT_EQ(specs, want);
}

TEST(RtTaskTables, TickTasksTakeTheirNameAndPeriod) {
  for (const auto& spec : {TickTaskSpec{"closest_peers_refresh_task", 60 * kSecond}, TickTaskSpec{"upnp_task", kSecond},
                           TickTaskSpec{"half", 1'500'000}}) {
    auto task = make_tick_task<std::string>(spec);
    EXPECT_EQ(task.name(), spec.name);
    EXPECT_EQ(task.tick_period_us(), spec.period_us);
  }
}

TEST(RtTaskTables, FlapDetectorsStartAsSet) {
  EXPECT_EQ(public_internet_ready_flap_settings(), (FlapDetectorSettings{3.0, 30 * kSecond, std::nullopt}));
  EXPECT_EQ(safety_routes_ready_flap_settings(), (FlapDetectorSettings{3.0, 30 * kSecond, std::nullopt}));
  EXPECT_EQ(relay_set_flap_settings(), (FlapDetectorSettings{4.0, 60 * kSecond, false}));

  // No last value: the first observation, whatever it is, is not a change.
  auto ready = make_flap_detector(public_internet_ready_flap_settings());
  EXPECT_FALSE(ready.update(kSecond, true));
  EXPECT_EQ(ready.penalty(), 0.0);
  // Last value false: a first observation of true is a change, of false is not.
  auto relays = make_flap_detector(relay_set_flap_settings());
  EXPECT_FALSE(relays.update(kSecond, false));
  EXPECT_EQ(relays.penalty(), 0.0);
  auto relays2 = make_flap_detector(relay_set_flap_settings());
  EXPECT_FALSE(relays2.update(kSecond, true));
  EXPECT_EQ(relays2.penalty(), 1.0);

  // Changes in the same instant: the readiness detector flaps at the third, the relay set's at the fourth.
  auto flips = [](FlapDetector<bool> d) {
    bool v = false;
    d.update(kSecond, v);
    for (int n = 1; n <= 5; ++n) {
      v = !v;
      if (d.update(kSecond, v)) return n;
    }
    return 0;
  };
  EXPECT_EQ(flips(make_flap_detector(public_internet_ready_flap_settings())), 3);
  EXPECT_EQ(flips(make_flap_detector(safety_routes_ready_flap_settings())), 3);
  EXPECT_EQ(flips(make_flap_detector(relay_set_flap_settings())), 4);
}

}  // namespace
}  // namespace brisel
