#pragma once
// Per-node usage counts of the send and RPC paths: a table of atomic counts by node id, and the
// release that every usage guard performs when it ends.
#include <atomic>
#include <cstdint>
#include <map>

#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

// Entries are added under the table's own rules; only the counts change concurrently.
using NodeUsageCounts = std::map<NodeId, std::atomic<std::uint64_t>>;

// Lowers the node's count by n, to 0 at the least; a node without a count is left alone and no
// entry is ever removed here.
void release_node_usage(NodeUsageCounts& table, const NodeId& node_id, std::uint64_t n);

}  // namespace brisel
