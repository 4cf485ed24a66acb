#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_state.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/types/dht/dht_record_types.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

// A transaction's whole state and its keepalive parameters have no printable form: no log event
// prints them; the handle, the node transaction ids and the per-node results print instead.

namespace {

constexpr std::string_view kOtStor = "stor";

Timestamp ot_state_now(const OutboundTransactionRegistry& registry) {
  return registry && registry->now ? registry->now() : get_raw_timestamp();
}

bool ot_is_open_stage(TransactionStage s) { return s != TransactionStage::Rollback && s != TransactionStage::Commit; }

// An optional value's sequence number (none for an absent value or the all-ones number).
std::optional<ValueSeqNum> ot_opt_seq(const std::optional<SharedSignedValueData>& v) {
  if (!v || !*v) return std::nullopt;
  return signed_value_seq(**v);
}

bool ot_same_data(const SharedSignedValueData& a, const SharedSignedValueData& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->value_data.data_size() == b->value_data.data_size() && a->value_data.data() == b->value_data.data();
}

}  // namespace

std::string to_string(const RemoteNodeTransactionId& id) {
  return fmt::format("rnxid-{}:{}", typed_key_display(id.node_id), id.xid);
}

std::string debug_form(const RemoteNodeTransactionId& id, bool) {
  return fmt::format("RemoteNodeTransactionId {{ node_id: {}, xid: {} }}", typed_key_display(id.node_id), id.xid);
}

std::string_view outbound_transaction_kind_name(OutboundTransactionKind kind) {
  return kind == OutboundTransactionKind::Background ? "Background" : "Foreground";
}

std::string debug_form(const OutboundTransactionServices& v, bool alternate) {
  return DebugStruct("OutboundTransactionServices", alternate).field_debug("log_key", v.log_key).finish_non_exhaustive();
}

std::string debug_form(OutboundTransactionKind v, bool) { return std::string(outbound_transaction_kind_name(v)); }

std::string debug_form(const SubkeyConsensus& v, bool alternate) {
  return DebugStruct("SubkeyConsensus", alternate)
      .field_debug("opt_value", v.opt_value)
      .field_debug("strict_consensus_count", v.strict_consensus_count)
      .field_debug("loose_consensus_count", v.loose_consensus_count)
      .finish();
}

std::string debug_form(const NodeTransaction& v, bool alternate) {
  return DebugStruct("NodeTransaction", alternate)
      .field_debug("opt_registry", v.opt_registry)
      .field_debug("rnxid", v.rnxid)
      .field_debug("node_ref", v.node_ref)
      .field_debug("opt_expiration", v.opt_expiration)
      .field_debug("created_ts", v.created_ts)
      .field_debug("stage_ts", v.stage_ts)
      .field_debug("stage", v.stage)
      .field_debug("current_values", v.current_values)
      .field_debug("updated_values", v.updated_values)
      .field_debug("unanswered_writes", v.unanswered_writes)
      .field_debug("opt_last_rtt", v.opt_last_rtt)
      .field_debug("begin_seqs", v.begin_seqs)
      .finish();
}

std::string debug_form(const OutboundTransactionRecordState& v, bool alternate) {
  return DebugStruct("OutboundTransactionRecordState", alternate)
      .field_debug("opt_registry", v.opt_registry)
      .field_debug("record_params", v.record_params)
      .field_debug("node_transactions_by_id", v.node_transactions_by_id)
      .field_debug("begin_network_seqs", v.begin_network_seqs)
      .field_debug("created_ts", v.created_ts)
      .field_debug("descriptor", v.descriptor)
      .field_debug("schema", v.schema)
      .field_debug("desired_subkeys", v.desired_subkeys)
      .field_debug("current_consensus", v.current_consensus)
      .field_debug("updated_consensus", v.updated_consensus)
      .finish();
}

