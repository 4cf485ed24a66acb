#include "brisel-tools/src/resume_here.hpp"
#include "brisel-tools/src/timeout.hpp"

#include "brisel-tools/src/wait_node.hpp"

#include <chrono>
#include <exception>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::detail {
namespace {

// The sides run on a strand of their own (two children, or one child and a stop token); the
// first to finish decides, the other is cancelled and awaited. A cancellation of the caller cancels both, awaits both, and ends as
// operation_aborted. Whatever a side produces goes to state it shares with the caller (see
// store_into), never into a frame. (Built on plain co_spawn: Asio's parallel group and
// cross-executor co_spawn cancellation both race on a multi-threaded runtime.)
struct RaceState {
  std::mutex mutex;
  int first = -1;
  std::exception_ptr first_error;
  bool done[2] = {false, false};
  std::shared_ptr<boost::asio::cancellation_signal> signals[2];
  std::shared_ptr<WaitNode> waiter;
};

// The strand a race runs its sides on. Its hand-offs (a side's start, each turn of the strand, the
// release of a side's signal) are queued as continuations: made on a runtime thread they go to
// that thread's queue, to run once its current handler returns, instead of waking an idle thread
// of the runtime to run them (a context switch each, most of what a bounded operation added). The
// order of work on the strand is unchanged; work made elsewhere is posted as before.
boost::asio::any_io_executor race_strand(const boost::asio::any_io_executor& ex) {
  return boost::asio::make_strand(boost::asio::prefer(ex, boost::asio::execution::relationship.continuation));
}

void spawn_child(const boost::asio::any_io_executor& strand, const std::shared_ptr<RaceState>& st, int i,
                 boost::asio::awaitable<void> op) {
  boost::asio::co_spawn(
      strand, std::move(op),
      boost::asio::bind_cancellation_slot(st->signals[i]->slot(), [st, i, strand](std::exception_ptr e) {
        // The spawn machinery still touches the slot after this returns: keep the signal a while.
        boost::asio::defer(strand, [keep = st->signals[i]] {});
        std::shared_ptr<WaitNode> wake;
        {
          std::lock_guard lock(st->mutex);
          st->done[i] = true;
          if (st->first < 0) {
            st->first = i;
            st->first_error = e;
          }
          wake = std::move(st->waiter);
        }
        // The side's last act on this thread: the race resumes here once it returns.
        const ResumeHere here;
        if (wake) wake->wake();
      }));
}

bool a_side_ended(const RaceState& s) { return s.first >= 0; }
bool both_sides_ended(const RaceState& s) { return s.done[0] && s.done[1]; }

// A node to park on until `pred` holds, or nothing when it holds already.
std::shared_ptr<WaitNode> arm(RaceState& st, bool (*pred)(const RaceState&)) {
  auto node = WaitNode::make();
  std::lock_guard lock(st.mutex);
  if (pred(st)) return nullptr;
  st.waiter = node;
  return node;
}

// Stops whatever side still runs and awaits both; true when a cancellation of the caller came
// meanwhile (it is only remembered: nothing returns before both sides have ended).
boost::asio::awaitable<bool> stop_and_await_sides(boost::asio::any_io_executor strand, std::shared_ptr<RaceState> st) {
  // The emit runs on the strand, serialised with the children.
  boost::asio::dispatch(strand, [st] {
    for (int i = 0; i < 2; ++i) {
      bool running;
      {
        std::lock_guard lock(st->mutex);
        running = !st->done[i];
      }
      if (running && st->signals[i]) st->signals[i]->emit(boost::asio::cancellation_type::terminal);
    }
  });
  bool cancelled = false;
  for (;;) {
    auto node = arm(*st, &both_sides_ended);
    if (!node) break;
    bool woken = false;
    try {
      woken = co_await node->wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    if (!woken) {
      cancelled = true;
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
  co_return cancelled;
}

boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> primary, boost::asio::awaitable<void> bound) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor strand = race_strand(ex);
  auto st = std::make_shared<RaceState>();
  st->signals[0] = std::make_shared<boost::asio::cancellation_signal>();
  st->signals[1] = std::make_shared<boost::asio::cancellation_signal>();
  spawn_child(strand, st, 0, std::move(primary));
  spawn_child(strand, st, 1, std::move(bound));
  // From here on the race never ends before both sides have: a side may write into state its
  // caller reads, or hold references into the caller's frame. A cancellation of the caller still
  // pending when a co_await begins refuses that co_await at once (operation_aborted), so every
  // wait below is an async operation co_awaited directly inside a try, or is preceded by taking
  // what is pending, and a refusal counts as the cancellation it stands for.
  bool cancelled = false;
  // Until a side ends; a cancellation of the caller stops both sides at once (a task group that
  // races a long operation against a token must not wait for either to end on its own).
  while (!cancelled) {
    auto node = arm(*st, &a_side_ended);
    if (!node) break;
    bool woken = false;
    try {
      woken = co_await node->wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    if (!woken) {
      cancelled = true;
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
  // A cancellation of the caller that came after the wake that ended the wait above, before this
  // frame resumed, is still pending: it would refuse the co_await of stop_and_await_sides at once
  // and the race would end with its sides still running. Taken here, it counts as the
  // cancellation it stands for (this_coro queries are never refused).
  const auto pending = co_await boost::asio::this_coro::cancellation_state;
  if (pending.cancelled() != boost::asio::cancellation_type::none) {
    cancelled = true;
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
  auto stopping = stop_and_await_sides(strand, st);
  if (co_await std::move(stopping)) cancelled = true;
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (st->first == 0 && st->first_error) std::rethrow_exception(st->first_error);
  co_return static_cast<std::size_t>(st->first);
}

// The race against a token, with the operation as its only task: the race parks on the token
// itself (side 1 is the token), so the bound costs no task of its own and no unwinding when the
// operation wins, which it does for nearly every message a node handles. Ends as race() does.
boost::asio::awaitable<std::size_t> race_token(StopToken token, boost::asio::awaitable<void> primary) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor strand = race_strand(ex);
  auto st = std::make_shared<RaceState>();
  st->signals[0] = std::make_shared<boost::asio::cancellation_signal>();
  st->done[1] = true;
  spawn_child(strand, st, 0, std::move(primary));
  bool cancelled = false;
  while (!cancelled) {
    auto node = arm(*st, &a_side_ended);
    if (!node) break;
    // The same node waits for the operation and for the token; a token that has fired decides
    // unless the operation ended first.
    if (!park_on_stop_token(token, node)) {
      std::lock_guard lock(st->mutex);
      if (st->first < 0) st->first = 1;
      st->waiter.reset();
      break;
    }
    bool woken = false;
    try {
      woken = co_await node->wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
    }
    unpark_from_stop_token(token, node);
    if (!woken) {
      cancelled = true;
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
  // A cancellation still pending here is taken as in race().
  const auto pending = co_await boost::asio::this_coro::cancellation_state;
  if (pending.cancelled() != boost::asio::cancellation_type::none) {
    cancelled = true;
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  // Named steps: g++ 12 mishandles some temporaries inside a co_await expression.
  auto stopping = stop_and_await_sides(strand, st);
  if (co_await std::move(stopping)) cancelled = true;
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (st->first == 0 && st->first_error) std::rethrow_exception(st->first_error);
  co_return static_cast<std::size_t>(st->first);
}

// A timer stopped because the operation won ends without an exception: that is the usual way a
// deadline race ends, and unwinding it each time costs more than the wait itself.
boost::asio::awaitable<void> wait_timer(boost::asio::any_io_executor ex, std::uint32_t ms) {
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
  auto waited = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)co_await std::move(waited);
}

}  // namespace

boost::asio::awaitable<bool> run_with_deadline(std::uint32_t ms, boost::asio::awaitable<void> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await race(std::move(op), wait_timer(ex, ms)) == 0;
}

boost::asio::awaitable<bool> run_until_stopped(StopToken token, boost::asio::awaitable<void> op) {
  if (token.stop_requested()) co_return false;
  co_return co_await race_token(std::move(token), std::move(op)) == 0;
}

}  // namespace brisel::detail
