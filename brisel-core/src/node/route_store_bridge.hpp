#pragma once
// The route store as the RPC processor sees it: selection, assembly and compilation of
// routes, the remote private route cache, counted references to the routes a send used, the
// route statistics, and the end of a route (the routed operation checked, opened and queued).
#include <memory>

#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/rpc_processor/destination.hpp"

namespace brisel {

class RouteStoreRPCBridge final : public RPCRouteStore {
 public:
  // Holds the table (and with it the store) for as long as the RPC layer holds this bridge.
  explicit RouteStoreRPCBridge(std::shared_ptr<RoutingTable> table);

  boost::asio::awaitable<APIResult<RouteSelection>> find_or_allocate_private_route(
      CryptoKind kind, SafetySpec spec, bool lengthen, std::vector<NodeId> avoid) override;
  boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_own_private_route(
      PublicKey key) override;
  boost::asio::awaitable<APIResult<std::shared_ptr<const CompiledRoute>>> compile_safety_route(
      SafetySelection safety, std::shared_ptr<const PrivateRoute> private_route,
      std::optional<PublicKey> reply_private_route) override;
  std::optional<RouteId> lookup_route_id_by_key(const PublicKey& key) const override;
  bool remote_route_knows_our_node_info(const PublicKey& key, const PeerInfo& published) override;
  APIResult<RouteId> import_remote_private_route(std::shared_ptr<const PrivateRoute> route) override;
  std::optional<AllocatedRouteRef> allocated_route_ref_by_key(const PublicKey& key) override;
  std::optional<RemoteRouteRef> remote_route_ref_by_key(const PublicKey& key) override;

  void record_route_question_received(const PublicKey& route_key, Timestamp ts, std::uint64_t bytes) override;
  void record_sender_route_question_received(const PublicKey& route_key, Timestamp ts, std::uint64_t bytes) override;
  void record_route_send_failed(const RouteRef& route, SequenceOrdering ordering) override;
  void record_route_sent(const RouteRef& route, SequenceOrdering ordering, Timestamp send_ts,
                         std::uint64_t bytes) override;
  void record_remote_route_safety_bytes(const RouteRef& remote, const PublicKey& safety_key,
                                        std::uint64_t bytes) override;
  TimestampDuration record_route_answer_received(const RouteRef& route, Timestamp recv_ts, std::uint64_t bytes,
                                                 std::optional<SequenceOrdering> ordering) override;
  void record_route_latency(const RouteRef& route, TimestampDuration latency) override;
  Result<void, std::string> record_remote_route_answer(const RouteRef& remote, TimestampDuration latency) override;
  void record_route_question_lost(const RouteRef& route, std::optional<SequenceOrdering> ordering) override;
  void schedule_route_test(const RouteRef& route) override;
  std::vector<NodeId> route_node_ids(const RouteRef& route) const override;

  boost::asio::awaitable<RPCResult<NetworkResult<void>>> receive_routed_operation(
      RPCMessageHeaderDetailDirect direct, RoutedOperation operation, PublicKey safety_route_key,
      PublicKey private_route_key, std::uint64_t route_op_id) override;

 private:
  RouteSpecStore& store() const { return table_->route_spec_store(); }
  std::shared_ptr<RoutingTable> table_;
};

}  // namespace brisel
