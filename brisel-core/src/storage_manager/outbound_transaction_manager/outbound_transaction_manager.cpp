/*
 * Keeps the state of open outbound transactions and moves them through begin, get and set, end,
 * and commit or rollback. Three maps belong together: handle to transaction, record key to handle,
 * and local node transaction id to handle and record; adding or dropping has to keep them in step.
 * For each step a prepare method checks the stage and builds the parameters to send, and a
 * matching record method folds the nodes' answers back into the state. The stage is not stored for
 * the whole transaction but worked out from its record states. Node transactions that were granted
 * an expiration are also handed to the keepalive processor, and are withdrawn from it when they
 * end or are dropped.
 */
#include "brisel-core/src/storage_manager/outbound_transaction_manager/outbound_transaction_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_store/inbound_bookkeeping.hpp"
#include "brisel-core/src/storage_manager/record_store/record_debug.hpp"
#include "brisel-core/src/storage_manager/signed_value_validation.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

namespace {

constexpr std::string_view kOtmStor = "stor";
constexpr std::string_view kOtmNetworkResult = "network_result";
// A string object and not a view, because log_key() returns a reference and needs something
// lasting to refer to when there is no registry.
const std::string kOtmNoLogKey;

// The id after x, wrapping inside the space: with first 10 and size 4, 12 gives 13 and 13 gives
// 10. A size of 0 stands for the whole 64-bit range, where the addition wraps by itself.
std::uint64_t otm_step(std::uint64_t x, const OutboundTransactionManager::IdSpace& space) {
  if (space.size == 0) return x + 1;
  return (x - space.first + 1) % space.size + space.first;
}

BriselAPIError otm_missing_transaction() { return BriselAPIError::transaction_not_found("missing transaction"); }

BriselAPIError otm_record_not_in_transaction(const OpaqueRecordKey& key) {
  return api_error_invalid_argument_fmt("record not in transaction", "opaque_record_key", typed_key_display(key));
}

std::set<LocalNodeTransactionId> otm_sent_to(const OutboundTransactCommandParams& params) {
  std::set<LocalNodeTransactionId> out;
  for (const auto& n : params.node_transactions) out.insert(n.lnxid);
  return out;
}

// The tally of one recording: made by its first answer, folded by the later ones.
void otm_fold(std::optional<SubkeyConsensus>& tally, const std::optional<SharedSignedValueData>& value,
              std::size_t required) {
  // The tally stays empty until an answer is folded in, and record_transact_set_results() relies
  // on that to tell that no answer counted.
  if (!tally) {
    tally = SubkeyConsensus::first(value);
  } else {
    tally->add_value(value, required);
  }
}

}  // namespace

// Wraps the descriptor together with the key it was validated against, once validation has
// succeeded. record_transact_begin_results() compares that key with the record at hand before it
// stores the descriptor. The arguments are taken by value, so they stay alive while the validation
// is suspended.
boost::asio::awaitable<APIResult<CheckedRecordDescriptor>> check_transaction_descriptor(
    std::shared_ptr<const SignedValueDescriptor> descriptor, OpaqueRecordKey key, CryptoSystemPtr crypto) {
  if (!descriptor) co_return Err(BriselAPIError::internal("missing descriptor"));
  if (!crypto) co_return Err(BriselAPIError::internal("no cryptosystem for descriptor check"));
  if (auto r = co_await validate_signed_value_descriptor(*descriptor, crypto, key); !r) co_return Err(r.error());
  co_return CheckedRecordDescriptor(std::move(descriptor), std::move(key));
}

OutboundTransactionManager::OutboundTransactionManager(OutboundTransactionRegistry r, std::size_t set_count,
                                                       std::size_t get_count)
    : registry(std::move(r)), set_value_count(set_count), get_value_count(get_count) {}

Timestamp OutboundTransactionManager::now() const {
  return registry && registry->now ? registry->now() : get_raw_timestamp();
}

const std::string& OutboundTransactionManager::log_key() const { return registry ? registry->log_key : kOtmNoLogKey; }

// Finds a free transaction handle or local node transaction id, depending on handles, searching
// from next and going round the space at most once. The id is not reserved: it counts as taken
// once the caller has put it into the matching map. When every id is taken the result is a
// try-again error.
APIResult<std::uint64_t> OutboundTransactionManager::allocate(std::uint64_t& next, const IdSpace& space,
                                                              bool handles) const {
  // A counter outside the space, as after the space was changed, restarts at its first id;
  // otherwise otm_step() would work on a value below or beyond the range.
  if (space.size != 0 && (next < space.first || next - space.first >= space.size)) next = space.first;
  auto taken = [&](std::uint64_t id) {
    return handles ? transactions.contains(OutboundTransactionHandle{id})
                   : local_node_transaction_mappings.contains(LocalNodeTransactionId{id});
  };
  const std::uint64_t start = next;
  std::uint64_t candidate = start;
  // The counter is kept one step past the candidate, so an id just given out is not the first one
  // tried next time.
  next = otm_step(start, space);
  while (taken(candidate)) {
    // The next step would return to where the search began, so every id has been tried. With first
    // 10, size 4 and next 12, the order is 12, 13, 10, 11; if 12 and 13 are taken, 10 is returned
    // and next becomes 11.
    if (otm_step(candidate, space) == start) {
      if (handles) {
        BRISEL_DEBUG_K(kOtmStor, log_key(),
                       "DEBUGWARN: no free transaction handles available, wrapped around to start_txid={}", start);
        return Err(BriselAPIError::try_again("no free transaction handles available"));
      }
      BRISEL_DEBUG_K(kOtmStor, log_key(),
                     "DEBUGWARN: no free local node transaction ids available, wrapped around to start_lnxid={}", start);
      return Err(BriselAPIError::try_again("no free local node transaction ids available"));
    }
    candidate = otm_step(candidate, space);
    next = otm_step(candidate, space);
  }
  return candidate;
}

