#pragma once
// Runs a set of operations at once and handles each result on the caller's task as soon as its
// operation completes, not after the slowest one.
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

// Runs every operation at once and hands each result to `on_result` as it arrives, on the
// caller's task. When `on_result` answers false the operations still running are cancelled and
// awaited to their end, and their results are not handed on. An operation (or `on_result`) that
// throws stops the others the same way; its exception then comes out of this call.
template <class T, class F>
boost::asio::awaitable<void> run_each_as_it_arrives(std::vector<boost::asio::awaitable<T>> ops, F on_result) {
  struct Arrived {
    std::mutex mutex;
    std::vector<T> ready;
    std::size_t pending = 0;
    std::exception_ptr failure;
    std::shared_ptr<detail::WaitNode> waiter;
  };
  auto arrived = std::make_shared<Arrived>();
  arrived->pending = ops.size();
  detail::TaskGroup group(co_await boost::asio::this_coro::executor);
  for (auto& op : ops) {
    group.spawn([](boost::asio::awaitable<T> o, std::shared_ptr<Arrived> a) -> boost::asio::awaitable<void> {
      std::optional<T> r;
      std::exception_ptr failure;
      try {
        r.emplace(co_await std::move(o));
      } catch (...) {
        failure = std::current_exception();
      }
      std::shared_ptr<detail::WaitNode> wake;
      {
        std::lock_guard lock(a->mutex);
        if (r) {
          a->ready.push_back(std::move(*r));
        } else if (!a->failure) {
          a->failure = failure;
        }
        --a->pending;
        wake = std::exchange(a->waiter, nullptr);
      }
      if (wake) wake->wake();
    }(std::move(op), arrived));
  }
  // A cancellation of the caller still pending when a co_await begins refuses it at once: the
  // wait for results is taken inside a try, and what is pending is taken before the operations
  // are stopped and awaited, so this call never ends with one of them still running.
  bool cancelled = false;
  bool stop = false;
  std::exception_ptr failure;
  for (;;) {
    std::vector<T> batch;
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(arrived->mutex);
      batch = std::exchange(arrived->ready, {});
      failure = arrived->failure;
      if (batch.empty() && !failure) {
        if (arrived->pending == 0) break;
        node = detail::WaitNode::make();
        arrived->waiter = node;
      }
    }
    if (node) {
      bool woken = false;
      try {
        woken = co_await node->wait();
      } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
      }
      if (!woken) {
        // The caller is cancelled: so are the operations, which end before this call does.
        cancelled = true;
        break;
      }
      continue;
    }
    bool go_on = true;
    for (auto& r : batch) {
      try {
        go_on = on_result(std::move(r));
      } catch (...) {
        failure = std::current_exception();
        go_on = false;
      }
      if (!go_on) break;
    }
    if (!go_on || failure) {
      stop = true;
      break;
    }
  }
  const auto pending = co_await boost::asio::this_coro::cancellation_state;
  if (cancelled || pending.cancelled() != boost::asio::cancellation_type::none) {
    cancelled = true;
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  if (cancelled || stop) group.cancel_all();
  co_await group.finish_all();
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brisel
