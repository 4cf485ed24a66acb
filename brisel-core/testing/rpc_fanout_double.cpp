#include "brisel-core/testing/rpc_fanout_double.hpp"

#include "brisel-core/testing/log_capture.hpp"

#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_queue.hpp"
#include "brisel-core/src/rpc_processor/rpc_node_services.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel::testing {

boost::asio::awaitable<RPCResult<FanoutResult>> OneLaneFanoutRunner::run(FanoutCall call, StopToken stop, bool) {
  std::vector<RPCNodeRefPtr> seeds;
  {
    std::lock_guard lock(script_->mutex);
    ++script_->runs;
    seeds = script_->seeds;
  }
  if (seeds.size() > call.seed_count) seeds.resize(call.seed_count);
  auto clock = clock_;
  FanoutQueue queue(call.label, "", CRYPTO_KIND_BRS0, fanout_distance_sort(call.key), call.consensus_count,
                    call.node_count, std::nullopt, [clock] { return clock(); });
  queue.set_max_nodes(call.max_queue_nodes);
  queue.add(seeds, clock());
  auto table = required_component_as<RPCRoutingTableAccess>(registry());
  if (call.check_done(FanoutResult{FanoutResultKind::Incomplete, {}, {}}) == FanoutCheckDone::DoneStopAll) co_return FanoutResult{FanoutResultKind::Consensus, {}, {}};
  std::uint64_t last_activity = clock();
  for (;;) {
    if (stop.stop_requested()) co_return Err(RPCError::ignore("fanout cancelled"));
    if (clock() - last_activity > call.timeout_us) {
      queue.all_unfinished_to_timeout(clock());
      co_return FanoutResult{FanoutResultKind::Timeout, {}, {}};
    }
    auto receiver = queue.request_work("lane#0");
    // The 100 ms step: a queue with nothing to hand out is looked at again after it.
    auto work = co_await timeout(100, receiver.recv());
    if (!work || !*work) {
      queue.update(clock());
      continue;
    }
    RPCNodeRefPtr node = (*work)->node_ref;
    {
      std::lock_guard lock(script_->mutex);
      ++script_->calls;
    }
    auto out = co_await call.call_routine(node);
    if (!out) co_return Err(std::move(out.error()));
    std::vector<RPCNodeRefPtr> found;
    for (const auto& pi : out->peers) {
      if (!call.node_filter(pi)) continue;
      if (auto r = table->register_node_with_peer_info(pi); r && *r) found.push_back(*r);
    }
    const std::uint64_t now = clock();
    switch (out->outcome) {
      case FanoutNodeOutcome::Timeout: queue.timeout(node, now); break;
      case FanoutNodeOutcome::Rejected: queue.rejected(node, now); break;
      default:
        queue.accepted(node, now);
        last_activity = now;
        break;
    }
    queue.add(found, now);
    {
      std::lock_guard lock(script_->mutex);
      script_->max_queue_len = std::max(script_->max_queue_len, queue.len());
      ++script_->handled;
    }
    test_notifier().notify();
    if (call.check_done(FanoutResult{FanoutResultKind::Consensus, {}, {}}) == FanoutCheckDone::DoneStopAll) {
      co_return FanoutResult{FanoutResultKind::Consensus, {}, {}};
    }
  }
}

boost::asio::awaitable<RPCResult<NetworkResult<std::vector<PeerInfoPtr>>>> rpc_test_find_node(
    RPCProcessor& processor, Destination destination, NodeId node_id, std::vector<Capability> capabilities) {
  using Out = NetworkResult<std::vector<PeerInfoPtr>>;
  auto entered = processor.enter();
  if (!entered) co_return Err(std::move(entered.error()));
  auto target = co_await reply_target_for_destination(processor.registry(), destination);
  if (!target) co_return Err(std::move(target.error()));
  if (!target->is_value()) co_return target->template cast<std::vector<PeerInfoPtr>>();
  auto detail = RPCOperationFindNodeQ::create(HashCoordinate{node_id.kind, BareHashCoordinate(node_id.value.view())},
                                              std::move(capabilities));
  if (!detail) co_return Err(std::move(detail.error()));
  // Built apart: an aggregate temporary inside the awaited call is destroyed twice by the compiler
  // in use.
  RPCQuestion question{std::move(**target), RPCQuestionDetail{std::move(*detail)}};
  auto reply = co_await processor.question(std::move(destination), std::move(question));
  if (!reply) co_return Err(std::move(reply.error()));
  if (!reply->is_value()) co_return reply->template cast<std::vector<PeerInfoPtr>>();
  auto answer = co_await processor.wait_for_reply(std::move(**reply), "FindNodeQ");
  if (!answer) co_return Err(std::move(answer.error()));
  if (!answer->is_value()) co_return answer->template cast<std::vector<PeerInfoPtr>>();
  const auto* a = std::get_if<RPCAnswer>(&(*answer)->value.operation.kind.value);
  if (!a) co_return Out::invalid_message("not an answer");
  const auto* found = std::get_if<RPCOperationFindNodeA>(&a->detail.value);
  if (!found) co_return Out::invalid_message("not a find_node answer");
  co_return Out::value(std::vector<PeerInfoPtr>(found->peers.begin(), found->peers.end()));
}

RPCOperationHandler find_node_handler(std::weak_ptr<RPCProcessor> processor,
                                      std::function<std::vector<PeerInfoPtr>()> peers) {
  return [processor, peers](RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    auto rpc = processor.lock();
    if (!rpc) co_return Err(RPCError::try_again("not started up"));
    auto detail = RPCOperationFindNodeA::create(PeerInfoList(peers()));
    if (!detail) co_return Err(std::move(detail.error()));
    RPCAnswer answer{RPCAnswerDetail{std::move(*detail)}};
    co_return co_await rpc->answer(std::move(message), std::move(answer));
  };
}

}  // namespace brisel::testing
