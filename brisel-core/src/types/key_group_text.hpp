#pragma once
// Text forms of key groups and node lists, as they appear in logs and messages.
#include <string>
#include <vector>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

// "[" members' typed key texts joined by "," "]"; an empty group is "[]".
template <class Typed>
std::string typed_key_group_display(const CryptoTypedGroup<Typed>& group) {
  std::string out = "[";
  for (std::size_t i = 0; i < group.items.size(); ++i) {
    if (i) out += ',';
    out += typed_key_display(group.items[i]);
  }
  return out + "]";
}

// "nodes:" and a line feed, then one node id text per line, no line feed after the last.
std::string node_list_display(const std::vector<NodeId>& nodes);

// A group's diagnostic form: "<Name> { items: [<member forms>] }" (secret members by name only).
template <class Typed>
std::string typed_key_group_debug(std::string_view group_name, const CryptoTypedGroup<Typed>& group,
                                  bool alternate = false) {
  return DebugStruct(group_name, alternate).field_debug("items", group.items).finish();
}

}  // namespace brisel
