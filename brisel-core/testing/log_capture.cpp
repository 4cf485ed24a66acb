#include "brisel-core/testing/log_capture.hpp"

namespace brisel::testing {

LogCapture::LogCapture() : previous_level_(max_log_level()) {
  set_max_log_level(LogLevel::Trace);
  previous_ = set_log_sink([store = store_](const LogEvent& e) {
    std::lock_guard lock(store->mutex);
    store->events.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
  });
}

LogCapture::~LogCapture() {
  set_log_sink(previous_);
  set_max_log_level(previous_level_);
}

std::vector<CapturedLog> LogCapture::events() const {
  std::lock_guard lock(store_->mutex);
  return store_->events;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

bool LogCapture::contains(std::string_view target, std::string_view message) const {
  for (const auto& e : events()) {
    if (e.target == target && e.message == message) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->events.clear();
}

}  // namespace brisel::testing
