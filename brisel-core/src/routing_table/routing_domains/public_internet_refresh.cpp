// The PublicInternet controller's peer minimum refresh and closest peers refresh.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/candidate_filters.hpp"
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

// Waits for the group's children, at most `limit_ms`, or for the stop token. The unfinished ones are
// asked to stop and left behind (they hold only what they share with the run): a child that never
// gives way must not hold the task up.
boost::asio::awaitable<void> refresh_wait_group(detail::TaskGroup& group, StopToken stop, std::uint32_t limit_ms) {
  auto waited = co_await timeout(limit_ms, timeout_at_stop_token(stop, group.wait_all()));
  if (!waited || !*waited) group.cancel_all();
}

// Nodes found by one peer minimum refresh run, per crypto kind: those close to this node and those
// spread over the key space, each node once per list.
struct RefreshFoundNodes {
  std::mutex mutex;
  struct Sets {
    std::vector<NodeRef> close;
    std::vector<NodeRef> wide;
  };
  std::map<CryptoKind, Sets> by_kind;
};

void refresh_add_unique(std::vector<NodeRef>& into, std::vector<NodeRef> refs) {
  for (auto& n : refs) {
    const bool held = std::any_of(into.begin(), into.end(), [&](const NodeRef& m) { return m.same_entry(n); });
    if (!held) into.push_back(std::move(n));
  }
}

const std::vector<Capability>& peer_minimum_refresh_capabilities() {
  static const std::vector<Capability> caps = {Capability("RLAY"), Capability("SGNL"), Capability("ROUT"),
                                               Capability("DIAL")};
  return caps;
}

// What the run adds to the two searches' bounds for its own steps.
constexpr std::uint32_t kRefreshRunSlackMs = 1'000;

// A search's bound: a few question time-outs, since the wide search asks its nodes side by side and
// a close search may wait on a connection first.
std::uint32_t refresh_search_limit_ms(const RoutingDomainsOptions& options) {
  if (options.refresh_search_limit_ms) return options.refresh_search_limit_ms;
  return 3 * builtin_internal_config().network.rpc.timeout_ms;
}

// One candidate: nodes close to this one, then nodes spread over the key space, each search bounded.
boost::asio::awaitable<void> peer_minimum_refresh_node(std::shared_ptr<RoutingTable> table, CryptoKind kind,
                                                       NodeRef candidate,
                                                       std::shared_ptr<const std::set<NodeId>> live_node_ids,
                                                       std::shared_ptr<RefreshFoundNodes> found, std::uint32_t limit_ms,
                                                       std::string log_key) {
  const auto& caps = peer_minimum_refresh_capabilities();
  const bool result_debug = log_enabled(LogLevel::Debug, kRefreshResultTarget);
  std::vector<NodeRef> close;
  auto close_r = co_await timeout(limit_ms, table->find_nodes_close_to_self(kind, refresh_search_ref(candidate), caps,
                                                                             *live_node_ids));
  if (!close_r) {
    BRISEL_DEBUG_K(kRefreshTarget, log_key, "Timeout at {}:{} in peer_minimum_refresh_node", __FILE__, __LINE__);
  } else if (!*close_r) {
    BRISEL_DEBUG_K(kRefreshTarget, log_key, "failed to find nodes close to self: {}", close_r->error().to_string());
  } else if (!(*close_r)->is_value()) {
    BRISEL_DEBUG_K(kRefreshTarget, log_key, "{} at {}:{} in peer_minimum_refresh_node", (*close_r)->to_string(), __FILE__,
                   __LINE__);
  } else {
    close = std::move((*close_r)->get());
    if (!close.empty() && result_debug) {
      BRISEL_DEBUG_K(kRefreshResultTarget, log_key,
                     "peer minimum refresh: found {} nodes close to self for {} in PublicInternet with {}", close.size(),
                     kind.to_string(), refresh_caps_text(caps));
    }
  }
  std::vector<NodeRef> wide;
  auto wide_r = co_await timeout(limit_ms, table->find_new_nodes_wide(RoutingDomain::PublicInternet, kind, caps,
                                                                       *live_node_ids));
  if (!wide_r) {
    BRISEL_DEBUG_K(kRefreshTarget, log_key, "failed to find nodes wide: Timeout");
  } else if (!*wide_r) {
    BRISEL_DEBUG_K(kRefreshTarget, log_key, "failed to find nodes wide: {}", wide_r->error());
  } else {
    wide = std::move(**wide_r);
    if (!wide.empty()) {
      BRISEL_DEBUG_K(kRefreshResultTarget, log_key, "peer minimum refresh: found {} nodes wide for {} in PublicInternet with {}",
                     wide.size(), kind.to_string(), refresh_caps_text(caps));
    }
  }
  std::lock_guard lock(found->mutex);
  auto& sets = found->by_kind[kind];
  refresh_add_unique(sets.close, std::move(close));
  refresh_add_unique(sets.wide, std::move(wide));
}

}  // namespace

