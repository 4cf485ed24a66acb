#pragma once
// Where a watcher's notifications go: a node, or a private route.
#include <string>
#include <variant>

#include "brisel-core/src/types/typed_keys.hpp"

namespace brisel {

using Target = std::variant<NodeId, RouteId>;

// "NodeId(<base64>)" or "RouteId(<base64>)".
std::string target_debug_form(const Target& target);

}  // namespace brisel
