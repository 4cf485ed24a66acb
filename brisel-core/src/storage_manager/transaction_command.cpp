/*
 * Runs one transaction command against a record's nodes in waves and gathers their results.
 * run_outbound_transact_command starts a txn_node_call for each node still to be asked, then
 * sleeps on a WaitNode until a call or the deadline wakes it. Calls and command meet in the shared
 * TxnWave: the calls push outcomes under its mutex, the command pops them and decides when the
 * wave is over. Clock, time-out, node call and background queue come in through
 * TransactCommandEnv. A wave is left through txn_wave_close, so that late calls drop what they
 * bring.
 */
#include "brisel-core/src/storage_manager/transaction_command.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/raw_timestamp.hpp"

#include "brisel-core/src/routing_table/types/node_orderings.hpp"
#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/resume_here.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {
namespace {

constexpr std::string_view kTxnCommandTarget = "stor";

std::string_view command_name(TransactCommandKind kind) {
  switch (kind) {
    case TransactCommandKind::End: return "End";
    case TransactCommandKind::Commit: return "Commit";
    case TransactCommandKind::Rollback: return "Rollback";
    case TransactCommandKind::Get: return "Get";
    case TransactCommandKind::Set: return "Set";
  }
  return "?";
}

// What a wave's node calls hand back to the waiting command, and the wave's one deadline: the
// hard time-out of its node calls (they all start together), then the grace deadline once set.
// The calls outlive a wave that stops waiting for them; a closed wave drops what they bring.
struct TxnWave {
  // Guards the fields below: node calls, the deadline's firing and the command may run on
  // different threads.
  std::mutex mutex;
  std::deque<TransactCommandNodeOutcome> done;
  // Calls that have not delivered yet. At 0 with `done` empty there is nothing left to wait for.
  std::size_t pending = 0;
  bool closed = false;
  bool deadline_passed = false;
  // Set by the command only while `done` is empty. Whoever wakes it moves it out under the mutex,
  // so a waiter is woken once, by a call or by the deadline.
  std::shared_ptr<detail::WaitNode> waiter;
  std::shared_ptr<void> deadline;

  std::shared_ptr<detail::WaitNode> take_waiter_locked() { return std::move(waiter); }
};

// Replaces the wave's deadline by an earlier one (or sets the first). A passed deadline stays
// passed: the new one is never later. Deadline handles are dropped outside the wave's mutex, as
// their firing takes it.
void txn_wave_arm(const std::shared_ptr<TxnWave>& wave, const TransactCommandEnv& env, Timestamp at) {
  // Weak, as the wave owns the deadline handle: a strong pointer in the callback would keep the
  // wave alive until the deadline fires.
  auto fire = [weak = std::weak_ptr<TxnWave>(wave)] {
    auto w = weak.lock();
    if (!w) return;
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(w->mutex);
      w->deadline_passed = true;
      node = w->take_waiter_locked();
    }
    // Woken after the mutex is released, since the resumed command takes it at once.
    if (node) node->wake();
  };
  // Armed before the mutex is taken, because `fire` may run on another thread right away. After
  // the swap `handle` holds the old deadline and drops it on return, outside the lock.
  auto handle = env.at_deadline(at, std::move(fire));
  {
    std::lock_guard lock(wave->mutex);
    std::swap(wave->deadline, handle);
  }
}

// Closes the wave: later outcomes are dropped, its deadline is disarmed.
void txn_wave_close(const std::shared_ptr<TxnWave>& wave) {
  // Declared before the lock so that it is destroyed after it: the handle is released with the
  // mutex already free.
  std::shared_ptr<void> disarmed;
  std::lock_guard lock(wave->mutex);
  wave->closed = true;
  disarmed = std::move(wave->deadline);
}

// Takes its arguments by value: the coroutine frame then owns them, and the call can go on after
// the command has returned.
boost::asio::awaitable<void> txn_node_call(std::shared_ptr<TxnWave> wave, std::shared_ptr<const TransactCommandEnv> env,
                                           SharedTransactCommandParams params, TransactCommandNode node) {
  // Stands as the outcome when the call throws. The exception stops here, and the command receives
  // an error, which ends it, instead of waiting for a call that never reports.
  TransactCommandNodeOutcome outcome = Err(BriselAPIError::internal("transaction command node call did not finish"));
  try {
    outcome = co_await env->node_call(params, std::move(node));
  } catch (...) {
  }
  std::shared_ptr<detail::WaitNode> waiter;
  {
    std::lock_guard lock(wave->mutex);
    if (wave->closed) co_return;
    --wave->pending;
    wave->done.push_back(std::move(outcome));
    waiter = wave->take_waiter_locked();
  }
  // The call's last act on this thread: the command resumes here once it returns, and no other
  // thread is woken for it.
  const ResumeHere here;
  if (waiter) waiter->wake();
}

}  // namespace

