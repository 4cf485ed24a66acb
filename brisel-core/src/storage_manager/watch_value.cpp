// The outbound watch operations the watch tick starts, one record at a time under the record's
// Watch lock: reconciliation (a watch fanout over the closest nodes), renewal (one question per
// node already holding the watch), cancellation (count 0 to each node), dead-watch removal (one
// last update to the application); and the change-inspection report. Each copies what the network
// work needs under the inner mutex, runs the questions without it, and looks the watch up again
// before writing back.
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/future_queue.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

constexpr std::string_view kWatchOpStor = "stor";
// Next reconcile for a low node count: soon while below the consensus count, later once reached.
constexpr TimestampDuration kReconcileRetryDelay = 5'000'000;
constexpr TimestampDuration kReconcileSettledDelay = 60'000'000;

// Compares against the maximum less b, so the sum is never formed when it would overflow. This
// holds for a delay that is not negative and not above the maximum; a time within b of the maximum
// gives the maximum itself.
Timestamp watch_saturating_add(Timestamp a, TimestampDuration b) {
  return a > std::numeric_limits<Timestamp>::max() - b ? std::numeric_limits<Timestamp>::max() : a + b;
}

// One per-node question of a renewal or cancellation, with what it asks and of whom.
struct WatchNodeJob {
  PerNodeKey key;
  // A copy taken under the inner mutex, so the question can be asked after the mutex is released
  // even if the book changes meanwhile.
  OutboundWatchPerNodeState state;
};

// The nodes the state lists with their per-node states; those without one are logged, dropped
// from the state and left out.
std::vector<WatchNodeJob> take_listed_nodes(OutboundWatchManager& m, OutboundWatchState& state) {
  // Works on the live book, so the caller must hold the inner mutex, as renewal and cancellation
  // both do.
  std::vector<WatchNodeJob> jobs;
  std::set<PerNodeKey> missing;
  for (const auto& key : state.nodes) {
    auto it = m.per_node_states.find(key);
    if (it == m.per_node_states.end()) {
      BRISEL_WARN_K(kWatchOpStor, m.log_key, "missing per-node state for watch");
      // The key is only noted here, because erasing from the node list while the loop walks it
      // would break the iteration. The edit after the loop removes all noted keys together.
      missing.insert(key);
      continue;
    }
    jobs.push_back(WatchNodeJob{key, it->second});
  }
  state.edit(m.per_node_states, m.log_key, [&](OutboundWatchState& s) {
    std::erase_if(s.nodes, [&](const PerNodeKey& k) { return missing.contains(k); });
  });
  return jobs;
}

}  // namespace

// ---- the book through the storage manager ----

void StorageManager::set_desired_watch(const RecordKey& key, std::optional<OutboundWatchParameters> desired) {
  // The free function is called with its full namespace because this member has the same name and
  // would hide it.
  std::lock_guard lock(mutex_);
  ::brisel::set_desired_watch(inner_.outbound_watch_manager, key, std::move(desired));
}

void StorageManager::update_outbound_watch_per_node_states(Timestamp cur_ts) {
  std::lock_guard lock(mutex_);
  update_per_node_states(inner_.outbound_watch_manager, cur_ts,
                         [](const RPCNodeRef& node, Timestamp now) { return node.is_alive(now); });
}

OutboundWatchDecisionContext StorageManager::watch_decision_context() const {
  return OutboundWatchDecisionContext{log_key(), options_.route_known};
}

