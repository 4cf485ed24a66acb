/*
 * Keeps remote node transactions alive by sending keepalives ahead of their expiration. Two tables
 * under one mutex carry the work: deadlines_ lists what is due at a given time, and states_ holds
 * the last expiration and round trip per local id, from which next_deadline picks the following
 * time. One loop on a strand takes what is due, spawns the calls and sleeps until the earliest
 * deadline or a wake. Answers pass through apply_result into states_ and on to the record_result
 * hook. Nothing is sent before start(), and stop() ends the loop and waits for it.
 */
#include "brisel-core/src/storage_manager/outbound_transaction_manager/transaction_keepalive_processor.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/task_group.hpp"

namespace brisel {
namespace {

constexpr std::string_view kKeepaliveTarget = "stor";

// Compares before adding, so a sum past the largest timestamp sticks there instead of wrapping
// round to a time long past.
Timestamp saturating_add(Timestamp a, TimestampDuration b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

}  // namespace

TransactionKeepaliveProcessor::TransactionKeepaliveProcessor(KeepaliveProcessorHooks hooks) : hooks_(std::move(hooks)) {
  // The clock can be replaced through the hooks; without one, raw timestamps are used. They count
  // microseconds, as the wait in run_loop shows.
  if (!hooks_.now) hooks_.now = [] { return get_raw_timestamp(); };
}

// Aims three round trips before the expiration, clamped to between a tenth and a third of the
// lifetime from now. With a ttl of 30 s, a grant until 30 s and no measured round trip, the margin
// is 9 s and the target 21 s, so at time 0 the upper bound gives 10 s. If nothing is heard, the
// retry filed at 10 s lands on 20 s, and the one filed at 20 s on 23 s.
Timestamp TransactionKeepaliveProcessor::next_deadline(Timestamp cur_ts, TimestampDuration ttl,
                                                       std::optional<Timestamp> last_expiration,
                                                       std::optional<TimestampDuration> last_rtt) {
  const Timestamp latest = saturating_add(cur_ts, ttl / 3);
  const Timestamp earliest = saturating_add(cur_ts, ttl / 10);
  if (!last_expiration) return latest;
  const TimestampDuration rtt = last_rtt.value_or(ttl / 10);
  const TimestampDuration margin =
      rtt > std::numeric_limits<TimestampDuration>::max() / 3 ? std::numeric_limits<TimestampDuration>::max() : 3 * rtt;
  // An expiration smaller than the margin gives 0 rather than an unsigned wrap; the lower bound
  // then decides.
  const Timestamp target = *last_expiration > margin ? *last_expiration - margin : 0;
  // The lower bound holds even when the target has passed, so a silent node or a very slow one is
  // not asked in a tight loop.
  if (target < earliest) return earliest;
  return std::min(target, latest);
}

void TransactionKeepaliveProcessor::start(const boost::asio::any_io_executor& executor) {
  {
    std::lock_guard lock(mutex_);
    // The timer is only touched on the strand: the loop waits on it there and wakes are posted there.
    strand_.emplace(boost::asio::make_strand(executor));
    timer_.emplace(*strand_);
    loop_done_.emplace();
  }
  // The coroutine owns a reference to the processor, so the object must be held by a shared_ptr,
  // and dropping the outside references does not end the loop; stop() does.
  boost::asio::co_spawn(*strand_, [self = shared_from_this()]() -> boost::asio::awaitable<void> {
    co_await self->run_loop();
  }, boost::asio::detached);
}

void TransactionKeepaliveProcessor::wake() {
  // Under the mutex. The loop checks the flag on the strand before each wait, so a wake that comes
  // before the wait is seen there, and one during the wait cancels it.
  dirty_ = true;
  // Before start() there is no loop to wake. Entries added by then are found on its first pass.
  if (!strand_) return;
  // The posted handler holds the processor weakly, so a pending wake does not prolong its life.
  boost::asio::post(*strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_->cancel();
  });
}

std::string TransactionKeepaliveProcessor::debug_string(bool alternate) const {
  const std::string inner = debug_mutex_with(
      mutex_,
      [&] {
        std::vector<std::pair<std::string, std::string>> states;
        for (const auto& [lnxid, st] : states_) {
          states.emplace_back(debug_value(lnxid, alternate), DebugStruct("KeepaliveState", alternate)
                                                                 .field_debug("last_rtt", st.last_rtt)
                                                                 .field_debug("last_expiration", st.last_expiration)
                                                                 .finish());
        }
        return DebugStruct("KeepaliveProcessorInner", alternate)
            .field_debug("deadlines", deadlines_)
            .field("states", debug_map(states, alternate))
            .field_debug("stopping", stopping_)
            .finish();
      },
      alternate);
  // The printed type name differs from the C++ class name.
  return DebugStruct("OutboundTransactionKeepaliveProcessor", alternate).field("inner", inner).finish();
}

void TransactionKeepaliveProcessor::add_keepalive(OutboundTransactionKeepaliveParams params, Timestamp expiration) {
  const Timestamp cur_ts = hooks_.now();
  // The node would drop it before any keepalive reached it.
  if (expiration <= cur_ts) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // No round trip measured yet: the first deadline keeps a margin of a tenth of the lifetime per
  // round trip before the granted expiration, and so do the retries of a lost first keepalive.
  states_.insert_or_assign(params.lnxid, KeepaliveState{std::nullopt, expiration});
  // The new deadline may be earlier than the one the loop sleeps towards, so it is filed first and
  // the loop is then woken to work out its wait again.
  deadlines_[next_deadline(cur_ts, hooks_.ttl, expiration, std::nullopt)].push_back(std::move(params));
  wake();
}

// Takes the mutex itself, so callers must not hold it. Forgetting an id twice is harmless.
void TransactionKeepaliveProcessor::drain_node_transaction_entries(LocalNodeTransactionId lnxid) {
  std::lock_guard lock(mutex_);
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    std::erase_if(it->second, [&](const OutboundTransactionKeepaliveParams& p) { return p.lnxid == lnxid; });
    // Emptied lists are removed as well, so the first key of deadlines_ stands for a keepalive
    // that really is scheduled.
    it = it->second.empty() ? deadlines_.erase(it) : std::next(it);
  }
  states_.erase(lnxid);
}

