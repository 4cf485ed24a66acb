#include "brisel-core/src/routing_table/tasks/route_tests.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRouteTestsTarget = "rtab";
constexpr std::string_view kRpcTarget = "rpc";

std::string route_text(const RouteId& id) { return typed_key_display(id); }

// A node without an online detector counts as online.
bool public_internet_offline(const BriselComponentRegistry& registry) {
  auto online = lookup_component_as<OnlineStateAPI>(registry);
  return online && online->domain_is_offline(RoutingDomain::PublicInternet);
}

// The store as a queued completion holds it. The real store lives inside the routing table and a
// reference to it keeps the table alive, while the completion waits in that table's own ping
// queue: a strong hold would close a cycle, and a batch queued after the table's shutdown (into
// the queue that awaits the next attach) would keep the whole node alive once its owner let go.
// A store handed over without an owner (its lifetime is the caller's) is kept as it came.
class HeldRouteTestStore {
 public:
  explicit HeldRouteTestStore(const std::shared_ptr<RouteTestStore>& store)
      : weak_(store), unowned_(store.use_count() == 0 ? store.get() : nullptr) {}
  std::shared_ptr<RouteTestStore> lock() const {
    if (unowned_ != nullptr) return std::shared_ptr<RouteTestStore>(std::shared_ptr<void>(), unowned_);
    return weak_.lock();
  }

 private:
  std::weak_ptr<RouteTestStore> weak_;
  RouteTestStore* unowned_;
};

SafetySelection loopback_safety(const RouteId& route_id, std::uint64_t hop_count, Ordering ordering) {
  return SafetySpec{route_id, hop_count, Stability::Reliable,
                    ordering == Ordering::Unordered ? Sequencing::PreferUnordered : Sequencing::EnsureOrdered};
}

}  // namespace

std::string transport_text(const TransportKey& t) {
  return fmt::format("{}/{}", protocol_type_name(t.protocol_type), address_type_name(t.address_type));
}

std::optional<TransportKey> no_answer_transport(const PingNoAnswer& outcome) {
  if (outcome.flow) {
    const auto& remote = outcome.flow->flow.remote;
    return TransportKey{remote.protocol_type, remote.socket_address.address.type};
  }
  if (outcome.contact_dial_info) {
    return TransportKey{dial_info_protocol_type(*outcome.contact_dial_info),
                        dial_info_socket_address(*outcome.contact_dial_info).address.type};
  }
  return std::nullopt;
}

// ---- construction ----

boost::asio::awaitable<std::optional<TestPrivateRoute>> test_private_route(std::shared_ptr<RouteTestStore> store,
                                                                           RouteId route_id) {
  auto info = store->lookup_route_set_probe_info(route_id);
  if (!info) co_return std::nullopt;
  const std::uint64_t hop_count = info->hop_node_refs.size();
  const PublicKey key = info->first_route_key;
  info.reset();  // no hop reference is held across the assembly
  PublicKey assembly_key = key;
  auto assembled = co_await store->assemble_private_route(std::move(assembly_key), std::nullopt);
  if (assembled) co_return TestPrivateRoute{key, std::move(*assembled), hop_count};
  const auto& e = assembled.error();
  switch (e.kind()) {
    case BriselAPIError::Kind::TryAgain:
      break;
    case BriselAPIError::Kind::InvalidTarget:
      BRISEL_DEBUG(kRouteTestsTarget, "Route {} is dead (invalid target), releasing", route_text(route_id));
      store->release_route(route_id);
      break;
    default:
      BRISEL_DEBUG(kRouteTestsTarget, "Error assembling route {}: {}", route_text(route_id), e.to_string());
      break;
  }
  co_return std::nullopt;
}

// ---- probes ----

boost::asio::awaitable<std::vector<PingValidation>> build_route_probes(std::shared_ptr<RouteTestStore> store,
                                                                      Timestamp cur_ts, RouteProbeTarget target,
                                                                      std::uint64_t priority) {
  std::vector<PingValidation> out;
  auto info = store->lookup_route_set_probe_info(target.route_id);
  if (!info) co_return out;
  auto assembly_store = store;
  RouteId assembly_id = target.route_id;
  auto tpr = co_await test_private_route(std::move(assembly_store), std::move(assembly_id));
  if (!tpr) co_return out;
  const auto kind = target.keepalive ? PingValidationKind::Keepalive : PingValidationKind::RouteTest;
  std::uint64_t index = 0;
  for (auto ordering : {Ordering::Unordered, Ordering::Ordered}) {
    if (!target.orderings.contains(ordering)) continue;
    PingValidation probe{
        PingDestination::private_route(tpr->private_route, loopback_safety(target.route_id, tpr->hop_count, ordering)),
        PingValidationKey::route(target.route_id, index++), priority,
        route_loopback_outcome_handler(store, RouteLoopbackOutcome{info->hop_node_refs, tpr->route_public_key,
                                                                   target.route_id, ordering}),
        static_cast<std::uint8_t>(kind)};
    out.push_back(std::move(probe));
  }
  store->record_test_sent(tpr->route_public_key, target.orderings, cur_ts);
  co_return out;
}

