#include "brisel-core/src/network_manager/node_usage.hpp"

namespace brisel {

void release_node_usage(NodeUsageCounts& table, const NodeId& node_id, std::uint64_t n) {
  auto it = table.find(node_id);
  if (it == table.end()) return;
  auto& count = it->second;
  std::uint64_t c = count.load();
  // Another thread may change the count between the read and the swap: retry with what it left.
  while (!count.compare_exchange_weak(c, c < n ? 0 : c - n)) {
  }
}

}  // namespace brisel
