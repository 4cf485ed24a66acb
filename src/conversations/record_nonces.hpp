#pragma once
// Cache keys made of the sealing nonces of protected extension records. Every write seals with a
// fresh nonce, so a key holding the nonces of the records a result was worked out from misses
// after any write to any of them, from any connection: a cache under such a key never has to be
// told to forget.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/secure_store/extension_records.hpp"

namespace zantle {

class RecordNonceReader {
 public:
  RecordNonceReader(secure_store::SecureStore& store, std::string scope) : store_(store), scope_(std::move(scope)) {}

  // Appends the record's nonce after its two-byte length, or a zero length when it is absent.
  brisel::Result<void, std::string> append(brisel::Bytes& out, std::string_view id);
  // The same for each of `ids` in order (as many appends would), read together.
  brisel::Result<void, std::string> append_each(brisel::Bytes& out, std::span<const std::string> ids);

 private:
  brisel::Result<secure_store::ExtensionTags, std::string> tags_of(std::string_view id);

  secure_store::SecureStore& store_;
  std::string scope_;
  std::optional<brisel::Bytes> scope_tag_;
};

// Results under keys that hold record nonces, shared by the threads that ask (the window's and the
// planner's). Emptied whole when full: an entry costs what any other does to make again, and a
// full map means the keys have moved on. `loads()` counts the results the callers had to make.
template <class Key, class Value, std::size_t Capacity>
class NonceKeyedCache {
 public:
  // The value kept under `key`; a miss counts as a load the caller is about to make.
  std::optional<Value> find(const Key& key) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    ++loads_;
    return std::nullopt;
  }
  // A load made for a result that has no key (and so is never kept).
  void count_load() {
    std::lock_guard lock(mutex_);
    ++loads_;
  }
  void keep(Key key, Value value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= Capacity) entries_.clear();
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
  std::uint64_t loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  // Drops every result whose key `pred` picks.
  template <class Pred>
  void erase_if(Pred pred) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return pred(e.first); });
  }
  template <class Pred>
  std::size_t count_if(Pred pred) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return pred(e.first); }));
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, Value> entries_;
  std::uint64_t loads_ = 0;
};

}  // namespace zantle
