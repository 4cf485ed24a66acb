#include "brisel-tools/src/spawn.hpp"

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/prefer_only.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "brisel-tools/src/log.hpp"

namespace brisel::detail {

namespace {
constexpr std::string_view kSpawnTarget = "brisel_tools::must_join_handle";
}

void co_spawn_detached(const Executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

namespace {

// A task of spawn_detached_until_stopped. Everything that touches its cancellation runs on its
// strand: the task itself, the emit a fired token asks for, and the end of the task, so an emit
// never meets the task halfway between two waits or after it has gone.
struct StoppableTask {
  explicit StoppableTask(Executor s) : strand(std::move(s)) {}
  Executor strand;
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

void emit_stop(const std::shared_ptr<StoppableTask>& task) {
  boost::asio::dispatch(task->strand, [task] {
    if (!task->ended) task->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// Binds the token inside the task, so the task's cancellation slot is in place before the first
// emit can come. A token that fires between two waits leaves the cancellation pending: the next
// wait is refused at once.
boost::asio::awaitable<void> run_until_stopped_detached(StopToken stop, boost::asio::awaitable<void> op,
                                                        std::shared_ptr<StoppableTask> task) {
  const StopBinding binding(stop, [task] { emit_stop(task); });
  try {
    co_await std::move(op);
  } catch (...) {
  }
}

}  // namespace

void log_must_join_not_completed() {
  BRISEL_ERROR(kSpawnTarget,
               "MustJoinHandle was not completed upon drop. Add cooperative cancellation where appropriate to "
               "ensure this is completed before drop.");
}

void log_polled_completed_join_handle() { BRISEL_ERROR(kSpawnTarget, "should not poll completed join handle"); }

void fail_join_cancelled() { log_expect_failed("join error was not a panic, should not poll after abort"); }

void throw_operation_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace brisel::detail

namespace brisel {

void spawn_detached_until_stopped(const Executor& on, const StopToken& stop, boost::asio::awaitable<void> op) {
  if (stop.stop_requested()) return;
  // On the caller's strand when that is a plain one (a fanout run's): no hand-off from one strand
  // to another between the task and its caller. Otherwise on a plain strand of its own, not one
  // over the caller's executor: a strand whose hand-offs are continuations (a race's sides run on
  // one) keeps the task on the thread that woke it, behind that thread's next message, and work
  // another thread makes for the task is then not taken by an idle runtime thread; each call's body
  // run that way made a 20-node network's get and set slower.
  const bool on_a_plain_strand =
      is_strand(on) &&
      boost::asio::query(on, boost::asio::execution::prefer_only<boost::asio::execution::relationship_t::continuation_t>(
                                 boost::asio::execution::relationship.continuation)) !=
          boost::asio::execution::relationship.continuation;
  Executor strand_of_task = on_a_plain_strand ? on : Executor(boost::asio::make_strand(current_executor()));
  auto task = std::make_shared<detail::StoppableTask>(std::move(strand_of_task));
  auto strand = task->strand;
  boost::asio::co_spawn(strand, detail::run_until_stopped_detached(stop, std::move(op), task),
                        boost::asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                          task->ended = true;
                          // The spawn machinery still touches the slot after this returns.
                          boost::asio::defer(task->strand, [keep = task] {});
                        }));
}

}  // namespace brisel
