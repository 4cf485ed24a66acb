// A record's TransactBegin fanout: the closest nodes are asked, in parallel, to open their side
// of a transaction; the descriptor is sent only to nodes not known to hold it (once more when a
// node turns out to lack it), each accepting node is handed to the caller to register, and the
// fanout stops once enough of the closest nodes accepted, waiting only briefly for stragglers.
#include "brisel-core/src/rpc_processor/rpc_transact_begin_fanout.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/rpc_processor/rpc_channel.hpp"
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

constexpr std::string_view kBeginNetworkResult = "network_result";

TimestampDuration txb_saturating_add(TimestampDuration a, TimestampDuration b) {
  return a > std::numeric_limits<TimestampDuration>::max() - b ? std::numeric_limits<TimestampDuration>::max() : a + b;
}

std::string txb_nodes_text(const std::vector<RPCNodeRefPtr>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n ? n->debug_string() : std::string("-");
  }
  return out;
}

// What the node calls of one record's fanout share, under its mutex.
struct TxbContext {
  std::mutex mutex;
  std::vector<std::optional<ValueSeqNum>> seqs;
  std::vector<std::shared_ptr<const void>> route_refs;
  std::map<NodeId, TimestampDuration> node_rtts;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
};

struct TxbShared {
  value_fanout::Env env;
  std::shared_ptr<TxbContext> context;
  OpaqueRecordKey record_key;
  SafetySelection safety;
  KeyPair signing_keypair;
  std::function<bool(const NodeId&)> descriptor_known;
  std::function<void(const NodeId&)> descriptor_sent;
  std::function<APIResult<void>(TransactBeginAccepted)> register_node;
  // How long a node call waits for its node's answer.
  TimestampDuration call_timeout = 0;
  // The storage manager's shutdown token: a question left to finish on its own ends with it.
  StopToken stop;
};

void txb_keep_routes(TxbContext& ctx, const WaitableReplyContext& reply) {
  std::lock_guard lock(ctx.mutex);
  if (reply.opt_safety_route_ref) ctx.route_refs.push_back(reply.opt_safety_route_ref);
  if (reply.opt_reply_private_route_ref) ctx.route_refs.push_back(reply.opt_reply_private_route_ref);
}

}  // namespace

std::uint64_t transact_begin_required(std::uint64_t n) { return n + (n + 1) / 2; }

FanoutDoneResult transact_begin_check_done(std::uint64_t required, const FanoutResult& status) {
  switch (status.kind) {
    case FanoutResultKind::Incomplete: return FanoutDoneResult::Continue;
    case FanoutResultKind::Timeout: return FanoutDoneResult::Terminate;
    case FanoutResultKind::Consensus:
      return status.consensus_nodes.size() < required ? FanoutDoneResult::Complete : FanoutDoneResult::Terminate;
    case FanoutResultKind::Exhausted: return FanoutDoneResult::Terminate;
  }
  return FanoutDoneResult::Terminate;
}

TimestampDuration transact_begin_grace_limit(const std::map<NodeId, TimestampDuration>& node_rtts,
                                              std::uint64_t consensus_count, TimestampDuration cap,
                                              const std::vector<NodeId>& nodes) {
  std::vector<TimestampDuration> found;
  for (const auto& id : nodes) {
    if (auto it = node_rtts.find(id); it != node_rtts.end()) found.push_back(it->second);
  }
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(consensus_count, found.size()));
  if (k == 0) return 0;
  std::sort(found.begin(), found.end());
  const TimestampDuration nth = found[k - 1];
  const TimestampDuration tripled =
      nth > std::numeric_limits<TimestampDuration>::max() / 3 ? std::numeric_limits<TimestampDuration>::max() : nth * 3;
  return std::min(tripled, cap);
}

