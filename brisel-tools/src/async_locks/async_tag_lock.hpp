#pragma once
// One lock per tag value, kept only while some task holds or waits for that tag. Tasks locking
// the same tag run one after the other (arrival order); different tags never wait for each other.
// Lock order: the table mutex is never held while waiting for a tag.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

template <class Tag, class Hash = std::hash<Tag>, class Eq = std::equal_to<Tag>>
class AsyncTagLockTable : public std::enable_shared_from_this<AsyncTagLockTable<Tag, Hash, Eq>> {
  struct Private {};
  using Mutex = AsyncMutex<>;
  struct Entry {
    std::shared_ptr<Mutex> mutex;
    std::size_t count = 0;
  };

  struct GuardInner {
    std::shared_ptr<AsyncTagLockTable> table;
    Tag tag;
    typename Mutex::ArcGuard guard;
    GuardInner(std::shared_ptr<AsyncTagLockTable> t, Tag g, typename Mutex::ArcGuard m)
        : table(std::move(t)), tag(std::move(g)), guard(std::move(m)) {}
    GuardInner(const GuardInner&) = delete;
    GuardInner& operator=(const GuardInner&) = delete;
    ~GuardInner() { table->release(tag, guard); }
  };

 public:
  // Clones keep the tag locked; the tag is released when the last clone goes.
  class Guard {
   public:
    Guard() = default;
    const Tag& tag() const { return inner_->tag; }
    explicit operator bool() const { return inner_ != nullptr; }

   private:
    friend class AsyncTagLockTable;
    explicit Guard(std::shared_ptr<GuardInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<GuardInner> inner_;
  };

  explicit AsyncTagLockTable(Private) {}
  static std::shared_ptr<AsyncTagLockTable> create() { return std::make_shared<AsyncTagLockTable>(Private{}); }

  // Waits until the caller holds `tag`. Never fails.
  static boost::asio::awaitable<Guard> lock_tag(std::shared_ptr<AsyncTagLockTable> self, Tag tag) {
    std::shared_ptr<Mutex> mutex;
    {
      std::lock_guard lock(self->mutex_);
      Entry& entry = self->entries_[tag];
      if (!entry.mutex) entry.mutex = std::make_shared<Mutex>();
      ++entry.count;
      mutex = entry.mutex;
    }
    // A wait that ends without the tag (cancelled, or destroyed with its runtime, which runs no
    // catch block) is no longer counted.
    struct Counted {
      AsyncTagLockTable* table;
      const Tag* tag;
      ~Counted() {
        if (table) table->forget_waiter(*tag);
      }
    } counted{self.get(), &tag};
    auto owned = co_await Mutex::lock_arc(std::move(mutex));
    counted.table = nullptr;
    auto table = self;
    co_return Guard(std::make_shared<GuardInner>(std::move(table), std::move(tag), std::move(owned)));
  }

  // Without waiting: a guard, or nothing when the tag is held.
  std::optional<Guard> try_lock_tag(const Tag& tag) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(tag);
    if (it != entries_.end()) return std::nullopt;
    Entry& entry = entries_[tag];
    entry.mutex = std::make_shared<Mutex>();
    entry.count = 1;
    auto owned = Mutex::try_lock_arc(entry.mutex);
    return Guard(std::make_shared<GuardInner>(this->shared_from_this(), tag, std::move(*owned)));
  }

  // Number of tags that are held or awaited.
  std::size_t len() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Holders plus waiters of `tag` (0 when it has no entry).
  std::size_t count(const Tag& tag) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(tag);
    return it == entries_.end() ? 0 : it->second.count;
  }

 private:
  void release(const Tag& tag, typename Mutex::ArcGuard& guard) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(tag);
    if (it == entries_.end()) log_expect_failed(kOptionUnwrapMessage);
    if (--it->second.count == 0) entries_.erase(it);
    // Released under the table mutex, so nobody looks the tag up between removal and release.
    guard.release();
  }

  void forget_waiter(const Tag& tag) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(tag);
    if (it == entries_.end()) return;
    if (--it->second.count == 0) entries_.erase(it);
  }

  mutable std::mutex mutex_;
  std::unordered_map<Tag, Entry, Hash, Eq> entries_;
};

}  // namespace brisel