std::string debug_form(const OutboundTransactionState& v, bool alternate) {
  std::vector<std::string> tokens;
  for (const auto& token : v.background_tokens) tokens.emplace_back(token ? "BackgroundToken(..)" : "None");
  return DebugStruct("OutboundTransactionState", alternate)
      .field_debug("opt_registry", v.opt_registry)
      .field_debug("created_ts", v.created_ts)
      .field_debug("kind", v.kind)
      .field_debug("record_states", v.record_states)
      .field("background_tokens", debug_list(tokens, alternate))
      .field("route_refs", debug_list(std::vector<std::string>(v.route_refs.size(), "RouteRef(..)"), alternate))
      .finish();
}

std::optional<ValueSeqNum> signed_value_seq(const SignedValueData& value) {
  const ValueSeqNum s = value.value_data.seq();
  if (s == kInvalidValueSeqNum) return std::nullopt;
  return s;
}

std::string stage_text(const std::optional<TransactionStage>& stage) {
  return stage ? std::string(transaction_stage_name(*stage)) : std::string("Init");
}

// ---- tallies ----

SubkeyConsensus SubkeyConsensus::first(std::optional<SharedSignedValueData> value) {
  SubkeyConsensus c;
  c.opt_value = std::move(value);
  c.strict_consensus_count = 1;
  c.loose_consensus_count = 1;
  return c;
}

void SubkeyConsensus::add_value(const std::optional<SharedSignedValueData>& value, std::size_t consensus_count) {
  const bool given = value.has_value() && *value;
  auto replace = [&] {
    opt_value = given ? value : std::nullopt;
    strict_consensus_count = 0;
    loose_consensus_count = 1;
  };
  auto agree = [&] {
    ++loose_consensus_count;
    if (strict_consensus_count != 0) ++strict_consensus_count;
  };
  auto disagree = [&] {
    if (strict_consensus_count < consensus_count) strict_consensus_count = 0;
  };
  const bool lead = opt_value.has_value() && *opt_value;
  if (!lead) {
    if (given) {
      opt_value = value;
      strict_consensus_count = 0;
      loose_consensus_count = 1;
    } else {
      agree();
    }
    return;
  }
  const std::optional<ValueSeqNum> lead_seq = signed_value_seq(**opt_value);
  const std::optional<ValueSeqNum> given_seq = given ? signed_value_seq(**value) : std::nullopt;
  if (!given_seq) {
    if (lead_seq) {
      disagree();
      return;
    }
    if (!given) {
      replace();
      return;
    }
    if (ot_same_data(*opt_value, *value)) {
      agree();
    } else {
      replace();
    }
    return;
  }
  if (!lead_seq || *given_seq > *lead_seq) {
    replace();
    return;
  }
  if (*given_seq < *lead_seq) {
    disagree();
    return;
  }
  if (ot_same_data(*opt_value, *value)) {
    agree();
  } else {
    replace();
  }
}

// ---- node transactions ----

bool NodeTransaction::has_newer_updated_values() const {
  for (const auto& [subkey, value] : updated_values) {
    if (!value) continue;
    const std::optional<ValueSeqNum> updated = signed_value_seq(*value);
    if (!updated) continue;
    auto it = current_values.find(subkey);
    if (it == current_values.end()) return true;
    const std::optional<ValueSeqNum> current = ot_opt_seq(it->second);
    if (!current || *updated > *current) return true;
  }
  return false;
}

bool NodeTransaction::revive_node_transaction(const OutboundTransactionRegistry& registry, Timestamp now) {
  if (!opt_expiration || *opt_expiration < now) return false;
  if (!registry || !registry->lookup_node_ref) return false;
  auto found = registry->lookup_node_ref(rnxid.node_id);
  if (!found || !*found) return false;
  opt_registry = registry;
  node_ref = std::move(*found);
  return true;
}

void NodeTransaction::set_stage(TransactionStage s, Timestamp now, std::optional<Timestamp> expiration) {
  stage = s;
  stage_ts = now;
  opt_expiration = expiration;
}

// ---- record states ----