// Picks at most one action for a record and may change the watch first, by dropping desired
// parameters that have run out. The caller then passes the action with the record's Watch lock to
// start_outbound_watch_action, and each operation checks the watch again, since the inner mutex is
// released in between.
StorageManager::WatchAction StorageManager::next_outbound_watch_action(const OpaqueRecordKey& key, Timestamp cur_ts) {
  const auto ctx = watch_decision_context();
  const std::size_t consensus = value_dht_tuning(options_.tuning).get_value_count;
  std::lock_guard lock(mutex_);
  auto* watch = outbound_watches_get(inner_.outbound_watch_manager, key);
  if (!watch) return WatchAction::None;
  // This must come before the tests below, so that they judge the watch without parameters that no
  // longer apply. An expiration of 0 never counts as passed. With an expiration of 500, the
  // parameters are dropped from time 500 on; they are also dropped once the current state has no
  // notifications left.
  if (watch->desired && ((watch->desired->expiration != 0 && watch->desired->expiration <= cur_ts) ||
                         (watch->state && watch->state->remaining_count == 0))) {
    watch->desired.reset();
  }
  // The order sets the priority: a dead watch is removed before anything is asked of the network,
  // and a watch that needs cancelling is neither renewed nor reconciled in the same pass.
  if (watch->is_dead()) return WatchAction::RemoveDead;
  if (watch->needs_cancel(ctx)) return WatchAction::Cancel;
  if (watch->needs_renew(ctx, consensus, cur_ts)) return WatchAction::Renew;
  if (watch->needs_reconcile(ctx, consensus, cur_ts)) return WatchAction::Reconcile;
  return WatchAction::None;
}

// The lock guard moves into the started coroutine, whose frame holds it while the questions run.
// For None there is nothing to start, so the guard is released on return and the result is true;
// otherwise the result is what add_future returns.
bool StorageManager::start_outbound_watch_action(WatchAction action, RecordLockTable::Guard watch_lock) {
  switch (action) {
    case WatchAction::None: return true;
    case WatchAction::RemoveDead:
      return background_operation_processor_.add_future(remove_dead_outbound_watch(std::move(watch_lock)));
    case WatchAction::Cancel:
      return background_operation_processor_.add_future(cancel_outbound_watch(std::move(watch_lock)));
    case WatchAction::Renew:
      return background_operation_processor_.add_future(renew_outbound_watch(std::move(watch_lock)));
    case WatchAction::Reconcile:
      return background_operation_processor_.add_future(reconcile_outbound_watch(std::move(watch_lock)));
  }
  return false;
}

void StorageManager::change_inspect_all_watches() {
  std::lock_guard lock(mutex_);
  change_inspect_all_outbound_watches(inner_.outbound_watch_manager);
}

// ---- reconciliation ----

