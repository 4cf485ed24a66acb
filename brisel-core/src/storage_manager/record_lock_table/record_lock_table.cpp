#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/logging/duration_recorder.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/logging/timed_operations.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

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

template <class P, class SP>
RecordLock<P, SP>::RecordLock(std::string_view log_key, OpaqueRecordKey record)
    : log_key_(log_key), record_(std::move(record)) {}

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
  std::lock_guard lock(mutex_);
  std::string subkeys = "{";
  bool first = true;
  for (const auto& [subkey, purpose] : purpose_state_.subkey_lock_purpose) {
    subkeys += fmt::format("{}{}: {}", first ? "" : ", ", subkey, record_lock_purpose_name(purpose));
    first = false;
  }
  subkeys += "}";
  const std::string whole = purpose_state_.whole_record_lock_purpose
                                ? fmt::format("Some({})", record_lock_purpose_name(*purpose_state_.whole_record_lock_purpose))
                                : std::string("None");
  const std::string state = DebugStruct("RecordLockPurposeState")
                                .field("whole_record_lock_purpose", whole)
                                .field("subkey_lock_purpose", subkeys)
                                .finish();
  const std::string inner = DebugStruct("RecordLockInner")
                                .field("subkey_locks", std::to_string(subkey_lock_table_.size()))
                                .field("purpose_state", state)
                                .field("peek_count", std::to_string(peek_count_))
                                .finish();
  return DebugStruct("RecordLock").field("record", typed_key_display(record_)).field("inner", inner).finish();
}

template <class P, class SP>
std::shared_ptr<typename RecordLock<P, SP>::Mutex> RecordLock<P, SP>::get_or_create_subkey_lock(ValueSubkey subkey) {
  std::lock_guard lock(mutex_);
  std::erase_if(subkey_lock_table_, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = subkey_lock_table_[subkey];
  if (auto live = slot.lock()) return live;
  auto created = std::make_shared<Mutex>();
  slot = created;
  return created;
}

template <class P, class SP>
void RecordLock<P, SP>::set_whole_record_purpose(P purpose) {
  std::lock_guard lock(mutex_);
  purpose_state_.whole_record_lock_purpose = purpose;
  purpose_state_.subkey_lock_purpose.clear();
}

template <class P, class SP>
void RecordLock<P, SP>::clear_whole_record_purpose() {
  std::lock_guard lock(mutex_);
  purpose_state_.whole_record_lock_purpose.reset();
}

template <class P, class SP>
void RecordLock<P, SP>::set_subkey_purpose(ValueSubkey subkey, SP purpose) {
  std::lock_guard lock(mutex_);
  purpose_state_.whole_record_lock_purpose.reset();
  purpose_state_.subkey_lock_purpose[subkey] = purpose;
}

template <class P, class SP>
void RecordLock<P, SP>::remove_subkey_purpose(ValueSubkey subkey) {
  std::lock_guard lock(mutex_);
  purpose_state_.subkey_lock_purpose.erase(subkey);
}

template <class P, class SP>
void RecordLock<P, SP>::add_peek(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  peek_count_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(peek_count_) + delta);
}

// ---- guards ----

template <class P, class SP>
RecordLockGuard<P, SP>& RecordLockGuard<P, SP>::operator=(RecordLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    mode_ = other.mode_;
    holds_ = std::move(other.holds_);
  }
  return *this;
}

template <class P, class SP>
void RecordLockGuard<P, SP>::release() {
  if (lock_) {
    lock_->clear_whole_record_purpose();
    lock_.reset();
  }
  holds_.release();
}

template <class P, class SP>
SubkeyLockGuard<P, SP>& SubkeyLockGuard<P, SP>::operator=(SubkeyLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    subkey_ = other.subkey_;
    holds_ = std::move(other.holds_);
  }
  return *this;
}

template <class P, class SP>
void SubkeyLockGuard<P, SP>::release() {
  if (lock_) {
    lock_->remove_subkey_purpose(subkey_);
    lock_.reset();
  }
  holds_.release();
}

