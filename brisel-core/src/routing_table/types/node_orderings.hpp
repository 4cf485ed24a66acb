#pragma once
// The orders the node's searches, fanouts and transactions sort nodes in (by XOR distance to a
// key, by a count then that distance), and a node's id of one crypto kind. They live with the
// routing table's vocabulary so that the storage manager can use them too.
#include <cstddef>
#include <optional>

#include "brisel-core/src/routing_table/types/hash_coordinate.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

// The node's id of that kind, copied from any node handle with `node_ids()` (a node reference
// takes its entry's read lock only while it copies them); none when it has no id of that kind.
template <class Node>
std::optional<NodeId> node_id_of_kind(const Node& node, const CryptoKind& kind) {
  return typed_key_group_get(node.node_ids(), kind);
}

// True when `a` comes first: the smaller XOR distance to the target key (a strict order, so a
// stable sort keeps equally distant items as they were).
bool order_bare_ids_by_distance(ByteView a, ByteView b, ByteView key);
inline bool order_bare_ids_by_distance(ByteView a, ByteView b, const HashCoordinate& key) {
  return order_bare_ids_by_distance(a, b, key.value.view());
}
// The id nearer the target key (a coordinate, a record key) first.
template <class Tag>
bool order_by_distance_to_key(const NodeId& a, const NodeId& b, const CryptoTyped<BareKey<Tag>>& key) {
  return order_bare_ids_by_distance(a.value.view(), b.value.view(), key.value.view());
}
// The larger count first; equal counts as order_by_distance_to_key.
template <class Tag>
bool order_by_count_then_distance(std::size_t count_a, const NodeId& a, std::size_t count_b, const NodeId& b,
                                  const CryptoTyped<BareKey<Tag>>& key) {
  if (count_a != count_b) return count_a > count_b;
  return order_by_distance_to_key(a, b, key);
}

}  // namespace brisel
