#pragma once
// What a node reports of itself in a status exchange (nothing yet), as the RPC coders read it and
// the routing table records it per routing domain: one type for both.

namespace brisel {

struct NodeStatus {
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

}  // namespace brisel
