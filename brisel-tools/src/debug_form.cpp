/*
 * Builds printable forms by string concatenation: the record and tuple builders gather fields
 * already formatted and lay them out on finishing, while the free functions format texts, lists,
 * maps and bytes directly. In the alternate layout a nested value arrives laid out from column
 * zero, and each enclosing level shifts its later lines by four more blanks, so no depth is passed
 * along.
 */
#include "brisel-tools/src/debug_form.hpp"

#include <algorithm>

namespace brisel {
namespace {

// Indents every line after the first by four blanks (a nested alternate form).
std::string indent_rest(std::string_view s) {
  // The first line stays put because the caller writes its own indent or field name before it.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string DebugStruct::finish() const {
  // Without fields both layouts give the bare name, with no braces.
  if (fields_.empty()) return name_;
  std::string out = name_ + " {";
  if (alternate_) {
    out += '\n';
    for (const auto& [n, v] : fields_) out += "    " + n + ": " + indent_rest(v) + ",\n";
    out += '}';
    return out;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    out += i ? ", " : " ";
    out += fields_[i].first + ": " + fields_[i].second;
  }
  out += " }";
  return out;
}

std::string DebugStruct::finish_non_exhaustive() const {
  // No shortcut for an empty record here: without fields the one-line form is "Name { .. }", so
  // the omission still shows.
  if (alternate_) {
    std::string out = name_ + " {\n";
    for (const auto& [n, v] : fields_) out += "    " + n + ": " + indent_rest(v) + ",\n";
    return out + "    ..\n}";
  }
  std::string out = name_ + " {";
  for (const auto& [n, v] : fields_) out += " " + n + ": " + v + ",";
  return out + " .. }";
}

std::string DebugTuple::finish() const {
  // An empty name stands for a plain tuple, which without fields prints as "()".
  if (fields_.empty()) return name_.empty() ? std::string("()") : name_;
  std::string out = name_ + "(";
  if (alternate_) {
    out += '\n';
    for (const auto& v : fields_) out += "    " + indent_rest(v) + ",\n";
    return out + ')';
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i];
  }
  return out + ')';
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up (UTF-8 sequences) do not compare as below 0x20 and pass
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + *value + ")" : std::string("None");
}

std::string debug_list(const std::vector<std::string>& items, bool alternate) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (alternate) out += "\n    " + indent_rest(items[i]) + ",";
    else out += (i ? ", " : "") + items[i];
  }
  return out + (alternate ? "\n]" : "]");
}

std::string debug_map(const std::vector<std::pair<std::string, std::string>>& entries, bool alternate) {
  if (entries.empty()) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Joined before indenting, so line breaks in the key are shifted as well as those in the
    // value.
    const std::string e = entries[i].first + ": " + entries[i].second;
    if (alternate) out += "\n    " + indent_rest(e) + ",";
    else out += (i ? ", " : "") + e;
  }
  return out + (alternate ? "\n}" : "}");
}

std::string debug_byte_string(ByteView bytes) {
  std::string out = "b\"";
  for (std::uint8_t c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

std::string hex_string_truncated(ByteView bytes, bool cut, std::size_t limit) {
  // Exactly `limit` bytes count as complete and get no dots.
  const bool longer = cut && bytes.size() > limit;
  const ByteView shown = longer ? bytes.first(limit) : bytes;
  std::string out;
  // Text or hex is decided by the whole string, not by the part shown: a cut-off binary value must
  // not pass for text because its first bytes happen to be printable.
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7e; })) {
    // Empty input also comes here, since all_of holds for no elements, and gives an empty string.
    out.assign(shown.begin(), shown.end());
  } else {
    out.reserve(shown.size() * 2 + 3);
    for (std::uint8_t c : shown) out += fmt::format("{:02x}", c);
  }
  if (longer) out += "...";
  return out;
}

std::string indent_lines(std::string_view text, std::size_t width) {
  const std::string pad(width, ' ');
  // Empty text still yields one pad, and a final line break is followed by one.
  std::string out = pad;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace brisel
