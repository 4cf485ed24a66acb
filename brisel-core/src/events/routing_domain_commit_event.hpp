#pragma once
// A routing domain's editor committed a batch that changed what the node publishes there.
#include <string_view>

#include "brisel-core/src/routing_table/types/node_info.hpp"

namespace brisel {

struct RoutingDomainCommitEvent {
  static constexpr std::string_view kEventTypeName = "brisel_core::routing_table::types::events::RoutingDomainCommitEvent";
  RoutingDomain routing_domain = RoutingDomain::PublicInternet;
  // Always true: the event is posted only when something changed.
  bool changed = true;
  bool confirmed_changed = false;
  bool dial_info_changed = false;
  bool relays_changed = false;
  friend bool operator==(const RoutingDomainCommitEvent&, const RoutingDomainCommitEvent&) = default;
};

}  // namespace brisel
