/*
 * Keeps a started flag inside an async read-write lock: startup and shutdown take the write side,
 * and running entry points hold the read side. A separate mutex guards the stop source of the
 * current run, which startup installs and shutdown takes away. Shutdown has to fire that source
 * before it waits, because an entry point that runs until its token fires would otherwise never
 * give up the read side.
 */
#include "brisel-tools/src/startup_lock.hpp"

#include "brisel-tools/src/async_locks/async_mutex.hpp"
#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

void StartupLockGuard::commit() {
  if (guard_) {
    *guard_ = commit_value_;
    // Released only after the new value is stored, so the next holder of the lock sees it.
    guard_.release();
  }
}

Result<StartupLockGuard, StartupLockAlreadyStartedError> StartupLock::startup() {
  auto guard = startup_state_.try_write();
  // Also refused while anyone else holds the lock, not only when the flag is true.
  if (!guard || **guard) return Err(StartupLockAlreadyStartedError{});
  {
    std::lock_guard lock(stop_source_mutex_);
    stop_source_.emplace();  // a source still there is replaced, which fires it
  }
  return StartupLockGuard(std::move(*guard), true);
}

boost::asio::awaitable<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> StartupLock::shutdown() {
  {
    // Declared before the lock and so destroyed after it: the stop routines run with the mutex
    // free.
    std::optional<StopSource> old;
    std::lock_guard lock(stop_source_mutex_);
    old = std::move(stop_source_);
    stop_source_.reset();
  }  // `old` fires here, before we wait for the entry points
  auto guard = co_await startup_state_.write();
  // A component that was not started is noticed only here, after the wait.
  if (!*guard) co_return Err(StartupLockAlreadyShutDownError{});
  co_return StartupLockGuard(std::move(guard), false);
}

Result<StartupLockEnterGuard, StartupLockNotStartedError> StartupLock::enter() {
  auto guard = startup_state_.try_read();
  if (!guard || !**guard) return Err(StartupLockNotStartedError{});
  return StartupLockEnterGuard(std::move(*guard));
}

std::optional<StopToken> StartupLock::stop_token() {
  std::lock_guard lock(stop_source_mutex_);
  if (!stop_source_) return std::nullopt;
  return stop_source_->token();
}

bool StartupLock::is_started() {
  auto guard = startup_state_.try_read();
  return guard && **guard;
}

bool StartupLock::is_shut_down() {
  auto guard = startup_state_.try_read();
  // While a startup or shutdown holds the write side, both this and is_started() return false.
  return guard && !**guard;
}

std::string debug_form(const StartupLockAlreadyStartedError&, bool) { return "StartupLockAlreadyStartedError"; }
std::string debug_form(const StartupLockAlreadyShutDownError&, bool) { return "StartupLockAlreadyShutDownError"; }
std::string debug_form(const StartupLockNotStartedError&, bool) { return "StartupLockNotStartedError"; }

std::string debug_form(const StartupLock& lock, bool alternate) {
  const std::string stop_source = debug_mutex_with(
      lock.stop_source_mutex_,
      [&] { return lock.stop_source_ ? std::string("Some(StopSource)") : std::string("None"); }, alternate);
  return DebugStruct("StartupLock", alternate)
      .field_debug("startup_state", lock.startup_state_)
      .field("stop_source", stop_source)
      .finish();
}

}  // namespace brisel