APIResult<NodeTransaction*> OutboundTransactionRecordState::add_node_transaction(LocalNodeTransactionId lnxid,
                                                                                 NodeTransactionData data) {
  if (!data.node_ref) log_expect_failed(kOptionUnwrapMessage);
  const CryptoKind kind = record_params.record_key.kind;
  std::optional<NodeId> node_id = node_id_of_kind(*data.node_ref, kind);
  if (!node_id) log_expect_failed(fmt::format("node has no node id of kind {}", kind.to_string()));
  const RemoteNodeTransactionId rnxid{*node_id, data.xid};
  for (const auto& [id, nt] : node_transactions_by_id) {
    if (nt.rnxid == rnxid) {
      return Err(BriselAPIError::internal(fmt::format("node transaction already exists: lnxid={}, rnxid={}",
                                                      to_string(id), to_string(nt.rnxid))));
    }
  }
  if (node_transactions_by_id.contains(lnxid)) return Err(BriselAPIError::internal("node transaction already exists"));
  const Timestamp now = ot_state_now(opt_registry);
  NodeTransaction nt;
  nt.opt_registry = opt_registry;
  nt.rnxid = rnxid;
  nt.node_ref = std::move(data.node_ref);
  nt.opt_expiration = data.opt_expiration;
  nt.created_ts = now;
  nt.stage_ts = now;
  nt.stage = TransactionStage::Begin;
  nt.opt_last_rtt = data.opt_rtt;
  nt.begin_seqs = std::move(data.begin_seqs);
  auto [it, inserted] = node_transactions_by_id.emplace(lnxid, std::move(nt));
  (void)inserted;
  return &it->second;
}

RecordStageConsensus OutboundTransactionRecordState::record_stage_consensus() const {
  RecordStageConsensus out;
  if (node_transactions_by_id.empty()) return out;
  std::map<TransactionStage, std::size_t> groups;
  for (const auto& [id, nt] : node_transactions_by_id) ++groups[nt.stage];
  std::optional<TransactionStage> candidate;
  int qualifying = 0;
  for (const auto& [stage, count] : groups) {
    if (count >= record_params.required_strict_consensus_count) {
      ++qualifying;
      candidate = stage;
    }
  }
  if (qualifying != 1) candidate.reset();
  if (candidate && (*candidate == TransactionStage::Begin || *candidate == TransactionStage::End) && !descriptor) {
    candidate.reset();
  }
  auto all_open_failed = [&](TransactionStage stage) {
    RecordStageConsensus r;
    r.opt_stage = stage;
    for (const auto& [id, nt] : node_transactions_by_id) {
      if (ot_is_open_stage(nt.stage)) r.rollback_nodes.insert(id);
    }
    return r;
  };
  auto any_at = [&](std::initializer_list<TransactionStage> stages) {
    for (const auto& [id, nt] : node_transactions_by_id) {
      if (std::find(stages.begin(), stages.end(), nt.stage) != stages.end()) return true;
    }
    return false;
  };
  if (!candidate) return all_open_failed(TransactionStage::Failed);
  switch (*candidate) {
    case TransactionStage::Begin:
      if (any_at({TransactionStage::End, TransactionStage::Commit})) return all_open_failed(TransactionStage::Failed);
      out.opt_stage = TransactionStage::Begin;
      for (const auto& [id, nt] : node_transactions_by_id) {
        if (nt.stage == TransactionStage::Failed) out.rollback_nodes.insert(id);
        if (nt.stage == TransactionStage::Failed || nt.stage == TransactionStage::Rollback) out.drop_nodes.insert(id);
      }
      return out;
    case TransactionStage::End:
      if (any_at({TransactionStage::Commit})) return all_open_failed(TransactionStage::Failed);
      out.opt_stage = TransactionStage::End;
      for (const auto& [id, nt] : node_transactions_by_id) {
        if (nt.stage == TransactionStage::Failed || nt.stage == TransactionStage::Begin) out.rollback_nodes.insert(id);
        if (nt.stage == TransactionStage::Failed || nt.stage == TransactionStage::Begin ||
            nt.stage == TransactionStage::Rollback) {
          out.drop_nodes.insert(id);
        }
      }
      return out;
    default:
      return all_open_failed(*candidate);
  }
}