// Works in two steps: it moves the due entries out under the mutex, then handles them one by one
// with the mutex released around the still_held hook. Each entry it returns already has its next
// deadline filed, which is what retries a lost keepalive.
std::vector<OutboundTransactionKeepaliveParams> TransactionKeepaliveProcessor::take_due(Timestamp now) {
  std::vector<OutboundTransactionKeepaliveParams> due;
  {
    std::lock_guard lock(mutex_);
    // The loop's wait is cut down to whole milliseconds, so it can wake up to 999 microseconds
    // early. Counting anything less than 1000 microseconds ahead as due keeps it from spinning on
    // zero waits.
    const Timestamp horizon = saturating_add(now, 1000);
    while (!deadlines_.empty() && deadlines_.begin()->first < horizon) {
      for (auto& p : deadlines_.begin()->second) due.push_back(std::move(p));
      deadlines_.erase(deadlines_.begin());
    }
  }
  std::vector<OutboundTransactionKeepaliveParams> dispatched;
  for (auto& p : due) {
    // The book lost it (its transaction ended or failed): a silent node would otherwise be asked
    // forever.
    if (hooks_.still_held && !hooks_.still_held(p.lnxid)) {
      drain_node_transaction_entries(p.lnxid);
      continue;
    }
    std::lock_guard lock(mutex_);
    auto st = states_.find(p.lnxid);
    // While an entry is out of deadlines_, a drain can only remove its state; the missing state is
    // what stops it from being filed again.
    if (st == states_.end()) continue;  // drained meanwhile
    const Timestamp next = next_deadline(now, hooks_.ttl, st->second.last_expiration, st->second.last_rtt);
    deadlines_[next].push_back(p);
    dispatched.push_back(std::move(p));
  }
  return dispatched;
}

// Sorts an outcome into three: an error or a missing answer leaves the filed deadline to retry, an
// answer without an expiration ends the keepalives for this id, and one with an expiration updates
// the state and is reported to the hook.
void TransactionKeepaliveProcessor::apply_result(const OutboundTransactionKeepaliveParams& params,
                                                 const APIResult<std::optional<KeepaliveAnswer>>& outcome,
                                                 Timestamp started, Timestamp finished) {
  if (!outcome) {
    BRISEL_STORE_LOG(LogLevel::Error, kKeepaliveTarget, hooks_.log_key, "Keepalive processor error: error={}",
                     outcome.error().to_string());
    return;
  }
  if (!*outcome) return;  // no answer: the deadline filed at dispatch retries it
  const auto& answer = **outcome;
  if (!answer.expiration) {
    drain_node_transaction_entries(params.lnxid);
    return;
  }
  // A clock that stepped back during the call counts as a round trip of 0.
  const TimestampDuration rtt = finished > started ? finished - started : 0;
  {
    std::lock_guard lock(mutex_);
    auto st = states_.find(params.lnxid);
    if (st == states_.end()) return;
    // The deadline filed at dispatch stays where it is; the new figures count from the next time
    // take_due files one.
    st->second.last_expiration = answer.expiration;
    st->second.last_rtt = rtt;
  }
  // Called with the mutex released. Without the hook the result counts as recorded.
  auto recorded = hooks_.record_result ? hooks_.record_result(params.lnxid, *answer.expiration, rtt) : APIResult<bool>(true);
  if (!recorded || !*recorded) {
    // The book's form of "no longer held" is false for a lost mapping, an error for a lost record.
    if (!recorded) {
      BRISEL_STORE_LOG(LogLevel::Debug, kKeepaliveTarget, hooks_.log_key,
                       "Keepalive result recording failed: keepalive={} expiration={}: {}", to_string(params.lnxid),
                       *answer.expiration, recorded.error().to_string());
      drain_node_transaction_entries(params.lnxid);
    } else if (hooks_.still_held && !hooks_.still_held(params.lnxid)) {
      drain_node_transaction_entries(params.lnxid);
    }
  }
}

