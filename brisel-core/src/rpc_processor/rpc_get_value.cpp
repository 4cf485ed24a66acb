// The GetValue fanout: one question per node for one subkey, the newest valid value kept in the
// shared context (first value for a sequence number stays), the descriptor adopted from the first
// node that returns a valid one, and the node's verdict back to the fanout.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

using namespace value_fanout;

struct OutboundGetValueContext {
  std::mutex mutex;
  std::optional<DHTSchema> schema;
  std::shared_ptr<const SignedValueData> value;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

struct GetValueAnswer {
  bool accepted = false;
  std::optional<SignedValueData> value;
  PeerInfoList peers;
  std::optional<SignedValueDescriptor> descriptor;
};

// The question to one node and the checks of its answer's kind and peers, after the call's
// prologue.
boost::asio::awaitable<RPCResult<NetworkResult<GetValueAnswer>>> get_value_call_body(Env env, Destination dest,
                                                                                     OpaqueRecordKey key,
                                                                                     ValueSubkey subkey,
                                                                                     DescriptorMode mode, NodeId target,
                                                                                     FanoutWindDown::Hold sending) {
  using Out = NetworkResult<GetValueAnswer>;
  const bool want_descriptor = !mode.has_value();
  std::string text;
  if (question_text_wanted()) {
    text = fmt::format("OUT ==> GetValueQ({} #{}{}) => {}", typed_key_display(key), subkey,
                       want_descriptor ? "+wantdesc" : "", destination_display(dest, true));
  }
  auto context = std::make_shared<const QuestionContext>(QuestionContext{ValidateGetValueContext{key, std::move(mode), subkey}});
  RPCQuestionDetail detail{RPCOperationGetValueQ{key, subkey, want_descriptor}};
  auto exchanged = co_await env.processor->dht_question_exchange(dest, std::move(detail), std::move(context),
                                                                 std::nullopt, std::move(text), std::move(sending));
  if (!exchanged) co_return Err(std::move(exchanged.error()));
  if (!exchanged->is_value()) co_return exchanged->template cast<GetValueAnswer>();
  auto* a = std::get_if<RPCOperationGetValueA>(&(*exchanged)->answer.value);
  if (!a) co_return Out::invalid_message("not a getvalue answer");
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, env.log_key, "OUT <== GetValueA({} #{}{}{}{} peers={}) <= {}", typed_key_display(key),
                   subkey, a->value ? " " + signed_value_data_text(*a->value) : std::string(),
                   a->accepted ? " +accept" : "", a->descriptor ? " +desc" : "", a->peers.size(), destination_display(dest));
  }
  if (auto refused = check_answer_peers(env, target, key, a->peers)) co_return refused->template cast<GetValueAnswer>();
  co_return Out::value(GetValueAnswer{a->accepted, std::move(a->value), std::move(a->peers), std::move(a->descriptor)});
}

