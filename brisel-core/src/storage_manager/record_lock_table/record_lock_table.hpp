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
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/storage_manager/record_store/record_store_locks.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/wait_node.hpp"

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

namespace record_lock_detail {

// What an acquisition holds of its record: one bit a lock side.
enum HoldBits : std::uint16_t {
  kLifetimeRead = 1,
  kLifetimeWrite = 2,
  kTransactionRead = 4,
  kTransactionWrite = 8,
  kWatch = 16,
  kSubkey = 32,
  // The bookkeeping a guard undoes when it goes.
  kWholePurpose = 64,
  kSubkeyPurpose = 128,
  kPeek = 256,
};

}  // namespace record_lock_detail

template <class P, class SP>
class BasicRecordLockTable;

// One record's locks, shared by its guards and its waiting operations. The lifetime and
// transaction reader-writer locks, the watch mutex, the subkeys' mutexes, the purpose state and
// the waiters of each lock are one state under one mutex, so taking or releasing a mode is one
// critical section. Each lock keeps its own order: the reader-writer locks favour writers (once a
// writer waits, readers that come later wait too) and serve their queues in arrival order, a
// writer alone or all readers at the front together; a mutex goes to its first waiter.
template <class P, class SP>
class RecordLock : public std::enable_shared_from_this<RecordLock<P, SP>> {
 public:
  RecordLock(std::string_view log_key, OpaqueRecordKey record);
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  const OpaqueRecordKey& record() const { return record_; }
  std::string_view log_key() const { return log_key_; }
  RecordLockPurposeState<P, SP> purpose_state() const;
  std::uint64_t peek_count() const;
  // "RecordLock { registry, record, lifetime_lock, transaction_lock, watch_lock, inner: Mutex {
  // data: RecordLockInner { subkey_lock_table, purpose_state, peek_count } } }"; never waits.
  std::string debug_string() const;

  // Gives back what an acquisition holds (record_lock_detail::HoldBits), the lock order kept.
  void release(std::uint16_t bits, ValueSubkey subkey);

 private:
  friend class BasicRecordLockTable<P, SP>;

  struct Waiter {
    std::shared_ptr<detail::WaitNode> node;
    bool writer = false;
  };
  struct RwState {
    std::size_t readers = 0;
    bool writer = false;
    std::vector<Waiter> waiters;  // arrival order
  };
  struct MutexState {
    bool locked = false;
    std::vector<std::shared_ptr<detail::WaitNode>> waiters;  // arrival order
  };

  // All under mutex_; `bit` is one HoldBits value.
  bool can_take_locked(std::uint16_t bit, ValueSubkey subkey) const;
  void take_locked(std::uint16_t bit, ValueSubkey subkey);
  bool try_take_locked(std::uint16_t bit, ValueSubkey subkey) {
    if (!can_take_locked(bit, subkey)) return false;
    take_locked(bit, subkey);
    return true;
  }
  void give_back_locked(std::uint16_t bit, ValueSubkey subkey);
  [[gnu::always_inline]] inline void release_locked(std::uint16_t bits, ValueSubkey subkey);
  // Hands the lock of `bit` to the waiters at its front that can have it now.
  void grant_locked(std::uint16_t bit, ValueSubkey subkey);
  void grant_rw_locked(RwState& rw, std::uint16_t read_bit, std::uint16_t write_bit);
  void grant_mutex_locked(MutexState& m, std::uint16_t bit, ValueSubkey subkey);
  void drop_unused_subkey_locked(ValueSubkey subkey);
  // A grant whose waiter's runtime died before the waiter resumed is given back.
  detail::WaitNode::GrantLost give_back_when_lost(std::uint16_t bit, ValueSubkey subkey);
  // One lock side: taken at once when free, else awaited in its queue; abandoned, the wait leaves
  // the queue.
  boost::asio::awaitable<void> wait_for(std::uint16_t bit, ValueSubkey subkey);
  // One acquire step: free at once, or awaited under the slow-wait limit ("RecordLockTable::<op>
  // <what>: ..."), under the recorder `recorder_name` when there is one.
  boost::asio::awaitable<void> acquire(std::uint16_t bit, ValueSubkey subkey, std::string_view recorder_name,
                                       std::string_view op, std::string_view what);

  std::string_view log_key_;
  const OpaqueRecordKey record_;
  mutable std::mutex mutex_;
  RwState lifetime_;
  RwState transaction_;
  MutexState watch_;
  // Only subkeys that are held or awaited have an entry.
  std::map<ValueSubkey, MutexState> subkeys_;
  RecordLockPurposeState<P, SP> purpose_state_;
  std::uint64_t peek_count_ = 0;
};

