#pragma once
// Four reads of one job at once: all four run to their end (one failing does not cut the others
// short) and their outcomes come back in position order.
#include <array>
#include <cstddef>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantle::mailbox {

// `read(i)` makes the read of position i. (The reads are made here rather than passed in: g++ 12
// destroys awaitables held in a temporary array across a co_await twice.)
template <class T>
boost::asio::awaitable<std::array<T, 4>> join_four(std::function<boost::asio::awaitable<T>(std::size_t)> read) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto start = [&](std::size_t i) { return asio::co_spawn(executor, read(i), asio::deferred); };
  auto [order, e0, r0, e1, r1, e2, r2, e3, r3] =
      co_await asio::experimental::make_parallel_group(start(0), start(1), start(2), start(3))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const auto& e : {e0, e1, e2, e3}) {
    if (e) std::rethrow_exception(e);
  }
  co_return std::array<T, 4>{std::move(r0), std::move(r1), std::move(r2), std::move(r3)};
}

}  // namespace zantle::mailbox
