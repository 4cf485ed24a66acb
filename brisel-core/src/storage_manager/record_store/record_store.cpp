/*
 * Lets concurrent coroutines read and write records through one index, which shares a single mutex
 * with the watches and transactions. A typical operation locks the record or subkey, uses the
 * index in a short mutex block, then awaits table reads or a commit with the mutex released.
 * Writers learn their outcome through sinks: next_commit stands for the coming commit,
 * register_commit turns it into in_flight, and commit_task publishes the result. Load and commit
 * actions come from the index and normally go back to it under the mutex once their work is done.
 */
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/src/storage_manager/record_store/store_log.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/panic.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/tools.hpp"

namespace brisel {
namespace {
SharedRecordData as_record_data(SharedSignedValueData v) { return std::make_shared<const RecordData>(RecordData{std::move(v)}); }
}  // namespace

// Builds the shared state only after the index has opened, so a failed open leaves no half-made
// store. The index and the store share one settings object. The lock table comes from the caller,
// while write_holds is created here and belongs to this store alone.
template <class D>
boost::asio::awaitable<APIResult<RecordStore<D>>> RecordStore<D>::open(std::string name, RecordStoreLimits limits,
                                                                       TableDB record_table, TableDB subkey_table,
                                                                       std::string log_key,
                                                                       std::shared_ptr<RecordStoreLockTable> lock_table,
                                                                       RandomU64Source random) {
  // An empty function means the caller has no source of its own, and calling it later would throw.
  if (!random) random = [] { return get_random_u64(); };
  auto settings = std::make_shared<RecordStoreSettings>(
      RecordStoreSettings{std::move(name), limits, std::move(record_table), std::move(subkey_table), std::move(log_key)});
  auto index = co_await RecordIndex<D>::open(settings);
  if (!index) co_return Err(index.error());
  auto s = std::make_shared<Shared>(random);
  s->settings = std::move(settings);
  s->lock_table = std::move(lock_table);
  s->write_holds = std::make_shared<RecordStoreRecordLockTable>(intern_text(s->settings->log_key));
  s->index = std::move(*index);
  co_return RecordStore(std::move(s));
}

// The lock operation arrives as an awaitable that has not started yet, so the time limit covers
// the whole wait. The logger owns copies of the settings pointer and the operation name, and so
// does not depend on this store or on the caller's text staying alive.
template <class D>
boost::asio::awaitable<RecordLockHoldPtr> RecordStore<D>::watched_lock(
    std::string_view operation, boost::asio::awaitable<RecordLockHoldPtr> lock) const {
  auto logger = [settings = s_->settings, op = std::string(operation)](std::string_view message) {
    BRISEL_STORE_LOG(LogLevel::Debug, "stor", settings->log_key, "RecordStore({})::{} lock: {}", settings->name, op,
                     message);
  };
  co_return co_await with_duration_limit<RecordLockHoldPtr>(kRecordStoreLockReportLimit, std::move(logger),
                                                            std::move(lock));
}

template <class D>
boost::asio::awaitable<RecordLockHoldPtr> RecordStore<D>::lock_record_watched(const OpaqueRecordKey& key,
                                                                            RecordStoreLockPurpose purpose,
                                                                            std::string_view operation) const {
  co_return co_await watched_lock(operation, s_->lock_table->lock_record(key, purpose));
}

// Uses write_holds rather than lock_table, so this hold does not conflict with the locks that
// get_subkey and set_subkey take. A caller can keep it across several such calls on the same
// subkey without waiting for itself.
template <class D>
boost::asio::awaitable<RecordLockHoldPtr> RecordStore<D>::hold_subkey_for_write(const OpaqueRecordKey& key,
                                                                              ValueSubkey subkey) const {
  co_return co_await watched_lock("hold_subkey_for_write",
                                  s_->write_holds->lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Set));
}

// Call with the mutex held, in the same block that obtained the commit action. Copies of a sink
// share one outcome, so writers that copied next_commit earlier are answered by this commit. If
// writes A and B copied sink 1, sink 1 goes in flight here, and a later write C copies the fresh
// sink 2.
template <class D>
typename RecordStore<D>::Sink RecordStore<D>::register_commit(Shared& s) {
  Sink sink = s.next_commit;
  s.in_flight = sink;
  s.next_commit = Sink{};
  return sink;
}

