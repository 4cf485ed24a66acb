// The SetValue fanout: one question per node with the value the fanout currently writes, the
// descriptor sent only to nodes that lack it, and a returned value that is newer (or, at the same
// sequence number, greater byte for byte) taking over the write so that every node converges.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/rpc_processor/rpc_spawn.hpp"
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/descriptor_markers.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

using namespace value_fanout;

// State that the lanes of one fanout share; `mutex` guards both fields. The value is a pointer to
// const data: a lane copies the pointer under the lock and goes on reading its own copy while
// another lane puts a different value in its place.
struct OutboundSetValueContext {
  std::mutex mutex;
  std::shared_ptr<const SignedValueData> value;
  // Refusals since the last restart of the count. An accepted answer without a value and a
  // takeover of the write both set it back to zero; here it only feeds the debug log.
  std::uint64_t missed = 0;
};

struct SetValueAnswer {
  bool accepted = false;
  bool need_descriptor = false;
  std::optional<SignedValueData> value;
  PeerInfoList peers;
};

// What each node's call needs, built once and const from then on; the one part that changes sits
// behind `ctx`. Calls and folds hold it by shared pointer, so it lives as long as the last of
// them.
struct SetValueShared {
  Env env;
  std::shared_ptr<OutboundSetValueContext> ctx;
  OpaqueRecordKey key;
  ValueSubkey subkey = 0;
  SafetySelection safety;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  DHTSchema schema;
  // Either callback may be empty. Without this one, the first question to a node carries the
  // descriptor.
  std::function<bool(const NodeId&)> descriptor_known;
  std::function<void(const NodeId&)> descriptor_sent;
};

// The question to one node and the checks of its answer's kind and peers, after the call's
// prologue.
boost::asio::awaitable<RPCResult<NetworkResult<SetValueAnswer>>> set_value_call_body(
    Env env, Destination dest, OpaqueRecordKey key, ValueSubkey subkey, std::shared_ptr<const SignedValueData> value,
    std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor, NodeId target,
    FanoutWindDown::Hold sending) {
  using Out = NetworkResult<SetValueAnswer>;
  std::string text;
  // Left empty when no one wants the line, which saves formatting the value and the destination
  // for each question.
  if (question_text_wanted()) {
    text = fmt::format("OUT ==> SetValueQ({} #{}{} {}) => {}", typed_key_display(key), subkey,
                       send_descriptor_marker(send_descriptor), signed_value_data_text(*value), destination_display(dest, true));
  }
  std::optional<SignedValueDescriptor> sent;
  // Only the wire copy is optional. The validation context below gets the descriptor either way,
  // so the answer can be checked against it even when the node was not sent it.
  if (send_descriptor) sent = *descriptor;
  auto context =
      std::make_shared<const QuestionContext>(QuestionContext{ValidateSetValueContext{key, *descriptor, subkey}});
  RPCQuestionDetail detail{RPCOperationSetValueQ{key, subkey, *value, std::move(sent)}};
  auto exchanged = co_await env.processor->dht_question_exchange(dest, std::move(detail), std::move(context),
                                                                 std::nullopt, std::move(text), std::move(sending));
  // Two layers of failure: an RPCError on the outside, a network outcome such as a timeout inside.
  // Both are passed on as they are, only recast to this call's answer type.
  if (!exchanged) co_return Err(std::move(exchanged.error()));
  if (!exchanged->is_value()) co_return exchanged->template cast<SetValueAnswer>();
  auto* a = std::get_if<RPCOperationSetValueA>(&(*exchanged)->answer.value);
  if (!a) co_return Out::invalid_message("not a setvalue answer");
  if (log_enabled(LogLevel::Debug, kDhtTarget)) {
    BRISEL_DEBUG_K(kDhtTarget, env.log_key, "OUT <== SetValueA({} #{}{}{}{} peers={}) <= {}", typed_key_display(key),
                   subkey, a->accepted ? " +accept" : "", a->need_descriptor ? " +needdesc" : "",
                   a->value ? " " + signed_value_data_text(*a->value) : std::string(), a->peers.size(),
                   destination_display(dest));
  }
  // A result here means the peer list was refused, and the whole answer goes with it, the accept
  // flag and returned value included.
  if (auto refused = check_answer_peers(env, target, key, a->peers)) co_return refused->template cast<SetValueAnswer>();
  co_return Out::value(SetValueAnswer{a->accepted, a->need_descriptor, std::move(a->value), std::move(a->peers)});
}

