// Rendering of an outbound operation: signing and encoding, and for a safety route or a private
// route the wrapping: the encoded operation encrypted for the private route's key, carried in a
// Route statement with the sender's compiled safety route.
#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/signed_operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_log.hpp"
#include "brisel-core/src/rpc_processor/rpc_send.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

// The switch has no default, so a compiler can warn when a new enumerator is left out. The return
// after it covers a value outside the three enumerators.
std::string_view rpc_kind_text(RPCKind kind) {
  switch (kind) {
    case RPCKind::Question: return "Question";
    case RPCKind::Statement: return "Statement";
    case RPCKind::Answer: return "Answer";
  }
  return "Question";
}

namespace {

// Both alternatives carry a sequencing: a bare Sequencing is the answer itself, and a SafetySpec
// holds it as a field.
Sequencing selection_sequencing(const SafetySelection& s) {
  if (const auto* seq = std::get_if<Sequencing>(&s)) return *seq;
  return std::get<SafetySpec>(s).sequencing;
}

// The guard is bound to the BRS0 system, which is why wrap_with_route refuses a private route key
// of another kind before using it.
CryptoGuard crypto_guard_of(const BriselComponentRegistry& registry) {
  auto crypto = registry.lookup<Crypto>();
  if (!crypto) log_expect_failed(kOptionUnwrapMessage);
  return CryptoGuard(crypto->brs0());
}

// Signs (with signing information) and encodes the operation as one message's bytes.
boost::asio::awaitable<RPCResult<Bytes>> sign_and_encode(const RPCOperation& operation,
                                                         std::optional<OperationSigning> signing,
                                                         const CryptoGuard& guard) {
  auto signed_op = co_await sign_operation(operation, std::move(signing), guard);
  if (!signed_op) co_return Err(std::move(signed_op.error()));
  co_return signed_operation_to_bytes(*signed_op);
}

}  // namespace

// Tells the receiver which version of its node info this node holds, and attaches this node's own
// peer info when the receiver has not seen the current one. With an own timestamp of 200, a node
// that last saw 100 gets the info and one that saw 200 does not.
SenderPeerInfo destination_sender_peer_info(const BriselComponentRegistry& registry, const Destination& d) {
  auto table = required_component_as<RPCRoutingTableAccess>(registry);
  auto info = destination_routing_domain(d, *table);
  // Without a known node and routing domain there is nothing to compare, so the operation goes out
  // with an empty SenderPeerInfo.
  if (!info || !info->node || !info->routing_domain) return SenderPeerInfo{};
  const RoutingDomain domain = *info->routing_domain;
  SenderPeerInfo out;
  if (auto target = info->node->peer_info(domain)) out.target_node_info_ts = target->node_info.timestamp;
  auto own = table->own_peer_info(domain);
  // The test is for a different timestamp, not an older one, so the info is also sent again when
  // the own timestamp has moved backwards.
  if (own && info->node->seen_our_node_info_ts(domain) != own->node_info.timestamp) out.opt_peer_info = own;
  return out;
}

