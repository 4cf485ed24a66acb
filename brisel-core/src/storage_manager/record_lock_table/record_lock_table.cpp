/*
 * Hands out asynchronous locks on records and their subkeys, and frees a record's lock object once
 * nobody uses it. The table maps each key to a weak reference; a caller gets the shared
 * RecordLock, takes its parts in a fixed order (lifetime, then watch or transaction, then subkey)
 * and leaves with a guard that carries the bits taken. A part that is not free queues the caller,
 * and whoever releases it passes it on to the next waiter directly. Two mutexes protect the state,
 * one for the table and one per record; neither is held across a suspension.
 */
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

// The mode decides which purposes can run side by side on one record. Exclusive shuts out
// everything else, while one Watch and one Transaction can be held together, since both only read
// the lifetime lock: a Snapshot may run during a TransactSet, but not during a Watch.
RecordLockMode record_lock_mode(RecordLockPurpose purpose) {
  switch (purpose) {
    case RecordLockPurpose::Create:
    case RecordLockPurpose::Open:
    case RecordLockPurpose::Close:
    case RecordLockPurpose::Delete:
      return RecordLockMode::Exclusive;
    case RecordLockPurpose::Watch:
    case RecordLockPurpose::Snapshot:
      return RecordLockMode::Watch;
    case RecordLockPurpose::TransactBegin:
    case RecordLockPurpose::TransactExtend:
    case RecordLockPurpose::TransactEndAndCommit:
    case RecordLockPurpose::TransactRollback:
    case RecordLockPurpose::TransactDrop:
    case RecordLockPurpose::TransactSet:
      return RecordLockMode::Transaction;
  }
  // A value without a case above gets the strictest mode. There is no default label, so compilers
  // can still warn about an enumerator that was forgotten.
  return RecordLockMode::Exclusive;
}

std::string_view record_lock_mode_name(RecordLockMode mode) {
  switch (mode) {
    case RecordLockMode::Exclusive: return "Exclusive";
    case RecordLockMode::Watch: return "Watch";
    case RecordLockMode::Transaction: return "Transaction";
  }
  return "?";
}

std::string_view record_lock_purpose_name(RecordLockPurpose purpose) {
  switch (purpose) {
    case RecordLockPurpose::Create: return "Create";
    case RecordLockPurpose::Open: return "Open";
    case RecordLockPurpose::Close: return "Close";
    case RecordLockPurpose::Delete: return "Delete";
    case RecordLockPurpose::Watch: return "Watch";
    case RecordLockPurpose::Snapshot: return "Snapshot";
    case RecordLockPurpose::TransactBegin: return "TransactBegin";
    case RecordLockPurpose::TransactExtend: return "TransactExtend";
    case RecordLockPurpose::TransactEndAndCommit: return "TransactEndAndCommit";
    case RecordLockPurpose::TransactRollback: return "TransactRollback";
    case RecordLockPurpose::TransactDrop: return "TransactDrop";
    case RecordLockPurpose::TransactSet: return "TransactSet";
  }
  return "?";
}

// The overloads share one name so that the templates below can print a purpose of either table
// without knowing its type.
std::string_view record_lock_purpose_name(SubkeyLockPurpose purpose) {
  switch (purpose) {
    case SubkeyLockPurpose::Get: return "Get";
    case SubkeyLockPurpose::Set: return "Set";
    case SubkeyLockPurpose::TransactGet: return "TransactGet";
    case SubkeyLockPurpose::TransactSet: return "TransactSet";
  }
  return "?";
}

std::string_view record_lock_purpose_name(RecordStoreLockPurpose purpose) {
  switch (purpose) {
    case RecordStoreLockPurpose::New: return "New";
    case RecordStoreLockPurpose::Delete: return "Delete";
    case RecordStoreLockPurpose::Watch: return "Watch";
    case RecordStoreLockPurpose::Set: return "Set";
    case RecordStoreLockPurpose::Snapshot: return "Snapshot";
    case RecordStoreLockPurpose::TransactBegin: return "TransactBegin";
    case RecordStoreLockPurpose::TransactEnd: return "TransactEnd";
    case RecordStoreLockPurpose::TransactCommit: return "TransactCommit";
    case RecordStoreLockPurpose::TransactRollback: return "TransactRollback";
    case RecordStoreLockPurpose::TransactSet: return "TransactSet";
    case RecordStoreLockPurpose::TransactGet: return "TransactGet";
  }
  return "?";
}

std::string_view record_lock_purpose_name(RecordStoreSubkeyLockPurpose purpose) {
  switch (purpose) {
    case RecordStoreSubkeyLockPurpose::Get: return "Get";
    case RecordStoreSubkeyLockPurpose::Peek: return "Peek";
    case RecordStoreSubkeyLockPurpose::Set: return "Set";
  }
  return "?";
}

// ---- RecordLock ----

namespace {

using namespace record_lock_detail;

}  // namespace

template <class P, class SP>
RecordLock<P, SP>::RecordLock(std::string_view log_key, OpaqueRecordKey record)
    : log_key_(log_key), record_(std::move(record)) {}

// Returns a copy made under the mutex. It may be out of date as soon as the caller looks at it, so
// it suits reports, not decisions about locking.
template <class P, class SP>
RecordLockPurposeState<P, SP> RecordLock<P, SP>::purpose_state() const {
  std::lock_guard lock(mutex_);
  return purpose_state_;
}

