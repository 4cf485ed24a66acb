// The Route statement: each node on a route removes one layer with its own key and passes the
// operation on, or hands it to delivery at the end. The operation's data is never read here;
// private-route hops sign it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/rpc_processor/coders/message_io.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "rpc.capnp.h"

namespace brisel {

namespace {

constexpr FourCC kCapRelay{"ROUT"};
constexpr TimestampDuration kForwardLimitUs = 200'000;

CryptoGuard route_crypto(const BriselComponentRegistry& registry) {
  auto crypto = registry.lookup<Crypto>();
  if (!crypto) log_expect_failed(kOptionUnwrapMessage);
  return CryptoGuard(crypto->brs0());
}

// Reads the capability from the peer info this node publishes, so it relays exactly when others
// are told that it does.
bool offers_relay(const PeerInfo& own) {
  const auto& caps = own.node_info.capabilities;
  return std::find(caps.begin(), caps.end(), kCapRelay) != caps.end();
}

// "BRS0:<id>" for a node id; a peer info's first node id, or "?([...])" when it names none.
std::string route_node_text(const RouteNode& node) {
  if (const auto* id = std::get_if<NodeId>(&node)) return typed_key_display(*id);
  const auto& pi = std::get<PeerInfoPtr>(node);
  if (pi && !pi->node_ids.items.empty()) return typed_key_display(pi->node_ids.items.front());
  std::vector<std::string> ids;
  if (pi) {
    for (const auto& id : pi->node_ids.items) ids.push_back(typed_key_display(id));
  }
  return fmt::format("?([{}])", fmt::join(ids, ", "));
}

// The private route after its first hop: the first hop's next hop data, or nothing left.
PrivateRoute route_after(const PublicKey& key, const std::optional<RouteHopData>& next_hop) {
  PrivateRoute out;
  // The route keeps its public key from hop to hop, since each hop needs it to derive the key for
  // its own layer.
  out.public_key = key;
  if (next_hop) {
    out.hops = *next_hop;
  } else {
    // An empty rest tells the node that receives it that it is the end of the route and must
    // deliver the operation.
    out.hops = PrivateRouteEmpty{};
  }
  return out;
}

// One matching id is enough, and ids are compared with this node's id of the same kind. A null
// peer info or a kind this node has no id for does not match.
bool names_own_node(const RouteNode& node, const RPCRoutingTableAccess& table) {
  if (const auto* id = std::get_if<NodeId>(&node)) {
    auto own = table.own_node_id(id->kind);
    return own && *own == *id;
  }
  const auto& pi = std::get<PeerInfoPtr>(node);
  if (!pi) return false;
  for (const auto& id : pi->node_ids.items) {
    auto own = table.own_node_id(id.kind);
    if (own && *own == id) return true;
  }
  return false;
}

// The statement to the next node of the route, under the 200 ms reporting limit.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> forward_route(RPCProcessor& rpc, std::string_view label,
                                                                     RPCNodeRefPtr next, RoutedOperation operation,
                                                                     SafetyRoute next_safety_route,
                                                                     std::uint64_t route_op_id) {
  // Read before the operation is moved into the statement below, because both the filter and the
  // destination need it.
  const Sequencing sequencing = operation.sequencing;
  auto filtered = next->with_filter(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
                                    ProtocolTypeSet::all(), AddressTypeSet::all(), sequencing);
  RPCOperationRoute route{std::make_shared<const SafetyRoute>(std::move(next_safety_route)), std::move(operation)};
  RPCStatement s{RPCStatementDetail{std::move(route)}};
  const std::string key(rpc.log_key());
  co_return co_await with_duration_limit(
      kForwardLimitUs, duration_limit_logger(kRpcTarget, key, fmt::format("{} rpc_route stmt", label)),
      rpc.statement(Destination::direct(std::move(filtered), sequencing), std::move(s), route_op_id));
}

}  // namespace

