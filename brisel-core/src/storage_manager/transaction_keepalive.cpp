// The storage manager's keepalive processor: node transactions of open outbound transactions are
// kept alive with a transaction Get without a subkey, and the expiration each node grants is
// recorded in the transaction book.
#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"
#include "brisel-core/src/storage_manager/outbound_transaction_manager/transaction_keepalive_processor.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {

// Gathers what a keepalive processor needs from the node as plain function objects, then starts a
// processor on them. One hook sends the request to a transaction's node and brings back the
// expiration, another writes an expiration into the book, and a third asks the book whether a
// local id is still mapped. These three hold the registry weakly and lock it on each call, so once
// it is gone they answer "not initialized" or, for the last, false.
KeepaliveProcessorHooks StorageManager::keepalive_processor_hooks() {
  const WeakBriselComponentRegistry weak(registry());
  const auto& tuning = options_.tuning ? *options_.tuning : builtin_internal_config();
  KeepaliveProcessorHooks hooks;
  // Copied by value: a timeout_ms of 5000 gives 10000000, and later changes to the options do not
  // reach hooks already built.
  hooks.ttl = TimestampDuration{tuning.network.rpc.timeout_ms} * 2000u;
  hooks.log_key = std::string(log_key());
  hooks.now = [] { return get_raw_timestamp(); };
  hooks.call = [weak](OutboundTransactionKeepaliveParams p)
      -> boost::asio::awaitable<APIResult<std::optional<KeepaliveAnswer>>> {
    auto registry = weak.lock();
    if (!registry) co_return Err(BriselAPIError::not_initialized());
    // The coroutine frame owns p and the locked registry, so both last across this wait.
    auto outcome = co_await rpc_transact_keepalive(*registry, p.dest.node, p.dest.safety_selection,
                                                   p.opaque_record_key, p.descriptor, p.rnxid.xid);
    if (!outcome) co_return Err(outcome.error());
    // A request without an answer is a success holding no value, which keeps it apart from a call
    // that failed.
    if (!outcome->answered) co_return std::optional<KeepaliveAnswer>{};
    co_return std::optional<KeepaliveAnswer>(KeepaliveAnswer{outcome->expiration});
  };
  hooks.record_result = [weak](LocalNodeTransactionId lnxid, Timestamp expiration,
                               std::optional<TimestampDuration> rtt) -> APIResult<bool> {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    if (!manager) return Err(BriselAPIError::not_initialized());
    return manager->with_outbound_transactions([&](OutboundTransactionManager& book) {
      return book.record_keepalive_result(lnxid, expiration, rtt);
    });
  };
  hooks.still_held = [weak](LocalNodeTransactionId lnxid) {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    if (!manager) return false;
    return manager->with_outbound_transactions([&](OutboundTransactionManager& book) {
      return book.local_node_transaction_mappings.contains(lnxid);
    });
  };
  return hooks;
}

OutboundTransactionKeepaliveProcessorPtr StorageManager::make_keepalive_processor() {
  auto processor = std::make_shared<TransactionKeepaliveProcessor>(keepalive_processor_hooks());
  processor->start(current_executor());
  return processor;
}

}  // namespace brisel
