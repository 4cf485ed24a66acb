#pragma once
// Stand-ins for the operations the node search runs through: a fanout runner with one lane over
// the real fanout queue, timed on an injected clock; a FindNode question handler that names the
// peers a node knows; and a FindNode call over `question`.
#include <memory>
#include <mutex>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/rpc_processor/fanout/fanout_call.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"

namespace brisel::testing {

struct FanoutScript {
  std::mutex mutex;
  // The closest-node search's answer: the seed nodes.
  std::vector<RPCNodeRefPtr> seeds;
  int runs = 0;
  int calls = 0;
  // Calls whose outcome the fanout has taken in (a test may move the clock only after this).
  int handled = 0;
  // The largest queue length seen.
  std::size_t max_queue_len = 0;
};

class OneLaneFanoutRunner final : public BriselComponent, public FanoutRunner {
 public:
  OneLaneFanoutRunner(const BriselComponentRegistry& r, std::pair<std::shared_ptr<FanoutScript>, MonotonicClock> s)
      : BriselComponent(r), script_(std::move(s.first)), clock_(std::move(s.second)) {}
  std::string_view name() const override { return "OneLaneFanoutRunner"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  boost::asio::awaitable<RPCResult<FanoutResult>> run(FanoutCall call, StopToken stop, bool unthrottled) override;

 private:
  std::shared_ptr<FanoutScript> script_;
  MonotonicClock clock_;
};

// FindNode over `question` and `wait_for_reply`: the peers of the answer.
boost::asio::awaitable<RPCResult<NetworkResult<std::vector<PeerInfoPtr>>>> rpc_test_find_node(
    RPCProcessor& processor, Destination destination, NodeId node_id, std::vector<Capability> capabilities);

// Answers FindNodeQ with `peers()`.
RPCOperationHandler find_node_handler(std::weak_ptr<RPCProcessor> processor,
                                      std::function<std::vector<PeerInfoPtr>()> peers);

}  // namespace brisel::testing