boost::asio::awaitable<RPCResult<NetworkResult<SetValueAnswer>>> rpc_call_set_value(
    const Env& env, Destination dest, OpaqueRecordKey key, ValueSubkey subkey, std::shared_ptr<const SignedValueData> value,
    std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor) {
  // Must come before `dest` and `key` are moved into the body. It yields the entry guard, which
  // the spawned task holds until it ends, and the target's node id, against which the answer's
  // peers are checked.
  auto prologue = call_prologue(*env.processor, dest, key, "Never send set value requests over private routes");
  if (!prologue) co_return Err(std::move(prologue.error()));
  // Its own task: a caller that stops waiting leaves the exchange to finish, so that a late
  // answer is still matched and counted. The body holds its own copy of the components.
  auto body = set_value_call_body(env, std::move(dest), std::move(key), subkey, std::move(value), std::move(descriptor),
                                  send_descriptor, prologue->second,
                                  FanoutWindDown::hold(env.processor->fanout_wind_down()));
  auto spawned = rpc_spawn_and_await<NetworkResult<SetValueAnswer>>(std::move(prologue->first), std::move(body),
                                                                    env.processor->run_stop_token());
  co_return co_await std::move(spawned);
}

NodeCallOutput set_verdict(NodeCallDisposition d, PeerInfoList peers = {}) {
  return NodeCallOutput{std::move(peers), d};
}

// Two values of one sequence number: the greater message bytes win, so that writers that drew
// different nonces for the same content settle on one value instead of swapping it.
bool bytes_greater(const SignedValueData& a, const SignedValueData& b) {
  const auto& x = a.value_data.message_bytes();
  const auto& y = b.value_data.message_bytes();
  // The arguments are swapped on purpose: y < x is the same as x > y. For x = 02 01 and y = 02 00
  // ff the second byte decides and x wins, though shorter. Where one is a prefix of the other the
  // longer wins, and equal bytes give false, so a value never beats itself.
  return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end());
}