// Handles one received Route statement by what its hops hold. Sealed hop data is a layer of the
// sender's safety route, and a private route there means the safety part is over. With safety hops
// S1 and S2 and private hops P1 and P2, S1 opens a layer and sends to S2, S2 finds the private
// route and sends to P1, P1 opens its layer and sends to P2 with an empty rest, and P2 delivers.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_route_statement(RPCMessage message) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  const RoutingDomain domain = header_routing_domain(message.header);
  auto own = table->own_peer_info(domain);
  if (!own) co_return NetworkResult<void>::service_unavailable("Own node info must be published to route");
  const auto* direct = std::get_if<RPCMessageHeaderDetailDirect>(&message.header.detail);
  // Only a message that came straight from another node may carry a Route statement, which keeps
  // routes from being nested.
  if (!direct) co_return NetworkResult<void>::invalid_message("route operation can not be inside route");
  const auto* statement = std::get_if<RPCStatement>(&message.operation.kind.value);
  if (!statement) co_return Err(RPCError::internal("not a statement"));
  const auto* route = std::get_if<RPCOperationRoute>(&statement->detail.value);
  if (!route) co_return Err(RPCError::internal("not a route statement"));
  const SafetyRoute& safety_route = *route->safety_route;
  if (safety_route.public_key.kind != CRYPTO_KIND_BRS0) {
    co_return NetworkResult<void>::invalid_message("routed operation crypto is not supported");
  }
  const PublicKey sr_key = safety_route.public_key;
  const std::uint64_t route_op_id = message.operation.op_id;
  // A copy, because the received message is read through const pointers while the operation may
  // gain a signature and is then moved on.
  RoutedOperation operation = route->operation;
  // Worked out here but tested only where the operation may have to be passed on. Delivery at the
  // end of a route does not ask for it.
  const bool relay = offers_relay(*own);

  if (const auto* hop_data = std::get_if<RouteHopData>(&safety_route.hops)) {
    if (!relay) co_return NetworkResult<void>::service_unavailable("route is not available");
    // This node is a hop of the sender's safety route: open its layer.
    auto secret = table->own_secret_key(sr_key.kind);
    if (!secret) co_return NetworkResult<void>::invalid_message("dh failed for safety route hop");
    const CryptoGuard guard = route_crypto(registry());
    auto shared = co_await guard.cached_dh(sr_key, *secret);
    // The secret is not needed once the shared key exists, so this copy is dropped before the work
    // that follows.
    secret.reset();
    if (!shared) co_return NetworkResult<void>::invalid_message("dh failed for safety route hop");
    auto plain = co_await guard.decrypt_aead(hop_data->blob, hop_data->nonce, *shared);
    if (!plain) co_return NetworkResult<void>::invalid_message("failed to decrypt route hop data for safety route hop");
    // Needed before the tag is read: on an empty buffer back() would be undefined and size() - 1
    // would wrap around.
    if (plain->empty()) co_return NetworkResult<void>::invalid_message("no bytes in blob");
    // The last byte says what the rest is: 0 for a further safety route hop, 1 for the private
    // route. Of 101 bytes, the first 100 are the message and the last is the tag.
    const std::uint8_t tag = plain->back();
    auto reader = message_reader_from_bytes(ByteView(plain->data(), plain->size() - 1));
    if (!reader) co_return NetworkResult<void>::invalid_message("Failed to decode RPCMessageData from blob");
    const RPCReadContext context{table->peer_info_verifier(), operation.origin_routing_domain};
    if (tag == 0) {
      std::optional<RPCResult<RouteHop>> decoded;
      // Cap'n Proto reports malformed data by throwing. The exception is caught here so that bad
      // input from the network becomes an invalid-message result, and the optional carries the
      // decoded value out of the try block.
      try {
        auto root = (*reader)->root<rpc_schema::RouteHop>();
        decoded.emplace(decode_route_hop(context, root));
      } catch (const kj::Exception&) {
        co_return NetworkResult<void>::invalid_message("failed to get route hop reader for blob");
      }
      if (!*decoded) co_return NetworkResult<void>::invalid_message("failed to decode route hop");
      RouteHop hop = std::move(**decoded);
      // A safety hop without a next hop could only be passed on with nothing for the next node.
      if (!hop.next_hop) co_return NetworkResult<void>::invalid_message("safety route hop requires next hop");
      co_return co_await process_route_safety_route_hop(std::move(operation), sr_key, std::move(hop), route_op_id);
    }
    // The sender's safety route ends at this node, and from here the operation follows the private
    // route.
    if (tag == 1) {
      std::optional<RPCResult<PrivateRoute>> decoded;
      try {
        auto root = (*reader)->root<rpc_schema::PrivateRoute>();
        decoded.emplace(decode_private_route(context, root));
      } catch (const kj::Exception&) {
        co_return NetworkResult<void>::invalid_message("failed to get private route reader for blob");
      }
      if (!*decoded) co_return NetworkResult<void>::invalid_message("failed to decode private route");
      auto split = split_private_route_first_hop(**decoded);
      // The first hop is dereferenced below, and without it there would be no node to send to.
      if (!split.first) {
        co_return NetworkResult<void>::invalid_message("switching from safety route to private route requires first hop");
      }
      // The safety route's last hop is one of its hops: layers naming this node before it would
      // otherwise have it send the operation on once more.
      if (!passed_on_routed_operations_.first_pass(sr_key, operation.nonce)) {
        co_return NetworkResult<void>::invalid_message("safety route passes this node again");
      }
      co_return co_await enter_private_route(std::move(operation), sr_key, std::move(split.second),
                                             std::move(*split.first), *direct, route_op_id);
    }
    co_return NetworkResult<void>::invalid_message("invalid blob tag");
  }

  // The hops were not sealed hop data, so they must be a private route, as std::get requires.
  const PrivateRoute& pr = std::get<PrivateRoute>(safety_route.hops);
  if (std::holds_alternative<PrivateRouteEmpty>(pr.hops)) {
    // The end of the route: no relaying, so no capability needed.
    auto store = table->route_store();
    if (!store) co_return NetworkResult<void>::invalid_message(std::string(kRouteStoreUnavailable));
    // The store gets both route keys, since the operation was encrypted under a secret derived
    // from that pair.
    co_return co_await store->receive_routed_operation(*direct, std::move(operation), sr_key, pr.public_key,
                                                       route_op_id);
  }
  if (!relay) co_return NetworkResult<void>::service_unavailable("route is not available");
  // A first hop in readable form comes from a sender that used no safety hops. Routes passed on
  // between hops carry sealed data or nothing, because the first hop is split off before sending.
  if (std::holds_alternative<RouteHop>(pr.hops)) {
    auto split = split_private_route_first_hop(pr);
    co_return co_await enter_private_route(std::move(operation), sr_key, std::move(split.second),
                                           std::move(*split.first), *direct, route_op_id);
  }
  // The operation is passed by reference and may gain this hop's signature, so it must not be
  // moved before this call is done.
  auto opened = co_await open_private_route_hop(operation, pr.public_key, std::get<RouteHopData>(pr.hops));
  if (!opened) co_return Err(std::move(opened.error()));
  if (!opened->is_value()) co_return opened->template cast<void>();
  OpenedHop hop = std::move(**opened);
  // One argument moves hop.node and another reads hop.next_hop. They are separate members, so the
  // unspecified order of evaluating arguments does no harm.
  co_return co_await process_route_private_route_hop(std::move(operation), std::move(hop.node), sr_key,
                                                     route_after(pr.public_key, hop.next_hop), *direct, route_op_id);
}

