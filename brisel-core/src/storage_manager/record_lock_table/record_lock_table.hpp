#pragma once
// The record lock tables that order all work on DHT records. The storage manager owns one (whole-
// record purposes of RecordLockPurpose, subkey purposes of SubkeyLockPurpose); each record store
// owns one whose whole-record purposes all lock the record exclusively.
//
// A record's lock object lives while a guard or a waiting operation holds it; the table only keeps
// weak references, so an unused record leaves no entry behind. Per record the locks are taken in
// one order: the lifetime lock, then the watch or transaction lock, then a subkey's mutex; several
// records in ascending key order. No operation fails or gives up: a wait longer than 10 seconds is
// only logged (DEBUG, "stor"), once when the limit passes and once when the lock finally comes.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/record_store/record_store_locks.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"

namespace brisel {

// Which of a record's locks a whole-record acquisition takes.
enum class RecordLockMode : std::uint8_t {
  Exclusive,    // lifetime lock for writing
  Watch,        // lifetime lock for reading, then the watch lock
  Transaction,  // lifetime lock for reading, then the transaction lock for writing
};

// Whole-record purposes of the storage manager's table.
enum class RecordLockPurpose : std::uint8_t {
  Create,
  Open,
  Close,
  Delete,
  Watch,
  Snapshot,
  TransactBegin,
  TransactExtend,
  TransactEndAndCommit,
  TransactRollback,
  TransactDrop,
  TransactSet,
};

// Subkey purposes of the storage manager's table.
enum class SubkeyLockPurpose : std::uint8_t { Get, Set, TransactGet, TransactSet };

RecordLockMode record_lock_mode(RecordLockPurpose purpose);
// In a record store's table a whole-record lock always excludes everything else on the record.
constexpr RecordLockMode record_lock_mode(RecordStoreLockPurpose) { return RecordLockMode::Exclusive; }

std::string_view record_lock_mode_name(RecordLockMode mode);
std::string_view record_lock_purpose_name(RecordLockPurpose purpose);
std::string_view record_lock_purpose_name(SubkeyLockPurpose purpose);
std::string_view record_lock_purpose_name(RecordStoreLockPurpose purpose);
std::string_view record_lock_purpose_name(RecordStoreSubkeyLockPurpose purpose);

// Which kind of lock a record is under: the purpose of the latest whole-record acquisition while its
// guard lives, or the subkeys held by live subkey guards since then (never both).
template <class P, class SP>
struct RecordLockPurposeState {
  std::optional<P> whole_record_lock_purpose;
  std::map<ValueSubkey, SP> subkey_lock_purpose;
  friend bool operator==(const RecordLockPurposeState&, const RecordLockPurposeState&) = default;
};

// One record's locks, shared by its guards and its waiting operations.
template <class P, class SP>
class RecordLock {
 public:
  using RwLock = AsyncRwLock<std::monostate>;
  using Mutex = AsyncMutex<>;

  RecordLock(std::string_view log_key, OpaqueRecordKey record);
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  const OpaqueRecordKey& record() const { return record_; }
  std::string_view log_key() const { return log_key_; }
  RecordLockPurposeState<P, SP> purpose_state() const;
  std::uint64_t peek_count() const;
  // "RecordLock { record: ..., inner: RecordLockInner { ... } }"; never waits.
  std::string debug_string() const;

  // The subkey's mutex, created unlocked when no live one exists.
  std::shared_ptr<Mutex> get_or_create_subkey_lock(ValueSubkey subkey);
  void set_whole_record_purpose(P purpose);
  void clear_whole_record_purpose();
  void set_subkey_purpose(ValueSubkey subkey, SP purpose);
  void remove_subkey_purpose(ValueSubkey subkey);
  void add_peek(std::int64_t delta);

  const std::shared_ptr<RwLock> lifetime_lock = std::make_shared<RwLock>();
  const std::shared_ptr<RwLock> transaction_lock = std::make_shared<RwLock>();
  const std::shared_ptr<Mutex> watch_lock = std::make_shared<Mutex>();

