// The node search: the routing table first, then a fanout of FindNode questions over the nodes
// closest to the id that ends once the table holds the node usable. The search never reads the
// answers; the fanout registers the peers they name.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace {

struct FoundNode {
  std::mutex mutex;
  RPCNodeRefPtr node;
};

}  // namespace

boost::asio::awaitable<RPCResult<RPCNodeRefPtr>> RPCProcessor::public_internet_peer_search(
    NodeId node_id, SafetySelection safety_selection) {
  auto entered = startup_context_->startup_lock.enter();
  if (!entered) co_return Err(RPCError::try_again(fmt::format("not started up: {}", entered.error())));
  auto table = required_component_as<RPCRoutingTableAccess>(registry());

  auto looked_up = table->lookup_node_ref(node_id);
  if (!looked_up) co_return Err(RPCError::internal(looked_up.error()));
  RPCNodeRefPtr fallback = std::move(*looked_up);
  if (fallback && fallback->is_usable(get_monotonic_timestamp())) co_return fallback;

  auto found = std::make_shared<FoundNode>();
  const std::weak_ptr<RPCProcessor> weak_self =
      std::dynamic_pointer_cast<RPCProcessor>(registry().lookup<RPCProcessor>());
  FindNodeCall find_node = find_node_;
  FanoutCall call;
  call.label = fmt::format("public_internet_peer_search({})", get_unique_timestamp());
  call.key = HashCoordinate{node_id.kind, BareHashCoordinate(node_id.value.view())};
  call.node_filter = [](const PeerInfoPtr&) { return true; };
  call.call_routine = [weak_self, find_node, node_id,
                       safety_selection](RPCNodeRefPtr n) -> boost::asio::awaitable<RPCResult<FanoutCallOutput>> {
    auto self = weak_self.lock();
    if (!self) co_return Err(RPCError::try_again("not started up"));
    if (!find_node) co_return Err(RPCError::unimplemented("find node is not available"));
    auto filtered = n->with_filter(RoutingDomainSet::from_bits(RoutingDomainSet::bit(RoutingDomain::PublicInternet)),
                                   ProtocolTypeSet::all(), AddressTypeSet::all(), Sequencing::PreferUnordered);
    Destination destination = Destination::direct(std::move(filtered), safety_selection);
    auto answered = co_await find_node(*self, std::move(destination), node_id, std::vector<Capability>());
    if (!answered) co_return Err(std::move(answered.error()));
    if (answered->is_timeout()) co_return FanoutCallOutput{{}, FanoutNodeOutcome::Timeout};
    if (!answered->is_value()) co_return FanoutCallOutput{{}, FanoutNodeOutcome::Rejected};
    co_return FanoutCallOutput{std::move(**answered), FanoutNodeOutcome::Accepted};
  };
  call.check_done = [table, node_id, found](const FanoutResult&) {
    auto r = table->lookup_node_ref(node_id);
    if (!r || !*r) return FanoutCheckDone::NotDone;
    if (!(*r)->is_usable(get_monotonic_timestamp())) return FanoutCheckDone::NotDone;
    std::lock_guard lock(found->mutex);
    found->node = std::move(*r);
    return FanoutCheckDone::DoneStopAll;
  };
  call.seed_count = dht_.max_find_node_count;
  call.lanes = dht_.resolve_node_fanout;
  call.consensus_count = 0;
  call.node_count = 0;
  call.timeout_us = std::uint64_t{dht_.resolve_node_timeout_ms} * 1000;
  // Peers keep naming peers: the queue keeps only the closest, and the whole run is bounded.
  call.max_queue_nodes = kPeerSearchMaxQueueNodes;

  auto stop = startup_context_->startup_lock.stop_token();
  if (!stop) co_return Err(RPCError::ignore("shutting down"));
  auto runner = lookup_component_as<FanoutRunner>(registry());
  if (!runner) co_return Err(RPCError::unimplemented("fanout is not available"));

  const std::uint64_t run_limit_ms = std::uint64_t{dht_.resolve_node_timeout_ms} * 3;
  auto ran = co_await brisel::timeout(static_cast<std::uint32_t>(std::min<std::uint64_t>(run_limit_ms, 0xffffffffu)),
                              runner->run(std::move(call), *stop, true));
  if (!ran) co_return fallback;
  if (!*ran) co_return Err(std::move(ran->error()));
  if ((*ran)->kind == FanoutResultKind::Timeout) co_return fallback;
  std::lock_guard lock(found->mutex);
  if (found->node) co_return std::move(found->node);
  co_return fallback;
}

}  // namespace brisel
