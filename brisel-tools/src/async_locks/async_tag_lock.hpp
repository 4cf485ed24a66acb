#pragma once
// One lock per tag value, kept only while some task holds or waits for that tag. Tasks locking
// the same tag run one after the other (arrival order); different tags never wait for each other.
// Lock order: the table mutex is never held while waiting for a tag.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

template <class Tag, class Hash = std::hash<Tag>, class Eq = std::equal_to<Tag>>
class AsyncTagLockTable;

// Holds one tag of a table. Clones keep the tag locked; the tag is released when the last clone goes.
template <class Tag, class Hash = std::hash<Tag>, class Eq = std::equal_to<Tag>>
class AsyncTagLockGuard {
  using Table = AsyncTagLockTable<Tag, Hash, Eq>;
  struct Inner {
    std::shared_ptr<Table> table;
    Tag tag;
    AsyncMutex<>::ArcGuard guard;
    Inner(std::shared_ptr<Table> t, Tag g, AsyncMutex<>::ArcGuard m)
        : table(std::move(t)), tag(std::move(g)), guard(std::move(m)) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner();
  };

 public:
  AsyncTagLockGuard() = default;
  const Tag& tag() const { return inner_->tag; }
  explicit operator bool() const { return inner_ != nullptr; }

 private:
  friend Table;
  explicit AsyncTagLockGuard(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

template <class Tag, class Hash, class Eq>
class AsyncTagLockTable : public std::enable_shared_from_this<AsyncTagLockTable<Tag, Hash, Eq>> {
  friend class AsyncTagLockGuard<Tag, Hash, Eq>;
  struct Private {};
  using Mutex = AsyncMutex<>;
  struct Entry {
    std::shared_ptr<Mutex> mutex;
    std::size_t count = 0;
  };
  using Guard = AsyncTagLockGuard<Tag, Hash, Eq>;
  using GuardInner = typename Guard::Inner;

 public:
  explicit AsyncTagLockTable(Private) {}
  static std::shared_ptr<AsyncTagLockTable> create() { return std::make_shared<AsyncTagLockTable>(Private{}); }

  // Waits until the caller holds `tag`. Never fails.
  static boost::asio::awaitable<AsyncTagLockGuard<Tag, Hash, Eq>> lock_tag(std::shared_ptr<AsyncTagLockTable> self, Tag tag) {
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
  std::optional<AsyncTagLockGuard<Tag, Hash, Eq>> try_lock_tag(const Tag& tag) {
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
  // Runs in a destructor, so it must not throw: a broken invariant is reported by its ERROR line
  // alone (there is no task left to carry the panic), and the tag's mutex is still given back so
  // that its waiters go on.
  void release(const Tag& tag, typename Mutex::ArcGuard& guard) noexcept {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(tag);
    if (it == entries_.end()) {
      try {
        log_expect_failed(kOptionUnwrapMessage);
      } catch (...) {  // NOLINT(bugprone-empty-catch): the ERROR line is the report
      }
      guard.release();
      return;
    }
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

template <class Tag, class Hash, class Eq>
AsyncTagLockGuard<Tag, Hash, Eq>::Inner::~Inner() {
  table->release(tag, guard);
}

}  // namespace brisel