TimestampDuration transact_begin_timeout(TimestampDuration rpc_timeout_us, const SafetySelection& safety) {
  const auto* spec = std::get_if<SafetySpec>(&safety);
  if (!spec) return rpc_timeout_us;
  const std::uint64_t h = spec->hop_count;
  const std::uint64_t twice = h > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * h;
  if (twice <= 4) return rpc_timeout_us;
  const std::uint64_t extra_hops = twice - 4;
  const TimestampDuration extra = extra_hops > std::numeric_limits<TimestampDuration>::max() / 500'000
                                      ? std::numeric_limits<TimestampDuration>::max()
                                      : extra_hops * 500'000;
  return txb_saturating_add(rpc_timeout_us, extra);
}

void merge_transact_begin_seqs(std::vector<std::optional<ValueSeqNum>>& into,
                               const std::vector<std::optional<ValueSeqNum>>& reported) {
  if (into.empty()) {
    into = reported;
    return;
  }
  const std::size_t n = std::min(into.size(), reported.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (reported[i] && (!into[i] || *into[i] < *reported[i])) into[i] = reported[i];
  }
}

namespace {

using TxbCallResult = RPCResult<NetworkResult<CallAnswer<TransactBeginReply>>>;

// A node's acceptance on its way into the transaction. The node holds the record's slot of this
// signer from its answer on, until that transaction ends or lapses; only a registered node
// transaction is ever named in a command. The question task therefore owns the acceptance until
// the node call says it registered it: dropping this without `keep()` (the node call stopped or
// timed out, even with the answer already handed over to it; it refused the answer; its
// registration failed) tells the question task to roll the node's side back.
class TxbAcceptance {
 public:
  explicit TxbAcceptance(OneShot<bool>::Sender verdict) : verdict_(std::move(verdict)) {}
  TxbAcceptance(const TxbAcceptance&) = delete;
  TxbAcceptance& operator=(const TxbAcceptance&) = delete;
  // Dropping the sender unsent is the other verdict.
  ~TxbAcceptance() = default;
  void keep() {
    if (kept_) return;
    kept_ = true;
    (void)verdict_.send(true);
  }