namespace record_lock_detail {

// What an acquisition holds so far; whatever it still holds when it goes is given back (an
// abandoned acquisition releases what it took).
template <class P, class SP>
class Holding {
 public:
  Holding() = default;
  Holding(std::shared_ptr<RecordLock<P, SP>> lock, std::uint16_t bits, ValueSubkey subkey = 0)
      : lock_(std::move(lock)), bits_(bits), subkey_(subkey) {}
  Holding(Holding&& o) noexcept
      : lock_(std::move(o.lock_)), bits_(std::exchange(o.bits_, 0)), subkey_(o.subkey_) {}
  Holding& operator=(Holding&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::move(o.lock_);
      bits_ = std::exchange(o.bits_, 0);
      subkey_ = o.subkey_;
    }
    return *this;
  }
  // A moved-from holding (every guard moved into a list leaves one) has nothing to give back.
  ~Holding() {
    if (lock_) release();
  }

  const std::shared_ptr<RecordLock<P, SP>>& lock() const { return lock_; }
  void add(std::uint16_t bit) { bits_ |= bit; }
  void release() {
    if (lock_ && bits_ != 0) lock_->release(std::exchange(bits_, 0), subkey_);
    lock_.reset();
  }

 private:
  std::shared_ptr<RecordLock<P, SP>> lock_;
  std::uint16_t bits_ = 0;
  ValueSubkey subkey_ = 0;
};

}  // namespace record_lock_detail

// A whole-record lock. Dropping it clears the record's whole-record purpose and releases the
// holds of its mode.
template <class P, class SP>
class RecordLockGuard {
 public:
  RecordLockGuard(RecordLockGuard&& other) noexcept = default;
  RecordLockGuard& operator=(RecordLockGuard&& other) noexcept = default;
  ~RecordLockGuard() = default;

  const OpaqueRecordKey& record() const { return holding_.lock()->record(); }
  RecordLockMode mode() const { return mode_; }
  const std::shared_ptr<RecordLock<P, SP>>& record_lock() const { return holding_.lock(); }

 private:
  friend class BasicRecordLockTable<P, SP>;
  RecordLockGuard(record_lock_detail::Holding<P, SP> holding, RecordLockMode mode)
      : holding_(std::move(holding)), mode_(mode) {}

  record_lock_detail::Holding<P, SP> holding_;
  RecordLockMode mode_ = RecordLockMode::Exclusive;
};

// A lock of one subkey: the record's lifetime and transaction locks for reading and the subkey's
// own mutex. Dropping it removes the subkey's purpose.
template <class P, class SP>
class SubkeyLockGuard {
 public:
  SubkeyLockGuard(SubkeyLockGuard&& other) noexcept = default;
  SubkeyLockGuard& operator=(SubkeyLockGuard&& other) noexcept = default;
  ~SubkeyLockGuard() = default;

  const OpaqueRecordKey& record() const { return holding_.lock()->record(); }
  ValueSubkey subkey() const { return subkey_; }

 private:
  friend class BasicRecordLockTable<P, SP>;
  SubkeyLockGuard(record_lock_detail::Holding<P, SP> holding, ValueSubkey subkey)
      : holding_(std::move(holding)), subkey_(subkey) {}

  record_lock_detail::Holding<P, SP> holding_;
  ValueSubkey subkey_ = 0;
};

// A shared hold that only keeps whole-record exclusive work out. Dropping it lowers the peek count.
template <class P, class SP>
class RecordLockPeekGuard {
 public:
  RecordLockPeekGuard(RecordLockPeekGuard&& other) noexcept = default;
  RecordLockPeekGuard& operator=(RecordLockPeekGuard&& other) noexcept = default;
  ~RecordLockPeekGuard() = default;

  const OpaqueRecordKey& record() const { return holding_.lock()->record(); }

 private:
  friend class BasicRecordLockTable<P, SP>;
  explicit RecordLockPeekGuard(record_lock_detail::Holding<P, SP> holding) : holding_(std::move(holding)) {}

  record_lock_detail::Holding<P, SP> holding_;
};

// The table's own form of a record key: the first 32 bytes (a record key's whole length) held in
// place beside the kind and the length, so a descent of the table compares words inside the
// tree's nodes and follows no pointer; bytes past the 32nd decide only between keys equal up to
// there. Only the table uses its order (lock order is the keys' own). A lookup compares a view of
// the key it was given, built on the stack, against the stored keys.
struct RecordLockTableKeyHead {
  std::array<std::uint64_t, 4> words{};
  std::uint32_t kind = 0;
  std::uint32_t size = 0;

