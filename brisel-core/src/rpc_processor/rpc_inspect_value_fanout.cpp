// The InspectValue fanout: every node asked for the sequence numbers of the same subkeys, one tally
// per subkey of the highest number seen and the nodes that agree on it, until every subkey has its
// consensus and the descriptor is known.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

using namespace value_fanout;

struct InspectDescriptorInfo {
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  ValueSubkeyRangeSet subkeys;
};

struct OutboundInspectValueContext {
  std::mutex mutex;
  std::optional<InspectDescriptorInfo> descriptor_info;
  std::vector<SubkeySeqTally> subkey_tallies;
};

NodeCallOutput inspect_verdict(NodeCallDisposition d, PeerInfoList peers = {}) {
  return NodeCallOutput{std::move(peers), d};
}

boost::asio::awaitable<RPCResult<NodeCallOutput>> outbound_inspect_value_call(
    Env env, std::shared_ptr<OutboundInspectValueContext> ctx, OpaqueRecordKey key, ValueSubkeyRangeSet subkeys,
    std::uint64_t consensus_count, SafetySelection safety, RPCNodeRefPtr node) {
  DescriptorMode mode;
  {
    std::lock_guard lock(ctx->mutex);
    if (ctx->descriptor_info) mode = *ctx->descriptor_info->descriptor;
  }
  auto answered =
      co_await env.processor->rpc_call_inspect_value(node_destination(node, safety), key, subkeys, std::move(mode));
  if (!answered) {
    if (error_ends_fanout(answered.error())) co_return Err(std::move(answered.error()));
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue failed: {}", answered.error());
    co_return inspect_verdict(NodeCallDisposition::Disqualified);
  }
  if (answered->is_timeout()) co_return inspect_verdict(NodeCallDisposition::Timeout);
  if (!answered->is_value()) co_return inspect_verdict(NodeCallDisposition::Disqualified);
  InspectValueReply a = std::move((*answered)->reply);
  if (!a.accepted) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue missed, fanout call returned peers {}",
                   a.peers.size());
    co_return inspect_verdict(NodeCallDisposition::Rejected, std::move(a.peers));
  }
  if (a.descriptor) {
    bool unset = false;
    {
      std::lock_guard lock(ctx->mutex);
      unset = !ctx->descriptor_info;
    }
    if (unset) {
      auto schema = co_await checked_descriptor_schema(env, *a.descriptor, key);
      if (!schema) {
        BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue returned an invalid descriptor: {}",
                       schema.error());
        co_return inspect_verdict(NodeCallDisposition::Disqualified);
      }
      std::lock_guard lock(ctx->mutex);
      if (!ctx->descriptor_info) {
        ctx->descriptor_info = InspectDescriptorInfo{std::make_shared<const SignedValueDescriptor>(std::move(*a.descriptor)),
                                                     bound_to_schema(*schema, subkeys)};
      }
    }
  }
  if (a.seqs.empty()) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue returned no seq, fanout call returned peers {}",
                   a.peers.size());
    co_return inspect_verdict(NodeCallDisposition::Rejected, std::move(a.peers));
  }
  BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "Got seqs back: len={}", a.seqs.size());
  std::lock_guard lock(ctx->mutex);
  if (!ctx->descriptor_info) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue returned a value with no descriptor invalid descriptor");
    co_return inspect_verdict(NodeCallDisposition::Disqualified);
  }
  const std::uint64_t wanted = ctx->descriptor_info->subkeys.len();
  if (a.seqs.size() != wanted) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "wrong number of seqs returned {} (wanted {})", a.seqs.size(),
                   wanted);
    co_return inspect_verdict(NodeCallDisposition::Disqualified);
  }
  auto& tallies = ctx->subkey_tallies;
  if (!fold_inspect_seqs(tallies, a.seqs, node, consensus_count)) {
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "seqs list length should always be equal by now: {} (wanted {})",
                   a.seqs.size(), tallies.size());
    co_return inspect_verdict(NodeCallDisposition::Disqualified);
  }
  BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue fanout call returned peers {}", a.peers.size());
  co_return inspect_verdict(NodeCallDisposition::Accepted, std::move(a.peers));
}

std::vector<NodeId> tally_ids(const std::vector<RPCNodeRefPtr>& nodes, const CryptoKind& kind) {
  std::vector<NodeId> out;
  for (const auto& n : nodes) {
    if (auto id = typed_key_group_get(n->node_ids(), kind)) out.push_back(*id);
  }
  return out;
}

}  // namespace