// Example: valid round trips of 40, 10 and 25 ms with 2 required sort to 10, 25, 40; k is 2, the
// slowest counted is 25 ms and the grace 75 ms. With 5 required k falls to 3, and the grace is 120
// ms, if the time-out allows it.
TimestampDuration transact_command_grace(const std::vector<OutboundTransactCommandPerNodeResult>& results,
                                         std::uint64_t required, TimestampDuration timeout_us) {
  std::vector<TimestampDuration> rtts;
  for (const auto& r : results) {
    if (r.disposition == TransactCommandDisposition::Valid && r.opt_rtt) rtts.push_back(*r.opt_rtt);
  }
  std::sort(rtts.begin(), rtts.end());
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(required, rtts.size()));
  if (k == 0) return 0;
  const TimestampDuration slowest = rtts[k - 1];
  // Three times this value would overflow, and the time-out is the upper limit anyway.
  if (slowest > std::numeric_limits<TimestampDuration>::max() / 3) return timeout_us;
  return std::min(3 * slowest, timeout_us);
}

void finish_transact_command_results(const OutboundTransactCommandParams& params,
                                     std::vector<OutboundTransactCommandPerNodeResult>& results) {
  // Fixed before anything is appended, so that only real results are searched, not the Skipped
  // ones added below.
  const std::size_t answered = results.size();
  for (const auto& node : params.node_transactions) {
    // Taken anew for each node, as push_back may reallocate and invalidate iterators.
    const auto first = results.begin(), last = results.begin() + static_cast<std::ptrdiff_t>(answered);
    if (std::any_of(first, last, [&](const auto& r) { return r.lnxid == node.lnxid; })) continue;
    OutboundTransactCommandPerNodeResult skipped;
    skipped.lnxid = node.lnxid;
    skipped.rnxid = node.rnxid;
    skipped.disposition = TransactCommandDisposition::Skipped;
    results.push_back(std::move(skipped));
  }
  std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) {
    return order_by_distance_to_key(a.rnxid.node_id, b.rnxid.node_id, params.record_key);
  });
}

