#pragma once
// A least-recently-used map: a hash map whose entries are also kept in a list from least recently
// used (the eviction end) to most recently used, bounded by a maximum entry count. A lookup hit and
// an insertion put the entry at the most recently used end. Every operation is constant time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace brisel {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  using Entry = std::pair<K, V>;
  using List = std::list<Entry>;
  using const_iterator = typename List::const_iterator;

  // What an insertion displaced: the previous value of the key, and the entry evicted to keep the
  // cache within its maximum.
  struct InsertOutcome {
    std::optional<V> replaced;
    std::optional<Entry> evicted;
  };

  explicit LruCache(std::size_t capacity, Hash hash = Hash(), Eq eq = Eq())
      : capacity_(capacity), index_(16, std::move(hash), std::move(eq)) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  LruCache(LruCache&&) = default;
  LruCache& operator=(LruCache&&) = default;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  bool contains(const K& key) const { return index_.contains(key); }

  // A hit becomes the most recently used entry.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    list_.splice(list_.end(), list_, it->second);
    return &it->second->second;
  }
  // Looks without touching the order.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Puts the key at the most recently used end. A present key gets its value replaced (the old one
  // is handed back); a new key that makes the cache exceed its maximum evicts the least recently
  // used entry when `evict` is true (it is handed back).
  InsertOutcome insert(K key, V value, bool evict = true) {
    InsertOutcome out;
    auto it = index_.find(key);
    if (it != index_.end()) {
      out.replaced.emplace(std::move(it->second->second));
      it->second->second = std::move(value);
      list_.splice(list_.end(), list_, it->second);
      return out;
    }
    list_.emplace_back(std::move(key), std::move(value));
    auto last = std::prev(list_.end());
    index_.emplace(last->first, last);
    if (evict && list_.size() > capacity_) out.evicted = pop_lru();
    return out;
  }

  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto pos = it->second;
    index_.erase(it);
    std::optional<V> out(std::move(pos->second));
    list_.erase(pos);
    return out;
  }

  // Takes the least recently used entry out.
  std::optional<Entry> pop_lru() {
    if (list_.empty()) return std::nullopt;
    index_.erase(list_.front().first);
    std::optional<Entry> out(std::move(list_.front()));
    list_.pop_front();
    return out;
  }
  // Takes the least recently used entry out while the cache holds more than its maximum.
  std::optional<Entry> pop_lru_if_over() {
    if (list_.size() <= capacity_) return std::nullopt;
    return pop_lru();
  }
  const Entry* peek_lru() const { return list_.empty() ? nullptr : &list_.front(); }

  // Makes the entry the next one to be evicted; false when the key is absent.
  bool demote(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    list_.splice(list_.begin(), list_, it->second);
    return true;
  }

  void clear() {
    index_.clear();
    list_.clear();
  }

  // From least to most recently used.
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

 private:
  std::size_t capacity_;
  List list_;
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

inline constexpr std::size_t kLruUnbounded = std::numeric_limits<std::size_t>::max();

}  // namespace brisel