template <class P, class SP>
std::uint64_t RecordLock<P, SP>::peek_count() const {
  std::lock_guard lock(mutex_);
  return peek_count_;
}

template <class P, class SP>
std::string RecordLock<P, SP>::debug_string() const {
  // The mutex is tried once and never waited for: while someone holds it, everything it guards
  // prints "<locked>". The locks print as the asynchronous locks they are, with no data of their
  // own: "<locked>" while a writer holds or awaits a reader-writer lock, or a mutex is held.
  std::unique_lock lock(mutex_, std::try_to_lock);
  const bool held = lock.owns_lock();
  const auto lock_form = [](std::string_view type, std::string_view inner_type, bool locked) {
    const std::string inner =
        DebugStruct(inner_type).field("data", locked ? std::string(kDebugLocked) : std::string("()")).finish();
    return DebugStruct(type).field("inner", inner).finish();
  };
  // The waiter list is walked before held is looked at, so this form may be called only while the
  // mutex is owned; that is why the final chain tests held before each call. A lock with two
  // readers and no queued writer prints "()".
  const auto rw_form = [&](const RwState& rw) {
    const bool writer_waits =
        std::any_of(rw.waiters.begin(), rw.waiters.end(), [](const Waiter& w) { return w.writer; });
    return lock_form("AsyncRwLock", "RwLock", !held || rw.writer || writer_waits);
  };
  const auto mutex_form = [&](const MutexState& m) { return lock_form("AsyncMutex", "Mutex", !held || m.locked); };
  // Stays in place when the mutex was not obtained; otherwise the real contents replace it below.
  std::string inner = DebugStruct("Mutex").field("data", kDebugLocked).finish();
  if (held) {
    std::vector<std::pair<std::string, std::string>> subkey_locks;
    for (const auto& [subkey, state] : subkeys_) subkey_locks.emplace_back(std::to_string(subkey), mutex_form(state));
    std::vector<std::pair<std::string, std::string>> subkey_purposes;
    for (const auto& [subkey, purpose] : purpose_state_.subkey_lock_purpose) {
      subkey_purposes.emplace_back(std::to_string(subkey), std::string(record_lock_purpose_name(purpose)));
    }
    const std::string whole =
        purpose_state_.whole_record_lock_purpose
            ? fmt::format("Some({})", record_lock_purpose_name(*purpose_state_.whole_record_lock_purpose))
            : std::string("None");
    const std::string state = DebugStruct("RecordLockPurposeState")
                                  .field("whole_record_lock_purpose", whole)
                                  .field("subkey_lock_purpose", debug_map(subkey_purposes))
                                  .finish();
    const std::string data = DebugStruct("RecordLockInner")
                                 .field("subkey_lock_table", debug_map(subkey_locks))
                                 .field("purpose_state", state)
                                 .field("peek_count", std::to_string(peek_count_))
                                 .finish();
    inner = DebugStruct("Mutex").field("data", data).finish();
  }
  return DebugStruct("RecordLock")
      .field("registry", DebugStruct("BriselComponentRegistry").field_debug("log_key", std::string(log_key_)).finish_non_exhaustive())
      .field("record", typed_key_display(record_))
      .field("lifetime_lock", held ? rw_form(lifetime_) : lock_form("AsyncRwLock", "RwLock", true))
      .field("transaction_lock", held ? rw_form(transaction_) : lock_form("AsyncRwLock", "RwLock", true))
      .field("watch_lock", held ? mutex_form(watch_) : lock_form("AsyncMutex", "Mutex", true))
      .field("inner", inner)
      .finish();
}

// Answers whether one bit could be taken right now, without changing anything; the mutex must be
// held, and stay held until the matching take_locked. Because readers are refused once anyone
// queues, a stream of readers cannot starve a writer: with two readers inside and a writer
// waiting, a third reader has to queue behind that writer.
template <class P, class SP>
bool RecordLock<P, SP>::can_take_locked(std::uint16_t bit, ValueSubkey subkey) const {
  // A reader-writer lock with a waiter in its queue is taken by nobody who comes later.
  const auto readable = [](const RwState& rw) { return !rw.writer && rw.waiters.empty(); };
  const auto writable = [](const RwState& rw) { return !rw.writer && rw.readers == 0 && rw.waiters.empty(); };
  switch (bit) {
    case kLifetimeRead: return readable(lifetime_);
    case kLifetimeWrite: return writable(lifetime_);
    case kTransactionRead: return readable(transaction_);
    case kTransactionWrite: return writable(transaction_);
    // The queue needs no look here: a mutex that is handed over stays locked, so it is never
    // unlocked while somebody waits.
    case kWatch: return !watch_.locked;
    case kSubkey: {
      // No entry means that nobody holds or awaits the subkey.
      auto it = subkeys_.find(subkey);
      return it == subkeys_.end() || !it->second.locked;
    }
    default: return true;
  }
}

// Marks the bit as taken without any check, so can_take_locked must have agreed under the same
// hold of the mutex. For a subkey this creates the table entry if there is none.
template <class P, class SP>
void RecordLock<P, SP>::take_locked(std::uint16_t bit, ValueSubkey subkey) {
  switch (bit) {
    case kLifetimeRead: ++lifetime_.readers; break;
    case kLifetimeWrite: lifetime_.writer = true; break;
    case kTransactionRead: ++transaction_.readers; break;
    case kTransactionWrite: transaction_.writer = true; break;
    case kWatch: watch_.locked = true; break;
    case kSubkey: subkeys_[subkey].locked = true; break;
    default: break;
  }
}

