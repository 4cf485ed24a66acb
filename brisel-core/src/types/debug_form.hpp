#pragma once
// The node's printable forms use the framework's structured printer; this adds the form of the
// enumeration bit sets: "EnumSet(UDP | TCP)", "EnumSet()" when empty.
#include <string>

#include "brisel-core/src/types/enum_set.hpp"
#include "brisel-tools/src/debug_form.hpp"

namespace brisel {

template <class E, std::uint8_t Mask>
std::string debug_form(const EnumSet<E, Mask>& set, bool alternate = false) {
  std::string out = "EnumSet(";
  bool first = true;
  for (unsigned i = 0; i < 8; ++i) {
    const auto e = static_cast<E>(i);
    if ((Mask & (1u << i)) == 0 || !set.contains(e)) continue;
    if (!first) out += " | ";
    first = false;
    out += debug_value(e, alternate);
  }
  return out + ")";
}

}  // namespace brisel
