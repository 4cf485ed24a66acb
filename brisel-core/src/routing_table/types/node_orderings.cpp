/*
 * Compares two ids by their distances to one shared key.
 */
#include "brisel-core/src/routing_table/types/node_orderings.hpp"

namespace brisel {

bool order_bare_ids_by_distance(ByteView a, ByteView b, ByteView key) { return distance(a, key) < distance(b, key); }

}  // namespace brisel