  explicit RecordLockTableKeyHead(const OpaqueRecordKey& key) {
    std::memcpy(&kind, key.kind.bytes.data(), sizeof kind);
    const Bytes& bytes = key.value.bytes;
    size = static_cast<std::uint32_t>(bytes.size());
    if (bytes.size() >= sizeof words) {
      std::memcpy(words.data(), bytes.data(), sizeof words);  // a record key's length: a fixed copy
    } else if (!bytes.empty()) {
      std::memcpy(words.data(), bytes.data(), bytes.size());
    }
  }
  static ByteView rest_of(const OpaqueRecordKey& key) {
    const Bytes& bytes = key.value.bytes;
    return bytes.size() > sizeof(words) ? ByteView(bytes).subspan(sizeof(words)) : ByteView();
  }
};

struct RecordLockTableKeyView {
  RecordLockTableKeyHead head;
  ByteView rest;
  explicit RecordLockTableKeyView(const OpaqueRecordKey& key) : head(key), rest(RecordLockTableKeyHead::rest_of(key)) {}
};

struct RecordLockTableKey {
  RecordLockTableKeyHead head;
  Bytes rest;
  explicit RecordLockTableKey(const RecordLockTableKeyView& view) : head(view.head), rest(view.rest.begin(), view.rest.end()) {}
};

namespace record_lock_detail {
// The first word, which nearly always differs, is compared first.
[[gnu::always_inline]] inline bool key_less(const RecordLockTableKeyHead& a, ByteView a_rest, const RecordLockTableKeyHead& b,
                                            ByteView b_rest) {
  if (a.words[0] != b.words[0]) return a.words[0] < b.words[0];
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.size != b.size) return a.size < b.size;
  for (std::size_t i = 1; i < a.words.size(); ++i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
  }
  if (a_rest.empty()) return !b_rest.empty();  // a record key's length: nothing past the head
  return std::lexicographical_compare(a_rest.begin(), a_rest.end(), b_rest.begin(), b_rest.end());
}
// The same key: one pass without ordering, for the entry a lookup lands on.
[[gnu::always_inline]] inline bool key_equal(const RecordLockTableKeyHead& a, ByteView a_rest,
                                             const RecordLockTableKeyHead& b, ByteView b_rest) {
  return a.words == b.words && a.kind == b.kind && a.size == b.size &&
         (a_rest.empty() ? b_rest.empty() : std::equal(a_rest.begin(), a_rest.end(), b_rest.begin(), b_rest.end()));
}
}  // namespace record_lock_detail

inline bool operator<(const RecordLockTableKey& a, const RecordLockTableKey& b) {
  return record_lock_detail::key_less(a.head, a.rest, b.head, b.rest);
}
[[gnu::always_inline]] inline bool operator<(const RecordLockTableKey& a, const RecordLockTableKeyView& b) {
  return record_lock_detail::key_less(a.head, a.rest, b.head, b.rest);
}
[[gnu::always_inline]] inline bool operator<(const RecordLockTableKeyView& a, const RecordLockTableKey& b) {
  return record_lock_detail::key_less(a.head, a.rest, b.head, b.rest);
}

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

  // The same without waiting: nothing (and nothing held) when any hold is not free at once. A
  // batch's guards come in the order of its keys, a key given twice locked once.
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
  // "RecordLockTable { inner: Mutex { data: RecordLockTableInner { record_lock_table: {<record>:
  // (Weak), ...} } } }" over the live lock objects; "<locked>" as the data while someone else holds
  // the table's mutex, which is tried once and never waited for.
  std::string debug_string() const;

 private:
  std::shared_ptr<Lock> get_or_create_locked(const OpaqueRecordKey& key);
  // Drops the entries of records nothing holds; the second only once the table has doubled.
  void purge_locked();
  void purge_when_grown_locked();
  using Holding = record_lock_detail::Holding<P, SP>;
  // The holds of the purpose's mode, with the purpose set; abandoned, it releases what it took.
  static boost::asio::awaitable<void> acquire_record_mode(Holding& holding, RecordLockMode mode, P purpose);
  // The holds of the mode and the purpose in one step, or nothing taken (and `lock` left as it is).
  static std::optional<Guard> try_record_mode(std::shared_ptr<Lock>&& lock, RecordLockMode mode, P purpose);
  // The same step's bookkeeping: the bits taken, 0 when nothing was.
  static std::uint16_t try_take_record_mode(Lock& lock, RecordLockMode mode, P purpose);

  std::string_view log_key_;
  mutable std::mutex mutex_;
  std::map<RecordLockTableKey, std::weak_ptr<Lock>, std::less<>> record_lock_table_;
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