boost::asio::awaitable<void> StorageManager::reconcile_outbound_watch(RecordLockTable::Guard watch_lock) {
  // The record comes from the lock itself, so the operation can't work on a record other than the
  // one it has locked.
  const OpaqueRecordKey opaque = watch_lock.record();
  // Going offline ends the operation before anything is read or rescheduled, leaving the watch as
  // it was.
  if (!is_online()) co_return;
  RecordKey record_key;
  OutboundWatchParameters params;
  // The ids the nodes already gave this record's watch, handed to the fanout along with the
  // question.
  std::map<NodeId, std::uint64_t> watch_ids;
  {
    std::lock_guard lock(mutex_);
    auto& m = inner_.outbound_watch_manager;
    auto* watch = outbound_watches_get(m, opaque);
    if (!watch) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being reconciled should have still been in the table");
      co_return;
    }
    record_key = watch->record_key;
    if (!watch->desired) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being reconciled should have had desired parameters");
      co_return;
    }
    params = *watch->desired;
    if (watch->state) {
      // A listed node without a per-node state stops the reconciliation, whereas take_listed_nodes
      // drops such a node and carries on.
      for (const auto& key : watch->state->nodes) {
        auto it = m.per_node_states.find(key);
        if (it == m.per_node_states.end()) {
          BRISEL_ERROR_K(kWatchOpStor, log_key(), "{}", kOptionUnwrapMessage);
          co_return;
        }
        watch_ids.emplace(key.node_id, it->second.watch_id);
      }
      // Unchanged parameters ask only for the notifications still to come.
      if (watch->state->params == *watch->desired) params.count = watch->state->remaining_count;
    }
    // Every per-node watch of this record, listed or not, keeps its id.
    for (const auto& [key, st] : m.per_node_states) {
      // emplace leaves an existing entry alone, so an id taken from the listed nodes above wins
      // over one found in this scan. The scan also finds nodes that are no longer listed, such as
      // those that failed to answer a cancellation.
      if (key.record_key == record_key) watch_ids.emplace(key.node_id, st.watch_id);
    }
  }
  // Taken before the fanout, so the next reconcile is timed from the start of this attempt and not
  // from its end.
  const Timestamp cur_ts = get_monotonic_timestamp();
  // This error stands if the startup lock yields no stop token. The operation then skips the
  // fanout but still sets the next reconcile time.
  APIResult<OutboundWatchValueOutcome> outcome = Err(BriselAPIError::not_initialized());
  auto nodes = get_value_nodes(opaque);
  auto stop = startup_lock_->stop_token();
  if (!nodes) {
    outcome = Err(nodes.error());
  } else if (stop) {
    OutboundWatchValueRequest request;
    request.record_key = record_key;
    request.known_nodes = std::move(*nodes);
    // A watch without a key of its own is placed under the anonymous signing key. Cancellation
    // falls back to the same key, so the signer matches.
    request.params = WatchQuestionParams{params.subkeys, params.expiration, params.count,
                                         params.opt_watcher ? *params.opt_watcher : anonymous_signing_key_,
                                         params.safety_selection};
    request.watch_ids = std::move(watch_ids);
    request.stop = std::move(*stop);
    outcome = co_await outbound_watch_value(registry(), std::move(request));
  }
  if (outcome) {
    // A failure here replaces the outcome, so the fanout's result is not applied to the watch and
    // the code below takes its error branch. A result of false means the record was gone, which is
    // treated as an internal error because the Watch lock is held.
    auto recorded = record_fanout_nodes(opaque, ValueSubkeyRangeSet{}, outcome->fanout, false);
    if (!recorded) {
      outcome = Err(recorded.error());
    } else if (!*recorded) {
      outcome = Err(BriselAPIError::internal(
          fmt::format("Record went missing during watch operation despite lock: {}", typed_key_display(opaque))));
    }
  }
  std::lock_guard lock(mutex_);
  auto& m = inner_.outbound_watch_manager;
  if (!outcome) {
    BRISEL_DEBUG_K(kWatchOpStor, log_key(), "Outbound watch fanout error: {}", outcome.error().to_string());
  } else {
    // The result goes into the book first, since it may change the node list that is counted
    // below. The watch is looked up only afterwards, because a pointer from before the fanout may
    // no longer be valid.
    apply_outbound_watch_value_result(m, record_key, outcome->result);
    auto* watch = outbound_watches_get(m, opaque);
    if (!watch) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being reconciled should have still been in the table");
      co_return;
    }
    if (!watch->state) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being reconciled should have had a state");
      co_return;
    }
    // Remembers how many nodes this fanout left in the list. A missing watch or state returned
    // above, and in those cases no next reconcile time is set.
    watch->state->edit(m.per_node_states, m.log_key,
                       [](OutboundWatchState& s) { s.opt_last_consensus_node_count = s.nodes.size(); });
  }
  // Reached after a failed fanout as well, so a failure is also retried after a delay. With a
  // get_value_count of 3, a state listing 3 nodes waits 60'000'000 and one listing 2 waits
  // 5'000'000; without a state the short delay applies.
  const auto* watch = outbound_watches_get(m, opaque);
  const bool settled = watch && watch->state && watch->state->nodes.size() >= value_dht_tuning(options_.tuning).get_value_count;
  set_next_reconcile_ts(m, opaque,
                        watch_saturating_add(cur_ts, settled ? kReconcileSettledDelay : kReconcileRetryDelay));
}

// ---- renewal ----

