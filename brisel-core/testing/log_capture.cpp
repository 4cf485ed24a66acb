/*
 * Wakes waiting tests through a generation counter and stores log events while a capture is alive.
 * The sink first stores an event and then notifies, so a woken waiter finds the line that woke it.
 */
#include "brisel-core/testing/log_capture.hpp"

#include <algorithm>

namespace brisel::testing {

void Notifier::notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool Notifier::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                          std::chrono::milliseconds recheck) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    // Taken before the check, so a change made while `done` runs still wakes the wait below.
    if (done()) return true;
    // The deadline is tested after the condition, so even a zero limit checks it once.
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::unique_lock lock(mutex_);
    // Each wait ends at the nearer of the deadline and the recheck: with 20 ms left and a recheck
    // of 50 ms, it lasts at most 20 ms. The predicate filters out spurious wake-ups.
    changed_.wait_until(lock, std::min(until, now + recheck), [&] { return generation_ != seen; });
  }
}

Notifier& test_notifier() {
  // Never destroyed: a log line on a thread still ending at exit may signal it.
  static Notifier* notifier = new Notifier;
  return *notifier;
}

LogCapture::LogCapture() : previous_level_(max_log_level()) {
  set_max_log_level(LogLevel::Trace);
  // The sink captures the store and not this object, which may be gone while the sink still runs.
  previous_ = set_log_sink([store = store_](const LogEvent& e) {
    {
      std::lock_guard lock(store->mutex);
      store->events.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
    }
    test_notifier().notify();
  });
}

LogCapture::~LogCapture() {
  // Nested captures must end in reverse order, since each restores the sink and level it found.
  set_log_sink(previous_);
  set_max_log_level(previous_level_);
}

std::vector<CapturedLog> LogCapture::events() const {
  std::lock_guard lock(store_->mutex);
  return store_->events;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  // Iterates over a copy, so lines logged meanwhile neither block nor disturb the loop.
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
