#include "brisel-core/src/protected_store/native/keyring_names.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace brisel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Stands for one byte of invalid UTF-8 (outside the code point range).
constexpr char32_t kInvalid = 0x110000;

// Decodes UTF-8; each invalid byte yields kInvalid.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if (ok) {
      const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(kInvalid);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_shell_special(char32_t c) {
  switch (c) {
    case ' ': case '!': case '"': case '#': case '$': case '&': case '(': case ')': case '*':
    case ';': case '<': case '>': case '?': case '[': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Whitespace other than the space (which only needs single quotes).
bool is_other_whitespace(char32_t c) {
  return in(c, 0x09, 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || in(c, 0x7F, 0x9F); }

// General category Cf.
bool is_format(char32_t c) {
  return c == 0xAD || in(c, 0x600, 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || in(c, 0x890, 0x891) ||
         c == 0x8E2 || c == 0x180E || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
         in(c, 0x2066, 0x206F) || c == 0xFEFF || in(c, 0xFFF9, 0xFFFB) || c == 0x110BD || c == 0x110CD ||
         in(c, 0x13430, 0x1343F) || in(c, 0x1BCA0, 0x1BCA3) || in(c, 0x1D173, 0x1D17A) || c == 0xE0001 ||
         in(c, 0xE0020, 0xE007F);
}

bool is_private_use(char32_t c) {
  return in(c, 0xE000, 0xF8FF) || in(c, 0xF0000, 0xFFFFD) || in(c, 0x100000, 0x10FFFD);
}

// Unassigned code points that can be told without the full tables: the noncharacters and the
// planes with nothing assigned; invalid input counts as unassigned too.
bool is_unassigned(char32_t c) {
  return in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c == kInvalid || in(c, 0x40000, 0xDFFFF);
}

bool needs_double_quotes(char32_t c) {
  return c == '\'' || c == '\\' || is_other_whitespace(c) || is_control(c) || is_format(c) || is_private_use(c) ||
         is_unassigned(c);
}

}  // namespace

std::string escape_target_part(std::string_view part) {
  const std::vector<char32_t> cps = decode_utf8(part);
  bool special = false, double_quote = false;
  for (char32_t c : cps) {
    if (needs_double_quotes(c)) double_quote = true;
    else if (is_shell_special(c)) special = true;
  }
  if (!double_quote) {
    if (!special) return std::string(part);
    return "'" + std::string(part) + "'";
  }
  std::string out = "\"";
  for (char32_t c : cps) {
    switch (c) {
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0B: out += "\\v"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': case '$': case '`': case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        continue;
      case '\'': out.push_back('\''); continue;
      default: break;
    }
    if (c == kInvalid) out += "\\u{fffd}";
    else if (needs_double_quotes(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else append_utf8(out, c);
  }
  out.push_back('"');
  return out;
}

std::string keyring_target_name(std::string_view application, std::string_view key, std::string_view service) {
  return escape_target_part(application) + "\t" + escape_target_part(key) + "\t" + escape_target_part(service);
}

Bytes utf8_to_utf16le(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  auto unit = [&](std::uint16_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (char32_t c : decode_utf8(text)) {
    if (c == kInvalid) c = kReplacement;
    if (c < 0x10000) {
      unit(static_cast<std::uint16_t>(c));
    } else {
      const char32_t v = c - 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> utf16le_to_utf8(ByteView bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t u = bytes[i] | (static_cast<char32_t>(bytes[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = bytes[i + 2] | (static_cast<char32_t>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace brisel
