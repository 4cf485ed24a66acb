/*
 * Carries the RPC processor's route requests to the routing table's route store, turning store
 * results into the types the RPC layer uses. Route statistics are changed through callbacks that
 * the store runs on the stats of the route set named by id or key. References to routes hold a
 * store lease for as long as a copy of them lives. At the end of a route, receive_routed_operation
 * works out whether the operation was meant for the node itself or for one of its private routes,
 * decrypts it and queues the plain message with the RPC processor.
 */
#include "brisel-core/src/node/route_store_bridge.hpp"

#include <fmt/format.h>

#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_stats.hpp"
#include "brisel-core/src/routing_table/route_spec_store/route_use.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel {

namespace {

// A route reference's count that also holds the store's lease on the route set's key, so the set
// counts as used (and a set marked dead waits for its release) while any copy of the reference lives.
class LeasedRouteUseCount final : public RouteUseCount {
 public:
  explicit LeasedRouteUseCount(RouteSetLeasePtr lease) : lease_(std::move(lease)) {}

 private:
  // Not read by the class: holding the lease until the last shared count goes away is its whole
  // use.
  RouteSetLeasePtr lease_;
};

Ordering ordering_of(SequenceOrdering o) {
  return o == SequenceOrdering::Ordered ? Ordering::Ordered : Ordering::Unordered;
}

std::optional<Ordering> ordering_of(std::optional<SequenceOrdering> o) {
  if (!o) return std::nullopt;
  return ordering_of(*o);
}

// Turns a lease into a counted reference; a null lease, meaning the store had no set to lease,
// gives nullopt. The id and key are copied into locals first because the order in which arguments
// are evaluated is unspecified, and moving the lease could otherwise empty it before they are
// read.
std::optional<RouteRef> route_ref_of(RouteSetLeasePtr lease) {
  if (!lease) return std::nullopt;
  RouteId id = lease->id();
  PublicKey key = lease->key();
  return RouteRef(std::move(id), std::move(key), std::make_shared<LeasedRouteUseCount>(std::move(lease)));
}

}  // namespace

RouteStoreRPCBridge::RouteStoreRPCBridge(std::shared_ptr<RoutingTable> table) : table_(std::move(table)) {}

boost::asio::awaitable<APIResult<RouteSelection>> RouteStoreRPCBridge::find_or_allocate_private_route(
    CryptoKind kind, SafetySpec spec, bool lengthen, std::vector<NodeId> avoid) {
  DirectionSet inbound;
  inbound.insert(Direction::Inbound);
  // The length flag goes in negated: lengthen = true reaches the store as false. The direction set
  // holds Inbound alone.
  auto selected = co_await store().select_or_allocate_route(std::move(spec), kind, std::move(avoid), !lengthen, inbound);
  if (!selected) co_return Err(std::move(selected.error()));
  co_return RouteSelection{std::move(selected->public_keys), selected->id};
}

boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> RouteStoreRPCBridge::assemble_own_private_route(
    PublicKey key) {
  co_return co_await store().assemble_route_for_key(std::move(key));
}

boost::asio::awaitable<APIResult<std::shared_ptr<const CompiledRoute>>> RouteStoreRPCBridge::compile_safety_route(
    SafetySelection safety, std::shared_ptr<const PrivateRoute> private_route,
    std::optional<PublicKey> reply_private_route) {
  auto compiled = co_await store().compile_safety_route(std::move(safety), std::move(private_route),
                                                        std::move(reply_private_route));
  if (!compiled) co_return Err(std::move(compiled.error()));
  // Rebuilds the store's result as the RPC layer's own type. Secret and safety route are taken
  // over as they are; the first hop is a routing table reference and has to be wrapped before the
  // RPC layer can use it.
  auto out = std::make_shared<CompiledRoute>();
  out->secret = (*compiled)->secret;
  out->safety_route = (*compiled)->safety_route;
  out->first_hop = table_rpc_node_ref((*compiled)->first_hop);
  co_return std::shared_ptr<const CompiledRoute>(std::move(out));
}

std::optional<RouteId> RouteStoreRPCBridge::lookup_route_id_by_key(const PublicKey& key) const {
  return store().route_store_lookup(key);
}

bool RouteStoreRPCBridge::remote_route_knows_our_node_info(const PublicKey& key, const PeerInfo& published) {
  return store().route_has_seen_our_node_info(key, published);
}

