#pragma once
// Printable forms of the asynchronous locks: "AsyncMutex { inner: Mutex { data: <value> } }" and
// "AsyncRwLock { inner: RwLock { data: <value> } }", with "<locked>" as the data while another
// holder has the lock. The lock is tried once and released at once; printing never waits.
#include <string>

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

template <class T>
std::string debug_form(const AsyncMutex<T>& mutex, bool alternate = false) {
  // Trying the lock is the only read of it; the value itself is not changed.
  auto guard = const_cast<AsyncMutex<T>&>(mutex).try_lock();
  const std::string data = guard ? debug_value(**guard, alternate) : std::string(kDebugLocked);
  const std::string inner = DebugStruct("Mutex", alternate).field("data", data).finish();
  return DebugStruct("AsyncMutex", alternate).field("inner", inner).finish();
}

template <class T>
std::string debug_form(const AsyncRwLock<T>& lock, bool alternate = false) {
  // A read guard fails at once while a writer holds or awaits the lock.
  auto guard = const_cast<AsyncRwLock<T>&>(lock).try_read();
  const std::string data = guard ? debug_value(**guard, alternate) : std::string(kDebugLocked);
  const std::string inner = DebugStruct("RwLock", alternate).field("data", data).finish();
  return DebugStruct("AsyncRwLock", alternate).field("inner", inner).finish();
}

}  // namespace brisel
