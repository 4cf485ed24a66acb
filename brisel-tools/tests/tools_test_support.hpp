#pragma once
// Shared helpers of the tools' tests: a log capture and a gate built on StopSource.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace brisel::testing {

struct Captured {
  LogLevel level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    previous_filter_ = set_log_filter([](LogLevel, std::string_view) { return true; });
    previous_ = set_log_sink([this](const LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back({e.level, std::string(e.target), std::string(e.message)});
    });
  }
  ~LogCapture() {
    set_log_sink(previous_);
    set_log_filter(previous_filter_);
  }
  std::vector<Captured> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message.find(message) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
  LogSink previous_;
  LogFilter previous_filter_;
};

// A one-shot gate: tasks wait on it; open() lets them all through.
class Gate {
 public:
  Gate() : source_(std::in_place) {}
  StopToken token() const { return token_; }
  void open() { source_.reset(); }

 private:
  std::optional<StopSource> source_;
  StopToken token_ = source_->token();
};

}  // namespace brisel::testing

// ASSERT_* return from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "Expected true: " << #cond;    \
      co_return;                                      \
    }                                                 \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

#include "brisel-tools/src/runtime.hpp"
#include "brisel-tools/src/sleep.hpp"

#include "brisel-tools/src/timeout.hpp"

namespace brisel::testing {
// Waits, bounded, for `gate` to open: false when the bound passed first.
inline Task<bool> opened(const Gate& gate, std::uint32_t max_ms = 3000) {
  const auto waited = co_await timeout(max_ms, gate.token().wait());
  co_return waited.has_value();
}

}  // namespace brisel::testing
#include "brisel-tools/tests/stepped_runtime.hpp"
