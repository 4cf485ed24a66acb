#pragma once
// The ValueChanged statements of the storage manager's value-change task: the watcher's target
// resolved through the RPC processor (a node: the table's entry, searched for only when the watcher
// has answered this node where its watch came in) or the route store (a private route the watcher
// gave), and the statement sent without a safety route of this node, over the flow a direct watch
// came in on.
// Also the other way round: the nodes holding this node's outbound watches, as the routing
// domains' watch keepalive targets.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/rpc_processor/destination.hpp"
#include "brisel-core/src/routing_table/routing_domains/routing_domain_controllers.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/storage_manager/tasks/storage_task_interfaces.hpp"

namespace brisel {

class RPCProcessor;
class StorageManager;

// Sends one ValueChanged statement: TryAgain "not started up: Not started" when the processor is not started;
// Internal "Never send value changes over safety routes" for a safe destination; the statement's
// own refusals (more than 512 ranges, watch id 0, a value without subkeys) as Internal errors.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> send_value_changed_statement(
    RPCProcessor& rpc, Destination destination, OpaqueRecordKey record_key, ValueSubkeyRangeSet subkeys,
    std::uint32_t count, std::uint64_t watch_id, std::optional<SignedValueData> value);

// The route store's remote private route of an id, or null when it knows none.
using RemotePrivateRouteLookup = std::function<std::shared_ptr<const PrivateRoute>(const RouteId&)>;

class ValueChangedStatementBridge final : public ValueChangedStatementSender {
 public:
  // Without a route lookup, a watcher that asked for its notifications over a private route gets
  // none ("could not get remote private route").
  explicit ValueChangedStatementBridge(WeakBriselComponentRegistry registry, RemotePrivateRouteLookup routes = {})
      : registry_(std::move(registry)), routes_(std::move(routes)) {}
  boost::asio::awaitable<APIResult<NetworkResult<void>>> send_value_changed(const ValueChangedInfo& info) override;

 private:
  WeakBriselComponentRegistry registry_;
  RemotePrivateRouteLookup routes_;
};

// The nodes holding this node's established outbound watches, each once in the order first met,
// as ping targets: over the public internet with every protocol and address type, no sequencing
// preference, and the safety selection of the watch's current parameters. Read under the watch
// book's lock; nodes the routing table does not reference are left out.
std::vector<PingDestination> active_watch_ping_destinations(StorageManager& storage);

// Feeds the routing domains' watch keepalives from the node's storage manager (none while it is
// not registered).
void wire_watch_book_into_domains(RoutingDomainsOptions& options, const WeakBriselComponentRegistry& registry);

}  // namespace brisel
