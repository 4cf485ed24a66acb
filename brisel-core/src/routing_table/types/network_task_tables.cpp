#include "brisel-core/src/routing_table/types/network_task_tables.hpp"

namespace brisel {

namespace {

constexpr std::uint64_t kOneSecondUs = 1'000'000;

TickTaskSpec every_second(std::string name) { return TickTaskSpec{std::move(name), kOneSecondUs}; }

}  // namespace

std::vector<std::pair<RoutingDomain, TickTaskSpec>> confirm_dial_info_task_specs() {
  std::vector<std::pair<RoutingDomain, TickTaskSpec>> out;
  for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
    out.emplace_back(d, every_second("confirm_dial_info_task_" + std::string(routing_domain_name(d))));
  }
  return out;
}

TickTaskSpec network_interfaces_task_spec() { return every_second("network_interfaces_task"); }
TickTaskSpec upnp_task_spec() { return every_second("upnp_task"); }

bool native_network_has_upnp_manager(bool upnp, bool require_inbound_relay) { return upnp && !require_inbound_relay; }

std::array<TickTaskSpec, 6> public_internet_task_specs(std::uint32_t closest_peers_refresh_ms) {
  return {every_second("bootstrap_task"),
          every_second("peer_minimum_refresh_task"),
          TickTaskSpec{"closest_peers_refresh_task", std::uint64_t{closest_peers_refresh_ms} * 1000u},
          every_second("ping_validator_public_internet_task"),
          every_second("relay_management_task"),
          every_second("private_route_management_task")};
}

TickTaskSpec local_network_ping_validator_task_spec() { return every_second("ping_validator_local_network_task"); }

FlapDetectorSettings public_internet_ready_flap_settings() { return {3.0, 30 * kOneSecondUs, std::nullopt}; }
FlapDetectorSettings relay_set_flap_settings() { return {4.0, 60 * kOneSecondUs, false}; }
FlapDetectorSettings safety_routes_ready_flap_settings() { return {3.0, 30 * kOneSecondUs, std::nullopt}; }

}  // namespace brisel
