#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/routing_table/types/node_debug.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {

namespace rs = rpc_schema;

bool route_node_eq(const RouteNode& a, const RouteNode& b) {
  if (a.index() != b.index()) return false;
  if (a.index() == 0) return std::get<0>(a) == std::get<0>(b);
  const auto& pa = std::get<1>(a);
  const auto& pb = std::get<1>(b);
  return pa == pb || (pa && pb && *pa == *pb);
}

RPCResult<RouteHop> decode_route_hop(const RPCReadContext& context, rs::RouteHop::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RouteHop> {
    RouteHop hop;
    auto node = reader.getNode();
    switch (static_cast<unsigned>(node.which())) {
      case 0: {
        auto id = decode_typed_key<NodeId>(node.getNodeId());
        if (!id) return Err(id.error());
        hop.node = std::move(*id);
        break;
      }
      case 1: {
        auto peer = decode_peer_info(context, node.getPeerInfo());
        if (!peer) return Err(peer.error());
        hop.node = std::move(*peer);
        break;
      }
      default: return Err(RPCError::ignore("not in schema"));
    }
    if (reader.hasNextHop()) {
      auto next = capnp_guard([&] { return decode_route_hop_data(reader.getNextHop()); });
      if (!next) return Err(RPCError::protocol(fmt::format("invalid next hop in route hop: {}", next.error().message())));
      hop.next_hop = std::move(*next);
    }
    return hop;
  });
}

RPCResult<void> encode_route_hop(const RouteHop& hop, rs::RouteHop::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    auto node = builder.initNode();
    if (const auto* id = std::get_if<NodeId>(&hop.node)) {
      write_typed_key(*id, node.initNodeId());
    } else {
      const auto& peer = std::get<PeerInfoPtr>(hop.node);
      if (!peer) return Err(RPCError::internal("route hop without peer info"));
      if (auto r = encode_peer_info(*peer, node.initPeerInfo()); !r) return r;
    }
    if (hop.next_hop) return encode_route_hop_data(*hop.next_hop, builder.initNextHop());
    return {};
  });
}

RPCResult<RouteHopData> decode_route_hop_data(rs::RouteHopData::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RouteHopData> {
    if (!reader.hasNonce()) return Err(RPCError::ignore("missing nonce"));
    auto nonce = decode_bare_value(reader.getNonce());
    if (!nonce) return Err(nonce.error());
    if (!reader.hasBlob()) return Err(RPCError::ignore("missing blob"));
    return RouteHopData{Nonce(std::move(*nonce)), copy_data(reader.getBlob())};
  });
}

RPCResult<void> encode_route_hop_data(const RouteHopData& data, rs::RouteHopData::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.initNonce().setValue(as_data(data.nonce.bytes));
    if (!fits_u32(data.blob.size())) return Err(RPCError::protocol_length_overflow("invalid blob length in route hop data"));
    builder.setBlob(as_data(data.blob));
    return {};
  });
}

RPCResult<PrivateRoute> decode_private_route(const RPCReadContext& context, rs::PrivateRoute::Reader reader) {
  return capnp_guard([&]() -> RPCResult<PrivateRoute> {
    if (!reader.hasPublicKey()) return Err(RPCError::ignore("missing public_key"));
    auto key = decode_typed_key<PublicKey>(reader.getPublicKey());
    if (!key) return Err(key.error());
    PrivateRoute route{std::move(*key), PrivateRouteEmpty{}};
    auto hops = reader.getHops();
    switch (static_cast<unsigned>(hops.which())) {
      case 0: {
        auto hop = decode_route_hop(context, hops.getFirstHop());
        if (!hop) return Err(hop.error());
        // Whoever reads the route takes the first hop's id of the route's crypto kind from it.
        if (const auto* peer = std::get_if<PeerInfoPtr>(&hop->node);
            peer && !typed_key_group_get((*peer)->node_ids, route.public_key.kind)) {
          return Err(RPCError::protocol("first hop peer info has no node id of the route's crypto kind"));
        }
        route.hops = std::move(*hop);
        break;
      }
      case 1: {
        auto data = decode_route_hop_data(hops.getData());
        if (!data) return Err(data.error());
        route.hops = std::move(*data);
        break;
      }
      case 2: break;
      default: return Err(RPCError::ignore("not in schema"));
    }
    return route;
  });
}

RPCResult<void> encode_private_route(const PrivateRoute& route, rs::PrivateRoute::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(route.public_key, builder.initPublicKey());
    auto hops = builder.initHops();
    if (const auto* hop = std::get_if<RouteHop>(&route.hops)) return encode_route_hop(*hop, hops.initFirstHop());
    if (const auto* data = std::get_if<RouteHopData>(&route.hops)) return encode_route_hop_data(*data, hops.initData());
    hops.setEmpty();
    return {};
  });
}

