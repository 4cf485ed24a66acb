// The PublicInternet controller's relay management, ping validations and private-route management
// passes.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kPiTasksTarget = "rtab";
// A relay is kept alive again once this long has passed since its last keepalive; the same spacing
// holds for the keepalives of the nodes that hold this node's watches.
constexpr TimestampDuration kPiRelayKeepaliveUs = 10'000'000;
constexpr TimestampDuration kPiWatchKeepaliveUs = 10'000'000;
constexpr std::uint64_t kPiWatchKeepalivePriority = 10;

TimestampDuration pi_elapsed(Timestamp now, Timestamp since) { return now > since ? now - since : 0; }

// The relay at one of its dial infos: the dial info's protocol and address type only.
PingDestination relay_keepalive_destination(const RelayPing& ping) {
  NodeRefFilter filter = domain_filter(RoutingDomain::PublicInternet);
  filter.dial_info_filter.protocol_type_set = ProtocolTypeSet{};
  filter.dial_info_filter.protocol_type_set.insert(dial_info_protocol_type(ping.dial_info));
  filter.dial_info_filter.address_type_set = AddressTypeSet{};
  filter.dial_info_filter.address_type_set.insert(dial_info_socket_address(ping.dial_info).address.type);
  return PingDestination::node(FilteredNodeRef(ping.node_ref, filter, Sequencing::PreferUnordered));
}

}  // namespace

RelayCandidateContext PublicInternetRoutingDomainController::relay_candidate_context() const {
  RelayCandidateContext ctx;
  ctx.own_peer_info = get_peer_info();
  ctx.ipv6_prefix_size = builtin_internal_config().network.max_connections_per_ip6_prefix_size;
  std::shared_lock lock(detail_lock_);
  ctx.outbound_protocols = detail_.network_config().outbound_protocols;
  ctx.address_types = detail_.network_config().address_types;
  return ctx;
}

void PublicInternetRoutingDomainController::relay_management(Timestamp now) {
  auto table = routing_table();
  const RoutingDomainState state = compute_domain_state();
  if (state.inbound_stage < RoutingDomainInboundStage::NeedsRelays) return;

  std::shared_ptr<const RelayCompilation> next;
  std::vector<std::pair<NodeId, RoutingDomainRelayState>> state_updates;
  if (state.relay_requirements->relays_required()) {
    std::shared_ptr<const RelayCompilation> current;
    std::map<NodeId, RoutingDomainRelayState> states;
    {
      std::shared_lock lock(detail_lock_);
      current = detail_.relay_compilation();
      if (current) {
        for (const auto& relay : current->relays) {
          if (auto s = detail_.relay_state(relay.relay_id)) states.emplace(relay.relay_id, *s);
        }
      }
    }
    const RelayCandidateContext ctx = relay_candidate_context();
    const CandidateFilter relay_candidate = relay_filter(ctx);
    // One snapshot serves the kept relays' checks (they may be Missing or Initial) and every
    // selection; the relay filter only ever accepts Unreliable and Reliable entries.
    const EntrySnapshotSetPtr snapshots = table->take_entry_snapshot(now, BucketEntryState::Missing);

    std::vector<RoutingDomainRelay> kept;
    if (current) {
      for (const auto& relay : current->relays) {
        const NodeRef& node = relay.relay_node.node_ref;
        auto stored = states.find(relay.relay_id);
        if (stored == states.end()) {
          BRISEL_ERROR_K(kPiTasksTarget, log_key_, "relay state not found for relay {}", typed_key_display(relay.relay_id));
          continue;
        }
        RoutingDomainRelayState relay_state = stored->second;
        const BucketEntryStateReason reason = node.state_reason(now);
        if (reason.state == BucketEntryState::Punished || reason.state == BucketEntryState::Dead) {
          BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "Relay node is now {}, dropping relay {}", debug_form(reason),
                         node.to_string());
          continue;
        }
        const auto snap = std::find_if(snapshots->begin(), snapshots->end(),
                                       [&](const EntrySnapshot& s) { return s.node_ref.same_entry(node); });
        const EntrySnapshot* snapshot = snap == snapshots->end() ? nullptr : &*snap;
        const bool passed = snapshot && relay_candidate(snapshot, snapshot->taken_at);
        if (!passed) {
          const BucketEntryState judged = snapshot ? snapshot->state() : reason.state;
          if (judged == BucketEntryState::Unreliable || judged == BucketEntryState::Reliable) {
            BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "Relay node can no longer relay, dropping relay {}", node.to_string());
            continue;
          }
          BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "Relay node temporarily unresponsive, keeping relay {}",
                         node.to_string());
        }
        if (snapshot && snapshot->protected_drop_span && snapshot->protected_drop_span->tm90 < kRelayMinProtectedSpanUs) {
          BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "Relay protected connection lifetime tm90={} < {}, dropping relay {}",
                         format_duration(snapshot->protected_drop_span->tm90), format_duration(kRelayMinProtectedSpanUs),
                         node.to_string());
          continue;
        }
        if (passed && pi_elapsed(now, relay_state.last_optimized) > kRelayOptimizeIntervalUs) {
          const auto rank = relay_relative_performance(*snapshots, ctx, relay.relay_id);
          if (!rank) {
            BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "Relay relative performance not found {}", node.to_string());
            continue;
          }
          if (rank->percent < kRelayMinRelativePerformance) {
            BRISEL_DEBUG_K(kPiTasksTarget, log_key_,
                           "Relay tm90 is ({:.2f}% < {:.2f}%) ({} out of {}) (latency {}, {}) optimizing relay {}",
                           rank->percent, kRelayMinRelativePerformance, rank->rank, rank->total,
                           snapshot->latency ? latency_stats_text(*snapshot->latency) : std::string("[no stats]"),
                           debug_form(reason), node.to_string());
            continue;
          }
          relay_state.last_optimized = now;
        }
        if (!(relay_state == stored->second)) state_updates.emplace_back(relay.relay_id, relay_state);
        kept.push_back(relay);
      }
    }

    RelayCompilationBuilder builder = new_relay_compilation_state(state.relay_requirements);
    std::set<NodeId> excluded;
    for (auto& relay : kept) {
      for (const auto& id : relay.relay_node.node_ref.node_ids()) excluded.insert(id);
      const std::string name = relay.relay_node.node_ref.to_string();
      if (!builder.add_relay(std::move(relay))) {
        BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "Valid relay no longer useful in compilation, dropping relay {}", name);
      }
    }
    while (builder.transports_left() || builder.keepalives_left()) {
      auto pick = select_relay_node(*table, *snapshots, excluded, ctx, kRelaySelectionPercentile, options_.random);
      if (!pick) break;
      for (const auto& id : pick->node_ids()) excluded.insert(id);
      (void)builder.add_relay(make_inbound_relay(std::move(*pick)));
    }
    auto finished = builder.finish();
    // An ordering or keepalive no candidate covers: keep everything as it is until a later pass.
    if (!finished) return;
    next = std::make_shared<const RelayCompilation>(std::move(*finished));
  }

  std::shared_ptr<const RelayCompilation> previous;
  {
    std::shared_lock lock(detail_lock_);
    previous = detail_.relay_compilation();
  }
  auto editor = edit();
  editor->set_relay_compilation(next);
  for (auto& [id, relay_state] : state_updates) editor->set_relay_state(id, relay_state);
  editor->commit();
  // What relay management now holds, once per change: the chosen relays with the needs they cover.
  const bool changed = previous && next ? !relay_compilation_eq(*previous, *next) : previous != next;
  if (changed) BRISEL_DEBUG_K(kPiTasksTarget, log_key_, "{}", relay_manager_state_text(next.get()));
  publish_peer_info();
}

