#include "brisel-core/src/node/node_contact.hpp"

#include <utility>

namespace brisel {

std::optional<NodeRefWithConnection> node_ref_with_live_connection(ConnectionTable& table, NodeRef node_ref,
                                                                   std::uint64_t connection_id) {
  // A stream flow is live only while the table holds its connection.
  if (!table.touch_connection_by_id(connection_id)) return std::nullopt;  // `node_ref` goes here
  return NodeRefWithConnection{std::move(node_ref), connection_id};
}

}  // namespace brisel
