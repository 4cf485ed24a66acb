#include "brisel-tools/src/sleep.hpp"

#include <chrono>

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel {

boost::asio::awaitable<void> sleep(std::uint32_t ms) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (ms == 0) {
    // A yield: the task goes to the back of the runtime's queue, behind what is ready. As a
    // continuation it stays on this thread's queue instead of waking an idle runtime thread to
    // resume it there (a context switch per yield).
    co_await boost::asio::defer(ex, boost::asio::use_awaitable);
    co_return;
  }
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace brisel
