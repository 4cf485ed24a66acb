// The WatchValue traffic of outbound watches: the fanout that places or refreshes a watch on the
// nodes closest to a record key (each node's answer sorted into accepted, rejected or ignored and
// its verdict given to the fanout), and the single-node renewal and cancel questions.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

using namespace value_fanout;

// Asks nodes to hold a watch on a record and sorts their replies. A fanout runs one node call per
// candidate; each call records its node in a shared result under a mutex and returns a verdict and
// the peers it learned, which steer the fanout. When the run ends, the fanout's outcome and the
// collected lists are returned together. Renewal and cancel skip the fanout and put the same
// question to one node, where a missing answer is an error for the caller, not a verdict on the
// node.
constexpr std::string_view kWatchFanoutTarget = "watch";
// The largest number of subkey ranges one WatchValue question carries.
constexpr std::size_t kMaxWatchSubkeyRanges = 512;

// One instance per fanout, held by shared pointer by the run and each of its node calls, so it
// lasts as long as any call may still write. The mutex guards the result lists.
struct OutboundWatchValueContext {
  std::mutex mutex;
  OutboundWatchValueResult result;
};

// Empty when the question did not ask for its reply over a private route; otherwise the id under
// which value changes are expected.
std::optional<RouteId> reply_route_of(const WaitableReplyContext& context) {
  if (!context.opt_reply_private_route_ref) return std::nullopt;
  return context.opt_reply_private_route_ref->set_id();
}

NodeCallOutput watch_verdict(NodeCallDisposition d, PeerInfoList peers = {}) { return NodeCallOutput{std::move(peers), d}; }

// One candidate of the watch fanout: asked with the watch id it already holds, if any.
boost::asio::awaitable<RPCResult<NodeCallOutput>> watch_value_node_call(
    Env env, std::shared_ptr<OutboundWatchValueContext> ctx, RecordKey record_key, WatchQuestionParams params,
    std::shared_ptr<const std::map<NodeId, std::uint64_t>> watch_ids, RPCNodeRefPtr node) {
  // Only the opaque part of the record key goes into the question and the logs.
  const OpaqueRecordKey key = record_key.opaque_record_key();
  auto id = node_id_of_kind(*node, key.kind);
  // The id of the key's kind is needed to look up a held watch. A candidate without one is treated
  // as a broken assumption on this side, and the error returned is not a verdict on the node.
  if (!id) {
    BRISEL_ERROR_K(kStorTarget, env.log_key, "{}", kOptionUnwrapMessage);
    co_return Err(RPCError::internal(std::string(kOptionUnwrapMessage)));
  }
  // Left empty for a node that holds no watch yet, which asks for a new one; a found id asks that
  // node to refresh its own.
  std::optional<std::uint64_t> watch_id;
  if (auto it = watch_ids->find(*id); it != watch_ids->end()) watch_id = it->second;
  auto answered = co_await env.processor->rpc_call_watch_value(node_destination(node, params.safety_selection), key,
                                                               params.subkeys, params.expiration, params.count,
                                                               params.watcher, watch_id);
  if (!answered) {
    // Errors that are the caller's own fault or a shutdown stop the whole run. The rest concern
    // this one node, which is recorded as ignored while the others go on.
    if (error_ends_fanout(answered.error())) co_return Err(std::move(answered.error()));
    // A send or reply failure is about the node: it gave no usable answer.
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "WatchValue failed: {}", answered.error());
    // The lock is taken only after the awaited reply, never across a suspension: a coroutine may
    // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(ctx->mutex);
    ctx->result.ignored.push_back(node);
    co_return watch_verdict(NodeCallDisposition::Disqualified);
  }
  if (!answered->is_value()) {
    // Both outcomes land in the ignored list, but the fanout is told a timeout apart from other
    // failures.
    const bool timed_out = answered->is_timeout();
    std::lock_guard lock(ctx->mutex);
    ctx->result.ignored.push_back(node);
    co_return watch_verdict(timed_out ? NodeCallDisposition::Timeout : NodeCallDisposition::Disqualified);
  }
  auto& answer = **answered;
  WatchValueReply& reply = answer.reply;
  // Stands for the last branch, where the node refuses; the two accepting branches replace it.
  NodeCallDisposition d = NodeCallDisposition::Rejected;
  // Acceptance alone is not enough: an expiration of 0 means that the node holds no live watch.
  // Accepted with a nonzero expiration is the only case that enters the accepted list.
  if (reply.accepted && reply.expiration != 0) {
    BRISEL_DEBUG_K(kWatchFanoutTarget, env.log_key, "WatchValue accepted for {}: id={} expiration={} ({})",
                   typed_key_display(key), reply.watch_id, format_timestamp(reply.expiration), debug_form(node));
    std::lock_guard lock(ctx->mutex);
    ctx->result.accepted.push_back(
        AcceptedWatch{node, reply.watch_id, reply.expiration, reply_route_of(answer.reply_context)});
    d = NodeCallDisposition::Accepted;
  } else if (reply.accepted) {
    BRISEL_DEBUG_K(kWatchFanoutTarget, env.log_key, "WatchValue rejected for {}: id={} expiration={} ({})",
                   typed_key_display(key), reply.watch_id, format_timestamp(reply.expiration), debug_form(node));
    std::lock_guard lock(ctx->mutex);
    ctx->result.rejected.push_back(node);
    // The list and the verdict differ on purpose here: accepted with expiration 0 puts the node
    // among the rejected ones, yet the fanout hears Stale, not Rejected.
    d = NodeCallDisposition::Stale;
  } else {
    std::lock_guard lock(ctx->mutex);
    ctx->result.rejected.push_back(node);
  }
  BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "WatchValue fanout call returned peers {} ({})", reply.peers.size(),
                 debug_form(node));
  // The peers are passed on for all three verdicts, so even a refusing node helps to find closer
  // ones. They are moved out last, after the log line has read their count.
  co_return watch_verdict(d, std::move(reply.peers));
}

