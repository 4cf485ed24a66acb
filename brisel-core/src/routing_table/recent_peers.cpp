#include "brisel-core/src/routing_table/recent_peers.hpp"

namespace brisel {

void RecentPeers::touch(const NodeId& id, const Flow& flow) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->second = flow;
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.emplace_back(id, flow);
  index_.emplace(id, std::prev(order_.end()));
  if (order_.size() > capacity_) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

std::vector<std::pair<NodeId, Flow>> RecentPeers::list(
    const std::function<std::optional<Flow>(const NodeId&)>& current) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<NodeId, Flow>> out;
  for (auto it = order_.begin(); it != order_.end();) {
    if (auto flow = current(it->first)) {
      out.emplace_back(it->first, std::move(*flow));
      ++it;
    } else {
      index_.erase(it->first);
      it = order_.erase(it);
    }
  }
  return out;
}

std::size_t RecentPeers::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace brisel