template <class P, class SP>
RecordLockPeekGuard<P, SP>& RecordLockPeekGuard<P, SP>::operator=(RecordLockPeekGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    lifetime_read_ = std::move(other.lifetime_read_);
  }
  return *this;
}

template <class P, class SP>
void RecordLockPeekGuard<P, SP>::release() {
  if (lock_) {
    lock_->add_peek(-1);
    lock_.reset();
  }
  lifetime_read_.release();
}

// ---- waits ----

namespace {

using record_lock_detail::ModeHolds;
using record_lock_detail::MutexHold;
using record_lock_detail::ReadHold;
using record_lock_detail::SubkeyHolds;
using record_lock_detail::WriteHold;
using LockRw = record_lock_detail::RwLock;
using LockMutex = AsyncMutex<>;

// Logs both reports of a slow wait: "<prefix>: Duration limit exceeded: ..." and
// "<prefix>: Excessive duration: ...".
DurationLogger lock_wait_logger(std::string_view log_key, std::string prefix) {
  return [log_key, prefix = std::move(prefix)](std::string_view message) {
    BRISEL_DEBUG_K("stor", log_key, "{}: {}", prefix, message);
  };
}

// A lock that is free at once is taken without starting the limit's timer.
boost::asio::awaitable<ReadHold> wait_read(std::shared_ptr<LockRw> lock, std::string_view log_key,
                                           std::string_view op, std::string_view what) {
  if (auto guard = lock->try_read()) co_return ReadHold(std::move(lock), std::move(*guard));
  auto guard = co_await with_duration_limit<LockRw::ReadGuard>(
      kRecordLockTableLimit, lock_wait_logger(log_key, fmt::format("RecordLockTable::{} {}", op, what)), lock->read());
  co_return ReadHold(std::move(lock), std::move(guard));
}

boost::asio::awaitable<WriteHold> wait_write(std::shared_ptr<LockRw> lock, std::string_view log_key,
                                             std::string_view op, std::string_view what) {
  if (auto guard = lock->try_write()) co_return WriteHold(std::move(lock), std::move(*guard));
  auto guard = co_await with_duration_limit<LockRw::WriteGuard>(
      kRecordLockTableLimit, lock_wait_logger(log_key, fmt::format("RecordLockTable::{} {}", op, what)), lock->write());
  co_return WriteHold(std::move(lock), std::move(guard));
}

boost::asio::awaitable<MutexHold> wait_mutex(std::shared_ptr<LockMutex> mutex, std::string_view log_key,
                                             std::string prefix) {
  if (auto guard = LockMutex::try_lock_arc(mutex)) co_return std::move(*guard);
  co_return co_await with_duration_limit<MutexHold>(kRecordLockTableLimit, lock_wait_logger(log_key, std::move(prefix)),
                                                    LockMutex::lock_arc(std::move(mutex)));
}

std::optional<ReadHold> try_read_hold(const std::shared_ptr<LockRw>& lock) {
  auto guard = lock->try_read();
  if (!guard) return std::nullopt;
  return ReadHold(lock, std::move(*guard));
}

std::optional<WriteHold> try_write_hold(const std::shared_ptr<LockRw>& lock) {
  auto guard = lock->try_write();
  if (!guard) return std::nullopt;
  return WriteHold(lock, std::move(*guard));
}

// One acquire step under its own recorder.
template <class Hold>
boost::asio::awaitable<Hold> recorded_acquire(std::string_view recorder_name, boost::asio::awaitable<Hold> wait) {
  DurationRecorder recorder(recorder_name);
  auto hold = co_await std::move(wait);
  recorder.record();
  co_return hold;
}

boost::asio::awaitable<ReadHold> acquire_lifetime_read(std::shared_ptr<LockRw> lock, std::string_view log_key,
                                                       std::string_view op) {
  return recorded_acquire("RecordLockTable::acquire_lifetime_read",
                          wait_read(std::move(lock), log_key, op, "lifetime_lock read_arc"));
}

boost::asio::awaitable<WriteHold> acquire_lifetime_write(std::shared_ptr<LockRw> lock, std::string_view log_key,
                                                         std::string_view op) {
  return recorded_acquire("RecordLockTable::acquire_lifetime_write",
                          wait_write(std::move(lock), log_key, op, "lifetime_lock write_arc"));
}

boost::asio::awaitable<ReadHold> acquire_transaction_read(std::shared_ptr<LockRw> lock, std::string_view log_key,
                                                          std::string_view op) {
  return recorded_acquire("RecordLockTable::acquire_transaction_read",
                          wait_read(std::move(lock), log_key, op, "transaction_lock read_arc"));
}

boost::asio::awaitable<WriteHold> acquire_transaction_write(std::shared_ptr<LockRw> lock, std::string_view log_key,
                                                            std::string_view op) {
  return recorded_acquire("RecordLockTable::acquire_transaction_write",
                          wait_write(std::move(lock), log_key, op, "transaction_lock write_arc"));
}

boost::asio::awaitable<MutexHold> acquire_watch(std::shared_ptr<LockMutex> mutex, std::string_view log_key,
                                                std::string_view op) {
  return recorded_acquire("RecordLockTable::acquire_watch",
                          wait_mutex(std::move(mutex), log_key, fmt::format("RecordLockTable::{} watch_lock lock_arc", op)));
}

// Many keys are always taken in one order, so two such calls cannot wait on each other; a key given
// twice would wait for itself, so it is kept once.
void sort_unique_keys(std::vector<OpaqueRecordKey>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

// ---- the table ----

template <class P, class SP>
BasicRecordLockTable<P, SP>::BasicRecordLockTable(std::string_view log_key) : log_key_(log_key) {}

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

template <class P, class SP>
std::shared_ptr<RecordLock<P, SP>> BasicRecordLockTable<P, SP>::get_or_create_locked(const OpaqueRecordKey& key) {
  auto& slot = record_lock_table_[key];
  if (auto live = slot.lock()) return live;
  auto created = std::make_shared<Lock>(log_key_, key);
  slot = created;
  return created;
}

template <class P, class SP>
std::shared_ptr<RecordLock<P, SP>> BasicRecordLockTable<P, SP>::get_or_create_record_lock(const OpaqueRecordKey& key) {
  std::lock_guard lock(mutex_);
  purge_when_grown_locked();
  return get_or_create_locked(key);
}

template <class P, class SP>
std::size_t BasicRecordLockTable<P, SP>::live_entries() {
  std::lock_guard lock(mutex_);
  purge_locked();
  return record_lock_table_.size();
}

template <class P, class SP>
std::optional<RecordLockPurposeState<P, SP>> BasicRecordLockTable<P, SP>::get_record_lock_purposes(
    const OpaqueRecordKey& key) {
  std::shared_ptr<Lock> found;
  {
    std::lock_guard lock(mutex_);
    purge_when_grown_locked();
    auto it = record_lock_table_.find(key);
    if (it != record_lock_table_.end()) found = it->second.lock();
  }
  if (!found) return std::nullopt;
  return found->purpose_state();
}

template <class P, class SP>
boost::asio::awaitable<record_lock_detail::ModeHolds> BasicRecordLockTable<P, SP>::acquire_record_mode(
    Lock& lock, RecordLockMode mode) {
  // Named "lock_record" in its log texts, for lock_records too.
  constexpr std::string_view op = "lock_record";
  ModeHolds holds;
  switch (mode) {
    case RecordLockMode::Exclusive:
      holds.lifetime_write = co_await acquire_lifetime_write(lock.lifetime_lock, lock.log_key(), op);
      break;
    case RecordLockMode::Watch:
      holds.lifetime_read = co_await acquire_lifetime_read(lock.lifetime_lock, lock.log_key(), op);
      holds.watch = co_await acquire_watch(lock.watch_lock, lock.log_key(), op);
      break;
    case RecordLockMode::Transaction:
      holds.lifetime_read = co_await acquire_lifetime_read(lock.lifetime_lock, lock.log_key(), op);
      holds.transaction_write = co_await acquire_transaction_write(lock.transaction_lock, lock.log_key(), op);
      break;
  }
  co_return holds;
}

template <class P, class SP>
std::optional<record_lock_detail::ModeHolds> BasicRecordLockTable<P, SP>::try_record_mode(Lock& lock,
                                                                                          RecordLockMode mode) {
  ModeHolds holds;
  switch (mode) {
    case RecordLockMode::Exclusive: {
      auto w = try_write_hold(lock.lifetime_lock);
      if (!w) return std::nullopt;
      holds.lifetime_write = std::move(*w);
      break;
    }
    case RecordLockMode::Watch: {
      auto r = try_read_hold(lock.lifetime_lock);
      if (!r) return std::nullopt;
      auto m = LockMutex::try_lock_arc(lock.watch_lock);
      if (!m) return std::nullopt;  // the read hold goes with `r`
      holds.lifetime_read = std::move(*r);
      holds.watch = std::move(*m);
      break;
    }
    case RecordLockMode::Transaction: {
      auto r = try_read_hold(lock.lifetime_lock);
      if (!r) return std::nullopt;
      auto w = try_write_hold(lock.transaction_lock);
      if (!w) return std::nullopt;
      holds.lifetime_read = std::move(*r);
      holds.transaction_write = std::move(*w);
      break;
    }
  }
  return holds;
}

template <class P, class SP>
boost::asio::awaitable<RecordLockGuard<P, SP>> BasicRecordLockTable<P, SP>::lock_record(OpaqueRecordKey key,
                                                                                         P purpose) {
  DurationRecorder recorder("RecordLockTable::lock_record");
  auto lock = get_or_create_record_lock(key);
  const RecordLockMode mode = record_lock_mode(purpose);
  auto holds = co_await acquire_record_mode(*lock, mode);
  lock->set_whole_record_purpose(purpose);
  recorder.record();
  co_return Guard(std::move(lock), mode, std::move(holds));
}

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
    std::lock_guard lock(mutex_);
    purge_when_grown_locked();
    for (const auto& key : keys) locks.push_back(get_or_create_locked(key));
  }
  const RecordLockMode mode = record_lock_mode(purpose);
  guards.reserve(locks.size());
  for (auto& lock : locks) {
    auto holds = co_await acquire_record_mode(*lock, mode);
    lock->set_whole_record_purpose(purpose);
    guards.push_back(Guard(std::move(lock), mode, std::move(holds)));
  }
  recorder.record();
  co_return guards;
}

