#include "brisel-core/testing/scripted_find_node.hpp"

namespace brisel::testing {

boost::asio::awaitable<FindNodeScript::Answer> ScriptedFindNodeCaller::rpc_call_find_node(
    const FilteredNodeRef& destination, const HashCoordinate& hash_coordinate, const std::vector<Capability>&) {
  const NodeId id = destination.node_ref.best_node_id();
  std::lock_guard lock(script_->mutex);
  script_->questions.emplace_back(id, hash_coordinate);
  auto it = script_->answers.find(id);
  if (it == script_->answers.end()) co_return NetworkResult<std::vector<PeerInfoPtr>>::value({});
  co_return it->second;
}

}  // namespace brisel::testing