// Builds the callback handed to wake(), which releases the granted bit again. It keeps only a weak
// reference, so a pending grant does not prolong the life of the lock object. As release() takes
// the mutex itself, the callback must not run while the granting code still holds it.
template <class P, class SP>
detail::WaitNode::GrantLost RecordLock<P, SP>::give_back_when_lost(std::uint16_t bit, ValueSubkey subkey) {
  return [weak = this->weak_from_this(), bit, subkey] {
    if (auto self = weak.lock()) self->release(bit, subkey);
  };
}

// Serves the queue strictly from the front, under the mutex. After a writer leaves a queue of
// reader, reader, writer, reader, the first two readers are admitted, the count becomes 2 and the
// writer at the front ends the loop; the last reader stays behind it. At the front of a free lock,
// a writer is admitted alone.
template <class P, class SP>
void RecordLock<P, SP>::grant_rw_locked(RwState& rw, std::uint16_t read_bit, std::uint16_t write_bit) {
  while (!rw.waiters.empty() && !rw.writer) {
    Waiter& front = rw.waiters.front();
    if (front.writer && rw.readers != 0) return;
    // Node and kind are taken out first, because erasing the waiter invalidates the reference to
    // it.
    auto node = std::move(front.node);
    const bool writer = front.writer;
    rw.waiters.erase(rw.waiters.begin());
    // A refused wake leaves the counters untouched, and the next waiter gets its turn.
    if (!node->wake(give_back_when_lost(writer ? write_bit : read_bit, 0))) continue;  // cancelled meanwhile
    if (writer) {
      rw.writer = true;
      return;
    }
    // The reader is counted here, on its behalf, before its coroutine resumes; otherwise a
    // newcomer could slip in between.
    ++rw.readers;
  }
}

// Passes a held mutex to the first waiter that still wants it. With two waiters of which the first
// was cancelled, its wake fails and the second becomes the holder; if no wake succeeds, the mutex
// ends up free.
template <class P, class SP>
void RecordLock<P, SP>::grant_mutex_locked(MutexState& m, std::uint16_t bit, ValueSubkey subkey) {
  // Handed over, it stays locked.
  while (!m.waiters.empty()) {
    auto node = std::move(m.waiters.front());
    m.waiters.erase(m.waiters.begin());
    if (node->wake(give_back_when_lost(bit, subkey))) {
      m.locked = true;
      return;
    }
  }
  m.locked = false;
}

// Keeps the subkey table down to the subkeys in use. An entry with waiters must stay, since their
// nodes live in it; after the call, references to the entry may dangle.
template <class P, class SP>
void RecordLock<P, SP>::drop_unused_subkey_locked(ValueSubkey subkey) {
  auto it = subkeys_.find(subkey);
  if (it != subkeys_.end() && !it->second.locked && it->second.waiters.empty()) subkeys_.erase(it);
}

// Gives back exactly one bit and lets the next waiters in. A combination of bits matches no case
// and would do nothing; release_locked is the entry for those.
template <class P, class SP>
void RecordLock<P, SP>::give_back_locked(std::uint16_t bit, ValueSubkey subkey) {
  switch (bit) {
    case kLifetimeRead:
      // The test keeps the count from dropping below zero.
      if (lifetime_.readers > 0) --lifetime_.readers;
      grant_rw_locked(lifetime_, kLifetimeRead, kLifetimeWrite);
      break;
    case kLifetimeWrite:
      lifetime_.writer = false;
      grant_rw_locked(lifetime_, kLifetimeRead, kLifetimeWrite);
      break;
    case kTransactionRead:
      if (transaction_.readers > 0) --transaction_.readers;
      grant_rw_locked(transaction_, kTransactionRead, kTransactionWrite);
      break;
    case kTransactionWrite:
      transaction_.writer = false;
      grant_rw_locked(transaction_, kTransactionRead, kTransactionWrite);
      break;
    case kWatch: grant_mutex_locked(watch_, kWatch, 0); break;
    case kSubkey: {
      auto it = subkeys_.find(subkey);
      if (it == subkeys_.end()) break;
      grant_mutex_locked(it->second, kSubkey, subkey);
      // Comes after the grant, since only then is it known whether a waiter took the subkey over
      // or the entry can go.
      drop_unused_subkey_locked(subkey);
      break;
    }
    case kWholePurpose: purpose_state_.whole_record_lock_purpose.reset(); break;
    case kSubkeyPurpose: purpose_state_.subkey_lock_purpose.erase(subkey); break;
    case kPeek: --peek_count_; break;
    default: break;
  }
}