// Returns true the first time a pair of safety route key and nonce is seen and false while that
// pair is still remembered. The text key is built before the lock is taken, which keeps the locked
// part short.
bool PassedOnRoutedOperations::first_pass(const PublicKey& safety_route_key, const Nonce& nonce) {
  std::string key = safety_route_key.kind.to_string();
  const ByteView bare = safety_route_key.value.view();
  key.append(reinterpret_cast<const char*>(bare.data()), bare.size());
  key.append(reinterpret_cast<const char*>(nonce.view().data()), nonce.size());
  std::lock_guard lock(mutex_);
  auto [at, inserted] = keys_.insert(std::move(key));
  if (!inserted) return false;
  // The queue holds iterators into keys_, so keys_ must be a container whose iterators survive
  // later inserts and the erasing of other elements.
  order_.push_back(at);
  // Bounds the memory by dropping the oldest pair. With a capacity of 3, a fourth new pair pushes
  // out the first, which would then count as new again. A repeat does not move its pair back in
  // the queue.
  if (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::size_t PassedOnRoutedOperations::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_route_safety_route_hop(
    RoutedOperation operation, PublicKey safety_route_key, RouteHop route_hop, std::uint64_t route_op_id) {
  // Once a hop: a route that brings the operation back here would have it sent on again as often
  // as the sender's layers name this node, for one operation the sender sent.
  if (!passed_on_routed_operations_.first_pass(safety_route_key, operation.nonce)) {
    co_return NetworkResult<void>::invalid_message("safety route passes this node again");
  }
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  // The pair has been recorded by now, so if the node cannot be resolved, the same operation
  // arriving again is still refused while the pair is remembered.
  auto next = table->route_node_ref(route_hop.node);
  if (!next) {
    co_return NetworkResult<void>::invalid_message(
        fmt::format("could not get route node hop ref: {}", route_node_text(route_hop.node)));
  }
  // Relies on process_route_statement having refused a hop without next hop data. The key stays
  // the same and only the layers shrink.
  SafetyRoute next_route{safety_route_key, std::move(*route_hop.next_hop)};
  co_return co_await forward_route(*this, "process_route_safety_route_hop", std::move(next), std::move(operation),
                                   std::move(next_route), route_op_id);
}

// Reached when a private route begins at this node, either after the last safety layer or straight
// from the sender. `rest` is the route after its first hop and `first_hop` the node that was split
// off.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::enter_private_route(
    RoutedOperation operation, PublicKey safety_route_key, PrivateRoute rest, RouteNode first_hop,
    RPCMessageHeaderDetailDirect direct, std::uint64_t route_op_id) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  // A loopback (the route is both the safety and the private route), or a private route whose
  // first hop is this node (the sender went straight to it): this node takes the first hop's
  // place instead of sending the operation to itself.
  const bool loopback = safety_route_key == rest.public_key;
  // Ordinary case: the first hop is another node, so the rest goes there still sealed.
  if (!loopback && !names_own_node(first_hop, *table)) {
    co_return co_await process_route_private_route_hop(std::move(operation), std::move(first_hop), safety_route_key,
                                                       std::move(rest), std::move(direct), route_op_id);
  }
  // This node was the first hop and nothing follows it, so it is also the end of the route. A
  // loopback with an empty rest falls through to the refusal below.
  if (std::holds_alternative<PrivateRouteEmpty>(rest.hops) && !loopback) {
    auto store = table->route_store();
    if (!store) co_return NetworkResult<void>::invalid_message(std::string(kRouteStoreUnavailable));
    co_return co_await store->receive_routed_operation(std::move(direct), std::move(operation), safety_route_key,
                                                       rest.public_key, route_op_id);
  }
  const auto* data = std::get_if<RouteHopData>(&rest.hops);
  if (!data) co_return NetworkResult<void>::invalid_message("Loopback test requires hops");
  // In the first hop's place, this node opens the layer meant for that hop and goes on with the
  // node named inside.
  auto opened = co_await open_private_route_hop(operation, rest.public_key, *data);
  if (!opened) co_return Err(std::move(opened.error()));
  if (!opened->is_value()) co_return opened->template cast<void>();
  OpenedHop hop = std::move(**opened);
  co_return co_await process_route_private_route_hop(std::move(operation), std::move(hop.node), safety_route_key,
                                                     route_after(rest.public_key, hop.next_hop), std::move(direct),
                                                     route_op_id);
}