APIResult<RouteId> RouteStoreRPCBridge::import_remote_private_route(std::shared_ptr<const PrivateRoute> route) {
  return store().register_remote_private_route(std::move(route));
}

std::optional<AllocatedRouteRef> RouteStoreRPCBridge::allocated_route_ref_by_key(const PublicKey& key) {
  return route_ref_of(store().lease_allocated_route_set(key));
}

std::optional<RemoteRouteRef> RouteStoreRPCBridge::remote_route_ref_by_key(const PublicKey& key) {
  return route_ref_of(store().lease_remote_route_set(key));
}

void RouteStoreRPCBridge::record_route_question_received(const PublicKey& route_key, Timestamp ts, std::uint64_t bytes) {
  // The transport's ordering is not known here; the question counts under the unordered results.
  store().with_allocated_route_stats(
      route_key, [&](RouteStats& s) { record_question_received(s, Ordering::Unordered, ts, bytes); });
}

void RouteStoreRPCBridge::record_sender_route_question_received(const PublicKey& route_key, Timestamp ts,
                                                               std::uint64_t bytes) {
  // The stats are kept by route set id, so the sender's route key is first resolved to one. A key
  // the store does not know leaves nothing to count, and the question goes unrecorded.
  auto id = store().route_store_lookup(route_key);
  if (!id) return;
  store().with_route_set_stats(*id, [&](RouteStats& s) { record_question_received(s, Ordering::Unordered, ts, bytes); });
}

void RouteStoreRPCBridge::record_route_send_failed(const RouteRef& route, SequenceOrdering ordering) {
  store().with_route_set_stats(route.set_id(), [&](RouteStats& s) { record_send_failure(s, ordering_of(ordering)); });
}

void RouteStoreRPCBridge::record_route_sent(const RouteRef& route, SequenceOrdering ordering, Timestamp send_ts,
                                            std::uint64_t bytes) {
  store().with_route_set_stats(route.set_id(),
                               [&](RouteStats& s) { record_send_success(s, ordering_of(ordering), send_ts, bytes); });
}

// Two route sets take part: the bytes are booked in the stats of the remote set, under the id of
// the safety route set they were sent through. If the safety key resolves to no id, nothing is
// booked.
void RouteStoreRPCBridge::record_remote_route_safety_bytes(const RouteRef& remote, const PublicKey& safety_key,
                                                           std::uint64_t bytes) {
  auto safety_id = store().route_store_lookup(safety_key);
  if (!safety_id) return;
  store().with_route_set_stats(remote.set_id(),
                               [&](RouteStats& s) { add_route_bytes_sent(s, *safety_id, bytes); });
}

// Records the answer and returns the route's average latency as it stands afterwards. The callback
// writes to a local variable by reference, so this relies on the store running it before
// with_route_set_stats returns. The average stays 0 when the callback is not run.
TimestampDuration RouteStoreRPCBridge::record_route_answer_received(const RouteRef& route, Timestamp recv_ts,
                                                                    std::uint64_t bytes,
                                                                    std::optional<SequenceOrdering> ordering) {
  TimestampDuration average = 0;
  store().with_route_set_stats(route.set_id(), [&](RouteStats& s) {
    record_answer_arrived(s, ordering_of(ordering), recv_ts, bytes);
    average = s.latency.average;
  });
  return average;
}

void RouteStoreRPCBridge::record_route_latency(const RouteRef& route, TimestampDuration latency) {
  store().with_route_set_stats(route.set_id(), [&](RouteStats& s) { record_latency_sample(s, latency); });
}

Result<void, std::string> RouteStoreRPCBridge::record_remote_route_answer(const RouteRef& remote,
                                                                         TimestampDuration latency) {
  // The other recorders ignore whether the set was found; here the result matters, and an unknown
  // remote set comes back as an error naming its id.
  const bool known =
      store().with_route_set_stats(remote.set_id(), [&](RouteStats& s) { record_latency_sample(s, latency); });
  if (!known) return Err(fmt::format("remote private route {} is not in the cache", typed_key_display(remote.set_id())));
  return {};
}