std::optional<Timestamp> TransactionKeepaliveProcessor::earliest_deadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

std::size_t TransactionKeepaliveProcessor::scheduled_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Several keepalives can share one deadline, so the lists are summed rather than the keys
  // counted.
  for (const auto& [d, list] : deadlines_) n += list.size();
  return n;
}

std::vector<Timestamp> TransactionKeepaliveProcessor::deadlines_of(LocalNodeTransactionId lnxid) const {
  std::lock_guard lock(mutex_);
  std::vector<Timestamp> out;
  for (const auto& [d, list] : deadlines_) {
    for (const auto& p : list) {
      if (p.lnxid == lnxid) out.push_back(d);
    }
  }
  return out;
}

// The unnamed pointer lives in the coroutine frame and keeps the processor alive across the wait.
boost::asio::awaitable<void> TransactionKeepaliveProcessor::run_call(std::shared_ptr<TransactionKeepaliveProcessor>,
                                                                      OutboundTransactionKeepaliveParams params) {
  const Timestamp started = hooks_.now();
  APIResult<std::optional<KeepaliveAnswer>> outcome = Err(BriselAPIError::internal("No keepalive result"));
  try {
    outcome = co_await hooks_.call(params);
  } catch (...) {
    // An exception, including one raised by cancellation, becomes an ordinary error, so it does
    // not escape into the task group.
    outcome = Err(BriselAPIError::internal("No keepalive result"));
  }
  {
    std::lock_guard lock(mutex_);
    // Once stopping, outcomes are discarded, so calls cancelled by the loop are neither logged as
    // errors nor recorded.
    if (stopping_) co_return;
  }
  apply_result(params, outcome, started, hooks_.now());
}

boost::asio::awaitable<void> TransactionKeepaliveProcessor::run_loop() {
  // The calls under way belong to the loop: it cancels them and waits for their end before it
  // reports itself done, so none outlives stop() (each also holds the processor while it runs).
  detail::TaskGroup calls(*strand_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    const Timestamp now = hooks_.now();
    {
      std::lock_guard lock(mutex_);
      // Cleared before the tables are read: a change made earlier is seen by the reads below, and
      // a later one sets the flag again and is caught before the wait.
      dirty_ = false;
    }
    for (auto& p : take_due(now)) {
      if (hooks_.call) calls.spawn(run_call(shared_from_this(), std::move(p)));
    }
    // With nothing scheduled the loop still looks again after a minute, which is also the longest
    // single wait.
    std::chrono::milliseconds wait{60'000};
    if (auto earliest = earliest_deadline()) {
      const TimestampDuration us = *earliest > now ? *earliest - now : 0;
      wait = std::chrono::milliseconds(std::min<TimestampDuration>(us / 1000, 60'000));
    }
    boost::system::error_code ec;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      if (dirty_) {
        dirty_ = false;
        continue;
      }
      // No wake is lost between here and the wait: its cancel is posted to the same strand, so it
      // runs only once this coroutine has suspended.
      timer_->expires_after(wait);
    }
    // Expiry and cancellation are treated alike: the error code keeps a cancel from throwing, and
    // the next pass reads everything afresh.
    co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  calls.cancel_all();
  co_await calls.finish_all();
  std::size_t remaining = scheduled_count();
  BRISEL_STORE_LOG(LogLevel::Debug, kKeepaliveTarget, hooks_.log_key,
                   "Transaction keepalive processor stopped. {} deadlines remaining.", remaining);
  std::lock_guard lock(mutex_);
  // Set last, after the calls have ended, since this is what releases stop().
  loop_done_->set(true);
}

boost::asio::awaitable<void> TransactionKeepaliveProcessor::stop() {
  std::optional<WaitableValue<bool>> done;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake();
    // Copied out so that the wait below happens without the mutex, which the loop needs in order
    // to finish. If start() never ran it is empty and stop() returns at once.
    done = loop_done_;
  }
  if (done) co_await done->wait();
}

}  // namespace brisel