// Opens one private route layer and returns the next node with the sealed data left for it. The
// operation is a reference held across awaits, so the caller must keep it alive and await the call
// at once, as the callers here do.
boost::asio::awaitable<RPCResult<NetworkResult<RPCProcessor::OpenedHop>>> RPCProcessor::open_private_route_hop(
    RoutedOperation& operation, PublicKey private_route_key, RouteHopData hop_data) {
  using Out = NetworkResult<OpenedHop>;
  if (private_route_key.kind != CRYPTO_KIND_BRS0) co_return Out::invalid_message("private route hop data crypto is not supported");
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  auto secret = table->own_secret_key(private_route_key.kind);
  auto public_key = table->own_public_key(private_route_key.kind);
  // Both halves are required up front: the secret opens the layer, and the pair may be needed for
  // the signature.
  if (!secret || !public_key) co_return Err(RPCError::protocol("no secret key for the route's crypto kind"));
  const CryptoGuard guard = route_crypto(registry());
  auto shared = co_await guard.cached_dh(private_route_key, *secret);
  if (!shared) co_return Err(RPCError::protocol(shared.error().to_string()));
  auto plain = co_await guard.decrypt_aead(hop_data.blob, hop_data.nonce, *shared);
  if (!plain) {
    co_return Out::invalid_message(fmt::format("unable to decrypt private route hop data: {}", plain.error().to_string()));
  }
  // Unlike a safety route layer, this one has no tag byte, so the whole plaintext is the encoded
  // hop.
  auto reader = message_reader_from_bytes(*plain);
  if (!reader) co_return Err(std::move(reader.error()));
  const RPCReadContext context{table->peer_info_verifier(), operation.origin_routing_domain};
  std::optional<RPCResult<RouteHop>> decoded;
  try {
    auto root = (*reader)->root<rpc_schema::RouteHop>();
    decoded.emplace(decode_route_hop(context, root));
  } catch (const kj::Exception& e) {
    co_return Err(RPCError::protocol(e.getDescription().cStr()));
  }
  if (!*decoded) co_return Err(std::move(decoded->error()));
  RouteHop hop = std::move(**decoded);
  // With private hops A, B and C, A finds B and more sealed data, so it signs. B finds C with
  // nothing after it and does not sign, and C then delivers.
  if (hop.next_hop) {
    // Another private-route hop follows: this hop vouches for the operation with its signature.
    auto signature = co_await guard.sign(*public_key, *secret, operation.data);
    if (!signature) co_return Err(RPCError::internal(signature.error().to_string()));
    // The signatures arrive with the operation, so having too many is treated as an invalid
    // message and not as an error of this node.
    auto added = operation.add_signature(std::move(*signature));
    if (!added) co_return Out::invalid_message(fmt::format("too many signatures: {}", added.error().to_string()));
  }
  co_return Out::value(OpenedHop{std::move(hop.node), std::move(hop.next_hop)});
}