RPCResult<SafetyRoute> decode_safety_route(const RPCReadContext& context, rs::SafetyRoute::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SafetyRoute> {
    if (!reader.hasPublicKey()) return Err(RPCError::ignore("missing public_key"));
    auto key = decode_typed_key<PublicKey>(reader.getPublicKey());
    if (!key) return Err(key.error());
    auto hops = reader.getHops();
    switch (static_cast<unsigned>(hops.which())) {
      case 0: {
        auto data = decode_route_hop_data(hops.getData());
        if (!data) return Err(data.error());
        return SafetyRoute{std::move(*key), std::move(*data)};
      }
      case 1: {
        auto priv = decode_private_route(context, hops.getPrivate());
        if (!priv) return Err(priv.error());
        return SafetyRoute{std::move(*key), std::move(*priv)};
      }
      default: return Err(RPCError::ignore("not in schema"));
    }
  });
}

RPCResult<void> encode_safety_route(const SafetyRoute& route, rs::SafetyRoute::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    write_typed_key(route.public_key, builder.initPublicKey());
    auto hops = builder.initHops();
    if (const auto* data = std::get_if<RouteHopData>(&route.hops)) return encode_route_hop_data(*data, hops.initData());
    return encode_private_route(std::get<PrivateRoute>(route.hops), hops.initPrivate());
  });
}

std::pair<std::optional<RouteNode>, PrivateRoute> split_private_route_first_hop(const PrivateRoute& route) {
  if (const auto* hop = std::get_if<RouteHop>(&route.hops)) {
    PrivateRoute rest{route.public_key, PrivateRouteEmpty{}};
    if (hop->next_hop) rest.hops = *hop->next_hop;
    return {hop->node, std::move(rest)};
  }
  return {std::nullopt, route};
}

std::optional<NodeId> private_route_first_hop_node(const PrivateRoute& route) {
  const auto* hop = std::get_if<RouteHop>(&route.hops);
  if (!hop) return std::nullopt;
  if (const auto* id = std::get_if<NodeId>(&hop->node)) return *id;
  const auto& peer = std::get<PeerInfoPtr>(hop->node);
  auto id = peer ? typed_key_group_get(peer->node_ids, route.public_key.kind) : std::nullopt;
  // Received routes are refused without such an id, and own routes are built from registered peers.
  if (!id) panic("rtab", "private route first hop peer info has no node id of the route's crypto kind");
  return id;
}

PrivateRoute new_stub_private_route(const PublicKey& public_key, RouteNode node) {
  return PrivateRoute{public_key, RouteHop{std::move(node), std::nullopt}};
}

std::string private_route_display(const PrivateRoute& route) {
  std::string hops;
  if (std::holds_alternative<RouteHop>(route.hops)) {
    hops = "->" + typed_key_display(*private_route_first_hop_node(route));
  } else if (std::holds_alternative<RouteHopData>(route.hops)) {
    hops = "->?";
  }
  return "PR(" + typed_key_display(route.public_key) + "+" + hops + ")";
}

std::string debug_form(const RouteHopData& v, bool alternate) {
  return DebugStruct("RouteHopData", alternate)
      .field_debug("nonce", v.nonce)
      .field("blob", "len=" + std::to_string(v.blob.size()))
      .finish();
}

std::string debug_form(const RouteHop& v, bool alternate) {
  std::string node;
  if (const auto* id = std::get_if<NodeId>(&v.node)) {
    node = DebugTuple("NodeId", alternate).field_debug(*id).finish();
  } else {
    node = DebugTuple("PeerInfo", alternate).field_debug(std::get<PeerInfoPtr>(v.node)).finish();
  }
  return DebugStruct("RouteHop", alternate).field("node", node).field_debug("next_hop", v.next_hop).finish();
}

std::string debug_form(const PrivateRoute& v, bool alternate) {
  std::string hops;
  if (const auto* hop = std::get_if<RouteHop>(&v.hops)) {
    hops = DebugTuple("FirstHop", alternate).field_debug(*hop).finish();
  } else if (const auto* data = std::get_if<RouteHopData>(&v.hops)) {
    hops = DebugTuple("Data", alternate).field_debug(*data).finish();
  } else {
    hops = "Empty";
  }
  return DebugStruct("PrivateRoute", alternate).field_debug("public_key", v.public_key).field("hops", hops).finish();
}

std::string debug_form(const SafetyRoute& v, bool alternate) {
  std::string hops;
  if (const auto* data = std::get_if<RouteHopData>(&v.hops)) {
    hops = DebugTuple("Data", alternate).field_debug(*data).finish();
  } else {
    hops = DebugTuple("Private", alternate).field_debug(std::get<PrivateRoute>(v.hops)).finish();
  }
  return DebugStruct("SafetyRoute", alternate).field_debug("public_key", v.public_key).field("hops", hops).finish();
}

}  // namespace brisel