// Takes the shared state by value, so the index and the mutex outlive the store object if that
// goes away during the commit. Whatever the commit throws becomes an error result, because a
// detached task has no caller to receive an exception.
template <class D>
boost::asio::awaitable<void> RecordStore<D>::commit_task(std::shared_ptr<Shared> s,
                                                         std::unique_ptr<CommitAction<D>> action, Sink sink) {
  APIResult<void> result = Err(BriselAPIError::internal("commit did not finish"));
  try {
    result = co_await action->commit();
  } catch (...) {
    result = Err(BriselAPIError::internal("commit did not finish"));
  }
  if (!result) {
    // The action has to be described here, as it is moved into the index below.
    BRISEL_STORE_LOG(LogLevel::Error, "stor", s->settings->log_key, "Error committing record index: {}\n{}",
                     result.error().to_string(), action->debug_string(true));
  }
  // The outcome is published under the mutex with the finish, so a writer that finds no commit
  // in flight also finds the outcome of the one that took its change (waking only posts).
  std::lock_guard lock(s->mutex);
  try {
    // Runs after a failed commit as well as a good one, since the index must get its action back
    // either way.
    s->index->finish_commit_action(std::move(action));
  } catch (const Panic& broken) {
    // Logged where it was met. This task's failure reaches nobody, so the outcome still has to:
    // the commit's waiters, and every write that meets it in flight, would otherwise wait for ever.
    result = Err(BriselAPIError::internal(broken.what()));
  }
  s->in_flight.reset();
  sink.set(result);
}

// The commit runs detached, so cancelling the caller ends just this wait: the commit still
// finishes and answers the others that wait on the same sink.
template <class D>
boost::asio::awaitable<APIResult<void>> RecordStore<D>::run_commit(std::unique_ptr<CommitAction<D>> action,
                                                                   Sink sink) {
  spawn_detached(commit_task(s_, std::move(action), sink));
  co_return co_await sink.wait();
}

// Brings a logged write to disk when the index gave its writer no commit action. Say commit 1 is
// in flight while A and B log changes: both hold sink 1 as before and sink 2 as mine. When commit
// 1 succeeds, the first to get the mutex, say A, prepares commit 2 and runs it. B then finds a
// commit pending and waits on sink 2, or reads its outcome if it is already there.
template <class D>
boost::asio::awaitable<APIResult<void>> RecordStore<D>::commit_after_write(std::optional<Sink> before, Sink mine) {
  if (before) {
    // A failure of the commit in flight undoes every change logged after it was prepared, this
    // write's among them.
    auto r = co_await before->wait();
    if (!r) co_return r;
  }
  std::unique_ptr<CommitAction<D>> action;
  std::optional<Sink> sink;
  {
    // The check and the preparation share one hold of the mutex, so of several writers woken
    // together only one starts the next commit.
    std::lock_guard lock(s_->mutex);
    if (!s_->index->commit_pending()) {
      action = s_->index->prepare_commit_action();
      if (action) sink = register_commit(*s_);
    }
  }
  if (action) co_return co_await run_commit(std::move(action), std::move(*sink));
  {
    std::lock_guard lock(s_->mutex);
    // The outcome is looked at before commit_pending, because an idle index alone would read as
    // success even if the commit that carried this write had failed.
    if (auto done = mine.try_get()) co_return *done;
    // Nothing logged and nothing in flight: the write is on disk (or merged away in the log).
    if (!s_->index->commit_pending()) co_return APIResult<void>{};
  }
  co_return co_await mine.wait();
}

