#pragma once
// Brisel's logging hook. Every component logs through here; the core's logging facility installs
// the sink and the filter (targets, facility tags, per-node log key, the API callback). Until then
// events go to stderr.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brisel {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  // Which node instance logged it (the "__BRISEL_LOG_KEY" field); empty outside any node.
  std::string_view log_key;
};

using LogSink = std::function<void(const LogEvent&)>;
using LogFilter = std::function<bool(LogLevel, std::string_view target)>;

// Replace the process-wide sink; returns the previous one. An empty sink restores stderr.
LogSink set_log_sink(LogSink sink);
// Replace the process-wide filter; returns the previous one. An empty filter enables up to
// the maximum level.
LogFilter set_log_filter(LogFilter filter);
void set_max_log_level(LogLevel level);
LogLevel max_log_level();

bool log_enabled(LogLevel level, std::string_view target);
void emit_log(LogLevel level, std::string_view target, std::string_view message);

// The log key of the node whose code runs on this thread.
std::string_view current_log_key();

// Sets this thread's log key for its lifetime and restores the previous one after.
class ScopedLogKey {
 public:
  explicit ScopedLogKey(std::string key);
  ~ScopedLogKey();
  ScopedLogKey(const ScopedLogKey&) = delete;
  ScopedLogKey& operator=(const ScopedLogKey&) = delete;

 private:
  std::string previous_;
};

}  // namespace brisel

#define BRISEL_LOG(level, target, ...)                                        \
  do {                                                                        \
    if (::brisel::log_enabled((level), (target)))                             \
      ::brisel::emit_log((level), (target), ::fmt::format(__VA_ARGS__));      \
  } while (0)

#define BRISEL_ERROR(target, ...) BRISEL_LOG(::brisel::LogLevel::Error, target, __VA_ARGS__)
#define BRISEL_WARN(target, ...) BRISEL_LOG(::brisel::LogLevel::Warn, target, __VA_ARGS__)
#define BRISEL_INFO(target, ...) BRISEL_LOG(::brisel::LogLevel::Info, target, __VA_ARGS__)
#define BRISEL_DEBUG(target, ...) BRISEL_LOG(::brisel::LogLevel::Debug, target, __VA_ARGS__)
#define BRISEL_TRACE(target, ...) BRISEL_LOG(::brisel::LogLevel::Trace, target, __VA_ARGS__)