// One node's turn: it takes the current value, asks at most twice, and turns the answer into a
// disposition. Only an accepted answer with a usable value back leaves the decision to a fold. `s`
// is taken by value so that it outlives the suspensions.
boost::asio::awaitable<RPCResult<NodeCallOutput>> outbound_set_value_call(std::shared_ptr<const SetValueShared> s,
                                                                         RPCNodeRefPtr node) {
  const Env& env = s->env;
  auto node_id = node_id_of_kind(*node, s->key.kind);
  if (!node_id) {
    BRISEL_ERROR_K(kStorTarget, env.log_key, "{}", kOptionUnwrapMessage);
    co_return set_verdict(NodeCallDisposition::Disqualified);
  }
  bool send_descriptor = !(s->descriptor_known && s->descriptor_known(*node_id));
  std::shared_ptr<const SignedValueData> sent;
  {
    // The lock covers the pointer copy alone and is gone before the first co_await; held across a
    // suspension, it would block the other lanes and might be released on another thread. `sent`
    // then stays the same for both questions.
    std::lock_guard lock(s->ctx->mutex);
    sent = s->ctx->value;
  }
  SetValueAnswer a;
  for (;;) {
    auto answered = co_await rpc_call_set_value(env, node_destination(node, s->safety), s->key, s->subkey, sent,
                                                s->descriptor, send_descriptor);
    if (!answered) {
      // Such an error stops the whole fanout; any other costs only this node its place.
      if (error_ends_fanout(answered.error())) co_return Err(std::move(answered.error()));
      BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "SetValue failed: {}", answered.error());
      co_return set_verdict(NodeCallDisposition::Disqualified);
    }
    if (answered->is_timeout()) co_return set_verdict(NodeCallDisposition::Timeout);
    if (!answered->is_value()) co_return set_verdict(NodeCallDisposition::Disqualified);
    a = std::move(**answered);
    // The node took the value but lacks the descriptor, which the question left out, so it is
    // asked again with it. The flag is now true and this branch cannot be taken twice: a second
    // request for the descriptor leaves the loop, is logged below and still counts as accepted.
    if (a.accepted && a.need_descriptor && !send_descriptor) {
      send_descriptor = true;
      continue;
    }
    break;
  }
  const std::string node_text = typed_key_display(*node_id);
  if (a.accepted && a.need_descriptor) {
    BRISEL_ERROR_K(kNetworkResultTarget, env.log_key,
                   "Got 'need_descriptor' when descriptor was already sent: node={} record_key={}", node_text,
                   typed_key_display(s->key));
  }
  if (!a.accepted && a.need_descriptor) {
    BRISEL_ERROR_K(kNetworkResultTarget, env.log_key,
                   "Got 'need_descriptor' from node that did not accept: node={} record_key={}", node_text,
                   typed_key_display(s->key));
  }
  // A refusal is still useful: the peers it names are handed on to the fanout.
  if (!a.accepted) {
    std::uint64_t missed = 0;
    {
      std::lock_guard lock(s->ctx->mutex);
      missed = ++s->ctx->missed;
    }
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "SetValue missed: {}, fanout call returned peers {}", missed,
                   a.peers.size());
    co_return set_verdict(NodeCallDisposition::Rejected, std::move(a.peers));
  }
  // Reported only once a question that carried the descriptor was accepted, and before the
  // returned value is judged, so a node disqualified below is still noted as having been sent it.
  if (send_descriptor && s->descriptor_sent) s->descriptor_sent(*node_id);
  if (!a.value) {
    {
      std::lock_guard lock(s->ctx->mutex);
      s->ctx->missed = 0;
    }
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "SetValue returned no value, fanout call returned peers {}",
                   a.peers.size());
    co_return set_verdict(NodeCallDisposition::Accepted, std::move(a.peers));
  }
  const SignedValueData& w = *a.value;
  const std::string w_text = signed_value_data_text(w);
  // Comes before any comparison, so that no value that fails the schema or descriptor check can
  // reach the fold and take over the write.
  if (auto checked = value_fits_subkey(env, s->schema, *s->descriptor, s->subkey, w); !checked) {
    BRISEL_DEBUG_K(kStorTarget, env.log_key, "SetValue got value back but validation failed, marking as invalid: {}",
                   w_text);
    co_return set_verdict(NodeCallDisposition::Disqualified);
  }
  // Compares the value data with what this call sent, not with the fanout's current value. Unlike
  // the failed check above and the older value below, this case keeps the node's peers.
  if (w.value_data == sent->value_data) {
    BRISEL_DEBUG_K(kStorTarget, env.log_key,
                   "SetValue got value back but was the same as what was, marking as invalid: {}", w_text);
    co_return set_verdict(NodeCallDisposition::Disqualified, std::move(a.peers));
  }
  // Copied now because `w` refers into `a.value`, which is moved from below; after that only
  // `w_seq` and `w_text` may be used.
  const auto w_seq = seq_of(w);
  if (seq_less(w_seq, seq_of(*sent))) {
    BRISEL_DEBUG_K(kStorTarget, env.log_key, "SetValue got value back but was older, marking as invalid: {}", w_text);
    co_return set_verdict(NodeCallDisposition::Disqualified);
  }
  // Compared with the value the fanout writes when the answer is filed: another lane may have
  // taken over the write meanwhile, and a lane that the fanout no longer counts takes over nothing.
  auto received = std::make_shared<const SignedValueData>(std::move(*a.value));
  NodeCallOutput out = set_verdict(NodeCallDisposition::Accepted, std::move(a.peers));
  // The captures own what they use, so the fold can run after this coroutine has finished.
  out.fold = [s, received, w_seq, w_text] {
    const SignedValueData& got = *received;
    // Held over both the comparison and the write, so that two lanes cannot each judge against the
    // same old value and then overwrite one another.
    std::lock_guard lock(s->ctx->mutex);
    const SignedValueData& c = *s->ctx->value;
    const auto c_seq = seq_of(c);
    NodeCallDisposition d = NodeCallDisposition::Accepted;
    // Say this call sent sequence 5 and got 6 back. If another lane has moved the fanout to 7, the
    // 6 is stale; if the fanout is still at 5, it takes over. If the fanout is at 6 too, greater
    // bytes take over, smaller ones are stale and equal ones count as accepted.
    if (seq_less(w_seq, c_seq)) {
      BRISEL_DEBUG_K(kStorTarget, s->env.log_key,
                     "SetValue got value back, but it was older than our current value ({} < {}), marking as stale: {}  ",
                     seq_text(w_seq), seq_text(c_seq), w_text);
      d = NodeCallDisposition::Stale;
    } else if (seq_less(c_seq, w_seq) || (got.value_data != c.value_data && bytes_greater(got, c))) {
      BRISEL_DEBUG_K(kStorTarget, s->env.log_key,
                     "SetValue got value back, (rcvd_seq={}, ctx_seq={}) restarting with newer or different value: {}",
                     seq_text(w_seq), seq_text(c_seq), w_text);
      // May free the value `c` refers to, so `c` must not be read after this. Calls that start
      // later pick up the new value; those under way keep what they sent and are compared with
      // this one when filed.
      s->ctx->value = received;
      s->ctx->missed = 0;
      d = NodeCallDisposition::AcceptedRequeue;
    } else if (got.value_data != c.value_data) {
      BRISEL_DEBUG_K(kStorTarget, s->env.log_key,
                     "SetValue got value back, of the same sequence number but smaller than our current value, "
                     "marking as stale: {}",
                     w_text);
      d = NodeCallDisposition::Stale;
    } else {
      BRISEL_DEBUG_K(kStorTarget, s->env.log_key,
                     "SetValue got value back, and it matched the current value received from other nodes: {}", w_text);
    }
    return NodeCallFold{d, true};
  };
  co_return out;
}

}  // namespace