std::set<LocalNodeTransactionId> OutboundTransactionRecordState::open_node_transaction_ids() const {
  std::set<LocalNodeTransactionId> out;
  for (const auto& [id, nt] : node_transactions_by_id) {
    if (ot_is_open_stage(nt.stage)) out.insert(id);
  }
  return out;
}

APIResult<std::vector<TransactCommandNode>> OutboundTransactionRecordState::get_command_node_transaction(
    const std::optional<std::set<LocalNodeTransactionId>>& opt_node_ids,
    const std::function<bool(const NodeTransaction&)>& opt_filter) const {
  if (opt_node_ids) {
    for (const auto& id : *opt_node_ids) {
      if (!node_transactions_by_id.contains(id)) {
        return Err(BriselAPIError::internal(fmt::format("tried to get command node for transaction id {} not in record {}",
                                                        to_string(id), typed_key_display(opaque_record_key()))));
      }
    }
  }
  std::vector<TransactCommandNode> out;
  for (const auto& [id, nt] : node_transactions_by_id) {
    if (opt_node_ids && !opt_node_ids->contains(id)) continue;
    if (opt_filter && !opt_filter(nt)) continue;
    out.push_back(TransactCommandNode{nt.rnxid, nt.node_ref, id});
  }
  return out;
}

APIResult<void> OutboundTransactionRecordState::set_record_descriptor(std::shared_ptr<const SignedValueDescriptor> d) {
  if (!d) return Err(BriselAPIError::internal("missing descriptor"));
  auto decoded = decode_dht_schema(d->schema_data);
  if (!decoded) return Err(decoded.error());
  if (descriptor && !(*descriptor == *d)) {
    return Err(BriselAPIError::internal(
        fmt::format("mismatched descriptor {} != {}", debug_form(*descriptor), debug_form(*d))));
  }
  descriptor = std::move(d);
  schema = std::move(*decoded);
  return {};
}

APIResult<void> OutboundTransactionRecordState::set_begin_network_seqs(std::vector<std::optional<ValueSeqNum>> seqs) {
  if (!schema) return Err(BriselAPIError::internal("should have schema before seqs"));
  const std::uint64_t n = dht_schema_subkey_count(*schema);
  if (seqs.size() != n) {
    return Err(BriselAPIError::internal(fmt::format("mismatched subkey count {} != {}", seqs.size(), n)));
  }
  if (begin_network_seqs.empty()) {
    begin_network_seqs = std::move(seqs);
    return {};
  }
  if (begin_network_seqs.size() != seqs.size()) {
    return Err(BriselAPIError::internal(fmt::format("mismatched subkey count that should have been verified already {} != {}",
                                                    seqs.size(), begin_network_seqs.size())));
  }
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] && (!begin_network_seqs[i] || *begin_network_seqs[i] < *seqs[i])) begin_network_seqs[i] = seqs[i];
  }
  return {};
}

std::size_t OutboundTransactionRecordState::count_begin_seqs_at_least(ValueSubkey subkey,
                                                                      std::optional<ValueSeqNum> seq) const {
  if (!seq) return node_transactions_by_id.size();
  std::size_t n = 0;
  for (const auto& [id, nt] : node_transactions_by_id) {
    if (subkey < nt.begin_seqs.size() && nt.begin_seqs[subkey] && *nt.begin_seqs[subkey] >= *seq) ++n;
  }
  return n;
}

