#pragma once
// A bounded least-recently-used map of shared values with one asynchronous lock per key: work that
// fills an entry holds the key's lock across its waits, so equal keys are built once while other
// keys go on side by side. The map's own mutex is held for one lookup, insertion or removal only.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/async_locks/async_tag_lock.hpp"
#include "brisel-tools/src/lru_cache.hpp"

namespace brisel {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class AsyncKeyedCache {
 public:
  using ValuePtr = std::shared_ptr<V>;
  using Locks = AsyncTagLockTable<K, Hash, Eq>;
  using KeyGuard = AsyncTagLockGuard<K, Hash, Eq>;

  explicit AsyncKeyedCache(std::size_t capacity) : map_(capacity), locks_(Locks::create()) {}
  AsyncKeyedCache(const AsyncKeyedCache&) = delete;
  AsyncKeyedCache& operator=(const AsyncKeyedCache&) = delete;

  // Waits until the caller alone holds `key`; dropping the guard (or the waiting task) lets it go.
  boost::asio::awaitable<KeyGuard> lock(K key) { return Locks::lock_tag(locks_, std::move(key)); }

  // A hit becomes the most recently used entry.
  ValuePtr get(const K& key) {
    std::lock_guard lock(mutex_);
    auto* found = map_.get(key);
    return found ? *found : nullptr;
  }
  // Adds or replaces; the least recently used entry leaves when the map is over capacity. The
  // replaced value, if any.
  ValuePtr insert(K key, ValuePtr value) {
    std::lock_guard lock(mutex_);
    auto outcome = map_.insert(std::move(key), std::move(value));
    return outcome.replaced ? std::move(*outcome.replaced) : nullptr;
  }
  ValuePtr remove(const K& key) {
    std::lock_guard lock(mutex_);
    auto removed = map_.remove(key);
    return removed ? std::move(*removed) : nullptr;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  // Keys held or awaited.
  std::size_t locked_keys() const { return locks_->len(); }

 private:
  mutable std::mutex mutex_;
  LruCache<K, ValuePtr, Hash, Eq> map_;
  std::shared_ptr<Locks> locks_;
};

}  // namespace brisel
