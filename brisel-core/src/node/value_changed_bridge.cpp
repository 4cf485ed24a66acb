/*
 * Sends value-changed notifications to watchers and lists the nodes of this node's own watches for
 * pinging. A notification's target is first turned into a destination, a private route or a node,
 * and then goes through one send function that refuses safety routes. The ping list is pulled
 * through a callback placed in the routing domain options. Both paths start from a weak registry
 * and look their component up on each call, so they cope with a node that is gone.
 */
#include "brisel-core/src/node/value_changed_bridge.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_value_fanouts.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"

namespace brisel {

boost::asio::awaitable<RPCResult<NetworkResult<void>>> send_value_changed_statement(
    RPCProcessor& rpc, Destination destination, OpaqueRecordKey record_key, ValueSubkeyRangeSet subkeys,
    std::uint32_t count, std::uint64_t watch_id, std::optional<SignedValueData> value) {
  // Kept in the coroutine frame until the statement has been sent, so the processor stays entered
  // throughout.
  auto entered = rpc.enter();
  if (!entered) co_return Err(std::move(entered.error()));
  // Stays null for destinations other than direct and private route, such as one over a flow,
  // which then pass the check. It points into destination, so it must not be used after the move
  // at the end.
  const SafetySelection* safety = nullptr;
  if (const auto* direct = std::get_if<DestinationDirect>(&destination.value)) safety = &direct->safety_selection;
  if (const auto* route = std::get_if<DestinationPrivateRoute>(&destination.value)) safety = &route->safety_selection;
  // A watcher learns nothing of this node's safety routes from a notification: they never carry one.
  if (safety != nullptr && std::holds_alternative<SafetySpec>(*safety)) {
    co_return Err(RPCError::internal("Never send value changes over safety routes"));
  }
  auto operation = RPCOperationValueChanged::create(std::move(record_key), std::move(subkeys), count, watch_id,
                                                    std::move(value));
  if (!operation) co_return Err(std::move(operation.error()));
  RPCStatement statement{RPCStatementDetail{std::move(*operation)}};
  co_return co_await rpc.statement(std::move(destination), std::move(statement));
}

// The info is held by reference across suspensions, so the caller must keep it alive until the
// call has been awaited to its end.
boost::asio::awaitable<APIResult<NetworkResult<void>>> ValueChangedStatementBridge::send_value_changed(
    const ValueChangedInfo& info) {
  auto node = registry_.lock();
  auto rpc = node ? node->lookup<RPCProcessor>() : nullptr;
  if (!rpc) co_return Err(BriselAPIError::not_initialized());
  // A bare Sequencing in the selection means no safety route, which is what the check in the send
  // function demands.
  const SafetySelection unsafe = Sequencing::PreferOrdered;
  std::optional<Destination> destination;
  if (const auto* route_id = std::get_if<RouteId>(&info.target)) {
    auto route = routes_ ? routes_(*route_id) : nullptr;
    if (!route) co_return Err(BriselAPIError::no_connection("could not get remote private route"));
    destination = Destination::private_route(std::move(route), unsafe);
  } else {
    // Searched for only when the watcher has answered this node where its watch came in.
    auto found = co_await rpc->watcher_node_search(std::get<NodeId>(info.target), info.flow, unsafe);
    if (!found) co_return Err(rpc_error_to_api_error(found.error()));
    if (!*found) co_return Err(BriselAPIError::no_connection("could not resolve node id"));
    // Over the flow the watch came in on: the watcher's newest flow is wherever a datagram in its
    // name last came from, which anyone can forge.
    destination = info.flow ? Destination::over_flow(*info.flow, std::move(*found), OverFlowSend::Notification)
                            : Destination::direct(std::move(*found), unsafe);
  }
  // The value has two layers, and either may be empty. The notification then goes out without a
  // value; otherwise the data is copied, as info is const.
  std::optional<SignedValueData> value;
  if (info.value && *info.value) value = **info.value;
  auto sent = co_await send_value_changed_statement(*rpc, std::move(*destination), info.record_key, info.subkeys,
                                                    info.count, info.watch_id, std::move(value));
  if (!sent) co_return Err(rpc_error_to_api_error(sent.error()));
  co_return std::move(*sent);
}

// Gives each routing-table entry at most once, however many watches use it. With watches on {A, B}
// and {B, C} the result has three destinations, and B carries the safety selection of whichever
// watch was visited first.
std::vector<PingDestination> active_watch_ping_destinations(StorageManager& storage) {
  return storage.with_outbound_watches([](OutboundWatchManager& book) {
    std::vector<PingDestination> out;
    std::vector<NodeRef> seen;
    for (const auto& [key, watch] : book.outbound_watches) {
      if (!watch.state) continue;
      for (const auto& node : watch.state->watch_node_refs(book.per_node_states)) {
        auto filtered = table_filtered_node_ref(node);
        if (!filtered) continue;
        const NodeRef& entry = filtered->node_ref;
        if (std::any_of(seen.begin(), seen.end(), [&](const NodeRef& r) { return r.same_entry(entry); })) continue;
        seen.push_back(entry);
        // Built from the bare entry, so the filter and sequencing of the watch's own reference are
        // replaced, not combined.
        out.push_back(PingDestination::node(
            FilteredNodeRef(entry, domain_filter(RoutingDomain::PublicInternet), Sequencing::PreferUnordered),
            watch.state->params.safety_selection));
      }
    }
    return out;
  });
}

// The callback captures its own copy of the weak pointer. It can therefore outlive the argument
// without keeping the registry alive, and it yields an empty list once the registry or the storage
// manager is gone.
void wire_watch_book_into_domains(RoutingDomainsOptions& options, const WeakBriselComponentRegistry& registry) {
  options.active_watch_nodes = [registry]() -> std::vector<PingDestination> {
    auto node = registry.lock();
    auto storage = node ? node->lookup<StorageManager>() : nullptr;
    if (!storage) return {};
    return active_watch_ping_destinations(*storage);
  };
}

}  // namespace brisel