bool fold_inspect_seqs(std::vector<SubkeySeqTally>& tallies, const std::vector<std::optional<ValueSeqNum>>& seqs,
                       const RPCNodeRefPtr& node, std::uint64_t consensus_count) {
  if (tallies.empty()) {
    tallies.reserve(seqs.size());
    for (const auto& s : seqs) tallies.push_back(SubkeySeqTally{s, {node}, {node}});
    return true;
  }
  if (tallies.size() != seqs.size()) return false;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    SubkeySeqTally& t = tallies[i];
    const auto& s = seqs[i];
    if (t.consensus_nodes.size() >= consensus_count) continue;
    if (!s) {
      t.value_nodes.push_back(node);
      continue;
    }
    if (!t.seq || *s > *t.seq) {
      t.seq = s;
      t.consensus_nodes = {node};
    } else if (*s == *t.seq) {
      t.consensus_nodes.push_back(node);
    }
    t.value_nodes.push_back(node);
  }
  return true;
}

boost::asio::awaitable<APIResult<OutboundInspectValueOutcome>> outbound_inspect_value(
    const BriselComponentRegistry& registry, OutboundInspectValueRequest request) {
  auto env = env_of(registry);
  if (!env) co_return Err(std::move(env.error()));
  const ValueSubkeyRangeSet requested = request.subkeys.empty() ? subkey_range_set_full() : request.subkeys;
  const Counts counts = request.use_set_parameters ? set_counts(env->processor->dht_tuning())
                                                   : get_counts(env->processor->dht_tuning());
  auto init_nodes = known_node_refs(*env, request.start.known_nodes);
  auto ctx = std::make_shared<OutboundInspectValueContext>();
  if (request.local.descriptor) {
    auto schema = decode_dht_schema(request.local.descriptor->schema_data);
    if (!schema) co_return Err(BriselAPIError::no_connection(schema.error().to_string()));
    ctx->descriptor_info = InspectDescriptorInfo{request.local.descriptor, bound_to_schema(*schema, requested)};
  }
  for (const auto& s : request.local.seqs) ctx->subkey_tallies.push_back(SubkeySeqTally{s, {}, {}});
  const OpaqueRecordKey key = request.start.key;
  const std::uint64_t consensus_count = counts.consensus_count;
  auto call = new_call(*env, "outbound_inspect_value", key, counts);
  call->node_routine = [env = *env, ctx, key, requested, consensus_count,
                        safety = request.start.safety_selection](RPCNodeRefPtr node) {
    return outbound_inspect_value_call(env, ctx, key, requested, consensus_count, safety, std::move(node));
  };
  call->check_done = [ctx, consensus_count](const FanoutResult&) {
    std::lock_guard lock(ctx->mutex);
    if (ctx->subkey_tallies.empty() || !ctx->descriptor_info) return FanoutDoneResult::Continue;
    for (const auto& t : ctx->subkey_tallies) {
      if (t.consensus_nodes.size() < consensus_count) return FanoutDoneResult::Continue;
    }
    return FanoutDoneResult::Terminate;
  };
  auto ran = co_await fanout_call_run(std::move(call), std::move(init_nodes), std::move(request.start.stop), true);
  if (!ran) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "InspectValue fanout error: {}", ran.error());
    co_return Err(value_rpc_error_to_api(ran.error()));
  }
  const ValueFanoutResult overall = to_value_result(*ran, key.kind);
  std::lock_guard lock(ctx->mutex);
  OutboundInspectValueOutcome out;
  for (const auto& t : ctx->subkey_tallies) {
    ValueFanoutResult r;
    r.consensus_nodes = tally_ids(t.consensus_nodes, key.kind);
    r.value_nodes = tally_ids(t.value_nodes, key.kind);
    r.kind = t.consensus_nodes.size() >= consensus_count ? ValueFanoutKind::Consensus : overall.kind;
    out.subkey_results.push_back(std::move(r));
    out.inspection.seqs.push_back(t.seq);
  }
  if (out.subkey_results.size() == 1) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "InspectValue Fanout: {}\n{}", fanout_result_long(overall),
                   fanout_result_long(out.subkey_results[0]));
  } else {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "InspectValue Fanout: {}:\n{}", fanout_result_long(overall),
                   fanout_result_text(out.subkey_results));
  }
  if (ctx->descriptor_info) {
    out.inspection.subkeys = ctx->descriptor_info->subkeys;
    out.inspection.descriptor = ctx->descriptor_info->descriptor;
  }
  if (out.inspection.subkeys.len() != out.inspection.seqs.size()) {
    BRISEL_ERROR_K(kStorTarget, env->log_key,
                   "outbound_inspect_value: mismatch between subkeys returned and sequence number list returned: {}!={}",
                   out.inspection.subkeys.len(), out.inspection.seqs.size());
    co_return Err(BriselAPIError::internal("list length mismatch"));
  }
  co_return out;
}

}  // namespace brisel