template <class P, class SP>
boost::asio::awaitable<SubkeyLockGuard<P, SP>> BasicRecordLockTable<P, SP>::lock_subkey(OpaqueRecordKey key,
                                                                                         ValueSubkey subkey,
                                                                                         SP purpose) {
  constexpr std::string_view op = "lock_subkey";
  DurationRecorder recorder("RecordLockTable::lock_subkey");
  auto lock = get_or_create_record_lock(key);
  SubkeyHolds holds;
  holds.lifetime_read = co_await acquire_lifetime_read(lock->lifetime_lock, lock->log_key(), op);
  holds.transaction_read = co_await acquire_transaction_read(lock->transaction_lock, lock->log_key(), op);
  holds.subkey_mutex =
      co_await wait_mutex(lock->get_or_create_subkey_lock(subkey), lock->log_key(), "RecordLockTable::lock_subkey lock_arc");
  lock->set_subkey_purpose(subkey, purpose);
  recorder.record();
  co_return SubkeyGuard(std::move(lock), subkey, std::move(holds));
}

template <class P, class SP>
boost::asio::awaitable<RecordLockPeekGuard<P, SP>> BasicRecordLockTable<P, SP>::peek_lock(OpaqueRecordKey key) {
  DurationRecorder recorder("RecordLockTable::peek_lock");
  auto lock = get_or_create_record_lock(key);
  auto hold = co_await acquire_lifetime_read(lock->lifetime_lock, lock->log_key(), "peek_lock");
  lock->add_peek(1);
  recorder.record();
  co_return PeekGuard(std::move(lock), std::move(hold));
}

