#pragma once
// fmt support for enums whose text is fixed: "{}" writes the plain text, "{:#}" the alternate one,
// and any width, fill or alignment in the format spec is read and ignored (the text is never
// padded).
#include <string_view>

#include <fmt/format.h>

namespace brisel {

template <class E, std::string_view (*Plain)(E), std::string_view (*Alternate)(E)>
struct EnumTextFormatter {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    for (; it != ctx.end() && *it != '}'; ++it) {
      if (*it == '#') alternate = true;
    }
    return it;
  }
  auto format(E value, fmt::format_context& ctx) const {
    const std::string_view text = alternate ? Alternate(value) : Plain(value);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace brisel
