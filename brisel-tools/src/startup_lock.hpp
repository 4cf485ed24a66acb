#pragma once
// A component's start/stop guard. Entry points run only while the component is started
// (enter() never waits); shutdown() first fires the stop tokens of the current run, then waits
// for every running entry point before it hands out the write side.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/async_locks/async_rwlock.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel {

struct StartupLockAlreadyStartedError {};
struct StartupLockAlreadyShutDownError {};
struct StartupLockNotStartedError {};

class StartupLock;

// The errors print their type names.
std::string debug_form(const StartupLockAlreadyStartedError&, bool alternate = false);
std::string debug_form(const StartupLockAlreadyShutDownError&, bool alternate = false);
std::string debug_form(const StartupLockNotStartedError&, bool alternate = false);
std::string debug_form(const StartupLock& lock, bool alternate = false);

// Holds the write side. commit() stores the new state (started for a startup guard, shut down for
// a shutdown guard); dropping it uncommitted leaves the state as it was.
class StartupLockGuard {
 public:
  StartupLockGuard(StartupLockGuard&&) noexcept = default;
  StartupLockGuard& operator=(StartupLockGuard&&) noexcept = default;
  void commit();

 private:
  friend class StartupLock;
  StartupLockGuard(AsyncRwLock<bool>::WriteGuard guard, bool commit_value)
      : guard_(std::move(guard)), commit_value_(commit_value) {}
  AsyncRwLock<bool>::WriteGuard guard_;
  bool commit_value_;
};

// Holds the read side for the whole entry point.
class StartupLockEnterGuard {
 public:
  StartupLockEnterGuard(StartupLockEnterGuard&&) noexcept = default;
  StartupLockEnterGuard& operator=(StartupLockEnterGuard&&) noexcept = default;

 private:
  friend class StartupLock;
  explicit StartupLockEnterGuard(AsyncRwLock<bool>::ReadGuard guard) : guard_(std::move(guard)) {}
  AsyncRwLock<bool>::ReadGuard guard_;
};

class StartupLock {
 public:
  StartupLock() = default;
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;

  // Never waits. Installs a fresh stop source on success.
  Result<StartupLockGuard, StartupLockAlreadyStartedError> startup();
  // Fires the current stop tokens, then waits for the write side.
  boost::asio::awaitable<Result<StartupLockGuard, StartupLockAlreadyShutDownError>> shutdown();
  // Never waits: refused while not started or while a startup or shutdown is in progress.
  Result<StartupLockEnterGuard, StartupLockNotStartedError> enter();
  // A token of the current run's stop source; nothing before startup or once shutdown began.
  std::optional<StopToken> stop_token();
  bool is_started();
  bool is_shut_down();

  // "StartupLock { startup_state: ..., stop_source: ... }"; tries each lock once, never waits.
  friend std::string debug_form(const StartupLock& lock, bool alternate);

 private:
  AsyncRwLock<bool> startup_state_{false};
  mutable std::mutex stop_source_mutex_;
  std::optional<StopSource> stop_source_;
};

}  // namespace brisel

template <>
struct fmt::formatter<brisel::StartupLockAlreadyStartedError> : fmt::formatter<std::string_view> {
  auto format(const brisel::StartupLockAlreadyStartedError&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("Already started", ctx);
  }
};
template <>
struct fmt::formatter<brisel::StartupLockNotStartedError> : fmt::formatter<std::string_view> {
  auto format(const brisel::StartupLockNotStartedError&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("Not started", ctx);
  }
};
template <>
struct fmt::formatter<brisel::StartupLockAlreadyShutDownError> : fmt::formatter<std::string_view> {
  auto format(const brisel::StartupLockAlreadyShutDownError&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("StartupLockAlreadyShutDownError", ctx);
  }
};