boost::asio::awaitable<APIResult<OutboundTransactCommandResult>> run_outbound_transact_command(
    SharedTransactCommandParams params, std::shared_ptr<const TransactCommandEnv> env) {
  const Timestamp start = env->monotonic_now();
  const std::string_view name = command_name(params->command.kind);
  const std::uint64_t required = params->required_consensus_count;
  // The lines' texts are composed only when the lines are shown.
  BRISEL_STORE_LOG(LogLevel::Debug, kTxnCommandTarget, env->log_key,
                   "outbound_transact_command[start={}](command: {}, key: {}, nodes: {}, required: {})", format_timestamp(start), name,
                   typed_key_display(params->record_key), params->node_transactions.size(), required);
  auto finish_line = [&](auto&& outcome) {
    if (!log_enabled(LogLevel::Debug, kTxnCommandTarget)) return;
    const Timestamp now = env->monotonic_now();
    BRISEL_STORE_LOG(LogLevel::Debug, kTxnCommandTarget, env->log_key,
                     "outbound_transact_command[start={} dur={}](command: {}, key: {}, {})", format_timestamp(start),
                     format_duration(now > start ? now - start : 0), name, typed_key_display(params->record_key), outcome());
  };
  // Runs before the first wave, so what the check sets up is there for the node calls.
  if (env->check) {
    if (auto checked = env->check(); !checked) {
      finish_line([&] { return fmt::format("Err({})", checked.error().to_string()); });
      co_return Err(std::move(checked.error()));
    }
  }
  auto executor = co_await boost::asio::this_coro::executor;

  std::vector<TransactCommandNode> remaining = params->node_transactions;
  std::vector<OutboundTransactCommandPerNodeResult> results;
  std::uint64_t valid = params->initial_consensus_count;
  while (!remaining.empty()) {
    const std::uint64_t wave_start_valid = valid;
    const TimestampDuration timeout_us = env->timeout_us();
    if (required == 0) {
      // Sent in the background and not waited for: every node is reported Skipped.
      for (const auto& node : remaining) {
        // The lambda captures nothing and takes copies: a coroutine's parameters live in its
        // frame, while captures would die with the lambda at the end of this iteration.
        auto call = [](std::shared_ptr<const TransactCommandEnv> e, SharedTransactCommandParams p,
                       TransactCommandNode n) -> boost::asio::awaitable<void> { (void)co_await e->node_call(p, n); };
        if (env->queue_background) (void)env->queue_background(call(env, params, node), timeout_us);
      }
      break;
    }
    auto wave = std::make_shared<TxnWave>();
    wave->pending = remaining.size();
    // Every node call of the wave starts now: their hard time-out is one deadline of the wave.
    const Timestamp wave_start = env->monotonic_now();
    // Saturates instead of wrapping: a huge time-out gives the latest possible time, not one in
    // the past.
    const Timestamp hard_deadline = wave_start > std::numeric_limits<Timestamp>::max() - timeout_us
                                        ? std::numeric_limits<Timestamp>::max()
                                        : wave_start + timeout_us;
    Timestamp wave_end = hard_deadline;
    txn_wave_arm(wave, *env, hard_deadline);
    for (const auto& node : remaining) {
      boost::asio::co_spawn(executor, txn_node_call(wave, env, params, node), boost::asio::detached);
    }
    // A wave asks a record's few node transactions: a list searched in place, not a tree.
    std::vector<LocalNodeTransactionId> answered;
    answered.reserve(remaining.size());
    std::optional<Timestamp> deadline;
    for (;;) {
      std::optional<TransactCommandNodeOutcome> item;
      std::shared_ptr<detail::WaitNode> wait;
      bool wave_over = false;
      {
        std::lock_guard lock(wave->mutex);
        // Outcomes already delivered are taken before the end of the wave is tested, so an answer
        // that came in before a passed deadline still counts. The waiter is set under the same
        // lock that found nothing to do, so no wake can slip in between.
        if (!wave->done.empty()) {
          item.emplace(std::move(wave->done.front()));
          wave->done.pop_front();
        } else if (wave->pending == 0 || wave->deadline_passed || env->monotonic_now() >= wave_end) {
          wave_over = true;
        } else {
          wait = detail::WaitNode::make();
          wave->waiter = wait;
        }
      }
      if (wave_over) break;
      if (wait) {
        // A false wait means the command was cancelled: the wave is closed before the exception
        // leaves, and no completion line is written.
        if (!co_await wait->wait()) {
          txn_wave_close(wave);
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        continue;
      }
      // One node's error ends the whole command; the results gathered so far are not returned.
      if (!*item) {
        txn_wave_close(wave);
        BRISEL_STORE_LOG(LogLevel::Debug, "network_result", env->log_key, "Error performing transaction command: {}",
                         item->error().to_string());
        finish_line([&] { return fmt::format("Err({})", item->error().to_string()); });
        co_return Err(item->error());
      }
      // The node is not noted as answered, so a further wave may ask it again.
      if (!**item) continue;  // no answer
      auto result = std::move(***item);
      // An Invalid answer does not raise the count, but its node has answered and is not asked
      // again.
      if (result.disposition == TransactCommandDisposition::Valid) ++valid;
      answered.push_back(result.lnxid);
      results.push_back(std::move(result));
      // Set once, at the answer that reaches the count. Later answers are still collected until
      // the grace ends, but do not extend it.
      if (!deadline && valid >= required) {
        deadline = env->monotonic_now();
        const TimestampDuration grace = transact_command_grace(results, required, timeout_us);
        *deadline = *deadline > std::numeric_limits<Timestamp>::max() - grace ? std::numeric_limits<Timestamp>::max()
                                                                              : *deadline + grace;
        // The grace may shorten the wave, never lengthen it past the hard time-out.
        wave_end = std::min(*deadline, hard_deadline);
        txn_wave_arm(wave, *env, wave_end);
      }
    }
    txn_wave_close(wave);
    // Goes on only after progress. With 3 required and 5 nodes, a first wave with 2 valid and 3
    // silent asks those 3 again; if none confirms, the count stays at 2 and the loop ends. Each
    // repeat has confirmed nodes to remove, so the waves run out.
    if (deadline || valid <= wave_start_valid) break;
    std::erase_if(remaining, [&](const TransactCommandNode& n) {
      return std::find(answered.begin(), answered.end(), n.lnxid) != answered.end();
    });
  }
  finish_transact_command_results(*params, results);
  finish_line([&] {
    std::size_t valid_results = 0;
    for (const auto& r : results) valid_results += r.disposition == TransactCommandDisposition::Valid ? 1 : 0;
    return fmt::format("Ok(valid: {}/{})", valid_results, required);
  });
  co_return OutboundTransactCommandResult{params, std::move(results)};
}

}  // namespace brisel
