/*
 * Builds the node list text, writing line feeds between entries; an empty list gives the heading
 * alone.
 */
#include "brisel-core/src/types/key_group_text.hpp"

namespace brisel {

std::string node_list_display(const std::vector<NodeId>& nodes) {
  std::string out = "nodes:\n";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += '\n';
    out += typed_key_display(nodes[i]);
  }
  return out;
}

}  // namespace brisel
