#pragma once
// Where an outbound operation goes, and the questions the send paths put to it: its safety
// selection, the node and routing domain an unsafe send goes to, the key it is addressed to, and
// the reply target a question asks its answer to come back to. Also the route store as the RPC
// layer sees it (selection, assembly and compilation of routes, and the counted references to
// the routes a send used), through a narrow interface the routing table's store implements.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/coders/private_safety_route.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/rpc_processor/rpc_message.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_ref.hpp"
#include "brisel-tools/src/network_result.hpp"

namespace brisel {

class BriselComponentRegistry;

struct DestinationDirect {
  RPCNodeRefPtr node;
  SafetySelection safety_selection;
};
// A node reached through exactly this dial info (a relay's); always Unsafe(PreferUnordered).
struct DestinationDialInfo {
  DialInfo dial_info;
  RPCNodeRefPtr node;
};
struct DestinationPrivateRoute {
  std::shared_ptr<const PrivateRoute> private_route;
  SafetySelection safety_selection;
};
// A node reached over exactly this flow, the one its question (or its watch) came in on; always
// unsafe. The node's newest flow may be another: a datagram forged in its name moves that one.
struct DestinationFlow {
  Flow flow;
  RPCNodeRefPtr node;
  OverFlowSend kind = OverFlowSend::Answer;
};

struct Destination {
  std::variant<DestinationDirect, DestinationDialInfo, DestinationPrivateRoute, DestinationFlow> value;

  static Destination direct(RPCNodeRefPtr node, SafetySelection safety = Sequencing::PreferUnordered) {
    return {DestinationDirect{std::move(node), std::move(safety)}};
  }
  static Destination relay(DialInfo dial_info, RPCNodeRefPtr node) {
    return {DestinationDialInfo{std::move(dial_info), std::move(node)}};
  }
  static Destination private_route(std::shared_ptr<const PrivateRoute> route, SafetySelection safety) {
    return {DestinationPrivateRoute{std::move(route), std::move(safety)}};
  }
  static Destination over_flow(Flow flow, RPCNodeRefPtr node, OverFlowSend kind = OverFlowSend::Answer) {
    return {DestinationFlow{std::move(flow), std::move(node), kind}};
  }
};

// "Direct { node: ..., safety_selection: ... }", "DialInfo { ... }", "PrivateRoute { ... }",
// "Flow { flow: ..., node: ... }".
std::string debug_form(const Destination& d, bool alternate = false);
// The form log lines print: "<node>+<sequencing>[/<filter>]", "<node id>%SR(<spec>)",
// "<node id>@<dial info>", "<node id>~<flow>", "PR%<route key>" or "PR%<route key>%SR(<spec>)";
// the alternate form is passed on to every part.
std::string destination_display(const Destination& d, bool alternate = false);
// "hops=N,<stability>,<sequencing>,pref=<route>"; the alternate form lists only what differs
// from the usual choice ("#N", "low", the sequencing, "@<route>"), and may be empty.
std::string safety_spec_display(const SafetySpec& spec, bool alternate = false);

// A stub route: its hops are a first hop without a next hop.
bool private_route_is_stub(const PrivateRoute& route);

// What a remote writer or watcher is recorded under.
struct DestinationTarget {
  std::variant<NodeId, RouteId> value;
};

// A counted reference to one route set (an own allocated route, or a remote private route) and
// the key used within it. The count of that key goes up while the reference lives and down, never
// below zero, when it goes.
class RouteUseCount {
 public:
  void acquire() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Lowers the count unless it already reads zero.
  void release();
  std::uint64_t count() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

class RouteRef {
 public:
  RouteRef(RouteId set_id, PublicKey route_key, std::shared_ptr<RouteUseCount> count);
  RouteRef(const RouteRef& o);
  RouteRef(RouteRef&& o) noexcept = default;
  RouteRef& operator=(const RouteRef&) = delete;
  RouteRef& operator=(RouteRef&&) = delete;
  ~RouteRef();

  const RouteId& set_id() const { return set_id_; }
  const PublicKey& route_key() const { return route_key_; }

 private:
  RouteId set_id_;
  PublicKey route_key_;
  std::shared_ptr<RouteUseCount> count_;
};
using AllocatedRouteRef = RouteRef;
using RemoteRouteRef = RouteRef;
using RouteRefPtr = std::shared_ptr<const RouteRef>;

// "Some(RouteRef { set_id: ..., route_key: ... })" or "None".
std::string debug_form(const RouteRefPtr& r, bool alternate = false);

// What route compilation yields: the secret the private route's key is agreed with, the safety
// route for the wire, and the node the envelope goes to.
struct CompiledRoute {
  SecretKey secret;
  std::shared_ptr<const SafetyRoute> safety_route;
  RPCNodeRefPtr first_hop;
};

struct RouteSelection {
  std::vector<PublicKey> public_keys;
  RouteId id;
};

// What a send or a route end answers when the node runs without a route store.
inline constexpr std::string_view kRouteStoreUnavailable = "route store is not available";

class RPCRouteStore {
 public:
  virtual ~RPCRouteStore() = default;
  // An own private route set matching the safety selection and avoiding the listed nodes, found or allocated.
  virtual boost::asio::awaitable<APIResult<RouteSelection>> find_or_allocate_private_route(
      CryptoKind kind, SafetySpec spec, bool lengthen, std::vector<NodeId> avoid) = 0;
  // The private route of an own route key, sealed hop inside hop.
  virtual boost::asio::awaitable<APIResult<std::shared_ptr<const PrivateRoute>>> assemble_own_private_route(
      PublicKey key) = 0;
  // A safety route in front of the private route; a reply expected over an own private route
  // (`reply_private_route`) leaves over that route's own set.
  virtual boost::asio::awaitable<APIResult<std::shared_ptr<const CompiledRoute>>> compile_safety_route(
      SafetySelection safety, std::shared_ptr<const PrivateRoute> private_route,
      std::optional<PublicKey> reply_private_route) = 0;
  virtual std::optional<RouteId> lookup_route_id_by_key(const PublicKey& key) const = 0;
  virtual bool remote_route_knows_our_node_info(const PublicKey& key, const PeerInfo& published) = 0;
  virtual APIResult<RouteId> import_remote_private_route(std::shared_ptr<const PrivateRoute> route) = 0;
  virtual std::optional<AllocatedRouteRef> allocated_route_ref_by_key(const PublicKey& key) = 0;
  // Only when the remote set was used less than 300 s ago; taking it counts as a use.
  virtual std::optional<RemoteRouteRef> remote_route_ref_by_key(const PublicKey& key) = 0;

