#pragma once
// Runs a blocking DNS or name lookup on a thread of its own in the calling thread's network
// namespace: the node's sockets live in that namespace, and so must its lookups.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel {

// The node's sockets live in its namespace, and so must its DNS queries: a thread of the shared
// blocking pool would query from the host's namespace.
template <class R>
boost::asio::awaitable<R> run_in_caller_namespace(std::function<R()> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  const int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  auto initiation = [fd, executor, work = std::move(work)](auto handler) mutable {
    auto guard = boost::asio::make_work_guard(executor);
    std::thread([fd, executor, guard = std::move(guard), work = std::move(work), handler = std::move(handler)]() mutable {
      if (fd >= 0) {
        (void)::setns(fd, CLONE_NEWNET);
        ::close(fd);
      }
      R result = work();
      // The work guard travels with the posted handler and is released on the context's own thread:
      // released here, after the post, it could outlive a runtime that the resumed caller tore down.
      boost::asio::post(executor, [handler = std::move(handler), result = std::move(result), guard = std::move(guard)]() mutable {
        std::move(handler)(std::move(result));
        guard.reset();
      });
    }).detach();
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(std::move(initiation),
                                                                                  boost::asio::use_awaitable);
}


}  // namespace brisel
