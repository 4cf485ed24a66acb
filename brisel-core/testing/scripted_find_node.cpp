#include "brisel-core/testing/scripted_find_node.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisel::testing {

boost::asio::awaitable<FindNodeScript::Answer> ScriptedFindNodeCaller::rpc_call_find_node(
    const FilteredNodeRef& destination, const HashCoordinate& hash_coordinate, const std::vector<Capability>& capabilities) {
  const NodeId id = destination.node_ref.best_node_id();
  bool hang = false;
  {
    std::lock_guard lock(script_->mutex);
    script_->questions.emplace_back(id, hash_coordinate);
    script_->capabilities.push_back(capabilities);
    hang = script_->silent && script_->silent(id, hash_coordinate);
    if (!hang) {
      auto it = script_->answers.find(id);
      if (it == script_->answers.end()) co_return NetworkResult<std::vector<PeerInfoPtr>>::value({});
      co_return it->second;
    }
  }
  // A peer that never answers: only a cancellation ends the wait.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  co_await never.async_wait(boost::asio::use_awaitable);
  co_return NetworkResult<std::vector<PeerInfoPtr>>::timeout();
}

}  // namespace brisel::testing
