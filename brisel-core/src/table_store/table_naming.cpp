/*
 * Decides whether a text may serve as a table name and whether it has the form of a stored name.
 * The first check walks the text code point by code point: a strict UTF-8 decoder feeds a
 * classifier that tries the ASCII ranges, then a table of number characters, then the C library's
 * character classes. The second check works on plain bytes and needs neither decoder nor locale.
 * Apart from one locale object created on first use, the code keeps no state.
 */
#include "brisel-core/src/table_store/table_naming.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace brisel {

namespace {

// Decodes one UTF-8 scalar value; false on malformed input.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& cp) {
  // The caller must pass pos below text.size(), as this byte is read unchecked. On failure pos
  // stays where it was, while cp may hold a partial value.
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
  // Smallest code point that needs each length, indexed by len, so overlong forms fail. The bytes
  // C0 AF decode to 0x2F with len 2, which is below 0x80 and is refused. Surrogates and values
  // above 0x10FFFF fail too.
  static constexpr char32_t kMinForLen[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  pos += static_cast<std::size_t>(len);
  return true;
}

// The "other number" characters (general category No: superscripts, fractions, circled and
// other numerals) of Unicode 14. The C library's classes leave them out; every other letter and
// number of every script is in its alphabetic class.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange kOtherNumbers[] = {
    {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x9F4, 0x9F9}, {0xB72, 0xB77}, {0xBF0, 0xBF2}, {0xC78, 0xC7E},
    {0xD58, 0xD5E}, {0xD70, 0xD78}, {0xF2A, 0xF33}, {0x1369, 0x137C}, {0x17F0, 0x17F9}, {0x19DA, 0x19DA},
    {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x215F}, {0x2189, 0x2189}, {0x2460, 0x249B},
    {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA830, 0xA835}, {0x10107, 0x10133},
    {0x10175, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F},
    {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065},
    {0x111E1, 0x111F4}, {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF},
    {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C},
};

bool is_other_number(char32_t cp) {
  for (const auto& r : kOtherNumbers) {
    // The early exit relies on the ranges being in ascending order without overlap; a new range
    // must go in its sorted place. For 0xB5, the range ending at 0xB3 is passed, and the next
    // starts at 0xB9, so the search stops with false.
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// Letters and numbers of every script: the Alphabetic property or a number category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  if (is_other_number(cp)) return true;
  // Created once and kept for the life of the process. Naming the locale makes the answer
  // independent of the process's current one. If it cannot be created, ASCII names and the listed
  // numbers still pass, but other characters are refused.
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
  // Length in bytes: 32 bytes are 256 bits, which at 6 bits per character need 43 characters. The
  // table list's own name has 19, so it is not a stored name by this test.
  if (name.size() != kStoredTableNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace brisel
