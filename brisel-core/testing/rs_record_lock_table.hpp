#pragma once
// A record lock table for record store tests: a whole-record lock holds the record exclusively, a
// subkey lock holds the record shared plus the subkey's own mutex, several records are taken in
// ascending key order, and an abandoned wait takes nothing. Entries live while someone holds or
// waits for them.
#include <map>
#include <memory>
#include <mutex>

#include "brisel-core/src/storage_manager/record_store/record_store_locks.hpp"
#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"

namespace brisel::testing {

class RsRecordLockTable final : public RecordStoreLockTable {
 public:
  boost::asio::awaitable<RecordLockHoldPtr> lock_record(const OpaqueRecordKey& key,
                                                        RecordStoreLockPurpose purpose) override;
  boost::asio::awaitable<RecordLockHoldPtr> lock_records(std::vector<OpaqueRecordKey> keys,
                                                         RecordStoreLockPurpose purpose) override;
  boost::asio::awaitable<RecordLockHoldPtr> lock_subkey(const OpaqueRecordKey& key, ValueSubkey subkey,
                                                        RecordStoreSubkeyLockPurpose purpose) override;
  boost::asio::awaitable<RecordLockHoldPtr> peek_lock(const OpaqueRecordKey& key) override;

  // Records with a live entry (held or awaited).
  std::size_t live_entries();

 private:
  struct Entry {
    std::shared_ptr<AsyncRwLock<std::monostate>> lifetime = std::make_shared<AsyncRwLock<std::monostate>>();
    std::mutex mutex;
    std::map<ValueSubkey, std::weak_ptr<AsyncMutex<>>> subkeys;
  };
  std::shared_ptr<Entry> entry(const OpaqueRecordKey& key);
  std::shared_ptr<AsyncMutex<>> subkey_mutex(Entry& e, ValueSubkey subkey);

  std::mutex mutex_;
  std::map<OpaqueRecordKey, std::weak_ptr<Entry>> entries_;
};

}  // namespace brisel::testing