boost::asio::awaitable<void> StorageManager::renew_outbound_watch(RecordLockTable::Guard watch_lock) {
  const OpaqueRecordKey opaque = watch_lock.record();
  if (!is_online()) co_return;
  RecordKey record_key;
  WatchQuestionParams renewal;
  std::vector<WatchNodeJob> jobs;
  {
    std::lock_guard lock(mutex_);
    auto& m = inner_.outbound_watch_manager;
    auto* watch = outbound_watches_get(m, opaque);
    if (!watch) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being renewed should have still been in the table");
      co_return;
    }
    if (!watch->desired) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being renewed should have desired parameters");
      co_return;
    }
    if (!watch->state) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being renewed should have current state");
      co_return;
    }
    // This may shorten the state's node list. If no listed node has a per-node state, jobs is
    // empty, no question is asked and nothing is written back.
    jobs = take_listed_nodes(m, *watch->state);
    const OutboundWatchParameters& d = *watch->desired;
    renewal = WatchQuestionParams{d.subkeys, d.expiration, d.count, d.opt_watcher ? *d.opt_watcher : anonymous_signing_key_,
                                  d.safety_selection};
    // If the same watch was placed with count 10 and 4 notifications remain, the renewal asks for
    // 4. Asking for 10 again would grant the application more than it requested. Changed
    // parameters start with their full count.
    if (watch->state->params == d) renewal.count = watch->state->remaining_count;
    record_key = watch->record_key;
  }
  // All jobs are checked before the first question is built, so one missing node reference stops
  // the whole renewal instead of leaving it half done.
  for (const auto& job : jobs) {
    if (!job.state.watch_node_ref) {
      BRISEL_ERROR_K(kWatchOpStor, log_key(), "{}", kOptionUnwrapMessage);
      co_return;
    }
  }
  // Shared by all the calls, each holding its own shared pointer. The mutex keeps two calls that
  // finish together from writing the result at once.
  struct Merged {
    std::mutex mutex;
    std::optional<OutboundWatchValueResult> result;
  };
  auto merged = std::make_shared<Merged>();
  std::vector<boost::asio::awaitable<void>> calls;
  for (auto& job : jobs) {
    // The lambda captures nothing and takes all it needs as parameters. Captures would live in the
    // closure object, a temporary that is gone once this statement ends, while by-value parameters
    // are kept in the coroutine's own frame until it finishes.
    calls.push_back([](BriselComponentRegistry registry, std::string log_key, OpaqueRecordKey key,
                       WatchQuestionParams params, RPCNodeRefPtr node, std::uint64_t watch_id,
                       std::shared_ptr<Merged> into) -> boost::asio::awaitable<void> {
      auto r = co_await outbound_watch_value_change(registry, std::move(key), std::move(params), std::move(node), watch_id);
      std::lock_guard lock(into->mutex);
      if (!r) {
        // A node that fails adds nothing to the merged result and doesn't stop the others.
        BRISEL_DEBUG_K(kWatchOpStor, log_key, "Outbound watch change error: {}", r.error().to_string());
      } else if (!into->result) {
        // The first answer becomes the base and each later one is merged into it, so the book is
        // updated once for the whole renewal.
        into->result = std::move(*r);
      } else {
        into->result->merge(std::move(*r));
      }
    }(registry(), std::string(log_key()), opaque, renewal, job.state.watch_node_ref, job.state.watch_id, merged));
  }
  if (!calls.empty()) {
    // The count is read before the vector is moved from, because the order in which function
    // arguments are initialized is not fixed.
    const std::size_t n = calls.size();
    co_await run_future_queue(std::move(calls), n, StopToken{});
  }
  std::optional<OutboundWatchValueResult> result;
  {
    std::lock_guard lock(merged->mutex);
    // The result is taken out in a block of its own, so the merge mutex is released before the
    // inner mutex is locked and the two are never held together.
    result = std::move(merged->result);
  }
  // Empty when no node was asked or every question failed; the book then gets no update from this
  // step.
  if (result) {
    std::lock_guard lock(mutex_);
    apply_outbound_watch_value_result(inner_.outbound_watch_manager, record_key, *result);
  }
}

// ---- cancellation ----