APIResult<std::pair<std::optional<SharedSignedValueData>, std::shared_ptr<const SignedValueDescriptor>>>
OutboundTransactionRecordState::get_transaction_value(ValueSubkey subkey) const {
  const std::size_t len = record_params.local_snapshot ? record_params.local_snapshot->all_value_data.size() : 0;
  if (subkey >= len) return Err(api_error_invalid_argument_display("subkey out of range", "subkey", subkey));
  std::optional<SharedSignedValueData> local = snapshot_subkey_value(*record_params.local_snapshot, subkey);
  std::optional<SharedSignedValueData> network;
  if (auto it = current_consensus.find(subkey); it != current_consensus.end() && it->second) network = it->second->opt_value;
  std::optional<SharedSignedValueData> value;
  if (!network || !*network) {
    value = local;
  } else {
    value = network;
    const std::optional<ValueSeqNum> local_seq = ot_opt_seq(local);
    const std::optional<ValueSeqNum> network_seq = ot_opt_seq(network);
    if (local_seq && (!network_seq || *network_seq < *local_seq)) value = local;
  }
  return std::pair{std::move(value), descriptor};
}

APIResult<std::vector<std::pair<ValueSubkey, SharedSignedValueData>>>
OutboundTransactionRecordState::local_commit_results() const {
  std::vector<std::pair<ValueSubkey, SharedSignedValueData>> out;
  if (!schema) return out;
  const std::uint64_t count = dht_schema_subkey_count(*schema);
  for (std::uint64_t s64 = 0; s64 < count; ++s64) {
    const auto subkey = static_cast<ValueSubkey>(s64);
    if (auto it = updated_consensus.find(subkey);
        it != updated_consensus.end() && it->second && it->second->opt_value && *it->second->opt_value) {
      out.emplace_back(subkey, *it->second->opt_value);
      continue;
    }
    auto cit = current_consensus.find(subkey);
    if (cit == current_consensus.end() || !cit->second || !cit->second->opt_value || !*cit->second->opt_value) continue;
    const SharedSignedValueData& network = *cit->second->opt_value;
    const std::size_t len = record_params.local_snapshot ? record_params.local_snapshot->all_value_data.size() : 0;
    if (subkey >= len) {
      return Err(api_error_invalid_argument_display("subkey out of range", "subkey", subkey));
    }
    const auto local = snapshot_subkey_value(*record_params.local_snapshot, subkey);
    if (!local || !*local) {
      out.emplace_back(subkey, network);
      continue;
    }
    const std::optional<ValueSeqNum> network_seq = signed_value_seq(*network);
    const std::optional<ValueSeqNum> local_seq = signed_value_seq(**local);
    if (network_seq && (!local_seq || *local_seq < *network_seq)) out.emplace_back(subkey, network);
  }
  return out;
}

void OutboundTransactionRecordState::reattach_node_transactions(const OutboundTransactionRegistry& registry,
                                                                Timestamp now) {
  opt_registry = registry;
  // Every node transaction is tried, a failed one is dropped: stopping at the first failure would
  // leave the ones after it bound to the previous run's registry and node references.
  for (auto it = node_transactions_by_id.begin(); it != node_transactions_by_id.end();) {
    if (it->second.revive_node_transaction(registry, now)) {
      ++it;
    } else {
      it = node_transactions_by_id.erase(it);
    }
  }
}

std::optional<std::variant<OutboundTransactionRecordState::TooFew, Timestamp>>
OutboundTransactionRecordState::consensus_expiration() const {
  std::vector<Timestamp> expirations;
  for (const auto& [id, nt] : node_transactions_by_id) {
    if ((nt.stage == TransactionStage::Begin || nt.stage == TransactionStage::End) && nt.opt_expiration) {
      expirations.push_back(*nt.opt_expiration);
    }
  }
  if (expirations.empty()) return std::nullopt;
  // A required count of 0 reads as 1: the latest expiration of all would otherwise index past the end.
  const std::size_t required = std::max<std::size_t>(1, record_params.required_strict_consensus_count);
  if (expirations.size() < required) return TooFew{};
  std::sort(expirations.begin(), expirations.end());
  return expirations[expirations.size() - required];
}

// ---- transaction states ----

OutboundTransactionState::OutboundTransactionState(OutboundTransactionRegistry registry, Timestamp created,
                                                   OutboundTransactionKind k)
    : opt_registry(std::move(registry)), created_ts(created), kind(k) {}