// The record hold lives until the coroutine returns and so spans the commit, while the mutex
// covers just the index change.
template <class D>
boost::asio::awaitable<APIResult<void>> RecordStore<D>::new_record(const OpaqueRecordKey& key, RecordT record) {
  auto hold = co_await watched_lock("new_record", s_->lock_table->lock_record(key, RecordStoreLockPurpose::New));
  std::unique_ptr<CommitAction<D>> action;
  std::optional<Sink> sink;
  {
    std::lock_guard lock(s_->mutex);
    auto created = s_->index->create_new_record(RecordTableKey{key}, std::move(record));
    if (!created) co_return Err(created.error());
    action = std::move(*created);
    if (action) sink = register_commit(*s_);
  }
  if (!action) co_return APIResult<void>{};
  co_return co_await run_commit(std::move(action), std::move(*sink));
}

template <class D>
boost::asio::awaitable<APIResult<void>> RecordStore<D>::set_subkey(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                                   SharedSignedValueData value,
                                                                   InboundWatchUpdateMode mode,
                                                                   std::optional<Target> writer_target,
                                                                   bool defer_commit) {
  auto hold = co_await watched_lock("set_subkey",
                                    s_->lock_table->lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Set));
  std::unique_ptr<CommitAction<D>> action;
  std::optional<Sink> sink, before;
  Sink mine;
  {
    std::lock_guard lock(s_->mutex);
    // Both sinks are copied in the same mutex block as the index change. Taken earlier or later,
    // they could belong to other commits than the one in flight at the write and the one that
    // follows it.
    before = s_->in_flight;
    mine = s_->next_commit;
    SubkeyChangedMarker mark;
    // With NoUpdate the marker stays empty and no watch is told. ExcludeTarget passes the writer's
    // target on, so that the writer can be left out; other modes exclude nobody. The marker takes
    // no lock itself and relies on the mutex held here while the index runs.
    if (mode != InboundWatchUpdateMode::NoUpdate) {
      std::optional<Target> exclude;
      if (mode == InboundWatchUpdateMode::ExcludeTarget) exclude = writer_target;
      mark = [this, exclude](const OpaqueRecordKey& k, ValueSubkey sk) { s_->watches.mark_subkey_changed(k, sk, exclude); };
    }
    auto r = s_->index->set_subkey(RecordTableKey{key}, subkey, as_record_data(std::move(value)), mark, defer_commit);
    if (!r) co_return Err(r.error());
    action = std::move(*r);
    if (action) sink = register_commit(*s_);
  }
  // An action handed out by the index is committed at once, even for a deferred write, because its
  // sink is already registered as in flight.
  if (action) co_return co_await run_commit(std::move(action), std::move(*sink));
  // A deferred write reports success once it is logged. A failure of the later commit that carries
  // it does not reach this caller.
  if (defer_commit) co_return APIResult<void>{};
  co_return co_await commit_after_write(std::move(before), std::move(mine));
}

// Locks the records with one request and hands the whole batch to the index in one call, so the
// caller gets a single outcome for the batch. The empty marker means that these writes do not mark
// inbound watches as changed.
template <class D>
boost::asio::awaitable<APIResult<void>> RecordStore<D>::set_subkeys_multiple_records(
    std::vector<std::pair<OpaqueRecordKey, SubkeyWrites>> records) {
  std::vector<OpaqueRecordKey> keys;
  // Keys are copied because records is still needed below, where its values are moved into the
  // batch.
  for (const auto& r : records) keys.push_back(r.first);
  auto hold = co_await watched_lock("set_subkeys_multiple_records",
                                    s_->lock_table->lock_records(std::move(keys), RecordStoreLockPurpose::Set));
  std::vector<std::pair<RecordTableKey, typename RecordIndex<D>::SubkeyWrites>> batch;
  for (auto& [key, values] : records) {
    typename RecordIndex<D>::SubkeyWrites w;
    for (auto& [subkey, value] : values) w.emplace_back(subkey, as_record_data(std::move(value)));
    batch.emplace_back(RecordTableKey{key}, std::move(w));
  }
  std::unique_ptr<CommitAction<D>> action;
  std::optional<Sink> sink, before;
  Sink mine;
  {
    std::lock_guard lock(s_->mutex);
    before = s_->in_flight;
    mine = s_->next_commit;
    auto r = s_->index->set_subkeys(std::move(batch), {}, false);
    if (!r) co_return Err(r.error());
    action = std::move(*r);
    if (action) sink = register_commit(*s_);
  }
  if (action) co_return co_await run_commit(std::move(action), std::move(*sink));
  co_return co_await commit_after_write(std::move(before), std::move(mine));
}