Destination single_node_destination(const RPCNodeRefPtr& node, const SafetySelection& safety) {
  return node_destination(node, safety);
}

}  // namespace

// This object's entries stay in front and the other's follow. Nothing is deduplicated, so a node
// present in both appears twice.
void OutboundWatchValueResult::merge(OutboundWatchValueResult other) {
  for (auto& a : other.accepted) accepted.push_back(std::move(a));
  for (auto& n : other.rejected) rejected.push_back(std::move(n));
  for (auto& n : other.ignored) ignored.push_back(std::move(n));
}

boost::asio::awaitable<APIResult<OutboundWatchValueOutcome>> outbound_watch_value(const BriselComponentRegistry& registry,
                                                                                 OutboundWatchValueRequest request) {
  auto env = env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  // A question no node can be asked fails the run before any is sent.
  if (request.params.subkeys.range_count() > kMaxWatchSubkeyRanges) {
    // The limit counts ranges, not subkeys: one range covering thousands of subkeys counts as 1,
    // 512 ranges pass and 513 fail.
    BRISEL_DEBUG_K(kWatchFanoutTarget, env->log_key, "WatchValue fanout error: {}", "WatchValueQ subkeys length too long");
    co_return Err(BriselAPIError::internal("WatchValueQ subkeys length too long"));
  }
  const OpaqueRecordKey key = request.record_key.opaque_record_key();
  const Counts counts = get_counts(env->processor->dht_tuning());
  auto init_nodes = known_node_refs(*env, request.known_nodes);
  auto ctx = std::make_shared<OutboundWatchValueContext>();
  auto call = new_call(*env, "outbound_watch_value", key, counts);
  // Moved once into a shared constant map, so concurrent node calls read it without a copy each
  // and without a lock.
  auto watch_ids = std::make_shared<const std::map<NodeId, std::uint64_t>>(std::move(request.watch_ids));
  // Everything is captured by value and handed to the node call by value, so each call's coroutine
  // owns its parameters and none refers back to this frame.
  call->node_routine = [env = *env, ctx, record_key = request.record_key, params = request.params,
                        watch_ids](RPCNodeRefPtr node) {
    return watch_value_node_call(env, ctx, record_key, params, watch_ids, std::move(node));
  };
  // There is no rule of its own about accepted watches: the run stops as soon as the engine
  // reports any kind other than Incomplete.
  call->check_done = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  auto ran = co_await fanout_call_run(std::move(call), std::move(init_nodes), std::move(request.stop), false);
  // On an error the lists gathered so far are not returned. Timeout or exhaustion is not an error
  // here: it is a kind in the outcome, and the lists still come with it.
  if (!ran) {
    BRISEL_DEBUG_K(kWatchFanoutTarget, env->log_key, "WatchValue fanout error: {}", ran.error());
    co_return Err(rpc_error_to_api_error(ran.error()));
  }
  OutboundWatchValueOutcome out;
  out.fanout = to_value_result(*ran, key.kind);
  BRISEL_DEBUG_K(kDhtTarget, env->log_key, "WatchValue Fanout: {}", fanout_result_long(out.fanout));
  // Copied under the lock rather than moved out, because the context is shared with the node calls
  // and this function is not its only owner.
  std::lock_guard lock(ctx->mutex);
  out.result = ctx->result;
  co_return out;
}

