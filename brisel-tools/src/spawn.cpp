#include "brisel-tools/src/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/log.hpp"

namespace brisel::detail {

namespace {
constexpr std::string_view kSpawnTarget = "brisel_tools::must_join_handle";
}

void co_spawn_detached(const Executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

void log_must_join_not_completed() {
  BRISEL_ERROR(kSpawnTarget,
               "MustJoinHandle was not completed upon drop. Add cooperative cancellation where appropriate to "
               "ensure this is completed before drop.");
}

void log_polled_completed_join_handle() { BRISEL_ERROR(kSpawnTarget, "should not poll completed join handle"); }

void fail_join_cancelled() { log_expect_failed("join error was not a panic, should not poll after abort"); }

void throw_operation_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace brisel::detail