  // Route statistics, each under the route's own lock.
  // A message received over the own private route with this key; any other key records nothing.
  virtual void record_route_question_received(const PublicKey& route_key, Timestamp ts, std::uint64_t bytes) = 0;
  // A message received over the sender's route with this key: counted on the route set the store
  // holds for it (a remote route it has imported, or an own one); an unknown key records nothing.
  virtual void record_sender_route_question_received(const PublicKey& route_key, Timestamp ts,
                                                     std::uint64_t bytes) = 0;
  virtual void record_route_send_failed(const RouteRef& route, SequenceOrdering ordering) = 0;
  virtual void record_route_sent(const RouteRef& route, SequenceOrdering ordering, Timestamp send_ts,
                                 std::uint64_t bytes) = 0;
  // Bytes sent to a remote route over one of the own safety routes.
  virtual void record_remote_route_safety_bytes(const RouteRef& remote, const PublicKey& safety_key,
                                                std::uint64_t bytes) = 0;
  // An answer arrived over an own route; the route's average latency.
  virtual TimestampDuration record_route_answer_received(const RouteRef& route, Timestamp recv_ts, std::uint64_t bytes,
                                                         std::optional<SequenceOrdering> ordering) = 0;
  virtual void record_route_latency(const RouteRef& route, TimestampDuration latency) = 0;
  // An answer arrived over a remote private route; the route store's refusal text when it no
  // longer knows the route.
  virtual Result<void, std::string> record_remote_route_answer(const RouteRef& remote, TimestampDuration latency) = 0;
  virtual void record_route_question_lost(const RouteRef& route, std::optional<SequenceOrdering> ordering) = 0;
  // Queues an out-of-band test of a route whose question was lost.
  virtual void schedule_route_test(const RouteRef& route) = 0;
  // The hop nodes of an own route, the known nodes of a remote one.
  virtual std::vector<NodeId> route_node_ids(const RouteRef& route) const = 0;

  // The end of a route: checks the routed operation (the private route's hop signatures), opens
  // its data with the secret agreed with the safety route's key, and queues it as a safety-routed
  // (the private route is this node's own key) or private-routed message. The Route statement
  // came straight over `direct`; `route_op_id` is its operation id.
  virtual boost::asio::awaitable<RPCResult<NetworkResult<void>>> receive_routed_operation(
      RPCMessageHeaderDetailDirect direct, RoutedOperation operation, PublicKey safety_route_key,
      PublicKey private_route_key, std::uint64_t route_op_id) = 0;
};

// The queries of a destination.
SafetySelection destination_safety_selection(const Destination& d);
std::optional<NodeIdGroup> destination_node_ids(const Destination& d);
class RPCRoutingTableAccess;
// The key the target is addressed by: the target node's key in the routing domain it is reached
// in (for a dial info, the domain of the dial info's address), or the private route's key.
RPCResult<PublicKey> destination_recipient_key(const Destination& d, const RPCRoutingTableAccess& table);

// Unsafe routing information: absent for a send through a safety route; otherwise the node the
// envelope is addressed to (none for a private route) and its routing domain (none: unreachable).
struct UnsafeRoutingInfo {
  RPCNodeRefPtr node;
  std::optional<RoutingDomain> routing_domain;
};
std::optional<UnsafeRoutingInfo> destination_routing_domain(const Destination& d, const RPCRoutingTableAccess& table);
RPCResult<DestinationTarget> destination_target(const Destination& d, RPCRouteStore* store);

// The answer's way back for a question to `d`: the sender, or a private route of this node.
boost::asio::awaitable<RPCResult<NetworkResult<RespondTo>>> reply_target_for_destination(
    const BriselComponentRegistry& registry, Destination d);

// A route store failure on the reply target's way: Timeout as the outcome, TryAgain and
// Unimplemented as the RPC kinds of the same names, anything else Internal with its text.
template <class T>
RPCResult<NetworkResult<T>> map_route_store_error(const BriselAPIError& e) {
  switch (e.kind()) {
    case BriselAPIError::Kind::Timeout: return NetworkResult<T>::timeout();
    case BriselAPIError::Kind::TryAgain: return Err(RPCError::try_again(e.message()));
    case BriselAPIError::Kind::Unimplemented: return Err(RPCError::unimplemented(e.message()));
    default: return Err(RPCError::internal(e.to_string()));
  }
}

}  // namespace brisel