boost::asio::awaitable<APIResult<OutboundWatchValueResult>> outbound_watch_value_change(
    const BriselComponentRegistry& registry, OpaqueRecordKey key, WatchQuestionParams params, RPCNodeRefPtr node,
    std::uint64_t watch_id) {
  // A count of 0 is how a cancel is expressed in the question, so it is refused here before
  // anything is sent; otherwise a change could silently end the watch.
  if (params.count == 0) co_return Err(BriselAPIError::internal("cancel should be done with outbound_watch_value_cancel"));
  auto env = env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  auto answered = co_await env->processor->rpc_call_watch_value(single_node_destination(node, params.safety_selection), key,
                                                                params.subkeys, params.expiration, params.count,
                                                                params.watcher, watch_id);
  if (!answered) co_return Err(rpc_error_to_api_error(answered.error()));
  if (!answered->is_value()) {
    // No value exists at this point, so the cast only carries the failure over and its target type
    // does not matter. The error side is then what the caller gets.
    auto failed = network_result_to_api_result(answered->template cast<int>());
    co_return Err(std::move(failed.error()));
  }
  auto& answer = **answered;
  const WatchValueReply& reply = answer.reply;
  OutboundWatchValueResult out;
  if (!reply.accepted) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "WatchValue change failed: id={} ({})", reply.watch_id, debug_form(node));
    out.rejected.push_back(node);
    co_return out;
  }
  if (reply.expiration != 0) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "WatchValue renewed: id={} expiration={} ({})", watch_id,
                   format_timestamp(reply.expiration), debug_form(node));
  } else {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "WatchValue not renewed: id={} ({})", watch_id, debug_form(node));
  }
  // A reply accepted with expiration 0 is listed as accepted here, while the fanout would list it
  // as rejected. The caller must read the expiration to tell a renewed watch from an ended one.
  out.accepted.push_back(AcceptedWatch{node, reply.watch_id, reply.expiration, reply_route_of(answer.reply_context)});
  co_return out;
}

boost::asio::awaitable<APIResult<bool>> outbound_watch_value_cancel(const BriselComponentRegistry& registry,
                                                                   OpaqueRecordKey key, SafetySelection safety,
                                                                   KeyPair watcher, std::uint64_t watch_id,
                                                                   RPCNodeRefPtr node) {
  auto env = env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  // No subkeys, expiration 0 and count 0 together with an existing id form the cancel question.
  // The watcher's key pair goes along because the question is signed by the watcher.
  auto answered = co_await env->processor->rpc_call_watch_value(single_node_destination(node, safety), key,
                                                                ValueSubkeyRangeSet{}, 0, 0, std::move(watcher), watch_id);
  if (!answered) co_return Err(rpc_error_to_api_error(answered.error()));
  if (!answered->is_value()) {
    auto failed = network_result_to_api_result(answered->template cast<int>());
    co_return Err(std::move(failed.error()));
  }
  const WatchValueReply& reply = (*answered)->reply;
  // Both replies are usable answers: false only says that the node had no such watch, so the
  // caller can drop its record of it in either case.
  if (reply.accepted) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "Outbound watch cancelled: id={} ({})", reply.watch_id, debug_form(node));
    co_return true;
  }
  BRISEL_DEBUG_K(kStorTarget, env->log_key, "Outbound watch id did not exist: id={} ({})", watch_id, debug_form(node));
  co_return false;
}

}  // namespace brisel
