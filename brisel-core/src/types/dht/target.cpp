/*
 * Prints a target by handing whichever key it holds to that key's debug_form.
 */
#include "brisel-core/src/types/dht/target.hpp"

#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

std::string target_debug_form(const Target& target) {
  return std::visit([](const auto& k) { return debug_form(k); }, target);
}

}  // namespace brisel
