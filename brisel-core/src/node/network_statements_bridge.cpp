#include "brisel-core/src/node/network_statements_bridge.hpp"

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/network_manager/network_manager.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel {

PeerInfoPtr NetworkStatementsBridge::published_peer_info(RoutingDomain domain) const {
  return required_component_as<RPCRoutingTableAccess>(registry())->own_peer_info(domain);
}

std::vector<NetNodeRefPtr> NetworkStatementsBridge::find_non_local_peers(
    RoutingDomain domain, std::size_t count, std::function<bool(const PeerInfoPtr&)> filter) const {
  auto table = registry().lookup<RoutingTable>();
  if (!table) return {};
  CandidateFilter accept = [domain, filter = std::move(filter)](Candidate c, Timestamp) {
    return c && (!filter || filter(c->peer_info(domain)));
  };
  std::vector<NetNodeRefPtr> out;
  for (auto& n : table->find_fast_non_local_nodes(domain, count, {std::move(accept)})) {
    out.push_back(table_net_node_ref(FilteredNodeRef(std::move(n), NodeRefFilter{}, Sequencing::PreferUnordered)));
  }
  return out;
}

std::uint32_t NetworkStatementsBridge::max_find_node_count() const {
  auto rpc = registry().lookup<RPCProcessor>();
  return rpc ? rpc->dht_tuning().max_find_node_count : builtin_internal_config().network.dht.max_find_node_count;
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> NetworkStatementsBridge::send_validate_dial_info(
    NetNodeRefPtr peer, RPCOperationValidateDialInfo statement) {
  auto rpc = registry().lookup<RPCProcessor>();
  if (!rpc) co_return Err(rpc_not_started_up());
  auto guard = rpc->enter();
  if (!guard) co_return Err(std::move(guard.error()));
  auto table_ref = std::dynamic_pointer_cast<TableNetNodeRef>(peer);
  if (!table_ref) co_return Err(RPCError::internal("node reference is not the routing table's"));
  // Straight to the peer: no safety route, no narrowing of its dial infos.
  FilteredNodeRef unfiltered(table_ref->filtered().node_ref, NodeRefFilter{}, Sequencing::PreferUnordered);
  Destination target = Destination::direct(table_rpc_node_ref(std::move(unfiltered)), Sequencing::PreferUnordered);
  RPCStatement s{RPCStatementDetail{std::move(statement)}};
  co_return co_await rpc->statement(std::move(target), std::move(s));
}

NetworkManagerStatementAPI& NetworkStatementsBridge::network_manager() {
  // The registry holds the network manager for as long as the node runs.
  return *required_component_as<NetworkManagerStatementAPI>(registry());
}

NetNodeRefPtr NetworkStatementsBridge::sender_node_ref(const RPCNodeRefPtr& sender) const {
  return table_net_node_ref(table_filtered_node_ref(sender));
}

}  // namespace brisel
