#include "brisel-tools/src/timeout.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::detail {
namespace {

// Races two operations; the index of the one that finished first. The other is cancelled and
// awaited. An exception of `primary` is rethrown when it finished first.
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> primary, boost::asio::awaitable<void> bound) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, e1, e2] = co_await boost::asio::experimental::make_parallel_group(
                             boost::asio::co_spawn(ex, std::move(primary), boost::asio::deferred),
                             boost::asio::co_spawn(ex, std::move(bound), boost::asio::deferred))
                             .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return 0;
  }
  // The bound completed. If it failed by its own cancellation, that means our caller is being
  // cancelled; let that propagate.
  (void)e2;
  co_return 1;
}

}  // namespace

boost::asio::awaitable<bool> run_with_deadline(std::uint32_t ms, boost::asio::awaitable<void> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = [](boost::asio::any_io_executor e, std::uint32_t m) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(e, std::chrono::milliseconds(m));
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  co_return co_await race(std::move(op), timer(ex, ms)) == 0;
}

boost::asio::awaitable<bool> run_until_stopped(StopToken token, boost::asio::awaitable<void> op) {
  if (token.stop_requested()) {
    co_return false;
  }
  auto waiter = [](StopToken t) -> boost::asio::awaitable<void> { co_await t.wait(); };
  co_return co_await race(std::move(op), waiter(std::move(token))) == 0;
}

}  // namespace brisel::detail