 private:
  std::string_view log_key_;
  const OpaqueRecordKey record_;
  mutable std::mutex mutex_;
  std::map<ValueSubkey, std::weak_ptr<Mutex>> subkey_lock_table_;
  RecordLockPurposeState<P, SP> purpose_state_;
  std::uint64_t peek_count_ = 0;
};

namespace record_lock_detail {

using RwLock = AsyncRwLock<std::monostate>;

// A read or write hold of a shared reader-writer lock that keeps the lock alive by itself.
template <bool Write>
class RwHold {
 public:
  using Guard = std::conditional_t<Write, RwLock::WriteGuard, RwLock::ReadGuard>;
  RwHold() = default;
  RwHold(std::shared_ptr<RwLock> lock, Guard guard) : lock_(std::move(lock)), guard_(std::move(guard)) {}
  RwHold(RwHold&&) noexcept = default;
  RwHold& operator=(RwHold&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  ~RwHold() { release(); }
  explicit operator bool() const { return static_cast<bool>(guard_); }
  void release() {
    guard_.release();
    lock_.reset();
  }

 private:
  // Declared first, so the guard is released before the lock may go.
  std::shared_ptr<RwLock> lock_;
  Guard guard_;
};
using ReadHold = RwHold<false>;
using WriteHold = RwHold<true>;
using MutexHold = AsyncMutex<>::ArcGuard;

// The holds of a whole-record mode, released in this order: the lifetime lock, then the watch or
// transaction lock.
struct ModeHolds {
  WriteHold lifetime_write;
  ReadHold lifetime_read;
  MutexHold watch;
  WriteHold transaction_write;
  void release() {
    lifetime_write.release();
    lifetime_read.release();
    watch.release();
    transaction_write.release();
  }
};

// The holds of a subkey lock, released in this order.
struct SubkeyHolds {
  ReadHold lifetime_read;
  ReadHold transaction_read;
  MutexHold subkey_mutex;
  void release() {
    lifetime_read.release();
    transaction_read.release();
    subkey_mutex.release();
  }
};

}  // namespace record_lock_detail

// A whole-record lock. Dropping it clears the record's whole-record purpose and releases the
// holds of its mode.
template <class P, class SP>
class RecordLockGuard {
 public:
  RecordLockGuard(RecordLockGuard&& other) noexcept = default;
  RecordLockGuard& operator=(RecordLockGuard&& other) noexcept;
  ~RecordLockGuard() { release(); }

  const OpaqueRecordKey& record() const { return lock_->record(); }
  RecordLockMode mode() const { return mode_; }
  const std::shared_ptr<RecordLock<P, SP>>& record_lock() const { return lock_; }

 private:
  template <class, class>
  friend class BasicRecordLockTable;
  RecordLockGuard(std::shared_ptr<RecordLock<P, SP>> lock, RecordLockMode mode, record_lock_detail::ModeHolds holds)
      : lock_(std::move(lock)), mode_(mode), holds_(std::move(holds)) {}
  void release();

  std::shared_ptr<RecordLock<P, SP>> lock_;
  RecordLockMode mode_ = RecordLockMode::Exclusive;
  record_lock_detail::ModeHolds holds_;
};

// A lock of one subkey: the record's lifetime and transaction locks for reading and the subkey's
// own mutex.
template <class P, class SP>
class SubkeyLockGuard {
 public:
  SubkeyLockGuard(SubkeyLockGuard&& other) noexcept = default;
  SubkeyLockGuard& operator=(SubkeyLockGuard&& other) noexcept;
  ~SubkeyLockGuard() { release(); }

  const OpaqueRecordKey& record() const { return lock_->record(); }
  ValueSubkey subkey() const { return subkey_; }

 private:
  template <class, class>
  friend class BasicRecordLockTable;
  SubkeyLockGuard(std::shared_ptr<RecordLock<P, SP>> lock, ValueSubkey subkey, record_lock_detail::SubkeyHolds holds)
      : lock_(std::move(lock)), subkey_(subkey), holds_(std::move(holds)) {}
  void release();

  std::shared_ptr<RecordLock<P, SP>> lock_;
  ValueSubkey subkey_ = 0;
  record_lock_detail::SubkeyHolds holds_;
};

// A shared hold that only keeps whole-record exclusive work out.
template <class P, class SP>
class RecordLockPeekGuard {
 public:
  RecordLockPeekGuard(RecordLockPeekGuard&& other) noexcept = default;
  RecordLockPeekGuard& operator=(RecordLockPeekGuard&& other) noexcept;
  ~RecordLockPeekGuard() { release(); }

  const OpaqueRecordKey& record() const { return lock_->record(); }

 private:
  template <class, class>
  friend class BasicRecordLockTable;
  RecordLockPeekGuard(std::shared_ptr<RecordLock<P, SP>> lock, record_lock_detail::ReadHold hold)
      : lock_(std::move(lock)), lifetime_read_(std::move(hold)) {}
  void release();

  std::shared_ptr<RecordLock<P, SP>> lock_;
  record_lock_detail::ReadHold lifetime_read_;
};

template <class P, class SP>
class BasicRecordLockTable {
 public:
  using Lock = RecordLock<P, SP>;
  using Guard = RecordLockGuard<P, SP>;
  using SubkeyGuard = SubkeyLockGuard<P, SP>;
  using PeekGuard = RecordLockPeekGuard<P, SP>;
  using PurposeState = RecordLockPurposeState<P, SP>;