 private:
  OneShot<bool>::Sender verdict_;
  bool kept_ = false;
};

// What the question task hands the node call: the answer, and with an acceptance its owner.
struct TxbAnswer {
  TxbCallResult result;
  std::shared_ptr<TxbAcceptance> acceptance;
};

boost::asio::awaitable<void> txb_roll_back(const TxbShared& s, const Destination& dest, std::uint64_t xid,
                                           std::shared_ptr<const SignedValueDescriptor> descriptor) {
  auto rolled = co_await timeout_at_stop_token(
      s.stop, s.env.processor->rpc_call_transact_command(dest, s.record_key, std::move(descriptor), xid,
                                                         DHTTransactCommand::Rollback, std::nullopt, std::nullopt, nullptr));
  if (!rolled || !*rolled || !(*rolled)->is_value()) {
    BRISEL_DEBUG_K(kBeginNetworkResult, s.env.log_key, "Rollback of unregistered TransactBegin xid={} not answered", xid);
  }
}

// One TransactBegin question as a task of its own, so that it outlives a node call that stops
// waiting first (its own time-out passed, or the fanout ended and stopped it). It waits twice as
// long for the answer, and an acceptance that the node call never registers is rolled back.
boost::asio::awaitable<void> txb_begin_question(std::shared_ptr<const TxbShared> s, Destination dest,
                                                TransactDescriptorMode mode, OneShot<TxbAnswer>::Sender out) {
  auto asked = co_await timeout_at_stop_token(
      s->stop, s->env.processor->rpc_call_transact_begin(dest, s->record_key, mode, s->signing_keypair,
                                                         txb_saturating_add(s->call_timeout, s->call_timeout)));
  // Shutting down: whatever the node opened lapses there.
  if (!asked) co_return;
  TxbAnswer answer{std::move(*asked), nullptr};
  std::optional<std::uint64_t> opened;
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  const TxbCallResult& got = answer.result;
  if (got && got->is_value() && got->get().reply.accepted && got->get().reply.transaction_id) {
    opened = *got->get().reply.transaction_id;
    descriptor = got->get().reply.descriptor.descriptor ? got->get().reply.descriptor.descriptor : mode.descriptor;
  }
  if (!opened || !descriptor) {
    (void)out.send(std::move(answer));
    co_return;
  }
  auto [verdict_sender, verdict] = OneShot<bool>::make();
  answer.acceptance = std::make_shared<TxbAcceptance>(std::move(verdict_sender));
  // Refused when the node call is gone: the answer, and with it the acceptance, is dropped here.
  const bool handed = static_cast<bool>(out.send(std::move(answer)));
  auto kept = co_await timeout_at_stop_token(s->stop, verdict.recv());
  // Shutting down, as above; or registered, and the transaction's own commands end it.
  if (!kept || (*kept && **kept)) co_return;
  if (handed) {
    BRISEL_DEBUG_K(kBeginNetworkResult, s->env.log_key,
                   "TransactBegin xid={} accepted but not registered by its node call, rolling it back", *opened);
  } else {
    BRISEL_DEBUG_K(kBeginNetworkResult, s->env.log_key, "TransactBegin xid={} accepted after its node call ended, rolling it back",
                   *opened);
  }
  co_await txb_roll_back(*s, dest, *opened, std::move(descriptor));
}

// The node call's wait for its question: the answer, or Timeout once the call's time-out passed.
boost::asio::awaitable<RPCResult<TxbAnswer>> txb_ask_begin(std::shared_ptr<const TxbShared> s, Destination dest,
                                                           TransactDescriptorMode mode) {
  auto [sender, receiver] = OneShot<TxbAnswer>::make();
  spawn_detached(txb_begin_question(s, std::move(dest), std::move(mode), std::move(sender)));
  const auto ms = static_cast<std::uint32_t>(std::min<TimestampDuration>(s->call_timeout / 1000, 0xffffffffu));
  auto received = co_await timeout(ms, receiver.recv());
  if (!received) co_return TxbAnswer{NetworkResult<CallAnswer<TransactBeginReply>>::timeout(), nullptr};
  if (!*received) co_return Err(RPCError::ignore(std::move(received->error())));
  co_return std::move(**received);
}

// One node's TransactBegin: the descriptor mode from the cache, the question (once more with the
// descriptor when a node that should hold it does not), the verdict, and for an accepting node its
// registration with the caller.
boost::asio::awaitable<RPCResult<NodeCallOutput>> transact_begin_node_call(std::shared_ptr<const TxbShared> s,
                                                                          RPCNodeRefPtr node) {
  const CryptoKind kind = s->record_key.kind;
  std::optional<NodeId> node_id = node ? node_id_of_kind(*node, kind) : std::nullopt;
  if (!node_id) co_return Err(RPCError::internal("No node id for crypto kind"));
  TxbContext& ctx = *s->context;
  const std::string& log_key = s->env.log_key;

  TransactDescriptorMode mode;
  {
    std::lock_guard lock(ctx.mutex);
    if (!ctx.descriptor) {
      mode = TransactDescriptorMode::want();
    } else if (s->descriptor_known && s->descriptor_known(*node_id)) {
      mode = TransactDescriptorMode::have(ctx.descriptor);
    } else {
      mode = TransactDescriptorMode::send(ctx.descriptor);
    }
  }
  const Destination dest = value_fanout::node_destination(node, s->safety);
  const Timestamp start = get_raw_timestamp();

  std::optional<CallAnswer<TransactBeginReply>> answer;
  // The node's acceptance, rolled back unless registered below.
  std::shared_ptr<TxbAcceptance> acceptance;
  for (;;) {
    auto asked = co_await txb_ask_begin(s, dest, mode);
    if (!asked) co_return Err(std::move(asked.error()));
    acceptance = std::move(asked->acceptance);
    TxbCallResult& got = asked->result;
    if (!got) co_return Err(std::move(got.error()));
    if (got->is_timeout()) co_return NodeCallOutput{{}, NodeCallDisposition::Timeout};
    if (!got->is_value()) co_return NodeCallOutput{{}, NodeCallDisposition::Disqualified};
    auto& reply = got->get().reply;
    const bool needs_descriptor = reply.accepted && reply.descriptor.kind == BeginDescriptor::Kind::None;
    if (needs_descriptor && mode.kind == TransactDescriptorMode::Kind::Have) {
      BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "Retrying to send descriptor");
      txb_keep_routes(ctx, got->get().reply_context);
      mode = TransactDescriptorMode::send(mode.descriptor);
      continue;
    }
    if (needs_descriptor && mode.kind == TransactDescriptorMode::Kind::Send) {
      BRISEL_ERROR_K(kBeginNetworkResult, log_key,
                     "Got 'need_descriptor' when descriptor was already sent: node={} record_key={}",
                     node->debug_string(), typed_key_display(s->record_key));
    }
    answer.emplace(std::move(got->get()));
    break;
  }
  const Timestamp now = get_raw_timestamp();
  const TimestampDuration elapsed = now > start ? now - start : 0;
  txb_keep_routes(ctx, answer->reply_context);
  TransactBeginReply& reply = answer->reply;
  if (!reply.accepted) {
    BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "TransactBegin missed, fanout call returned peers {}", reply.peers.size());
    co_return NodeCallOutput{std::move(reply.peers), NodeCallDisposition::Rejected};
  }
  if (!reply.transaction_id) {
    BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "TransactBegin accepted but returned no transaction id, try again later");
    co_return NodeCallOutput{std::move(reply.peers), NodeCallDisposition::Rejected};
  }
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  {
    std::lock_guard lock(ctx.mutex);
    descriptor = ctx.descriptor ? ctx.descriptor : reply.descriptor.descriptor;
    if (!descriptor) {
      BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "TransactBegin record did not exist, fanout call returned peers {}",
                     reply.peers.size());
      co_return NodeCallOutput{std::move(reply.peers), NodeCallDisposition::Rejected};
    }
    if ((mode.kind == TransactDescriptorMode::Kind::Send || reply.descriptor.kind == BeginDescriptor::Kind::Returned) &&
        s->descriptor_sent) {
      s->descriptor_sent(*node_id);
    }
    auto schema = decode_dht_schema(descriptor->schema_data);
    if (!schema) {
      BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "TransactBegin received invalid schema");
      co_return NodeCallOutput{{}, NodeCallDisposition::Disqualified};
    }
    const std::uint64_t count = dht_schema_subkey_count(*schema);
    if (reply.seqs.size() != count) {
      BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "wrong number of seqs returned {} (wanted {})", reply.seqs.size(), count);
      co_return NodeCallOutput{std::move(reply.peers), NodeCallDisposition::Disqualified};
    }
    ctx.descriptor = descriptor;
    merge_transact_begin_seqs(ctx.seqs, reply.seqs);
  }
  TransactBeginAccepted accepted{node,
                                 *reply.transaction_id,
                                 reply.expiration != 0 ? std::optional<Timestamp>(reply.expiration) : std::nullopt,
                                 reply.seqs,
                                 descriptor,
                                 elapsed,
                                 now};
  if (auto registered = s->register_node(std::move(accepted)); !registered) {
    co_return Err(RPCError::internal(registered.error().to_string()));
  }
  if (acceptance) acceptance->keep();
  {
    std::lock_guard lock(ctx.mutex);
    if (auto id = node_id_of_kind(*node, kind)) ctx.node_rtts[*id] = elapsed;
  }
  BRISEL_DEBUG_K(kBeginNetworkResult, log_key, "TransactBegin fanout call returned peers {}", reply.peers.size());
  co_return NodeCallOutput{std::move(reply.peers), NodeCallDisposition::Accepted};
}

}  // namespace

