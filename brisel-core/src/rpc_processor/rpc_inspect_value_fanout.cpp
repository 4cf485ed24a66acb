// The InspectValue fanout: every node asked for the sequence numbers of the same subkeys, one tally
// per subkey of the highest number seen and the nodes that agree on it, until every subkey has its
// consensus and the descriptor is known.
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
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
  InspectSeqTallies subkey_tallies;
  std::size_t answered = 0;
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
  // A descriptor the answer brings is checked here and adopted, with the answer's numbers, as the
  // lane files it: a lane the fanout no longer counts adds neither, and the numbers the caller
  // reads always match the subkeys of the descriptor it reads.
  std::optional<InspectDescriptorInfo> offered;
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
        NodeCallOutput out = inspect_verdict(NodeCallDisposition::Disqualified);
        out.fold = [ctx] {
          std::lock_guard lock(ctx->mutex);
          ++ctx->answered;
          return NodeCallFold{NodeCallDisposition::Disqualified, false};
        };
        co_return out;
      }
      offered = InspectDescriptorInfo{std::make_shared<const SignedValueDescriptor>(std::move(*a.descriptor)),
                                      bound_to_schema(*schema, subkeys)};
    }
  }
  NodeCallOutput out = inspect_verdict(NodeCallDisposition::Accepted, std::move(a.peers));
  const std::size_t peer_count = out.peers.size();
  out.fold = [env, ctx, adopted = std::move(offered), numbers = std::move(a.seqs), node, consensus_count,
              peer_count]() mutable {
    std::lock_guard lock(ctx->mutex);
    ++ctx->answered;
    if (adopted && !ctx->descriptor_info) ctx->descriptor_info = std::move(*adopted);
    if (numbers.empty()) {
      BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue returned no seq, fanout call returned peers {}",
                     peer_count);
      return NodeCallFold{NodeCallDisposition::Rejected, true};
    }
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "Got seqs back: len={}", numbers.size());
    if (!ctx->descriptor_info) {
      BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key,
                     "InspectValue returned a value with no descriptor invalid descriptor");
      return NodeCallFold{NodeCallDisposition::Disqualified, false};
    }
    const std::uint64_t wanted = ctx->descriptor_info->subkeys.len();
    if (numbers.size() != wanted) {
      BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "wrong number of seqs returned {} (wanted {})", numbers.size(),
                     wanted);
      return NodeCallFold{NodeCallDisposition::Disqualified, false};
    }
    auto& tallies = ctx->subkey_tallies;
    const std::size_t seqs_len = numbers.size();
    if (!tallies.fold(std::move(numbers), node, consensus_count)) {
      BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key,
                     "seqs list length should always be equal by now: {} (wanted {})", seqs_len, tallies.size());
      return NodeCallFold{NodeCallDisposition::Disqualified, false};
    }
    BRISEL_DEBUG_K(kNetworkResultTarget, env.log_key, "InspectValue fanout call returned peers {}", peer_count);
    return NodeCallFold{NodeCallDisposition::Accepted, true};
  };
  co_return out;
}

std::vector<NodeId> tally_ids(const std::vector<RPCNodeRefPtr>& nodes, const CryptoKind& kind) {
  std::vector<NodeId> out;
  for (const auto& n : nodes) {
    if (auto id = node_id_of_kind(*n, kind)) out.push_back(*id);
  }
  return out;
}

}  // namespace

void InspectSeqTallies::seed_local(const std::vector<std::optional<ValueSeqNum>>& seqs) {
  subkeys_.clear();
  answers_.clear();
  seeded_by_answer_ = false;
  subkeys_.reserve(seqs.size());
  for (const auto& s : seqs) subkeys_.push_back(SubkeySeqTally{s, 0, 0});
}

bool InspectSeqTallies::fold(std::vector<std::optional<ValueSeqNum>> seqs, const RPCNodeRefPtr& node,
                             std::uint64_t consensus_count) {
  if (subkeys_.empty()) {
    subkeys_.reserve(seqs.size());
    for (const auto& s : seqs) subkeys_.push_back(SubkeySeqTally{s, 1, 1});
    seeded_by_answer_ = true;
    answers_.push_back(Answer{node, std::move(seqs)});
    return true;
  }
  if (subkeys_.size() != seqs.size()) return false;
  for (std::size_t i = 0; i < subkeys_.size(); ++i) {
    SubkeySeqTally& t = subkeys_[i];
    const auto& s = seqs[i];
    if (t.consensus >= consensus_count) continue;
    ++t.counted;
    if (!s) continue;
    if (!t.seq || *s > *t.seq) {
      t.seq = s;
      t.consensus = 1;
    } else if (*s == *t.seq) {
      ++t.consensus;
    }
  }
  answers_.push_back(Answer{node, std::move(seqs)});
  return true;
}