std::optional<PingValidation> build_remote_route_test(const std::shared_ptr<RouteTestStore>& store, const RouteId& id,
                                                      Timestamp cur_ts, std::uint64_t priority) {
  auto route = store->remote_route_cache_lookup(id, cur_ts);
  if (!route) return std::nullopt;
  SafetySpec spec{std::nullopt, store->default_route_hop_count(), Stability::Reliable, Sequencing::PreferOrdered};
  return PingValidation{PingDestination::private_route(std::move(route), spec), PingValidationKey::route(id, 0),
                        priority, remote_route_test_outcome_handler(store, id),
                        static_cast<std::uint8_t>(PingValidationKind::RouteTest)};
}

boost::asio::awaitable<void> test_routes(RoutingTable& table, std::vector<RouteId> route_ids, Timestamp cur_ts,
                                         std::uint64_t priority) {
  const std::string key(table.log_key());
  auto store = table.route_test_store();
  std::vector<PingValidation> probes;
  for (const auto& id : route_ids) {
    // The cache check itself counts as a use of the remote route.
    if (store && store->remote_route_cache_lookup(id, cur_ts)) {
      if (auto probe = build_remote_route_test(store, id, cur_ts, priority)) {
        probes.push_back(std::move(*probe));
      } else {
        BRISEL_DEBUG_K(kRouteTestsTarget, key, "Could not build remote route test for {}", route_text(id));
      }
      continue;
    }
    auto info = store ? store->lookup_route_set_probe_info(id) : std::nullopt;
    if (!info) {
      BRISEL_DEBUG_K(kRouteTestsTarget, key, "Could not build allocated route test for {}", route_text(id));
      continue;
    }
    const OrderingSet orderings = info->orderings;
    info.reset();
    // Arguments are built as named values first: a temporary aggregate inside a co_await
    // expression is destroyed twice by this compiler.
    RouteProbeTarget target{id, orderings, false};
    auto probe_store = store;
    auto built = co_await build_route_probes(std::move(probe_store), cur_ts, std::move(target), priority);
    for (auto& p : built) probes.push_back(std::move(p));
  }
  table.enqueue_ping_validations("RouteTest", std::move(probes));
}

// ---- outcomes ----

PingValidationCallback route_loopback_outcome_handler(std::shared_ptr<RouteTestStore> route_store,
                                                      RouteLoopbackOutcome state) {
  return [held = HeldRouteTestStore(route_store), state = std::move(state)](
             const BriselComponentRegistry& registry, PingStatusResult result) mutable -> std::vector<PingValidation> {
    auto store = held.lock();
    if (!store) return {};  // the node is gone: nobody is left to learn the outcome
    const std::string route = route_text(state.route_id);
    const std::string_view ordering = ordering_display(state.ordering, true);
    if (const auto* error = std::get_if<RPCError>(&result)) {
      BRISEL_DEBUG(kRouteTestsTarget, "Deferring route loopback failure (RPC error): {} ({}) - {}", route, ordering,
                   error->to_string());
    } else if (std::holds_alternative<PingAnswered>(result)) {
      store->record_test_success(state.route_public_key, state.ordering, get_raw_timestamp());
    } else if (const auto* none = std::get_if<PingNoAnswer>(&result)) {
      if (!public_internet_offline(registry)) {
        store->record_test_failure(state.route_public_key, state.ordering);
        store->mark_dead_route_for_release(state.route_public_key);
        if (auto transport = no_answer_transport(*none)) {
          BRISEL_DEBUG(kRouteTestsTarget, "Route loopback FAILED: {} ({} via {})", route, ordering, transport_text(*transport));
          for (const auto& hop : state.hop_node_refs) {
            const Timestamp ts = get_monotonic_timestamp();
            hop.operate_mut([&](BucketEntryLiveState& st) { st.failed_send(ts, false, *transport); });
          }
        } else {
          BRISEL_DEBUG(kRouteTestsTarget, "Route loopback FAILED with no transport recorded: {} ({})", route, ordering);
        }
      }
    } else {
      BRISEL_DEBUG(kRouteTestsTarget, "Route loopback not sent: {} ({}) - {}", route, ordering,
                   std::get<PingNotSent>(result).network_result);
    }
    state.hop_node_refs.clear();
    return {};
  };
}