// Compiles the safety route, encrypts the message for the private route and encodes a Route
// statement around the result. An Err reports a failed step in this node, while route store errors
// go through map_route_store_error, which picks the form they take.
boost::asio::awaitable<RPCResult<NetworkResult<RenderedOperation>>> wrap_with_route(
    const BriselComponentRegistry& registry, RoutingDomain routing_domain, SafetySelection safety_selection,
    std::shared_ptr<const PrivateRoute> remote_private_route, std::optional<PublicKey> reply_private_route,
    Bytes message) {
  using Out = NetworkResult<RenderedOperation>;
  auto table = required_component_as<RPCRoutingTableAccess>(registry);
  const CryptoGuard guard = crypto_guard_of(registry);
  auto store = table->route_store();
  if (!store) co_return Err(RPCError::internal(std::string(kRouteStoreUnavailable)));

  const bool pr_is_stub = private_route_is_stub(*remote_private_route);
  const PublicKey pr_key = remote_private_route->public_key;
  if (pr_key.kind != CRYPTO_KIND_BRS0) {
    co_return Err(RPCError::internal("crypto not available for selected private route"));
  }
  const Sequencing sequencing = selection_sequencing(safety_selection);

  auto compiled = co_await store->compile_safety_route(safety_selection, remote_private_route, reply_private_route);
  if (!compiled) co_return map_route_store_error<RenderedOperation>(compiled.error());
  // This reference points into what `compiled` holds, so `compiled` must stay alive and unmoved
  // until the function ends, across the awaits below.
  const auto& route = **compiled;
  // A safety route whose hops are directly the private route has no hops of its own. No allocated
  // route stands behind it, so no reference to one is looked up later.
  const bool sr_is_stub = std::holds_alternative<PrivateRoute>(route.safety_route->hops);
  const PublicKey sr_key = route.safety_route->public_key;

  // The shared secret comes from a cache and repeats for the same two keys, so the nonce must be
  // fresh for each message. Safety route hops also recognise a repeated operation by its route key
  // and nonce, and would refuse a second message that reused both.
  const Nonce nonce = co_await guard.random_nonce();
  // Diffie-Hellman of the private route's public key with the compiled route's secret: the holder
  // of the private route's secret derives the same key from the matching public key.
  auto shared = co_await guard.cached_dh(pr_key, route.secret);
  if (!shared) co_return Err(RPCError::internal(fmt::format("dh failed: {}", shared.error())));
  auto data = co_await guard.encrypt_aead(message, nonce, *shared);
  if (!data) co_return Err(RPCError::internal(fmt::format("encryption failed: {}", data.error())));

  // Routing domain and sequencing travel beside the ciphertext because the hops use them: the
  // first to decode hop data, the second to send the operation on.
  auto routed = RoutedOperation::create(routing_domain, sequencing, {}, nonce, std::move(*data));
  if (!routed) co_return Err(std::move(routed.error()));

  // Whether this node's own peer info rides along is decided for the first hop, as a direct send.
  const SenderPeerInfo spi = destination_sender_peer_info(registry, Destination::direct(route.first_hop, sequencing));
  RPCOperation route_op = rpc_operation_new_statement(
      RPCStatement{RPCStatementDetail{RPCOperationRoute{route.safety_route, std::move(*routed)}}}, spi);
  // The inner message was signed before the wrap, if at all. The Route statement around it is
  // encoded without signing information.
  auto bytes = co_await sign_and_encode(route_op, std::nullopt, guard);
  if (!bytes) co_return Err(std::move(bytes.error()));

  // The references come last, so an abandoned render leaves no counts behind.
  RenderedOperation out;
  out.node_ref = route.first_hop;
  out.to_route_first_hop = true;
  out.message = std::move(*bytes);
  // This is the id of the Route statement, not of the operation inside it. The debug line in
  // render_signed_operation prints both so they can be matched.
  out.outer_op_id = route_op.op_id;
  if (!sr_is_stub) {
    if (auto r = store->allocated_route_ref_by_key(sr_key)) out.opt_safety_route_ref = std::make_shared<RouteRef>(*r);
  }
  // A lookup that finds nothing leaves the reference unset and the render still succeeds, as with
  // the two other references.
  if (!pr_is_stub) {
    if (auto r = store->remote_route_ref_by_key(pr_key)) {
      out.opt_remote_private_route_ref = std::make_shared<RouteRef>(*r);
    }
  }
  if (reply_private_route) {
    if (auto r = store->allocated_route_ref_by_key(*reply_private_route)) {
      out.opt_reply_private_route_ref = std::make_shared<RouteRef>(*r);
    }
  }
  co_return Out::value(std::move(out));
}