boost::asio::awaitable<void> StorageManager::cancel_outbound_watch(RecordLockTable::Guard watch_lock) {
  const OpaqueRecordKey opaque = watch_lock.record();
  if (!is_online()) co_return;
  std::vector<WatchNodeJob> jobs;
  {
    std::lock_guard lock(mutex_);
    auto& m = inner_.outbound_watch_manager;
    auto* watch = outbound_watches_get(m, opaque);
    if (!watch) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being cancelled should have still been in the table");
      co_return;
    }
    // Only a placed watch can be cancelled: the nodes to ask are found through its state. The
    // desired parameters are not looked at here.
    if (!watch->state) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being cancelled should have current state");
      co_return;
    }
    jobs = take_listed_nodes(m, *watch->state);
  }
  // As in renewal, one job without a node reference ends the operation before any node has been
  // asked.
  for (const auto& job : jobs) {
    if (!job.state.watch_node_ref) {
      BRISEL_ERROR_K(kWatchOpStor, log_key(), "{}", kOptionUnwrapMessage);
      co_return;
    }
  }
  // Collects the nodes whose cancel succeeded, since only their per-node states may be dropped
  // afterwards.
  struct Done {
    std::mutex mutex;
    std::vector<PerNodeKey> keys;
  };
  auto done = std::make_shared<Done>();
  std::vector<boost::asio::awaitable<void>> calls;
  for (auto& job : jobs) {
    // The cancel is signed by the key pair that placed the watch: the node refuses any other.
    KeyPair watcher = job.state.opt_watcher ? *job.state.opt_watcher : anonymous_signing_key_;
    // Parameters are used instead of captures for the same lifetime reason as in renewal. The
    // per-node key travels with the call, so that the call can report which node answered.
    calls.push_back([](BriselComponentRegistry registry, std::string log_key, OpaqueRecordKey key,
                       SafetySelection safety, KeyPair signer, std::uint64_t watch_id, RPCNodeRefPtr node,
                       PerNodeKey per_node, std::shared_ptr<Done> answered_into) -> boost::asio::awaitable<void> {
      auto r = co_await outbound_watch_value_cancel(registry, std::move(key), std::move(safety), std::move(signer),
                                                    watch_id, std::move(node));
      std::lock_guard lock(answered_into->mutex);
      if (!r) {
        BRISEL_DEBUG_K(kWatchOpStor, log_key, "Outbound watch cancel error: {}", r.error().to_string());
      } else {
        answered_into->keys.push_back(std::move(per_node));
      }
    }(registry(), std::string(log_key()), opaque, job.state.safety_selection, std::move(watcher), job.state.watch_id,
                                                                                 job.state.watch_node_ref, job.key, done));
  }
  if (!calls.empty()) {
    const std::size_t n = calls.size();
    co_await run_future_queue(std::move(calls), n, StopToken{});
  }
  std::vector<PerNodeKey> answered;
  {
    std::lock_guard lock(done->mutex);
    // Moved out under its own mutex, which is released before the inner mutex is taken for the
    // write-back.
    answered = std::move(done->keys);
  }
  std::lock_guard lock(mutex_);
  auto& m = inner_.outbound_watch_manager;
  // A node that did not answer keeps its per-node state and so its watch id, which a later
  // reconciliation of the same record can pick up again.
  for (const auto& key : answered) {
    // The entry may have gone while the questions ran without the mutex, so its absence is logged
    // and the loop goes on.
    if (m.per_node_states.erase(key) == 0) {
      BRISEL_WARN_K(kWatchOpStor, log_key(), "per-node watch being cancelled should have still been in the table");
    }
  }
  auto* watch = outbound_watches_get(m, opaque);
  if (!watch) {
    BRISEL_WARN_K(kWatchOpStor, log_key(), "watch being cancelled should have still been in the table");
    co_return;
  }
  // The state is cleared even when some or all nodes failed to answer, so cancellation is not
  // repeated until every node agrees. Any desired parameters stay, and with them the watch can be
  // placed anew.
  watch->state.reset();
}

// ---- dead watches and change-inspection reports ----

boost::asio::awaitable<void> StorageManager::remove_dead_outbound_watch(RecordLockTable::Guard watch_lock) {
  // There is no online check here as in the other three operations, because no node is asked and
  // the application should get its last update even while offline.
  const OpaqueRecordKey opaque = watch_lock.record();
  std::optional<OutboundWatch> removed;
  {
    std::lock_guard lock(mutex_);
    auto& watches = inner_.outbound_watch_manager.outbound_watches;
    if (auto it = watches.find(opaque); it != watches.end()) {
      // The watch is moved out before its entry is erased, since the record key is still needed
      // for the report after the mutex is released.
      removed = std::move(it->second);
      watches.erase(it);
    }
  }
  if (!removed) {
    BRISEL_WARN_K(kWatchOpStor, log_key(), "dead watch should have still been in the table");
    co_return;
  }
  // Neither is expected on a dead watch, but these are only warnings: the entry is already out of
  // the book and the report still follows.
  if (removed->state) BRISEL_WARN_K(kWatchOpStor, log_key(), "dead watch still had current state");
  if (removed->desired) BRISEL_WARN_K(kWatchOpStor, log_key(), "dead watch still had desired params");
  // No subkeys, a count of 0 and no value make up the last update. The record lock is handed over
  // with it.
  report_value_change(std::move(watch_lock), removed->record_key, ValueSubkeyRangeSet{}, 0, std::nullopt);
}

