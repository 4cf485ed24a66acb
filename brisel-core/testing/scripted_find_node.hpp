#pragma once
// A FindNode caller for discovery tests: answers per destination node id from a script (peer
// lists, network outcomes or RPC errors) and records every question.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "brisel-core/src/component.hpp"
#include "brisel-core/src/routing_table/find_node_call.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"
#include "brisel-core/testing/quiet_component.hpp"

namespace brisel::testing {

struct FindNodeScript {
  std::mutex mutex;
  using Answer = Result<NetworkResult<std::vector<PeerInfoPtr>>, RPCError>;
  // By the destination's BRS0 id; an unscripted node answers with no peers.
  std::map<NodeId, Answer> answers;
  // (destination, coordinate) of every question, in order.
  std::vector<std::pair<NodeId, HashCoordinate>> questions;
  // The capabilities each of those questions asked for, in the same order.
  std::vector<std::vector<Capability>> capabilities;
  // Questions it accepts are never answered (the call waits until it is cancelled); called under
  // the mutex.
  std::function<bool(const NodeId&, const HashCoordinate&)> silent;
};

class ScriptedFindNodeCaller final : public QuietComponent, public FindNodeCallAPI {
 public:
  ScriptedFindNodeCaller(const BriselComponentRegistry& r, std::shared_ptr<FindNodeScript> s)
      : QuietComponent(r, "RPCProcessor"), script_(std::move(s)) {}

  boost::asio::awaitable<FindNodeScript::Answer> rpc_call_find_node(const FilteredNodeRef& destination,
                                                                    const HashCoordinate& hash_coordinate,
                                                                    const std::vector<Capability>& capabilities) override;

 private:
  std::shared_ptr<FindNodeScript> script_;
};

}  // namespace brisel::testing