// Tells three cases apart: no record gives an empty optional, a record without this subkey gives a
// result without a value, and a stored subkey is loaded. The subkey lock is held throughout, but
// the mutex is free during the load, so slow reads do not stall other operations.
template <class D>
boost::asio::awaitable<APIResult<std::optional<SubkeyReadResult>>> RecordStore<D>::get_subkey(
    const OpaqueRecordKey& key, ValueSubkey subkey, bool want_descriptor) {
  using Out = std::optional<SubkeyReadResult>;
  auto hold = co_await watched_lock("get_subkey",
                                    s_->lock_table->lock_subkey(key, subkey, RecordStoreSubkeyLockPurpose::Get));
  SubkeyLookup lookup;
  {
    std::lock_guard lock(s_->mutex);
    auto r = s_->index->lookup_subkey(RecordTableKey{key}, subkey);
    if (!r) co_return Err(r.error());
    lookup = std::move(*r);
  }
  if (std::holds_alternative<SubkeyLookupNoRecord>(lookup)) co_return Out{};
  if (auto* none = std::get_if<SubkeyLookupNoSubkey>(&lookup)) {
    SubkeyReadResult out;
    if (want_descriptor) out.descriptor = none->descriptor;
    co_return Out{std::move(out)};
  }
  auto& found = std::get<SubkeyLookupFound>(lookup);
  auto loaded = co_await found.load_action->load();
  {
    // The action goes back to the index before the load result is checked, so a failed load is
    // finished too.
    std::lock_guard lock(s_->mutex);
    s_->index->finish_load_action(std::move(found.load_action));
  }
  if (!loaded) co_return Err(loaded.error());
  SubkeyReadResult out;
  // The load can succeed and still bring nothing, either as an empty optional or as a null
  // pointer. The value then stays unset and the call still succeeds.
  if (*loaded && **loaded) out.value = (**loaded)->signed_value_data;
  if (want_descriptor) out.descriptor = found.descriptor;
  co_return Out{std::move(out)};
}

