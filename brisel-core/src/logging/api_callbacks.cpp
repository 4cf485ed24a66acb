/*
 * Keeps one update callback per log key in a single process-wide map behind one mutex.
 * Registration creates the map on demand, removal drops it with its last entry, and lookup hands
 * out a copy that the caller can run without holding the mutex.
 */
#include "brisel-core/src/logging/api_callbacks.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brisel {
namespace {

struct CallbackTable {
  std::mutex mutex;
  // Absent until the first registration; discarded with its last entry.
  std::unique_ptr<std::map<std::string, UpdateCallback, std::less<>>> table;
};

CallbackTable& callbacks() {
  static CallbackTable t;
  return t;
}

}  // namespace

Result<void, BriselAPIError> add_api_callback(std::string_view log_key, UpdateCallback update_callback) {
  auto& t = callbacks();
  std::unique_lock lock(t.mutex);
  if (!t.table) t.table = std::make_unique<std::map<std::string, UpdateCallback, std::less<>>>();
  if (t.table->contains(log_key)) {
    lock.unlock();  // the refused callback is released outside the lock
    return Err(BriselAPIError::already_initialized());
  }
  t.table->emplace(std::string(log_key), std::move(update_callback));
  return {};
}

Result<void, BriselAPIError> remove_api_callback(std::string_view log_key) {
  auto& t = callbacks();
  // Both locals outlive the locked block, so the callback's captures and the emptied map are
  // destroyed after the mutex is released; a destructor that re-enters this table then cannot
  // deadlock.
  UpdateCallback released;
  std::unique_ptr<std::map<std::string, UpdateCallback, std::less<>>> discarded;
  {
    std::lock_guard lock(t.mutex);
    if (!t.table) return Err(BriselAPIError::not_initialized());
    auto it = t.table->find(log_key);
    if (it == t.table->end()) return Err(BriselAPIError::not_initialized());
    released = std::move(it->second);
    t.table->erase(it);
    // Moving the pointer out leaves `table` null, the state the other functions test for: with
    // keys a and b, removing a keeps the map and removing b discards it.
    if (t.table->empty()) discarded = std::move(t.table);
  }
  return {};
}

std::optional<UpdateCallback> api_callback(std::string_view log_key) {
  auto& t = callbacks();
  std::lock_guard lock(t.mutex);
  if (!t.table) return std::nullopt;
  auto it = t.table->find(log_key);
  if (it == t.table->end()) return std::nullopt;
  // Copied while the lock is held, so a concurrent removal cannot invalidate it; the copy stays
  // callable after its key is removed.
  return it->second;
}

bool api_callback_table_exists() {
  auto& t = callbacks();
  std::lock_guard lock(t.mutex);
  return t.table != nullptr;
}

}  // namespace brisel
