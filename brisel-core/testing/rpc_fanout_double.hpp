#pragma once
// Stand-ins for what fanouts run on in tests: a clock the test moves, whose sleeps end when it
// passes them; and a FindNode handler that answers with the peers a test names.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel::testing {

class ManualFanoutClock {
 public:
  explicit ManualFanoutClock(Timestamp start = 1'000'000);
  FanoutClock clock() const;
  // Moves the clock and ends every sleep it passes.
  void advance(TimestampDuration us);
  Timestamp now() const;
  // Sleeps started and not yet ended (cancelled ones included until the clock passes them).
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    Timestamp until;
    OneShot<int>::Sender wake;
  };
  struct State {
    mutable std::mutex mutex;
    Timestamp now = 0;
    std::vector<Sleeper> sleepers;
  };
  std::shared_ptr<State> state_;
};

// Answers FindNodeQ with `peers()`.
RPCOperationHandler find_node_handler(std::weak_ptr<RPCProcessor> processor,
                                      std::function<std::vector<PeerInfoPtr>()> peers);

}  // namespace brisel::testing