boost::asio::awaitable<RPCResult<NetworkResult<GetValueAnswer>>> rpc_call_get_value(const Env& env, Destination dest,
                                                                                    OpaqueRecordKey key,
                                                                                    ValueSubkey subkey,
                                                                                    DescriptorMode mode) {
  auto prologue = call_prologue(*env.processor, dest, key, "Never send get value requests over private routes");
  if (!prologue) co_return Err(std::move(prologue.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted. The body holds its own copy of the components.
  auto body = get_value_call_body(env, std::move(dest), std::move(key), subkey, std::move(mode), prologue->second,
                                  FanoutWindDown::hold(env.processor->fanout_wind_down()));
  auto spawned = rpc_spawn_and_await<NetworkResult<GetValueAnswer>>(std::move(prologue->first), std::move(body),
                                                                    env.processor->run_stop_token());
  co_return co_await std::move(spawned);
}

NodeCallOutput verdict(NodeCallDisposition d, PeerInfoList peers = {}) { return NodeCallOutput{std::move(peers), d}; }

// The value rule: the first value for a sequence number stays; a greater number replaces it.
NodeCallDisposition fold_get_value(OutboundGetValueContext& ctx, std::shared_ptr<const SignedValueData> value) {
  if (!ctx.value) {
    ctx.value = std::move(value);
    return NodeCallDisposition::Accepted;
  }
  const auto old_seq = seq_of(*ctx.value);
  const auto new_seq = seq_of(*value);
  if (seq_less(old_seq, new_seq)) {
    ctx.value = std::move(value);
    return NodeCallDisposition::AcceptedSupersede;
  }
  if (old_seq == new_seq && ctx.value->value_data == value->value_data) return NodeCallDisposition::Accepted;
  return NodeCallDisposition::Stale;
}

boost::asio::awaitable<RPCResult<NodeCallOutput>> outbound_get_value_call(
    Env env, std::shared_ptr<OutboundGetValueContext> ctx, OpaqueRecordKey key, ValueSubkey subkey,
    SafetySelection safety, RPCNodeRefPtr node) {
  DescriptorMode mode;
  {
    std::lock_guard lock(ctx->mutex);
    if (ctx->descriptor) mode = *ctx->descriptor;
  }
  auto answered = co_await rpc_call_get_value(env, node_destination(node, safety), key, subkey, std::move(mode));
  if (!answered) {
    if (error_ends_fanout(answered.error())) co_return Err(std::move(answered.error()));
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "GetValue failed: {}", answered.error());
    co_return verdict(NodeCallDisposition::Disqualified);
  }
  if (answered->is_timeout()) co_return verdict(NodeCallDisposition::Timeout);
  if (!answered->is_value()) co_return verdict(NodeCallDisposition::Disqualified);
  GetValueAnswer a = std::move(**answered);
  if (!a.accepted) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "GetValue missed, fanout call returned peers {}", a.peers.size());
    co_return verdict(NodeCallDisposition::Rejected, std::move(a.peers));
  }
  // A descriptor is adopted only when none is known. The processor checked it (owner, signature,
  // record key) before it handed the answer over, so only its schema is read here. Every valid
  // descriptor of the key is the same one, so the value is checked against the known one or, when
  // none is known yet, against the answer's own; it is adopted when the answer is filed.
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  std::optional<DHTSchema> schema;
  {
    std::lock_guard lock(ctx->mutex);
    descriptor = ctx->descriptor;
    schema = ctx->schema;
  }
  if (a.descriptor && !descriptor && !schema) {
    auto decoded = decode_dht_schema(a.descriptor->schema_data);
    if (!decoded) {
      BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "GetValue returned an invalid descriptor: {}", decoded.error());
      co_return verdict(NodeCallDisposition::Disqualified);
    }
    schema = std::move(*decoded);
    descriptor = std::make_shared<const SignedValueDescriptor>(std::move(*a.descriptor));
  }
  // What the answer adds to the context, run as the lane files it.
  auto adopt = [ctx, descriptor, schema] {
    if (!ctx->descriptor && !ctx->schema && descriptor && schema) {
      ctx->schema = schema;
      ctx->descriptor = descriptor;
    }
  };
  if (!a.value) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "GetValue returned no value, fanout call returned peers {}",
                   a.peers.size());
    NodeCallOutput out = verdict(NodeCallDisposition::Stale, std::move(a.peers));
    out.fold = [ctx, adopt] {
      std::lock_guard lock(ctx->mutex);
      adopt();
      return NodeCallFold{NodeCallDisposition::Stale, true};
    };
    co_return out;
  }
  BRISEL_DEBUG_K(kStorTarget, env.log_key, "GetValue got value back: {}", signed_value_data_text(*a.value));
  if (!descriptor || !schema) co_return verdict(NodeCallDisposition::Disqualified);
  if (auto checked = value_fits_subkey(env, *schema, *descriptor, subkey, *a.value); !checked) {
    // The descriptor is still the record's: it is kept, the value is not.
    NodeCallOutput out = verdict(NodeCallDisposition::Disqualified);
    out.fold = [ctx, adopt] {
      std::lock_guard lock(ctx->mutex);
      adopt();
      return NodeCallFold{NodeCallDisposition::Disqualified, true};
    };
    co_return out;
  }
  auto value = std::make_shared<const SignedValueData>(std::move(*a.value));
  BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "GetValue fanout call returned peers {}", a.peers.size());
  NodeCallOutput out = verdict(NodeCallDisposition::Accepted, std::move(a.peers));
  out.fold = [ctx, adopt, got = std::move(value)]() mutable {
    std::lock_guard lock(ctx->mutex);
    adopt();
    return NodeCallFold{fold_get_value(*ctx, std::move(got)), true};
  };
  co_return out;
}

}  // namespace

boost::asio::awaitable<APIResult<OutboundGetValueOutcome>> outbound_get_value(const BriselComponentRegistry& registry,
                                                                             OutboundGetValueRequest request) {
  auto env = env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  const Counts counts = get_counts(env->processor->dht_tuning());
  auto init_nodes = known_node_refs(*env, request.start.known_nodes);
  auto ctx = std::make_shared<OutboundGetValueContext>();
  if (request.local_descriptor) {
    auto schema = decode_dht_schema(request.local_descriptor->schema_data);
    if (!schema) co_return Err(std::move(schema.error()));
    ctx->schema = std::move(*schema);
  }
  ctx->value = request.local_value;
  ctx->descriptor = request.local_descriptor;
  const OpaqueRecordKey key = request.start.key;
  auto call = new_call(*env, "outbound_get_value", key, counts);
  // Late answers of stopped lanes change nothing read below.
  call->await_stopped_lanes = false;
  call->node_routine = [env = *env, ctx, key, subkey = request.subkey,
                        safety = request.start.safety_selection](RPCNodeRefPtr node) {
    return outbound_get_value_call(env, ctx, key, subkey, safety, std::move(node));
  };
  call->check_done = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  auto ran = co_await fanout_call_run(std::move(call), std::move(init_nodes), std::move(request.start.stop), false);
  if (!ran) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "GetValue fanout error: {}", ran.error());
    co_return Err(rpc_error_to_api_error(ran.error()));
  }
  OutboundGetValueOutcome out;
  out.fanout = to_value_result(*ran, key.kind);
  BRISEL_DEBUG_K(kStorTarget, env->log_key, "GetValue Fanout: {}", fanout_result_long(out.fanout));
  std::lock_guard lock(ctx->mutex);
  out.value = ctx->value;
  out.descriptor = ctx->descriptor;
  co_return out;
}

}  // namespace brisel
