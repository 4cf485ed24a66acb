// The node search: the routing table first, then a fanout of FindNode questions over the nodes
// closest to the id that ends once the table holds the node usable. The search never reads the
// answers; the fanout registers the peers they name. The fanout bounds the queue and the run.
// A watcher's notification searches only for a watcher that has answered this node: anyone can
// place a watch in a fresh id's name, and each change would otherwise start a search of its own.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

namespace {

struct FoundNode {
  std::mutex mutex;
  RPCNodeRefPtr node;
};

}  // namespace

boost::asio::awaitable<RPCResult<RPCNodeRefPtr>> RPCProcessor::public_internet_peer_search(
    NodeId node_id, SafetySelection safety_selection) {
  auto entered = enter();
  if (!entered) co_return Err(std::move(entered.error()));
  auto table = required_component_as<RPCRoutingTableAccess>(registry());

  auto looked_up = table->lookup_node_ref(node_id);
  if (!looked_up) co_return Err(RPCError::internal(looked_up.error()));
  RPCNodeRefPtr fallback = std::move(*looked_up);
  if (fallback && fallback->is_usable(get_monotonic_timestamp())) co_return fallback;

  if (auto own = table->own_node_id(node_id.kind); own && *own == node_id) {
    co_return Err(RPCError::network("can't search for own node id"));
  }

  auto found = std::make_shared<FoundNode>();
  auto call = std::make_shared<FanoutCall>();
  call->name = fmt::format("public_internet_peer_search({})", get_unique_timestamp());
  call->routing_table = table;
  call->hash_coordinate = HashCoordinate{node_id.kind, BareHashCoordinate(node_id.value.view())};
  call->node_info_filter = [](const PeerInfoPtr&) { return true; };
  // The processor outlives the search: the search holds its startup lock until the run ends.
  call->node_routine = [this, node_id, safety_selection](RPCNodeRefPtr n)
      -> boost::asio::awaitable<RPCResult<NodeCallOutput>> {
    auto filtered = n->with_filter(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
                                   ProtocolTypeSet::all(), AddressTypeSet::all(), n->sequencing());
    Destination destination = Destination::direct(std::move(filtered), safety_selection);
    // Built apart: a temporary inside the awaited call is destroyed twice by the compiler in use.
    HashCoordinate key{node_id.kind, BareHashCoordinate(node_id.value.view())};
    std::vector<Capability> none;
    auto answered = co_await rpc_call_find_node(std::move(destination), std::move(key), std::move(none));
    if (!answered) co_return Err(std::move(answered.error()));
    if (answered->is_timeout()) co_return NodeCallOutput{{}, NodeCallDisposition::Timeout};
    if (!answered->is_value()) co_return NodeCallOutput{{}, NodeCallDisposition::Rejected};
    co_return NodeCallOutput{std::move((*answered)->peers), NodeCallDisposition::Accepted};
  };
  call->check_done = [table, node_id, found](const FanoutResult&) {
    auto r = table->lookup_node_ref(node_id);
    if (!r || !*r) return FanoutDoneResult::Continue;
    if (!(*r)->is_usable(get_monotonic_timestamp())) return FanoutDoneResult::Continue;
    std::lock_guard lock(found->mutex);
    found->node = std::move(*r);
    return FanoutDoneResult::Terminate;
  };
  call->node_count = dht_.max_find_node_count;
  call->fanout = dht_.resolve_node_fanout;
  call->consensus_count = 0;
  call->consensus_width = 0;
  call->timeout_us = std::uint64_t{dht_.resolve_node_timeout_ms} * 1000;
  call->rpc_timeout_ms = static_cast<std::uint32_t>(timeout() / 1000);
  call->routing_domain = RoutingDomain::PublicInternet;
  call->log_key = std::string(log_key());
  call->clock = fanout_clock_;

  auto stop = startup_context_->startup_lock.stop_token();
  if (!stop) co_return Err(RPCError::ignore("shutting down"));
  auto ran = co_await fanout_call_run(std::move(call), {}, *stop, true);
  if (!ran) co_return Err(std::move(ran.error()));
  if (ran->kind == FanoutResultKind::Timeout) co_return fallback;
  std::lock_guard lock(found->mutex);
  if (found->node) co_return std::move(found->node);
  co_return fallback;
}

boost::asio::awaitable<RPCResult<RPCNodeRefPtr>> RPCProcessor::watcher_node_search(NodeId node_id,
                                                                                 std::optional<Flow> watch_flow,
                                                                                 SafetySelection safety_selection) {
  {
    auto entered = enter();
    if (!entered) co_return Err(std::move(entered.error()));
    auto looked_up = required_component_as<RPCRoutingTableAccess>(registry())->lookup_node_ref(node_id);
    if (!looked_up) co_return Err(RPCError::internal(looked_up.error()));
    if (*looked_up) co_return std::move(*looked_up);
    // A stream's address cannot be forged, and the watcher reached this node over it: it is told
    // over that stream, the node made as the receive path makes an unknown sender's, never searched
    // for. Should the stream have closed, a node with no peer info goes nowhere.
    if (watch_flow && watch_flow->remote.protocol_type != ProtocolType::UDP) {
      auto made = required_component_as<RPCRoutingTableAccess>(registry())->register_node_with_id(node_id);
      if (!made) co_return Err(RPCError::internal(made.error()));
      co_return std::move(*made);
    }
  }
  bool answered = false;
  if (watch_flow) {
    const SocketAddress& at = watch_flow->remote.socket_address;
    answered = watch_flow->remote.protocol_type == ProtocolType::UDP ? has_answered_at(node_id, at)
                                                                      : has_answered_at_host(node_id, at.address);
  }
  if (!answered) {
    BRISEL_DEBUG_K(kRpcTarget, log_key(), "no node search for watcher {}: not held, and it never answered this node{}",
                   typed_key_display(node_id),
                   watch_flow ? " at " + watch_flow->remote.socket_address.address.to_string() : std::string());
    co_return RPCNodeRefPtr{};
  }
  co_return co_await public_internet_peer_search(std::move(node_id), std::move(safety_selection));
}

}  // namespace brisel
