#pragma once
// What a record store needs of its record lock table: whole-record locks by purpose (every purpose
// of a store's table locks the record exclusively), locks of several records taken in key order,
// per-subkey locks that hold the record shared, and peeks. A hold is released when dropped, also
// when the wait for it is abandoned.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

enum class RecordStoreLockPurpose : std::uint8_t {
  New,
  Delete,
  Watch,
  Set,
  Snapshot,
  TransactBegin,
  TransactEnd,
  TransactCommit,
  TransactRollback,
  TransactSet,
  TransactGet,
};

enum class RecordStoreSubkeyLockPurpose : std::uint8_t { Get, Peek, Set };

// A held lock; dropping it releases what it holds.
class RecordLockHold {
 public:
  virtual ~RecordLockHold() = default;
};
using RecordLockHoldPtr = std::unique_ptr<RecordLockHold>;

class RecordStoreLockTable {
 public:
  virtual ~RecordStoreLockTable() = default;
  virtual boost::asio::awaitable<RecordLockHoldPtr> lock_record(const OpaqueRecordKey& key,
                                                                RecordStoreLockPurpose purpose) = 0;
  virtual boost::asio::awaitable<RecordLockHoldPtr> lock_records(std::vector<OpaqueRecordKey> keys,
                                                                 RecordStoreLockPurpose purpose) = 0;
  virtual boost::asio::awaitable<RecordLockHoldPtr> lock_subkey(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                                RecordStoreSubkeyLockPurpose purpose) = 0;
  virtual boost::asio::awaitable<RecordLockHoldPtr> peek_lock(const OpaqueRecordKey& key) = 0;
};

}  // namespace brisel