// The best-behaved known nodes to ask for `kind`: steadily answering nodes announcing the refresh
// capabilities, not asked anything within `window`; most reliable first, then the fastest.
std::vector<NodeRef> peer_minimum_refresh_candidates(const EntrySnapshotSet& entries, const CryptoKind& kind,
                                                     Timestamp cur_ts, TimestampDuration window, std::size_t count) {
  const CandidateFilter refresh_candidate = peer_refresh_candidate_filter(kind, cur_ts, window);
  std::vector<const EntrySnapshot*> kept;
  for (const auto& s : entries) {
    if (refresh_candidate(&s, cur_ts)) kept.push_back(&s);
  }
  std::sort(kept.begin(), kept.end(), [](const EntrySnapshot* a, const EntrySnapshot* b) {
    if (a->state() != b->state()) return a->state() > b->state();
    if (a->latency.has_value() != b->latency.has_value()) return a->latency.has_value();
    if (!a->latency) return false;
    return a->latency->average < b->latency->average;
  });
  if (kept.size() > count) kept.resize(count);
  std::vector<NodeRef> out;
  out.reserve(kept.size());
  for (const auto* s : kept) out.push_back(s->node_ref);
  return out;
}

namespace {

}  // namespace

boost::asio::awaitable<void> PublicInternetRoutingDomainController::peer_minimum_refresh(StopToken stop) {
  const CryptoKindNeeds needs = compute_crypto_kind_needs();
  if (needs.needs_peer_minimum_refresh.empty()) co_return;
  const std::vector<CryptoKind>& kinds = needs.needs_peer_minimum_refresh;
  auto table = routing_table();
  const auto& dht = builtin_internal_config().network.dht;
  const std::size_t min_peer_count = dht.min_peer_count;
  const TimestampDuration window = TimestampDuration{dht.min_peer_refresh_time_ms} * 1000u;
  const Timestamp cur_ts = now();
  auto found = std::make_shared<RefreshFoundNodes>();

  const EntrySnapshotSetPtr entries = table->take_entry_snapshot(cur_ts, BucketEntryState::Dead);
  auto live_node_ids = std::make_shared<std::set<NodeId>>();
  std::set<NodeId> previous_node_ids;
  for (const auto& s : *entries) {
    for (const auto& id : s.node_ids.items) {
      previous_node_ids.insert(id);
      if (s.state() >= BucketEntryState::Missing) live_node_ids->insert(id);
    }
  }

  const std::uint32_t search_limit_ms = refresh_search_limit_ms(options_);
  detail::TaskGroup group(co_await boost::asio::this_coro::executor);
  for (const CryptoKind& kind : kinds) {
    for (NodeRef& candidate : peer_minimum_refresh_candidates(*entries, kind, cur_ts, window, min_peer_count)) {
      group.spawn(peer_minimum_refresh_node(table, kind, std::move(candidate), live_node_ids, found, search_limit_ms,
                                            std::string(log_key_)));
    }
  }
  // Both searches of every candidate are bounded, so the run is too; a stop (or a search that
  // never gives way to its bound) leaves the unfinished ones behind: they hold only what they share
  // with this run.
  co_await refresh_wait_group(group, stop, 2 * search_limit_ms + kRefreshRunSlackMs);

  RoutingDomainSet public_internet;
  public_internet.insert(RoutingDomain::PublicInternet);
  table->update_health_state(public_internet);

  std::lock_guard lock(found->mutex);
  for (const auto& [kind, sets] : found->by_kind) {
    auto count_new = [&](const std::vector<NodeRef>& refs) {
      return std::count_if(refs.begin(), refs.end(), [&](const NodeRef& n) {
        const auto ids = n.node_ids();
        return std::none_of(ids.items.begin(), ids.items.end(),
                            [&](const NodeId& id) { return previous_node_ids.contains(id); });
      });
    };
    const auto close = count_new(sets.close);
    const auto wide = count_new(sets.wide);
    if (close > 0 || wide > 0) {
      BRISEL_INFO_K(kRefreshTarget, log_key_, "Peer minimum refresh found {} new close nodes and {} new wide nodes for {}",
                    close, wide, kind.to_string());
    }
  }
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
  co_await refresh_wait_group(group, stop, refresh_search_limit_ms(options_) + kRefreshRunSlackMs);
}

}  // namespace brisel