std::vector<RPCNodeRefPtr> InspectSeqTallies::value_nodes(std::size_t subkey) const {
  std::vector<RPCNodeRefPtr> out;
  const std::size_t n = subkeys_[subkey].counted;
  out.reserve(n);
  for (std::size_t a = 0; a < n; ++a) out.push_back(answers_[a].node);
  return out;
}

std::vector<RPCNodeRefPtr> InspectSeqTallies::consensus_nodes(std::size_t subkey) const {
  const SubkeySeqTally& t = subkeys_[subkey];
  std::vector<RPCNodeRefPtr> out;
  if (!t.seq) {
    // Only the seeding answer backs an absent number.
    if (seeded_by_answer_ && t.consensus > 0) out.push_back(answers_.front().node);
    return out;
  }
  // Every counted answer before the one that raised the number to `seq` reported less, so the
  // nodes behind it are the counted answers that reported it.
  for (std::size_t a = 0; a < t.counted; ++a) {
    if (answers_[a].seqs[subkey] == t.seq) out.push_back(answers_[a].node);
  }
  return out;
}

bool InspectSeqTallies::complete(std::uint64_t consensus_count) const {
  for (const auto& t : subkeys_) {
    if (t.consensus < consensus_count) return false;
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
  ctx->subkey_tallies.seed_local(request.local.seqs);
  const OpaqueRecordKey key = request.start.key;
  const std::uint64_t consensus_count = counts.consensus_count;
  auto call = new_call(*env, "outbound_inspect_value", key, counts);
  // Late answers of stopped lanes change nothing read below.
  call->await_stopped_lanes = false;
  call->node_routine = [env = *env, ctx, key, requested, consensus_count,
                        safety = request.start.safety_selection](RPCNodeRefPtr node) {
    return outbound_inspect_value_call(env, ctx, key, requested, consensus_count, safety, std::move(node));
  };
  call->check_done = [ctx, consensus_count](const FanoutResult&) {
    std::lock_guard lock(ctx->mutex);
    if (ctx->subkey_tallies.empty() || !ctx->descriptor_info) return FanoutDoneResult::Continue;
    return ctx->subkey_tallies.complete(consensus_count) ? FanoutDoneResult::Terminate : FanoutDoneResult::Continue;
  };
  auto ran = co_await fanout_call_run(std::move(call), std::move(init_nodes), std::move(request.start.stop), true);
  if (!ran) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "InspectValue fanout error: {}", ran.error());
    co_return Err(rpc_error_to_api_error(ran.error()));
  }
  const ValueFanoutResult overall = to_value_result(*ran, key.kind);
  std::lock_guard lock(ctx->mutex);
  OutboundInspectValueOutcome out;
  const InspectSeqTallies& tallies = ctx->subkey_tallies;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    ValueFanoutResult r;
    r.consensus_nodes = tally_ids(tallies.consensus_nodes(i), key.kind);
    r.value_nodes = tally_ids(tallies.value_nodes(i), key.kind);
    r.kind = tallies.consensus_count(i) >= consensus_count ? ValueFanoutKind::Consensus : overall.kind;
    out.subkey_results.push_back(std::move(r));
    out.inspection.seqs.push_back(tallies.seq(i));
  }
  if (out.subkey_results.size() == 1) {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "InspectValue Fanout: {}\n{}", fanout_result_long(overall),
                   fanout_result_long(out.subkey_results[0]));
  } else {
    BRISEL_DEBUG_K(kStorTarget, env->log_key, "InspectValue Fanout: {}:\n{}", fanout_result_long(overall),
                   fanout_result_text(out.subkey_results));
  }
  out.answered_nodes = ctx->answered;
  if (ctx->descriptor_info) {
    out.inspection.subkeys = ctx->descriptor_info->subkeys;
    out.inspection.descriptor = ctx->descriptor_info->descriptor;
  }
  // The per-subkey results come from the same tallies as the numbers, so they always have the
  // numbers' count: this one check covers the subkeys against both.
  if (out.inspection.subkeys.len() != out.inspection.seqs.size()) {
    BRISEL_ERROR_K(kStorTarget, env->log_key,
                   "outbound_inspect_value: mismatch between subkeys returned and sequence number list returned: {}!={}",
                   out.inspection.subkeys.len(), out.inspection.seqs.size());
    co_return Err(BriselAPIError::internal("list length mismatch"));
  }
  co_return out;
}

}  // namespace brisel