  // `log_key` is the node's log key: a static or interned text (intern_text).
  explicit BasicRecordLockTable(std::string_view log_key);
  BasicRecordLockTable(const BasicRecordLockTable&) = delete;
  BasicRecordLockTable& operator=(const BasicRecordLockTable&) = delete;

  boost::asio::awaitable<Guard> lock_record(OpaqueRecordKey key, P purpose);
  // Guards in ascending key order. A key given twice is locked once (and gets one guard).
  boost::asio::awaitable<std::vector<Guard>> lock_records(std::vector<OpaqueRecordKey> keys, P purpose);
  boost::asio::awaitable<SubkeyGuard> lock_subkey(OpaqueRecordKey key, ValueSubkey subkey, SP purpose);
  boost::asio::awaitable<PeekGuard> peek_lock(OpaqueRecordKey key);

  // The same without waiting: nothing (and nothing held) when any hold is not free at once.
  std::optional<Guard> try_lock_record(const OpaqueRecordKey& key, P purpose);
  std::optional<std::vector<Guard>> try_lock_records(std::span<const OpaqueRecordKey> keys, P purpose);
  std::optional<std::vector<Guard>> try_lock_records(std::initializer_list<OpaqueRecordKey> keys, P purpose) {
    return try_lock_records(std::span<const OpaqueRecordKey>(keys.begin(), keys.size()), purpose);
  }
  std::optional<SubkeyGuard> try_lock_subkey(const OpaqueRecordKey& key, ValueSubkey subkey, SP purpose);
  std::optional<std::vector<PeekGuard>> try_peek_records(std::vector<OpaqueRecordKey> keys);

  // The record's purpose state; nothing when no live lock object exists for it.
  std::optional<PurposeState> get_record_lock_purposes(const OpaqueRecordKey& key);
  // The live lock object of the key, created when there is none.
  std::shared_ptr<Lock> get_or_create_record_lock(const OpaqueRecordKey& key);
  // Records with a live lock object.
  std::size_t live_entries();
  std::string_view log_key() const { return log_key_; }

 private:
  std::shared_ptr<Lock> get_or_create_locked(const OpaqueRecordKey& key);
  // Drops the entries of records nothing holds; the second only once the table has doubled.
  void purge_locked();
  void purge_when_grown_locked();
  // The holds of the purpose's mode; abandoned, it releases what it took.
  static boost::asio::awaitable<record_lock_detail::ModeHolds> acquire_record_mode(Lock& lock, RecordLockMode mode);
  static std::optional<record_lock_detail::ModeHolds> try_record_mode(Lock& lock, RecordLockMode mode);

  std::string_view log_key_;
  std::mutex mutex_;
  std::map<OpaqueRecordKey, std::weak_ptr<Lock>> record_lock_table_;
  static constexpr std::size_t kPurgeFloor = 64;
  std::size_t purge_at_ = kPurgeFloor;
};

using RecordLockTable = BasicRecordLockTable<RecordLockPurpose, SubkeyLockPurpose>;
using StoreRecordLockTable = BasicRecordLockTable<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;

// A record store's table behind the interface the record store takes.
class RecordStoreRecordLockTable final : public RecordStoreLockTable {
 public:
  explicit RecordStoreRecordLockTable(std::string_view log_key) : table_(log_key) {}

  boost::asio::awaitable<RecordLockHoldPtr> lock_record(const OpaqueRecordKey& key,
                                                        RecordStoreLockPurpose purpose) override;
  boost::asio::awaitable<RecordLockHoldPtr> lock_records(std::vector<OpaqueRecordKey> keys,
                                                         RecordStoreLockPurpose purpose) override;
  boost::asio::awaitable<RecordLockHoldPtr> lock_subkey(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                        RecordStoreSubkeyLockPurpose purpose) override;
  boost::asio::awaitable<RecordLockHoldPtr> peek_lock(const OpaqueRecordKey& key) override;

  StoreRecordLockTable& table() { return table_; }

 private:
  StoreRecordLockTable table_;
};

extern template class RecordLock<RecordLockPurpose, SubkeyLockPurpose>;
extern template class RecordLock<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
extern template class RecordLockGuard<RecordLockPurpose, SubkeyLockPurpose>;
extern template class RecordLockGuard<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
extern template class SubkeyLockGuard<RecordLockPurpose, SubkeyLockPurpose>;
extern template class SubkeyLockGuard<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
extern template class RecordLockPeekGuard<RecordLockPurpose, SubkeyLockPurpose>;
extern template class RecordLockPeekGuard<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;
extern template class BasicRecordLockTable<RecordLockPurpose, SubkeyLockPurpose>;
extern template class BasicRecordLockTable<RecordStoreLockPurpose, RecordStoreSubkeyLockPurpose>;

}  // namespace brisel