// Sends the operation to the next node of the private route, or takes that node's part when the
// next node is this one.
boost::asio::awaitable<RPCResult<NetworkResult<void>>> RPCProcessor::process_route_private_route_hop(
    RoutedOperation operation, RouteNode next_node, PublicKey safety_route_key, PrivateRoute next_route,
    RPCMessageHeaderDetailDirect direct, std::uint64_t route_op_id) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  // The route's next node is this node: its part is taken here, not sent to itself.
  if (names_own_node(next_node, *table)) {
    // Nothing is left after this node, so the operation is delivered here without a further send.
    if (std::holds_alternative<PrivateRouteEmpty>(next_route.hops)) {
      auto store = table->route_store();
      if (!store) co_return NetworkResult<void>::invalid_message(std::string(kRouteStoreUnavailable));
      co_return co_await store->receive_routed_operation(std::move(direct), std::move(operation), safety_route_key,
                                                         next_route.public_key, route_op_id);
    }
    if (const auto* data = std::get_if<RouteHopData>(&next_route.hops)) {
      auto opened = co_await open_private_route_hop(operation, next_route.public_key, *data);
      if (!opened) co_return Err(std::move(opened.error()));
      if (!opened->is_value()) co_return opened->template cast<void>();
      OpenedHop hop = std::move(**opened);
      // Each recursion uses up one sealed layer, so the depth is bounded by the layers in the
      // route.
      co_return co_await process_route_private_route_hop(std::move(operation), std::move(hop.node), safety_route_key,
                                                         route_after(next_route.public_key, hop.next_hop),
                                                         std::move(direct), route_op_id);
    }
  }
  auto next = table->route_node_ref(next_node);
  if (!next) {
    co_return NetworkResult<void>::invalid_message(
        fmt::format("could not get route node hop ref: {}", route_node_text(next_node)));
  }
  // The private route now sits directly in the safety route's hops, so the next node takes the
  // private route branch of process_route_statement. The safety route key goes along because
  // delivery needs it.
  SafetyRoute next_safety_route{safety_route_key, std::move(next_route)};
  co_return co_await forward_route(*this, "process_route_private_route_hop", std::move(next), std::move(operation),
                                   std::move(next_safety_route), route_op_id);
}

}  // namespace brisel
