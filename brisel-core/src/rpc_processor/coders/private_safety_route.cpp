#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"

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

}  // namespace brisel
