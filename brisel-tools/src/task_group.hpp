#pragma once
// An unordered set of child operations driven side by side on one executor, each cancellable. On
// a strand (the bus, the deferred processor) the children share it; on an executor that several
// threads run, each child gets a strand of its own, where its stop is emitted.
#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/runtime.hpp"

namespace boost::asio {
class cancellation_signal;
}

namespace brisel::detail {

class TaskGroup {
 public:
  explicit TaskGroup(Executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(boost::asio::awaitable<void> op);
  // The same, with the caller's signal as the child's cancellation: the caller may emit on it
  // too (to stop one wait of the child, which then goes on), under the rule cancel_all keeps:
  // only on the child's executor, and only while the child runs.
  void spawn(boost::asio::awaitable<void> op, std::shared_ptr<boost::asio::cancellation_signal> signal);
  // Completes when every child has ended (at once when there is none). Children's failures are
  // collected; the first one is rethrown by rethrow_first_failure().
  boost::asio::awaitable<void> wait_all();
  // Completes when every child has ended, even when the caller is cancelled meanwhile; the
  // cancellation is reported (operation_aborted) only once the last one has ended. For children
  // whose work runs on other threads and must not outlive the caller. On a cancellation the
  // children are asked to stop (as by cancel_all) when `stop_children` is set; else they run on.
  boost::asio::awaitable<void> finish_all(bool stop_children = false);
  // Asks every running child to stop at its current wait. Call from the group's executor.
  void cancel_all();
  std::size_t size() const;
  void rethrow_first_failure();

  struct State;

 private:
  Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace brisel::detail
