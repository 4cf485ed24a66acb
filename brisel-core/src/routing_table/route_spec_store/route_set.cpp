#include "brisel-core/src/routing_table/route_spec_store/route_set.hpp"

#include <mutex>

#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/routing_table/routing_domains/relay_management.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {

APIResult<RouteSetSpecDetail> new_route_set_spec_detail(std::map<PublicKey, RouteSpecDetail> route_set,
                                                        DirectionSet directions, Stability stability,
                                                        OrderingSet orderings, bool automatic) {
  if (route_set.empty()) return Err(BriselAPIError::missing_argument("route set is empty", "route_set"));
  if (directions.empty()) return Err(BriselAPIError::missing_argument("directions is empty", "directions"));
  if (orderings.empty()) return Err(BriselAPIError::missing_argument("orderings is empty", "orderings"));
  RouteSetSpecDetail detail;
  detail.route_set = std::move(route_set);
  detail.directions = directions;
  detail.stability = stability;
  detail.orderings = orderings;
  detail.automatic = automatic;
  return detail;
}

PublicKeyGroup route_set_public_keys(const RouteSetSpecDetail& detail) {
  PublicKeyGroup keys;
  for (const auto& [key, route] : detail.route_set) typed_key_group_add(keys, key);
  return keys;
}

SecretKeyGroup route_set_secret_keys(const RouteSetSpecDetail& detail) {
  SecretKeyGroup keys;
  for (const auto& [key, route] : detail.route_set) typed_key_group_add(keys, route.secret_key);
  return keys;
}

RouteSetSpecDetailStats route_set_stats(const RouteSetSpecDetail& detail) {
  std::shared_lock lock(detail.stats->lock);
  return detail.stats->stats;
}

std::optional<std::vector<NodeRef>> route_set_hop_node_refs(const RouteSetSpecDetail& detail, const RoutingTable& table) {
  for (const auto& [key, route] : detail.route_set) {
    std::vector<NodeRef> hops;
    bool all = true;
    for (const auto& hop : route.hops) {
      // A failed lookup counts as a missing hop; the next route may still resolve.
      auto found = table.lookup_node_ref(NodeId{hop.kind, BareNodeId(hop.value.view())});
      if (!found || !*found) {
        all = false;
        break;
      }
      hops.push_back(std::move(**found));
    }
    if (all) return hops;
  }
  return std::nullopt;
}

namespace {

std::string route_set_transfer_text(const TransferStats& t) {
  return fmt::format("{}/s min | {}/s avg | {}/s max | {} total", t.minimum, t.average, t.maximum, t.total);
}

}  // namespace

std::string route_set_description(const RouteSetSpecDetail& detail) {
  std::string latency;
  std::string transfer;
  {
    std::shared_lock lock(detail.stats->lock);
    latency = latency_stats_text(detail.stats->stats.latency);
    transfer = fmt::format("Down: {}\nUp:   {}", route_set_transfer_text(detail.stats->stats.transfer.down),
                           route_set_transfer_text(detail.stats->stats.transfer.up));
  }
  if (detail.route_set.empty()) panic("rtab", "route set without routes");
  const auto& first = detail.route_set.begin()->second;
  std::string dirs;
  for (auto [d, name] : {std::pair{Direction::Inbound, "In"}, std::pair{Direction::Outbound, "Out"}}) {
    if (!detail.directions.contains(d)) continue;
    dirs += (dirs.empty() ? "" : " | ") + std::string(name);
  }
  std::string kinds;
  // g++ 12 reads libstdc++'s insert at the front ("text" + a temporary string) as an overlapping copy.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  for (const auto& [key, route] : detail.route_set) kinds += (kinds.empty() ? "" : ",") + typed_key_display(key);
  std::string hops;
  for (const auto& hop : first.hops) hops += (hops.empty() ? "" : ",") + typed_key_display(hop);
  BRISEL_GCC_FALSE_POSITIVE_END
  return fmt::format("count={}, stability={} dirs=EnumSet({}) auto={} latency={} transfer={} kinds=[{}] hops=[{}]",
                     first.hops.size(), debug_form(detail.stability), dirs, detail.automatic ? "true" : "false",
                     latency, transfer, kinds, hops);
}

}  // namespace brisel