OutboundTransactionState::OutboundTransactionState(OutboundTransactionState&& other) noexcept
    : opt_registry(std::move(other.opt_registry)),
      created_ts(other.created_ts),
      kind(other.kind),
      record_states(std::move(other.record_states)),
      background_tokens(std::move(other.background_tokens)),
      route_refs(std::move(other.route_refs)),
      live_(other.live_) {
  other.live_ = false;
}

OutboundTransactionState::~OutboundTransactionState() {
  if (!live_) return;
  if (!opt_registry) {
    std::fputs("BUG: OutboundTransactionState dropped without registry\n", stderr);
    return;
  }
  const std::string& key = opt_registry->log_key;
  if (!route_refs.empty()) {
    BRISEL_ERROR_K(kOtStor, key, "OutboundTransactionState dropped with {} locked safety routes still held",
                   route_refs.size());
  }
  const auto active = static_cast<std::size_t>(
      std::count_if(background_tokens.begin(), background_tokens.end(), [](const BackgroundToken& t) { return t != nullptr; }));
  if (active != 0) {
    BRISEL_ERROR_K(kOtStor, key, "OutboundTransactionState dropped with {} active background tokens", active);
  }
}

APIResult<void> OutboundTransactionState::add_record_state(OutboundTransactionRecordParams params) {
  if (find_record_state(params.record_key.opaque_record_key())) {
    return Err(BriselAPIError::internal("record info already exists"));
  }
  if (!opt_registry) log_expect_failed(kOptionUnwrapMessage);
  OutboundTransactionRecordState rs;
  rs.opt_registry = opt_registry;
  rs.record_params = std::move(params);
  rs.created_ts = ot_state_now(opt_registry);
  record_states.push_back(std::move(rs));
  return {};
}

OutboundTransactionRecordState* OutboundTransactionState::find_record_state(const OpaqueRecordKey& key) {
  for (auto& rs : record_states) {
    if (rs.opaque_record_key() == key) return &rs;
  }
  return nullptr;
}

const OutboundTransactionRecordState* OutboundTransactionState::find_record_state(const OpaqueRecordKey& key) const {
  for (const auto& rs : record_states) {
    if (rs.opaque_record_key() == key) return &rs;
  }
  return nullptr;
}

std::vector<BackgroundToken> take_outbound_transaction_state(OutboundTransactionState state) {
  std::vector<BackgroundToken> kept;
  for (auto& t : state.background_tokens) {
    if (t) kept.push_back(std::move(t));
  }
  state.background_tokens.clear();
  state.route_refs.clear();
  return kept;
}

StageConsensus stage_consensus(const std::vector<OutboundTransactionRecordState>& record_states) {
  StageConsensus out;
  bool seen_any = false;  // a record has been examined
  std::optional<TransactionStage> seen;
  for (const auto& rs : record_states) {
    RecordStageConsensus r = rs.record_stage_consensus();
    const bool agrees = !seen_any || r.opt_stage == seen;
    if (!agrees) {
      // Disagreement: roll back what the records before it gathered, drop every node transaction.
      StageConsensus failed;
      failed.opt_stage = TransactionStage::Failed;
      failed.rollback_nodes = std::move(out.rollback_nodes);
      for (const auto& each : record_states) {
        for (const auto& [id, nt] : each.node_transactions_by_id) failed.drop_nodes.insert(id);
      }
      return failed;
    }
    seen_any = true;
    seen = r.opt_stage;
    if (r.opt_stage) {
      out.rollback_nodes.insert(r.rollback_nodes.begin(), r.rollback_nodes.end());
      out.drop_nodes.insert(r.drop_nodes.begin(), r.drop_nodes.end());
    }
  }
  out.opt_stage = seen;
  if (!seen) {
    out.rollback_nodes.clear();
    out.drop_nodes.clear();
  }
  return out;
}

