#pragma once
// The peers this node reached last: the node id of each with the flow last used to reach it, at
// most 64, the least recently touched leaving first. The network state lists them.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "brisel-core/src/network_manager/types/flow.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

inline constexpr std::size_t kRecentPeersCapacity = 64;

class RecentPeers {
 public:
  explicit RecentPeers(std::size_t capacity = kRecentPeersCapacity) : capacity_(capacity) {}

  // Makes the peer the most recent one, with this flow.
  void touch(const NodeId& id, const Flow& flow);
  // Visits the peers from the least to the most recently touched: `current` gives the flow to list
  // for one, or nothing to drop it from the cache. Runs under the cache's mutex.
  std::vector<std::pair<NodeId, Flow>> list(const std::function<std::optional<Flow>(const NodeId&)>& current);
  std::size_t size() const;

 private:
  using Order = std::list<std::pair<NodeId, Flow>>;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  Order order_;
  std::map<NodeId, Order::iterator> index_;
};

}  // namespace brisel
