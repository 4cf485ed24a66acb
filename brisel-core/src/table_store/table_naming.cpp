#include "brisel-core/src/table_store/table_naming.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace brisel {

namespace {

// Decodes one UTF-8 scalar value; false on malformed input.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  int len;
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    len = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07;
    len = 4;
  } else {
    return false;
  }
  if (pos + static_cast<std::size_t>(len) > text.size()) return false;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  pos += static_cast<std::size_t>(len);
  return true;
}

// Letters and digits of every script, as the C library's Unicode character classes know them.
bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  const auto wc = static_cast<wint_t>(cp);
  return iswalpha_l(wc, loc) || iswdigit_l(wc, loc) || iswalnum_l(wc, loc);
}

}  // namespace

bool is_valid_table_name(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = 0;
    if (!next_code_point(name, pos, cp)) return false;
    if (cp == '-' || cp == '_') continue;
    if (!is_alphanumeric(cp)) return false;
  }
  return true;
}

bool is_stored_table_name(std::string_view name) {
  if (name.size() != STORED_TABLE_NAME_LENGTH) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace brisel