std::string debug_form(const OutboundTransactCommandPerNodeResult& r, bool) {
  static constexpr std::string_view kDispositions[] = {"Valid", "Invalid", "Skipped"};
  std::string seqs = "None";
  if (r.opt_seqs) {
    seqs = "Some([";
    for (std::size_t i = 0; i < r.opt_seqs->size(); ++i) {
      if (i) seqs += ", ";
      seqs += (*r.opt_seqs)[i] ? std::to_string(*(*r.opt_seqs)[i]) : std::string("None");
    }
    seqs += "])";
  }
  const std::optional<ValueSeqNum> value_seq = ot_opt_seq(r.opt_value);
  return fmt::format(
      "OutboundTransactCommandPerNodeResult {{ lnxid: {}, rnxid: {}, disposition: {}, opt_seqs: {}, opt_subkey: {}, "
      "opt_value: {}, opt_expiration: {}, opt_rtt: {} }}",
      to_string(r.lnxid), debug_form(r.rnxid), kDispositions[static_cast<int>(r.disposition)], seqs,
      r.opt_subkey ? fmt::format("Some({})", *r.opt_subkey) : std::string("None"),
      r.opt_value && *r.opt_value ? fmt::format("Some(seq {})", value_seq ? std::to_string(*value_seq) : "none")
                                  : std::string("None"),
      r.opt_expiration ? fmt::format("Some({})", *r.opt_expiration) : std::string("None"),
      r.opt_rtt ? fmt::format("Some({})", *r.opt_rtt) : std::string("None"));
}

APIResult<void> apply_per_node_results(OutboundTransactionRecordState& record,
                                       const std::vector<OutboundTransactCommandPerNodeResult>& results,
                                       std::set<LocalNodeTransactionId> sent_to, const NodeResultRule& rule,
                                       Timestamp now) {
  for (const auto& pnr : results) {
    if (sent_to.erase(pnr.lnxid) == 0) {
      return Err(BriselAPIError::internal(fmt::format("node transaction has multiple results: {} pnr={}",
                                                      typed_key_display(record.opaque_record_key()), debug_form(pnr))));
    }
    auto it = record.node_transactions_by_id.find(pnr.lnxid);
    if (it == record.node_transactions_by_id.end()) return Err(BriselAPIError::internal("missing node transaction"));
    NodeTransaction& nt = it->second;
    switch (pnr.disposition) {
      case TransactCommandDisposition::Valid:
        if (pnr.opt_rtt) nt.opt_last_rtt = pnr.opt_rtt;
        if (auto r = rule(nt, pnr); !r) return r;
        break;
      case TransactCommandDisposition::Invalid:
        nt.set_stage(TransactionStage::Rollback, now, std::nullopt);
        break;
      case TransactCommandDisposition::Skipped:
        break;
    }
  }
  for (const auto& id : sent_to) {
    auto it = record.node_transactions_by_id.find(id);
    if (it == record.node_transactions_by_id.end()) {
      return Err(BriselAPIError::internal(fmt::format("missing node transaction in record state: {}", to_string(id))));
    }
    it->second.set_stage(TransactionStage::Failed, now, std::nullopt);
  }
  return {};
}

APIResult<std::optional<SharedSignedValueData>> transaction_set_outcome(const OutboundTransactionRecordState& rs,
                                                                        const OpaqueRecordKey& key, ValueSubkey subkey) {
  using Out = std::optional<SharedSignedValueData>;
  if (auto it = rs.updated_consensus.find(subkey); it != rs.updated_consensus.end() && it->second) {
    if (it->second->strict_consensus_count < rs.record_params.required_strict_consensus_count) {
      return Err(BriselAPIError::try_again("set did not reach consensus"));
    }
    return Out{};
  }
  if (auto it = rs.current_consensus.find(subkey); it != rs.current_consensus.end() && it->second) {
    if (it->second->opt_value && *it->second->opt_value) return Out(*it->second->opt_value);
    return Err(BriselAPIError::internal(
        fmt::format("record subkey {} consensus value should not be missing: {}", subkey, typed_key_display(key))));
  }
  return Err(BriselAPIError::internal(
      fmt::format("record subkey {} should have a current consensus: {}", subkey, typed_key_display(key))));
}

}  // namespace brisel
