#pragma once
// An unordered set of child operations driven side by side on one executor (a strand, for the
// bus and the deferred processor), each cancellable.
#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/runtime.hpp"

namespace brisel::detail {

class TaskGroup {
 public:
  explicit TaskGroup(Executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(boost::asio::awaitable<void> op);
  // Completes when every child has ended (at once when there is none). Children's failures are
  // collected; the first one is rethrown by rethrow_first_failure().
  boost::asio::awaitable<void> wait_all();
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