boost::asio::awaitable<APIResult<OutboundSetValueOutcome>> outbound_set_value(const BriselComponentRegistry& registry,
                                                                             OutboundSetValueRequest request) {
  auto env = env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  // The calls dereference both pointers without looking again, so this check has to stay ahead of
  // the fanout.
  if (!request.value || !request.descriptor) co_return Err(BriselAPIError::internal("set value without value or descriptor"));
  const Counts counts = set_counts(env->processor->dht_tuning());
  auto init_nodes = known_node_refs(*env, request.start.known_nodes);
  auto schema = decode_dht_schema(request.descriptor->schema_data);
  if (!schema) co_return Err(std::move(schema.error()));
  auto ctx = std::make_shared<OutboundSetValueContext>();
  ctx->value = request.value;
  const OpaqueRecordKey key = request.start.key;
  auto shared = std::make_shared<const SetValueShared>(SetValueShared{
      *env, ctx, key, request.subkey, request.start.safety_selection, request.descriptor, std::move(*schema),
      std::move(request.descriptor_known), std::move(request.descriptor_sent)});
  auto call = new_call(*env, "outbound_set_value", key, counts);
  // Late answers of stopped lanes change nothing read below.
  call->await_stopped_lanes = false;
  call->node_routine = [shared](RPCNodeRefPtr node) { return outbound_set_value_call(shared, std::move(node)); };
  // Any result but Incomplete ends the run.
  call->check_done = [](const FanoutResult& r) {
    return r.kind == FanoutResultKind::Incomplete ? FanoutDoneResult::Continue : FanoutDoneResult::Terminate;
  };
  auto ran = co_await fanout_call_run(std::move(call), std::move(init_nodes), std::move(request.start.stop), false);
  if (!ran) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "SetValue fanout error: {}", ran.error());
    co_return Err(rpc_error_to_api_error(ran.error()));
  }
  OutboundSetValueOutcome out;
  out.fanout = to_value_result(*ran, key.kind);
  BRISEL_DEBUG_K(kStorTarget, env->log_key, "SetValue Fanout: {}", fanout_result_long(out.fanout));
  // Stopped lanes are not waited for and may still touch the context, so it is read under its lock
  // here as well.
  std::lock_guard lock(ctx->mutex);
  // The value the fanout ended on, which is a node's rather than the request's when one took over
  // the write.
  out.value = ctx->value;
  co_return out;
}

}  // namespace brisel
