/*
 * Implements the lock table with in-process async locks. Each request finds or makes the entry for
 * its record, waits for that entry's read-write lock (a subkey request then waits for the subkey's
 * mutex too), and returns a Hold whose destruction releases what was taken. The maps keep only
 * weak pointers, so holders and waiters are what keep an entry alive.
 */
#include "brisel-core/testing/rs_record_lock_table.hpp"

#include <algorithm>
#include <optional>
#include <variant>

namespace brisel::testing {
namespace {

using RwLock = AsyncRwLock<std::monostate>;

struct Hold final : RecordLockHold {
  // Released in reverse order of taking: subkey mutexes, then the record holds.
  std::vector<std::shared_ptr<void>> entries;
  std::vector<RwLock::ArcWriteGuard> writes;
  std::vector<RwLock::ArcReadGuard> reads;
  std::optional<AsyncMutex<>::ArcGuard> subkey;
  ~Hold() override {
    subkey.reset();
    while (!reads.empty()) reads.pop_back();
    while (!writes.empty()) writes.pop_back();
  }
};

}  // namespace

std::shared_ptr<RsRecordLockTable::Entry> RsRecordLockTable::entry(const OpaqueRecordKey& key) {
  std::lock_guard lock(mutex_);
  // Expired entries are swept on each lookup, so the map does not grow with keys nobody uses any
  // more.
  std::erase_if(entries_, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The last owner can let go without taking mutex_, so the pointer may expire just after the
    // sweep; a new entry then replaces it.
    if (auto e = it->second.lock()) return e;
  }
  auto e = std::make_shared<Entry>();
  entries_[key] = e;
  return e;
}

std::shared_ptr<AsyncMutex<>> RsRecordLockTable::subkey_mutex(Entry& e, ValueSubkey subkey) {
  std::lock_guard lock(e.mutex);
  std::erase_if(e.subkeys, [](const auto& kv) { return kv.second.expired(); });
  if (auto it = e.subkeys.find(subkey); it != e.subkeys.end()) {
    if (auto m = it->second.lock()) return m;
  }
  auto m = std::make_shared<AsyncMutex<>>();
  e.subkeys[subkey] = m;
  return m;
}

std::size_t RsRecordLockTable::live_entries() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [k, w] : entries_) n += !w.expired();
  return n;
}

boost::asio::awaitable<RecordLockHoldPtr> RsRecordLockTable::lock_record(const OpaqueRecordKey& key,
                                                                         RecordStoreLockPurpose) {
  auto hold = std::make_unique<Hold>();
  auto e = entry(key);
  // The hold must own the entry: if it expired, the next caller would get a new entry with a free
  // lock for the same record.
  hold->entries.push_back(e);
  hold->writes.push_back(co_await RwLock::write_arc(e->lifetime));
  co_return hold;
}

boost::asio::awaitable<RecordLockHoldPtr> RsRecordLockTable::lock_records(std::vector<OpaqueRecordKey> keys,
                                                                          RecordStoreLockPurpose) {
  std::sort(keys.begin(), keys.end());
  // A repeated key would wait for the write lock this same hold already has. Keys B, A, B become
  // A, B.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto hold = std::make_unique<Hold>();
  for (const auto& key : keys) {
    auto e = entry(key);
    hold->entries.push_back(e);
    hold->writes.push_back(co_await RwLock::write_arc(e->lifetime));
  }
  co_return hold;
}

boost::asio::awaitable<RecordLockHoldPtr> RsRecordLockTable::lock_subkey(const OpaqueRecordKey& key,
                                                                         ValueSubkey subkey,
                                                                         RecordStoreSubkeyLockPurpose) {
  auto hold = std::make_unique<Hold>();
  auto e = entry(key);
  hold->entries.push_back(e);
  hold->reads.push_back(co_await RwLock::read_arc(e->lifetime));
  auto m = subkey_mutex(*e, subkey);
  hold->subkey.emplace(co_await AsyncMutex<>::lock_arc(m));
  co_return hold;
}

// Shared like a subkey lock but without the subkey mutex, so it waits for whole-record holds and
// not for subkey holders.
boost::asio::awaitable<RecordLockHoldPtr> RsRecordLockTable::peek_lock(const OpaqueRecordKey& key) {
  auto hold = std::make_unique<Hold>();
  auto e = entry(key);
  hold->entries.push_back(e);
  hold->reads.push_back(co_await RwLock::read_arc(e->lifetime));
  co_return hold;
}

}  // namespace brisel::testing