// The gate in front of most prepare and record methods. Without a wanted stage it accepts only a
// transaction whose records yield no stage yet, that is, one before begin. With a wanted stage it
// tells three failures apart: no such transaction, not started, and started but at another stage.
// The pointer refers into the transactions map and must not be used after the transaction is
// erased.
APIResult<const OutboundTransactionState*> OutboundTransactionManager::lookup_staged(
    OutboundTransactionHandle handle, std::optional<TransactionStage> wanted) const {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return Err(otm_missing_transaction());
  const std::optional<TransactionStage> stage = stage_consensus(it->second.record_states).opt_stage;
  if (!wanted) {
    if (stage) return Err(BriselAPIError::transaction_not_found(fmt::format("stage was {}, wanted Init", stage_text(stage))));
  } else {
    if (!stage) return Err(BriselAPIError::generic("transaction not started"));
    if (*stage != *wanted) {
      return Err(BriselAPIError::transaction_not_found(
          fmt::format("stage was {}, wanted {}", stage_text(stage), transaction_stage_name(*wanted))));
    }
  }
  return &it->second;
}

APIResult<OutboundTransactionState*> OutboundTransactionManager::lookup_staged_mut(
    OutboundTransactionHandle handle, std::optional<TransactionStage> wanted) {
  auto r = lookup_staged(handle, wanted);
  if (!r) return Err(r.error());
  // The cast is sound because the state lives in this object's own map and this method is not
  // const; it saves a second copy of the stage checks.
  return const_cast<OutboundTransactionState*>(*r);
}

// ---- registration ----

std::optional<OutboundTransactionHandle> OutboundTransactionManager::record_transaction_handle_get(
    const OpaqueRecordKey& key) const {
  auto it = handles_by_key.find(key);
  if (it == handles_by_key.end()) return std::nullopt;
  return it->second;
}

// Refuses the whole request if one of the records already belongs to an open transaction, since
// handles_by_key can hold just one handle per record. The state is completed as a local first, so
// a record that cannot be added leaves the maps untouched and merely uses up an id.
APIResult<OutboundTransactionHandle> OutboundTransactionManager::create_transaction(
    std::vector<OutboundTransactionRecordParams> records, OutboundTransactionKind kind) {
  for (const auto& r : records) {
    if (handles_by_key.contains(r.record_key.opaque_record_key())) {
      return Err(BriselAPIError::generic(fmt::format("Record {} already has a a transaction open",
                                                     typed_key_display(r.record_key.opaque_record_key()))));
    }
  }
  auto id = allocate(next_txid, txid_space, true);
  if (!id) return Err(id.error());
  const OutboundTransactionHandle handle{*id};
  OutboundTransactionState state(registry, now(), kind);
  for (auto& r : records) {
    if (auto added = state.add_record_state(std::move(r)); !added) return Err(added.error());
  }
  // The keys are read before the state is moved into the map on the next line.
  for (const auto& rs : state.record_states) handles_by_key.emplace(rs.opaque_record_key(), handle);
  transactions.emplace(handle, std::move(state));
  return handle;
}

APIResult<OutboundTransactionState*> OutboundTransactionManager::get_transaction_state(OutboundTransactionHandle handle) {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return Err(otm_missing_transaction());
  return &it->second;
}

std::optional<OutboundTransactionKind> OutboundTransactionManager::transaction_kind(OutboundTransactionHandle handle) const {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return std::nullopt;
  return it->second.kind;
}