// Takes no record lock. Instead, the lookups for the stored subkeys all happen in one hold of the
// mutex, so no write through this store can change the index between them. The loads then run in
// parallel with the mutex released.
template <class D>
boost::asio::awaitable<APIResult<std::optional<std::shared_ptr<const RecordSnapshot>>>>
RecordStore<D>::take_record_snapshot(const OpaqueRecordKey& key) {
  using Out = std::optional<std::shared_ptr<const RecordSnapshot>>;
  std::vector<std::pair<ValueSubkey, std::unique_ptr<LoadAction>>> work;
  std::uint64_t count = 0;
  {
    std::lock_guard lock(s_->mutex);
    auto& index = *s_->index;
    const RecordTableKey rk{key};
    auto looked = index.snapshot_lookup(rk);
    if (!looked) co_return Err(looked.error());
    auto found = std::move(*looked);
    if (!found) co_return Out{};
    // The first member is the highest subkey number, so 3 gives 4 places, 0 to 3. It is widened
    // before the addition so that the largest number cannot wrap to zero.
    count = static_cast<std::uint64_t>(found->first) + 1;
    // Hands back the actions gathered so far when a later lookup fails. It expects the mutex to be
    // held already, as it is throughout this block.
    auto fail = [&](BriselAPIError e) {
      for (auto& [s, a] : work) index.finish_load_action(std::move(a));
      return e;
    };
    for (auto [first, last] : found->second.ranges()) {
      // The counter is wider than the subkey type, so the loop ends even if last is that type's
      // largest value. Ranges 0 to 2 and 5 to 5 visit 0, 1, 2 and 5.
      for (std::uint64_t s = first; s <= last; ++s) {
        auto r = index.lookup_subkey(rk, static_cast<ValueSubkey>(s));
        if (!r) co_return Err(fail(r.error()));
        if (std::holds_alternative<SubkeyLookupNoSubkey>(*r)) {
          co_return Err(fail(BriselAPIError::internal(
              "Should not get a no-subkey result here since it was listed in stored_subkeys")));
        }
        if (std::holds_alternative<SubkeyLookupNoRecord>(*r)) {
          co_return Err(fail(BriselAPIError::internal(
              "Should not get a no-record result here since it was asserted the record existed earlier")));
        }
        work.emplace_back(static_cast<ValueSubkey>(s), std::move(std::get<SubkeyLookupFound>(*r).load_action));
      }
    }
  }
  auto snapshot = std::make_shared<RecordSnapshot>();
  // The vector is indexed by subkey, and places without a stored subkey stay empty: with 0 and 3
  // stored, places 1 and 2 hold nothing.
  snapshot->all_value_data.resize(count);
  // Every table read is issued at once. Each child owns its action while it loads and hands it
  // back with the result, so an abandoned snapshot leaves nothing that refers to this frame.
  struct Slot {
    std::unique_ptr<LoadAction> action;
    std::optional<APIResult<std::optional<SharedRecordData>>> result;
  };
  // Sized in full before the first child starts, so the vector never reallocates and each child
  // writes only its own element.
  auto slots = std::make_shared<std::vector<Slot>>(work.size());
  {
    // The reads run on the caller's executor. A strand made for this operation alone could be
    // released last by a blocking thread, after the runtime it belongs to is gone.
    detail::TaskGroup loads(co_await boost::asio::this_coro::executor);
    for (std::size_t i = 0; i < work.size(); ++i) {
      // The lambda captures nothing on purpose: it is a temporary that is gone before the
      // coroutine finishes, whereas parameters are kept in the coroutine's own frame.
      loads.spawn([](std::unique_ptr<LoadAction> action, std::shared_ptr<std::vector<Slot>> out,
                     std::size_t at) -> boost::asio::awaitable<void> {
        auto r = co_await action->load();
        (*out)[at].action = std::move(action);
        (*out)[at].result.emplace(std::move(r));
      }(std::move(work[i].second), slots, i));
    }
    // Every read is awaited, after a failed one and after a cancellation of the caller too: a read
    // cut short at its wait would leave its table read running on a blocking thread.
    co_await loads.finish_all();
  }
  // Results are checked in subkey order, not in order of completion, so with several failures the
  // lowest subkey's error is returned. A slot without a result means its child ended before
  // storing one.
  for (std::size_t i = 0; i < work.size(); ++i) {
    work[i].second = std::move((*slots)[i].action);
    const auto& result = (*slots)[i].result;
    // A failed load releases every action unfinished: nothing of this snapshot reaches the cache.
    if (!result) co_return Err(BriselAPIError::internal("subkey load did not finish"));
    if (!*result) co_return Err(result->error());
    const auto& loaded = **result;
    if (loaded && *loaded) snapshot->all_value_data[work[i].first] = (*loaded)->signed_value_data;
  }
  {
    std::lock_guard lock(s_->mutex);
    for (auto& [subkey, action] : work) s_->index->finish_load_action(std::move(action));
  }
  co_return Out{std::move(snapshot)};
}

// Waits for the peek and drops it before taking the mutex. Nothing is awaited after that, so the
// mutex is not held across a suspension.
template <class D>
boost::asio::awaitable<APIResult<std::optional<InspectResult>>> RecordStore<D>::inspect_record(
    const OpaqueRecordKey& key, ValueSubkeyRangeSet subkeys) {
  auto peek = co_await watched_lock("inspect_record", s_->lock_table->peek_lock(key));
  peek.reset();  // a peek holds nothing afterwards
  std::lock_guard lock(s_->mutex);
  co_return s_->index->inspect_record(RecordTableKey{key}, subkeys);
}

