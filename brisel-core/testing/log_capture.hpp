#pragma once
// Captures every log event while alive (the previous sink comes back afterwards).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-tools/src/log.hpp"

namespace brisel::testing {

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
