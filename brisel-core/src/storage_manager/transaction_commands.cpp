// The storage manager's entry for one transaction command to a record's node transactions: the
// record's descriptor (every answer is checked against it), the RPC time-out, a steady wait for
// the grace deadline and the background processor for commands nobody waits for.
#include <algorithm>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/transaction_command.hpp"
#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

std::uint32_t txn_ms_of(TimestampDuration us) {
  const TimestampDuration ms = us / 1000;
  return ms >= 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(ms);
}

}  // namespace

boost::asio::awaitable<APIResult<OutboundTransactCommandResult>> StorageManager::outbound_transact_command(
    SharedTransactCommandParams params) {
  auto local = local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  auto descriptor = local->with_inner([&](auto& index, auto&, auto&) -> std::shared_ptr<const SignedValueDescriptor> {
    const auto* record = index.peek_record(RecordTableKey{params->record_key});
    return record ? record->descriptor : nullptr;
  });
  if (!descriptor) co_return Err(BriselAPIError::internal("record does not exist in transaction"));
  const WeakBriselComponentRegistry weak(registry());
  const auto& tuning = options_.tuning ? *options_.tuning : builtin_internal_config();
  const TimestampDuration timeout_us = TimestampDuration{tuning.network.rpc.timeout_ms} * 1000u;
  auto env = std::make_shared<TransactCommandEnv>();
  env->log_key = std::string(log_key());
  env->monotonic_now = [] { return get_monotonic_timestamp(); };
  env->timeout_us = [timeout_us] { return timeout_us; };
  env->sleep_until = [](Timestamp deadline) -> boost::asio::awaitable<void> {
    for (;;) {
      const Timestamp now = get_monotonic_timestamp();
      if (now >= deadline) co_return;
      co_await sleep(std::max<std::uint32_t>(1, txn_ms_of(deadline - now)));
    }
  };
  env->node_call = [weak, descriptor](SharedTransactCommandParams p, TransactCommandNode node,
                                      TimestampDuration node_timeout_us)
      -> boost::asio::awaitable<TransactCommandNodeOutcome> {
    auto registry = weak.lock();
    if (!registry) co_return Err(BriselAPIError::not_initialized());
    const Timestamp sent = get_raw_timestamp();
    auto call = rpc_transact_command_node(*registry, node.node_ref, p->safety_selection, p->record_key, descriptor,
                                          node.rnxid.xid, p->command.kind, p->opt_subkey, p->command.opt_value);
    auto bounded = co_await timeout(txn_ms_of(node_timeout_us), std::move(call));
    if (!bounded) co_return std::optional<OutboundTransactCommandPerNodeResult>{};  // past the hard time-out
    if (!*bounded) co_return Err(bounded->error());
    if (!**bounded) co_return std::optional<OutboundTransactCommandPerNodeResult>{};
    const auto& answer = ***bounded;
    OutboundTransactCommandPerNodeResult r;
    r.lnxid = node.lnxid;
    r.rnxid = node.rnxid;
    r.opt_expiration = answer.expiration;
    r.opt_seqs = answer.seqs;
    r.opt_subkey = answer.subkey;
    if (answer.value) r.opt_value = answer.value;
    r.disposition = answer.transaction_valid ? TransactCommandDisposition::Valid : TransactCommandDisposition::Invalid;
    if (answer.transaction_valid) {
      const Timestamp now = get_raw_timestamp();
      r.opt_rtt = now > sent ? now - sent : 0;
    }
    co_return std::optional(std::move(r));
  };
  env->queue_background = [weak](boost::asio::awaitable<void> op) {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    return manager && manager->background_operation_processor_.add_future(std::move(op));
  };
  co_return co_await run_outbound_transact_command(std::move(params), std::move(env));
}

}  // namespace brisel
