/*
 * Races one operation against a time limit and a shutdown flag by nesting two waits: run_timed
 * bounds the operation by the limit, and race_backend_job bounds run_timed by a stop token. A
 * detached watch coroutine polls the flag and fires that token. Race and watch share a WatchState,
 * whose done flag tells the watch that the race is over.
 */
#include "src/backend/backend_job.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "brisel-tools/src/sleep.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace zantle {
namespace {

struct WatchState {
  brisel::StopSource source;
  std::atomic<bool> done{false};
};

// Ends as soon as the flag is seen set (20 ms polls), firing the state's source; ends quietly
// once the job is over, so that no watch outlives its job.
boost::asio::awaitable<void> shutdown_watch(std::shared_ptr<WatchState> state, std::shared_ptr<std::atomic<bool>> flag) {
  for (;;) {
    if (state->done.load()) co_return;
    if (flag->load()) {
      state->source = brisel::StopSource();  // replacing fires the tokens of the old one
      co_return;
    }
    co_await brisel::sleep(static_cast<std::uint32_t>(kShutdownPoll.count()));
  }
}

boost::asio::awaitable<void> run_timed(boost::asio::awaitable<void> op, std::chrono::seconds limit, JobDeadline deadline,
                                       std::shared_ptr<bool> in_time) {
  auto running = std::move(op);
  if (deadline) {
    *in_time = co_await brisel::detail::run_until_stopped(deadline(limit), std::move(running));
    co_return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // 25 s becomes 25000 ms; the 32-bit range ends at 4294967295 ms, about 49.7 days. A negative
  // limit takes this branch too and so runs without a limit.
  if (ms < 0 || static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max()) {
    // A limit beyond the timer's range is no limit.
    co_await std::move(running);
    *in_time = true;
    co_return;
  }
  *in_time = co_await brisel::detail::run_with_deadline(static_cast<std::uint32_t>(ms), std::move(running));
}

}  // namespace

boost::asio::awaitable<JobEnd> race_backend_job(const BackendJob& job, boost::asio::awaitable<void> op) {
  // A job without a flag gets a private one that stays false, so the watch needs no null check.
  auto flag = job.shutdown_requested ? job.shutdown_requested : std::make_shared<std::atomic<bool>>(false);
  if (flag->load()) co_return JobEnd::Cancelled;
  auto watch = std::make_shared<WatchState>();
  // Taken before the watch starts: the watch replaces the source, and a token taken after that
  // would belong to the new source and miss the stop.
  const brisel::StopToken stop = watch->source.token();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, shutdown_watch(watch, flag), boost::asio::detached);
  auto in_time = std::make_shared<bool>(false);
  auto timed = run_timed(std::move(op), job.timeout, job.deadline, in_time);
  const bool not_stopped = co_await brisel::detail::run_until_stopped(stop, std::move(timed));
  watch->done.store(true);
  // Tested before in_time, which is still false when shutdown cut the operation off and would read
  // as a time-out.
  if (!not_stopped) co_return JobEnd::Cancelled;
  co_return *in_time ? JobEnd::Finished : JobEnd::TimedOut;
}

std::string job_failed_text(std::string_view name, std::string_view error) {
  return fmt::format("{} failed: {}", name, error);
}
std::string job_timed_out_text(std::string_view name, std::chrono::seconds limit) {
  return fmt::format("{} timed out after {}s. The durable local operation remains available for retry.", name,
                     limit.count());
}
std::string job_cancelled_text(std::string_view name) {
  return fmt::format("{} cancelled because Brisel shutdown was requested.", name);
}

}  // namespace zantle
