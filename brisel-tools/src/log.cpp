/*
 * Filters log events and delivers them to the installed sink, or to stderr when there is none. The
 * sink and filter are shared pointers behind one mutex; callers copy the pointer under the lock
 * and invoke it after release, so a callback can itself log without deadlock and stays alive while
 * it runs. The log key is kept per thread. emit_log does no filtering, so log_enabled has to be
 * asked first, as BRISEL_LOG does.
 */
#include "brisel-tools/src/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace brisel {
namespace {

struct LogState {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
  std::shared_ptr<const LogFilter> filter;
};

LogState& state() {
  // Built on first use, so logging from another file's static initialiser works.
  static LogState s;
  return s;
}

std::atomic<LogLevel> g_max_level{LogLevel::Info};
thread_local std::string t_log_key;

void write_stderr(const LogEvent& e) {
  std::string line = fmt::format("{} {}: {}", log_level_name(e.level), e.target, e.message);
  if (!e.log_key.empty()) line += fmt::format(" __BRISEL_LOG_KEY={}", e.log_key);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

LogSink set_log_sink(LogSink sink) {
  // An empty function is stored as null, so readers test only the pointer.
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(state().mutex);
  // Another thread that copied the old sink earlier may still be calling it after this returns.
  auto prev = std::exchange(state().sink, std::move(next));
  return prev ? *prev : LogSink{};
}

LogFilter set_log_filter(LogFilter filter) {
  auto next = filter ? std::make_shared<const LogFilter>(std::move(filter)) : nullptr;
  std::lock_guard lock(state().mutex);
  auto prev = std::exchange(state().filter, std::move(next));
  return prev ? *prev : LogFilter{};
}

void set_max_log_level(LogLevel level) { g_max_level.store(level, std::memory_order_relaxed); }
LogLevel max_log_level() { return g_max_level.load(std::memory_order_relaxed); }

bool log_enabled(LogLevel level, std::string_view target) {
  std::shared_ptr<const LogFilter> filter;
  {
    std::lock_guard lock(state().mutex);
    filter = state().filter;
  }
  if (filter) return (*filter)(level, target);
  // Lower numbers are more severe: at Info (3), Warn (2) passes and Debug (4) does not. An
  // installed filter bypasses this limit.
  return static_cast<int>(level) <= static_cast<int>(max_log_level());
}

void emit_log(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(state().mutex);
    sink = state().sink;
  }
  // The event only views its texts, so a sink that keeps them must copy them.
  LogEvent event{level, target, message, t_log_key};
  if (sink) {
    (*sink)(event);
  } else {
    write_stderr(event);
  }
}

std::string_view current_log_key() { return t_log_key; }

// Scopes must end in reverse order on the thread that opened them, or the wrong key is restored.
ScopedLogKey::ScopedLogKey(std::string key) : previous_(std::exchange(t_log_key, std::move(key))) {}
ScopedLogKey::~ScopedLogKey() { t_log_key = std::move(previous_); }

}  // namespace brisel
