#pragma once
// Private and safety routes, their hops and the encrypted hop data, in memory and on the wire.
// Each hop can read only its own layer: the next layer is a blob sealed under its nonce.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "brisel-core/src/rpc_processor/coders/node_info.hpp"

namespace brisel {

struct RouteHopData {
  Nonce nonce;
  Bytes blob;
  friend bool operator==(const RouteHopData&, const RouteHopData&) = default;
};

// The node of a hop: its id, or its whole peer info.
using RouteNode = std::variant<NodeId, PeerInfoPtr>;
bool route_node_eq(const RouteNode& a, const RouteNode& b);

struct RouteHop {
  RouteNode node;
  std::optional<RouteHopData> next_hop;
  friend bool operator==(const RouteHop& a, const RouteHop& b) {
    return route_node_eq(a.node, b.node) && a.next_hop == b.next_hop;
  }
};

struct PrivateRouteEmpty {
  friend bool operator==(const PrivateRouteEmpty&, const PrivateRouteEmpty&) = default;
};

struct PrivateRoute {
  PublicKey public_key;
  // FirstHop, Data (the remaining layer, sealed for the next hop) or Empty.
  std::variant<RouteHop, RouteHopData, PrivateRouteEmpty> hops;
  friend bool operator==(const PrivateRoute&, const PrivateRoute&) = default;
};

struct SafetyRoute {
  PublicKey public_key;
  // Data (the layer for the first hop) or Private (the receiver's private route).
  std::variant<RouteHopData, PrivateRoute> hops;
  friend bool operator==(const SafetyRoute&, const SafetyRoute&) = default;
};

RPCResult<RouteHop> decode_route_hop(const RPCReadContext& context, rpc_schema::RouteHop::Reader reader);
RPCResult<void> encode_route_hop(const RouteHop& hop, rpc_schema::RouteHop::Builder builder);
RPCResult<RouteHopData> decode_route_hop_data(rpc_schema::RouteHopData::Reader reader);
RPCResult<void> encode_route_hop_data(const RouteHopData& data, rpc_schema::RouteHopData::Builder builder);
RPCResult<PrivateRoute> decode_private_route(const RPCReadContext& context, rpc_schema::PrivateRoute::Reader reader);
RPCResult<void> encode_private_route(const PrivateRoute& route, rpc_schema::PrivateRoute::Builder builder);
RPCResult<SafetyRoute> decode_safety_route(const RPCReadContext& context, rpc_schema::SafetyRoute::Reader reader);
RPCResult<void> encode_safety_route(const SafetyRoute& route, rpc_schema::SafetyRoute::Builder builder);

// The route's first-hop node, if it has one, and a copy of the route without that hop. The input
// is left unchanged.
std::pair<std::optional<RouteNode>, PrivateRoute> split_private_route_first_hop(const PrivateRoute& route);

// Printable forms: "RouteHopData { nonce: ..., blob: len=N }" (the sealed bytes never print);
// the hop unions as their variant name with the content in parentheses, "Empty" alone.
std::string debug_form(const RouteHopData& v, bool alternate = false);
std::string debug_form(const RouteHop& v, bool alternate = false);
std::string debug_form(const PrivateRoute& v, bool alternate = false);
std::string debug_form(const SafetyRoute& v, bool alternate = false);

// The node id of the route's first hop, when its hops begin with one: the id itself, or the first
// hop peer info's id of the route's crypto kind (a peer info without one is a broken invariant).
std::optional<NodeId> private_route_first_hop_node(const PrivateRoute& route);
// A route naming just one node: that node as its first hop, with nothing after it.
PrivateRoute new_stub_private_route(const PublicKey& public_key, RouteNode node);
// "PR(BRS0:<key>+->BRS0:<first hop id>)"; "+->?" for sealed hops, "+" alone for none.
std::string private_route_display(const PrivateRoute& route);

}  // namespace brisel