// Takes any combination of bits and must be called with the mutex held. Bits that are not set
// leave their part of the state alone.
template <class P, class SP>
void RecordLock<P, SP>::release_locked(std::uint16_t bits, ValueSubkey subkey) {
  // The bookkeeping first, then the locks in their order: lifetime, watch or transaction, subkey.
  // A lock nobody waits for is only marked free.
  if ((bits & kWholePurpose) != 0) purpose_state_.whole_record_lock_purpose.reset();
  if ((bits & kSubkeyPurpose) != 0) purpose_state_.subkey_lock_purpose.erase(subkey);
  if ((bits & kPeek) != 0) --peek_count_;
  // The state is updated before the single grant pass, so the queue is judged by what is really
  // left: when one of two readers goes, the count is 1 and a queued writer keeps waiting.
  if ((bits & (kLifetimeWrite | kLifetimeRead)) != 0) {
    if ((bits & kLifetimeWrite) != 0) lifetime_.writer = false;
    if ((bits & kLifetimeRead) != 0 && lifetime_.readers > 0) --lifetime_.readers;
    if (!lifetime_.waiters.empty()) grant_rw_locked(lifetime_, kLifetimeRead, kLifetimeWrite);
  }
  if ((bits & kWatch) != 0) {
    if (watch_.waiters.empty()) {
      watch_.locked = false;
    } else {
      grant_mutex_locked(watch_, kWatch, 0);
    }
  }
  if ((bits & (kTransactionWrite | kTransactionRead)) != 0) {
    if ((bits & kTransactionWrite) != 0) transaction_.writer = false;
    if ((bits & kTransactionRead) != 0 && transaction_.readers > 0) --transaction_.readers;
    if (!transaction_.waiters.empty()) grant_rw_locked(transaction_, kTransactionRead, kTransactionWrite);
  }
  // Left to give_back_locked even when nobody waits, because the subkey's table entry has to be
  // removed as well.
  if ((bits & kSubkey) != 0) give_back_locked(kSubkey, subkey);
}

// One hold of the mutex covers the whole set, so no other caller sees the record partly released.
template <class P, class SP>
void RecordLock<P, SP>::release(std::uint16_t bits, ValueSubkey subkey) {
  std::lock_guard lock(mutex_);
  release_locked(bits, subkey);
}

