// The PublicInternet controller's peer minimum refresh and closest peers refresh.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRefreshTarget = "rtab";
constexpr std::string_view kRefreshResultTarget = "network_result";
constexpr std::size_t kClosestPeersAsked = 5;

const std::vector<Capability>& closest_peers_capabilities() {
  static const std::vector<Capability> caps = {Capability("DHTV")};
  return caps;
}

std::string refresh_caps_text(const std::vector<Capability>& caps) {
  std::vector<std::string> parts;
  for (const auto& c : caps) parts.push_back(c.to_string());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

FilteredNodeRef refresh_search_ref(const NodeRef& node) {
  return FilteredNodeRef(node, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferOrdered);
}

bool refresh_has_caps(const PeerInfoPtr& pi, const std::vector<Capability>& caps) {
  if (!pi) return false;
  const auto& have = pi->node_info.capabilities;
  return std::all_of(caps.begin(), caps.end(),
                     [&](const Capability& c) { return std::find(have.begin(), have.end(), c) != have.end(); });
}

// Waits for the group's children, or for the stop token (the unfinished ones are then stopped).
boost::asio::awaitable<void> refresh_wait_group(detail::TaskGroup& group, StopToken stop) {
  auto waited = co_await timeout_at_stop_token(stop, group.wait_all());
  if (!waited) {
    group.cancel_all();
    co_await group.finish_all();
  }
}

}  // namespace

boost::asio::awaitable<void> PublicInternetRoutingDomainController::peer_minimum_refresh(StopToken) {
  // A wide search for nodes spread over the key space; the candidate selection of the full
  // refresh is still to come.
  auto table = routing_table();
  const std::vector<Capability> none;
  const std::set<NodeId> excluded;
  auto r = co_await table->find_new_nodes_wide(domain_, CRYPTO_KIND_BRS0, none, excluded);
  if (!r) BRISEL_DEBUG_K(kRefreshTarget, log_key_, "peer minimum refresh: {}", r.error());
}

boost::asio::awaitable<void> PublicInternetRoutingDomainController::closest_peers_refresh(StopToken stop) {
  auto table = routing_table();
  const EntrySnapshotSetPtr entries = table->take_entry_snapshot(now(), BucketEntryState::Unreliable);
  auto live_node_ids = std::make_shared<std::set<NodeId>>();
  for (const auto& s : *entries) {
    for (const auto& id : s.node_ids) live_node_ids->insert(id);
  }
  const NodeId own = table->node_id(CRYPTO_KIND_BRS0);
  const HashCoordinate target{own.kind, BareHashCoordinate(own.value.view())};
  CandidateFilter dht_nodes = [](Candidate c, Timestamp) {
    return c && c->node_id(CRYPTO_KIND_BRS0).has_value() &&
           refresh_has_caps(c->peer_info(RoutingDomain::PublicInternet), closest_peers_capabilities()) &&
           c->rpc_stats.first_steady_answer_ts.has_value();
  };
  const auto nearest = table->find_closest_nodes(kClosestPeersAsked, target, {std::move(dht_nodes)});
  if (nearest.empty()) co_return;
  detail::TaskGroup group(co_await boost::asio::this_coro::executor);
  for (const auto& node : nearest) {
    group.spawn([](std::shared_ptr<RoutingTable> t, NodeRef n, std::shared_ptr<const std::set<NodeId>> live,
                   std::string log_key) -> boost::asio::awaitable<void> {
      auto r = co_await t->find_nodes_close_to_self(CRYPTO_KIND_BRS0, refresh_search_ref(n), closest_peers_capabilities(),
                                                    *live);
      if (!r) {
        BRISEL_DEBUG_K(kRefreshTarget, log_key, "failed to find nodes close to self: {}", r.error().to_string());
      } else if (!r->is_value()) {
        BRISEL_DEBUG_K(kRefreshTarget, log_key, "{} at {}:{} in closest_peers_refresh", r->to_string(), __FILE__, __LINE__);
      } else if (!r->get().empty()) {
        BRISEL_DEBUG_K(kRefreshResultTarget, log_key,
                       "closest_peers_refresh: found {} nodes close to self for BRS0 in PublicInternet with {}",
                       r->get().size(), refresh_caps_text(closest_peers_capabilities()));
      }
    }(table, node, live_node_ids, std::string(log_key_)));
  }
  co_await refresh_wait_group(group, stop);
}

}  // namespace brisel
