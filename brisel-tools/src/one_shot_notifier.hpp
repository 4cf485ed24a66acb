#pragma once
// A signal that fires once: every task waiting on it is woken, and a wait that begins after it
// fired completes at once. The interval loop waits on one for its stop.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace brisel {

namespace detail {
class WaitNode;
}

class OneShotNotifier : public std::enable_shared_from_this<OneShotNotifier> {
  struct Private {};

 public:
  explicit OneShotNotifier(Private) {}
  // Unfired, with no waiters.
  static std::shared_ptr<OneShotNotifier> create();

  // Sets the fired flag and wakes every waiting task; a second fire finds the flag set and wakes
  // nothing.
  void fire();
  bool fired() const;
  // Completes once the notifier has fired (at once when it already has). A cancelled wait leaves
  // the waiting list and ends with operation_aborted.
  boost::asio::awaitable<void> wait();
  // How many waits are parked.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters_;
};

}  // namespace brisel