// Gives writes logged with defer_commit their commit without waiting for another write. Writers
// already waiting on next_commit get the same outcome, since register_commit puts that very sink
// in flight.
template <class D>
boost::asio::awaitable<APIResult<void>> RecordStore<D>::flush() {
  std::unique_ptr<CommitAction<D>> action;
  std::optional<Sink> sink;
  {
    std::lock_guard lock(s_->mutex);
    action = s_->index->prepare_commit_action();
    if (action) sink = register_commit(*s_);
  }
  if (!action) co_return APIResult<void>{};
  co_return co_await run_commit(std::move(action), std::move(*sink));
}

// Changes are removed from the watches first and completed afterwards, because get_subkey takes
// the subkey lock and the mutex itself. A change whose value cannot be read is logged and left
// out, and the others still go out.
template <class D>
boost::asio::awaitable<void> RecordStore<D>::take_value_changes(std::vector<ValueChangedInfo>& out) {
  std::vector<InboundValueChange> changes;
  {
    std::lock_guard lock(s_->mutex);
    changes = s_->watches.take_value_changes(s_->settings->log_key);
  }
  const auto& lk = s_->settings->log_key;
  for (auto& c : changes) {
    ValueChangedInfo info{c.target, c.record_key, c.subkeys, c.count, c.watch_id, std::nullopt, c.flow};
    // Only a change of exactly one subkey carries its value: subkey 5 alone is read, while 5 and 7
    // together go out without one. The read happens now, so it can return a newer value than the
    // write that marked the change.
    if (c.subkeys.len() == 1) {
      const auto ranges = c.subkeys.ranges();
      if (ranges.empty()) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "first subkey should exist for value change notification");
        continue;
      }
      auto r = co_await get_subkey(c.record_key, ranges.front().first, false);
      if (!r) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "error getting subkey data for value change notification: {}",
                         r.error().to_string());
        continue;
      }
      if (!*r) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "subkey should have data for value change notification");
        continue;
      }
      if (!(*r)->value) {
        BRISEL_STORE_LOG(LogLevel::Error, "stor", lk, "first subkey should have had value for value change notification");
        continue;
      }
      info.value = (*r)->value;
    }
    out.push_back(std::move(info));
  }
}

// The answer holds only while the mutex does; a caller that acts on it later must allow for the
// record having come or gone.
template <class D>
bool RecordStore<D>::contains_record(const OpaqueRecordKey& key) const {
  std::lock_guard lock(s_->mutex);
  return s_->index->contains_record(RecordTableKey{key});
}

template <class D>
void RecordStore<D>::drop_expired_inbound_watches() {
  std::lock_guard lock(s_->mutex);
  // The clock is read after the mutex is taken, so time spent waiting for it counts towards
  // expiry.
  s_->watches.drop_expired_inbound_watches(get_monotonic_timestamp(), s_->settings->log_key);
}

template <class D>
void RecordStore<D>::drop_expired_transactions() {
  std::lock_guard lock(s_->mutex);
  s_->transactions.drop_expired_transactions(get_monotonic_timestamp(), s_->settings->log_key);
}

template <class D>
APIResult<bool> RecordStore<D>::is_transaction_id_allocated(InboundTransactionId id) const {
  std::lock_guard lock(s_->mutex);
  return s_->transactions.is_transaction_id_allocated(id);
}

template <class D>
std::string RecordStore<D>::debug_string(bool alt) const {
  // The inner part is built first and as text, so the outer form needs no mutex; it reads only
  // settings, which are filled in once by open.
  std::string inner = debug_mutex_with(
      s_->mutex,
      [&] {
        return DebugStruct("RecordStoreInner", alt)
            .field("record_index", s_->index->debug_string(alt))
            .field("inbound_watches", s_->watches.debug_string(alt))
            .field("inbound_transactions", s_->transactions.debug_string(alt))
            .finish();
      },
      alt);
  return DebugStruct("RecordStore", alt)
      .field("name", debug_quoted(s_->settings->name))
      .field("limits", debug_form(s_->settings->limits, alt))
      .field("inner", inner)
      .field("record_lock_table", "RecordLockTable")
      .finish();
}

// The member bodies live in this source file, so other files can link only against the
// instantiations listed here. A new detail type needs its own line.
template class RecordStore<LocalRecordDetail>;
template class RecordStore<RemoteRecordDetail>;

}  // namespace brisel
