#pragma once
// A node reference kept together with the connection it was reached over, for as long as that
// connection is still live.
#include <cstdint>
#include <optional>

#include "brisel-core/src/network_manager/connection_table.hpp"
#include "brisel-core/src/routing_table/node_ref.hpp"

namespace brisel {

struct NodeRefWithConnection {
  NodeRef node_ref;
  std::uint64_t connection_id = 0;
};

// The pair when the table still holds the connection (which becomes its most recently used);
// otherwise nothing, and the node reference is released.
std::optional<NodeRefWithConnection> node_ref_with_live_connection(ConnectionTable& table, NodeRef node_ref,
                                                                   std::uint64_t connection_id);

}  // namespace brisel
