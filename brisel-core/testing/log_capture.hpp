#pragma once
// Captures every log event while alive (the previous sink comes back afterwards), and the
// notifier that captured lines and the test doubles signal.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-tools/src/log.hpp"

namespace brisel::testing {

// A change counter for state that moves on other threads: each captured log line and each call
// into a test double bumps it, and a waiting test checks its condition again after every bump.
class Notifier {
 public:
  void notify();
  // Checks `done` now and after each notification until it holds (true) or `limit` passes
  // (false). `recheck` bounds each single wait: some state (a table's count, a lock's release)
  // may change with no notification after it, and is then seen at most `recheck` late.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds recheck = std::chrono::milliseconds(50));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

// The process's notifier: tests run one at a time, and a double need not know which test uses it.
Notifier& test_notifier();

struct CapturedLog {
  LogLevel level;
  std::string target;
  std::string message;
  std::string log_key;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLog> events() const;
  // Messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  bool contains(std::string_view target, std::string_view message) const;
  void clear();

 private:
  struct Store {
    std::mutex mutex;
    std::vector<CapturedLog> events;
  };
  // Shared with the sink: a log call on another thread may still be running it after the capture ends.
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  LogSink previous_;
  LogLevel previous_level_;
};

}  // namespace brisel::testing