void RouteStoreRPCBridge::record_route_question_lost(const RouteRef& route, std::optional<SequenceOrdering> ordering) {
  const Timestamp now = table_->now();
  // A question whose transport ordering is unknown counts as Unordered, the same choice as for
  // received questions. The time of the loss is the table's clock at this call, not the time the
  // question was sent.
  const Ordering o = ordering_of(ordering).value_or(Ordering::Unordered);
  store().with_route_set_stats(route.set_id(),
                               [&](RouteStats& s) { record_question_lost(s, o, now, route.route_key()); });
}

void RouteStoreRPCBridge::schedule_route_test(const RouteRef&) {
  // The routing table's lost-question accounting tests an own safety route at once; this node
  // always has that accounting, so there is nothing left to queue here.
}

std::vector<NodeId> RouteStoreRPCBridge::route_node_ids(const RouteRef& route) const {
  return store().route_set_node_ids(route.set_id(), route.route_key());
}

// Ends a route at this node. What the sender got wrong, such as a failed key exchange, signature
// or decryption, comes back as an invalid_message value inside a successful result. Err is kept
// for local trouble: Crypto or RPCProcessor not registered, or the queue refusing the message.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> RouteStoreRPCBridge::receive_routed_operation(
    RPCMessageHeaderDetailDirect direct, RoutedOperation operation, PublicKey safety_route_key,
    PublicKey private_route_key, std::uint64_t route_op_id) {
  using Out = NetworkResult<void>;
  auto crypto = table_->registry().lookup<Crypto>();
  auto rpc = table_->registry().lookup<RPCProcessor>();
  if (!crypto || !rpc) co_return Err(RPCError::internal("not started up"));
  const CryptoGuard guard(crypto->brs0());

  bool own_key = false;
  // A private route key equal to one of the node's own public keys means that no private route was
  // used, which decides between the two branches below.
  for (const auto& k : table_->public_keys()) own_key = own_key || k == private_route_key;
  if (own_key) {
    // Straight to this node behind the sender's safety route: any signatures are ignored.
    const SecretKey secret = table_->secret_key(safety_route_key.kind);
    auto shared = co_await guard.cached_dh(safety_route_key, secret);
    if (!shared) co_return Out::invalid_message("dh failed for remote safety route for safety routed operation");
    auto plain = co_await guard.decrypt_aead(operation.data, operation.nonce, *shared);
    if (!plain) co_return Out::invalid_message(fmt::format("decryption of routed operation failed: {}", plain.error()));
    // This message is queued with the operation's sequencing and without a private route key or
    // safety spec, since no allocated route stands behind it.
    auto queued = rpc->enqueue_safety_routed_message(std::move(direct), safety_route_key, operation.sequencing,
                                                     route_op_id, std::move(*plain));
    if (!queued) co_return Err(RPCError::internal(fmt::format("{}", queued.error())));
    co_return Out::value();
  }

  // The hop check needs the id of the node that delivered the operation, in the crypto kind of the
  // private route. The first id of that kind is taken; with no sender reference or no such id the
  // operation is refused.
  std::optional<NodeId> sender;
  if (direct.sender_noderef) {
    for (const auto& id : direct.sender_noderef->node_ids().items) {
      if (id.kind == private_route_key.kind) {
        sender = id;
        break;
      }
    }
  }
  if (!sender) co_return Out::invalid_message("route node doesnt have a required crypto kind for routed operation");
  // Has to come before the key exchange: besides checking the signatures it yields the route's
  // secret key, used in the next step, and the safety spec that is queued with the message.
  auto verified = co_await store().verify_private_route_hops(private_route_key, operation.signatures, operation.data,
                                                             *sender, operation.sequencing);
  if (!verified) co_return Out::invalid_message("signatures did not validate for private route");
  auto shared = co_await guard.cached_dh(safety_route_key, verified->secret);
  if (!shared) co_return Out::invalid_message("dh failed for remote safety route for private routed operation");
  auto plain = co_await guard.decrypt_aead(operation.data, operation.nonce, *shared);
  if (!plain) co_return Out::invalid_message("decryption of routed operation failed");
  // The private route key and its safety spec go along with the message, so the RPC processor
  // knows which of the node's routes it came in by.
  auto queued = rpc->enqueue_private_routed_message(std::move(direct), safety_route_key, private_route_key,
                                                    verified->safety_spec, route_op_id, std::move(*plain));
  if (!queued) co_return Err(RPCError::internal(fmt::format("{}", queued.error())));
  co_return Out::value();
}

}  // namespace brisel
