/*
 * Keeps the backoff for restarting a stopped backend worker and picks the status line shown
 * meanwhile.
 */
#include "ui/controller/result_timer.hpp"

#include <algorithm>

#include "ui/controller/controller_texts.hpp"

namespace zantle::ui {

std::string BackendRestartSchedule::worker_stopped(Clock::time_point now, const std::optional<std::string>& join_text,
                                                   const std::string& last_backend_status) {
  if (join_text) {
    restart_at_.reset();
  } else {
    restart_at_ = now + delay_;
  }
  // Doubled after the restart time is set, so successive waits are 2, 4, 8, 16, 32 and then 60
  // seconds, 64 being capped. A failed worker's stop doubles it too.
  delay_ = std::min(delay_ * 2, std::chrono::seconds(60));
  if (join_text) return *join_text;
  if (!last_backend_status.empty()) return last_backend_status + std::string(texts::kRetryingSuffix);
  return std::string(texts::kBriselUnavailableRetrying);
}

bool BackendRestartSchedule::restart_due(Clock::time_point now) {
  if (!restart_at_ || now < *restart_at_) return false;
  restart_at_.reset();
  return true;
}

void BackendRestartSchedule::attached() {
  restart_at_.reset();
  delay_ = std::chrono::seconds(2);
}

}  // namespace zantle::ui