boost::asio::awaitable<void> StorageManager::change_inspect_report(RecordKey key, ValueSubkeyRangeSet subkeys,
                                                                   std::optional<ValueData> value, ValueSubkey subkey,
                                                                   bool record_seq) {
  const OpaqueRecordKey opaque = key.opaque_record_key();
  // This operation isn't given a guard, so it takes the Watch lock itself. The wait may be long
  // enough for the watch to change, so the watch is looked up only once the lock is held.
  auto guard = co_await record_lock_table_.lock_record(opaque, RecordLockPurpose::Watch);
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mutex_);
    auto& m = inner_.outbound_watch_manager;
    auto* watch = outbound_watches_get(m, opaque);
    if (!watch) {
      BRISEL_DEBUG_K(kWatchOpStor, log_key(), "change inspect report skipped: no outbound watch for {}",
                     typed_key_display(opaque));
      co_return;
    }
    if (!watch->state) {
      BRISEL_DEBUG_K(kWatchOpStor, log_key(), "change inspect report skipped: no outbound watch state for {}",
                     typed_key_display(opaque));
      co_return;
    }
    auto& st = *watch->state;
    // A notice of the same write may have come and been reported while the inspection read the
    // network: the application hears of each value once.
    if (value && value->seq) {
      auto it = st.last_reported_subkey_seqs.find(subkey);
      // If seq 4 was the last reported for this subkey, an inspection finding 4 or lower is
      // dropped and 5 goes on. An entry without a number blocks nothing, and neither does a report
      // without a value or sequence number.
      if (it != st.last_reported_subkey_seqs.end() && it->second && *value->seq <= *it->second) {
        BRISEL_DEBUG_K(kWatchOpStor, log_key(), "change inspect report skipped: {}:{} seq {} already reported",
                       typed_key_display(opaque), subkey, *value->seq);
        co_return;
      }
    }
    // Each report uses up one notification, and the test keeps an unsigned 0 from wrapping. When 1
    // becomes 0, the next call of next_outbound_watch_action drops the desired parameters.
    count = st.remaining_count == 0 ? 0 : st.remaining_count - 1;
    const Timestamp now = get_monotonic_timestamp();
    // The waiting time starts at the later of the watch's establishment and its last fallback
    // inspection, so a recent inspection restarts it.
    const Timestamp base =
        st.last_fallback_inspect_ts ? std::max(st.watch_established_ts, *st.last_fallback_inspect_ts) : st.watch_established_ts;
    // True when no value change has been noted since the base time and the full fallback delay has
    // passed, although this inspection has something to report. With a base of 100, a change noted
    // at 120 makes it false; one noted at 90 makes it true once now reaches 100 plus the delay.
    const bool missed = !(st.last_value_changed_ts && *st.last_value_changed_ts >= base) &&
                        now >= watch_saturating_add(base, kFallbackInspectionDelay);
    st.edit(m.per_node_states, m.log_key, [&](OutboundWatchState& s) {
      s.remaining_count = count;
      // With record_seq set, the entry is written even without a value, which leaves it empty and
      // replaces any earlier number. Otherwise only a real sequence number is stored, so the check
      // above keeps its last known one.
      if (record_seq || (value && value->seq)) s.last_reported_subkey_seqs[subkey] = value ? value->seq : std::nullopt;
      // The flag is only raised here and never lowered, so a request already pending from
      // elsewhere stays in place.
      if (missed) s.needs_forced_reconcile = true;
    });
  }
  // Called after the inner mutex is released but with the record lock still held and passed on, so
  // the count just stored and the report go out in step.
  report_value_change(std::move(guard), key, std::move(subkeys), count, std::move(value));
}

}  // namespace brisel
