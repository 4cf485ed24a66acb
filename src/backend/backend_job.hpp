#pragma once
// One named backend job: an operation raced against its time limit and against the worker's
// shutdown flag (looked at every 20 ms, and first). Every way it can end becomes its value or one
// text that starts with the operation's name.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/stop_token.hpp"

namespace zantle {

inline constexpr std::chrono::seconds kNodeJobLimit{25};
inline constexpr std::chrono::seconds kDataJobLimit{120};
inline constexpr std::chrono::milliseconds kShutdownPoll{20};

// The time limit of one job as a stop token that fires when the limit has passed. Tests pass
// their own (a clock they move); empty: the runtime's timer.
using JobDeadline = std::function<brisel::StopToken(std::chrono::seconds limit)>;

struct BackendJob {
  std::string_view name;
  std::chrono::seconds timeout{kNodeJobLimit};
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  JobDeadline deadline;
};

enum class JobEnd : std::uint8_t { Finished, TimedOut, Cancelled };

// The race itself: the operation's own end, its time-out, or shutdown (which is looked at first).
// The operation is dropped at its current suspension point when it loses.
boost::asio::awaitable<JobEnd> race_backend_job(const BackendJob& job, boost::asio::awaitable<void> op);

std::string job_failed_text(std::string_view name, std::string_view error);
std::string job_timed_out_text(std::string_view name, std::chrono::seconds limit);
std::string job_cancelled_text(std::string_view name);

// The operation's value, or "{} failed: {}", the time-out text or the cancellation text.
template <class T>
boost::asio::awaitable<brisel::Result<T, std::string>> run_backend_job(BackendJob job,
                                                                       boost::asio::awaitable<brisel::Result<T, std::string>> op) {
  using Out = brisel::Result<T, std::string>;
  auto slot = std::make_shared<std::optional<Out>>();
  auto store = [](boost::asio::awaitable<Out> inner, std::shared_ptr<std::optional<Out>> into) -> boost::asio::awaitable<void> {
    auto running = std::move(inner);
    into->emplace(co_await std::move(running));
  };
  auto raced = race_backend_job(job, store(std::move(op), slot));
  const JobEnd end = co_await std::move(raced);
  switch (end) {
    case JobEnd::Finished:
      if (**slot) co_return std::move(**slot);
      co_return brisel::Err(job_failed_text(job.name, (*slot)->error()));
    case JobEnd::TimedOut:
      co_return brisel::Err(job_timed_out_text(job.name, job.timeout));
    case JobEnd::Cancelled:
      break;
  }
  co_return brisel::Err(job_cancelled_text(job.name));
}

}  // namespace zantle