boost::asio::awaitable<APIResult<TransactBeginFanoutOutcome>> outbound_transact_begin_fanout(
    const BriselComponentRegistry& registry, TransactBeginFanoutRequest request) {
  auto env = value_fanout::env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  const OpaqueRecordKey key = request.start.key;
  const TimestampDuration timeout_us = transact_begin_timeout(env->processor->timeout(), request.start.safety_selection);
  auto seeds = value_fanout::known_node_refs(*env, request.start.known_nodes);
  if (log_enabled(LogLevel::Debug, kBeginNetworkResult)) {
    BRISEL_DEBUG_K(kBeginNetworkResult, env->log_key, "TransactBegin[{}] seed value-nodes ({}): [{}]", typed_key_display(key),
                   seeds.size(), txb_nodes_text(seeds));
  }
  auto context = std::make_shared<TxbContext>();
  context->descriptor = request.local_descriptor;
  const std::uint64_t n = request.consensus_count;
  auto shared = std::make_shared<TxbShared>(TxbShared{*env, context, key, request.start.safety_selection,
                                                      std::move(request.signing_keypair), std::move(request.descriptor_known),
                                                      std::move(request.descriptor_sent),
                                                      std::move(request.register_node), timeout_us,
                                                      request.start.stop});
  const BriselConfigInternalDHT& dht = env->processor->dht_tuning();
  value_fanout::Counts counts{dht.max_find_node_count, dht.set_value_fanout, n, dht.consensus_width,
                              static_cast<std::uint32_t>(std::min<TimestampDuration>(timeout_us / 1000, 0xffffffffu))};
  auto call = value_fanout::new_call(*env, "transact_begin", key, counts);
  call->name = fmt::format("transact_begin({} @ {})", typed_key_display(key), get_unique_timestamp());
  call->timeout_us = timeout_us;
  // A begin keeps asking past its consensus count, up to `required` nodes: each node transaction
  // opened beyond the count is a spare the transaction goes on with when another falls out of step.
  call->file_held_answers_first = false;
  std::shared_ptr<const TxbShared> frozen = shared;
  call->node_routine = [frozen](RPCNodeRefPtr node) { return transact_begin_node_call(frozen, std::move(node)); };
  const std::uint64_t required = transact_begin_required(n);
  call->check_done = [required](const FanoutResult& r) { return transact_begin_check_done(required, r); };
  const TimestampDuration cap = env->processor->timeout();
  call->completion_grace = [context, n, cap, kind = key.kind](const FanoutResult& r) {
    std::map<NodeId, TimestampDuration> rtts;
    {
      std::lock_guard lock(context->mutex);
      rtts = context->node_rtts;
    }
    std::vector<NodeId> ids;
    for (const auto& node : r.consensus_nodes) {
      if (!node) continue;
      if (auto id = node_id_of_kind(*node, kind)) ids.push_back(*id);
    }
    return transact_begin_grace_limit(rtts, n, cap, ids);
  };
  auto ran = co_await fanout_call_run(std::move(call), std::move(seeds), std::move(request.start.stop), false);
  if (!ran) co_return Err(rpc_error_to_api_error(ran.error()));
  if (log_enabled(LogLevel::Debug, kBeginNetworkResult)) {
    BRISEL_DEBUG_K(kBeginNetworkResult, env->log_key, "TransactBegin[{}] Fanout result: {} value_nodes=[{}]",
                   typed_key_display(key), fanout_result_kind_name(ran->kind), txb_nodes_text(ran->value_nodes));
  }
  TransactBeginFanoutOutcome out;
  out.fanout = value_fanout::to_value_result(*ran, key.kind);
  std::lock_guard lock(context->mutex);
  out.descriptor = context->descriptor;
  if (!out.descriptor) log_expect_failed(kOptionUnwrapMessage);
  if (ran->value_nodes.empty()) {
    auto schema = decode_dht_schema(out.descriptor->schema_data);
    if (!schema) log_expect_failed(kOptionUnwrapMessage);
    out.seqs.assign(static_cast<std::size_t>(dht_schema_subkey_count(*schema)), std::nullopt);
  } else {
    out.seqs = context->seqs;
  }
  out.route_refs = std::move(context->route_refs);
  context->route_refs.clear();
  co_return out;
}

}  // namespace brisel
