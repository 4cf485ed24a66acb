// One record's begin fanout of an outbound transaction: the nodes the record's node list names
// join the closest nodes, the descriptor cache spares sending the descriptor to nodes that hold
// it, and every accepting node becomes a node transaction of the record in the transaction book,
// kept alive by the keepalive processor from then on.
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"

namespace brisel {

// Tells whether this node is known to hold the record's descriptor and, on a hit, puts the key in
// again. Lookup and put share one lock, so no other holder of the mutex can come between them. A
// miss adds nothing: the key comes in through put_descriptor_cache_key, once the fanout reports
// the descriptor as sent.
bool StorageManager::descriptor_cache_touch(const DescriptorCacheKey& key) {
  std::lock_guard lock(*descriptor_cache_mutex_);
  if (!descriptor_cache_->contains(key)) return false;
  descriptor_cache_->put(key);
  return true;
}

// Gathers what the fanout needs from local state first, then awaits the fanout, checks the
// descriptor it brought back and packs the outcome. A failure of any of these steps ends the begin
// with its error. The shared params stay alive across the suspensions.
boost::asio::awaitable<APIResult<OutboundTransactBeginOutcome>> StorageManager::outbound_transact_begin(
    std::shared_ptr<const OutboundTransactBeginParams> params) {
  const OpaqueRecordKey key = params->record_params.record_key.opaque_record_key();
  auto node_ids = get_value_nodes(key);
  if (!node_ids) co_return Err(std::move(node_ids.error()));
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto looked = local->with_inner([&](auto& index, auto&, auto&) {
    return index.modify_cached_record(RecordTableKey{key}, [](LocalRecord& record) { return record.descriptor; });
  });
  if (!looked) co_return Err(std::move(looked.error()));
  // A lookup that finds nothing gives a null descriptor, not an error: the fanout then starts
  // without a local one.
  std::shared_ptr<const SignedValueDescriptor> descriptor = looked->value_or(nullptr);
  auto stop = startup_lock_->stop_token();
  if (!stop) co_return Err(BriselAPIError::not_initialized());

  // The callbacks hold the registry weakly and look the manager up at each call, so the request
  // keeps no component alive. With the manager gone, a descriptor counts as not known, a sent one
  // is not noted and a node cannot be registered.
  const WeakBriselComponentRegistry weak(registry());
  const OutboundTransactionHandle handle = params->transaction_handle;
  const SafetySelection safety = params->record_params.safety_selection;
  TransactBeginFanoutRequest request;
  request.start = ValueFanoutStart{key, safety, std::move(*node_ids), *stop};
  request.signing_keypair = params->record_params.signing_keypair;
  request.consensus_count = params->record_params.required_strict_consensus_count;
  request.local_descriptor = descriptor;
  request.descriptor_known = [weak, key](const NodeId& id) {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    return manager && manager->descriptor_cache_touch(DescriptorCacheKey{key, id});
  };
  request.descriptor_sent = [weak, key](const NodeId& id) {
    auto registry = weak.lock();
    if (auto manager = registry ? registry->lookup<StorageManager>() : nullptr) {
      manager->put_descriptor_cache_key(DescriptorCacheKey{key, id});
    }
  };
  // Key, handle and safety selection are copied in, so the callback does not lean on this
  // coroutine's locals.
  request.register_node = [weak, key, handle, safety](TransactBeginAccepted a) -> APIResult<void> {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    if (!manager) return Err(BriselAPIError::not_initialized());
    OutboundTransactBeginNodeAnswer answer;
    answer.transaction_handle = handle;
    answer.record_key = key;
    answer.node = NodeTransactionData{a.node, a.xid, a.expiration, a.seqs, a.rtt};
    answer.dest = TransactionDestination{a.node, safety};
    answer.descriptor = a.descriptor;
    return manager->with_outbound_transactions(
        [&](OutboundTransactionManager& book) { return book.add_node_transaction(std::move(answer)); });
  };
  auto ran = co_await outbound_transact_begin_fanout(registry(), std::move(request));
  if (!ran) co_return Err(std::move(ran.error()));
  // Checked once more here: the book keeps only a descriptor bound to this very record.
  auto checked = co_await check_transaction_descriptor(ran->descriptor, key, crypto()->get(key.kind));
  if (!checked) co_return Err(std::move(checked.error()));
  OutboundTransactBeginOutcome out;
  // The last use of params, which is null afterwards.
  out.result.params = std::move(params);
  out.result.seqs = std::move(ran->seqs);
  out.result.descriptor = std::move(*checked);
  for (auto& r : ran->route_refs) out.result.route_refs.push_back(std::move(r));
  out.fanout = std::move(ran->fanout);
  // Must follow the move above: the result gets its own shared copy of the fanout, read from
  // out.fanout, as ran->fanout has been moved from.
  out.result.fanout_result = std::make_shared<const ValueFanoutResult>(out.fanout);
  co_return out;
}

}  // namespace brisel