// Encodes the operation once, then lets the destination decide whether the bytes go out as they
// are or through wrap_with_route. The branches exclude each other and the one taken moves the
// bytes out, so a new branch must return before another can use them.
boost::asio::awaitable<RPCResult<NetworkResult<RenderedOperation>>> render_signed_operation(
    const BriselComponentRegistry& registry, Destination destination, RPCOperation operation,
    std::optional<OperationSigning> signing) {
  using Out = NetworkResult<RenderedOperation>;
  const CryptoGuard guard = crypto_guard_of(registry);
  auto message = co_await sign_and_encode(operation, std::move(signing), guard);
  if (!message) co_return Err(std::move(message.error()));

  std::optional<PublicKey> reply_private_route;
  // Just a question that asks for its answer over a private route has a reply route. For other
  // operations it stays empty, and the refusals below do not apply.
  if (const auto* q = std::get_if<RPCQuestion>(&operation.kind.value)) {
    if (const auto* pr = std::get_if<std::shared_ptr<const PrivateRoute>>(&q->respond_to.value)) {
      reply_private_route = (*pr)->public_key;
    }
  }

  // The wrap, logged when it did not end in an error.
  auto wrap = [&](std::shared_ptr<const PrivateRoute> pr, SafetySelection safety,
                  std::string target_field) -> boost::asio::awaitable<RPCResult<Out>> {
    // The lambda works on this coroutine's locals by reference and moves the message out, so it
    // must be awaited here and run at most once.
    auto wrapped = co_await wrap_with_route(registry, RoutingDomain::PublicInternet, std::move(safety), std::move(pr),
                                            reply_private_route, std::move(*message));
    if (wrapped && log_enabled(LogLevel::Debug, kRpcMessageTarget)) {
      std::string fields = "dir=send kind=route";
      // A network result without a value is logged too, but without the route's op id and safety
      // route, which are read from the rendered value.
      if (wrapped->is_value()) fields += fmt::format(" route_op_id={}", (*wrapped)->outer_op_id);
      fields += fmt::format(" op_id={} {}", operation.op_id, target_field);
      if (wrapped->is_value() && (*wrapped)->opt_safety_route_ref) {
        fields += " safety_route=" + debug_form((*wrapped)->opt_safety_route_ref);
      }
      fields += " desc=wrap_with_route";
      BRISEL_DEBUG_K(kRpcMessageTarget, registry.log_key(), "{}", fields);
    }
    co_return wrapped;
  };

  if (auto* direct = std::get_if<DestinationDirect>(&destination.value)) {
    // A bare Sequencing asks for no safety route, so the encoded operation itself is the message.
    if (const auto* seq = std::get_if<Sequencing>(&direct->safety_selection)) {
      if (reply_private_route) {
        co_return Err(RPCError::internal("reply private route should never be specified for direct destinations"));
      }
      const Sequencing node_seq = direct->node->sequencing();
      RenderedOperation out;
      // The node reference is narrowed only when the requested sequencing ranks above the one it
      // already has. Its other filters are carried over, and a stricter sequencing already set on
      // it is never loosened.
      out.node_ref = *seq > node_seq ? direct->node->with_filter(direct->node->routing_domain_set(),
                                                                 direct->node->protocol_type_set(),
                                                                 direct->node->address_type_set(), *seq)
                                     : direct->node;
      out.message = std::move(*message);
      out.outer_op_id = operation.op_id;
      co_return Out::value(std::move(out));
    }
    // Safe: through a stub private route that names the node.
    auto pi = direct->node->peer_info(RoutingDomain::PublicInternet);
    // An unreachable node is a network result rather than an Err, so the caller can tell it from
    // an internal failure.
    if (!pi) co_return network_result_no_connection_other<RenderedOperation>("No peer info for stub private route");
    auto best = direct->node->best_node_id();
    if (!best) co_return network_result_no_connection_other<RenderedOperation>("No best node id for stub private route");
    // The stub's key is made from the bytes of the node's own id, so encrypting for the route
    // means encrypting for that node.
    auto stub = std::make_shared<const PrivateRoute>(
        new_stub_private_route(PublicKey{best->kind, BarePublicKey(best->value.view())}, pi));
    co_return co_await wrap(std::move(stub), direct->safety_selection,
                            "node_ref=" + direct->node->debug_string());
  }
  if (auto* relay = std::get_if<DestinationDialInfo>(&destination.value)) {
    if (reply_private_route) {
      co_return Err(RPCError::internal("reply private route should never be specified for relay destinations"));
    }
    // The dial info fixes the protocol, so the sequencing follows from it: UDP gives
    // PreferUnordered, and any other protocol EnsureOrdered.
    const Sequencing seq = dial_info_protocol_type(relay->dial_info) == ProtocolType::UDP ? Sequencing::PreferUnordered
                                                                                          : Sequencing::EnsureOrdered;
    RenderedOperation out;
    out.opt_relay_di = relay->dial_info;
    out.node_ref = relay->node->with_filter(RoutingDomainSet::all(), ProtocolTypeSet::all(), AddressTypeSet::all(), seq);
    out.message = std::move(*message);
    out.outer_op_id = operation.op_id;
    co_return Out::value(std::move(out));
  }
  if (auto* over = std::get_if<DestinationFlow>(&destination.value)) {
    if (reply_private_route) {
      co_return Err(RPCError::internal("reply private route should never be specified for flow destinations"));
    }
    RenderedOperation out;
    out.opt_flow = over->flow;
    out.over_flow_kind = over->kind;
    // The flow is already chosen, so the node reference is passed on without a new filter.
    out.node_ref = over->node;
    out.message = std::move(*message);
    out.outer_op_id = operation.op_id;
    co_return Out::value(std::move(out));
  }
  // The alternatives above have all returned, so this one must be held. The wrap happens here even
  // for a bare Sequencing, unlike with a direct destination.
  auto& pr = std::get<DestinationPrivateRoute>(destination.value);
  co_return co_await wrap(pr.private_route, pr.safety_selection,
                          "private_route=" + typed_key_display(pr.private_route->public_key));
}

}  // namespace brisel
