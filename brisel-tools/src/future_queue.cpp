#include "brisel-tools/src/future_queue.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {

namespace {

// What the run and its operations share: how many are unfinished, and the run's parked wait.
struct FutureQueueState {
  std::mutex mutex;
  std::size_t unfinished = 0;
  std::size_t finished_unseen = 0;
  std::shared_ptr<detail::WaitNode> waiter;
};

boost::asio::awaitable<void> run_queued_future(boost::asio::awaitable<void> op, std::shared_ptr<FutureQueueState> state) {
  struct Done {
    std::shared_ptr<FutureQueueState> state;
    ~Done() {
      std::shared_ptr<detail::WaitNode> wake;
      {
        std::lock_guard lock(state->mutex);
        --state->unfinished;
        ++state->finished_unseen;
        wake = std::move(state->waiter);
      }
      if (wake) wake->wake();
    }
  } done{state};
  try {
    co_await std::move(op);
  } catch (const boost::system::system_error&) {
    // A dropped operation ends as cancelled; the queue runs no failure handling of its own.
  }
}

// Waits until an operation finishes (true) or the stop token fires (false).
boost::asio::awaitable<bool> wait_for_finish(const std::shared_ptr<FutureQueueState>& state, const StopToken& stop) {
  auto node = detail::WaitNode::make();
  {
    std::lock_guard lock(state->mutex);
    if (state->finished_unseen > 0) {
      state->finished_unseen = 0;
      co_return true;
    }
    state->waiter = node;
  }
  auto waited = co_await timeout_at_stop_token(stop, node->wait());
  bool finished = false;
  {
    std::lock_guard lock(state->mutex);
    state->waiter.reset();
    finished = state->finished_unseen > 0;
    state->finished_unseen = 0;
  }
  // An operation that finished on the same signal counts before the stop.
  co_return finished || (waited && *waited);
}

// Ends a stopped run: operations that finish on the same signal get one turn, the rest are dropped.
boost::asio::awaitable<void> drop_unfinished(detail::TaskGroup& group) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  group.cancel_all();
  co_await group.finish_all();
}

}  // namespace

boost::asio::awaitable<void> run_future_stream_queue(FutureStream next, std::size_t limit, StopToken stop) {
  if (limit == 0) limit = 1;
  auto state = std::make_shared<FutureQueueState>();
  detail::TaskGroup group(co_await boost::asio::this_coro::executor);
  bool ended = false;
  for (;;) {
    for (;;) {
      if (ended || stop.stop_requested()) break;
      {
        std::lock_guard lock(state->mutex);
        if (state->unfinished >= limit) break;
      }
      auto op = co_await next();
      if (!op) {
        ended = true;
        break;
      }
      {
        std::lock_guard lock(state->mutex);
        ++state->unfinished;
      }
      group.spawn(run_queued_future(std::move(*op), state));
    }
    {
      std::lock_guard lock(state->mutex);
      if (ended && state->unfinished == 0) break;
    }
    if (!co_await wait_for_finish(state, stop)) {
      co_await drop_unfinished(group);
      co_return;
    }
  }
  co_await group.finish_all();
}

boost::asio::awaitable<void> run_future_queue(std::vector<boost::asio::awaitable<void>> futures, std::size_t limit,
                                              StopToken stop) {
  auto items = std::make_shared<std::vector<boost::asio::awaitable<void>>>(std::move(futures));
  auto position = std::make_shared<std::size_t>(0);
  FutureStream next = [items, position]() -> boost::asio::awaitable<std::optional<boost::asio::awaitable<void>>> {
    if (*position >= items->size()) co_return std::nullopt;
    co_return std::move((*items)[(*position)++]);
  };
  co_await run_future_stream_queue(std::move(next), limit, std::move(stop));
}

}  // namespace brisel