// Either returns with the bit taken or throws operation_aborted without it. The caller therefore
// adds the bit to its holding only after a normal return.
template <class P, class SP>
boost::asio::awaitable<void> RecordLock<P, SP>::wait_for(std::uint16_t bit, ValueSubkey subkey) {
  auto node = detail::WaitNode::make();
  // Stays null for the watch lock and the subkey locks, which are plain mutexes with queues of
  // their own.
  RwState* rw = bit == kLifetimeRead || bit == kLifetimeWrite         ? &lifetime_
                : bit == kTransactionRead || bit == kTransactionWrite ? &transaction_
                                                                      : nullptr;
  const bool writer = bit == kLifetimeWrite || bit == kTransactionWrite;
  const std::uint16_t read_bit = rw == &lifetime_ ? kLifetimeRead : kTransactionRead;
  const std::uint16_t write_bit = rw == &lifetime_ ? kLifetimeWrite : kTransactionWrite;
  {
    std::lock_guard lock(mutex_);
    // The second try and the queueing share one hold of the mutex. A release that came after the
    // first try found no waiter to wake; without this try the caller would queue for a lock that
    // is already free and might wait forever.
    if (try_take_locked(bit, subkey)) co_return;  // came free meanwhile
    if (rw != nullptr) {
      rw->waiters.push_back({node, writer});
    } else if (bit == kWatch) {
      watch_.waiters.push_back(node);
    } else {
      // The failed try means that the entry exists and is locked, so this finds it rather than
      // adding one.
      subkeys_[subkey].waiters.push_back(node);
    }
  }
  // Whoever woke the node has already marked the bit as taken, so nothing is left to do.
  if (co_await node->wait()) co_return;  // granted
  {
    std::lock_guard lock(mutex_);
    if (rw != nullptr) {
      // Searched by node, so nothing happens if a granting call has already removed it from the
      // queue.
      std::erase_if(rw->waiters, [&](const Waiter& w) { return w.node == node; });
      // A writer that leaves the queue may let the readers behind it in.
      grant_rw_locked(*rw, read_bit, write_bit);
    } else if (bit == kWatch) {
      // No grant pass is needed: a waiter leaving a mutex does not make it free for the others,
      // unlike a writer leaving a reader-writer queue.
      std::erase(watch_.waiters, node);
    } else if (auto it = subkeys_.find(subkey); it != subkeys_.end()) {
      std::erase(it->second.waiters, node);
      drop_unused_subkey_locked(subkey);
    }
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

namespace {

// Logs both reports of a slow wait: "<prefix>: Duration limit exceeded: ..." and
// "<prefix>: Excessive duration: ...".
DurationLogger lock_wait_logger(std::string_view log_key, std::string prefix) {
  // The prefix is moved into the logger, but the log key is captured as a view, so its text has to
  // outlive the wait.
  return [log_key, prefix = std::move(prefix)](std::string_view message) {
    BRISEL_DEBUG_K("stor", log_key, "{}: {}", prefix, message);
  };
}

}  // namespace

// Takes one bit, waiting if need be. The time is recorded only once the bit is held: a wait that
// throws skips record(). An empty recorder name turns the recording off, as lock_subkey does for
// the subkey step.
template <class P, class SP>
boost::asio::awaitable<void> RecordLock<P, SP>::acquire(std::uint16_t bit, ValueSubkey subkey,
                                                        std::string_view recorder_name, std::string_view op,
                                                        std::string_view what) {
  std::optional<DurationRecorder> recorder;
  if (!recorder_name.empty()) recorder.emplace(recorder_name);
  bool taken = false;
  {
    // The scope ends the hold before the wait. Kept across a suspension, the mutex would block the
    // very release that is waited for, and the coroutine might resume on another thread.
    std::lock_guard lock(mutex_);
    taken = try_take_locked(bit, subkey);
  }
  // A lock that is free at once is taken without starting the limit's timer.
  if (!taken) {
    co_await with_duration_limit<void>(kRecordLockTableLimit,
                                       lock_wait_logger(log_key_, fmt::format("RecordLockTable::{} {}", op, what)),
                                       wait_for(bit, subkey));
  }
  if (recorder) recorder->record();
}

// ---- waits ----

namespace {

// Many keys are always taken in one order, so two such calls cannot wait on each other; a key given
// twice would wait for itself, so it is kept once.
void sort_unique_keys(std::vector<OpaqueRecordKey>& keys) {
  // Sorting comes first because unique removes only neighbouring duplicates: B, A, B becomes A, B,
  // B and then A, B.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

// ---- the table ----

template <class P, class SP>
BasicRecordLockTable<P, SP>::BasicRecordLockTable(std::string_view log_key) : log_key_(log_key) {}

// An expired entry has lost its lock object, so no lock state goes with it. The next walk is set
// to twice the number of survivors: with 100 left and a floor below 200, it comes when the table
// reaches 200 entries.
template <class P, class SP>
void BasicRecordLockTable<P, SP>::purge_locked() {
  std::erase_if(record_lock_table_, [](const auto& kv) { return kv.second.expired(); });
  purge_at_ = std::max<std::size_t>(kPurgeFloor, 2 * record_lock_table_.size());
}

template <class P, class SP>
void BasicRecordLockTable<P, SP>::purge_when_grown_locked() {
  // A walk of the whole table on every acquisition would cost more than the locking itself: the
  // entries of unused records go once the table has doubled since the last walk, so they never
  // outnumber the live ones by more than that.
  if (record_lock_table_.size() >= purge_at_) purge_locked();
}

// Finds the one lock object of a record or makes it, with the table's mutex held by the caller. As
// long as somebody keeps the returned pointer, later calls get the same object, and this is what
// makes their locks meet.
template <class P, class SP>
std::shared_ptr<RecordLock<P, SP>> BasicRecordLockTable<P, SP>::get_or_create_locked(const OpaqueRecordKey& key) {
  const RecordLockTableKeyView view(key);
  // lower_bound rather than find, so that a miss already yields the position for the insertion
  // below. The view spares building an owning key for records that are already listed.
  auto it = record_lock_table_.lower_bound(view);
  if (it != record_lock_table_.end() && key_equal(view.head, view.rest, it->first.head, it->first.rest)) {
    // If the last user has gone but no purge has come by, the entry is reused with a fresh,
    // unlocked object.
    if (auto live = it->second.lock()) return live;
    auto created = std::make_shared<Lock>(log_key_, key);
    it->second = created;
    return created;
  }
  auto created = std::make_shared<Lock>(log_key_, key);
  record_lock_table_.emplace_hint(it, RecordLockTableKey(view), created);
  return created;
}

// The returned pointer keeps the entry from expiring, so a purge by another caller cannot separate
// this caller from the record's lock object.
template <class P, class SP>
std::shared_ptr<RecordLock<P, SP>> BasicRecordLockTable<P, SP>::get_or_create_record_lock(const OpaqueRecordKey& key) {
  std::lock_guard lock(mutex_);
  purge_when_grown_locked();
  return get_or_create_locked(key);
}

// Purges regardless of the threshold, so that expired entries are not counted; this is why it
// cannot be const.
template <class P, class SP>
std::size_t BasicRecordLockTable<P, SP>::live_entries() {
  std::lock_guard lock(mutex_);
  purge_locked();
  return record_lock_table_.size();
}

template <class P, class SP>
std::string BasicRecordLockTable<P, SP>::debug_string() const {
  std::vector<std::shared_ptr<Lock>> live;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      return DebugStruct("RecordLockTable").field("inner", DebugStruct("Mutex").field("data", kDebugLocked).finish()).finish();
    }
    for (const auto& [key, weak] : record_lock_table_) {
      // Expired entries are passed over here, not removed.
      if (auto held = weak.lock()) live.push_back(std::move(held));
    }
  }
  // The references taken here go after the table's mutex is released: dropping the last one of
  // a lock object reaches the table.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& l : live) entries.emplace_back(typed_key_display(l->record()), "(Weak)");
  const std::string data = DebugStruct("RecordLockTableInner").field("record_lock_table", debug_map(entries)).finish();
  return DebugStruct("RecordLockTable").field("inner", DebugStruct("Mutex").field("data", data).finish()).finish();
}

// An empty result means that no lock object is alive for the record; a live one without any holder
// gives a state without purposes instead. Asking does not create an entry.
template <class P, class SP>
std::optional<RecordLockPurposeState<P, SP>> BasicRecordLockTable<P, SP>::get_record_lock_purposes(
    const OpaqueRecordKey& key) {
  std::shared_ptr<Lock> found;
  {
    std::lock_guard lock(mutex_);
    purge_when_grown_locked();
    auto it = record_lock_table_.find(RecordLockTableKeyView(key));
    if (it != record_lock_table_.end()) found = it->second.lock();
  }
  if (!found) return std::nullopt;
  // Called after the table's mutex is released, so a busy record does not hold up the whole table.
  return found->purpose_state();
}

// Takes the parts of a mode one after the other, lifetime first. lock_subkey keeps to the same
// order, so two callers on one record cannot each hold what the other waits for.
template <class P, class SP>
boost::asio::awaitable<void> BasicRecordLockTable<P, SP>::acquire_record_mode(Holding& holding, RecordLockMode mode,
                                                                              P purpose) {
  // Named "lock_record" in its log texts, for lock_records too.
  constexpr std::string_view op = "lock_record";
  Lock& lock = *holding.lock();
  switch (mode) {
    case RecordLockMode::Exclusive:
      co_await lock.acquire(kLifetimeWrite, 0, "RecordLockTable::acquire_lifetime_write", op, "lifetime_lock write_arc");
      // Every bit is added right after it is taken. If the next wait throws, for instance the one
      // for the watch lock, the holding then lists just the lifetime read to give back.
      holding.add(kLifetimeWrite);
      break;
    case RecordLockMode::Watch:
      co_await lock.acquire(kLifetimeRead, 0, "RecordLockTable::acquire_lifetime_read", op, "lifetime_lock read_arc");
      holding.add(kLifetimeRead);
      co_await lock.acquire(kWatch, 0, "RecordLockTable::acquire_watch", op, "watch_lock lock_arc");
      holding.add(kWatch);
      break;
    case RecordLockMode::Transaction:
      co_await lock.acquire(kLifetimeRead, 0, "RecordLockTable::acquire_lifetime_read", op, "lifetime_lock read_arc");
      holding.add(kLifetimeRead);
      co_await lock.acquire(kTransactionWrite, 0, "RecordLockTable::acquire_transaction_write", op,
                            "transaction_lock write_arc");
      holding.add(kTransactionWrite);
      break;
  }
  // The purposes are written after the last wait, in one step. They serve reports: no lock
  // decision in this code depends on them.
  std::lock_guard guard(lock.mutex_);
  lock.purpose_state_.whole_record_lock_purpose = purpose;
  lock.purpose_state_.subkey_lock_purpose.clear();
  holding.add(kWholePurpose);
}

// Takes a whole mode at once or nothing. Each case makes its checks before its first change, so a
// failure needs no undoing: with the watch lock held, Watch returns before the reader count is
// raised.
template <class P, class SP>
std::uint16_t BasicRecordLockTable<P, SP>::try_take_record_mode(Lock& lock, RecordLockMode mode, P purpose) {
  // Set from the start, so a success is never 0 and 0 can stand for failure.
  std::uint16_t bits = kWholePurpose;
  std::lock_guard guard(lock.mutex_);
  auto& lifetime = lock.lifetime_;
  // Readers fail while a writer holds or waits; a writer unless the lock is free.
  if (lifetime.writer || !lifetime.waiters.empty()) return 0;
  switch (mode) {
    case RecordLockMode::Exclusive:
      if (lifetime.readers != 0) return 0;
      lifetime.writer = true;
      bits |= kLifetimeWrite;
      break;
    case RecordLockMode::Watch:
      if (lock.watch_.locked) return 0;
      ++lifetime.readers;
      lock.watch_.locked = true;
      bits |= kLifetimeRead | kWatch;
      break;
    case RecordLockMode::Transaction: {
      auto& transaction = lock.transaction_;
      // Subkey locks hold the transaction lock as readers, so a single locked subkey is enough to
      // refuse a transaction.
      if (transaction.writer || transaction.readers != 0 || !transaction.waiters.empty()) return 0;
      ++lifetime.readers;
      transaction.writer = true;
      bits |= kLifetimeRead | kTransactionWrite;
      break;
    }
  }
  lock.purpose_state_.whole_record_lock_purpose = purpose;
  if (!lock.purpose_state_.subkey_lock_purpose.empty()) lock.purpose_state_.subkey_lock_purpose.clear();
  return bits;
}

template <class P, class SP>
std::optional<RecordLockGuard<P, SP>> BasicRecordLockTable<P, SP>::try_record_mode(std::shared_ptr<Lock>&& lock,
                                                                                    RecordLockMode mode, P purpose) {
  // The bits are already taken when this returns, so they go straight into a holding, which then
  // answers for them.
  const std::uint16_t bits = try_take_record_mode(*lock, mode, purpose);
  if (bits == 0) return std::nullopt;
  return Guard(Holding(std::move(lock), bits), mode);
}

// The key is taken by value, so it lives in the coroutine's frame and the caller's copy may go
// while this waits.
template <class P, class SP>
boost::asio::awaitable<RecordLockGuard<P, SP>> BasicRecordLockTable<P, SP>::lock_record(OpaqueRecordKey key,
                                                                                         P purpose) {
  DurationRecorder recorder("RecordLockTable::lock_record");
  // Starts with no bits, but its pointer keeps the lock object alive through the waits that
  // follow.
  Holding holding(get_or_create_record_lock(key), 0);
  const RecordLockMode mode = record_lock_mode(purpose);
  co_await acquire_record_mode(holding, mode, purpose);
  recorder.record();
  co_return Guard(std::move(holding), mode);
}

// Looks up all lock objects first, then locks them one by one in key order. If a wait throws, the
// guards collected so far are destroyed with the vector. An empty list returns no guards and takes
// no lock.
template <class P, class SP>
boost::asio::awaitable<std::vector<RecordLockGuard<P, SP>>> BasicRecordLockTable<P, SP>::lock_records(
    std::vector<OpaqueRecordKey> keys, P purpose) {
  DurationRecorder recorder("RecordLockTable::lock_records");
  std::vector<Guard> guards;
  if (keys.empty()) {
    recorder.record();
    co_return guards;
  }
  sort_unique_keys(keys);
  std::vector<std::shared_ptr<Lock>> locks;
  locks.reserve(keys.size());
  {
    // One hold serves all lookups. The pointers gathered here keep the objects for the later keys
    // alive while the earlier ones are waited for.
    std::lock_guard lock(mutex_);
    purge_when_grown_locked();
    for (const auto& key : keys) locks.push_back(get_or_create_locked(key));
  }
  const RecordLockMode mode = record_lock_mode(purpose);
  guards.reserve(locks.size());
  for (auto& lock : locks) {
    Holding holding(std::move(lock), 0);
    co_await acquire_record_mode(holding, mode, purpose);
    guards.push_back(Guard(std::move(holding), mode));
  }
  recorder.record();
  co_return guards;
}

// Holds the lifetime and transaction locks as a reader and the subkey's own mutex. Different
// subkeys of a record can thus be locked together, also beside a Watch, while the same subkey, an
// Exclusive or a Transaction has to wait.
template <class P, class SP>
boost::asio::awaitable<SubkeyLockGuard<P, SP>> BasicRecordLockTable<P, SP>::lock_subkey(OpaqueRecordKey key,
                                                                                         ValueSubkey subkey,
                                                                                         SP purpose) {
  constexpr std::string_view op = "lock_subkey";
  DurationRecorder recorder("RecordLockTable::lock_subkey");
  // The holding is given the subkey too, because releasing the subkey bits needs to know which
  // entry they belong to.
  Holding holding(get_or_create_record_lock(key), 0, subkey);
  Lock& lock = *holding.lock();
  co_await lock.acquire(kLifetimeRead, subkey, "RecordLockTable::acquire_lifetime_read", op, "lifetime_lock read_arc");
  holding.add(kLifetimeRead);
  co_await lock.acquire(kTransactionRead, subkey, "RecordLockTable::acquire_transaction_read", op,
                        "transaction_lock read_arc");
  holding.add(kTransactionRead);
  co_await lock.acquire(kSubkey, subkey, {}, op, "lock_arc");
  holding.add(kSubkey);
  {
    std::lock_guard guard(lock.mutex_);
    lock.purpose_state_.whole_record_lock_purpose.reset();
    lock.purpose_state_.subkey_lock_purpose[subkey] = purpose;
    holding.add(kSubkeyPurpose);
  }
  recorder.record();
  co_return SubkeyGuard(std::move(holding), subkey);
}

// Takes only the lifetime lock, as a reader. Peeks therefore run beside watches, transactions,
// subkey locks and other peeks; an Exclusive holder, or any waiter queued on the lifetime lock,
// makes them wait.
template <class P, class SP>
boost::asio::awaitable<RecordLockPeekGuard<P, SP>> BasicRecordLockTable<P, SP>::peek_lock(OpaqueRecordKey key) {
  DurationRecorder recorder("RecordLockTable::peek_lock");
  Holding holding(get_or_create_record_lock(key), 0);
  Lock& lock = *holding.lock();
  co_await lock.acquire(kLifetimeRead, 0, "RecordLockTable::acquire_lifetime_read", "peek_lock",
                        "lifetime_lock read_arc");
  holding.add(kLifetimeRead);
  {
    std::lock_guard guard(lock.mutex_);
    // The count goes up together with its bit, so the release takes off exactly what was added
    // here.
    ++lock.peek_count_;
    holding.add(kPeek);
  }
  recorder.record();
  co_return PeekGuard(std::move(holding));
}

template <class P, class SP>
std::optional<RecordLockGuard<P, SP>> BasicRecordLockTable<P, SP>::try_lock_record(const OpaqueRecordKey& key,
                                                                                    P purpose) {
  return try_record_mode(get_or_create_record_lock(key), record_lock_mode(purpose), purpose);
}

template <class P, class SP>
std::optional<std::vector<RecordLockGuard<P, SP>>> BasicRecordLockTable<P, SP>::try_lock_records(
    std::span<const OpaqueRecordKey> keys, P purpose) {
  // A try never waits, so it cannot take part in a wait cycle: the records are tried in the order
  // given, unsorted. A key given twice finds its record held by this very call, and only then are
  // the records taken so far searched for it. Each record is found and tried in one pass under the
  // table's mutex (a record's own mutex is never held while the table's is taken).
  const RecordLockMode mode = record_lock_mode(purpose);
  // Declared before the table's lock and so destroyed after it: when the call gives up, the
  // records are released, and their waiters woken, with the table's mutex already free.
  std::vector<Guard> guards;
  guards.reserve(keys.size());
  std::lock_guard table_lock(mutex_);
  purge_when_grown_locked();
  for (const auto& key : keys) {
    // The variant for callers that already hold the table's mutex; get_or_create_record_lock would
    // try to take it again.
    auto lock = get_or_create_locked(key);
    // The guard is made in the list: no moved-from guard to drop.
    if (const std::uint16_t bits = try_take_record_mode(*lock, mode, purpose); bits != 0) {
      guards.push_back(Guard(Holding(std::move(lock), bits), mode));
      continue;
    }
    // Every mode excludes itself, so a repeated key is sure to fail its try. For A, B, A the third
    // try fails, A is found among the guards, and the result is two guards.
    const bool taken_here =
        std::any_of(guards.begin(), guards.end(), [&lock](const Guard& g) { return g.record_lock() == lock; });
    if (!taken_here) return std::nullopt;  // the guards taken so far go, with their purposes
  }
  return guards;
}

template <class P, class SP>
std::optional<SubkeyLockGuard<P, SP>> BasicRecordLockTable<P, SP>::try_lock_subkey(const OpaqueRecordKey& key,
                                                                                    ValueSubkey subkey, SP purpose) {
  auto lock = get_or_create_record_lock(key);
  {
    std::lock_guard guard(lock->mutex_);
    // All three parts are checked before the first is taken, under one hold of the record's mutex,
    // so a refusal leaves nothing to give back.
    if (!lock->can_take_locked(kLifetimeRead, subkey) || !lock->can_take_locked(kTransactionRead, subkey) ||
        !lock->can_take_locked(kSubkey, subkey)) {
      return std::nullopt;
    }
    lock->take_locked(kLifetimeRead, subkey);
    lock->take_locked(kTransactionRead, subkey);
    lock->take_locked(kSubkey, subkey);
    lock->purpose_state_.whole_record_lock_purpose.reset();
    lock->purpose_state_.subkey_lock_purpose[subkey] = purpose;
  }
  // The bits listed must match what was taken above; one left out would not be released with the
  // guard.
  return SubkeyGuard(Holding(std::move(lock), kLifetimeRead | kTransactionRead | kSubkey | kSubkeyPurpose, subkey),
                     subkey);
}

// Peeks at all the records or at none. Peeks share the lifetime lock, so a repeated key would
// succeed and yield two guards; removing duplicates first leaves one per record.
template <class P, class SP>
std::optional<std::vector<RecordLockPeekGuard<P, SP>>> BasicRecordLockTable<P, SP>::try_peek_records(
    std::vector<OpaqueRecordKey> keys) {
  sort_unique_keys(keys);
  std::vector<PeekGuard> guards;
  guards.reserve(keys.size());
  for (const auto& key : keys) {
    auto lock = get_or_create_record_lock(key);
    {
      std::lock_guard guard(lock->mutex_);
      // On a refusal the guards gathered for the earlier keys are destroyed on return, which ends
      // their peeks.
      if (!lock->try_take_locked(kLifetimeRead, 0)) return std::nullopt;
      ++lock->peek_count_;
    }
    guards.push_back(PeekGuard(Holding(std::move(lock), kLifetimeRead | kPeek)));
  }
  return guards;
}

// ---- a record store's table ----

namespace {

// Hides the guard's type behind a common base, so that the record store's table can return one
// pointer type for record, subkey and peek locks. The locks last as long as the box.
template <class G>
struct BoxedRecordLockHold final : RecordLockHold {
  explicit BoxedRecordLockHold(G g) : guard(std::move(g)) {}
  G guard;
};

template <class G>
RecordLockHoldPtr box_hold(G guard) {
  return std::make_unique<BoxedRecordLockHold<G>>(std::move(guard));
}

}  // namespace

// The key is a reference, and a Boost awaitable does not start before it is awaited, so the key
// must live until then. The inner call copies it before any waiting.
boost::asio::awaitable<RecordLockHoldPtr> RecordStoreRecordLockTable::lock_record(const OpaqueRecordKey& key,
                                                                                  RecordStoreLockPurpose purpose) {
  co_return box_hold(co_await table_.lock_record(key, purpose));
}

// The whole vector of guards goes into one box, so the records are released together. An empty key
// list still gives a hold that is not null.
boost::asio::awaitable<RecordLockHoldPtr> RecordStoreRecordLockTable::lock_records(std::vector<OpaqueRecordKey> keys,
                                                                                   RecordStoreLockPurpose purpose) {
  co_return box_hold(co_await table_.lock_records(std::move(keys), purpose));
}

boost::asio::awaitable<RecordLockHoldPtr> RecordStoreRecordLockTable::lock_subkey(const OpaqueRecordKey& key,
                                                                                  ValueSubkey subkey,
                                                                                  RecordStoreSubkeyLockPurpose purpose) {
  co_return box_hold(co_await table_.lock_subkey(key, subkey, purpose));
}

boost::asio::awaitable<RecordLockHoldPtr> RecordStoreRecordLockTable::peek_lock(const OpaqueRecordKey& key) {
  co_return box_hold(co_await table_.peek_lock(key));
}

// The member bodies are in a source file, so other sources can link only against the purpose pairs
// instantiated here. A further pair needs its own five lines.
template class RecordLock<RecordLockPurpose, SubkeyLockPurpose>;
template class RecordLock<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
template class RecordLockGuard<RecordLockPurpose, SubkeyLockPurpose>;
template class RecordLockGuard<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
template class SubkeyLockGuard<RecordLockPurpose, SubkeyLockPurpose>;
template class SubkeyLockGuard<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
template class RecordLockPeekGuard<RecordLockPurpose, SubkeyLockPurpose>;
template class RecordLockPeekGuard<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
template class BasicRecordLockTable<RecordLockPurpose, SubkeyLockPurpose>;
template class BasicRecordLockTable<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;

}  // namespace brisel
