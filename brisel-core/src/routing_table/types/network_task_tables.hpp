#pragma once
// The periodic tasks that keep a running node's network view fresh, as the platform network and the
// PublicInternet routing domain create them: names, periods and the settings of the domain's flap
// detectors. Their constructors build their tick tasks and detectors from these tables, so the names
// that logs and tests see are fixed in one place.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/flap_detector.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

struct TickTaskSpec {
  std::string name;
  std::uint64_t period_us = 0;
  friend bool operator==(const TickTaskSpec&, const TickTaskSpec&) = default;
};

// A tick task named and timed by `spec` (whole seconds when the period is, else milliseconds).
template <class E>
TickTask<E> make_tick_task(const TickTaskSpec& spec, MonotonicClock clock = {}) {
  if (spec.period_us % 1'000'000u == 0) {
    return TickTask<E>(spec.name, static_cast<std::uint32_t>(spec.period_us / 1'000'000u), std::move(clock));
  }
  return TickTask<E>::new_ms(spec.name, static_cast<std::uint32_t>(spec.period_us / 1'000u), std::move(clock));
}

// ---- platform network ----

// One "confirm_dial_info_task_<domain>" per routing domain (LocalNetwork, then PublicInternet), 1 s each.
std::vector<std::pair<RoutingDomain, TickTaskSpec>> confirm_dial_info_task_specs();
// "network_interfaces_task", 1 s.
TickTaskSpec network_interfaces_task_spec();
// "upnp_task", 1 s; it exists whether or not there is a UPnP manager.
TickTaskSpec upnp_task_spec();
// The UPnP port-mapping manager exists only with UPnP on and no inbound relay required.
bool native_network_has_upnp_manager(bool upnp, bool require_inbound_relay);

// ---- PublicInternet routing domain ----

// The controller's six tasks in record order: bootstrap, peer minimum refresh, closest peers refresh
// (every `closest_peers_refresh_ms`, the DHT's minimum peer refresh time), ping validator, relay
// management, private route management; the others every second.
std::array<TickTaskSpec, 6> public_internet_task_specs(std::uint32_t closest_peers_refresh_ms);
// The LocalNetwork domain's ping validator, "ping_validator_local_network_task", 1 s.
TickTaskSpec local_network_ping_validator_task_spec();

struct FlapDetectorSettings {
  double threshold = 0.0;
  std::uint64_t half_life_us = 0;
  // The value the detector starts with as its last one; none: the first observation sets it
  // without counting as a change.
  std::optional<bool> initial_value;
  friend bool operator==(const FlapDetectorSettings&, const FlapDetectorSettings&) = default;
};

// public_internet_ready: threshold 3, half-life 30 s, no last value.
FlapDetectorSettings public_internet_ready_flap_settings();
// The relay set: threshold 4, half-life 60 s, last value false.
FlapDetectorSettings relay_set_flap_settings();
// safety_routes_ready: threshold 3, half-life 30 s, no last value.
FlapDetectorSettings safety_routes_ready_flap_settings();

inline FlapDetector<bool> make_flap_detector(const FlapDetectorSettings& settings) {
  FlapDetector<bool> detector(settings.threshold, static_cast<double>(settings.half_life_us));
  // A first observation never counts as a change, so it only sets the starting value.
  if (settings.initial_value) detector.update(0, *settings.initial_value);
  return detector;
}

}  // namespace brisel