std::optional<std::vector<RecordKey>> OutboundTransactionManager::transaction_record_keys(
    OutboundTransactionHandle handle) const {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return std::nullopt;
  std::vector<RecordKey> keys;
  for (const auto& rs : it->second.record_states) keys.push_back(rs.record_params.record_key);
  // Sorted by key, so the result does not depend on the order in which the records were added.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Files one node's positive answer to a begin. The id is allocated first but enters the mapping
// only after the record state has accepted the node transaction, so a refusal leaves no mapping
// that points nowhere.
APIResult<void> OutboundTransactionManager::add_node_transaction(OutboundTransactBeginNodeAnswer answer) {
  auto id = allocate(next_lnxid, lnxid_space, false);
  if (!id) return Err(id.error());
  const LocalNodeTransactionId lnxid{*id};
  auto it = transactions.find(answer.transaction_handle);
  if (it == transactions.end()) return Err(otm_missing_transaction());
  OutboundTransactionRecordState* rs = it->second.find_record_state(answer.record_key);
  if (!rs) return Err(BriselAPIError::internal("missing record state"));
  // Read before answer.node is moved into the record state.
  const std::optional<Timestamp> granted = answer.node.opt_expiration;
  auto added = rs->add_node_transaction(lnxid, std::move(answer.node));
  if (!added) return Err(added.error());
  local_node_transaction_mappings.emplace(lnxid, LocalNodeTransactionMapping{answer.transaction_handle, answer.record_key});
  // A node that granted no time has nothing to keep alive.
  if (opt_keepalive_processor && granted) {
    opt_keepalive_processor->add_keepalive(
        OutboundTransactionKeepaliveParams{lnxid, answer.record_key, (*added)->rnxid, std::move(answer.dest),
                                           std::move(answer.descriptor)},
        *granted);
  }
  return {};
}

void OutboundTransactionManager::drain_keepalives(const std::set<LocalNodeTransactionId>& ids) {
  // Having no processor is a normal state, and then there is nothing to withdraw.
  if (!opt_keepalive_processor) return;
  for (const auto& id : ids) opt_keepalive_processor->drain_node_transaction_entries(id);
}

// Takes the transaction out of all three maps and the keepalive processor and returns its state to
// the caller. No node is told about it here, so a rollback that is wanted must be prepared while
// the transaction still exists. An unknown handle is logged and gives an empty result.
std::optional<OutboundTransactionState> OutboundTransactionManager::drop_outbound_transaction(
    OutboundTransactionHandle handle) {
  auto it = transactions.find(handle);
  if (it == transactions.end()) {
    BRISEL_DEBUG_K(kOtmStor, log_key(), "DEBUGWARN: Dropping non-existent transaction: {}", debug_form(handle));
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the map's element.
  OutboundTransactionState state(std::move(it->second));
  transactions.erase(it);
  BRISEL_DEBUG_K(kOtmNetworkResult, log_key(), "Dropping transaction: {}", debug_form(handle));
  std::set<LocalNodeTransactionId> gathered;
  for (const auto& rs : state.record_states) {
    for (const auto& [id, nt] : rs.node_transactions_by_id) {
      if (local_node_transaction_mappings.erase(id) == 0) {
        BRISEL_DEBUG_K(kOtmStor, log_key(), "Missing mapping for node transaction {} for transaction {} in drop",
                       to_string(id), to_string(handle));
      }
      // Gathered even when its mapping was missing, so that the keepalive processor lets go of it
      // in either case.
      gathered.insert(id);
    }
    handles_by_key.erase(rs.opaque_record_key());
  }
  drain_keepalives(gathered);
  return std::optional<OutboundTransactionState>(std::move(state));
}

// Resolves a node transaction id to its record state through the mapping, and returns null after
// logging which link was missing. Both the background drop and the rollback preparation use it to
// skip ids that are no longer known.
OutboundTransactionRecordState* OutboundTransactionManager::find_record_state_for_node_transaction(
    OutboundTransactionHandle handle, LocalNodeTransactionId lnxid) {
  auto m = local_node_transaction_mappings.find(lnxid);
  if (m == local_node_transaction_mappings.end()) {
    BRISEL_DEBUG_K(kOtmStor, log_key(), "Missing local node transaction mapping {} for transaction {} in background drop",
                   to_string(lnxid), to_string(handle));
    return nullptr;
  }
  auto t = transactions.find(m->second.transaction_handle);
  if (t == transactions.end()) {
    BRISEL_DEBUG_K(kOtmStor, log_key(), "Missing transaction state for node transaction {} for transaction {} in background drop",
                   to_string(lnxid), to_string(handle));
    return nullptr;
  }
  // An id that now belongs to another transaction is refused, so a late call for one handle cannot
  // change the other's node transactions.
  if (m->second.transaction_handle != handle) {
    BRISEL_DEBUG_K(kOtmStor, log_key(),
                   "Mismatched transaction handle {} for node transaction {} for transaction {} in background drop",
                   to_string(m->second.transaction_handle), to_string(lnxid), to_string(handle));
    return nullptr;
  }
  OutboundTransactionRecordState* rs = t->second.find_record_state(m->second.opaque_record_key);
  if (!rs) {
    BRISEL_DEBUG_K(kOtmStor, log_key(), "Missing record state for node transaction {} for transaction {} in background drop",
                   to_string(lnxid), to_string(handle));
  }
  return rs;
}

// Forgets single node transactions while the transaction and its records stay open. For every id
// that still resolves, it is removed from the record state, the keepalive processor and the
// mapping. Ids that no longer resolve are skipped, so passing the same id twice does no harm
// beyond a log line.
void OutboundTransactionManager::background_drop_node_transactions(OutboundTransactionHandle handle,
                                                                   const std::set<LocalNodeTransactionId>& ids) {
  for (const auto& id : ids) {
    OutboundTransactionRecordState* rs = find_record_state_for_node_transaction(handle, id);
    if (!rs) continue;
    if (rs->node_transactions_by_id.erase(id) == 0) {
      BRISEL_DEBUG_K(kOtmStor, log_key(), "Missing node transaction {} for transaction {} in background drop",
                     to_string(id), to_string(handle));
    }
    if (opt_keepalive_processor) opt_keepalive_processor->drain_node_transaction_entries(id);
    if (local_node_transaction_mappings.erase(id) == 0) {
      BRISEL_DEBUG_K(kOtmStor, log_key(), "Missing mapping for node transaction {} for transaction {} in background drop",
                     to_string(id), to_string(handle));
    }
  }
}

// Stores the outcome of one keepalive and returns whether the node transaction is still at Begin.
// An id without a mapping gives false and no error, since the transaction may have been dropped
// while the keepalive was under way. A mapping whose record state or node transaction is missing
// means the maps disagree, and that is an internal error.
APIResult<bool> OutboundTransactionManager::record_keepalive_result(LocalNodeTransactionId lnxid, Timestamp expiration,
                                                                   std::optional<TimestampDuration> rtt) {
  auto m = local_node_transaction_mappings.find(lnxid);
  if (m == local_node_transaction_mappings.end()) return false;
  const OutboundTransactionHandle handle = m->second.transaction_handle;
  OutboundTransactionRecordState* rs = nullptr;
  if (auto t = transactions.find(handle); t != transactions.end()) rs = t->second.find_record_state(m->second.opaque_record_key);
  if (!rs) {
    return Err(BriselAPIError::internal(fmt::format("record state not found for node transaction {} in transaction {}",
                                                    to_string(lnxid), to_string(handle))));
  }
  auto nt = rs->node_transactions_by_id.find(lnxid);
  if (nt == rs->node_transactions_by_id.end()) {
    return Err(BriselAPIError::internal(fmt::format("node transaction {} not found for record state {} in transaction {}",
                                                    to_string(lnxid), typed_key_display(rs->opaque_record_key()),
                                                    to_string(handle))));
  }
  // Without a new measurement the last known round trip time is kept.
  if (rtt) nt->second.opt_last_rtt = rtt;
  // At End the new expiration is still stored although the method then returns false; at the other
  // stages the stored expiration is left as it is.
  if (nt->second.stage == TransactionStage::Begin || nt->second.stage == TransactionStage::End) {
    nt->second.opt_expiration = expiration;
  }
  return nt->second.stage == TransactionStage::Begin;
}

// ---- begin ----

APIResult<std::vector<std::shared_ptr<const OutboundTransactBeginParams>>>
OutboundTransactionManager::prepare_transact_begin_params(OutboundTransactionHandle handle) const {
  // Passing no stage asks for a transaction that has not begun, so begin parameters are refused
  // once the records have a stage.
  auto state = lookup_staged(handle, std::nullopt);
  if (!state) return Err(state.error());
  std::vector<std::shared_ptr<const OutboundTransactBeginParams>> out;
  for (const auto& rs : (*state)->record_states) {
    out.push_back(std::make_shared<const OutboundTransactBeginParams>(OutboundTransactBeginParams{handle, rs.record_params}));
  }
  return out;
}

// Completes the begin step for each record after its node transactions were filed by
// add_node_transaction(). Results are handled in order and the first failure returns at once, so
// records handled before it keep their descriptor and sequence numbers; the caller has to treat
// the transaction as failed as a whole.
APIResult<void> OutboundTransactionManager::record_transact_begin_results(std::vector<OutboundTransactBeginResult> results) {
  for (auto& result : results) {
    if (!result.params) return Err(BriselAPIError::internal("missing begin parameters"));
    auto it = transactions.find(result.params->transaction_handle);
    if (it == transactions.end()) return Err(otm_missing_transaction());
    OutboundTransactionState& state = it->second;
    // Taken over before the checks on the record, so the transaction holds the route references
    // even when one of those checks fails.
    for (auto& r : result.route_refs) state.route_refs.push_back(std::move(r));
    result.route_refs.clear();
    const OpaqueRecordKey key = result.params->record_params.record_key.opaque_record_key();
    OutboundTransactionRecordState* rs = state.find_record_state(key);
    if (!rs) {
      return Err(BriselAPIError::internal(
          fmt::format("missing record during begin results recording: {}", typed_key_display(key))));
    }
    const std::size_t count = rs->node_transactions_by_id.size();
    // With a set_value_count of 5, four node transactions are too few and the caller is told to
    // try again; five are enough.
    if (count < set_value_count) {
      return Err(BriselAPIError::try_again(
          fmt::format("did not get consensus of transaction ids in begin (rec={}, count={}, required_consensus={})",
                      typed_key_display(key), count, set_value_count)));
    }
    // The network's descriptor is stored only when it was checked for this very record.
    if (!(result.descriptor.record_key() == key)) {
      return Err(BriselAPIError::internal(fmt::format("descriptor checked for another record: {} != {}",
                                                      typed_key_display(result.descriptor.record_key()),
                                                      typed_key_display(key))));
    }
    if (auto r = rs->set_record_descriptor(result.descriptor.descriptor()); !r) return r;
    // These numbers are what inspect_transaction_record() later reports as the network's.
    if (auto r = rs->set_begin_network_seqs(std::move(result.seqs)); !r) return r;
    // Enough node transactions alone do not suffice; they must also agree on Begin, or the later
    // look-ups for that stage would fail.
    const std::optional<TransactionStage> stage = rs->record_stage_consensus().opt_stage;
    if (!stage) {
      return Err(BriselAPIError::generic(fmt::format("record {} has no stage consensus during begin results recording",
                                                     typed_key_display(key))));
    }
    if (*stage != TransactionStage::Begin) {
      return Err(BriselAPIError::generic(
          fmt::format("record {} has stage consensus {} during begin results recording, wanted Begin",
                      typed_key_display(key), transaction_stage_name(*stage))));
    }
  }
  return {};
}

// ---- commands ----

APIResult<SharedTransactCommandParams> OutboundTransactionManager::prepare_transact_get_params(
    OutboundTransactionHandle handle, const OpaqueRecordKey& key, ValueSubkey subkey) const {
  auto state = lookup_staged(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  const OutboundTransactionRecordState* rs = (*state)->find_record_state(key);
  if (!rs) return Err(otm_record_not_in_transaction(key));
  if (!rs->schema) return Err(BriselAPIError::internal("missing descriptor"));
  // Subkeys count from 0, so a schema with 3 subkeys accepts 0 to 2.
  if (subkey >= dht_schema_subkey_count(*rs->schema)) {
    return Err(api_error_invalid_argument_display("subkey out of range", "subkey", subkey));
  }
  // Neither an id set nor a filter is given, so the record state chooses among all its node
  // transactions.
  auto targets = rs->get_command_node_transaction(std::nullopt, nullptr);
  if (!targets) return Err(targets.error());
  auto p = std::make_shared<OutboundTransactCommandParams>();
  p->node_transactions = std::move(*targets);
  p->record_key = key;
  p->opt_subkey = subkey;
  p->safety_selection = rs->record_params.safety_selection;
  p->command = OutboundTransactCommand{TransactCommandKind::Get, nullptr};
  // A get uses the manager's own get count, while set, end and commit use the strict count from
  // the record's parameters.
  p->required_consensus_count = get_value_count;
  return SharedTransactCommandParams(std::move(p));
}

APIResult<SharedTransactCommandParams> OutboundTransactionManager::prepare_transact_set_params(
    OutboundTransactionHandle handle, const OpaqueRecordKey& key, ValueSubkey subkey, SharedSignedValueData value) const {
  auto state = lookup_staged(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  const OutboundTransactionRecordState* rs = (*state)->find_record_state(key);
  if (!rs) return Err(otm_record_not_in_transaction(key));
  if (!rs->schema) return Err(BriselAPIError::internal("missing descriptor"));
  if (subkey >= dht_schema_subkey_count(*rs->schema)) {
    return Err(api_error_invalid_argument_display("subkey out of range", "subkey", subkey));
  }
  // Restricted to node transactions still at Begin, because the stage agreed for the record does
  // not say that each of its nodes is at that stage.
  auto targets = rs->get_command_node_transaction(
      std::nullopt, [](const NodeTransaction& nt) { return nt.stage == TransactionStage::Begin; });
  if (!targets) return Err(targets.error());
  auto p = std::make_shared<OutboundTransactCommandParams>();
  p->node_transactions = std::move(*targets);
  p->record_key = key;
  p->opt_subkey = subkey;
  p->safety_selection = rs->record_params.safety_selection;
  p->command = OutboundTransactCommand{TransactCommandKind::Set, std::move(value)};
  p->required_consensus_count = rs->record_params.required_strict_consensus_count;
  return SharedTransactCommandParams(std::move(p));
}

// Unlike the other prepare methods for commands on an open stage, this one has a side effect: it
// withdraws the node transactions from keepalive. That happens after the parameters of all records
// were built, so an error on a later record leaves every keepalive running.
APIResult<std::vector<SharedTransactCommandParams>> OutboundTransactionManager::prepare_transact_end_params(
    OutboundTransactionHandle handle) {
  auto state = lookup_staged(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  std::vector<SharedTransactCommandParams> out;
  std::set<LocalNodeTransactionId> ending;
  for (const auto& rs : (*state)->record_states) {
    auto targets = rs.get_command_node_transaction(std::nullopt, nullptr);
    if (!targets) return Err(targets.error());
    // The ids are collected before the targets are moved into the parameters below.
    for (const auto& t : *targets) ending.insert(t.lnxid);
    auto p = std::make_shared<OutboundTransactCommandParams>();
    p->node_transactions = std::move(*targets);
    p->record_key = rs.opaque_record_key();
    p->safety_selection = rs.record_params.safety_selection;
    p->command = OutboundTransactCommand{TransactCommandKind::End, nullptr};
    p->required_consensus_count = rs.record_params.required_strict_consensus_count;
    out.push_back(std::move(p));
  }
  // Node transactions being ended are no longer kept alive.
  drain_keepalives(ending);
  return out;
}

// The shared loop behind the end, commit and rollback results: it finds the record for each result
// and has apply_per_node_results() run the given rule on the answers. The first error returns at
// once, and the changes made for earlier results are not undone. One timestamp is taken for the
// whole batch.
APIResult<void> OutboundTransactionManager::record_transact_command_results(
    OutboundTransactionState& state, std::vector<OutboundTransactCommandResult> results, const NodeResultRule& rule) {
  const Timestamp ts = now();
  for (auto& result : results) {
    if (!result.params) return Err(BriselAPIError::internal("missing command parameters"));
    OutboundTransactionRecordState* rs = state.find_record_state(result.params->record_key);
    if (!rs) {
      return Err(BriselAPIError::internal(fmt::format("missing record: {}", typed_key_display(result.params->record_key))));
    }
    if (auto r = apply_per_node_results(*rs, result.results, otm_sent_to(*result.params), rule, ts); !r) return r;
  }
  return {};
}

APIResult<void> OutboundTransactionManager::record_transact_end_results(OutboundTransactionHandle handle,
                                                                        std::vector<OutboundTransactCommandResult> results) {
  auto state = lookup_staged_mut(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  const Timestamp ts = now();
  // Each node transaction is given the expiration from its own answer, which counts for the time
  // between end and commit.
  return record_transact_command_results(**state, std::move(results),
                                [ts](NodeTransaction& nt, const OutboundTransactCommandPerNodeResult& pnr) {
                                  nt.set_stage(TransactionStage::End, ts, pnr.opt_expiration);
                                  return APIResult<void>{};
                                });
}

// Asks only the nodes that may hold staged values. The others have nothing to commit and are
// counted as agreeing in advance, so the required count can still be reached: with 10 node
// transactions of which 7 may hold values, the initial count is 3.
APIResult<std::vector<SharedTransactCommandParams>> OutboundTransactionManager::prepare_transact_commit_params(
    OutboundTransactionHandle handle) const {
  auto state = lookup_staged(handle, TransactionStage::End);
  if (!state) return Err(state.error());
  std::vector<SharedTransactCommandParams> out;
  for (const auto& rs : (*state)->record_states) {
    auto targets =
        rs.get_command_node_transaction(std::nullopt, [](const NodeTransaction& nt) { return nt.may_hold_staged_values(); });
    if (!targets) return Err(targets.error());
    auto p = std::make_shared<OutboundTransactCommandParams>();
    // Has to come before the next line, which moves the targets away and leaves their size
    // unreliable.
    p->initial_consensus_count = rs.node_transactions_by_id.size() - targets->size();
    p->node_transactions = std::move(*targets);
    p->record_key = rs.opaque_record_key();
    p->safety_selection = rs.record_params.safety_selection;
    p->command = OutboundTransactCommand{TransactCommandKind::Commit, nullptr};
    p->required_consensus_count = rs.record_params.required_strict_consensus_count;
    out.push_back(std::move(p));
  }
  return out;
}

APIResult<void> OutboundTransactionManager::record_transact_commit_results(
    OutboundTransactionHandle handle, std::vector<OutboundTransactCommandResult> results) {
  auto state = lookup_staged_mut(handle, TransactionStage::End);
  if (!state) return Err(state.error());
  const Timestamp ts = now();
  // Node transactions that were not asked to commit get no answer, so they are marked as committed
  // here; otherwise they would stay at End and hold back the record's stage. The test is the one
  // prepare_transact_commit_params() uses to choose its targets, and the two must stay the same.
  for (auto& rs : (*state)->record_states) {
    for (auto& [id, nt] : rs.node_transactions_by_id) {
      if (!nt.may_hold_staged_values()) nt.set_stage(TransactionStage::Commit, ts, std::nullopt);
    }
  }
  return record_transact_command_results(**state, std::move(results), [ts](NodeTransaction& nt, const OutboundTransactCommandPerNodeResult&) {
    nt.set_stage(TransactionStage::Commit, ts, std::nullopt);
    return APIResult<void>{};
  });
}

// Records what the nodes returned for one subkey. Each counted answer is stored with its node
// transaction and folded into one tally, which then replaces the record's current consensus for
// that subkey.
APIResult<void> OutboundTransactionManager::record_transact_get_results(OutboundTransactionHandle handle,
                                                                        const OutboundTransactCommandResult& result) {
  auto state = lookup_staged_mut(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  if (!result.params) return Err(BriselAPIError::internal("missing command parameters"));
  const OutboundTransactCommandParams& params = *result.params;
  OutboundTransactionRecordState* rs = (*state)->find_record_state(params.record_key);
  if (!rs) return Err(BriselAPIError::internal(fmt::format("missing record in get: {}", typed_key_display(params.record_key))));
  if (!params.opt_subkey) log_expect_failed(kOptionUnwrapMessage);
  const ValueSubkey s = *params.opt_subkey;
  const std::size_t required = rs->record_params.required_strict_consensus_count;
  std::optional<SubkeyConsensus> tally;
  auto rule = [&](NodeTransaction& nt, const OutboundTransactCommandPerNodeResult& pnr) -> APIResult<void> {
    nt.opt_expiration = pnr.opt_expiration;
    std::optional<SharedSignedValueData> value;
    // An absent value and a null pointer are treated alike, as a node that has no value for the
    // subkey.
    if (pnr.opt_value && *pnr.opt_value) value = pnr.opt_value;
    // Stored even when empty, which distinguishes a node that answered without a value from one
    // that was not heard.
    nt.current_values[s] = value;
    otm_fold(tally, value, required);
    return {};
  };
  if (auto r = apply_per_node_results(*rs, result.results, otm_sent_to(params), rule, now()); !r) return r;
  // Assigned after the answers were applied without error. If the rule ran for none of them, this
  // clears an earlier consensus instead of leaving a stale one.
  rs->current_consensus[s] = std::move(tally);
  return {};
}

// Records the answers to writing one value. A node that returns no value has accepted the write,
// and one that returns a value holds something that stands against it. Both kinds go into one
// tally, and whether a returned value was met decides if that tally becomes the updated or the
// current consensus.
APIResult<void> OutboundTransactionManager::record_transact_set_results(OutboundTransactionHandle handle,
                                                                        const OutboundTransactCommandResult& result) {
  auto state = lookup_staged_mut(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  if (!result.params) return Err(BriselAPIError::internal("missing command parameters"));
  const OutboundTransactCommandParams& params = *result.params;
  OutboundTransactionRecordState* rs = (*state)->find_record_state(params.record_key);
  if (!rs) return Err(BriselAPIError::internal(fmt::format("missing record in set: {}", typed_key_display(params.record_key))));
  if (!params.opt_subkey || !params.command.opt_value) log_expect_failed(kOptionUnwrapMessage);
  const ValueSubkey s = *params.opt_subkey;
  const SharedSignedValueData& v = params.command.opt_value;
  const std::size_t required = rs->record_params.required_strict_consensus_count;
  // Noted before the answers are looked at, so the wanted value remains known even when the set
  // fails.
  rs->desired_subkeys[s] = v;
  std::optional<SubkeyConsensus> tally;
  bool newer_met = false;
  auto rule = [&](NodeTransaction& nt, const OutboundTransactCommandPerNodeResult& pnr) -> APIResult<void> {
    nt.opt_expiration = pnr.opt_expiration;
    if (!pnr.opt_value || !*pnr.opt_value) {
      // The node accepted the write: the value counts as updated at this node, and the node's
      // current value is left alone.
      nt.updated_values[s] = v;
      otm_fold(tally, v, required);
      return {};
    }
    const SharedSignedValueData& w = *pnr.opt_value;
    if (!pnr.opt_subkey) return Err(BriselAPIError::internal("missing subkey for value"));
    if (*pnr.opt_subkey != s) return Err(BriselAPIError::internal("returned subkey does not match parameter"));
    const std::optional<ValueSeqNum> v_seq = signed_value_seq(*v);
    const std::optional<ValueSeqNum> w_seq = signed_value_seq(*w);
    // A node may refuse only with a value at least as new. If the written value has sequence
    // number 5, a returned 4 or a value without a number is an error, while 5 and 6 are accepted.
    // If the written value has no number itself, nothing is compared.
    if (v_seq && (!w_seq || *w_seq < *v_seq)) {
      return Err(BriselAPIError::internal("returned newer value is older than current value"));
    }
    nt.current_values[s] = w;
    // The node did not take this write, so a value accepted from an earlier set of the same subkey
    // must not remain as its update.
    nt.updated_values.erase(s);
    newer_met = true;
    otm_fold(tally, w, required);
    return {};
  };
  if (auto r = apply_per_node_results(*rs, result.results, otm_sent_to(params), rule, now()); !r) return r;
  // Done before the tally is examined, so the marks are right even when the set fails below. A
  // skipped node leaves it open whether the write arrived, and the mark stays until a later set of
  // the same subkey gets an answer from that node.
  for (const auto& pnr : result.results) {
    auto nt = rs->node_transactions_by_id.find(pnr.lnxid);
    if (nt == rs->node_transactions_by_id.end()) continue;
    if (pnr.disposition == TransactCommandDisposition::Skipped) {
      nt->second.unanswered_writes.insert(s);
    } else {
      nt->second.unanswered_writes.erase(s);
    }
  }
  // No answer was counted. Both consensus entries are emptied, so results of an earlier get or set
  // are not taken for the outcome of this one, and the caller may try again.
  if (!tally) {
    rs->updated_consensus[s] = std::nullopt;
    rs->current_consensus[s] = std::nullopt;
    return Err(BriselAPIError::try_again(
        fmt::format("set did not reach consensus for subkey: {}:{}", typed_key_display(params.record_key), s)));
  }
  // One returned value is enough to take this branch, even if other nodes accepted the write. The
  // tally then describes what the network holds, and the update is withdrawn. In the other branch
  // the current consensus stays as the last get left it.
  if (newer_met) {
    rs->current_consensus[s] = std::move(tally);
    rs->updated_consensus[s] = std::nullopt;
  } else {
    rs->updated_consensus[s] = std::move(tally);
  }
  return {};
}

// Builds one rollback command per record. Given ids limit it to those node transactions; without
// them it covers the ones still open. No stage is required, so a transaction can be rolled back
// after a failed begin as well as after an end.
APIResult<std::vector<SharedTransactCommandParams>> OutboundTransactionManager::prepare_rollback_transact_value_params(
    OutboundTransactionHandle handle, const std::optional<std::set<LocalNodeTransactionId>>& ids) {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return Err(otm_missing_transaction());
  std::set<LocalNodeTransactionId> wanted;
  if (ids) {
    wanted = *ids;
  } else {
    // Only what is still open at its node: a node transaction already committed or rolled back
    // is not asked again, nor marked rolled back by the answer.
    for (const auto& rs : it->second.record_states) wanted.merge(rs.open_node_transaction_ids());
  }
  // Grouped by record because a command names a single record key; the ordered map makes the
  // commands come out in key order. Ids that no longer resolve have been logged and are left out.
  std::map<OpaqueRecordKey, std::set<LocalNodeTransactionId>> groups;
  for (const auto& id : wanted) {
    if (!find_record_state_for_node_transaction(handle, id)) continue;
    // at() finds the mapping, since the look-up above has just succeeded through it.
    groups[local_node_transaction_mappings.at(id).opaque_record_key].insert(id);
  }
  std::vector<SharedTransactCommandParams> out;
  for (const auto& [key, group] : groups) {
    const OutboundTransactionRecordState* rs = it->second.find_record_state(key);
    if (!rs) {
      return Err(BriselAPIError::internal(fmt::format("Missing record state for {} in rollback for transaction {}: ",
                                                      typed_key_display(key), to_string(handle))));
    }
    auto targets = rs->get_command_node_transaction(group, nullptr);
    if (!targets) return Err(targets.error());
    auto p = std::make_shared<OutboundTransactCommandParams>();
    p->node_transactions = std::move(*targets);
    p->record_key = key;
    p->safety_selection = rs->record_params.safety_selection;
    p->command = OutboundTransactCommand{TransactCommandKind::Rollback, nullptr};
    out.push_back(std::move(p));
  }
  return out;
}

// Like the preparation, this needs the transaction to exist but sets no demand on its stage. An
// empty list of results, as when nothing was open any more, succeeds without touching the state.
APIResult<void> OutboundTransactionManager::record_transact_rollback_results(
    OutboundTransactionHandle handle, std::vector<OutboundTransactCommandResult> results) {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return Err(otm_missing_transaction());
  if (results.empty()) return {};
  const Timestamp ts = now();
  return record_transact_command_results(it->second, std::move(results),
                                [ts](NodeTransaction& nt, const OutboundTransactCommandPerNodeResult&) {
                                  nt.set_stage(TransactionStage::Rollback, ts, std::nullopt);
                                  return APIResult<void>{};
                                });
}

// Turns one rollback result into messages about what went wrong; an empty list means that every
// node asked gave one answer and none was invalid. If 1, 2 and 3 were asked, 1 answers well and 2
// is invalid, the message names 2 and 3, the last because it never answered.
std::vector<std::string> partial_rollback_problems(const OutboundTransactCommandResult& result) {
  std::vector<std::string> out;
  if (!result.params) return out;
  const std::string key = typed_key_display(result.params->record_key);
  std::set<LocalNodeTransactionId> expected;
  for (const auto& n : result.params->node_transactions) expected.insert(n.lnxid);
  std::set<LocalNodeTransactionId> failed;
  for (const auto& pnr : result.results) {
    // Each id is struck off by its first answer, so a second answer for it ends up here; so does
    // an answer from a node transaction that was not asked.
    if (expected.erase(pnr.lnxid) == 0) {
      out.push_back(fmt::format("node transaction has multiple results: {} pnr={}", key, debug_form(pnr)));
      continue;
    }
    if (pnr.disposition == TransactCommandDisposition::Invalid) failed.insert(pnr.lnxid);
  }
  // What is left in expected has sent no answer and counts as failed too.
  failed.merge(expected);
  // Named in the order they were asked.
  std::string ids;
  for (const auto& n : result.params->node_transactions) {
    if (!failed.erase(n.lnxid)) continue;
    if (!ids.empty()) ids += ", ";
    ids += to_string(n.lnxid);
  }
  if (!ids.empty()) out.push_back(fmt::format("Partial rollback of {} failed for: {}", key, ids));
  return out;
}

// ---- reports ----

APIResult<RecordReport> OutboundTransactionManager::inspect_transaction_record(
    OutboundTransactionHandle handle, const OpaqueRecordKey& key, const std::optional<ValueSubkeyRangeSet>& subkeys) {
  auto state = lookup_staged(handle, TransactionStage::Begin);
  if (!state) return Err(state.error());
  const OutboundTransactionRecordState* rs = (*state)->find_record_state(key);
  if (!rs) return Err(otm_record_not_in_transaction(key));
  if (!rs->schema) return Err(BriselAPIError::internal("no schema for transaction"));
  const std::uint64_t count = dht_schema_subkey_count(*rs->schema);
  const ValueSubkeyRangeSet asked = subkeys ? *subkeys : subkey_range_set_full();
  ValueSubkeyRangeSet chosen;
  // Without this test count - 1 would wrap round for a schema with no subkeys; the chosen set then
  // simply stays empty.
  if (count > 0) {
    const auto last = static_cast<ValueSubkey>(std::min<std::uint64_t>(count - 1, 0xffffffffu));
    // Cuts the asked ranges to the schema: with 5 subkeys, an asked range of 3-9 becomes 3-4. The
    // ranges are in ascending order, so the first one that starts past the end finishes the loop.
    for (const auto& [first, end] : asked.ranges()) {
      if (first > last) break;
      chosen.insert_range(first, std::min(end, last));
    }
  }
  std::vector<std::optional<ValueSeqNum>> local_seqs;
  std::vector<std::optional<ValueSeqNum>> network_seqs;
  // A set the report refuses as too large is not walked subkey by subkey.
  if (chosen.len() <= kMaxRecordReportSubkeys) {
    const auto& snapshot = rs->record_params.local_snapshot;
    const std::size_t local_len = snapshot ? snapshot->all_value_data.size() : 0;
    for (const auto& [first, end] : chosen.ranges()) {
      for (std::uint64_t s = first; s <= end; ++s) {
        // Without a local snapshot the length is 0 and the first chosen subkey is refused here, so
        // the snapshot is not dereferenced below when it is missing.
        if (s >= local_len) return Err(api_error_invalid_argument_display("subkey out of range", "subkey", s));
        const auto v = snapshot_subkey_value(*snapshot, static_cast<ValueSubkey>(s));
        // A subkey with no local value gets an empty entry, not a gap, so that both lists stay in
        // step with the chosen subkeys.
        local_seqs.push_back(v && *v ? signed_value_seq(**v) : std::nullopt);
        if (s >= rs->begin_network_seqs.size()) return Err(BriselAPIError::internal("subkey out of range"));
        network_seqs.push_back(rs->begin_network_seqs[s]);
      }
    }
  }
  return new_record_report(std::move(chosen), ValueSubkeyRangeSet{}, std::move(local_seqs), std::move(network_seqs));
}

APIResult<std::size_t> OutboundTransactionManager::count_node_transactions_with_seq(OutboundTransactionHandle handle,
                                                                                   const OpaqueRecordKey& key,
                                                                                   ValueSubkey subkey,
                                                                                   std::optional<ValueSeqNum> seq) {
  auto it = transactions.find(handle);
  if (it == transactions.end()) return Err(otm_missing_transaction());
  const OutboundTransactionRecordState* rs = it->second.find_record_state(key);
  if (!rs) return Err(otm_record_not_in_transaction(key));
  return rs->count_begin_seqs_at_least(subkey, seq);
}

// ---- the keepalive processor ----

void OutboundTransactionManager::prepare_outbound_transactions(OutboundTransactionKeepaliveProcessorPtr processor) {
  const Timestamp ts = now();
  for (auto& [handle, state] : transactions) {
    state.opt_registry = registry;
    for (auto& rs : state.record_states) {
      std::set<LocalNodeTransactionId> before;
      for (const auto& [id, nt] : rs.node_transactions_by_id) before.insert(id);
      rs.reattach_node_transactions(registry, ts);
      for (const auto& id : before) {
        if (!rs.node_transactions_by_id.contains(id)) local_node_transaction_mappings.erase(id);
      }
    }
  }
  opt_keepalive_processor = std::move(processor);
}

// Not a coroutine itself: the processor is moved out of the manager as soon as this is called,
// while the stopping runs when the returned awaitable is awaited. That coroutine owns the
// processor through its parameter and does not refer to the manager.
boost::asio::awaitable<void> OutboundTransactionManager::take_keepalive_terminator() {
  return stop_keepalive_processor(std::move(opt_keepalive_processor));
}

boost::asio::awaitable<void> stop_keepalive_processor(OutboundTransactionKeepaliveProcessorPtr processor) {
  if (!processor) co_return;
  co_await processor->stop();
}

std::string OutboundTransactionKeepaliveProcessorAPI::debug_string(bool) const {
  return "OutboundTransactionKeepaliveProcessor";
}

namespace {

// A hash map's entries in key order, so that two prints of the same book read the same.
template <class Map>
std::string sorted_map_form(const Map& map, bool alt) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (const auto* e : entries) out.emplace_back(debug_value(e->first, alt), debug_value(e->second, alt));
  return debug_map(out, alt);
}

std::string id_space_form(const OutboundTransactionManager::IdSpace& space, bool alt) {
  return DebugStruct("IdSpace", alt).field_debug("first", space.first).field_debug("size", space.size).finish();
}

}  // namespace

// The transactions and the node transaction mappings go through sorted_map_form(), which keeps two
// prints of the same state comparable.
std::string OutboundTransactionManager::debug_string(bool alt) const {
  return DebugStruct("OutboundTransactionManager", alt)
      .field_debug("registry", registry)
      .field_debug("handles_by_key", handles_by_key)
      .field("transactions", sorted_map_form(transactions, alt))
      .field_debug("next_txid", next_txid)
      .field("local_node_transaction_mappings", sorted_map_form(local_node_transaction_mappings, alt))
      .field_debug("next_lnxid", next_lnxid)
      .field("opt_keepalive_processor",
             opt_keepalive_processor ? "Some(" + opt_keepalive_processor->debug_string(alt) + ")" : "None")
      .field_debug("set_value_count", set_value_count)
      .field_debug("get_value_count", get_value_count)
      .field("txid_space", id_space_form(txid_space, alt))
      .field("lnxid_space", id_space_form(lnxid_space, alt))
      .finish();
}

std::string debug_form(const TransactionDestination& d, bool alt) {
  return DebugStruct("TransactionDestination", alt)
      .field_debug("node", d.node)
      .field_debug("safety_selection", d.safety_selection)
      .finish();
}

std::string debug_form(const OutboundTransactionKeepaliveParams& p, bool alt) {
  return DebugStruct("OutboundTransactionKeepaliveParams", alt)
      .field_debug("lnxid", p.lnxid)
      .field_debug("opaque_record_key", p.opaque_record_key)
      .field_debug("rnxid", p.rnxid)
      .field_debug("dest", p.dest)
      .field_debug("descriptor", p.descriptor)
      .finish();
}

std::string debug_form(const OutboundTransactionRecordParams& p, bool alt) {
  return DebugStruct("OutboundTransactionRecordParams", alt)
      .field_debug("record_key", p.record_key)
      .field_debug("signing_keypair", p.signing_keypair)
      .field_debug("required_strict_consensus_count", p.required_strict_consensus_count)
      .field_debug("required_get_consensus_count", p.required_get_consensus_count)
      .field_debug("safety_selection", p.safety_selection)
      .field_debug("local_snapshot", p.local_snapshot)
      .finish();
}

std::string debug_form(const OutboundTransactBeginParams& p, bool alt) {
  return DebugStruct("OutboundTransactBeginParams", alt)
      .field_debug("transaction_handle", p.transaction_handle)
      .field_debug("record_params", p.record_params)
      .finish();
}

// The fanout result and the route references are shown as placeholders: of the first one sees
// whether it is there, of the second how many there are. The descriptor is printed without the key
// it was checked for.
std::string debug_form(const OutboundTransactBeginResult& r, bool alt) {
  const auto& descriptor = r.descriptor.descriptor();
  return DebugStruct("OutboundTransactBeginResult", alt)
      .field_debug("params", r.params)
      .field("fanout_result", r.fanout_result ? "Some(..)" : "None")
      .field_debug("seqs", r.seqs)
      .field("descriptor", descriptor ? debug_form(*descriptor, alt) : std::string("None"))
      .field("route_refs", debug_list(std::vector<std::string>(r.route_refs.size(), "RouteRef(..)"), alt))
      .finish();
}

}  // namespace brisel
