#pragma once
// A FindNode caller for discovery tests: answers per destination node id from a script (peer
// lists, network outcomes or RPC errors) and records every question.
#include <map>
#include <mutex>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/find_node_call.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"

namespace brisel::testing {

struct FindNodeScript {
  std::mutex mutex;
  using Answer = Result<NetworkResult<std::vector<PeerInfoPtr>>, RPCError>;
  // By the destination's BRS0 id; an unscripted node answers with no peers.
  std::map<NodeId, Answer> answers;
  // (destination, coordinate) of every question, in order.
  std::vector<std::pair<NodeId, HashCoordinate>> questions;
};

class ScriptedFindNodeCaller final : public BriselComponent, public FindNodeCallAPI {
 public:
  ScriptedFindNodeCaller(const BriselComponentRegistry& r, std::shared_ptr<FindNodeScript> s)
      : BriselComponent(r), script_(std::move(s)) {}
  std::string_view name() const override { return "RPCProcessor"; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

  boost::asio::awaitable<FindNodeScript::Answer> rpc_call_find_node(const FilteredNodeRef& destination,
                                                                    const HashCoordinate& hash_coordinate,
                                                                    const std::vector<Capability>& capabilities) override;

 private:
  std::shared_ptr<FindNodeScript> script_;
};

}  // namespace brisel::testing