template <class P, class SP>
std::optional<RecordLockGuard<P, SP>> BasicRecordLockTable<P, SP>::try_lock_record(const OpaqueRecordKey& key,
                                                                                    P purpose) {
  auto lock = get_or_create_record_lock(key);
  const RecordLockMode mode = record_lock_mode(purpose);
  auto holds = try_record_mode(*lock, mode);
  if (!holds) return std::nullopt;
  lock->set_whole_record_purpose(purpose);
  return Guard(std::move(lock), mode, std::move(*holds));
}

template <class P, class SP>
std::optional<std::vector<RecordLockGuard<P, SP>>> BasicRecordLockTable<P, SP>::try_lock_records(
    std::span<const OpaqueRecordKey> keys, P purpose) {
  // The keys are ordered by reference: nothing of them is copied but what a new entry keeps.
  std::vector<const OpaqueRecordKey*> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(&key);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return *a < *b; });
  order.erase(std::unique(order.begin(), order.end(), [](const auto* a, const auto* b) { return *a == *b; }),
              order.end());
  std::vector<std::shared_ptr<Lock>> locks;
  locks.reserve(order.size());
  {
    std::lock_guard lock(mutex_);
    purge_when_grown_locked();
    for (const auto* key : order) locks.push_back(get_or_create_locked(*key));
  }
  const RecordLockMode mode = record_lock_mode(purpose);
  std::vector<Guard> guards;
  guards.reserve(locks.size());
  for (auto& lock : locks) {
    auto holds = try_record_mode(*lock, mode);
    if (!holds) return std::nullopt;  // the guards taken so far go, with their purposes
    lock->set_whole_record_purpose(purpose);
    guards.push_back(Guard(std::move(lock), mode, std::move(*holds)));
  }
  return guards;
}