PingValidationCallback remote_route_test_outcome_handler(std::shared_ptr<RouteTestStore> route_store, RouteId route_id) {
  return [held = HeldRouteTestStore(route_store), route_id = std::move(route_id)](
             const BriselComponentRegistry& registry, PingStatusResult result) -> std::vector<PingValidation> {
    auto store = held.lock();
    if (!store) return {};  // the node is gone: nobody is left to learn the outcome
    const std::string route = route_text(route_id);
    if (const auto* error = std::get_if<RPCError>(&result)) {
      BRISEL_DEBUG(kRouteTestsTarget, "Remote route test error: {} - {}", route, error->to_string());
    } else if (std::holds_alternative<PingNoAnswer>(result)) {
      if (!public_internet_offline(registry)) {
        BRISEL_DEBUG(kRouteTestsTarget, "Remote route test failed (no response): {}", route);
        store->release_route(route_id);
      }
    } else if (const auto* not_sent = std::get_if<PingNotSent>(&result)) {
      BRISEL_DEBUG(kRouteTestsTarget, "Remote route test not sent: {} - {}", route, not_sent->network_result);
    }
    return {};
  };
}

// ---- lost questions ----

boost::asio::awaitable<void> record_lost_question(RoutingTable& table, LostQuestion q) {
  const auto registry = table.registry();
  const bool routed = q.safety_route || q.remote_private_route;
  std::optional<RoutingDomain> domain;
  if (routed) {
    domain = RoutingDomain::PublicInternet;
  } else {
    domain = q.target_routing_domain;
  }
  auto online = lookup_component_as<OnlineStateAPI>(registry);
  bool offline = false;
  if (domain) {
    std::vector<NodeId> ids;
    if (routed) {
      auto opt = [](const std::optional<LostQuestionRoute>& r) -> const RouteTestHops* { return r ? &*r : nullptr; };
      const std::set<NodeId> involved =
          route_test_node_refs(opt(q.safety_route), opt(q.reply_private_route), opt(q.remote_private_route));
      ids.assign(involved.begin(), involved.end());
    } else {
      ids.push_back(q.target.best_node_id());
    }
    if (q.flow && online) {
      online->report_lost_question(*domain, std::move(ids), q.flow->flow.remote,
                                   q.flow->flow.remote.protocol_type == ProtocolType::UDP);
    }
    if (online && *domain == RoutingDomain::PublicInternet) offline = online->domain_is_offline(*domain);
  }

  const Timestamp now = table.now();
  if (!routed) {
    bool charge = !offline;
    if (charge && domain && online) {
      if (auto back = online->domain_back_online_ts(*domain, now)) {
        const auto last_seen = q.target.operate([](const BucketEntryLiveState& st) { return st.rpc_stats.last_seen_ts; });
        if (last_seen && *last_seen < *back && q.target.state(now) == BucketEntryState::Reliable) charge = false;
      }
    }
    if (charge && q.flow) {
      const auto& remote = q.flow->flow.remote;
      const TransportKey transport{remote.protocol_type, remote.socket_address.address.type};
      q.target.operate_mut([&](BucketEntryLiveState& st) { st.question_lost(now, transport); });
    }
    q.target.operate_mut([](BucketEntryLiveState& st) { st.last_flows.clear(); });
    co_return;
  }
  if (offline) co_return;

  std::optional<Ordering> ordering;
  if (q.flow) ordering = ordering_of(q.flow->flow.remote.protocol_type);
  auto store = table.route_test_store();
  if (q.safety_route) {
    if (ordering && store) store->record_question_lost(*q.safety_route, false, *ordering);
    BRISEL_DEBUG(kRpcTarget, "scheduling out-of-band route test for {} after %SR timeout", route_text(q.safety_route->route_id));
    std::vector<RouteId> ids;
    ids.push_back(q.safety_route->route_id);
    co_await test_routes(table, std::move(ids), get_raw_timestamp(), 0);
  }
  if (q.remote_private_route && ordering && store) store->record_question_lost(*q.remote_private_route, true, *ordering);
  if (q.reply_private_route && ordering && store &&
      (!q.safety_route || q.reply_private_route->key != q.safety_route->key)) {
    store->record_question_lost(*q.reply_private_route, false, *ordering);
  }
}

}  // namespace brisel