RelayKeepalives relay_keepalives(const std::vector<RoutingDomainRelay>& relays,
                                 const std::function<std::optional<RoutingDomainRelayState>(const NodeId&)>& state_of,
                                 Timestamp now, std::string_view log_key) {
  RelayKeepalives out;
  for (const auto& relay : relays) {
    auto stored = state_of(relay.relay_id);
    if (!stored) {
      BRISEL_ERROR_K(kPiTasksTarget, log_key, "Relay state not found for relay {}", typed_key_display(relay.relay_id));
      continue;
    }
    if (pi_elapsed(now, stored->last_keepalive) < kPiRelayKeepaliveUs) continue;
    for (const auto& ping : relay.pings) out.targets.push_back(relay_keepalive_destination(ping));
    out.updates.emplace_back(relay.relay_id, RoutingDomainRelayState{now, stored->last_optimized});
  }
  return out;
}

Result<void, std::string> PublicInternetRoutingDomainController::ping_validations(Timestamp now) {
  auto table = routing_table();
  ping_reliability(*table, domain_, now);

  std::vector<RoutingDomainRelay> relays;
  {
    std::shared_lock lock(detail_lock_);
    if (auto compilation = detail_.relay_compilation()) relays = compilation->relays;
  }
  auto [targets, updates] = relay_keepalives(
      relays, [&](const NodeId& id) { return with_detail([&](const RoutingDomainDetail& d) { return d.relay_state(id); }); },
      now, log_key_);
  if (!targets.empty()) {
    table->enqueue_destination_pings("RelayKeepalive(PublicInternet)",
                                     static_cast<std::uint8_t>(PingValidationKind::Keepalive), 0, std::move(targets));
  }
  if (!updates.empty()) {
    auto editor = edit();
    for (auto& [id, relay_state] : updates) editor->set_relay_state(id, relay_state);
    editor->commit();
  }

  bool watch_due = false;
  {
    std::lock_guard lock(watch_keepalive_mutex_);
    if (!opt_active_watch_keepalive_ts_ || now >= *opt_active_watch_keepalive_ts_ + kPiWatchKeepaliveUs) {
      opt_active_watch_keepalive_ts_ = now;
      watch_due = true;
    }
  }
  if (watch_due && options_.active_watch_nodes) {
    std::vector<PingDestination> watchers;
    for (auto& d : options_.active_watch_nodes()) {
      if (std::find(watchers.begin(), watchers.end(), d) == watchers.end()) watchers.push_back(std::move(d));
    }
    if (!watchers.empty()) {
      table->enqueue_destination_pings("WatchKeepalive(PublicInternet)",
                                       static_cast<std::uint8_t>(PingValidationKind::Keepalive),
                                       kPiWatchKeepalivePriority, std::move(watchers));
    }
  }
  return {};
}

boost::asio::awaitable<APIResult<void>> PublicInternetRoutingDomainController::private_route_management(Timestamp now) {
  auto table = routing_table();
  std::shared_ptr<RouteManagementStore> store = options_.route_management_store;
  // The table's own store lives as long as the table.
  if (!store) store = std::shared_ptr<RouteManagementStore>(table, &table->route_spec_store());
  std::shared_ptr<PrivateRouteTests> tests = options_.route_tests;
  if (!tests) tests = routing_table_route_tests(table);
  co_return co_await brisel::private_route_management(*store, *tests, now, log_key_);
}

}  // namespace brisel
