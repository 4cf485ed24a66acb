// The storage manager's entry for one transaction command to a record's node transactions: the
// record's descriptor (every answer is checked against it), the RPC time-out, the process's
// deadline watcher for a wave's deadlines and the background processor for commands nobody
// waits for.
#include <algorithm>
#include <chrono>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/rpc_processor/rpc_transaction_calls.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/transaction_command.hpp"
#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {
namespace {

// Microseconds to whole milliseconds, rounded down: 2500999 gives 2500 and 999 gives 0. What does
// not fit 32 bits becomes the largest value instead of wrapping to a short time-out.
std::uint32_t txn_ms_of(TimestampDuration us) {
  const TimestampDuration ms = us / 1000;
  return ms >= 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(ms);
}

}  // namespace

// Fills a TransactCommandEnv with the real clock, RPC and queues, then leaves the waves to
// run_outbound_transact_command.
boost::asio::awaitable<APIResult<OutboundTransactCommandResult>> StorageManager::outbound_transact_command(
    SharedTransactCommandParams params) {
  // Every answer is checked against the record's descriptor, read by the command's own check.
  auto descriptor = std::make_shared<std::shared_ptr<const SignedValueDescriptor>>();
  // Node calls and background calls can outlive this command, so they hold the registry weakly.
  const WeakBriselComponentRegistry weak(registry());
  const auto& tuning = options_.tuning ? *options_.tuning : builtin_internal_config();
  // The setting is in milliseconds, the command counts in microseconds: 5000 becomes 5000000.
  const TimestampDuration timeout_us = TimestampDuration{tuning.network.rpc.timeout_ms} * 1000u;
  auto env = std::make_shared<TransactCommandEnv>();
  env->log_key = std::string(log_key());
  // May use `this`, as it runs inside the awaited command and not in a detached call. It fills the
  // shared descriptor cell before the first wave, and the node calls read it from there.
  env->check = [this, descriptor, key = params->record_key]() -> APIResult<void> {
    auto local = local_record_store();
    if (!local) return Err(BriselAPIError::not_initialized());
    auto looked = local->with_inner([&](auto& index, auto&, auto&) {
      return index.modify_cached_record(RecordTableKey{key}, [](LocalRecord& record) { return record.descriptor; });
    });
    if (!looked) return Err(std::move(looked.error()));
    *descriptor = looked->value_or(nullptr);
    // Ends the command here, so that no node call runs with a null descriptor.
    if (!*descriptor) return Err(BriselAPIError::internal("record does not exist in transaction"));
    return {};
  };
  env->monotonic_now = [] { return get_monotonic_timestamp(); };
  env->timeout_us = [timeout_us] { return timeout_us; };
  env->at_deadline = [](Timestamp deadline, std::function<void()> fire) -> std::shared_ptr<void> {
    // An entry of the process's deadline watcher: no timer and no task of its own, and a wave
    // that ends first only removes it.
    using Watcher = detail::DeadlineWatcher;
    const Timestamp now = get_monotonic_timestamp();
    // Turns a monotonic time into a wait on the watcher's own clock. A past deadline waits 0; the
    // cap of 2^40 microseconds, about 12.7 days, keeps a saturated deadline from overflowing the
    // addition.
    const auto wait = std::chrono::microseconds(
        std::min<TimestampDuration>(deadline > now ? deadline - now : 0, TimestampDuration{1} << 40));
    const auto id = Watcher::process().add(Watcher::Clock::now() + wait, std::move(fire));
    // The pointer is null, but its deleter still runs when the last owner drops it, and that
    // removes the entry. The handle therefore tests as false although it is armed.
    return std::shared_ptr<void>(nullptr, [id](void*) { Watcher::process().remove(id); });
  };
  env->node_call = [weak, descriptor](SharedTransactCommandParams p,
                                      TransactCommandNode node) -> boost::asio::awaitable<TransactCommandNodeOutcome> {
    auto registry = weak.lock();
    if (!registry) co_return Err(BriselAPIError::not_initialized());
    const Timestamp sent = get_raw_timestamp();
    auto called = co_await rpc_transact_command_node(*registry, node.node_ref, p->safety_selection, p->record_key,
                                                     *descriptor, node.rnxid.xid, p->command.kind, p->opt_subkey,
                                                     p->command.opt_value);
    // An error ends the whole command, while an empty answer only leaves this node silent for the
    // wave.
    if (!called) co_return Err(called.error());
    if (!*called) co_return std::optional<OutboundTransactCommandPerNodeResult>{};
    auto& answer = **called;
    OutboundTransactCommandPerNodeResult r;
    r.lnxid = node.lnxid;
    r.rnxid = node.rnxid;
    r.opt_expiration = answer.expiration;
    r.opt_seqs = std::move(answer.seqs);
    r.opt_subkey = answer.subkey;
    if (answer.value) r.opt_value = std::move(answer.value);
    r.disposition = answer.transaction_valid ? TransactCommandDisposition::Valid : TransactCommandDisposition::Invalid;
    // Only valid answers carry a round trip, the ones the grace period is computed from.
    if (answer.transaction_valid) {
      const Timestamp now = get_raw_timestamp();
      r.opt_rtt = now > sent ? now - sent : 0;
    }
    co_return std::optional(std::move(r));
  };
  env->queue_background = [weak](boost::asio::awaitable<void> op, TimestampDuration bound_us) {
    auto registry = weak.lock();
    auto manager = registry ? registry->lookup<StorageManager>() : nullptr;
    // Captures nothing: time-out and call are parameters, so the coroutine frame owns them after
    // this callback has returned.
    auto bounded = [](std::uint32_t ms, boost::asio::awaitable<void> call) -> boost::asio::awaitable<void> {
      (void)co_await timeout(ms, std::move(call));
    };
    return manager && manager->background_operation_processor_.add_future(bounded(txn_ms_of(bound_us), std::move(op)));
  };
  co_return co_await run_outbound_transact_command(std::move(params), std::move(env));
}

}  // namespace brisel
