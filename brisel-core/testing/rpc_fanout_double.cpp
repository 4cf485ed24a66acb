/*
 * Supplies fanout tests with a hand-moved clock and a FindNode answerer. A sleep parks a one-shot
 * sender with its wake time in the shared state, and advance fires those that have come due.
 */
#include "brisel-core/testing/rpc_fanout_double.hpp"

#include "brisel-core/testing/log_capture.hpp"

namespace brisel::testing {

ManualFanoutClock::ManualFanoutClock(Timestamp start) : state_(std::make_shared<State>()) { state_->now = start; }

FanoutClock ManualFanoutClock::clock() const {
  // The closures own the state jointly, so they stay valid after the ManualFanoutClock is gone.
  auto st = state_;
  FanoutClock c;
  c.now = [st] {
    std::lock_guard lock(st->mutex);
    return st->now;
  };
  c.sleep = [st](std::uint32_t ms) -> boost::asio::awaitable<void> {
    auto [sender, receiver] = OneShot<int>::make();
    {
      std::lock_guard lock(st->mutex);
      // Milliseconds become microseconds: sleeping 50 at 1,000,000 is due at 1,050,000. Even a
      // sleep of 0 waits for the next advance.
      st->sleepers.push_back(Sleeper{st->now + std::uint64_t{ms} * 1000, std::move(sender)});
    }
    test_notifier().notify();
    (void)co_await receiver.recv();
  };
  return c;
}

void ManualFanoutClock::advance(TimestampDuration us) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += us;
    for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
      if (it->until <= state_->now) {
        due.push_back(std::move(*it));
        it = state_->sleepers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent after the lock is released, so a woken sleeper can read the clock or sleep again without
  // deadlock.
  for (auto& s : due) (void)s.wake.send(1);
}

Timestamp ManualFanoutClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::size_t ManualFanoutClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

RPCOperationHandler find_node_handler(std::weak_ptr<RPCProcessor> processor,
                                      std::function<std::vector<PeerInfoPtr>()> peers) {
  return [processor, peers](RPCMessage message) -> boost::asio::awaitable<RPCResult<NetworkResult<void>>> {
    // The weak pointer keeps the handler from prolonging the processor's life; peers() is called
    // afresh for each question.
    auto rpc = processor.lock();
    if (!rpc) co_return Err(RPCError::try_again("not started up"));
    auto detail = RPCOperationFindNodeA::create(PeerInfoList(peers()));
    if (!detail) co_return Err(std::move(detail.error()));
    RPCAnswer answer{RPCAnswerDetail{std::move(*detail)}};
    co_return co_await rpc->answer(std::move(message), std::move(answer));
  };
}

}  // namespace brisel::testing
