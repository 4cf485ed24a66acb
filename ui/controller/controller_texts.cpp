/*
 * Checks bytes for valid UTF-8 before copying them into an owned string, so malformed input yields
 * nothing.
 */
#include "ui/controller/controller_texts.hpp"

#include "brisel-tools/src/utf8.hpp"

namespace zantle::ui::texts {

std::optional<std::string> text_from_utf8(std::span<const unsigned char> bytes) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!brisel::is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

}  // namespace zantle::ui::texts