template <class P, class SP>
std::optional<SubkeyLockGuard<P, SP>> BasicRecordLockTable<P, SP>::try_lock_subkey(const OpaqueRecordKey& key,
                                                                                    ValueSubkey subkey, SP purpose) {
  auto lock = get_or_create_record_lock(key);
  SubkeyHolds holds;
  auto lifetime = try_read_hold(lock->lifetime_lock);
  if (!lifetime) return std::nullopt;
  auto transaction = try_read_hold(lock->transaction_lock);
  if (!transaction) return std::nullopt;
  auto mutex = LockMutex::try_lock_arc(lock->get_or_create_subkey_lock(subkey));
  if (!mutex) return std::nullopt;
  holds.lifetime_read = std::move(*lifetime);
  holds.transaction_read = std::move(*transaction);
  holds.subkey_mutex = std::move(*mutex);
  lock->set_subkey_purpose(subkey, purpose);
  return SubkeyGuard(std::move(lock), subkey, std::move(holds));
}

template <class P, class SP>
std::optional<std::vector<RecordLockPeekGuard<P, SP>>> BasicRecordLockTable<P, SP>::try_peek_records(
    std::vector<OpaqueRecordKey> keys) {
  sort_unique_keys(keys);
  std::vector<PeekGuard> guards;
  guards.reserve(keys.size());
  for (const auto& key : keys) {
    auto lock = get_or_create_record_lock(key);
    auto hold = try_read_hold(lock->lifetime_lock);
    if (!hold) return std::nullopt;
    lock->add_peek(1);
    guards.push_back(PeekGuard(std::move(lock), std::move(*hold)));
  }
  return guards;
}

// ---- a record store's table ----

namespace {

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

boost::asio::awaitable<RecordLockHoldPtr> RecordStoreRecordLockTable::lock_record(const OpaqueRecordKey& key,
                                                                                  RecordStoreLockPurpose purpose) {
  co_return box_hold(co_await table_.lock_record(key, purpose));
}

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
